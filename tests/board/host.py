#!/usr/bin/python3
"""host.py - boots the board image in QEMU and checks what the board did.

usage: host.py --disk IMG --kernel VMLINUZ --initrd INITRD --out DIR
               [--mode main|usb] [--arch i386|x86_64] [--timeout SECONDS]

--arch picks the emulator for the kernel given: qemu-system-i386 for the
board's own 32-bit kernel, qemu-system-x86_64 for the 64-bit one.
The guest has 3400 MB, so its RAM covers the audio switch's page at
0xCFCFF000, and the kernel command line reserves that page (memmap=), so
/dev/mem lets the daemon map it. QEMU starts stopped: the page is saved
through the monitor before the guest runs and again when the scenario
asks ("H xr-page"), so the host sees every byte the daemon wrote there.

The guest's ttyS1 and ttyS0 are the two eye units: QEMU connects them to
unix sockets this script listens on and reads, time-stamping every byte.
ttyS2 is the guest's console (a file), ttyS3 carries the scenario's own
lines (see guest/scenario.sh) both ways. The sound card's output goes to a
WAV file whose growth is polled, so each stretch of audio gets the host
time it was played at. Everything is checked after the machine has shut
down; the results go to DIR (results.json, frames, audio, journal, console).
QEMU is always ended, whatever happens.
"""

import argparse
import json
import os
import re
import signal
import socket
import struct
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True
sys.path.insert(0, HERE)
import make_tones  # noqa: E402

WAV_RATE = 44100
UNIT_DEVICE = ("/dev/ttyS1", "/dev/ttyS0")
FRAME_RE = re.compile(rb"A(-?\d+)(?:R(-?\d+))?(?:B(-?\d+)C(-?\d+)D(-?\d+)E(-?\d+))?;")
ESC = b"\x1b"
XON, XOFF = b"\x11", b"\x13"
# What the host sends an eye unit's line while it is checked: flow control,
# line noise, and a unit answering.
LINE_NOISE = XOFF + b"\x00\xff\x7f#~\x1a" + b"ok\r"
# The audio switch's page, backed by guest RAM and reserved by the kernel.
XR_PAGE = 0xCFCFF000
XR_PAGE_SIZE = 4096
GUEST_MB = 3400


class Run:
    def __init__(self, args):
        self.args = args
        self.out = os.path.abspath(args.out)
        os.makedirs(self.out, exist_ok=True)
        self.sock_dir = os.path.join(self.out, "sockets")
        os.makedirs(self.sock_dir, exist_ok=True)
        self.lock = threading.Lock()
        self.t0 = None
        self.eye_bytes = ([], [])      # per unit: (t, bytes)
        self.lines = []                # (t, text) from ttyS3
        self.audio_growth = []         # (t, bytes of samples taken so far)
        self.results_conn = None
        self.eye_conns = [None, None]
        self.ended = threading.Event()
        self.aborted = threading.Event()
        self.qemu = None
        # QEMU's own file, and the samples taken from it: a USB card plugged
        # in again makes QEMU start its file anew, so the file is followed
        # as it grows and every new start is appended to audio.pcm.
        self.audio_path = os.path.join(self.out, "qemu-audio.wav")
        self.pcm_path = os.path.join(self.out, "audio.pcm")
        self.host_actions = []         # (t, action)

    # ------------------------------------------------------------ machine

    def listen(self, name):
        path = os.path.join(self.sock_dir, name)
        if os.path.exists(path):
            os.unlink(path)
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.bind(path)
        s.listen(1)
        s.settimeout(30)
        return s, path

    def qemu_command(self, eye_paths, results_path, monitor_path):
        a = self.args
        mode = a.mode
        # No shell between here and QEMU: the '$' of memmap= reaches the
        # kernel as it is (the guest reports /proc/cmdline and /proc/iomem).
        cmdline = ("root=/dev/vda rw console=ttyS2 quiet loglevel=4 systemd.show_status=0 "
                   "8250.nr_uarts=4 memmap=4K$0x%x quillo.board=%s" % (XR_PAGE, mode))
        cmd = ["qemu-system-" + a.arch, "-machine", "pc", "-cpu", "max", "-m", str(GUEST_MB), "-smp", "1",
               "-S",
               "-nodefaults", "-no-user-config", "-display", "none", "-vga", "none",
               "-nic", "none", "-no-reboot", "-snapshot",
               "-kernel", a.kernel, "-initrd", a.initrd, "-append", cmdline,
               "-drive", "file=%s,format=raw,if=virtio" % a.disk,
               # ttyS0 is eye unit 1, ttyS1 eye unit 0.
               "-chardev", "socket,id=eye1,path=%s" % eye_paths[1], "-serial", "chardev:eye1",
               "-chardev", "socket,id=eye0,path=%s" % eye_paths[0], "-serial", "chardev:eye0",
               "-chardev", "file,id=console,path=%s" % os.path.join(self.out, "console.log"),
               "-serial", "chardev:console",
               "-chardev", "socket,id=results,path=%s" % results_path, "-serial", "chardev:results",
               "-chardev", "socket,id=mon,path=%s,server=on,wait=off" % monitor_path,
               "-mon", "chardev=mon,mode=readline",
               "-audiodev", "wav,id=snd0,path=%s" % self.audio_path]
        if mode != "usb":
            cmd += ["-device", "intel-hda", "-device", "hda-output,audiodev=snd0"]
        else:
            cmd += ["-device", "qemu-xhci,id=xhci"]
        return cmd

    def monitor(self, command, timeout=20):
        """One monitor command; returns what it printed. The monitor echoes
        the line character by character, slowly on a busy emulated
        machine, and drops what it has not read yet when the connection
        closes: so the answer is awaited, up to the next prompt after the
        command's own line."""
        path = os.path.join(self.sock_dir, "monitor")
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.settimeout(1)
        s.connect(path)
        deadline = time.monotonic() + timeout
        try:
            self.read_until_prompt(s, b"", deadline)
            s.sendall(command.encode() + b"\n")
            text = self.read_until_prompt(s, b"\r\n", deadline)
            answer = text.split(b"\r\n", 1)[-1].rsplit(b"(qemu)", 1)[0].decode(errors="replace")
            with open(os.path.join(self.out, "monitor.log"), "a") as f:
                f.write("%.3f %s\n%s" % (time.monotonic() - (self.t0 or 0), command, answer))
            return answer
        finally:
            s.close()

    @staticmethod
    def read_until_prompt(s, after, deadline):
        buf = b""
        while time.monotonic() < deadline:
            try:
                data = s.recv(4096)
            except socket.timeout:
                continue
            if not data:
                break
            buf += data
            if buf.endswith(b"(qemu) ") and after in buf:
                break
        return buf

    def save_xr_page(self, name):
        """The audio switch's page as the guest has it now: a binary copy
        (pmemsave) and the monitor's view of the two bytes the daemon
        writes, both in OUT."""
        path = os.path.join(self.out, "xr-page-%s.bin" % name)
        if os.path.exists(path):
            os.unlink(path)
        # Quoted: a bare path would be read as a division of the size.
        self.monitor("pmemsave 0x%x %d \"%s\"" % (XR_PAGE, XR_PAGE_SIZE, path))
        view = self.monitor("xp /4xb 0x%x" % (XR_PAGE + 0x890))
        with open(os.path.join(self.out, "xr-page-%s.txt" % name), "w") as f:
            f.write(view)

    def start_guest(self):
        """QEMU was started stopped (-S): the page before anything ran in
        the guest, then the guest is let go."""
        path = os.path.join(self.sock_dir, "monitor")
        deadline = time.monotonic() + 30
        while not os.path.exists(path) and time.monotonic() < deadline and self.qemu.poll() is None:
            time.sleep(0.05)
        self.save_xr_page("before")
        self.monitor("cont")

    def read_eye(self, unit, server):
        try:
            conn, _ = server.accept()
        except socket.timeout:
            return
        self.eye_conns[unit] = conn
        while True:
            try:
                data = conn.recv(4096)
            except OSError:
                break
            if not data:
                break
            with self.lock:
                self.eye_bytes[unit].append((time.monotonic(), data))

    def read_results(self, server):
        try:
            conn, _ = server.accept()
        except socket.timeout:
            return
        self.results_conn = conn
        buf = b""
        log = open(os.path.join(self.out, "scenario.log"), "w", buffering=1)
        while True:
            try:
                data = conn.recv(4096)
            except OSError:
                break
            if not data:
                break
            buf += data
            while b"\n" in buf:
                raw, buf = buf.split(b"\n", 1)
                text = raw.decode(errors="replace").rstrip("\r")
                t = time.monotonic()
                with self.lock:
                    self.lines.append((t, text))
                if not text.startswith("J "):
                    log.write("%9.3f %s\n" % (t - self.t0, text))
                    if not self.args.quiet:
                        print("  %7.2f  %s" % (t - self.t0, text), flush=True)
                if text.startswith("H "):
                    threading.Thread(target=self.host_request, args=(text[2:],), daemon=True).start()
                elif text == "END":
                    self.ended.set()
        log.close()

    def host_request(self, what):
        t = time.monotonic()
        if what == "eye-noise":
            for conn in self.eye_conns:
                if conn:
                    conn.sendall(LINE_NOISE)
        elif what == "eye-release":
            # Whatever the line did with the XOFF, an XON lets it go on.
            for conn in self.eye_conns:
                if conn:
                    conn.sendall(XON)
        elif what in ("usb-plug", "usb-replug"):
            self.monitor("device_add usb-audio,id=usbsnd,audiodev=snd0,bus=xhci.0")
        elif what == "usb-unplug":
            self.monitor("device_del usbsnd")
            time.sleep(1.0)
        elif what.startswith("xr-page "):
            self.save_xr_page(what.split()[1])
        with self.lock:
            self.host_actions.append((t, what))
        if self.results_conn:
            self.results_conn.sendall(("ACK %s\n" % what).encode())

    def poll_audio(self):
        offset = 0          # how far QEMU's file has been read
        taken = 0
        with open(self.pcm_path, "wb") as pcm:
            while not self.aborted.is_set() and self.qemu and self.qemu.poll() is None:
                offset, taken = self.take_audio(pcm, offset, taken)
                time.sleep(0.02)
            self.take_audio(pcm, offset, taken)

    def take_audio(self, pcm, offset, taken):
        try:
            size = os.stat(self.audio_path).st_size
        except OSError:
            return offset, taken
        if size < offset:
            offset = 0      # a new file: its header comes first again
        start = max(offset, 44)
        if size - start >= 4:
            end = size - (size - start) % 4
            with open(self.audio_path, "rb") as f:
                f.seek(start)
                data = f.read(end - start)
            pcm.write(data)
            pcm.flush()
            taken += len(data)
            offset = start + len(data)
            with self.lock:
                self.audio_growth.append((time.monotonic(), taken))
        return offset, taken

    def boot(self):
        servers = [self.listen("eye0"), self.listen("eye1")]
        results_server, results_path = self.listen("results")
        monitor_path = os.path.join(self.sock_dir, "monitor")
        if os.path.exists(self.audio_path):
            os.unlink(self.audio_path)
        cmd = self.qemu_command([servers[0][1], servers[1][1]], results_path, monitor_path)
        with open(os.path.join(self.out, "qemu-command.txt"), "w") as f:
            f.write(" ".join(cmd) + "\n")
        threads = [threading.Thread(target=self.read_eye, args=(u, servers[u][0]), daemon=True)
                   for u in (0, 1)]
        threads.append(threading.Thread(target=self.read_results, args=(results_server,), daemon=True))
        for th in threads:
            th.start()
        self.t0 = time.monotonic()
        stderr = open(os.path.join(self.out, "qemu.log"), "w")
        self.qemu = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=stderr, stderr=stderr,
                                     start_new_session=True)
        self.start_guest()
        poller = threading.Thread(target=self.poll_audio, daemon=True)
        poller.start()
        deadline = self.t0 + self.args.timeout
        while (time.monotonic() < deadline and not self.ended.is_set() and not self.aborted.is_set()
               and self.qemu.poll() is None):
            time.sleep(0.2)
        self.t_end = time.monotonic()
        # The guest powers off after END; give it time, then make sure.
        try:
            self.qemu.wait(timeout=60 if self.ended.is_set() and not self.aborted.is_set() else 1)
        except subprocess.TimeoutExpired:
            pass
        self.stop_qemu()
        for th in threads:
            th.join(timeout=2)
        for s, path in servers + [(results_server, results_path)]:
            s.close()
            if os.path.exists(path):
                os.unlink(path)
        return self.ended.is_set()

    def stop_qemu(self):
        if not self.qemu or self.qemu.poll() is not None:
            return
        try:
            self.monitor("quit")
            self.qemu.wait(timeout=10)
        except (OSError, subprocess.TimeoutExpired):
            pass
        if self.qemu.poll() is None:
            os.killpg(self.qemu.pid, signal.SIGKILL)
            self.qemu.wait()


def frames_of(chunks):
    """Splits one unit's byte stream into frames: (t, frame bytes, whole).
    A frame is the reset byte alone or the text up to ';'; anything else is
    kept as a broken piece."""
    out = []
    buf = b""
    t_first = None
    for t, data in chunks:
        for byte in data:
            b = bytes([byte])
            if t_first is None:
                t_first = t
            if b == ESC and not buf:
                out.append((t, ESC, True))
                t_first = None
                continue
            buf += b
            if b == b";":
                out.append((t_first, buf, FRAME_RE.fullmatch(buf) is not None))
                buf = b""
                t_first = None
    if buf:
        out.append((t_first, buf, False))
    return out


def frame_text(frame):
    return "\\x1b" if frame == ESC else frame.decode("latin-1").encode("unicode_escape").decode()


# ------------------------------------------------------------------ audio

def read_pcm(path):
    """Left and right channels of the samples taken (16-bit stereo)."""
    import numpy as np
    with open(path, "rb") as f:
        body = f.read()
    body = body[:len(body) - len(body) % 4]
    return np.frombuffer(body, dtype="<i2").reshape(-1, 2)


def write_wav(path, pcm):
    import wave
    with wave.open(path, "wb") as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(WAV_RATE)
        w.writeframes(pcm.tobytes())


def sample_times(growth, count):
    """Host time of each audio frame from the growth log."""
    import numpy as np
    times = np.full(count, np.nan)
    prev_frames = 0
    for t, size in growth:
        frames = size // 4
        frames = min(frames, count)
        if frames > prev_frames:
            times[prev_frames:frames] = t
            prev_frames = frames
    return times


def tone_segments(pcm, times, window=0.05):
    """(host start, host end, tone name, level) for each run of windows whose
    strongest component is one of the test tones."""
    import numpy as np
    table = {name: freq for name, (freq, _s) in make_tones.TONES.items()}
    n = int(WAV_RATE * window)
    segments = []
    mono = pcm.astype(np.float64).mean(axis=1)
    freqs = np.fft.rfftfreq(n, 1.0 / WAV_RATE)
    hann = np.hanning(n)
    current = None
    for start in range(0, len(mono) - n + 1, n):
        chunk = mono[start:start + n]
        peak = float(np.abs(chunk).max())
        name = None
        if peak >= 30:
            spectrum = np.abs(np.fft.rfft(chunk * hann))
            f = freqs[int(spectrum.argmax())]
            best = min(table.items(), key=lambda kv: abs(kv[1] - f))
            if abs(best[1] - f) <= 60:
                name = best[0]
        t = times[start]
        t_stop = times[start + n - 1]
        if t_stop - t > window + 0.3:
            # The stream stopped inside this window: it belongs to no run.
            if current:
                segments.append(tuple(current[:4]))
                current = None
            continue
        # One run of a tone: the same tone in windows that follow each other
        # in the file and in time (the file does not grow while the guest's
        # stream is stopped).
        if current and name == current[2] and start == current[4] + n and t - current[1] < 0.3:
            current[1] = t_stop
            current[3] = max(current[3], peak)
            current[4] = start
            continue
        if current:
            segments.append(tuple(current[:4]))
            current = None
        if name:
            current = [t, t_stop, name, peak, start]
    if current:
        segments.append(tuple(current[:4]))
    return segments


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--disk", required=True)
    p.add_argument("--kernel", required=True)
    p.add_argument("--initrd", required=True)
    p.add_argument("--out", required=True)
    p.add_argument("--mode", choices=("main", "usb"), default="main")
    p.add_argument("--arch", choices=("i386", "x86_64"), default="i386")
    p.add_argument("--timeout", type=float, default=1800)
    p.add_argument("--quiet", action="store_true")
    args = p.parse_args()
    run = Run(args)
    # A runner that is stopped still ends its QEMU and keeps what it saw.
    signal.signal(signal.SIGTERM, lambda *_: run.aborted.set())
    signal.signal(signal.SIGINT, lambda *_: run.aborted.set())
    try:
        finished = run.boot()
    finally:
        run.stop_qemu()
    record = {
        "mode": args.mode,
        "arch": args.arch,
        "finished": finished,
        "t0": run.t0,
        "t_end": run.t_end,
        "qemu_exit": run.qemu.returncode,
        "lines": run.lines,
        "host_actions": run.host_actions,
        "audio_growth": run.audio_growth,
        "eyes": [[(t, data.hex()) for t, data in run.eye_bytes[u]] for u in (0, 1)],
    }
    with open(os.path.join(run.out, "record.json"), "w") as f:
        json.dump(record, f)
    return 0 if finished else 1


if __name__ == "__main__":
    sys.exit(main())
