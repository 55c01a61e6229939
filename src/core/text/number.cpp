#include <charconv>
#include <cmath>
#include <cstdlib>

#include "core/text/text.hpp"

namespace text {
namespace {

// Shortest round-trip digits of |v| and the decimal exponent of the first
// digit: v = 0.d1d2d3... * 10^(exp+1).
void shortestDigits(double v, std::string& digits, int& exp) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  std::string_view sv(buf, static_cast<std::size_t>(res.ptr - buf));
  auto e = sv.find('e');
  std::string_view mant = sv.substr(0, e);
  exp = std::atoi(std::string(sv.substr(e + 1)).c_str());
  digits.clear();
  for (char c : mant)
    if (c != '.') digits += c;
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
}

std::string expForm(bool neg, const std::string& d, int exp) {
  std::string out = neg ? "-" : "";
  out += d[0];
  if (d.size() > 1) {
    out += '.';
    out.append(d, 1);
  }
  out += 'e';
  out += exp < 0 ? '-' : '+';
  int a = std::abs(exp);
  if (a < 10) out += '0';
  out += std::to_string(a);
  return out;
}

std::string fixedForm(bool neg, const std::string& d, int exp) {
  std::string out = neg ? "-" : "";
  int point = exp + 1;  // digits before the decimal point
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += d;
  } else if (static_cast<std::size_t>(point) >= d.size()) {
    out += d;
    out.append(static_cast<std::size_t>(point) - d.size(), '0');
  } else {
    out.append(d, 0, static_cast<std::size_t>(point));
    out += '.';
    out.append(d, static_cast<std::size_t>(point));
  }
  return out;
}

std::string special(double v) {
  if (std::isnan(v)) return "NaN";
  return v > 0 ? "+Inf" : "-Inf";
}

std::string formatShortest(double v, int expLimit) {
  if (!std::isfinite(v)) return special(v);
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  std::string d;
  int exp;
  shortestDigits(v, d, exp);
  if (exp < -4 || exp >= expLimit) return expForm(v < 0, d, exp);
  return fixedForm(v < 0, d, exp);
}

}  // namespace

std::string FormatG(double v) { return formatShortest(v, 6); }
std::string FormatV(double v) { return formatShortest(v, 21); }

std::string FormatJSONNumber(double v) {
  if (!std::isfinite(v)) return special(v);
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  // A whole number below 2^53 is its own shortest form: every such integer
  // is a double, and none with fewer digits rounds to it.
  if (std::fabs(v) < 9007199254740992.0 && v == std::trunc(v)) {
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, static_cast<int64_t>(v));
    return std::string(buf, res.ptr);
  }
  std::string d;
  int exp;
  shortestDigits(v, d, exp);
  double a = std::fabs(v);
  if (a < 1e-6 || a >= 1e21) {
    std::string out = expForm(v < 0, d, exp);
    // JSON numbers drop the leading zero of a one-digit exponent.
    auto e = out.find('e');
    if (out.size() - e == 4 && out[e + 2] == '0') out.erase(e + 2, 1);
    return out;
  }
  return fixedForm(v < 0, d, exp);
}

}  // namespace text
