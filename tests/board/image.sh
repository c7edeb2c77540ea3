#!/usr/bin/env bash
# image.sh OUT_DIR
# The board's base root file system: Debian 12 amd64 with its own kernel,
# systemd, udev, alsa-utils and the board's i386 libraries, built by
# mmdebstrap from this machine's own apt sources. Kept in OUT_DIR/base-<hash>
# (a directory tree) and rebuilt only when this script's commands change:
# the hash of its lines other than comments names the tree. Prints the
# tree's path. Needs root.
set -euo pipefail
out=$1
here=$(cd "$(dirname "$0")" && pwd)
hash=$(grep -v '^[[:space:]]*#' "$here/image.sh" | sha256sum | cut -c1-16)
base=$out/base-$hash
if [ -f "$base/.complete" ]; then
  echo "$base"
  exit 0
fi
[ "$(id -u)" = 0 ] || { echo "image.sh: building the board image needs root" >&2; exit 1; }
mkdir -p "$out"
rm -rf "$out"/base-* "$out"/.tmp-base
tmp=$out/.tmp-base

# The board's own packages: the kernel and init, the sound tools the
# scenario reads the mixer with, and the libraries the i386 daemon links.
include="linux-image-amd64,systemd-sysv,udev,kmod,procps,alsa-utils,psmisc"
include_i386="libasound2:i386,libxml2:i386,libsystemd0:i386,libstdc++6:i386,libsndfile1:i386,libsoxr0:i386"

sources() {
  # The machine's own apt sources, as they are; nothing else is named here.
  local f
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    cat "$f"; echo
  done
}

# A small initramfs: only what mounts the virtio disk (udev loads the
# virtio drivers by their aliases, the boot script ext4 by name). Written
# before the kernel is installed, so its first initramfs is already small.
initramfs_hook='mkdir -p "$1/etc/initramfs-tools/conf.d" "$1/etc/initramfs-tools/hooks"
echo MODULES=list > "$1/etc/initramfs-tools/conf.d/quillo-board"
printf "%s\n" "#!/bin/sh" "[ \"\$1\" = prereqs ] && exit 0" ". /usr/share/initramfs-tools/hook-functions" \
  "manual_add_modules virtio_pci virtio_blk ext4 crc32c_generic" > "$1/etc/initramfs-tools/hooks/quillo-board"
chmod 0755 "$1/etc/initramfs-tools/hooks/quillo-board"'

# i386 programs cannot run on this kernel, so the root stays amd64 and the
# i386 libraries are added as a foreign architecture, as on a multiarch board.
sources | mmdebstrap --quiet --variant=minbase --architectures=amd64,i386 \
  --include="$include,$include_i386" \
  --essential-hook="$initramfs_hook" \
  --customize-hook='echo quillo-board > "$1/etc/hostname"' \
  --customize-hook='echo "/dev/vda / ext4 rw,noatime 0 1" > "$1/etc/fstab"' \
  --customize-hook='chroot "$1" systemd-machine-id-setup >/dev/null' \
  --customize-hook='chroot "$1" systemctl mask --quiet serial-getty@ttyS0.service serial-getty@ttyS1.service serial-getty@ttyS2.service serial-getty@ttyS3.service getty@tty1.service apt-daily.timer apt-daily-upgrade.timer man-db.timer e2scrub_all.timer fstrim.timer systemd-timesyncd.service 2>/dev/null || true' \
  --customize-hook='rm -rf "$1"/usr/share/doc/* "$1"/usr/share/man/* "$1"/usr/share/locale/*' \
  --customize-hook='rm -rf "$1"/usr/lib/modules/*/kernel/drivers/{gpu,net/wireless,net/ethernet,infiniband,media,staging,isdn,bluetooth}' \
  bookworm "$tmp" -
[ -e "$tmp/vmlinuz" ] || [ -n "$(ls "$tmp"/boot/vmlinuz-* 2>/dev/null)" ] || { echo "image.sh: no kernel in the root" >&2; exit 1; }
touch "$tmp/.complete"
mv "$tmp" "$base"
echo "$base"
