/*
 * Exercises LoadConfig on real paths in a temporary directory: defaults for a missing file,
 * overrides field by field, and the separate prefixes for contents that do not decode and for a
 * path that cannot be read. The table-driven tests write each case over the same config.json
 * through the fixture, so a case must load its file before the next one is written.
 */
#include "app/config.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dir.h"

namespace hv::app {
namespace {

namespace fs = std::filesystem;

class LoadConfigTest : public ::testing::Test {
 protected:
  fs::path Write(const std::string& text) {
    fs::path p = dir_ / "config.json";
    // The temporary stream dies at the end of this statement, which flushes and closes the file
    // before LoadConfig opens it.
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  hv::testing::TempDir tmp_{"hv-config"};
  // Initialised from tmp_, so it must stay declared after it.
  const fs::path dir_ = tmp_.Path();
};

TEST_F(LoadConfigTest, MissingFileGivesDefaults) {
  auto cfg = LoadConfig(dir_ / "absent.json");
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  EXPECT_EQ(*cfg, DefaultConfig());
  // The comparison above holds for whatever DefaultConfig() returns; these literals pin the values
  // themselves.
  EXPECT_EQ(cfg->mode, "selfhost");
  EXPECT_EQ(cfg->log_level, "info");
  EXPECT_EQ(cfg->servers_dir, "");
  EXPECT_TRUE(cfg->gateway_addr.ends_with(":443"));
  EXPECT_TRUE(cfg->gateway_discovery_url.starts_with("https://"));
  EXPECT_TRUE(cfg->gateway_discovery_url.ends_with("/v1/config/gateway"));
}

TEST_F(LoadConfigTest, FieldsOverrideOneByOne) {
  struct Case {
    std::string json;
    Config want;
  } cases[] = {
      {R"({"gateway_addr":"127.0.0.1:9443"})",
       [] {
         Config c = DefaultConfig();
         c.gateway_addr = "127.0.0.1:9443";
         return c;
       }()},
      {R"({"mode":""})",
       [] {
         Config c = DefaultConfig();
         c.mode = "";
         return c;
       }()},
      {R"({"MODE":"managed","Servers_Dir":"D:\\srv","log_level":null,"device_link_fn_url":"x","extra":[1]})",
       [] {
         Config c = DefaultConfig();
         c.mode = "managed";
         c.servers_dir = "D:\\srv";
         return c;
       }()},
      {"null", DefaultConfig()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto cfg = LoadConfig(Write(c.json));
    ASSERT_TRUE(cfg.ok()) << cfg.error().message();
    EXPECT_EQ(*cfg, c.want);
  }
}

TEST_F(LoadConfigTest, BadContentsAreParseErrors) {
  // The first three fail in the parser, "[1,2]" and "42" parse but are not objects, and the last
  // holds a number in a string field.
  for (const char* text : {"", "{", "not json", "[1,2]", "42", R"({"mode": 7})"}) {
    SCOPED_TRACE(text);
    fs::path p = Write(text);
    auto cfg = LoadConfig(p);
    ASSERT_FALSE(cfg.ok());
    EXPECT_TRUE(cfg.error().message().starts_with("parse config " + p.string() + ": "))
        << cfg.error().message();
    EXPECT_FALSE(cfg.error().cause().ok());
  }
}

TEST_F(LoadConfigTest, UnreadableIsReadError) {
  auto cfg = LoadConfig(dir_);
  ASSERT_FALSE(cfg.ok());
  EXPECT_TRUE(cfg.error().message().starts_with("read config " + dir_.string() + ": "))
      << cfg.error().message();
  // The reading error is the cause, not only text.
  ASSERT_FALSE(cfg.error().cause().ok());
  EXPECT_EQ(cfg.error().cause().message(), "read " + dir_.string() + ": is a directory");
}

}  // namespace
}  // namespace hv::app
