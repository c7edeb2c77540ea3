#!/usr/bin/env bash
# maintscripts_chroot.sh BASE_TAR OLD_DEB NEW_DEB
# Runs the daemon package's maintainer scripts for real with dpkg inside a
# chroot unpacked from BASE_TAR (an mmdebstrap tarball of Debian 12 with the
# package's dependencies): install, an upgrade to NEW_DEB with an edited
# options file, remove and purge. No systemd runs in a chroot, so the
# service is neither started nor stopped here (the board's virtual machine
# checks that); what is checked is what dpkg and the scripts leave on disk:
# the group, the unit's enablement link, the kept conffile, and nothing
# after the purge. Needs root; touches nothing outside its temporary folder.
set -euo pipefail
base=$1 old=$2 new=$3
fail() { echo "FAIL: $*" >&2; exit 1; }
root=$(mktemp -d /tmp/quillo-maint.XXXXXX)
trap 'rm -rf "$root"' EXIT
tar -C "$root" -xf "$base"
cp "$old" "$root/tmp/old.deb" && cp "$new" "$root/tmp/new.deb"
in_root() { chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive "$@"; }
link=etc/systemd/system/multi-user.target.wants/quillo-eyesound.service
opts=etc/default/quillo-eyesound

in_root dpkg -i /tmp/old.deb >"$root/tmp/install.log" 2>&1 || { cat "$root/tmp/install.log"; fail "install"; }
in_root getent group quillo >/dev/null || fail "install made no group quillo"
[ -L "$root/$link" ] || fail "install did not enable the service ($link)"
echo "ok: install made the group and enabled the service"

echo 'QUILLO_EYESOUND_OPTS="-eye -snd -wavP/srv/waves"  # the administrator' >"$root/$opts"
in_root dpkg -i /tmp/new.deb >/dev/null 2>&1 || fail "upgrade"
[ "$(in_root dpkg-query -W -f='${Version}' quillo-eyesound)" = "$(dpkg-deb -f "$new" Version)" ] || fail "upgrade: version"
grep -q "the administrator" "$root/$opts" || fail "upgrade lost the edited options file"
[ -L "$root/$link" ] || fail "upgrade dropped the enablement"
echo "ok: upgrade kept the edited options file and the enablement"

in_root dpkg -r quillo-eyesound >/dev/null 2>&1 || fail "remove"
[ ! -e "$root/usr/bin/quillo-eyesound" ] || fail "remove left the daemon"
[ -f "$root/$opts" ] || fail "remove took the options file (only purge may)"
echo "ok: remove took the programs and kept the options file"

in_root dpkg -P quillo-eyesound >/dev/null 2>&1 || fail "purge"
for f in "$link" "$opts" var/lib/quillo-eyesound lib/systemd/system/quillo-eyesound.service \
         var/lib/systemd/deb-systemd-helper-enabled/quillo-eyesound.service.dsh-also \
         var/lib/systemd/deb-systemd-helper-enabled/multi-user.target.wants/quillo-eyesound.service; do
  [ ! -e "$root/$f" ] && [ ! -L "$root/$f" ] || fail "purge left $f"
done
left=$(in_root dpkg-query -W -f='${db:Status-Abbrev}' quillo-eyesound 2>/dev/null || true)
[ -z "$left" ] || [ "$left" = "un " ] || fail "purge left dpkg state '$left'"
echo "ok: purge left nothing behind (the group quillo stays, as Debian's daemons leave theirs)"
