#include <gtest/gtest.h>

#include "apitoken/request.hpp"
#include "core/apperror/app_error.hpp"

using apitoken::readAPIRequest;

TEST(APIRequest, Shape) {
  auto r = readAPIRequest(R"({"token":"t","command":"agent","action":"report","args":[],"remote_ip":"1.2.3.4",
                              "data":{"load1":1},"extra":5})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->command, "agent");
  ASSERT_TRUE(r->data);
  EXPECT_EQ((*r->data)["load1"], 1);

  auto empty = readAPIRequest("{}");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->data);

  for (const char* bad : {"", "nope", "[]", "{} {}", R"({"token": 5})", R"({"args": "--x=1"})",
                          R"({"args": [1]})", R"({"command": ["agent"]})", "{\"a\":", "1e99999"})
    EXPECT_FALSE(readAPIRequest(bad)) << bad;
}

TEST(APIRequest, InvalidUTF8NeverThrows) {
  auto r = readAPIRequest("{\"command\":\"a\xff\xfe\"}");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->command, "a\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_FALSE(readAPIRequest("\xff{}"));
  // Deep nesting in the payload is parsed without recursion and moved, not copied.
  std::string deep = "{\"data\":" + std::string(30000, '[') + std::string(30000, ']') + "}";
  EXPECT_TRUE(readAPIRequest(deep));
}

TEST(APIScope, Parse) {
  EXPECT_EQ(apitoken::parseAPIScope(" server.info , , server.* "), (std::vector<std::string>{"server.info", "server.*"}));
  EXPECT_EQ(apitoken::parseAPIScope("server.info,server.info").size(), 2u);
  struct Case {
    const char* scope;
    const char* key;
  } cases[] = {
      {",, ,", "scope_required"}, {"", "scope_required"},      {"fleet.list", "invalid_scope"},
      {"server", "invalid_scope"}, {"server.", "invalid_scope"}, {"server.reboot", "invalid_scope"},
  };
  for (const Case& c : cases) {
    try {
      apitoken::parseAPIScope(c.scope);
      ADD_FAILURE() << c.scope;
    } catch (const AppError& e) {
      EXPECT_EQ(e.Key, c.key) << c.scope;
    }
  }
  try {
    apitoken::parseAPIScope("fleet.list");
  } catch (const AppError& e) {
    EXPECT_EQ(e.Msg, "unknown scope entry \"fleet.list\"");
  }
}

TEST(APIArgs, FlagShapeOnly) {
  std::vector<std::string> ok{"--name=web1", "--all", "--x-y=", "--n=a b"};
  EXPECT_NO_THROW(apitoken::checkAPIArgs(ok));
  const char* bad[] = {"--", "--=x", "-x", "name=web1", "--1a", "--output=text", "--outputs", "--a\nb", "--a=\r",
                       "--a_b=1"};
  for (const char* b : bad) {
    try {
      apitoken::checkAPIArgs({b});
      ADD_FAILURE() << b;
    } catch (const AppError& e) {
      EXPECT_EQ(e.Key, "invalid_args") << b;
      EXPECT_EQ(e.Msg, "arguments must be --flag=value strings");
    }
  }
  EXPECT_THROW(apitoken::checkAPIArgs({std::string("--a=") + std::string(1021, 'x')}), AppError);
  EXPECT_NO_THROW(apitoken::checkAPIArgs({std::string("--a=") + std::string(1020, 'x')}));
  EXPECT_THROW(apitoken::checkAPIArgs({std::string("--a=1\0", 6)}), AppError);
  try {
    apitoken::checkAPIArgs(std::vector<std::string>(21, "--a=1"));
    ADD_FAILURE();
  } catch (const AppError& e) {
    EXPECT_EQ(e.Msg, "too many arguments");
  }
}
