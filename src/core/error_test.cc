/*
 * Exercises error chains and the result type built on them. The Error tests wrap a shared sentinel
 * and a typed node, then look for them by identity, type and cause. The Result tests send ints
 * through two helpers to cover early returns, and a unique_ptr to cover moving a value out.
 */
#include "core/error.h"
#include "core/errorf.h"

#include <gtest/gtest.h>

#include "core/result.h"

namespace hv {
namespace {

const Error kErrSentinel("sentinel happened");

// A typed node whose fields must survive wrapping. The base text is built first, before the
// parameter is moved into the member.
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
  Error inner = Wrapf(kErrSentinel, "read config {}: ", "/x/config.json");
  Error outer = Wrap(inner, "install: ");
  EXPECT_EQ(outer.message(), "install: read config /x/config.json: sentinel happened");
  EXPECT_TRUE(outer.Is(kErrSentinel));
  EXPECT_TRUE(outer.Is(inner));
  EXPECT_EQ(outer.cause(), inner);
  EXPECT_EQ(outer.cause().cause(), kErrSentinel);
}

TEST(Error, IdentityIsNotText) {
  Error same_text("sentinel happened");
  EXPECT_FALSE(same_text.Is(kErrSentinel));
  EXPECT_FALSE(Wrap(same_text, "x: ").Is(kErrSentinel));
  EXPECT_FALSE(Error().Is(kErrSentinel));
}

TEST(Error, TypedErrorFoundThroughWrapping) {
  Error typed = Error::Make<FieldError>("ports", 2);
  Error outer = Wrap(typed, "boot: ");
  const FieldError* fe = outer.As<FieldError>();
  ASSERT_NE(fe, nullptr);
  EXPECT_EQ(fe->field, "ports");
  EXPECT_EQ(fe->index, 2);
  // The sentinel is a plain ErrorBase, so the cast fails on its only node.
  EXPECT_EQ(kErrSentinel.As<FieldError>(), nullptr);

  Error with_cause = Error::MakeWithCause<FieldError>(kErrSentinel, "id", 0);
  EXPECT_TRUE(with_cause.Is(kErrSentinel));
  EXPECT_EQ(with_cause.message(), "invalid id");
}

Result<int> ParsePositive(int v) {
  if (v <= 0) return Errorf("not positive: {}", v);
  return v;
}

// A parse error returns before out is written, but the upper bound is checked afterwards: 500 is
// stored and then reported as too big.
Error UseTry(int v, int* out) {
  HV_ASSIGN_OR_RETURN(int got, ParsePositive(v));
  *out = got;
  HV_TRY(got > 100 ? Error("too big") : Error());
  return {};
}

TEST(Result, ValueOrError) {
  auto ok = ParsePositive(3);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 3);
  EXPECT_TRUE(ok.error().ok());

  auto bad = ParsePositive(-1);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "not positive: -1");
  EXPECT_EQ(bad.value_or(7), 7);

  int out = 0;
  EXPECT_TRUE(UseTry(5, &out).ok());
  EXPECT_EQ(out, 5);
  EXPECT_EQ(UseTry(-2, &out).message(), "not positive: -2");
  EXPECT_EQ(UseTry(500, &out).message(), "too big");
}

TEST(Result, MoveOnlyValue) {
  Result<std::unique_ptr<int>> r = std::make_unique<int>(4);
  ASSERT_TRUE(r.ok());
  // value() is called on an rvalue so that the pointer is moved out; a unique_ptr cannot be
  // copied.
  std::unique_ptr<int> p = std::move(r).value();
  EXPECT_EQ(*p, 4);
}

}  // namespace
}  // namespace hv
