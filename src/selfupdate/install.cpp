#include "selfupdate/selfupdate.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "config/config.hpp"
#include "core/cut/cut.hpp"
#include "core/hostfile/hostfile.hpp"
#include "core/text/text.hpp"

namespace selfupdate {

namespace {

bool isDir(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The install's temporary folder, held (an flock on the folder itself) for
// as long as its run lives: a folder that no live run holds was left by one
// killed outright, and the next run's sweep removes it. Removed with all
// its content when the install ends, whatever the outcome.
class TempFolder {
 public:
  TempFolder(const std::string& root, const std::string& product) {
    for (int tries = 0;; ++tries) {
      std::string tpl = root + "/" + product + "-update-XXXXXX";
      if (!::mkdtemp(tpl.data())) throw updateengine::Error("mkdtemp " + tpl + ": " + std::strerror(errno));
      int fd = ::open(tpl.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      struct stat held, named;
      int err = fd < 0 ? errno : 0;
      if (fd >= 0 && ::flock(fd, LOCK_EX) == 0 && ::fstat(fd, &held) == 0 && ::lstat(tpl.c_str(), &named) == 0 &&
          sameFile(held, named)) {
        path_ = tpl;
        fd_ = fd;
        return;
      }
      // Another run's sweep found it between its making and its lock.
      if (fd >= 0) ::close(fd);
      if (tries == 3)
        throw updateengine::Error("mkdtemp " + tpl + ": " + (err ? std::strerror(err) : "taken away by another run"));
    }
  }
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
    ::close(fd_);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  int fd_ = -1;
};

// Removes the folders `<product>-update-*` under `root` that are ours (our
// user's folders, not links) and that no live run holds.
void sweepTempFolders(const std::string& root, const std::string& product) {
  DIR* d = ::opendir(root.c_str());
  if (!d) return;
  std::vector<std::string> names;
  const std::string prefix = product + "-update-";
  while (dirent* e = ::readdir(d))
    if (std::string_view(e->d_name).substr(0, prefix.size()) == prefix) names.emplace_back(e->d_name);
  ::closedir(d);
  for (const auto& n : names) {
    std::string p = root + "/" + n;
    struct stat named, held;
    if (::lstat(p.c_str(), &named) != 0 || !S_ISDIR(named.st_mode) || named.st_uid != ::geteuid()) continue;
    int fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    // Held while it is removed: a run that made it just now waits, then
    // finds it gone and makes another.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &held) == 0 && sameFile(held, named)) {
      std::error_code ec;
      std::filesystem::remove_all(p, ec);
    }
    ::close(fd);
  }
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

// The pending mark: the version being installed, then the version it is
// installed over (whose program's copy is the one to go back to).
std::string Updater::Pending() const {
  if (PendingPath.empty()) return "";
  try {
    std::string all = updateengine::readFile(PendingPath);
    std::string v(text::TrimSpace(std::string_view(all).substr(0, all.find('\n'))));
    return updateengine::validVersion(v) ? v : "";
  } catch (const std::exception&) {
    return "";
  }
}

std::string Updater::PendingFrom() const {
  if (PendingPath.empty()) return "";
  try {
    std::string all = updateengine::readFile(PendingPath);
    auto nl = all.find('\n');
    if (nl == std::string::npos) return "";
    std::string v(text::TrimSpace(std::string_view(all).substr(nl + 1)));
    return updateengine::validVersion(v) ? v : "";
  } catch (const std::exception&) {
    return "";
  }
}

void Updater::Apply(const updateengine::Info& info, std::string_view currentVersion, Attempt* attempt) const {
  auto doing = [&](const char* what) {
    if (attempt) attempt->Doing(what);
  };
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
  std::string zip, sums, signature;
  auto get = [&](const std::string& url) {
    return updateengine::download(Fetch, url, updateengine::maxDownloadBytes, DownloadLimit);
  };
  doing("downloading the release");
  step("downloading release: ", [&] { zip = get(info.file); });
  cut::Point("update.downloaded");
  doing("verifying the release");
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
    signature = get(info.file + ".sig");
  } catch (const std::exception& e) {
    throw updateengine::Error(std::string("this release is not signed (") + e.what() + ") — refusing to install");
  }
  try {
    updateengine::Verify(PublicKeys, Product, info.version, got, signature, SigningContext);
  } catch (const std::exception& e) {
    throw updateengine::Error(std::string(e.what()) + " — refusing to install");
  }
  cut::Point("update.verified");

  // One install at a time, under the lock of the program's folder held to
  // the end. Under it, what runs killed outright left is removed: their
  // temporary folders, and the temporaries of a replacement of the program,
  // of its copy or of the pending mark that never got their rename.
  hostfile::Lock installing(hostfile::DirOf(BinaryPath), false, hostfile::Lock::On::folder);
  if (!installing.held())
    throw updateengine::Error("another `" + Product + " update apply` is installing a release: try again once it has ended");
  // A run that stopped after its pending mark is finished over the version
  // the mark names: the program's copy is that version's.
  std::string from(currentVersion);
  if (Pending() == info.version && !PendingFrom().empty()) from = PendingFrom();
  const std::string bak = BinaryPath + ".bak-" + from;
  for (const std::string& p : {BinaryPath, bak, PendingPath})
    if (!p.empty()) hostfile::RemoveLeftovers(p, false);
  doing("unpacking the release");
  sweepTempFolders(TempRoot, Product);
  std::unique_ptr<TempFolder> tmp;
  step("creating temp dir: ", [&] { tmp = std::make_unique<TempFolder>(TempRoot, Product); });
  // Gone from the signal path's care before the folder itself goes.
  struct Forget {
    Attempt* a;
    ~Forget() {
      if (a) a->TempFolder("");
    }
  } forget{attempt};
  if (attempt) attempt->TempFolder(tmp->path());
  step("extracting release: ", [&] { updateengine::extractZip(zip, tmp->path()); });
  zip.clear();
  cut::Point("update.unpacked");
  std::string newBinary = tmp->path() + "/" + Product;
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
  if (!isDir(tmp->path() + "/webapp"))
    throw updateengine::Error("release zip has no \"webapp\" directory at its root");
  // Nor is a file that this machine cannot start: a script, a build for
  // another processor, an upload cut short, a program whose loader or
  // libraries this host lacks. Read from its headers first, then started
  // as it will be started, before anything installed changes.
  doing("checking the new program");
  const std::string cannotStart = "release zip's " + text::Quote(Product) + " cannot run on this machine: ";
  step(cannotStart, [&] { updateengine::checkProgram(newBinary); });

  // A run that stopped after the swap left this release's binary in place:
  // its backup copy and the copy of the version before stay as they are.
  bool swapped = false;
  try {
    swapped = updateengine::readFile(BinaryPath) == updateengine::readFile(newBinary);
  } catch (const std::exception&) {
  }
  // A program in place that does not answer its version goes out again (the
  // previous one from its copy) before anything else changes, and the
  // release is refused as a failed check refuses it. The swap, the check
  // and the way back are one step no signal cuts in half: one that comes
  // meanwhile ends the run with its failure after it.
  auto putBack = [&](const std::string& why, bool hadBak) {
    std::string back;
    try {
      if (::lstat(bak.c_str(), &st) != 0) throw updateengine::Error("there is no copy " + bak);
      updateengine::copyFile(bak, BinaryPath);
      if (!hadBak) ::unlink(bak.c_str());
      if (!PendingPath.empty()) ::unlink(PendingPath.c_str());
    } catch (const std::exception& e) {
      back = e.what();
    }
    if (back.empty())
      return "the new binary does not run on this machine (" + why +
             "): the previous one is back in place — refusing to install";
    return "the new binary does not run on this machine (" + why + ") and putting the previous one back failed (" +
           back + "): it is saved as " + bak;
  };
  auto inPlace = [&](bool hadBak, const char* place) {
    std::string why = cannotRun(BinaryPath, -1, info.version);
    std::string failure = why.empty() ? "" : putBack(why, hadBak);
    cut::Point(place);
    return failure;
  };
  auto interrupted = [&](int sig, const std::string& failure) {
    if (!failure.empty()) throw updateengine::Error(failure + " (then " + cut::SignalName(sig) + " came)");
    throw Interrupted(cut::SignalName(sig), "the new binary is in place and answered its version; `" + Product +
                                                " update apply` finishes the install");
  };
  // Started as it will be started: from where it was unpacked, before
  // anything installed changes. The same program left in place by a run
  // that stopped does not start there either: it goes out.
  if (std::string why = cannotRunUnpacked(newBinary, info.version); !why.empty()) {
    if (!swapped) throw updateengine::Error(cannotStart + why);
    std::string failure;
    int sig = 0;
    {
      cut::Shield whole;
      failure = putBack(why, true);
      sig = whole.Take();
    }
    if (sig) interrupted(sig, failure);
    throw updateengine::Error(failure);
  }
  cut::Point("update.checked");
  doing("making the pre-update backup");
  if (PreUpdate) step("pre-update safety step failed, nothing was changed: ", PreUpdate);
  cut::Point("update.pre_update_done");

  doing("recording the install");
  if (!PendingPath.empty())
    step("recording the install in " + PendingPath + ": ", [&] {
      updateengine::writeFile(PendingPath, info.version + "\n" + from + "\n", 0644);
    });
  cut::Point("update.pending_written");
  if (!swapped) {
    doing("backing up the current program");
    bool hadBak = ::lstat(bak.c_str(), &st) == 0;
    step("backing up current binary to " + bak + ": ", [&] { updateengine::copyFile(BinaryPath, bak); });
    cut::Point("update.backed_up");
    doing("putting the new program in place");
    std::string failure;
    int sig = 0;
    {
      cut::Shield whole;
      try {
        updateengine::swapBinary(newBinary, BinaryPath);
      } catch (const std::exception& e) {
        failure = std::string("installing new binary: ") + e.what();
      }
      if (failure.empty()) {
        cut::Point("update.swapped");
        failure = inPlace(hadBak, "update.swap_checked");
      }
      sig = whole.Take();
    }
    if (sig) interrupted(sig, failure);
    if (!failure.empty()) throw updateengine::Error(failure);
  } else {
    // Checked again: what the stopped run left in place may be the program
    // that it was about to take out.
    doing("checking the new program in place");
    std::string failure;
    int sig = 0;
    {
      cut::Shield whole;
      failure = inPlace(true, "update.resume_checked");
      sig = whole.Take();
    }
    if (sig) interrupted(sig, failure);
    if (!failure.empty()) throw updateengine::Error(failure);
  }
  updateengine::pruneBackups(BinaryPath, bak);
  doing("copying the web code");
  step("new binary installed, but webapp sync failed: ",
       [&] { updateengine::syncDir(tmp->path() + "/webapp", WebappPath); });
  cut::Point("update.webapp_copied");
  if (isDir(tmp->path() + "/data")) {
    doing("copying the data");
    step("webapp synced, but data sync failed: ", [&] { updateengine::syncDir(tmp->path() + "/data", DataPath); });
    cut::Point("update.data_copied");
  }
  doing("migrating the schema");
  proc::Call c;
  c.program = BinaryPath;
  c.args = {"db", "migrate", "--output=json"};
  c.timeout = std::chrono::minutes(30);
  std::string failure;
  int sig = 0;
  {
    // A migration cut halfway would leave part of its statements applied
    // (a schema change is no transaction): it runs to its end. Then the
    // mark goes and the attempt is whole at once, so a signal that came
    // meanwhile ends the run here with the install whole.
    cut::Shield whole;
    proc::Ran ran = Run(c);
    if (ran.ok()) {
      cut::Point("update.migrated");
      if (!PendingPath.empty()) ::unlink(PendingPath.c_str());
      if (attempt) attempt->Installed();
    } else {
      failure = "binary and webapp installed, but `" + Product + " db migrate` failed: " +
                std::string(text::TrimSpace(ran.out)) + ": " + ran.error;
    }
    sig = whole.Take();
  }
  if (!failure.empty()) throw updateengine::Error(sig ? failure + " (then " + cut::SignalName(sig) + " came)" : failure);
  cut::Point("update.pending_removed");
  if (sig) throw Interrupted(cut::SignalName(sig), info.version + " is installed", true);
}

std::string Updater::cannotRunUnpacked(const std::string& program, const std::string& want) const {
  struct statvfs fs;
  std::string dir = program.substr(0, program.find_last_of('/'));
  if (::statvfs(dir.c_str(), &fs) != 0 || !(fs.f_flag & ST_NOEXEC)) return cannotRun(program, -1, want);
  // A temporary folder mounted noexec starts nothing: the same bytes run
  // from memory, with the same loader and libraries.
  int fd = ::memfd_create(Product.c_str(), MFD_CLOEXEC);
  if (fd < 0) return "`" + Product + " version` failed: memfd_create: " + std::strerror(errno);
  std::string why;
  try {
    std::string bytes = updateengine::readFile(program);
    std::string_view rest = bytes;
    while (!rest.empty()) {
      ssize_t w = ::write(fd, rest.data(), rest.size());
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) throw updateengine::Error(std::string("write memfd: ") + std::strerror(errno));
      rest.remove_prefix(static_cast<std::size_t>(w));
    }
    why = cannotRun(program, fd, want);
  } catch (const std::exception& e) {
    why = "`" + Product + " version` failed: " + e.what();
  }
  ::close(fd);
  return why;
}

std::string Updater::cannotRun(const std::string& program, int programFd, const std::string& want) const {
  proc::Call c;
  c.program = program;
  c.programFd = programFd;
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
