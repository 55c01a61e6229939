// Text forms that callers compare byte for byte.
#pragma once

#include <chrono>
#include <cstddef>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace text {

// Double-quoted form with backslash escapes: quotes and backslashes escaped,
// unprintable characters as \a \b \f \n \r \t \v, \xNN, \uNNNN or \UNNNNNNNN,
// invalid UTF-8 bytes as \xNN.
std::string Quote(std::string_view s);

// Shortest decimal form of a number (%g): exponent form when the decimal
// exponent is below -4 or at least 6; `FormatV` (%v) switches at 21.
std::string FormatG(double v);
std::string FormatV(double v);
// A number as JSON writes it: exponent form below 1e-6 and from 1e21 on.
std::string FormatJSONNumber(double v);

// RFC 3339 in UTC with a "Z" and whole seconds: 2006-01-02T15:04:05Z.
using Time = std::chrono::sys_time<std::chrono::microseconds>;
std::string RFC3339(Time t);
std::string RFC3339(std::chrono::system_clock::time_point t);
std::string RFC3339(std::chrono::sys_seconds t);
// RFC 3339 in the host's zone with its offset (+02:00), "Z" for a zero one.
std::string LocalRFC3339(std::time_t t);
// The time that begins a line of the system log, in the two forms its
// writers use: ISO 8601 with its zone ("2026-12-17T22:35:01.123456+00:00",
// rsyslog's default file format since Debian 12, or "+0000" as journalctl's
// short-iso writes it), or the traditional local time without a year
// ("Dec 17 22:35:01", "Dec  7" with a blank before a one-digit day as
// rsyslog's traditional format writes it, "Dec 07" in journalctl's short
// output). The traditional form takes the year that puts it in the twelve
// months up to `now`, or up to a day past `now`: a line stamped in another
// zone, or before the clock was set back, is not a year old. The time is
// followed by a blank or ends the line; `length` is its bytes.
struct LogTime {
  std::chrono::system_clock::time_point at;
  std::size_t length = 0;
  bool zoned = false;  // the ISO form: date and zone as written
};
std::optional<LogTime> ParseLogTime(std::string_view line, std::chrono::system_clock::time_point now);
// "YYYY-MM-DD<sep>HH:MM:SS" from its fields, each its width's last digits:
// lists write hundreds of these, so not through the formatter.
std::string DateTimeDigits(unsigned year, unsigned month, unsigned day, unsigned hour, unsigned minute,
                           unsigned second, char sep);

// Control characters and DEL to blanks, invalid UTF-8 to U+FFFD, then the
// longest beginning of at most `max` bytes that ends at a character boundary.
std::string clip(std::string_view s, std::size_t max);

// White space removed at both ends (ASCII and the Unicode spaces).
std::string_view TrimSpace(std::string_view s);

// Invalid UTF-8 sequences replaced by U+FFFD; everything else unchanged.
std::string ValidUTF8(std::string_view s);

// The text cut at every line feed, the line feeds left out; a text ending
// in one gives an empty last piece.
std::vector<std::string_view> SplitLines(std::string_view s);

// Decodes one UTF-8 character at s[i]; returns its code point and sets `len`
// to the bytes it used. An invalid sequence gives -1 with len 1.
int32_t DecodeRune(std::string_view s, std::size_t i, std::size_t& len);

// One form-encoded component ("+" a blank, "%XX" a byte); nothing when an
// escape is malformed.
std::optional<std::string> FormUnescape(std::string_view s);
void AppendRune(std::string& out, uint32_t r);

}  // namespace text
