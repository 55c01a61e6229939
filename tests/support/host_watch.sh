#!/usr/bin/env bash
# Runs a command with this host watched, and fails naming everything of the
# host that the command changed or left behind: a file of /root, /etc,
# /home, /usr/local, /var/spool, /srv or /opt, a name in /tmp, a cgroup, a
# loop device, a mount or a process.
#
#   host_watch.sh <command> [argument...]
#
# The command runs in mount and process namespaces of its own, where:
#   - each of those folders, and every file system mounted below one, is an
#     overlay whose upper folder (in memory) gathers exactly what was
#     written through it: files made, changed or removed, modes and owners
#     changed. A file that was only opened for writing, and is byte for
#     byte, mode for mode and owner for owner what the host has, is not a
#     change;
#   - /tmp is a folder of this host's /tmp of the run's own, so that what
#     is left there at the end is the run's, whatever other work on the
#     machine (another suite beside this one) makes in /tmp meanwhile;
#   - where the host has the pids cgroup hierarchy of version 1 (where the
#     test launcher gives each program a cgroup), the run has a cgroup of
#     its own there, which its cgroup namespace sees as the top: what is
#     left below it is the run's;
#   - every process the run starts is in the run's process namespace:
#     what still runs when the command has ended is the run's;
#   - a loop device attached over a file of the run's /tmp or of this tree
#     is the run's; and a mount left in the run's mount namespace is too.
# What the run left is named, then removed (processes ended, cgroups
# removed, loop devices detached, the run's /tmp with everything in it):
# the host keeps none of it, as it keeps nothing written in the watched
# folders.
#
# Bound through as they are, and not watched: this tree (the builds and the
# private database write there), the compiler's cache, and the private
# database's socket, where they lie in a watched folder or in /tmp.
#
# Exits with the command's status, or 1 when it passed and changed or left
# anything. Where the namespaces cannot be made (not root), the command
# runs unwatched and this is said.
set -euo pipefail

watched=(/root /etc /home /usr/local /var/spool /srv /opt)
self=$(cd "$(dirname "$0")" && pwd)/$(basename "$0")
top=$(cd "$(dirname "$0")/../.." && pwd)
(($# > 0)) || { echo "usage: $0 <command> [argument...]" >&2; exit 2; }

# The pids hierarchy of version 1, and this process's cgroup in it.
pids_mount=$(findmnt -rn -t cgroup -o TARGET,OPTIONS | awk '$2 ~ /(^|,)pids(,|$)/ { print $1; exit }')

if [[ -z ${TAVRION_HOST_WATCH-} ]]; then
  if [[ $(id -u) -ne 0 ]] || ! unshare --mount --pid --fork true 2>/dev/null; then
    echo "== host check: mount and process namespaces cannot be made here (they need root): the run is not watched" >&2
    exec "$@"
  fi
  base=$(mktemp -d /tmp/tavrion-host-watch-XXXXXX)
  mkdir "$base/w"
  mkdir -m 1777 "$base/tmp"
  cg=
  if [[ -n $pids_mount ]]; then
    mine=$(awk -F: '$2 ~ /(^|,)pids(,|$)/ { print $3 }' /proc/self/cgroup)
    cg=$pids_mount${mine%/}/$(basename "$base")
    mkdir "$cg" 2>/dev/null || cg=
  fi
  spaces=(--mount --pid --fork --mount-proc --propagation private)
  [[ -z $cg ]] || spaces+=(--cgroup)
  rc=0
  (
    [[ -z $cg ]] || echo "$BASHPID" >"$cg/cgroup.procs"
    exec unshare "${spaces[@]}" -- env TAVRION_HOST_WATCH="$base" TAVRION_HOST_WATCH_CGROUP="$cg" "$self" "$@"
  ) || rc=$?
  # Every process of the run ended with its namespace; what it left below
  # its cgroup was removed there.
  if [[ -n $cg ]]; then
    for _ in $(seq 1 100); do rmdir "$cg" 2>/dev/null && break; sleep 0.05; done
    [[ ! -d $cg ]] || echo "== host check: the run's cgroup $cg could not be removed" >&2
  fi
  rm -rf --one-file-system "$base"
  exit "$rc"
fi
base=$TAVRION_HOST_WATCH
cg=$TAVRION_HOST_WATCH_CGROUP
unset TAVRION_HOST_WATCH TAVRION_HOST_WATCH_CGROUP
scratch=$base/w
run_tmp=$base/tmp
mount -t tmpfs -o mode=0700 tmpfs "$scratch"

# What is bound through: this tree, the compiler's cache and the private
# database's socket.
keep=("$top")
if command -v ccache >/dev/null; then
  keep+=("$(ccache -k cache_dir 2>/dev/null || true)")
fi
if [[ -n ${TAVRION_DB_SOCKET-} ]]; then
  keep+=("$(dirname "$TAVRION_DB_SOCKET")")
fi

# The watched folders and the file systems mounted below them, parents
# first; each one's own file system is bound aside before any overlay hides
# it, as the overlay's lower folder and to compare with afterwards.
points=()
for w in "${watched[@]}"; do
  [[ -d $w && ! -L $w ]] || continue
  points+=("$w")
  while read -r m; do
    m=$(printf '%b' "$m")
    [[ $m == "$w"/* ]] && points+=("$m")
  done < <(findmnt -rn -o TARGET | LC_ALL=C sort)
done
# A file mounted on its own below a watched folder (a container's
# /etc/hosts) is bound back over the overlay as it is, not watched.
files=()
n=0
for p in "${points[@]}"; do
  if [[ ! -d $p ]]; then
    files+=("$p")
    mkdir -p "$scratch/files"
    : >"$scratch/files/${#files[@]}"
    mount --bind "$p" "$scratch/files/${#files[@]}"
    continue
  fi
  n=$((n + 1))
  mkdir -p "$scratch/$n/lower" "$scratch/$n/upper" "$scratch/$n/work"
  mount --bind "$p" "$scratch/$n/lower"
  printf '%s\n' "$p" >"$scratch/$n/path"
done
k=0
kept_tmp=()
for d in "${keep[@]}"; do
  [[ -n $d && -d $d ]] || continue
  if [[ $d == /tmp/* ]]; then
    kept_tmp+=("$d")
    continue
  fi
  for w in "${watched[@]}"; do
    if [[ $d == "$w" || $d == "$w"/* ]]; then
      k=$((k + 1))
      mkdir -p "$scratch/keep/$k"
      mount --rbind "$d" "$scratch/keep/$k"
      printf '%s\n' "$d" >"$scratch/keep/$k.path"
      break
    fi
  done
done
for ((i = 1; i <= n; i++)); do
  p=$(cat "$scratch/$i/path")
  # An overlay's top folder has its upper folder's mode and owner.
  chmod --reference="$p" "$scratch/$i/upper"
  chown --reference="$p" "$scratch/$i/upper"
  mount -t overlay overlay -o "lowerdir=$scratch/$i/lower,upperdir=$scratch/$i/upper,workdir=$scratch/$i/work" "$p"
done
for ((i = 1; i <= k; i++)); do
  mount --rbind "$scratch/keep/$i" "$(cat "$scratch/keep/$i.path")"
done
for ((i = 1; i <= ${#files[@]}; i++)); do
  mount --bind "$scratch/files/$i" "${files[i - 1]}"
  echo "== host check: not watched, a file mounted on its own: ${files[i - 1]}"
done

# The run's /tmp, with this watch's own folder and what is bound through
# at their places in it.
own_tmp=("$base" "${kept_tmp[@]}")
mkdir -p "$run_tmp${scratch#/tmp}"
mount --rbind "$scratch" "$run_tmp${scratch#/tmp}"
for d in "${kept_tmp[@]}"; do
  mkdir -p "$run_tmp${d#/tmp}"
  mount --rbind "$d" "$run_tmp${d#/tmp}"
done
mount --rbind "$run_tmp" /tmp
run_tmp=/tmp

# The run's cgroup as the top of the hierarchy, in place of the host's
# (the kernel mounts no hierarchy over its own mount).
if [[ -n $cg ]]; then
  umount -l "$pids_mount"
  mount -t cgroup -o pids cgroup "$pids_mount"
fi

# The loop devices attached: name, node, backing inode, its device and the
# backing file's path. A device with no node in /dev (a root of the
# test launcher has none) is asked through a node of this watch's own.
loops() {
  local b name node dev
  command -v losetup >/dev/null || return 0
  for b in /sys/block/loop*; do
    [[ -e $b/loop/backing_file ]] || continue
    name=/dev/${b##*/}
    node=$name
    if [[ ! -b $node ]]; then
      dev=$(cat "$b/dev")
      node=$scratch/${b##*/}
      [[ -b $node ]] || mknod "$node" b "${dev%:*}" "${dev#*:}"
    fi
    echo "$name $node $(losetup -l -n --raw -O BACK-INO,BACK-MAJ:MIN "$node" 2>/dev/null) $(cat "$b/loop/backing_file")"
  done
}

# What is there before the run: mounts and loop devices.
mounts_before=$(findmnt -rn -o ID | LC_ALL=C sort)
loops_before=$(loops | cut -d' ' -f1,3 | LC_ALL=C sort)

rc=0
"$@" || rc=$?

left=()

# Processes: every one in the namespace but this script (and those that
# ended, not yet reaped).
procs=()
for p in /proc/[0-9]*; do
  pid=${p#/proc/}
  [[ $pid != 1 ]] || continue
  stat=$(cat "$p/stat" 2>/dev/null || true)
  stat=${stat##*) }
  [[ -n $stat && ${stat:0:1} != Z ]] || continue
  cmd=
  if [[ -r $p/cmdline ]]; then cmd=$(tr '\0' ' ' <"$p/cmdline" 2>/dev/null || true); fi
  [[ -e $p ]] || continue
  procs+=("$pid")
  left+=("process   $pid ${cmd:-($(cat "$p/comm" 2>/dev/null || true))}")
done
if ((${#procs[@]})); then
  kill -KILL -1 2>/dev/null || true
  for _ in $(seq 1 100); do
    alive=0
    for pid in "${procs[@]}"; do [[ ! -e /proc/$pid ]] || alive=1; done
    ((alive)) || break
    sleep 0.05
  done
fi

# Cgroups below the run's own, deepest first.
if [[ -n $cg ]]; then
  while IFS= read -r d; do
    left+=("cgroup    pids:${d#"$pids_mount"}")
  done < <(find "$pids_mount" -mindepth 1 -type d | LC_ALL=C sort)
  while IFS= read -r d; do
    for _ in $(seq 1 100); do rmdir "$d" 2>/dev/null && break; sleep 0.05; done
  done < <(find "$pids_mount" -mindepth 1 -depth -type d)
fi

# Loop devices attached meanwhile over a file of the run's /tmp or of this
# tree: the file the device names is the one this namespace sees at that
# path (the same inode), which another run's /tmp never is.
while IFS=' ' read -r dev node ino majmin file; do
  [[ -n $dev ]] || continue
  majmin=$(printf '%b' "$majmin")
  majmin=${majmin// /}
  file=${file% (deleted)}
  grep -qxF "$dev $ino" <<<"$loops_before" && continue
  [[ $file == /tmp/* || $file == "$top"/* ]] || continue
  [[ $(stat -c '%i %Hd:%Ld' "$file" 2>/dev/null) == "$ino $majmin" ]] || continue
  left+=("loop      $dev over $file")
  losetup -d "$node" 2>/dev/null || true
done < <(loops)

# Mounts made in the run's namespace and left there.
while IFS=' ' read -r id target fstype; do
  grep -qxF "$id" <<<"$mounts_before" && continue
  left+=("mount     $(printf '%b' "$target") ($fstype)")
done < <(findmnt -rn -o ID,TARGET,FSTYPE)

# Names in the run's /tmp, but for this watch's own folder and what is
# bound through (and the folders that lead to them).
tmp_left() {
  local dir=$1 e own leads
  for e in "$dir"/* "$dir"/.*; do
    [[ -e $e || -L $e ]] || continue
    [[ $(basename "$e") != . && $(basename "$e") != .. ]] || continue
    leads=0
    for own in "${own_tmp[@]}"; do
      [[ $e == "$own" ]] && continue 2
      [[ $own == "$e"/* ]] && leads=1
    done
    if ((leads)); then
      tmp_left "$e"
    elif [[ -d $e && ! -L $e ]]; then
      # Its first few names say which test made it.
      local names
      names=$(find "$e" -mindepth 1 -maxdepth 2 -printf ' %P' 2>/dev/null | cut -c1-120)
      left+=("in /tmp   $e/ ($(find "$e" -mindepth 1 2>/dev/null | wc -l) entries${names:+:$names})")
    else
      left+=("in /tmp   $e ($(stat -c %F "$e"))")
    fi
  done
}
tmp_left /tmp

# An upper folder that hides all of the host's folder below it (one
# removed and made again).
opaque() {
  /usr/bin/python3 -c 'import os, sys
try:
    sys.exit(0 if os.getxattr(sys.argv[1], "trusted.overlay.opaque") == b"y" else 1)
except OSError:
    sys.exit(1)' "$1"
}

# Every entry an upper folder holds, against the host's own file at that
# place: a whiteout (a character device 0/0) is a file removed; a folder
# there only because a file below it was written is no change.
changes=()
for ((i = 1; i <= n; i++)); do
  p=$(cat "$scratch/$i/path")
  up=$scratch/$i/upper low=$scratch/$i/lower
  if [[ $(stat -c %a:%u:%g "$up") != $(stat -c %a:%u:%g "$low") ]]; then
    changes+=("changed   $p ($(stat -c '%a %u:%g' "$low") -> $(stat -c '%a %u:%g' "$up"))")
  fi
  while IFS= read -r -d '' rel; do
    rel=${rel#./}
    u=$up/$rel l=$low/$rel
    if [[ -c $u && $(stat -c %t:%T "$u") == 0:0 ]]; then
      [[ -e $l || -L $l ]] && changes+=("removed   $p/$rel")
      continue
    fi
    if [[ ! -e $l && ! -L $l ]]; then
      changes+=("made      $p/$rel")
      continue
    fi
    if [[ $(stat -c %f:%u:%g "$u") != $(stat -c %f:%u:%g "$l") ]]; then
      changes+=("changed   $p/$rel ($(stat -c '%F %a %u:%g' "$l") -> $(stat -c '%F %a %u:%g' "$u"))")
    elif [[ -L $u ]]; then
      [[ $(readlink "$u") == "$(readlink "$l")" ]] || changes+=("changed   $p/$rel (link target)")
    elif [[ -f $u ]]; then
      cmp -s "$u" "$l" || changes+=("changed   $p/$rel (content)")
    elif [[ -d $u ]] && opaque "$u"; then
      changes+=("replaced  $p/$rel/ (what it held was removed)")
    fi
  done < <(cd "$up" && find . -mindepth 1 -print0 | LC_ALL=C sort -z)
done

if ((${#changes[@]})); then
  echo "== host check: the run changed these files of this host's folders (${watched[*]}); kept apart, the host has none of it:"
  printf '  %s\n' "${changes[@]}"
  ((rc != 0)) || rc=1
else
  echo "== host check: ${watched[*]} are as they were"
fi
if ((${#left[@]})); then
  echo "== host check: the run left these behind; now ended, removed or detached, the host keeps none of it:"
  printf '  %s\n' "${left[@]}"
  ((rc != 0)) || rc=1
else
  echo "== host check: the run left no process, mount, loop device${cg:+, cgroup} or name in /tmp behind"
fi
exit "$rc"
