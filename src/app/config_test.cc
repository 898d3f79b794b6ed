#include "app/config.h"

#include <gtest/gtest.h>

#include <fstream>

namespace hv::app {
namespace {

namespace fs = std::filesystem;

class LoadConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("hv-config-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path write(const std::string& text) {
    fs::path p = dir_ / "config.json";
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  fs::path dir_;
};

TEST_F(LoadConfig, MissingFileGivesDefaults) {
  auto cfg = loadConfig(dir_ / "absent.json");
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  EXPECT_EQ(*cfg, DefaultConfig());
  EXPECT_EQ(cfg->Mode, "selfhost");
  EXPECT_EQ(cfg->LogLevel, "info");
  EXPECT_EQ(cfg->ServersDir, "");
  EXPECT_TRUE(cfg->GatewayAddr.ends_with(":443"));
  EXPECT_TRUE(cfg->GatewayDiscoveryURL.starts_with("https://"));
  EXPECT_TRUE(cfg->GatewayDiscoveryURL.ends_with("/v1/config/gateway"));
}

TEST_F(LoadConfig, FieldsOverrideOneByOne) {
  struct Case {
    std::string json;
    Config want;
  } cases[] = {
      {R"({"gateway_addr":"127.0.0.1:9443"})",
       [] {
         Config c = DefaultConfig();
         c.GatewayAddr = "127.0.0.1:9443";
         return c;
       }()},
      {R"({"mode":""})",
       [] {
         Config c = DefaultConfig();
         c.Mode = "";
         return c;
       }()},
      {R"({"MODE":"managed","Servers_Dir":"D:\\srv","log_level":null,"device_link_fn_url":"x","extra":[1]})",
       [] {
         Config c = DefaultConfig();
         c.Mode = "managed";
         c.ServersDir = "D:\\srv";
         return c;
       }()},
      {"null", DefaultConfig()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto cfg = loadConfig(write(c.json));
    ASSERT_TRUE(cfg.ok()) << cfg.error().message();
    EXPECT_EQ(*cfg, c.want);
  }
}

TEST_F(LoadConfig, BadContentsAreParseErrors) {
  for (const char* text : {"", "{", "not json", "[1,2]", "42", R"({"mode": 7})"}) {
    SCOPED_TRACE(text);
    fs::path p = write(text);
    auto cfg = loadConfig(p);
    ASSERT_FALSE(cfg.ok());
    EXPECT_TRUE(cfg.error().message().starts_with("parse config " + p.string() + ": "))
        << cfg.error().message();
    EXPECT_FALSE(cfg.error().cause().ok());
  }
}

TEST_F(LoadConfig, UnreadableIsReadError) {
  auto cfg = loadConfig(dir_);
  ASSERT_FALSE(cfg.ok());
  EXPECT_TRUE(cfg.error().message().starts_with("read config " + dir_.string() + ": "))
      << cfg.error().message();
  // The reading error is the cause, not only text.
  ASSERT_FALSE(cfg.error().cause().ok());
  EXPECT_EQ(cfg.error().cause().message(), "read " + dir_.string() + ": is a directory");
}

}  // namespace
}  // namespace hv::app
