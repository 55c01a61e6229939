#include <gtest/gtest.h>

#include <set>

#include "core/totp/totp.hpp"

using namespace std::chrono;
using totp::Clock;

namespace {
// The 20-byte key "12345678901234567890" of the RFC test vectors, in base32.
constexpr const char* rfcSecret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";
Clock::time_point at(int64_t unix) { return Clock::time_point(seconds(unix)); }
}  // namespace

TEST(TotpTest, HotpVectors) {
  const char* want[] = {"755224", "287082", "359152", "969429", "338314",
                        "254676", "287922", "162583", "399871", "520489"};
  for (uint64_t i = 0; i < 10; ++i) EXPECT_EQ(totp::code(rfcSecret, i), want[i]) << i;
}

TEST(TotpTest, TotpVectorsSixDigits) {
  // The SHA-1 rows of the TOTP test vectors, cut to their last six digits.
  struct {
    int64_t t;
    const char* code;
  } cases[] = {{59, "287082"},         {1111111109, "081804"}, {1111111111, "050471"},
               {1234567890, "005924"}, {2000000000, "279037"}};
  EXPECT_EQ(totp::code(rfcSecret, 20000000000 / 30), "353130");  // beyond the clock's nanosecond range
  for (auto& c : cases) {
    int64_t step = totp::StepAt(at(c.t));
    EXPECT_EQ(totp::code(rfcSecret, static_cast<uint64_t>(step)), c.code) << c.t;
    auto got = totp::VerifyStep(rfcSecret, c.code, at(c.t));
    ASSERT_TRUE(got) << c.t;
    EXPECT_EQ(*got, step);
  }
}

TEST(TotpTest, VerifyStepWindow) {
  int64_t now = 1111111111;
  int64_t t = now / 30;
  auto codeOf = [](int64_t s) { return totp::code(rfcSecret, static_cast<uint64_t>(s)); };
  EXPECT_EQ(totp::VerifyStep(rfcSecret, codeOf(t - 1), at(now)), t - 1);
  EXPECT_EQ(totp::VerifyStep(rfcSecret, codeOf(t + 1), at(now)), t + 1);
  EXPECT_EQ(totp::VerifyStep(rfcSecret, " " + codeOf(t) + "\n", at(now)), t);
  EXPECT_FALSE(totp::VerifyStep(rfcSecret, codeOf(t - 2), at(now)));
  EXPECT_FALSE(totp::VerifyStep(rfcSecret, codeOf(t + 2), at(now)));
  EXPECT_FALSE(totp::VerifyStep(rfcSecret, codeOf(t).substr(0, 5), at(now)));
  EXPECT_FALSE(totp::VerifyStep(rfcSecret, codeOf(t) + "0", at(now)));
}

TEST(TotpTest, SecretNormalisation) {
  int64_t now = 1234567890;
  EXPECT_EQ(totp::VerifyStep("  gezd gnbv gy3t qojq gezd gnbv gy3t qojq ", "005924", at(now)), now / 30);
  EXPECT_EQ(totp::decodeSecret(rfcSecret), "12345678901234567890");
  // The short groups of RFC 4648's examples, unpadded: base32 here is
  // written without "=", so a padded form does not decode (below).
  const std::pair<const char*, const char*> unpadded[] = {
      {"MY", "f"}, {"MZXQ", "fo"}, {"MZXW6", "foo"}, {"mzxw 6yq", "foob"}, {"MZXW6YQ", "foob"}};
  for (const auto& [secret, bytes] : unpadded) EXPECT_EQ(totp::decodeSecret(secret), bytes) << secret;
  // Nothing that does not decode, and nothing that decodes to no key at all,
  // ever verifies a code.
  for (const char* bad : {"", "   ", "GEZDGNBV1", "GEZDGNBVG", "GEZDGNBVGY3TQOJQ====", "ÄÖ", "MZXW6YQ==",
                          "MZ=XW6YQ", "========", "MZXW6YQ=MZXW6YQ=", "MY======", "MZXW6===", "mzxw 6yq="}) {
    EXPECT_THROW(totp::decodeSecret(bad), totp::DecodeError) << bad;
    EXPECT_FALSE(totp::VerifyStep(bad, "123456", at(now))) << bad;
  }
}

TEST(TotpTest, GenerateSecret) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    std::string s = totp::GenerateSecret();
    ASSERT_EQ(s.size(), 32u);
    EXPECT_EQ(s.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), std::string::npos);
    EXPECT_EQ(totp::decodeSecret(s).size(), 20u);
    seen.insert(s);
  }
  EXPECT_EQ(seen.size(), 20u);
}

TEST(TotpTest, ProvisioningURI) {
  EXPECT_EQ(totp::ProvisioningURI("ABC", "ops1", "tavrion"),
            "otpauth://totp/tavrion:ops1?algorithm=SHA1&digits=6&issuer=tavrion&period=30&secret=ABC");
  // Path segment: $&+:=@ stay, a blank is %20, the rest upper-case hex;
  // query: a blank is +, only letters, digits and -_.~ stay.
  EXPECT_EQ(totp::ProvisioningURI("A B", "a b/c?d$&+=@~é", "my co&x"),
            "otpauth://totp/my%20co&x:a%20b%2Fc%3Fd$&+=@~%C3%A9"
            "?algorithm=SHA1&digits=6&issuer=my+co%26x&period=30&secret=A+B");
}
