/*
 * Checks the page embedded in the program through the map that DistFiles returns. One test looks
 * for fixed marks in index.html; the other takes the asset addresses out of that page, looks each
 * up as a key of the map, and then walks the whole map. HV_WEB_ON tells which expectations apply,
 * since a placeholder build has no assets.
 */
#include "webassets/webassets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

namespace hv::webassets {
namespace {

std::string Lower(std::string text) {
  // The unsigned char parameter matters: std::tolower is undefined for negative values, which
  // bytes of UTF-8 text can be where char is signed.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// The "./assets/..." addresses that index.html loads.
std::vector<std::string> AssetReferences(const std::string& html) {
  std::vector<std::string> out;
  const std::string prefix = "\"./assets/";
  for (auto at = html.find(prefix); at != std::string::npos; at = html.find(prefix, at + 1)) {
    // For "./assets/a.js" in quotes, skipping the quote, dot and slash leaves assets/a.js, which
    // is the form of the map's keys.
    auto start = at + 3;  // past "./
    auto end = html.find('"', start);
    out.push_back(html.substr(start, end - start));
  }
  return out;
}

TEST(WebAssetsTest, IndexIsTheDesktopPage) {
  const auto& files = DistFiles();
  auto index = files.find("index.html");
  ASSERT_NE(index, files.end());
  const std::string html = Lower(index->second);
  EXPECT_NE(html.find("<title>halvorn</title>"), std::string::npos);
  EXPECT_NE(html.find("color-scheme"), std::string::npos);
  EXPECT_NE(html.find("#0b0e14"), std::string::npos);
  EXPECT_NE(html.find("<div id=\"root\">"), std::string::npos);
}

TEST(WebAssetsTest, EveryAssetTheIndexLoadsIsEmbeddedWhole) {
  const auto& files = DistFiles();
  const std::string& html = files.at("index.html");
  const auto refs = AssetReferences(html);
  if (HV_WEB_ON) {
    ASSERT_GE(refs.size(), 2u) << html;  // the script and the style sheet
  }
  for (const auto& ref : refs) {
    auto file = files.find(ref);
    ASSERT_NE(file, files.end()) << ref;
    EXPECT_FALSE(file->second.empty()) << ref;
  }
  bool has_logo = false;
  for (const auto& [path, bytes] : files) {
    EXPECT_FALSE(path.starts_with("/")) << path;
    if (path.starts_with("assets/") && path.ends_with(".svg")) {
      has_logo = true;
      EXPECT_NE(bytes.find("<svg"), std::string::npos) << path;
      EXPECT_NE(bytes.rfind("</svg>"), std::string::npos) << path;
    }
    if (path.ends_with(".js")) {
      // The bundle arrives byte for byte: it is text without NUL bytes.
      EXPECT_EQ(bytes.find('\0'), std::string::npos) << path;
    }
  }
  // Holds both ways: a placeholder build must contain no SVG under assets/.
  EXPECT_EQ(has_logo, static_cast<bool>(HV_WEB_ON));
}

}  // namespace
}  // namespace hv::webassets
