// libFuzzer target: the diagnostic report's scrubber over any text, with
// and without masking. It never fails, and no private-key block survives
// it. A secret planted on a line of its own, as a password setting's value
// (quoted or not, any name, any spacing) or as a URL's password, is gone
// whatever surrounds the line and whatever the value holds: blanks within
// quotes, ";&,", "@" and ":" in a URL. The secret is made of words that the
// rest of the text does not hold, so a word found in the output can only be
// a part of the secret that was kept.
#include <fuzzer/FuzzedDataProvider.h>
#include <re2/re2.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <string>
#include <vector>

#include "core/diag/diag.hpp"

namespace {

const char* const names[] = {"password", "DB_PASSWORD", "Passwd",      "pass",      "mysql_pwd",  "MYSQL_PWD",
                             "pwd",      "secret",      "client_secret", "token",   "api_key",    "API-KEY",
                             "apikey",   "passphrase",  "credentials", "private_key", "signature", "PGPASSWORD"};
const char* const users[] = {"svc", "me@home", "a.b"};
const char* const schemes[] = {"https", "mysql", "smtp+tls"};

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  static const RE2 keyBegin("-----BEGIN [A-Z ]*PRIVATE KEY-----");
  for (bool mask : {false, true}) {
    diag::Scrubber sc(mask);
    sc.Add("USER", {"margaret", "ma"});
    sc.Add("DOMAIN", {"example.org"});
    if (RE2::PartialMatch(sc.Apply(in), keyBegin)) __builtin_trap();
  }

  // The same bytes read as the shape of a planted secret and the text
  // around its line.
  FuzzedDataProvider fdp(data, size);
  std::size_t name = fdp.ConsumeIntegralInRange<std::size_t>(0, std::size(names) - 1);
  int form = fdp.ConsumeIntegralInRange<int>(0, 3);  // unquoted, "double", 'single', a URL
  uint8_t spacing = fdp.ConsumeIntegral<uint8_t>();
  std::string seps = fdp.ConsumeRandomLengthString(16);
  std::string before = fdp.ConsumeRandomLengthString(4096);
  std::string after = fdp.ConsumeRemainingBytesAsString();
  std::string around = before + after;

  char quote = form == 1 ? '"' : form == 2 ? '\'' : 0;
  std::vector<std::string> words;
  std::string value;
  for (std::size_t i = 0; i <= seps.size(); ++i) {
    words.push_back(freshWord(around, i));
    value += words.back();
    if (i == seps.size()) break;
    char c = seps[i];
    // What may stand inside the value: anything but the closing quote and
    // the line feed when quoted, anything but a blank when not, and in a
    // URL's password nothing that ends the authority.
    if (quote) {
      if (c == quote || c == '\n') c = ' ';
    } else if (blank(c) || (form == 3 && (c == '/' || c == '?' || c == '#'))) {
      c = form == 3 ? '@' : ';';
    }
    value += c;
  }

  std::string line;
  if (form == 3) {
    line = std::string("GET ") + schemes[spacing % std::size(schemes)] + "://" +
           users[(spacing / 4) % std::size(users)] + ":" + value + "@db.example/x";
  } else {
    line = (spacing & 1) ? std::string("\"") + names[name] + "\"" : std::string(names[name]);
    const char* gap = (spacing & 16) ? "\t" : " ";
    if (spacing & 2) line += gap;
    line += (spacing & 4) ? ':' : '=';
    if (spacing & 8) line += gap;
    line += quote ? std::string(1, quote) + value + quote : value;
  }
  std::string text = before + "\n" + line + "\n" + after;
  for (bool mask : {false, true}) {
    diag::Scrubber sc(mask);
    sc.Add("USER", {"margaret", "ma"});
    sc.Add("DOMAIN", {"example.org"});
    std::string out = sc.Apply(text);
    for (const auto& w : words)
      if (out.find(w) != std::string::npos) {
        std::fprintf(stderr, "planted secret kept (%s, mask=%d): %s\n", w.c_str(), mask, line.c_str());
        __builtin_trap();
      }
  }
  return 0;
}
