#include <re2/re2.h>

#include <algorithm>

#include "core/diag/diag.hpp"

namespace diag {

namespace {

using re2::StringPiece;

const RE2& compiled(const char* pattern) {
  // Every byte is a character: logs and program outputs need not be UTF-8,
  // and a byte that is no UTF-8 would end a match (a value, the rest of a
  // header line) where it stands, keeping what follows it.
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  // Leaked on purpose: the patterns live as long as the process.
  auto* re = new RE2(pattern, o);
  return *re;
}

const RE2& privateKeyRe() {
  static const RE2& re = compiled(R"((?s)-----BEGIN [A-Z ]*PRIVATE KEY-----.*?(?:-----END [A-Z ]*PRIVATE KEY-----|\z))");
  return re;
}
const RE2& headerRe() {
  static const RE2& re = compiled(R"((?i)((?:proxy-)?authorization|set-cookie|cookie)(\s*[:=]\s*).*)");
  return re;
}
// A setting's value is everything up to its closing quote when it is
// quoted (to the end of the line when the quote is never closed), else
// everything up to the next blank: a value may hold any other character. The
// value starts on the setting's own line.
const RE2& secretKVRe() {
  static const RE2& re = compiled(
      R"re((?i)((?:pass(?:word|wd|phrase)?|pwd|secret|token|api[_-]?key|authorization|cookie|signature|credentials?|private[_-]?key)["']?[ \t]*[=:][ \t]*)("[^"\n]*"?|'[^'\n]*'?|[^\s"']\S*))re");
  return re;
}
const RE2& bearerRe() {
  static const RE2& re = compiled(R"((?i)(bearer|basic)\s+[A-Za-z0-9._~+/=-]{8,})");
  return re;
}
// The user information runs to the last "@" before the host: a password may
// hold "@" and ":", and a user name "@".
const RE2& urlCredsRe() {
  static const RE2& re = compiled(R"((?i)([a-z][a-z0-9+.-]*://[^/\s:?#]+:)[^\s/?#]+@)");
  return re;
}
const RE2& mysqlPassRe() {
  static const RE2& re = compiled(R"((\s-p)\S+)");
  return re;
}
const RE2& journalHostRe() {
  static const RE2& re = compiled(
      R"((?m)^(\d{4}-\d{2}-\d{2}T\S+ |[A-Z][a-z]{2} +\d+ \d{2}:\d{2}:\d{2} )([A-Za-z0-9][A-Za-z0-9._-]*)( \(?[A-Za-z0-9_.@-]+\)?(?:\[\d+\])?:))");
  return re;
}
const RE2& emailRe() {
  static const RE2& re = compiled(R"([A-Za-z0-9._%+-]+@[A-Za-z0-9-]+(?:\.[A-Za-z0-9-]+)+)");
  return re;
}
const RE2& ipv4Re() {
  static const RE2& re = compiled(R"(\b(?:\d{1,3}\.){3}\d{1,3}\b)");
  return re;
}
const RE2& ipv6Re() {
  static const RE2& re = compiled(
      R"((?i)\b(?:[0-9a-f]{0,4}:){1,6}:[0-9a-f:]*[0-9a-f]\b|\b(?:[0-9a-f]{1,4}:){7}[0-9a-f]{1,4}\b)");
  return re;
}
const RE2& longTokenRe() {
  static const RE2& re = compiled(R"([A-Za-z0-9+_=-]{32,})");
  return re;
}

std::string str(const StringPiece& p) { return p.data() ? std::string(p.data(), p.size()) : std::string(); }

// Every match of `re` in `text` replaced by what `f` makes of its groups.
template <class F>
std::string replaceEach(const std::string& text, const RE2& re, F f) {
  int n = re.NumberOfCapturingGroups() + 1;
  std::vector<StringPiece> g(static_cast<std::size_t>(n));
  std::string out;
  std::size_t pos = 0;
  StringPiece all(text);
  while (pos <= text.size() &&
         re.Match(all, pos, text.size(), RE2::UNANCHORED, g.data(), n)) {
    std::size_t start = static_cast<std::size_t>(g[0].data() - text.data());
    out.append(text, pos, start - pos);
    out += f(g);
    std::size_t end = start + g[0].size();
    if (g[0].empty()) {
      if (end < text.size()) out.push_back(text[end]);
      pos = end + 1;
    } else {
      pos = end;
    }
  }
  if (pos < text.size()) out.append(text, pos, std::string::npos);
  return out;
}

bool keepIPv4(const std::string& ip) {
  if (ip.rfind("127.", 0) == 0 || ip == "0.0.0.0") return true;
  std::size_t start = 0;
  while (start <= ip.size()) {
    std::size_t dot = ip.find('.', start);
    std::string part = ip.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (!part.empty() && std::stoi(part) >= 256) return true;
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return false;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::string replaceAllPlain(const std::string& text, const std::string& what, const std::string& with) {
  std::string out;
  std::size_t pos = 0;
  while (true) {
    std::size_t at = text.find(what, pos);
    if (at == std::string::npos) break;
    out.append(text, pos, at - pos);
    out += with;
    pos = at + what.size();
  }
  out.append(text, pos, std::string::npos);
  return out;
}

}  // namespace

void Scrubber::Add(std::string_view kind, const std::vector<std::string>& values) {
  for (const auto& v : values) {
    std::string_view t = v;
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
    if (t.size() >= 3) known_.push_back({std::string(t), std::string(kind)});
  }
}

std::string Scrubber::alias(const std::string& kind, const std::string& value) {
  std::string key = kind + std::string(1, '\0') + value;
  auto it = aliases_.find(key);
  if (it != aliases_.end()) return it->second;
  std::string a = kind + "#" + std::to_string(++counter_[kind]);
  aliases_[key] = a;
  return a;
}

std::string Scrubber::Apply(std::string_view in) {
  std::string t(in);
  t = replaceEach(t, privateKeyRe(), [](auto&) { return std::string("[REDACTED PRIVATE KEY]"); });
  t = replaceEach(t, headerRe(), [](auto& g) { return str(g[1]) + str(g[2]) + "[REDACTED]"; });
  t = replaceEach(t, urlCredsRe(), [](auto& g) { return str(g[1]) + "[REDACTED]@"; });
  t = replaceEach(t, secretKVRe(), [](auto& g) {
    // A quoted value keeps its quotes around the mark.
    std::string value = str(g[2]);
    char q = value[0];
    if (q != '"' && q != '\'') return str(g[1]) + "[REDACTED]";
    bool closed = value.size() > 1 && value.back() == q;
    return str(g[1]) + q + "[REDACTED]" + (closed ? std::string(1, q) : std::string());
  });
  t = replaceEach(t, bearerRe(), [](auto& g) { return str(g[1]) + " [REDACTED]"; });
  t = replaceEach(t, mysqlPassRe(), [](auto& g) { return str(g[1]) + "[REDACTED]"; });
  if (Mask) {
    auto order = known_;
    std::stable_sort(order.begin(), order.end(),
                     [](const Known& a, const Known& b) { return a.value.size() > b.value.size(); });
    for (const auto& k : order)
      if (t.find(k.value) != std::string::npos) t = replaceAllPlain(t, k.value, alias(k.kind, k.value));
    t = replaceEach(t, journalHostRe(), [&](auto& g) { return str(g[1]) + alias("HOST", str(g[2])) + str(g[3]); });
    t = replaceEach(t, emailRe(), [&](auto& g) { return alias("EMAIL", lower(str(g[0]))); });
    t = replaceEach(t, ipv4Re(), [&](auto& g) {
      std::string ip = str(g[0]);
      return keepIPv4(ip) ? ip : alias("IP", ip);
    });
    t = replaceEach(t, ipv6Re(), [&](auto& g) {
      std::string ip = str(g[0]);
      return ip == "::1" || ip == "::" ? ip : alias("IPV6", lower(ip));
    });
  }
  t = replaceEach(t, longTokenRe(), [](auto& g) {
    std::string s = str(g[0]);
    return std::any_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }) ? std::string("[TOKEN]") : s;
  });
  return t;
}

}  // namespace diag
