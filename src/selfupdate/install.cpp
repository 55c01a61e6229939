#include "selfupdate/selfupdate.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "config/config.hpp"
#include "core/text/text.hpp"

namespace selfupdate {

namespace {

struct TempTree {
  std::string path;
  ~TempTree() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
};

bool isDir(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

updateengine::Info Updater::CheckLatest() const {
  updateengine::Response r;
  try {
    if (!Fetch) throw updateengine::Error("no release server is reachable from here");
    r = Fetch(LatestURL, DescriptionLimit, 1 << 20);
  } catch (const std::exception& e) {
    throw updateengine::Error("could not reach " + LatestURL + ": " + e.what());
  }
  if (r.status != 200) throw updateengine::Error(LatestURL + " returned HTTP " + std::to_string(r.status));
  return updateengine::ParseLatest(r.body, LatestURL);
}

std::string Updater::Pending() const {
  if (PendingPath.empty()) return "";
  try {
    std::string v(text::TrimSpace(updateengine::readFile(PendingPath)));
    return updateengine::validVersion(v) ? v : "";
  } catch (const std::exception&) {
    return "";
  }
}

void Updater::Apply(const updateengine::Info& info, std::string_view currentVersion) const {
  if (!updateengine::validVersion(info.version))
    throw updateengine::Error("release version " + text::Quote(info.version) + " is not a plain X.Y.Z");
  updateengine::checkMinFrom(info, currentVersion);
  auto step = [](const std::string& prefix, const std::function<void()>& f) {
    try {
      f();
    } catch (const std::exception& e) {
      throw updateengine::Error(prefix + e.what());
    }
  };
  std::string zip, sums, sig;
  auto get = [&](const std::string& url) {
    return updateengine::download(Fetch, url, updateengine::maxDownloadBytes, DownloadLimit);
  };
  step("downloading release: ", [&] { zip = get(info.file); });
  step("downloading checksum: ", [&] { sums = get(info.hash); });
  std::string got = updateengine::sha256Hex(zip);
  std::string want;
  {
    std::string_view t = text::TrimSpace(sums);
    want = std::string(t.substr(0, t.find_first_of(" \t\r\n\v\f")));
    std::transform(want.begin(), want.end(), want.begin(), [](unsigned char c) { return std::tolower(c); });
  }
  if (want != got)
    throw updateengine::Error("checksum mismatch: expected " + want + ", got " + got + " — refusing to install");
  try {
    sig = get(info.file + ".sig");
  } catch (const std::exception& e) {
    throw updateengine::Error(std::string("this release is not signed (") + e.what() + ") — refusing to install");
  }
  try {
    updateengine::Verify(PublicKeys, Product, info.version, got, sig, SigningContext);
  } catch (const std::exception& e) {
    throw updateengine::Error(std::string(e.what()) + " — refusing to install");
  }
  TempTree tmp;
  step("creating temp dir: ", [&] {
    std::string tpl = TempRoot + "/" + Product + "-update-XXXXXX";
    if (!::mkdtemp(tpl.data())) throw updateengine::Error("mkdtemp " + tpl + ": " + std::strerror(errno));
    tmp.path = tpl;
  });
  step("extracting release: ", [&] { updateengine::extractZip(zip, tmp.path); });
  zip.clear();
  std::string newBinary = tmp.path + "/" + Product;
  // A folder of that name is no binary: found now, not when the swap meets
  // it after the backup and the pending mark were written. (Unpacking makes
  // only folders and plain files.)
  struct stat st;
  int err = 0;
  if (::lstat(newBinary.c_str(), &st) != 0) err = errno;
  else if (!S_ISREG(st.st_mode)) err = EISDIR;
  if (err != 0)
    throw updateengine::Error("release zip has no " + text::Quote(Product) + " binary at its root: " +
                              std::strerror(err));
  if (!isDir(tmp.path + "/webapp")) throw updateengine::Error("release zip has no \"webapp\" directory at its root");
  // Nor is a file that this machine cannot start: a script, a build for
  // another processor, an upload cut short.
  step("release zip's " + text::Quote(Product) + " cannot run on this machine: ",
       [&] { updateengine::checkProgram(newBinary); });
  if (PreUpdate) step("pre-update safety step failed, nothing was changed: ", PreUpdate);

  // A run that stopped after the swap left this release's binary in place:
  // its backup copy and the copy of the version before stay as they are.
  bool swapped = false;
  try {
    swapped = updateengine::readFile(BinaryPath) == updateengine::readFile(newBinary);
  } catch (const std::exception&) {
  }
  if (!PendingPath.empty())
    step("recording the install in " + PendingPath + ": ", [&] {
      updateengine::writeFile(PendingPath, info.version + "\n", 0644);
    });
  if (!swapped) {
    std::string bak = BinaryPath + ".bak-" + std::string(currentVersion);
    bool hadBak = ::lstat(bak.c_str(), &st) == 0;
    step("backing up current binary to " + bak + ": ", [&] { updateengine::copyFile(BinaryPath, bak); });
    step("installing new binary: ", [&] { updateengine::swapBinary(newBinary, BinaryPath); });
    // The migration and every later run need a binary that starts here:
    // one that does not is taken out again before anything else changes,
    // and the release is refused as a failed check refuses it.
    if (std::string why = cannotRun(info.version); !why.empty()) {
      std::string back;
      try {
        updateengine::copyFile(bak, BinaryPath);
        if (!hadBak) ::unlink(bak.c_str());
      } catch (const std::exception& e) {
        back = e.what();
      }
      if (!PendingPath.empty()) ::unlink(PendingPath.c_str());
      if (!back.empty())
        throw updateengine::Error("the new binary does not run on this machine (" + why +
                                  ") and putting the previous one back failed (" + back + "): it is saved as " + bak);
      throw updateengine::Error("the new binary does not run on this machine (" + why +
                                "): the previous one is back in place — refusing to install");
    }
    updateengine::pruneBackups(BinaryPath, bak);
  }
  step("new binary installed, but webapp sync failed: ",
       [&] { updateengine::syncDir(tmp.path + "/webapp", WebappPath); });
  if (isDir(tmp.path + "/data"))
    step("webapp synced, but data sync failed: ", [&] { updateengine::syncDir(tmp.path + "/data", DataPath); });
  proc::Call c;
  c.program = BinaryPath;
  c.args = {"db", "migrate", "--output=json"};
  c.timeout = std::chrono::minutes(30);
  proc::Ran ran = Run(c);
  if (!ran.ok())
    throw updateengine::Error("binary and webapp installed, but `" + Product + " db migrate` failed: " +
                              std::string(text::TrimSpace(ran.out)) + ": " + ran.error);
  if (!PendingPath.empty()) ::unlink(PendingPath.c_str());
}

std::string Updater::cannotRun(const std::string& want) const {
  proc::Call c;
  c.program = BinaryPath;
  c.args = {"version", "--output=json"};
  c.timeout = VersionLimit;
  c.cap = 65536;
  proc::Ran ran = Run(c);
  std::string said = text::clip(text::TrimSpace(ran.out), 300);
  std::string call = "`" + Product + " version`";
  if (!ran.ok()) return call + " failed: " + ran.error + (said.empty() ? "" : ": " + said);
  // The envelope, whatever a loader or a library wrote on standard error
  // around it.
  std::string got;
  auto open = ran.out.find('{'), close = ran.out.rfind('}');
  try {
    if (open != std::string::npos && close != std::string::npos && open < close)
      got = text::ParseJSON(std::string_view(ran.out).substr(open, close + 1 - open))
                .at(text::json::json_pointer("/results/version/0/version"))
                .get<std::string>();
  } catch (const std::exception&) {
  }
  if (got == want) return "";
  return call + " answered " + text::Quote(said) + ", not version " + want;
}

Updater New(std::string_view product, std::string_view releaseServer) {
  Updater u;
  std::string root = config::RootFor(product);
  u.Product = std::string(product);
  u.LatestURL = std::string(releaseServer) + "/api/release/" + u.Product + "/latest";
  u.BinaryPath = "/usr/local/bin/" + u.Product;
  u.WebappPath = root + "/webapp";
  u.DataPath = root + "/data";
  u.PendingPath = root + "/update-pending";
  return u;
}

}  // namespace selfupdate
