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
 * never a part; on any failure the temporary file is removed. A temporary
 * file is locked while its writer lives, so one left by a killed run can be
 * told from one being written and removed.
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
    long maxFrames = 0;        /* most frames the result may hold; 0: what the daemon's reader takes */
    bool force = false;        /* replace a different file of the same name */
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
    bool unchanged = false;          /* dir/name already held exactly this */
};

/* Largest gain --normalize applies: a source that needs more holds noise or
 * silence, not a recording to bring up. */
#define QUILLO_PACK_MAX_GAIN_DB 40.0

/* A result peaking below this level is refused: no one near the mannequin
 * would hear it (dithered silence, channels that cancel). */
#define QUILLO_PACK_INAUDIBLE_DB -60.0

/* A result peaking below this level, without --normalize, is warned about. */
#define QUILLO_PACK_QUIET_DB -30.0

/*
 * Converts src into dir/name (dir without a trailing '/' is fine) in the
 * daemon's form. The source is streamed twice at most (once more when trim,
 * normalize or a peak past full scale needs its whole extent first), so
 * memory stays a few megabytes whatever its length. Only a regular file is
 * opened, without blocking. Refused without reading: a header announcing an
 * absurd rate or more frames than allowed. Refused after reading: a source
 * cut short, holding no samples, inaudible (peaking below QUILLO_PACK_INAUDIBLE_DB)
 * after mixing, or needing more than
 * QUILLO_PACK_MAX_GAIN_DB to normalise. An existing dir/name that differs
 * is replaced only with options.force. The result is written under a
 * temporary name and renamed into place; on any refusal nothing is left.
 */
WavePackResult packQuilloWave(const std::string& src, const std::string& dir, const std::string& name,
                              const WavePackOptions& options);

/*
 * Makes a temporary file "dir/.<name>.XXXXXX" that its writer holds locked
 * for as long as the descriptor is open. Result: the descriptor (and
 * *path), or -1 with errno set.
 */
int makeQuilloPackTemporary(const std::string& dir, const std::string& name, std::string* path);

/* Tells the signal handler that path (made by makeQuilloPackTemporary) has
 * been renamed into place or removed. */
void forgetQuilloPackTemporary(const std::string& path);

/*
 * Makes SIGINT and SIGTERM remove the temporary files being written before
 * the process dies of them (a SIGKILL leaves them to the next run's
 * clean-up). Signals ignored at start stay ignored.
 */
void removeQuilloPackTemporariesOnStop();

/*
 * The file name a source gets in the wave directory: its base name without
 * the extension, every character other than letters (accented Latin, Greek
 * and Cyrillic ones too, kept in UTF-8), digits, '.', '_' and '-' replaced
 * by one '_', a leading '.' too, then ".wav".
 */
std::string quilloPackName(const std::string& src);

#endif
