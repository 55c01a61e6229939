#include "cmd/audit_log.hpp"

#include <unistd.h>

#include "cmd/frame.hpp"
#include "core/text/text.hpp"

namespace cmd {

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

void audit(store::Db& db, std::string_view action, std::string_view target, std::string_view detail) {
  auditAs(db, settings().auditActor, action, target, detail);
}

void auditAs(store::Db& db, std::string_view actor, std::string_view action, std::string_view target,
             std::string_view detail) {
  const Settings& s = settings();
  try {
    db.Exec("INSERT INTO audit_log (actor, ip, action, target, detail) VALUES (?, ?, ?, ?, ?)",
            {text::clip(actor, auditActorMax), text::clip(s.auditIP, auditIPMax),
             text::clip(action, auditActionMax), text::clip(target, auditTargetMax),
             text::clip(detail, auditDetailMax)});
  } catch (const std::exception& e) {
    warn(e);
  }
}

void auditStandalone(std::string_view action, std::string_view target, std::string_view detail) {
  try {
    store::Db db = store::Open();
    audit(db, action, target, detail);
  } catch (const std::exception& e) {
    warn(e);
  }
}

}  // namespace cmd
