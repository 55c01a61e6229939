#include <re2/re2.h>

#include <algorithm>

#include "core/diag/diag.hpp"

namespace diag {

namespace {

using re2::StringPiece;

const RE2& compiled(const std::string& pattern) {
  // Every byte is a character: logs and program outputs need not be UTF-8,
  // and a byte that is no UTF-8 would end a match (a value, the rest of a
  // header line) where it stands, keeping what follows it.
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  // Leaked on purpose: the patterns live as long as the process.
  auto* re = new RE2(pattern, o);
  return *re;
}

using Groups = std::vector<StringPiece>;

std::string str(const StringPiece& p) { return p.data() ? std::string(p.data(), p.size()) : std::string(); }

// The quote that closes a quoted value, or nothing.
std::string closingQuote(std::string_view value) {
  char q = value.empty() ? 0 : value[0];
  bool closed = (q == '"' || q == '\'') && value.size() > 1 && value.back() == q;
  return closed ? std::string(1, q) : std::string();
}

// A removed value keeps its quotes around the mark.
std::string mark(std::string_view value) {
  char q = value.empty() ? 0 : value[0];
  if (q != '"' && q != '\'') return "[REDACTED]";
  return std::string(1, q) + "[REDACTED]" + closingQuote(value);
}

// The label of a private key's BEGIN and END lines, PEM or PGP armour.
const char* const keyLabel = "[A-Z ]*PRIVATE KEY[A-Z ]*-----";

struct Rule {
  const RE2& re;
  // What a match becomes, made of its groups. Without it, the match's
  // value (group 2) is marked, and a value on a later line than its name
  // is searched again: it may have taken the next setting's name for itself
  // (a prompt's "password:", then "'password' => 'x'" on the next line).
  std::string (*make)(const Groups& g);
};

std::string redactedKey(const Groups&) { return "[REDACTED PRIVATE KEY]"; }

// The secrets, removed in this order whether identifiers are masked or not:
// each rule works on what the rules before it left. A rule whose match may
// run across lines comes after the rules whose secrets it could part from
// their names.
const std::vector<Rule>& secretRules() {
  // A value as a setting or an option takes it: to its closing quote when
  // it is quoted (to the end of the line when the quote is never closed),
  // else to the next blank, whatever else it holds.
  const std::string values = R"re("[^"\n]*"?|'[^'\n]*'?|[^\s"']\S*)re", value = "(" + values + ")";
  const std::string key = keyLabel;
  // Never destroyed, as the patterns it holds.
  static const std::vector<Rule>& rules = *new std::vector<Rule>{
      // A private key, PEM or PGP armour, from its BEGIN line to its END
      // line, or to the end of the text when the END line is missing.
      {compiled("(?s)-----BEGIN " + key + ".*?(?:-----END " + key + "|\\z)"), redactedKey},
      // The end of a key whose BEGIN line is not in the text (a log's tail
      // that starts inside the key): its END line and the run of lines of
      // base64 (blank ones too) right above it. A line with anything else on
      // it ends the run, so the log's lines above the key stay.
      {compiled("(?m)(?:^[ \\t]*[A-Za-z0-9+/=]*[ \\t\\r]*\\n)*[ \\t]*-----END " + key), redactedKey},
      // A URL's password: from the colon after the user to the last "@"
      // before a blank, whatever it holds ("@", ":", "/", "?", "#"); the user
      // may hold "@", and the slashes may be escaped as JSON writes them
      // (https:\/\/). Digits that a "/" follows are a port, not a password
      // (https://host:8443/a@b).
      {compiled(R"((?i)([a-z][a-z0-9+.-]*:(?:\\?/){2}[^/\s:?#]+:)(?:[^\s\d]\S*|\d+(?:[^\s\d/]\S*)?|\d{6,}/\S*)@)"),
       [](const Groups& g) { return str(g[1]) + "[REDACTED]@"; }},
      // The password of a command line's "-u user:password" (curl's
      // options); the user stays, as in a URL.
      {compiled(R"((\s(?:-[uU][ \t]*|--(?:proxy-)?user(?:[ \t]+|=))))" + value),
       [](const Groups& g) {
         std::string v = str(g[2]);
         std::size_t colon = v.find(':');
         if (colon == std::string::npos) return str(g[0]);
         return str(g[1]) + v.substr(0, colon + 1) + "[REDACTED]" + closingQuote(v);
       }},
      // A command line's password: "-p" and the value joined to it (mysql's
      // -psecret), or sshpass's -p with or without a blank.
      {compiled(R"((\bsshpass\b[^\n]*?\s-p[ \t]*|\s-p))" + value),
       [](const Groups& g) { return str(g[1]) + mark(g[2]); }},
      // A setting whose name is a secret's: the name with any prefix
      // (AWS_SECRET_ACCESS_KEY) and suffix (secret_key, SECRET_KEY_BASE,
      // secretKey), in quotes or as the key of PHP's print_r, var_dump and
      // var_export ('password' => 'x', ["password"]=> string(1) "x",
      // [password:protected] => x), then its sign and its value, across line
      // breaks. The value may begin with an authorization scheme's word
      // (token: Bearer x).
      {compiled(R"re((?i)((?:pass(?:word|wd|phrase)?|pwd|secret|token|api[_-]?key|authorization|cookie|signature|)re"
                R"re(credentials?|private[_-]?key)(?:[_-][a-z0-9]+|(?-i:[A-Z][a-z0-9]+))*)re"
                R"re((?:["']?(?:(?::"?[\w\\]+"?)?:(?:protected|private))?\]|["'])?)re"
                R"re(\s*(?:=>|:=|[=:])\s*(?:string\(\d+\)\s*)?)((?:(?:bearer|basic)\s+)?(?:)re" + values + "))"),
       nullptr},
      // An authorization or cookie header: the rest of its line. After the
      // settings, whose names it would take for its value when it stands on
      // the line before them.
      {compiled(R"((?i)((?:proxy-)?authorization|set-cookie|cookie)(\s*[:=]\s*).*)"),
       [](const Groups& g) { return str(g[1]) + str(g[2]) + "[REDACTED]"; }},
      // The credentials after an authorization scheme's word.
      {compiled(R"((?i)(bearer|basic)\s+[A-Za-z0-9._~+/=-]{8,})"),
       [](const Groups& g) { return str(g[1]) + " [REDACTED]"; }},
  };
  return rules;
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

// Every value (group 2) of `re` in `text` marked. After a value on a later
// line than its name the search goes on from the value's start (it goes on
// from the match's end otherwise, so that a long value is read once);
// values that overlap are marked as one.
std::string removeValues(const std::string& text, const RE2& re) {
  StringPiece all(text), g[3];
  std::string out;
  std::size_t kept = 0, from = 0, end = 0, pos = 0;  // [from, end): the value being gathered
  auto flush = [&] {
    out.append(text, kept, from - kept);
    out += mark(std::string_view(text).substr(from, end - from));
    kept = end;
  };
  bool gathering = false;
  while (pos < text.size() && re.Match(all, pos, text.size(), RE2::UNANCHORED, g, 3)) {
    std::size_t start = static_cast<std::size_t>(g[2].data() - text.data());
    if (gathering && start <= end) {
      end = std::max(end, start + g[2].size());
    } else {
      if (gathering) flush();
      from = start;
      end = start + g[2].size();
      gathering = true;
    }
    bool below = std::string_view(g[1]).find_first_of("\n\r") != std::string_view::npos;
    pos = below ? start : start + g[2].size();
  }
  if (gathering) flush();
  out.append(text, kept, std::string::npos);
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

std::string RemoveSecrets(std::string_view in, bool startsInside) {
  std::string t(in);
  if (startsInside) {
    // The first key line is an END line: the text began inside that key.
    static const RE2& keyLine = compiled(std::string("-----(BEGIN|END) ") + keyLabel);
    StringPiece all(t), line[2];
    if (keyLine.Match(all, 0, t.size(), RE2::UNANCHORED, line, 2) && line[1] == "END") {
      std::size_t end = static_cast<std::size_t>(line[0].data() - t.data()) + line[0].size();
      t.replace(0, end, "[REDACTED PRIVATE KEY]");
    }
  }
  for (const Rule& r : secretRules()) t = r.make ? replaceEach(t, r.re, r.make) : removeValues(t, r.re);
  return t;
}

std::string Scrubber::Apply(std::string_view in) {
  std::string t = RemoveSecrets(in);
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
