// The connections under which sshd's settings for root are read. `sshd -T`
// alone gives the settings outside every Match block, and a Match block can
// set PermitRootLogin or PasswordAuthentication for some addresses, hosts,
// groups or ports: each block's own criteria give a connection that it
// applies to.
#include <arpa/inet.h>
#include <glob.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/hostfile/hostfile.hpp"
#include "rootaccess/rootaccess.hpp"

namespace rootaccess {

namespace {

// A connection that no Match line is meant to name: an address of the
// documentation ranges, its own name as its host (sshd looks up no name by
// default), the standard port.
constexpr const char* outsideAddr = "203.0.113.9";
constexpr const char* outsideLocal = "192.0.2.1";
constexpr const char* outsidePort = "22";
constexpr const char* outsideRDomain = "default";

std::string lowered(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// sshd's words: split at blanks and at one "=" between a keyword and its
// value; a quoted word keeps its blanks.
std::vector<std::string> configWords(const std::string& line) {
  std::vector<std::string> out;
  std::size_t i = 0;
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '='; };
  while (i < line.size()) {
    while (i < line.size() && blank(line[i])) ++i;
    if (i >= line.size() || line[i] == '#') break;
    std::string w;
    if (line[i] == '"') {
      std::size_t close = line.find('"', i + 1);
      if (close == std::string::npos) close = line.size();
      w = line.substr(i + 1, close - i - 1);
      i = close + 1;
    } else {
      while (i < line.size() && !blank(line[i])) w += line[i++];
    }
    out.push_back(w);
  }
  return out;
}

// The Match lines of `path` and the files it includes, in sshd's order,
// each as its words after "Match". sshd names a relative Include after
// its own folder, the configuration's.
void matchLines(const std::string& path, const std::string& dir, int depth,
                std::vector<std::vector<std::string>>& out) {
  if (depth > 16) return;
  std::optional<std::string> text;
  try {
    text = hostfile::ReadIfExists(path);
  } catch (const std::exception&) {
    // sshd itself tells of a file it cannot read.
  }
  if (!text) return;
  std::size_t start = 0;
  while (start <= text->size()) {
    std::size_t nl = text->find('\n', start);
    auto w = configWords(text->substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (!w.empty() && lowered(w[0]) == "match") {
      out.emplace_back(w.begin() + 1, w.end());
    } else if (!w.empty() && lowered(w[0]) == "include") {
      for (std::size_t i = 1; i < w.size(); ++i) {
        if (w[i].empty()) continue;
        std::string pattern = w[i][0] == '/' ? w[i] : dir + "/" + w[i];
        glob_t g{};
        if (::glob(pattern.c_str(), 0, nullptr, &g) == 0)
          for (std::size_t k = 0; k < g.gl_pathc; ++k) matchLines(g.gl_pathv[k], dir, depth + 1, out);
        ::globfree(&g);
      }
    }
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
}

// The entries of a pattern list that are not negated.
std::vector<std::string> positive(const std::string& list) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t comma = list.find(',', start);
    std::string e = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (!e.empty() && e[0] != '!') out.push_back(e);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

bool isAddress(const std::string& s) {
  unsigned char buf[16];
  return ::inet_pton(AF_INET, s.c_str(), buf) == 1 || ::inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

std::string replaced(const std::string& pattern, const std::string& star, const std::string& question) {
  std::string out;
  for (char c : pattern) out += c == '*' ? star : c == '?' ? question : std::string(1, c);
  return out;
}

// An address that an entry of a Match Address list names: the network of a
// CIDR block, or a pattern's wildcards filled in. "*" alone names every
// address, the outside one too.
std::optional<std::string> addressIn(const std::string& entry) {
  if (entry == "*") return std::nullopt;
  if (auto slash = entry.find('/'); slash != std::string::npos) {
    std::string net = entry.substr(0, slash);
    return isAddress(net) ? std::optional(net) : std::nullopt;
  }
  for (const char* star : {"1", "1.1", "1.1.1", "1::1"})
    if (std::string a = replaced(entry, star, "1"); isAddress(a)) return a;
  return std::nullopt;
}

std::vector<std::string> candidates(const std::string& criterion, const std::string& list) {
  std::vector<std::string> out;
  for (const auto& e : positive(list)) {
    if (criterion == "address" || criterion == "localaddress") {
      if (auto a = addressIn(e)) out.push_back(*a);
    } else if (criterion == "localport") {
      if (!e.empty() && e.find_first_not_of("0123456789") == std::string::npos) out.push_back(e);
    } else if (e != "*") {
      out.push_back(replaced(e, "a", "a"));
    }
  }
  return out;
}

}  // namespace

std::vector<std::string> ConnectionSpecs(const std::string& config) {
  std::vector<std::vector<std::string>> lines;
  matchLines(config, hostfile::DirOf(config), 0, lines);
  bool rdomain = false;
  for (const auto& l : lines)
    for (std::size_t i = 0; i < l.size(); ++i) rdomain = rdomain || lowered(l[i]) == "rdomain";
  struct Conn {
    std::string addr = outsideAddr, host = outsideAddr, laddr = outsideLocal, lport = outsidePort,
                rdomain = outsideRDomain;
  };
  auto spec = [&](const Conn& c) {
    std::string s = "user=root,host=" + c.host + ",addr=" + c.addr + ",laddr=" + c.laddr + ",lport=" + c.lport;
    if (rdomain) s += ",rdomain=" + c.rdomain;
    return s;
  };
  std::vector<std::string> out{spec(Conn{})};
  std::set<std::string> seen(out.begin(), out.end());
  for (const auto& l : lines) {
    // Each criterion with its value ("All" stands alone); a User or Group
    // criterion is root's own: sshd reads root's groups itself.
    std::vector<std::pair<std::string, std::vector<std::string>>> named;
    std::size_t most = 1;
    for (std::size_t i = 0; i + 1 < l.size(); i += 2) {
      std::string criterion = lowered(l[i]);
      if (criterion == "all") {
        --i;
        continue;
      }
      if (criterion != "address" && criterion != "host" && criterion != "localaddress" && criterion != "localport" &&
          criterion != "rdomain")
        continue;
      auto c = candidates(criterion, l[i + 1]);
      if (c.empty()) continue;
      most = std::max(most, c.size());
      named.emplace_back(criterion, std::move(c));
    }
    for (std::size_t k = 0; k < most; ++k) {
      Conn c;
      bool hostNamed = false;
      for (const auto& [criterion, values] : named) {
        const std::string& v = values[std::min(k, values.size() - 1)];
        if (criterion == "address") c.addr = v;
        if (criterion == "host") c.host = v, hostNamed = true;
        if (criterion == "localaddress") c.laddr = v;
        if (criterion == "localport") c.lport = v;
        if (criterion == "rdomain") c.rdomain = v;
      }
      if (!hostNamed) c.host = c.addr;
      if (std::string s = spec(c); seen.insert(s).second) out.push_back(s);
    }
  }
  return out;
}

}  // namespace rootaccess
