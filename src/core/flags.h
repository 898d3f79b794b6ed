// A command-line flag parser that behaves like Go's flag package:
// -name value, -name=value, bare -name for booleans, one or two dashes alike;
// parsing stops at the first argument that is not a flag (or after "--").
// -h / -help / --help, when not defined, are a help request.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace hv {

// A flag's value: parsed from text, printed as text.
class FlagValue {
 public:
  virtual ~FlagValue() = default;
  virtual Error Set(std::string_view text) = 0;
  virtual std::string String() const = 0;
  virtual bool is_bool() const { return false; }
  // The word printed after the flag's name in the listing ("string", "int",
  // "value"; "" for booleans).
  virtual std::string TypeName() const { return "value"; }
};

class FlagSet {
 public:
  enum class Outcome { kOk, kHelp, kError };

  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  void AddString(std::string name, std::string* target, std::string def, std::string usage);
  void AddBool(std::string name, bool* target, bool def, std::string usage);
  void AddInt(std::string name, int64_t* target, int64_t def, std::string usage);
  // A caller-defined value; `zero` is the text of its zero value (a default
  // equal to it is not shown in the listing).
  void AddValue(std::string name, std::shared_ptr<FlagValue> value, std::string usage, std::string zero = "");

  // Parses `args` (without the program name). On an error the message and the
  // usage are written to `diag` (what the caller prints on standard error);
  // on a help request the usage alone.
  Outcome Parse(const std::vector<std::string>& args, std::string* diag);

  // Arguments left after the flags.
  const std::vector<std::string>& args() const { return rest_; }

  // The listing of all flags, sorted by name ("  -name type\n    \tusage (default ...)\n").
  std::string Defaults() const;

  // What a help request or an error prints; by default "Usage of <program>:\n"
  // followed by defaults().
  std::function<std::string(const FlagSet&)> usage;

 private:
  struct Flag {
    std::string name;
    std::string usage;
    std::string def_text;
    std::string zero_text;
    std::shared_ptr<FlagValue> value;
  };
  Flag* Find(std::string_view name);
  std::string UsageText() const;

  std::string program_;
  std::vector<Flag> flags_;
  std::vector<std::string> rest_;
};

}  // namespace hv
