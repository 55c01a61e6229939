#include <memory>

#include "cmd/commands.hpp"
#include "cmd/flags.hpp"
#include "cmd/frame.hpp"
#include "store/store.hpp"

namespace cmd {

namespace {

Action defineAuditPrune(FlagSet& flags) {
  auto days = std::make_shared<int64_t>(365);
  flags.option("--days", *days, "keep this many days (minimum 30)");
  return [days] {
    if (*days < 30)
      throw ValidationError("invalid_days",
                            "--days must be at least 30: the journal is not meant to forget recent actions");
    store::Db db = [] {
      try {
        return store::Open();
      } catch (const std::exception& e) {
        throw connectionFailed(e);
      }
    }();
    uint64_t deleted;
    try {
      deleted = db.Exec("DELETE FROM audit_log WHERE at < NOW() - INTERVAL ? DAY", {*days});
    } catch (const std::exception& e) {
      throw AppError("db_error", "delete_failed", e.what());
    }
    PrintSuccess("audit", {json{{"deleted", deleted}}}, std::to_string(deleted) + " entries deleted");
  };
}

}  // namespace

extern const Node auditPrune;
const Node auditPrune{
    "prune", "Delete audit entries older than --days (run daily by cron, so failed-login noise cannot grow the table forever)",
    defineAuditPrune};

}  // namespace cmd
