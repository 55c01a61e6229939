// Commands that read rows, judge them and write, run at once as separate
// processes of the built program, round after round. One table: each race
// names the commands it starts together (each after its own short delay,
// drawn anew every round, so that the rounds cover the interleavings) and
// the rule that must hold once they have all ended.
//
// Where the gap between a command's read and its write is a statement or
// two, a round holds a gate: a transaction of the test's own that locks the
// rows the commands write, opened before they start and ended once the
// given number of them wait for a lock. Each command then reads before the
// others write, as it would on a busy host, and the rule must hold all the
// same. A command may also wait to start until others wait, to fix who
// queues first. A round whose commands never came to wait as it was built
// for fails: its rule, judged on another order, would prove nothing.
//
// TAVRION_RACE_ROUNDS sets the rounds of every race: the suite runs a few;
// a search for a rare interleaving runs a hundred or more (with
// --gtest_filter='*/TheRace' for one race).
#include <gtest/gtest.h>
#include <mysql.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <latch>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "auth/password.hpp"
#include "core/secret/secret.hpp"
#include "core/totp/totp.hpp"
#include "rollup_check.hpp"
#include "schema_fixture.hpp"
#include "store/store.hpp"
#include "support.hpp"

using text::json;

namespace {

int roundsOfEachRace() {
  const char* v = std::getenv("TAVRION_RACE_ROUNDS");
  return v && std::atoi(v) > 0 ? std::atoi(v) : 4;
}

// A command of a round, started `delayUs` after the round's start, or
// after that many other commands wait for a lock (`afterWaiting`).
struct Start {
  std::vector<std::string> args;
  std::string input;
  int delayUs = 0;
  int afterWaiting = 0;
};

struct Ran {
  proc::Result r;
  json env;  // the envelope, or null
  bool ok() const { return r.exitCode == 0 && env.is_object() && env.value("success", false); }
  // The first item of the answer's resource.
  json item(const std::string& resource) const {
    if (!ok() || !env["results"].contains(resource) || env["results"][resource].empty()) return json();
    return env["results"][resource][0];
  }
  // The key of its refusal; empty when there is none.
  std::string key() const {
    if (!env.is_object() || !env.contains("errors") || !env["errors"].is_object()) return "";
    return env["errors"].value("key", "");
  }
  std::string failure() const { return r.out + r.err; }
};

struct Round {
  store::Db& db;
  std::mt19937& rng;
  std::map<std::string, std::string> notes;  // what the round's rule needs to know of its rows
  // Locking reads of the gate, and how many commands must wait before it
  // ends.
  std::vector<std::string> gate;
  int releaseAt = 0;
  // A delay drawn uniformly from [fromMs, toMs].
  int between(int fromMs, int toMs) { return std::uniform_int_distribution<int>(fromMs * 1000, toMs * 1000)(rng); }
};

struct Race {
  const char* name;
  // Puts the rows back as every round starts from and names its commands.
  std::function<std::vector<Start>(Round&)> round;
  // The rule, given what each command answered in the order started;
  // empty when it holds.
  std::function<std::string(Round&, const std::vector<Ran>&)> holds;
};

int64_t count(store::Db& db, const std::string& sql, const store::Params& p = {}) {
  return db.QueryRow(sql, p)->Int(0);
}

std::string everyOk(const std::vector<Ran>& ran) {
  for (std::size_t i = 0; i < ran.size(); ++i)
    if (!ran[i].ok()) return "command " + std::to_string(i) + " failed: " + ran[i].failure();
  return "";
}

// The command succeeded, or lost as the rule allows: refused with one of
// `keys`. Any other failure is no outcome of the race.
std::string okOrRefused(const Ran& ran, const std::vector<std::string>& keys, const std::string& what) {
  if (ran.ok()) return "";
  for (const std::string& k : keys)
    if (ran.key() == k) return "";
  return what + " failed, and not as it may lose: " + ran.failure();
}

// The command was refused, with `key`.
std::string refusedWith(const Ran& ran, const std::string& key, const std::string& what) {
  if (ran.ok()) return what + " succeeded where it must be refused: " + ran.failure();
  if (ran.key() == key) return "";
  return what + " failed, not with \"" + key + "\": " + ran.failure();
}

// Exactly one command won; each of the others was refused with its own
// refusal (`refusals[i]` for command i). `winner` names the one.
std::string oneWins(const std::vector<Ran>& ran, const std::vector<std::string>& refusals, std::size_t& winner) {
  std::size_t wins = 0;
  for (std::size_t i = 0; i < ran.size(); ++i)
    if (ran[i].ok()) winner = i, ++wins;
  if (wins != 1) {
    std::string answers;
    for (const Ran& x : ran) answers += " / " + x.failure();
    return std::to_string(wins) + " of " + std::to_string(ran.size()) + " commands succeeded where one must win:" +
           answers;
  }
  for (std::size_t i = 0; i < ran.size(); ++i)
    if (i != winner)
      if (std::string e = refusedWith(ran[i], refusals[i], "command " + std::to_string(i)); !e.empty()) return e;
  return "";
}

// The rows of a statement sent as text. The server's lists of threads and
// transactions are read with SHOW, never from information_schema: its
// tables of them, polled like this, brought the server down here.
std::vector<std::vector<std::string>> textRows(store::Db& db, const std::string& sql) {
  MYSQL* h = db.raw();
  if (mysql_query(h, sql.c_str()) != 0) throw std::runtime_error(mysql_error(h));
  MYSQL_RES* res = mysql_store_result(h);
  if (!res) throw std::runtime_error(mysql_error(h));
  std::vector<std::vector<std::string>> out;
  const unsigned n = mysql_num_fields(res);
  while (MYSQL_ROW row = mysql_fetch_row(res)) {
    auto& cells = out.emplace_back();
    for (unsigned i = 0; i < n; ++i) cells.emplace_back(row[i] ? row[i] : "");
  }
  mysql_free_result(res);
  return out;
}

// The commands of this database that wait for a row lock or a named lock.
int64_t waiting(store::Db& db, const std::string& database) {
  std::set<std::string> ours;
  int64_t n = 0;
  // Id, User, Host, db, Command, Time, State, Info...
  for (const auto& r : textRows(db, "SHOW FULL PROCESSLIST"))
    if (r.size() > 6 && r[3] == database) {
      ours.insert(r[0]);
      if (r[6] == "User lock") ++n;
    }
  // Each transaction of the monitor's list starts with "---TRANSACTION";
  // one that waits holds a line "LOCK WAIT ..." and names its thread.
  std::string status = textRows(db, "SHOW ENGINE INNODB STATUS").at(0).at(2);
  for (std::size_t at = status.find("---TRANSACTION "); at != std::string::npos;) {
    std::size_t next = status.find("---TRANSACTION ", at + 1);
    std::string_view trx(status.data() + at, (next == std::string::npos ? status.size() : next) - at);
    std::size_t id = trx.find("thread id ");
    if (trx.find("\nLOCK WAIT ") != std::string_view::npos && id != std::string_view::npos) {
      id += 10;
      std::size_t end = trx.find_first_not_of("0123456789", id);
      n += static_cast<int64_t>(ours.count(std::string(trx.substr(id, end - id))));
    }
    at = next;
  }
  return n;
}

// Until `n` commands wait. A round is built for its order: when the wait
// runs out, or fewer than `n` of the commands that could still come to
// wait are running (one refused before its write), that order never came
// and the round says so, rather than judge the rule on whatever order
// turned out.
std::string awaitWaiting(store::Db& db, int64_t n, const std::function<int64_t()>& running) {
  const std::string database = db.QueryRow("SELECT DATABASE()")->Str(0);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10 * testing_support::Slowdown);
  for (;;) {
    int64_t now = waiting(db, database);
    if (now >= n) return "";
    if (running() < n) return std::to_string(now) + " of the " + std::to_string(n) + " commands awaited wait, the rest ended";
    if (std::chrono::steady_clock::now() >= until)
      return "after " + std::to_string(10 * testing_support::Slowdown) + " s, " + std::to_string(now) + " of the " +
             std::to_string(n) + " commands awaited wait";
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

struct Ended {
  std::vector<Ran> ran;
  // Why the round's order did not come; empty when it did.
  std::string disorder;
};

Ended runAtOnce(const Round& round, std::vector<Start> starts) {
  std::optional<store::Db> gate;
  if (!round.gate.empty()) {
    gate.emplace(store::Open());
    gate->Simple("START TRANSACTION");
    for (const std::string& sql : round.gate) gate->Query(sql);
  }
  const auto all = static_cast<int64_t>(starts.size());
  Ended out;
  out.ran.resize(starts.size());
  std::vector<std::string> late(starts.size());
  std::atomic<int64_t> ended{0};
  std::latch ready(static_cast<std::ptrdiff_t>(starts.size()));
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < starts.size(); ++i)
    threads.emplace_back([&, i] {
      Start& s = starts[i];
      s.args.push_back("--output=json");
      ready.arrive_and_wait();
      // Those it waits for are among the others, still running.
      if (s.afterWaiting > 0) try {
          store::Db watch = store::Open();
          late[i] = awaitWaiting(watch, s.afterWaiting, [&] { return all - 1 - ended; });
        } catch (const std::exception& e) {
          late[i] = std::string("the look at the waiting commands failed: ") + e.what();
        }
      std::this_thread::sleep_for(std::chrono::microseconds(s.delayUs));
      out.ran[i].r = testing_support::RunTavrion(s.args, s.input);
      out.ran[i].env = text::ParseJSON(out.ran[i].r.out);
      ++ended;
    });
  std::string gateFailure;
  if (gate) {
    try {
      store::Db watch = store::Open();
      gateFailure = awaitWaiting(watch, round.releaseAt, [&] { return all - ended; });
    } catch (const std::exception& e) {
      gateFailure = std::string("the look at the waiting commands failed: ") + e.what();
    }
    gate->Simple("ROLLBACK");
  }
  for (auto& t : threads) t.join();
  if (!gateFailure.empty()) out.disorder = "the gate: " + gateFailure;
  for (std::size_t i = 0; i < late.size() && out.disorder.empty(); ++i)
    if (!late[i].empty()) out.disorder = "command " + std::to_string(i) + " started anyway: " + late[i];
  if (!out.disorder.empty())
    for (std::size_t i = 0; i < out.ran.size(); ++i)
      out.disorder += "; command " + std::to_string(i) + " answered: " + out.ran[i].failure();
  return out;
}

// ---- the disk roll-up: trims of the points while agents report ----

constexpr int devices = 24;

std::string deviceToken(int i) { return "race-device-token-" + std::to_string(i); }

// `n` devices of one account, enrolled, with nothing stored yet.
void addDevices(store::Db& db, const std::string& account, int n) {
  for (int i = 0; i < n; ++i)
    db.Exec("INSERT INTO servers (id, name, account_id, token_hash, enrolled_at, last_seen_at) "
            "VALUES (?, ?, ?, ?, NOW(), NOW())",
            {account + "-d" + std::to_string(i), account + ".d" + std::to_string(i), account,
             secret::Hash(deviceToken(i))});
}

Start agentReport(int device, int delayUs) {
  json data{{"load1", 0.5}, {"cpu_count", 2}, {"mem_pct", 40}, {"disk_pct", 30 + device % 7 * 1.25},
            {"uptime_s", 3600}, {"failed_units", json::array()}, {"capabilities", json::array()}};
  json req{{"command", "agent"}, {"action", "report"}, {"token", deviceToken(device)},
           {"remote_ip", "192.0.2.9"}, {"args", json::array()}, {"data", data}};
  return {{"api", "exec"}, req.dump(), delayUs};
}

void clearFleet(store::Db& db) {
  db.Exec("DELETE FROM servers");
  db.Exec("DELETE FROM accounts");
  db.Exec("DELETE FROM packages");
}

// The prune and a report of every device, all within a few tens of ms.
std::vector<Start> pruneAmongReports(Round& r) {
  std::vector<Start> s{{{"fleet", "prune"}, "", r.between(0, 40)}};
  for (int i = 0; i < devices; ++i) s.push_back(agentReport(i, r.between(0, 60)));
  return s;
}

std::string rollupHolds(Round& r, const std::vector<Ran>& ran) {
  if (std::string e = everyOk(ran); !e.empty()) return e;
  return testing_support::RollupDiff(r.db);
}

// ---- sessions and passwords ----

const std::string& oldHash() {
  static const std::string h = auth::hashPassword("old horse");
  return h;
}
constexpr const char* accountSecret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";
constexpr const char* operatorSecret = "JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP";

std::string codeNow(const char* secret) { return totp::code(secret, totp::StepAt(totp::Clock::now())); }

// The account "cust", its password "old horse", no session; with `totp` its
// second factor on.
void resetCustomer(store::Db& db, bool totp = false) {
  clearFleet(db);
  db.Exec("INSERT INTO accounts (id, username, email, password, role, totp) VALUES ('c1', 'cust', 'c@x', ?, 'manager', ?)",
          {oldHash(), totp ? store::Param(accountSecret) : store::Param(nullptr)});
}

// A verified session of the account, as a login leaves it.
std::string addSession(store::Db& db, const std::string& account) {
  std::string token = secret::GenerateAlphanumeric(48);
  db.Exec("INSERT INTO portal_sessions (token_hash, account_id, verified) VALUES (?, ?, 1)", {secret::Hash(token), account});
  return token;
}

Start portalLogin(int delayUs) { return {{"portal", "login", "--username=cust"}, "old horse\n", delayUs}; }

// Every session that a change of the account's secrets ended is gone, and
// none opened with what it replaced came after: the account keeps only
// `kept` (a session the change let live), or none of those that `which`
// selects.
std::string sessionsEnded(Round& r, const std::vector<Ran>& ran, const std::string& kept = "",
                          const std::string& which = "TRUE") {
  if (!ran[0].ok()) return "the change failed: " + ran[0].failure();
  // The login comes first, or after the change, or reads before it and
  // stores after it: it opens a session or is refused as a wrong password.
  if (std::string e = okOrRefused(ran[1], {"invalid_credentials"}, "the login"); !e.empty()) return e;
  int64_t n = count(r.db, "SELECT COUNT(*) FROM portal_sessions WHERE account_id = 'c1' AND token_hash <> ? AND " + which,
                    {kept.empty() ? std::string() : secret::Hash(kept)});
  if (n == 0) return "";
  return std::to_string(n) + " session(s) outlived the change; the login answered: " + ran[1].failure();
}

// The operators "adm1" and "adm2", administrators, and "ops1", an operator;
// all with the password "old horse".
void resetOperators(store::Db& db) {
  db.Exec("DELETE FROM users");
  db.Exec("DELETE FROM audit_log");
  for (auto [name, role] : {std::pair{"adm1", "admin"}, {"adm2", "admin"}, {"ops1", "operator"}})
    db.Exec("INSERT INTO users (id, username, email, password, state, role) VALUES (UUID(), ?, ?, ?, 'enable', ?)",
            {name, std::string(name) + "@x", oldHash(), role});
}

// Both commands read the administrators before either writes.
void adminsGated(Round& r) {
  r.gate = {"SELECT id FROM users WHERE role = 'admin' FOR UPDATE"};
  r.releaseAt = 2;
}

// The row as one text, its columns joined by "|" (NULL as "-").
std::string rowText(store::Db& db, const std::string& sql) {
  auto row = db.QueryRow(sql);
  if (!row) return "no row";
  std::string out;
  for (std::size_t i = 0; i < row->size(); ++i) out += (i ? "|" : "") + (row->IsNull(i) ? std::string("-") : row->Str(i));
  return out;
}

// One of the two changes of the administrators "adm1" and "adm2" (command
// 0 changes the first, 1 the second) goes through; the other, counting
// what it left, is refused with `refusals` (see oneWins). The loser's
// administrator is the one left.
std::function<std::string(Round&, const std::vector<Ran>&)> anAdminLeft(std::vector<std::string> refusals) {
  return [refusals](Round& r, const std::vector<Ran>& ran) -> std::string {
    std::size_t winner = 0;
    if (std::string e = oneWins(ran, refusals, winner); !e.empty()) return e;
    std::string left = rowText(r.db, "SELECT GROUP_CONCAT(username ORDER BY username) FROM users "
                                     "WHERE role = 'admin' AND state = 'enable'");
    std::string want = winner == 0 ? "adm2" : "adm1";
    return left == want ? "" : "the enabled administrators are " + left + ", not " + want;
  };
}

// Both commands succeeded and the row holds what each of them changed.
std::function<std::string(Round&, const std::vector<Ran>&)> rowIs(std::string sql, std::string want) {
  return [sql, want](Round& r, const std::vector<Ran>& ran) -> std::string {
    if (std::string e = everyOk(ran); !e.empty()) return e;
    std::string got = rowText(r.db, sql);
    return got == want ? "" : "the row holds " + got + ", not " + want;
  };
}

// Public keys made by ssh-keygen, one line each, made once.
const std::vector<std::string>& publicKeys(std::size_t n) {
  static testing_support::TempDir dir;
  static std::vector<std::string> lines;
  while (lines.size() < n) {
    std::string file = dir.file("k" + std::to_string(lines.size()));
    proc::Spec s;
    s.argv = {"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "race", "-f", file};
    if (!proc::Run(s).ok()) throw std::runtime_error("ssh-keygen failed");
    std::string line = testing_support::ReadFile(file + ".pub");
    lines.push_back(line.substr(0, line.find('\n')));
  }
  return lines;
}

// The account "cust" (see resetCustomer) in the package "big" (10
// servers); "small" allows `smallLimit`.
void packagesBigAndSmall(store::Db& db, int smallLimit) {
  resetCustomer(db);
  db.Exec("INSERT INTO packages (id, name, max_servers) VALUES ('pb', 'big', 10), ('ps', 'small', ?)", {smallLimit});
  db.Exec("UPDATE accounts SET package_id = 'pb' WHERE id = 'c1'");
}

// The account's row, held until both commands wait: the one that queued
// first writes first. The change of package writes the row first; the
// change of what the account holds reads the old package and waits for the
// account's lock. A login or a change of the password reads the old one
// and waits for the row.
void accountGated(Round& r) {
  r.gate = {"SELECT id FROM accounts WHERE id = 'c1' FOR UPDATE"};
  r.releaseAt = 2;
}

// The change of package, which holds the account's lock first, goes
// through: the account is within the smaller package then. The change of
// what the account holds, which counts after it, is refused with
// `refusal`; and the account's servers fit the package it ended in.
std::function<std::string(Round&, const std::vector<Ran>&)> withinItsPackage(std::string refusal) {
  return [refusal](Round& r, const std::vector<Ran>& ran) -> std::string {
    if (!ran[0].ok()) return "the change of package failed: " + ran[0].failure();
    if (std::string e = refusedWith(ran[1], refusal, "the change of what the account holds"); !e.empty()) return e;
    std::string package = rowText(r.db, "SELECT p.name FROM accounts a JOIN packages p ON p.id = a.package_id WHERE a.id = 'c1'");
    if (package != "small") return "the account is in the package " + package + ", not small";
    int64_t limit = count(r.db, "SELECT max_servers FROM packages WHERE name = 'small'");
    int64_t servers = count(r.db, "SELECT COUNT(*) FROM account_servers WHERE account_id = 'c1'");
    if (servers <= limit) return "";
    return std::to_string(servers) + " servers in a package of " + std::to_string(limit);
  };
}

// The operator "clerk" of "cust" with its second factor on, and a session
// of the account. The customer's replacement of its secret and a check of
// its code both read the operator before either writes; the one that
// queues first for the operator's row (`codeFirst`: the check) writes
// first.
std::vector<Start> operatorCodeRound(Round& r, bool codeFirst) {
  resetCustomer(r.db, true);
  r.db.Exec("INSERT INTO account_operators (id, account_id, name, username, totp) "
            "VALUES ('o1', 'c1', 'clerk', 'cust-clerk', ?)",
            {operatorSecret});
  std::string own = addSession(r.db, "c1");
  r.gate = {"SELECT id FROM account_operators WHERE id = 'o1' FOR UPDATE"};
  r.releaseAt = 2;
  return std::vector<Start>{
      {{"portal", "operatorTotpReset", "--session=" + own, "--operator=clerk"}, codeNow(accountSecret) + "\n", 0,
       codeFirst ? 1 : 0},
      {{"bastion", "verifyCode", "--username=cust-clerk"}, codeNow(operatorSecret) + "\n", 0, codeFirst ? 0 : 1}};
}

// The replacement stands: the operator holds the secret it gave, its
// replay guard started again at 0, so a code accepted before it left
// nothing behind. The code is accepted when it wrote first, and refused
// when the replacement did.
std::function<std::string(Round&, const std::vector<Ran>&)> operatorCodeHolds(bool codeFirst) {
  return [codeFirst](Round& r, const std::vector<Ran>& ran) -> std::string {
    if (!ran[0].ok()) return "the reset failed: " + ran[0].failure();
    if (codeFirst && !ran[1].ok()) return "the code, checked before the replacement, was refused: " + ran[1].failure();
    if (!codeFirst)
      if (std::string e = refusedWith(ran[1], "invalid_code", "the code of the replaced secret"); !e.empty()) return e;
    std::string want = ran[0].item("operator").value("secret", "") + "|0";
    std::string got = rowText(r.db, "SELECT totp, totp_last_step FROM account_operators WHERE id = 'o1'");
    return got == want ? "" : "the operator holds " + got + ", not the reset's " + want;
  };
}

// The administrators' reset of the customer's password (command 0) stands
// against the customer's own change (1): the password it gave works. The
// change succeeds when it queued first (`changeFirst`); after the reset,
// the session that ended or the password that was replaced refuses it.
std::function<std::string(Round&, const std::vector<Ran>&)> resetPasswordStands(bool changeFirst) {
  return [changeFirst](Round& r, const std::vector<Ran>& ran) -> std::string {
    if (!ran[0].ok()) return "the reset failed: " + ran[0].failure();
    if (changeFirst && !ran[1].ok()) return "the customer's change, queued first, failed: " + ran[1].failure();
    if (std::string e = okOrRefused(ran[1], {"invalid_session", "invalid_password"}, "the customer's change"); !e.empty())
      return e;
    std::string given = ran[0].item("account").value("password", "");
    std::string stored = r.db.QueryRow("SELECT password FROM accounts WHERE id = 'c1'")->Str(0);
    if (auth::passwordMatches(stored, given)) return "";
    return "the password the reset gave does not work; the customer's change answered: " + ran[1].failure();
  };
}

// The administrators' login (command 1) with the password that a reset
// (0) replaces: a success is recorded before the reset, never after it.
// The login succeeds when it queued first (`loginFirst`), and is otherwise
// accepted or refused as a wrong password, as the order fell.
std::function<std::string(Round&, const std::vector<Ran>&)> adminLoginBeforeReset(bool loginFirst) {
  return [loginFirst](Round& r, const std::vector<Ran>& ran) -> std::string {
    if (!ran[0].ok()) return "the reset failed: " + ran[0].failure();
    if (loginFirst && !ran[1].ok()) return "the login, queued before the reset, was refused: " + ran[1].failure();
    if (!ran[1].ok()) return okOrRefused(ran[1], {"invalid_credentials"}, "the login");
    int64_t login = count(r.db, "SELECT COALESCE(MAX(id), 0) FROM audit_log WHERE action = 'login.success'");
    int64_t reset = count(r.db, "SELECT COALESCE(MAX(id), 0) FROM audit_log WHERE action = 'user.passwordReset'");
    if (login != 0 && login < reset) return "";
    return "the old password was accepted after the reset had replaced it";
  };
}

const std::vector<Race>& races() {
  static const std::vector<Race> table{
      // A device kept one day whose oldest point expires, and whose next
      // point lies earlier today: the prune recounts today's row while the
      // device's report adds to it.
      {"PruneOfExpiredPointsWhileAgentsReport",
       [](Round& r) {
         clearFleet(r.db);
         r.db.Exec("INSERT INTO accounts (id, username, email, password, retention_days) VALUES ('a1', 'keep1', 'k@x', 'x', 1)");
         addDevices(r.db, "a1", devices);
         r.db.Exec("INSERT INTO server_metrics (server_id, at, load1, mem_pct, disk_pct) "
                   "SELECT id, UTC_TIMESTAMP() - INTERVAL 2 DAY, 0, 0, 10 FROM servers");
         r.db.Exec("INSERT INTO server_metrics (server_id, at, load1, mem_pct, disk_pct) "
                   "SELECT id, UTC_DATE(), 0, 0, 20 FROM servers");
         testing_support::RecountRollup();
         return pruneAmongReports(r);
       },
       rollupHolds},
      // An account over its disk quota loses its oldest points, the first
      // hours of today, while its devices report. This held before the
      // trim's reads took locks: its deletion locks every point of the
      // account's devices, so their reports wait for it. The race keeps it
      // so.
      {"QuotaTrimWhileAgentsReport",
       [](Round& r) {
         clearFleet(r.db);
         r.db.Exec("INSERT INTO packages (id, name, disk_mb) VALUES ('p1', 'tiny', 1)");
         r.db.Exec("INSERT INTO accounts (id, username, email, password, package_id, retention_days) "
                   "VALUES ('a1', 'full1', 'f@x', 'x', 'p1', 90)");
         addDevices(r.db, "a1", devices);
         // 2,200 alerts (880,000 bytes) and 3,840 points (184,320) against
         // a quota of 1,048,576: the trim takes each device's first 105
         // points of today, one a second from midnight.
         r.db.Exec("INSERT INTO alerts (id, server_id, kind, severity, resolved_at) "
                   "SELECT UUID(), 'a1-d0', 'disk', 'warning', NOW() FROM seq_1_to_2200");
         r.db.Exec("INSERT INTO server_metrics (server_id, at, load1, mem_pct, disk_pct) "
                   "SELECT s.id, UTC_DATE() + INTERVAL seq SECOND, 0, 0, 40 + MOD(seq, 9) * 0.5 "
                   "FROM servers s JOIN seq_0_to_159");
         testing_support::RecountRollup();
         return pruneAmongReports(r);
       },
       rollupHolds},
      {"LoginWithTheOldPasswordWhileAccountResetPassword",
       [](Round& r) {
         resetCustomer(r.db);
         return std::vector<Start>{{{"account", "resetPassword", "--username=cust"}, "", 0},
                                   portalLogin(r.between(0, 110))};
       },
       [](Round& r, const std::vector<Ran>& ran) { return sessionsEnded(r, ran); }},
      // The login reads the old password and queues for the account's row
      // before the reset: it opens its session, which the reset ends.
      {"LoginQueuedBeforeAccountResetPassword",
       [](Round& r) {
         resetCustomer(r.db);
         accountGated(r);
         return std::vector<Start>{{{"account", "resetPassword", "--username=cust"}, "", 0, 1}, portalLogin(0)};
       },
       [](Round& r, const std::vector<Ran>& ran) {
         if (!ran[1].ok()) return "the login, queued before the reset, was refused: " + ran[1].failure();
         return sessionsEnded(r, ran);
       }},
      // The password stays: a login that read the account after the reset
      // opens a complete session. One that read the second factor still on
      // opens a pending one, which the reset must end.
      {"LoginWhileAccountTotpReset",
       [](Round& r) {
         resetCustomer(r.db, true);
         return std::vector<Start>{{{"account", "totpReset", "--username=cust"}, "", r.between(0, 110)},
                                   portalLogin(0)};
       },
       [](Round& r, const std::vector<Ran>& ran) { return sessionsEnded(r, ran, "", "verified = 0"); }},
      {"LoginWithTheOldPasswordWhilePasswordRegenerate",
       [](Round& r) {
         resetCustomer(r.db);
         std::string own = r.notes["own"] = addSession(r.db, "c1");
         return std::vector<Start>{{{"portal", "passwordRegenerate", "--session=" + own}, "old horse\n", 0},
                                   portalLogin(r.between(50, 260))};
       },
       [](Round& r, const std::vector<Ran>& ran) {
         return sessionsEnded(r, ran, r.notes["own"]);
       }},
      // The customer's own change of password against the administrators'
      // reset: the reset, which ends whatever the old password opened, must
      // stand when it succeeded.
      {"PasswordRegenerateWhileAccountResetPassword",
       [](Round& r) {
         resetCustomer(r.db);
         std::string own = addSession(r.db, "c1");
         return std::vector<Start>{{{"account", "resetPassword", "--username=cust"}, "", r.between(0, 200)},
                                   {{"portal", "passwordRegenerate", "--session=" + own}, "old horse\n", 0}};
       },
       resetPasswordStands(false)},
      {"PasswordRegenerateQueuedBeforeAccountResetPassword",
       [](Round& r) {
         resetCustomer(r.db);
         std::string own = addSession(r.db, "c1");
         accountGated(r);
         return std::vector<Start>{{{"account", "resetPassword", "--username=cust"}, "", 0, 1},
                                   {{"portal", "passwordRegenerate", "--session=" + own}, "old horse\n", 0}};
       },
       resetPasswordStands(true)},
      // The administrators' login: a success is recorded before the reset
      // that replaced the password it checked, never after it.
      {"AdminLoginWithTheOldPasswordWhileUserResetPassword",
       [](Round& r) {
         resetOperators(r.db);
         return std::vector<Start>{{{"user", "resetPassword", "--username=adm1"}, "", 0},
                                   {{"user", "verify", "--username=adm1"}, "old horse\n", r.between(0, 110)}};
       },
       adminLoginBeforeReset(false)},
      // The login reads the old password and queues for the operator's row
      // before the reset's write: it is accepted.
      {"AdminLoginQueuedBeforeUserResetPassword",
       [](Round& r) {
         resetOperators(r.db);
         r.gate = {"SELECT id FROM users WHERE username = 'adm1' FOR UPDATE"};
         r.releaseAt = 2;
         return std::vector<Start>{{{"user", "resetPassword", "--username=adm1"}, "", 0, 1},
                                   {{"user", "verify", "--username=adm1"}, "old horse\n", 0}};
       },
       adminLoginBeforeReset(true)},
      {"TwoLastAdministratorsDeletedAtOnce",
       [](Round& r) {
         resetOperators(r.db);
         adminsGated(r);
         return std::vector<Start>{{{"user", "delete", "--username=adm1"}, "", r.between(0, 3)},
                                   {{"user", "delete", "--username=adm2"}, "", r.between(0, 3)}};
       },
       anAdminLeft({"last_admin", "last_admin"})},
      {"TwoLastAdministratorsDemotedAtOnce",
       [](Round& r) {
         resetOperators(r.db);
         adminsGated(r);
         return std::vector<Start>{{{"user", "setRole", "--username=adm1", "--role=reader"}, "", r.between(0, 3)},
                                   {{"user", "setRole", "--username=adm2", "--role=reader"}, "", r.between(0, 3)}};
       },
       anAdminLeft({"cannot_demote_last_admin", "cannot_demote_last_admin"})},
      {"LastAdministratorsDemotedAndDeletedAtOnce",
       [](Round& r) {
         resetOperators(r.db);
         adminsGated(r);
         return std::vector<Start>{{{"user", "setRole", "--username=adm1", "--role=operator"}, "", r.between(0, 3)},
                                   {{"user", "delete", "--username=adm2"}, "", r.between(0, 3)}};
       },
       anAdminLeft({"cannot_demote_last_admin", "last_admin"})},
      // An operator with nine keys of the ten allowed is given two more at
      // once: the limit holds.
      {"TwoKeysAddedToAnOperatorWithNineKeys",
       [](Round& r) {
         resetOperators(r.db);
         for (int i = 0; i < 9; ++i)
           r.db.Exec("INSERT INTO operator_keys (id, user_id, name, public_key, fingerprint) "
                     "SELECT UUID(), id, ?, 'ssh-ed25519 AAAA', ? FROM users WHERE username = 'ops1'",
                     {"k" + std::to_string(i), "SHA256:filler" + std::to_string(i)});
         // Both count the nine before either adds its key.
         r.gate = {"SELECT id FROM users WHERE username = 'ops1' FOR UPDATE"};
         r.releaseAt = 2;
         const auto& keys = publicKeys(2);
         return std::vector<Start>{{{"operatorKey", "create", "--username=ops1", "--name=ka", "--key=" + keys[0]}, ""},
                                   {{"operatorKey", "create", "--username=ops1", "--name=kb", "--key=" + keys[1]}, ""}};
       },
       // One key reaches the limit, the other is refused.
       [](Round& r, const std::vector<Ran>& ran) -> std::string {
         std::size_t winner = 0;
         if (std::string e = oneWins(ran, {"too_many_keys", "too_many_keys"}, winner); !e.empty()) return e;
         int64_t n = count(r.db, "SELECT COUNT(*) FROM operator_keys k JOIN users u ON u.id = k.user_id WHERE u.username = 'ops1'");
         if (n != 10) return std::to_string(n) + " keys where the limit of 10 must be reached";
         std::string added = rowText(r.db, "SELECT GROUP_CONCAT(k.name) FROM operator_keys k JOIN users u ON u.id = k.user_id "
                                           "WHERE u.username = 'ops1' AND k.name IN ('ka', 'kb')");
         std::string want = winner == 0 ? "ka" : "kb";
         return added == want ? "" : "the keys added are " + added + ", not " + want;
       }},
      // An account operator's code, checked against the secret that the
      // customer replaces at that moment: accepted only for the secret it
      // was checked against, before the replacement. Here the code is read
      // before the replacement and would be accepted after it.
      {"OperatorCodeWhileOperatorTotpReset", [](Round& r) { return operatorCodeRound(r, false); },
       operatorCodeHolds(false)},
      // The code is read and accepted before the replacement.
      {"OperatorCodeQueuedBeforeOperatorTotpReset", [](Round& r) { return operatorCodeRound(r, true); },
       operatorCodeHolds(true)},
      {"TwoFleetReportsAtOnce",
       [](Round& r) {
         resetOperators(r.db);
         r.db.Exec("DELETE FROM notifications");
         r.gate = {"SELECT id FROM notifications FOR UPDATE"};
         r.releaseAt = 2;
         return std::vector<Start>{{{"fleet", "report"}, "", r.between(0, 3)}, {{"fleet", "report"}, "", r.between(0, 3)}};
       },
       [](Round& r, const std::vector<Ran>& ran) -> std::string {
         if (std::string e = everyOk(ran); !e.empty()) return e;
         int64_t n = count(r.db, "SELECT COUNT(*) FROM notifications WHERE type = 'fleet_report'");
         return n == 3 ? "" : std::to_string(n) + " inbox entries for 3 operators: the report went out twice";
       }},
      {"BackupRotationCountsSetAtOnce",
       [](Round& r) {
         r.db.Exec("DELETE FROM backup_settings");
         r.db.Exec("INSERT INTO backup_settings (id, daily, weekly, monthly) VALUES (1, 7, 4, 12)");
         r.gate = {"SELECT id FROM backup_settings FOR UPDATE"};
         r.releaseAt = 2;
         return std::vector<Start>{{{"backup", "settings", "set", "--daily=3"}, "", r.between(0, 3)},
                                   {{"backup", "settings", "set", "--weekly=2"}, "", r.between(0, 3)}};
       },
       rowIs("SELECT daily, weekly, monthly FROM backup_settings", "3|2|12")},
      {"PackageLimitsSetAtOnce",
       [](Round& r) {
         r.db.Exec("DELETE FROM accounts");
         r.db.Exec("DELETE FROM packages");
         r.db.Exec("INSERT INTO packages (id, name, max_servers, disk_mb, max_operators) VALUES ('p1', 'pk', 10, 100, 5)");
         r.gate = {"SELECT id FROM packages FOR UPDATE"};
         r.releaseAt = 2;
         return std::vector<Start>{{{"package", "setLimit", "--name=pk", "--max-servers=3"}, "", r.between(0, 3)},
                                   {{"package", "setLimit", "--name=pk", "--disk-mb=50"}, "", r.between(0, 3)}};
       },
       rowIs("SELECT max_servers, disk_mb, max_operators FROM packages", "3|50|5")},
      {"WebhookFieldsUpdatedAtOnce",
       [](Round& r) {
         r.db.Exec("DELETE FROM webhooks");
         r.db.Exec("INSERT INTO webhooks (id, name, event_types, email) VALUES ('w1', 'ops', '[\"backup_failed\"]', 'o@x')");
         r.gate = {"SELECT id FROM webhooks FOR UPDATE"};
         r.releaseAt = 2;
         return std::vector<Start>{{{"webhook", "update", "--id=w1", "--name=renamed"}, "", r.between(0, 3)},
                                   {{"webhook", "update", "--id=w1", "--eventTypes=fleet_report"}, "", r.between(0, 3)}};
       },
       rowIs("SELECT name, event_types FROM webhooks", "renamed|[\"fleet_report\"]")},
      // The relay set again with its login kept and no password given keeps
      // the stored password: never the one a concurrent set replaced.
      {"SmtpPasswordSetWhileTheRelayIsSetAgain",
       [](Round& r) {
         r.db.Exec("DELETE FROM smtp_settings");
         r.db.Exec("INSERT INTO smtp_settings (id, host, port, encryption, username, password, from_address) "
                   "VALUES (UUID(), 'relay.example.org', 587, 'starttls', 'mailer', 'old-secret', 'panel@example.org')");
         std::vector<std::string> set{"smtp", "set", "--host=relay.example.org", "--port=587", "--encryption=starttls",
                                      "--username=mailer", "--fromAddress=panel@example.org"};
         std::vector<std::string> withPassword = set;
         withPassword.push_back("--password-stdin");
         // The set that keeps the password reads it before the other writes
         // and writes after it.
         r.gate = {"SELECT id FROM smtp_settings FOR UPDATE"};
         r.releaseAt = 2;
         return std::vector<Start>{{withPassword, "new-secret\n"}, {set, "", 0, 1}};
       },
       rowIs("SELECT password FROM smtp_settings", "new-secret")},
      // The administrators' choice of a smaller package against a change of
      // what the account holds: the package's limit holds afterwards.
      {"AccountAssignWhileSetPackage",
       [](Round& r) {
         packagesBigAndSmall(r.db, 2);
         for (int i = 0; i < 5; ++i)
           r.db.Exec("INSERT INTO servers (id, name) VALUES (?, ?)", {"s" + std::to_string(i), "web" + std::to_string(i)});
         accountGated(r);
         return std::vector<Start>{{{"account", "setPackage", "--username=cust", "--package=small"}, ""},
                                   {{"account", "assign", "--username=cust", "--servers=web0,web1,web2,web3,web4"}, "", 0, 1}};
       },
       withinItsPackage("package_limit_exceeded")},
      {"DeviceAddWhileSetPackage",
       [](Round& r) {
         packagesBigAndSmall(r.db, 1);
         r.db.Exec("INSERT INTO servers (id, name, account_id) VALUES ('d0', 'cust.dev0', 'c1')");
         r.db.Exec("INSERT INTO account_servers (account_id, server_id) VALUES ('c1', 'd0')");
         std::string own = addSession(r.db, "c1");
         accountGated(r);
         return std::vector<Start>{{{"account", "setPackage", "--username=cust", "--package=small"}, ""},
                                   {{"portal", "deviceAdd", "--session=" + own, "--device=dev1"}, "", 0, 1}};
       },
       withinItsPackage("device_limit_reached")},
  };
  return table;
}

void PrintTo(const Race& race, std::ostream* os) { *os << race.name; }

class RowRace : public ::testing::TestWithParam<Race> {
 protected:
  static void SetUpTestSuite() {
    database = new testing_support::TestDatabase("row_races");
    testing_support::ApplySchema();
  }
  static void TearDownTestSuite() {
    delete database;
    database = nullptr;
  }
  static inline testing_support::TestDatabase* database = nullptr;
};

TEST_P(RowRace, Holds) {
  const Race& race = GetParam();
  store::Db db = store::Open();
  const int rounds = roundsOfEachRace();
  int failed = 0;
  std::string first;
  for (int i = 0; i < rounds; ++i) {
    std::mt19937 rng(static_cast<unsigned>(i) * 7919u + 17u);
    Round r{db, rng, {}, {}, 0};
    std::vector<Start> starts = race.round(r);
    Ended e = runAtOnce(r, std::move(starts));
    std::string broken = e.disorder.empty() ? race.holds(r, e.ran) : "the round's order never came: " + e.disorder;
    if (broken.empty()) continue;
    if (failed++ == 0) first = "round " + std::to_string(i) + ": " + broken;
  }
  EXPECT_EQ(failed, 0) << failed << " of " << rounds << " rounds broke the rule; the first, " << first;
}

INSTANTIATE_TEST_SUITE_P(Table, RowRace, ::testing::ValuesIn(races()),
                         [](const ::testing::TestParamInfo<Race>& i) { return std::string(i.param.name); });

}  // namespace
