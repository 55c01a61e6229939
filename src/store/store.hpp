// The database wrapper every command uses: one connection, prepared
// statements with every value bound, typed reads of NULL-able columns,
// DATETIME read and written as UTC.
//
// A row found by a name the caller gave (an account, operator, server,
// package, task, token, destination) is found by the name's bytes,
// "WHERE name = BINARY ?", and the unique keys of these names compare the
// same bytes (a binary collation without padding). The tables' collation
// calls "BAD", "bad " and "bád" the name "bad": a lookup by it would act on
// that row under a spelling it does not have (a Linux user or a file named
// after it included), and a key by it would refuse as existing a name that
// no lookup then finds. Written so, the comparison keeps the unique index
// usable and the row is found by one index lookup ("BINARY name = ?"
// compares the same bytes but reads the whole index). E-mail addresses
// keep the collation: an address is one whatever its capitals.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "config/config.hpp"

typedef struct st_mysql MYSQL;
typedef struct st_mysql_stmt MYSQL_STMT;

namespace store {

using Time = std::chrono::sys_time<std::chrono::microseconds>;
inline Time Now() {
  return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
}

// A failure of the client or the server: the error number and the text.
struct DbError : std::runtime_error {
  unsigned Number;
  DbError(unsigned number, const std::string& text) : std::runtime_error(text), Number(number) {}
};

inline constexpr unsigned ErrDuplicateKey = 1062;
inline bool IsDuplicate(const DbError& e) { return e.Number == ErrDuplicateKey; }

// A lock wait that timed out (the server undid the statement) or a deadlock
// (the server undid the whole transaction): another run of the transaction
// may well succeed.
inline constexpr unsigned ErrLockWaitTimeout = 1205;
inline constexpr unsigned ErrDeadlock = 1213;
inline bool IsLockConflict(const DbError& e) { return e.Number == ErrLockWaitTimeout || e.Number == ErrDeadlock; }

// A transaction that could not begin, or whose commit failed.
struct TxError : DbError {
  bool atCommit;
  TxError(const DbError& cause, bool commit) : DbError(cause), atCommit(commit) {}
};

// A bound value. Text stays text: a `const char*` never turns into a bool.
class Param {
 public:
  enum class Kind { Null, Int, Uint, Double, Text, Time };
  Param(std::nullptr_t) : kind_(Kind::Null) {}
  Param(const char* s) : kind_(s ? Kind::Text : Kind::Null), s_(s ? s : "") {}
  Param(std::string_view s) : kind_(Kind::Text), s_(s) {}
  Param(const std::string& s) : kind_(Kind::Text), s_(s) {}
  Param(std::string&& s) : kind_(Kind::Text), s_(std::move(s)) {}
  Param(bool b) : kind_(Kind::Int), i_(b ? 1 : 0) {}
  Param(int v) : kind_(Kind::Int), i_(v) {}
  Param(long v) : kind_(Kind::Int), i_(v) {}
  Param(long long v) : kind_(Kind::Int), i_(v) {}
  Param(unsigned v) : kind_(Kind::Uint), u_(v) {}
  Param(unsigned long v) : kind_(Kind::Uint), u_(v) {}
  Param(unsigned long long v) : kind_(Kind::Uint), u_(v) {}
  Param(double v) : kind_(Kind::Double), d_(v) {}
  Param(Time t) : kind_(Kind::Time), t_(t) {}
  template <class T>
  Param(const std::optional<T>& o) : Param(nullptr) {
    if (o) *this = Param(*o);
  }

  Kind kind() const { return kind_; }
  const std::string& text() const { return s_; }
  int64_t i() const { return i_; }
  uint64_t u() const { return u_; }
  double d() const { return d_; }
  Time t() const { return t_; }

 private:
  Kind kind_;
  std::string s_;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double d_ = 0;
  Time t_{};
};

using Params = std::vector<Param>;

// One row of a result. Cells are kept as the text the server sends; the
// typed reads convert. A NULL reads as the empty value in the plain forms.
class Row {
 public:
  Row(std::vector<std::optional<std::string>> cells, std::shared_ptr<const std::vector<std::string>> names)
      : cells_(std::move(cells)), names_(std::move(names)) {}

  std::size_t size() const { return cells_.size(); }
  bool IsNull(std::size_t i) const { return !cells_.at(i).has_value(); }
  const std::optional<std::string>& OptStr(std::size_t i) const { return cells_.at(i); }
  std::string Str(std::size_t i) const { return cells_.at(i).value_or(std::string()); }
  // Integers and doubles read from their whole text (an integer also from
  // a DECIMAL's, taking the whole part); a text that does not read as one,
  // or a value out of range, throws DbError.
  std::optional<int64_t> OptInt(std::size_t i) const;
  int64_t Int(std::size_t i) const { return OptInt(i).value_or(0); }
  std::optional<double> OptDouble(std::size_t i) const;
  double Double(std::size_t i) const { return OptDouble(i).value_or(0); }
  std::optional<Time> OptTime(std::size_t i) const;
  bool Bool(std::size_t i) const { return Int(i) != 0; }

  // Column index by name; throws std::out_of_range for an unknown name.
  std::size_t Index(std::string_view name) const;
  bool IsNull(std::string_view name) const { return IsNull(Index(name)); }
  std::string Str(std::string_view name) const { return Str(Index(name)); }
  int64_t Int(std::string_view name) const { return Int(Index(name)); }
  std::optional<int64_t> OptInt(std::string_view name) const { return OptInt(Index(name)); }
  double Double(std::string_view name) const { return Double(Index(name)); }
  std::optional<double> OptDouble(std::string_view name) const { return OptDouble(Index(name)); }
  std::optional<Time> OptTime(std::string_view name) const { return OptTime(Index(name)); }
  const std::optional<std::string>& OptStr(std::string_view name) const { return OptStr(Index(name)); }
  bool Bool(std::string_view name) const { return Bool(Index(name)); }

 private:
  friend class Db;
  std::vector<std::optional<std::string>> cells_;
  std::shared_ptr<const std::vector<std::string>> names_;
};

// `item` written `n` times, separated by ", ": the rows of a multi-row
// INSERT ("(?, ?)") or the values of an IN list ("?"), each value bound.
std::string Repeated(std::string_view item, std::size_t n);

// "YYYY-MM-DD HH:MM:SS[.ffffff]" as a UTC time; nullopt when it does not parse.
std::optional<Time> ParseDateTime(std::string_view s);
// The same text form, for logs and SQL literals in tests.
std::string FormatDateTime(Time t);

// How long the work of one connection may wait on the server: the connect,
// each read and each write of the connection, and a statement queued behind
// a lock (of a row, a table or the table's definition).
struct Limits {
  std::chrono::seconds connect{10};
  std::chrono::seconds io{900};
  std::chrono::seconds lockWait{50};
};

class Db {
 public:
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;
  Db(Db&& o) noexcept;
  Db& operator=(Db&& o) noexcept;
  ~Db();

  // Connects over TCP and sets up the session. `multi`
  // allows several statements in one text (migrations only).
  static Db Connect(const config::Config& c, bool multi = false, const Limits& limits = {});

  // Runs a statement; returns the number of rows it changed.
  uint64_t Exec(std::string_view sql, const Params& params = {});
  std::vector<Row> Query(std::string_view sql, const Params& params = {});
  // The rows of a query handed to `each` one after the other, for results
  // too big to hold as rows: the Row is written over for the next one (copy
  // what must outlive the call), and `each` may not use this connection.
  void ForEachRow(std::string_view sql, const Params& params, const std::function<void(const Row&)>& each);
  std::optional<Row> QueryRow(std::string_view sql, const Params& params = {});
  uint64_t LastInsertID() const { return lastInsertID_; }
  // Statements kept prepared, and how many of them this connection holds.
  static constexpr std::size_t maxCachedStatements = 64;
  std::size_t cachedStatements() const { return stmts_.size(); }

  // Runs a text of several statements (a connection made with `multi`),
  // checking the result of every one: the first failure is thrown.
  void ExecScript(std::string_view sql);
  // A statement without values through the plain text protocol (transaction
  // control, which prepared statements do not all accept).
  void Simple(std::string_view sql);

  void Close();
  MYSQL* raw() { return h_; }
  // Whether a transaction of this connection is open (a Tx guard is up).
  bool InTx() const { return inTx_; }

 private:
  friend class Tx;
  explicit Db(MYSQL* h) : h_(h) {}
  // Throws the failure of the connection's last call.
  [[noreturn]] void failHandle();
  // Keeps a lock conflict met inside a transaction: the server may already
  // have ended the transaction, and a statement run after that would commit
  // on its own. Until the transaction's guard ends, every statement fails
  // with the conflict instead of running.
  void noteFailure(const DbError& e);
  void refuseAfterConflict() const;
  // The prepared statement of this text, or null.
  MYSQL_STMT* cached(std::string_view sql);
  void makeRoom();
  // `maxLengths`: the result's columns report their longest value.
  MYSQL_STMT* run(std::string_view sql, const Params& params, bool maxLengths = false);
  [[noreturn]] void fail(MYSQL_STMT* st);

  MYSQL* h_ = nullptr;
  struct Cached {
    MYSQL_STMT* st;
    uint64_t used;  // the use counter when last used
  };
  std::unordered_map<std::string, Cached> stmts_;
  uint64_t uses_ = 0;
  uint64_t lastInsertID_ = 0;
  bool inTx_ = false;
  std::optional<DbError> conflict_;
};

// `Load` and `Connect`: the connection of one command.
Db Open(const Limits& limits = {});
Db OpenForMigration();

// For the daemons: initialises the client library before threads use it.
void InitLibrary();
// Each thread that uses the client calls this once (and EndThread at exit).
void InitThread();
void EndThread();

// A transaction that rolls back unless committed. A failure to begin or to
// commit is thrown as TxError.
class Tx {
 public:
  explicit Tx(Db& db);
  ~Tx();
  void Commit();
  // Whether a statement of this transaction met a lock conflict.
  bool Conflicted() const { return db_.conflict_.has_value(); }
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;

 private:
  Db& db_;
  bool done_ = false;
};

// Runs `body` in a transaction and commits it. A transaction that met a
// deadlock or a lock wait that timed out is rolled back and run again from
// its start, up to `attempts` runs in all; the last run's failure is thrown
// as the body threw it. So a body must be safe to run again: it builds what
// it keeps afresh in each run. A body never writes a file or live state of
// another service: what it reads is not committed yet, and a commit that
// fails after it would leave the file saying what the database does not.
// Such a file is written after the commit, from the committed rows, under
// the named lock that makes its writers take turns.
void InTransaction(Db& db, const std::function<void()>& body, int attempts = 4);

// A named lock of the server (GET_LOCK), released when the guard ends. It
// lives only as long as the connection's session: a server restart, a KILL
// or a read timeout frees it at once, whatever the guard says. What it
// guards on this host (a file, live state) needs a lock of the host as well
// (hostfile::Lock).
class NamedLock {
 public:
  // Waits up to `timeoutSeconds` (0: do not wait). Held() says whether the
  // lock was taken; a server failure is thrown.
  NamedLock(Db& db, std::string name, int timeoutSeconds);
  // A release that fails is written on standard error as a warning.
  ~NamedLock();
  bool Held() const { return held_; }
  // Throws when the server did not release it for this connection: the
  // connection is gone, or the lock had gone with an earlier session.
  void Release();
  NamedLock(const NamedLock&) = delete;
  NamedLock& operator=(const NamedLock&) = delete;

 private:
  Db& db_;
  std::string name_;
  bool held_ = false;
};

}  // namespace store
