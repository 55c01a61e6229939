#include <CLI/CLI.hpp>

#include "cmd/commands.hpp"
#include "cmd/operators.hpp"

namespace cmd {

namespace {

Action define(CLI::App&) {
  return [] {
    store::Db db = openDatabase();
    std::vector<store::Row> rows;
    try {
      // Neither the hash nor the secret is read: only whether a secret exists.
      rows = db.Query("SELECT id, username, email, state, totp IS NOT NULL, role, tag_scope, created_at"
                      " FROM users ORDER BY created_at, username");
    } catch (const std::exception& e) {
      throw dbError("query_failed", e);
    }
    std::vector<json> items;
    std::string text;
    for (const auto& r : rows) {
      items.push_back(json{{"id", r.Str(0)},
                           {"username", r.Str(1)},
                           {"email", r.Str(2)},
                           {"state", r.Str(3)},
                           {"totp_enabled", r.Bool(4)},
                           {"role", r.Str(5)},
                           {"scope", scopeList(r.Str(6))},
                           {"created_at", timeValue(r.OptTime(7))}});
      if (!text.empty()) text += '\n';
      text += r.Str(1) + "\t" + r.Str(2) + "\t" + r.Str(3);
    }
    PrintSuccess("user", items, text);
  };
}

}  // namespace

extern const Node userList{"list", "List operator accounts (never any password or secret)", define};

}  // namespace cmd
