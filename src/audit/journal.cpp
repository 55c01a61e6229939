#include "audit/journal.hpp"

#include <unistd.h>

#include "core/text/text.hpp"

namespace audit {

namespace {
void warn(const std::exception& e) {
  std::string line = "warning: could not write the audit log: ";
  line += e.what();
  line += '\n';
  for (std::string_view rest = line; !rest.empty();) {
    ssize_t n = ::write(2, rest.data(), rest.size());
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}
}  // namespace

void record(store::Db& db, const auth::Caller& caller, std::string_view action, std::string_view target,
            std::string_view detail) {
  try {
    db.Exec("INSERT INTO audit_log (actor, ip, action, target, detail) VALUES (?, ?, ?, ?, ?)",
            {text::clip(caller.actor, actorMax), text::clip(caller.ip, ipMax), text::clip(action, actionMax),
             text::clip(target, targetMax), text::clip(detail, detailMax)});
  } catch (const std::exception& e) {
    warn(e);
  }
}

void recordStandalone(const auth::Caller& caller, std::string_view action, std::string_view target,
                      std::string_view detail) {
  try {
    store::Db db = store::Open();
    record(db, caller, action, target, detail);
  } catch (const std::exception& e) {
    warn(e);
  }
}

}  // namespace audit
