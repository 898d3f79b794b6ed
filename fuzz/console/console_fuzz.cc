// Arbitrary bytes as a game server's output, written into the console ring
// in pieces, with secret-shaped texts spliced in where the bytes say; the
// ring hands each line to the log drain as the agent wires them. What the
// drain sends is valid UTF-8, numbered without gaps, and holds no match of
// the redaction pattern and none of the secrets.
//
// Layout (FuzzedDataProvider): pieces of output, each ended by a backslash
// and one other character; from the end, per piece, whether a secret
// follows it and which.

#include <fuzzer/FuzzedDataProvider.h>
#include <re2/re2.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "console/log_drain.h"
#include "console/ring.h"
#include "core/utf8.h"
#include "fuzz/support/fuzz_support.h"
#include "redact/redact.h"
#include "support/secret_samples.h"

namespace {

using hv::fuzzing::Fail;

const std::vector<std::string>& Secrets() {
  static const std::vector<std::string> kSecrets = {
      hv::testing::kHashLike, hv::testing::kJwtLike, "Bearer " + hv::testing::kJwtLike,
      "bearer\t" + hv::testing::kHashLike.substr(0, 12), "WDJB-MJHT"};
  return kSecrets;
}

// The parts of a secret that must never leave: the whole, and for a bearer
// value the credential after the word.
bool Leaks(const std::string& text) {
  for (const std::string& s : {hv::testing::kHashLike, hv::testing::kJwtLike}) {
    if (text.find(s) != std::string::npos) return true;
  }
  return false;
}

struct Sent {
  uint64_t first_seq = 0;
  std::vector<hv::console::LogLine> lines;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  std::vector<Sent> sent;
  hv::console::LogDrain::Options options;
  options.start = false;
  options.now = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1'767'500'000)); };
  hv::console::LogDrain drain(
      [&](const std::string&, uint64_t first_seq, std::span<hv::console::LogLine> lines) {
        sent.push_back(
            {first_seq, {std::make_move_iterator(lines.begin()), std::make_move_iterator(lines.end())}});
      },
      std::move(options));
  size_t lines_in = 0;
  hv::console::ConsoleRing ring(
      [&](const hv::console::ConsoleLine& line) {
        ++lines_in;
        drain.Push("srv-1", line);
      },
      [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1'767'500'000)); });

  while (in.remaining_bytes() > 0) {
    ring.Write(in.ConsumeRandomLengthString(4096));
    if (in.ConsumeBool()) ring.Write(Secrets()[in.ConsumeIntegralInRange<size_t>(0, Secrets().size() - 1)]);
    if (in.ConsumeBool()) drain.Flush();
  }
  ring.Write("\n");
  drain.Flush();  // the loop does this on Close; it was not started
  drain.Close();

  uint64_t next = 1;
  uint64_t skipped = 0;
  size_t lines_out = 0;
  for (const Sent& batch : sent) {
    if (batch.first_seq < next) Fail("a batch numbers lines already sent", std::to_string(batch.first_seq));
    skipped += batch.first_seq - next;
    next = batch.first_seq + batch.lines.size();
    lines_out += batch.lines.size();
    for (const hv::console::LogLine& line : batch.lines) {
      if (!hv::ValidUtf8(line.text)) Fail("a line sent that is not UTF-8", line.text);
      if (RE2::PartialMatch(line.text, hv::redact::Pattern())) Fail("a secret pattern survived", line.text);
      if (Leaks(line.text)) Fail("a secret left unmasked", line.text);
    }
  }
  if (skipped > drain.Dropped()) Fail("a gap in the numbers that no drop explains");
  if (lines_out + drain.Dropped() != lines_in)
    Fail("lines lost without being counted",
         std::to_string(lines_in) + " in, " + std::to_string(lines_out) + " out");
  return 0;
}
