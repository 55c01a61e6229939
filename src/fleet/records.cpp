#include "fleet/records.hpp"

#include <cmath>
#include <limits>

#include "core/patterns/patterns.hpp"
#include "core/text/text.hpp"

namespace fleet {

std::string text(std::string_view s, std::size_t n) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len;
    int32_t r = text::DecodeRune(s, i, len);
    if (r < 0) text::AppendRune(out, 0xFFFD);
    else if (r >= 0x20 && r != 0x7F) out.append(s.substr(i, len));
    i += len;
  }
  if (out.size() <= n) return out;
  std::size_t cut = n;
  // Step back over continuation bytes to the start of the last character.
  while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
  out.resize(cut);
  return out;
}

namespace {

// Each field reader answers false when the value has the wrong JSON type.
// A missing key and null leave the target as it is.
struct Reader {
  const json& obj;

  const json* find(const char* key) const {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return nullptr;
    return &*it;
  }

  static bool integer(const json& v, int64_t& out) {
    if (v.is_number_integer() && !v.is_number_unsigned()) {
      out = v.get<int64_t>();
      return true;
    }
    if (v.is_number_unsigned()) {
      uint64_t u = v.get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
      out = static_cast<int64_t>(u);
      return true;
    }
    return false;
  }

  bool integer(const char* key, int64_t& out) const {
    const json* v = find(key);
    return !v || integer(*v, out);
  }
  bool optInteger(const char* key, std::optional<int64_t>& out) const {
    const json* v = find(key);
    if (!v) return true;
    int64_t x;
    if (!integer(*v, x)) return false;
    out = x;
    return true;
  }
  bool number(const char* key, double& out) const {
    const json* v = find(key);
    if (!v) return true;
    if (!v->is_number()) return false;
    out = v->get<double>();
    return true;
  }
  static bool string(const json& v, std::string& out) {
    if (v.is_null()) return true;
    if (!v.is_string()) return false;
    out = v.get_ref<const std::string&>();
    return true;
  }
  bool string(const char* key, std::string& out) const {
    const json* v = find(key);
    return !v || string(*v, out);
  }
  bool boolean(const char* key, bool& out) const {
    const json* v = find(key);
    if (!v) return true;
    if (!v->is_boolean()) return false;
    out = v->get<bool>();
    return true;
  }
  bool strings(const char* key, std::vector<std::string>& out) const {
    const json* v = find(key);
    if (!v) return true;
    if (!v->is_array()) return false;
    for (const json& e : *v) {
      std::string s;
      if (!string(e, s)) return false;
      out.push_back(std::move(s));
    }
    return true;
  }
};

// The payload as an object to read: null reads as an empty record, a
// missing payload or any other type is unreadable.
const json* payload(const json* data) {
  static const json empty = json::object();
  if (!data) return nullptr;
  if (data->is_null()) return &empty;
  if (!data->is_object()) return nullptr;
  return data;
}

bool readCert(const json& v, certEntry& c) {
  if (v.is_null()) return true;
  if (!v.is_object()) return false;
  Reader r{v};
  return r.integer("port", c.port) && r.string("not_after", c.not_after) && r.string("subject", c.subject) &&
         r.string("issuer", c.issuer) && r.boolean("self_signed", c.self_signed);
}

bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

std::optional<agentEnrolData> readEnrol(const json* data) {
  const json* obj = payload(data);
  if (!obj) return std::nullopt;
  Reader r{*obj};
  agentEnrolData d;
  if (!r.string("code", d.code) || !r.string("hostname", d.hostname) || !r.string("os", d.os) ||
      !r.string("kernel", d.kernel) || !r.string("product", d.product) ||
      !r.string("agent_version", d.agent_version))
    return std::nullopt;
  return d;
}

std::optional<agentReportData> readReport(const json* data) {
  const json* obj = payload(data);
  if (!obj) return std::nullopt;
  Reader r{*obj};
  agentReportData d;
  if (!r.number("load1", d.load1) || !r.integer("cpu_count", d.cpu_count) || !r.number("mem_pct", d.mem_pct) ||
      !r.number("disk_pct", d.disk_pct) || !r.integer("uptime_s", d.uptime_s) ||
      !r.strings("failed_units", d.failed_units) || !r.optInteger("cert_days_left", d.cert_days_left) ||
      !r.optInteger("cert_port", d.cert_port) || !r.strings("capabilities", d.capabilities))
    return std::nullopt;
  if (const json* certs = r.find("certs")) {
    if (!certs->is_array()) return std::nullopt;
    for (const json& e : *certs) {
      certEntry c;
      if (!readCert(e, c)) return std::nullopt;
      d.certs.push_back(std::move(c));
    }
  }
  return d;
}

std::optional<agentResultData> readResult(const json* data) {
  const json* obj = payload(data);
  if (!obj) return std::nullopt;
  Reader r{*obj};
  agentResultData d;
  if (!r.string("id", d.id) || !r.boolean("ok", d.ok) || !r.string("message", d.message)) return std::nullopt;
  return d;
}

bool inRange(const agentReportData& r) {
  auto within = [](double v, double lo, double hi) { return !std::isnan(v) && v >= lo && v <= hi; };
  if (!within(r.load1, 0, 100000) || !within(r.mem_pct, 0, 100) || !within(r.disk_pct, 0, 100)) return false;
  if (r.cpu_count < 0 || r.cpu_count > 4096 || r.uptime_s < 0) return false;
  if (r.cert_days_left && (*r.cert_days_left < -3650 || *r.cert_days_left > 36500)) return false;
  if (r.cert_port && (*r.cert_port < 1 || *r.cert_port > 65535)) return false;
  return true;
}

std::vector<std::string> keptUnits(const std::vector<std::string>& units) {
  std::vector<std::string> kept;
  for (const std::string& u : units) {
    if (kept.size() == 10) break;
    if (patterns::Matches(patterns::unitNameRe(), u)) kept.push_back(u);
  }
  return kept;
}

std::vector<std::string> keptCapabilities(const std::vector<std::string>& words) {
  std::vector<std::string> kept;
  for (const std::string& w : words) {
    if (kept.size() == 4) break;
    if (w == "restart_service" || w == "reboot" || w == "shell") kept.push_back(w);
  }
  return kept;
}

std::string joinUnits(const std::vector<std::string>& units, std::size_t max) {
  std::string out;
  for (const std::string& u : units) {
    std::size_t need = out.empty() ? u.size() : out.size() + 1 + u.size();
    if (need > max) break;
    if (!out.empty()) out += ',';
    out += u;
  }
  return out;
}

std::optional<Time> parseRFC3339(std::string_view s) {
  // 2006-01-02T15:04:05[.fraction](Z|+07:00|-07:00)
  int Y, M, D, h, m, sec;
  if (s.size() < 20 || !digits(s, 0, 4, Y) || s[4] != '-' || !digits(s, 5, 2, M) || s[7] != '-' ||
      !digits(s, 8, 2, D) || s[10] != 'T' || !digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, m) ||
      s[16] != ':' || !digits(s, 17, 2, sec))
    return std::nullopt;
  std::size_t i = 19;
  int64_t micros = 0;
  if (i < s.size() && s[i] == '.') {
    std::size_t start = ++i;
    int64_t scale = 100000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      micros += (s[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    if (i == start || i - start > 9) return std::nullopt;
  }
  int offset = 0;
  if (i < s.size() && s[i] == 'Z') {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    if (!digits(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !digits(s, i + 4, 2, om) || oh > 23 ||
        om > 59)
      return std::nullopt;
    offset = (oh * 60 + om) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  using namespace std::chrono;
  year_month_day ymd{year{Y}, month{static_cast<unsigned>(M)}, day{static_cast<unsigned>(D)}};
  if (!ymd.ok() || h > 23 || m > 59 || sec > 59) return std::nullopt;
  Time t = time_point_cast<microseconds>(sys_days{ymd}) + hours{h} + minutes{m} + seconds{sec} +
           microseconds{micros} - minutes{offset};
  // Years 0 to 9999 once in UTC: the database has no other.
  year_month_day utc{floor<days>(t)};
  if (utc.year() < year{0} || utc.year() > year{9999}) return std::nullopt;
  return t;
}

}  // namespace fleet
