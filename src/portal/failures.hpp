// What the portal's commands answer alike: a database failure under the
// command's own key with the driver's text, and a time that may be unset.
#pragma once

#include <optional>
#include <string>

#include "core/apperror/app_error.hpp"
#include "core/text/json.hpp"
#include "core/text/text.hpp"
#include "store/store.hpp"

namespace portal {

inline AppError dbFailure(std::string key, const std::exception& e) {
  return AppError("db_error", std::move(key), e.what());
}

// A transaction that could not begin, or whose commit failed (a lock
// conflict that its last run met counts as the commit's).
inline AppError txFailure(const store::DbError& e) {
  const auto* tx = dynamic_cast<const store::TxError*>(&e);
  return dbFailure(tx && !tx->atCommit ? "transaction_failed" : "commit_failed", e);
}

// RFC 3339 in UTC, or null.
inline text::json timeOrNull(const std::optional<store::Time>& t) {
  if (!t) return nullptr;
  return text::RFC3339(*t);
}

}  // namespace portal
