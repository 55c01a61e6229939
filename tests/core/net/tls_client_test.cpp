#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <memory>
#include <thread>

#include "core/net/stream.hpp"
#include "support.hpp"
#include "tls_identity.hpp"

using namespace std::chrono_literals;

namespace {

using Identity = testing_support::TlsIdentity;

// The server's end of a socket pair: the handshake, then one echo.
struct Server {
  net::Context ctx{SSL_CTX_new(TLS_server_method())};
  std::thread t;
  explicit Server(const Identity& id, int fd) {
    SSL_CTX_use_certificate(ctx.get(), id.cert.get());
    SSL_CTX_use_PrivateKey(ctx.get(), id.key.get());
    t = std::thread([this, fd] {
      try {
        auto s = net::AcceptTLS(ctx.get(), fd, net::after(5s));
        char buf[16];
        std::size_t n = s->read(buf, sizeof buf, net::after(5s));
        s->writeAll(std::string(buf, n), net::after(5s));
        s->finish();
        s->read(buf, sizeof buf, net::after(5s));
      } catch (const net::Error&) {
        // The client refused the server: nothing to echo.
      }
    });
  }
  ~Server() { t.join(); }
};

}  // namespace

// The client's checks: the authority, and the name the certificate is for.
TEST(ConnectTLS, ChecksTheServersCertificate) {
  testing_support::TempDir t;
  Identity server, stranger;
  server.writePEM(t.file("server.pem"));
  stranger.writePEM(t.file("stranger.pem"));
  struct Case {
    const char* host;
    const char* trusted;
    bool ok;
  };
  for (const Case& c : std::vector<Case>{
           {"localhost", "server.pem", true},
           {"127.0.0.1", "server.pem", true},
           {"other.localhost", "server.pem", false},
           {"127.0.0.2", "server.pem", false},
           {"::1", "server.pem", false},
           {"localhost", "stranger.pem", false},
       }) {
    SCOPED_TRACE(std::string(c.host) + " trusting " + c.trusted);
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    Server peer(server, fds[1]);
    net::Context ctx = net::ClientContext(t.file(c.trusted));
    try {
      auto s = net::ConnectTLS(ctx.get(), fds[0], c.host, net::after(5s));
      EXPECT_TRUE(c.ok);
      s->writeAll("ping", net::after(5s));
      char buf[16];
      EXPECT_EQ(std::string(buf, s->read(buf, sizeof buf, net::after(5s))), "ping");
      s->finish();
    } catch (const net::Error& e) {
      EXPECT_FALSE(c.ok) << e.what();
      EXPECT_EQ(e.kind, net::Error::io);
      EXPECT_NE(e.ssl, 0u) << e.what();
      EXPECT_STREQ(e.what(), "tls: certificate verify failed");
    }
  }
}

TEST(ConnectTLS, AuthoritiesThatCannotBeLoaded) {
  testing_support::TempDir t;
  t.write("not.pem", "not a certificate\n");
  for (const char* file : {"missing.pem", "not.pem"}) {
    SCOPED_TRACE(file);
    try {
      net::ClientContext(t.file(file));
      ADD_FAILURE() << "loaded";
    } catch (const net::Error& e) {
      EXPECT_EQ(std::string(e.what()).rfind("tls: trusted authorities: ", 0), 0u) << e.what();
      EXPECT_NE(e.ssl, 0u);
    }
  }
  // The system's own authorities load.
  EXPECT_TRUE(net::ClientContext());
}
