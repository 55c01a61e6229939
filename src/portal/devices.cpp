#include "portal/devices.hpp"

#include <fmt/format.h>

#include "audit/journal.hpp"
#include "core/apperror/app_error.hpp"
#include "portal/failures.hpp"
#include "core/patterns/patterns.hpp"
#include "fleet/rules.hpp"
#include "fleet/servers.hpp"

namespace portal {

namespace {

bool validDevice(std::string_view device) { return patterns::Matches(fleet::DeviceNameRe(), device); }

}  // namespace

void deviceAdd(const Connect& connect, const auth::Caller& caller, std::string_view token, std::string_view device,
               const Locked& locked, const std::function<void(const Declared&)>& answer) {
  if (!validDevice(device))
    throw ValidationError("invalid_device_name", "--device must be 2-30 lowercase letters, digits or inner hyphens");
  store::Db db = portalOpen(connect);
  Session s = portalSession(db, token);
  locked(s.accountId, [&] {
    std::optional<store::Row> row;
    try {
      row = db.QueryRow(
          "SELECT a.role, COALESCE(p.max_servers, 0) FROM accounts a LEFT JOIN packages p ON p.id = a.package_id"
          " WHERE a.id = ?",
          {s.accountId});
    } catch (const std::exception& e) {
      throw dbFailure("query_failed", e);
    }
    if (!row) throw AppError("db_error", "query_failed", "the account is gone");
    if (row->Str(0) != "manager") refuseRole(db, caller, s, "deviceAdd", std::string(device) + ": role");
    int64_t limit = row->Int(1), devices;
    try {
      devices = db.QueryRow("SELECT COUNT(*) FROM servers WHERE account_id = ?", {s.accountId})->Int(0);
    } catch (const std::exception& e) {
      throw dbFailure("query_failed", e);
    }
    if (limit >= 1 && devices >= limit)
      throw AppError("permission_denied", "device_limit_reached", fmt::format("your package allows {} device(s)", limit));
    Declared d{deviceServerName(s.username, device), std::string(device), fleet::newEnrolCode()};
    try {
      store::InTransaction(db, [&] {
        std::string id;
        try {
          id = fleet::insertServer(db, d.name, d.code, store::Now(), s.accountId);
        } catch (const store::DbError& e) {
          if (store::IsDuplicate(e))
            throw AppError("conflict", "device_already_exists", "you already have a device with this name");
          throw dbFailure("insert_failed", e);
        }
        try {
          db.Exec("INSERT INTO account_servers (account_id, server_id) VALUES (?, ?)", {s.accountId, id});
        } catch (const std::exception& e) {
          throw dbFailure("insert_failed", e);
        }
      });
    } catch (const store::DbError& e) {
      throw txFailure(e);
    }
    audit::record(db, caller, "portal.deviceAdd", d.name, "");
    answer(d);
  });
}

void deviceDelete(const Connect& connect, const auth::Caller& caller, std::string_view token, std::string_view device) {
  if (!validDevice(device)) throw ValidationError("invalid_device_name", "invalid device name");
  store::Db db = portalOpen(connect);
  Session s = portalSession(db, token);
  requireManager(db, caller, s, "deviceDelete", std::string(device) + ": role");
  std::string name = deviceServerName(s.username, device);
  uint64_t deleted;
  try {
    deleted = db.Exec("DELETE FROM servers WHERE name = BINARY ? AND account_id = ?", {name, s.accountId});
  } catch (const std::exception& e) {
    throw dbFailure("delete_failed", e);
  }
  if (deleted == 0) throw NotFound("device_not_found", "no such device");
  audit::record(db, caller, "portal.deviceDelete", name, "");
}

panelhost::Fingerprints enrolInfo(const Connect& connect, std::string_view token, const std::string& certPath) {
  store::Db db = portalOpen(connect);
  portalSession(db, token);
  return panelhost::panelTLSFingerprints(certPath);
}

}  // namespace portal
