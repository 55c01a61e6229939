#include "selfupdate/engine/updateengine.hpp"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>

#include "core/hostfile/hostfile.hpp"
#include "core/text/text.hpp"

namespace updateengine {

namespace {

[[noreturn]] void sysFail(const std::string& what, int err = errno) {
  throw Error(what + ": " + std::strerror(err));
}

struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

void writeAll(int fd, std::string_view s, const std::string& path) {
  while (!s.empty()) {
    ssize_t w = ::write(fd, s.data(), s.size());
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) sysFail("write " + path);
    s.remove_prefix(static_cast<std::size_t>(w));
  }
}

}  // namespace

std::string readFile(const std::string& path, mode_t* mode) {
  Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (f.fd < 0) sysFail("open " + path);
  struct stat st;
  if (::fstat(f.fd, &st) != 0) sysFail("stat " + path);
  if (mode) *mode = st.st_mode & 07777;
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) sysFail("read " + path);
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

bool decodeBase64(std::string_view in, std::string& out) {
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  if (in.size() % 4 != 0) return false;
  out.clear();
  for (std::size_t i = 0; i < in.size(); i += 4) {
    int pad = 0;
    unsigned v = 0;
    for (int j = 0; j < 4; j++) {
      char c = in[i + static_cast<std::size_t>(j)];
      if (c == '=' && i + 4 == in.size() && j >= 2) {
        pad++;
        v <<= 6;
        continue;
      }
      int d = val(c);
      if (d < 0 || pad) return false;
      v = (v << 6) | static_cast<unsigned>(d);
    }
    out.push_back(static_cast<char>(v >> 16));
    if (pad < 2) out.push_back(static_cast<char>((v >> 8) & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(v & 0xff));
  }
  return true;
}

namespace {

std::string randomSuffix() {
  unsigned char b[8];
  if (::getrandom(b, sizeof b, 0) != sizeof b) sysFail("getrandom");
  static const char hex[] = "0123456789abcdef";
  std::string s;
  for (unsigned char c : b) {
    s.push_back(hex[c >> 4]);
    s.push_back(hex[c & 15]);
  }
  return s;
}

// The walk of syncDir: `srcDir` copied into the open folder `dstFd`.
void syncInto(const std::string& srcDir, int dstFd, const std::string& dstPath, unsigned uid, unsigned gid) {
  DIR* d = ::opendir(srcDir.c_str());
  if (!d) sysFail("open " + srcDir);
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    std::string src = srcDir + "/" + n, dst = dstPath + "/" + n;
    struct stat st;
    if (::lstat(src.c_str(), &st) != 0) sysFail("stat " + src);
    if (S_ISDIR(st.st_mode)) {
      if (::mkdirat(dstFd, n.c_str(), 0755) != 0 && errno != EEXIST) sysFail("mkdir " + dst);
      // A link in place of the folder is refused, never followed.
      Fd sub(::openat(dstFd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (sub.fd < 0) sysFail("open " + dst);
      if (::fchmod(sub.fd, 0755) != 0) sysFail("chmod " + dst);
      if (::fchown(sub.fd, uid, gid) != 0) sysFail("chown " + dst);
      syncInto(src, sub.fd, dst, uid, gid);
    } else if (S_ISREG(st.st_mode)) {
      mode_t mode = st.st_mode & 0755 & ~mode_t(022);
      std::string content = readFile(src);
      // A file of our own making, moved over the target: whatever stands
      // there (a link, a hard link to another file) is replaced, not written through.
      std::string tmp = "." + n + "." + hostfile::TemporaryMark() + "-" + randomSuffix();
      Fd f(::openat(dstFd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (f.fd < 0) sysFail("create " + dstPath + "/" + tmp);
      try {
        writeAll(f.fd, content, dst);
        if (::fchmod(f.fd, mode) != 0) sysFail("chmod " + dst);
        if (::fchown(f.fd, uid, gid) != 0) sysFail("chown " + dst);
        if (::renameat(dstFd, tmp.c_str(), dstFd, n.c_str()) != 0) sysFail("rename " + dst);
      } catch (...) {
        ::unlinkat(dstFd, tmp.c_str(), 0);
        throw;
      }
    }
  }
}

const char* fileKind(unsigned type) {
  switch (type) {
    case S_IFLNK: return "a symbolic link";
    case S_IFCHR: return "a character device";
    case S_IFBLK: return "a block device";
    case S_IFIFO: return "a FIFO";
    case S_IFSOCK: return "a socket";
    default: return "of an unknown file type";
  }
}

// libzip, loaded on the first unpacking: the program starts for every
// request, and only an install opens a zip.
struct ZipLib {
#define TAV_ZIP_FUNCS(X)                                                                                     \
  X(zip_error_init) X(zip_error_fini) X(zip_error_strerror) X(zip_source_buffer_create) X(zip_source_free) \
  X(zip_open_from_source) X(zip_discard) X(zip_get_num_entries) X(zip_get_name) X(zip_strerror)           \
  X(zip_file_get_external_attributes) X(zip_fopen_index) X(zip_fclose) X(zip_fread) X(zip_file_strerror)
#define TAV_ZIP_FIELD(n) decltype(&::n) n = nullptr;
  TAV_ZIP_FUNCS(TAV_ZIP_FIELD)
  std::string missing;
};

const ZipLib& zipLib() {
  static const ZipLib lib = [] {
    ZipLib z;
    void* h = ::dlopen("libzip.so.4", RTLD_NOW | RTLD_LOCAL);
    if (!h) {
      const char* e = ::dlerror();
      z.missing = e ? e : "libzip.so.4 cannot be loaded";
      return z;
    }
#define TAV_ZIP_LOAD(n)                                              \
  z.n = reinterpret_cast<decltype(z.n)>(::dlsym(h, #n));            \
  if (!z.n && z.missing.empty()) z.missing = "libzip has no " #n;
    TAV_ZIP_FUNCS(TAV_ZIP_LOAD)
    return z;
  }();
  return lib;
}

}  // namespace

bool validVersion(std::string_view v) {
  int parts = 0;
  std::size_t run = 0;
  for (char c : v) {
    if (c >= '0' && c <= '9') {
      run++;
    } else if (c == '.' && run > 0 && parts < 2) {
      parts++;
      run = 0;
    } else {
      return false;
    }
  }
  return parts == 2 && run > 0;
}

int compareVersions(std::string_view a, std::string_view b) {
  auto part = [](std::string_view v, int i) -> unsigned long long {
    for (int k = 0; k < i; k++) {
      auto dot = v.find('.');
      if (dot == std::string_view::npos) return 0;
      v.remove_prefix(dot + 1);
    }
    v = v.substr(0, v.find('.'));
    if (v.empty() || v.size() > 18) return 0;
    unsigned long long n = 0;
    for (char c : v) {
      if (c < '0' || c > '9') return 0;
      n = n * 10 + static_cast<unsigned>(c - '0');
    }
    return n;
  };
  for (int i = 0; i < 3; i++) {
    auto x = part(a, i), y = part(b, i);
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

void checkMinFrom(const Info& info, std::string_view current) {
  if (!info.min_from.empty() && compareVersions(current, info.min_from) < 0)
    throw Error("version " + std::string(current) + " cannot update directly to " + info.version + ": update to " +
                info.min_from + " (or later) first");
}

Info ParseLatest(std::string_view body, const std::string& url) {
  auto j = text::ParseJSON(body);
  auto bad = [&](const std::string& why) { return Error("could not parse response from " + url + ": " + why); };
  if (j.is_discarded() || !j.is_object()) throw bad("not a JSON object");
  if (!j.contains("success") || !j["success"].is_boolean()) throw bad("no success field");
  if (!j["success"].get<bool>()) throw Error(url + " reported failure");
  const auto& r = j.contains("results") ? j["results"] : text::json();
  if (!r.is_object()) throw bad("no release in the answer");
  Info info;
  auto str = [&](const char* key, std::string& into, bool required) {
    if (!r.contains(key) || r[key].is_null()) {
      if (required) throw bad(std::string("the release has no ") + key);
      return;
    }
    if (!r[key].is_string()) throw bad(std::string("the release's ") + key + " is not a text");
    into = r[key].get<std::string>();
  };
  str("version", info.version, true);
  str("date", info.date, false);
  str("file", info.file, true);
  str("hash", info.hash, true);
  str("min_from", info.min_from, false);
  // Any version is described as it is; only the plain form is installed
  // (Apply checks it before anything else).
  if (!info.min_from.empty() && !validVersion(info.min_from))
    throw bad("min_from " + text::Quote(info.min_from) + " is not a plain X.Y.Z");
  for (const std::string* u : {&info.file, &info.hash})
    if (u->rfind("https://", 0) != 0) throw bad("the release's addresses must be https:// URLs");
  if (r.contains("changes") && !r["changes"].is_null()) {
    if (!r["changes"].is_object()) throw bad("changes is not an object");
    for (const auto& [k, v] : r["changes"].items()) {
      if (!v.is_array() || !std::all_of(v.begin(), v.end(), [](const text::json& x) { return x.is_string(); }))
        throw bad("changes." + k + " is not a list of texts");
    }
    info.changes = r["changes"];
  }
  return info;
}

std::string SignedMessage(std::string_view context, std::string_view product, std::string_view version,
                          std::string_view sha256hex) {
  return std::string(context) + std::string(product) + "\n" + std::string(version) + "\n" + std::string(sha256hex) +
         "\n";
}

void Verify(const std::vector<PublicKey>& keys, std::string_view product, std::string_view version,
            std::string_view sha256hex, std::string_view signature, std::string_view context) {
  if (!validVersion(version)) throw Error("release version " + text::Quote(version) + " is not a plain X.Y.Z");
  std::string sig;
  if (!decodeBase64(text::TrimSpace(signature), sig) || sig.size() != 64)
    throw Error("the release signature is not a valid ed25519 signature");
  std::string msg = SignedMessage(context, product, version, sha256hex);
  for (const auto& k : keys) {
    if (k.size() != 32) continue;
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pk(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(k.data()), 32),
        EVP_PKEY_free);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!pk || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pk.get()) != 1) continue;
    if (EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                         reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) == 1)
      return;
  }
  throw Error("the release signature does not match any trusted key");
}

std::string sha256Hex(std::string_view data) {
  unsigned char md[32];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  static const char hex[] = "0123456789abcdef";
  std::string s;
  for (unsigned i = 0; i < n; i++) {
    s.push_back(hex[md[i] >> 4]);
    s.push_back(hex[md[i] & 15]);
  }
  return s;
}

std::string cleanEntryPath(std::string_view name) {
  std::vector<std::string_view> parts;
  std::string_view rest = name;
  while (true) {
    auto slash = rest.find('/');
    std::string_view p = rest.substr(0, slash);
    if (p == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!p.empty() && p != ".") {
      parts.push_back(p);
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  std::string out;
  for (auto p : parts) {
    if (!out.empty()) out += "/";
    out += p;
  }
  return out;
}

void mkdirAllMode(const std::string& dir, unsigned perm) {
  std::vector<std::string> missing;
  std::string cur = dir;
  while (!cur.empty() && cur != "/") {
    struct stat st;
    if (::stat(cur.c_str(), &st) == 0) break;
    missing.push_back(cur);
    auto slash = cur.find_last_of('/');
    cur = slash == std::string::npos ? "" : cur.substr(0, slash);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    int rc;
    do rc = ::mkdir(it->c_str(), perm);
    while (rc != 0 && errno == EINTR);
    if (rc != 0 && errno != EEXIST) sysFail("mkdir " + *it);
    if (::chmod(it->c_str(), perm) != 0) sysFail("chmod " + *it);
  }
}

void extractZip(const std::string& data, const std::string& destDir) {
  const ZipLib& Z = zipLib();
  if (!Z.missing.empty()) throw Error("zip: " + Z.missing);
  zip_error_t zerr;
  Z.zip_error_init(&zerr);
  zip_source_t* src = Z.zip_source_buffer_create(data.data(), data.size(), 0, &zerr);
  if (!src) throw Error(std::string("zip: ") + Z.zip_error_strerror(&zerr));
  zip_t* za = Z.zip_open_from_source(src, ZIP_RDONLY, &zerr);
  if (!za) {
    Z.zip_source_free(src);
    std::string why = Z.zip_error_strerror(&zerr);
    Z.zip_error_fini(&zerr);
    throw Error("zip: " + why);
  }
  std::unique_ptr<zip_t, decltype(Z.zip_discard)> guard(za, Z.zip_discard);
  zip_int64_t n = Z.zip_get_num_entries(za, 0);
  for (zip_int64_t i = 0; i < n; i++) {
    auto idx = static_cast<zip_uint64_t>(i);
    const char* raw = Z.zip_get_name(za, idx, ZIP_FL_ENC_RAW);
    if (!raw) throw Error(std::string("zip: ") + Z.zip_strerror(za));
    std::string name = raw;
    std::string target = destDir + "/" + cleanEntryPath(name);
    zip_uint8_t opsys;
    zip_uint32_t attr = 0;
    unsigned unixMode = 0;
    if (Z.zip_file_get_external_attributes(za, idx, 0, &opsys, &attr) == 0 && opsys == ZIP_OPSYS_UNIX)
      unixMode = attr >> 16;
    // A link would be unpacked as a small file holding its target, and a
    // device or a FIFO as whatever bytes the entry carries: none of them is
    // what the maker meant to ship. An entry without a Unix file type (a zip
    // made elsewhere) is a folder or a file by its name.
    unsigned type = unixMode & S_IFMT;
    if (type != 0 && type != S_IFREG && type != S_IFDIR)
      throw Error("zip entry " + text::Quote(name) + " is " + fileKind(type) +
                  ": only plain files and folders are unpacked");
    if (type == S_IFDIR || (!name.empty() && name.back() == '/')) {
      mkdirAllMode(target, 0755);
      continue;
    }
    unsigned mode = unixMode & 0777;
    if (mode == 0) mode = 0644;
    auto slash = target.find_last_of('/');
    mkdirAllMode(target.substr(0, slash), 0755);
    zip_file_t* zf = Z.zip_fopen_index(za, idx, 0);
    if (!zf) throw Error("zip: " + name + ": " + Z.zip_strerror(za));
    std::unique_ptr<zip_file_t, decltype(Z.zip_fclose)> zguard(zf, Z.zip_fclose);
    Fd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode));
    if (out.fd < 0) sysFail("open " + target);
    char buf[65536];
    while (true) {
      zip_int64_t got = Z.zip_fread(zf, buf, sizeof buf);
      if (got < 0) throw Error("zip: " + name + ": " + Z.zip_file_strerror(zf));
      if (got == 0) break;
      writeAll(out.fd, std::string_view(buf, static_cast<std::size_t>(got)), target);
    }
    if (::fchmod(out.fd, mode) != 0) sysFail("chmod " + target);
  }
}

// Through the one writer, its failures in the updater's words.
void writeFile(const std::string& dest, std::string_view content, mode_t mode) {
  try {
    hostfile::Write(dest, content, {mode, false, false});
  } catch (const hostfile::Error& e) {
    switch (e.step) {
      case hostfile::Step::create: sysFail("open " + e.path, e.err);
      case hostfile::Step::mode:
      case hostfile::Step::sync: sysFail("chmod " + e.path, e.err);
      case hostfile::Step::rename: sysFail("rename " + e.path, e.err);
      default: sysFail("write " + e.path, e.err);
    }
  }
}

void swapBinary(const std::string& newBinary, const std::string& dest) { writeFile(dest, readFile(newBinary), 0755); }

void copyFile(const std::string& src, const std::string& dest) {
  mode_t mode = 0;
  std::string content = readFile(src, &mode);
  writeFile(dest, content, mode);
}

void pruneBackups(const std::string& binaryPath, const std::string& keep) {
  auto slash = binaryPath.find_last_of('/');
  std::string dir = binaryPath.substr(0, slash), prefix = binaryPath.substr(slash + 1) + ".bak-";
  DIR* d = ::opendir(dir.empty() ? "/" : dir.c_str());
  if (!d) return;
  std::vector<std::string> gone;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n.rfind(prefix, 0) == 0 && dir + "/" + n != keep) gone.push_back(dir + "/" + n);
  }
  ::closedir(d);
  for (const auto& p : gone) ::unlink(p.c_str());
}

void syncDir(const std::string& src, const std::string& dst, unsigned uid, unsigned gid) {
  mkdirAllMode(dst, 0755);
  Fd root(::open(dst.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (root.fd < 0) sysFail("open " + dst);
  if (::fchmod(root.fd, 0755) != 0) sysFail("chmod " + dst);
  if (::fchown(root.fd, uid, gid) != 0) sysFail("chown " + dst);
  syncInto(src, root.fd, dst, uid, gid);
}

std::string download(const Get& get, const std::string& url, std::size_t cap, std::chrono::seconds limit) {
  if (!get) throw Error("no release server is reachable from here");
  Response r;
  try {
    r = get(url, limit, cap);
  } catch (const std::exception& e) {
    throw Error(url + ": " + e.what());
  }
  if (r.status != 200) throw Error(url + " returned HTTP " + std::to_string(r.status));
  if (r.body.size() > cap)
    throw Error(url + " is larger than " + std::to_string(cap >> 20) + " MB: refusing to read it");
  return std::move(r.body);
}

}  // namespace updateengine
