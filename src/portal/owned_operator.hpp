// One operator of a customer account, found by name; the account's own
// name stands for the owner operator, made on first use.
#pragma once

#include <string>
#include <string_view>

#include "store/store.hpp"

namespace portal {

// The `id` of the account's operator `name`. When `name` is the account's
// own, the owner operator ("<account>-<account>", owner 1) is made first if
// the account has none. An ill-formed name, no such operator or a failed
// read: "not_found"/"operator_not_found".
std::string ownedOperator(store::Db& db, std::string_view accountId, std::string_view account, std::string_view name);

}  // namespace portal
