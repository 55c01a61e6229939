// The check of an API token against the command it asks to run.
#pragma once

#include <string>
#include <string_view>

#include "store/store.hpp"

namespace apitoken {

// Whether `token` may run command.action; returns the token's name and
// records the use. Throws AppError otherwise.
std::string authorize(store::Db& db, std::string_view token, std::string_view command, std::string_view action);

}  // namespace apitoken
