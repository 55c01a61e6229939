#include <memory>

#include "cmd/audit_log.hpp"
#include "cmd/commands.hpp"
#include "cmd/flags.hpp"
#include "cmd/frame.hpp"
#include "cmd/operators.hpp"
#include "core/text/text.hpp"
#include "notify/fanout.hpp"
#include "webhook/destinations.hpp"
#include "webhook/queue.hpp"

namespace cmd {

namespace {

struct CreateFlags {
  std::string name, eventTypes;
  webhook::Destination d;
  bool headersStdin = false;
};

Action defineWebhookCreate(FlagSet& flags) {
  auto f = std::make_shared<CreateFlags>();
  flags.option("--name", f->name, "label");
  flags.option("--eventTypes", f->eventTypes, "comma-separated event types to subscribe to");
  flags.option("--email", f->d.email, "recipient e-mail address (sent through the SMTP relay)");
  flags.option("--url", f->d.url, "HTTP(S) endpoint to call");
  flags.option("--httpMethod", f->d.method, "GET or POST (with --url)");
  flags.option("--header1Key", f->d.header1Key, "first custom header name");
  flags.option("--header2Key", f->d.header2Key, "second custom header name");
  flags.flag("--headers-stdin", f->headersStdin, "read the two header values from stdin, one per line");
  return [f] {
    webhook::Destination d = f->d;
    d.name = f->name;
    d.eventTypes = webhook::checkNameAndTypes(f->name, f->eventTypes);
    if (f->headersStdin) {
      auto lines = readStdinLines(2);
      d.header1Value = lines[0], d.header2Value = lines[1];
    }
    webhook::checkChannel(d);
    store::Db db = openDatabase();
    std::string id = webhook::insertDestination(db, d);
    audit(db, "webhook.create", d.name, "");
    PrintSuccess("webhook", {json{{"id", id}, {"name", d.name}}}, "webhook created");
  };
}

Action defineUpdate(FlagSet& flags) {
  struct Flags {
    std::string id, name, eventTypes, email, url, method, h1, h2;
    bool headersStdin = false;
  };
  auto f = std::make_shared<Flags>();
  flags.option("--id", f->id, "webhook id");
  Flag name = flags.option("--name", f->name, "label");
  Flag types = flags.option("--eventTypes", f->eventTypes, "comma-separated event types");
  Flag email = flags.option("--email", f->email, "recipient e-mail address");
  Flag url = flags.option("--url", f->url, "HTTP(S) endpoint");
  Flag method = flags.option("--httpMethod", f->method, "GET or POST");
  Flag h1 = flags.option("--header1Key", f->h1, "first header name");
  Flag h2 = flags.option("--header2Key", f->h2, "second header name");
  flags.flag("--headers-stdin", f->headersStdin, "read the two header values from stdin");
  return [=] {
    if (f->id.empty()) throw ValidationError("id_required", "--id is required");
    auto given = [](const Flag& o, const std::string& v) {
      return o.given() ? std::optional<std::string>(v) : std::nullopt;
    };
    webhook::Changes c{given(name, f->name),  given(types, f->eventTypes), given(email, f->email),
                       given(url, f->url),    given(method, f->method),    given(h1, f->h1),
                       given(h2, f->h2),      std::nullopt};
    store::Db db = openDatabase();
    if (f->headersStdin) {
      auto lines = readStdinLines(2);
      c.headerValues = std::pair{lines[0], lines[1]};
    }
    std::string resulting = webhook::updateDestination(db, f->id, c);
    audit(db, "webhook.update", resulting, "");
    PrintSuccess("webhook", {json{{"id", f->id}}}, "webhook updated");
  };
}

Action defineWebhookList(FlagSet&) {
  return [] {
    store::Db db = openDatabase();
    auto items = webhook::listDestinations(db);
    PrintSuccess("webhook", items,
                 std::to_string(items.size()) + " webhook(s); event types: " + webhook::knownTypesList());
  };
}

Action defineEventTypes(FlagSet&) {
  return [] {
    std::vector<json> items;
    for (auto t : notify::AllTypes) items.push_back(json{{"name", std::string(t)}});
    PrintSuccess("event_types", items, webhook::knownTypesList());
  };
}

Action defineWebhookState(FlagSet& flags, const char* action) {
  auto id = std::make_shared<std::string>();
  flags.option("--id", *id, "webhook id");
  return [id, action] {
    store::Db db = openDatabase();
    std::string name = webhook::webhookSetState(db, *id, action);
    audit(db, std::string("webhook.") + action, name, "");
    PrintSuccess("webhook", {json{{"id", *id}, {"name", name}}}, "webhook " + text::Quote(name) + ": " + action);
  };
}

Action defineDeliveries(FlagSet& flags) {
  auto id = std::make_shared<std::string>();
  flags.option("--id", *id, "webhook id");
  return [id] {
    store::Db db = openDatabase();
    auto items = webhook::listDeliveries(db, *id);
    PrintSuccess("deliveries", items, std::to_string(items.size()) + " delivery(ies)");
  };
}

Action defineDeliverPending(FlagSet&) {
  return [] {
    // The workers use the client library from threads of their own.
    store::InitLibrary();
    store::Db db = openDatabase();
    auto res = webhook::DeliverPending(db, [] { return store::Open(); }, webhook::realSenders());
    if (!res.error.empty()) throw AppError("system_error", "deliver_failed", res.error);
    PrintSuccess("webhook", {json{{"delivered", res.delivered}, {"failed", res.failed}}},
                 std::to_string(res.delivered) + " delivered, " + std::to_string(res.failed) + " failed for good");
  };
}

const Node createWebhook{"create",
                  "Add a destination for notification events; with --headers-stdin the two header values are read "
                  "from stdin (one per line)",
                  defineWebhookCreate};
const Node update{"update",
                  "Change a destination: only the flags given change; an empty value (--url=) clears a field; "
                  "--headers-stdin replaces both header values",
                  defineUpdate};
const Node listWebhook{"list", "List the destinations (never a header value)", defineWebhookList};
const Node eventTypes{"eventTypes", "The event types a webhook can subscribe to", defineEventTypes};
const Node enable{"enable", "Send events to a destination again", [](FlagSet& a) { return defineWebhookState(a, "enable"); }};
const Node disable{"disable", "Stop sending events to a destination",
                   [](FlagSet& a) { return defineWebhookState(a, "disable"); }};
const Node removeWebhook{"delete", "Delete a destination and its queue", [](FlagSet& a) { return defineWebhookState(a, "delete"); }};
const Node deliveries{"deliveries", "The latest deliveries of a webhook, with their status and last error",
                      defineDeliveries};
const Node deliverPending{"deliverPending",
                          "Send the queued deliveries that are due (run every minute by the panel's scheduled tasks)",
                          defineDeliverPending};
const Node* const webhookChildren[] = {&createWebhook, &update, &listWebhook, &eventTypes, &enable, &disable, &removeWebhook, &deliveries,
                                &deliverPending};

}  // namespace

extern const Node webhookGroup{"webhook", "Where notification events are sent: HTTP endpoints and e-mail addresses",
                               nullptr,   webhookChildren,
                               false,     adminApp};

}  // namespace cmd
