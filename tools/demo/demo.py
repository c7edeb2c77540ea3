#!/usr/bin/python3
"""demo.py - the eye-and-sound daemon on virtual hardware, a scripted scenario.

usage: demo.py BUILD_DIR [--out DIR] [--quick] [--emulator "CMD ARGS"] [--no-plot]

BUILD_DIR is a build tree (its bin/ holds quillo-eyesound, quilloctl,
quillo-demo-rig and quillo-vcard-conf). The daemon runs unchanged inside the
test harness's private mount namespace: its /dev/ttyS1 and /dev/ttyS0 are
pty eye units, its /dev/mem a sparse file, its sound card the virtual card
of the build. quilloctl plays the control process. The host's serial ports
and memory are never opened.

--quick runs a short scenario (used by the test). --emulator runs the
build's programs through an emulator (an i386 build on x86-64).
Exit status 0 when everything happened as scripted, 1 otherwise (the
reasons are printed), 2 when the demo could not start.
"""

import argparse
import mmap
import os
import re
import shlex
import shutil
import signal
import struct
import subprocess
import sys
import threading
import time
import wave

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True
sys.path.insert(0, HERE)
import make_waves  # noqa: E402

BLOCK_PATH = "/dev/shm/quilloXControlSHM"
CARD = "vcard"
ELEMENT = "Headphone"
VOL_MIN, VOL_MAX = 0, 255
RATE = 24000

STATE_ID = 0x81111300       # the scenario state with three speech files
SCREAM_ID = 0x10000002
SPEECH_HELP = make_waves.speech_number_id(1)
SPEECH_THANKS = make_waves.speech_number_id(3)

BUFFERED_NAMES = {sid: name[:-4] for name, sid, _ in make_waves.BUILTIN}
DEFAULT_EYE = {"lid": 0, "param_b": 2, "param_c": 1, "param_d": 1,
               "param_e": 0, "param_r": 8}

FRAME_RE = re.compile(r"A(-?\d+)(?:R(-?\d+))?(?:B(-?\d+)C(-?\d+)D(-?\d+)E(-?\d+))?;$")
ANSI_RE = re.compile(r"\x1b\[[0-9;]*m")


class DemoError(Exception):
    pass


# ------------------------------------------------------------------ view

def sound_label(name):
    """A readable name for what the daemon's start line names."""
    m = re.match(r"Buffered Sound ([0-9A-Fa-f]+)$", name)
    if m:
        sid = int(m.group(1), 16)
        return BUFFERED_NAMES.get(sid, "buffered sound 0x%X" % sid)
    return os.path.basename(name) or "(no file)"


def decode_frame(frame):
    if frame == "\\x1b":
        return "reset byte (ESC)"
    m = FRAME_RE.match(frame)
    if not m:
        return "unreadable frame"
    lid = int(m.group(1))
    if m.group(2) is None:
        return "CLOSE: lids shut"
    text = ("lids SHUT" if lid == 0 else "lids OPEN (A%d)" % lid) + "  R=" + m.group(2)
    if m.group(3) is not None:
        text += "  B=%s C=%s D=%s E=%s" % m.group(3, 4, 5, 6)
    return text


def frame_lid(frame):
    m = FRAME_RE.match(frame)
    return int(m.group(1)) if m else None


class Record:
    """Everything seen during the run, shared by the reader threads and the
    scenario, and the live view that narrates it."""

    def __init__(self, t0, log_path):
        self.t0 = t0
        self.lock = threading.RLock()
        self.changed = threading.Condition(self.lock)
        self.log = open(log_path, "w", buffering=1)
        self.eyes = []          # (t, unit, frame)
        self.out = []           # (t, line)
        self.plays = []         # (t, label, raw name)
        self.dones = []         # (t, respiratory, id, ready)
        self.picks = []         # (t, id, count, picked, wave id)
        self.ready = []         # (t, value)
        self.mixer = []         # (t, value)
        self.pcm = []           # (t, event, frames, detail)
        self.attach = []        # (t, "attach" | "detach")
        self.errors = []        # (t, line)
        self.phases = []        # (t, title)
        self.changes = []       # (t, what): the block changed, as quilloctl returned
        self.rig_end = None
        self.block_taken = None
        self._repeat = [None, None]   # per unit: [frame, count, first t, last t]
        self._attached = False
        self._pending_attach = None
        self._stale_cycles = 0
        self.log_lines = 0

    def rel(self, t):
        return t - self.t0

    def say(self, t, who, text):
        with self.lock:
            print("%7.2f s  %-9s %s" % (self.rel(t), who, text), flush=True)

    def change(self, t, what):
        with self.lock:
            self.changes.append((t, what))

    def phase(self, title):
        with self.lock:
            now = time.monotonic()
            self.flush_repeats()
            self.phases.append((now, title))
            print("\n%7.2f s  ---- %s ----" % (self.rel(now), title), flush=True)

    # eye frames ---------------------------------------------------------

    def add_eye(self, t, unit, frame):
        with self.lock:
            self.eyes.append((t, unit, frame))
            rep = self._repeat[unit]
            if rep and rep[0] == frame and frame == "A0;":
                rep[1] += 1
                rep[3] = t
            else:
                self._flush_repeat(unit)
                self.say(t, "eye %d" % unit, "%-16s %s" % (frame, decode_frame(frame)))
                self._repeat[unit] = [frame, 0, t, t]
            self.changed.notify_all()

    def _flush_repeat(self, unit):
        rep = self._repeat[unit]
        if rep and rep[1] > 0:
            self.say(rep[3], "eye %d" % unit, "%-16s ... sent again %d times up to here (every pass)"
                     % (rep[0], rep[1]))
            rep[1] = 0
            rep[2] = rep[3]

    def flush_repeats(self):
        with self.lock:
            self._flush_repeat(0)
            self._flush_repeat(1)

    # daemon output --------------------------------------------------------

    def add_out(self, t, line, is_err):
        with self.lock:
            self.log.write(line + "\n")
            self.log_lines += 1
            if not is_err:
                self.out.append((t, line))
            self._interpret(t, ANSI_RE.sub("", line), is_err)
            self.changed.notify_all()

    def _interpret(self, t, line, is_err):
        m = re.match(r"Play Sound (.*)$", line)
        if m:
            label = sound_label(m.group(1))
            self.plays.append((t, label, m.group(1)))
            self.say(t, "sound", "START  " + label)
            return
        m = re.match(r"HEY! Done Play +(\d+) Sound (\S+) ready (-?\d+)", line)
        if m:
            sid = int(m.group(2), 16)
            self.dones.append((t, int(m.group(1)), sid, int(m.group(3))))
            label = self.plays[-1][1] if self.plays else "0x%X" % sid
            self.say(t, "sound", "END    %s%s" % (label, "  (breathing mode)" if m.group(1) == "1" else ""))
            return
        m = re.match(r"Pick Sound: sndid (\S+) count (\d+) picked (\d+) waveid (\d+)", line)
        if m:
            pick = (t, int(m.group(1), 16), int(m.group(2)), int(m.group(3)), int(m.group(4)))
            self.picks.append(pick)
            if pick[2] < 2:
                self.say(t, "sound", "ID 0x%08X lists one file" % pick[1])
            else:
                self.say(t, "sound", "picked file %d of %d for ID 0x%08X at random" % (pick[3] + 1, pick[2], pick[1]))
            return
        if "Attaching share memory structure" in line:
            self.attach.append((t, "attach"))
            self._pending_attach = t
            return
        if "Detaching share memory structure" in line:
            self.attach.append((t, "detach"))
            self._on_detach(t)
            return
        if is_err and len(self.errors) < 1000:
            self.errors.append((t, line))
            if len(self.errors) <= 5:
                self.say(t, "daemon", line.split("|")[-1].strip()[:100])
            elif len(self.errors) == 6:
                self.say(t, "daemon", "(more error lines: see the daemon log)")

    def _on_detach(self, t):
        if self._pending_attach is not None and not self._attached:
            self._stale_cycles += 1
            self._pending_attach = None
            return
        self._pending_attach = None
        if self._attached:
            self._attached = False
            self.say(t, "block", "DETACHED: heartbeat stale; eyes closed, sound paused")

    def settle_attach(self, now):
        """An attach not undone within 0.4 s is narrated as attached; the
        quick attach-detach passes on a stale block are only counted."""
        with self.lock:
            t = self._pending_attach
            if t is None or now - t < 0.4:
                return
            self._pending_attach = None
            self._attached = True
            extra = ""
            if self._stale_cycles:
                extra = " (after %d attach-detach passes on the stale block)" % self._stale_cycles
            self._stale_cycles = 0
            self.say(now, "block", "ATTACHED to the control block since %.2f s%s" % (self.rel(t), extra))
            self.changed.notify_all()

    # polled values --------------------------------------------------------

    def add_ready(self, t, value):
        with self.lock:
            old = self.ready[-1][1] if self.ready else None
            self.ready.append((t, value))
            if old is None:
                self.say(t, "ready", "sound_ready is %g" % value)
            else:
                self.say(t, "ready", "sound_ready %g -> %g" % (old, value))
            self.changed.notify_all()

    def add_mixer(self, t, value):
        with self.lock:
            self.mixer.append((t, value))
            pct = 100.0 * (value - VOL_MIN) / (VOL_MAX - VOL_MIN)
            self.say(t, "mixer", "volume %d of %d..%d (%.0f %%)" % (value, VOL_MIN, VOL_MAX, pct))
            self.changed.notify_all()

    def add_pcm(self, t, event, frames, detail):
        with self.lock:
            self.pcm.append((t, event, frames, detail))

    def wait(self, predicate, timeout):
        deadline = time.monotonic() + timeout
        with self.lock:
            while not predicate():
                left = deadline - time.monotonic()
                if left <= 0:
                    return predicate()
                self.changed.wait(min(left, 0.05))
            return True


# ------------------------------------------------------------------ readers

def read_rig(proc, record):
    for raw in proc.stdout:
        line = raw.rstrip("\n")
        kind, _, rest = line.partition(" ")
        if kind == "EYE":
            unit, usec, frame = rest.split(" ", 2)
            record.add_eye(int(usec) / 1e6, int(unit), frame)
        elif kind in ("OUT", "ERR"):
            usec, _, text = rest.partition(" ")
            record.add_out(int(usec) / 1e6, text.encode().decode("unicode_escape", "replace"),
                           kind == "ERR")
        elif kind in ("EXIT", "STOPPED", "FAIL"):
            with record.lock:
                record.rig_end = line
                record.changed.notify_all()
        elif kind == "PID":
            with record.lock:
                record.pid = int(rest)
                record.changed.notify_all()


class Poller(threading.Thread):
    """Follows sound_ready in the block, the card's mixer log and PCM event
    log every 20 ms."""

    def __init__(self, record, out_dir, wall_offset):
        super().__init__(daemon=True)
        self.record = record
        self.mixer_path = os.path.join(out_dir, "card-mixer.log")
        self.event_path = os.path.join(out_dir, "card-events.log")
        self.wall_offset = wall_offset
        self.stop = threading.Event()
        self.block = None
        self.pos = {self.mixer_path: 0, self.event_path: 0}
        self.rest = {self.mixer_path: "", self.event_path: ""}

    def new_lines(self, path):
        try:
            with open(path) as f:
                f.seek(self.pos[path])
                text = f.read()
                self.pos[path] = f.tell()
        except OSError:
            return []
        text = self.rest[path] + text
        lines = text.split("\n")
        self.rest[path] = lines.pop()
        return lines

    def poll_ready(self, now):
        if self.block is None:
            try:
                with open(BLOCK_PATH, "rb") as f:
                    self.block = mmap.mmap(f.fileno(), 76, access=mmap.ACCESS_READ)
                    self.inode = os.fstat(f.fileno()).st_ino
            except (OSError, ValueError):
                return
        try:
            inode = os.stat(BLOCK_PATH).st_ino
        except OSError:
            inode = None
        if inode != self.inode and self.record.block_taken is None:
            # The name is fixed: someone else's control process (a test
            # running beside the demo) removed or replaced the block.
            self.record.block_taken = now
        value = struct.unpack_from("<f", self.block, 68)[0]
        if not self.record.ready or self.record.ready[-1][1] != value:
            self.record.add_ready(now, value)

    def poll_once(self):
        now = time.monotonic()
        self.poll_ready(now)
        for line in self.new_lines(self.mixer_path):
            if line.strip().lstrip("-").isdigit():
                self.record.add_mixer(now, int(line))
        for line in self.new_lines(self.event_path):
            parts = line.split()
            if len(parts) >= 3 and parts[2].isdigit():
                t = float(parts[0]) - self.wall_offset
                self.record.add_pcm(t, parts[1], int(parts[2]), parts[3:])
        self.record.settle_attach(now)

    def run(self):
        while not self.stop.is_set():
            self.poll_once()
            time.sleep(0.02)
        self.poll_once()


# ------------------------------------------------------------------ the run

class Demo:
    def __init__(self, args):
        self.args = args
        self.bin = os.path.join(os.path.abspath(args.build_dir), "bin")
        self.emulator = shlex.split(args.emulator) if args.emulator else []
        self.out = os.path.abspath(args.out or os.path.join(args.build_dir, "demo-output"))
        self.checks = []        # (ok, what, detail)
        self.serve = None
        self.rig = None
        self.reader = None
        self.poller = None
        self.record = None
        self.pidfile = os.path.join(self.out, "quilloctl-serve.pid")

    # programs -----------------------------------------------------------

    def program(self, name):
        return self.emulator + [os.path.join(self.bin, name)]

    def missing_pieces(self):
        missing = []
        for name, what in (("quillo-eyesound", "the daemon (eyesound/driver)"),
                           ("quilloctl", "the control-process peer (tools/quilloctl)"),
                           ("quillo-demo-rig", "the harness runner (tools/demo + tests/harness)"),
                           ("quillo-vcard-conf", "the virtual sound card (tools/vcard)")):
            if not os.access(os.path.join(self.bin, name), os.X_OK):
                missing.append("%s: %s is not built" % (what, os.path.join(self.bin, name)))
        lib = os.path.join(os.path.dirname(self.bin), "lib")
        for kind in ("pcm", "ctl"):
            path = os.path.join(lib, "libasound_module_%s_quillo_vcard.so" % kind)
            if not os.path.exists(path):
                missing.append("the virtual sound card's %s plugin: %s is not built" % (kind, path))
        for tool in ("sox", "espeak-ng"):
            if shutil.which(tool) is None:
                missing.append("the Debian package %s is not installed" % tool)
        return missing

    def ctl(self, *args):
        """Runs quilloctl; returns the moment it was done, when the block
        (or the serving control process) had changed."""
        cmd = self.program("quilloctl") + list(args)
        r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        done = time.monotonic()
        self.record.say(done, "control", " ".join(args))
        if r.returncode != 0:
            raise DemoError("quilloctl %s failed (%d): %s" % (" ".join(args), r.returncode, r.stderr.strip()))
        return done

    def set(self, *fields):
        return self.ctl("set", *fields)

    def set_eyes(self, **values):
        fields = []
        for unit in (0, 1):
            for key, value in values.items():
                fields.append("eye%d.%s=%g" % (unit, key, value))
        self.set(*fields)

    # checks -------------------------------------------------------------

    def check(self, ok, what, detail=""):
        self.checks.append((bool(ok), what, detail))
        if not ok:
            self.record.say(time.monotonic(), "CHECK", "FAILED: %s %s" % (what, detail))
        return ok

    def wait(self, predicate, timeout):
        return self.record.wait(predicate, timeout * self.args.slow)

    def frames_since(self, unit, t):
        return [f for (ft, u, f) in self.record.eyes if u == unit and ft >= t]

    def wait_frame(self, t, frame, what, timeout=3.0):
        ok = self.wait(lambda: all(frame in self.frames_since(u, t) for u in (0, 1)), timeout)
        return self.check(ok, what, "(frame %s on both units)" % frame)

    def plays_since(self, t, label=None):
        return [p for p in self.record.plays if p[0] >= t and (label is None or p[1] == label)]

    def wait_play(self, t, label, count=1, timeout=4.0):
        ok = self.wait(lambda: len(self.plays_since(t, label)) >= count, timeout)
        return self.check(ok, "%s played%s" % (label, " %d times" % count if count > 1 else ""))

    def ready_now(self):
        return self.record.ready[-1][1] if self.record.ready else None

    def wait_ready_cycle(self, t, what, timeout=8.0):
        """sound_ready goes to 0 after t and comes back to 1."""
        def seen(value):
            return any(rt >= t and v == value for rt, v in self.record.ready)
        went = self.wait(lambda: seen(0.0), 3.0)
        back = went and self.wait(lambda: self.ready_now() == 1.0 and
                                  any(rt >= t and v == 0.0 for rt, v in self.record.ready), timeout)
        return self.check(went and back, what + ": sound_ready 0 while it plays, then 1")

    # start and stop -------------------------------------------------------

    def block_in_use(self):
        try:
            with open(BLOCK_PATH, "rb") as f:
                data = f.read(76)
        except OSError:
            return False
        if len(data) < 68:
            return False
        sec, usec = struct.unpack_from("<ii", data, 60)
        return abs(time.time() - (sec + usec / 1e6)) < 3.0

    def prepare(self):
        missing = self.missing_pieces()
        if missing:
            raise DemoError("missing pieces:\n  " + "\n  ".join(missing))
        if self.block_in_use():
            raise DemoError("another control process keeps %s fresh (a test or another demo running?)"
                            % BLOCK_PATH)
        if os.path.isdir(self.out):
            shutil.rmtree(self.out)
        os.makedirs(self.out)
        waves = os.path.join(self.out, "waves")
        make_waves.make_all(waves)
        problems, _ids = make_waves.check_dir(waves)
        if problems:
            raise DemoError("the wave directory is not right: " + "; ".join(problems))
        conf = os.path.join(self.out, "vcard.conf")
        with open(conf, "w") as f:
            subprocess.run([os.path.join(self.bin, "quillo-vcard-conf"), "-e", ELEMENT,
                            "-r", "%d:%d" % (VOL_MIN, VOL_MAX),
                            "-l", os.path.join(self.out, "card-events.log"), CARD,
                            os.path.join(self.out, "card.raw"),
                            os.path.join(self.out, "card-mixer.log")], stdout=f, check=True)
        self.waves = waves
        self.alsa_config = "/usr/share/alsa/alsa.conf:" + conf

    def start_serve(self):
        log = open(os.path.join(self.out, "quilloctl-serve.log"), "w")
        self.serve = subprocess.Popen(self.program("quilloctl") + ["serve", "--pidfile", self.pidfile],
                                      stdout=log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 10
        while not os.path.exists(self.pidfile):
            if self.serve.poll() is not None or time.monotonic() > deadline:
                raise DemoError("quilloctl serve did not start (see quilloctl-serve.log)")
            time.sleep(0.02)

    def daemon_args(self):
        return ["-eye", "-snd", "-wavP" + self.waves, "-sndD" + CARD, "-mixD" + ELEMENT]

    def start_rig(self):
        env = dict(os.environ, ALSA_CONFIG_PATH=self.alsa_config)
        cmd = self.program("quillo-demo-rig") + ["--workdir", self.out, "--"] + self.daemon_args()
        self.rig = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                    text=True, env=env, bufsize=1)
        self.reader = threading.Thread(target=read_rig, args=(self.rig, self.record), daemon=True)
        self.reader.start()
        self.wait(lambda: self.record.rig_end is not None or hasattr(self.record, "pid"), 10)
        if self.record.rig_end is not None:
            raise DemoError("the daemon did not start: " + self.record.rig_end)

    def stop_all(self):
        if self.rig is not None and self.rig.poll() is None:
            try:
                self.rig.stdin.write("stop\n")
                self.rig.stdin.close()
            except OSError:
                pass
            try:
                self.rig.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.rig.kill()
                self.rig.wait()
        if self.reader is not None:
            self.reader.join(timeout=5)
        if self.serve is not None and self.serve.poll() is None:
            self.serve.send_signal(signal.SIGTERM)
            try:
                self.serve.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.serve.kill()
                self.serve.wait()
        if self.serve is not None:
            subprocess.run(self.program("quilloctl") + ["--inject-faults", "remove"], stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
        if self.poller is not None:
            self.poller.stop.set()
            self.poller.join()
        time.sleep(0.1)
        if self.record is not None:
            self.record.flush_repeats()

    # the scenario -------------------------------------------------------

    def pause(self, seconds):
        time.sleep(seconds * self.args.slow)

    def closes_between(self, unit, t0, t1):
        return sum(1 for (t, u, f) in self.record.eyes if u == unit and t0 <= t < t1 and f == "A0;")

    def phase_startup(self, t):
        self.record.phase("Start-up: the daemon resets both eye units and sends the default eye data")
        for unit in (0, 1):
            ok = self.wait(lambda: self.frames_since(unit, t)[:2] == ["\\x1b", "A0R08;"], 5)
            self.check(ok, "eye unit %d: reset byte, then A0R08;" % unit, str(self.frames_since(unit, t)[:2]))
        ok = self.wait(lambda: self.record._attached, 5)
        self.check(ok, "the daemon attached to the control block")
        ok = self.wait(lambda: self.ready_now() == 1.0, 5)
        if not ok:
            self.sound = False
            self.check(False, "sound output", "sound_ready never became 1: the daemon's sound start-up "
                       "failed (see daemon.log)")

    def phase_eyes(self, quick):
        self.record.phase("Eyes open")
        t = time.monotonic()
        self.set_eyes(lid=1)
        self.wait_frame(t, "A1R08B2C1D1E0;", "eyes open")
        self.pause(0.8)
        if not quick:
            self.record.phase("Eyes move")
            for frame, values in (("A1R08B4C1D1E0;", {"param_b": 4}),
                                  ("A1R08B4C3D1E0;", {"param_c": 3}),
                                  ("A1R08B1C2D1E0;", {"param_b": 1, "param_c": 2}),
                                  ("A1R08B2C1D1E0;", {"param_b": 2, "param_c": 1})):
                t = time.monotonic()
                self.set_eyes(**values)
                self.wait_frame(t, frame, "eyes move")
                self.pause(0.5)
            self.record.phase("Each unit on its own: unit 1 changes D and E, unit 0 keeps still")
            t = time.monotonic()
            self.set("eye1.param_d=3", "eye1.param_e=2")
            ok = self.wait(lambda: "A1R08B2C1D3E2;" in self.frames_since(1, t), 3)
            self.pause(0.3)
            self.check(ok and not self.frames_since(0, t), "only unit 1 gets a frame")
            t = time.monotonic()
            self.set("eye1.param_d=1", "eye1.param_e=0")
            self.check(self.wait(lambda: "A1R08B2C1D1E0;" in self.frames_since(1, t), 3), "unit 1 back")
            self.pause(0.5)
        self.record.phase("Eyes blink")
        for _ in range(1 if quick else 2):
            t = time.monotonic()
            self.set_eyes(lid=0)
            self.wait_frame(t, "A0R08;", "blink: lids shut")
            self.pause(0.2)
            t = time.monotonic()
            self.set_eyes(lid=1)
            self.wait_frame(t, "A1R08B2C1D1E0;", "blink: lids open again")
            self.pause(0.6)

    def sound_phase(self, title):
        self.record.phase(title)
        if not self.sound:
            self.record.say(time.monotonic(), "sound", "(no sound output in this run)")
        return self.sound

    def mixer_since(self, t, value):
        return any(mt >= t and abs(v - value) <= 1 for mt, v in self.record.mixer)

    def phase_breathing(self, quick):
        t_phase = time.monotonic()
        if not self.sound_phase("Breathing: inhaling, exhaling, then gurgling, which repeats"):
            return self.set("sound_volume=60", "sound_on=1", "sound_id=2")
        if not quick:
            for sid, label in ((1, "inhaling"), (3, "exhaling")):
                t = time.monotonic()
                self.set("sound_volume=60", "sound_on=1", "sound_id=%d" % sid)
                self.wait_play(t, label)
                done = self.wait(lambda: any(d[0] >= t and d[2] == sid for d in self.record.dones), 4)
                self.check(done, label + " ended")
                self.pause(0.3)
        t = time.monotonic()
        self.set("sound_volume=60", "sound_on=1", "sound_id=2")
        self.wait_play(t, "gurgling", count=1 if quick else 2, timeout=5)
        self.check(self.wait(lambda: self.mixer_since(t_phase, VOL_MIN + (VOL_MAX - VOL_MIN) * 0.36), 1.5),
                   "breathing sounds play at 60 % of the requested volume (mixer at 36 %)")

    def phase_volume(self):
        if not self.sound_phase("Volume change: 60 -> 100 while gurgling plays"):
            return self.set("sound_volume=100")
        t = time.monotonic()
        self.set("sound_volume=100")
        self.check(self.wait(lambda: self.mixer_since(t, VOL_MIN + (VOL_MAX - VOL_MIN) * 0.6), 2),
                   "the mixer follows at once, at 60 % of 100 while gurgling plays")
        self.check(not self.mixer_since(t, VOL_MAX), "breathing never at the full 100 %")

    def frames_written(self, t0, t1):
        return sum(int(p[3][0]) for p in self.record.pcm
                   if p[1] == "write" and t0 <= p[0] < t1 and p[3] and p[3][0].isdigit())

    def phase_sound_off_on(self):
        if not self.sound_phase("Sound off for 2 s, then on again"):
            self.set("sound_on=0")
            self.pause(2)
            return self.set("sound_on=1")
        t = time.monotonic()
        self.set("sound_on=0")
        self.pause(2.0)
        t_on = time.monotonic()
        self.check(not self.plays_since(t + 0.4) and self.frames_written(t + 0.4, t_on) == 0,
                   "sound off: gurgling is cut and held, nothing reaches the card")
        self.set("sound_on=1")
        self.wait_play(t_on, "gurgling", timeout=3)

    def phase_scream(self):
        if not self.sound_phase("Scream: sound_ready goes 0 while it plays, then back to 1"):
            return self.set("sound_id=0x%X" % SCREAM_ID)
        t = time.monotonic()
        self.set("sound_id=0x%X" % SCREAM_ID)
        self.wait_play(t, "screamMed")
        self.wait_ready_cycle(t, "scream")

    def speak(self, sid, label, what):
        t = time.monotonic()
        self.set("sound_id=0x%X" % sid)
        if label:
            self.wait_play(t, label)
        self.wait_ready_cycle(t, what)
        return t

    def phase_speech_number(self):
        if not self.sound_phase("Speech by number: 1 (\"Help me, please.\")"):
            return self.set("sound_id=0x%X" % SPEECH_HELP)
        self.speak(SPEECH_HELP, "speech_help.wav", "speech by number")

    def phase_speech_state(self, times):
        if not self.sound_phase("Speech by scenario state 0x%08X (Amputation, Dizzy, Elevated, InProcess, "
                                "medic near, RightThigh): one of three files, at random" % STATE_ID):
            return self.set("sound_id=0x%X" % STATE_ID)
        chosen = []
        for _ in range(times):
            self.set("sound_id=-1")
            self.pause(0.3)
            t = self.speak(STATE_ID, None, "speech by state")
            picks = [p for p in self.record.picks if p[0] >= t and p[1] == STATE_ID]
            plays = [p[1] for p in self.plays_since(t) if p[1].startswith("leg_pain_")]
            self.check(picks and picks[0][2] == 3, "the state ID lists three files")
            self.check(plays, "one of the three files played")
            chosen += plays[:1]
        self.record.say(time.monotonic(), "sound", "files picked: " + ", ".join(chosen))

    def phase_stop_restart(self, quick):
        if self.sound:
            self.record.phase("Gurgling again, then the scenario stops")
            t = time.monotonic()
            self.set("sound_id=2")
            self.wait_play(t, "gurgling")
        else:
            self.record.phase("The scenario stops")
        self.pause(0.5)
        t = time.monotonic()
        self.record.change(self.set("active=0"), "stop")
        self.pause(1.5 if quick else 2.5)
        t_end = time.monotonic()
        self.record.flush_repeats()
        least = 5 if quick else 10
        for unit in (0, 1):
            n = self.closes_between(unit, t, t_end)
            self.check(n >= least, "stopped: eye unit %d gets the close frame every pass" % unit,
                       "(%d close frames)" % n)
        if self.sound:
            self.check(not self.plays_since(t + 0.4), "stopped: sound paused")
        self.record.phase("The scenario restarts: sound resumes; the eye inputs did not change, "
                          "so the lids stay shut until they do")
        t = time.monotonic()
        self.record.change(self.set("active=1"), "restart")
        if self.sound:
            self.wait_play(t, "gurgling", timeout=3)
        self.pause(0.5)
        # A close frame of the last stopped pass may still arrive after the
        # restart was written; only a command frame would be wrong here.
        sent = [f for u in (0, 1) for f in self.frames_since(u, t) if f != "A0;"]
        self.check(not sent, "restart with unchanged eye inputs sends no eye frame", " ".join(sent))
        self.reopen_eyes()

    def reopen_eyes(self):
        t = time.monotonic()
        self.set_eyes(lid=0)
        self.wait_frame(t, "A0R08;", "the control process drives the lids again")
        self.pause(0.2)
        t = time.monotonic()
        self.set_eyes(lid=1)
        self.wait_frame(t, "A1R08B2C1D1E0;", "eyes open again")

    def phase_stall(self):
        if self.sound:
            # A block that is stale but still there is found and served once
            # on every pass, which resumes a repeating sound each time before
            # the stale test pauses it again: quiet first, so the stall shows
            # the eyes and the attachment.
            self.record.phase("Breathing stops")
            self.set("sound_id=-1")
            self.pause(0.5)
        self.record.phase("The control process stalls for 3 s: after 2 s its heartbeat is stale, "
                          "so the daemon closes the eyes and detaches")
        t = time.monotonic()
        self.record.change(self.ctl("--inject-faults", "stall", "--pidfile", self.pidfile), "stall")
        self.pause(3.0)
        t_back = time.monotonic()
        self.record.flush_repeats()
        detaches = [a for a in self.record.attach if a[1] == "detach" and a[0] >= t]
        self.check(detaches, "stale heartbeat: the daemon detaches")
        first = detaches[0][0] if detaches else t_back
        for unit in (0, 1):
            self.check(self.closes_between(unit, first - 0.3, t_back) > 0,
                       "stale heartbeat: eye unit %d gets the close frame" % unit)
        self.record.phase("The control process is back: the daemon re-attaches")
        t = time.monotonic()
        self.record.change(self.ctl("resume", "--pidfile", self.pidfile), "resume")
        ok = self.wait(lambda: self.record._attached and self.record.attach[-1][1] == "attach"
                       and not any(a[1] == "detach" and a[0] >= t + 0.3 for a in self.record.attach), 4)
        self.check(ok and detaches, "the daemon attaches again and stays attached")
        self.reopen_eyes()

    def phase_end(self):
        if self.sound_phase("Last words, eyes close"):
            self.speak(SPEECH_THANKS, "speech_thanks.wav", "speech by number")
        t = time.monotonic()
        self.set_eyes(lid=0)
        self.wait_frame(t, "A0R08;", "eyes closed at the end")
        self.pause(0.5)

    def check_block_ours(self):
        taken = self.record.block_taken
        self.check(taken is None, "the control block stayed the demo's own",
                   "(at %.2f s another process removed or replaced %s: run the demo alone)"
                   % (self.record.rel(taken or 0), BLOCK_PATH))

    def scenario(self):
        quick = self.args.quick
        t = time.monotonic()
        self.start_rig()
        self.phase_startup(t)
        self.phase_eyes(quick)
        self.phase_breathing(quick)
        self.phase_volume()
        if not quick:
            self.phase_sound_off_on()
        self.phase_scream()
        if not quick:
            self.phase_speech_number()
        self.phase_speech_state(1 if quick else 3)
        self.phase_stop_restart(quick)
        self.phase_stall()
        if not quick:
            self.phase_end()
        self.check_block_ours()
        self.check(self.rig.poll() is None and self.record.rig_end is None,
                   "the daemon ran to the end", self.record.rig_end or "")

    # what the run leaves --------------------------------------------------

    def write_eye_frames(self):
        path = os.path.join(self.out, "eye-frames.txt")
        with open(path, "w") as f:
            f.write("# time (s)  unit  device      frame            meaning\n")
            for t, unit, frame in self.record.eyes:
                f.write("%10.3f  %4d  %-10s  %-16s %s\n" % (self.record.rel(t), unit,
                        ("/dev/ttyS1", "/dev/ttyS0")[unit], frame, decode_frame(frame)))
        return path

    def audio_timeline(self, end):
        """The left channel the card received (the right one is silent by
        design), each write placed at the time it reached the card."""
        import array
        raw = array.array("h")
        path = os.path.join(self.out, "card.raw")
        if os.path.exists(path):
            with open(path, "rb") as f:
                raw.frombytes(f.read())
        if sys.byteorder != "little":
            raw.byteswap()
        left = raw[0::2]
        total = max(int(self.record.rel(end) * RATE), len(left)) + RATE
        out = array.array("h", bytes(2 * total))
        cursor = 0
        writes = [p for p in self.record.pcm if p[1] == "write" and p[3] and p[3][0].isdigit()]
        if not writes:
            out[0:len(left)] = left
            return out
        for t, _event, before, detail in writes:
            count = min(int(detail[0]), len(left) - before)
            if count <= 0:
                continue
            pos = max(int(self.record.rel(t) * RATE), cursor)
            if pos + count > len(out):
                out.extend(bytes(2 * (pos + count - len(out))))
            out[pos:pos + count] = left[before:before + count]
            cursor = pos + count
        return out

    def write_audio(self, samples):
        path = os.path.join(self.out, "audio.wav")
        with wave.open(path, "wb") as w:
            w.setnchannels(1)
            w.setsampwidth(2)
            w.setframerate(RATE)
            w.writeframes(samples.tobytes())
        return path

    def sound_spans(self, end):
        spans = []
        dones = list(self.record.dones)
        for i, (t, label, _raw) in enumerate(self.record.plays):
            nxt = self.record.plays[i + 1][0] if i + 1 < len(self.record.plays) else end
            stop = next((d[0] for d in dones if t <= d[0] <= nxt), nxt)
            spans.append((t, stop, label))
        return spans

    def plot(self, samples, end):
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
        rel = self.record.rel
        t_end = rel(end)
        fig, axes = plt.subplots(5, 1, figsize=(15, 10), sharex=True,
                                 gridspec_kw={"height_ratios": [1.1, 1.1, 1.4, 1.0, 1.0]})
        fig.suptitle("quillo-eyesound on virtual hardware: what the mannequin did", fontsize=14)
        stops = self.shaded_windows(end)
        for ax in axes:
            for (a, b, colour) in stops:
                ax.axvspan(a, b, color=colour, alpha=0.18, lw=0)
            ax.grid(True, axis="x", alpha=0.3)
        for unit, ax in zip((0, 1), axes[:2]):
            xs, ys = [0.0], [0]
            closes = []
            for t, u, frame in self.record.eyes:
                lid = frame_lid(frame)
                if u != unit or lid is None:
                    continue
                if frame == "A0;":
                    closes.append(rel(t))
                xs.append(rel(t))
                ys.append(lid)
            xs.append(t_end)
            ys.append(ys[-1])
            ax.step(xs, ys, where="post", color=("tab:blue", "tab:purple")[unit], lw=2)
            ax.plot(closes, [0] * len(closes), "|", color="black", ms=8, label="close frame A0;")
            ax.set_ylabel("eye %d lid\n(%s)" % (unit, ("/dev/ttyS1", "/dev/ttyS0")[unit]))
            ax.set_yticks([0, 1])
            ax.set_yticklabels(["shut", "open"])
            ax.set_ylim(-0.3, max(1.3, max(ys) + 0.3))
            if closes:
                ax.legend(loc="upper right", fontsize=8)
        ax = axes[2]
        rows = {"breathing": 2, "scream": 1, "speech": 0}
        colours = {"inhaling": "tab:green", "exhaling": "tab:olive", "gurgling": "tab:cyan"}
        for a, b, label in self.sound_spans(end):
            kind = ("breathing" if label in colours else "scream" if label.startswith("scream") else "speech")
            ax.broken_barh([(rel(a), max(rel(b) - rel(a), 0.05))], (rows[kind] - 0.35, 0.7),
                           color=colours.get(label, "tab:red" if kind == "scream" else "tab:orange"))
            if kind != "breathing" or label != "gurgling" or not any(
                    s[2] == "gurgling" and 0 < a - s[0] < 1.5 for s in self.sound_spans(end) if s[0] < a):
                ax.text(rel(a), rows[kind] + 0.42, label.replace(".wav", ""), fontsize=7)
        ax.set_yticks(list(rows.values()))
        ax.set_yticklabels(list(rows.keys()))
        ax.set_ylim(-0.6, 2.9)
        ax.set_ylabel("sounds played")
        ax = axes[3]
        step = RATE // 20
        env_x, env_y = [], []
        for i in range(0, len(samples), step):
            chunk = samples[i:i + step]
            env_x.append(i / RATE)
            env_y.append(max((abs(v) for v in chunk), default=0) / 32768.0)
        ax.fill_between(env_x, env_y, color="tab:gray")
        ax.set_ylabel("audio at\nthe card")
        ax.set_ylim(0, 1)
        ax = axes[4]
        xs = [rel(t) for t, _v in self.record.ready] + [t_end]
        ys = [v for _t, v in self.record.ready]
        if ys:
            ax.step(xs, ys + ys[-1:], where="post", color="tab:red", lw=2, label="sound_ready")
        ax.set_ylim(-0.2, 1.2)
        ax.set_yticks([0, 1])
        ax.set_ylabel("sound_ready")
        vol = ax.twinx()
        mx = [rel(t) for t, _v in self.record.mixer] + [t_end]
        my = [100.0 * (v - VOL_MIN) / (VOL_MAX - VOL_MIN) for _t, v in self.record.mixer]
        if my:
            vol.step(mx, my + my[-1:], where="post", color="tab:brown", lw=1.2, ls="--", label="mixer volume %")
        vol.set_ylim(-10, 110)
        vol.set_ylabel("mixer %")
        if ys:
            ax.legend(loc="upper left", fontsize=8)
        if my:
            vol.legend(loc="upper right", fontsize=8)
        ax.set_xlabel("seconds since the daemon started")
        ax.set_xlim(0, t_end)
        top = axes[0]
        for n, (t, _title) in enumerate(self.record.phases, 1):
            for a in axes:
                a.axvline(rel(t), color="black", lw=0.5, alpha=0.4)
            top.text(rel(t) + 0.1, 1.05, str(n), transform=top.get_xaxis_transform(), fontsize=9,
                     fontweight="bold")
        legend = "   ".join("%d %s" % (n, short_title(title)) for n, (_t, title) in enumerate(self.record.phases, 1))
        fig.text(0.01, 0.005, fill_lines(legend + "   (grey: scenario stopped, red: control process stalled,"
                                         " its heartbeat stale after 2 s)", 190),
                 fontsize=8, va="bottom")
        fig.tight_layout(rect=(0, 0.05, 1, 0.97))
        path = os.path.join(self.out, "timeline.png")
        fig.savefig(path, dpi=100)
        plt.close(fig)
        return path

    def shaded_windows(self, end):
        """Grey from the moment `active` became 0 to the moment it became 1
        again, red from the stall of the control process to its resumption:
        drawn from the changes themselves, not from the phases' titles, which
        come earlier."""
        rel = self.record.rel
        windows = []
        starts = {}
        pairs = {"restart": ("stop", "gray"), "resume": ("stall", "red")}
        for t, what in self.record.changes:
            if what in ("stop", "stall"):
                starts[what] = t
            elif what in pairs and pairs[what][0] in starts:
                opened, colour = pairs[what]
                windows.append((rel(starts.pop(opened)), rel(t), colour))
        for opened, t in starts.items():
            windows.append((rel(t), rel(end), "gray" if opened == "stop" else "red"))
        return windows

    def summary(self, end, files):
        r = self.record
        lines = ["", "==== Summary (%.1f s) ====" % r.rel(end)]
        for unit in (0, 1):
            frames = [f for (_t, u, f) in r.eyes if u == unit]
            lines.append("eye unit %d (%s): %d frames, %d of them close frames"
                         % (unit, ("/dev/ttyS1", "/dev/ttyS0")[unit], len(frames), frames.count("A0;")))
        counts = {}
        for _t, label, _raw in r.plays:
            counts[label] = counts.get(label, 0) + 1
        lines.append("sounds played: " + (", ".join("%s x%d" % kv for kv in counts.items()) or "none"))
        picks = ["%d of %d" % (p[3] + 1, p[2]) for p in r.picks]
        if picks:
            lines.append("random picks: " + ", ".join(picks))
        lines.append("sound_ready changes: %d; mixer values set: %s"
                     % (max(len(r.ready) - 1, 0), " ".join(str(v) for _t, v in r.mixer) or "none"))
        lines.append("control block: %d attaches, %d detaches"
                     % (sum(1 for a in r.attach if a[1] == "attach"), sum(1 for a in r.attach if a[1] == "detach")))
        passed = sum(1 for c in self.checks if c[0])
        lines.append("checks: %d of %d passed" % (passed, len(self.checks)))
        for ok, what, detail in self.checks:
            if not ok:
                lines.append("  FAILED: %s %s" % (what, detail))
        lines.append("output directory: " + self.out)
        for what, path in files:
            lines.append("  %-28s %s" % (what, os.path.basename(path)))
        text = "\n".join(lines) + "\n"
        print(text, end="")
        with open(os.path.join(self.out, "summary.txt"), "w") as f:
            f.write(text)

    def finish(self):
        end = time.monotonic()
        self.record.log.close()
        files = [("daemon log:", os.path.join(self.out, "daemon.log")),
                 ("eye frames with times:", self.write_eye_frames())]
        samples = self.audio_timeline(end)
        files.append(("audio the card received:", self.write_audio(samples)))
        if not self.args.no_plot:
            try:
                files.append(("timeline picture:", self.plot(samples, end)))
            except ImportError as e:
                self.check(False, "timeline picture", "(matplotlib missing: %s)" % e)
        files.append(("the sound card's own logs:", os.path.join(self.out, "card-events.log")))
        self.summary(end, files)
        return all(c[0] for c in self.checks) and self.checks

    def run(self):
        self.sound = True
        self.prepare()
        t0 = time.monotonic()
        wall_offset = time.time() - time.monotonic()
        self.record = Record(t0, os.path.join(self.out, "daemon.log"))
        print("Demo output directory: %s" % self.out)
        print("Daemon log: %s" % os.path.join(self.out, "daemon.log"))
        print("Daemon command line: quillo-eyesound %s" % " ".join(self.daemon_args()))
        print("(eye unit 0 is /dev/ttyS1, unit 1 /dev/ttyS0, both ptys in the daemon's own namespace)")
        self.poller = Poller(self.record, self.out, wall_offset)
        try:
            self.start_serve()
            self.poller.start()
            self.set("active=1", "sound_id=-1", "sound_volume=60", "sound_on=1",
                     *["eye%d.%s=%g" % (u, k, v) for u in (0, 1) for k, v in DEFAULT_EYE.items()])
            self.scenario()
        except DemoError as e:
            self.check(False, "the scenario ran", str(e))
            if self.record.block_taken is not None:
                self.check_block_ours()
        finally:
            self.stop_all()
        return self.finish()


def short_title(title):
    return title.split(":")[0].split(" (")[0]


def fill_lines(text, width):
    words, lines, line = text.split("   "), [], ""
    for w in words:
        if line and len(line) + len(w) + 3 > width:
            lines.append(line)
            line = ""
        line = (line + "   " + w) if line else w
    return "\n".join(lines + [line])


def main():
    parser = argparse.ArgumentParser(description="the daemon on virtual hardware, a scripted scenario")
    parser.add_argument("build_dir")
    parser.add_argument("--out", help="output directory (default BUILD_DIR/demo-output), emptied first")
    parser.add_argument("--quick", action="store_true", help="a short scenario, for the test")
    parser.add_argument("--emulator", default="", help="prefix for the build's programs, e.g. 'qemu-i386 -L /'")
    parser.add_argument("--slow", type=float, default=1.0, help="stretch every wait by this factor")
    parser.add_argument("--no-plot", action="store_true", help="skip the PNG")
    args = parser.parse_args()
    if os.geteuid() != 0:
        print("demo: the virtual hardware needs root (a private mount namespace)", file=sys.stderr)
        return 2
    demo = Demo(args)
    signal.signal(signal.SIGTERM, lambda *_: (_ for _ in ()).throw(KeyboardInterrupt()))
    try:
        ok = demo.run()
    except DemoError as e:
        print("demo: cannot start: %s" % e, file=sys.stderr)
        return 2
    except KeyboardInterrupt:
        demo.stop_all()
        print("demo: interrupted", file=sys.stderr)
        return 1
    if ok:
        print("The run went as scripted.")
        return 0
    print("The run did NOT go as scripted (see FAILED above).", file=sys.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(main())
