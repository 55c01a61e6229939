// One operator's inbox: the notifications that the fan-out wrote, listed,
// counted, marked read and deleted. Which inbox a caller may name is decided
// before, by the broker's role check.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/text/json.hpp"
#include "store/store.hpp"

namespace notify {

// The checks made before the database is opened: the panel, the user name
// and, when `needID`, the entry's id. Throws a validation AppError.
void checkInbox(std::string_view panel, std::string_view username, std::string_view id, bool needID);

// Prunes entries read more than 30 days ago (of every inbox), then lists the
// 200 newest entries of this one (only unread ones with `unreadOnly`).
std::vector<text::json> ListInbox(store::Db& db, std::string_view panel, std::string_view username, bool unreadOnly);
int64_t CountUnread(store::Db& db, std::string_view panel, std::string_view username);

// The rows changed. MarkRead and Delete throw "not_found" when the entry is
// not in this inbox; an entry already read in the same second is found.
uint64_t MarkRead(store::Db& db, std::string_view panel, std::string_view username, std::string_view id);
uint64_t MarkAllRead(store::Db& db, std::string_view panel, std::string_view username);
uint64_t DeleteEntry(store::Db& db, std::string_view panel, std::string_view username, std::string_view id);

}  // namespace notify
