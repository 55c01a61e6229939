#include <array>
#include <memory>

#include "cmd/audit_log.hpp"
#include "cmd/backup.hpp"
#include "cmd/flags.hpp"
#include "cmd/frame.hpp"
#include "cmd/tree.hpp"
#include "store/store.hpp"

namespace cmd {

namespace {

constexpr int maxCount = 365;

json item(const dbbackup::Retention& r) {
  return json{{"daily", r.Daily}, {"weekly", r.Weekly}, {"monthly", r.Monthly}};
}

std::string line(const dbbackup::Retention& r) {
  return "daily=" + std::to_string(r.Daily) + " weekly=" + std::to_string(r.Weekly) +
         " monthly=" + std::to_string(r.Monthly);
}

store::Db open() {
  try {
    return store::Open();
  } catch (const std::exception& e) {
    throw connectionFailed(e);
  }
}

}  // namespace

void backupSettingsGet() {
  auto db = open();
  auto r = retentionFromDB(db).value_or(dbbackup::DefaultRetention);
  PrintSuccess("backup_settings", {item(r)}, line(r));
}

void backupSettingsSet(std::optional<int> daily, std::optional<int> weekly, std::optional<int> monthly) {
  auto db = open();
  dbbackup::Retention r;
  // The counts not given are those stored when this writes: the row is read
  // with a lock to the write, so two changes of different counts both stand.
  try {
    store::InTransaction(db, [&] {
      r = retentionFromDB(db, true).value_or(dbbackup::DefaultRetention);
      if (daily) r.Daily = *daily;
      if (weekly) r.Weekly = *weekly;
      if (monthly) r.Monthly = *monthly;
      for (int c : {r.Daily, r.Weekly, r.Monthly})
        if (c < 0 || c > maxCount)
          throw ValidationError("invalid_retention", "each count must be between 0 and " + std::to_string(maxCount));
      if (r.Daily == 0 && r.Weekly == 0 && r.Monthly == 0)
        throw ValidationError("invalid_retention",
                              "keeping nothing would delete every backup: at least one count must be above 0");
      try {
        db.Exec(
            "INSERT INTO backup_settings (id, daily, weekly, monthly) VALUES (1, ?, ?, ?) "
            "ON DUPLICATE KEY UPDATE daily = VALUES(daily), weekly = VALUES(weekly), monthly = VALUES(monthly)",
            {r.Daily, r.Weekly, r.Monthly});
      } catch (const std::exception& e) {
        throw AppError("db_error", "update_failed", e.what());
      }
    });
  } catch (const store::TxError& e) {
    throw AppError("db_error", "update_failed", e.what());
  }
  audit(db, "backup.settings", "rotation", line(r));
  PrintSuccess("backup_settings", {item(r)}, "rotation saved (applied at the next backup)");
}

namespace {

Action defineBackupSettingsGet(FlagSet&) { return [] { backupSettingsGet(); }; }

Action defineBackupSettingsSet(FlagSet& flags) {
  auto v = std::make_shared<std::array<int, 3>>();
  Flag d = flags.option("--daily", (*v)[0], "days to keep (the newest backup of each)");
  Flag w = flags.option("--weekly", (*v)[1], "weeks to keep");
  Flag m = flags.option("--monthly", (*v)[2], "months to keep");
  return [=] {
    auto given = [&](const Flag& o, int x) { return o.given() ? std::optional<int>(x) : std::nullopt; };
    backupSettingsSet(given(d, (*v)[0]), given(w, (*v)[1]), given(m, (*v)[2]));
  };
}

const Node backupSettingsGetCommand{"get", "Show the rotation", defineBackupSettingsGet};
const Node backupSettingsSetCommand{"set",
                      "Change the rotation: the newest backup of each of the last N days, weeks and months is kept "
                      "(only the flags given change; not all three at 0)",
                      defineBackupSettingsSet};
const Node* const backupSettingsChildren[] = {&backupSettingsGetCommand, &backupSettingsSetCommand};

}  // namespace

extern const Node backupSettingsGroup;
const Node backupSettingsGroup{"settings", "How many database backups are kept: daily, weekly and monthly", nullptr,
                               backupSettingsChildren};

}  // namespace cmd
