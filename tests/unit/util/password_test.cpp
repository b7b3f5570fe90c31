/*
 * Tests password hashing and the two ways a stored value is checked. A stored value that starts
 * with the argon2id prefix is verified as a hash, and other values are compared byte for byte. The
 * tests cover both paths, then the border between them: a damaged hash must not slip into the
 * plain comparison. The last ones separate a wrong password, which is an answer, from a check that
 * could not be made, which is an error.
 */
#include "util/password.h"

#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "support/ascii_quoted.h"
#include "support/recording_waits.h"
#include "support/unaffordable_hash.h"

namespace tally::util {
namespace {

using namespace std::string_literals;

// Uses EXPECT because ASSERT cannot return from a function with a result. On failure the test goes
// on with an empty string, and the checks that follow fail too.
std::string hashOf(std::string_view password) {
  auto hash = hashPassword(password);
  EXPECT_TRUE(hash.has_value()) << hash.error().text;
  return hash.value_or("");
}

TEST(HashPasswordTest, WritesArgon2idWithTheProjectCosts) {
  const auto hash = hashOf("correct horse");
  // The prefix stops before the salt, the first part that differs between runs. The memory cost is
  // in KiB: 19456 is 19 MiB, with two passes and one lane.
  EXPECT_TRUE(hash.starts_with("$argon2id$v=19$m=19456,t=2,p=1$")) << hash;
  EXPECT_NE(hash, hashOf("correct horse")) << "every hash gets a fresh salt";
}

TEST(HashPasswordTest, HashVerifiesOnlyTheSamePassword) {
  // Zero bytes and non-ASCII bytes are part of the password, not its end.
  const std::string passwords[] = {"correct horse", "p\u00e4ss w\u00f6rd", "a\0b"s, " "};
  // Each password is tried with a byte added, with its last byte cut off, and empty. An empty
  // password must stay out of this list: size() - 1 would wrap around, and the cut would give the
  // same password back.
  for (const auto& password : passwords) {
    const auto hash = hashOf(password);
    EXPECT_TRUE(verifyPassword(hash, password)) << password;
    EXPECT_FALSE(verifyPassword(hash, password + " ")) << password;
    EXPECT_FALSE(verifyPassword(hash, password.substr(0, password.size() - 1))) << password;
    EXPECT_FALSE(verifyPassword(hash, "")) << password;
  }
  const auto withZero = hashOf("a\0b"s);
  // A check that stopped at the zero byte would see "a" in both of these and accept them.
  EXPECT_FALSE(verifyPassword(withZero, "a"));
  EXPECT_FALSE(verifyPassword(withZero, "a\0c"s));
}

// A hash made on the calling thread is handed to the thread's blocking work:
// on an event loop, its blocking pool.
TEST(HashPasswordTest, HashesAndLibsodiumChecksRunAsBlockingWork) {
  testing::RecordingWaits waits;
  // Declared after the waits it refers to, so it is destroyed before them.
  const testing::InstalledWaits installed(waits);
  hashOf("secret");
  EXPECT_EQ(waits.blockingRuns.load(), 1);
  // Two lanes: a shape that only libsodium's own check takes.
  EXPECT_FALSE(verifyPassword(
      "$argon2id$v=19$m=65536,t=2,p=2$c29tZXNhbHRzb21lc2FsdA$aGFzaGhhc2hoYXNoaGFzaGhhc2hoYXNo",
      "secret"));
  EXPECT_EQ(waits.blockingRuns.load(), 2);
}

TEST(HashPasswordTest, EmptyPasswordHashesAndVerifies) {
  const auto hash = hashOf("");
  EXPECT_TRUE(verifyPassword(hash, ""));
  EXPECT_FALSE(verifyPassword(hash, " "));
}

struct PlainCase {
  std::string stored;
  std::string given;
  bool matches;
};

void PrintTo(const PlainCase& c, std::ostream* os) {
  *os << testing::asciiQuoted(c.stored) << " vs " << testing::asciiQuoted(c.given);
}

class PlainPasswordTest : public ::testing::TestWithParam<PlainCase> {};

// These stored values lack the argon2id prefix, so equality of bytes decides. The two spellings of
// the accented word look alike but differ in bytes, and do not match: nothing is normalized.
TEST_P(PlainPasswordTest, ComparesByteForByte) {
  EXPECT_EQ(verifyPassword(GetParam().stored, GetParam().given), GetParam().matches);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    StoredElsewhere, PlainPasswordTest,
    ::testing::Values(
        PlainCase{"secret", "secret", true},
        PlainCase{"secret", "Secret", false},
        PlainCase{"secret", "SECRET", false},
        PlainCase{"secret", "secret ", false},
        PlainCase{"secret ", "secret", false},
        PlainCase{"secret", " secret", false},
        PlainCase{"secret", "secre", false},
        PlainCase{"secret", "", false},
        PlainCase{"", "", true},
        PlainCase{"", "secret", false},
        PlainCase{"a\0b"s, "a\0b"s, true},
        PlainCase{"a\0b"s, "a\0c"s, false},
        PlainCase{"a\0b"s, "a", false},
        PlainCase{"caf\u00e9", "caf\u00e9", true},
        PlainCase{"caf\u00e9", "cafe\u0301", false},
        // Only the argon2id prefix selects a hash check; other PHC forms
        // are plain values like any other.
        PlainCase{"$argon2i$v=19$m=4096,t=3,p=1$c2FsdA$aGFzaA",
                  "$argon2i$v=19$m=4096,t=3,p=1$c2FsdA$aGFzaA", true},
        PlainCase{"$ARGON2ID$x", "$ARGON2ID$x", true}));
// clang-format on

TEST(MalformedHashTest, NeverFallsBackToPlainComparison) {
  const auto good = hashOf("secret");
  // A character inside the hash part, where every bit counts.
  auto flipped = good;
  // A becomes B and anything else becomes A, so the character does change while length and
  // alphabet stay valid. What is left is a well-formed hash of another value.
  char& c = flipped[flipped.size() - 10];
  c = c == 'A' ? 'B' : 'A';
  const std::string malformed[] = {
      "$argon2id$",
      "$argon2id$garbage",
      "$argon2id$v=19$m=19456,t=2,p=1$",
      good.substr(0, good.size() - 4),
      good + "AAAA",
      good + "\0trailing"s,
      flipped,
  };
  for (const auto& stored : malformed) {
    // A plain comparison of a value with itself would succeed, so false here proves that the
    // prefix alone rules that path out.
    EXPECT_FALSE(verifyPassword(stored, stored)) << stored;
    EXPECT_FALSE(verifyPassword(stored, "secret")) << stored;
  }
}

TEST(CheckPasswordTest, TellsAMismatchFromACheckThatCannotBeMade) {
  const auto hash = hashOf("secret");
  // The malformed hash belongs here with matches set to false: it counts as a check that was made
  // and failed, not as an error.
  struct Case {
    std::string stored;
    std::string given;
    bool matches;
  } cases[] = {
      {hash, "secret", true},     {hash, "Secret", false},
      {hash, "", false},          {"secret", "secret", true},
      {"secret", "other", false}, {"$argon2id$garbage", "secret", false},
  };
  for (const Case& c : cases) {
    const auto checked = checkPassword(c.stored, c.given);
    ASSERT_TRUE(checked) << c.stored << ": " << checked.error().text;
    EXPECT_EQ(*checked, c.matches) << c.stored << " vs " << c.given;
  }
}

TEST(CheckPasswordTest, MemoryTheHashAsksForAndCannotHaveFailsTheCheck) {
  const auto stored = testing::unaffordableHash("secret");
  ASSERT_TRUE(stored);
  // The lambda reports by text: the first expectation that fails is described, and an empty string
  // means that they all held.
  EXPECT_EQ(testing::inLimitedChild([&stored]() -> std::string {
              const auto checked = checkPassword(*stored, "secret");
              if (checked) return "the check was made: " + std::to_string(*checked);
              if (checked.error().text != "cannot check the password: out of memory")
                return "failed with " + checked.error().text;
              // The bool form has no room for an error, so a check that could not be made must
              // come out as no match.
              if (verifyPassword(*stored, "secret")) return "taken as a match";
              return "";
            }),
            "");
}

}  // namespace
}  // namespace tally::util
