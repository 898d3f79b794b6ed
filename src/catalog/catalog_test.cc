#include "catalog/catalog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "recipespec/builtin.h"

namespace hv::catalog {
namespace {

using ::testing::StartsWith;

TEST(Monogram, FollowsTheWords) {
  struct Case {
    std::string name, want;
  } cases[] = {
      {"Minecraft Java Edition Server", "MJ"},
      {"Valheim", "VA"},
      {"X", "??"},
      {"", "??"},
      {"   ", "??"},
      {"  terraria \t  server ", "TS"},
      {"Minecraft: Fabric", "MF"},
      {"7 days", "7D"},
      {"ab", "AB"},
  };
  for (const auto& c : cases) EXPECT_EQ(Monogram(c.name), c.want) << c.name;
}

TEST(Catalog, IsTheBuiltInRecipesInIdOrder) {
  auto games = ListGames();
  ASSERT_TRUE(games.ok()) << games.error().message();
  struct Row {
    std::string id, name, mono, keywords;
    double ram_gb;
    std::string art0;
  } want[] = {
      {"minecraft-fabric", "Minecraft: Fabric", "MF", "sandbox survival mods modded", 4, "#5B4A2E"},
      {"minecraft-java", "Minecraft Java Edition Server", "MJ", "sandbox survival building", 4, "#2E5B34"},
      {"minecraft-modpack-fabulously-optimized", "Minecraft: Fabulously Optimized", "MF",
       "sandbox survival mods modded modpack optimization", 6, "#2E3440"},
      {"minecraft-paper", "Minecraft: Paper", "MP", "sandbox survival building plugins", 4, "#3A2E5B"},
  };
  ASSERT_EQ(games->size(), std::size(want));
  for (size_t i = 0; i < games->size(); ++i) {
    const GameInfo& g = (*games)[i];
    SCOPED_TRACE(g.id);
    EXPECT_EQ(g.id, want[i].id);
    EXPECT_EQ(g.name, want[i].name);
    EXPECT_EQ(g.mono, want[i].mono);
    EXPECT_EQ(g.keywords, want[i].keywords);
    EXPECT_EQ(g.ram_gb, want[i].ram_gb);
    EXPECT_EQ(g.art[0], want[i].art0);
    EXPECT_TRUE(g.requires_eula);
    EXPECT_EQ(g.versions, (std::vector<GameVersion>{{"latest_release", "Latest release"}}));
    EXPECT_EQ(g.max_players, 100);
  }
  EXPECT_EQ(
      ToJson((*games)[1]).dump(),
      R"({"id":"minecraft-java","name":"Minecraft Java Edition Server","mono":"MJ",)"
      R"("keywords":"sandbox survival building","ramGb":4,"art":["#2E5B34","#16301B","#BFE8B0"],)"
      R"("versions":[{"value":"latest_release","label":"Latest release"}],"requiresEula":true,"maxPlayers":100})");
}

TEST(Catalog, EntryFromAnyRecipe) {
  auto base = LoadEmbeddedRecipe("minecraft-paper");
  ASSERT_TRUE(base.ok());
  recipespec::Recipe r = *base;
  r.id = "valheim";
  r.name = "Valheim";
  r.tags = {};
  r.resources.rec_ram_mb = 0;
  // With no install steps there is none that carries accept_eula, so requires_eula becomes false.
  r.install.clear();
  GameInfo g = GameInfoFromRecipe(r);
  EXPECT_EQ(g.mono, "VA");
  EXPECT_EQ(g.keywords, "");
  EXPECT_EQ(g.ram_gb, 4);
  EXPECT_FALSE(g.requires_eula);
  EXPECT_EQ(g.art, (std::array<std::string, 3>{"#2E3440", "#161A22", "#C9D2E0"}));
  r.resources.rec_ram_mb = 3072 + 512;
  EXPECT_EQ(GameInfoFromRecipe(r).ram_gb, 3.5);
  EXPECT_EQ(ToJson(GameInfoFromRecipe(r))["ramGb"].dump(), "3.5");
  r.resources.rec_ram_mb = -5;
  EXPECT_EQ(GameInfoFromRecipe(r).ram_gb, 4);
}

TEST(Catalog, LookupIsExactAndFresh) {
  auto a = LoadEmbeddedRecipe("minecraft-java");
  ASSERT_TRUE(a.ok());
  a->name = "changed";
  auto b = LoadEmbeddedRecipe("minecraft-java");
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->name, "Minecraft Java Edition Server");  // each caller gets its own objects
  EXPECT_EQ(LoadEmbeddedRecipe("Minecraft-Java").error().message(), "ui: unknown game \"Minecraft-Java\"");
  EXPECT_EQ(LoadEmbeddedRecipe("").error().message(), "ui: unknown game \"\"");
}

TEST(Catalog, OneBadRecipeFailsTheWholeLoad) {
  const auto& builtin = recipespec::BuiltinRecipes();
  // A separate map, so that files can be added without touching the built-in set.
  std::map<std::string, std::string_view> files(builtin.begin(), builtin.end());
  files["notes.txt"] = "not a recipe";  // other files are not recipes
  auto ok = internal::LoadRecipes(files);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->size(), 4u);
  // An unclosed YAML list, which fails the parse; the four good recipes do not rescue the call.
  files["broken.yaml"] = "id: [";
  auto bad = internal::LoadRecipes(files);
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad.error().message(), StartsWith("ui: parse recipe broken.yaml: recipespec: parse: "));
}

}  // namespace
}  // namespace hv::catalog
