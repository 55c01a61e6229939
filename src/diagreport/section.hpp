// Helpers shared by the report's two halves.
#pragma once

#include <string>

#include "diagreport/diagreport.hpp"

namespace diagreport {

// Adds the section with its body's final line feeds removed.
void addSection(Report& r, std::string title, std::string body);
// The whole file; empty when it cannot be read.
std::string readFile(const std::string& path);

}  // namespace diagreport
