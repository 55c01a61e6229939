#include "bastion/web_messages.hpp"

#include "core/text/json.hpp"

namespace bastion {

namespace {

using json = nlohmann::json;

std::optional<json> object(std::string_view msg) {
  json j = text::ParseJSON(msg);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

// A whole number from 0 to 65535; a missing key reads as 0.
bool size16(const json& o, const char* key, uint16_t& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) {
    out = 0;
    return true;
  }
  // Negative numbers, fractions (1.0 and 1e3 included) and texts are not
  // sizes.
  if (!it->is_number_unsigned() || it->get<uint64_t>() > 65535) return false;
  out = uint16_t(it->get<uint64_t>());
  return true;
}

bool text(const json& o, const char* key, std::string& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

}  // namespace

std::optional<webHello> parseHello(std::string_view msg) {
  auto o = object(msg);
  if (!o) return std::nullopt;
  webHello h;
  if (!text(*o, "token", h.token) || !text(*o, "term", h.term)) return std::nullopt;
  if (!size16(*o, "cols", h.cols) || !size16(*o, "rows", h.rows)) return std::nullopt;
  auto it = o->find("observe");
  if (it != o->end() && !it->is_null()) {
    if (!it->is_boolean()) return std::nullopt;
    h.observe = it->get<bool>();
  }
  return h;
}

bool tokenOK(std::string_view t) {
  if (t.size() < 32 || t.size() > 80) return false;
  for (char c : t)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

std::optional<std::pair<uint16_t, uint16_t>> parseControl(std::string_view msg) {
  auto o = object(msg);
  if (!o) return std::nullopt;
  auto it = o->find("resize");
  if (it == o->end() || !it->is_object()) return std::nullopt;
  uint16_t c, r;
  if (!size16(*it, "cols", c) || !size16(*it, "rows", r)) return std::nullopt;
  return std::make_pair(clampSize(c), clampSize(r));
}

uint16_t clampSize(uint16_t v) {
  if (v == 0) return 24;
  return v > 500 ? 500 : v;
}

std::string sanitizeTerm(std::string_view t) {
  if (t.empty() || t.size() > 40) return "xterm";
  for (char c : t)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
          c == '-'))
      return "xterm";
  return std::string(t);
}

}  // namespace bastion
