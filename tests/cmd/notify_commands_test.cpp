// The notification, webhook and smtp commands, run as whole programs
// against the private database.
#include <gtest/gtest.h>
#include <unistd.h>

#include "schema_fixture.hpp"
#include "store/store.hpp"
#include "support.hpp"

using text::json;

class NotifyCommands : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    database = new testing_support::TestDatabase("notifycmd");
    testing_support::ApplySchema();
  }
  static void TearDownTestSuite() { delete database; }
  void SetUp() override {
    db = std::make_unique<store::Db>(store::Open());
    for (const char* t : {"notifications", "webhook_deliveries", "webhooks", "smtp_settings", "audit_log"})
      db->Exec(std::string("DELETE FROM ") + t);
  }
  json run(std::vector<std::string> args, const std::string& input = "") {
    args.push_back("--output=json");
    auto r = testing_support::RunTavrion(args, input);
    json env = text::ParseJSON(r.out);
    EXPECT_FALSE(env.is_discarded()) << r.out << r.err;
    EXPECT_EQ(r.exitCode, env.value("success", false) ? 0 : 1);
    return env;
  }
  json items(std::vector<std::string> args, const std::string& input = "") {
    json env = run(args, input);
    EXPECT_TRUE(env.value("success", false)) << env.dump();
    return env.contains("results") ? env["results"].begin().value() : json::array();
  }
  void refused(std::vector<std::string> args, const std::string& code, const std::string& key,
               const std::string& msg, const std::string& input = "") {
    std::string before = snapshot();
    json env = run(args, input);
    EXPECT_EQ(env["success"], false);
    EXPECT_EQ(env["errors"]["code"], code) << env.dump();
    EXPECT_EQ(env["errors"]["key"], key) << env.dump();
    EXPECT_EQ(env["errors"]["msg"], msg) << env.dump();
    EXPECT_EQ(snapshot(), before);
  }
  std::string snapshot() {
    std::string s;
    for (const char* t : {"notifications", "webhooks", "webhook_deliveries", "smtp_settings", "audit_log"})
      for (const auto& r : db->Query(std::string("SELECT * FROM ") + t)) {
        s += t;
        for (std::size_t i = 0; i < r.size(); ++i) s += "|" + r.OptStr(i).value_or("NULL");
        s += "\n";
      }
    return s;
  }
  void note(const std::string& id, const std::string& user, int ageSeconds, const char* params = "{\"a\":1}",
            const char* link = nullptr, bool read = false) {
    db->Exec("INSERT INTO notifications (id, panel, username, type, severity, params, link, read_at, created_at)"
             " VALUES (?, 'admin', ?, 'fleet_report', 'info', ?, ?, IF(?, NOW(), NULL), NOW() - INTERVAL ? SECOND)",
             {id, user, params, link, read, ageSeconds});
  }
  std::string createHook(std::vector<std::string> extra, const std::string& input = "") {
    std::vector<std::string> args{"webhook", "create"};
    args.insert(args.end(), extra.begin(), extra.end());
    json it = items(args, input);
    return it.empty() ? "" : it[0]["id"].get<std::string>();
  }
  store::Row hookRow(const std::string& id) {
    return *db->QueryRow("SELECT name, event_types, email, url, http_method, header1_key, header1_value,"
                         " header2_key, header2_value, state FROM webhooks WHERE id = ?",
                         {id});
  }
  static testing_support::TestDatabase* database;
  std::unique_ptr<store::Db> db;
};
testing_support::TestDatabase* NotifyCommands::database = nullptr;

TEST_F(NotifyCommands, InboxChecksAndListing) {
  refused({"notification", "list", "--panel=operator"}, "validation_error", "invalid_panel",
          "--panel must be \"admin\" or \"user\"");
  refused({"notification", "count"}, "validation_error", "username_required", "--username is required");
  refused({"notification", "markRead", "--username=ann"}, "validation_error", "id_required", "--id is required");
  refused({"notification", "delete", "--username=ann", "--id="}, "validation_error", "id_required",
          "--id is required");
  EXPECT_EQ(items({"notification", "list", "--panel=user", "--username=ann"}), json::array());

  for (int i = 0; i < 250; i++) {
    // Room for any int: GCC's range analysis does not always see the loop's bound.
    char id[16];
    std::snprintf(id, sizeof id, "n%03d", i);
    note(id, "ann", i, "{\"a\":1}", nullptr, i % 2 == 1);
  }
  note("bad", "ann", 0, "not json", nullptr);
  note("linked", "ann", 1000, nullptr, "/servers");
  note("old-read", "ann", 0, nullptr, nullptr, true);
  db->Exec("UPDATE notifications SET read_at = NOW() - INTERVAL 31 DAY WHERE id = 'old-read'");
  note("bob1", "bob", 0);

  json all = items({"notification", "list", "--username=ann"});
  ASSERT_EQ(all.size(), 200u);
  EXPECT_EQ(all[0]["id"], "bad");  // equal times: by id
  EXPECT_EQ(all[1]["id"], "n000");
  EXPECT_FALSE(all[0].contains("params"));
  EXPECT_FALSE(all[0].contains("link"));
  EXPECT_EQ(all[1]["params"], json({{"a", 1}}));
  EXPECT_EQ(all[1]["read"], false);
  EXPECT_EQ(all[2]["read"], true);
  EXPECT_EQ(db->QueryRow("SELECT COUNT(*) FROM notifications WHERE id = 'old-read'")->Int(0), 0);  // pruned
  json unread = items({"notification", "list", "--username=ann", "--unread"});
  ASSERT_EQ(unread.size(), 127u);  // 125 even ones, "bad" and "linked"
  EXPECT_EQ(unread.back()["link"], "/servers");

  auto r = testing_support::RunTavrion({"notification", "count", "--username=ann"});
  EXPECT_EQ(r.out, "127 unread\n");
  EXPECT_EQ(items({"notification", "markAllRead", "--username=ann"})[0]["changed"], 127);
  EXPECT_EQ(items({"notification", "count", "--username=ann"})[0]["unread"], 0);
  EXPECT_EQ(items({"notification", "markAllRead", "--username=ann"})[0]["changed"], 0);
  EXPECT_EQ(items({"notification", "count", "--username=bob"})[0]["unread"], 1);
}

TEST_F(NotifyCommands, InboxMarkAndDelete) {
  note("a1", "ann", 0);
  note("b1", "bob", 0);
  // Another operator's entry is not found and stays as it is.
  refused({"notification", "markRead", "--username=ann", "--id=b1"}, "not_found", "notification_not_found",
          "no matching notification");
  refused({"notification", "delete", "--username=ann", "--id=b1"}, "not_found", "notification_not_found",
          "no matching notification");
  refused({"notification", "markRead", "--panel=user", "--username=ann", "--id=a1"}, "not_found",
          "notification_not_found", "no matching notification");
  EXPECT_EQ(items({"notification", "markRead", "--username=ann", "--id=a1"})[0]["changed"], 1);
  // Read again within the same second: nothing changes, and it is still found.
  db->Exec("UPDATE notifications SET read_at = NOW() WHERE id = 'a1'");
  json again = run({"notification", "markRead", "--username=ann", "--id=a1"});
  EXPECT_EQ(again["success"], true) << again.dump();
  EXPECT_EQ(items({"notification", "delete", "--username=ann", "--id=a1"})[0]["changed"], 1);
  EXPECT_EQ(db->QueryRow("SELECT COUNT(*) FROM notifications")->Int(0), 1);
  EXPECT_EQ(db->QueryRow("SELECT COUNT(*) FROM audit_log")->Int(0), 0);
}

TEST_F(NotifyCommands, WebhookCreateChecks) {
  std::string id = createHook({"--name=ops", "--eventTypes= alert_opened,,alert_opened, fleet_report",
                               "--email=ops@example.com"});
  auto r = hookRow(id);
  EXPECT_EQ(r.Str(1), R"(["alert_opened","fleet_report"])");
  EXPECT_EQ(r.Str(4), "POST");
  EXPECT_TRUE(r.IsNull(3));
  EXPECT_EQ(db->QueryRow("SELECT COUNT(*) FROM audit_log WHERE action = 'webhook.create' AND target = 'ops'")->Int(0),
            1);

  const std::string known =
      "backup_failed, totp_disabled, login_new_country, session_revoked, update_available, update_failed, "
      "alert_opened, alert_resolved, fleet_report";
  refused({"webhook", "create", "--name=x", "--eventTypes=alert_opend", "--email=a@b.c"}, "validation_error",
          "invalid_event_types", "unknown event type \"alert_opend\" (known: " + known + ")");
  refused({"webhook", "create", "--name=x", "--eventTypes= , ", "--email=a@b.c"}, "validation_error",
          "invalid_event_types", "at least one event type is required (known: " + known + ")");
  refused({"webhook", "create", "--eventTypes=fleet_report", "--email=a@b.c"}, "validation_error", "name_required",
          "--name is required (100 characters at most)");
  refused({"webhook", "create", "--name=" + std::string(101, 'n'), "--eventTypes=fleet_report", "--email=a@b.c"},
          "validation_error", "name_required", "--name is required (100 characters at most)");
  refused({"webhook", "create", "--name=x", "--eventTypes=fleet_report"}, "validation_error", "invalid_channel",
          "give an e-mail address and/or a URL");
  refused({"webhook", "create", "--name=x", "--eventTypes=fleet_report", "--url=https://h.example/",
           "--httpMethod=post"},
          "validation_error", "invalid_channel", "the method must be GET or POST");
  refused({"webhook", "create", "--name=x", "--eventTypes=fleet_report", "--url=http://127.0.0.1/"},
          "validation_error", "invalid_channel", "this address cannot be called from the panel");
  refused({"webhook", "create", "--name=x", "--eventTypes=fleet_report", "--url=https://h.example/",
           "--headers-stdin"},
          "validation_error", "invalid_channel", "a header value without a header name", "secret\n");
  // A header value longer than its column is refused, not cut.
  refused({"webhook", "create", "--name=x", "--eventTypes=fleet_report", "--url=https://h.example/",
           "--header1Key=X-Token", "--headers-stdin"},
          "validation_error", "invalid_channel", "invalid header value", std::string(1001, 'v') + "\n");
  refused({"webhook", "create", "--name=ops", "--eventTypes=fleet_report", "--email=b@example.com"}, "conflict",
          "webhook_already_exists", "a webhook with this name already exists");
}

// IPv6 addresses that carry a forbidden IPv4 address: refused when a
// destination is saved, and refused by the guard at sending when a name
// resolves to one (the names come from an /etc/hosts of the run's own).
TEST_F(NotifyCommands, AddressesCarryingIPv4AreJudgedByIt) {
  const std::string refusedText = "this address cannot be called from the panel";
  struct {
    const char* name;     // in the run's /etc/hosts
    const char* address;  // what it resolves to, and a URL literal
  } cases[] = {
      {"compatible.test", "::127.0.0.1"},
      {"siit.test", "::ffff:0:127.0.0.1"},
      {"nat64.test", "64:ff9b:1::7f00:1"},
      {"nat64-48.test", "64:ff9b:1:7f00:0:100::"},
      {"metadata.test", "::169.254.169.254"},
  };
  std::string hosts = "127.0.0.1 localhost\n";
  for (const auto& c : cases) {
    refused({"webhook", "create", "--name=x", "--eventTypes=fleet_report",
             "--url=http://[" + std::string(c.address) + "]/"},
            "validation_error", "invalid_channel", refusedText);
    hosts += std::string(c.address) + " " + c.name + "\n";
  }
  if (::geteuid() != 0) GTEST_SKIP() << "the run's own /etc/hosts needs a mount namespace (root)";
  testing_support::TempDir t;
  t.write("hosts", hosts);
  testing_support::Isolation iso;
  iso.binds.push_back({t.file("hosts"), "/etc/hosts"});
  int n = 0;
  for (const auto& c : cases) {
    std::string id = createHook({"--name=h" + std::to_string(++n), "--eventTypes=fleet_report",
                                 "--url=http://" + std::string(c.name) + ":8080/x"});
    db->Exec("INSERT INTO webhook_deliveries (id, webhook_id, channel, event_type, payload) VALUES (?, ?, 'http',"
             " 'fleet_report', '{\"event\":\"fleet_report\",\"params\":{}}')",
             {"d" + std::to_string(n), id});
  }
  auto r = testing_support::RunTavrionIsolated({"webhook", "deliverPending"}, iso);
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  n = 0;
  for (const auto& c : cases) {
    auto row = db->QueryRow(
        "SELECT COALESCE(d.last_error, '') FROM webhook_deliveries d JOIN webhooks w ON w.id = d.webhook_id"
        " WHERE w.name = ?",
        {"h" + std::to_string(++n)});
    ASSERT_TRUE(row) << c.name;
    std::string err = row->Str(0);
    EXPECT_EQ(err.rfind("request failed: connections to ", 0), 0u) << c.name << ": " << err;
    EXPECT_TRUE(err.ends_with(" are not allowed")) << c.name << ": " << err;
  }
}

TEST_F(NotifyCommands, WebhookUpdateAndHeaderValues) {
  std::string id = createHook({"--name=h", "--eventTypes=fleet_report", "--url=https://h.example/a",
                               "--header1Key=X-One", "--header2Key=X-Two", "--headers-stdin"},
                              "one-secret\ntwo-secret\n");
  createHook({"--name=other", "--eventTypes=fleet_report", "--email=o@example.com"});
  auto r = hookRow(id);
  EXPECT_EQ(r.Str(6), "one-secret");
  EXPECT_EQ(r.Str(8), "two-secret");

  // The same URL again keeps the values; another URL clears them.
  items({"webhook", "update", "--id=" + id, "--url=https://h.example/a"});
  EXPECT_EQ(hookRow(id).Str(6), "one-secret");
  items({"webhook", "update", "--id=" + id, "--url=https://elsewhere.example/"});
  r = hookRow(id);
  EXPECT_TRUE(r.IsNull(6));
  EXPECT_TRUE(r.IsNull(8));
  EXPECT_EQ(r.Str(5), "X-One");  // the names stay
  items({"webhook", "update", "--id=" + id, "--url=https://third.example/", "--headers-stdin"}, "n1\nn2\n");
  r = hookRow(id);
  EXPECT_EQ(r.Str(3), "https://third.example/");
  EXPECT_EQ(r.Str(6), "n1");
  EXPECT_EQ(r.Str(8), "n2");
  // Renaming a header keeps its value; only the flags given change.
  items({"webhook", "update", "--id=" + id, "--header1Key=X-Renamed", "--eventTypes=alert_opened"});
  r = hookRow(id);
  EXPECT_EQ(r.Str(5), "X-Renamed");
  EXPECT_EQ(r.Str(6), "n1");
  EXPECT_EQ(r.Str(1), R"(["alert_opened"])");
  EXPECT_EQ(r.Str(0), "h");

  refused({"webhook", "update", "--id=" + id, "--url="}, "validation_error", "invalid_channel",
          "give an e-mail address and/or a URL");
  refused({"webhook", "update", "--id=" + id, "--name=other"}, "conflict", "webhook_already_exists",
          "a webhook with this name already exists");
  refused({"webhook", "update", "--id=" + id, "--name="}, "validation_error", "name_required",
          "--name cannot be empty (100 characters at most)");
  refused({"webhook", "update"}, "validation_error", "id_required", "--id is required");
  refused({"webhook", "update", "--id=nope", "--name=z"}, "not_found", "webhook_not_found", "no webhook with this id");
  items({"webhook", "update", "--id=" + id, "--email=ops@example.com", "--url="});
  r = hookRow(id);
  EXPECT_TRUE(r.IsNull(3));
  EXPECT_EQ(r.Str(2), "ops@example.com");

  // Listing shows every destination, a customer's too, and never a value.
  db->Exec("INSERT INTO accounts (id, username, email, password) VALUES ('acc', 'acc', 'acc@x', 'x')");
  db->Exec("INSERT INTO webhooks (id, name, event_types, url, header1_key, header1_value, account_id)"
           " VALUES ('cust', 'cust', 'bad json', 'https://c.example/', 'X-C', 'cust-secret', 'acc')");
  auto out = testing_support::RunTavrion({"webhook", "list", "--output=json"});
  EXPECT_EQ(out.out.find("secret"), std::string::npos);
  EXPECT_EQ(out.out.find("n1"), std::string::npos);
  // Made in one second: then by name.
  db->Exec("UPDATE webhooks SET created_at = '2026-01-01 00:00:00'");
  json list = items({"webhook", "list"});
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["name"], "cust");
  EXPECT_EQ(list[0]["event_types"], nullptr);
  EXPECT_EQ(list[1]["name"], "h");
  EXPECT_EQ(list[1]["url"], "");
  db->Exec("DELETE FROM webhooks WHERE id = 'cust'");
  db->Exec("DELETE FROM accounts");
}

TEST_F(NotifyCommands, WebhookStatesDeliveriesAndRun) {
  std::string id = createHook({"--name=off\"line", "--eventTypes=fleet_report", "--url=https://h.example/"});
  for (int i = 0; i < 3; i++)
    db->Exec("INSERT INTO webhook_deliveries (id, webhook_id, channel, event_type, payload) VALUES (?, ?, 'http',"
             " 'fleet_report', '{\"event\":\"fleet_report\",\"params\":{}}')",
             {"d" + std::to_string(i), id});
  auto r = testing_support::RunTavrion({"webhook", "disable", "--id=" + id});
  EXPECT_EQ(r.out, "webhook \"off\\\"line\": disable\n");
  EXPECT_EQ(hookRow(id).Str(9), "disable");
  EXPECT_EQ(db->QueryRow("SELECT COUNT(*) FROM audit_log WHERE action = 'webhook.disable'")->Int(0), 1);
  refused({"webhook", "enable", "--id="}, "not_found", "webhook_not_found", "no webhook with this id");

  // Deliveries of a disabled destination end at their next attempt, with no traffic.
  json run1 = items({"webhook", "deliverPending"});
  EXPECT_EQ(run1, json::array({json{{"delivered", 0}, {"failed", 3}}}));
  json list = items({"webhook", "deliveries", "--id=" + id});
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["status"], "failed");
  EXPECT_EQ(list[0]["last_error"], "the destination is disabled");
  EXPECT_EQ(list[0]["response_code"], 0);
  EXPECT_EQ(list[0]["attempts"], 1);
  EXPECT_EQ(items({"webhook", "deliveries", "--id=nope"}), json::array());
  auto text = testing_support::RunTavrion({"webhook", "deliverPending"});
  EXPECT_EQ(text.out, "0 delivered, 0 failed for good\n");

  items({"webhook", "enable", "--id=" + id});
  EXPECT_EQ(hookRow(id).Str(9), "enable");
  items({"webhook", "delete", "--id=" + id});
  EXPECT_EQ(db->QueryRow("SELECT COUNT(*) FROM webhook_deliveries")->Int(0), 0);
  EXPECT_EQ(db->QueryRow("SELECT COUNT(*) FROM audit_log WHERE action = 'webhook.delete'")->Int(0), 1);

  json types = items({"webhook", "eventTypes"});
  ASSERT_EQ(types.size(), 9u);
  EXPECT_EQ(types[0], json({{"name", "backup_failed"}}));
}

// The stored event types are listed as a list of names, or null when the
// text is anything else (written by an older program, or by hand).
TEST_F(NotifyCommands, WebhookListEventTypesAreNamesOrNull) {
  struct Case {
    const char* stored;
    json listed;
  } cases[] = {
      {"[\"alert_opened\",\"fleet_report\"]", json::array({"alert_opened", "fleet_report"})},
      {"[]", json::array()},
      {"{\"alert_opened\":true}", nullptr},
      {"\"alert_opened\"", nullptr},
      {"42", nullptr},
      {"null", nullptr},
      {"[\"alert_opened\",1]", nullptr},
      {"[[\"alert_opened\"]]", nullptr},
      {"[{\"name\":\"alert_opened\"}]", nullptr},
      {"alert_opened,fleet_report", nullptr},
      {"", nullptr},
  };
  // Listed oldest first, so in the order of the table.
  for (int i = 0; i < static_cast<int>(std::size(cases)); ++i)
    db->Exec("INSERT INTO webhooks (id, name, event_types, email, created_at) VALUES (?, ?, ?, 'a@example.com',"
             " NOW() - INTERVAL ? SECOND)",
             {"w" + std::to_string(i), "hook" + std::to_string(i), cases[i].stored, 100 - i});
  json list = items({"webhook", "list"});
  ASSERT_EQ(list.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(list[i]["event_types"], cases[i].listed) << cases[i].stored;
}

TEST_F(NotifyCommands, SmtpRelay) {
  EXPECT_EQ(testing_support::RunTavrion({"smtp", "get"}).out, "no SMTP relay configured\n");
  EXPECT_EQ(items({"smtp", "get"}), json::array());
  items({"smtp", "set", "--host=mail.example", "--fromAddress=panel@example.com"});
  json got = items({"smtp", "get"})[0];
  EXPECT_EQ(got, json({{"host", "mail.example"},
                       {"port", 587},
                       {"encryption", "starttls"},
                       {"username", ""},
                       {"from_address", "panel@example.com"},
                       {"has_password", false}}));
  EXPECT_EQ(db->QueryRow("SELECT COUNT(*) FROM audit_log WHERE action = 'smtp.set' AND target = 'mail.example'"
                         " AND detail = 'starttls'")
                ->Int(0),
            1);

  for (const std::string& host : std::vector<std::string>{"mail_x", "mail:25", "-mail", std::string(254, 'a')})
    refused({"smtp", "set", "--host=" + host, "--fromAddress=p@example.com"}, "validation_error", "invalid_host",
            "--host must be a host name or an address");
  refused({"smtp", "set", "--host=m", "--port=0", "--fromAddress=p@example.com"}, "validation_error",
          "invalid_port", "--port must be between 1 and 65535");
  refused({"smtp", "set", "--host=m", "--encryption=TLS", "--fromAddress=p@example.com"}, "validation_error",
          "invalid_encryption", "--encryption must be \"none\", \"starttls\" or \"tls\"");
  refused({"smtp", "set", "--host=m"}, "validation_error", "invalid_from_address", "invalid e-mail address");
  refused({"smtp", "set", "--host=m", "--fromAddress=p@example.com", "--username=" + std::string(256, 'u')},
          "validation_error", "invalid_username", "--username is too long");
  refused({"smtp", "set", "--host=m", "--encryption=none", "--username=u", "--fromAddress=p@example.com"},
          "validation_error", "invalid_encryption", "a login over an unencrypted connection is refused");
  refused({"smtp", "set", "--host=m", "--encryption=none", "--username=u", "--password-stdin",
           "--fromAddress=p@example.com"},
          "validation_error", "invalid_encryption", "a login over an unencrypted connection is refused", "pw\n");
  // A password longer than its column is refused, not cut.
  refused({"smtp", "set", "--host=m", "--username=u", "--password-stdin", "--fromAddress=p@example.com"},
          "validation_error", "invalid_password", "the password is too long (500 bytes at most)",
          std::string(501, 'p') + "\n");

  auto password = [&] { return db->QueryRow("SELECT password FROM smtp_settings")->OptStr(0); };
  items({"smtp", "set", "--host=m", "--username=u", "--password-stdin", "--fromAddress=p@example.com"}, "pw\n");
  EXPECT_EQ(password(), "pw");
  auto shown = testing_support::RunTavrion({"smtp", "get", "--output=json"});
  EXPECT_EQ(shown.out.find("\"pw\""), std::string::npos);
  EXPECT_EQ(items({"smtp", "get"})[0]["has_password"], true);
  items({"smtp", "set", "--host=m", "--port=465", "--encryption=tls", "--username=u", "--fromAddress=p@example.com"});
  EXPECT_EQ(password(), "pw");  // only the port and the encryption changed
  items({"smtp", "set", "--host=m", "--username=v", "--fromAddress=p@example.com"});
  EXPECT_EQ(password(), std::nullopt);  // another login
  items({"smtp", "set", "--host=m", "--username=v", "--password-stdin", "--fromAddress=p@example.com"}, "pw2\n");
  items({"smtp", "set", "--host=n", "--username=v", "--fromAddress=p@example.com"});
  EXPECT_EQ(password(), std::nullopt);  // another relay
  items({"smtp", "set", "--host=n", "--username=v", "--password-stdin", "--fromAddress=p@example.com"}, "pw3\n");
  items({"smtp", "set", "--host=n", "--username=v", "--password-stdin", "--clear-password",
         "--fromAddress=p@example.com"},
        "ignored\n");
  EXPECT_EQ(password(), std::nullopt);
  items({"smtp", "set", "--host=n", "--username=v", "--password-stdin", "--fromAddress=p@example.com"}, "pw4\n");
  items({"smtp", "set", "--host=n", "--username=v", "--password-stdin", "--fromAddress=p@example.com"}, "");
  EXPECT_EQ(password(), std::nullopt);  // an empty line removes it
  EXPECT_EQ(db->QueryRow("SELECT COUNT(*) FROM smtp_settings")->Int(0), 1);
}
