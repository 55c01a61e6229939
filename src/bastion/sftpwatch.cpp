#include "bastion/sftpwatch.hpp"

#include "core/text/text.hpp"

namespace bastion {

namespace {

// Unicode's format characters (category Cf, Unicode 15).
constexpr std::pair<uint32_t, uint32_t> formatChars[] = {
    {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},
    {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},   {0x200B, 0x200F},   {0x202A, 0x202E},
    {0x2060, 0x2064},   {0x2066, 0x206F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
    {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
    {0xE0020, 0xE007F},
};

bool watched(uint8_t t) {
  switch (t) {
    case 3: case 9: case 11: case 13: case 14: case 15: case 18: case 20: case 200:
      return true;
    default:
      return false;
  }
}

uint32_t be32(std::string_view b, std::size_t at) {
  return (uint32_t(uint8_t(b[at])) << 24) | (uint32_t(uint8_t(b[at + 1])) << 16) |
         (uint32_t(uint8_t(b[at + 2])) << 8) | uint32_t(uint8_t(b[at + 3]));
}

// One string at `pos`; false when it is missing or cut short.
bool readString(std::string_view b, std::size_t& pos, std::string_view& out) {
  if (b.size() < pos + 4) return false;
  uint32_t n = be32(b, pos);
  if (b.size() - pos - 4 < n) return false;
  out = b.substr(pos + 4, n);
  pos += 4 + n;
  return true;
}

}  // namespace

std::string safeLine(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len;
    int32_t r = text::DecodeRune(s, i, len);
    if (r < 0 || unsafeRune(static_cast<uint32_t>(r))) out += '?';
    else out.append(s.substr(i, len));
    i += len;
  }
  return out;
}

bool unsafeRune(uint32_t r) {
  if (r == 0xFFFD || r < 0x20 || (r >= 0x7F && r <= 0x9F)) return true;
  for (auto [lo, hi] : formatChars)
    if (r >= lo && r <= hi) return true;
  return false;
}

std::string describe(uint8_t type, std::string_view body) {
  if (body.size() <= 3) return "";
  std::size_t pos = 4;  // after the request id
  if (type == 200) {
    std::string_view name, from, to;
    if (!readString(body, pos, name)) return "";
    std::string verb;
    if (name == "posix-rename@openssh.com") verb = "rename";
    else if (name == "hardlink@openssh.com") verb = "hardlink";
    else return "";
    if (!readString(body, pos, from)) return verb + " (path too long to log)";
    std::string f = safeLine(from);
    if (!readString(body, pos, to)) return verb + " " + f + " -> (target too long to log)";
    return verb + " " + f + " -> " + safeLine(to);
  }
  std::string_view path;
  if (!readString(body, pos, path)) return "op " + std::to_string(type) + ": path too long to log";
  std::string p = safeLine(path);
  switch (type) {
    case 3: {
      if (body.size() < pos + 4) return "";
      uint32_t flags = be32(body, pos);
      return (flags & (0x02 | 0x04 | 0x08 | 0x10) ? "write " : "read ") + p;
    }
    case 9: return "setstat " + p;
    case 11: return "list " + p;
    case 13: return "remove " + p;
    case 14: return "mkdir " + p;
    case 15: return "rmdir " + p;
    case 18:
    case 20: {
      std::string verb = type == 18 ? "rename " : "symlink ";
      std::string_view target;
      if (!readString(body, pos, target)) return verb + p + " (target too long to log)";
      return verb + p + " -> " + safeLine(target);
    }
    default: return "";
  }
}

void SFTPWatch::Feed(std::string_view b) {
  Up += static_cast<int64_t>(b.size());
  while (!b.empty()) {
    if (!inBody_) {
      std::size_t take = std::min(b.size(), 5 - header_.size());
      header_.append(b.substr(0, take));
      b.remove_prefix(take);
      if (header_.size() < 5) return;
      uint64_t len = be32(header_, 0);
      type_ = static_cast<uint8_t>(header_[4]);
      header_.clear();
      body_.clear();
      if (len <= 1) continue;
      remain_ = std::min<uint64_t>(len, 1073741824ull + 1) - 1;
      inBody_ = true;
      continue;
    }
    std::size_t take = static_cast<std::size_t>(std::min<uint64_t>(b.size(), remain_));
    if (watched(type_) && body_.size() < maxBody) body_.append(b.substr(0, std::min(take, maxBody - body_.size())));
    b.remove_prefix(take);
    remain_ -= take;
    if (remain_ == 0) {
      inBody_ = false;
      if (watched(type_)) {
        std::string line = describe(type_, body_);
        body_.clear();
        if (!line.empty()) Log(line);
      }
    }
  }
}

}  // namespace bastion
