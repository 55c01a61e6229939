// The API entry: the token check and the child run of a token's command.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "store/store.hpp"

namespace cmd {

// Runs the program's own executable with `args` (standard input empty,
// standard error discarded) and returns what it wrote on standard output.
// Throws only when the own executable cannot be found or started.
// Replaceable, so that the relay can be exercised without a child.
extern std::function<std::string(const std::vector<std::string>& args)> apiRunner;

// Whether `token` may run command.action; returns the token's name and
// records the use. Throws AppError otherwise.
std::string authorizeAPIToken(store::Db& db, std::string_view token, std::string_view command,
                              std::string_view action);

// The whole of `api exec` on one request read from `fd`.
void apiExec(int fd);

}  // namespace cmd
