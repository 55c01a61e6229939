// Shared by the `user` and `operatorKey` commands: the database of the run,
// the role and scope check, the scope as a list.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "cmd/flags.hpp"
#include "cmd/frame.hpp"
#include "store/store.hpp"

namespace cmd {

// Declares --username with the help text; the value is filled on parsing.
std::shared_ptr<std::string> usernameFlag(FlagSet& flags, const char* help);
// "validation_error"/"username_required" for an empty name.
void requireUsername(const std::string& username);
// One second-factor code from standard input; "validation_error"/"invalid_code"
// unless it is six digits.
std::string readCode();

// The opening of the commands that take an operator's current code: the
// name is required, the code is read from standard input and checked
// against the operator's second factor (with its brake and replay guard).
// `refused` runs on the check's refusal before it goes up. The run's
// connection.
store::Db checkOperatorCode(const std::string& username,
                            const std::function<void(store::Db&)>& refused = nullptr);

// The run's connection; "db_error"/"connection_failed" when it fails.
store::Db openDatabase();

// The scope to store for the role (tags joined by ","), or a validation
// AppError: a role of `Roles`, at most 20 tags of `TagRe`, none for an
// administrator, and no more than the column holds.
std::string parseRoleScope(std::string_view role, std::string_view scope);

// A stored scope as a list: empty for an empty scope.
json scopeList(std::string_view stored);

// A DATETIME as RFC 3339 text, or null.
json timeValue(const std::optional<store::Time>& t);

// A failed statement as "db_error" with the key and the driver's text.
AppError dbError(std::string key, const std::exception& e);

// Every operator's name, state and role, each row locked (with the gaps
// between them) to the end of the caller's transaction: the guards that
// keep someone able to log in as an administrator count operators that no
// other run can delete, demote or add until this one ends. A failed read
// is "db_error"/"query_failed".
struct OperatorRow {
  std::string username, state, role;
  bool enabledAdmin() const { return state == "enable" && role == "admin"; }
};
std::vector<OperatorRow> lockOperators(store::Db& db);

// The named lock that makes one run at a time the writer of a file or of
// live state of another service, waited for up to `seconds`:
// "unavailable"/"busy" with `busy` as the message when another run keeps it,
// "db_error"/"query_failed" when the server cannot be asked.
std::unique_ptr<store::NamedLock> writersLock(store::Db& db, const char* name, int seconds, const char* busy);

// The rows of a query; a failure is the "db_error"/"query_failed" AppError.
std::vector<store::Row> queryRows(store::Db& db, std::string_view sql, const store::Params& params = {});

}  // namespace cmd
