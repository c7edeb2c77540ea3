/*
 * WavePack.h - turning a recording into the one WAV form the daemon plays.
 *
 * A source in any form libsndfile reads (WAV in all its variants, AIFF,
 * FLAC, Ogg Vorbis/Opus, MP3, ...) is mixed down to mono (the mean of its
 * channels), resampled to the device's 24000 Hz with libsoxr, optionally
 * trimmed and normalised, and written as 16-bit PCM with a plain 44-byte
 * header: "fmt " directly followed by "data". Samples are converted with
 * triangular dither, except when they already lie on the 16-bit grid (a
 * 16-bit mono 24000 Hz source without gain change is copied sample for
 * sample). The result never clips: a peak the resampler pushes past full
 * scale is scaled back.
 *
 * Files are written to a temporary file in the destination folder and
 * renamed over the final name, so a reader sees the old file or the new one,
 * never a part; on any failure the temporary file is removed.
 */
#ifndef TOOLS_WAVEPACK_WAVEPACK_H
#define TOOLS_WAVEPACK_WAVEPACK_H

#include <stdint.h>

#include <string>
#include <vector>

/* The device's frame rate: every file is made for it. */
#define QUILLO_PACK_RATE 24000

struct WavePackOptions {
    bool normalize = false;
    double normalizeDb = -1.0; /* peak level in dBFS, at most 0 */
    bool trim = false;
    double trimDb = -50.0;     /* silence: quieter than this, in dBFS */
    int channel = -1;          /* -1: mix all channels down; else this one (from 0) */
};

/* What became of one source. */
struct WavePackResult {
    bool ok = false;
    std::string reason;              /* why the source was refused */
    std::vector<std::string> notes;  /* what the user should know about the result */
    long sourceFrames = 0;
    int sourceRate = 0;
    int sourceChannels = 0;
    long frames = 0;                 /* frames written at 24000 Hz */
    double peakDb = 0.0;             /* peak of the written samples, dBFS */
};

/*
 * Reads src and gives its samples as mono float at 24000 Hz (full scale 1.0)
 * in out, with trim and normalize applied. A source that cannot be read,
 * is cut short, holds no samples, or nothing but silence when trimmed, is
 * refused: result false with res->reason set, out left empty.
 */
bool loadQuilloPackSource(const std::string& src, const WavePackOptions& options, std::vector<float>* out,
                          WavePackResult* res);

/*
 * Writes samples as dir/name (dir without a trailing '/' is fine) in the
 * daemon's form, via a temporary file renamed into place. Result: true, or
 * false with res->reason set and nothing left behind. Fills frames and
 * peakDb.
 */
bool writeQuilloPackWave(const std::string& dir, const std::string& name, const std::vector<float>& samples,
                         WavePackResult* res);

/* loadQuilloPackSource then writeQuilloPackWave. */
WavePackResult packQuilloWave(const std::string& src, const std::string& dir, const std::string& name,
                              const WavePackOptions& options);

/*
 * The file name a source gets in the wave directory: its base name without
 * the extension, every character other than letters, digits, '.', '_' and
 * '-' replaced by '_', a leading '.' too, then ".wav".
 */
std::string quilloPackName(const std::string& src);

#endif
