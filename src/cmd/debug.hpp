// `debug report` over an explicit host, for the tests; the command itself
// looks at this host's fixed install tree.
#pragma once

#include <string>

#include "diagreport/diagreport.hpp"

namespace cmd {

void debugReport(const diagreport::Host& h, bool raw, int lines, const std::string& file);

}  // namespace cmd
