// What the agent tells the panel about the server at enrolment.
#pragma once

#include <optional>
#include <string>

#include "agent/config.hpp"

namespace agent {

// The whole file, or nullopt when it cannot be read.
std::optional<std::string> readWhole(const std::string& path);

// The whole file with surrounding white space trimmed; empty when it cannot
// be read.
std::string readFile(const std::string& path);

std::string Hostname();
std::string Kernel(const Paths& p);
// PRETTY_NAME of os-release without its quotes; "Linux" when there is none.
std::string OSName(const Paths& p);
// The first of the maker's products whose folder exists, or empty.
std::string Product(const Paths& p);

}  // namespace agent
