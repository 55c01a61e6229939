#include "operators_support.hpp"
#include "portal/hooks.hpp"

namespace {

class Hooks : public PortalOperatorsTest {
 protected:
  portal::NewHook hook(const std::string& name, const std::string& url = "https://hooks.example.com/a") {
    portal::NewHook h;
    h.name = name;
    h.url = url;
    return h;
  }
  void create(const portal::NewHook& h, const std::string& tok = "") {
    portal::hookCreate(connect(), locked(), customer, tok.empty() ? token : tok, h, [] {});
  }
};

// hookCreate: every input check before the database, then the session, the
// role, and under the lock the address, the limit and the duplicate.
TEST_F(Hooks, CreateChecksInOrder) {
  create(hook("alerts"));
  std::string viewer = addSession("a3");
  auto with = [&](auto change) {
    portal::NewHook h = hook("new");
    change(h);
    return h;
  };
  struct {
    const char* what;
    portal::NewHook h;
    std::string token;
    bool connectFails;
    std::string key, msg;
  } cases[] = {
      {"bad name, no session, no database", hook("a.b"), "", true, "invalid_name",
       "name must be 1-50 characters: letters, digits, dash, underscore"},
      {"name of 51", hook(std::string(51, 'n')), "", true, "invalid_name", ""},
      {"no channel", with([](auto& h) { h.url.clear(); }), "", true, "invalid_channel",
       "give an e-mail address and/or a URL"},
      {"bad address", with([](auto& h) { h.email = "a@b, c@d"; }), "", true, "invalid_channel",
       "invalid e-mail address"},
      {"private address", with([](auto& h) { h.url = "http://10.0.0.5/x"; }), "", true, "invalid_channel",
       "this address cannot be called from the panel"},
      {"shared address", with([](auto& h) { h.url = "http://100.64.1.1/x"; }), "", true, "invalid_channel",
       "this address cannot be called from the panel"},
      {"odd port", with([](auto& h) { h.url = "https://hooks.example.com:22/x"; }), "", true, "invalid_channel",
       "a destination may only use port 80, 443, 8080 or 8443"},
      {"credentials in the URL", with([](auto& h) { h.url = "https://u:p@hooks.example.com/"; }), "", true,
       "invalid_channel", "the URL must be http:// or https:// with a host and no credentials"},
      {"lower-case method, e-mail only", with([](auto& h) { h.url.clear(), h.email = "acme@x", h.method = "post"; }),
       "", true, "invalid_channel", "the method must be GET or POST"},
      {"forbidden header", with([](auto& h) { h.headerKey = "Host"; }), "", true, "invalid_channel",
       "invalid header name"},
      {"header value with a line feed", with([](auto& h) { h.headerKey = "X-T", h.headerValue = "a\nb"; }), "", true,
       "invalid_channel", "invalid header value"},
      {"header value without a name", with([](auto& h) { h.headerValue = "secret"; }), "", true, "invalid_channel",
       "a header value without a header name"},
      {"database down", hook("new"), token, true, "connection_failed", ""},
      {"no session", hook("new"), "", false, "invalid_session", ""},
      {"viewer with another's address", with([](auto& h) { h.email = "x@y.example"; }), viewer, false,
       "role_forbidden", "this account may only look"},
      {"another's address", with([](auto& h) { h.email = "beta@x"; }), token, false, "email_not_yours",
       "alerts are mailed to the address of your account only"},
      {"taken name", hook("alerts"), token, false, "webhook_already_exists",
       "you already have a destination with this name"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    connects = 0;
    connectFails = c.connectFails;
    try {
      portal::hookCreate(connect(), locked(), customer, c.token, c.h, [] {});
      ADD_FAILURE() << "accepted";
    } catch (const AppError& e) {
      EXPECT_EQ(e.Key, c.key);
      if (!c.msg.empty()) {
        EXPECT_EQ(e.Msg, c.msg);
      }
    }
    EXPECT_EQ(connects == 0, c.key == "invalid_name" || c.key == "invalid_channel");
  }
  connectFails = false;
  EXPECT_EQ(count("SELECT COUNT(*) FROM webhooks"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action <> 'portal.hookCreate'"), 1);
  EXPECT_EQ(audits("portal.hookCreate.denied", "look", "role"), 1);
}

TEST_F(Hooks, StoredRowsAndTheList) {
  portal::NewHook h = hook("web");
  h.method = "GET";
  h.headerKey = "X-Token";
  h.headerValue = "s3cret";
  create(h);
  portal::NewHook mail;
  mail.name = "mail";
  mail.email = "ACME@X";
  create(mail);
  create(hook("web"), addSession("a2"));  // the same name in another account
  auto row = db->QueryRow("SELECT name, event_types, email, url, http_method, header1_key, header1_value, account_id,"
                          " state FROM webhooks WHERE name = 'acme.web'");
  EXPECT_EQ(row->Str(1), R"(["alert_opened","alert_resolved"])");
  EXPECT_TRUE(row->IsNull(2));
  EXPECT_EQ(row->Str(4), "GET");
  EXPECT_EQ(row->Str(6), "s3cret");
  EXPECT_EQ(row->Str(7), "a1");
  EXPECT_EQ(row->Str(8), "enable");
  row = db->QueryRow("SELECT email, url IS NULL, http_method FROM webhooks WHERE name = 'acme.mail'");
  EXPECT_EQ(row->Str(0), "ACME@X");  // stored as typed
  EXPECT_EQ(row->Int(1), 1);
  EXPECT_EQ(row->Str(2), "POST");
  EXPECT_EQ(audits("portal.hookCreate", "acme.web", ""), 1);

  auto items = portal::hookList(*db, {"a1", "acme", true});
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0], text::json({{"name", "mail"}, {"email", "ACME@X"}, {"url", ""}, {"method", "POST"},
                                  {"header1", ""}, {"header2", ""}, {"state", "enable"}}));
  EXPECT_EQ(items[1]["header1"], "X-Token");
  EXPECT_EQ(text::json(items).dump().find("s3cret"), std::string::npos);
  EXPECT_EQ(portal::hookList(*db, {"a3", "look", true}).size(), 0u);
}

// Creations racing each other never pass the limit of 50 together.
TEST_F(Hooks, LimitHoldsUnderConcurrentCreations) {
  for (int i = 0; i < 47; ++i)
    db->Exec("INSERT INTO webhooks (id, name, event_types, url, account_id) VALUES (?, ?, '[]', 'https://e/', 'a1')",
             {secret::NewUUID(), "acme.h" + std::to_string(i)});
  auto keys = race(7, [&](int i, const portal::Connect& c, const portal::Locked& hold) {
    portal::hookCreate(c, hold, customer, token, hook("r" + std::to_string(i)), [] {});
  });
  EXPECT_EQ(keys, (std::map<std::string, int>{{"", 3}, {"too_many_destinations", 4}}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM webhooks WHERE account_id = 'a1'"), 50);
  try {
    create(hook("more"));
    ADD_FAILURE();
  } catch (const AppError& e) {
    EXPECT_EQ(e.Code, "permission_denied");
    EXPECT_EQ(e.Msg, "at most 50 destinations");
  }
}

TEST_F(Hooks, DeleteAndStateStayInsideTheAccount) {
  create(hook("web"));
  std::string beta = addSession("a2");
  create(hook("other"), beta);
  std::string viewer = addSession("a3");
  struct {
    const char* what;
    std::function<void()> call;
    std::string key;
  } cases[] = {
      {"state: bad state before anything", [&] { portal::hookState(connect(), customer, "", "web", "on"); },
       "invalid_state"},
      {"state: viewer", [&] { portal::hookState(connect(), customer, viewer, "web", "disable"); }, "role_forbidden"},
      {"state: another account's", [&] { portal::hookState(connect(), customer, token, "other", "disable"); },
       "webhook_not_found"},
      {"state: its full stored name", [&] { portal::hookState(connect(), customer, token, "acme.web", "enable"); },
       "webhook_not_found"},
      {"delete: no session", [&] { portal::hookDelete(connect(), customer, "", "web"); }, "invalid_session"},
      {"delete: another account's", [&] { portal::hookDelete(connect(), customer, token, "other"); },
       "webhook_not_found"},
      {"delete: a name that cannot exist", [&] { portal::hookDelete(connect(), customer, token, "a b"); },
       "webhook_not_found"},
      {"state: already enabled", [&] { portal::hookState(connect(), customer, token, "web", "enable"); }, ""},
      {"state: disable", [&] { portal::hookState(connect(), customer, token, "web", "disable"); }, ""},
      {"state: disabled again", [&] { portal::hookState(connect(), customer, token, "web", "disable"); }, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(keyOf(c.call), c.key);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM webhooks WHERE state = 'disable'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM webhooks WHERE state = 'disable' AND name = 'acme.web'"), 1);
  // The delivery rows of a destination go with it.
  std::string id = db->QueryRow("SELECT id FROM webhooks WHERE name = 'acme.web'")->Str(0);
  db->Exec("INSERT INTO webhook_deliveries (id, webhook_id, channel, event_type, payload) VALUES ('d1', ?, 'http',"
           " 'alert_opened', '{}')",
           {id});
  portal::hookDelete(connect(), customer, token, "web");
  EXPECT_EQ(count("SELECT COUNT(*) FROM webhooks WHERE account_id = 'a1'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM webhook_deliveries"), 0);
  EXPECT_EQ(audits("portal.hookDelete", "acme.web", ""), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action LIKE 'portal.hookState%' AND action <> "
                  "'portal.hookState.denied'"),
            0);
}

}  // namespace
