// A private host for whole-program runs that write this host's files and
// live state: a holder process keeps a mount namespace (an overlay of /etc
// with the test's own folders for cron, fail2ban and sshd, root's home in
// the test's folder, an empty install root, nginx's folders of its own, and
// stand-ins for systemctl, journalctl, fail2ban-client (or the real
// fail2ban), hostnamectl and nginx's reload), a UTS namespace of its own
// (its host name starts as "old.example.com") and a network namespace where
// the real nft keeps its table. A run joins the mount namespace (and the
// UTS namespace, to set the host name) and stays on the host's network,
// where the database is; its nft enters the private network. The real
// programs do the rest: nginx -t, sshd -t, openssl, hostname (which refuses
// outside the private UTS namespace, so that no run can rename this
// machine).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/proc/proc.hpp"
#include "support.hpp"

extern char** environ;

namespace shared_host {

inline proc::Result runProgram(std::vector<std::string> argv) {
  proc::Spec s;
  s.argv = std::move(argv);
  s.timeout = std::chrono::seconds(120 * testing_support::Slowdown);
  return proc::Run(s);
}

inline void writeFile(const std::string& path, const std::string& content, mode_t mode = 0644) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  ::chmod(path.c_str(), mode);
}

// The install root the runs of a SharedHost see, whatever the test's own
// is, and its logs folder.
inline constexpr const char* sharedHostRoot = "/quillbar/tavrion";
inline const std::string sharedHostLogDir = std::string(sharedHostRoot) + "/logs";

class SharedHost {
 public:
  // With `fail2banJails` (the text of a jail.d file), the real fail2ban
  // runs there in the stand-in's place: its jails those of the file (the
  // host's own jail.d left out), its socket in the private /run, its log in
  // the test's folder and its database in memory.
  explicit SharedHost(const testing_support::TempDir& d, const std::string& fail2banJails = "") : d_(d) {
    using std::chrono::steady_clock;
    const bool realFail2ban = !fail2banJails.empty();
    for (const char* sub : {"etc/upper", "etc/work", "root/.ssh", "bin", "sbin", "cron.d", "jail.d", "sshd.d"})
      std::filesystem::create_directories(d_.file(sub));
    for (const char* f : {"real-nft", "real-nginx", "real-hostname", "netns"}) writeFile(d_.file(f), "");
    // nft as on a host with big sets: each load takes its own while, so the
    // loads of runs at once end in any order.
    writeFile(d_.file("bin/nft"),
              "#!/bin/sh\nsleep 0.0$(($$ % 7))\nexec /usr/bin/nsenter --net=" + d_.file("netns") + " " +
                  d_.file("real-nft") + " \"$@\"\n",
              0755);
    writeFile(d_.file("bin/systemctl"), "#!/bin/sh\nexit 0\n", 0755);
    writeFile(d_.file("bin/journalctl"), "#!/bin/sh\ncat /root/journal.txt 2>/dev/null || exit 1\n", 0755);
    // A host without the host name service: the name is set with hostname.
    writeFile(d_.file("bin/hostnamectl"), "#!/bin/sh\necho 'Failed to connect to bus: No such file or directory' >&2\nexit 1\n",
              0755);
    writeFile(d_.file("bin/hostname"),
              "#!/bin/sh\n[ \"$(readlink /proc/self/ns/uts)\" = \"$(cat " + d_.file("uts") +
                  ")\" ] || { echo 'not the private host' >&2; exit 1; }\nexec " + d_.file("real-hostname") +
                  " \"$@\"\n",
              0755);
    // nginx checks with the real program; a reload (no nginx runs here)
    // notes what nginx would serve from then on: the sites' server_name
    // lines and the SHA-256 of the certificate's DER, as they are then.
    writeFile(d_.file("bin/nginx"),
              "#!/bin/sh\n"
              "if [ \"$1\" = -s ]; then\n"
              "  { grep -h server_name /etc/nginx/sites-available/tavrion-admin.conf "
              "/etc/nginx/sites-available/tavrion-api.conf; openssl x509 -in /quillbar/tavrion/tls/cert.pem -outform DER "
              "| sha256sum | cut -d' ' -f1; } > " +
                  d_.file("nginx-live") + " 2>&1\n  exit 0\nfi\nexec " + d_.file("real-nginx") + " \"$@\"\n",
              0755);
    if (realFail2ban) {
      writeFile(d_.file("jail.d/00-test.conf"), fail2banJails);
      writeFile(d_.file("etc/upper/fail2ban/fail2ban.d/zz-test.local"),
                "[Definition]\nlogtarget = " + d_.file("fail2ban.log") + "\ndbfile = :memory:\n");
    } else {
      writeFile(d_.file("sbin/fail2ban-client"),
                "#!/bin/sh\n"
                "d=/root/f2b\n"
                "case \"$1\" in\n"
                "  status) cat $d/status ;;\n"
                // A value the jail's last reload took from the file, else its own.
                "  get) v=$(awk -v o=\"$3\" '$1==o{print $3}' $d/live-$2 2>/dev/null)\n"
                "       if [ -n \"$v\" ]; then echo \"$v\"; else cat $d/$2-$3; fi ;;\n"
                // What a reload leaves the jail with: its lines of the file.
                "  reload) awk -v j=\"[$3]\" '$0==j{on=1;next} /^\\[/{on=0} on&&NF' "
                "/etc/fail2ban/jail.d/zz-tavrion-ipban.conf > $d/live-$3; echo OK ;;\n"
                "esac\n",
                0755);
      writeFile(d_.file("root/f2b/status"), "Status\n|- Number of jail:\t2\n`- Jail list:\tsshd, web\n");
      for (const char* j : {"sshd", "web"})
        for (const char* o : {"maxretry", "findtime", "bantime"})
          writeFile(d_.file(std::string("root/f2b/") + j + "-" + o), "5\n");
    }

    static const char* script =
        "set -e\n"
        "d=$1\n"
        "mount -t overlay overlay -o \"lowerdir=/etc,upperdir=$d/etc/upper,workdir=$d/etc/work\" /etc\n"
        "mkdir -p /etc/cron.d /etc/fail2ban/jail.d /etc/ssh/sshd_config.d\n"
        "mount --bind \"$d/cron.d\" /etc/cron.d\n"
        "mount --bind \"$d/jail.d\" /etc/fail2ban/jail.d\n"
        "mount --bind \"$d/sshd.d\" /etc/ssh/sshd_config.d\n"
        "mount --bind \"$d/root\" /root\n"
        // An installed host's install root stays out of reach; the test's is
        // empty but for its tls folder.
        "for r in /quillbar /tavrion; do if [ -d $r ]; then mount -t tmpfs tmpfs $r; fi; done\n"
        "mkdir -p /quillbar/tavrion/tls\n"
        "mount -t tmpfs tmpfs /run\n"
        "mkdir -p /run/sshd\n"
        "mount --bind /usr/sbin/nft \"$d/real-nft\"\n"
        "mount --bind \"$d/bin/nft\" /usr/sbin/nft\n"
        "mount --bind \"$d/bin/systemctl\" /usr/bin/systemctl\n"
        "mount --bind \"$d/bin/journalctl\" /usr/bin/journalctl\n"
        "mount --bind \"$d/sbin\" /usr/local/sbin\n"
        "if [ -e /usr/bin/hostnamectl ]; then mount --bind \"$d/bin/hostnamectl\" /usr/bin/hostnamectl; fi\n"
        "readlink /proc/self/ns/uts > \"$d/uts\"\n"
        "mount --bind /usr/bin/hostname \"$d/real-hostname\"\n"
        "mount --bind \"$d/bin/hostname\" /usr/bin/hostname\n"
        "hostname old.example.com\n"
        "if [ -x /usr/sbin/nginx ]; then\n"
        "  mount -t tmpfs tmpfs /etc/nginx\n"
        "  for f in /var/log/nginx /var/lib/nginx; do if [ -d $f ]; then mount -t tmpfs tmpfs $f; fi; done\n"
        "  mount --bind /usr/sbin/nginx \"$d/real-nginx\"\n"
        "  mount --bind \"$d/bin/nginx\" /usr/sbin/nginx\n"
        "fi\n"
        "mount --bind /proc/self/ns/net \"$d/netns\"\n"
        "if [ -n \"$2\" ]; then\n"
        "  mkdir -p /run/fail2ban\n"
        "  /usr/bin/fail2ban-client -x -f start > \"$d/fail2ban.out\" 2>&1 &\n"
        "fi\n"
        ": > \"$d/ready\"\n"
        "read _ || true\n"
        "if [ -n \"$2\" ]; then /usr/bin/fail2ban-client stop > /dev/null 2>&1 || kill $!; wait; fi\n";
    std::vector<std::string> argv = {"/usr/bin/unshare", "--mount", "--uts", "--net", "--propagation", "private",
                                     "--",               "/bin/sh", "-c",    script,  "sh",           d_.path(),
                                     realFail2ban ? "fail2ban" : ""};
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    // The holder waits on standard input, a pipe whose other end only this
    // process holds: it ends with the test, however the test ends.
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    keep_ = fds[1];
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[0], 0);
    posix_spawn_file_actions_addopen(&fa, 1, d_.file("holder.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    if (::posix_spawn(&pid_, cargv[0], &fa, nullptr, cargv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[0]);
    auto until = steady_clock::now() + std::chrono::seconds(30 * testing_support::Slowdown);
    while (pid_ > 0 && !std::filesystem::exists(d_.file("ready")) && steady_clock::now() < until) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (realFail2ban && ready())
      fail2banUp_ = testing_support::waitFor([&] { return fail2ban({"ping"}).out.find("pong") != std::string::npos; },
                                             std::chrono::seconds(30));
  }
  ~SharedHost() {
    if (keep_ >= 0) ::close(keep_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  SharedHost(const SharedHost&) = delete;
  SharedHost& operator=(const SharedHost&) = delete;

  bool ready() const { return pid_ > 0 && std::filesystem::exists(d_.file("ready")); }
  pid_t pid() const { return pid_; }
  std::string ns(const char* kind) const { return "/proc/" + std::to_string(pid_) + "/ns/" + kind; }
  // A path of the private host, as this process reaches it.
  std::string inside(const std::string& path) const { return "/proc/" + std::to_string(pid_) + "/root" + path; }
  // What a run is started with to be on the private host (its host name
  // included).
  std::vector<std::string> enter() const {
    return {"/usr/bin/nsenter", "--mount=" + ns("mnt"), "--uts=" + ns("uts"), "--"};
  }

  // The real fail2ban answers (with fail2banJails).
  bool fail2banUp() const { return fail2banUp_; }
  // What it said when it did not start.
  std::string fail2banOut() const { return testing_support::ReadFile(d_.file("fail2ban.out")); }
  // fail2ban-client on the private host, its standard input `input`.
  proc::Result fail2ban(const std::vector<std::string>& args, const std::string& input = "") const {
    proc::Spec s;
    s.argv = {"/usr/bin/nsenter", "--mount=" + ns("mnt"), "--", "/usr/bin/fail2ban-client"};
    s.argv.insert(s.argv.end(), args.begin(), args.end());
    s.input = input;
    s.mergeStderr = true;
    s.timeout = std::chrono::seconds(60 * testing_support::Slowdown);
    return proc::Run(s);
  }

  // The live table, as the real nft lists it.
  std::string liveTable() const {
    auto r = runProgram({"/usr/bin/nsenter", "--net=" + ns("net"), "/usr/sbin/nft", "list", "table", "inet", "tavrion"});
    return r.ok() ? r.out : "(no table: " + r.out + r.err + ")";
  }

 private:
  const testing_support::TempDir& d_;
  pid_t pid_ = -1;
  int keep_ = -1;
  bool fail2banUp_ = false;
};

}  // namespace shared_host
