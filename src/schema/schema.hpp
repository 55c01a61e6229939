// The database schema: the numbered migration files, built into the program.
#pragma once

#include <span>

#include "core/dbmigrate/dbmigrate.hpp"

namespace schema {

// The built-in file set; the migrations are in its folder "migrations".
std::span<const dbmigrate::File> Files();

}  // namespace schema
