#include <gtest/gtest.h>

#include <set>

#include "core/patterns/patterns.hpp"
#include "core/secret/secret.hpp"

#include "support.hpp"

TEST(Secret, AlphanumericAndPasswordLengths) {
  std::set<std::size_t> lengths;
  for (int i = 0; i < 400; ++i) {
    std::string p = secret::GeneratePassword();
    ASSERT_GE(p.size(), 23u);
    ASSERT_LE(p.size(), 27u);
    lengths.insert(p.size());
    for (char c : p) ASSERT_NE(secret::alphabet.find(c), std::string_view::npos);
  }
  EXPECT_EQ(lengths.size(), 5u);
  EXPECT_EQ(secret::GenerateAlphanumeric(48).size(), 48u);
  EXPECT_EQ(secret::GenerateAlphanumeric(0), "");
}

TEST(Secret, AlphanumericCoversTheAlphabet) {
  std::string s = secret::GenerateAlphanumeric(20000);
  std::set<char> seen(s.begin(), s.end());
  EXPECT_EQ(seen.size(), 62u);
}

TEST(Secret, HashIsLowerHexSha256) {
  EXPECT_EQ(secret::Hash(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(secret::Hash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Patterns, WholeStringMatches) {
  using namespace patterns;
  EXPECT_TRUE(Matches(operatorNameRe(), "ab"));
  EXPECT_FALSE(Matches(operatorNameRe(), "Ab"));
  EXPECT_FALSE(Matches(operatorNameRe(), "ab\n"));
  EXPECT_TRUE(Matches(totpCodeRe(), "012345"));
  EXPECT_FALSE(Matches(totpCodeRe(), "12345"));
  EXPECT_TRUE(Matches(hostnameRe(), "panel.example.com"));
  EXPECT_FALSE(Matches(hostnameRe(), "panel"));
  EXPECT_TRUE(Matches(sessionIDRe(), "0b8f4a4e-5f33-4d7d-9c11-2a61f1c4b0aa"));
  EXPECT_TRUE(Matches(unitNameRe(), "getty@tty1.service"));
  EXPECT_TRUE(&portalHookNameRe() == &sshKeyNameRe());
  std::string conf = "server {\n  server_name old.example;\n}";
  EXPECT_TRUE(RE2::Replace(&conf, serverNameLineRe(), "\\1new.example\\3"));
  EXPECT_EQ(conf, "server {\n  server_name new.example;\n}");
}

TEST(Secret, NewUUIDIsARandomVersion4) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string u = secret::NewUUID();
    ASSERT_TRUE(patterns::Matches(patterns::sessionIDRe(), u)) << u;
    for (std::size_t at : {8u, 13u, 18u, 23u}) EXPECT_EQ(u[at], '-') << u;
    EXPECT_EQ(u[14], '4') << u;
    EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos) << u;
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 200u);
}
