#include "fake_panel.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <stdexcept>

#include "core/http/http.hpp"
#include "tunnel/dial.hpp"

namespace fakepanel {

namespace {

std::string hex(const unsigned char* p, std::size_t n) {
  std::string s;
  char b[3];
  for (std::size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02x", p[i]);
    s += b;
  }
  return s;
}

}  // namespace

std::string upperWithColons(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i < hex.size(); ++i) {
    if (i && i % 2 == 0) out += ':';
    out += static_cast<char>(std::toupper(static_cast<unsigned char>(hex[i])));
  }
  return out;
}

std::string Identity::fingerprint() const {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  X509_digest(cert.get(), EVP_sha256(), md, &n);
  return hex(md, n);
}

std::string Identity::pin() const {
  // The subject public key info, as the key itself encodes it.
  unsigned char* der = nullptr;
  int derLen = i2d_PUBKEY(X509_get0_pubkey(cert.get()), &der);
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(der, static_cast<std::size_t>(derLen), md);
  OPENSSL_free(der);
  unsigned char b64[64];
  int len = EVP_EncodeBlock(b64, md, sizeof md);
  return std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(len));
}

std::string Identity::pem() const {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert.get());
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string s(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return s;
}

Identity MakeCert(const std::string& cn, std::chrono::seconds validFor, const Identity* issuer,
                  std::shared_ptr<EVP_PKEY> key) {
  Identity id;
  id.key = key ? key : std::shared_ptr<EVP_PKEY>(EVP_EC_gen("P-256"), EVP_PKEY_free);
  id.cert = std::shared_ptr<X509>(X509_new(), X509_free);
  X509* x = id.cert.get();
  X509_set_version(x, 2);
  static long serial = 1000;
  ASN1_INTEGER_set(X509_get_serialNumber(x), ++serial);
  X509_gmtime_adj(X509_getm_notBefore(x), -7200);
  X509_gmtime_adj(X509_getm_notAfter(x), static_cast<long>(validFor.count()));
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Tavrion tests"), -1,
                             -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1,
                             0);
  X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer->cert.get()) : name);
  X509_set_pubkey(x, id.key.get());
  if (!issuer) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, NID_basic_constraints, "critical,CA:TRUE");
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  if (X509_sign(x, issuer ? issuer->key.get() : id.key.get(), EVP_sha256()) <= 0)
    throw std::runtime_error("cannot sign the test certificate");
  return id;
}

Server::Server(const Identity& id, Handler handler) : id_(id), handler_(std::move(handler)) {
  ctx_ = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate(ctx_, id_.cert.get());
  SSL_CTX_use_PrivateKey(ctx_, id_.key.get());
  listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_, 16) != 0)
    throw std::runtime_error("cannot listen on loopback");
  socklen_t len = sizeof a;
  ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  if (::pipe2(stop_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  thread_ = std::thread([this] { loop(); });
}

Server::~Server() {
  char c = 0;
  (void)!::write(stop_[1], &c, 1);
  thread_.join();
  ::close(listen_);
  ::close(stop_[0]);
  ::close(stop_[1]);
  SSL_CTX_free(ctx_);
}

std::vector<Request> Server::requests() const {
  std::lock_guard<std::mutex> g(mu_);
  return requests_;
}

void Server::loop() {
  for (;;) {
    pollfd p[2] = {{listen_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) continue;
    if (p[1].revents) return;
    int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    serve(fd);
  }
}

void Server::serve(int fd) {
  const auto d = net::after(std::chrono::seconds(5));
  std::unique_ptr<net::Stream> conn;
  try {
    conn = net::AcceptTLS(ctx_, fd, d);
  } catch (const net::Error&) {
    return;
  }
  net::Stream& s = *conn;
  Request r;
  std::string in;
  try {
    http::Head head;
    std::size_t bodyStart = 0;
    if (http::readHead(s, in, head, bodyStart, 1 << 20, d) != http::HeadState::complete) return;
    r.method = head.method;
    r.path = head.path;
    for (auto& [name, value] : head.headers) r.headers[name] = value;
    std::size_t want = r.headers.count("content-length") ? std::stoul(r.headers["content-length"]) : 0;
    r.body = in.substr(bodyStart);
    char buf[16384];
    while (r.body.size() < want) {
      std::size_t n = s.read(buf, sizeof buf, d);
      if (n == 0) break;
      r.body.append(buf, n);
    }
  } catch (const net::Error&) {
    return;
  }
  {
    std::lock_guard<std::mutex> g(mu_);
    requests_.push_back(r);
  }
  Reply reply = handler_(r);
  if (reply.noAnswer) {
    // Silent until the client gives up.
    char buf[4096];
    try {
      while (s.read(buf, sizeof buf, net::after(std::chrono::seconds(5))) > 0) {
      }
    } catch (const net::Error&) {
    }
    return;
  }
  std::string out = reply.raw;
  if (out.empty())
    out = "HTTP/1.1 " + std::to_string(reply.status) +
          " X\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
          std::to_string(reply.body.size()) + "\r\n\r\n" + reply.body;
  http::answerAndClose(s, out, d);
}

TlsListener::TlsListener(const Identity& id, Serve serve) : serve_(std::move(serve)) {
  ctx_ = SSL_CTX_new(TLS_server_method());
  SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
  SSL_CTX_use_certificate(ctx_, id.cert.get());
  SSL_CTX_use_PrivateKey(ctx_, id.key.get());
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 64) != 0)
    throw std::runtime_error("cannot listen on loopback");
  socklen_t len = sizeof a;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] { loop(); });
}

TlsListener::~TlsListener() {
  ::shutdown(fd_, SHUT_RDWR);
  thread_.join();
  for (auto& t : served_) t.join();
  ::close(fd_);
  SSL_CTX_free(ctx_);
}

void TlsListener::loop() {
  for (;;) {
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    ++accepted_;
    std::lock_guard<std::mutex> l(mu_);
    served_.emplace_back([this, c] {
      try {
        std::shared_ptr<tunnel::Stream> s = tunnel::AcceptTLS(ctx_, c, tunnel::after(std::chrono::seconds(5)));
        serve_(std::move(s));
      } catch (const tunnel::Error&) {
      }
    });
  }
}

std::string Success(const std::string& itemJSON) {
  return "{\n  \"success\": true,\n  \"results\": {\n    \"agent\": [" + itemJSON + "]\n  }\n}\n";
}

std::string Failure(const std::string& key) {
  return "{\n  \"success\": false,\n  \"errors\": {\"code\": \"x\", \"key\": \"" + key + "\", \"msg\": \"m\"}\n}\n";
}

}  // namespace fakepanel
