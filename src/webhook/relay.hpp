// The one SMTP relay through which every e-mail destination is served. Its
// password is stored, since it must be replayed, and never shown.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "core/text/json.hpp"
#include "store/store.hpp"

namespace webhook {

struct RelayInput {
  std::string host;
  int port = 587;
  std::string encryption = "starttls";
  std::string username, fromAddress;
  bool passwordStdin = false, clearPassword = false;
};

// The checks made before the database is opened; throws a validation
// AppError.
void checkRelay(const RelayInput& in);

// Replaces the relay in one transaction. `readPassword` gives the first
// line of standard input; it is called only with --password-stdin and
// without --clear-password.
void setRelay(store::Db& db, const RelayInput& in, const std::function<std::string()>& readPassword);

// The stored relay as shown (no password, only whether one is stored).
std::optional<text::json> getRelay(store::Db& db);

}  // namespace webhook
