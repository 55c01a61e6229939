// Row identifiers: random version-4 UUIDs in their 36-character text form.
#pragma once

#include <string>

namespace secret {

std::string NewUUID();

}  // namespace secret
