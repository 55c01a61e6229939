#include <memory>

#include "cmd/audit_log.hpp"
#include "cmd/commands.hpp"
#include "cmd/flags.hpp"
#include "cmd/frame.hpp"
#include "cmd/operators.hpp"
#include "webhook/relay.hpp"

namespace cmd {

namespace {

Action defineSmtpGet(FlagSet&) {
  return [] {
    store::Db db = openDatabase();
    auto relay = webhook::getRelay(db);
    if (!relay) return PrintSuccess("smtp", {}, "no SMTP relay configured");
    PrintSuccess("smtp", {*relay}, "SMTP relay");
  };
}

Action defineSmtpSet(FlagSet& flags) {
  auto in = std::make_shared<webhook::RelayInput>();
  flags.option("--host", in->host, "SMTP server");
  flags.option("--port", in->port, "SMTP port");
  flags.option("--encryption", in->encryption, "\"none\", \"starttls\" or \"tls\"");
  flags.option("--username", in->username, "login (optional)");
  flags.option("--fromAddress", in->fromAddress, "the \"From:\" address");
  flags.flag("--password-stdin", in->passwordStdin, "read the password from stdin");
  flags.flag("--clear-password", in->clearPassword, "remove the stored password");
  return [in] {
    webhook::checkRelay(*in);
    store::Db db = openDatabase();
    webhook::setRelay(db, *in, [] { return readStdinLines(1)[0]; });
    audit(db, "smtp.set", in->host, in->encryption);
    PrintSuccess("smtp", {json{{"host", in->host}}}, "SMTP relay saved");
  };
}

const Node get{"get", "Show the SMTP relay (never the password)", defineSmtpGet};
const Node set{"set",
               "Replace the SMTP relay; the password is read from stdin with --password-stdin, kept when not given, "
               "removed with --clear-password",
               defineSmtpSet};
const Node* const smtpChildren[] = {&get, &set};

}  // namespace

extern const Node smtpGroup{"smtp",  "The SMTP relay used to send e-mail notifications", nullptr, smtpChildren, false,
                            adminApp};

}  // namespace cmd
