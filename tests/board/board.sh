#!/usr/bin/env bash
# board.sh BUILD_ROOT [--only main|usb] [--keep]
# The board in a virtual machine: the freshly built i386 package installed
# into the cached Debian 12 image (tests/board/image.sh), booted under QEMU
# (TCG) with two real UARTs as the eye units and a real kernel sound driver,
# the service started by systemd at boot, a scenario inside (guest/), and
# the host's checks (check.py). Two boots: "main" (the card is there at
# start-up) and "usb" (a USB card plugged in after the daemon started,
# unplugged and plugged in again). Results: BUILD_ROOT/board-output/.
# Needs root. Leaves nothing running: QEMU is ended on every way out.
# QUILLO_BOARD_BASE=DIR uses an already built base tree instead (while
# working on the scenario).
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
deb=$(ls -t "$build"/packages/quillo-eyesound_*_i386.deb 2>/dev/null | head -n1)
[ -n "$deb" ] || { echo "board.sh: no i386 package in $build/packages (./run package i386)" >&2; exit 1; }

pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  [ $keep = 1 ] || rm -rf "$work/root" "$work/disk.img"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

start=$SECONDS
say "base image"
base=${QUILLO_BOARD_BASE:-$("$here/image.sh" "$work/image" | tail -n1)}
image_s=$((SECONDS - start))
say "base image ready ($image_s s): $base"

# A copy of the base with the package installed as on the board: apt
# installs the .deb and whatever it depends on.
t=$SECONDS
root=$work/root
rm -rf "$root" "$work/disk.img"
cp -a "$base" "$root"
rm -f "$root/.complete"
cp "$deb" "$root/tmp/"
cp /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null || true
unshare --mount --fork /bin/sh -ec '
  mount --bind /dev "$1/dev"
  mount -t proc proc "$1/proc"
  chroot "$1" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "/tmp/$2"
' sh "$root" "$(basename "$deb")" >"$work/install.log" 2>&1 \
  || { cat "$work/install.log"; echo "board.sh: installing the package failed" >&2; exit 1; }
rm -f "$root/tmp/$(basename "$deb")"
rm -rf "$root/var/cache/apt/archives/"*.deb

# The wave directory: a tone per sound.
/usr/bin/python3 "$here/make_tones.py" "$root/var/lib/quillo-eyesound/QuilloSoundWaves"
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
chroot "$root" dpkg-query -W -f='${Package} ${Version} ${Architecture}\n' quillo-eyesound >"$work/installed.txt"

kernel=$(ls "$root"/boot/vmlinuz-* | sort -V | tail -n1)
initrd=$(ls "$root"/boot/initrd.img-* | sort -V | tail -n1)
mkdir -p "$work/boot"
cp "$kernel" "$work/boot/vmlinuz"
cp "$initrd" "$work/boot/initrd.img"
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
  say "booting ($mode)"
  /usr/bin/python3 "$here/host.py" --disk "$work/disk.img" --kernel "$work/boot/vmlinuz" \
    --initrd "$work/boot/initrd.img" --out "$out/$mode" --mode "$mode" --quiet &
  pids+=($!)
  wait "${pids[-1]}" || status=1
  unset 'pids[-1]'
  say "$mode boot and scenario: $((SECONDS - t)) s"
  dirs+=("$out/$mode")
  timings="$timings, \"$mode boot, scenario and shut-down (s)\": $((SECONDS - t))"
done
printf '{"base image (s, 0 when cached)": %d, "package install and disk image (s)": %d%s}\n' \
  "$image_s" "$install_s" "$timings" >"$out/timings.json"
/usr/bin/python3 "$here/check.py" "${dirs[@]}" --report "$out/report.txt" --extra "$out/timings.json" || status=1
if pgrep -f "qemu-system-x86_64.*$out" >/dev/null; then
  echo "board.sh: a QEMU of this run is still there" >&2
  status=1
fi
say "report: $out/report.txt (total $((SECONDS - start)) s)"
exit $status
