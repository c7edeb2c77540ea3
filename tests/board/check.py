#!/usr/bin/python3
"""check.py - the host's checks on what the board did, and the report.

usage: check.py OUT_DIR [OUT_DIR ...] [--report FILE] [--no-plot]

Each OUT_DIR is one boot recorded by host.py (record.json, audio.pcm,
console.log). Writes into each: eye-frames.txt, journal.txt, tones.txt,
checks.txt and (main boot) timeline.png; then one report over all boots.
Checks listed in PENDING fail without failing the run while the change they
wait for is not in the daemon yet; the report says so plainly, and says when
one of them passes. Exit status 0 when every other check passed.
"""

import argparse
import json
import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True
sys.path.insert(0, HERE)
import host  # noqa: E402

# Checks that wait for daemon changes still under way: check name prefix ->
# what they wait for. Take an entry out once its change has landed; none is
# waiting now.
PENDING = {}
XR_REG = 0x890
# The audio switch: the two bytes the daemon writes, and nothing else.
XR_WRITES = {XR_REG: 0xFF, XR_REG + 3: 0x24}
EYE_WINDOW = 3.0


class Checks:
    def __init__(self, prefix):
        self.prefix = prefix
        self.items = []  # (name, ok, detail)

    def add(self, name, ok, detail=""):
        self.items.append((self.prefix + name, bool(ok), detail))
        return ok


def pending_reason(name):
    for key, why in PENDING.items():
        if name.startswith(key):
            return why
    return None


class Boot:
    def __init__(self, out):
        self.out = out
        with open(os.path.join(out, "record.json")) as f:
            r = json.load(f)
        self.r = r
        self.mode = r["mode"]
        self.t0 = r["t0"]
        self.checks = Checks(self.mode + ":")
        self.lines = [(t, s) for t, s in r["lines"]]
        self.frames = []
        for unit in (0, 1):
            chunks = [(t, bytes.fromhex(h)) for t, h in r["eyes"][unit]]
            self.frames.append(host.frames_of(chunks))
        self.markers = []  # (t, name, args)
        for t, s in self.lines:
            if s.startswith("M "):
                parts = s.split()
                self.markers.append((t, parts[2], parts[3:]))
        self.figures = {}
        for t, s in self.lines:
            if s.startswith("R "):
                parts = s.split(None, 2)
                self.figures[parts[1]] = parts[2] if len(parts) > 2 else ""
        self.segments = []
        self.pcm = None
        self.audio_times = None
        self.load_audio()

    def rel(self, t):
        return t - self.t0

    def load_audio(self):
        path = os.path.join(self.out, "audio.pcm")
        if not os.path.exists(path) or os.path.getsize(path) < 4:
            return
        self.pcm = host.read_pcm(path)
        host.write_wav(os.path.join(self.out, "audio.wav"), self.pcm)
        self.audio_times = host.sample_times(self.r["audio_growth"], len(self.pcm))
        self.segments = host.tone_segments(self.pcm, self.audio_times)

    def marker(self, name, arg0=None):
        for m in self.markers:
            if m[1] == name and (arg0 is None or (m[2] and m[2][0] == arg0)):
                return m
        return None

    def next_marker_time(self, t):
        later = [m[0] for m in self.markers if m[0] > t]
        return min(later) if later else self.r["t_end"]

    def frames_between(self, unit, a, b):
        return [f for f in self.frames[unit] if a <= f[0] < b]

    # ------------------------------------------------------------ checks

    def check_eyes(self):
        c = self.checks
        for unit in (0, 1):
            fr = self.frames[unit]
            first = [host.frame_text(f[1]) for f in fr[:2]]
            c.add("start-up: eye unit %d (%s) gets the reset byte, then A0R08;" % (unit, host.UNIT_DEVICE[unit]),
                  first == ["\\x1b", "A0R08;"], " ".join(first))
        noise = self.marker("line-noise")
        noise_end = self.marker("line-noise-end")
        for t, name, args in self.markers:
            if name != "eyes" or len(args) != 3:
                continue
            label = args[0]
            group = "line noise: " if label.startswith("noise-") else ""
            for unit in (0, 1):
                want = args[1 + unit]
                # A slow guest may take long to run quilloctl: until the
                # next step, and never less than EYE_WINDOW.
                until = max(t + EYE_WINDOW, self.next_marker_time(t) + 0.5)
                got = self.frames_between(unit, t, until)
                texts = [host.frame_text(f[1]) for f in got]
                if want == "-":
                    quiet = self.frames_between(unit, t, t + 1.0)
                    c.add("%seyes %s: unit %d gets no frame" % (group, label, unit), not quiet,
                          " ".join(host.frame_text(f[1]) for f in quiet))
                else:
                    ok = want in texts
                    c.add("%seyes %s: unit %d gets %s" % (group, label, unit, want), ok,
                          ("after %.0f ms" % (1000 * (got[texts.index(want)][0] - t))) if ok
                          else "got: " + " ".join(texts))
        if noise and noise_end:
            for unit in (0, 1):
                fr = self.frames_between(unit, noise[0], noise_end[0] + 1.0)
                broken = [host.frame_text(f[1]) for f in fr if not f[2]]
                c.add("line noise: unit %d: every frame arrives whole, nothing echoed" % unit,
                      fr and not broken, "%d frames, broken or echoed: %s" % (len(fr), " ".join(broken)))
        for unit in (0, 1):
            a = noise[0] if noise else None
            b = noise_end[0] + 1.0 if noise_end else None
            broken = [(self.rel(f[0]), host.frame_text(f[1])) for f in self.frames[unit]
                      if not f[2] and not (a and a <= f[0] < b)]
            c.add("eye unit %d: every frame outside the line-noise test is well formed" % unit, not broken,
                  " ".join("%.2f:%s" % x for x in broken[:8]))

    def closes(self, unit, a, b):
        return [f for f in self.frames_between(unit, a, b) if f[1] == b"A0;"]

    def check_main_eyes_events(self):
        c = self.checks
        m0, m1 = self.marker("active", "0"), self.marker("active", "1")
        if m0 and m1:
            for unit in (0, 1):
                n = len(self.closes(unit, m0[0], m1[0]))
                c.add("scenario stopped: unit %d gets the close frame every pass" % unit, n >= 15,
                      "%d close frames in %.1f s" % (n, m1[0] - m0[0]))
        st, rs = self.marker("stall"), self.marker("resume")
        if st and rs:
            for unit in (0, 1):
                n = len(self.closes(unit, st[0] + 1.5, rs[0] + 0.5))
                early = len(self.closes(unit, st[0], st[0] + 1.5))
                c.add("heartbeat stall: unit %d gets the close frame once the heartbeat is 2 s old" % unit,
                      n > 0 and early == 0, "%d close frames, %d too early" % (n, early))
        sg = self.marker("segv")
        if sg:
            for unit in (0, 1):
                fr = [host.frame_text(f[1]) for f in self.frames_between(unit, sg[0], sg[0] + 20)]
                ok = any(fr[i:i + 2] == ["\\x1b", "A0R08;"] for i in range(len(fr)))
                c.add("SIGSEGV: the restarted daemon resets unit %d (reset byte, A0R08;)" % unit, ok,
                      " ".join(fr[:6]))
        stop = self.marker("stop")
        if stop and "exec_main_status" in self.figures:
            c.add("stop: the daemon ends with status 0 on SIGTERM", self.figures["exec_main_status"] == "0",
                  "status " + self.figures["exec_main_status"])
        if stop:
            # Until the step after (the stop is awaited there), at least 3 s.
            until = max(stop[0] + 3, self.next_marker_time(stop[0]) + 0.5)
            for unit in (0, 1):
                n = len(self.closes(unit, stop[0], until))
                c.add("stop: unit %d gets the close frame when the service stops" % unit, n > 0,
                      "%d close frames" % n)

    def check_package_eyes(self):
        """The daemon's start on install and its restart on upgrade reset
        both units; the remove stops it in order: the close frame."""
        c = self.checks
        for name, what in (("pkg-install", "install starts the daemon"),
                           ("pkg-upgrade", "upgrade restarts the daemon")):
            m = self.marker(name)
            if not m:
                continue
            for unit in (0, 1):
                fr = [host.frame_text(f[1]) for f in
                      self.frames_between(unit, m[0], self.next_marker_time(m[0]) + 0.5)]
                ok = any(fr[i:i + 2] == ["\\x1b", "A0R08;"] for i in range(len(fr)))
                c.add("package: %s: unit %d gets the reset byte, then A0R08;" % (what, unit), ok,
                      " ".join(fr[:6]))
        m = self.marker("pkg-remove")
        if m:
            for unit in (0, 1):
                n = len(self.closes(unit, m[0], self.next_marker_time(m[0]) + 0.5))
                c.add("package: remove stops the daemon in order: unit %d gets the close frame A0;" % unit,
                      n > 0, "%d close frames" % n)

    def check_xr_page(self):
        """The page as QEMU started (nothing ran yet) against the page once
        the daemon has started: exactly the two bytes of the audio switch."""
        c = self.checks
        before = os.path.join(self.out, "xr-page-before.bin")
        after = os.path.join(self.out, "xr-page-after-start.bin")
        if not (os.path.exists(before) and os.path.exists(after)):
            c.add("audio switch: the page was read through QEMU's monitor", False,
                  "missing: " + " ".join(p for p in (before, after) if not os.path.exists(p)))
            return
        with open(before, "rb") as f:
            a = f.read()
        with open(after, "rb") as f:
            b = f.read()
        changed = {i: b[i] for i in range(min(len(a), len(b))) if a[i] != b[i]}
        for off, val in sorted(XR_WRITES.items()):
            c.add("audio switch: 0x%02X at 0xCFCFF%03X after the daemon's start-up" % (val, off),
                  len(b) == host.XR_PAGE_SIZE and b[off] == val,
                  "read 0x%02x" % b[off] if len(b) > off else "page not read")
        others = {k: v for k, v in changed.items() if k not in XR_WRITES}
        c.add("audio switch: nothing else in the page changed", len(a) == len(b) and not others,
              " ".join("0x%03x=0x%02x" % kv for kv in sorted(others.items())[:8]))
        view = os.path.join(self.out, "xr-page-after-start.txt")
        if os.path.exists(view):
            with open(view) as f:
                text = f.read()
            self.figures["xr_monitor"] = " ".join(re.findall(r"[0-9a-f]+: (0x[0-9a-f]{2} 0x[0-9a-f]{2} "
                                                             r"0x[0-9a-f]{2} 0x[0-9a-f]{2})", text)) or "?"

    def first_tone_after(self, t, tone, until):
        for seg in self.segments:
            if seg[0] >= t - 0.05 and seg[0] < until and seg[2].startswith(tone.replace(".wav", "")):
                return seg
        return None

    def tone_between(self, a, b):
        return [s for s in self.segments if s[1] > a and s[0] < b]

    def check_audio(self):
        c = self.checks
        if self.pcm is None:
            c.add("audio: the guest played sound", False, "no audio file or an empty one")
            return
        self.request_to_audio = []
        order = []
        sounds = [m for m in self.markers if m[1] == "sound"]
        for i, (t, _name, args) in enumerate(sounds):
            label, tone = args[0], args[1]
            if tone == "none":
                nxt = self.next_marker_time(t)
                heard = self.tone_between(t, nxt)
                c.add("audio: %s: nothing played" % label, not heard,
                      " ".join(s[2] for s in heard))
                continue
            until = sounds[i + 1][0] if i + 1 < len(sounds) else self.r["t_end"]
            seg = self.first_tone_after(t, tone, min(until + 0.5, t + 8))
            delay = (seg[0] - t) if seg else None
            c.add("audio: %s (%s) is heard" % (label, tone), seg,
                  ("%.0f ms after the request" % (1000 * delay)) if seg else "not found")
            if seg:
                self.request_to_audio.append((label, seg[2], delay))
                order.append((t, seg[0], label))
        starts = [o[1] for o in order]
        c.add("audio: the sounds come in the order they were asked for", starts == sorted(starts),
              " ".join(o[2] for o in order))
        off, on = self.marker("sound-off"), self.marker("sound-on")
        if off and on:
            heard = self.tone_between(off[0] + 0.5, on[0])
            c.add("audio: sound off: silence", not heard,
                  " ".join("%s@%.2f" % (s[2], self.rel(s[0])) for s in heard))
            back = self.first_tone_after(on[0], "gurgling", on[0] + 3)
            c.add("audio: sound on: gurgling comes back", back,
                  ("after %.0f ms" % (1000 * (back[0] - on[0]))) if back else "")
        a0, a1 = self.marker("active", "0"), self.marker("active", "1")
        if a0 and a1:
            heard = self.tone_between(a0[0] + 0.5, a1[0])
            c.add("audio: scenario stopped: silence", not heard,
                  " ".join("%s@%.2f" % (s[2], self.rel(s[0])) for s in heard))
            back = self.first_tone_after(a1[0], "gurgling", a1[0] + 3)
            c.add("audio: scenario restarted: gurgling resumes", back)
        heard = {s[2] for s in self.segments}
        asked = {m[2][1] for m in sounds if m[2][1] != "none"}
        c.add("audio: no tone that was not asked for",
              all(any(h.startswith(a.replace(".wav", "")) for a in asked) for h in heard),
              " ".join(sorted(heard)))

    def check_guest(self):
        for t, s in self.lines:
            if s.startswith("C "):
                parts = s.split(None, 3)
                ok = parts[1] == "PASS"
                name = parts[2]
                detail = parts[3] if len(parts) > 3 else ""
                if name.startswith("watchdog"):
                    name = "watchdog: " + name
                if self.mode == "main" and name.startswith("ready-cycle-speech-after-watchdog"):
                    name = "watchdog: " + name
                self.checks.add("guest: " + name if not name.startswith("watchdog") else name, ok, detail)
        self.checks.add("the scenario ran to its end", self.r["finished"],
                        "" if self.r["finished"] else "no END from the guest")

    def timings(self):
        firsts = [f[0] for unit in (0, 1) for f in self.frames[unit][:1]]
        t_first = min(firsts) if firsts else None
        self.boot_to_first_frame = (t_first - self.t0) if t_first else None
        return self.boot_to_first_frame

    def write_files(self):
        with open(os.path.join(self.out, "eye-frames.txt"), "w") as f:
            f.write("# time since QEMU started (s)  unit  device      frame\n")
            rows = sorted((fr[0], unit, fr) for unit in (0, 1) for fr in self.frames[unit])
            for t, unit, fr in rows:
                f.write("%10.3f  %4d  %-10s  %s%s\n" % (self.rel(t), unit, host.UNIT_DEVICE[unit],
                        host.frame_text(fr[1]), "" if fr[2] else "   <- not a whole frame"))
        with open(os.path.join(self.out, "journal.txt"), "w") as f:
            for _t, s in self.lines:
                if s.startswith("J "):
                    f.write(s[2:] + "\n")
        with open(os.path.join(self.out, "tones.txt"), "w") as f:
            f.write("# start (s)  end (s)  tone  peak\n")
            for a, b, name, peak in self.segments:
                f.write("%9.3f %9.3f  %-18s %6.0f\n" % (self.rel(a), self.rel(b), name, peak))

    def plot(self):
        """The demo's timeline picture, fed from what the host saw."""
        sys.path.insert(0, os.path.join(HERE, "..", "..", "tools", "demo"))
        import array
        import demo
        import numpy as np

        class Rec:
            pass
        rec = Rec()
        # The picture's clock starts at the daemon's first byte, as the
        # demo's starts with the daemon.
        firsts = [f[0] for unit in (0, 1) for f in self.frames[unit][:1]]
        base = min(firsts) if firsts else self.t0
        rec.rel = lambda t: t - base
        rec.eyes = [(f[0], unit, host.frame_text(f[1])) for unit in (0, 1) for f in self.frames[unit]]
        rec.eyes.sort()
        rec.plays = [(a, name.replace(".wav", ""), name) for a, _b, name, _p in self.segments]
        rec.dones = [(b, 0, 0, 1) for _a, b, _n, _p in self.segments]
        rec.ready = [(t, float(s.split()[2])) for t, s in self.lines if s.startswith("S ")]
        rec.mixer = []
        titles = {"sound-off": "Sound off", "sound-on": "Sound on",
                  "stall": "The control process stalls", "resume": "The control process is back",
                  "segv": "SIGSEGV, restarted by systemd", "sigstop": "SIGSTOP, the watchdog restarts it",
                  "line-noise": "Line noise on the eye units", "stop": "systemctl stop"}
        rec.phases = []
        for t, name, args in self.markers:
            if name == "active":
                rec.phases.append((t, "The scenario stops" if args[0] == "0" else "The scenario restarts"))
            elif name in titles:
                rec.phases.append((t, titles[name]))
        end = self.r["t_end"]
        rate = demo.RATE
        samples = array.array("h", bytes(2 * (int(rec.rel(end) * rate) + rate)))
        if self.pcm is not None and len(self.pcm):
            ok = ~np.isnan(self.audio_times)
            idx = np.nonzero(ok)[0]
            pos = ((self.audio_times[idx] - base) * rate).astype(np.int64)
            left = self.pcm[idx, 0]
            keep = (pos >= 0) & (pos < len(samples))
            buf = np.frombuffer(samples, dtype=np.int16).copy()
            buf[pos[keep]] = left[keep]
            samples = array.array("h", buf.tobytes())

        class Shim:
            pass
        shim = Shim()
        shim.record = rec
        shim.out = self.out
        shim.shaded_windows = lambda e: demo.Demo.shaded_windows(shim, e)
        shim.sound_spans = lambda e: demo.Demo.sound_spans(shim, e)
        return demo.Demo.plot(shim, samples, end)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("dirs", nargs="+")
    p.add_argument("--report", default=None)
    p.add_argument("--no-plot", action="store_true")
    p.add_argument("--extra", default=None, help="JSON file of figures measured outside the boots")
    args = p.parse_args()
    boots = []
    for d in args.dirs:
        if not os.path.exists(os.path.join(d, "record.json")):
            continue
        b = Boot(d)
        b.check_guest()
        b.check_eyes()
        if b.mode == "main":
            b.check_main_eyes_events()
        b.check_audio()
        b.check_xr_page()
        if b.mode == "main":
            b.check_package_eyes()
        b.timings()
        b.write_files()
        if b.mode == "main" and not args.no_plot:
            try:
                b.plot_path = b.plot()
            except Exception as e:  # the picture is a help, not a check
                print("timeline picture not drawn: %s" % e, file=sys.stderr)
        boots.append(b)
    report, failed = report_text(boots, args.extra)
    path = args.report or os.path.join(os.path.dirname(os.path.abspath(args.dirs[0])), "report.txt")
    with open(path, "w") as f:
        f.write(report)
    print(report)
    return 1 if failed or not boots else 0


KERNEL = {"i386": "32-bit (686-pae)", "x86_64": "64-bit (amd64)"}


def side_by_side(boots):
    """The figures of the boots on the two kernels next to each other."""
    rows = [("kernel", lambda b: KERNEL.get(b.r.get("arch"), "?")),
            ("boot", lambda b: b.mode),
            ("QEMU start to first eye byte", lambda b: "%.1f s" % b.boot_to_first_frame
             if b.boot_to_first_frame is not None else "-"),
            ("daemon VmRSS (VmHWM)", lambda b: "%s kB (%s kB)" % (b.figures["rss_kb"], b.figures.get("hwm_kb", "?"))
             if "rss_kb" in b.figures else "-"),
            ("request to audio, median (min-max)", median_text),
            ("systemd-analyze time", lambda b: b.figures.get("boot", "-"))]
    out = ["Side by side", "-" * 12]
    for label, get in rows:
        out.append("  %-36s %s" % (label, " | ".join("%-28s" % get(b) for b in boots)))
    out.append("")
    return out


def median_text(b):
    d = sorted(x for _l, _t, x in getattr(b, "request_to_audio", []))
    if not d:
        return "-"
    return "%.0f ms (%.0f-%.0f)" % (1000 * d[len(d) // 2], 1000 * d[0], 1000 * d[-1])


def report_text(boots, extra_path):
    out = ["The board in a virtual machine: report", "=" * 39, ""]
    if extra_path and os.path.exists(extra_path):
        with open(extra_path) as f:
            for k, v in json.load(f).items():
                out.append("%-34s %s" % (k + ":", v))
        out.append("")
    failed = 0
    pending_pass, pending_fail = [], []
    for b in boots:
        out.append("Boot '%s' on the %s kernel (%s)" % (b.mode, KERNEL.get(b.r.get("arch"), "?"), b.out))
        if b.boot_to_first_frame is not None:
            out.append("  QEMU start to the first eye byte:  %.1f s" % b.boot_to_first_frame)
        for k, what in (("card_up_s", "sound card up at"), ("daemon_start_us", "daemon started at")):
            if k in b.figures and b.figures[k] not in ("", "0"):
                v = float(b.figures[k])
                out.append("  %-34s %.1f s of guest uptime" % (what + ":", v / 1e6 if k.endswith("_us") else v))
        if "rss_kb" in b.figures:
            out.append("  daemon resident memory:           %s kB (peak %s kB)"
                       % (b.figures["rss_kb"], b.figures.get("hwm_kb", "?")))
        for k in sorted(k for k in b.figures if k.startswith(("late_card_", "pkg_", "xr_", "cmdline"))):
            out.append("  %-34s %s" % (k + ":", b.figures[k]))
        for k in ("boot", "usb_mixer", "usb_mixer_at_first_request", "usb_pcm_while_screaming", "usb_status_while_screaming",
                  "usb_status_at_end", "exec_main_status"):
            if k in b.figures:
                out.append("  %-34s %s" % (k + ":", b.figures[k]))
        r2a = getattr(b, "request_to_audio", [])
        if r2a:
            delays = [d for _l, _t, d in r2a]
            out.append("  request to audio: %s" % ", ".join("%s %.0f ms" % (l, 1000 * d) for l, _t, d in r2a))
            out.append("  request to audio: min %.0f ms, median %.0f ms, max %.0f ms"
                       % (1000 * min(delays), 1000 * sorted(delays)[len(delays) // 2], 1000 * max(delays)))
        n_frames = [len(b.frames[u]) for u in (0, 1)]
        out.append("  eye frames: unit 0 (/dev/ttyS1) %d, unit 1 (/dev/ttyS0) %d; tone segments heard: %d"
                   % (n_frames[0], n_frames[1], len(b.segments)))
        lines = []
        with open(os.path.join(b.out, "checks.txt"), "w") as f:
            for name, ok, detail in b.checks.items:
                why = pending_reason(name)
                if ok:
                    state = "pass"
                    if why:
                        pending_pass.append(name)
                elif why:
                    state = "PENDING"
                    pending_fail.append((name, why))
                else:
                    state = "FAIL"
                    failed += 1
                line = "  %-7s %s%s" % (state, name, ("  (" + detail + ")") if detail else "")
                f.write(line + "\n")
                lines.append(line)
        out += lines
        out.append("")
    out += side_by_side(boots)
    total = sum(len(b.checks.items) for b in boots)
    out.append("checks: %d, failed: %d, pending (waiting for daemon changes): %d"
               % (total, failed, len(pending_fail)))
    for name, why in pending_fail:
        out.append("  pending: %s -- waits for %s" % (name, why))
    for name in pending_pass:
        out.append("  passes now, its PENDING entry can go: %s" % name)
    out.append("")
    out.append("board: %d passed, %d failed, %d skipped"
               % (total - failed - len(pending_fail), failed, len(pending_fail)))
    return "\n".join(out) + "\n", failed


if __name__ == "__main__":
    sys.exit(main())
