#include "core/flags.h"

#include <algorithm>
#include <charconv>

#include "core/format.h"

namespace hv {

namespace {

class StringValue : public FlagValue {
 public:
  explicit StringValue(std::string* t) : t_(t) {}
  Error set(std::string_view text) override {
    *t_ = std::string(text);
    return {};
  }
  std::string string() const override { return *t_; }
  std::string type_name() const override { return "string"; }

 private:
  std::string* t_;
};

class BoolValue : public FlagValue {
 public:
  explicit BoolValue(bool* t) : t_(t) {}
  Error set(std::string_view text) override {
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
  std::string string() const override { return *t_ ? "true" : "false"; }
  bool is_bool() const override { return true; }
  std::string type_name() const override { return ""; }

 private:
  bool* t_;
};

class IntValue : public FlagValue {
 public:
  explicit IntValue(int64_t* t) : t_(t) {}
  Error set(std::string_view text) override {
    int64_t v = 0;
    std::string_view digits = text;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (digits.empty() || ec == std::errc::result_out_of_range) {
      return Error(ec == std::errc::result_out_of_range ? "value out of range" : "parse error");
    }
    if (ec != std::errc() || ptr != digits.data() + digits.size()) return Error("parse error");
    *t_ = v;
    return {};
  }
  std::string string() const override { return std::to_string(*t_); }
  std::string type_name() const override { return "int"; }

 private:
  int64_t* t_;
};

}  // namespace

void FlagSet::add_string(std::string name, std::string* target, std::string def, std::string usage_text) {
  *target = def;
  flags_.push_back({std::move(name), std::move(usage_text), def, "", std::make_shared<StringValue>(target)});
}

void FlagSet::add_bool(std::string name, bool* target, bool def, std::string usage_text) {
  *target = def;
  flags_.push_back({std::move(name), std::move(usage_text), def ? "true" : "false", "false",
                    std::make_shared<BoolValue>(target)});
}

void FlagSet::add_int(std::string name, int64_t* target, int64_t def, std::string usage_text) {
  *target = def;
  flags_.push_back(
      {std::move(name), std::move(usage_text), std::to_string(def), "0", std::make_shared<IntValue>(target)});
}

void FlagSet::add_value(std::string name, std::shared_ptr<FlagValue> value, std::string usage_text,
                        std::string zero) {
  std::string def = value->string();
  flags_.push_back(
      {std::move(name), std::move(usage_text), std::move(def), std::move(zero), std::move(value)});
}

FlagSet::Flag* FlagSet::find(std::string_view name) {
  for (auto& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

std::string FlagSet::defaults() const {
  std::vector<const Flag*> sorted;
  for (const auto& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  std::string out;
  for (const Flag* f : sorted) {
    std::string line = "  -" + f->name;
    std::string type = f->value->type_name();
    if (!type.empty()) line += " " + type;
    // Short entries keep the usage on the same line, as Go's listing does.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    std::string usage_lines = f->usage;
    for (size_t pos = 0; (pos = usage_lines.find('\n', pos)) != std::string::npos; pos += 6) {
      usage_lines.replace(pos, 1, "\n    \t");
    }
    line += usage_lines;
    if (f->def_text != f->zero_text) {
      if (dynamic_cast<const StringValue*>(f->value.get()) != nullptr) {
        line += " (default " + quote(f->def_text) + ")";
      } else {
        line += " (default " + f->def_text + ")";
      }
    }
    out += line + "\n";
  }
  return out;
}

std::string FlagSet::usage_text() const {
  if (usage) return usage(*this);
  return "Usage of " + program_ + ":\n" + defaults();
}

FlagSet::Outcome FlagSet::parse(const std::vector<std::string>& args, std::string* diag) {
  rest_.clear();
  size_t i = 0;
  auto fail = [&](const std::string& msg) {
    *diag = msg + "\n" + usage_text();
    return Outcome::kError;
  };
  while (i < args.size()) {
    const std::string& arg = args[i];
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
    bool has_value = false;
    std::string value;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    Flag* f = find(name);
    if (f == nullptr) {
      if (name == "help" || name == "h") {
        *diag = usage_text();
        return Outcome::kHelp;
      }
      return fail("flag provided but not defined: -" + name);
    }
    if (f->value->is_bool()) {
      if (Error e = f->value->set(has_value ? value : "true")) {
        return fail("invalid boolean value " + quote(value) + " for -" + name + ": " + e.message());
      }
      continue;
    }
    if (!has_value) {
      if (i >= args.size()) return fail("flag needs an argument: -" + name);
      value = args[i++];
    }
    if (Error e = f->value->set(value)) {
      return fail("invalid value " + quote(value) + " for flag -" + name + ": " + e.message());
    }
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Outcome::kOk;
}

}  // namespace hv
