#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "cmd/frame.hpp"
#include "config/config.hpp"
#include "core/net/stream.hpp"
#include "core/text/text.hpp"
#include "store/store.hpp"
#include "support.hpp"

using store::Db;

class StoreTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { database = new testing_support::TestDatabase("store"); }
  static void TearDownTestSuite() { delete database; }
  static testing_support::TestDatabase* database;
};
testing_support::TestDatabase* StoreTest::database = nullptr;

TEST_F(StoreTest, SessionIsUTCStrictUtf8mb4) {
  Db db = store::Open();
  auto row = db.QueryRow("SELECT @@SESSION.time_zone, @@SESSION.sql_mode, @@character_set_connection");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Str(0), "+00:00");
  EXPECT_NE(row->Str(1).find("STRICT_TRANS_TABLES"), std::string::npos);
  EXPECT_EQ(row->Str(2), "utf8mb4");
}

TEST_F(StoreTest, NowReadsBackAsUTC) {
  Db db = store::Open();
  db.Exec("CREATE TABLE t_time (id INT PRIMARY KEY, at DATETIME NOT NULL, maybe DATETIME NULL)");
  db.Exec("INSERT INTO t_time (id, at) VALUES (1, NOW())");
  auto row = db.QueryRow("SELECT at, maybe FROM t_time WHERE id = ?", {1});
  ASSERT_TRUE(row);
  auto at = row->OptTime(0);
  ASSERT_TRUE(at);
  auto diff = *at - store::Now();
  EXPECT_LT(std::chrono::abs(diff), std::chrono::seconds(5));
  EXPECT_FALSE(row->OptTime(1));
  // A time sent by the program is stored as the same UTC wall-clock time.
  using namespace std::chrono;
  store::Time t = sys_days{2026y / 3 / 29} + 1h + 30min;
  db.Exec("UPDATE t_time SET maybe = ? WHERE id = 1", {t});
  EXPECT_EQ(db.QueryRow("SELECT DATE_FORMAT(maybe, '%Y-%m-%d %H:%i:%s') FROM t_time")->Str(0), "2026-03-29 01:30:00");
  EXPECT_EQ(*db.QueryRow("SELECT maybe FROM t_time")->OptTime(0), t);
}

TEST_F(StoreTest, TimesReadAsTheServerWritesThem) {
  Db db = store::Open();
  db.Exec("CREATE TABLE t_times (id INT PRIMARY KEY, d DATETIME NULL, f DATETIME(3) NULL, ts TIMESTAMP NULL,"
          " day DATE NULL)");
  db.Exec("INSERT INTO t_times VALUES (1, '2026-03-04 05:06:07', '2026-03-04 05:06:07.120', '2026-12-31 23:59:59',"
          " '2026-01-02'), (2, '0999-01-01 00:00:00', NULL, NULL, NULL)");
  auto rows = db.Query("SELECT d, f, ts, day, DATE_ADD(d, INTERVAL 1 SECOND) FROM t_times ORDER BY id");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].Str(0), "2026-03-04 05:06:07");
  EXPECT_EQ(rows[0].Str(1), "2026-03-04 05:06:07.120");
  EXPECT_EQ(rows[0].Str(2), "2026-12-31 23:59:59");
  EXPECT_EQ(rows[0].Str(3), "2026-01-02");
  EXPECT_EQ(rows[0].Str(4), "2026-03-04 05:06:08");
  EXPECT_EQ(rows[1].Str(0), "0999-01-01 00:00:00");
  EXPECT_TRUE(rows[1].IsNull(1));
  EXPECT_TRUE(rows[1].IsNull(2));
  using namespace std::chrono;
  EXPECT_EQ(*rows[0].OptTime(1), store::Time(sys_days{2026y / 3 / 4} + 5h + 6min + 7s + 120ms));
  EXPECT_EQ(*rows[0].OptTime(3), store::Time(sys_days{2026y / 1 / 2}));
}

TEST(ParseDateTime, ServerFormsAndOthers) {
  using namespace std::chrono;
  const store::Time base = sys_days{2026y / 3 / 4} + 5h + 6min + 7s;
  struct Case {
    std::string in;
    std::optional<store::Time> want;
  } cases[] = {
      {"2026-03-04 05:06:07", base},
      {"2026-03-04 05:06:07.5", base + 500ms},
      {"2026-03-04 05:06:07.000123", base + 123us},
      {"2026-03-04 05:06:07.1234567", base + 123456us},
      {"2026-03-04", sys_days{2026y / 3 / 4}},
      {"2026-03-04 05:06", sys_days{2026y / 3 / 4} + 5h + 6min},
      {"2026-03-04 05:06:07.", base},
      {"2026-02-30 05:06:07", std::nullopt},
      {"0000-00-00 00:00:00", std::nullopt},
      {"2026-3-4 5:6:7", sys_days{2026y / 3 / 4} + 5h + 6min + 7s},
      {"20x6-03-04 05:06:07", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(store::ParseDateTime(c.in), c.want) << c.in;
}

TEST_F(StoreTest, BoundValuesAndTypedReads) {
  Db db = store::Open();
  db.Exec("CREATE TABLE t_vals (id VARCHAR(36) PRIMARY KEY, n BIGINT NULL, d DOUBLE NULL, s MEDIUMTEXT NULL, b TINYINT(1) NOT NULL DEFAULT 0)");
  std::string hostile = "x'); DROP TABLE t_vals; --";
  EXPECT_EQ(db.Exec("INSERT INTO t_vals (id, n, d, s, b) VALUES (?, ?, ?, ?, ?)", {"a", -42, 2.5, hostile, true}), 1u);
  EXPECT_EQ(db.Exec("INSERT INTO t_vals (id, n, d, s) VALUES (?, ?, ?, ?)", {"b", nullptr, nullptr, nullptr}), 1u);
  std::string big(300000, 'z');
  db.Exec("INSERT INTO t_vals (id, s) VALUES (?, ?)", {"c", big});
  auto rows = db.Query("SELECT id, n, d, s, b FROM t_vals ORDER BY id");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].Int("n"), -42);
  EXPECT_DOUBLE_EQ(rows[0].Double("d"), 2.5);
  EXPECT_EQ(rows[0].Str("s"), hostile);
  EXPECT_TRUE(rows[0].Bool(4));
  EXPECT_TRUE(rows[1].IsNull(1));
  EXPECT_FALSE(rows[1].OptInt(1));
  EXPECT_EQ(rows[1].Int(1), 0);
  EXPECT_EQ(rows[1].Str(3), "");
  EXPECT_EQ(rows[2].Str("s"), big);
}

// A FLOAT column reads as the shortest text that gives back its float, as
// the agent sent it, not the longer double the client widens it to; a
// DOUBLE beside it keeps its own digits.
TEST_F(StoreTest, SinglePrecisionColumnsReadInTheirShortestForm) {
  Db db = store::Open();
  db.Exec("CREATE TABLE t_floats (id INT PRIMARY KEY, f FLOAT NULL, d DOUBLE NULL)");
  struct Case {
    double sent;
    const char* text;
  } cases[] = {{75.1, "75.1"},   {0.1, "0.1"},     {99.99, "99.99"}, {0, "0"},
               {100, "100"},     {-2.5, "-2.5"},   {1e-7, "1e-07"},  {3.25e9, "3.25e+09"},
               {12345.678, "12345.678"}};
  int id = 0;
  for (const Case& c : cases) db.Exec("INSERT INTO t_floats (id, f, d) VALUES (?, ?, ?)", {++id, c.sent, c.sent});
  db.Exec("INSERT INTO t_floats (id) VALUES (?)", {++id});
  auto rows = db.Query("SELECT f, d FROM t_floats ORDER BY id");
  ASSERT_EQ(rows.size(), std::size(cases) + 1);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(rows[i].Double("f"), cases[i].sent) << cases[i].text;
    EXPECT_EQ(text::FormatJSONNumber(rows[i].Double("f")), text::FormatJSONNumber(cases[i].sent)) << cases[i].text;
    EXPECT_EQ(text::FormatG(rows[i].Double("f")), text::FormatG(cases[i].sent)) << cases[i].text;
    EXPECT_DOUBLE_EQ(rows[i].Double("d"), cases[i].sent);
  }
  EXPECT_EQ(rows[0].Str("f"), "75.1");
  EXPECT_TRUE(rows.back().IsNull(0));
}

TEST_F(StoreTest, AffectedRowsCountChangedRows) {
  Db db = store::Open();
  db.Exec("CREATE TABLE t_aff (id INT PRIMARY KEY, v INT)");
  db.Exec("INSERT INTO t_aff VALUES (1, 1), (2, 2)");
  EXPECT_EQ(db.Exec("UPDATE t_aff SET v = 1 WHERE id IN (1, 2)"), 1u);
  EXPECT_EQ(db.Exec("UPDATE t_aff SET v = 1 WHERE id IN (1, 2)"), 0u);
}

TEST_F(StoreTest, DuplicateAndForeignKeyErrors) {
  Db db = store::Open();
  db.Exec("CREATE TABLE t_parent (id INT PRIMARY KEY) ENGINE=InnoDB");
  db.Exec("CREATE TABLE t_child (id INT PRIMARY KEY, p INT NOT NULL, FOREIGN KEY (p) REFERENCES t_parent (id)) ENGINE=InnoDB");
  db.Exec("INSERT INTO t_parent VALUES (1)");
  try {
    db.Exec("INSERT INTO t_parent VALUES (?)", {1});
    FAIL() << "no error";
  } catch (const store::DbError& e) {
    EXPECT_TRUE(store::IsDuplicate(e));
    AppError a = cmd::asDuplicate(e, "name_taken", "taken");
    EXPECT_EQ(a.Code, "conflict");
    EXPECT_EQ(a.Key, "name_taken");
    EXPECT_EQ(a.Msg, "taken");
  }
  try {
    db.Exec("INSERT INTO t_child VALUES (1, ?)", {99});
    FAIL() << "no error";
  } catch (const store::DbError& e) {
    AppError a = cmd::asDuplicate(e, "name_taken", "taken");
    EXPECT_EQ(a.Code, "db_error");
    EXPECT_EQ(a.Key, "insert_failed");
    EXPECT_NE(a.Msg.find("1452"), std::string::npos);
  }
  // The connection stays usable after a failed statement.
  EXPECT_EQ(db.QueryRow("SELECT COUNT(*) FROM t_parent")->Int(0), 1);
}

TEST_F(StoreTest, TransactionRollsBackUnlessCommitted) {
  Db db = store::Open();
  db.Exec("CREATE TABLE t_tx (id INT PRIMARY KEY) ENGINE=InnoDB");
  {
    store::Tx tx(db);
    db.Exec("INSERT INTO t_tx VALUES (1)");
  }
  EXPECT_EQ(db.QueryRow("SELECT COUNT(*) FROM t_tx")->Int(0), 0);
  {
    store::Tx tx(db);
    db.Exec("INSERT INTO t_tx VALUES (2)");
    tx.Commit();
  }
  EXPECT_EQ(db.QueryRow("SELECT COUNT(*) FROM t_tx")->Int(0), 1);
}

namespace {

// Waits until `n` transactions of the server wait for a lock. The server
// refreshes the table it reads them from only when it was left unread for
// a tenth of a second.
void untilWaiting(Db& db, int n) {
  for (int i = 0; i < 100; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    if (db.QueryRow("SELECT COUNT(*) FROM information_schema.INNODB_TRX WHERE trx_state = 'LOCK WAIT'")->Int(0) >= n)
      return;
  }
  FAIL() << "no transaction came to wait";
}

}  // namespace

TEST_F(StoreTest, TransactionRunsAgainAfterADeadlockOrALockWaitTimeout) {
  Db setup = store::Open();
  setup.Exec("CREATE TABLE t_retry (id INT PRIMARY KEY, v INT NOT NULL) ENGINE=InnoDB");
  setup.Exec("INSERT INTO t_retry SELECT seq, 0 FROM seq_1_to_100");

  // A deadlock: the other transaction has changed far more rows, so the
  // server undoes this one, which runs again once the other has committed.
  {
    Db other = store::Open();
    other.Simple("START TRANSACTION");
    other.Exec("UPDATE t_retry SET v = v + 1 WHERE id >= 2");
    Db db = store::Open();
    int runs = 0;
    std::thread t([&] {
      store::InTransaction(db, [&] {
        ++runs;
        db.Exec("UPDATE t_retry SET v = v + 10 WHERE id = 1");
        db.Exec("UPDATE t_retry SET v = v + 10 WHERE id = 2");
      });
    });
    untilWaiting(setup, 1);
    other.Exec("UPDATE t_retry SET v = v + 1 WHERE id = 1");
    other.Simple("COMMIT");
    t.join();
    EXPECT_EQ(runs, 2);
    EXPECT_EQ(setup.QueryRow("SELECT v FROM t_retry WHERE id = 1")->Int(0), 11);
    EXPECT_EQ(setup.QueryRow("SELECT v FROM t_retry WHERE id = 2")->Int(0), 11);
  }

  // A lock wait that timed out, which the body lets pass: the statements
  // after it fail instead of running, and the whole body runs again.
  {
    Db other = store::Open();
    other.Simple("START TRANSACTION");
    other.Exec("UPDATE t_retry SET v = 0 WHERE id = 3");
    Db db = store::Open(store::Limits{std::chrono::seconds(10), std::chrono::seconds(60), std::chrono::seconds(1)});
    int runs = 0;
    std::vector<std::string> after;
    store::InTransaction(db, [&] {
      if (++runs == 2) other.Simple("ROLLBACK");
      try {
        db.Exec("UPDATE t_retry SET v = 7 WHERE id = 3");
      } catch (const store::DbError&) {
      }
      try {
        db.Exec("UPDATE t_retry SET v = 7 WHERE id = 4");
        after.push_back("ran");
      } catch (const store::DbError& e) {
        after.push_back(std::to_string(e.Number));
      }
    });
    EXPECT_EQ(runs, 2);
    EXPECT_EQ(after, (std::vector<std::string>{"1205", "ran"}));
    EXPECT_EQ(setup.QueryRow("SELECT SUM(v) FROM t_retry WHERE id IN (3, 4)")->Int(0), 14);
  }

  // Lock conflicts up to the last run are thrown as they came; any other
  // failure at once.
  {
    Db other = store::Open();
    other.Simple("START TRANSACTION");
    other.Exec("UPDATE t_retry SET v = 0 WHERE id = 5");
    Db db = store::Open(store::Limits{std::chrono::seconds(10), std::chrono::seconds(60), std::chrono::seconds(1)});
    int runs = 0;
    try {
      store::InTransaction(
          db, [&] {
            ++runs;
            db.Exec("UPDATE t_retry SET v = 1 WHERE id = 5");
          },
          2);
      ADD_FAILURE() << "no error";
    } catch (const store::DbError& e) {
      EXPECT_EQ(e.Number, store::ErrLockWaitTimeout);
    }
    EXPECT_EQ(runs, 2);
    other.Simple("ROLLBACK");
    runs = 0;
    EXPECT_THROW(store::InTransaction(db,
                                      [&] {
                                        ++runs;
                                        db.Exec("INSERT INTO t_retry VALUES (1, 0)");
                                      }),
                 store::DbError);
    EXPECT_EQ(runs, 1);
    // The connection works on after all of it.
    EXPECT_EQ(db.QueryRow("SELECT COUNT(*) FROM t_retry")->Int(0), 100);
  }
}

TEST_F(StoreTest, NamedLockHeldElsewhere) {
  Db a = store::Open();
  Db b = store::Open();
  {
    store::NamedLock la(a, "tavrion_test_lock", 0);
    ASSERT_TRUE(la.Held());
    store::NamedLock lb(b, "tavrion_test_lock", 0);
    EXPECT_FALSE(lb.Held());
  }
  store::NamedLock lb(b, "tavrion_test_lock", 0);
  EXPECT_TRUE(lb.Held());
}

// A named lock lives as long as its connection's session, and a release
// that finds it gone says so: what it guarded ran partly without it.
TEST_F(StoreTest, NamedLockLostBeforeItsReleaseIsAnError) {
  Db a = store::Open();
  Db b = store::Open();
  store::NamedLock la(a, "tavrion_test_lost", 0);
  ASSERT_TRUE(la.Held());
  a.Query("SELECT RELEASE_ALL_LOCKS()");
  EXPECT_THROW(la.Release(), std::runtime_error);

  store::NamedLock again(a, "tavrion_test_lost", 0);
  ASSERT_TRUE(again.Held());
  int64_t id = a.QueryRow("SELECT CONNECTION_ID()")->Int(0);
  b.Simple("KILL " + std::to_string(id));
  ASSERT_TRUE(testing_support::waitFor(
      [&] { return !b.QueryRow("SELECT 1 FROM information_schema.processlist WHERE id = ?", {id}); }));
  store::NamedLock taken(b, "tavrion_test_lost", 0);
  EXPECT_TRUE(taken.Held());
  EXPECT_THROW(again.Release(), std::exception);
}

TEST_F(StoreTest, ScriptChecksEveryStatement) {
  Db db = store::OpenForMigration();
  db.ExecScript("CREATE TABLE t_s1 (id INT); INSERT INTO t_s1 VALUES (1); SELECT 1");
  EXPECT_THROW(db.ExecScript("INSERT INTO t_s1 VALUES (2); INSERT INTO missing_table VALUES (1); INSERT INTO t_s1 VALUES (3)"),
               store::DbError);
  Db check = store::Open();
  EXPECT_EQ(check.QueryRow("SELECT COUNT(*) FROM t_s1")->Int(0), 2);
  // A plain connection refuses several statements in one text.
  EXPECT_THROW(check.Exec("SELECT 1; SELECT 2"), store::DbError);
}

TEST_F(StoreTest, ConnectionFailureCarriesClientText) {
  config::Config c = config::Load();
  c.DBPass = "wrong-password";
  try {
    Db::Connect(c);
    FAIL() << "connected";
  } catch (const store::DbError& e) {
    AppError a = cmd::connectionFailed(e);
    EXPECT_EQ(a.Code, "db_error");
    EXPECT_EQ(a.Key, "connection_failed");
    EXPECT_NE(a.Msg.find("Access denied"), std::string::npos) << a.Msg;
  }
}

TEST_F(StoreTest, NumbersThatDoNotReadAreErrors) {
  Db db = store::Open();
  struct Case {
    const char* sql;
    bool intOK, doubleOK;
  };
  const Case cases[] = {
      {"SELECT '12', '12'", true, true},
      {"SELECT 2.75, 2.75", true, true},
      {"SELECT 'abc', 'abc'", false, false},
      {"SELECT '12abc', '1.5x'", false, false},
      {"SELECT '', ''", false, false},
      {"SELECT 1e30, 1e30", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    auto row = db.QueryRow(c.sql);
    ASSERT_TRUE(row);
    if (c.intOK) EXPECT_NO_THROW(row->OptInt(0));
    else EXPECT_THROW(row->OptInt(0), store::DbError);
    if (c.doubleOK) EXPECT_NO_THROW(row->OptDouble(1));
    else EXPECT_THROW(row->OptDouble(1), store::DbError);
  }
  EXPECT_EQ(db.QueryRow("SELECT 2.75")->Int(0), 2);
}

TEST_F(StoreTest, FullStatementCacheMakesRoomForOne) {
  Db db = store::Open();
  for (std::size_t i = 0; i < Db::maxCachedStatements + 5; ++i) db.QueryRow("SELECT " + std::to_string(i));
  EXPECT_EQ(db.cachedStatements(), Db::maxCachedStatements);
}

TEST_F(StoreTest, StatementsRunOnceAndAgain) {
  Db db = store::Open();
  db.Exec("CREATE TABLE t_runs (id INT PRIMARY KEY, note VARCHAR(40) NOT NULL DEFAULT '?')");
  // Question marks inside quotes, quoted names and comments are not values.
  const std::string insert = "INSERT INTO t_runs (`id`, note) /* ? */ VALUES (?, CONCAT('?', \"\\\"?\", ?)) -- ?\n";
  EXPECT_EQ(db.Exec(insert, {1, "a"}), 1u);
  EXPECT_EQ(db.Exec(insert, {2, "b"}), 1u);  // the kept statement, run again
  EXPECT_EQ(db.QueryRow("SELECT note FROM t_runs WHERE id = ?", {2})->Str(0), "?\"?b");
  // A duplicate on the first run and on a later one; the statement stays usable.
  const std::string again = "INSERT INTO t_runs (id) VALUES (?)";
  for (int round = 0; round < 2; ++round) {
    try {
      db.Exec(again, {1});
      ADD_FAILURE() << "duplicate accepted";
    } catch (const store::DbError& e) {
      EXPECT_TRUE(store::IsDuplicate(e)) << e.what();
    }
  }
  EXPECT_EQ(db.Exec(again, {3}), 1u);

  struct Case {
    std::string sql;
    store::Params values;
    unsigned number;
  } refused[] = {
      {"SELECT id FROM t_runs WHERE id = ? AND note = ?", {1}, 2034},
      {"SELECT id FROM t_runs WHERE id = ?", {1, 2}, 2034},
      {"UPDATE t_runs SET note = 'x' WHERE id = ?", {}, 2034},
      {"SELEKT ?", {1}, 1064},
      {"SELECT id FROM t_missing WHERE id = ?", {1}, 1146},
  };
  for (const Case& c : refused) {
    for (int round = 0; round < 2; ++round) {
      try {
        db.Query(c.sql, c.values);
        ADD_FAILURE() << c.sql;
      } catch (const store::DbError& e) {
        EXPECT_EQ(e.Number, c.number) << c.sql << ": " << e.what();
      }
    }
  }
  // Nothing ran with the wrong count, and the connection still answers.
  EXPECT_EQ(db.QueryRow("SELECT COUNT(*) FROM t_runs WHERE note = 'x'")->Int(0), 0);
  EXPECT_EQ(db.QueryRow("SELECT COUNT(*) FROM t_runs")->Int(0), 3);
}

TEST_F(StoreTest, StatementBehindATableLockEndsAtItsLimit) {
  Db holder = store::Open();
  holder.Exec("CREATE TABLE t_locked (id INT PRIMARY KEY)");
  holder.Simple("LOCK TABLES t_locked WRITE");
  Db waiter = store::Open(store::Limits{std::chrono::seconds(5), std::chrono::seconds(10), std::chrono::seconds(1)});
  auto t0 = std::chrono::steady_clock::now();
  try {
    waiter.QueryRow("SELECT COUNT(*) FROM t_locked");
    ADD_FAILURE() << "read through the lock";
  } catch (const store::DbError& e) {
    EXPECT_EQ(e.Number, 1205u) << e.what();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  holder.Simple("UNLOCK TABLES");
  holder.Exec("DROP TABLE t_locked");
}

// The database client starts OpenSSL without the system's configuration
// file; a TLS context made after a connection, or before one, still has
// the file's settings. Each order runs in a process of its own, as OpenSSL
// starts once per process.
TEST(OpenSSLStart, TLSContextsKeepTheSystemSettings) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testing_support::TempDir tmp;
  tmp.write("openssl.cnf",
            "openssl_conf = init\n[init]\nssl_conf = ssl\n[ssl]\nsystem_default = sys\n[sys]\nMaxProtocol = TLSv1.2\n");
  auto connect = [] {
    config::Config c = config::Load();
    c.DBName = "";
    Db db = Db::Connect(c);
    db.QueryRow("SELECT 1");
  };
  for (bool connectFirst : {true, false}) {
    EXPECT_EXIT(
        {
          ::setenv("OPENSSL_CONF", tmp.file("openssl.cnf").c_str(), 1);
          if (connectFirst) connect();
          net::Context ctx = net::ClientContext();
          if (!connectFirst) connect();
          int code = SSL_CTX_get_max_proto_version(ctx.get()) == TLS1_2_VERSION ? 0 : 3;
          // The child made a folder of its own running the case up to here.
          std::filesystem::remove_all(tmp.path());
          std::_Exit(code);
        },
        ::testing::ExitedWithCode(0), "")
        << (connectFirst ? "connection first" : "context first");
  }
}
