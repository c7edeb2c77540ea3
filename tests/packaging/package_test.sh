#!/usr/bin/env bash
# package_test.sh CONFIG WORKDIR
# Builds the packages for CONFIG (native -> amd64, i386 -> i386) with the
# project's `./run package`, which also runs lintian on them: the board's
# daemon quillo-eyesound, the workstation tools' quillo-tools, the sound
# preparation tool's quillo-wavepack and, when the build installs the control
# library, quillo-xcontrol-dev. Checks their metadata (Multi-Arch, Source),
# dependencies, contents, manual pages, documents and maintainer scripts,
# unpacks them into a scratch dpkg root and runs what they installed (amd64
# only: an i386 build is checked to hold 32-bit code). The maintainer
# scripts themselves run in the board's virtual machine, not here: they
# would act on this machine's services and groups. On amd64 a rebuild under
# QUILLO_PACKAGE_VERSION checks the version an upgrade test asks for, and
# that its files are those of the first build (compare_packages.sh).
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
tdeb=$(ls "$work"/build/packages/quillo-tools_*_"$arch".deb) || fail "no $arch quillo-tools package"
echo "packages: $deb $tdeb $wdeb"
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
  # The i386 and amd64 packages are installed side by side.
  [ "$(dpkg-deb -f "$ddeb" Multi-Arch)" = same ] || fail "quillo-xcontrol-dev is not Multi-Arch: same"
  dpkg-deb -c "$ddeb" | awk '{print $6}' | grep -v "^./usr/share/doc/" | grep -E '^\./usr/lib/[^/]+$|^\./usr/lib/[^/]*\.a$' \
    && fail "quillo-xcontrol-dev has files outside the architecture's folder"
  # Stripped of debug sections, which would carry build paths.
  local sections
  sections=$(cd "$work" && mkdir -p devx && dpkg-deb -x "$ddeb" devx && objdump -h devx/usr/lib/$triplet/libquillo-xcontrol.a)
  if grep -q '\.debug_' <<<"$sections"; then fail "the static library holds debug sections"; fi
  local dcontents; dcontents=$(dpkg-deb -c "$ddeb" | awk '{print $6}')
  for f in ./usr/include/quillo/xcontrol.h ./usr/lib/$triplet/libquillo-xcontrol.a \
           ./usr/lib/$triplet/pkgconfig/quillo-xcontrol.pc ./usr/share/doc/quillo-xcontrol-dev/copyright \
           ./usr/share/doc/quillo-xcontrol-dev/changelog.gz; do
    grep -qx "$f" <<<"$dcontents" || fail "quillo-xcontrol-dev lacks $f"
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
if grep -q quillo-eyesound <<<"$wdeps"; then fail "quillo-wavepack depends on the daemon: $wdeps"; fi

# The tools a workstation wants come without the daemon, its service and
# its hardware; the daemon's package only recommends them.
[ "$(dpkg-deb -f "$tdeb" Package)" = quillo-tools ] || fail "quillo-tools package name"
[ "$(dpkg-deb -f "$tdeb" Version)" = "$version" ] || fail "quillo-tools version"
tdeps=$(dpkg-deb -f "$tdeb" Depends)
if echo "$tdeps" | grep -Eq 'quillo-eyesound|libasound|libsndfile|adduser'; then fail "quillo-tools depends on $tdeps"; fi
tcontents=$(dpkg-deb -c "$tdeb" | awk '{print $6}')
for f in ./usr/bin/quilloctl ./usr/bin/quillo-wavecheck ./usr/share/man/man1/quilloctl.1.gz \
         ./usr/share/man/man1/quillo-wavecheck.1.gz ./usr/share/doc/quillo-tools/copyright \
         ./usr/share/doc/quillo-tools/changelog.gz; do
  grep -qx "$f" <<<"$tcontents" || fail "quillo-tools lacks $f"
done
if echo "$tcontents" | grep -Eq '^./(etc|lib|var)/|quillo-eyesound'; then fail "quillo-tools holds the daemon's files"; fi
tinfo=$(dpkg-deb -I "$tdeb")
if echo "$tinfo" | grep -Eq ' (postinst|prerm|postrm|preinst)$'; then fail "quillo-tools has maintainer scripts"; fi
echo "$(field Recommends)" | grep -Eq '(^|, )quillo-tools( |,|$)' || fail "quillo-eyesound does not recommend quillo-tools"
description=$(field Description)
grep -q "mannequin's board" <<<"$description" || fail "the daemon's description does not say it is for the board"

# Fields CPack cannot write, finished after it.
for d in "$deb" "$tdeb" "$wdeb"; do
  [ "$(dpkg-deb -f "$d" Source)" = quillo ] || fail "$(basename "$d"): Source is '$(dpkg-deb -f "$d" Source)'"
done
# dpkg-deb shows a missing field as its default, "no".
[ "$(field Multi-Arch)" = no ] || fail "the daemon's package has Multi-Arch: $(field Multi-Arch)"
for d in "$tdeb" "$wdeb"; do
  [ "$(dpkg-deb -f "$d" Multi-Arch)" = foreign ] || fail "$(basename "$d") is not Multi-Arch: foreign"
done
wcontents=$(dpkg-deb -c "$wdeb" | awk '{print $6}')
for f in ./usr/bin/quillo-wavepack ./usr/share/man/man1/quillo-wavepack.1.gz \
         ./usr/share/doc/quillo-wavepack/copyright ./usr/share/doc/quillo-wavepack/changelog.gz; do
  grep -qx "$f" <<<"$wcontents" || fail "quillo-wavepack package lacks $f"
done
[ "$(dpkg-deb -f "$wdeb" Description | head -n1)" != "$(field Description | head -n1)" ] \
  || fail "both packages carry the same summary"
if echo "$wcontents" | grep -Eq '^./(etc|usr/s?bin/(quillo-eyesound|quilloctl))'; then fail "quillo-wavepack holds another package's files"; fi
grep -qx /etc/default/quillo-eyesound <<<"$(dpkg-deb -I "$deb" conffiles)" || fail "options file is not a conffile"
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
script_has postinst 'groupadd -f --system --prefix "$DPKG_ROOT" quillo'
script_has postinst "deb-systemd-helper enable 'quillo-eyesound.service'"
script_has postinst "_dh_action=restart"
script_has postinst "_dh_action=start"
script_has prerm '[ "$1" = remove ]'
script_has prerm "deb-systemd-invoke stop 'quillo-eyesound.service'"
script_has postrm "deb-systemd-helper purge 'quillo-eyesound.service'"
script_has postrm 'state="${DPKG_ROOT:-}/var/lib/quillo-eyesound"'
script_has postrm 'rmdir "$state" 2>/dev/null || true'
# A purge never deletes what the administrator put in the state folder.
if grep -Eq 'rm +-[a-z]*r' "$work/control/postrm"; then fail "postrm removes a tree: $(grep -E 'rm +-[a-z]*r' "$work/control/postrm")"; fi
group_line=$(grep -n "addgroup" "$work/control/postinst" | head -n1 | cut -d: -f1)
start_line=$(grep -n "deb-systemd-invoke" "$work/control/postinst" | head -n1 | cut -d: -f1)
[ "$group_line" -lt "$start_line" ] || fail "postinst starts the service before making the group"

contents=$(dpkg-deb -c "$deb" | awk '{print $6}')
if echo "$contents" | grep -Eq '^./usr/bin/'; then fail "quillo-eyesound holds programs of /usr/bin: $(echo "$contents" | grep '^./usr/bin/')"; fi
for f in ./usr/sbin/quillo-eyesound \
         ./lib/systemd/system/quillo-eyesound.service ./etc/default/quillo-eyesound \
         ./usr/share/doc/quillo-eyesound/operator-guide.md.gz ./usr/share/doc/quillo-eyesound/copyright \
         ./usr/share/doc/quillo-eyesound/changelog.gz ./usr/share/man/man8/quillo-eyesound.8.gz; do
  grep -qx "$f" <<<"$contents" || fail "missing $f"
done

mkdir -p "$work/x" && for d in "$deb" "$tdeb" "$wdeb"; do dpkg-deb -x "$d" "$work/x"; done
elfclass=32-bit; [ "$arch" = amd64 ] && elfclass=64-bit
for b in sbin/quillo-eyesound bin/quilloctl bin/quillo-wavecheck bin/quillo-wavepack; do
  grep -q "ELF $elfclass" <<<"$(file -L "$work/x/usr/$b")" || fail "$b is not ELF $elfclass: $(file -L "$work/x/usr/$b")"
done
unit=$work/x/lib/systemd/system/quillo-eyesound.service
grep -q '^ExecStart=/usr/sbin/quillo-eyesound \$QUILLO_EYESOUND_OPTS' "$unit" \
  || fail "unit does not start the daemon with the options file's arguments"
grep -qx 'SupplementaryGroups=quillo' "$unit" || fail "unit does not give the daemon the group quillo"
# A usage error is final: systemd must not restart it every two seconds.
grep -qx 'RestartPreventExitStatus=2' "$unit" || fail "unit restarts the daemon after a usage error"
# The installed guide stands on its own: no checkout, no ./run, no file
# of the source tree it does not ship.
guide=$(zcat "$work/x/usr/share/doc/quillo-eyesound/operator-guide.md.gz")
if echo "$guide" | grep -Eq '\./run|build/|docs/|README'; then fail "the operator's guide points into a source tree"; fi
# Documents over 4 kB are compressed, as Debian does.
big=$(find "$work/x/usr/share/doc" -type f -size +4k ! -name '*.gz' ! -name copyright)
[ -z "$big" ] || fail "uncompressed documents over 4 kB: $big"
# Every page renders without a complaint from groff and names its program.
for page in "$work"/x/usr/share/man/man*/*.gz; do
  warn=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 "$page" 2>&1 >/dev/null)
  [ -z "$warn" ] || fail "$(basename "$page"): $warn"
  name=$(basename "$page" | sed 's/\.[0-9]\.gz$//')
  text=$(LC_ALL=C.UTF-8 MANWIDTH=200 man -l "$page" 2>/dev/null)
  grep -q "^ *$name - " <<<"$text" || fail "$(basename "$page") lacks its NAME line"
  # Every program's page (sections 1 and 8, not a file format's in 5) says
  # what its exit statuses mean.
  case $page in
    */man1/*|*/man8/*)
      grep -q "^EXIT STATUS" <<<"$text" || fail "$(basename "$page") has no EXIT STATUS section" ;;
  esac
  # The header's date is filled in (that of the changelog's entry).
  roff=$(zcat "$page")
  echo "$roff" | grep -Eq '^\.TH "[^"]*" "[0-9]" "[0-9]{4}-[0-9]{2}-[0-9]{2}" ' || fail "$(basename "$page"): .TH without a date"
done
qpage=$(LC_ALL=C.UTF-8 MANWIDTH=200 man -l "$work/x/usr/share/man/man1/quilloctl.1.gz" 2>/dev/null)
for s in OPTIONS FILES "FAULT INJECTION"; do
  grep -q "^$s" <<<"$qpage" || fail "quilloctl(1) has no $s section"
done
# Every file dated by the changelog's latest entry, not by the build.
stamp=$(zcat "$work/x/usr/share/doc/quillo-eyesound/changelog.gz" | dpkg-parsechangelog -l - -S Timestamp)
for d in "$deb" "$tdeb" "$wdeb"; do
  dates=$(dpkg-deb --fsys-tarfile "$d" | tar -tv --full-time | awk '{print $4 " " $5}' | sort -u)
  [ "$dates" = "$(date -u -d "@$stamp" '+%Y-%m-%d %H:%M:%S')" ] || fail "$(basename "$d"): file dates $dates, changelog $stamp"
done
grep -q "^quillo ($version) " <<<"$(zcat "$work/x/usr/share/doc/quillo-eyesound/changelog.gz" | sed -n 1p)" \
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
dpkg --root="$sr" --force-depends --force-not-root --unpack "$deb" "$tdeb" "$wdeb" >"$work/dpkg.log" 2>&1 \
  || { cat "$work/dpkg.log"; fail "dpkg --unpack"; }
for p in quillo-eyesound quillo-tools quillo-wavepack; do
  # Read whole: grep -q ending the pipe early would fail it under pipefail.
  st=$(dpkg --root="$sr" -s $p)
  grep -q '^Status: install ok unpacked' <<<"$st" || fail "$p not unpacked"
done
[ -d "$sr/var/lib/quillo-eyesound/QuilloSoundWaves" ] || fail "no wave directory"

# --help and --version answer with status 0, and every --help lists both.
for b in sbin/quillo-eyesound bin/quillo-wavecheck bin/quillo-wavepack bin/quilloctl; do
  n=$(basename "$b")
  v=$("$sr/usr/$b" --version) || fail "$n --version exited $?"
  [ "$v" = "$n $version" ] || fail "$n --version: '$v'"
  h=$("$sr/usr/$b" --help) || fail "$n --help exited $?"
  grep -qi "usage: .*$n" <<<"$h" || fail "$n --help: $h"
  grep -q -- "--version" <<<"$h" || fail "$n --help does not list --version"
done
# A command line that cannot work is a usage error: status 2, the reason on
# standard error at error priority.
status=0
out=$("$sr/usr/sbin/quillo-eyesound" 2>"$work/usage.err") || status=$?
[ "$status" = 2 ] || fail "daemon without arguments exited $status, not 2"
[ "$out" = "What exactly do you want me to do ? " ] || fail "usage text: '$out'"
grep -q "ERROR.*Neither -eye nor -snd given" "$work/usage.err" || fail "no error record for the usage error: $(cat "$work/usage.err")"
tail2=$({ "$sr/usr/sbin/quillo-eyesound" 2>/dev/null || true; } | tail -c 2 | od -An -tx1 | tr -d ' ')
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
# packages and their changelog carry it, the file names follow it. It is
# built in another folder (./run test builds it so; alone, it is compiled
# afresh, since the compiler cache would hand back objects compiled
# elsewhere), so it also shows whether the build folder leaks into what is
# built.
if [ -n "$from" ]; then
  mkdir -p "$work/rebuild/packages"
  cp "$from/next/packages/"*.deb "$work/rebuild/packages/" || fail "no packages in $from/next/packages"
  cp "$from/next/package.log" "$work/package2.log"
else
  CCACHE_RECACHE=1 QUILLO_PACKAGE_VERSION=$version+1 QUILLO_BUILD_ROOT="$work/rebuild" "$root/run" package "$cfg" \
    >"$work/package2.log" 2>&1 || { cat "$work/package2.log"; fail "./run package with QUILLO_PACKAGE_VERSION"; }
fi
deb2=$work/rebuild/packages/quillo-eyesound_$version+1_amd64.deb
[ -f "$deb2" ] || fail "no $deb2: $(ls "$work/rebuild/packages")"
[ -f "$work/rebuild/packages/quillo-wavepack_$version+1_amd64.deb" ] || fail "no quillo-wavepack $version+1"
# The same sources built again in another folder: the same files (only the
# changelog and the version differ).
for p in quillo-eyesound quillo-tools quillo-wavepack; do
  "$root/tests/packaging/compare_packages.sh" "$work/build/packages/${p}_${version}_amd64.deb" \
    "$work/rebuild/packages/${p}_$version+1_amd64.deb" || fail "$p: the rebuild's files differ"
done
[ "$(dpkg-deb -f "$deb2" Version)" = "$version+1" ] || fail "rebuilt version $(dpkg-deb -f "$deb2" Version)"
dpkg --compare-versions "$version+1" gt "$version" || fail "$version+1 is not higher than $version"
mkdir -p "$work/x2" && dpkg-deb -x "$deb2" "$work/x2"
grep -q "^quillo ($version+1) " <<<"$(zcat "$work/x2/usr/share/doc/quillo-eyesound/changelog.gz" | sed -n 1p)" \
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
  # The document is compressed, as Debian compresses documents over 4 kB.
  for f in examples/control_example.c examples/README control-block.md.gz; do
    [ -f "$docs/$f" ] || fail "quillo-xcontrol-dev lacks /usr/share/doc/quillo-xcontrol-dev/$f"
  done
  local named
  named=$({ zcat "$docs/control-block.md.gz"; cat "$docs/examples/README" "$docs/examples/control_example.c"; } \
            | grep -o '/usr/share/doc/quillo-xcontrol-dev/[A-Za-z0-9_./-]*[A-Za-z0-9_]' | sort -u)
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
  [ "$rc" = 2 ] && grep -q '^usage: ' <<<"$said" || fail "the built example does not run: status $rc, '$said'"
  printf '#include <quillo/xcontrol.h>\nconst char* probe(void) { return quillo_xctrl_result_text(QUILLO_XCTRL_TAKEN); }\n' >"$d/probe.c"
  # shellcheck disable=SC2086
  gcc -shared -fPIC -Wl,-z,text -o "$d/probe.so" "$d/probe.c" $flags \
    || fail "libquillo-xcontrol.a does not link into a shared object (not position-independent)"
  grep -qx ./usr/share/man/man5/quillowavecfg.xml.5.gz <<<"$(dpkg-deb -c "$deb" | awk '{print $6}')" \
    || fail "quillo-eyesound lacks the speech configuration's page quillowavecfg.xml(5)"
  echo "ok: the installed example builds against quillo-xcontrol-dev and runs; the library links into a shared object"
}
check_dev_example
