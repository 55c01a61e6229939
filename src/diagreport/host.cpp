#include <dirent.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "diagreport/diag.hpp"
#include "core/text/text.hpp"

namespace diag {

namespace {

int64_t decimalOr0(std::string_view s) {
  if (s.empty() || s.size() > 18 || s.find_first_not_of("0123456789") != std::string_view::npos) return 0;
  return std::stoll(std::string(s));
}

// Names looked up once per id for the life of the process.
std::string ownerName(uid_t uid) {
  static std::map<uid_t, std::string> owners;
  auto it = owners.find(uid);
  if (it != owners.end()) return it->second;
  std::string name = std::to_string(uid);
  struct passwd pw, *res = nullptr;
  char buf[4096];
  if (::getpwuid_r(uid, &pw, buf, sizeof buf, &res) == 0 && res) name = res->pw_name;
  return owners[uid] = name;
}

std::string groupName(gid_t gid) {
  static std::map<gid_t, std::string> groups;
  auto it = groups.find(gid);
  if (it != groups.end()) return it->second;
  std::string name = std::to_string(gid);
  struct group gr, *res = nullptr;
  char buf[4096];
  if (::getgrgid_r(gid, &gr, buf, sizeof buf, &res) == 0 && res) name = res->gr_name;
  return groups[gid] = name;
}

std::string octal4(unsigned v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04o", v & 07777u);
  return buf;
}

// Permission bits with set-user-id, set-group-id and sticky.
unsigned modeBits(mode_t m) { return m & 07777u; }

std::string ownerPair(const struct stat& st) { return ownerName(st.st_uid) + ":" + groupName(st.st_gid); }

std::string modeLine(const std::string& path, const struct stat& st) {
  std::string line = octal4(modeBits(st.st_mode)) + " " + ownerPair(st) + " " + path;
  if (S_ISLNK(st.st_mode)) {
    char target[4096];
    ssize_t n = ::readlink(path.c_str(), target, sizeof target);
    if (n >= 0) line += " -> " + std::string(target, static_cast<std::size_t>(n));
  } else if (S_ISDIR(st.st_mode)) {
    line += "/";
  }
  return line;
}

void walk(const std::string& dir, const std::function<bool(const std::string&, const std::string&)>& skip, Tree& t) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    std::string path = dir + "/" + name;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) continue;
    bool isDir = S_ISDIR(st.st_mode);
    if (!isDir && !S_ISREG(st.st_mode)) continue;
    if (isDir && skip && skip(path, name)) continue;
    unsigned need = isDir ? 005u : 004u;
    if (!isDir) t.Files++;
    t.Histogram[std::string(isDir ? "dir" : "file") + " " + octal4(st.st_mode & 0777u) + " " + ownerPair(st)]++;
    if ((st.st_mode & need) != need) {
      t.UnreadableCount++;
      if (t.Unreadable.size() < 5) t.Unreadable.push_back(modeLine(path, st));
    }
    if (isDir) walk(path, skip, t);
  }
}

}  // namespace

Unit UnitInfo(const std::string& name, const proc::Runner& run) {
  Unit u;
  u.Name = name;
  std::string out = Run(std::chrono::seconds(5), "systemctl",
                        {"show", name, "-p",
                         "LoadState,ActiveState,SubState,Result,NRestarts,MainPID,ActiveEnterTimestamp,UnitFileState"},
                        run);
  for (std::string_view line : text::SplitLines(out)) {
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = line.substr(0, eq);
    std::string value(line.substr(eq + 1));
    if (key == "LoadState") u.Load = value;
    else if (key == "ActiveState") u.Active = value;
    else if (key == "SubState") u.Sub = value;
    else if (key == "Result") u.Result = value;
    else if (key == "NRestarts") u.Restarts = decimalOr0(value);
    else if (key == "MainPID") u.MainPID = decimalOr0(value);
    else if (key == "ActiveEnterTimestamp") u.EnteredAt = value;
    else if (key == "UnitFileState") u.UnitFile = value;
  }
  return u;
}

std::map<std::string, std::string> ProcStatus(int64_t pid, const std::string& procRoot) {
  std::map<std::string, std::string> out;
  std::ifstream in(procRoot + "/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    out[line.substr(0, colon)] = std::string(text::TrimSpace(std::string_view(line).substr(colon + 1)));
  }
  return out;
}

std::string ModeOf(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return "(lstat " + path + ": " + std::strerror(errno) + ")";
  return modeLine(path, st);
}

Tree WalkModes(const std::string& root, const std::function<bool(const std::string&, const std::string&)>& skip) {
  Tree t;
  walk(root, skip, t);
  return t;
}

std::string FormatHistogram(const std::map<std::string, int64_t>& h) {
  std::vector<std::pair<std::string, int64_t>> rows(h.begin(), h.end());
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  std::string out;
  for (const auto& [key, n] : rows) {
    if (!out.empty()) out += "\n";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%6lld  ", static_cast<long long>(n));
    out += buf + key;
  }
  return out;
}

Usage DiskUse(const std::string& path, const StatFS& stat) {
  struct statvfs s {};
  int rc = stat ? stat(path, s) : ::statvfs(path.c_str(), &s);
  if (rc != 0) return {};
  Usage u;
  u.OK = true;
  // The free counts include the blocks kept for the superuser.
  if (s.f_blocks > 0)
    u.Blocks = static_cast<int64_t>((s.f_blocks - s.f_bfree) * 100 / s.f_blocks);
  if (s.f_files > 0)
    u.Inodes = static_cast<int64_t>((s.f_files - s.f_ffree) * 100 / s.f_files);
  return u;
}

}  // namespace diag
