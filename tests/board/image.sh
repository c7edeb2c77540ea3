#!/usr/bin/env bash
# image.sh [CACHE_DIR]
# The board's root file system: Debian 12 i386, as on the board, with the
# board's own kernel (686-pae), systemd, udev, alsa-utils and the libraries
# the daemon links, built by mmdebstrap from this machine's own apt sources.
# Beside it the 64-bit kernel (amd64, its image and modules only), so the
# same root also boots the way the package runs on a 64-bit kernel. Each
# kernel gets the board's own small initramfs (initramfs.py); Debian's
# initramfs generation is switched off, it is not used.
# The tree is kept in CACHE_DIR/root-<hash> (default
# /var/cache/quillo-board, outside any checkout, so a fresh clone on the
# same machine finds it) and rebuilt only when what it is built from
# changes: the hash covers this script's commands and the initramfs files.
# Prints the tree's path on its last line. Needs root. On a kernel that
# refuses i386 programs the build runs them under qemu-i386-static
# (binfmt.sh) and says so.
set -euo pipefail
cache=${1:-${QUILLO_BOARD_CACHE:-/var/cache/quillo-board}}
here=$(cd "$(dirname "$0")" && pwd)
hash=$( { grep -v '^[[:space:]]*#' "$here/image.sh"; cat "$here/initramfs-init" "$here/initramfs.py"; } \
  | sha256sum | cut -c1-16)
base=$cache/root-$hash
if [ -f "$base/.complete" ]; then
  echo "$base"
  exit 0
fi
[ "$(id -u)" = 0 ] || { echo "image.sh: building the board image needs root" >&2; exit 1; }
mkdir -p "$cache"
# One build at a time; a second caller waits and then finds the tree.
exec 9>"$cache/.lock"
flock 9
if [ -f "$base/.complete" ]; then
  echo "$base"
  exit 0
fi
rm -rf "$cache"/root-* "$cache"/.tmp-root "$cache"/.tmp-amd64
tmp=$cache/.tmp-root

. "$here/binfmt.sh"
i386_exec_begin
trap i386_exec_end EXIT
echo "image.sh: i386 programs of the build run $I386_EXEC_HOW" >&2

# The board's own packages: the kernel and init, the sound tools the
# scenario reads the mixer with, busybox for the initramfs, adduser for
# packages' maintainer scripts, and the libraries the daemon links.
include="linux-image-686-pae,systemd-sysv,udev,kmod,procps,alsa-utils,psmisc,busybox-static,adduser"
include="$include,libasound2,libxml2,libsystemd0,libstdc++6,libsndfile1,libsoxr0"

sources() {
  # The machine's own apt sources, as they are; nothing else is named here.
  local f
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    cat "$f"; echo
  done
}

# Debian's initramfs is not used (the board's own is made below), and
# under emulation making it would take longer than everything else: its
# command is diverted to a no-op before the kernel is installed. The
# kernel's module index is made afterwards by this machine's own depmod
# (below, as for the 64-bit kernel), so the emulated depmod of the
# kernel's maintainer script is a no-op too while the root is built, and
# the real one is put back at the end.
no_initramfs='chroot "$1" dpkg-divert --quiet --local --rename --add /usr/sbin/update-initramfs
printf "%s\n" "#!/bin/sh" "exit 0" > "$1/usr/sbin/update-initramfs"
chmod 0755 "$1/usr/sbin/update-initramfs"
chroot "$1" dpkg-divert --quiet --local --rename --add /sbin/depmod
printf "%s\n" "#!/bin/sh" "exit 0" > "$1/sbin/depmod"
chmod 0755 "$1/sbin/depmod"'
real_depmod='rm -f "$1/sbin/depmod"
chroot "$1" dpkg-divert --quiet --local --rename --remove /sbin/depmod
chroot "$1" test -x /sbin/depmod'

# Drivers no board has. Of the media drivers the media controller stays:
# the USB sound driver links against it.
prune='rm -rf "$1"/usr/lib/modules/*/kernel/drivers/{gpu,net/wireless,net/ethernet,infiniband,staging,isdn,bluetooth}
find "$1"/usr/lib/modules/*/kernel/drivers/media -mindepth 1 -maxdepth 1 ! -name mc -exec rm -rf {} +'

# While the root is built, dpkg leaves out what the prune and the cleanup
# would remove anyway (documentation, manual pages, translations, those
# drivers), and does not sync each file it writes: the emulated dpkg then
# writes a fraction of the files, without waiting on the disk. The setting
# is removed at the end; the board's own dpkg is left as Debian has it.
build_dpkg_cfg=/etc/dpkg/dpkg.cfg.d/zz-quillo-board-build
build_dpkg='mkdir -p "$1/etc/dpkg/dpkg.cfg.d"
{ echo force-unsafe-io
  for d in /usr/share/doc /usr/share/man /usr/share/locale; do echo "path-exclude=$d/*"; done
  for m in /lib/modules /usr/lib/modules; do
    for d in gpu net/wireless net/ethernet infiniband staging isdn bluetooth media; do
      echo "path-exclude=$m/*/kernel/drivers/$d/*"
    done
    echo "path-include=$m/*/kernel/drivers/media/mc/*"
  done
} > "$1'"$build_dpkg_cfg"'"'

t=$SECONDS
sources | mmdebstrap --quiet --variant=minbase --architectures=i386 \
  --include="$include" \
  --setup-hook="$build_dpkg" \
  --essential-hook="$no_initramfs" \
  --customize-hook='echo quillo-board > "$1/etc/hostname"' \
  --customize-hook='echo "/dev/vda / ext4 rw,noatime 0 1" > "$1/etc/fstab"' \
  --customize-hook='chroot "$1" systemd-machine-id-setup >/dev/null' \
  --customize-hook='chroot "$1" systemctl mask --quiet serial-getty@ttyS0.service serial-getty@ttyS1.service serial-getty@ttyS2.service serial-getty@ttyS3.service getty@tty1.service apt-daily.timer apt-daily-upgrade.timer man-db.timer e2scrub_all.timer fstrim.timer systemd-timesyncd.service 2>/dev/null || true' \
  --customize-hook='rm -rf "$1"/usr/share/doc/* "$1"/usr/share/man/* "$1"/usr/share/locale/*' \
  --customize-hook="$prune" \
  --customize-hook="$real_depmod" \
  --customize-hook='rm -f "$1'"$build_dpkg_cfg"'"' \
  bookworm "$tmp" - >&2
echo "image.sh: i386 root in $((SECONDS - t)) s" >&2

# The 64-bit kernel from this machine's own archive, unpacked (its
# maintainer scripts would only make Debian's initramfs); depmod of the
# host knows any kernel's modules.
t=$SECONDS
amd=$cache/.tmp-amd64
mkdir -p "$amd"
pkg=$(apt-cache depends linux-image-amd64 | awk '/Depends: linux-image-[0-9]/ {print $2; exit}')
[ -n "$pkg" ] || { echo "image.sh: no 64-bit kernel package known to apt (apt-get update?)" >&2; exit 1; }
(cd "$amd" && apt-get download -q "$pkg" >&2)
dpkg-deb -x "$amd"/*.deb "$amd/x"
cp -a "$amd"/x/boot/vmlinuz-* "$tmp/boot/"
cp -a "$amd"/x/lib/modules/. "$tmp/lib/modules/"
rm -rf "$amd"
bash -c "$prune" sh "$tmp"
for v in $(ls "$tmp/lib/modules"); do
  depmod -b "$tmp" "$v"
  /usr/bin/python3 "$here/initramfs.py" "$tmp" "$v" "$here/initramfs-init" "$tmp/boot/initrd.img-$v" >&2
done
echo "image.sh: 64-bit kernel and initramfs in $((SECONDS - t)) s" >&2
ls "$tmp"/boot/vmlinuz-*-686-pae "$tmp"/boot/vmlinuz-*-amd64 >/dev/null \
  || { echo "image.sh: a kernel is missing in the root" >&2; exit 1; }
touch "$tmp/.complete"
mv "$tmp" "$base"
echo "$base"
