#!/usr/bin/env bash
# package_test.sh CONFIG WORKDIR
# Builds the package for CONFIG (native -> amd64, i386 -> i386), checks its
# metadata and contents, installs it into a scratch dpkg root and runs what
# it installed (amd64 only: an i386 build is checked to hold 32-bit code).
set -euo pipefail
cfg=$1 work=$2
root=$(cd "$(dirname "$0")/../.." && pwd)
fail() { echo "FAIL: $*" >&2; exit 1; }
rm -rf "$work" && mkdir -p "$work"

QUILLO_BUILD_ROOT=$work/build "$root/run" package "$cfg" >"$work/package.log" 2>&1 \
  || { cat "$work/package.log"; fail "./run package $cfg"; }
arch=amd64; [ "$cfg" = i386 ] && arch=i386
deb=$(ls "$work"/build/packages/quillo-eyesound_*_"$arch".deb) || fail "no $arch package"
echo "package: $deb"

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = quillo-eyesound ] || fail "package name"
[ "$(field Architecture)" = "$arch" ] || fail "architecture $(field Architecture)"
version=$(sed -n 's/^project(quillo VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
[ "$(field Version)" = "$version" ] || fail "version $(field Version), project $version"
deps=$(field Depends)
for lib in libasound2 libxml2 'libstdc\+\+6' libc6; do
  echo "$deps" | grep -Eq "(^|, )$lib( |,|$)" || fail "Depends lacks $lib: $deps"
done
dpkg-deb -I "$deb" conffiles | grep -qx /etc/default/quillo-eyesound || fail "options file is not a conffile"
for script in preinst postinst prerm postrm; do
  if dpkg-deb -I "$deb" "$script" >/dev/null 2>&1; then fail "maintainer script $script present"; fi
done
contents=$(dpkg-deb -c "$deb" | awk '{print $6}')
for f in ./usr/bin/quillo-eyesound ./usr/bin/quilloctl ./usr/bin/quillo-wavecheck \
         ./usr/lib/systemd/system/quillo-eyesound.service ./etc/default/quillo-eyesound \
         ./usr/share/doc/quillo-eyesound/README.md; do
  echo "$contents" | grep -qx "$f" || fail "missing $f"
done

mkdir -p "$work/x" && dpkg-deb -x "$deb" "$work/x"
elfclass=32-bit; [ "$arch" = amd64 ] && elfclass=64-bit
for b in quillo-eyesound quilloctl quillo-wavecheck; do
  file -L "$work/x/usr/bin/$b" | grep -q "ELF $elfclass" || fail "$b is not ELF $elfclass: $(file -L "$work/x/usr/bin/$b")"
done
grep -q '^ExecStart=/usr/bin/quillo-eyesound \$QUILLO_EYESOUND_OPTS' "$work/x/usr/lib/systemd/system/quillo-eyesound.service" \
  || fail "unit does not start the daemon with the options file's arguments"
if [ "$arch" = i386 ]; then
  echo "ok: i386 package holds 32-bit executables"
  exit 0
fi

# Install into a scratch dpkg root: no maintainer scripts, so no chroot.
sr=$work/root
mkdir -p "$sr/var/lib/dpkg/info" "$sr/var/lib/dpkg/updates" && touch "$sr/var/lib/dpkg/status"
dpkg --root="$sr" --force-depends --force-not-root -i "$deb" >"$work/dpkg.log" 2>&1 \
  || { cat "$work/dpkg.log"; fail "dpkg -i"; }
dpkg --root="$sr" -s quillo-eyesound | grep -q '^Status: install ok installed' || fail "not installed"
[ -d "$sr/var/lib/quillo-eyesound/QuilloSoundWaves" ] || fail "no wave directory"

out=$("$sr/usr/bin/quillo-eyesound") || fail "daemon without arguments exited $?"
[ "$out" = "What exactly do you want me to do ? " ] || fail "usage text: '$out'"
tail2=$("$sr/usr/bin/quillo-eyesound" | tail -c 2 | od -An -tx1 | tr -d ' ')
[ "$tail2" = 0a0a ] || fail "usage text does not end in two line ends ($tail2)"

waves=$work/waves
if [ -f "$root/tools/demo/make_waves.py" ]; then
  python3 "$root/tools/demo/make_waves.py" "$waves" >"$work/waves.log" 2>&1 || { cat "$work/waves.log"; fail "make_waves"; }
  "$sr/usr/bin/quillo-wavecheck" "$waves" >"$work/wavecheck.log" 2>&1 \
    || { cat "$work/wavecheck.log"; fail "installed quillo-wavecheck refused the demo directory"; }
  echo "ok: installed quillo-wavecheck accepts the demo wave directory"
fi
echo "ok: $arch package checked and installed"
