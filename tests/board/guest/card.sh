#!/bin/sh
# Loads the sound driver and waits until card 0 can play and be mixed.
modprobe snd_hda_intel || exit 1
i=0
while [ $i -lt 600 ]; do
  if [ -e /dev/snd/pcmC0D0p ] && [ -e /dev/snd/controlC0 ] && amixer -c 0 scontrols >/dev/null 2>&1; then
    cut -d' ' -f1 /proc/uptime > /run/quillo-board-card-up
    exit 0
  fi
  sleep 0.1
  i=$((i + 1))
done
echo "card 0 did not come up" >&2
exit 1
