/*
 * FuzzWaves.cpp - synthesised WAV files for the fuzz targets.
 */
#include "FuzzWaves.h"

#include "FuzzSupport.h"
#include "eyesound/sound/QuilloWaveRepository.h"

namespace quillofuzz {

namespace {

// Low byte first: 24000 is 0x5DC0, so four bytes come out as C0 5D 00 00.
void putLE(std::string* out, uint32_t v, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out->push_back((char)((v >> (8 * i)) & 0xFF));
}

}  // namespace

std::string makeWave(int samples, bool extraParameter)
{
    uint32_t fmtSize = extraParameter ? 18 : 16;
    uint32_t dataBytes = (uint32_t)samples * 2;
    std::string w = "RIFF";
    // The RIFF size leaves out its own 8-byte header. With 8 samples and the short fmt chunk it is
    // 4 + 8 + 16 + 8 + 16 = 52, in a file of 60 bytes.
    putLE(&w, 4 + 8 + fmtSize + 8 + dataBytes, 4);
    w += "WAVEfmt ";
    putLE(&w, fmtSize, 4);
    putLE(&w, 1, 2);      /* PCM */
    putLE(&w, 1, 2);      /* mono */
    putLE(&w, 24000, 4);  /* rate */
    putLE(&w, 48000, 4);  /* byte rate */
    putLE(&w, 2, 2);      /* block align */
    putLE(&w, 16, 2);     /* bits */
    if (extraParameter)
        putLE(&w, 0, 2);
    w += "data";
    putLE(&w, dataBytes, 4);
    // Only the low 16 bits are kept, so the ramp starts at -1000 and goes on with -743.
    for (int i = 0; i < samples; ++i)
        putLE(&w, (uint32_t)(i * 257 - 1000), 2);
    return w;
}

const BuiltinWaveDir& builtinWaveDir()
{
    static BuiltinWaveDir dir = [] {
        BuiltinWaveDir d;
        d.path = makeTempDir("quillo-fuzz-waves") + "/";
        for (int i = 0; i < QUILLO_BUILTIN_SOUND_COUNT; ++i) {
            int samples = 8 + 2 * i;
            // Odd entries get the 18-byte fmt chunk, so both header forms are present. Lengths
            // differ too: entry 0 has 16 data bytes, entry 1 has 20.
            std::string w = makeWave(samples, i % 2 == 1);
            d.dataBytes[i] = samples * 2;
            if (!writeFile(d.path + quillo_hwsnd_builtin_sounds[i].name, w.data(), w.size()))
                fail(__FILE__, __LINE__, "cannot write a built-in sound");
        }
        return d;
    }();
    return dir;
}

}  // namespace quillofuzz
