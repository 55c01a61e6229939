#!/usr/bin/env bash
# Runs a command with this host's /root, /etc, /home, /usr/local,
# /var/spool, /srv and /opt watched, and fails naming every file of them
# that the command changed.
#
#   host_watch.sh <command> [argument...]
#
# The command runs in a mount namespace of its own where each of those
# folders, and every file system mounted below one, is an overlay whose
# upper folder (in memory) gathers exactly what was written through it:
# files made, changed or removed, modes and owners changed. Other work on
# the machine writes the host's folders themselves, so it is never taken
# for the command's; and nothing the command wrote reaches the host. A file
# that was only opened for writing, and is byte for byte, mode for mode and
# owner for owner what the host has, is not a change.
#
# Bound through as they are, and not watched: this tree (the builds and the
# private database write there) and the compiler's cache, when they lie in
# a watched folder.
#
# Exits with the command's status, or 1 when it passed and changed a file.
# Where no mount namespace can be made (not root), the command runs
# unwatched and this is said.
set -euo pipefail

watched=(/root /etc /home /usr/local /var/spool /srv /opt)
self=$(cd "$(dirname "$0")" && pwd)/$(basename "$0")
top=$(cd "$(dirname "$0")/../.." && pwd)
(($# > 0)) || { echo "usage: $0 <command> [argument...]" >&2; exit 2; }

if [[ -z ${TAVRION_HOST_WATCH-} ]]; then
  if [[ $(id -u) -ne 0 ]] || ! unshare --mount true 2>/dev/null; then
    echo "== host check: a mount namespace cannot be made here (it needs root): the run is not watched" >&2
    exec "$@"
  fi
  scratch=$(mktemp -d /tmp/tavrion-host-watch-XXXXXX)
  rc=0
  unshare --mount --propagation private -- env TAVRION_HOST_WATCH="$scratch" "$self" "$@" || rc=$?
  rmdir "$scratch"
  exit "$rc"
fi
scratch=$TAVRION_HOST_WATCH
unset TAVRION_HOST_WATCH
mount -t tmpfs -o mode=0700 tmpfs "$scratch"

# What is bound through: this tree and the compiler's cache.
keep=("$top")
if command -v ccache >/dev/null; then
  keep+=("$(ccache -k cache_dir 2>/dev/null || true)")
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
for d in "${keep[@]}"; do
  [[ -n $d && -d $d ]] || continue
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

rc=0
"$@" || rc=$?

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
exit "$rc"
