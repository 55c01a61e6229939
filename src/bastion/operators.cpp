#include "bastion/operators.hpp"

namespace bastion {

std::vector<std::string> splitComma(std::string_view s) {
  std::vector<std::string> out;
  if (s.empty()) return out;
  std::size_t start = 0;
  while (true) {
    std::size_t comma = s.find(',', start);
    out.emplace_back(s.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

Operator loadOperator(store::Db& db, std::string_view username) {
  auto row = db.QueryRow("SELECT username, role, tag_scope, state, totp FROM users WHERE username = BINARY ?", {username});
  if (!row) throw NotFoundError("no such operator");
  Operator op;
  op.Username = row->Str("username");
  op.Role = row->Str("role");
  op.Scope = splitComma(row->Str("tag_scope"));
  op.Enabled = row->Str("state") == "enable";
  op.TOTPEnabled = !row->IsNull("totp");
  return op;
}

Target loadServer(store::Db& db, std::string_view name) {
  // The 180 seconds are those of the online rule of the fleet; 180 exactly
  // still counts.
  auto row = db.QueryRow(
      "SELECT s.name, s.enrolled_at IS NOT NULL AS enrolled, "
      "s.enrolled_at IS NOT NULL AND s.last_seen_at IS NOT NULL AND s.last_seen_at >= NOW() - INTERVAL 180 SECOND "
      "AS online, s.capabilities, "
      "(SELECT IFNULL(GROUP_CONCAT(t.tag SEPARATOR ','), '') FROM server_tags t WHERE t.server_id = s.id) AS tags "
      "FROM servers s WHERE s.name = BINARY ?",
      {name});
  if (!row) throw NotFoundError("no such server");
  Target t;
  t.Name = row->Str("name");
  t.Enrolled = row->Bool("enrolled");
  t.Online = row->Bool("online");
  t.Caps = splitComma(row->Str("capabilities"));
  t.Tags = splitComma(row->Str("tags"));
  return t;
}

}  // namespace bastion
