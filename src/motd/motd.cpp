#include "motd/motd.hpp"

#include <fmt/format.h>

#include "core/apperror/app_error.hpp"
#include "core/hostfile/hostfile.hpp"
#include "core/text/text.hpp"

namespace motd {

std::string cleanMotd(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') {
      out.push_back('\n');
      i += 2;
      continue;
    }
    std::size_t len = 1;
    int32_t r = text::DecodeRune(s, i, len);
    if (r < 0) {
      text::AppendRune(out, 0xFFFD);
    } else if (r == '\n' || r == '\t' || (r >= 32 && r != 127 && !(r >= 128 && r <= 159))) {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  return out;
}

std::string_view DefaultBanner() {
  static constexpr std::string_view banner =
      " _____                    _\n"
      "|_   _|_ ___   ___ __ ___(_) ___  _ __\n"
      "  | |/ _` \\ \\ / / '__|  _| |/ _ \\| '_ \\\n"
      "  | | (_| |\\ V /| |  | | | | (_) | | | |\n"
      "  |_|\\__,_| \\_/ |_|  |_| |_|\\___/|_| |_|\n"
      "\n"
      "Tavrion - one panel watching your whole fleet of servers: live status,\n"
      "metrics and alerts, and secure access to each server.\n"
      "\n"
      "Powered by [ Quillbar ]\n"
      "Website    https://quillbar.example\n"
      "Contact    contact@quillbar.example\n";
  return banner;
}

std::string Read(const std::string& path) { return hostfile::ReadIfExists(path).value_or(""); }

std::string Prepare(std::string_view raw) {
  std::string text = cleanMotd(raw);
  if (text.size() > motdMaxBytes)
    throw ValidationError("motd_too_long", fmt::format("the message is limited to {} bytes", motdMaxBytes));
  if (!text.empty() && text.back() != '\n') text.push_back('\n');
  return text;
}

void Write(const std::string& path, std::string_view text) {
  // The banner's writers take turns on its folder (no lock file of ours
  // beside the host's own files), so that one removes only what a run ended
  // before its rename left, never another's temporary.
  hostfile::Lock lock(hostfile::DirOf(path), true, hostfile::Lock::On::folder);
  hostfile::RemoveLeftovers(path);
  hostfile::Replace(path, text, 0644);
}

}  // namespace motd
