#include "bastion/observe.hpp"

#include <algorithm>
#include <atomic>
#include <memory>

#include "core/text/json.hpp"

namespace bastion {

namespace {

std::string sizeMessage(uint16_t cols, uint16_t rows) {
  text::json m;
  m["size"] = {{"cols", cols}, {"rows", rows}};
  return text::Canonical(m);
}

std::string exitMessage() { return text::Canonical(text::json{{"exit", 0}}); }
std::string errorMessage(const char* e) { return text::Canonical(text::json{{"error", e}}); }

// The output of one event, in messages of at most viewMessageMax bytes.
bool sendOutput(ViewConn& conn, const liveEvent& e) {
  if (e.data.size() == 1 && e.data[0]->size() <= viewMessageMax) return conn.SendBinary(*e.data[0]);
  std::string msg;
  msg.reserve(viewMessageMax);
  for (const auto& piece : e.data) {
    std::string_view rest = *piece;
    while (!rest.empty()) {
      std::size_t k = std::min(rest.size(), viewMessageMax - msg.size());
      msg.append(rest.substr(0, k));
      rest.remove_prefix(k);
      if (msg.size() == viewMessageMax) {
        if (!conn.SendBinary(msg)) return false;
        msg.clear();
      }
    }
  }
  return msg.empty() || conn.SendBinary(msg);
}

}  // namespace

void observe(ObserveDeps& d, ViewConn& conn, const std::string& token, const std::string& address) {
  ObserveGrant g;
  try {
    g = d.backend.ObserveConsume(token, address);
  } catch (const std::exception& e) {
    g.err = e.what();
  }
  if (!g.err.empty() || g.session.empty()) {
    if (d.logf) d.logf("observation refused from " + address);
    if (d.authFailed) d.authFailed(address);
    conn.SendText(errorMessage("denied"));
    return;
  }
  auto live = d.live.find(g.session);
  liveSession::Subscription sub;
  if (live) sub = live->subscribe();
  if (!sub.obs) {
    conn.SendText(errorMessage("not_live"));
    return;
  }
  auto obs = sub.obs;
  if (d.logf) d.logf(g.admin + " watches session " + g.session + " (" + live->operatorName + "@" + live->server + ")");

  // The reader's end closes the queue through the live session (the only
  // one that closes queues), which wakes the wait below.
  auto gone = std::make_shared<std::atomic<bool>>(false);
  std::weak_ptr<liveSession> weakLive = live;
  std::weak_ptr<observer> weakObs = obs;
  conn.StartReader([gone, weakLive, weakObs] {
    gone->store(true);
    auto l = weakLive.lock();
    auto o = weakObs.lock();
    if (l && o) l->unsubscribe(o);
  });

  struct Leave {
    std::shared_ptr<liveSession>& l;
    std::shared_ptr<observer>& o;
    ~Leave() { l->unsubscribe(o); }
  } leave{live, obs};

  text::json start;
  start["operator"] = live->operatorName;
  start["server"] = live->server;
  start["size"] = {{"cols", sub.cols}, {"rows", sub.rows}};
  if (!conn.SendText(text::Canonical(start))) return;
  if (!sub.backlog.empty() && !conn.SendBinary(sub.backlog)) return;

  using Clock = std::chrono::steady_clock;
  const auto end = Clock::now() + d.times.limit;
  auto nextPing = Clock::now() + d.times.ping;
  for (;;) {
    auto now = Clock::now();
    if (now >= end) {
      conn.SendText(exitMessage());
      return;
    }
    if (now >= nextPing) {
      if (!conn.Ping()) return;
      nextPing = now + d.times.ping;
      continue;
    }
    auto wait = std::min(end, nextPing) - now;
    int ms = int(std::chrono::duration_cast<std::chrono::milliseconds>(wait).count()) + 1;
    liveEvent e;
    bool timedOut = false;
    if (!obs->next(e, ms, timedOut)) {
      if (timedOut) continue;
      // Closed and drained: dropped for being slow, or the session ended
      // without room for its end; an observer that went gets nothing.
      if (gone->load()) return;
      if (obs->behind()) conn.Close(fellBehindCode, fellBehindReason);
      else conn.SendText(exitMessage());
      return;
    }
    if (gone->load()) return;
    switch (e.typ) {
      case 'D':
        if (!sendOutput(conn, e)) return;
        break;
      case 'R':
        if (!conn.SendText(sizeMessage(e.cols, e.rows))) return;
        break;
      case 'X':
        conn.SendText(exitMessage());
        return;
      default:
        break;
    }
  }
}

}  // namespace bastion
