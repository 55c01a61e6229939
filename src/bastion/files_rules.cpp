#include "bastion/files_rules.hpp"

#include <vector>

#include "bastion/sftpwatch.hpp"
#include "core/text/text.hpp"

namespace bastion {

std::optional<std::string> cleanPath(std::string_view path) {
  if (path.empty() || path.size() > MaxPathBytes || path[0] != '/') return std::nullopt;
  for (std::size_t i = 0; i < path.size();) {
    std::size_t len;
    int32_t r = text::DecodeRune(path, i, len);
    if (r < 0 || unsafeRune(static_cast<uint32_t>(r))) return std::nullopt;
    i += len;
  }
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view el = path.substr(i, j - i);
    i = j + 1;
    if (el.empty() || el == ".") continue;
    if (el == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(el);
  }
  std::string out;
  for (auto p : parts) {
    out += '/';
    out.append(p);
  }
  if (out.empty()) out = "/";
  return out;
}

std::string safeFilename(std::string_view cleaned) {
  std::size_t slash = cleaned.rfind('/');
  std::string_view name = slash == std::string_view::npos ? cleaned : cleaned.substr(slash + 1);
  std::string out;
  for (std::size_t i = 0; i < name.size();) {
    std::size_t len;
    int32_t r = text::DecodeRune(name, i, len);
    if (r < 0x20 || r > 0x7E || r == '"' || r == '/' || r == '\\') out += '_';
    else out += char(r);
    i += len;
  }
  return out;
}

std::string modeText(uint32_t perm) {
  std::string out;
  uint32_t type = perm & 0170000;
  if (type == 0040000) out += 'd';
  if (type == 0120000) out += 'L';
  if (type == 0060000 || type == 0020000) out += 'D';
  if (type == 0010000) out += 'p';
  if (type == 0140000) out += 'S';
  if (perm & 04000) out += 'u';
  if (perm & 02000) out += 'g';
  if (type == 0020000) out += 'c';
  if (perm & 01000) out += 't';
  if (out.empty()) out = "-";
  const char* rwx = "rwxrwxrwx";
  for (int b = 0; b < 9; ++b) out += (perm & (0400u >> b)) ? rwx[b] : '-';
  return out;
}

FilesFailure sftpFail(const std::exception& e) {
  auto* se = dynamic_cast<const sftp::Error*>(&e);
  if (!se || se->kind != sftp::Error::status) return {502, "sftp"};
  switch (se->code) {
    case sftp::noSuchFile:
      return {404, "not_found"};
    case sftp::permissionDenied:
      return {403, "permission_denied"};
    case 11:  // "file already exists" of later versions, from a server that mixes them
      return {409, "exists"};
    default:
      return {400, "refused"};
  }
}

}  // namespace bastion
