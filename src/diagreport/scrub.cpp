#include <re2/re2.h>

#include <algorithm>
#include <stdexcept>

#include "diagreport/diag.hpp"

namespace diag {

namespace {

using re2::StringPiece;

const RE2& compiled(const std::string& pattern) {
  // Every byte is a character: logs and program outputs need not be UTF-8,
  // and a byte that is no UTF-8 would end a match (a value, the rest of a
  // header line) where it stands, keeping what follows it.
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  o.set_log_errors(false);
  // Leaked on purpose: the patterns live as long as the process.
  auto* re = new RE2(pattern, o);
  // A pattern that does not compile would match nothing, and let through
  // every secret of its form without a word.
  if (!re->ok()) throw std::logic_error("scrubber pattern " + pattern + ": " + re->error());
  return *re;
}

using Groups = std::vector<StringPiece>;

std::string str(const StringPiece& p) { return p.data() ? std::string(p.data(), p.size()) : std::string(); }

std::size_t offset(const StringPiece& p, std::string_view text) { return static_cast<std::size_t>(p.data() - text.data()); }

// The backslashes that stand right before s[i].
std::size_t escapesBefore(std::string_view s, std::size_t i) {
  std::size_t n = 0;
  while (n < i && s[i - n - 1] == '\\') ++n;
  return n;
}

// How deep a quote that `escapes` backslashes stand before is, as a power
// of two (and the length of the quote with its own escapes): 1 for a quote
// of the text itself (after an even number of backslashes, which escape
// each other), 2 for one of a text inside a string (\"), 4 for one a level
// deeper (\\\"); backslashes escaped at the quote's own depth may stand
// before it (\\\\\" is a 2 after one).
std::size_t depthOf(std::size_t escapes) { return (escapes + 1) & ~escapes; }

// The opening of a quoted value: its backslashes and its quote; empty when
// the value is not quoted.
std::string_view openingOf(std::string_view value) {
  std::size_t k = 0;
  while (k < value.size() && value[k] == '\\') ++k;
  bool quoted = k < value.size() && (value[k] == '"' || value[k] == '\'');
  return quoted ? value.substr(0, k + 1) : std::string_view();
}

// A removed value keeps its quotes around the mark, escaped as they were:
// the opening one, and the closing one when the value has it (the same
// quote, as deep).
std::string mark(std::string_view value) {
  std::string_view open = openingOf(value);
  if (open.empty()) return "[REDACTED]";
  std::size_t depth = depthOf(open.size() - 1), close = depth;  // the closing quote and its escapes
  bool closed = value.size() >= open.size() + close && value.back() == open.back() &&
                depthOf(escapesBefore(value, value.size() - 1)) == depth;
  return std::string(open) + "[REDACTED]" + (closed ? std::string(value.substr(value.size() - close)) : "");
}

// The quote that closes a quoted value, or nothing.
std::string closingQuote(std::string_view value) {
  std::string m = mark(value);
  return m.substr(m.rfind(']') + 1);
}

// The label of a private key's BEGIN and END lines, PEM or PGP armour.
const char* const keyLabel = "[A-Z ]*PRIVATE KEY[A-Z ]*-----";

// What begins every line that comes through the system journal or syslog:
// the time (ISO, as `-o short-iso` writes it, or classic), the host, and the
// program with its optional process id and a colon.
const char* const journalTime = R"(\d{4}-\d{2}-\d{2}T\S+ |[A-Z][a-z]{2} +\d+ \d{2}:\d{2}:\d{2} )";
const char* const journalHost = R"([A-Za-z0-9][A-Za-z0-9._-]*)";
const char* const journalProgram = R"( \(?[A-Za-z0-9_.@-]+\)?(?:\[\d+\])?:)";
// The patterns built of pieces are made on first use, as every rule is:
// nothing of the scrubber is made at the start of a command that never
// scrubs.
const std::string& journalPrefix() {
  static const std::string s = std::string("(?-i:(?:") + journalTime + ")" + journalHost + journalProgram + " ?)";
  return s;
}
// Blanks that may run across lines: a line break and the journal prefix of
// the next line count as one, so that a rule whose match runs across lines
// reads the messages of journal lines and not their prefixes.
const std::string& gap() {
  static const std::string s = "(?:\\n" + journalPrefix() + "|\\s)";
  return s;
}
// The same in a text that may stand inside a string, whose line breaks and
// tabs are written as escapes (\n, or \\n one level deeper).
const std::string& escapedGap() {
  static const std::string s = "(?:\\n" + journalPrefix() + "|\\s|\\\\+[nrt])";
  return s;
}

// The names of secrets' settings and options.
const char* const secretNames =
    "pass(?:word|wd|phrase)?|pwd|secret|token|api[_-]?key|app[_-]?key|preshared[_-]?key|auth|authorization|cookie|"
    "signature|credentials?|private[_-]?key";

bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Where a setting's value that starts at `at` ends. Without a quote, at the
// next blank. With one, at its own closing quote: the same quote escaped
// as deep (a JSON text inside a JSON string writes \" for its quotes, one
// inside that \\\"; a single quote stays as it was, its escapes doubled);
// a deeper one is part of the value, a shallower one ends it before its
// escapes (the string around the value closed first), and so does a line
// feed, when the quote is never closed. At the surface a backslash escapes
// the character after it; a doubled quote, escaped as the value's own, is
// part of the value (SQL's ''). Each character is read once.
// The next blank of a text: the run read last is not read again for a
// place inside it (a value without quotes is searched again from its
// start when it may hold the next setting's name, and the next one begins
// inside it).
struct NextBlank {
  std::size_t from = 0, at = 0;  // [from, at) holds no blank; at is one, or the end
  bool known = false;
  std::size_t operator()(std::string_view s, std::size_t i) {
    if (known && i >= from && i <= at) return at;
    std::size_t j = i;
    while (j < s.size() && !space(s[j])) ++j;
    from = i;
    at = j;
    known = true;
    return j;
  }
};

std::size_t valueEnd(std::string_view s, std::size_t at, NextBlank& blank) {
  std::size_t i = at;
  while (i < s.size() && s[i] == '\\') ++i;
  if (i == s.size() || (s[i] != '"' && s[i] != '\'')) return blank(s, at);
  const char q = s[i];
  const std::size_t depth = depthOf(i - at);
  std::size_t escapes = 0;  // the backslashes right before s[j]
  for (std::size_t j = i + 1; j < s.size(); ++j) {
    char c = s[j];
    if (c == '\n') return j;
    if (c == '\\') {
      ++escapes;
      continue;
    }
    if (c == q) {
      std::size_t d = depthOf(escapes);
      if (d < depth) return j - escapes;
      // A single quote is never escaped by the JSON string around it
      // ('it\\'s' in one is the text's own escaped quote): it closes the
      // value only after as many backslashes as it opened with.
      if (d == depth && (q == '"' || escapes == i - at)) {
        // The same quote right after it, escaped as it is, doubles it
        // (SQL's '' and "", \"\" in a JSON string).
        std::size_t k = j + 1, e = 0;
        while (k < s.size() && s[k] == '\\' && e < escapes) ++k, ++e;
        if (e != escapes || k == s.size() || s[k] != q) return j + 1;
        j = k;
      }
    }
    escapes = 0;
  }
  return s.size();
}

// Where the argument of a command line that starts at `i` ends: at the
// next blank outside quotes, each quote to its own end as a setting's
// value's (escaped as deep as the command line stands in a JSON string).
std::size_t wordEnd(std::string_view s, std::size_t i) {
  NextBlank none;  // valueEnd is asked only about quotes
  while (i < s.size() && s[i] != ' ' && s[i] != '\t') {
    std::size_t k = i;
    while (k < s.size() && s[k] == '\\') ++k;
    i = k < s.size() && (s[k] == '"' || s[k] == '\'') ? valueEnd(s, i, none) : std::max(k, i + 1);
  }
  return i;
}

// What a rule's maker knows of the text its matches are in. The matches
// come in order; what a maker must know of the text before a match (the
// command line an option stands in) is carried from one match to the next,
// so that no part of the text is read again for each match: scrubbing stays
// linear in the text however many matches a line holds.
struct Scan {
  std::string_view text;
  // For optionValue: the text has been read up to `readTo`; the command
  // there began at `command`, and `prompts` is where a client that prompts
  // for its password was named in it (npos: none), once `judged`.
  std::size_t readTo = 0, command = 0, prompts = std::string_view::npos;
  bool judged = false;
  // Where the text goes on when a maker found the value's own end,
  // before or past the match's (0: after the match), and the next blank
  // last found.
  std::size_t resume = 0;
  NextBlank blank;
};

// A tool's value that begins at group `n`, marked to its own end as a
// setting's is (its quote escaped as deep as the command line stands in a
// JSON string, or deeper), which may lie before or past the match's end:
// the text goes on after it.
std::string markValue(const Groups& g, Scan& s, int n = 2) {
  std::size_t start = offset(g[n], s.text);
  std::size_t end = valueEnd(s.text, start, s.blank);
  s.resume = end;
  return mark(s.text.substr(start, end - start));
}

// A quote at `i`, escaped or not, opens a string after a sign or a
// separator ("_CMDLINE":"sudo ..., {"log":"AUTH ...); only the
// backslashes before it are read back.
bool opensString(std::string_view text, std::size_t i) {
  std::size_t b = i;
  while (b > 0 && text[b - 1] == '\\') --b;
  return b > 0 && std::string_view(":=,[{(").find(text[b - 1]) != std::string_view::npos;
}

using Maker = std::string (*)(const Groups& g, Scan& s);

struct Rule {
  const RE2& re;
  // What a match becomes, made of its groups and the text it is in.
  // Without it, the match's value (group 2) is marked, and a value on a
  // later line than its name is searched again: it may have taken the next
  // setting's name for itself (a prompt's "password:", then
  // "'password' => 'x'" on the next line).
  Maker make = nullptr;
  // The value begins at group 2 and its own end is found by valueEnd from
  // group 3, its quote: a regular expression cannot match a quote to its
  // closing one at any depth of escaping.
  bool ownEnd = false;
  // Without `make`: whether a match is a secret's at all (a word that only
  // looks like a secret's name); a refused match leaves its value, and the
  // search goes on after its name.
  bool (*accept)(const Groups& g, std::string_view text) = nullptr;
  // With `ownEnd`: whether the value is the rest of its line whatever it
  // holds, as a header's is (group 1, the name and its sign).
  bool (*wholeLine)(std::string_view name) = nullptr;
};

std::string redactedKey(const Groups&, Scan&) { return "[REDACTED PRIVATE KEY]"; }


// The match stands at the start of the text or of a line, or after a blank
// or one of `after`.
bool afterBlank(const Groups& g, std::string_view text, std::string_view after = "\n") {
  std::size_t at = offset(g[0], text);
  if (at == 0) return true;
  char c = text[at - 1];
  return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v' || after.find(c) != std::string_view::npos;
}

// The match begins a word: no letter, digit or "_" before it.
bool wordStart(const Groups& g, std::string_view text) {
  std::size_t at = offset(g[0], text);
  return at == 0 || !(std::isalnum(static_cast<unsigned char>(text[at - 1])) || text[at - 1] == '_');
}

bool wordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Words of ordinary logs that read as a secret's setting and are none: the
// working folder that sudo logs (PWD=/root, and the shell's OLDPWD),
// MariaDB's "(using password: YES)" and Apache's "[auth_basic:error]".
bool aSetting(const Groups& g, std::string_view text) {
  std::size_t at = offset(g[1], text);
  std::string_view name = g[1], value = text.substr(offset(g[2], text));
  if (name.starts_with("PWD") && !(at + 3 < text.size() && wordChar(text[at + 3]))) {
    bool alone = at == 0 || !wordChar(text[at - 1]);
    bool old = at >= 3 && text.substr(at - 3, 3) == "OLD" && (at == 3 || !wordChar(text[at - 4]));
    if (alone || old) return false;
  }
  if (at >= 6 && text.substr(at - 6, 6) == "using " && (value.starts_with("YES)") || value.starts_with("NO)")))
    return false;
  if (at >= 1 && text[at - 1] == '[' && name.back() == ':') {
    std::size_t i = 0;  // a module's tag and its level: [auth_basic:error], [authz_core:trace3]
    while (i < value.size() && (std::islower(static_cast<unsigned char>(value[i])) || std::isdigit(static_cast<unsigned char>(value[i])))) ++i;
    if (i > 0 && i < value.size() && value[i] == ']') return false;
  }
  return true;
}

// A header whose value is the rest of its line (Cookie: a=b; c=d,
// Authorization: Digest username="bob", response="x"), its name bare before
// its sign: in quotes it is a setting's, whose value ends where it does.
bool aHeader(std::string_view match) {
  std::size_t n = 0;
  while (n < match.size() && (std::isalpha(static_cast<unsigned char>(match[n])) || match[n] == '-')) ++n;
  std::string name(match.substr(0, n));
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return (name == "cookie" || name == "authorization") && match.find_first_of("\"'\\[]", n) == std::string_view::npos;
}

// htpasswd's password is an argument when it runs in batch mode (-b): the
// third after its options, the second when it writes no file (-n).
std::string htpasswdLine(const Groups& g) {
  std::string_view line = g[0];
  bool batch = false, noFile = false, options = true, takesValue = false;
  int positional = 0;
  for (std::size_t i = std::string_view("htpasswd").size(); i < line.size();) {
    if (line[i] == ' ' || line[i] == '\t') {
      ++i;
      continue;
    }
    std::size_t end = wordEnd(line, i);
    std::string_view word = line.substr(i, end - i);
    if (takesValue) {
      takesValue = false;
    } else if (options && word.size() > 1 && word[0] == '-') {
      batch = batch || word.find('b') != std::string_view::npos;
      noFile = noFile || word.find('n') != std::string_view::npos;
      takesValue = word.back() == 'C' || word.back() == 'r';  // a cost or rounds follows
    } else {
      options = false;
      if (batch && ++positional == (noFile ? 2 : 3))
        return std::string(line.substr(0, i)) + mark(word) + std::string(line.substr(end));
    }
    i = end;
  }
  return std::string(line);
}

// The quoted arguments of a call from the `first`-th on (counted from 0),
// as a stack frame prints them (PHP's "PDO->__construct('mysql:host=db',
// 'app', 'secret', Array)"); group 1 is the call up to its parenthesis,
// group 2 what follows.
std::string callArguments(const Groups& g, int first) {
  std::string out = str(g[1]);
  std::string_view a = g[2];
  int depth = 0, arg = 0;
  for (std::size_t i = 0; i < a.size();) {
    char c = a[i];
    // A quoted argument to its own closing quote, escaped as deep as the
    // frame stands (in a JSON string, \"x\").
    std::size_t k = i;
    while (k < a.size() && a[k] == '\\') ++k;
    if (k > i && (k == a.size() || (a[k] != '\'' && a[k] != '"'))) {  // backslashes, not before a quote
      out.append(a.substr(i, k - i));
      i = k;
      continue;
    }
    if (c == '\\' || c == '\'' || c == '"') {
      NextBlank none;
      std::size_t end = valueEnd(a, i, none);
      out += depth == 0 && arg >= first ? mark(a.substr(i, end - i)) : std::string(a.substr(i, end - i));
      i = end;
      continue;
    }
    if (c == ')' && depth == 0) return out + std::string(a.substr(i));
    depth += c == '(' ? 1 : c == ')' ? -1 : 0;
    arg += c == ',' && depth == 0;
    out.push_back(c);
    ++i;
  }
  return out;
}

// A connect or login call: every argument after the first two, the address
// and the user.
std::string loginArguments(const Groups& g, Scan&) { return callArguments(g, 2); }
// An authentication call (Redis->auth('x'), or its user and password): all
// of them.
std::string authArguments(const Groups& g, Scan&) { return callArguments(g, 0); }

// Where a command that starts at `from` names a client that prompts for its
// password (mysql's and PostgreSQL's), after the journal's prefix and
// wrappers such as sudo or env and variables set for it: the end of the
// blank after the client's name; npos when the command is something else.
// Only its words before `to` (the first of its options, which neither a
// wrapper nor a client is) are read, each once.
std::size_t promptingClient(std::string_view text, std::size_t from, std::size_t to) {
  static const RE2& prefix = compiled(journalPrefix());
  static const RE2& wrapper = compiled(R"((?:sudo|env|exec|time|nice|nohup|\w+=\S*))");
  static const RE2& client = compiled(
      R"((?:\w+=)?(?:\S*/)?(?:mysql\w*|mariadb[\w-]*|psql|pg_\w+|createdb|dropdb|createuser|dropuser|vacuumdb|)"
      R"(reindexdb|clusterdb))");
  std::string_view command = text.substr(from, to - from);
  StringPiece all(command), got;
  std::size_t i = prefix.Match(all, 0, command.size(), RE2::ANCHOR_START, &got, 1) ? got.size() : 0;
  for (i = command.find_first_not_of(" \t", i); i != std::string_view::npos;
       i = command.find_first_not_of(" \t", i)) {
    std::size_t blank = command.find_first_of(" \t", i);
    if (blank == std::string_view::npos) return std::string_view::npos;  // a client's name is followed by a blank
    StringPiece word(command.data() + i, blank - i);
    if (RE2::FullMatch(word, client)) return from + blank + 1;
    if (!RE2::FullMatch(word, wrapper)) return std::string_view::npos;
    i = blank;
  }
  return std::string_view::npos;
}

// mysql's and PostgreSQL's clients take --password without a value (they
// prompt for it; mysql takes one only as --password=x): the word after it
// is their next argument, such as the database's name. Every other tool's
// secret option takes the word after it.
std::string optionValue(const Groups& g, Scan& s) {
  if (!afterBlank(g, s.text)) return str(g[0]);  // inside a word: no option
  // Options that take no secret: a switch that turns something off
  // (--no-auth-warning), and one that names where the secret is read from
  // (--password-stdin, --password-file /run/secrets/db).
  std::string_view option = g[1];
  option = option.substr(0, option.find_first_of(" \t"));
  if (option.starts_with("--no-") || option.ends_with("-stdin") || option.ends_with("-file") ||
      option.ends_with("_file") || option.ends_with("-path"))
    return str(g[0]);
  std::size_t at = offset(g[0], s.text);
  // The command the option stands in begins after the last line feed,
  // "|", ";" or "&" before it, or after a quote that opens a string after
  // a sign or a separator ("_CMDLINE":"sudo mysql ..." in the journal's
  // JSON, its quote escaped as deep as the string stands); the text is
  // read on from where the last option's match left it, and only the
  // backslashes before a quote are read back.
  for (; s.readTo < at; ++s.readTo) {
    char c = s.text[s.readTo];
    bool opens = (c == '"' || c == '\'') && opensString(s.text, s.readTo);
    if (c == '\n' || c == '|' || c == ';' || c == '&' || opens) {
      s.command = s.readTo + 1;
      s.judged = false;
    }
  }
  if (!s.judged) {
    s.prompts = promptingClient(s.text, s.command, at);
    s.judged = true;
  }
  if (s.prompts <= at) return str(g[0]);
  return str(g[1]) + markValue(g, s);
}

// The secrets, removed in this order whether identifiers are masked or not:
// each rule works on what the rules before it left. A rule whose match may
// run across lines comes after the rules whose secrets it could part from
// their names.
const std::vector<Rule>& secretRules() {
  // A value as an option or a program's argument takes it: to its closing
  // quote when it is quoted, escapes included (a backslash's, or the
  // doubled quote of SQL), to the end of the line when the quote is never
  // closed; else to the next blank, whatever else it holds.
  const std::string values = R"re("(?:[^"\\\n]|\\.?|"")*"?|'(?:[^'\\\n]|\\.?|'')*'?|[^\s"']\S*)re",
                    value = "(" + values + ")";
  // The start of a setting's value, whose end valueEnd finds: a quote,
  // escaped as deep as the setting stands (a JSON text inside a JSON
  // string, or deeper), or the first character of a value without quotes.
  const std::string valueStart = R"re((\\*["']|[^\s"']))re";
  // The names of secrets' settings, as one alternative.
  const std::string names = std::string("(?:") + secretNames + ")";
  const std::string key = keyLabel;
  // Never destroyed, as the patterns it holds.
  static const std::vector<Rule>& rules = *new std::vector<Rule>{
      // A private key, PEM or PGP armour, from its BEGIN line to its END
      // line, or to the end of the text when the END line is missing.
      {compiled("(?s)-----BEGIN " + key + ".*?(?:-----END " + key + "|\\z)"), redactedKey},
      // The end of a key whose BEGIN line is not in the text (a log's tail,
      // or the journal's last lines, that start inside the key): its END
      // line and the run of lines of base64 (blank ones too) right above it,
      // each after its journal prefix. A line with anything else on it ends
      // the run, so the log's lines above the key stay.
      {compiled("(?m)(?:^" + journalPrefix() + "?[ \\t]*[A-Za-z0-9+/=]*[ \\t\\r]*\\n)*" + journalPrefix() +
                "?[ \\t]*-----END " + key),
       redactedKey},
      // A URL's password: from the colon after the user to the last "@"
      // before a blank, whatever it holds ("@", ":", "/", "?", "#"); the user
      // may hold "@" or be empty (redis://:x@host), and the slashes may be
      // escaped as JSON writes them (https:\/\/, or deeper). Digits that a
      // "/" follows are a port, not a password (https://host:8443/a@b).
      // (From here on, a rule's pattern begins with a literal text where it
      // can, and what must stand before it is checked afterwards: the search
      // then skips from one such text to the next instead of trying every
      // position of a long report.)
      {compiled(R"((?i)(:(?:\\*/){2}[^/\s:?#]*:)(?:[^\s\d]\S*|\d+(?:[^\s\d/]\S*)?|\d{6,}/\S*)@)"),
       [](const Groups& g, Scan& s) {
         // The scheme before the colon: a letter, then letters, digits, "+",
         // "." or "-". What is read back is the run of those characters
         // right before the match, which no other match reads.
         std::size_t at = offset(g[0], s.text), from = at;
         while (from > 0 && (std::isalnum(static_cast<unsigned char>(s.text[from - 1])) || s.text[from - 1] == '+' ||
                             s.text[from - 1] == '.' || s.text[from - 1] == '-'))
           --from;
         while (from < at && !std::isalpha(static_cast<unsigned char>(s.text[from]))) ++from;
         return from < at ? str(g[1]) + "[REDACTED]@" : str(g[0]);
       }},
      // The password of a command line's "-u user:password" (curl's
      // options) or "-U user%password" (smbclient's); the user stays, as in
      // a URL.
      {compiled(R"((-[uU][ \t]*|--(?:proxy-)?user(?:[ \t]+|=)))" + value),
       [](const Groups& g, Scan& s) {
         if (!afterBlank(g, s.text)) return str(g[0]);
         // The value to its own end, as a setting's.
         std::size_t start = offset(g[2], s.text);
         std::size_t end = valueEnd(s.text, start, s.blank);
         std::string_view v = s.text.substr(start, end - start);
         std::size_t colon = v.find_first_of(":%");
         // A "%" with no user before it is a placeholder (-u %i).
         if (colon != std::string::npos && v[colon] == '%' && colon == openingOf(v).size()) colon = v.find(':');
         if (colon == std::string::npos) return str(g[0]);
         s.resume = end;
         return str(g[1]) + std::string(v.substr(0, colon + 1)) + "[REDACTED]" + closingQuote(v);
       }},
      // A command line's password: "-p" and the value joined to it (mysql's
      // -psecret), or sshpass's -p with or without a blank.
      {compiled(R"((sshpass\b[^\n]*?\s-p[ \t]*))" + value),
       [](const Groups& g, Scan& s) { return wordStart(g, s.text) ? str(g[1]) + markValue(g, s) : str(g[0]); }},
      // A registry's password as the container tools take it (docker login
      // -p x): their -p takes the word after it.
      {compiled(R"(((?:docker|podman|nerdctl|buildah)\b[^\n]*?\slogin\b[^\n]*?\s-p[ \t]+))" + value),
       [](const Groups& g, Scan& s) { return wordStart(g, s.text) ? str(g[1]) + markValue(g, s) : str(g[0]); }},
      {compiled(R"((-p))" + value),
       [](const Groups& g, Scan& s) { return afterBlank(g, s.text) ? str(g[1]) + markValue(g, s) : str(g[0]); }},
      // Programs that take a password as an argument of their own:
      // htpasswd -b, redis-cli -a (or --pass), and FTP's PASS command as
      // clients and servers log it (its argument is the rest of the line).
      {compiled(R"(htpasswd\b[^\n]*)"),
       [](const Groups& g, Scan& s) { return wordStart(g, s.text) ? htpasswdLine(g) : str(g[0]); }},
      {compiled(R"((redis-cli\b[^\n]*?\s(?:-a|--pass)[ \t]+))" + value),
       [](const Groups& g, Scan& s) { return wordStart(g, s.text) ? str(g[1]) + markValue(g, s) : str(g[0]); }},
      {compiled(R"((PASS[ \t]+)([^\s][^\r\n]*))"),
       [](const Groups& g, Scan& s) {
         return afterBlank(g, s.text, "\n>\"'") ? str(g[1]) + mark(g[2]) : str(g[0]);
       }},
      // Redis: its AUTH command with a password, or a user and a password,
      // as redis-cli's prompt, its history and a log of commands give it
      // (at a line's start, after the prompt's "> " or a log's ": ", or at
      // the start of a JSON string) and as MONITOR prints it ("AUTH" "x");
      // the settings that hold a password and take it after a blank
      // (requirepass x, CONFIG SET masterauth x).
      {compiled(R"((AUTH[ \t]+)((?:)" + values + R"()(?:[ \t]+(?:)" + values + "))?)"),
       [](const Groups& g, Scan& s) {
         std::size_t at = offset(g[0], s.text);
         bool command = at == 0 || s.text[at - 1] == '\n' ||
                        (at >= 2 && s.text[at - 1] == ' ' && (s.text[at - 2] == '>' || s.text[at - 2] == ':')) ||
                        ((s.text[at - 1] == '"' || s.text[at - 1] == '\'') && opensString(s.text, at - 1));
         if (!command) return str(g[0]);
         // Each word to its own end, as a setting's value; a second one
         // after a blank.
         std::size_t end = valueEnd(s.text, offset(g[2], s.text), s.blank), next = end;
         while (next < s.text.size() && (s.text[next] == ' ' || s.text[next] == '\t')) ++next;
         if (next > end && next < s.text.size() && !space(s.text[next])) end = valueEnd(s.text, next, s.blank);
         s.resume = end;
         return str(g[1]) + "[REDACTED]";
       }},
      {compiled(R"re((?i)((\\*)"auth\\*")[ \t]+\\*")re"),
       [](const Groups& g, Scan& s) {
         // Every argument after it, each in the quote of "AUTH", escaped
         // as deep, to its own end.
         const std::string q = str(g[2]) + "\"";
         std::size_t end = offset(g[1], s.text) + g[1].size();
         for (std::size_t next = end;;) {
           while (next < s.text.size() && (s.text[next] == ' ' || s.text[next] == '\t')) ++next;
           if (next == end || s.text.compare(next, q.size(), q) != 0) break;
           end = next = valueEnd(s.text, next, s.blank);
         }
         s.resume = end;
         return str(g[1]) + " " + q + "[REDACTED]" + q;
       }},
      {compiled(R"re((?i)((?:requirepass|masterauth)\\*["']?[ \t]+))re" + value),
       [](const Groups& g, Scan& s) { return str(g[1]) + markValue(g, s); }},
      // A secret's option with its value after a blank (--db-password x,
      // -storepass x); a word that begins with "--" is the next option.
      {compiled(std::string(R"((--?[\w.-]*(?i:)") + secretNames + R"()(?:[_.-][\w.-]*)?[ \t]+)("(?:[^"\\\n]|\\.?)*"?|'(?:[^'\\\n]|\\.?)*'?|-?[^\s"'-]\S*))"),
       optionValue},
      // An authentication call (Redis->auth('x')), in a stack frame or not:
      // every argument.
      {compiled(R"((?i)(->auth\()([^\n]*))"), authArguments},
      // The frame of a connect or login call in a stack trace, as PHP
      // writes it: "#0 /srv/app/Db.php(12): PDO->__construct(...)".
      {compiled(R"((#\d+ (?:\[internal function\]|[^\n]*?\(\d+\)): (?i:(?:[\w\\]+(?:->|::))?(?:\w*(?:connect|login|logon|auth)\w*|)"
                R"(ldap_(?:sasl_)?bind|imap_open|(?:[\w\\]*\\)?(?:PDO|mysqli)\w*(?:->|::)__construct))\()([^\n]*))"),
       loginArguments},
      // SQL: a user's password as MariaDB's statements give it (CREATE USER,
      // ALTER USER, GRANT ... IDENTIFIED BY 'x', IDENTIFIED WITH plugin BY
      // 'x', IDENTIFIED BY PASSWORD '*hash') and its PASSWORD('x') function.
      {compiled(R"((?i)(IDENTIFIED\s+(?:(?:WITH|VIA)\s+\w+\s+)?(?:BY|AS)\s+(?:PASSWORD\s+)?))" + value),
       [](const Groups& g, Scan& s) { return wordStart(g, s.text) ? str(g[1]) + markValue(g, s) : str(g[0]); }},
      {compiled(R"((?i)(PASSWORD\s*\(\s*))" + value),
       [](const Groups& g, Scan& s) {
         std::string_view before = s.text.substr(0, offset(g[0], s.text));
         bool old = before.size() >= 4 && (before.substr(before.size() - 4) == "OLD_" || before.substr(before.size() - 4) == "old_");
         return wordStart(g, s.text) || old ? str(g[1]) + markValue(g, s) : str(g[0]);
       }},
      // XML: the content of an element named as a secret (<password>x</password>,
      // CDATA included), the value of an element whose key or name is a
      // secret's (<add key="Password" value="x"/>), and the content of such
      // an element (<entry key="password">x</entry>), its quotes escaped when
      // the element stands in a JSON string.
      {compiled(std::string(R"((?i)(<(?:[\w.-]+:)?[\w.-]*(?:)") + secretNames +
                R"()[\w.-]*(?:\s(?:[^<>]*[^/<>])?)?>)((?:<!\[CDATA\[(?s:.*?)\]\]>|[^<])+))"),
       nullptr},
      {compiled(std::string(R"((?i)(<[\w:.-]+\s+(?:[^<>]*?\s)?(?:key|name)\s*=\s*\\*["'][^"'<>]*(?:)") + secretNames +
                R"()[^"'<>]*["'](?:\s+[^<>]*?)?\s+value\s*=\s*))" + "(" + valueStart + ")"),
       nullptr, true},
      {compiled(std::string(R"((?i)(<[\w:.-]+\s+(?:[^<>]*?\s)?(?:key|name)\s*=\s*\\*["'][^"'<>]*(?:)") + secretNames +
                R"()[^"'<>]*["'](?:\s+[^<>]*[^/<>])?\s*>)((?:<!\[CDATA\[(?s:.*?)\]\]>|[^<])+))"),
       nullptr},
      // A secret's name in quotes as a call's first argument, and the quoted
      // value after it (PHP's define('DB_PASSWORD', 'x'), SQL's VALUES
      // ('smtp_password', 'x')). Before the settings: a setting's value on
      // the line after its name would take the call's name with it.
      {compiled(R"re((?i)(\(\s*\\*["'][\w.-]*)re" + names + R"re([\w.-]*\\*["']\s*,\s*)((\\*["'])))re"), nullptr,
       true},
      // A setting whose name is a secret's, in any text and at any depth of
      // it: the name with any prefix (AWS_SECRET_ACCESS_KEY) and suffix
      // (secret_key, SECRET_KEY_BASE, secretKey), bare or in quotes escaped
      // as deep as it stands (\"password\": in a JSON text inside a JSON
      // string, as the container runtimes' logs and Monolog write one), or as
      // the key of PHP's print_r, var_dump and var_export ('password' =>
      // 'x', ["password"]=> string(1) "x", [password:protected] => x), then
      // its sign and its value to the value's own end, across line breaks
      // and the journal prefixes after them. The value may begin with an
      // authorization scheme's word (token: Bearer x).
      {compiled("(?i)(" + names + R"re((?:[_-][a-z0-9]+|(?-i:[A-Z][a-z0-9]+))*)re"
                R"re((?:\\*["']?(?:(?::\\*"?[\w\\]+\\*"?)?:(?:protected|private))?\]|\\*["'])?)re" +
                escapedGap() + "*(?:=>|:=|[=:])" + escapedGap() +
                R"re(*(?:string\(\d+\)\s*)?)((?:(?:bearer|basic)\s+)?)re" +
                valueStart + ")"),
       nullptr, true, aSetting, aHeader},
      // A signed link's signature (?sig=x, as a storage service's shared
      // links carry it): the parameter's value.
      {compiled(R"(([?&]sig=)([^\s&"'#<>]+))"), nullptr},
      // An authorization or cookie header: the rest of its line. After the
      // settings, whose names it would take for its value when it stands on
      // the line before them.
      {compiled(R"((?i)((?:proxy-)?authorization|set-cookie|cookie)(\s*[:=]\s*).*)"),
       [](const Groups& g, Scan&) { return str(g[1]) + str(g[2]) + "[REDACTED]"; }},
      // The credentials after an authorization scheme's word.
      {compiled("(?i)(bearer|basic)" + gap() + R"(+[A-Za-z0-9._~+/=-]{8,})"),
       [](const Groups& g, Scan&) { return str(g[1]) + " [REDACTED]"; }},
  };
  return rules;
}

const RE2& journalHostRe() {
  static const RE2& re =
      compiled(std::string("(?m)^(") + journalTime + ")(" + journalHost + ")(" + journalProgram + ")");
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
// Runs of the characters of tokens, base64's "/" included.
const RE2& longTokenRe() {
  static const RE2& re = compiled(R"([A-Za-z0-9+/_=-]{32,})");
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
  Scan scan;
  scan.text = text;
  while (pos <= text.size() &&
         re.Match(all, pos, text.size(), RE2::UNANCHORED, g.data(), n)) {
    std::size_t start = offset(g[0], text);
    out.append(text, pos, start - pos);
    scan.resume = 0;
    out += f(g, scan);
    std::size_t end = scan.resume ? scan.resume : start + g[0].size();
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

// Every value of `re` in `text` marked: group 2, or from group 2 to the
// end that valueEnd finds from group 3 (`ownEnd`), of the matches that
// `accept` takes for secrets' (all without it). After a value on a later
// line than its name the search goes on from the value's start (it goes on
// from the value's end otherwise, so that a long value is read once);
// values that overlap are marked as one.
std::string removeValues(const std::string& text, const RE2& re, bool ownEnd,
                         bool (*accept)(const Groups&, std::string_view), bool (*wholeLine)(std::string_view)) {
  StringPiece all(text), g[4];
  const int n = ownEnd ? 4 : 3;
  std::string out;
  std::size_t kept = 0, from = 0, end = 0, pos = 0;  // [from, end): the value being gathered
  auto flush = [&] {
    out.append(text, kept, from - kept);
    out += mark(std::string_view(text).substr(from, end - from));
    kept = end;
  };
  bool gathering = false;
  Groups groups;
  NextBlank blank;
  while (pos < text.size() && re.Match(all, pos, text.size(), RE2::UNANCHORED, g, n)) {
    if (accept) {
      groups.assign(g, g + n);
      if (!accept(groups, text)) {
        pos = offset(g[1], text) + g[1].size();
        continue;
      }
    }
    std::size_t start = offset(g[2], text);
    std::size_t stop = !ownEnd ? start + g[2].size()
                       : wholeLine && wholeLine(g[1])
                           ? std::min(text.find('\n', offset(g[3], text)), text.size())
                           : valueEnd(text, offset(g[3], text), blank);
    if (gathering && start <= end) {
      end = std::max(end, stop);
    } else {
      if (gathering) flush();
      from = start;
      end = stop;
      gathering = true;
    }
    std::string_view sign = g[1];  // a line break in it, or its escape
    bool below = sign.find_first_of("\n\r") != std::string_view::npos ||
                 sign.find("\\n") != std::string_view::npos || sign.find("\\r") != std::string_view::npos;
    pos = below ? start : stop;
  }
  if (gathering) flush();
  out.append(text, kept, std::string::npos);
  return out;
}

bool hasDigit(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A run of token characters: "[TOKEN]" when it holds a digit. A run that
// holds "/" is one token when it reads as base64 (digits and letters of
// both cases, and no piece between its slashes that is a plain lower-case
// word, as a path's or a URL's are); otherwise each piece between its
// slashes is a run of its own.
std::string token(std::string_view run) {
  if (run.find('/') == std::string_view::npos) return hasDigit(run) ? "[TOKEN]" : std::string(run);
  bool upper = false, lower = false, word = false;
  for (std::size_t from = 0; from <= run.size();) {
    std::size_t to = std::min(run.find('/', from), run.size());
    std::string_view piece = run.substr(from, to - from);
    word = word || (piece.size() >= 3 && std::all_of(piece.begin(), piece.end(), [](char c) {
                      return (c >= 'a' && c <= 'z') || c == '-' || c == '_';
                    }));
    for (char c : piece) {
      upper = upper || (c >= 'A' && c <= 'Z');
      lower = lower || (c >= 'a' && c <= 'z');
    }
    from = to + 1;
  }
  if (upper && lower && hasDigit(run) && !word) return "[TOKEN]";
  std::string out;
  for (std::size_t from = 0; from <= run.size();) {
    std::size_t to = std::min(run.find('/', from), run.size());
    std::string_view piece = run.substr(from, to - from);
    out += piece.size() >= 32 && hasDigit(piece) ? "[TOKEN]" : std::string(piece);
    if (to < run.size()) out += '/';
    from = to + 1;
  }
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
  for (const Rule& r : secretRules()) t = r.make ? replaceEach(t, r.re, r.make) : removeValues(t, r.re, r.ownEnd, r.accept, r.wholeLine);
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
    t = replaceEach(t, journalHostRe(),
                    [&](auto& g, auto&) { return str(g[1]) + alias("HOST", str(g[2])) + str(g[3]); });
    t = replaceEach(t, emailRe(), [&](auto& g, auto&) { return alias("EMAIL", lower(str(g[0]))); });
    t = replaceEach(t, ipv4Re(), [&](auto& g, auto&) {
      std::string ip = str(g[0]);
      return keepIPv4(ip) ? ip : alias("IP", ip);
    });
    t = replaceEach(t, ipv6Re(), [&](auto& g, auto&) {
      std::string ip = str(g[0]);
      return ip == "::1" || ip == "::" ? ip : alias("IPV6", lower(ip));
    });
  }
  return replaceEach(t, longTokenRe(), [](auto& g, auto&) { return token(g[0]); });
}

}  // namespace diag
