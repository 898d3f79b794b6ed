/*
 * Links or unlinks this PC from a terminal, with the outcome given as a printed line and an exit
 * status. LinkMain requests a code, shows it with the page to open, polls until the code is
 * approved or fails, and then stores the token that a later agent start loads. UnlinkMain only
 * wipes that token. Both go through ParseFlags first, and an interrupt cancels the link's two
 * network steps through one shared context.
 */
#include "app/link_main.h"

#include <algorithm>
#include <cstdio>
#include <memory>

#include "app/entry.h"
#include "core/flags.h"
#include "core/format.h"
#include "devicelink/devicelink.h"
#include "devicelink/token_file.h"
#include "platform/interrupt.h"
#include "platform/paths.h"
#include "settings/settings.h"
#include "ui/link_flow.h"

namespace hv::app {

namespace {

constexpr std::string_view kLinkUsageLine =
    "Usage: hv-agent link [flags]\n"
    "Links this PC to your Halvorn account: shows a code to approve in a browser, waits for the approval and "
    "stores the device credential.\n";
constexpr std::string_view kUnlinkUsageLine =
    "Usage: hv-agent unlink [flags]\n"
    "Removes this PC's device credential (the dashboard no longer reaches it).\n";

void Print(std::FILE* f, std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), f);
  // Flushed at once so that the code is visible during the long wait for approval, also when
  // stdout is a pipe and would be buffered.
  std::fflush(f);
}

// Parses the flags of link/unlink; returns -1 to go on, else an exit status.
int ParseFlags(FlagSet& flags, std::string_view usage_line, const std::vector<std::string>& args) {
  // Holds only a view of the usage line, so the text must outlive the flag set; both callers pass
  // constants.
  flags.usage = [usage_line](const FlagSet& fs) { return std::string(usage_line) + fs.Defaults(); };
  std::string diag;
  switch (flags.Parse(args, &diag)) {
    case FlagSet::Outcome::kOk:
      break;
    case FlagSet::Outcome::kHelp:
      Print(stderr, diag);
      return 0;
    case FlagSet::Outcome::kError:
      Print(stderr, diag);
      return 2;
  }
  // Neither command takes positional arguments, so a leftover word is a command-line error like a
  // bad flag: status 2 with the usage text.
  if (!flags.args().empty()) {
    Print(stderr, "unexpected argument " + Quote(flags.args().front()) + "\n" + flags.usage(flags));
    return 2;
  }
  return -1;
}

// Rounds up, so a started minute counts in full: 61 s gives (61 + 59) / 60 = 2 minutes, 60 s gives
// "1 minute", and 0 s gives "0 minutes".
std::string Minutes(std::chrono::seconds s) {
  const auto m = (s.count() + 59) / 60;
  return std::to_string(m) + (m == 1 ? " minute" : " minutes");
}

}  // namespace

int LinkMain(const std::vector<std::string>& args) {
  std::string config_path;
  FlagSet flags("link");
  flags.AddString("config", &config_path, platform::DefaultConfigPath().string(), "path to config.json");
  if (int status = ParseFlags(flags, kLinkUsageLine, args); status >= 0) return status;

  // The same settings, with the same defaults, as the window's link.
  const settings::UiConfig settings(config_path);
  const std::shared_ptr<const devicelink::Client> client = ui::LinkClientOf(settings, Version());

  auto [ctx, stop_interrupt] = platform::NotifyInterrupt(Context());
  // The common way out once the interrupt handler is installed: it removes the handler before
  // printing, and returns the status so that callers can end in one statement.
  auto finish = [&stop_interrupt = stop_interrupt](int status, std::FILE* f, std::string_view line) {
    stop_interrupt();
    Print(f, std::string(line) + "\n");
    return status;
  };

  auto code = client->RequestCode(ctx);
  if (!code.ok()) {
    // Checked before the error itself, because an interrupt also makes the request fail; without
    // this a cancel would be reported as status 1 instead of 130.
    if (ctx.done()) return finish(130, stderr, "link cancelled");
    return finish(1, stderr, "link failed: " + code.error().message());
  }
  const std::string uri = ui::ChooseVerificationUri(code->verification_uri, settings.LinkPageURL());
  Print(stdout, "To link this PC, open " + uri + "\nand enter the code: " + code->user_code + "\n");
  // A negative lifetime in the reply is raised to 0 before it is turned into the time shown.
  Print(stdout, "Waiting for approval (the code expires in " +
                    Minutes(devicelink::CodeLifetime(std::max<int64_t>(code->expires_in_s, 0))) +
                    "; Ctrl+C to cancel)...\n");

  // Blocks until the code is approved, refused or expired, the poll fails in another way, or the
  // user interrupts.
  auto token = client->PollToken(ctx, *code);
  if (!token.ok()) {
    const Error& e = token.error();
    if (ctx.done()) return finish(130, stderr, "link cancelled");
    if (e.Is(devicelink::kErrAccessDenied))
      return finish(1, stderr, "link denied: the code was refused on the link page");
    if (e.Is(devicelink::kErrExpiredToken))
      return finish(1, stderr, "link expired: the code was not approved in time");
    return finish(1, stderr, "link failed: " + e.message());
  }
  // Success is reported only after the token is stored. An interrupt that comes once the poll has
  // succeeded no longer cancels, since ctx is not looked at again.
  if (Error e = devicelink::StoreToken(*token)) return finish(1, stderr, "link failed: " + e.message());
  return finish(0, stdout, "linked as device " + token->device_id);
}

int UnlinkMain(const std::vector<std::string>& args) {
  FlagSet flags("unlink");
  if (int status = ParseFlags(flags, kUnlinkUsageLine, args); status >= 0) return status;
  // Needs no configuration file or interrupt handling, as wiping the stored token is the whole
  // job.
  if (Error e = devicelink::WipeToken()) {
    Print(stderr, "unlink failed: " + e.message() + "\n");
    return 1;
  }
  Print(stdout, "unlinked: the device credential of this PC is removed\n");
  return 0;
}

}  // namespace hv::app
