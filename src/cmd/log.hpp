// The `log` commands over explicit sources, for the tests; the commands
// themselves pass the host's.
#pragma once

#include <cstdint>
#include <string>

#include "logs/logs.hpp"

namespace cmd {

// The source named by --source, or the command's refusal.
logs::Source resolveLog(const logs::Sources& where, const std::string& name);

void logList(const logs::Sources& where);
void logTail(const logs::Sources& where, const std::string& source, int64_t lines);
void logSearch(const logs::Sources& where, const std::string& source, const std::string& query, int64_t limit);

}  // namespace cmd
