#include "core/error.h"

#include <gtest/gtest.h>

#include "core/result.h"

namespace hv {
namespace {

const Error ErrSentinel("sentinel happened");

struct FieldError : ErrorBase {
  FieldError(std::string field, int index)
      : ErrorBase("invalid " + field), field(std::move(field)), index(index) {}
  std::string field;
  int index;
};

TEST(Error, EmptyIsSuccess) {
  Error e;
  EXPECT_TRUE(e.ok());
  EXPECT_FALSE(e);
  EXPECT_EQ(e.message(), "");
  EXPECT_TRUE(e.cause().ok());
}

TEST(Error, WrapKeepsCauseAndIdentityThroughChain) {
  Error inner = wrapf(ErrSentinel, "read config {}: ", "/x/config.json");
  Error outer = wrap(inner, "install: ");
  EXPECT_EQ(outer.message(), "install: read config /x/config.json: sentinel happened");
  EXPECT_TRUE(outer.is(ErrSentinel));
  EXPECT_TRUE(outer.is(inner));
  EXPECT_EQ(outer.cause(), inner);
  EXPECT_EQ(outer.cause().cause(), ErrSentinel);
}

TEST(Error, IdentityIsNotText) {
  Error same_text("sentinel happened");
  EXPECT_FALSE(same_text.is(ErrSentinel));
  EXPECT_FALSE(wrap(same_text, "x: ").is(ErrSentinel));
  EXPECT_FALSE(Error().is(ErrSentinel));
}

TEST(Error, TypedErrorFoundThroughWrapping) {
  Error typed = Error::make<FieldError>("ports", 2);
  Error outer = wrap(typed, "boot: ");
  const FieldError* fe = outer.as<FieldError>();
  ASSERT_NE(fe, nullptr);
  EXPECT_EQ(fe->field, "ports");
  EXPECT_EQ(fe->index, 2);
  EXPECT_EQ(ErrSentinel.as<FieldError>(), nullptr);

  Error with_cause = Error::make_with_cause<FieldError>(ErrSentinel, "id", 0);
  EXPECT_TRUE(with_cause.is(ErrSentinel));
  EXPECT_EQ(with_cause.message(), "invalid id");
}

Result<int> parse_positive(int v) {
  if (v <= 0) return errorf("not positive: {}", v);
  return v;
}

Error use_try(int v, int* out) {
  HV_ASSIGN_OR_RETURN(int got, parse_positive(v));
  *out = got;
  HV_TRY(got > 100 ? Error("too big") : Error());
  return {};
}

TEST(Result, ValueOrError) {
  auto ok = parse_positive(3);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 3);
  EXPECT_TRUE(ok.error().ok());

  auto bad = parse_positive(-1);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "not positive: -1");
  EXPECT_EQ(bad.value_or(7), 7);

  int out = 0;
  EXPECT_TRUE(use_try(5, &out).ok());
  EXPECT_EQ(out, 5);
  EXPECT_EQ(use_try(-2, &out).message(), "not positive: -2");
  EXPECT_EQ(use_try(500, &out).message(), "too big");
}

TEST(Result, MoveOnlyValue) {
  Result<std::unique_ptr<int>> r = std::make_unique<int>(4);
  ASSERT_TRUE(r.ok());
  std::unique_ptr<int> p = std::move(r).value();
  EXPECT_EQ(*p, 4);
}

}  // namespace
}  // namespace hv
