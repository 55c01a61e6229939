#include "core/text/json.hpp"

#include <algorithm>
#include <sstream>
#include <vector>

#include "core/text/text.hpp"

namespace text {

namespace {

// Printable ASCII that stands for itself inside a string literal, with
// and without the HTML escapes: one table look-up a byte.
struct PlainTable {
  bool plain[2][256] = {};
  constexpr PlainTable() {
    for (int c = 0x20; c < 0x80; ++c) {
      bool quoted = c == '"' || c == '\\';
      plain[0][c] = !quoted;
      plain[1][c] = !quoted && c != '<' && c != '>' && c != '&';
    }
  }
};
constexpr PlainTable plainTable;

bool plain(unsigned char c, bool escapeHTML) { return plainTable.plain[escapeHTML][c]; }

}  // namespace

void AppendJSONString(std::string& out, std::string_view s, bool escapeHTML) {
  static const char hex[] = "0123456789abcdef";
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (plain(c, escapeHTML)) {
      // Most text needs no escape: copied a run at a time.
      std::size_t end = i + 1;
      while (end < s.size() && plain(static_cast<unsigned char>(s[end]), escapeHTML)) ++end;
      out.append(s.data() + i, end - i);
      i = end;
      continue;
    }
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
          if (c < 0x20 || (escapeHTML && (c == '<' || c == '>' || c == '&'))) {
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    std::size_t len;
    int32_t r = DecodeRune(s, i, len);
    if (r < 0) out += "\\ufffd";
    else if (r == 0x2028) out += "\\u2028";
    else if (r == 0x2029) out += "\\u2029";
    else out.append(s.substr(i, len));
    i += len;
  }
  out += '"';
}

template <class J>
static void appendNumberT(std::string& out, const J& v) {
  if (v.is_number_unsigned()) out += std::to_string(v.template get<uint64_t>());
  else if (v.is_number_integer()) out += std::to_string(v.template get<int64_t>());
  else {
    double d = v.template get<double>();
    if (!std::isfinite(d)) throw UnencodableError("json: unsupported value: " + FormatG(d));
    out += FormatJSONNumber(d);
  }
}

void AppendNumber(std::string& out, const json& v) { appendNumberT(out, v); }

// Calls f(key, value) for each member of an object, in byte order when
// `sorted` (the members of `json` already are; those of `ordered_json` in
// their insertion order otherwise).
template <class J, class F>
static void forMembers(const J& v, bool sorted, F f) {
  if (!sorted) {
    for (auto it = v.begin(); it != v.end(); ++it) f(it.key(), it.value());
    return;
  }
  std::vector<std::pair<const std::string*, const J*>> m;
  m.reserve(v.size());
  for (auto it = v.begin(); it != v.end(); ++it) m.emplace_back(&it.key(), &it.value());
  std::sort(m.begin(), m.end(), [](auto& a, auto& b) { return *a.first < *b.first; });
  for (auto& [k, val] : m) f(*k, *val);
}

template <class J>
static void appendScalar(std::string& out, const J& v, bool escapeHTML) {
  switch (v.type()) {
    case J::value_t::null: out += "null"; break;
    case J::value_t::boolean: out += v.template get<bool>() ? "true" : "false"; break;
    case J::value_t::string: AppendJSONString(out, v.template get_ref<const std::string&>(), escapeHTML); break;
    case J::value_t::number_integer:
    case J::value_t::number_unsigned:
    case J::value_t::number_float: appendNumberT(out, v); break;
    default: throw UnencodableError("json: unsupported value");
  }
}

template <class J>
static void compactT(std::string& out, const J& v, bool escapeHTML, bool sorted) {
  if (v.is_object()) {
    out += '{';
    bool first = true;
    forMembers(v, sorted, [&](const std::string& k, const J& val) {
      if (!first) out += ',';
      first = false;
      AppendJSONString(out, k, escapeHTML);
      out += ':';
      compactT(out, val, escapeHTML, sorted);
    });
    out += '}';
  } else if (v.is_array()) {
    out += '[';
    bool first = true;
    for (auto& e : v) {
      if (!first) out += ',';
      first = false;
      compactT(out, e, escapeHTML, sorted);
    }
    out += ']';
  } else {
    appendScalar(out, v, escapeHTML);
  }
}

std::string Compact(const json& v, bool escapeHTML) {
  std::string out;
  compactT(out, v, escapeHTML, false);  // std::map keeps byte order
  return out;
}

std::string Compact(const ordered_json& v, bool escapeHTML) {
  std::string out;
  compactT(out, v, escapeHTML, false);
  return out;
}

static void newline(std::string& out, int depth) {
  out += '\n';
  out.append(static_cast<std::size_t>(depth) * 2, ' ');
}

template <class J>
static void indentedT(std::string& out, const J& v, int depth, bool escapeHTML, bool sorted) {
  if (v.is_object()) {
    if (v.empty()) {
      out += "{}";
      return;
    }
    out += '{';
    bool first = true;
    forMembers(v, sorted, [&](const std::string& k, const J& val) {
      if (!first) out += ',';
      first = false;
      newline(out, depth + 1);
      AppendJSONString(out, k, escapeHTML);
      out += ": ";
      indentedT(out, val, depth + 1, escapeHTML, sorted);
    });
    newline(out, depth);
    out += '}';
  } else if (v.is_array()) {
    if (v.empty()) {
      out += "[]";
      return;
    }
    out += '[';
    bool first = true;
    for (auto& e : v) {
      if (!first) out += ',';
      first = false;
      newline(out, depth + 1);
      indentedT(out, e, depth + 1, escapeHTML, sorted);
    }
    newline(out, depth);
    out += ']';
  } else {
    appendScalar(out, v, escapeHTML);
  }
}

void AppendIndented(std::string& out, const json& v, int depth, bool escapeHTML) {
  indentedT(out, v, depth, escapeHTML, false);
}

void AppendIndented(std::string& out, const ordered_json& v, int depth, bool escapeHTML) {
  indentedT(out, v, depth, escapeHTML, false);
}

json ParseJSON(std::string_view text) { return json::parse(text, nullptr, false); }

json ParseJSONOrThrow(std::string_view text) { return json::parse(text); }

json ParseFirstJSONOrThrow(std::string_view text) {
  std::istringstream is{std::string(text)};
  json j;
  is >> j;
  return j;
}

}  // namespace text
