/*
 * Checks the rollout bucket, the reason words and the update decision against literal expected
 * values. Expected buckets also come from a second computation with OpenSSL big numbers, and a
 * search over it supplies device ids that fall on a chosen bucket. The decision tests build their
 * manifests in memory and hand them straight to ShouldUpdate, without ParseManifest or Validate. A
 * case can therefore hold text the parser would refuse, such as a blocked entry "x" or an offered
 * version "1.x.0".
 */
#include "update/decide.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

namespace hv::update {
namespace {

// The bucket computed another way: OpenSSL's big numbers over the digest.
int BigNumBucket(const std::string& id) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(id.data(), id.size(), md, &len, EVP_sha256(), nullptr);
  // BN_bin2bn reads the bytes as big-endian, the same reading the bucket is defined by. A
  // little-endian reading would give another remainder.
  BIGNUM* n = BN_bin2bn(md, static_cast<int>(len), nullptr);
  const BN_ULONG r = BN_mod_word(n, 100);
  BN_free(n);
  return static_cast<int>(r);
}

// The first id "device-<n>" whose bucket is `bucket`.
std::string IdInBigNumBucket(int bucket) {
  // The search has no upper bound: a bucket outside 0 to 99 would never return. For one inside,
  // about one id in a hundred matches, so it ends quickly.
  for (int i = 0;; ++i) {
    std::string id = "device-" + std::to_string(i);
    if (BigNumBucket(id) == bucket) return id;
  }
}

TEST(Bucket, ExampleAndIndependentComputation) {
  // A literal value pins the result itself; the comparison below alone would pass if both
  // computations shared a mistake. The rollout tests rely on this 65.
  EXPECT_EQ(Bucket("abc"), 65);
  for (const std::string& id :
       std::vector<std::string>{"", "a", "abc", "unlinked:GAMEPC", "unlinked:unknown",
                                "6f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0", std::string(1000, 'x')}) {
    SCOPED_TRACE(id);
    const int b = Bucket(id);
    EXPECT_EQ(b, BigNumBucket(id));
    EXPECT_GE(b, 0);
    EXPECT_LT(b, 100);
    EXPECT_EQ(Bucket(id), b);  // stable
  }
  // ASSERT stops at the first mismatch, so a broken bucket does not print two thousand failures.
  for (int i = 0; i < 2000; ++i) {
    const std::string id = "spread-" + std::to_string(i);
    ASSERT_EQ(Bucket(id), BigNumBucket(id)) << id;
  }
}

TEST(ReasonWord, Words) {
  // The words are spelled out here because the decision table compares reasons through ReasonWord,
  // where two reasons sharing a word would look equal.
  EXPECT_EQ(ReasonWord(Reason::kNoChannel), "no_channel");
  EXPECT_EQ(ReasonWord(Reason::kBlocked), "blocked");
  EXPECT_EQ(ReasonWord(Reason::kUpToDate), "up_to_date");
  EXPECT_EQ(ReasonWord(Reason::kForcedMin), "forced_min");
  EXPECT_EQ(ReasonWord(Reason::kRollout), "rollout");
  EXPECT_EQ(ReasonWord(Reason::kNotInBucket), "not_in_bucket");
  EXPECT_EQ(ReasonWord(Reason::kRolloutHalted), "rollout_halted");
}

Release MakeRelease(std::string version, int64_t rollout, std::string min = "",
                    std::vector<std::string> blocked = {}) {
  Release r;
  r.version = std::move(version);
  // The digest and URL have a valid form but are fixed filler: the expectations below depend on
  // the versions, the percentage and the lists.
  r.sha256 = std::string(64, 'b');
  r.url = "https://dl.example.com/pkg";
  r.rollout_pct = rollout;
  r.min_version = std::move(min);
  r.blocked_versions = std::move(blocked);
  return r;
}

Manifest With(const Release& r, const std::string& channel = "stable") {
  Manifest m;
  m.schema_version = 1;
  m.channels[channel] = r;
  return m;
}

TEST(ShouldUpdate, DecisionTable) {
  // These two ids sit on either side of a 50 percent rollout: 49 is below 50 and in, while 50 is
  // not below 50 and out.
  const std::string in49 = IdInBigNumBucket(49);
  const std::string in50 = IdInBigNumBucket(50);
  struct Case {
    std::string name;
    Manifest manifest;
    std::string channel;
    std::string running;
    std::string device;
    bool update;
    bool forced;
    Reason reason;
  };
  // The rows fix which rule wins when several apply. A blocked 1.0.1 is moved to the lower 1.0.0
  // even at rollout 0, but a blocked version that is itself the offer counts as up to date.
  // Blocked entries match by version, so "v0.5.0+b" hits 0.5.0, and the unparsable "x" before it
  // does not stop the search. Running 0.8.0 under minimum 0.9.0 is forced despite the halt;
  // running exactly 0.9.0 is not.
  const std::vector<Case> cases = {
      {"channel missing", With(MakeRelease("1.0.0", 100)), "beta", "0.1.0", "abc", false, false,
       Reason::kNoChannel},
      {"channel missing, running malformed", With(MakeRelease("1.0.0", 100)), "beta", "garbage", "abc", false,
       false, Reason::kNoChannel},
      {"bucket 49 of 50", With(MakeRelease("1.0.0", 50)), "stable", "0.9.0", in49, true, false,
       Reason::kRollout},
      {"bucket 50 of 50", With(MakeRelease("1.0.0", 50)), "stable", "0.9.0", in50, false, false,
       Reason::kNotInBucket},
      {"blocked, rollback", With(MakeRelease("1.0.0", 0, "", {"1.0.1"})), "stable", "1.0.1", "abc", true,
       true, Reason::kBlocked},
      {"blocked but offered", With(MakeRelease("1.0.0", 0, "", {"1.0.0"})), "stable", "1.0.0", "abc", false,
       false, Reason::kUpToDate},
      {"blocked via v and build", With(MakeRelease("1.0.0", 0, "", {"x", "v0.5.0+b"})), "stable", "0.5.0",
       "abc", true, true, Reason::kBlocked},
      {"forced_min despite halt", With(MakeRelease("1.0.0", 0, "0.9.0")), "stable", "0.8.0", "abc", true,
       true, Reason::kForcedMin},
      {"at min_version", With(MakeRelease("1.0.0", 0, "0.9.0")), "stable", "0.9.0", "abc", false, false,
       Reason::kRolloutHalted},
      {"up to date", With(MakeRelease("1.0.0", 100)), "stable", "1.0.0", "abc", false, false,
       Reason::kUpToDate},
      {"newer running", With(MakeRelease("1.0.0", 100)), "stable", "1.0.1-rc.1", "abc", false, false,
       Reason::kUpToDate},
      {"pre-release running", With(MakeRelease("1.0.0", 100)), "stable", "1.0.0-rc.1", "abc", true, false,
       Reason::kRollout},
      {"halted", With(MakeRelease("1.0.0", 0)), "stable", "0.9.0", "abc", false, false,
       Reason::kRolloutHalted},
      {"beta channel", With(MakeRelease("2.0.0-beta.1", 100), "beta"), "beta", "1.0.0", "abc", true, false,
       Reason::kRollout},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = ShouldUpdate(c.manifest, c.channel, c.running, c.device);
    ASSERT_TRUE(d.ok()) << d.error().message();
    EXPECT_EQ(d->update, c.update);
    EXPECT_EQ(d->forced, c.forced);
    // Comparing the words instead of the enum values makes a failure print readable text.
    EXPECT_EQ(ReasonWord(d->reason), ReasonWord(c.reason));
    // A release must be present exactly when there is an update, so a refusal may not carry one.
    EXPECT_EQ(d->release.has_value(), c.update);
    if (d->release) {
      EXPECT_EQ(d->release->version, c.manifest.channels.at(c.channel).version);
    }
  }
}

TEST(ShouldUpdate, RolloutPercentages) {
  // Bucket("abc") is 65: in the rollout exactly when more than 65 percent.
  for (int pct : {1, 10, 50, 65, 66, 67, 99, 100}) {
    SCOPED_TRACE(pct);
    // The minimum and the blocked list are left empty, so the percentage alone decides. Zero is
    // not in the loop because it reports kRolloutHalted instead of kNotInBucket.
    auto d = ShouldUpdate(With(MakeRelease("1.0.0", pct)), "stable", "0.9.0", "abc");
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(d->update, pct > 65);
    EXPECT_EQ(d->reason, pct > 65 ? Reason::kRollout : Reason::kNotInBucket);
  }
}

TEST(ShouldUpdate, Errors) {
  // "1.0" has two numbers instead of three. The offered version is valid, so the error has to name
  // the running one.
  auto bad_running = ShouldUpdate(With(MakeRelease("1.0.0", 100)), "stable", "1.0", "abc");
  ASSERT_FALSE(bad_running.ok());
  EXPECT_EQ(bad_running.error().message(),
            R"(update: running version: invalid semver "1.0" (want MAJOR.MINOR.PATCH))");

  // An offered version that never went through validation.
  auto bad_offered = ShouldUpdate(With(MakeRelease("1.x.0", 100)), "stable", "1.0.0", "abc");
  // Here the running version parses, so the error has to come from the offered one, even at a full
  // rollout.
  ASSERT_FALSE(bad_offered.ok());
  EXPECT_EQ(bad_offered.error().message(),
            R"(update: offered version: invalid semver "1.x.0" (bad number "x"))");
}

}  // namespace
}  // namespace hv::update
