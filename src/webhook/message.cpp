// The texts the senders build: values, GET queries, mail messages.
#include <map>
#include <vector>

#include "core/text/text.hpp"
#include "webhook/senders.hpp"

namespace webhook {

std::string ValueText(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number()) return text::FormatG(v.get<double>());
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_null()) return "<nil>";
  return text::Canonical(v);
}

namespace {

void escape(std::string& out, std::string_view s) {
  static const char hex[] = "0123456789ABCDEF";
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
}

// One line: every carriage return and line feed a blank.
std::string oneLine(std::string t) {
  for (char& c : t)
    if (c == '\r' || c == '\n') c = ' ';
  return t;
}

}  // namespace

std::optional<std::string> getURL(std::string_view url, std::string_view eventType, const json& params) {
  auto u = ParseURL(url);
  if (!u) return std::nullopt;
  std::map<std::string, std::vector<std::string>> values;
  std::string_view q = u->query;
  while (!q.empty()) {
    std::string_view pair = q.substr(0, q.find('&'));
    q = pair.size() < q.size() ? q.substr(pair.size() + 1) : std::string_view();
    // A pair with a malformed escape or a semicolon is dropped, as form
    // parsers do; the rest of the query is kept.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    auto eq = pair.find('=');
    auto k = text::FormUnescape(pair.substr(0, eq));
    auto v = text::FormUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (k && v) values[*k].push_back(*v);
  }
  values["event"] = {std::string(eventType)};
  if (params.is_object())
    for (const auto& [k, v] : params.items()) values[k] = {ValueText(v)};
  std::string out(url.substr(0, url.find_first_of("?#")));
  out += '?';
  bool first = true;
  for (const auto& [k, vs] : values)
    for (const auto& v : vs) {
      if (!first) out += '&';
      first = false;
      escape(out, k);
      out += '=';
      escape(out, v);
    }
  return out;
}

std::string mailMessage(std::string_view to, std::string_view from, std::string_view eventType, const json& params) {
  std::string m;
  m += "To: " + std::string(to) + "\r\n";
  m += "From: " + std::string(from) + "\r\n";
  // The event type comes from the stored payload: a line break in it must
  // not start a header of its own.
  m += "Subject: [tavrion] " + oneLine(std::string(eventType)) + "\r\n";
  m += "Content-Type: text/plain; charset=utf-8\r\n\r\n";
  m += "Event: " + std::string(eventType) + "\n\n";
  if (params.is_object())
    for (const auto& [k, v] : params.items())  // json objects iterate in byte order
      m += k + ": " + oneLine(ValueText(v)) + "\n";
  return m;
}

}  // namespace webhook
