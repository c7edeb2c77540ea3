#!/usr/bin/python3
"""make_tones.py - the board test's wave directory: every sound a tone of its own.

    make_tones.py OUT_DIR    write the six built-in sounds, the speech files
                             and quillowavecfg.xml into OUT_DIR
    make_tones.py --table    print "name frequency seconds" for every file

The file names, sound IDs and speech configuration are the demo's
(tools/demo/make_waves.py); only the content differs: a steady sine per file,
so the host can tell from the guest's audio which sound played and when.
The daemon reads plain mono 16-bit PCM with the 44-byte header at 24000 Hz.
"""

import math
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools", "demo"))
import make_waves  # noqa: E402

# name -> (frequency in Hz, length in s). Frequencies stay apart by at
# least 200 Hz so a 50 ms window tells them apart after resampling.
TONES = {
    "inhaling.wav": (300, 0.8),
    "gurgling.wav": (500, 0.6),
    "exhaling.wav": (700, 0.8),
    "screamLow.wav": (900, 1.0),
    "screamMed.wav": (1100, 1.0),
    "screamHigh.wav": (1300, 1.0),
    "speech_help.wav": (1500, 1.2),
    "speech_where.wav": (1700, 1.2),
    "speech_thanks.wav": (1900, 1.2),
    "leg_pain_1.wav": (2200, 1.2),
    "leg_pain_2.wav": (2500, 1.2),
    "leg_pain_3.wav": (2800, 1.2),
    "chest_breath.wav": (3100, 1.2),
    "armBleeding_1.wav": (3400, 1.2),
}
AMPLITUDE = 0.5
FADE = 0.01  # seconds of ramp at each end, so no click smears the spectrum


def all_names():
    names = [name for name, _sid, _fx in make_waves.BUILTIN]
    names += [name for _n, name, _t in make_waves.SPEECH_BY_NUMBER]
    names += [name for _s, files in make_waves.SPEECH_BY_STATE for name, _t in files]
    return names


def tone(freq, seconds):
    rate = make_waves.RATE
    count = int(rate * seconds)
    ramp = int(rate * FADE)
    out = bytearray()
    for i in range(count):
        gain = min(1.0, i / ramp, (count - 1 - i) / ramp)
        value = AMPLITUDE * gain * math.sin(2 * math.pi * freq * i / rate)
        out += struct.pack("<h", int(round(value * 32767)))
    return bytes(out)


def make_all(out_dir):
    os.makedirs(out_dir, exist_ok=True)
    for name in all_names():
        freq, seconds = TONES[name]
        make_waves.write_wave(os.path.join(out_dir, name), tone(freq, seconds))
    with open(os.path.join(out_dir, make_waves.CONFIG_NAME), "w") as f:
        f.write(make_waves.config_text())


def main(argv):
    if len(argv) == 2 and argv[1] == "--table":
        for name in all_names():
            print("%s %d %.2f" % ((name,) + TONES[name]))
        return 0
    if len(argv) != 2 or argv[1].startswith("-"):
        print(__doc__, file=sys.stderr)
        return 2
    make_all(argv[1])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
