#include "broker/stop.hpp"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

namespace broker {

Stop::Stop() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (fd_ < 0) throw std::runtime_error(std::string("eventfd: ") + std::strerror(errno));
}

Stop::~Stop() { ::close(fd_); }

void Stop::Request() const {
  uint64_t one = 1;
  // The counter only grows, so the descriptor stays readable for every waiter.
  while (::write(fd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

bool Stop::Requested() const {
  pollfd p{fd_, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

namespace {
sigset_t stopSignals() {
  sigset_t s;
  sigemptyset(&s);
  sigaddset(&s, SIGTERM);
  sigaddset(&s, SIGINT);
  return s;
}
}  // namespace

StopOnSignals::StopOnSignals(const Stop& stop) {
  sigset_t s = stopSignals();
  ::pthread_sigmask(SIG_BLOCK, &s, nullptr);
  watcher_ = std::thread([&stop, s] {
    int sig;
    while (::sigwait(&s, &sig) != 0) {
    }
    stop.Request();
  });
}

StopOnSignals::~StopOnSignals() {
  // The watcher may still wait: a signal of its own ends the wait (it then
  // requests a stop that is over already). A thread that ended but is not
  // joined yet takes the signal harmlessly.
  ::pthread_kill(watcher_.native_handle(), SIGTERM);
  watcher_.join();
}

void UnblockStopSignals() {
  sigset_t s = stopSignals();
  ::pthread_sigmask(SIG_UNBLOCK, &s, nullptr);
}

}  // namespace broker
