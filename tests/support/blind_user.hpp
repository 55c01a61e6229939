// A database user of the test program's own that may do everything in the
// test database but read the columns it is kept from: a statement that
// reads one of them is refused by the server, and every other statement of
// the same run works as before. So a test makes exactly one read of a
// command fail, where a trigger cannot reach (a SELECT fires none).
#pragma once

#include <unistd.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "store/store.hpp"

namespace testing_support {

class BlindUser {
 public:
  // `hidden`: for each table named, the columns this user may not read.
  // The grants are taken over the tables that `db`'s database holds now.
  BlindUser(store::Db& db, const std::map<std::string, std::set<std::string>>& hidden)
      : db_(db), name_("tavrion_blind_" + std::to_string(::getpid())) {
    std::random_device rd;
    const char* digits = "abcdefghijklmnopqrstuvwxyz0123456789";
    for (int i = 0; i < 24; ++i) pass_ += digits[rd() % 36];
    // Names and the password are this class's own letters and digits; the
    // server takes no placeholders in these statements.
    std::string dbName = db_.QueryRow("SELECT DATABASE()")->Str(0);
    db_.Simple("DROP USER IF EXISTS " + account());
    db_.Simple("CREATE USER " + account() + " IDENTIFIED BY '" + pass_ + "'");
    for (const auto& t : db_.Query("SELECT TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA = ?", {dbName})) {
      std::string table = t.Str(0), on = " ON `" + dbName + "`.`" + table + "` TO " + account();
      auto h = hidden.find(table);
      if (h == hidden.end()) {
        db_.Simple("GRANT ALL PRIVILEGES" + on);
        continue;
      }
      std::string readable;
      for (const auto& c : db_.Query("SELECT COLUMN_NAME FROM information_schema.COLUMNS"
                                     " WHERE TABLE_SCHEMA = ? AND TABLE_NAME = ? ORDER BY ORDINAL_POSITION",
                                     {dbName, table}))
        if (!h->second.count(c.Str(0))) readable += (readable.empty() ? "`" : ", `") + c.Str(0) + "`";
      db_.Simple("GRANT INSERT, UPDATE, DELETE" + on);
      if (!readable.empty()) db_.Simple("GRANT SELECT (" + readable + ")" + on);
    }
  }
  ~BlindUser() {
    try {
      db_.Simple("DROP USER IF EXISTS " + account());
    } catch (...) {
    }
  }
  BlindUser(const BlindUser&) = delete;
  BlindUser& operator=(const BlindUser&) = delete;

  // What a run of the program is given to connect as this user.
  std::vector<std::string> env() const { return {"TAVRION_DB_USER=" + name_, "TAVRION_DB_PASS=" + pass_}; }
  // A connection as this user, for the packages' connection seams.
  store::Db open() const {
    config::Config c = config::Load();
    c.DBUser = name_;
    c.DBPass = pass_;
    return store::Db::Connect(c);
  }

 private:
  std::string account() const { return "'" + name_ + "'@'%'"; }

  store::Db& db_;
  std::string name_, pass_;
};

}  // namespace testing_support
