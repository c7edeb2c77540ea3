#!/usr/bin/env bash
# maintscripts_chroot.sh BASE_TAR OLD_DEB NEW_DEB
# Runs the daemon package's maintainer scripts for real with dpkg inside a
# chroot unpacked from BASE_TAR (an mmdebstrap tarball of Debian 12 with the
# package's dependencies): install, an upgrade to NEW_DEB with an edited
# options file, remove and purge. No systemd runs in a chroot, so the
# service is neither started nor stopped here (the board's virtual machine
# checks that); what is checked is what dpkg and the scripts leave on disk:
# the group, the unit's enablement link, the kept conffile, nothing of the
# package's own after the purge, but the administrator's sounds kept, also
# on a mount point; and an install into another root (DPKG_ROOT) that puts
# the group there, not into the chroot's own files. Needs root; touches
# nothing outside its temporary folder.
set -euo pipefail
base=$1 old=$2 new=$3
fail() { echo "FAIL: $*" >&2; exit 1; }
root=$(mktemp -d /tmp/quillo-maint.XXXXXX)
cleanup() {
  umount "$root/var/lib/quillo-eyesound" 2>/dev/null || true
  rm -rf "$root"
}
trap cleanup EXIT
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
[ ! -e "$root/usr/sbin/quillo-eyesound" ] || fail "remove left the daemon"
[ -f "$root/$opts" ] || fail "remove took the options file (only purge may)"
echo "ok: remove took the programs and kept the options file"

# The administrator's sounds outlive the purge, which says so.
mkdir -p "$root/var/lib/quillo-eyesound/QuilloSoundWaves"
echo sound >"$root/var/lib/quillo-eyesound/QuilloSoundWaves/inhaling.wav"
in_root dpkg -P quillo-eyesound >"$root/tmp/purge.log" 2>&1 || { cat "$root/tmp/purge.log"; fail "purge"; }
[ "$(cat "$root/var/lib/quillo-eyesound/QuilloSoundWaves/inhaling.wav" 2>/dev/null)" = sound ] \
  || fail "purge took the administrator's sound"
grep -q "/var/lib/quillo-eyesound is not removed" "$root/tmp/purge.log" || fail "purge did not say what it left: $(cat "$root/tmp/purge.log")"
echo "ok: purge kept the administrator's sound and said so"
for f in "$link" "$opts" lib/systemd/system/quillo-eyesound.service \
         var/lib/systemd/deb-systemd-helper-enabled/quillo-eyesound.service.dsh-also \
         var/lib/systemd/deb-systemd-helper-enabled/multi-user.target.wants/quillo-eyesound.service; do
  [ ! -e "$root/$f" ] && [ ! -L "$root/$f" ] || fail "purge left $f"
done
left=$(in_root dpkg-query -W -f='${db:Status-Abbrev}' quillo-eyesound 2>/dev/null || true)
[ -z "$left" ] || [ "$left" = "un " ] || fail "purge left dpkg state '$left'"
echo "ok: purge left nothing of the package's (the group quillo stays, as Debian's daemons leave theirs)"

# Without the administrator's files the purge leaves no folder at all.
rm -rf "$root/var/lib/quillo-eyesound"
in_root dpkg -i /tmp/new.deb >/dev/null 2>&1 || fail "second install"
in_root dpkg -P quillo-eyesound >/dev/null 2>&1 || fail "second purge"
[ ! -e "$root/var/lib/quillo-eyesound" ] || fail "purge left the empty state folder"
echo "ok: a purge without the administrator's files leaves no state folder"

# The state folder a mount point holding sounds: the purge still succeeds.
in_root dpkg -i /tmp/new.deb >/dev/null 2>&1 || fail "third install"
mount -t tmpfs -o size=1m quillo-state "$root/var/lib/quillo-eyesound"
echo sound >"$root/var/lib/quillo-eyesound/exhaling.wav"
in_root dpkg -P quillo-eyesound >"$root/tmp/purge3.log" 2>&1 || { cat "$root/tmp/purge3.log"; fail "purge with a mounted state folder"; }
[ -f "$root/var/lib/quillo-eyesound/exhaling.wav" ] || fail "purge took a sound from the mounted folder"
umount "$root/var/lib/quillo-eyesound"
echo "ok: purge with the state folder a mount point succeeded and kept its sounds"

# Installed into another root (dpkg --root, scripts run chrootless): the
# group goes into that root's files and nothing into the chroot's own.
sub=/srv/sub
mkdir -p "$root$sub/etc" "$root$sub/var/lib/dpkg/info" "$root$sub/var/lib/dpkg/updates"
touch "$root$sub/var/lib/dpkg/status"
for f in passwd group shadow gshadow; do cp -a "$root/etc/$f" "$root$sub/etc/$f"; done
in_root groupdel quillo
in_root dpkg --root=$sub --force-script-chrootless --force-depends -i /tmp/new.deb >"$root/tmp/sub.log" 2>&1 \
  || { cat "$root/tmp/sub.log"; fail "install into another root"; }
grep -q '^quillo:' "$root$sub/etc/group" || fail "the other root got no group quillo"
! in_root getent group quillo >/dev/null || fail "an install into another root made the group on the running system"
[ -x "$root$sub/usr/sbin/quillo-eyesound" ] || fail "the other root has no daemon"
mkdir -p "$root$sub/var/lib/quillo-eyesound/QuilloSoundWaves" "$root/var/lib/quillo-eyesound"
echo sound >"$root$sub/var/lib/quillo-eyesound/QuilloSoundWaves/inhaling.wav"
echo mine >"$root/var/lib/quillo-eyesound/running-system"
in_root dpkg --root=$sub --force-script-chrootless -P quillo-eyesound >"$root/tmp/sub-purge.log" 2>&1 \
  || { cat "$root/tmp/sub-purge.log"; fail "purge in another root"; }
[ -f "$root/var/lib/quillo-eyesound/running-system" ] || fail "a purge in another root touched the running system"
grep -q "$sub/var/lib/quillo-eyesound is not removed" "$root/tmp/sub-purge.log" || fail "the other root's purge did not name its folder"
echo "ok: an install and purge into another root (DPKG_ROOT) act on that root alone"
