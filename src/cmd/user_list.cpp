#include "cmd/commands.hpp"
#include "cmd/operators.hpp"

namespace cmd {

namespace {

Action defineUserList(FlagSet&) {
  return [] {
    store::Db db = openDatabase();
    // Neither the hash nor the secret is read: only whether a secret exists.
    auto rows = queryRows(db,
                          "SELECT id, username, email, state, totp IS NOT NULL AS totp_enabled, role, tag_scope, "
                          "created_at FROM users ORDER BY created_at, username");
    PrintList("user", rows, [](const store::Row& r) {
      return std::pair{json{{"id", r.Str("id")},
                            {"username", r.Str("username")},
                            {"email", r.Str("email")},
                            {"state", r.Str("state")},
                            {"totp_enabled", r.Bool("totp_enabled")},
                            {"role", r.Str("role")},
                            {"scope", scopeList(r.Str("tag_scope"))},
                            {"created_at", timeValue(r.OptTime("created_at"))}},
                       r.Str("username") + "\t" + r.Str("email") + "\t" + r.Str("state")};
    });
  };
}

}  // namespace

extern const Node userList{"list", "List operator accounts (never any password or secret)", defineUserList};

}  // namespace cmd
