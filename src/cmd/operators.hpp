// Shared by the `user` and `operatorKey` commands: the database of the run,
// the role and scope check, the scope as a list.
#pragma once

#include <string>
#include <string_view>

#include "cmd/frame.hpp"
#include "store/store.hpp"

namespace cmd {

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

}  // namespace cmd
