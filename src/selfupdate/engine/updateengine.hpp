// The update engine of a product installed on a Linux host: the latest
// release's description, the checks of a release's checksum and Ed25519
// signature, its download and unpacking, and the steps an install is made
// of (the binary swap with its backups, the copy of a folder). The order of
// an install, and where it puts things, are the product's.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/text/json.hpp"

namespace updateengine {

inline constexpr std::size_t maxDownloadBytes = 268435456;  // 256 MiB

struct Error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Info {
  std::string version, date, file, hash;
  text::json changes = text::json::object();
  std::string min_from;
};

// The release server's answer to the description request; throws Error
// ("could not parse response from %s: %w", "%s reported failure").
Info ParseLatest(std::string_view body, const std::string& url);

bool validVersion(std::string_view v);
int compareVersions(std::string_view a, std::string_view b);
void checkMinFrom(const Info& info, std::string_view currentVersion);

// The bytes a release signature covers; `context`, the product's first line
// of every signed message, keeps a signature of one product's from passing
// for another's.
std::string SignedMessage(std::string_view context, std::string_view product, std::string_view version,
                          std::string_view sha256hex);
using PublicKey = std::string;  // 32 raw bytes
void Verify(const std::vector<PublicKey>& keys, std::string_view product, std::string_view version,
            std::string_view sha256hex, std::string_view signature, std::string_view context);

std::string sha256Hex(std::string_view data);
// Strict standard base64 (padding required); false when `in` is not that.
bool decodeBase64(std::string_view in, std::string& out);

// Unpacks `data` under `destDir`; every entry's name is made absolute and
// cleaned first, so nothing lands outside. Only folders and plain files are
// unpacked: an entry whose Unix mode is a link's, a device's, a FIFO's or a
// socket's is refused.
void extractZip(const std::string& data, const std::string& destDir);
// Throws Error saying why when `path` is not a whole ELF executable of the
// running program's class, byte order and machine: what a binary built for
// this host is. Nothing is run: the file may stand where programs cannot be
// started (a temporary folder mounted noexec).
void checkProgram(const std::string& path);
std::string cleanEntryPath(std::string_view name);
void mkdirAllMode(const std::string& dir, unsigned perm);
void swapBinary(const std::string& newBinary, const std::string& dest);
void copyFile(const std::string& src, const std::string& dest);
void pruneBackups(const std::string& binaryPath, const std::string& keep);
// Copies `src` over `dst`, files without write bits for group and others,
// owned by `uid`:`gid`. A symbolic link under `dst` is never followed.
void syncDir(const std::string& src, const std::string& dst, unsigned uid = 0, unsigned gid = 0);
// The whole file, and its permission bits when `mode` is given; throws Error.
std::string readFile(const std::string& path, mode_t* mode = nullptr);
// `content` written over `dest` with `mode` through the one host-file
// writer; throws Error in the updater's words.
void writeFile(const std::string& dest, std::string_view content, mode_t mode);

// One GET: the body (at most `cap` bytes plus one, so that a caller sees
// an oversize answer) and the status; throws on a failure to get an answer.
struct Response {
  int status = 0;
  std::string body;
};
using Get = std::function<Response(const std::string& url, std::chrono::seconds limit, std::size_t cap)>;

// GET over HTTPS: IPv6 first, then IPv4; no proxy; the server's certificate
// checked against the system's authorities, or those of `caFile` when given.
// `userAgent` names the product's updater to the server.
Get HttpsGet(std::string userAgent, std::string caFile = "");

// `url` read whole, at most maxDownloadBytes, within `limit`; throws Error,
// whose text names `url`.
std::string download(const Get& get, const std::string& url, std::size_t cap = maxDownloadBytes,
                     std::chrono::seconds limit = std::chrono::seconds(180));

}  // namespace updateengine
