#include "sshkeys/sshkeys.hpp"

#include <re2/re2.h>

#include "core/hostfile/hostfile.hpp"
#include "core/text/text.hpp"
#include "rootaccess/rootaccess.hpp"
#include "store/store.hpp"

namespace sshkeys {

namespace {

const RE2& keyPattern() {
  static const RE2 re(
      "^(?:ssh-ed25519|ssh-rsa|ecdsa-sha2-nistp256|ecdsa-sha2-nistp384|ecdsa-sha2-nistp521|"
      "sk-ssh-ed25519@openssh\\.com|sk-ecdsa-sha2-nistp256@openssh\\.com)"
      " [A-Za-z0-9+/]+={0,3}"
      "(?: [^\\x00-\\x1f\\x7f]{0,100})?$",
      RE2::Quiet);
  return re;
}

}  // namespace

std::string Normalize(std::string_view key) {
  std::string_view k = text::TrimSpace(key);
  if (k.empty() || k.find_first_of("\r\n") != std::string_view::npos) throw KeyError(errSingleLine);
  if (!RE2::FullMatch(re2::StringPiece(k.data(), k.size()), keyPattern())) throw KeyError(errNotPlain);
  return std::string(k);
}

namespace {

// The offset of the first line at or after `from` that is exactly `marker`.
std::size_t findLine(std::string_view text, std::string_view marker, std::size_t from) {
  std::size_t at = from;
  while ((at = text.find(marker, at)) != std::string_view::npos) {
    bool starts = at == 0 || text[at - 1] == '\n';
    std::size_t end = at + marker.size();
    bool ends = end == text.size() || text[end] == '\n';
    if (starts && ends) return at;
    at += 1;
  }
  return std::string_view::npos;
}

}  // namespace

std::string stripBlock(std::string_view text) {
  std::size_t begin = findLine(text, blockBegin, 0);
  if (begin == std::string_view::npos) return std::string(text);
  std::size_t end = findLine(text, blockEnd, begin + blockBegin.size());
  if (end == std::string_view::npos) return std::string(text.substr(0, begin));
  std::size_t after = end + blockEnd.size();
  if (after < text.size() && text[after] == '\n') ++after;
  return std::string(text.substr(0, begin)) + std::string(text.substr(after));
}

void Sync(store::Db& db, const std::string& path, const std::function<void()>& beforeWrite) {
  hostfile::UpdateAuthorizedKeys(path, 0700, false, [&](const std::optional<std::string>& current) {
    std::string block;
    for (const store::Row& r : db.Query("SELECT public_key, name FROM ssh_keys ORDER BY created_at, name")) {
      std::string key;
      try {
        key = Normalize(r.Str("public_key"));
      } catch (const KeyError& e) {
        throw std::runtime_error("stored key " + text::Quote(r.Str("name")) + " is refused: " + e.what());
      }
      block += key + "\n";
    }
    if (beforeWrite) beforeWrite();
    std::string out = stripBlock(current.value_or(""));
    if (!block.empty()) {
      if (!out.empty() && out.back() != '\n') out += '\n';
      out += std::string(blockBegin) + "\n" + block + std::string(blockEnd) + "\n";
    }
    return out;
  });
}

std::string Fingerprint(const std::string& key, const proc::SpecRunner& run) {
  return rootaccess::KeygenFingerprint(key, "tavrion-sshkey-", run);
}

}  // namespace sshkeys
