// Arbitrary bytes as the settings file and as a server record on disk.
// Loading never fails hard; a save after a load keeps every key the load
// kept (and moves a file it could not read aside, bytes intact); a record
// that decodes encodes to a text that decodes to the same record, and a
// store gives back what it saved.
//
// Layout (FuzzedDataProvider): the patched key, the settings file and the
// record, each ended by a backslash and one other character; the patched
// value's kind and number come from the end.

#include <fuzzer/FuzzedDataProvider.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/log.h"
#include "core/utf8.h"
#include "fuzz/support/fuzz_support.h"
#include "serverstate/serverstate.h"
#include "settings/settings.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using hv::fuzzing::Fail;
using nlohmann::json;

const auto kNow = std::chrono::system_clock::time_point(std::chrono::seconds(1'767'500'000));

json Value(FuzzedDataProvider& in, const std::string& text) {
  switch (in.ConsumeIntegralInRange<int>(0, 4)) {
    case 0:
      return text;
    case 1:
      return in.ConsumeIntegral<int64_t>();
    case 2:
      return in.ConsumeFloatingPoint<double>();
    case 3:
      return in.ConsumeBool();
    default:
      return json::object({{"nested", text}});
  }
}

// The bytes of the file moved aside, or none.
std::optional<std::string> MovedAside(const fs::path& path) {
  for (const auto& e : fs::directory_iterator(path.parent_path())) {
    if (e.path().filename().string().starts_with(path.filename().string() + ".bad-"))
      return hv::testing::FileText(e.path());
  }
  return std::nullopt;
}

void Settings(const std::string& bytes, const std::string& key, const json& value) {
  const fs::path dir = hv::fuzzing::FreshDir("settings");
  const fs::path path = dir / "config.json";
  hv::testing::PutFile(path, bytes);
  hv::settings::UiConfig config(path, hv::log::Logger(), [] { return kNow; });
  const json loaded = config.Raw();
  if (!loaded.is_object()) Fail("settings map is not an object", loaded.dump());
  (void)hv::settings::ToJson(hv::settings::GetSettings(config, "pc", "0.1.0", false)).dump();

  const json strict = json::parse(bytes, nullptr, false);
  if (strict.is_object() && strict != loaded) Fail("an object file loaded as another map", bytes);

  const json patch = json::object({{key, value}});
  if (hv::Error err = config.Set(patch)) return;
  json want = loaded;
  want[key] = value;
  if (config.Raw() != want)
    Fail("the map after Set is not the loaded map with the patch", config.Raw().dump());
  hv::settings::UiConfig again(path, hv::log::Logger(), [] { return kNow; });
  if (again.Raw() != want)
    Fail("a save after a load lost or changed a key", again.Raw().dump() + "\n" + want.dump());
  if (!strict.is_object()) {
    auto aside = MovedAside(path);
    if (!aside || *aside != bytes) Fail("a file that was not read was not kept aside whole", bytes);
  }
}

void Records(const std::string& text) {
  auto r = hv::serverstate::DecodeRecord(text);
  if (!r.ok()) return;
  const std::string encoded = hv::serverstate::EncodeRecord(*r);
  auto back = hv::serverstate::DecodeRecord(encoded);
  if (!back.ok()) Fail("an encoded record does not decode", encoded + "\n" + back.error().message());
  if (!(*back == *r)) Fail("a record changed on its way through the file", text + "\n----\n" + encoded);
  if (hv::serverstate::EncodeRecord(*back) != encoded) Fail("encoding is not stable", encoded);

  if (r->server_id.empty()) return;
  const hv::serverstate::Store store(hv::fuzzing::FreshDir("records"), [] { return kNow; });
  hv::serverstate::Record saved = *r;
  if (hv::Error err = store.Save(saved)) Fail("cannot save a decoded record", err.message());
  auto loaded = store.Load(r->server_id);
  if (!loaded.ok()) Fail("a saved record does not load", loaded.error().message());
  if (!(*loaded == saved)) Fail("the store gave back another record", hv::serverstate::EncodeRecord(*loaded));
  auto list = store.List();
  if (!list.ok() || list->size() != 1 || !((*list)[0] == saved)) Fail("the store lists another record");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string key = in.ConsumeRandomLengthString(32);
  const std::string settings = in.ConsumeRandomLengthString(1 << 16);
  const std::string record = in.ConsumeRandomLengthString(1 << 16);
  const json value = Value(in, key);
  if (hv::ValidUtf8(key)) Settings(settings, key, value);
  Records(record);
  return 0;
}
