// libssh's own client, logged in to the front door with a key and the
// second-factor code: a client that sends whatever a test asks, in the
// order it asks, which the usual clients never do on their own. A session
// and its channels belong to the thread that made them.
#pragma once

#include <libssh/libssh.h>

#include <chrono>
#include <string>

namespace bastion_test {

class LibsshClient {
 public:
  // Logged in once `ok()`; blocking calls give up after `timeoutSecs`.
  LibsshClient(int port, const std::string& login, const std::string& keyFile, const std::string& code,
               long timeoutSecs = 10) {
    s_ = ssh_new();
    if (!s_) return;
    const bool no = false;
    ssh_options_set(s_, SSH_OPTIONS_HOST, "127.0.0.1");
    ssh_options_set(s_, SSH_OPTIONS_PORT, &port);
    ssh_options_set(s_, SSH_OPTIONS_USER, login.c_str());
    ssh_options_set(s_, SSH_OPTIONS_TIMEOUT, &timeoutSecs);
    ssh_options_set(s_, SSH_OPTIONS_PROCESS_CONFIG, &no);
    if (ssh_connect(s_) != SSH_OK) return;
    ssh_key key = nullptr;
    if (ssh_pki_import_privkey_file(keyFile.c_str(), nullptr, nullptr, nullptr, &key) != SSH_OK) return;
    int rc = ssh_userauth_publickey(s_, nullptr, key);
    ssh_key_free(key);
    if (rc != SSH_AUTH_PARTIAL) return;
    rc = ssh_userauth_kbdint(s_, nullptr, nullptr);
    while (rc == SSH_AUTH_INFO) {
      for (int i = 0, n = ssh_userauth_kbdint_getnprompts(s_); i < n; ++i)
        ssh_userauth_kbdint_setanswer(s_, static_cast<unsigned int>(i), code.c_str());
      rc = ssh_userauth_kbdint(s_, nullptr, nullptr);
    }
    ok_ = rc == SSH_AUTH_SUCCESS;
  }
  // Frees the session with whatever channels it still has.
  ~LibsshClient() {
    if (s_) ssh_free(s_);
  }
  LibsshClient(const LibsshClient&) = delete;
  LibsshClient& operator=(const LibsshClient&) = delete;

  bool ok() const { return ok_; }
  ssh_session session() const { return s_; }

  // A session channel, or null when the door refuses it.
  ssh_channel open() {
    ssh_channel ch = ssh_channel_new(s_);
    if (ch && ssh_channel_open_session(ch) == SSH_OK) return ch;
    if (ch) ssh_channel_free(ch);
    return nullptr;
  }

  // What the channel gives until `want` shows (true), it ends or `limit`
  // passes.
  static bool readUntil(ssh_channel ch, const std::string& want, std::string& got,
                        std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto end = std::chrono::steady_clock::now() + limit;
    char buf[4096];
    while (got.find(want) == std::string::npos) {
      if (std::chrono::steady_clock::now() > end) return false;
      int n = ssh_channel_read_timeout(ch, buf, sizeof buf, 0, 100);
      if (n > 0) got.append(buf, static_cast<std::size_t>(n));
      else if (n == SSH_ERROR || (n == 0 && ssh_channel_is_eof(ch))) return got.find(want) != std::string::npos;
    }
    return true;
  }

 private:
  ssh_session s_ = nullptr;
  bool ok_ = false;
};

}  // namespace bastion_test
