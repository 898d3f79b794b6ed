/*
 * Turns the recipes built into the program into catalog entries and their JSON form. LoadRecipes
 * parses and sorts the files, and both the lookup by id and ListGames go through it, so one recipe
 * that fails to parse fails either call. GameInfoFromRecipe then derives each entry from its
 * recipe alone, filling gaps with defaults. No state is kept between calls.
 */
#include "catalog/catalog.h"

#include <algorithm>

#include "core/format.h"
#include "recipespec/builtin.h"

namespace hv::catalog {

namespace {

struct ArtRow {
  std::string_view id;
  std::array<std::string_view, 3> art;
};

constexpr std::array<ArtRow, 3> kArt = {{
    {"minecraft-java", {"#2E5B34", "#16301B", "#BFE8B0"}},
    {"minecraft-paper", {"#3A2E5B", "#1B1630", "#CFB8E8"}},
    {"minecraft-fabric", {"#5B4A2E", "#302516", "#E8D6B0"}},
}};
constexpr std::array<std::string_view, 3> kDefaultArt = {"#2E3440", "#161A22", "#C9D2E0"};

// Starts from the default colours, so an id without a row in kArt still gets a full set.
std::array<std::string, 3> ArtFor(std::string_view id) {
  std::array<std::string_view, 3> art = kDefaultArt;
  for (const auto& row : kArt) {
    if (row.id == id) art = row.art;
  }
  return {std::string(art[0]), std::string(art[1]), std::string(art[2])};
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsSpace(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !IsSpace(s[i])) ++i;
    // Trailing whitespace leaves start at the end of the input; this check keeps an empty word
    // out, which Monogram relies on when it reads byte 0 of a word.
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool HasEulaStep(const recipespec::Recipe& recipe) {
  return std::any_of(recipe.install.begin(), recipe.install.end(),
                     [](const recipespec::InstallStep& s) { return s.accept_eula.has_value(); });
}

}  // namespace

std::string Monogram(std::string_view name) {
  auto fields = Fields(name);
  if (fields.size() >= 2) return {Upper(fields[0][0]), Upper(fields[1][0])};
  if (fields.size() == 1 && fields[0].size() >= 2) return {Upper(fields[0][0]), Upper(fields[0][1])};
  return "??";
}

GameInfo GameInfoFromRecipe(const recipespec::Recipe& recipe) {
  GameInfo info;
  info.id = recipe.id;
  info.name = recipe.name;
  info.mono = Monogram(recipe.name);
  for (size_t i = 0; i < recipe.tags.size(); ++i) {
    if (i > 0) info.keywords += ' ';
    info.keywords += recipe.tags[i];
  }
  // 6144 MB becomes 6 and 1536 MB becomes 1.5; a zero or negative figure is replaced by 4 on the
  // next line.
  info.ram_gb = static_cast<double>(recipe.resources.rec_ram_mb) / 1024.0;
  if (info.ram_gb <= 0) info.ram_gb = 4;
  info.art = ArtFor(recipe.id);
  info.versions = {{"latest_release", "Latest release"}};
  info.requires_eula = HasEulaStep(recipe);
  info.max_players = recipe.players.max > 0 ? recipe.players.max : 0;
  return info;
}

nlohmann::ordered_json ToJson(const GameInfo& info) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["id"] = info.id;
  j["name"] = info.name;
  j["mono"] = info.mono;
  j["keywords"] = info.keywords;
  // Whole values are stored as integers so that they print as 4, not 4.0; 1.5 stays a double.
  if (info.ram_gb == static_cast<double>(static_cast<int64_t>(info.ram_gb))) {
    j["ramGb"] = static_cast<int64_t>(info.ram_gb);
  } else {
    j["ramGb"] = info.ram_gb;
  }
  j["art"] = info.art;
  nlohmann::ordered_json versions = nlohmann::ordered_json::array();
  for (const auto& v : info.versions) versions.push_back({{"value", v.value}, {"label", v.label}});
  j["versions"] = std::move(versions);
  j["requiresEula"] = info.requires_eula;
  if (info.max_players > 0) j["maxPlayers"] = info.max_players;
  return j;
}

namespace internal {

Result<std::vector<recipespec::Recipe>> LoadRecipes(const std::map<std::string, std::string_view>& files) {
  std::vector<recipespec::Recipe> out;
  for (const auto& [name, bytes] : files) {
    // Names containing a slash are skipped, as are those without the .yaml ending.
    if (!name.ends_with(".yaml") || name.find('/') != std::string::npos) continue;
    auto recipe = recipespec::Parse(bytes);
    if (!recipe.ok()) return Wrap(recipe.error(), "ui: parse recipe " + name + ": ");
    out.push_back(std::move(*recipe));
  }
  // The map yields files by name, which need not match the order of the ids inside them.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  return out;
}

}  // namespace internal

Result<std::vector<recipespec::Recipe>> LoadEmbeddedRecipes() {
  return internal::LoadRecipes(recipespec::BuiltinRecipes());
}

Result<recipespec::Recipe> LoadEmbeddedRecipe(std::string_view game_id) {
  HV_ASSIGN_OR_RETURN(auto recipes, LoadEmbeddedRecipes());
  for (auto& r : recipes) {
    // The vector is local to this call, so the match can be moved out instead of copied.
    if (r.id == game_id) return std::move(r);
  }
  return Error("ui: unknown game " + Quote(game_id));
}

Result<std::vector<GameInfo>> ListGames() {
  HV_ASSIGN_OR_RETURN(auto recipes, LoadEmbeddedRecipes());
  std::vector<GameInfo> out;
  out.reserve(recipes.size());
  for (const auto& r : recipes) out.push_back(GameInfoFromRecipe(r));
  return out;
}

}  // namespace hv::catalog
