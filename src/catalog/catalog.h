// The game catalog: one entry per recipe built into the program, as the game
// picker shows it, and the lookup of a built-in recipe by game id.
#pragma once

#include <array>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "recipespec/recipespec.h"

namespace hv::catalog {

struct GameVersion {
  std::string value;
  std::string label;
  friend bool operator==(const GameVersion&, const GameVersion&) = default;
};

// One catalog entry (JSON keys id, name, mono, keywords, ramGb, art,
// versions, requiresEula, in that order).
struct GameInfo {
  std::string id;
  std::string name;
  std::string mono;
  std::string keywords;
  double ram_gb = 0;
  std::array<std::string, 3> art;  // gradient start, gradient end, monogram colour
  std::vector<GameVersion> versions;
  bool requires_eula = false;
  // The most players the recipe allows; 0 when it names no limit.
  int64_t max_players = 0;
  friend bool operator==(const GameInfo&, const GameInfo&) = default;
};

// id, name, mono, keywords, ramGb, art, versions, requiresEula, then
// maxPlayers when the recipe names a limit.
nlohmann::ordered_json ToJson(const GameInfo& info);

// The built-in recipes, parsed afresh on every call (each caller owns its
// objects), sorted by id. Any unreadable or invalid one fails the call.
Result<std::vector<recipespec::Recipe>> LoadEmbeddedRecipes();
// The built-in recipe whose id is exactly `game_id`: "ui: unknown game %q".
Result<recipespec::Recipe> LoadEmbeddedRecipe(std::string_view game_id);

GameInfo GameInfoFromRecipe(const recipespec::Recipe& recipe);
// Two letters for a name: the first bytes of its first two words, or the
// first two bytes of a single word, upper-cased; "??" otherwise.
std::string Monogram(std::string_view name);

// One entry per built-in recipe, in catalog order.
Result<std::vector<GameInfo>> ListGames();

namespace internal {
// LoadEmbeddedRecipes over a given set of files (name -> bytes).
Result<std::vector<recipespec::Recipe>> LoadRecipes(const std::map<std::string, std::string_view>& files);
}  // namespace internal

}  // namespace hv::catalog
