#!/usr/bin/env bash
# board.sh BUILD_ROOT [--only main|usb] [--keep]
# The board in a virtual machine: the freshly built i386 package installed
# with apt into the cached Debian 12 i386 root (tests/board/image.sh),
# booted under QEMU (TCG) with two real UARTs as the eye units, a real
# kernel sound driver and the audio switch's page backed, the service
# started by systemd at boot, a scenario inside (guest/), and the host's
# checks (check.py). Two boots: "main" on the board's own 32-bit kernel
# (qemu-system-i386; the card is there at start-up; ends with the
# package's install, upgrade, remove and purge) and "usb" on the 64-bit
# kernel (qemu-system-x86_64, the same i386 root and package; a USB card
# plugged in after the daemon started, unplugged and plugged in again).
# Results: BUILD_ROOT/board-output/. Needs root. Leaves nothing running:
# QEMU is ended on every way out.
# QUILLO_BOARD_BASE=DIR uses an already built root instead (while working
# on the scenario); QUILLO_BOARD_DEB=FILE is the package to install (else
# the newest in BUILD_ROOT/packages); QUILLO_BOARD_NEXT_DEB=FILE is the rebuilt higher
# version of the package for the upgrade (made here from the first one when
# it is not given or not higher).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(readlink -f "$1")
shift
only="main usb"
keep=0
while [ $# -gt 0 ]; do
  case "$1" in
    --only) only=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    *) echo "board.sh: unknown option $1" >&2; exit 2 ;;
  esac
done
work=$build/board
out=$build/board-output
say() { printf '==> board: %s\n' "$*"; }

[ "$(id -u)" = 0 ] || { echo "board.sh: needs root (image build, chroot)" >&2; exit 1; }
deb=${QUILLO_BOARD_DEB:-$(ls -t "$build"/packages/quillo-eyesound_*_i386.deb 2>/dev/null | head -n1)}
[ -n "$deb" ] || { echo "board.sh: no i386 package in $build/packages (./run package i386)" >&2; exit 1; }
# quilloctl and quillo-wavecheck, which the scenario uses, come apart.
tools=$(ls -t "$(dirname "$deb")"/quillo-tools_*_i386.deb 2>/dev/null | head -n1)
[ -n "$tools" ] || { echo "board.sh: no i386 quillo-tools package beside $deb" >&2; exit 1; }

. "$here/binfmt.sh"
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  i386_exec_end
  [ $keep = 1 ] || rm -rf "$work/root" "$work/disk.img" "$work/next"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

start=$SECONDS
say "base image"
base=${QUILLO_BOARD_BASE:-$("$here/image.sh" | tail -n1)}
image_s=$((SECONDS - start))
say "base image ready ($image_s s): $base"

# The upgrade's package: a rebuilt higher version. Where the build did not
# give one, the first package with its version raised (same files).
version=$(dpkg-deb -f "$deb" Version)
next=${QUILLO_BOARD_NEXT_DEB:-}
if [ -z "$next" ] || ! dpkg --compare-versions "$(dpkg-deb -f "$next" Version)" gt "$version"; then
  say "no higher rebuilt package given: the upgrade gets $version+b1, the same files repacked"
  rm -rf "$work/next"
  mkdir -p "$work/next"
  dpkg-deb -R "$deb" "$work/next/tree"
  sed -i "s/^Version: .*/Version: $version+b1/" "$work/next/tree/DEBIAN/control"
  next=$work/next/quillo-eyesound_${version}+b1_i386.deb
  dpkg-deb -b --root-owner-group "$work/next/tree" "$next" >/dev/null
fi

# A copy of the base with the package installed as on the board: apt
# installs the .deb and whatever it depends on. On a kernel that refuses
# i386 programs, dpkg and the package's scripts run under emulation.
t=$SECONDS
i386_exec_begin
say "i386 programs in the root run $I386_EXEC_HOW"
root=$work/root
rm -rf "$root" "$work/disk.img"
mkdir -p "$work"
cp -a "$base" "$root"
rm -f "$root/.complete"
cp "$deb" "$tools" "$root/tmp/"
cp /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null || true
unshare --mount --fork /bin/sh -ec '
  mount --bind /dev "$1/dev"
  mount -t proc proc "$1/proc"
  chroot "$1" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "/tmp/$2" "/tmp/$3"
' sh "$root" "$(basename "$deb")" "$(basename "$tools")" >"$work/install.log" 2>&1 \
  || { cat "$work/install.log"; echo "board.sh: installing the package failed" >&2; exit 1; }
rm -f "$root/tmp/$(basename "$deb")" "$root/tmp/$(basename "$tools")"
rm -rf "$root/var/cache/apt/archives/"*.deb
# Both package files, for the install, upgrade, remove and purge in the
# guest (apt there has no network: the root holds every dependency).
install -d "$root/var/lib/quillo-board/debs/old" "$root/var/lib/quillo-board/debs/new"
cp "$deb" "$root/var/lib/quillo-board/debs/old/"
cp "$next" "$root/var/lib/quillo-board/debs/new/"

# The wave directory: a tone per sound.
/usr/bin/python3 "$here/make_tones.py" "$root/var/lib/quillo-eyesound/QuilloSoundWaves"
install -d "$root/usr/local/lib/quillo-board/waves"
cp -a "$root/var/lib/quillo-eyesound/QuilloSoundWaves/." "$root/usr/local/lib/quillo-board/waves/"
# The board's options: the virtual card's only mixer element is "Master".
sed -i 's|^QUILLO_EYESOUND_OPTS=.*|QUILLO_EYESOUND_OPTS="-eye -snd -wavP/var/lib/quillo-eyesound/QuilloSoundWaves -sndDplughw:0,0 -mixDMaster"|' \
  "$root/etc/default/quillo-eyesound"
install -d "$root/usr/local/lib/quillo-board"
install -m 0755 "$here/guest/scenario.sh" "$here/guest/card.sh" "$here/guest/usb-profile.sh" \
  "$root/usr/local/lib/quillo-board/"
install -m 0644 "$here"/guest/*.service "$root/etc/systemd/system/"
install -m 0644 "$here/guest/quillo-board.conf" "$root/etc/modprobe.d/"
chroot "$root" systemctl enable --quiet quillo-eyesound.service quillo-board-scenario.service \
  quillo-board-card.service quillo-board-usb.service
chroot "$root" dpkg-query -W -f='${Package} ${Version} ${Architecture}\n' quillo-eyesound quillo-tools >"$work/installed.txt"
echo "upgrade to: $(dpkg-deb -f "$next" Version)" >>"$work/installed.txt"
i386_exec_end

# The board's own 32-bit kernel and the 64-bit one, each with its initramfs.
mkdir -p "$work/boot"
for flavour in 686-pae amd64; do
  kernel=$(ls "$root"/boot/vmlinuz-*-"$flavour" | sort -V | tail -n1)
  cp "$kernel" "$work/boot/vmlinuz-$flavour"
  cp "$root/boot/initrd.img-${kernel#*/boot/vmlinuz-}" "$work/boot/initrd.img-$flavour"
  echo "kernel $flavour: ${kernel#*/boot/vmlinuz-}" >>"$work/installed.txt"
done
size_mb=$(( $(du -sm "$root" | cut -f1) + 400 ))
mke2fs -q -F -t ext4 -L board -d "$root" "$work/disk.img" "${size_mb}M" >/dev/null
rm -rf "$root"
install_s=$((SECONDS - t))
say "package installed, disk image made ($install_s s): $(cat "$work/installed.txt")"

rm -rf "$out"
mkdir -p "$out"
cp "$work/installed.txt" "$out/"
status=0
dirs=()
timings=""
for mode in $only; do
  t=$SECONDS
  case $mode in
    main) flavour=686-pae arch=i386 ;;
    *) flavour=amd64 arch=x86_64 ;;
  esac
  say "booting ($mode, qemu-system-$arch, kernel $flavour)"
  /usr/bin/python3 "$here/host.py" --disk "$work/disk.img" --kernel "$work/boot/vmlinuz-$flavour" \
    --initrd "$work/boot/initrd.img-$flavour" --out "$out/$mode" --mode "$mode" --arch "$arch" --quiet &
  pids+=($!)
  wait "${pids[-1]}" || status=1
  unset 'pids[-1]'
  say "$mode boot and scenario: $((SECONDS - t)) s"
  dirs+=("$out/$mode")
  timings="$timings, \"$mode boot, scenario and shut-down (s)\": $((SECONDS - t))"
done
printf '{"base image (s, 0 when cached)": %d, "package install and disk image (s)": %d%s, "i386 programs on the host": "%s"}\n' \
  "$image_s" "$install_s" "$timings" "$I386_EXEC_HOW" >"$out/timings.json"
/usr/bin/python3 "$here/check.py" "${dirs[@]}" --report "$out/report.txt" --extra "$out/timings.json" || status=1
if pgrep -f "qemu-system-.*$out" >/dev/null; then
  echo "board.sh: a QEMU of this run is still there" >&2
  status=1
fi
say "report: $out/report.txt (total $((SECONDS - start)) s)"
exit $status
