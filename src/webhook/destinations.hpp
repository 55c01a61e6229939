// The administrators' notification destinations: an e-mail address and/or
// an HTTP(S) URL with up to two custom headers, subscribed to event types.
// Header values are credentials: stored, never shown.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/text/json.hpp"
#include "store/store.hpp"
#include "webhook/checks.hpp"

namespace webhook {

// The comma-separated names as a compact JSON array, in the order first
// given; or the refusal.
struct EventTypes {
  std::string json;
  Problem error;
};
EventTypes webhookEventTypes(std::string_view csv);

// The channels of a destination: an e-mail address and/or a URL, the
// method, the headers; a header value needs its name. `strict` holds a URL
// to the rules of a customer account's destinations (`ValidURLStrict`).
Problem webhookChannel(std::string_view email, std::string_view url, std::string_view method,
                       std::string_view header1Key, std::string_view header1Value, std::string_view header2Key,
                       std::string_view header2Value, bool strict = false);

// A destination's stored fields (empty texts stored as NULL); `accountId`
// is set for a customer account's own.
struct Destination {
  std::string name, eventTypes, email, url, method = "POST", header1Key, header1Value, header2Key, header2Value;
  std::string accountId;
};

// The checks of `webhook create`, made before the database is opened; each
// throws a validation AppError. The first gives the event types as stored.
std::string checkNameAndTypes(std::string_view name, std::string_view eventTypes);
void checkChannel(const Destination& d, bool strict = false);
// Inserts it; returns the new id. A taken name is "conflict".
std::string insertDestination(store::Db& db, const Destination& d);

// The flags `webhook update` was given: only those present change.
struct Changes {
  std::optional<std::string> name, eventTypes, email, url, method, header1Key, header2Key;
  std::optional<std::pair<std::string, std::string>> headerValues;  // from standard input
};
// Applies them to the destination `id`; returns its resulting name.
std::string updateDestination(store::Db& db, std::string_view id, const Changes& c);

std::vector<text::json> listDestinations(store::Db& db);
// enable, disable or delete; returns the destination's name.
std::string webhookSetState(store::Db& db, std::string_view id, std::string_view action);
std::vector<text::json> listDeliveries(store::Db& db, std::string_view id);

// "[a b c]": the known event types, for messages.
std::string knownTypesList();

}  // namespace webhook
