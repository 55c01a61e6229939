#include <memory>

#include "cmd/commands.hpp"
#include "cmd/frame.hpp"
#include "cmd/portal.hpp"
#include "portal/hooks.hpp"

namespace cmd {

namespace {

std::shared_ptr<std::string> nameFlag(CLI::App& app) {
  auto name = std::make_shared<std::string>();
  app.add_option("--name", *name, "destination name");
  return name;
}

Action defineList(CLI::App& app) {
  auto session = sessionFlag(app);
  return [=] {
    store::Db db = portal::portalOpen(portalConnect());
    portal::Session s = portal::portalSession(db, *session);
    PrintSuccess("hook", portal::hookList(db, s), "");
  };
}

Action defineCreate(CLI::App& app) {
  auto session = sessionFlag(app);
  auto h = std::make_shared<portal::NewHook>();
  auto headersStdin = std::make_shared<bool>(false);
  app.add_option("--name", h->name, "destination name");
  app.add_option("--email", h->email, "e-mail address");
  app.add_option("--url", h->url, "HTTP(S) endpoint");
  app.add_option("--httpMethod", h->method, "GET or POST");
  app.add_option("--header1Key", h->headerKey, "custom header name");
  app.add_flag("--headers-stdin", *headersStdin, "read the header value from stdin (two lines)");
  return [=] {
    portal::NewHook given = *h;
    // The second line is read and not used: the administrators' form sends two.
    if (*headersStdin) given.headerValue = readStdinLines(2)[0];
    portal::hookCreate(portalConnect(), withAccountLock, caller(), *session, given,
                       [&] { PrintSuccess("hook", {json{{"name", given.name}}}, "destination added"); });
  };
}

Action defineDelete(CLI::App& app) {
  auto session = sessionFlag(app);
  auto name = nameFlag(app);
  return [=] {
    portal::hookDelete(portalConnect(), caller(), *session, *name);
    PrintSuccess("hook", {}, "destination removed");
  };
}

Action defineState(CLI::App& app) {
  auto session = sessionFlag(app);
  auto name = nameFlag(app);
  auto state = std::make_shared<std::string>();
  app.add_option("--state", *state, "enable or disable");
  return [=] {
    portal::hookState(portalConnect(), caller(), *session, *name, *state);
    PrintSuccess("hook", {json{{"name", *name}, {"state", *state}}}, *state);
  };
}

}  // namespace

extern const Node portalHookList{"hookList", "The destinations of the account (never a header value)", defineList,
                                 {}, true};
extern const Node portalHookCreate{
    "hookCreate",
    "Add a destination for the alerts of the account's devices (a URL and/or an e-mail address); with "
    "--headers-stdin the header's value is read from standard input, never from a flag",
    defineCreate, {}, true};
extern const Node portalHookDelete{"hookDelete", "Remove a destination of the account", defineDelete, {}, true};
extern const Node portalHookState{"hookState", "Enable or disable a destination of the account", defineState, {},
                                  true};

}  // namespace cmd
