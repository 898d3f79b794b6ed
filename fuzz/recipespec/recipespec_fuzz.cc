// Arbitrary bytes as a recipe file: parsing and validation must fail cleanly
// or succeed, never crash; and whatever parses must survive the trip through
// its own written forms.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "recipespec/recipespec.h"

namespace {

[[noreturn]] void Fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s\n%s\n", what, detail.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace hv::recipespec;
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  auto recipe = Parse(input);
  if (!recipe.ok()) {
    if (!recipe.error().message().starts_with("recipespec: parse: "))
      Fail("unprefixed parse error", recipe.error().message());
    return 0;
  }

  hv::Error err = recipe->Validate();
  if (err) {
    const auto* v = err.As<ValidationError>();
    if (v == nullptr) Fail("validation error of another type", err.message());
    if (err.message() != "recipespec: invalid " + v->field + ": " + v->msg)
      Fail("validation text", err.message());
  }

  // The written forms: YAML reads back to the same recipe (compared through
  // its text, which also holds for NaN reals), JSON serialises.
  const std::string yaml = ToYaml(*recipe);
  auto back = Parse(yaml);
  if (!back.ok()) Fail("written YAML does not parse", back.error().message() + "\n" + yaml);
  const std::string again = ToYaml(*back);
  if (again != yaml) Fail("YAML round trip changed the recipe", yaml + "\n----\n" + again);
  try {
    (void)ToJson(*recipe).dump();
  } catch (const std::exception& e) {
    Fail("JSON dump threw", e.what());
  }
  return 0;
}
