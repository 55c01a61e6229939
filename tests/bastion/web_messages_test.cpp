#include <gtest/gtest.h>

#include "bastion/web_messages.hpp"

using namespace bastion;

TEST(WebMessages, Hello) {
  std::string tok(32, 'a');
  auto h = parseHello(R"({"token":")" + tok + R"(","cols":1000,"rows":300,"term":"xterm-256color","x":[1]})");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->token, tok);
  EXPECT_EQ(clampSize(h->cols), 500);
  EXPECT_EQ(clampSize(h->rows), 300);
  EXPECT_FALSE(h->observe);
  h = parseHello(R"({"observe":true})");
  ASSERT_TRUE(h);
  EXPECT_TRUE(h->observe);
  EXPECT_EQ(h->cols, 0);
  for (const char* bad : {"", "[]", "nope", R"({"cols":1.5})", R"({"cols":-1})", R"({"rows":65536})",
                          R"({"cols":"80"})", R"({"token":5})", R"({"observe":1})", R"({"cols":1e3})"})
    EXPECT_FALSE(parseHello(bad)) << bad;
  EXPECT_TRUE(parseHello(R"({"rows":65535})"));

  EXPECT_TRUE(tokenOK(tok));
  EXPECT_TRUE(tokenOK(std::string(80, 'Z')));
  EXPECT_FALSE(tokenOK(std::string(31, 'a')));
  EXPECT_FALSE(tokenOK(std::string(81, 'a')));
  EXPECT_FALSE(tokenOK(std::string(31, 'a') + "-"));
}

TEST(WebMessages, ControlAndTerm) {
  EXPECT_EQ(parseControl(R"({"resize":{"cols":1000,"rows":0}})"), std::make_pair(uint16_t(500), uint16_t(24)));
  EXPECT_EQ(parseControl(R"({"resize":{"cols":132,"rows":50}})"), std::make_pair(uint16_t(132), uint16_t(50)));
  for (const char* bad : {"not json", "{}", R"({"resize":1})", R"({"resize":{"cols":0.5}})"})
    EXPECT_FALSE(parseControl(bad)) << bad;
  EXPECT_EQ(sanitizeTerm(""), "xterm");
  EXPECT_EQ(sanitizeTerm("vt100.a_b-c"), "vt100.a_b-c");
  EXPECT_EQ(sanitizeTerm("xterm;rm"), "xterm");
  EXPECT_EQ(sanitizeTerm("a b"), "xterm");
  EXPECT_EQ(sanitizeTerm(std::string(40, 'a')), std::string(40, 'a'));
  EXPECT_EQ(sanitizeTerm(std::string(41, 'a')), "xterm");
}
