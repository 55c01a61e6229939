#include "broker/request.hpp"

#include "core/text/json.hpp"
#include "core/text/text.hpp"

namespace broker {

bool Decode(const std::string& body, Request& req) {
  text::json j = text::ParseJSON(text::ValidUTF8(body));
  if (j.is_discarded() || !j.is_object()) return false;
  auto text = [&](const char* key, std::string& into) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    into = it->get<std::string>();
    return true;
  };
  if (auto it = j.find("args"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return false;
    for (const auto& a : *it) {
      if (!a.is_string()) return false;
      req.args.push_back(a.get<std::string>());
    }
  }
  return text("stdin", req.stdin) && text("ip", req.ip) && text("actor", req.actor) && text("session", req.session);
}

}  // namespace broker
