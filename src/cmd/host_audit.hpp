// The audit row of a host change: written when the database can be opened;
// the change stands and is reported either way.
#pragma once

#include <string_view>

namespace cmd {

// Opens a connection for the row alone. An unreachable database writes no
// row and says nothing; a failed insert warns as `audit` does.
void auditIfReachable(std::string_view action, std::string_view target, std::string_view detail);

}  // namespace cmd
