// Who logs in and where to: the two records the shell access policy reads,
// loaded from the database.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "store/store.hpp"

namespace bastion {

struct Operator {
  std::string Username;
  std::string Role;
  std::vector<std::string> Scope;  // tag names; empty: no restriction
  bool Enabled = false;
  bool TOTPEnabled = false;  // a second factor is enrolled
};

struct Target {
  std::string Name;
  bool Enrolled = false;
  bool Online = false;  // last report at most 180 s old
  std::vector<std::string> Caps;
  std::vector<std::string> Tags;
};

// No row of that name. A failing query is thrown as store::DbError instead,
// so that a caller can tell "does not exist" from "could not be asked".
struct NotFoundError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A panel operator (a row of `users`) by user name.
Operator loadOperator(store::Db& db, std::string_view username);

// A server by its stored name, with its tags; online by the database's clock.
Target loadServer(store::Db& db, std::string_view name);

// A comma-joined column as a list; an empty text gives an empty list.
std::vector<std::string> splitComma(std::string_view s);

}  // namespace bastion
