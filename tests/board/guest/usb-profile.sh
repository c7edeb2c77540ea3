#!/bin/sh
# The USB card's only mixer element, "Audio Output Volume Control", has
# blanks in its name, which the options file's word splitting cannot carry:
# the USB boot passes it as one argument through a run-time drop-in.
set -e
d=/run/systemd/system/quillo-eyesound.service.d
mkdir -p "$d"
. /etc/default/quillo-eyesound
opts=$(printf '%s' "$QUILLO_EYESOUND_OPTS" | sed 's/ *-mixD[^ ]*//')
cat >"$d/usb-card.conf" <<CONF
[Service]
ExecStart=
ExecStart=/usr/sbin/quillo-eyesound $opts "-mixDAudio Output Volume Control"
CONF
systemctl daemon-reload
