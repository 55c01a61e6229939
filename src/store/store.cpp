#include "store/store.hpp"

#include <mysql.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <thread>

#include "core/openssl/start.hpp"
#include "core/text/text.hpp"

namespace store {

namespace {

std::string errorText(unsigned number, const char* sqlstate, const char* msg) {
  char head[64];
  std::snprintf(head, sizeof head, "Error %u (%s): ", number, sqlstate ? sqlstate : "HY000");
  return head + std::string(msg ? msg : "");
}

// The session every connection works in: UTC, strict, utf8mb4 (the last set
// through the character set option), and its waits bounded. One statement,
// so that it costs the connection one round trip.
std::string initCommand(const std::string& lockWait) {
  return "SET time_zone = '+00:00', "
         "sql_mode = CONCAT_WS(',', NULLIF(@@SESSION.sql_mode, ''), 'STRICT_TRANS_TABLES'), "
         "lock_wait_timeout = " + lockWait + ", innodb_lock_wait_timeout = " + lockWait;
}

// "YYYY-MM-DD HH:MM:SS", as the server writes a DATETIME.
std::string dateTimeText(const MYSQL_TIME& t) {
  return text::DateTimeDigits(t.year, t.month, t.day, t.hour, t.minute, t.second, ' ');
}

// A statement given another number of values than it has placeholders.
DbError valueCountError(unsigned long takes, std::size_t given) {
  return DbError(2034, "Error 2034 (HY000): statement takes " + std::to_string(takes) + " values, " +
                           std::to_string(given) + " given");
}

}  // namespace

// ---- rows ----

std::optional<int64_t> Row::OptInt(std::size_t i) const {
  const auto& c = cells_.at(i);
  if (!c) return std::nullopt;
  const char* end = c->data() + c->size();
  int64_t v = 0;
  auto r = std::from_chars(c->data(), end, v);
  if (r.ec == std::errc() && r.ptr == end) return v;
  // DECIMAL or DOUBLE text: the whole part, when it fits.
  double d = 0;
  auto r2 = std::from_chars(c->data(), end, d);
  if (r2.ec != std::errc() || r2.ptr != end || !(d >= -9223372036854775808.0 && d < 9223372036854775808.0))
    throw DbError(2036, "Error 2036 (HY000): column " + std::to_string(i) + " does not read as an integer: " + *c);
  return static_cast<int64_t>(d);
}

std::optional<double> Row::OptDouble(std::size_t i) const {
  const auto& c = cells_.at(i);
  if (!c) return std::nullopt;
  const char* end = c->data() + c->size();
  double v = 0;
  auto r = std::from_chars(c->data(), end, v);
  if (r.ec != std::errc() || r.ptr != end)
    throw DbError(2036, "Error 2036 (HY000): column " + std::to_string(i) + " does not read as a number: " + *c);
  return v;
}

std::optional<Time> Row::OptTime(std::size_t i) const {
  const auto& c = cells_.at(i);
  if (!c) return std::nullopt;
  return ParseDateTime(*c);
}

std::size_t Row::Index(std::string_view name) const {
  for (std::size_t i = 0; i < names_->size(); ++i)
    if ((*names_)[i] == name) return i;
  throw std::out_of_range("no column " + std::string(name));
}

namespace {

// The digits of s[at, at+n), or -1 when one of them is not a digit.
int digitsAt(std::string_view s, std::size_t at, std::size_t n) {
  int v = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    unsigned d = static_cast<unsigned char>(s[i]) - '0';
    if (d > 9) return -1;
    v = v * 10 + static_cast<int>(d);
  }
  return v;
}

std::optional<Time> fromFields(int Y, int M, int D, int h, int m, int sec, unsigned frac) {
  using namespace std::chrono;
  year_month_day ymd{year{Y}, month{static_cast<unsigned>(M)}, day{static_cast<unsigned>(D)}};
  if (!ymd.ok()) return std::nullopt;
  return sys_days{ymd} + hours{h} + minutes{m} + seconds{sec} + microseconds{frac};
}

// The form the server sends, "YYYY-MM-DD HH:MM:SS" with up to six digits of
// fraction, read without the scanner: lists read hundreds of these.
std::optional<Time> parseServerForm(std::string_view s) {
  if (s.size() < 19 || s.size() == 20 || s.size() > 26) return std::nullopt;
  if (s[4] != '-' || s[7] != '-' || s[10] != ' ' || s[13] != ':' || s[16] != ':') return std::nullopt;
  int Y = digitsAt(s, 0, 4), M = digitsAt(s, 5, 2), D = digitsAt(s, 8, 2);
  int h = digitsAt(s, 11, 2), m = digitsAt(s, 14, 2), sec = digitsAt(s, 17, 2);
  if (Y < 0 || M < 0 || D < 0 || h < 0 || m < 0 || sec < 0) return std::nullopt;
  unsigned frac = 0;
  if (s.size() > 19) {
    if (s[19] != '.') return std::nullopt;
    int f = digitsAt(s, 20, s.size() - 20);
    if (f < 0) return std::nullopt;
    frac = static_cast<unsigned>(f);
    for (std::size_t n = s.size() - 20; n < 6; ++n) frac *= 10;
  }
  return fromFields(Y, M, D, h, m, sec, frac);
}

}  // namespace

std::string Repeated(std::string_view item, std::size_t n) {
  std::string out;
  out.reserve(n * (item.size() + 2));
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += ", ";
    out += item;
  }
  return out;
}

std::optional<Time> ParseDateTime(std::string_view s) {
  if (auto t = parseServerForm(s)) return t;
  int Y, M, D, h = 0, m = 0, sec = 0;
  unsigned frac = 0;
  char fracbuf[8] = {0};
  std::string z(s);
  int n = std::sscanf(z.c_str(), "%4d-%2d-%2d %2d:%2d:%2d.%6[0-9]", &Y, &M, &D, &h, &m, &sec, fracbuf);
  if (n < 3) return std::nullopt;
  if (n == 7) {
    std::string f(fracbuf);
    f.resize(6, '0');
    frac = static_cast<unsigned>(std::stoul(f));
  }
  return fromFields(Y, M, D, h, m, sec, frac);
}

std::string FormatDateTime(Time t) {
  using namespace std::chrono;
  auto days = floor<std::chrono::days>(t);
  year_month_day ymd{days};
  hh_mm_ss hms{t - days};
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02d:%02d:%02d", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  return buf;
}

// ---- connection ----

namespace {

// The client library looks up the "mysql" service when its default port is
// unset, which loads the name-service modules on every start; every
// connection here names its port, so the default is fixed instead.
void presetPort() {
  if (mysql_port == 0) mysql_port = MARIADB_PORT;
}

}  // namespace

void InitLibrary() {
  presetPort();
  openssl::StartWithoutConfig();
  mysql_library_init(0, nullptr, nullptr);
}
void InitThread() { mysql_thread_init(); }
void EndThread() { mysql_thread_end(); }

Db Db::Connect(const config::Config& c, bool multi, const Limits& limits) {
  presetPort();
  // The connection has no TLS: the client's start of OpenSSL needs no
  // configuration file.
  openssl::StartWithoutConfig();
  MYSQL* h = mysql_init(nullptr);
  if (!h) throw DbError(2008, "Error 2008 (HY000): out of memory");
  unsigned proto = MYSQL_PROTOCOL_TCP;
  mysql_options(h, MYSQL_OPT_PROTOCOL, &proto);
  mysql_options(h, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  // No wait of this connection lasts longer than its limits: the server's
  // own default for a statement behind a table lock is a day.
  auto secs = [](std::chrono::seconds s) { return static_cast<unsigned>(std::max<int64_t>(1, s.count())); };
  unsigned connectSecs = secs(limits.connect), ioSecs = secs(limits.io);
  mysql_options(h, MYSQL_OPT_CONNECT_TIMEOUT, &connectSecs);
  mysql_options(h, MYSQL_OPT_READ_TIMEOUT, &ioSecs);
  mysql_options(h, MYSQL_OPT_WRITE_TIMEOUT, &ioSecs);
  std::string init = initCommand(std::to_string(secs(limits.lockWait)));
  mysql_options(h, MYSQL_INIT_COMMAND, init.c_str());
  my_bool off = 0;
  mysql_options(h, MYSQL_OPT_RECONNECT, &off);
  unsigned port = 0;
  auto r = std::from_chars(c.DBPort.data(), c.DBPort.data() + c.DBPort.size(), port);
  if (r.ec != std::errc() || r.ptr != c.DBPort.data() + c.DBPort.size() || port > 65535) {
    mysql_close(h);
    throw DbError(2005, "invalid port " + c.DBPort);
  }
  unsigned long flags = multi ? CLIENT_MULTI_STATEMENTS : 0;
  if (!mysql_real_connect(h, c.DBHost.c_str(), c.DBUser.c_str(), c.DBPass.c_str(), c.DBName.c_str(), port,
                          nullptr, flags)) {
    DbError e(mysql_errno(h), errorText(mysql_errno(h), mysql_sqlstate(h), mysql_error(h)));
    mysql_close(h);
    throw e;
  }
  // The handshake and the session's statement have both been answered: the
  // connection works, and a ping would only cost another round trip.
  return Db(h);
}

Db Open(const Limits& limits) { return Db::Connect(config::Load(), false, limits); }
Db OpenForMigration() { return Db::Connect(config::Load(), true); }

Db::Db(Db&& o) noexcept
    : h_(o.h_),
      stmts_(std::move(o.stmts_)),
      uses_(o.uses_),
      lastInsertID_(o.lastInsertID_),
      inTx_(o.inTx_),
      conflict_(std::move(o.conflict_)) {
  o.h_ = nullptr;
  o.stmts_.clear();
  o.inTx_ = false;
  o.conflict_.reset();
}

Db& Db::operator=(Db&& o) noexcept {
  if (this != &o) {
    Close();
    h_ = o.h_;
    stmts_ = std::move(o.stmts_);
    uses_ = o.uses_;
    lastInsertID_ = o.lastInsertID_;
    inTx_ = o.inTx_;
    conflict_ = std::move(o.conflict_);
    o.h_ = nullptr;
    o.stmts_.clear();
    o.inTx_ = false;
    o.conflict_.reset();
  }
  return *this;
}

Db::~Db() { Close(); }

void Db::Close() {
  for (auto& [_, c] : stmts_) mysql_stmt_close(c.st);
  stmts_.clear();
  if (h_) mysql_close(h_);
  h_ = nullptr;
}

void Db::noteFailure(const DbError& e) {
  if (inTx_ && IsLockConflict(e) && !conflict_) conflict_ = e;
}

void Db::refuseAfterConflict() const {
  if (conflict_) throw *conflict_;
}

void Db::failHandle() {
  DbError e(mysql_errno(h_), errorText(mysql_errno(h_), mysql_sqlstate(h_), mysql_error(h_)));
  noteFailure(e);
  throw e;
}

void Db::fail(MYSQL_STMT* st) {
  DbError e(mysql_stmt_errno(st), errorText(mysql_stmt_errno(st), mysql_stmt_sqlstate(st), mysql_stmt_error(st)));
  noteFailure(e);
  // A statement that failed may be left in a state that cannot be reused.
  for (auto it = stmts_.begin(); it != stmts_.end(); ++it) {
    if (it->second.st == st) {
      stmts_.erase(it);
      break;
    }
  }
  mysql_stmt_close(st);
  throw e;
}

namespace {

// The placeholders of a statement text: the question marks outside quoted
// texts, quoted names and comments.
std::size_t placeholders(std::string_view sql) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < sql.size(); ++i) {
    char c = sql[i];
    if (c == '?') {
      ++n;
    } else if (c == '\'' || c == '"' || c == '`') {
      for (++i; i < sql.size() && sql[i] != c; ++i)
        if (sql[i] == '\\' && c != '`') ++i;
    } else if (c == '#' || (c == '-' && sql.substr(i, 2) == "--")) {
      while (i < sql.size() && sql[i] != '\n') ++i;
    } else if (c == '/' && sql.substr(i, 2) == "/*") {
      std::size_t end = sql.find("*/", i + 2);
      i = end == std::string_view::npos ? sql.size() : end + 1;
    }
  }
  return n;
}

}  // namespace

MYSQL_STMT* Db::cached(std::string_view sql) {
  if (!h_) throw DbError(2006, "Error 2006 (HY000): connection is closed");
  refuseAfterConflict();
  ++uses_;
  auto it = stmts_.find(std::string(sql));
  if (it == stmts_.end()) return nullptr;
  it->second.used = uses_;
  return it->second.st;
}

void Db::makeRoom() {
  // A small cache: commands prepare a handful of texts, batches reuse them.
  // When it is full the statement used longest ago makes room, before the
  // new one runs: closing one while a result is unread is out of order.
  if (stmts_.size() >= maxCachedStatements) {
    auto oldest = stmts_.begin();
    for (auto it = stmts_.begin(); it != stmts_.end(); ++it)
      if (it->second.used < oldest->second.used) oldest = it;
    mysql_stmt_close(oldest->second.st);
    stmts_.erase(oldest);
  }
}

MYSQL_STMT* Db::run(std::string_view sql, const Params& params, bool maxLengths) {
  MYSQL_STMT* st = cached(sql);
  // A text met for the first time is prepared and run in one round trip,
  // its values bound beforehand, once the count of its placeholders is
  // known to match them; otherwise it is prepared first, and the server's
  // count is checked before anything runs.
  bool direct = false;
  if (!st) {
    makeRoom();
    st = mysql_stmt_init(h_);
    if (!st) failHandle();
    direct = placeholders(sql) == params.size();
    if (!direct) {
      if (mysql_stmt_prepare(st, sql.data(), sql.size()) != 0) fail(st);
      stmts_.emplace(std::string(sql), Cached{st, uses_});
    }
  }
  if (maxLengths) {
    my_bool update = 1;
    mysql_stmt_attr_set(st, STMT_ATTR_UPDATE_MAX_LENGTH, &update);
  }
  if (!direct) {
    if (mysql_stmt_param_count(st) != params.size()) throw valueCountError(mysql_stmt_param_count(st), params.size());
  }
  std::vector<MYSQL_BIND> binds(params.size());
  std::vector<MYSQL_TIME> times(params.size());
  std::vector<unsigned long> lengths(params.size());
  std::vector<long long> ints(params.size());
  std::vector<double> doubles(params.size());
  for (std::size_t i = 0; i < params.size(); ++i) {
    const Param& p = params[i];
    MYSQL_BIND& b = binds[i];
    std::memset(&b, 0, sizeof b);
    switch (p.kind()) {
      case Param::Kind::Null: b.buffer_type = MYSQL_TYPE_NULL; break;
      case Param::Kind::Int:
        ints[i] = p.i();
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &ints[i];
        break;
      case Param::Kind::Uint:
        ints[i] = static_cast<long long>(p.u());
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &ints[i];
        b.is_unsigned = 1;
        break;
      case Param::Kind::Double:
        doubles[i] = p.d();
        b.buffer_type = MYSQL_TYPE_DOUBLE;
        b.buffer = &doubles[i];
        break;
      case Param::Kind::Text:
        lengths[i] = p.text().size();
        b.buffer_type = MYSQL_TYPE_STRING;
        b.buffer = const_cast<char*>(p.text().data());
        b.buffer_length = lengths[i];
        b.length = &lengths[i];
        break;
      case Param::Kind::Time: {
        using namespace std::chrono;
        auto t = p.t();
        auto days = floor<std::chrono::days>(t);
        year_month_day ymd{days};
        hh_mm_ss hms{t - days};
        MYSQL_TIME& mt = times[i];
        std::memset(&mt, 0, sizeof mt);
        mt.year = static_cast<unsigned>(static_cast<int>(ymd.year()));
        mt.month = static_cast<unsigned>(ymd.month());
        mt.day = static_cast<unsigned>(ymd.day());
        mt.hour = static_cast<unsigned>(hms.hours().count());
        mt.minute = static_cast<unsigned>(hms.minutes().count());
        mt.second = static_cast<unsigned>(hms.seconds().count());
        mt.second_part = static_cast<unsigned long>(hms.subseconds().count());
        mt.time_type = MYSQL_TIMESTAMP_DATETIME;
        b.buffer_type = MYSQL_TYPE_DATETIME;
        b.buffer = &mt;
        break;
      }
    }
  }
  if (direct) {
    unsigned int count = static_cast<unsigned int>(params.size());
    mysql_stmt_attr_set(st, STMT_ATTR_PREBIND_PARAMS, &count);
  }
  if (!binds.empty() && mysql_stmt_bind_param(st, binds.data()) != 0) fail(st);
  if (!direct) {
    if (mysql_stmt_execute(st) != 0) fail(st);
    return st;
  }
  if (mariadb_stmt_execute_direct(st, sql.data(), sql.size()) != 0) fail(st);
  if (mysql_stmt_param_count(st) != params.size()) {
    DbError e = valueCountError(mysql_stmt_param_count(st), params.size());
    mysql_stmt_close(st);
    throw e;
  }
  stmts_.emplace(std::string(sql), Cached{st, uses_});
  return st;
}

uint64_t Db::Exec(std::string_view sql, const Params& params) {
  MYSQL_STMT* st = run(sql, params);
  uint64_t n = mysql_stmt_affected_rows(st);
  lastInsertID_ = mysql_stmt_insert_id(st);
  // A statement that returns rows (a SELECT run through Exec) is drained.
  if (mysql_stmt_field_count(st) > 0) mysql_stmt_free_result(st);
  if (n == static_cast<uint64_t>(-1)) n = 0;
  return n;
}

std::vector<Row> Db::Query(std::string_view sql, const Params& params) {
  std::vector<Row> rows;
  ForEachRow(sql, params, [&](const Row& r) { rows.push_back(r); });
  return rows;
}

void Db::ForEachRow(std::string_view sql, const Params& params, const std::function<void(const Row&)>& each) {
  MYSQL_STMT* st = run(sql, params, true);
  unsigned nf = mysql_stmt_field_count(st);
  if (nf == 0) return;
  if (mysql_stmt_store_result(st) != 0) fail(st);
  // The stored result goes when the rows have been read, or when `each`
  // throws.
  struct Stored {
    MYSQL_STMT* st;
    ~Stored() {
      if (st) mysql_stmt_free_result(st);
    }
  } stored{st};
  // A failed statement is closed with its result.
  auto failStored = [&] {
    stored.st = nullptr;
    fail(st);
  };
  MYSQL_RES* meta = mysql_stmt_result_metadata(st);
  auto names = std::make_shared<std::vector<std::string>>();
  std::vector<MYSQL_BIND> binds(nf);
  std::vector<std::vector<char>> bufs(nf);
  std::vector<unsigned long> lengths(nf);
  std::vector<my_bool> nulls(nf), errs(nf);
  MYSQL_FIELD* fields = mysql_fetch_fields(meta);
  // Whole-second times are taken as their fields and written here: the
  // client library's own text form goes through the formatter for each.
  std::vector<MYSQL_TIME> times(nf);
  std::vector<char> isTime(nf, 0);
  // Single-precision columns are taken as the float they hold and written
  // in its shortest form: the client library's own text is the double it
  // widens them to (75.1 stored reads "75.0999984741211").
  std::vector<float> floats(nf);
  std::vector<char> isFloat(nf, 0);
  for (unsigned i = 0; i < nf; ++i) {
    names->emplace_back(fields[i].name, fields[i].name_length);
    std::memset(&binds[i], 0, sizeof binds[i]);
    if ((fields[i].type == MYSQL_TYPE_DATETIME || fields[i].type == MYSQL_TYPE_TIMESTAMP) &&
        fields[i].decimals == 0) {
      isTime[i] = 1;
      binds[i].buffer_type = MYSQL_TYPE_DATETIME;
      binds[i].buffer = &times[i];
      binds[i].buffer_length = sizeof times[i];
    } else if (fields[i].type == MYSQL_TYPE_FLOAT) {
      isFloat[i] = 1;
      binds[i].buffer_type = MYSQL_TYPE_FLOAT;
      binds[i].buffer = &floats[i];
      binds[i].buffer_length = sizeof floats[i];
    } else {
      bufs[i].resize(std::max<unsigned long>(64, fields[i].max_length + 1));
      binds[i].buffer_type = MYSQL_TYPE_STRING;
      binds[i].buffer = bufs[i].data();
      binds[i].buffer_length = bufs[i].size();
    }
    binds[i].length = &lengths[i];
    binds[i].is_null = &nulls[i];
    binds[i].error = &errs[i];
  }
  mysql_free_result(meta);
  if (mysql_stmt_bind_result(st, binds.data()) != 0) failStored();
  // One row, written over for each: its texts keep their room from one row
  // to the next.
  Row row(std::vector<std::optional<std::string>>(nf), names);
  std::vector<std::optional<std::string>>& cells = row.cells_;
  for (;;) {
    int rc = mysql_stmt_fetch(st);
    if (rc == MYSQL_NO_DATA) break;
    if (rc == 1) failStored();
    for (unsigned i = 0; i < nf; ++i) {
      if (nulls[i]) {
        cells[i].reset();
      } else if (isTime[i]) {
        cells[i] = dateTimeText(times[i]);
      } else if (isFloat[i]) {
        char b[32];
        auto end = std::to_chars(b, b + sizeof b, floats[i]).ptr;
        cells[i].emplace(b, end);
      } else if (lengths[i] > bufs[i].size()) {
        std::string big(lengths[i], '\0');
        MYSQL_BIND b;
        std::memset(&b, 0, sizeof b);
        unsigned long len = 0;
        b.buffer_type = MYSQL_TYPE_STRING;
        b.buffer = big.data();
        b.buffer_length = big.size();
        b.length = &len;
        if (mysql_stmt_fetch_column(st, &b, i, 0) != 0) failStored();
        cells[i] = std::move(big);
      } else if (cells[i]) {
        cells[i]->assign(bufs[i].data(), lengths[i]);
      } else {
        cells[i].emplace(bufs[i].data(), lengths[i]);
      }
    }
    each(row);
  }
}

std::optional<Row> Db::QueryRow(std::string_view sql, const Params& params) {
  auto rows = Query(sql, params);
  if (rows.empty()) return std::nullopt;
  return std::move(rows.front());
}

void Db::ExecScript(std::string_view sql) {
  if (!h_) throw DbError(2006, "Error 2006 (HY000): connection is closed");
  refuseAfterConflict();
  if (mysql_real_query(h_, sql.data(), sql.size()) != 0) failHandle();
  for (;;) {
    if (MYSQL_RES* res = mysql_store_result(h_)) mysql_free_result(res);
    else if (mysql_field_count(h_) != 0) failHandle();
    int rc = mysql_next_result(h_);
    if (rc == -1) break;
    if (rc > 0) failHandle();
  }
}

void Db::Simple(std::string_view sql) {
  if (!h_) throw DbError(2006, "Error 2006 (HY000): connection is closed");
  refuseAfterConflict();
  if (mysql_real_query(h_, sql.data(), sql.size()) != 0) failHandle();
  if (MYSQL_RES* res = mysql_store_result(h_)) mysql_free_result(res);
}

// ---- guards ----

Tx::Tx(Db& db) : db_(db) {
  try {
    db_.Simple("START TRANSACTION");
  } catch (const DbError& e) {
    throw TxError(e, false);
  }
  db_.inTx_ = true;
}

Tx::~Tx() {
  db_.inTx_ = false;
  db_.conflict_.reset();
  if (done_) return;
  try {
    db_.Simple("ROLLBACK");
  } catch (...) {
  }
}

void Tx::Commit() {
  // A conflict that the body let pass: what it wrote is not all there.
  db_.refuseAfterConflict();
  try {
    db_.Simple("COMMIT");
  } catch (const DbError& e) {
    throw TxError(e, true);
  }
  done_ = true;
}

void InTransaction(Db& db, const std::function<void()>& body, int attempts) {
  for (int attempt = 1;; ++attempt) {
    bool conflict = false;
    try {
      Tx tx(db);
      try {
        body();
        tx.Commit();
        return;
      } catch (...) {
        conflict = tx.Conflicted();
        throw;
      }
    } catch (const TxError& e) {
      if (!IsLockConflict(e) || attempt >= attempts) throw;
    } catch (...) {
      if (!conflict || attempt >= attempts) throw;
    }
    // The transaction that won goes on meanwhile; a pause that differs from
    // one process to the next keeps two losers from meeting again.
    auto spread = std::chrono::steady_clock::now().time_since_epoch().count() % 10;
    std::this_thread::sleep_for(std::chrono::milliseconds(10 * attempt + spread));
  }
}

NamedLock::NamedLock(Db& db, std::string name, int timeoutSeconds) : db_(db), name_(std::move(name)) {
  auto row = db_.QueryRow("SELECT GET_LOCK(?, ?) AS held", {name_, timeoutSeconds});
  held_ = row && !row->IsNull("held") && row->Int("held") == 1;
}

void NamedLock::Release() {
  if (!held_) return;
  held_ = false;
  auto row = db_.QueryRow("SELECT RELEASE_LOCK(?) AS released", {name_});
  // 0: another connection holds it, NULL: nobody does; either way the lock
  // went with this connection's session at some point before.
  if (!row || row->IsNull("released") || row->Int("released") != 1)
    throw std::runtime_error("the database's lock " + text::Quote(name_) + " was no longer held when it was released");
}

NamedLock::~NamedLock() {
  // What the lock guarded may have run without it: said, never dropped.
  try {
    Release();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Warning: releasing the database's lock %s: %s\n", text::Quote(name_).c_str(), e.what());
  }
}

}  // namespace store
