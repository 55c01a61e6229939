#include "apitoken/request.hpp"

#include "core/apperror/app_error.hpp"
#include "core/text/text.hpp"

namespace apitoken {

namespace {

using json = text::json;

// A string member: null and absence leave it empty, another type fails.
bool readString(const json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get_ref<const std::string&>();
  return true;
}

// The broker's flag shape: two hyphens, a name that begins with a letter
// and goes on with letters, digits and hyphens, then "=" and any value.
bool flagShaped(std::string_view a) {
  if (a.size() < 3 || a[0] != '-' || a[1] != '-') return false;
  auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (!letter(a[2])) return false;
  std::size_t i = 3;
  while (i < a.size() && (letter(a[i]) || digit(a[i]) || a[i] == '-')) ++i;
  return i == a.size() || a[i] == '=';
}

}  // namespace

std::optional<apiRequest> readAPIRequest(std::string_view input) {
  try {
    // Bytes that are not UTF-8 can stand only inside strings of a valid
    // record; they read as U+FFFD there.
    json doc = text::ParseJSON(text::ValidUTF8(input));
    if (doc.is_discarded()) return std::nullopt;
    apiRequest req;
    if (doc.is_null()) return req;
    if (!doc.is_object()) return std::nullopt;
    if (!readString(doc, "token", req.token) || !readString(doc, "command", req.command) ||
        !readString(doc, "action", req.action) || !readString(doc, "remote_ip", req.remote_ip))
      return std::nullopt;
    if (auto it = doc.find("args"); it != doc.end() && !it->is_null()) {
      if (!it->is_array()) return std::nullopt;
      for (const json& a : *it) {
        std::string s;
        if (!a.is_null()) {
          if (!a.is_string()) return std::nullopt;
          s = a.get_ref<const std::string&>();
        }
        req.args.push_back(std::move(s));
      }
    }
    // Moved, never copied: a deeply nested payload must not cost a
    // recursive copy.
    if (auto it = doc.find("data"); it != doc.end()) req.data.emplace(std::move(*it));
    return req;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

const std::vector<std::pair<std::string, std::vector<std::string>>>& apiAllowed() {
  static const std::vector<std::pair<std::string, std::vector<std::string>>> table{{"server", {"info"}}};
  return table;
}

bool apiAllows(std::string_view command, std::string_view action) {
  for (const auto& [c, actions] : apiAllowed()) {
    if (c != command) continue;
    for (const std::string& a : actions)
      if (a == action) return true;
  }
  return false;
}

std::vector<std::string> parseAPIScope(std::string_view scope) {
  std::vector<std::string> entries;
  std::size_t start = 0;
  while (start <= scope.size()) {
    std::size_t comma = scope.find(',', start);
    if (comma == std::string_view::npos) comma = scope.size();
    std::string_view piece = text::TrimSpace(scope.substr(start, comma - start));
    start = comma + 1;
    if (piece.empty()) continue;
    auto refuse = [&] { return ValidationError("invalid_scope", "unknown scope entry " + text::Quote(piece)); };
    std::size_t dot = piece.find('.');
    if (dot == std::string_view::npos) throw refuse();
    std::string_view command = piece.substr(0, dot), action = piece.substr(dot + 1);
    const std::vector<std::string>* actions = nullptr;
    for (const auto& [c, as] : apiAllowed())
      if (c == command) actions = &as;
    if (!actions) throw refuse();
    bool known = action == "*";
    for (const std::string& a : *actions) known = known || a == action;
    if (!known) throw refuse();
    entries.emplace_back(piece);
  }
  if (entries.empty())
    throw ValidationError("scope_required", "--scope is required: a token without an explicit scope is never created");
  return entries;
}

void checkAPIArgs(const std::vector<std::string>& args) {
  if (args.size() > maxArgs) throw ValidationError("invalid_args", "too many arguments");
  for (const std::string& a : args) {
    bool bad = a.size() > maxArgBytes || a.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos ||
               a.rfind("--output", 0) == 0 || !flagShaped(a);
    if (bad) throw ValidationError("invalid_args", "arguments must be --flag=value strings");
  }
}

}  // namespace apitoken
