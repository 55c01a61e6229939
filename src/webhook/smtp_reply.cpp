#include "webhook/smtp_reply.hpp"

namespace webhook {

std::string Reply::Text() const {
  std::string t = std::to_string(code);
  for (std::size_t i = 0; i < lines.size(); i++) {
    t += i == 0 ? " " : "\n";
    t += lines[i];
  }
  return t;
}

ReplyState ParseReply(std::string_view in, Reply& out, std::size_t& consumed, std::string& why) {
  out = Reply{};
  std::size_t pos = 0;
  while (true) {
    auto nl = in.find('\n', pos);
    if (nl == std::string_view::npos) {
      if (in.size() > maxReplyBytes) {
        why = "reply too long";
        return ReplyState::Malformed;
      }
      return ReplyState::Incomplete;
    }
    if (nl + 1 > maxReplyBytes) {
      why = "reply too long";
      return ReplyState::Malformed;
    }
    std::string_view line = in.substr(pos, nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    pos = nl + 1;
    bool digits = line.size() >= 3;
    for (std::size_t i = 0; digits && i < 3; i++) digits = line[i] >= '0' && line[i] <= '9';
    if (!digits || line[0] < '1' || line[0] > '5' || (line.size() > 3 && line[3] != ' ' && line[3] != '-')) {
      why = "short response: " + std::string(line.substr(0, 128));
      return ReplyState::Malformed;
    }
    int code = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
    if (!out.lines.empty() && code != out.code) {
      why = "mismatched reply codes in one reply: " + std::to_string(out.code) + " and " + std::to_string(code);
      return ReplyState::Malformed;
    }
    out.code = code;
    out.lines.emplace_back(line.size() > 4 ? line.substr(4) : std::string_view());
    if (line.size() == 3 || line[3] == ' ') {
      consumed = pos;
      return ReplyState::Done;
    }
  }
}

}  // namespace webhook
