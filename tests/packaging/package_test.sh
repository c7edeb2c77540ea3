#!/usr/bin/env bash
# package_test.sh CONFIG WORKDIR
# Builds the packages for CONFIG (native -> amd64, i386 -> i386) with the
# project's `./run package`, which also runs lintian on them: the daemon's
# quillo-eyesound, the sound preparation tool's quillo-wavepack and, when the
# build installs the control library, quillo-xcontrol-dev. Checks their
# metadata, dependencies, contents, manual pages and maintainer scripts,
# unpacks them into a scratch dpkg root and runs what they installed (amd64
# only: an i386 build is checked to hold 32-bit code). The maintainer
# scripts themselves run in the board's virtual machine, not here: they
# would act on this machine's services and groups. On amd64 a rebuild under
# QUILLO_PACKAGE_VERSION checks the version an upgrade test asks for.
set -euo pipefail
cfg=$1 work=$2
root=$(cd "$(dirname "$0")/../.." && pwd)
fail() { echo "FAIL: $*" >&2; exit 1; }
rm -rf "$work" && mkdir -p "$work"

# `./run test` builds the packages once for this test and the board and
# names their folder in QUILLO_TEST_PACKAGES: packages/ and package.log,
# and the same in next/ at the project's version+1. Alone, the test builds
# them itself.
from=${QUILLO_TEST_PACKAGES:-}
# take_packages DIR LOG: the prebuilt packages in DIR and their build's output.
take_packages() {
  mkdir -p "$work/build/packages"
  cp "$1/packages/"*.deb "$work/build/packages/" || fail "no packages in $1/packages"
  cp "$1/package.log" "$work/$2"
  echo "packages built by ./run test: $1/packages"
}
if [ -n "$from" ]; then
  take_packages "$from" package.log
else
  env -u QUILLO_PACKAGE_VERSION QUILLO_BUILD_ROOT="$work/build" "$root/run" package "$cfg" >"$work/package.log" 2>&1 \
    || { cat "$work/package.log"; fail "./run package $cfg"; }
fi
grep -q '^==> lintian' "$work/package.log" || fail "./run package ran no lintian"
arch=amd64; [ "$cfg" = i386 ] && arch=i386
deb=$(ls "$work"/build/packages/quillo-eyesound_*_"$arch".deb) || fail "no $arch package"
wdeb=$(ls "$work"/build/packages/quillo-wavepack_*_"$arch".deb) || fail "no $arch quillo-wavepack package"
echo "packages: $deb $wdeb"
field() { dpkg-deb -f "$deb" "$1"; }

# The control library's package, when the build installs it (component
# "dev"): its files, and a C program built against them through pkg-config.
check_dev_package() {
  local ddeb triplet=x86_64-linux-gnu m=-m64
  [ "$arch" = i386 ] && triplet=i386-linux-gnu m=-m32
  if ! ddeb=$(ls "$work"/build/packages/quillo-xcontrol-dev_*_"$arch".deb 2>/dev/null); then
    echo "note: no quillo-xcontrol-dev package (the build installs no component dev)"
    return 0
  fi
  [ "$(dpkg-deb -f "$ddeb" Architecture)" = "$arch" ] || fail "quillo-xcontrol-dev architecture"
  [ "$(dpkg-deb -f "$ddeb" Section)" = libdevel ] || fail "quillo-xcontrol-dev section"
  local dcontents; dcontents=$(dpkg-deb -c "$ddeb" | awk '{print $6}')
  for f in ./usr/include/quillo/xcontrol.h ./usr/lib/$triplet/libquillo-xcontrol.a \
           ./usr/lib/$triplet/pkgconfig/quillo-xcontrol.pc ./usr/share/doc/quillo-xcontrol-dev/copyright \
           ./usr/share/doc/quillo-xcontrol-dev/changelog.gz; do
    echo "$dcontents" | grep -qx "$f" || fail "quillo-xcontrol-dev lacks $f"
  done
  local d=$work/dev && mkdir -p "$d" && dpkg-deb -x "$ddeb" "$d"
  printf '#include <quillo/xcontrol.h>\nint main(void) { return sizeof(quillo_xctrl_block) == QUILLO_XCTRL_BLOCK_SIZE ? 0 : 1; }\n' >"$d/use.c"
  local flags
  flags=$(PKG_CONFIG_SYSROOT_DIR=$d PKG_CONFIG_LIBDIR=$d/usr/lib/$triplet/pkgconfig pkg-config --cflags --libs quillo-xcontrol) \
    || fail "pkg-config does not know quillo-xcontrol"
  # shellcheck disable=SC2086
  gcc $m -Wall -Werror -o "$d/use" "$d/use.c" $flags || fail "a C program does not build against quillo-xcontrol-dev"
  echo "ok: quillo-xcontrol-dev builds a C program through pkg-config"
}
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
for f in ./usr/bin/quillo-wavepack ./usr/share/man/man1/quillo-wavepack.1.gz \
         ./usr/share/doc/quillo-wavepack/copyright ./usr/share/doc/quillo-wavepack/changelog.gz; do
  echo "$wcontents" | grep -qx "$f" || fail "quillo-wavepack package lacks $f"
done
[ "$(dpkg-deb -f "$wdeb" Description | head -n1)" != "$(field Description | head -n1)" ] \
  || fail "both packages carry the same summary"
if echo "$wcontents" | grep -Eq '^./(etc|usr/bin/quillo-eyesound)'; then fail "quillo-wavepack holds the daemon's files"; fi
dpkg-deb -I "$deb" conffiles | grep -qx /etc/default/quillo-eyesound || fail "options file is not a conffile"
echo "$deps" | grep -Eq "(^|, )adduser( |,|$)" || fail "Depends lacks adduser (postinst's addgroup): $deps"

# The maintainer scripts debhelper writes for a daemon, with the group made
# before the service starts (the unit names it in SupplementaryGroups=).
mkdir -p "$work/control" && dpkg-deb -e "$deb" "$work/control"
for script in postinst prerm postrm; do
  [ -x "$work/control/$script" ] || fail "maintainer script $script missing or not executable"
  sh -n "$work/control/$script" || fail "$script is not valid sh"
done
[ ! -e "$work/control/preinst" ] || fail "unexpected preinst"
script_has() { grep -Fq -- "$2" "$work/control/$1" || fail "$1 lacks: $2"; }
script_has postinst "addgroup --system --quiet quillo"
script_has postinst "deb-systemd-helper enable 'quillo-eyesound.service'"
script_has postinst "_dh_action=restart"
script_has postinst "_dh_action=start"
script_has prerm '[ "$1" = remove ]'
script_has prerm "deb-systemd-invoke stop 'quillo-eyesound.service'"
script_has postrm "deb-systemd-helper purge 'quillo-eyesound.service'"
script_has postrm "rm -rf /var/lib/quillo-eyesound"
group_line=$(grep -n "addgroup" "$work/control/postinst" | head -n1 | cut -d: -f1)
start_line=$(grep -n "deb-systemd-invoke" "$work/control/postinst" | head -n1 | cut -d: -f1)
[ "$group_line" -lt "$start_line" ] || fail "postinst starts the service before making the group"

contents=$(dpkg-deb -c "$deb" | awk '{print $6}')
echo "$contents" | grep -qx ./usr/bin/quillo-wavepack && fail "quillo-eyesound holds quillo-wavepack"
for f in ./usr/bin/quillo-eyesound ./usr/bin/quilloctl ./usr/bin/quillo-wavecheck \
         ./lib/systemd/system/quillo-eyesound.service ./etc/default/quillo-eyesound \
         ./usr/share/doc/quillo-eyesound/README.md ./usr/share/doc/quillo-eyesound/copyright \
         ./usr/share/doc/quillo-eyesound/changelog.gz ./usr/share/man/man8/quillo-eyesound.8.gz \
         ./usr/share/man/man1/quilloctl.1.gz ./usr/share/man/man1/quillo-wavecheck.1.gz; do
  echo "$contents" | grep -qx "$f" || fail "missing $f"
done

mkdir -p "$work/x" && dpkg-deb -x "$deb" "$work/x" && dpkg-deb -x "$wdeb" "$work/x"
elfclass=32-bit; [ "$arch" = amd64 ] && elfclass=64-bit
for b in quillo-eyesound quilloctl quillo-wavecheck quillo-wavepack; do
  file -L "$work/x/usr/bin/$b" | grep -q "ELF $elfclass" || fail "$b is not ELF $elfclass: $(file -L "$work/x/usr/bin/$b")"
done
unit=$work/x/lib/systemd/system/quillo-eyesound.service
grep -q '^ExecStart=/usr/bin/quillo-eyesound \$QUILLO_EYESOUND_OPTS' "$unit" \
  || fail "unit does not start the daemon with the options file's arguments"
grep -qx 'SupplementaryGroups=quillo' "$unit" || fail "unit does not give the daemon the group quillo"
# Every page renders without a complaint from groff and names its program.
for page in "$work"/x/usr/share/man/man*/*.gz; do
  warn=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 "$page" 2>&1 >/dev/null)
  [ -z "$warn" ] || fail "$(basename "$page"): $warn"
  name=$(basename "$page" | sed 's/\.[0-9]\.gz$//')
  LC_ALL=C.UTF-8 MANWIDTH=200 man -l "$page" 2>/dev/null | grep -q "^ *$name - " || fail "$(basename "$page") lacks its NAME line"
done
zcat "$work/x/usr/share/doc/quillo-eyesound/changelog.gz" | head -n1 | grep -q "^quillo ($version) " \
  || fail "the changelog's latest entry is not $version"
check_dev_package
if [ "$arch" = i386 ]; then
  echo "ok: i386 package holds 32-bit executables"
  exit 0
fi

# Unpack into a scratch dpkg root: unpacking runs no script of these
# packages (there is no preinst); configuring would.
sr=$work/root
mkdir -p "$sr/var/lib/dpkg/info" "$sr/var/lib/dpkg/updates" && touch "$sr/var/lib/dpkg/status"
dpkg --root="$sr" --force-depends --force-not-root --unpack "$deb" "$wdeb" >"$work/dpkg.log" 2>&1 \
  || { cat "$work/dpkg.log"; fail "dpkg --unpack"; }
for p in quillo-eyesound quillo-wavepack; do
  dpkg --root="$sr" -s $p | grep -q '^Status: install ok unpacked' || fail "$p not unpacked"
done
[ -d "$sr/var/lib/quillo-eyesound/QuilloSoundWaves" ] || fail "no wave directory"

# --help and --version answer with status 0.
for b in quillo-eyesound quillo-wavecheck quillo-wavepack quilloctl; do
  v=$("$sr/usr/bin/$b" --version) || fail "$b --version exited $?"
  [ "$v" = "$b $version" ] || fail "$b --version: '$v'"
done
for b in quillo-eyesound quillo-wavecheck quillo-wavepack quilloctl; do
  h=$("$sr/usr/bin/$b" --help) || fail "$b --help exited $?"
  echo "$h" | grep -qi "usage: .*$b" || fail "$b --help: $h"
done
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

# A rebuild under another Debian version, as an upgrade test makes one: the
# packages and their changelog carry it, the file names follow it.
if [ -n "$from" ]; then
  take_packages "$from/next" package2.log
else
  QUILLO_PACKAGE_VERSION=$version+1 QUILLO_BUILD_ROOT="$work/build" "$root/run" package "$cfg" >"$work/package2.log" 2>&1 \
    || { cat "$work/package2.log"; fail "./run package with QUILLO_PACKAGE_VERSION"; }
fi
deb2=$work/build/packages/quillo-eyesound_$version+1_amd64.deb
[ -f "$deb2" ] || fail "no $deb2: $(ls "$work/build/packages")"
[ -f "$work/build/packages/quillo-wavepack_$version+1_amd64.deb" ] || fail "no quillo-wavepack $version+1"
[ "$(dpkg-deb -f "$deb2" Version)" = "$version+1" ] || fail "rebuilt version $(dpkg-deb -f "$deb2" Version)"
dpkg --compare-versions "$version+1" gt "$version" || fail "$version+1 is not higher than $version"
mkdir -p "$work/x2" && dpkg-deb -x "$deb2" "$work/x2"
zcat "$work/x2/usr/share/doc/quillo-eyesound/changelog.gz" | head -n1 | grep -q "^quillo ($version+1) " \
  || fail "the rebuilt changelog's latest entry is not $version+1"
echo "ok: rebuilt as $version+1"

# The maintainer scripts for real in a chroot, when a Debian 12 base tarball
# is at hand (making one takes minutes: mmdebstrap --variant=minbase
# --include=adduser,init-system-helpers,libasound2,libxml2,libsystemd0
# bookworm FILE); the board's virtual machine runs them under systemd anyway.
if [ -n "${QUILLO_MAINT_BASE:-}" ]; then
  "$root/tests/packaging/maintscripts_chroot.sh" "$QUILLO_MAINT_BASE" "$deb" "$deb2" || fail "maintainer scripts in a chroot"
else
  echo "note: QUILLO_MAINT_BASE not set, maintainer scripts not run in a chroot"
fi

# The -dev package as a control-process programmer meets it: the example and
# its README where Debian keeps examples, every path of that package the
# installed documents name present in it, the example built from the
# unpacked package alone (headers, library and pkg-config file, as in
# /usr) and run, and the static library linked into a shared object with
# text relocations refused (it is position-independent).
check_dev_example() {
  local ddeb d=$work/dev-example triplet=x86_64-linux-gnu
  ddeb=$work/build/packages/quillo-xcontrol-dev_${version}_amd64.deb
  [ -f "$ddeb" ] || { echo "note: no quillo-xcontrol-dev package, example not checked"; return 0; }
  rm -rf "$d" && mkdir -p "$d/root" && dpkg-deb -x "$ddeb" "$d/root"
  local docs=$d/root/usr/share/doc/quillo-xcontrol-dev
  for f in examples/control_example.c examples/README control-block.md; do
    [ -f "$docs/$f" ] || fail "quillo-xcontrol-dev lacks /usr/share/doc/quillo-xcontrol-dev/$f"
  done
  local named
  named=$(grep -ho '/usr/share/doc/quillo-xcontrol-dev/[A-Za-z0-9_./-]*[A-Za-z0-9_]' \
            "$docs/control-block.md" "$docs/examples/README" "$docs/examples/control_example.c" | sort -u)
  [ -n "$named" ] || fail "the installed documents name no file of quillo-xcontrol-dev"
  for p in $named; do
    [ -e "$d/root$p" ] || fail "an installed document names $p, which quillo-xcontrol-dev does not install"
  done
  local flags
  flags=$(PKG_CONFIG_SYSROOT_DIR=$d/root PKG_CONFIG_LIBDIR=$d/root/usr/lib/$triplet/pkgconfig \
          pkg-config --cflags --libs quillo-xcontrol) || fail "pkg-config does not know the unpacked quillo-xcontrol"
  cp "$docs/examples/control_example.c" "$d/"
  # shellcheck disable=SC2086
  (cd "$d" && gcc -std=c11 -Wall -Wextra -Werror -o control_example control_example.c $flags) \
    || fail "the installed example does not build against quillo-xcontrol-dev"
  local rc=0 said
  said=$("$d/control_example" just-one 2>&1) || rc=$?
  [ "$rc" = 2 ] && echo "$said" | grep -q '^usage: ' || fail "the built example does not run: status $rc, '$said'"
  printf '#include <quillo/xcontrol.h>\nconst char* probe(void) { return quillo_xctrl_result_text(QUILLO_XCTRL_TAKEN); }\n' >"$d/probe.c"
  # shellcheck disable=SC2086
  gcc -shared -fPIC -Wl,-z,text -o "$d/probe.so" "$d/probe.c" $flags \
    || fail "libquillo-xcontrol.a does not link into a shared object (not position-independent)"
  dpkg-deb -c "$deb" | awk '{print $6}' | grep -qx ./usr/share/man/man5/quillowavecfg.xml.5.gz \
    || fail "quillo-eyesound lacks the speech configuration's page quillowavecfg.xml(5)"
  echo "ok: the installed example builds against quillo-xcontrol-dev and runs; the library links into a shared object"
}
check_dev_example
