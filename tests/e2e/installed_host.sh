#!/usr/bin/env bash
# Runs a command on a panel host where the product is installed, simulated,
# and fails when it changed anything of that installation. The host is this
# one seen through a private mount namespace: its root is this host's under
# an overlay kept in memory, whose /quillbar/tavrion holds a running panel's
# files (the bastion's host key and fingerprint, tunnel key and certificate,
# port files, recordings, logs, configuration, backups, a customer's home)
# owned by the application users, which its /etc/passwd and /etc/group hold
# as the installer makes them. Afterwards every file there, and the user
# database, must be byte for byte, mode for mode and owner for owner what it
# was, with nothing added or removed, and no /tavrion made.
#
# The users are written into the overlay's /etc rather than bound over the
# files: an overlay that a test lays on /etc sees the directory's files, not
# a file mounted over one, and a real installed host's /etc holds them too.
#
#   installed_host.sh <build dir> [command...]
# Without a command, CTest runs the suite's programs in the build directory.
# Exits 77 (a skip, TAVRION_TEST_SKIP_CODE) where the namespace cannot be
# made.
set -euo pipefail

skip() { echo "skipped: $*"; exit 77; }
[[ $# -ge 1 ]] || { echo "usage: $0 <build dir> [command...]" >&2; exit 2; }
build=$(cd "$1" && pwd)
shift
here=$PWD
self=$(cd "$(dirname "$0")" && pwd)/$(basename "$0")

[[ $(id -u) -eq 0 ]] || skip "a private mount namespace and root's own files need root"
# Tests lay overlays of their own on top of this one: the kernel stacks two.
[[ $(findmnt -n -o FSTYPE /) != overlay ]] || skip "the root file system is an overlay already"
# The rest runs in the namespace, in a folder of this host's /tmp that only
# holds a tmpfs there; the folder itself goes at the end.
if [[ -z ${TAVRION_INSTALLED_HOST-} ]]; then
  work=$(mktemp -d /tmp/tavrion-installed-host-XXXXXX)
  rc=0
  unshare --mount --propagation private -- env TAVRION_INSTALLED_HOST="$work" "$self" "$build" "$@" || rc=$?
  rmdir "$work"
  exit "$rc"
fi
work=$TAVRION_INSTALLED_HOST

# What is mounted below / (proc, dev, sys, run, a separate /tmp or /work) is
# not part of an overlay of /: each such top-level folder is bound in whole.
tops=$(findmnt -rn -o TARGET | awk -F/ '$2 != "" { print "/" $2 }' | LC_ALL=C sort -u)
mount -t tmpfs -o mode=0700 tmpfs "$work"
mkdir "$work/upper" "$work/work" "$work/root" "$work/keys"
root=$work/root
mount -t overlay overlay -o "lowerdir=/,upperdir=$work/upper,workdir=$work/work" "$root" ||
  skip "no overlay of the root file system here"
for top in $tops; do
  if [[ -d $top && ! -L $top ]]; then mount --rbind "$top" "$root$top"; fi
done
# A /tmp of its own: the tests' overlays keep their changes there, which an
# overlay cannot do on another overlay.
mount -t tmpfs -o mode=1777 tmpfs "$root/tmp"
# A checkout or build directory under /tmp stays where it is.
top_dir=$(cd "$(dirname "$self")/../.." && pwd)
for d in "$top_dir" "$build" "$here"; do
  if [[ $d == /tmp/* && ! -d $root$d ]]; then
    mkdir -p "$root$d"
    mount --rbind "$d" "$root$d"
  fi
done
# CTest's own log and timings of the run inside stay apart from this one's.
mkdir -p "$root$build/Testing"
mount -t tmpfs tmpfs "$root$build/Testing"

# The application users as the installer makes them, and a customer.
cat >>"$root/etc/passwd" <<'USERS'
tavrion-admin:x:64901:64901:tavrion admin space:/nonexistent:/usr/sbin/nologin
tavrion-api:x:64902:64902:tavrion API front:/nonexistent:/usr/sbin/nologin
tavrion-user:x:64903:64903:tavrion customer space:/nonexistent:/usr/sbin/nologin
tavrion-bastion:x:64904:64904:tavrion bastion:/nonexistent:/usr/sbin/nologin
tc-acme:x:64910:64910::/quillbar/tavrion/accounts/acme:/bin/bash
USERS
cat >>"$root/etc/group" <<'GROUPS'
tavrion-admin:x:64901:
tavrion-api:x:64902:
tavrion-user:x:64903:
tavrion-bastion:x:64904:
tc-acme:x:64910:
GROUPS

# A running panel's install root.
ir=$root/quillbar/tavrion
mkdir -p "$ir"/{bastion,recordings,logs,config,data/geoip,tls,webapp/admin/sessions,accounts/acme,ssh,agent} \
  "$ir/backup/panel/database"
ssh-keygen -q -t ed25519 -N '' -C tavrion-bastion -f "$work/keys/host_key"
cp "$work/keys/host_key" "$ir/bastion/host_key"
ssh-keygen -l -E sha256 -f "$work/keys/host_key.pub" | awk '{ print $2 }' >"$ir/bastion/host_key.fingerprint"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 365 -subj /CN=tavrion-bastion \
  -keyout "$ir/bastion/tunnel.key" -out "$ir/bastion/tunnel.pem" 2>/dev/null
openssl x509 -in "$ir/bastion/tunnel.pem" -outform DER | sha256sum | cut -d' ' -f1 >"$ir/bastion/tunnel.fingerprint"
echo 2222 >"$ir/bastion/port"
echo 2305 >"$ir/bastion/tunnel_port"
printf '{"version": 2, "width": 80, "height": 24}\n[0.5, "o", "root@web1:~# "]\n' \
  >"$ir/recordings/4b0e3c1e-8f5e-4c1a-9b7e-2d6f0a1c3e55.cast"
echo "2025-03-01T10:00:00Z accepted key for opera-web1 from 192.0.2.7" >"$ir/logs/bastion-auth.log"
echo "2025-03-01T03:15:02Z backup written" >"$ir/logs/panel-cron-database-backup.log"
echo "2025-02-20T04:50:00Z 0.1.9 -> 0.2.0 ok" >"$ir/logs/update.log"
# Settings that no test may read: an unreachable database and release server.
printf 'DB_HOST=192.0.2.1\nDB_USER=panel\nDB_PASS=installed-host-secret\nDB_NAME=panel_live\nRELEASE_SERVER=https://releases.invalid\n' \
  >"$ir/config/tavrion.conf"
printf 'HOST=backup.invalid\nUSER=copy\nPATH=/srv/copies\n' >"$ir/config/backup-remote.conf"
cp "$ir/bastion/tunnel.pem" "$ir/tls/cert.pem"
cp "$ir/bastion/tunnel.key" "$ir/tls/key.pem"
ssh-keygen -q -t ed25519 -N '' -C tavrion-backup -f "$ir/ssh/id_ed25519"
echo "not a real country table" >"$ir/data/geoip/country.csv"
echo "admin session" >"$ir/webapp/admin/sessions/sess_0f3a"
echo "the agent of the last release" >"$ir/agent/tavrion-agent"
for day in 20250227 20250228 20250301; do
  echo "-- dump of $day" | gzip >"$ir/backup/panel/database/tavrion-$day-031500.sql.gz"
done
echo "a customer's file" >"$ir/accounts/acme/notes.txt"
chown -R 64904:64904 "$ir/bastion" "$ir/recordings"
chown root:64904 "$ir/logs" "$ir/logs/bastion-auth.log"
chown -R 64910:64910 "$ir/accounts/acme"
chown -R 64901:64901 "$ir/webapp/admin/sessions"
chmod 0600 "$ir/bastion/host_key" "$ir/bastion/tunnel.key" "$ir/tls/key.pem" "$ir/config/tavrion.conf"
chmod 0750 "$ir/logs" "$ir/recordings" "$ir/accounts/acme"
chmod 0640 "$ir/logs/bastion-auth.log" "$ir/recordings/"*.cast
chmod 0700 "$ir/ssh" "$ir/backup/panel/database"
chmod 0755 "$ir/agent/tavrion-agent"

# The simulated host becomes the root of this namespace (pivot_root, not
# chroot: a program that makes a namespace of its own still finds its own
# executable's path), and this host's root leaves it.
cd "$root"
mkdir .host
pivot_root . .host
umount -l /.host
rmdir /.host
cd /

# Every entry with its type, mode, owner, size, link target and content.
state() {
  find /quillbar -printf '%p %y %m %U:%G %s %l\n' | LC_ALL=C sort
  find /quillbar -type f -exec sha256sum {} + | LC_ALL=C sort -k2
  sha256sum /etc/passwd /etc/group
  stat -c '%n %a %U:%G' /etc/passwd /etc/group
  [[ ! -e /tavrion ]] || echo "/tavrion exists"
}
before=$(state)

if [[ $# -eq 0 ]]; then
  # The whole suite but for this test, the fuzz targets' build (a clang
  # build of its own) and the web terminal's test, which runs alone for its
  # timings and starts no program that reads the install root; as many at a
  # time as there are processors, at most four.
  jobs=${TAVRION_JOBS:-$(nproc 2>/dev/null || echo 2)}
  ((jobs <= 4)) || jobs=4
  set -- ctest --test-dir "$build" --output-on-failure -j "$jobs" \
    -E '^(installed_host_test|fuzz_targets_build|bastion_web_test)$'
fi
rc=0
(cd "$here" && exec "$@") || rc=$?

if ! diff -u <(echo "$before") <(state); then
  echo "the installed host's /quillbar/tavrion or user database changed (above: - before, + after)"
  rc=1
elif ((rc == 0)); then
  echo "the installed host's /quillbar/tavrion and user database are as they were"
fi
exit "$rc"
