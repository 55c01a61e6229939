// Single-use tokens that open the browser terminal, the browser file
// manager or the view of a live session. A token is 48 letters and digits,
// shown once; only its hash is stored. It is spendable once, for 30 seconds
// of the database's clock.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "bastion/questions.hpp"

namespace bastion {

inline constexpr int tokenSeconds = 30;

// Checks a six-digit second-factor code of `username` in `table` (brake and
// replay guard included); throws its refusal.
using CodeCheck = std::function<void(store::Db&, std::string_view table, std::string_view username, std::string_view code)>;

// Checks done before the database is opened.
void checkTokenKind(std::string_view kind);  // "terminal" or "files"
void checkTokenCode(std::string_view code);  // six digits

// A fresh token of `kind` ("terminal" or "files") for the login on the
// server, after every check of the issuer: the rows expired more than an
// hour ago are swept, the new row expires 30 s ahead on the database's clock.
std::string issueToken(store::Db& db, std::string_view username, std::string_view server, std::string_view kind);

// `terminal token`: the code, the operator's right to the server, then a
// token of `kind` for it.
std::string issueTerminalToken(store::Db& db, std::string_view kind, std::string_view username,
                               std::string_view server, std::string_view code, const CodeCheck& check,
                               const Audit& audit);

struct ObserveToken {
  std::string token;
  std::string server;
};
// `terminal observeToken`: the code, an enabled administrator, a live
// terminal session. The session id is checked first (checkObservedSession).
void checkObservedSession(std::string_view id);
ObserveToken issueObserveToken(store::Db& db, std::string_view username, std::string_view session,
                               std::string_view code, const CodeCheck& check, const Audit& audit);

// A refusal of a spend that is the same for every cause.
void checkSpendKind(std::string_view kind);

struct Spent {
  std::string username;
  std::string second;  // the server, or for an observation token the session
};
// `bastion webConsume` (kind "terminal" or "files") and `bastion
// observeConsume`: one guarded update spends the token, so of two runs
// presenting it at once exactly one wins.
Spent consumeWebToken(store::Db& db, std::string_view token, std::string_view kind);
Spent consumeObserveToken(store::Db& db, std::string_view token);

}  // namespace bastion
