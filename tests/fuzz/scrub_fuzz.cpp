// libFuzzer target: the diagnostic report's scrubber over any text, with
// and without masking, and the log tail that feeds it. It never fails, and
// no private key's BEGIN or END line survives it. A secret planted among
// any other lines is gone from the scrubbed text and from the scrubbed tail
// of a log that holds it, however many lines the tail keeps: a setting's
// value (any name, quoted or not, escaped quotes inside, as PHP prints an
// array's key, with line breaks around the sign), a URL's password, a
// command line's password (curl, mysql, sshpass, htpasswd, redis-cli, a
// secret's option and its value), FTP's PASS, a header's value, a key's
// body (PEM or PGP, cut off above its END line at any line), SQL's user
// passwords, a connect call's arguments in a PHP stack frame, XML's
// secrets, base64 with slashes; a setting inside one to three levels of
// JSON strings (the container runtimes' JSON logs, Monolog's context, the
// journal's JSON), a call's name and value (define('DB_PASSWORD', 'x')),
// Redis (a URL without a user, AUTH at its prompt, in its history and
// MONITOR, its password settings, an auth call), an XML entry whose key is
// a secret's, smbclient's user%password, a signed link's sig, a registry's
// -p; any of these but a key now and then inside a JSON string; every line
// of it as it comes through the system journal, or as it is. The secret is made of words that the rest of the text does not hold,
// so a word found in the output can only be a part of the secret that was
// kept.
#include <fuzzer/FuzzedDataProvider.h>
#include <re2/re2.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "diagreport/diag.hpp"

namespace {

const char* const names[] = {"password",   "DB_PASSWORD",   "Passwd",     "pass",       "mysql_pwd",
                             "MYSQL_PWD",  "pwd",           "secret",     "client_secret", "token",
                             "api_key",    "API-KEY",       "apikey",     "passphrase", "credentials",
                             "private_key", "signature",    "PGPASSWORD", "secret_key", "SECRET_KEY_BASE",
                             "AWS_SECRET_ACCESS_KEY", "secretKey", "access_token", "db.password", "auth",
                             "APP_KEY", "PresharedKey", "REDISCLI_AUTH"};
// How a name is written before its sign: bare, in quotes, as a PHP array's
// or object's key.
const char* const keys[][2] = {{"", ""},     {"\"", "\""},   {"'", "'"},    {"[\"", "\"]"},
                               {"['", "']"}, {"[", "]"},     {"[\"", "\":protected]"},
                               {"[\"", "\":\"App\\Model\":private]"},   {"[", ":protected]"}};
const char* const signs[] = {"=", ":", "=>", ":="};
const char* const gaps[] = {"", " ", "\t", "\n", "\r", "\r\n", "\n  ", " \n\n "};
const char* const users[] = {"svc", "me@home", "a.b"};
const char* const schemes[] = {"https", "mysql", "smtp+tls", "ftp"};
const char* const labels[] = {"PRIVATE KEY", "RSA PRIVATE KEY", "OPENSSH PRIVATE KEY", "ENCRYPTED PRIVATE KEY",
                              "EC PRIVATE KEY", "PGP PRIVATE KEY BLOCK"};

// Each line's time, host and program as the journal writes them.
const char* const journalPrefixes[] = {"Dec 17 14:00:00 panelhost tavrion[7]: ",
                                       "2025-12-17T14:00:00+0000 panelhost php-fpm8.2[912]: ",
                                       "Dec  7 04:05:06 web-7 mariadbd[455]: "};

enum Form {
  setting, url, userOption, passOption, header, key, sql, frame, argument, ftpPass, option, xml, base64, nested, call,
  redisUrl, redisAuth, redisSetting, authCall, xmlEntry, smb, sig, registry, forms
};

// The logs that write a line as a JSON string: a container runtime's,
// Monolog's context, the journal's JSON.
const char* const envelopes[][2] = {{"{\"log\":\"", "\\n\",\"stream\":\"stdout\",\"time\":\"2025-12-17T14:00:00.1Z\"}"},
                                    {"[2025-12-17T14:00:00+00:00] app.DEBUG: request {\"body\":\"", "\"} []"},
                                    {"{\"MESSAGE\":\"", "\",\"_PID\":\"912\",\"_HOSTNAME\":\"panelhost\"}"}};

// A line as a JSON string holds it.
std::string jsonEscaped(const std::string& line) {
  std::string out;
  for (unsigned char c : line) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// A word of letters and digits that `text` does not hold. What the
// scrubber writes in place of what it removes ("[REDACTED]", "USER#1") can
// never join the text around it into such a word.
std::string freshWord(const std::string& text, std::size_t n) {
  for (unsigned k = 0;; ++k) {
    std::string w = "Zq" + std::to_string(n) + "x" + std::to_string(k) + "W";
    if (text.find(w) == std::string::npos) return w;
  }
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// A log file of the fuzzer's own for the tail, removed at the end.
char logFile[] = "/tmp/scrub_fuzz.XXXXXX";

void writeLog(const std::string& text) {
  static bool made = [] {
    int fd = ::mkstemp(logFile);
    if (fd < 0) std::abort();
    ::close(fd);
    std::atexit([] { ::unlink(logFile); });
    return true;
  }();
  FILE* f = made ? std::fopen(logFile, "wb") : nullptr;
  if (!f || std::fwrite(text.data(), 1, text.size(), f) != text.size() || std::fclose(f) != 0) std::abort();
}

void mustHide(const std::string& what, const std::string& out, const std::vector<std::string>& words,
              const std::string& planted) {
  for (const auto& w : words)
    if (std::size_t at = out.find(w); at != std::string::npos) {
      std::size_t from = out.rfind('\n', at), to = out.find('\n', at);
      from = from == std::string::npos ? 0 : from + 1;
      std::fprintf(stderr, "planted secret kept (%s, %s): %s\nits line after the scrubber: %s\n", w.c_str(),
                   what.c_str(), planted.c_str(), out.substr(from, to == std::string::npos ? to : to - from).c_str());
      __builtin_trap();
    }
}

void scrubbed(const std::string& what, const std::string& text, const std::vector<std::string>& words,
              const std::string& planted) {
  for (bool mask : {false, true}) {
    diag::Scrubber sc(mask);
    sc.Add("USER", {"margaret", "ma"});
    sc.Add("DOMAIN", {"example.org"});
    mustHide(what + (mask ? ", masked" : ", raw"), sc.Apply(text), words, planted);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  static const RE2 keyLine("-----(BEGIN|END) [A-Z ]*PRIVATE KEY[A-Z ]*-----");
  for (bool mask : {false, true}) {
    diag::Scrubber sc(mask);
    sc.Add("USER", {"margaret", "ma"});
    sc.Add("DOMAIN", {"example.org"});
    if (RE2::PartialMatch(sc.Apply(in), keyLine)) __builtin_trap();
  }

  // The same bytes read as the shape of a planted secret and the text
  // around its lines.
  FuzzedDataProvider fdp(data, size);
  auto form = static_cast<Form>(fdp.ConsumeIntegralInRange<int>(0, forms - 1));
  uint32_t shape = fdp.ConsumeIntegral<uint32_t>();
  auto pick = [&](std::size_t n) {  // the next few bits of `shape`, as a choice among n
    std::size_t v = shape % n;
    shape /= static_cast<uint32_t>(n);
    return v;
  };
  bool unquoted = form == url || form == header || form == key || form == ftpPass || form == base64 ||
                  form == redisUrl || form == smb || form == sig;
  int quoting = unquoted ? 0 : static_cast<int>(pick(3));  // none, "", ''
  // SQL's, PHP's and XML attributes' values are always quoted, an XML
  // element's content never; MONITOR quotes every argument in "".
  if (form == xml && pick(2)) quoting = -1;
  if (form == xmlEntry) quoting = -1;
  if ((form == sql || form == frame || form == xml || form == call || form == authCall) && quoting == 0) quoting = 2;
  std::size_t redisShape = form == redisAuth || form == redisSetting ? pick(4) : 0;
  if (redisShape == 3) quoting = 1;
  char quote = quoting == 1 ? '"' : quoting == 2 ? '\'' : 0;
  bool doubling = form == sql && pick(2);  // SQL's '' in place of \'
  bool journal = pick(2);
  // A header's value is the rest of its line; a scheme's word or a setting
  // inside a header line has a value that ends at a blank.
  const char* const heads[] = {"Authorization: Basic ", "Cookie: ", "Proxy-Authorization:\n ", "token: Bearer ",
                               "X-Hook: token="};
  std::size_t head = form == header ? pick(std::size(heads)) : 0;
  bool wholeLine = form == header && head < 3;
  std::string seps = fdp.ConsumeRandomLengthString(16);
  uint16_t kept = fdp.ConsumeIntegral<uint16_t>();
  std::string before = fdp.ConsumeRandomLengthString(4096);
  std::string after = fdp.ConsumeRemainingBytesAsString();
  std::string around = before + after;

  std::vector<std::string> words;
  std::string value;
  for (std::size_t i = 0; i <= seps.size(); ++i) {
    words.push_back(freshWord(around, i));
    value += words.back();
    if (i == seps.size()) break;
    char c = seps[i];
    // What may stand inside the value: anything but the closing quote and
    // the line feed when quoted, anything but a blank when not; in a
    // header's value anything but a line feed; in a key's body base64's
    // own characters and line breaks.
    if (form == key) {
      const char body[] = "+/=\n\n";
      c = body[static_cast<unsigned char>(c) % 5];
    } else if (form == base64) {
      const char body[] = "+/";
      c = body[static_cast<unsigned char>(c) % 2];
    } else if (form == sig) {
      // What a link's parameter holds: no blank, "&", quote, "#" or "<>".
      if (blank(c) || std::strchr("&\"'#<>", c)) c = '%';
    } else if (wholeLine || form == ftpPass) {
      if (c == '\n' || c == '\r') c = ' ';
    } else if (quoting == -1) {
      if (c == '<' || c == '\n') c = ' ';
    } else if (quote) {
      if (c == '\n' || c == '\r') c = ' ';
      // The closing quote inside the value, escaped.
      if (c == quote) value += doubling ? quote : '\\';
    } else if (blank(c)) {
      c = form == url || form == redisUrl ? '@' : ';';
    }
    value += c;
  }
  // Base64 of a secret of 32 bytes at least.
  if (form == base64) {
    for (std::size_t i = seps.size() + 1; value.size() < 43; ++i) {
      words.push_back(freshWord(around, i));
      value += "/" + words.back();
    }
    value += "=";
  }
  auto quoted = [&](const std::string& v) { return quote ? std::string(1, quote) + v + quote : v; };

  std::string planted;
  bool keyBody = false;  // a key whose body the scrubber must know without its BEGIN line
  switch (form) {
    case setting: {
      const auto& k = keys[pick(std::size(keys))];
      std::string name = names[pick(std::size(names))];
      if (pick(4) == 0) planted = "Enter " + name + ":\n";  // a prompt's name before the setting
      planted += std::string(k[0]) + name + k[1] + gaps[pick(std::size(gaps))] + signs[pick(std::size(signs))] +
                 gaps[pick(std::size(gaps))];
      if (pick(2)) planted += "string(" + std::to_string(value.size()) + ") ";  // var_dump
      planted += quoted(value);
      break;
    }
    case url: {
      std::string slashes = pick(2) ? "://" : ":\\/\\/";  // as JSON escapes them
      planted = std::string("GET ") + schemes[pick(std::size(schemes))] + slashes + users[pick(std::size(users))] +
                ":" + value + "@db.example/x?y#z";
      break;
    }
    case userOption: {
      const char* const options[] = {" -u ", " -u", " --user ", " --user=", " -U ", " --proxy-user="};
      planted = std::string("curl -s") + options[pick(std::size(options))] + quoted("bob:" + value) + " https://x";
      break;
    }
    case passOption: {
      const char* const lines[] = {"mysqldump -uroot -p", "sshpass -p ", "sshpass -p", "sshpass -v -P pw: -p "};
      planted = lines[pick(std::size(lines))] + quoted(value) + " ssh -p 22 host";
      break;
    }
    case header:
      planted = heads[head] + value;
      break;
    case key: {
      std::string label = labels[pick(std::size(labels))];
      std::string indent = pick(2) ? "  " : "", eol = pick(2) ? "\r\n" : "\n";
      std::string body;
      for (char c : value) body += c == '\n' ? eol + indent : std::string(1, c);
      if (label.find("PGP") != std::string::npos) body = "Version: x" + eol + eol + indent + body + eol + "=Ab12";
      bool end = pick(4) != 0;
      // The lines of a worker's output as PHP-FPM logs them, or the key's
      // own lines.
      if (pick(4) == 0) {
        std::string framed;
        std::string lines = "-----BEGIN " + label + "-----\n" + body + (end ? "\n-----END " + label + "-----" : "");
        std::size_t at = 0;
        while (at <= lines.size()) {
          std::size_t nl = lines.find('\n', at);
          framed += "[13-Mar] WARNING: [pool admin] child 7 said into stderr: \"" +
                    lines.substr(at, nl == std::string::npos ? nl : nl - at) + "\"\n";
          if (nl == std::string::npos) break;
          at = nl + 1;
        }
        planted = framed.substr(0, framed.size() - 1);
      } else {
        planted = indent + "-----BEGIN " + label + "-----" + eol + indent + body +
                  (end ? eol + indent + "-----END " + label + "-----" : "");
        keyBody = end;
      }
      break;
    }
    case sql: {
      const char* const statements[] = {"CREATE USER 'app'@'localhost' IDENTIFIED BY ",
                                        "GRANT ALL ON tavrion.* TO 'app'@'%' IDENTIFIED BY PASSWORD ",
                                        "ALTER USER app IDENTIFIED WITH mysql_native_password BY ",
                                        "alter user app identified via ed25519 using PASSWORD(",
                                        "SET PASSWORD FOR 'app'@'%' = OLD_PASSWORD("};
      std::size_t st = pick(std::size(statements));
      planted = statements[st] + quoted(value) + (st >= 3 ? ");" : ";");
      break;
    }
    case frame: {
      const char* const calls[][2] = {{"PDO->__construct('mysql:host=db;dbname=tavrion', 'tavrion', ", ", Array)"},
                                      {"mysqli_connect('db', 'app', ", ", 'appdb')"},
                                      {"mysqli->real_connect('db', 'app', ", ")"},
                                      {"ftp_login(Object(FTP\\Connection), 'bob', ", ")"},
                                      {"App\\Db\\Connector->createPdoConnection('mysql:host=db', 'app', ", ", Array)"}};
      const auto& call = calls[pick(std::size(calls))];
      planted = "#" + std::to_string(pick(10)) + (pick(2) ? " /srv/app/src/Db.php(21): " : " [internal function]: ") +
                call[0] + quoted(value) + call[1];
      break;
    }
    case argument: {
      const char* const lines[] = {"htpasswd -b /etc/nginx/.htpasswd admin ", "htpasswd -nbB admin ",
                                   "/usr/bin/htpasswd -b -C 12 -c file admin ", "redis-cli -h 127.0.0.1 -p 6379 -a ",
                                   "redis-cli --pass "};
      planted = lines[pick(std::size(lines))] + quoted(value) + (pick(2) ? " ping" : "");
      break;
    }
    case ftpPass: {
      const char* const heads[] = {"---> PASS ", "> PASS ", "PASS ", "FTP command: Client \"::1\", \"PASS "};
      planted = heads[pick(std::size(heads))] + value;
      break;
    }
    case option: {
      const char* const options[] = {"--db-password ", "--password ", "-storepass ", "--api-key ", "--auth-token ",
                                     "--admin_password "};
      planted = std::string(pick(2) ? "tool" : "echo x | tool") + " -v " + options[pick(std::size(options))] +
                quoted(value) + " --host db";
      break;
    }
    case xml: {
      if (quoting == -1) {
        const char* const elements[][2] = {{"<password>", "</password>"},
                                           {"<db:Password type=\"x\">", "</db:Password>"},
                                           {"<secret><![CDATA[", "]]></secret>"}};
        const auto& e = elements[pick(std::size(elements))];
        planted = std::string(e[0]) + value + e[1];
      } else {
        planted = std::string(pick(2) ? "<add key=\"DbPassword\" value=" : "<property name='password' value=") +
                  quoted(value) + "/>";
      }
      break;
    }
    case base64:
      planted = (pick(2) ? "wg set wg0 peer x preshared-key " : "key ") + value + " used";
      break;
    case nested: {
      // A setting, then the line that holds it inside one to three JSON
      // strings, each in the envelope of a log that writes JSON.
      const auto& k = keys[pick(std::size(keys))];
      std::string name = names[pick(std::size(names))];
      if (pick(4) == 0) planted = "Enter " + name + ":\n";
      planted += std::string(k[0]) + name + k[1] + gaps[pick(std::size(gaps))] + signs[pick(std::size(signs))] +
                 gaps[pick(std::size(gaps))];
      if (pick(2)) planted += "string(" + std::to_string(value.size()) + ") ";
      planted += quoted(value);
      for (std::size_t depth = 1 + pick(3); depth > 0; --depth) {
        const auto& e = envelopes[pick(std::size(envelopes))];
        planted = e[0] + jsonEscaped(planted) + e[1];
      }
      break;
    }
    case call: {
      const char* const calls[][2] = {{"define('DB_PASSWORD', ", ");"},
                                      {"INSERT INTO settings (name, value) VALUES ('smtp_password', ", ")"},
                                      {"ini_set(\"mysql.default_password\", ", ");"},
                                      {"#2 /var/www/wp-config.php(30): define('AUTH_KEY', ", ")"}};
      const auto& c = calls[pick(std::size(calls))];
      planted = c[0] + quoted(value) + c[1];
      break;
    }
    case redisUrl:
      planted = std::string(pick(2) ? "connecting to " : "REDIS_URL=") + (pick(2) ? "redis" : "rediss") + "://:" + value +
                "@10.0.0.5:6379/0";
      break;
    case redisAuth: {
      const char* const heads[] = {"127.0.0.1:6379> AUTH ", "AUTH ", "app[4410]: AUTH default "};
      planted = redisShape == 3 ? "1765980010.123456 [0 127.0.0.1:52124] \"AUTH\" " + quoted(value)
                                : heads[redisShape] + quoted(value);
      break;
    }
    case redisSetting: {
      const char* const heads[] = {"requirepass ", "masterauth ", "127.0.0.1:6379> CONFIG SET requirepass "};
      planted = redisShape == 3 ? "1765980010.123456 [0 127.0.0.1:52124] \"config\" \"set\" \"masterauth\" " + quoted(value)
                                : heads[redisShape] + quoted(value);
      break;
    }
    case authCall:
      planted = pick(2) ? "#0 /srv/app/Cache.php(21): Redis->auth(" + quoted(value) + ")"
                        : "$redis->auth(['default', " + quoted(value) + "]);";
      break;
    case xmlEntry:
      planted = std::string(pick(2) ? "<entry key=\"db.password\">" : "<entry name='Secret'>") + value + "</entry>";
      break;
    case smb:
      planted = std::string(pick(2) ? "smbclient //fs01/backup -U alice%" : "rpcclient -U backup%") + value + " -c ls";
      break;
    case sig:
      planted = "GET /backups/db.sql.gz?sv=2022-11-02&sr=b" + std::string(pick(2) ? "&" : "?") + "sig=" + value +
                (pick(2) ? "&se=2025-12-18 HTTP/1.1" : "");
      break;
    case registry:
      planted = std::string(pick(2) ? "docker login -u ci -p " : "podman login --username ci -p ") + quoted(value) +
                " registry.example.net";
      break;
    case forms:
      break;
  }
  // Now and then a tool's line as a log that writes JSON holds it (a
  // container's script, an application's log of a command it ran).
  if (form != key && form != nested && form != setting && pick(4) == 0) {
    const auto& e = envelopes[pick(std::size(envelopes))];
    planted = e[0] + jsonEscaped(planted) + e[1];
  }
  if (journal) {
    // Every line of it as it comes through the journal.
    std::string prefix = journalPrefixes[pick(std::size(journalPrefixes))], lined = prefix;
    for (char c : planted) lined += c == '\n' ? "\n" + prefix : std::string(1, c);
    planted = lined;
  }

  std::string text = before + "\n" + planted + "\n" + after;
  scrubbed("text", text, words, planted);

  // The report's tail of a log: any number of its last lines.
  writeLog(text);
  std::size_t lines = 1;
  for (char c : text) lines += c == '\n';
  int n = 1 + static_cast<int>(kept % lines);
  scrubbed("tail of " + std::to_string(n) + " lines", diag::Tail(logFile, n), words, planted);

  // A key's body cut off above its END line, at any line.
  if (keyBody) {
    std::size_t from = before.size() + 1;
    for (std::size_t at = text.find('\n', from); at != std::string::npos && at < from + planted.size();
         at = text.find('\n', at + 1))
      scrubbed("text from its byte " + std::to_string(at + 1), text.substr(at + 1), words, planted);
  }
  return 0;
}
