#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "audit/journal.hpp"
#include "schema_fixture.hpp"
#include "store/store.hpp"
#include "support.hpp"

namespace {

class Audit : public testing_support::MigratedDatabase {
 protected:
  static void SetUpTestSuite() { makeDatabase("audit_journal"); }

  // Standard error of `f`, written by this process.
  template <class F>
  static std::string stderrOf(F f) {
    testing_support::TempDir tmp;
    std::string path = tmp.file("err");
    int saved = ::dup(2);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
    f();
    ::dup2(saved, 2);
    ::close(saved);
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

}  // namespace

TEST_F(Audit, RowsAreClipped) {
  auth::Caller caller{"admin:" + std::string(100, 'a'), "192.0.2.1", "admin", ""};
  std::string err = stderrOf([&] {
    audit::record(*db, caller, "user.create", std::string(119, 't') + "\xc3\xa9", "line one\nline\ttwo\x7f");
  });
  EXPECT_EQ(err, "");
  auto r = db->QueryRow("SELECT actor, ip, action, target, detail FROM audit_log");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Str(0), "admin:" + std::string(74, 'a'));
  EXPECT_EQ(r->Str(1), "192.0.2.1");
  EXPECT_EQ(r->Str(2), "user.create");
  EXPECT_EQ(r->Str(3), std::string(119, 't'));
  EXPECT_EQ(r->Str(4), "line one line two ");
}

TEST_F(Audit, FailedInsertOnlyWarns) {
  db->Exec("DROP TABLE audit_log");
  std::string err = stderrOf([&] { audit::record(*db, auth::Caller{}, "user.create", "x", ""); });
  EXPECT_EQ(err.rfind("warning: could not write the audit log: ", 0), 0u) << err;
  EXPECT_EQ(err.back(), '\n');
  EXPECT_NE(err.find("audit_log"), std::string::npos) << err;
}

TEST_F(Audit, Standalone) {
  audit::recordStandalone(auth::Caller{}, "backup.create", "db", "");
  auto r = db->QueryRow("SELECT actor, ip, action, target FROM audit_log");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Str(0), "cli");
  EXPECT_EQ(r->Str(1), "");
  EXPECT_EQ(r->Str(2), "backup.create");
  // No connection: the same warning with the connection's error.
  const char* port = std::getenv("TAVRION_DB_PORT");
  std::string saved = port ? port : "";
  ::setenv("TAVRION_DB_PORT", "1", 1);
  std::string err = stderrOf([] { audit::recordStandalone(auth::Caller{}, "backup.create", "db", ""); });
  ::setenv("TAVRION_DB_PORT", saved.c_str(), 1);
  EXPECT_EQ(err.rfind("warning: could not write the audit log: ", 0), 0u) << err;
}
