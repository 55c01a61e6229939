// The HTTP sender over libcurl. The library is loaded on the first call, so
// the commands that send nothing never pay for loading it and its own
// dependencies at start-up.
#include <curl/curl.h>
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <mutex>
#include <stdexcept>

#include "notify/fanout.hpp"
#include "webhook/senders.hpp"

namespace webhook {

namespace {

struct Curl {
  CURLcode (*global_init)(long);
  CURL* (*easy_init)();
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_perform)(CURL*);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  void (*easy_cleanup)(CURL*);
  const char* (*easy_strerror)(CURLcode);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
};

template <class F>
void bind(void* lib, F& f, const char* name) {
  f = reinterpret_cast<F>(dlsym(lib, name));
  if (!f) throw std::runtime_error(std::string("libcurl: missing ") + name);
}

// Loaded once per process, before the first handle, under call_once: the
// library's global set-up is not safe to race.
const Curl& curl() {
  static Curl c;
  static std::string loadError;
  static std::once_flag once;
  std::call_once(once, [] {
    try {
      void* lib = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
      if (!lib) throw std::runtime_error(std::string("loading libcurl: ") + dlerror());
      bind(lib, c.global_init, "curl_global_init");
      bind(lib, c.easy_init, "curl_easy_init");
      bind(lib, c.easy_setopt, "curl_easy_setopt");
      bind(lib, c.easy_perform, "curl_easy_perform");
      bind(lib, c.easy_getinfo, "curl_easy_getinfo");
      bind(lib, c.easy_cleanup, "curl_easy_cleanup");
      bind(lib, c.easy_strerror, "curl_easy_strerror");
      bind(lib, c.slist_append, "curl_slist_append");
      bind(lib, c.slist_free_all, "curl_slist_free_all");
      if (c.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw std::runtime_error("libcurl: global set-up failed");
    } catch (const std::exception& e) {
      loadError = e.what();
    }
  });
  if (!loadError.empty()) throw std::runtime_error(loadError);
  return c;
}

// What one attempt learns while libcurl runs it.
struct Exchange {
  Guard guard;
  Problem refused;  // the guard's first refusal
  int status = 0;
  bool headersDone = false;
};

curl_socket_t openSocket(void* data, curlsocktype, curl_sockaddr* a) {
  auto* x = static_cast<Exchange*>(data);
  char host[INET6_ADDRSTRLEN] = "";
  int port = 0;
  if (a->family == AF_INET) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&a->addr);
    inet_ntop(AF_INET, &sin->sin_addr, host, sizeof host);
    port = ntohs(sin->sin_port);
  } else if (a->family == AF_INET6) {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&a->addr);
    inet_ntop(AF_INET6, &sin6->sin6_addr, host, sizeof host);
    port = ntohs(sin6->sin6_port);
  }
  std::string address = a->family == AF_INET6 ? "[" + std::string(host) + "]:" + std::to_string(port)
                                              : std::string(host) + ":" + std::to_string(port);
  if (Problem p = x->guard("tcp", address)) {
    if (!x->refused) x->refused = p;
    return CURL_SOCKET_BAD;
  }
  return ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
}

// The answer's status line and headers; once the final header block is in,
// the transfer is stopped: the body is never read, and the time limit ends
// with the headers.
size_t onHeader(char* data, size_t size, size_t n, void* p) {
  auto* x = static_cast<Exchange*>(p);
  std::string_view line(data, size * n);
  if (line.substr(0, 5) == "HTTP/") {
    auto sp = line.find(' ');
    if (sp != std::string_view::npos && sp + 4 <= line.size()) {
      int code = 0;
      for (std::size_t i = sp + 1; i < sp + 4 && code >= 0; i++)
        code = line[i] >= '0' && line[i] <= '9' ? code * 10 + (line[i] - '0') : -1;
      x->status = code < 0 ? 0 : code;
    }
  } else if (line == "\r\n" || line == "\n") {
    if (x->status >= 200) {
      x->headersDone = true;
      return 0;
    }
  }
  return size * n;
}

size_t onBody(char*, size_t, size_t, void*) { return 0; }

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace

HTTPResult sendHTTP(std::string_view eventType, const json& params, const Target& t, const Options& opts) {
  if (Problem p = t.strict ? ValidURLStrict(t.url) : ValidURL(t.url)) return {0, p};

  std::string url(t.url), body;
  std::vector<std::pair<std::string, std::string>> headers;
  bool get = t.method == "GET";
  if (get) {
    auto u = getURL(t.url, eventType, params);
    if (!u) return {0, "building the request: the URL does not parse"};
    url = *u;
  } else {
    body = notify::Payload(eventType, params);
    headers.push_back({"Content-Type", "application/json"});
  }
  auto custom = [&](const std::optional<std::string>& k, const std::optional<std::string>& v) {
    if (!k || k->empty() || ValidHeader(*k, v.value_or(""))) return;
    std::erase_if(headers, [&](const auto& h) { return lower(h.first) == lower(*k); });
    headers.push_back({*k, v.value_or("")});
  };
  custom(t.header1Key, t.header1Value);
  custom(t.header2Key, t.header2Value);

  const Curl* c;
  try {
    c = &curl();
  } catch (const std::exception& e) {
    return {0, std::string("building the request: ") + e.what()};
  }
  CURL* h = c->easy_init();
  if (!h) return {0, "building the request: no handle"};
  curl_slist* list = nullptr;
  for (const auto& [k, v] : headers)
    // "Name;" is libcurl's way of sending a header whose value is empty.
    list = c->slist_append(list, (v.empty() ? k + ";" : k + ": " + v).c_str());
  // A header libcurl adds by itself that the request must not carry.
  list = c->slist_append(list, "Expect:");

  Exchange x;
  x.guard = guardedDialer(t.strict);
  char errbuf[CURL_ERROR_SIZE] = "";
  long total = t.strict ? 4000L : 10000L;
  c->easy_setopt(h, CURLOPT_URL, url.c_str());
  c->easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  c->easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  c->easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  c->easy_setopt(h, CURLOPT_PROXY, "");  // no proxy, whatever the environment says
  c->easy_setopt(h, CURLOPT_NOPROXY, "*");
  c->easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  c->easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  c->easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  c->easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
  c->easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, 10000L);
  c->easy_setopt(h, CURLOPT_TIMEOUT_MS, total);
  c->easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, openSocket);
  c->easy_setopt(h, CURLOPT_OPENSOCKETDATA, &x);
  c->easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  c->easy_setopt(h, CURLOPT_HEADERDATA, &x);
  c->easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  c->easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  c->easy_setopt(h, CURLOPT_HTTPHEADER, list);
  c->easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  c->easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!opts.caFile.empty()) c->easy_setopt(h, CURLOPT_CAINFO, opts.caFile.c_str());
  if (get) {
    c->easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    c->easy_setopt(h, CURLOPT_POST, 1L);
    c->easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
    c->easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  CURLcode rc = c->easy_perform(h);
  c->easy_cleanup(h);
  c->slist_free_all(list);

  if (!x.headersDone) {
    if (x.refused) return {0, "request failed: " + *x.refused};
    std::string why = errbuf[0] ? errbuf : c->easy_strerror(rc == CURLE_OK ? CURLE_GOT_NOTHING : rc);
    return {0, "request failed: " + why};
  }
  if (x.status >= 200 && x.status <= 299) return {x.status, std::nullopt};
  return {x.status, "unexpected status " + std::to_string(x.status)};
}

}  // namespace webhook
