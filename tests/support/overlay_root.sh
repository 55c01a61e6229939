# Sourced by the scripts and tests that give a run a root of its own made of
# this host's, whatever the host is: an installed panel host, whose
# /quillbar may be a data volume of its own, or one with /var, /home or a
# file of /etc mounted apart.
#
#   overlay_root [--stack] <scratch> <root> [folder...]
# Lays this host's root at <root> (an empty folder) under an overlay whose
# changes stay in <scratch> (a tmpfs of the caller's), and every file system
# the host mounts below / at its place under an overlay of its own too (a
# file, or one that takes no overlay, bound read-only), so that nothing
# written under <root> reaches the host. The kernel stacks two overlays at
# most: a file system that is an overlay already is bound read-only, which
# leaves the roots laid inside this one their level, unless --stack asks
# for an overlay on it too (the innermost root, whose own programs lay
# overlays only on /etc). The folders named are bound in as they are
# instead, with what is mounted below them; what is mounted below /tmp is
# left to the caller.
#
# /etc is a copy in memory of the host's, whatever it is there (a folder of
# /, a mount point of its own, an overlay, with files mounted over some of
# its files): the one folder the tests and the roots inside this one lay
# overlays of their own on, which a copy lets them do at any depth, and
# where useradd must write its lock.
#
# Last, /quillbar and /tavrion are the root's own: an empty tmpfs over each
# (over /tavrion where the host has one), whatever they are on the host (a
# folder, a link, a mount point); the host's entry itself is never changed.
overlay_root() {
  local stack=0
  if [[ $1 == --stack ]]; then
    stack=1
    shift
  fi
  local scratch=$1 root=$2
  shift 2
  local mounts m type b i=0 skip
  mounts=$(findmnt -rn -o TARGET,FSTYPE)
  mkdir "$scratch/root-upper" "$scratch/root-work"
  # An overlay's top folder has its upper folder's mode and owner.
  chmod --reference=/ "$scratch/root-upper" && chown --reference=/ "$scratch/root-upper" || return 1
  mount -t overlay overlay -o "lowerdir=/,upperdir=$scratch/root-upper,workdir=$scratch/root-work" "$root" ||
    return 1
  while read -r m type; do
    m=$(printf '%b' "$m")
    case $m in
      / | /tmp | /tmp/* | /quillbar | /quillbar/* | /tavrion | /tavrion/*) continue ;;
    esac
    skip=0
    for b in "$@"; do
      if [[ $m == "$b" || $m == "$b"/* ]]; then skip=1; fi
    done
    ((skip == 0)) || continue
    [[ -e $root$m ]] || continue
    i=$((i + 1))
    mkdir -p "$scratch/mounts/$i/upper" "$scratch/mounts/$i/work"
    if [[ -d $m ]] && { [[ $type != overlay ]] || ((stack)); } &&
      chmod --reference="$m" "$scratch/mounts/$i/upper" && chown --reference="$m" "$scratch/mounts/$i/upper" &&
      mount -t overlay overlay -o "lowerdir=$m,upperdir=$scratch/mounts/$i/upper,workdir=$scratch/mounts/$i/work" \
        "$root$m" 2>/dev/null; then
      continue
    fi
    mount --bind "$m" "$root$m" && mount -o remount,bind,ro "$root$m" || return 1
  done <<<"$mounts"
  for b in "$@"; do
    if [[ -d $b && ! -L $b ]]; then mount --rbind "$b" "$root$b" || return 1; fi
  done
  mount -t tmpfs -o "mode=$(stat -c %a /etc)" tmpfs "$root/etc" && cp -a /etc/. "$root/etc/" || return 1
  local d had
  for d in quillbar tavrion; do
    had=0
    if [[ -L $root/$d || -e $root/$d ]]; then had=1; fi
    if [[ -L $root/$d || (-e $root/$d && ! -d $root/$d) ]]; then rm -f "$root/$d"; fi
    if [[ $d == quillbar ]] || ((had)); then
      mkdir -p "$root/$d"
      mount -t tmpfs -o mode=0755 tmpfs "$root/$d" || return 1
    fi
  done
}
