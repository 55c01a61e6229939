// STOPGAP: stands in for the audit journal until it lands on this branch;
// delete this file when it does.
#include <unistd.h>

#include "cmd/audit_log.hpp"
#include "cmd/frame.hpp"
#include "core/text/text.hpp"

namespace cmd {

void audit(store::Db& db, std::string_view action, std::string_view target, std::string_view detail) {
  const Settings& s = settings();
  try {
    db.Exec("INSERT INTO audit_log (actor, ip, action, target, detail) VALUES (?, ?, ?, ?, ?)",
            {text::clip(s.auditActor, auditActorMax), text::clip(s.auditIP, auditIPMax),
             text::clip(action, auditActionMax), text::clip(target, auditTargetMax),
             text::clip(detail, auditDetailMax)});
  } catch (const std::exception& e) {
    std::string line = std::string("warning: could not write the audit log: ") + e.what() + "\n";
    (void)!::write(2, line.data(), line.size());
  }
}

}  // namespace cmd
