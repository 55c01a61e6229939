#include "portal/owned_operator.hpp"

#include "core/apperror/app_error.hpp"
#include "core/patterns/patterns.hpp"
#include "core/secret/secret.hpp"

namespace portal {

std::string ownedOperator(store::Db& db, std::string_view accountId, std::string_view account, std::string_view name) {
  if (name == account) {
    try {
      // INSERT IGNORE: a row made by a run at the same moment, or by an
      // earlier one, is left as it is.
      db.Exec("INSERT IGNORE INTO account_operators (id, account_id, name, username, owner) VALUES (?, ?, ?, ?, 1)",
              {secret::NewUUID(), accountId, name, std::string(account) + "-" + std::string(account)});
    } catch (const std::exception&) {
    }
  }
  AppError missing = NotFound("operator_not_found", "no such operator");
  if (!patterns::Matches(patterns::accountOperatorNameRe(), name)) throw missing;
  try {
    if (auto row = db.QueryRow("SELECT id FROM account_operators WHERE account_id = ? AND name = BINARY ?",
                               {accountId, name}))
      return row->Str(0);
  } catch (const std::exception&) {
  }
  throw missing;
}

}  // namespace portal
