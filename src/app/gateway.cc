#include "app/gateway.h"

#include <filesystem>

#include "platform/paths.h"

namespace hv::app {

bool startGatewaySession(const Context&, const log::Logger& logger, std::string_view, const Config&) {
  const auto token = platform::agent_data_dir() / "identity" / "device-token.bin";
  std::error_code ec;
  if (!std::filesystem::exists(token, ec)) {
    logger.info(
        "device link required: no stored device token; link this PC from the agent UI (Settings > Link this "
        "PC). Servers run locally either way; the dashboard stays dark until linked.");
    return false;
  }
  // The gateway client joins this build later; a linked PC runs unlinked until then.
  logger.error("gateway client init failed; running unlinked",
               {{"err", Error("gateway client: not available in this build")}});
  return false;
}

}  // namespace hv::app
