#include <memory>

#include "cmd/commands.hpp"
#include "cmd/flags.hpp"
#include "cmd/frame.hpp"
#include "cmd/operators.hpp"
#include "notify/inbox.hpp"

namespace cmd {

namespace {

struct NotificationFlags {
  std::string panel = "admin", username, id;
  bool unread = false;
};

std::shared_ptr<NotificationFlags> inboxFlags(FlagSet& flags, bool withID) {
  auto f = std::make_shared<NotificationFlags>();
  flags.option("--panel", f->panel, "which panel (admin|user)");
  flags.option("--username", f->username, "the inbox's owner");
  if (withID) flags.option("--id", f->id, "notification id");
  return f;
}

void printChanged(uint64_t n) { PrintSuccess("notification", {json{{"changed", n}}}, "done"); }

Action defineNotificationList(FlagSet& flags) {
  auto f = inboxFlags(flags, false);
  flags.flag("--unread", f->unread, "only the unread ones");
  return [f] {
    notify::checkInbox(f->panel, f->username, "", false);
    store::Db db = openDatabase();
    auto items = notify::ListInbox(db, f->panel, f->username, f->unread);
    PrintSuccess("notification", items, std::to_string(items.size()) + " notification(s)");
  };
}

Action defineCount(FlagSet& flags) {
  auto f = inboxFlags(flags, false);
  return [f] {
    notify::checkInbox(f->panel, f->username, "", false);
    store::Db db = openDatabase();
    int64_t n = notify::CountUnread(db, f->panel, f->username);
    PrintSuccess("notification", {json{{"unread", n}}}, std::to_string(n) + " unread");
  };
}

Action defineMarkRead(FlagSet& flags) {
  auto f = inboxFlags(flags, true);
  return [f] {
    notify::checkInbox(f->panel, f->username, f->id, true);
    store::Db db = openDatabase();
    printChanged(notify::MarkRead(db, f->panel, f->username, f->id));
  };
}

Action defineMarkAllRead(FlagSet& flags) {
  auto f = inboxFlags(flags, false);
  return [f] {
    notify::checkInbox(f->panel, f->username, "", false);
    store::Db db = openDatabase();
    printChanged(notify::MarkAllRead(db, f->panel, f->username));
  };
}

Action defineNotificationDelete(FlagSet& flags) {
  auto f = inboxFlags(flags, true);
  return [f] {
    notify::checkInbox(f->panel, f->username, f->id, true);
    store::Db db = openDatabase();
    printChanged(notify::DeleteEntry(db, f->panel, f->username, f->id));
  };
}

const Node listNotification{"list",     "List an inbox, most recent first (read notifications older than 30 days are dropped)",
                defineNotificationList, {},
                false,      ownAccount};
const Node count{"count", "Number of unread notifications (for the badge)", defineCount, {}, false, ownAccount};
const Node markRead{"markRead", "Mark one notification as read", defineMarkRead, {}, false, ownAccount};
const Node markAllRead{
    "markAllRead", "Mark every unread notification of the inbox as read", defineMarkAllRead, {}, false, ownAccount};
const Node removeNotification{"delete", "Delete one notification", defineNotificationDelete, {}, false, ownAccount};
const Node* const notificationChildren[] = {&listNotification, &count, &markRead, &markAllRead, &removeNotification};

}  // namespace

extern const Node notificationGroup{"notification", "The notification inbox of an operator", nullptr, notificationChildren, false,
                                    adminApp};

}  // namespace cmd
