// Whether a connection of the test waits for a row lock, from the server's
// own list of transactions: the event a test waits for before it looks at
// what the waiting command has committed so far, or lets it go on.
#pragma once

#include <mysql.h>

#include <optional>
#include <stdexcept>
#include <string>

#include "store/store.hpp"

namespace fleet_test {

inline unsigned long ConnectionID(store::Db& db) {
  return static_cast<unsigned long>(db.QueryRow("SELECT CONNECTION_ID()")->Int(0));
}

// The id of the transaction of connection `thread` while it waits for a
// lock; nothing while it does not. Read with SHOW ENGINE INNODB STATUS (the
// server's information_schema tables of transactions, polled, have brought
// it down here).
inline std::optional<std::string> WaitingTransaction(store::Db& watch, unsigned long thread) {
  MYSQL* h = watch.raw();
  if (mysql_query(h, "SHOW ENGINE INNODB STATUS") != 0) throw std::runtime_error(mysql_error(h));
  MYSQL_RES* res = mysql_store_result(h);
  if (!res) throw std::runtime_error(mysql_error(h));
  MYSQL_ROW row = mysql_fetch_row(res);
  std::string status = row && row[2] ? row[2] : "";
  mysql_free_result(res);
  // "---TRANSACTION <id>, ACTIVE ...", a line "LOCK WAIT ..." while it
  // waits, and "... thread id <n>, ...".
  const std::string mark = "---TRANSACTION ", self = "thread id " + std::to_string(thread) + ",";
  for (std::size_t at = status.find(mark); at != std::string::npos;) {
    std::size_t next = status.find(mark, at + 1);
    std::string trx = status.substr(at, (next == std::string::npos ? status.size() : next) - at);
    if (trx.find("\nLOCK WAIT ") != std::string::npos && trx.find(self) != std::string::npos)
      return trx.substr(mark.size(), trx.find(',') - mark.size());
    at = next;
  }
  return std::nullopt;
}

}  // namespace fleet_test
