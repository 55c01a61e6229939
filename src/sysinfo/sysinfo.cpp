#include "sysinfo/sysinfo.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <charconv>
#include <cmath>
#include <ctime>
#include <stdexcept>
#include <thread>

#include "core/hostfile/hostfile.hpp"
#include "core/text/text.hpp"

namespace sysinfo {

namespace {

std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r' || s[i] == '\v' || s[i] == '\f')) ++i;
    std::size_t j = i;
    while (j < s.size() && !(s[j] == ' ' || s[j] == '\t' || s[j] == '\n' || s[j] == '\r' || s[j] == '\v' || s[j] == '\f')) ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}


uint64_t parseUint(std::string_view f) {
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(f.data(), f.data() + f.size(), v);
  if (f.empty() || ec == std::errc::invalid_argument || p != f.data() + f.size())
    throw std::runtime_error("strconv.ParseUint: parsing " + text::Quote(f) + ": invalid syntax");
  if (ec == std::errc::result_out_of_range)
    throw std::runtime_error("strconv.ParseUint: parsing " + text::Quote(f) + ": value out of range");
  return v;
}

double parseFloat(std::string_view f) {
  std::string s(f);
  char* end = nullptr;
  errno = 0;
  double v = std::strtod(s.c_str(), &end);
  if (s.empty() || end != s.c_str() + s.size() || std::isnan(v) || std::isinf(v))
    throw std::runtime_error("strconv.ParseFloat: parsing " + text::Quote(f) + ": invalid syntax");
  return v;
}

uint64_t addSat(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

bool isLoopback(const Address& a) {
  if (!a.v6) return a.bytes[0] == 127;
  static const std::array<uint8_t, 16> one{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return a.bytes == one;
}

// The IPv4 form of an address: itself, or the tail of an IPv4-mapped one.
bool v4Form(const Address& a, std::array<uint8_t, 4>& out) {
  if (!a.v6) {
    std::copy(a.bytes.begin(), a.bytes.begin() + 4, out.begin());
    return true;
  }
  for (int i = 0; i < 10; ++i)
    if (a.bytes[i] != 0) return false;
  if (a.bytes[10] != 0xff || a.bytes[11] != 0xff) return false;
  std::copy(a.bytes.begin() + 12, a.bytes.end(), out.begin());
  return true;
}

std::string procFile(const Host& h, const char* name) { return h.procRoot + "/" + name; }

CPUStat sample(const Host& h) { return parseCPUStat(hostfile::Read(procFile(h, "stat"))); }

std::string firstLine(const proc::Runner& run, std::vector<std::string> argv, bool anyStatus) {
  proc::Call c;
  c.program = argv[0];
  c.args.assign(argv.begin() + 1, argv.end());
  c.withStderr = false;
  c.cap = 1 << 16;
  c.timeout = std::chrono::seconds(10);
  proc::Ran r = run(c);
  if (!r.ok() && !(anyStatus && r.started)) return "";
  return std::string(text::TrimSpace(r.out));
}

}  // namespace

CPUStat parseCPUStat(std::string_view content) {
  for (auto line : text::SplitLines(content)) {
    auto f = fields(line);
    if (f.size() <= 4 || f[0] != "cpu") continue;
    CPUStat s;
    for (std::size_t i = 1; i < f.size(); ++i) {
      uint64_t v = parseUint(f[i]);
      s.total = addSat(s.total, v);
      if (i == 4) s.idle = v;
    }
    return s;
  }
  throw std::runtime_error("no \"cpu \" line found in /proc/stat");
}

double cpuPercent(CPUStat a, CPUStat b) {
  if (b.total <= a.total) return 0;
  uint64_t totalDelta = b.total - a.total;
  uint64_t idleDelta = b.idle > a.idle ? b.idle - a.idle : 0;
  if (idleDelta > totalDelta) idleDelta = totalDelta;
  return static_cast<double>(totalDelta - idleDelta) / static_cast<double>(totalDelta) * 100;
}

DiskUsage parseMemInfo(std::string_view content) {
  uint64_t total = 0, avail = 0;
  for (auto line : text::SplitLines(content)) {
    auto f = fields(line);
    if (f.size() < 2) continue;
    std::string_view key = f[0];
    if (!key.empty() && key.back() == ':') key.remove_suffix(1);
    if (key != "MemTotal" && key != "MemAvailable") continue;
    uint64_t kib = parseUint(f[1]);
    uint64_t bytes = kib > UINT64_MAX / 1024 ? UINT64_MAX : kib * 1024;
    (key == "MemTotal" ? total : avail) = bytes;
  }
  return {total, total - std::min(total, avail)};
}

std::string primaryIPv4(const std::vector<Address>& list) {
  for (const auto& a : list) {
    std::array<uint8_t, 4> b;
    if (!a.hasMask || isLoopback(a) || !v4Form(a, b) || b[0] == 127) continue;
    char buf[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, b.data(), buf, sizeof buf);
    return buf;
  }
  return "";
}

std::string primaryIPv6(const std::vector<Address>& list) {
  for (const auto& a : list) {
    std::array<uint8_t, 4> b;
    if (!a.hasMask || !a.v6 || isLoopback(a) || v4Form(a, b)) continue;
    if (a.bytes[0] == 0xfe && (a.bytes[1] & 0xc0) == 0x80) continue;  // fe80::/10
    char buf[INET6_ADDRSTRLEN];
    ::inet_ntop(AF_INET6, a.bytes.data(), buf, sizeof buf);
    return buf;
  }
  return "";
}

Host DefaultHost() {
  Host h;
  h.hostname = [] {
    char buf[256] = {};
    if (::gethostname(buf, sizeof buf - 1) != 0) return std::string();
    return std::string(buf);
  };
  h.addresses = [] {
    std::vector<Address> out;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return out;
    for (ifaddrs* i = list; i; i = i->ifa_next) {
      if (!i->ifa_addr) continue;
      Address a;
      a.hasMask = i->ifa_netmask != nullptr;
      if (i->ifa_addr->sa_family == AF_INET) {
        auto* s = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
        std::memcpy(a.bytes.data(), &s->sin_addr, 4);
      } else if (i->ifa_addr->sa_family == AF_INET6) {
        auto* s = reinterpret_cast<sockaddr_in6*>(i->ifa_addr);
        a.v6 = true;
        std::memcpy(a.bytes.data(), &s->sin6_addr, 16);
      } else {
        continue;
      }
      out.push_back(a);
    }
    ::freeifaddrs(list);
    return out;
  };
  h.localTime = [] {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&now, &tm);
    char buf[64];
    std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %Z", &tm);
    return std::string(buf, n);
  };
  h.disk = [](const std::string& path) {
    struct statvfs st {};
    if (::statvfs(path.c_str(), &st) != 0) throw hostfile::errnoError("statfs", path, errno);
    uint64_t bs = st.f_frsize ? st.f_frsize : st.f_bsize;
    uint64_t used = st.f_blocks > st.f_bavail ? st.f_blocks - st.f_bavail : 0;
    return DiskUsage{bs * st.f_blocks, bs * used};
  };
  h.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  // Counted once, as the process started.
  static const int cores = [] {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
    long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<int>(n) : 1;
  }();
  h.cpuCores = cores;
  return h;
}

Collected Collect(const Host& h) {
  Collected c;
  Info& in = c.info;
  if (h.hostname) in.Hostname = h.hostname();
  if (h.addresses) {
    auto list = h.addresses();
    in.IP = primaryIPv4(list);
    in.IPv6 = primaryIPv6(list);
  }
  try {
    std::string content = hostfile::Read(h.osRelease);
    for (auto line : text::SplitLines(content)) {
      if (line.rfind("PRETTY_NAME=", 0) != 0) continue;
      std::string_view v = line.substr(12);
      while (!v.empty() && v.front() == '"') v.remove_prefix(1);
      while (!v.empty() && v.back() == '"') v.remove_suffix(1);
      in.OS = std::string(v);
      break;
    }
  } catch (const std::exception&) {
  }
  in.Platform = firstLine(h.run, {"systemd-detect-virt"}, true);
  if (in.Platform.empty()) in.Platform = "unknown";
  try {
    std::string content = hostfile::Read(procFile(h, "cpuinfo"));
    for (auto line : text::SplitLines(content)) {
      if (line.rfind("model name", 0) != 0) continue;
      auto colon = line.find(':');
      if (colon != std::string_view::npos) in.CPUModel = std::string(text::TrimSpace(line.substr(colon + 1)));
      break;
    }
  } catch (const std::exception&) {
  }
  in.CPUCores = h.cpuCores;
  if (h.localTime) in.ServerTime = h.localTime();
  in.Kernel = firstLine(h.run, {"uname", "-r"}, false);
  in.Architecture = firstLine(h.run, {"uname", "-m"}, false);

  const char* step = "reading uptime: ";
  try {
    std::string up = hostfile::Read(procFile(h, "uptime"));
    auto f = fields(up);
    if (f.empty()) throw std::runtime_error("unexpected /proc/uptime content: " + text::Quote(up));
    double secs = parseFloat(f[0]);
    in.UptimeSeconds = secs >= 9.2e18 ? INT64_MAX : static_cast<int64_t>(secs);

    step = "reading load average: ";
    std::string load = hostfile::Read(procFile(h, "loadavg"));
    f = fields(load);
    if (f.size() < 3) throw std::runtime_error("unexpected /proc/loadavg content: " + text::Quote(load));
    double l1 = parseFloat(f[0]), l5 = parseFloat(f[1]), l15 = parseFloat(f[2]);
    in.LoadAvg1 = l1;
    in.LoadAvg5 = l5;
    in.LoadAvg15 = l15;

    step = "reading CPU usage: ";
    CPUStat a = sample(h);
    if (h.sleep) h.sleep(std::chrono::milliseconds(250));
    CPUStat b = sample(h);
    in.CPUPercent = cpuPercent(a, b);

    step = "reading memory usage: ";
    DiskUsage mem = parseMemInfo(hostfile::Read(procFile(h, "meminfo")));
    in.MemTotalBytes = mem.total;
    in.MemUsedBytes = mem.used;

    step = "reading disk usage: ";
    if (!h.disk) throw std::runtime_error("no file-system statistics");
    DiskUsage d = h.disk(h.diskPath);
    in.DiskTotalBytes = d.total;
    in.DiskUsedBytes = d.used;
  } catch (const std::exception& e) {
    c.error = std::string(step) + e.what();
  }
  return c;
}

}  // namespace sysinfo
