#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/apperror/app_error.hpp"
#include "loginhistory/loginhistory.hpp"
#include "schema_fixture.hpp"
#include "store/store.hpp"
#include "geoip_files.hpp"
#include "support.hpp"

using text::json;
namespace lh = loginhistory;

namespace {

json loginHistory(std::vector<std::string> args) {
  args.insert(args.begin(), "loginHistory");
  args.push_back("--output=json");
  return testing_support::Envelope(testing_support::RunTavrion(args));
}

std::string failureKey(const json& env) { return env.value("success", false) ? "" : env["errors"].value("key", "?"); }

const std::string session = "abcdefghijklmnop0123";

class LoginHistory : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    db_ = new testing_support::TestDatabase("loginhist");
    testing_support::ApplySchema();
  }
  static void TearDownTestSuite() { delete db_; }
  static testing_support::TestDatabase* db_;

  void SetUp() override {
    db.Exec("DELETE FROM login_history");
    db.Exec("DELETE FROM notifications");
    db.Exec("DELETE FROM users");
    db.Exec("INSERT INTO users (id, username, email, password) VALUES ('u1', 'boss', 'b@x', 'x')");
    using testing_support::GeoV4;
    geoDir.write("country_ipv4.bin", GeoV4("10.0.0.0", "10.255.255.255", "FR") +
                                         GeoV4("12.0.0.0", "12.0.0.255", "DE") + GeoV4("13.0.0.0", "13.0.0.255", "XX"));
    geoDir.write("country_ipv6.bin", "");
    geoDir.write("country_names.json", R"({"FR": {"fr": "France", "en": "France"},
                                           "DE": {"fr": "Allemagne", "en": "Germany"},
                                           "XX": {"fr": "Inconnu", "en": ""}})");
  }
  std::string login(const std::string& ip, const std::string& user = "ann", const std::string& panel = "admin",
                    const std::string& sid = session) {
    std::string id = lh::record([] { return store::Open(); }, lh::Login{panel, user, ip, "Mozilla\t5", sid}, geo);
    // Each login one second older than the next, so "newest" is never a tie.
    db.Exec("UPDATE login_history SET created_at = created_at - INTERVAL 1 SECOND");
    return id;
  }
  int64_t notices(const char* type) {
    return db.QueryRow("SELECT COUNT(*) FROM notifications WHERE type = ?", {type})->Int(0);
  }

  store::Db db = store::Open();
  testing_support::TempDir geoDir;
  geoip::Data geo{geoDir.path()};
};
testing_support::TestDatabase* LoginHistory::db_ = nullptr;

}  // namespace

TEST(CanonicalIP, Forms) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"192.0.2.1", "192.0.2.1"},       {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
      {"2001:db8::0:1", "2001:db8::1"}, {"::FFFF:192.0.2.1", "::ffff:192.0.2.1"},
      {"0:0:0:0:0:0:0:0", "::"},        {"192.0.2.01", nullptr},
      {"192.0.2", nullptr},             {"fe80::1%eth0", nullptr},
      {" 192.0.2.1", nullptr},          {"host.example", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    auto got = lh::canonicalIP(c.in);
    if (c.want) EXPECT_EQ(got, std::optional<std::string>(c.want)) << c.in;
    else EXPECT_FALSE(got) << c.in;
  }
}

TEST_F(LoginHistory, RefusalsWriteNothing) {
  struct Case {
    std::vector<std::string> args;
    const char* key;
  } cases[] = {
      {{"--panel=ADMIN", "--username=a", "--ip=10.0.0.1", "--sessionId=" + session}, "invalid_panel"},
      {{"--panel=admin", "--username=" + std::string(51, 'a'), "--ip=10.0.0.1", "--sessionId=" + session},
       "username_required"},
      {{"--panel=admin", "--ip=10.0.0.1", "--sessionId=" + session}, "username_required"},
      {{"--panel=admin", "--username=a", "--ip=10.0.0", "--sessionId=" + session}, "invalid_ip"},
      {{"--panel=admin", "--username=a", "--ip=10.0.0.1", "--sessionId=abcdefghijklmno"}, "invalid_session_id"},
      {{"--panel=admin", "--username=a", "--ip=10.0.0.1", "--sessionId=abcdefghijklmnop.q"}, "invalid_session_id"},
      {{"--panel=admin", "--username=a", "--ip=10.0.0.1", "--sessionId=../../etc/passwdxxxx"}, "invalid_session_id"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"record"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(failureKey(loginHistory(args)), c.key) << c.args[0] << c.args[1];
  }
  EXPECT_EQ(loginHistory({"record", "--panel=x"})["errors"]["msg"], "--panel must be \"admin\" or \"user\"");
  EXPECT_EQ(failureKey(loginHistory({"list", "--panel=user"})), "username_required");
  for (const char* cmd : {"revoke", "delete"}) EXPECT_EQ(failureKey(loginHistory({cmd})), "id_required");
  EXPECT_EQ(failureKey(loginHistory({"delete", "--id=nope"})), "login_history_not_found");
  EXPECT_EQ(failureKey(loginHistory({"revoke", "--id=nope"})), "login_history_not_found");
  EXPECT_EQ(db.QueryRow("SELECT COUNT(*) FROM login_history")->Int(0), 0);
}

TEST_F(LoginHistory, CountriesAndTheNewCountryNotice) {
  login("10.0.0.1");
  login("10.0.0.2");
  EXPECT_EQ(notices("login_new_country"), 0);
  login("12.0.0.1");
  ASSERT_EQ(notices("login_new_country"), 1);
  json params = text::ParseJSONOrThrow(db.QueryRow("SELECT params FROM notifications WHERE type = 'login_new_country'")->Str(0));
  EXPECT_EQ(params, (json{{"username", "ann"}, {"ip", "12.0.0.1"}, {"country_fr", "Allemagne"},
                          {"country_en", "Germany"}}));
  login("12.0.0.2");
  EXPECT_EQ(notices("login_new_country"), 1);
  // An address without a country raises nothing and is not the last country.
  login("192.0.2.1");
  login("12.0.0.4");
  EXPECT_EQ(notices("login_new_country"), 1);
  // A country without an English name raises nothing either.
  login("13.0.0.1");
  login("12.0.0.3");
  EXPECT_EQ(db.QueryRow("SELECT country_code FROM login_history WHERE ip = '13.0.0.1'")->Str(0), "XX");
  EXPECT_EQ(notices("login_new_country"), 2);  // its code is the last one known: DE is new again
  // Another user's and the other panel's history are their own.
  login("10.0.0.1", "bob");
  login("10.0.0.1", "ann", "user");
  EXPECT_EQ(notices("login_new_country"), 2);

  std::vector<json> items = lh::list([] { return store::Open(); }, "admin", "ann", "");
  ASSERT_EQ(items.size(), 8u);
  EXPECT_EQ(items[0]["ip"], "12.0.0.3");
  EXPECT_EQ(items[0]["country_code"], "DE");
  EXPECT_EQ(items[0]["country_name"], (json{{"fr", "Allemagne"}, {"en", "Germany"}}));
  EXPECT_EQ(items[0]["user_agent"], "Mozilla 5");
  EXPECT_EQ(items[3]["country_code"], "");  // 192.0.2.1
  EXPECT_FALSE(items[3].contains("country_name"));
  EXPECT_EQ(db.QueryRow("SELECT country_name FROM login_history WHERE ip = '12.0.0.1'")->Str(0),
            R"({"fr":"Allemagne","en":"Germany"})");
}

TEST_F(LoginHistory, ListRetentionAndCurrentSession) {
  std::string other = "zzzzzzzzzzzzzzzz";
  std::string mine = lh::record([] { return store::Open(); }, lh::Login{"user", "ann", "2001:DB8::1", "", session}, geo);
  lh::record([] { return store::Open(); }, lh::Login{"user", "ann", "10.0.0.1", "", other}, geo);
  db.Exec("UPDATE login_history SET created_at = created_at - INTERVAL 1 SECOND WHERE id = ?", {mine});
  db.Exec("INSERT INTO login_history (id, panel, username, ip, session_id, created_at) VALUES "
          "('old', 'user', 'ann', '10.0.0.9', ?, NOW() - INTERVAL 16 DAY)", {session});
  json env = loginHistory({"list", "--panel=user", "--username=ann", "--currentSessionId=" + session});
  ASSERT_EQ(failureKey(env), "") << env;
  auto items = env["results"]["loginHistory"];
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[1]["id"], mine);
  EXPECT_EQ(items[1]["ip"], "2001:db8::1");
  EXPECT_EQ(items[1]["is_current"], true);
  EXPECT_EQ(items[0]["is_current"], false);
  EXPECT_EQ(items[1]["user_agent"], "");
  EXPECT_EQ(items[1]["revoked"], false);
  EXPECT_FALSE(env.dump().find(session) != std::string::npos);  // no answer holds a session id
  EXPECT_FALSE(db.QueryRow("SELECT 1 FROM login_history WHERE id = 'old'"));
  // Held by name: a range over a part of a temporary outlives the temporary.
  json withoutSession = loginHistory({"list", "--panel=user", "--username=ann"});
  for (const json& it : withoutSession["results"]["loginHistory"]) EXPECT_EQ(it["is_current"], false);
  EXPECT_EQ(testing_support::RunTavrion({"loginHistory", "list", "--panel=user", "--username=ann"}).out,
            "2 login(s)\n");

  db.Exec("INSERT INTO login_history (id, panel, username, ip, session_id) "
          "SELECT CONCAT('m', seq), 'user', 'many', '10.0.0.1', ? FROM seq_1_to_501", {session});
  EXPECT_EQ(lh::list([] { return store::Open(); }, "user", "many", "").size(), 500u);
}

TEST_F(LoginHistory, RevokeRemovesTheSessionFileOnce) {
  testing_support::TempDir sessions;
  lh::SessionDirs dirs{{"admin", sessions.path()}};
  std::string id = login("10.0.0.1", "boss");
  sessions.write("sess_" + session, "data");
  sessions.write("sess_other", "data");
  int audited = 0;
  lh::Audit audit = [&](store::Db&, std::string_view action, std::string_view target, std::string_view detail) {
    EXPECT_EQ(action, "loginHistory.revoke");
    EXPECT_EQ(target, "boss");
    EXPECT_EQ(detail, "admin");
    ++audited;
  };
  lh::revoke([] { return store::Open(); }, id, dirs, audit);
  EXPECT_NE(access(sessions.file("sess_" + session).c_str(), F_OK), 0);
  EXPECT_EQ(access(sessions.file("sess_other").c_str(), F_OK), 0);
  EXPECT_EQ(lh::list([] { return store::Open(); }, "admin", "boss", "")[0]["revoked"], true);
  EXPECT_EQ(notices("session_revoked"), 1);
  lh::revoke([] { return store::Open(); }, id, dirs, audit);  // again: the same answer, nothing more
  EXPECT_EQ(audited, 1);
  EXPECT_EQ(notices("session_revoked"), 1);

  // A customers' space entry has no session directory.
  std::string user = login("10.0.0.1", "ann", "user");
  try {
    lh::revoke([] { return store::Open(); }, user, dirs, audit);
    ADD_FAILURE();
  } catch (const AppError& e) {
    EXPECT_EQ(e.Msg, "this entry cannot be revoked");
  }
  // A file where the folder should be: the session file cannot be reached,
  // so nothing is marked.
  std::string second = login("10.0.0.1", "boss", "admin", "qqqqqqqqqqqqqqqq");
  sessions.write("not-a-folder", "x");
  try {
    lh::revoke([] { return store::Open(); }, second, {{"admin", sessions.file("not-a-folder")}}, audit);
    ADD_FAILURE();
  } catch (const AppError& e) {
    EXPECT_EQ(e.Key, "session_file_removal_failed");
  }
  EXPECT_EQ(audited, 1);
  EXPECT_EQ(notices("session_revoked"), 1);
  EXPECT_EQ(lh::list([] { return store::Open(); }, "admin", "boss", "")[0]["revoked"], false);
  // A folder that is not there holds no session file: the session is over,
  // and its entry is marked, audited and notified as any other.
  lh::revoke([] { return store::Open(); }, second, {{"admin", sessions.file("missing")}}, audit);
  EXPECT_EQ(audited, 2);
  EXPECT_EQ(notices("session_revoked"), 2);
  EXPECT_EQ(lh::list([] { return store::Open(); }, "admin", "boss", "")[0]["revoked"], true);

  // The installed program's own folder does not exist here either.
  std::string third = login("10.0.0.1", "boss", "admin", "rrrrrrrrrrrrrrrr");
  json env = loginHistory({"revoke", "--id=" + third});
  EXPECT_EQ(failureKey(env), "") << env;
  EXPECT_EQ(env["results"]["loginHistory"][0]["id"], third);
  EXPECT_EQ(db.QueryRow("SELECT COUNT(*) FROM audit_log WHERE action = 'loginHistory.revoke'")->Int(0), 1);
  EXPECT_EQ(notices("session_revoked"), 3);

  json del = loginHistory({"delete", "--id=" + second});
  EXPECT_EQ(failureKey(del), "");
  EXPECT_EQ(del["results"]["loginHistory"][0]["id"], second);
  EXPECT_EQ(failureKey(loginHistory({"delete", "--id=" + second})), "login_history_not_found");
}
