#include "core/text/text.hpp"

namespace text {
namespace {

// Printable means a letter, mark, number, punctuation or symbol, or the ASCII
// blank. Without full Unicode tables we treat every assigned-looking code
// point as printable and exclude the classes that are known not to be:
// controls, spaces other than U+0020, format characters, line and paragraph
// separators, private use and non-characters.
bool isPrint(uint32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r >= 0x80 && r <= 0xA0) return false;
  if (r == 0xAD) return false;
  if (r == 0x1680 || (r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F) ||
      (r >= 0x205F && r <= 0x2064) || (r >= 0x2066 && r <= 0x206F) || r == 0x3000)
    return false;
  if (r == 0x061C || r == 0x180E || r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB)) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;
  if ((r & 0xFFFE) == 0xFFFE) return false;
  if (r >= 0xFDD0 && r <= 0xFDEF) return false;
  if (r >= 0xF0000) return false;
  if (r == 0xE0001 || (r >= 0xE0020 && r <= 0xE007F)) return false;
  return true;
}

const char hexdig[] = "0123456789abcdef";

void appendHex(std::string& out, uint32_t v, int digits) {
  for (int k = digits - 1; k >= 0; --k) out += hexdig[(v >> (4 * k)) & 0xF];
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len;
    int32_t r = DecodeRune(s, i, len);
    if (r < 0) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(s[i]), 2);
      i += len;
      continue;
    }
    uint32_t u = static_cast<uint32_t>(r);
    if (u == '"' || u == '\\') {
      out += '\\';
      out += static_cast<char>(u);
    } else if (isPrint(u)) {
      out.append(s.substr(i, len));
    } else {
      switch (u) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (u < ' ' || u == 0x7F) {
            out += "\\x";
            appendHex(out, u, 2);
          } else if (u < 0x10000) {
            out += "\\u";
            appendHex(out, u, 4);
          } else {
            out += "\\U";
            appendHex(out, u, 8);
          }
      }
    }
    i += len;
  }
  out += '"';
  return out;
}

}  // namespace text
