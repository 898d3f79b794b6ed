/*
 * Checks the settings reader on a missing, a mixed and a broken file, then the choice of the
 * address shown to the user with a table of service answers.
 */
#include "app/link_main.h"

#include <gtest/gtest.h>

#include <fstream>

#include "app/config.h"
#include "support/temp_dir.h"

namespace hv::app {
namespace {

TEST(LinkSettings, DefaultsAndFileValues) {
  const hv::testing::TempDir dir("hv-link-settings");
  const auto path = dir / "settings.json";
  // The file does not exist yet, so `none` holds the build's defaults; later checks compare with
  // it because those values can differ between builds.
  LinkSettings none = ReadLinkSettings(path);
  EXPECT_EQ(none.api_base_url, DefaultConfig().api_base_url);
  EXPECT_EQ(none.link_page_url.substr(none.link_page_url.size() - 5), "/link");

  // The temporary stream closes at the end of the statement, so the text is written out before the
  // reader opens the file.
  std::ofstream(path)
      << R"({"api_base_url":"http://127.0.0.1:9","device_link_fn_url":"",)"
         R"("device_link_anon_key":5,"link_page_url":"https://x/link","gateway_addr":"g:443"})";
  LinkSettings s = ReadLinkSettings(path);
  EXPECT_EQ(s.api_base_url, "http://127.0.0.1:9");
  EXPECT_EQ(s.device_link_fn_url, none.device_link_fn_url);      // empty counts as unset
  EXPECT_EQ(s.device_link_anon_key, none.device_link_anon_key);  // wrong type counts as unset
  EXPECT_EQ(s.link_page_url, "https://x/link");

  // Opening truncates the file, so no key of the earlier text survives.
  std::ofstream(path) << "not json";
  EXPECT_EQ(ReadLinkSettings(path).api_base_url, DefaultConfig().api_base_url);
}

TEST(LinkSettings, VerificationAddressMustBeSafe) {
  const std::string page = "https://halvorn.example/link";
  struct Case {
    const char* from_service;
    std::string want;
  };
  const Case cases[] = {
      {"https://halvorn.example/activate?c=1", "https://halvorn.example/activate?c=1"},
      {"http://127.0.0.1:8080/link", "http://127.0.0.1:8080/link"},
      {"http://localhost/link", "http://localhost/link"},
      {"http://[::1]:5/x", "http://[::1]:5/x"},
      {"http://evil.example/link", page},
      {"javascript:alert(1)", page},
      {"file:///etc/passwd", page},
      {"", page},
      {"not a url at all", page},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from_service);
    EXPECT_EQ(ChooseVerificationUri(c.from_service, page), c.want);
  }
}

}  // namespace
}  // namespace hv::app
