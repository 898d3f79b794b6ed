/*
 * Checks which object ConfiguredOr returns for a set pointer, a default made by value and a
 * default made as a shared pointer.
 */
#include "core/configured.h"

#include <gtest/gtest.h>

#include <string>

namespace hv {
namespace {

struct Source {
  virtual ~Source() = default;
  virtual std::string Name() const { return "base"; }
};

struct Remote : Source {
  std::string Name() const override { return "remote"; }
};

TEST(ConfiguredOr, KeepsTheConfiguredOneAndNeverBuildsTheDefault) {
  auto configured = std::make_shared<const std::string>("configured");
  int built = 0;
  auto got = ConfiguredOr(configured, [&] {
    ++built;
    return std::string("default");
  });
  // Compares pointers, not texts: the same object must come back.
  EXPECT_EQ(got, configured);
  EXPECT_EQ(built, 0);
}

TEST(ConfiguredOr, BuildsTheDefaultFromAValue) {
  auto got = ConfiguredOr(std::shared_ptr<const std::string>(), [] { return std::string("default"); });
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(*got, "default");
}

TEST(ConfiguredOr, TakesADerivedDefaultWithoutSlicing) {
  // The shared_ptr<Remote> converts to the base pointer type, so the object itself is kept and
  // Name() still dispatches to Remote.
  auto got = ConfiguredOr(std::shared_ptr<const Source>(), [] { return std::make_shared<Remote>(); });
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->Name(), "remote");
}

}  // namespace
}  // namespace hv
