#!/usr/bin/python3
"""make_waves.py - synthesises the demo's wave directory.

    make_waves.py OUT_DIR        write the six built-in sounds, the speech
                                 files and quillowavecfg.xml into OUT_DIR
    make_waves.py --check DIR    check every WAV file of DIR (header and
                                 content) and the configuration; exit 0 when
                                 all is well

Everything is made here: the breathing sounds and screams by sox from noise
and tones, the speech by espeak-ng. The daemon takes only plain mono 16-bit
PCM with the canonical 44-byte header (fmt chunk directly followed by the
data chunk), so sox writes raw samples and the header is written here: a
WAV written by a tool may carry extra chunks the daemon refuses.
"""

import os
import struct
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET

RATE = 24000
HEADER_SIZE = 44
CONFIG_NAME = "quillowavecfg.xml"

# The built-in sounds: file name, sound ID, sox synth effects.
BUILTIN = [
    ("inhaling.wav", 0x00000001,
     "synth 1.4 pinknoise band -n 900 700 fade q 0.9 1.4 0.25 vol 0.7"),
    ("gurgling.wav", 0x00000002,
     "synth 1.0 brownnoise synth 1.0 sine amod 9 tremolo 13 90 lowpass 900 vol 0.9"),
    ("exhaling.wav", 0x00000003,
     "synth 1.6 brownnoise band -n 500 400 fade q 0.05 1.6 1.2 vol 0.9"),
    ("screamLow.wav", 0x10000001,
     "synth 1.3 sawtooth 280-420 tremolo 6 30 lowpass 2500 fade q 0.08 1.3 0.35 vol 0.45"),
    ("screamMed.wav", 0x10000002,
     "synth 1.3 sawtooth 450-750 tremolo 7 35 lowpass 3000 fade q 0.08 1.3 0.35 vol 0.45"),
    ("screamHigh.wav", 0x10000003,
     "synth 1.3 sawtooth 700-1300 tremolo 8 40 lowpass 4000 fade q 0.08 1.3 0.35 vol 0.45"),
]

# Speech by number: number, file, text. The control process asks for
# number n with the sound ID 0x20000000 | n.
SPEECH_BY_NUMBER = [
    (1, "speech_help.wav", "Help me, please."),
    (2, "speech_where.wav", "Where am I?"),
    (3, "speech_thanks.wav", "Thank you, doctor."),
]

# Speech by scenario state: the state words, then the files (with text)
# listed for that state. The first state has three files, one of which the
# daemon picks at random.
SPEECH_BY_STATE = [
    ({"TypeOfTrauma": "Amputation", "CounsciousnessLevel": "Dizzy",
      "RespiratoryRateState": "Elevated", "TreatementState": "InProcess",
      "MedicIsNear": "true", "TraumaLocation": "RightThigh"},
     [("leg_pain_1.wav", "My leg! It hurts!"),
      ("leg_pain_2.wav", "I can't feel my leg."),
      ("leg_pain_3.wav", "Make the pain stop.")]),
    ({"TypeOfTrauma": "Pneumothorax", "CounsciousnessLevel": "Sleepy",
      "RespiratoryRateState": "Normal", "TreatementState": "Done",
      "MedicIsNear": "true", "TraumaLocation": "LeftArm"},
     [("chest_breath.wav", "I can't breathe.")]),
    ({"TypeOfTrauma": "Amputation", "CounsciousnessLevel": "Normal",
      "RespiratoryRateState": "Distress", "TreatementState": "None",
      "MedicIsNear": "false", "TraumaLocation": "LeftArm"},
     [("armBleeding_1.wav", "My arm is bleeding!")]),
]

# How the state words become the bits of a scenario-state sound ID.
_STATE_BITS = {
    "CounsciousnessLevel": (24, {"Normal": 0, "Dizzy": 1, "Sleepy": 2}),
    "RespiratoryRateState": (20, {"Normal": 0, "Elevated": 1, "Distress": 2}),
    "TreatementState": (16, {"None": 0, "InProcess": 1, "Done": 2}),
    "MedicIsNear": (12, {"false": 0, "true": 1}),
    "TraumaLocation": (8, {
        "LeftArm": 0, "LeftForeArm": 0, "LeftAxillary": 0,
        "RightArm": 1, "RightForeArm": 1, "RightAxillary": 1,
        "LeftLeg": 2, "LeftThigh": 2, "RightLeg": 3, "RightThigh": 3,
        "LeftGroin": 4, "RightGroin": 4,
        "LeftAnteriorChest": 4, "RightAnteriorChest": 4}),
}


def speech_number_id(number):
    return 0x20000000 | number


def state_sound_id(state, file_name):
    """The sound ID the daemon files a state under (unsigned 32-bit)."""
    trauma = state["TypeOfTrauma"]
    if trauma == "Amputation":
        sid = (9 if "Bleeding" in file_name else 8) << 28
    elif trauma == "Pneumothorax":
        sid = 10 << 28
    else:
        raise ValueError("unknown trauma type " + trauma)
    for element, (shift, values) in _STATE_BITS.items():
        sid |= values[state[element]] << shift
    return sid


def wave_header(data_size):
    return struct.pack("<4sI4s4sIHHIIHH4sI", b"RIFF", 36 + data_size, b"WAVE",
                       b"fmt ", 16, 1, 1, RATE, RATE * 2, 2, 16,
                       b"data", data_size)


def write_wave(path, samples):
    if len(samples) % 2:
        samples = samples[:-1]
    with open(path, "wb") as f:
        f.write(wave_header(len(samples)))
        f.write(samples)


def sox_raw(inputs, effects):
    """Runs sox (repeatable noise) and returns mono S16_LE samples at RATE."""
    out = ["-t", "raw", "-r", str(RATE), "-c", "1", "-b", "16",
           "-e", "signed-integer", "-L", "-"]
    cmd = ["sox", "-R", "-V1"] + inputs + out + effects.split()
    return subprocess.run(cmd, check=True, stdout=subprocess.PIPE).stdout


def make_builtin(out_dir):
    for name, _sid, effects in BUILTIN:
        write_wave(os.path.join(out_dir, name), sox_raw(["-n"], effects))


def speak(out_dir, name, text, scratch):
    spoken = os.path.join(scratch, name)
    subprocess.run(["espeak-ng", "-v", "en", "-s", "150", "-w", spoken, text],
                   check=True, stdout=subprocess.DEVNULL)
    write_wave(os.path.join(out_dir, name), sox_raw([spoken], "norm -2"))


def config_text():
    root = ET.Element("quillowavecfg")
    root.append(ET.Comment(" speech by number: sound ID 0x20000000 | id "))
    numbers = ET.SubElement(root, "speeches")
    for number, name, text in SPEECH_BY_NUMBER:
        speech = ET.SubElement(numbers, "speech")
        speech.append(ET.Comment(" " + text.replace("-", " ") + " "))
        ET.SubElement(speech, "id").text = str(number)
        ET.SubElement(speech, "script").text = name
    root.append(ET.Comment(" speech by scenario state "))
    items = ET.SubElement(root, "items")
    for state, files in SPEECH_BY_STATE:
        for name, _text in files:
            item = ET.SubElement(items, "item")
            ET.SubElement(ET.SubElement(item, "key"), "string").text = name
            cond = ET.SubElement(item, "SpeakingConditionState")
            for element in ("TypeOfTrauma", "CounsciousnessLevel",
                            "RespiratoryRateState", "TreatementState",
                            "MedicIsNear", "TraumaLocation"):
                ET.SubElement(cond, element).text = state[element]
    ET.indent(root)
    return ('<?xml version="1.0" encoding="UTF-8"?>\n'
            + ET.tostring(root, encoding="unicode") + "\n")


def make_all(out_dir):
    os.makedirs(out_dir, exist_ok=True)
    make_builtin(out_dir)
    with tempfile.TemporaryDirectory(prefix="quillo-speak-") as scratch:
        for _number, name, text in SPEECH_BY_NUMBER:
            speak(out_dir, name, text, scratch)
        for _state, files in SPEECH_BY_STATE:
            for name, text in files:
                speak(out_dir, name, text, scratch)
    with open(os.path.join(out_dir, CONFIG_NAME), "w") as f:
        f.write(config_text())


# ---------------------------------------------------------------- checks

def check_wave(path):
    """'' when path is a canonical mono 16-bit 24000 Hz PCM file with sound
    in it, else what is wrong."""
    with open(path, "rb") as f:
        data = f.read()
    if len(data) < HEADER_SIZE:
        return "shorter than a header"
    (riff, riff_size, wave, fmt, fmt_size, tag, channels, rate, byte_rate,
     align, bits, data_id, data_size) = struct.unpack(
        "<4sI4s4sIHHIIHH4sI", data[:HEADER_SIZE])
    wrong = []
    if (riff, wave, fmt, data_id) != (b"RIFF", b"WAVE", b"fmt ", b"data"):
        wrong.append("chunk layout %r %r %r %r" % (riff, wave, fmt, data_id))
    if fmt_size != 16 or tag != 1:
        wrong.append("fmt size %d tag %d" % (fmt_size, tag))
    if (channels, rate, bits, align, byte_rate) != (1, RATE, 16, 2, RATE * 2):
        wrong.append("format %d ch %d Hz %d bit" % (channels, rate, bits))
    if data_size != len(data) - HEADER_SIZE or riff_size != len(data) - 8:
        wrong.append("sizes %d/%d for a file of %d bytes"
                     % (riff_size, data_size, len(data)))
    if data_size == 0 or data_size % 2:
        wrong.append("data size %d" % data_size)
    if wrong:
        return "; ".join(wrong)
    count = data_size // 2
    samples = struct.unpack("<%dh" % count, data[HEADER_SIZE:])
    if max(abs(s) for s in samples) < 1000:
        return "silent"
    if count < RATE // 4:
        return "shorter than a quarter of a second"
    return ""


def config_ids(path):
    """Sound ID -> list of file names, read from a configuration file the
    way the daemon files them."""
    root = ET.parse(path).getroot()
    ids = {}
    for speech in root.iter("speech"):
        ids.setdefault(speech_number_id(int(speech.findtext(".//id"))),
                       []).append(speech.findtext(".//script"))
    for item in root.iter("item"):
        name = item.findtext("key/string")
        for cond in item.iter("SpeakingConditionState"):
            state = {e.tag: e.text for e in cond}
            ids.setdefault(state_sound_id(state, name), []).append(name)
    return ids


def expected_files():
    names = [b[0] for b in BUILTIN] + [s[1] for s in SPEECH_BY_NUMBER]
    for _state, files in SPEECH_BY_STATE:
        names += [f[0] for f in files]
    return names


def check_dir(wave_dir):
    problems = []
    for name in expected_files():
        path = os.path.join(wave_dir, name)
        if not os.path.exists(path):
            problems.append(name + ": missing")
            continue
        why = check_wave(path)
        if why:
            problems.append(name + ": " + why)
    ids = config_ids(os.path.join(wave_dir, CONFIG_NAME))
    for sid, names in ids.items():
        for name in names:
            if not os.path.exists(os.path.join(wave_dir, name)):
                problems.append("0x%08X lists %s, which is missing" % (sid, name))
    if not any(len(names) >= 3 for names in ids.values()):
        problems.append("no sound ID lists three files")
    for number, name, _text in SPEECH_BY_NUMBER:
        if ids.get(speech_number_id(number)) != [name]:
            problems.append("speech %d is not filed as %s" % (number, name))
    return problems, ids


def main(argv):
    if len(argv) == 3 and argv[1] == "--check":
        problems, ids = check_dir(argv[2])
        for sid in sorted(ids):
            print("0x%08X: %s" % (sid, ", ".join(ids[sid])))
        for p in problems:
            print("problem: " + p)
        print("wave directory %s: %s" % (argv[2], "bad" if problems else "good"))
        return 1 if problems else 0
    if len(argv) != 2 or argv[1].startswith("-"):
        sys.stderr.write("usage: make_waves.py OUT_DIR | --check DIR\n")
        return 2
    make_all(argv[1])
    print("wave directory written: " + argv[1])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
