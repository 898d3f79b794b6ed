/*
 * Parses command-line flags into variables owned by the caller and renders the usage listing. The
 * typed Add methods write the default to the target and keep a FlagValue that points at it; Parse
 * finds a flag by name and hands the text to that object's Set. The targets must therefore stay
 * alive as long as the set is used. Values are stored as parsing goes, so flags ahead of a bad one
 * keep their new values.
 */
#include "core/flags.h"

#include <algorithm>
#include <charconv>

#include "core/format.h"

namespace hv {

namespace {

class StringValue : public FlagValue {
 public:
  explicit StringValue(std::string* t) : t_(t) {}
  Error Set(std::string_view text) override {
    *t_ = std::string(text);
    return {};
  }
  std::string String() const override { return *t_; }
  std::string TypeName() const override { return "string"; }

 private:
  std::string* t_;
};

class BoolValue : public FlagValue {
 public:
  explicit BoolValue(bool* t) : t_(t) {}
  Error Set(std::string_view text) override {
    // The spellings Go's strconv.ParseBool accepts.
    static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
    static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
    if (std::find(std::begin(kTrue), std::end(kTrue), text) != std::end(kTrue)) {
      *t_ = true;
    } else if (std::find(std::begin(kFalse), std::end(kFalse), text) != std::end(kFalse)) {
      *t_ = false;
    } else {
      return Error("parse error");
    }
    return {};
  }
  std::string String() const override { return *t_ ? "true" : "false"; }
  bool is_bool() const override { return true; }
  std::string TypeName() const override { return ""; }

 private:
  bool* t_;
};

class IntValue : public FlagValue {
 public:
  explicit IntValue(int64_t* t) : t_(t) {}
  Error Set(std::string_view text) override {
    int64_t v = 0;
    std::string_view digits = text;
    // from_chars takes no leading plus sign, so "+7" is passed on as "7".
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    // A number too large for 64 bits gets its own message. On any failure the target keeps its old
    // value, since it is assigned only at the end.
    if (digits.empty() || ec == std::errc::result_out_of_range) {
      return Error(ec == std::errc::result_out_of_range ? "value out of range" : "parse error");
    }
    // The whole text must be used up: "12x" stops at the x and is refused.
    if (ec != std::errc() || ptr != digits.data() + digits.size()) return Error("parse error");
    *t_ = v;
    return {};
  }
  std::string String() const override { return std::to_string(*t_); }
  std::string TypeName() const override { return "int"; }

 private:
  int64_t* t_;
};

}  // namespace

void FlagSet::AddString(std::string name, std::string* target, std::string def, std::string usage_text) {
  *target = def;
  flags_.push_back({std::move(name), std::move(usage_text), def, "", std::make_shared<StringValue>(target)});
}

void FlagSet::AddBool(std::string name, bool* target, bool def, std::string usage_text) {
  *target = def;
  flags_.push_back({std::move(name), std::move(usage_text), def ? "true" : "false", "false",
                    std::make_shared<BoolValue>(target)});
}

void FlagSet::AddInt(std::string name, int64_t* target, int64_t def, std::string usage_text) {
  *target = def;
  flags_.push_back(
      {std::move(name), std::move(usage_text), std::to_string(def), "0", std::make_shared<IntValue>(target)});
}

void FlagSet::AddValue(std::string name, std::shared_ptr<FlagValue> value, std::string usage_text,
                       std::string zero) {
  // Must run before value is moved below. The listed default is what the value prints at this
  // moment, so later changes do not show.
  std::string def = value->String();
  flags_.push_back(
      {std::move(name), std::move(usage_text), std::move(def), std::move(zero), std::move(value)});
}

// The pointer leads into flags_, so adding a flag may invalidate it. If a name was added twice,
// the first one is found.
FlagSet::Flag* FlagSet::Find(std::string_view name) {
  for (auto& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

std::string FlagSet::Defaults() const {
  // Sorting pointers leaves flags_ in the order of the Add calls.
  std::vector<const Flag*> sorted;
  for (const auto& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  std::string out;
  for (const Flag* f : sorted) {
    // The length decides the layout: a boolean v gives "  -v", 4 characters, and its usage stays
    // on the line after a tab; "  -mode string" has 14, so its usage moves to the next line.
    std::string line = "  -" + f->name;
    std::string type = f->value->TypeName();
    if (!type.empty()) line += " " + type;
    // Short entries keep the usage on the same line, as Go's listing does.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    std::string usage_lines = f->usage;
    // One newline becomes six characters (newline, four spaces, tab). Stepping pos by 6 skips
    // them, so the same newline is not found again.
    for (size_t pos = 0; (pos = usage_lines.find('\n', pos)) != std::string::npos; pos += 6) {
      usage_lines.replace(pos, 1, "\n    \t");
    }
    line += usage_lines;
    if (f->def_text != f->zero_text) {
      // Quotes go around the defaults of string flags only; a caller-defined value is printed as
      // it is.
      if (dynamic_cast<const StringValue*>(f->value.get()) != nullptr) {
        line += " (default " + Quote(f->def_text) + ")";
      } else {
        line += " (default " + f->def_text + ")";
      }
    }
    out += line + "\n";
  }
  return out;
}

std::string FlagSet::UsageText() const {
  if (usage) return usage(*this);
  return "Usage of " + program_ + ":\n" + Defaults();
}

FlagSet::Outcome FlagSet::Parse(const std::vector<std::string>& args, std::string* diag) {
  rest_.clear();
  size_t i = 0;
  auto fail = [&](const std::string& msg) {
    *diag = msg + "\n" + UsageText();
    return Outcome::kError;
  };
  while (i < args.size()) {
    const std::string& arg = args[i];
    // i is not advanced, so the argument that stops parsing, a lone "-" included, becomes the
    // first of rest_.
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the flags
        ++i;
        break;
      }
    }
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + arg);
    ++i;
    // Tells an empty value from none: "-config=" sets "", while a bare "-config" takes the next
    // argument.
    bool has_value = false;
    std::string value;
    // Splits at the first "=", so "-a=b=c" gives the name a and the value "b=c".
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    Flag* f = Find(name);
    if (f == nullptr) {
      if (name == "help" || name == "h") {
        *diag = UsageText();
        return Outcome::kHelp;
      }
      return fail("flag provided but not defined: -" + name);
    }
    // A boolean does not look at the next argument: "-headless false" sets true, and "false" then
    // ends the flags.
    if (f->value->is_bool()) {
      if (Error e = f->value->Set(has_value ? value : "true")) {
        return fail("invalid boolean value " + Quote(value) + " for -" + name + ": " + e.message());
      }
      continue;
    }
    if (!has_value) {
      if (i >= args.size()) return fail("flag needs an argument: -" + name);
      // Taken whatever it looks like, so "-mode -headless" sets mode to "-headless".
      value = args[i++];
    }
    if (Error e = f->value->Set(value)) {
      return fail("invalid value " + Quote(value) + " for flag -" + name + ": " + e.message());
    }
  }
  // Filled only on success; after an error or a help request rest_ stays empty from the clear at
  // the start.
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Outcome::kOk;
}

}  // namespace hv
