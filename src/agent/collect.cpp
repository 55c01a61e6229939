#include "agent/collect.hpp"

#include <openssl/asn1.h>
#include <openssl/x509.h>
#include <sched.h>
#include <sys/statvfs.h>

#include <cmath>
#include <cstdlib>
#include <sstream>

#include "agent/probes.hpp"
#include "agent/tls.hpp"
#include "core/text/text.hpp"

namespace agent {

namespace {

constexpr auto unitsLimit = std::chrono::seconds(5);
constexpr std::size_t maxUnits = 10;
constexpr int minCertDays = -3650, maxCertDays = 36500;

// The first white-space-separated field as a decimal number; 0 otherwise.
double firstNumber(const std::string& s) {
  std::istringstream in(s);
  std::string field;
  if (!(in >> field)) return 0;
  char* end = nullptr;
  double v = std::strtod(field.c_str(), &end);
  if (end != field.c_str() + field.size() || !std::isfinite(v)) return 0;
  return v;
}

std::string nameText(X509_NAME* name) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (!bio) return "";
  // RFC 2253 form, UTF-8 kept as it is rather than escaped byte by byte.
  X509_NAME_print_ex(bio, name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string s(data, n > 0 ? static_cast<std::size_t>(n) : 0);
  BIO_free(bio);
  return s;
}

std::string nameDER(X509_NAME* name) {
  unsigned char* der = nullptr;
  int n = i2d_X509_NAME(name, &der);
  if (n <= 0) return "";
  std::string s(reinterpret_cast<char*>(der), static_cast<std::size_t>(n));
  OPENSSL_free(der);
  return s;
}

std::optional<CertInfo> describe(X509* cert, int port) {
  std::tm tm{};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(cert), &tm) != 1) return std::nullopt;
  CertInfo c;
  c.port = port;
  c.notAfter = std::chrono::sys_seconds(std::chrono::seconds(::timegm(&tm)));
  c.subject = nameText(X509_get_subject_name(cert));
  c.issuer = nameText(X509_get_issuer_name(cert));
  std::string s = nameDER(X509_get_subject_name(cert));
  c.selfSigned = !s.empty() && s == nameDER(X509_get_issuer_name(cert));
  return c;
}

}  // namespace

double round1(double v) { return std::trunc(v * 10 + 0.5) / 10; }

double memPct(const std::string& meminfo) {
  double total = 0, available = 0;
  std::istringstream in(meminfo);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string key, value;
    if (!(fields >> key >> value)) continue;
    if (key != "MemTotal:" && key != "MemAvailable:") continue;
    double v = firstNumber(value);
    (key == "MemTotal:" ? total : available) = v;
  }
  if (total <= 0) return 0;
  return round1((total - available) * 100 / total);
}

double diskPct(unsigned long long blocks, unsigned long long available) {
  if (blocks == 0) return 0;
  return round1((static_cast<double>(blocks) - static_cast<double>(available)) * 100 / static_cast<double>(blocks));
}

int certDaysLeft(std::chrono::sys_seconds notAfter, SysTime now) {
  // In seconds first: the difference in the clock's nanoseconds would
  // overflow for an end after 2262.
  auto whole = std::chrono::floor<std::chrono::seconds>(now);
  double left = static_cast<double>((notAfter - whole).count()) - std::chrono::duration<double>(now - whole).count();
  double days = left / 86400;
  days = std::trunc(days);
  // One odd certificate must not make every report of the server refused.
  if (days < minCertDays) return minCertDays;
  if (days > maxCertDays) return maxCertDays;
  return static_cast<int>(days);
}

const CertInfo* soonest(const std::vector<CertInfo>& certs) {
  const CertInfo* best = nullptr;
  for (const auto& c : certs)
    if (!best || c.notAfter < best->notAfter) best = &c;
  return best;
}

int availableCPUs() {
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
  long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int>(n) : 1;
}

std::vector<std::string> failedUnits(const Executor& ex) {
  std::vector<std::string> units;
  RunOutput r = ex.Run(Clock::now() + unitsLimit, "systemctl",
                       {"list-units", "--state=failed", "--plain", "--no-legend", "--no-pager"});
  if (!r.error.empty()) return units;
  std::istringstream in(r.out);
  std::string line;
  while (units.size() < maxUnits && std::getline(in, line, '\n')) {
    std::istringstream fields(line);
    std::string first;
    if (fields >> first) units.push_back(first);
  }
  return units;
}

std::vector<CertInfo> CertList(const CollectOptions& o) {
  std::vector<CertInfo> certs;
  CtxPtr ctx;
  try {
    ctx = newClientContext();
  } catch (const Error&) {
    return certs;
  }
  for (int port : o.certPorts) {
    try {
      auto conn = dialTLS(ctx.get(), o.certHost, std::to_string(port), "", Clock::now() + o.certTimeout);
      X509* cert = conn->peerCertificate();
      if (!cert) continue;
      if (auto info = describe(cert, port)) certs.push_back(std::move(*info));
    } catch (const Error&) {
      // A port without a TLS listener is simply not reported.
    }
  }
  return certs;
}

Metrics Collect(const CollectOptions& o, const Executor& ex, SysTime now) {
  Metrics m;
  m.cpu_count = o.cpuCount;
  m.load1 = firstNumber(readFile(o.paths.procDir + "/loadavg"));
  m.uptime_s = static_cast<long long>(std::trunc(firstNumber(readFile(o.paths.procDir + "/uptime"))));
  m.mem_pct = memPct(readFile(o.paths.procDir + "/meminfo"));
  struct statvfs st;
  if (::statvfs(o.paths.rootFS.c_str(), &st) == 0) m.disk_pct = diskPct(st.f_blocks, st.f_bavail);
  m.failed_units = failedUnits(ex);
  m.certs = CertList(o);
  if (const CertInfo* first = soonest(m.certs)) {
    m.cert_days_left = certDaysLeft(first->notAfter, now);
    m.cert_port = first->port;
  }
  return m;
}

text::json toJSON(const Metrics& m) {
  using text::json;
  json certs = nullptr;
  if (!m.certs.empty()) {
    certs = json::array();
    for (const auto& c : m.certs)
      certs.push_back({{"port", c.port},
                       {"not_after", text::RFC3339(c.notAfter)},
                       {"subject", c.subject},
                       {"issuer", c.issuer},
                       {"self_signed", c.selfSigned}});
  }
  return json{{"load1", m.load1},
              {"cpu_count", m.cpu_count},
              {"mem_pct", m.mem_pct},
              {"disk_pct", m.disk_pct},
              {"uptime_s", m.uptime_s},
              {"failed_units", m.failed_units},
              {"cert_days_left", m.cert_days_left ? json(*m.cert_days_left) : json(nullptr)},
              {"cert_port", m.cert_port ? json(*m.cert_port) : json(nullptr)},
              {"certs", certs},
              {"capabilities", m.capabilities}};
}

}  // namespace agent
