#!/bin/sh
# maintscripts.sh PACKAGING_DIR OUT_DIR
# Writes the daemon package's maintainer scripts and conffiles list with
# debhelper itself, so the package behaves as Debian's own daemon packages
# do (enable and start on installation, restart on upgrade, stop on
# removal, forget the unit's links on purge). debhelper runs on a scratch
# tree holding only what it looks at: the unit and the options file.
# Result in OUT_DIR/DEBIAN: postinst, prerm, postrm, conffiles, and
# OUT_DIR/misc-depends (the dependencies the scripts need).
set -eu
src=$(cd "$1" && pwd) out=$2
pkg=quillo-eyesound
rm -rf "$out" && mkdir -p "$out/tree/debian"
cd "$out/tree"
cp "$src/debian-control" debian/control
cp "$src/changelog" debian/changelog
for s in postinst postrm; do cp "$src/$pkg.$s" "debian/$pkg.$s"; done
mkdir -p "debian/$pkg/lib/systemd/system" "debian/$pkg/etc/default"
cp "$src/$pkg.service" "debian/$pkg/lib/systemd/system/"
cp "$src/$pkg.default" "debian/$pkg/etc/default/$pkg"
# Whatever the machine builds for, the scripts are the same shell code.
export DH_QUIET=1 DEB_HOST_ARCH=amd64 DEB_BUILD_ARCH=amd64
dh_installsystemd -p"$pkg"
dh_installdeb -p"$pkg"
mkdir -p "$out/DEBIAN"
for f in postinst prerm postrm preinst conffiles; do
  if [ -f "debian/$pkg/DEBIAN/$f" ]; then cp "debian/$pkg/DEBIAN/$f" "$out/DEBIAN/$f"; fi
done
sed -n 's/^misc:Depends=//p' "debian/$pkg.substvars" 2>/dev/null >"$out/misc-depends" || true
