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
# Nothing of this host is written: every file system it mounts below / is
# laid into the simulated root under an overlay of its own too (the kernel's
# and the runtime's, /proc, /sys, /dev and /run, are bound as they are), and
# the simulated install root is a tmpfs of its own whatever /quillbar and
# /tavrion are here (a folder, a link, or a mount point of their own, as a
# data volume is on a real panel host).
#
# The users are written into the overlay's /etc rather than bound over the
# files: an overlay that a test lays on /etc sees the directory's files, not
# a file mounted over one, and a real installed host's /etc holds them too.
#
#   installed_host.sh [--mount-points] <build dir> [command...]
# Without a command, CTest runs the suite's programs in the build directory.
# With --mount-points, the host it runs on is itself simulated first: one
# whose /quillbar (holding an installation of its own), /root and /etc are
# mount points of their own, and so is a file of /etc, the rest of this host
# bound in read-only; /quillbar, /root and /etc must be byte for byte as they
# were afterwards too.
# Exits 77 (a skip, TAVRION_TEST_SKIP_CODE) where the namespace cannot be
# made.
set -euo pipefail

skip() { echo "skipped: $*"; exit 77; }
mountPoints=0
if [[ ${1-} == --mount-points ]]; then
  mountPoints=1
  shift
fi
[[ $# -ge 1 ]] || { echo "usage: $0 [--mount-points] <build dir> [command...]" >&2; exit 2; }
build=$(cd "$1" && pwd)
shift
here=$PWD
self=$(cd "$(dirname "$0")" && pwd)/$(basename "$0")

[[ $(id -u) -eq 0 ]] || skip "a private mount namespace and root's own files need root"
# The test programs lay roots of their own on this one, and overlays in them:
# the kernel stacks two.
[[ $(findmnt -n -o FSTYPE /) != overlay ]] || skip "the root file system is an overlay already"

# Every entry under the folders given, with its type, mode, owner, size,
# link target and content; "absent" for one that does not exist.
state() {
  local d
  for d in "$@"; do
    if [[ -e $d || -L $d ]]; then
      find "$d" -printf '%p %y %m %U:%G %s %l\n' | LC_ALL=C sort
      find "$d" -type f -exec sha256sum {} + | LC_ALL=C sort -k2
    else
      echo "$d absent"
    fi
  done
}

# With --mount-points: a host of its own in a namespace of its own, made of
# this one: its root a tmpfs, the folders of this host's root bound in
# read-only (the kernel's, the runtime's and /tmp as they are), /etc a copy
# of this host's on a file system of its own with a file mounted over
# /etc/hosts (as container hosts have it), and /quillbar and /root mount
# points of their own: an installed panel's /quillbar/tavrion and root's
# home. The run below goes on there, and what
# those hold must be as it was afterwards.
if ((mountPoints)) && [[ -z ${TAVRION_MOUNTED_HOST-} ]]; then
  host=$(mktemp -d /tmp/tavrion-mounted-host-XXXXXX)
  rc=0
  unshare --mount --propagation private -- env TAVRION_MOUNTED_HOST="$host" "$self" --mount-points "$build" "$@" ||
    rc=$?
  rmdir "$host"
  exit "$rc"
fi
if ((mountPoints)) && [[ -z ${TAVRION_INSTALLED_HOST-} ]]; then
  host=$TAVRION_MOUNTED_HOST
  mount -t tmpfs -o mode=0755 tmpfs "$host"
  for e in /*; do
    n=${e#/}
    case $n in
      quillbar | tavrion) ;;
      proc | sys | dev | run | tmp) mkdir "$host/$n" && mount --rbind "$e" "$host/$n" ;;
      etc) mkdir "$host/etc" && mount -t tmpfs -o mode=0755 tmpfs "$host/etc" && cp -a /etc/. "$host/etc/" ;;
      root) mkdir "$host/root" && mount -t tmpfs -o mode=0700 tmpfs "$host/root" ;;
      *)
        if [[ -L $e ]]; then
          ln -s "$(readlink "$e")" "$host/$n"
        elif [[ -d $e ]]; then
          mkdir "$host/$n"
          mount --rbind "$e" "$host/$n"
          mount -o remount,bind,ro "$host/$n"
        fi
        ;;
    esac
  done
  printf '127.0.0.1\tlocalhost\n192.0.2.80\tpanel.example.com panel\n' >"$host/.hosts"
  mount --bind "$host/.hosts" "$host/etc/hosts"
  printf 'the host root\x27s own profile\n' >"$host/root/.profile"
  mkdir -m 0700 "$host/root/.ssh"
  echo "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIHostRootsOwnKey root@panel" >"$host/root/.ssh/authorized_keys"
  mkdir "$host/quillbar"
  mount -t tmpfs -o mode=0755 tmpfs "$host/quillbar"
  mkdir -p "$host/quillbar/tavrion/"{bastion,config,accounts/zeta,backup/panel/database}
  echo "the host's own bastion key" >"$host/quillbar/tavrion/bastion/host_key"
  printf 'DB_HOST=192.0.2.2\nDB_NAME=the_hosts_own\n' >"$host/quillbar/tavrion/config/tavrion.conf"
  echo "-- the host's own dump" | gzip >"$host/quillbar/tavrion/backup/panel/database/tavrion-20250302-031500.sql.gz"
  echo "the host's own customer" >"$host/quillbar/tavrion/accounts/zeta/notes.txt"
  chown -R 64920:64920 "$host/quillbar/tavrion/bastion" "$host/quillbar/tavrion/accounts/zeta"
  chmod 0600 "$host/quillbar/tavrion/bastion/host_key" "$host/quillbar/tavrion/config/tavrion.conf"
  chmod 0750 "$host/quillbar/tavrion/accounts/zeta"
  # A link from the other install root, as a moved installation leaves.
  ln -s quillbar/tavrion "$host/tavrion"
  cd "$host"
  mkdir .old
  pivot_root . .old
  umount -l /.old
  rmdir /.old
  cd /
  hostBefore=$(state /quillbar /tavrion /root /etc)
  rc=0
  (cd "$here" && exec "$self" "$build" "$@") || rc=$?
  if ! diff -u <(echo "$hostBefore") <(state /quillbar /tavrion /root /etc); then
    echo "the host's own /quillbar, /root or /etc changed (above: - before, + after)"
    rc=1
  elif ((rc == 0)); then
    echo "the host's own /quillbar, /root and /etc are as they were"
  fi
  exit "$rc"
fi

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

# The simulated host's root: this one's under overlays kept in memory, the
# kernel's and the runtime's folders (/proc, /sys, /dev, /run) bound as they
# are, and install roots of its own (see overlay_root).
# shellcheck source=../support/overlay_root.sh
. "$(dirname "$self")/../support/overlay_root.sh"
mount -t tmpfs -o mode=0700 tmpfs "$work"
mkdir "$work/root" "$work/keys"
root=$work/root
overlay_root "$work" "$root" /proc /sys /dev /run || skip "this host's root cannot be laid under an overlay here"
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
# The private database's socket, which the tests' roots relay their
# 127.0.0.1 port to, is the server's only through its own folder: through
# the overlay it is a file no server listens on.
sock=${TAVRION_DB_SOCKET:-$build/mariadb/mysqld.sock}
if [[ -S $sock ]]; then
  mkdir -p "$root$(dirname "$sock")"
  mount --rbind "$(dirname "$sock")" "$root$(dirname "$sock")"
fi
# CTest's own log and timings of the run inside stay apart from this one's.
mkdir -p "$root$build/Testing"
mount -t tmpfs tmpfs "$root$build/Testing"

# The application users as the installer makes them, and a customer.
cat >>"$root/etc/passwd" <<'USERS'
tavrion-admin:x:64901:64901:tavrion admin space:/nonexistent:/usr/sbin/nologin
tavrion-api:x:64902:64902:tavrion API front:/nonexistent:/usr/sbin/nologin
tavrion-user:x:64903:64903:tavrion customer space:/nonexistent:/usr/sbin/nologin
tavrion-bastion:x:64904:64904:tavrion bastion:/nonexistent:/usr/sbin/nologin
tc-acme:x:64910:64910:Tavrion customer account:/quillbar/tavrion/accounts/acme:/usr/sbin/nologin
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

# The install roots with everything in them, and the user database.
installed() {
  state /quillbar /tavrion
  sha256sum /etc/passwd /etc/group
  stat -c '%n %a %U:%G' /etc/passwd /etc/group
}
before=$(installed)

if [[ $# -eq 0 ]]; then
  # The whole suite but for this test, the fuzz targets' build (a clang
  # build of its own), the web terminal's test, which runs alone for its
  # timings and starts no program that reads the install root, and the
  # tests of the suite's own machinery, which lay a root and a host check
  # inside their own (the kernel stacks two overlays); as many at a time as
  # there are processors, at most four.
  jobs=${TAVRION_JOBS:-$(nproc 2>/dev/null || echo 2)}
  ((jobs <= 4)) || jobs=4
  set -- ctest --test-dir "$build" --output-on-failure -j "$jobs" \
    -E '^(installed_host_test|fuzz_targets_build|bastion_web_test|support_test)$'
fi
rc=0
(cd "$here" && exec "$@") || rc=$?

if ! diff -u <(echo "$before") <(installed); then
  echo "the installed host's /quillbar/tavrion or user database changed (above: - before, + after)"
  rc=1
elif ((rc == 0)); then
  echo "the installed host's /quillbar/tavrion and user database are as they were"
fi
exit "$rc"
