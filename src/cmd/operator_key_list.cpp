#include <memory>

#include "cmd/commands.hpp"
#include "cmd/operators.hpp"

namespace cmd {

namespace {

// The keys of one operator, or of all with `all`, oldest first; the public
// key line itself is never shown.
void listKeys(const std::string* username) {
  store::Db db = openDatabase();
  std::vector<store::Row> rows;
  const char* select =
      "SELECT k.id, u.username, k.name, k.fingerprint, k.created_at, k.last_used_at"
      " FROM operator_keys k JOIN users u ON u.id = k.user_id";
  try {
    if (username)
      rows = db.Query(std::string(select) + " WHERE u.username = BINARY ? ORDER BY k.created_at, k.id", {*username});
    else
      rows = db.Query(std::string(select) + " ORDER BY k.created_at, k.id");
  } catch (const std::exception& e) {
    throw dbError("query_failed", e);
  }
  std::vector<json> items;
  std::string text;
  for (const auto& r : rows) {
    json item{{"id", r.Str("id")},
              {"name", r.Str("name")},
              {"fingerprint", r.Str("fingerprint")},
              {"created_at", timeValue(r.OptTime("created_at"))},
              {"last_used_at", timeValue(r.OptTime("last_used_at"))}};
    if (!text.empty()) text += '\n';
    if (!username) {
      item["username"] = r.Str("username");
      text += r.Str("username") + "\t";
    }
    text += r.Str("name") + "\t" + r.Str("fingerprint");
    items.push_back(std::move(item));
  }
  PrintSuccess("operator_key", items, text);
}

Action defineOperatorKeyList(FlagSet& flags) {
  auto username = usernameFlag(flags, "operator");
  return [=] { listKeys(username.get()); };
}

Action defineListAll(FlagSet&) {
  return [] { listKeys(nullptr); };
}

}  // namespace

extern const Node operatorKeyList{"list", "The keys of an operator", defineOperatorKeyList, {}, false, ownAccount};
extern const Node operatorKeyListAll{"listAll", "Every operator's keys, with their age and last use", defineListAll};

}  // namespace cmd
