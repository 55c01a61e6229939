// One SSH session channel as its engine sees it (a `Terminal`), and the
// queue of what the engine writes to it, which the connection's owner
// (ssh_conn.hpp) takes to the client.
//
// Session engines run in threads of their own and never touch libssh: what
// they write to a channel (output, error text, exit status, close) goes
// into the connection's queue, in order, and the owner writes it as the
// client's window allows. What the client sends is read by the owner into
// the channel's input buffer, from which the engine's input pump reads.
// The output pump waits while more than `maxPending` bytes of its channel
// are queued, so a client that takes its output slowly or not at all (a
// paused pager, `ssh ... | sleep 200`, a slow link) holds back the server's
// output instead of filling memory; such a client keeps its session, as it
// would with OpenSSH's own server, for as long as it answers the keep-alive.
// The wait ends when the bytes leave, the client leaves the channel or the
// connection, or the session ends. The engine's own texts, the exit status
// and the close never wait: a text that finds the queue full is dropped, so
// that a session's re-check, idle limit and stop never hang on its client.
// Once the session has ended, what is still queued has `outputWait` to
// reach the client before it is dropped and the channel closed.
#pragma once

#include <libssh/libssh.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bastion/server.hpp"
#include "bastion/session.hpp"
#include "bastion/terminal.hpp"

namespace bastion {

class sshConn;

// One session channel. The libssh handle is the owner's alone; the rest is
// shared with the channel's engine under `mu`.
//
// libssh frees a channel itself once it was handed back (ssh_channel_free)
// and the client's close has come, and frees every channel it still has
// with the session. The handle is therefore given back once, by `release`,
// or left to the session's end by `forget`; either way it is null from then
// on, and the owner holds no channel it has given up.
class sshChannel : public Terminal, public std::enable_shared_from_this<sshChannel> {
 public:
  using Clock = std::chrono::steady_clock;

  sshChannel(sshConn* c, ssh_channel ch, Millis outputWait) : conn_(c), ch_(ch), outputWait_(outputWait) {}
  sshChannel(const sshChannel&) = delete;
  sshChannel& operator=(const sshChannel&) = delete;

  std::size_t Read(char* buf, std::size_t n) override;
  bool Write(std::string_view b) override { return enqueue(Item::data, b, 0, true); }
  bool WriteStderr(std::string_view b) override { return enqueue(Item::err, b, 0, false); }
  void ExitStatus(uint32_t code) override { enqueue(Item::exit, {}, code, false); }
  void Close() override;
  void StopWaiting() override;
  void OnGone(std::function<void()> f) override;

  // Owner side.
  struct Item {
    enum Kind { data, err, exit, close } kind;
    std::string bytes;
    uint32_t code = 0;
  };
  // Queues an item; `wait`: while the queue is full, until the client
  // makes room, leaves or the session ends; otherwise output that finds it
  // full is dropped. False when the item cannot be delivered.
  bool enqueue(Item::Kind k, std::string_view b, uint32_t code, bool wait);
  // The connection ended, or the client closed this channel while its
  // connection goes on (what OpenSSH's multiplexing master does once the
  // client of the session was killed): the session is told.
  void gone();
  void markDead();     // no more output can be delivered
  void inputEnded();   // the client's input ended
  bool wantsInput();   // room in the input buffer
  void addInput(const char* p, std::size_t n);
  void sent(std::size_t n);  // n queued bytes left for the client
  // The queued output is to be dropped: the session ended with its client
  // a whole queue behind, or the client took too long over the output
  // after the session's end.
  // `closeBy` is set to when a close waits for output (else left alone).
  bool cut(Clock::time_point now, Clock::time_point& closeBy);

  // Owner only: the libssh channel, null once given back or forgotten.
  ssh_channel handle() const { return ch_; }
  // Closes the channel towards the client (when not yet done) and hands it
  // back to libssh. The calls may handle the client's next packets, and
  // with them the message callback: the caller holds no iterator into the
  // connection's channels.
  void release();
  // The session is about to go, and every channel with it.
  void forget() { ch_ = nullptr; }

  sshConn* const conn_;
  std::deque<Item> out_;  // owner only: waiting for the client's window
  bool closedByUs_ = false;
  // One of its operator's places (places.hpp), under the places' lock.
  SessionPlaces::Place place_;
  // Request loop state (owner only).
  bool havePty_ = false;
  bool started_ = false;
  // From the engine's start until its thread is done with the channel.
  std::atomic<bool> engineRunning_{false};
  PtyRequest pty_;
  std::shared_ptr<ResizeQueue> resize_ = std::make_shared<ResizeQueue>();

 private:
  ssh_channel ch_;
  const Millis outputWait_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string in_;
  bool inEnd_ = false;
  bool dead_ = false;
  bool cut_ = false;          // queued output is dropped
  bool stopWaiting_ = false;  // the session ends: no write waits
  Clock::time_point closeBy_{};  // the close drops what is still queued then
  std::size_t pending_ = 0;
  bool goneRaised_ = false;
  std::vector<std::function<void()>> goneSubs_;

  // Calls the gone subscribers once.
  void raiseGone();
};

}  // namespace bastion
