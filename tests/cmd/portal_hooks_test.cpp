#include "portal_space_fixture.hpp"

using json = text::json;

TEST_F(PortalSpaceTest, DestinationsThroughTheProgram) {
  addAccount("a1", "acme");
  addAccount("a2", "look", "viewer");
  std::string token = session("a1"), viewer = session("a2");

  // The header's value comes on standard input; the second line is not used.
  EXPECT_EQ(textOf(portal("hookCreate", token, {"--name=ops", "--url=https://hooks.example.com/in",
                                                 "--header1Key=X-Token", "--headers-stdin"}),
                   "  s3cret  \nignored\n"),
            "destination added\n");
  EXPECT_EQ(count("SELECT COUNT(*) FROM webhooks WHERE name = 'acme.ops' AND header1_value = 's3cret'"
                  " AND header2_value IS NULL AND account_id = 'a1'"),
            1);
  EXPECT_EQ(ok(portal("hookCreate", token, {"--name=mail", "--email=Acme@Example.com"})),
            json::array({json{{"name", "mail"}}}));
  Run r = run(portal("hookCreate", token, {"--name=x", "--url=https://hooks.example.com/", "--headers-stdin"}),
              "secret\n");
  EXPECT_EQ(r.env["errors"], json({{"code", "validation_error"}, {"key", "invalid_channel"},
                                   {"msg", "a header value without a header name"}}));
  r = run(portal("hookCreate", viewer, {"--name=x", "--email=someone@example.com"}));
  EXPECT_EQ(r.env["errors"]["key"], "role_forbidden");
  r = run(portal("hookCreate", token, {"--name=x", "--email=someone@example.com"}));
  EXPECT_EQ(r.env["errors"], json({{"code", "validation_error"}, {"key", "email_not_yours"},
                                   {"msg", "alerts are mailed to the address of your account only"}}));
  r = run(portal("hookCreate", token, {"--name=x", "--url=http://127.0.0.1:8080/"}));
  EXPECT_EQ(r.env["errors"]["msg"], "this address cannot be called from the panel");

  auto list = ok(portal("hookList", viewer));
  EXPECT_EQ(list, json::array());
  list = ok(portal("hookList", token));
  EXPECT_EQ(list, json::array({
                      json{{"name", "mail"}, {"email", "Acme@Example.com"}, {"url", ""}, {"method", "POST"},
                           {"header1", ""}, {"header2", ""}, {"state", "enable"}},
                      json{{"name", "ops"}, {"email", ""}, {"url", "https://hooks.example.com/in"},
                           {"method", "POST"}, {"header1", "X-Token"}, {"header2", ""}, {"state", "enable"}},
                  }));
  EXPECT_EQ(testing_support::RunTavrion(portal("hookList", token, {"--output=json"})).out.find("s3cret"),
            std::string::npos);

  EXPECT_EQ(textOf(portal("hookState", token, {"--name=ops", "--state=disable"})), "disable\n");
  EXPECT_EQ(ok(portal("hookState", token, {"--name=ops", "--state=disable"})),
            json::array({json{{"name", "ops"}, {"state", "disable"}}}));
  r = run(portal("hookState", token, {"--name=nope", "--state=enable"}));
  EXPECT_EQ(r.env["errors"], json({{"code", "not_found"}, {"key", "webhook_not_found"}, {"msg", "no such destination"}}));
  EXPECT_EQ(textOf(portal("hookDelete", token, {"--name=ops"})), "destination removed\n");
  r = run(portal("hookDelete", token, {"--name=ops"}));
  EXPECT_EQ(r.env["errors"]["key"], "webhook_not_found");
}
