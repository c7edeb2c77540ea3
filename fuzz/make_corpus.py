#!/usr/bin/env python3
"""Writes the seed corpus of every fuzz target into fuzz/corpus/<target>/.

Every seed is made here from scratch: small WAV files of synthesised ramps,
speech configurations written for the purpose, and operation programs in
the byte format each target reads (see the comment at the top of each
target's source). Run it again after changing a target's input format;
seeds the fuzzer merged in later are kept.
"""
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def put(target, name, data):
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    if isinstance(data, str):
        data = data.encode()
    with open(os.path.join(d, "seed-" + name), "wb") as f:
        f.write(data)


# ---- WAV files -------------------------------------------------------------

def wave(samples, fmt_size=16, channels=1, bits=16, fmt=1, align=2, claim=None,
         between=b"", rate=24000, extra=0):
    body = b"".join(struct.pack("<h", (i * 331 - 2000) % 65536 - 32768) for i in range(samples))
    data_size = len(body) if claim is None else claim
    fmt_chunk = struct.pack("<HHIIHH", fmt, channels, rate, rate * align, align, bits)
    if fmt_size == 18:
        fmt_chunk += struct.pack("<h", extra)
    elif fmt_size > 16:
        fmt_chunk += b"\0" * (fmt_size - 16)
    head = b"WAVEfmt " + struct.pack("<I", fmt_size) + fmt_chunk + between
    head += b"data" + struct.pack("<I", data_size)
    return b"RIFF" + struct.pack("<I", len(head) + len(body)) + head + body


def wave_seeds():
    t = "wave_file"
    put(t, "canonical", wave(40))
    put(t, "extra-param", wave(40, fmt_size=18, extra=0))
    put(t, "extra-param-negative", wave(12, fmt_size=18, extra=-2))
    put(t, "two-runs", wave(700))
    put(t, "odd-data", wave(0) [:-4] + struct.pack("<I", 1001) + bytes(range(256)) * 4)
    put(t, "claims-more", wave(10, claim=4000))
    put(t, "stereo", wave(10, channels=2, align=4))
    put(t, "8bit", wave(10, bits=8, align=1))
    put(t, "float", wave(10, fmt=3, bits=32, align=4))
    put(t, "list-chunk", wave(10, between=b"LIST" + struct.pack("<I", 4) + b"INFO"))
    put(t, "extensible", wave(10, fmt_size=40))
    put(t, "rate-44100", wave(20, rate=44100))
    put(t, "short", b"RIFF\x10\0\0\0WAVEfmt ")
    put(t, "empty-data", wave(0))


# ---- speech configurations -------------------------------------------------

def speech_seeds():
    t = "speech_config"
    put(t, "numbers", """<?xml version="1.0"?>
<speeches>
  <speech><id>12</id><script>hello.wav</script></speech>
  <speech><id>0</id><script>zero.wav</script></speech>
  <speech><id>-3</id><script>negative.wav</script></speech>
  <speech><id>7abc</id><script>seven.wav</script></speech>
  <speech><id>12</id><script>hello2.wav</script></speech>
  <note>not a speech</note>
  <speech><script>noid.wav</script></speech>
</speeches>
""")
    put(t, "states", """<?xml version="1.0"?>
<plist><dict><array>
<item><key><string>armBleeding2.wav</string></key>
  <SpeakingConditionState><TypeOfTrauma>Amputation</TypeOfTrauma>
    <CounsciousnessLevel>Dizzy</CounsciousnessLevel><RespiratoryRateState>Elevated</RespiratoryRateState>
    <TreatementState>InProcess</TreatementState><MedicIsNear>true</MedicIsNear>
    <TraumaLocation>RightThigh</TraumaLocation></SpeakingConditionState>
  <SpeakingConditionState><TypeOfTrauma>Pneumothorax</TypeOfTrauma>
    <CounsciousnessLevel>Sleepy</CounsciousnessLevel><RespiratoryRateState>Normal</RespiratoryRateState>
    <TreatementState>Done</TreatementState><MedicIsNear>true</MedicIsNear>
    <TraumaLocation>LeftArm</TraumaLocation></SpeakingConditionState>
</item>
<item><key><string>calm.wav</string></key>
  <SpeakingConditionState><TypeOfTrauma>Amputation</TypeOfTrauma>
    <CounsciousnessLevel>Normal</CounsciousnessLevel><RespiratoryRateState>Distress</RespiratoryRateState>
    <TreatementState>None</TreatementState><MedicIsNear>false</MedicIsNear>
    <TraumaLocation>LeftGroin</TraumaLocation></SpeakingConditionState>
</item>
<item><key><string>burn.wav</string></key>
  <SpeakingConditionState><TypeOfTrauma>Burn</TypeOfTrauma></SpeakingConditionState>
</item>
<item><key><string>lower.wav</string></key>
  <SpeakingConditionState><TypeOfTrauma>Amputation</TypeOfTrauma>
    <CounsciousnessLevel>Normal</CounsciousnessLevel><RespiratoryRateState>elevated</RespiratoryRateState>
  </SpeakingConditionState>
</item>
<item><key/><SpeakingConditionState><TypeOfTrauma>Amputation</TypeOfTrauma></SpeakingConditionState></item>
</array></dict></plist>
""")
    put(t, "mixed", """<root><!-- both kinds -->
<group><speech><id>1</id><script>a.wav</script></speech><speech><id>1</id><script>b.wav</script></speech>
<speech><id>1</id><script>a.wav</script></speech></group>
<group><speech><id>2</id><script>c.wav</script></speech></group>
<item><key><string><!--c-->calm.wav</string></key><SpeakingConditionState><TypeOfTrauma>Pneumothorax</TypeOfTrauma><CounsciousnessLevel>Normal</CounsciousnessLevel><RespiratoryRateState>Normal</RespiratoryRateState><TreatementState>None</TreatementState><MedicIsNear>false</MedicIsNear><TraumaLocation>RightArm</TraumaLocation></SpeakingConditionState></item>
<item><key><string>a.wav</string></key><SpeakingConditionState><TypeOfTrauma>Pneumothorax</TypeOfTrauma><CounsciousnessLevel>Normal</CounsciousnessLevel><RespiratoryRateState>Normal</RespiratoryRateState><TreatementState>None</TreatementState><MedicIsNear>false</MedicIsNear><TraumaLocation>RightArm</TraumaLocation></SpeakingConditionState></item>
</root>
""")
    put(t, "cdata", "<r><speech><id><![CDATA[5]]></id><script>x.wav</script></speech>"
        "<speech><id>6</id><script><![CDATA[y.wav]]>z.wav</script></speech></r>")
    put(t, "broken", "<r><speech><id>5</id><script>x.wav</script></speech>")
    put(t, "empty", "")
    many = "".join("<speech><id>%d</id><script>f%d.wav</script></speech>" % (i % 40, i) for i in range(120))
    put(t, "many", "<r>" + many + "</r>")
    # More distinct files than the wave index holds.
    full = "".join("<speech><id>%d</id><script>%x</script></speech>" % (i % 7, i) for i in range(520))
    put(t, "index-full", "<r>" + full + "</r>")


def main():
    wave_seeds()
    speech_seeds()
    for gen in EXTRA:
        gen()
    return 0


# ---- operation programs ---------------------------------------------------

def program_seeds(target, kinds, length=240, per_kind=3):
    """Programs of pseudo-random operation bytes behind a fixed kind byte;
    the target reads any bytes as a program."""
    import random
    rnd = random.Random(20261216)
    for kind in kinds:
        for n in range(per_kind):
            trace = 0x80 if n == 2 else 0
            body = bytes(rnd.randrange(256) for _ in range(length))
            put(target, "k%d-%d" % (kind, n), bytes([kind | trace]) + body)


def container_seeds():
    program_seeds("containers", range(8))


def queue_seeds():
    t = "shared_queue"
    # flags, data capacity, max messages, entry size, wait mode, timeout,
    # noLock, name length, then operations.
    def head(flags, cap, msgs, entry, wait):
        return bytes([flags, cap & 0xFF, cap >> 8, msgs, entry, wait, 0, 0, 0, 0, 1, 5])
    # Three messages of 3, 5 and 7 bytes in, then out.
    ops = b"".join([b"\0\0" + bytes([4]) + b"abc" + b"\1",
                    b"\0\0" + bytes([6]) + b"defgh" + b"\1",
                    b"\0\0" + bytes([8]) + b"ijklmno" + b"\1",
                    b"\0\1" + bytes([50]) + b"\1", b"\0\1" + bytes([3]) + b"\1",
                    b"\0\1" + bytes([50]) + b"\1", b"\0\1" + bytes([50]) + b"\1"])
    put(t, "three", head(0x00, 101, 3, 5, 0) + ops)
    put(t, "caller-block", head(0x01, 50, 3, 9, 0) + ops)
    put(t, "guarded", head(0x02, 20, 2, 13, 0) + ops)
    put(t, "take-nothing", head(0x00, 101, 3, 5, 2) + ops)
    put(t, "locked", head(0x1C, 101, 4, 5, 0) + ops)
    put(t, "locked-wait", head(0x1C, 101, 4, 5, 1) + ops)
    put(t, "defaults", head(0x80, 0, 0, 0, 0) + ops)
    program_seeds(t, [0x00, 0x01, 0x02, 0x1C, 0x1D], per_kind=2)


def driver_seeds():
    t = "driver_pass"
    # trace, unit-missing byte, then passes: heartbeat age, ready, taken,
    # field mask and field values.
    fresh_pass = bytes([0, 0, 1, 0])
    eye_change = bytes([0, 0, 1, 0x01, 1, 5, 1, 7]) + bytes([0] * 10)
    sound_two = bytes([0, 0, 1, 0x1C, 2, 90, 4])
    stop = bytes([0, 0, 1, 0x20, 210])
    stale = bytes([4, 0, 1, 0])
    put(t, "eye-change", bytes([0, 1]) + fresh_pass + eye_change + fresh_pass * 3)
    put(t, "sound", bytes([1, 1]) + sound_two + fresh_pass + bytes([0, 2, 0, 0x04, 6]) + fresh_pass)
    put(t, "stop-and-stale", bytes([0, 1]) + eye_change + stop + stop + stale + fresh_pass)
    program_seeds(t, [0, 1], per_kind=3, length=400)


EXTRA = [container_seeds, queue_seeds, driver_seeds]

if __name__ == "__main__":
    sys.exit(main())
