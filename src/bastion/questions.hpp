// The questions the bastion daemon asks about logins, keys, codes, access,
// sessions and agents. Each runs as its own one-shot command with its own
// connection; these functions are their logic. Refusals and failures are
// thrown as AppError with the key the daemon passes on.
//
// Two kinds of identity: a panel operator (a row of `users`, a name without
// "-") and an account operator (a row of `account_operators`, named
// account "-" operator; the owner's operator name is the account's own).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "bastion/operators.hpp"
#include "store/store.hpp"

namespace bastion {

// Writes one audit row (the actor and address are those of the run).
using Audit = std::function<void(store::Db&, std::string_view action, std::string_view target, std::string_view detail)>;

// An identity with "-" is an account operator's.
inline bool isAccountIdentity(std::string_view identity) { return identity.find('-') != std::string_view::npos; }

// `resolve`. The shape of the login that needs no database; throws
// "invalid_login".
void checkLoginShape(std::string_view login);

struct Resolution {
  std::string identity;
  std::string server;
  std::string kind;  // "operator" or "account"
};
// The account form when the first part names an account (even if a panel
// operator has the same name), else the panel form. Whether the operator or
// the server exists is left to the later questions.
Resolution resolveLogin(store::Db& db, std::string_view login);

struct KeyHolder {
  std::string username;
  std::string role;
  bool totpEnabled = false;
};
// `lookupKey`: the key must belong to that identity, which must be enabled
// (for an account operator, its account too); sets the key's last use.
KeyHolder lookupKey(store::Db& db, std::string_view fingerprint, std::string_view identity);

// Where the second factor of an identity is kept: the table and the user
// name in it.
struct CodeOwner {
  std::string_view table;  // "users", "accounts" or "account_operators"
  std::string username;
};
CodeOwner codeOwner(std::string_view identity);

// `authorize` for either kind; gives the server's stored name. A database
// that fails while the operator or the server is read is reported as such
// ("db_error"/"query_failed"), never as a refusal: the daemon's re-check
// must be able to tell doubt from a withdrawn right.
std::string authorize(store::Db& db, std::string_view identity, std::string_view server, const Audit& audit,
                      const std::string& recordingsDir);

// A panel operator's access to a server, for `authorize` and `terminal
// token`: the operator ("operator_disabled"/"unknown operator" when there
// is none), the server ("out_of_scope"/"no such server for you"), a
// customer's device refused to staff other than administrators (audited as
// `deniedAction`), then the policy's reason, empty when allowed. A failing
// database is "db_error"/"query_failed".
struct PanelAccess {
  Target target;
  std::string reason;
};
PanelAccess panelAccess(store::Db& db, std::string_view username, std::string_view server,
                        std::string_view deniedAction, const Audit& audit);

// Whether the account operator `identity` may open a shell on `server`.
void accountPrincipalAllowed(store::Db& db, std::string_view identity, std::string_view server, const Audit& audit,
                             const std::string& recordingsDir);

// `sessionStart`, after --via was checked (checkVia): the new session's id.
void checkVia(std::string_view via);
std::string sessionStart(store::Db& db, std::string_view identity, std::string_view server, std::string_view ip,
                         std::string_view via, const Audit& audit, const std::string& recordingsDir);

// `sessionEnd`: closes an open session; an unknown or ended one is left
// alone. The id is checked first (checkSessionID).
void checkSessionID(std::string_view id);
void sessionEnd(store::Db& db, std::string_view id, int64_t bytes, std::string_view reason);

// `agentAuth`: the server that owns the agent token.
std::string agentAuth(store::Db& db, std::string_view token);

// `sweep`: closes every open session ("daemon_restarted"); how many.
int64_t sweep(store::Db& db, const Audit& audit);

}  // namespace bastion
