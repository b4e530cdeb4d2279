#!/bin/bash
# Runs movebench on file systems of its own, in a mount namespace of its own:
# two ext4 images (tmpfs with --tmpfs) loop-mounted as a device whose /home is
# a file system of its own, and one more as a device whose /home lies on its
# root. Nothing of this machine's own trees is touched.
#
#   bench/movebench.sh [--tmpfs] [--images-dir DIR] [--binary PATH] [movebench options]
#
# movebench options: --files N --megabytes M --rounds R (see bench/movebench.cpp).
# The images go to DIR (default: $TMPDIR or /tmp); put them on a disk to see
# what sync costs there. Needs root.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
if [ "${MOVEBENCH_STAGE:-}" != inside ]; then
  [ "$(id -u)" = 0 ] || { echo "movebench.sh: must run as root" >&2; exit 2; }
  export MOVEBENCH_STAGE=inside
  exec unshare --mount --propagation private "$0" "$@"
fi

kind=ext4
images_dir=${TMPDIR:-/tmp}
binary=${MOVEBENCH:-$here/../build/bench/movebench}
megabytes=512
options=()
while [ $# -gt 0 ]; do
  case "$1" in
    --tmpfs) kind=tmpfs; shift ;;
    --images-dir) images_dir=$2; shift 2 ;;
    --binary) binary=$2; shift 2 ;;
    --megabytes) megabytes=$2; options+=("$1" "$2"); shift 2 ;;
    *) options+=("$1"); shift ;;
  esac
done
[ -x "$binary" ] || { echo "movebench.sh: no movebench at $binary (build it, or pass --binary)" >&2; exit 2; }

work=$(mktemp -d "$images_dir/movebench.XXXXXX")
cleanup() {
  for dir in "$work/across/home" "$work/across" "$work/within"; do
    umount "$dir" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

# Room for the tree twice over (by hand copies before it removes), the
# 300 MiB that moving back keeps free, and the file system's own needs.
size=$((megabytes * 3 + 600))
mkdir -p "$work/images"
filesystem() {
  local dir=$1 image=$work/images/$2.img
  mkdir -p "$dir"
  if [ "$kind" = tmpfs ]; then
    mount -t tmpfs -o "size=${size}m,mode=755" movebench "$dir"
  else
    truncate -s "${size}M" "$image"
    mkfs.ext4 -q -F -N 400000 "$image"
    mount -o loop "$image" "$dir"
  fi
  # Tells movebench that this root is one of ours.
  touch "$dir/.movebench-root"
}
filesystem "$work/across" across-root
filesystem "$work/across/home" across-home
filesystem "$work/within" within

echo "file systems: $kind, images in $images_dir"
"$binary" "${options[@]}" --across "$work/across" --within "$work/within"
