// The schema of the current database as text, in the form of
// testdata/final_schema.txt, and the rows of every table.
#pragma once

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "store/store.hpp"
#include "support.hpp"

namespace snapshot {

// "bigint(20) unsigned" -> "BIGINT UNSIGNED", "tinyint(1)" stays a flag,
// "enum('a','b')" keeps its values.
inline std::string normaliseType(const std::string& t) {
  auto cut = t.find_first_of("( ");
  std::string base = t.substr(0, cut), rest = cut == std::string::npos ? "" : t.substr(cut);
  for (auto& c : base) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  static const std::vector<std::string> ints = {"TINYINT", "SMALLINT", "MEDIUMINT", "INT", "BIGINT"};
  if (std::find(ints.begin(), ints.end(), base) != ints.end()) {
    bool unsignedInt = rest.find("unsigned") != std::string::npos;
    bool flag = base == "TINYINT" && rest.rfind("(1)", 0) == 0;
    return base + (flag ? "(1)" : "") + (unsignedInt ? " UNSIGNED" : "");
  }
  return base + rest;
}

inline std::string columnDefault(const std::optional<std::string>& d) {
  if (!d || *d == "NULL") return "";
  if (*d == "current_timestamp()") return " default now";
  return " default " + *d;
}

inline std::string Schema(store::Db& db) {
  std::map<std::string, std::vector<std::string>> head, cols, idx, fks;
  std::map<std::string, std::string> tableCollation;
  for (auto& r : db.Query("SELECT TABLE_NAME, ENGINE, TABLE_COLLATION FROM information_schema.TABLES "
                          "WHERE TABLE_SCHEMA = DATABASE()")) {
    std::string coll = r.Str(2);
    tableCollation[r.Str(0)] = coll;
    head[r.Str(0)].push_back("table " + r.Str(0) + " " + r.Str(1) + " " + coll.substr(0, coll.find('_')));
  }
  for (auto& r : db.Query("SELECT TABLE_NAME, COLUMN_NAME, COLUMN_TYPE, IS_NULLABLE, COLUMN_DEFAULT, EXTRA, "
                          "COLLATION_NAME FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() "
                          "ORDER BY TABLE_NAME, ORDINAL_POSITION")) {
    std::string line = "column " + r.Str(1) + " " + normaliseType(r.Str(2));
    // A collation of its own (the table's comes from the server's defaults).
    if (auto coll = r.OptStr(6); coll && *coll != tableCollation[r.Str(0)]) line += " collate " + *coll;
    line += r.Str(3) == "YES" ? " null" : " no";
    std::string extra = r.Str(5);
    if (extra.find("on update current_timestamp()") != std::string::npos) line += " default now, on update";
    else line += columnDefault(r.OptStr(4));
    if (extra.find("auto_increment") != std::string::npos) line += " auto_increment";
    cols[r.Str(0)].push_back(line);
  }
  std::map<std::pair<std::string, std::string>, std::pair<std::string, std::string>> indexes;
  for (auto& r : db.Query("SELECT TABLE_NAME, INDEX_NAME, NON_UNIQUE, COLUMN_NAME FROM information_schema.STATISTICS "
                          "WHERE TABLE_SCHEMA = DATABASE() ORDER BY TABLE_NAME, INDEX_NAME, SEQ_IN_INDEX")) {
    auto& [kind, columns] = indexes[{r.Str(0), r.Str(1)}];
    kind = r.Str(1) == "PRIMARY" ? "primary" : r.Int(2) ? "index" : "unique";
    columns += (columns.empty() ? "" : ", ") + r.Str(3);
  }
  for (auto& [key, v] : indexes) {
    std::string line = v.first + " " + key.second + " (" + v.second + ")";
    auto& list = idx[key.first];
    if (key.second == "PRIMARY") list.insert(list.begin(), line);
    else list.push_back(line);
  }
  std::map<std::pair<std::string, std::string>, std::vector<std::string>> fk;  // cols, refTable, refCols, rules
  for (auto& r : db.Query(
           "SELECT k.TABLE_NAME, k.CONSTRAINT_NAME, k.COLUMN_NAME, k.REFERENCED_TABLE_NAME, k.REFERENCED_COLUMN_NAME, "
           "rc.DELETE_RULE, rc.UPDATE_RULE FROM information_schema.KEY_COLUMN_USAGE k "
           "JOIN information_schema.REFERENTIAL_CONSTRAINTS rc ON rc.CONSTRAINT_SCHEMA = k.CONSTRAINT_SCHEMA "
           "AND rc.TABLE_NAME = k.TABLE_NAME AND rc.CONSTRAINT_NAME = k.CONSTRAINT_NAME "
           "WHERE k.TABLE_SCHEMA = DATABASE() AND k.REFERENCED_TABLE_NAME IS NOT NULL "
           "ORDER BY k.TABLE_NAME, k.CONSTRAINT_NAME, k.ORDINAL_POSITION")) {
    auto& v = fk[{r.Str(0), r.Str(1)}];
    if (v.empty()) v = {"", r.Str(3), "", r.Str(5), r.Str(6)};
    v[0] += (v[0].empty() ? "" : ", ") + r.Str(2);
    v[2] += (v[2].empty() ? "" : ", ") + r.Str(4);
  }
  for (auto& [key, v] : fk) {
    std::string line = "foreign " + key.second + " (" + v[0] + ") -> " + v[1] + " (" + v[2] + ") on delete " + v[3];
    if (v[4] != "RESTRICT") line += " on update " + v[4];
    fks[key.first].push_back(line);
  }
  std::string out;
  for (auto& [table, h] : head) {
    if (!out.empty()) out += "\n";
    for (auto* section : {&h, &cols[table], &idx[table], &fks[table]})
      for (auto& line : *section) out += line + "\n";
  }
  return out;
}

// The fixture without its comments and blank lines.
inline std::string Fixture(const std::string& rel) {
  std::ifstream in(testing_support::SourceDir() + "/tests/schema/testdata/" + rel);
  std::string line, out;
  bool pendingBlank = false;
  while (std::getline(in, line)) {
    if (line.rfind("#", 0) == 0) continue;
    if (auto hash = line.find("  #"); hash != std::string::npos) line.resize(hash);
    while (!line.empty() && line.back() == ' ') line.pop_back();
    if (line.empty()) {
      pendingBlank = !out.empty();
      continue;
    }
    if (pendingBlank) out += "\n";
    pendingBlank = false;
    out += line + "\n";
  }
  return out;
}

// Every row of every table as text, each table's rows sorted. Table names
// come from the database's own catalogue.
inline std::string Rows(store::Db& db) {
  std::string out;
  for (auto& t : db.Query("SELECT TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() "
                          "ORDER BY TABLE_NAME")) {
    std::vector<std::string> lines;
    for (auto& r : db.Query("SELECT * FROM `" + t.Str(0) + "`")) {
      std::string line;
      for (std::size_t i = 0; i < r.size(); ++i) line += (r.IsNull(i) ? "NULL" : "'" + r.Str(i) + "'") + "|";
      lines.push_back(line);
    }
    std::sort(lines.begin(), lines.end());
    out += t.Str(0) + ":\n";
    for (auto& l : lines) out += "  " + l + "\n";
  }
  return out;
}

}  // namespace snapshot
