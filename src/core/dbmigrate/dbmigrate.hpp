// A generic runner of numbered SQL migration files: finds and checks them
// in a file set, then applies the ones a database has not seen, in number
// order, under a named lock of the server, recording each one.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace dbmigrate {

// One migration file: the number and name of "NNNN_name.sql" and its text,
// which may hold several statements.
struct Migration {
  int Version = 0;
  std::string Name;
  std::string SQL;
};

// A file of a read-only file set, its path relative to the set's root
// ("migrations/0001_initial.sql").
struct File {
  std::string_view Path;
  std::string_view Content;
};

// A failure of Load or Apply. `Applied` holds the versions Apply recorded
// before it failed.
struct Error : std::runtime_error {
  std::vector<int> Applied;
  explicit Error(const std::string& msg, std::vector<int> applied = {})
      : std::runtime_error(msg), Applied(std::move(applied)) {}
};

// The one connection Apply works on. Failures are thrown as exceptions
// whose text is the server's.
class Conn {
 public:
  using Value = std::variant<int64_t, std::string>;
  virtual ~Conn() = default;
  // Runs a statement with bound values and no result rows.
  virtual void Exec(std::string_view sql, const std::vector<Value>& args) = 0;
  // The first column of every row of a query with bound values (nullopt
  // for NULL).
  virtual std::vector<std::optional<std::string>> Column(std::string_view sql,
                                                         const std::vector<Value>& args) = 0;
  // Runs a text of several statements, checking every one of them.
  virtual void ExecScript(std::string_view sql) = 0;
};

// Reads the files directly in `folder` (sub-folders are skipped), checks
// their names and that their numbers run from 1 without a gap, and gives
// them sorted by number.
std::vector<Migration> Load(std::span<const File> files, std::string_view folder);

// Applies the migrations of `list` that `schema_migrations` does not hold,
// under the named lock `lockName` waited for up to `lockWait`. Gives the
// versions applied, in order.
std::vector<int> Apply(Conn& db, std::string_view lockName, const std::vector<Migration>& list,
                       std::chrono::seconds lockWait = std::chrono::seconds(60));

}  // namespace dbmigrate
