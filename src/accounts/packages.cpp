#include "accounts/packages.hpp"

#include <fmt/format.h>

#include "audit/journal.hpp"
#include "core/apperror/app_error.hpp"
#include "core/patterns/patterns.hpp"
#include "core/secret/secret.hpp"
#include "core/text/text.hpp"

namespace accounts {

namespace {

AppError packageNotFound(const std::string& name) {
  return NotFound("package_not_found", "no package named " + text::Quote(name));
}

int64_t accountsIn(store::Db& db, const std::string& name) {
  try {
    return db.QueryRow("SELECT COUNT(*) FROM accounts a JOIN packages p ON p.id = a.package_id WHERE p.name = BINARY ?",
                       {name})
        ->Int(0);
  } catch (const std::exception& e) {
    // A count that cannot be made is no proof that the package is unused.
    throw DbError("query_failed", e);
  }
}

}  // namespace

void checkPackageLimits(const Limits& l) {
  struct {
    const char* flag;
    int64_t value, max;
  } checks[] = {{"max-servers", l.maxServers, maxServersLimit},
                {"disk-mb", l.diskMB, diskMBLimit},
                {"max-operators", l.maxOperators, maxOperatorsLimit}};
  for (const auto& c : checks)
    if (c.value < 0 || c.value > c.max)
      throw ValidationError("invalid_limit", fmt::format("--{} is between 0 and {}", c.flag, c.max));
}

void checkPackageName(const std::string& name) {
  if (name.empty()) throw ValidationError("name_required", "--name is required");
  if (!patterns::Matches(patterns::packageNameRe(), name))
    throw ValidationError("invalid_name", "--name must be 1-50 characters: letters, digits, dash, underscore");
}

Package createPackage(store::Db& db, const auth::Caller& caller, const std::string& name, const Limits& l) {
  Package p{secret::NewUUID(), name, l, std::nullopt, 0};
  try {
    db.Exec("INSERT INTO packages (id, name, max_servers, disk_mb, max_operators) VALUES (?, ?, ?, ?, ?)",
            {p.id, name, l.maxServers, l.diskMB, l.maxOperators});
  } catch (const store::DbError& e) {
    if (store::IsDuplicate(e))
      throw AppError("conflict", "package_already_exists", "the package " + text::Quote(name) + " already exists");
    throw DbError("insert_failed", e);
  } catch (const std::exception& e) {
    throw DbError("insert_failed", e);
  }
  audit::record(db, caller, "package.create", name, "");
  return p;
}

void deletePackage(store::Db& db, const auth::Caller& caller, const std::string& name) {
  auto inUse = [](int64_t n) {
    return AppError("conflict", "package_in_use", fmt::format("{} account(s) are in this package", n));
  };
  if (int64_t n = accountsIn(db, name); n > 0) throw inUse(n);
  uint64_t deleted;
  try {
    deleted = db.Exec(
        "DELETE FROM packages WHERE name = BINARY ? AND NOT EXISTS "
        "(SELECT 1 FROM accounts a WHERE a.package_id = packages.id)",
        {name});
  } catch (const std::exception& e) {
    throw DbError("delete_failed", e);
  }
  if (deleted == 0) {
    // Either there is no such package or an account joined it since the count.
    if (int64_t n = accountsIn(db, name); n > 0) throw inUse(n);
    throw packageNotFound(name);
  }
  audit::record(db, caller, "package.delete", name, "");
}

std::vector<Package> listPackages(store::Db& db) {
  std::vector<Package> out;
  try {
    for (const auto& r : db.Query(
             "SELECT p.id, p.name, p.created_at, p.max_servers, p.disk_mb, p.max_operators,"
             " (SELECT COUNT(*) FROM accounts a WHERE a.package_id = p.id) FROM packages p ORDER BY p.name"))
      out.push_back(Package{r.Str(0), r.Str(1), {r.Int(3), r.Int(4), r.Int(5)}, r.OptTime(2), r.Int(6)});
  } catch (const std::exception& e) {
    throw DbError("query_failed", e);
  }
  return out;
}

Package setPackageLimits(store::Db& db, const auth::Caller& caller, const std::string& name,
                         std::optional<int64_t> maxServers, std::optional<int64_t> diskMB,
                         std::optional<int64_t> maxOperators) {
  Package p;
  // The limits not given are those stored when this writes: the row is read
  // with a lock to the write, so two changes of different limits both stand.
  try {
    store::InTransaction(db, [&] {
      std::optional<store::Row> row;
      try {
        row = db.QueryRow("SELECT id, max_servers, disk_mb, max_operators FROM packages WHERE name = BINARY ? FOR UPDATE",
                          {name});
      } catch (const std::exception& e) {
        throw DbError("query_failed", e);
      }
      if (!row) throw packageNotFound(name);
      p = Package{row->Str(0), name, {row->Int(1), row->Int(2), row->Int(3)}, std::nullopt, 0};
      if (maxServers) p.limits.maxServers = *maxServers;
      if (diskMB) p.limits.diskMB = *diskMB;
      if (maxOperators) p.limits.maxOperators = *maxOperators;
      checkPackageLimits(p.limits);
      try {
        db.Exec("UPDATE packages SET max_servers = ?, disk_mb = ?, max_operators = ? WHERE id = ?",
                {p.limits.maxServers, p.limits.diskMB, p.limits.maxOperators, p.id});
      } catch (const std::exception& e) {
        throw DbError("update_failed", e);
      }
    });
  } catch (const store::TxError& e) {
    throw DbError("update_failed", e);
  }
  audit::record(db, caller, "package.setLimit", name,
                fmt::format("max_servers={} disk_mb={} max_operators={}", p.limits.maxServers, p.limits.diskMB,
                            p.limits.maxOperators));
  return p;
}

}  // namespace accounts
