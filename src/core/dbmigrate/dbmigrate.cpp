#include "core/dbmigrate/dbmigrate.hpp"

#include <algorithm>
#include <cstdio>
#include <set>

#include "core/text/text.hpp"

namespace dbmigrate {

namespace {

std::string num4(int n) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d", n);
  return buf;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// "^(\d{4})_([a-z0-9_]+)\.sql$": fills version and name when it matches.
bool parseName(std::string_view file, int& version, std::string& name) {
  constexpr std::string_view ext = ".sql";
  if (file.size() < 4 + 1 + 1 + ext.size()) return false;
  if (file.substr(file.size() - ext.size()) != ext) return false;
  for (int i = 0; i < 4; ++i)
    if (!isDigit(file[i])) return false;
  if (file[4] != '_') return false;
  std::string_view rest = file.substr(5, file.size() - 5 - ext.size());
  for (char c : rest)
    if (!((c >= 'a' && c <= 'z') || isDigit(c) || c == '_')) return false;
  version = (file[0] - '0') * 1000 + (file[1] - '0') * 100 + (file[2] - '0') * 10 + (file[3] - '0');
  name = std::string(rest);
  return true;
}

// The lock goes back whatever happens after it was taken, before the
// connection is handed back.
class LockGuard {
 public:
  LockGuard(Conn& db, std::string_view name) : db_(db), name_(name) {}
  ~LockGuard() {
    try {
      db_.Exec("DO RELEASE_LOCK(?)", {name_});
    } catch (...) {
    }
  }
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;

 private:
  Conn& db_;
  std::string name_;
};

constexpr std::string_view createTable =
    "CREATE TABLE IF NOT EXISTS schema_migrations ("
    "version INT NOT NULL PRIMARY KEY, "
    "name VARCHAR(100) NOT NULL, "
    "applied_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP"
    ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4";

}  // namespace

std::vector<Migration> Load(std::span<const File> files, std::string_view folder) {
  std::string prefix(folder);
  if (!prefix.empty() && prefix.back() != '/') prefix += '/';

  // The folder's own files, by name; anything deeper is in a sub-folder.
  std::vector<const File*> entries;
  for (const File& f : files) {
    if (f.Path.substr(0, prefix.size()) != prefix) continue;
    if (f.Path.find('/', prefix.size()) != std::string_view::npos) continue;
    entries.push_back(&f);
  }
  std::sort(entries.begin(), entries.end(), [](const File* a, const File* b) { return a->Path < b->Path; });

  std::vector<Migration> out;
  for (const File* f : entries) {
    std::string_view base = f->Path.substr(prefix.size());
    Migration m;
    if (!parseName(base, m.Version, m.Name))
      throw Error("migration file " + text::Quote(base) +
                  " must be named NNNN_name.sql (lowercase, digits, underscores)");
    m.SQL = std::string(f->Content);
    out.push_back(std::move(m));
  }
  std::stable_sort(out.begin(), out.end(), [](const Migration& a, const Migration& b) { return a.Version < b.Version; });
  for (std::size_t i = 0; i < out.size(); ++i) {
    int want = static_cast<int>(i) + 1;
    if (out[i].Version != want)
      throw Error("migration versions must be contiguous from 0001: expected " + num4(want) + ", found " +
                  num4(out[i].Version) + "_" + out[i].Name);
  }
  return out;
}

std::vector<int> Apply(Conn& db, std::string_view lockName, const std::vector<Migration>& list,
                       std::chrono::seconds lockWait) {
  std::optional<std::string> got;
  try {
    auto col = db.Column("SELECT GET_LOCK(?, ?)", {std::string(lockName), static_cast<int64_t>(lockWait.count())});
    if (!col.empty()) got = col.front();
  } catch (const std::exception& e) {
    throw Error(std::string("taking migration lock: ") + e.what());
  }
  if (!got) throw Error("taking migration lock: the server gave no answer (NULL)");
  std::size_t used = 0;
  long long answer = 0;
  try {
    answer = std::stoll(*got, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  if (used == 0 || used != got->size())
    throw Error("taking migration lock: the answer " + text::Quote(*got) + " is not a number");
  if (answer != 1) throw Error("another migration is running (lock " + text::Quote(lockName) + " busy)");

  LockGuard release(db, lockName);

  try {
    db.Exec(createTable, {});
  } catch (const std::exception& e) {
    throw Error(e.what());
  }

  std::set<int> seen;
  int highest = 0;
  try {
    for (const auto& v : db.Column("SELECT version FROM schema_migrations", {})) {
      int n = v ? std::stoi(*v) : 0;
      seen.insert(n);
      highest = std::max(highest, n);
    }
  } catch (const std::exception& e) {
    throw Error(e.what());
  }

  int known = static_cast<int>(list.size());
  if (known < highest)
    throw Error("database is at migration " + num4(highest) + " but this binary only knows " + num4(known) +
                ": refusing to run an older binary on a newer schema");

  std::vector<int> applied;
  for (const Migration& m : list) {
    if (seen.count(m.Version)) continue;
    try {
      db.ExecScript(m.SQL);
    } catch (const std::exception& e) {
      throw Error("migration " + num4(m.Version) + "_" + m.Name + " failed: " + e.what(), applied);
    }
    try {
      db.Exec("INSERT INTO schema_migrations (version, name) VALUES (?, ?)",
              {static_cast<int64_t>(m.Version), m.Name});
    } catch (const std::exception& e) {
      throw Error("recording migration " + num4(m.Version) + ": " + e.what(), applied);
    }
    applied.push_back(m.Version);
  }
  return applied;
}

}  // namespace dbmigrate
