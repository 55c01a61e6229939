// Replies of an SMTP server: one or more lines "NNN-text", the last one
// "NNN text" (or "NNN" alone), all with the same code.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace webhook {

struct Reply {
  int code = 0;
  std::vector<std::string> lines;  // the texts after the code and separator
  // "NNN text", the lines joined by line feeds: how a reply reads in an error.
  std::string Text() const;
};

enum class ReplyState { Incomplete, Done, Malformed };

// Longest reply we take: a server that sends more is not one we talk to.
inline constexpr std::size_t maxReplyBytes = 64 * 1024;

// Reads one reply from the front of `in`. Done sets `consumed` to the bytes
// it used; Incomplete asks for more input; Malformed ends the conversation
// (`why` says how).
ReplyState ParseReply(std::string_view in, Reply& out, std::size_t& consumed, std::string& why);

}  // namespace webhook
