#!/bin/bash
# The board test's scenario, run inside the virtual machine by
# quillo-board-scenario.service once the installed daemon's service is up.
# quilloctl plays the control process. Everything the host needs goes to
# /dev/ttyS3 as lines:
#   M <uptime> <event> [args]   a step, time-stamped again by the host
#   C PASS|FAIL <check> [detail] a check made here in the guest
#   H <request>                 the host is asked to act; it answers "ACK <request>"
#   J <line>                    the daemon's journal, at the end
#   P <line>                    apt's output while the package is installed,
#                               upgraded, removed and purged
#   END                         the scenario is over
# The eye frames and the audio are checked on the host against the markers.
set -u
PATH=/usr/sbin:/usr/bin:/sbin:/bin
UNIT=quillo-eyesound.service
PIDFILE=/run/quilloctl-serve.pid
MODE=main
grep -q 'quillo.board=usb' /proc/cmdline && MODE=usb
# The package files the board test brought along: the one installed when
# the image was made, and a rebuilt higher version of it.
DEBS=/var/lib/quillo-board/debs
WAVES=/var/lib/quillo-eyesound/QuilloSoundWaves

stty -F /dev/ttyS3 115200 raw -echo -ixon -ixoff 2>/dev/null
exec 3<>/dev/ttyS3
say() { printf '%s\n' "$*" >&3; }
now() { cut -d' ' -f1 /proc/uptime; }
mark() { say "M $(now) $*"; }
pass() { say "C PASS $*"; }
fail() { say "C FAIL $*"; }
check() { local what=$1; shift; if "$@"; then pass "$what"; else fail "$what"; fi; }

# Asks the host to do something (plug a device, send bytes to an eye unit)
# and waits for its answer.
host() {
  local reply
  say "H $*"
  while read -r -t 60 -u 3 reply; do
    reply=${reply%$'\r'}
    [ "$reply" = "ACK $*" ] && return 0
  done
  fail "host-answer" "no answer to $*"
  return 1
}

ctl() { quilloctl "$@" >/dev/null 2>>/run/quilloctl.err || fail "quilloctl" "quilloctl $* failed"; }
main_pid() { systemctl show -p MainPID --value "$UNIT"; }
restarts() { systemctl show -p NRestarts --value "$UNIT"; }

# sound_ready straight from the block (offset 68, a float: 1, 0 or -1 for
# no card), watched by one
# process that never forks (the emulated guest starts programs slowly, too
# slowly to catch a short drop by polling with them): each change goes to
# the host as "S <uptime> <value>" and to READYLOG as one line.
READYLOG=/run/quillo-ready.log
start_ready_watch() {
  : >"$READYLOG"
  perl -e '
    $| = 1;
    open(my $log, ">>", $ARGV[0]) or die; select((select($log), $| = 1)[0]);
    my $last = "";
    while (1) {
      if (open(my $f, "<", "/dev/shm/quilloXControlSHM")) {
        binmode $f;
        if (seek($f, 68, 0) && read($f, my $b, 4) == 4) {
          my $f = unpack("f<", $b);
          my $v = $f == 0 ? 0 : ($f < 0 ? -1 : 1);
          if ($v ne $last) {
            open(my $u, "<", "/proc/uptime"); my $up = (split(" ", <$u>))[0]; close $u;
            print STDOUT "S $up $v\n";
            print $log "$v\n";
            $last = $v;
          }
        }
        close $f;
      }
      select(undef, undef, undef, 0.01);
    }' "$READYLOG" >&3 &
  READY_WATCH=$!
}

ready_now() { tail -n1 "$READYLOG" 2>/dev/null; }

# Waits until sound_ready has gone to 0 and back to 1 after line FROM of
# the log, at most LIMIT whole seconds.
wait_ready_cycle() {
  local from=$1 limit=$2 end
  end=$(( $(date +%s%N) / 1000000 + limit * 1000 ))
  while [ $(( $(date +%s%N) / 1000000 )) -lt "$end" ]; do
    tail -n +"$((from + 1))" "$READYLOG" | tr -d '\n' | grep -q '01' && return 0
    sleep 0.1
  done
  return 1
}

# Waits until sound_ready is VALUE (default 1), at most LIMIT whole seconds.
wait_ready() {
  local limit=$1 want=${2:-1} end
  end=$(( $(date +%s%N) / 1000000 + limit * 1000 ))
  while [ $(( $(date +%s%N) / 1000000 )) -lt "$end" ]; do
    [ "$(ready_now)" = "$want" ] && return 0
    sleep 0.1
  done
  return 1
}

# A sound request: sound_ready drops while it plays and comes back.
sound() {
  local label=$1 id=$2 tone=$3 from
  from=$(wc -l <"$READYLOG")
  mark sound "$label" "$tone"
  ctl set "sound_id=$id"
  if wait_ready_cycle "$from" 20; then
    pass "ready-cycle-$label"
  else
    fail "ready-cycle-$label" "sound_ready after the request: $(tail -n +"$((from + 1))" "$READYLOG" | tr -d '\n')"
  fi
}

eyes() {  # label, the frame each unit should get ('-' none), quilloctl fields
  local label=$1 f0=$2 f1=$3
  shift 3
  mark eyes "$label" "$f0" "$f1"
  ctl set "$@"
  sleep 1
}

both() {  # quilloctl fields for both eye units from "key=value" pairs
  local out=() kv
  for kv in "$@"; do out+=("eye0.$kv" "eye1.$kv"); done
  printf '%s\n' "${out[@]}"
}

mixer_percent() {
  amixer -c 0 sget "$1" 2>/dev/null | grep -o '\[[0-9]*%\]' | head -n1 | tr -d '[]%'
}

check_mixer() {  # label, element, expected percent
  local got
  got=$(mixer_percent "$2")
  if [ -n "$got" ] && [ $(( got - $3 )) -le 2 ] && [ $(( $3 - got )) -le 2 ]; then
    pass "mixer-$1" "$2 at $got %"
  else
    fail "mixer-$1" "$2 at ${got:-?} %, expected $3 %"
  fi
}

report_memory() {
  local pid=$1
  say "R rss_kb $(awk '/^VmRSS/ { print $2 }' /proc/"$pid"/status)"
  say "R hwm_kb $(awk '/^VmHWM/ { print $2 }' /proc/"$pid"/status)"
}

wait_active() {
  local i
  for i in $(seq 1 "$1"); do
    [ "$(systemctl is-active "$UNIT")" = active ] && [ "$(main_pid)" != 0 ] && return 0
    sleep 1
  done
  return 1
}

wait_new_pid() {  # old pid, seconds
  local i pid
  for i in $(seq 1 "$2"); do
    pid=$(main_pid)
    [ "$pid" != 0 ] && [ "$pid" != "$1" ] && [ "$(systemctl is-active "$UNIT")" = active ] && return 0
    sleep 1
  done
  return 1
}

journal() {
  journalctl -b -u "$UNIT" -o short-monotonic --no-pager 2>&1 | sed 's/^/J /' >&3
}

start_control() {
  quilloctl serve --pidfile "$PIDFILE" >/run/quilloctl-serve.log 2>&1 &
  local i
  for i in $(seq 1 50); do
    if [ -e /dev/shm/quilloXControlSHM ]; then start_ready_watch; return 0; fi
    sleep 0.1
  done
  fail "control-block" "quilloctl serve did not create the block"
}

# The audio switch: once the daemon has started, the host saves the page
# through QEMU's monitor and compares it with the page before the boot.
xr_page_after_start() {
  say "R cmdline $(cat /proc/cmdline)"
  say "R xr_iomem $(grep -i 'cfcff' /proc/iomem | tr -s ' \n' ' ')"
  sleep 1
  host "xr-page after-start"
}

mixer_contents() {  # the card's mixer, one line
  amixer -c 0 contents 2>&1 | tr -s ' \n' ' '
}

switch_state() {  # the Master element's playback switch: "on on", "off off"
  amixer -c 0 sget Master 2>/dev/null | grep -o '\[\(on\|off\)\]' | tr -d '[]' | tr '\n' ' '
}

# The unit's own journal lines of one daemon process.
journal_of() {
  journalctl -b -u "$UNIT" -o cat _PID="$1" --no-pager 2>/dev/null
}

# The daemon may not open /dev/mem (a drop-in makes it inaccessible): it
# says so and eyes and sound go on.
mem_denied() {
  local d=/run/systemd/system/$UNIT.d pid i
  mark mem-denied
  mkdir -p "$d"
  printf '%s\n' '[Service]' 'InaccessiblePaths=/dev/mem' >"$d/no-mem.conf"
  systemctl daemon-reload
  systemctl start "$UNIT"
  check "mem-denied-service-starts" wait_active 30
  pid=$(main_pid)
  for i in $(seq 1 20); do
    journal_of "$pid" | grep -qx 'Cannot Access XR device memory !' && break
    sleep 0.5
  done
  if journal_of "$pid" | grep -qx 'Cannot Access XR device memory !'; then
    pass "mem-denied-says-cannot-access"
  else
    fail "mem-denied-says-cannot-access" "$(journal_of "$pid" | head -n 5 | tr '\n' '|')"
  fi
  sleep 1
  eyes mem-denied-shut "$F_SHUT" "$F_SHUT" $(both lid=0)
  eyes mem-denied-open "$F_OPEN" "$F_OPEN" $(both lid=1)
  sound scream-mem-denied "$SCREAM" screamMed.wav
  ctl set sound_id=-1
  check "mem-denied-same-daemon" test "$(main_pid)" = "$pid"
  systemctl stop "$UNIT"
  rm -f "$d/no-mem.conf"
  systemctl daemon-reload
}

# The card comes after the service started, with no saved mixer state, and a
# scream is asked for as soon as the daemon has the card open; several times.
# Each must be heard (the host looks for its tone); the Master switch is
# reported before and after.
late_card() {
  local i n pid
  for i in 1 2 3; do
    systemctl stop "$UNIT"
    rm -f /var/lib/alsa/asound.state
    for n in $(seq 1 20); do
      rmmod snd_hda_intel 2>/dev/null && break
      sleep 0.5
    done
    check "late-card-$i-driver-unloaded" test ! -e /dev/snd/pcmC0D0p
    systemctl start "$UNIT"
    wait_active 30 || fail "late-card-$i-service-starts" "$(systemctl is-active "$UNIT")"
    pid=$(main_pid)
    sleep 1
    mark card-load "$i"
    modprobe snd_hda_intel
    for n in $(seq 1 300); do [ -e /dev/snd/pcmC0D0p ] && break; sleep 0.1; done
    # The daemon looks for its card about once a second: ask as soon as
    # it has the PCM open.
    for n in $(seq 1 150); do
      grep -qv closed /proc/asound/card0/pcm0p/sub0/status 2>/dev/null && break
      sleep 0.1
    done
    say "R late_card_${i}_switch_at_request $(switch_state)"
    sound "late-card-$i" "$SCREAM" screamMed.wav
    say "R late_card_${i}_switch_after $(switch_state)"
    say "R late_card_${i}_alsactl $(journalctl -b -o cat --no-pager 2>/dev/null | grep -c 'alsactl.*exit code')"
    ctl set sound_id=-1
    check "late-card-$i-same-daemon" test "$(main_pid)" = "$pid"
  done
  systemctl stop "$UNIT"
}

# apt as an administrator runs it (no network: the image holds every
# dependency); its output goes to the host.
apt_do() {
  local rc
  DEBIAN_FRONTEND=noninteractive apt-get -y -q --no-install-recommends \
    -o Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confold "$@" >/run/apt.log 2>&1
  rc=$?
  sed 's/^/P /' /run/apt.log >&3
  return $rc
}

# A new control process and block (the package's group may have been made
# anew by the install, with another number).
restart_control() {
  [ -f "$PIDFILE" ] && kill "$(cat "$PIDFILE")" 2>/dev/null
  sleep 0.5
  rm -f /dev/shm/quilloXControlSHM
  quilloctl serve --pidfile "$PIDFILE" >/run/quilloctl-serve.log 2>&1 &
  local i
  for i in $(seq 1 50); do [ -e /dev/shm/quilloXControlSHM ] && break; sleep 0.1; done
  ctl set active=1 sound_on=1 sound_volume=80 sound_id=-1 $(both "${OPEN[@]}")
}

# What an administrator does with the package: install, name the card's
# mixer element in the options file, upgrade to a rebuilt higher version,
# remove, purge. The copy the image was made with is purged first, so the
# install is a first install.
package_life() {
  local old new new_version pid
  old=$(ls "$DEBS"/old/quillo-eyesound_*.deb | head -n1)
  new=$(ls "$DEBS"/new/quillo-eyesound_*.deb | head -n1)
  new_version=$(dpkg-deb -f "$new" Version)
  mark pkg-prepare
  apt_do purge quillo-eyesound || fail "pkg-prepare-purge" "apt-get purge failed"
  say "R pkg_prepare_left $(find /etc/systemd /var/lib/systemd/deb-systemd-helper-enabled -name 'quillo-eyesound*' 2>/dev/null | tr '\n' ' ')"
  # Whatever a package without maintainer scripts left behind goes, so the
  # install below starts from a clean system.
  find /etc/systemd /var/lib/systemd/deb-systemd-helper-enabled -name 'quillo-eyesound*' -exec rm -rf {} + 2>/dev/null
  rm -rf /etc/default/quillo-eyesound /var/lib/quillo-eyesound
  systemctl daemon-reload
  # The administrator's sounds, in place before the install.
  mkdir -p "$WAVES"
  cp -a /usr/local/lib/quillo-board/waves/. "$WAVES/"

  mark pkg-install
  apt_do install "$old" || fail "pkg-install-apt" "apt-get install failed"
  check "pkg-install-enabled" test "$(systemctl is-enabled "$UNIT" 2>/dev/null)" = enabled
  check "pkg-install-started" wait_active 30
  restart_control
  sleep 1
  eyes pkg-install-shut "$F_SHUT" "$F_SHUT" $(both lid=0)
  eyes pkg-install-open "$F_OPEN" "$F_OPEN" $(both lid=1)
  # The package's default mixer element is not on this card: the
  # administrator names it, as the options file explains.
  mark pkg-edit
  sed -i 's|^QUILLO_EYESOUND_OPTS=.*|QUILLO_EYESOUND_OPTS="-eye -snd -wavP/var/lib/quillo-eyesound/QuilloSoundWaves -sndDplughw:0,0 -mixDMaster"|' \
    /etc/default/quillo-eyesound
  cp /etc/default/quillo-eyesound /run/options-edited
  systemctl restart "$UNIT"
  wait_active 30
  sleep 2
  sound pkg-installed "$SCREAM" screamMed.wav
  ctl set sound_id=-1
  sleep 0.5

  pid=$(main_pid)
  mark pkg-upgrade
  apt_do install "$new" || fail "pkg-upgrade-apt" "apt-get install failed"
  check "pkg-upgrade-version" test "$(dpkg-query -W -f='${Version}' quillo-eyesound)" = "$new_version"
  if wait_new_pid "$pid" 30; then
    pass "pkg-upgrade-restarted" "pid $pid -> $(main_pid)"
  else
    fail "pkg-upgrade-restarted" "pid $(main_pid), $(systemctl is-active "$UNIT")"
  fi
  if cmp -s /etc/default/quillo-eyesound /run/options-edited; then
    pass "pkg-upgrade-options-edit-kept"
  else
    fail "pkg-upgrade-options-edit-kept" "$(grep '^QUILLO' /etc/default/quillo-eyesound 2>&1)"
  fi
  say "R pkg_upgrade_conffile_copies $(ls /etc/default/ | grep quillo | tr '\n' ' ')"
  sleep 2
  eyes pkg-upgraded-shut "$F_SHUT" "$F_SHUT" $(both lid=0)
  eyes pkg-upgraded-open "$F_OPEN" "$F_OPEN" $(both lid=1)
  sound pkg-upgraded "$HELP" speech_help.wav
  ctl set sound_id=-1
  sleep 0.5

  mark pkg-remove
  apt_do remove quillo-eyesound || fail "pkg-remove-apt" "apt-get remove failed"
  check "pkg-remove-stopped" sh -c "! systemctl is-active --quiet $UNIT"
  check "pkg-remove-no-daemon" sh -c '! pidof quillo-eyesound >/dev/null'
  check "pkg-remove-keeps-options" test -f /etc/default/quillo-eyesound
  sleep 1

  mark pkg-purge
  apt_do purge quillo-eyesound || fail "pkg-purge-apt" "apt-get purge failed"
  check "pkg-purge-forgotten" sh -c '! dpkg-query -W -f="\${db:Status-Status}" quillo-eyesound 2>/dev/null | grep -qv not-installed'
  local left
  left=$(find /etc/systemd /var/lib/systemd/deb-systemd-helper-enabled /var/lib/systemd/deb-systemd-helper-masked \
    -name 'quillo-eyesound*' 2>/dev/null | tr '\n' ' ')
  check "pkg-purge-no-unit-link" test -z "$left"
  [ -z "$left" ] || say "R pkg_purge_left $left"
  check "pkg-purge-no-options-file" test ! -e /etc/default/quillo-eyesound
  # The administrator's sounds, put there before the install, outlive the
  # purge; the tools, a package of their own, stay installed.
  check "pkg-purge-keeps-administrator-sounds" cmp -s "$WAVES/screamMed.wav" \
    /usr/local/lib/quillo-board/waves/screamMed.wav
  check "pkg-purge-keeps-tools" test -x /usr/bin/quilloctl
  check "pkg-purge-no-daemon" test ! -e /usr/sbin/quillo-eyesound
  say "R pkg_group_after_purge $(getent group quillo || echo gone)"
  mark pkg-end
}

OPEN=(lid=1 param_b=2 param_c=1 param_d=1 param_e=0 param_r=8)
SHUT=(lid=0 param_b=2 param_c=1 param_d=1 param_e=0 param_r=8)
F_OPEN="A1R08B2C1D1E0;"
F_SHUT="A0R08;"
SCREAM=0x10000002
HELP=0x20000001
THANKS=0x20000003
STATE=0x81111300

scenario_main() {
  mark begin main
  check "service-active-at-boot" wait_active 60
  local pid
  pid=$(main_pid)
  say "R daemon_start_us $(systemctl show -p ExecMainStartTimestampMonotonic --value "$UNIT")"
  say "R card_up_s $(cat /run/quillo-board-card-up 2>/dev/null || echo 0)"
  xr_page_after_start
  check "started-by-systemd" test "$(systemctl show -p NRestarts --value "$UNIT")" = 0
  start_control
  ctl set active=1 sound_on=1 sound_volume=60 sound_id=-1
  sleep 1.5

  eyes open "$F_OPEN" "$F_OPEN" $(both "${OPEN[@]}")
  eyes move-b "A1R08B4C1D1E0;" "A1R08B4C1D1E0;" $(both param_b=4)
  eyes move-c "A1R08B4C3D1E0;" "A1R08B4C3D1E0;" $(both param_c=3)
  eyes move-back "$F_OPEN" "$F_OPEN" $(both param_b=2 param_c=1)
  eyes unit1-alone - "A1R08B2C1D3E2;" eye1.param_d=3 eye1.param_e=2
  eyes unit0-alone "A1R08B4C1D1E0;" - eye0.param_b=4
  eyes units-back "$F_OPEN" "$F_OPEN" eye0.param_b=2 eye1.param_d=1 eye1.param_e=0
  eyes blink-shut "$F_SHUT" "$F_SHUT" $(both lid=0)
  eyes blink-open "$F_OPEN" "$F_OPEN" $(both lid=1)

  # Breathing at 60: the daemon plays breathing at 60 % of the request.
  # Breathing keeps sound_ready at 1: nothing to wait for but the sound.
  mark sound inhaling inhaling.wav
  ctl set sound_id=1
  sleep 0.6
  check_mixer breathing Master 36
  sleep 1.2
  mark sound exhaling exhaling.wav
  ctl set sound_id=3
  sleep 1.8
  mark sound gurgling gurgling.wav
  ctl set sound_id=2
  sleep 2.5
  check_mixer gurgling Master 36
  mark volume 100
  ctl set sound_volume=100
  sleep 2
  check_mixer gurgling-at-100 Master 60

  # Marked once the block says so: quilloctl itself is slow to run here.
  ctl set sound_on=0
  mark sound-off
  sleep 3
  mark sound-on
  ctl set sound_on=1
  sleep 2
  ctl set sound_id=-1
  sleep 1.5

  ctl set sound_volume=80
  local bg
  sound scream "$SCREAM" screamMed.wav &
  bg=$!
  sleep 0.8
  check_mixer scream Master 80
  wait $bg
  ctl set sound_volume=50
  sound speech-number "$HELP" speech_help.wav &
  bg=$!
  sleep 0.8
  check_mixer speech Master 50
  wait $bg
  ctl set sound_volume=80
  ctl set sound_id=-1
  sleep 0.5
  sound speech-state "$STATE" leg_pain
  report_memory "$(main_pid)"
  say "R boot $(systemd-analyze time 2>&1 | head -n1 | sed 's/^Startup finished in //')"

  mark sound gurgling-before-stop gurgling.wav
  ctl set sound_id=2
  sleep 1.5
  ctl set active=0
  mark active 0
  sleep 3
  mark active 1
  ctl set active=1
  sleep 2
  ctl set sound_id=-1
  sleep 1
  eyes reopen-shut "$F_SHUT" "$F_SHUT" $(both lid=0)
  eyes reopen-open "$F_OPEN" "$F_OPEN" $(both lid=1)

  mark stall
  quilloctl --inject-faults stall --pidfile "$PIDFILE" >/dev/null
  sleep 3.5
  mark resume
  quilloctl resume --pidfile "$PIDFILE" >/dev/null
  sleep 1.5
  eyes after-stall-shut "$F_SHUT" "$F_SHUT" $(both lid=0)
  eyes after-stall-open "$F_OPEN" "$F_OPEN" $(both lid=1)

  # The eye units talk back: flow-control characters, noise and a reply.
  mark line-noise
  host eye-noise
  eyes noise-move-b "A1R08B3C1D1E0;" "A1R08B3C1D1E0;" $(both param_b=3)
  eyes noise-move-c "A1R08B3C2D1E0;" "A1R08B3C2D1E0;" $(both param_c=2)
  eyes noise-back "$F_OPEN" "$F_OPEN" $(both param_b=2 param_c=1)
  mark line-noise-end
  host eye-release

  # A crash: systemd restarts the daemon, which serves again.
  pid=$(main_pid)
  local before
  before=$(restarts)
  mark segv "$pid"
  kill -SEGV "$pid"
  if wait_new_pid "$pid" 30; then
    pass "segv-restarted-by-systemd" "pid $pid -> $(main_pid), restarts $before -> $(restarts)"
  else
    fail "segv-restarted-by-systemd" "pid $(main_pid), state $(systemctl is-active "$UNIT")"
  fi
  sleep 2
  sound scream-after-segv "$SCREAM" screamMed.wav
  eyes after-segv-shut "$F_SHUT" "$F_SHUT" $(both lid=0)
  eyes after-segv-open "$F_OPEN" "$F_OPEN" $(both lid=1)

  # A hung daemon: the watchdog notices and systemd restarts it.
  if [ "$(systemctl show -p WatchdogUSec --value "$UNIT")" != 0 ] &&
     [ "$(systemctl show -p WatchdogUSec --value "$UNIT")" != infinity ]; then
    pid=$(main_pid)
    mark sigstop "$pid"
    kill -STOP "$pid"
    if wait_new_pid "$pid" 40; then
      pass "watchdog-restarts-stopped-daemon" "pid $pid -> $(main_pid)"
    else
      fail "watchdog-restarts-stopped-daemon" "pid $(main_pid), state $(systemctl is-active "$UNIT")"
    fi
    sleep 2
    sound speech-after-watchdog "$THANKS" speech_thanks.wav
  else
    fail "watchdog-restarts-stopped-daemon" "the unit has no watchdog"
  fi

  mark stop
  systemctl stop "$UNIT"
  sleep 1
  check "service-stopped" test "$(systemctl is-active "$UNIT")" = inactive
  say "R exec_main_status $(systemctl show -p ExecMainStatus --value "$UNIT")"
  check "no-daemon-left" sh -c '! pidof quillo-eyesound >/dev/null'
  mark stopped
  # Left at the last speech, the block would have the next start play it again.
  ctl set sound_id=-1

  mem_denied
  late_card
  package_life
}

# A USB sound card plugged in after the daemon started, then unplugged and
# plugged in again by the host.
scenario_usb() {
  mark begin usb
  check "service-active-at-boot" wait_active 60
  local pid
  pid=$(main_pid)
  xr_page_after_start
  start_control
  ctl set active=1 sound_on=1 sound_volume=80 sound_id=-1
  eyes open "$F_OPEN" "$F_OPEN" $(both "${OPEN[@]}")
  sleep 3
  mark usb-plug
  host usb-plug
  local i
  for i in $(seq 1 30); do [ -e /dev/snd/pcmC0D0p ] && break; sleep 1; done
  check "usb-card-appears" test -e /dev/snd/pcmC0D0p
  say "R usb_mixer $(amixer -c 0 scontrols 2>/dev/null | tr '\n' ' ')"
  sleep 3
  say "R usb_mixer_at_first_request $(mixer_contents)"
  sound late-card "$SCREAM" screamMed.wav &
  local bg=$!
  sleep 0.5
  say "R usb_pcm_while_screaming $(tr -s ' \n' ' ' </proc/asound/card0/pcm0p/sub0/status 2>&1)"
  say "R usb_status_while_screaming $(systemctl show -p StatusText --value "$UNIT")"
  wait $bg
  mark usb-unplug
  host usb-unplug
  for i in $(seq 1 20); do [ -e /dev/snd/pcmC0D0p ] || break; sleep 0.5; done
  check "usb-card-gone" test ! -e /dev/snd/pcmC0D0p
  sleep 1
  # No device: sound_ready reads -1 and a request is not taken, so the
  # control process can tell it was not played.
  check "usb-ready-no-card" wait_ready 10 -1
  mark sound unplugged-request none
  ctl set "sound_id=$HELP"
  sleep 2
  check "usb-request-not-taken" test "$(ready_now)" = -1
  ctl set sound_id=-1
  sleep 1
  mark usb-replug
  host usb-replug
  for i in $(seq 1 30); do [ -e /dev/snd/pcmC0D0p ] && break; sleep 1; done
  check "usb-card-back" test -e /dev/snd/pcmC0D0p
  check "usb-ready-back" wait_ready 15
  sound after-replug "$THANKS" speech_thanks.wav
  check "usb-no-restart" test "$(main_pid)" = "$pid"
  report_memory "$(main_pid)"
  say "R boot $(systemd-analyze time 2>&1 | head -n1 | sed 's/^Startup finished in //')"
  say "R usb_status_at_end $(systemctl show -p StatusText --value "$UNIT")"
  eyes usb-shut "$F_SHUT" "$F_SHUT" $(both lid=0)
  # An orderly stop, so everything the daemon wrote reaches the journal.
  systemctl stop "$UNIT"
}

if [ "$MODE" = usb ]; then scenario_usb; else scenario_main; fi
[ -n "${READY_WATCH:-}" ] && kill "$READY_WATCH" 2>/dev/null
journal
say "END"
exec 3>&-
systemctl poweroff --no-block
