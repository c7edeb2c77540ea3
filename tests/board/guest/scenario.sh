#!/bin/bash
# The board test's scenario, run inside the virtual machine by
# quillo-board-scenario.service once the installed daemon's service is up.
# quilloctl plays the control process. Everything the host needs goes to
# /dev/ttyS3 as lines:
#   M <uptime> <event> [args]   a step, time-stamped again by the host
#   C PASS|FAIL <check> [detail] a check made here in the guest
#   H <request>                 the host is asked to act; it answers "ACK <request>"
#   J <line>                    the daemon's journal, at the end
#   END                         the scenario is over
# The eye frames and the audio are checked on the host against the markers.
set -u
PATH=/usr/sbin:/usr/bin:/sbin:/bin
UNIT=quillo-eyesound.service
PIDFILE=/run/quilloctl-serve.pid
MODE=main
grep -q 'quillo.board=usb' /proc/cmdline && MODE=usb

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

# sound_ready straight from the block (offset 68, a float), watched by one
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
          my $v = unpack("f<", $b) == 0 ? 0 : 1;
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

# Waits until sound_ready is 1, at most LIMIT whole seconds.
wait_ready() {
  local limit=$1 end
  end=$(( $(date +%s%N) / 1000000 + limit * 1000 ))
  while [ $(( $(date +%s%N) / 1000000 )) -lt "$end" ]; do
    [ "$(ready_now)" = 1 ] && return 0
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
  quilloctl stall --pidfile "$PIDFILE" >/dev/null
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
}

# A USB sound card plugged in after the daemon started, then unplugged and
# plugged in again by the host.
scenario_usb() {
  mark begin usb
  check "service-active-at-boot" wait_active 60
  local pid
  pid=$(main_pid)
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
  # No device: a request is answered without sound, sound_ready returns.
  sound unplugged-request "$HELP" none
  ctl set sound_id=-1
  sleep 1
  mark usb-replug
  host usb-replug
  for i in $(seq 1 30); do [ -e /dev/snd/pcmC0D0p ] && break; sleep 1; done
  check "usb-card-back" test -e /dev/snd/pcmC0D0p
  sleep 4
  sound after-replug "$THANKS" speech_thanks.wav
  check "usb-no-restart" test "$(main_pid)" = "$pid"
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
