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
  auto row = db.QueryRow("SELECT username, role, tag_scope, state, totp FROM users WHERE username = ?", {username});
  if (!row) throw NotFoundError("no such operator");
  Operator op;
  op.Username = row->Str(0);
  op.Role = row->Str(1);
  op.Scope = splitComma(row->Str(2));
  op.Enabled = row->Str(3) == "enable";
  op.TOTPEnabled = !row->IsNull(4);
  return op;
}

Target loadServer(store::Db& db, std::string_view name) {
  // The 180 seconds are those of the online rule of the fleet; 180 exactly
  // still counts.
  auto row = db.QueryRow(
      "SELECT s.name, s.enrolled_at IS NOT NULL, "
      "s.enrolled_at IS NOT NULL AND s.last_seen_at IS NOT NULL AND s.last_seen_at >= NOW() - INTERVAL 180 SECOND, "
      "s.capabilities, "
      "(SELECT IFNULL(GROUP_CONCAT(t.tag SEPARATOR ','), '') FROM server_tags t WHERE t.server_id = s.id) "
      "FROM servers s WHERE s.name = ?",
      {name});
  if (!row) throw NotFoundError("no such server");
  Target t;
  t.Name = row->Str(0);
  t.Enrolled = row->Bool(1);
  t.Online = row->Bool(2);
  t.Caps = splitComma(row->Str(3));
  t.Tags = splitComma(row->Str(4));
  return t;
}

}  // namespace bastion
