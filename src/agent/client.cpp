#include "agent/client.hpp"

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>

#include "core/http/http.hpp"
#include "core/text/text.hpp"
#include "tunnel/dial.hpp"

namespace agent {

namespace {

constexpr auto exchangeLimit = std::chrono::seconds(20);
constexpr std::size_t maxHead = 64 * 1024;

// SHA-256 of what `encode` writes in DER.
template <class T>
bool derSHA256(const T* obj, int (*encode)(const T*, unsigned char**), unsigned char out[SHA256_DIGEST_LENGTH]) {
  unsigned char* der = nullptr;
  int len = encode(obj, &der);
  if (len <= 0) return false;
  SHA256(der, static_cast<std::size_t>(len), out);
  OPENSSL_free(der);
  return true;
}

struct PinState {
  std::string fingerprint;  // normalised
  std::string pin;
  std::string failure;
};

std::string checkPin(X509* leaf, const PinState& st) {
  if (!leaf) return "no certificate";
  if (!st.pin.empty()) {
    std::string got = certPin(leaf);
    if (got.empty()) return "the certificate of Tavrion is unreadable";
    // The fingerprint is not looked at: a renewed certificate with the same
    // key is still the panel.
    return got == st.pin ? "" : "the public key of Tavrion does not match the pin";
  }
  std::string got = tunnel::CertFingerprint(leaf);
  if (got.empty()) return "the certificate of Tavrion is unreadable";
  return got == st.fingerprint ? "" : "the certificate of Tavrion does not match the pinned fingerprint";
}

// Runs inside the handshake, before a byte of the request is written.
int verifyPeer(X509_STORE_CTX* x, void* arg) {
  auto* st = static_cast<PinState*>(arg);
  if (st->fingerprint.empty() && st->pin.empty()) {
    int ok = X509_verify_cert(x);
    if (ok <= 0)
      st->failure = std::string("certificate verify failed: ") +
                    X509_verify_cert_error_string(X509_STORE_CTX_get_error(x));
    return ok > 0 ? 1 : 0;
  }
  std::string why = checkPin(X509_STORE_CTX_get0_cert(x), *st);
  if (why.empty()) return 1;
  st->failure = why;
  X509_STORE_CTX_set_error(x, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

struct Target {
  std::string host, port, authority, path;
};

bool isIPLiteral(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// Only https: the token never travels in clear, whatever agent.json says.
Target parseAddress(const std::string& address) {
  const std::string scheme = "https://";
  if (address.compare(0, scheme.size(), scheme) != 0) throw Error("only https addresses are used");
  std::string rest = address.substr(scheme.size());
  std::size_t cut = rest.find_first_of("/?#");
  Target t;
  t.authority = rest.substr(0, cut);
  t.path = cut == std::string::npos ? "/" : rest.substr(cut);
  if (t.path.front() != '/') t.path = "/" + t.path;
  if (auto hash = t.path.find('#'); hash != std::string::npos) t.path.resize(hash);
  if (t.authority.find('@') != std::string::npos) throw Error("the address must not hold credentials");
  std::string portPart;
  if (!t.authority.empty() && t.authority.front() == '[') {
    auto close = t.authority.find(']');
    if (close == std::string::npos) throw Error("invalid address");
    t.host = t.authority.substr(1, close - 1);
    portPart = t.authority.substr(close + 1);
  } else {
    auto colon = t.authority.rfind(':');
    t.host = t.authority.substr(0, colon);
    if (colon != std::string::npos) portPart = t.authority.substr(colon);
  }
  if (!portPart.empty()) {
    if (portPart.front() != ':') throw Error("invalid address");
    portPart.erase(0, 1);
  }
  t.port = portPart.empty() ? "443" : portPart;
  if (t.host.empty() || !std::all_of(t.port.begin(), t.port.end(), ::isdigit)) throw Error("invalid address");
  return t;
}

struct Prepare {
  bool pinned;
  std::string host;
};

// The handshake fails when the check below refuses the peer. Without pins
// the usual check applies: trusted authorities and the address's host.
void prepareVerify(SSL* ssl, void* arg) {
  auto* p = static_cast<Prepare*>(arg);
  SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
  if (p->pinned) return;
  if (isIPLiteral(p->host)) X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), p->host.c_str());
  else SSL_set1_host(ssl, p->host.c_str());
}

}  // namespace

std::string certPin(X509* cert) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  if (!cert || !derSHA256(X509_get_X509_PUBKEY(cert), i2d_X509_PUBKEY, md)) return "";
  unsigned char b64[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
  int n = EVP_EncodeBlock(b64, md, sizeof md);
  return std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n));
}

bool TokenShaped(std::string_view token) {
  if (token.size() != 64) return false;
  for (char ch : token)
    if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z'))) return false;
  return true;
}

text::json Call(Deadline deadline, const Config& c, const std::string& token, const std::string& action,
                const text::json& data) {
  std::string address = c.url;
  while (!address.empty() && address.back() == '/') address.pop_back();
  address += "/api";
  auto fail = [&](const std::string& why) { return Error("post " + address + ": " + why); };
  // The token goes into a header line: anything but its own form could add
  // lines of its own.
  if (!token.empty() && !TokenShaped(token)) throw fail("the token in agent.json is malformed");

  text::json request = {{"command", "agent"}, {"action", action}, {"args", text::json::array()}, {"data", data}};
  const std::string body = text::Compact(request, true);

  Target t;
  try {
    t = parseAddress(address);
  } catch (const Error& e) {
    throw fail(e.what());
  }
  deadline = std::min(deadline, Clock::now() + exchangeLimit);

  PinState pins{tunnel::NormaliseFingerprint(c.fingerprint), c.pin, ""};
  bool pinned = !pins.fingerprint.empty() || !pins.pin.empty();
  CtxPtr ctx = newClientContext();
  if (!pinned && SSL_CTX_set_default_verify_paths(ctx.get()) != 1)
    throw fail("tls: " + sslErrorText("cannot load the trusted authorities"));
  SSL_CTX_set_cert_verify_callback(ctx.get(), verifyPeer, &pins);

  int status = 0;
  std::string answer;
  try {
    Prepare prep{pinned, t.host};
    auto conn = dialTLS(ctx.get(), t.host, t.port, isIPLiteral(t.host) ? "" : t.host, deadline, prepareVerify, &prep);
    std::string req = "POST " + t.path + " HTTP/1.1\r\nHost: " + t.authority +
                      "\r\nUser-Agent: tavrion-agent/" + Version +
                      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\n";
    if (!token.empty()) req += "X-Api-Token: " + token + "\r\n";
    req += "Connection: close\r\n\r\n";
    req += body;
    http::Answer got;
    try {
      conn->writeAll(req, deadline);
      got = http::readAnswer(*conn, deadline, maxAnswer, maxHead);
    } catch (const net::Error& e) {
      throw streamError(e);
    } catch (const http::AnswerError& e) {
      throw Error(e.what());
    }
    status = got.status;
    answer = std::move(got.body);
  } catch (const Error& e) {
    if (!pins.failure.empty()) throw fail("tls: " + pins.failure);
    throw fail(e.what());
  }

  auto v = text::ParseJSON(text::ValidUTF8(answer));
  if (v.is_discarded() || !v.is_object()) throw Error("unreadable answer (HTTP " + std::to_string(status) + ")");
  auto ok = v.find("success");
  if (ok != v.end() && ok->is_boolean() && ok->get<bool>()) return v;
  std::string key = "(no error key)";
  auto errs = v.find("errors");
  if (errs != v.end() && errs->is_object()) {
    auto k = errs->find("key");
    // Only a plain value is shown: a nested one is not worth printing and
    // could be deep enough to exhaust the stack.
    if (k != errs->end() && k->is_string()) key = k->get<std::string>();
    else if (k != errs->end() && k->is_primitive() && !k->is_null()) key = k->dump();
  }
  throw Error("refused: " + key);
}

}  // namespace agent
