// The SFTP client's byte stream over one tunnel session connection: data
// frames both ways, the agent's error frame as a failure, its exit frame as
// the end. A listing sets a read budget so that a device cannot make the
// bastion hold more than a listing may.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "bastion/sftp_client.hpp"
#include "tunnel/wire.hpp"

namespace bastion {

inline constexpr const char* errBudget = "the device sent more than a listing may hold";

class FrameConn : public sftp::Conn {
 public:
  explicit FrameConn(tunnel::Conn& raw) : raw_(raw) {}
  std::size_t Read(char* buf, std::size_t n) override;
  void Write(std::string_view bytes) override;
  void Close() override { raw_.Close(); }

  // Positive while a listing is read; 0 clears it.
  void SetBudget(int64_t bytes) { budget_.store(bytes); spent_ = false; }
  void ClearBudget() { budget_.store(0); spent_ = false; }

 private:
  tunnel::Conn& raw_;
  tunnel::Frame frame_;  // the frame being read; its storage is reused
  std::string buf_;
  std::size_t pos_ = 0;
  bool ended_ = false;
  bool spent_ = false;  // the budget ran out: reads fail until it is cleared
  std::atomic<int64_t> budget_{0};
};

}  // namespace bastion
