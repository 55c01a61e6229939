// The HTTP API request that the API front hands to `api exec`, the commands
// an API token can ever reach, and the scope syntax of the tokens.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/text/json.hpp"

namespace apitoken {

struct apiRequest {
  std::string token;
  std::string command;
  std::string action;
  std::vector<std::string> args;
  std::string remote_ip;
  // The agents' payload as sent; nullopt when the request had none.
  std::optional<text::json> data;
};

// Every record is at most this long; a token request's arguments are held
// to the two limits after it.
inline constexpr std::size_t maxRequestBytes = 65536;
inline constexpr std::size_t maxArgs = 20;
inline constexpr std::size_t maxArgBytes = 1024;

// Parses one request; nullopt when it is not valid JSON of that shape (also
// when text follows the object). Never throws.
std::optional<apiRequest> readAPIRequest(std::string_view input);

// The commands and actions an API token can ever reach, in table order.
const std::vector<std::pair<std::string, std::vector<std::string>>>& apiAllowed();
bool apiAllows(std::string_view command, std::string_view action);

// The entries of a scope text; throws AppError "invalid_scope" or
// "scope_required".
std::vector<std::string> parseAPIScope(std::string_view scope);

// Throws AppError "invalid_args" when the arguments of a token request
// break a rule.
void checkAPIArgs(const std::vector<std::string>& args);

}  // namespace apitoken
