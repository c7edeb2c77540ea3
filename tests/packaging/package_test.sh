#!/usr/bin/env bash
# package_test.sh CONFIG WORKDIR
# Builds the two packages for CONFIG (native -> amd64, i386 -> i386): the
# daemon's quillo-eyesound and the sound preparation tool's quillo-wavepack;
# checks their metadata, dependencies and contents, installs them into a
# scratch dpkg root and runs what they installed (amd64 only: an i386 build
# is checked to hold 32-bit code).
set -euo pipefail
cfg=$1 work=$2
root=$(cd "$(dirname "$0")/../.." && pwd)
fail() { echo "FAIL: $*" >&2; exit 1; }
rm -rf "$work" && mkdir -p "$work"

QUILLO_BUILD_ROOT=$work/build "$root/run" package "$cfg" >"$work/package.log" 2>&1 \
  || { cat "$work/package.log"; fail "./run package $cfg"; }
arch=amd64; [ "$cfg" = i386 ] && arch=i386
deb=$(ls "$work"/build/packages/quillo-eyesound_*_"$arch".deb) || fail "no $arch package"
wdeb=$(ls "$work"/build/packages/quillo-wavepack_*_"$arch".deb) || fail "no $arch quillo-wavepack package"
echo "packages: $deb $wdeb"

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = quillo-eyesound ] || fail "package name"
[ "$(field Architecture)" = "$arch" ] || fail "architecture $(field Architecture)"
version=$(sed -n 's/^project(quillo VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
[ "$(field Version)" = "$version" ] || fail "version $(field Version), project $version"
deps=$(field Depends)
for lib in libasound2 libxml2 'libstdc\+\+6' libc6; do
  echo "$deps" | grep -Eq "(^|, )$lib( |,|$)" || fail "Depends lacks $lib: $deps"
done
# The board's daemon package needs no codec library; the tool's does.
if echo "$deps" | grep -Eq "(^|, )(libsndfile|libsoxr)"; then fail "quillo-eyesound depends on a codec library: $deps"; fi
[ "$(dpkg-deb -f "$wdeb" Package)" = quillo-wavepack ] || fail "quillo-wavepack package name"
[ "$(dpkg-deb -f "$wdeb" Architecture)" = "$arch" ] || fail "quillo-wavepack architecture"
[ "$(dpkg-deb -f "$wdeb" Version)" = "$version" ] || fail "quillo-wavepack version"
wdeps=$(dpkg-deb -f "$wdeb" Depends)
for lib in libsndfile1 libsoxr0 libxml2 'libstdc\+\+6' libc6; do
  echo "$wdeps" | grep -Eq "(^|, )$lib( |,|$)" || fail "quillo-wavepack Depends lacks $lib: $wdeps"
done
if echo "$wdeps" | grep -q quillo-eyesound; then fail "quillo-wavepack depends on the daemon: $wdeps"; fi
wcontents=$(dpkg-deb -c "$wdeb" | awk '{print $6}')
echo "$wcontents" | grep -qx ./usr/bin/quillo-wavepack || fail "quillo-wavepack package lacks the tool"
if echo "$wcontents" | grep -Eq '^./(etc|usr/bin/quillo-eyesound)'; then fail "quillo-wavepack holds the daemon's files"; fi
dpkg-deb -I "$deb" conffiles | grep -qx /etc/default/quillo-eyesound || fail "options file is not a conffile"
for script in preinst postinst prerm postrm; do
  if dpkg-deb -I "$deb" "$script" >/dev/null 2>&1; then fail "maintainer script $script present"; fi
done
contents=$(dpkg-deb -c "$deb" | awk '{print $6}')
echo "$contents" | grep -qx ./usr/bin/quillo-wavepack && fail "quillo-eyesound holds quillo-wavepack"
for f in ./usr/bin/quillo-eyesound ./usr/bin/quilloctl ./usr/bin/quillo-wavecheck \
         ./usr/lib/systemd/system/quillo-eyesound.service ./etc/default/quillo-eyesound \
         ./usr/share/doc/quillo-eyesound/README.md; do
  echo "$contents" | grep -qx "$f" || fail "missing $f"
done

mkdir -p "$work/x" && dpkg-deb -x "$deb" "$work/x" && dpkg-deb -x "$wdeb" "$work/x"
elfclass=32-bit; [ "$arch" = amd64 ] && elfclass=64-bit
for b in quillo-eyesound quilloctl quillo-wavecheck quillo-wavepack; do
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
dpkg --root="$sr" --force-depends --force-not-root -i "$deb" "$wdeb" >"$work/dpkg.log" 2>&1 \
  || { cat "$work/dpkg.log"; fail "dpkg -i"; }
for p in quillo-eyesound quillo-wavepack; do
  dpkg --root="$sr" -s $p | grep -q '^Status: install ok installed' || fail "$p not installed"
done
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
  if command -v sox >/dev/null; then
    sox -R -n -r 48000 -c 2 -b 24 "$work/take.flac" synth 0.5 sine 1000 vol 0.5
    "$sr/usr/bin/quillo-wavepack" speech --number 40 "$work/take.flac" --to "$waves" >"$work/wavepack.log" 2>&1 \
      || { cat "$work/wavepack.log"; fail "installed quillo-wavepack"; }
    grep -q "0x20000028  speech 40  (1 file(s))" "$work/wavepack.log" || { cat "$work/wavepack.log"; fail "speech 40 not listed"; }
    "$sr/usr/bin/quillo-wavecheck" "$waves" >"$work/wavecheck2.log" 2>&1 \
      || { cat "$work/wavecheck2.log"; fail "quillo-wavecheck refused what quillo-wavepack made"; }
    echo "ok: installed quillo-wavepack adds speech the installed quillo-wavecheck accepts"
  fi
fi
echo "ok: $arch package checked and installed"
