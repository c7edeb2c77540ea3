/*
 * WavePackCommand.cpp - the command line of quillo-wavepack.
 */
#include "WavePackCommand.h"

#include <errno.h>
#include <limits.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "WaveCheck.h"
#include "WaveConfig.h"
#include "WavePack.h"
#include "eyesound/sound/QuilloWaveRepository.h"

namespace {

/* A built-in sound is meant to last seconds; the daemon holds it in memory
 * as stereo, 96000 bytes a second. */
const double kLongBuiltinSeconds = 60.0;

// Filled by parse and then read by the run functions. The bare arguments end up in sources:
// recordings for import, builtin and speech, but names within the directory for remove and unlist.
// options.channel counts from 0 although the command line counts from 1, and dir loses its
// trailing slashes in prepareDirectory.
struct Command {
    std::string verb;            /* import, builtin, speech, init, remove, unlist */
    std::string builtin;         /* builtin: the file name the daemon loads */
    bool hasEntry = false;       /* speech: --number or --state given */
    WaveConfigEntry entry;
    std::vector<std::string> sources;
    std::string dir;
    WavePackOptions options;
    bool help = false;
};

// Keep this list in step with the dispatch in runQuilloWavePack: its last branch takes whatever
// verb is left as unlist, so a verb added here without a branch there would run unlist.
bool isVerb(const std::string& v) {
    return v == "import" || v == "builtin" || v == "speech" || v == "init" || v == "remove" || v == "unlist";
}

/* The verbs that take an entry (--number or --state). */
bool takesEntry(const std::string& v) {
    // parseOption uses this to refuse --number and --state for other verbs, and parse uses it to
    // demand one of them, so a verb added here gets both rules at once.
    return v == "speech" || v == "unlist";
}

/* The verbs that convert sources. */
bool converts(const std::string& v) {
    // Besides asking for sources, this decides whether --normalize, --trim and --channel are
    // accepted and whether a missing directory may be created.
    return v == "import" || v == "builtin" || v == "speech";
}

// The first format takes the program name six times, then the largest speech number and the file
// limit, in that order. A new synopsis line with another %s needs another prog in front of the two
// numbers.
void usage(FILE* f, const char* prog) {
    fprintf(f,
            "usage: %s import  [OPTIONS] SRC... --to DIR\n"
            "       %s builtin NAME [OPTIONS] SRC --to DIR\n"
            "       %s speech (--number N | --state STATE) [OPTIONS] SRC... --to DIR\n"
            "       %s init --to DIR\n"
            "       %s remove NAME... --to DIR\n"
            "       %s unlist (--number N | --state STATE) [NAME...] --to DIR\n"
            "  STATE: trauma=W,consciousness=W,rate=W,treatment=W,medic=W,location=W\n"
            "\n"
            "Turns recordings (WAV of any kind, AIFF, FLAC, Ogg, MP3, ...) into the one form\n"
            "the daemon plays: mono, 24000 Hz, 16-bit PCM with a plain 44-byte header. The\n"
            "channels are averaged (left and right in opposite phase cancel out; --channel\n"
            "takes one of them instead), the rate is converted with libsoxr, the samples are\n"
            "dithered to 16 bits and never clip. Sources are streamed, so memory stays small\n"
            "whatever their length. Each file is written under a temporary name and renamed,\n"
            "so a running daemon never opens a half-written one.\n"
            "\n"
            "  import    writes DIR/<source name>.wav for each source\n"
            "  builtin   writes the built-in sound NAME (case does not matter): inhaling,\n"
            "            gurgling, exhaling, screamLow, screamMed or screamHigh\n"
            "  speech    writes DIR/<source name>.wav for each source and lists it in\n"
            "            DIR/quillowavecfg.xml under speech number N (0 to %d, sound ID\n"
            "            0x20000000 | N) or under the scenario state; the file is created\n"
            "            when absent, otherwise only that entry gains the new files\n"
            "  init      creates DIR/quillowavecfg.xml without entries (an existing one is\n"
            "            kept as it is)\n"
            "  remove    deletes DIR/NAME for each NAME and every configuration entry\n"
            "            listing it (built-in sounds are not removed this way)\n"
            "  unlist    takes the NAMEs (without any: all its files) off the entry for\n"
            "            speech N or the state; the files stay\n"
            "\n"
            "A source whose name is a built-in sound's is refused by import and speech; one\n"
            "whose name is taken by a different file is refused unless --force. At most %d\n"
            "files are indexed by the daemon: speech refuses sources past them.\n"
            "\n"
            "state words (as quillo-wavecheck prints them; case does not matter here):\n",
            prog, prog, prog, prog, prog, prog, QUILLO_SPEECH_NUMBER_MAX, QUILLO_INDEXED_FILES_MAX);
    // The state words come from the shared scenario table, so the help follows a change there by
    // itself. A word's file mark is printed directly behind it, which is how "AmputationBleeding"
    // comes about.
    for (const quillo_scenario_field& field : quillo_scenario_fields) {
        fprintf(f, "  %-14s", field.key);
        for (int i = 0; i < field.count; ++i) {
            fprintf(f, " %s%s", field.words[i].word, field.words[i].fileMark ? field.words[i].fileMark : "");
        }
        fprintf(f, "\n");
    }
    fprintf(f,
            "  (AmputationBleeding: an amputation whose file name contains \"Bleeding\",\n"
            "  which the daemon files apart; the tool adds it to the name)\n"
            "\n"
            "options:\n"
            "  --to DIR           the wave directory (made when absent)\n"
            "  --normalize[=DB]   bring the peak to DB dBFS (default -1, at most 0); a source\n"
            "                     needing more than %.0f dB is refused (noise or silence)\n"
            "  --trim[=DB]        cut leading and trailing parts quieter than DB dBFS\n"
            "                     (default -50), keeping 10 ms at each end\n"
            "                     (both also take the level as the next argument)\n"
            "  --channel N        take channel N (from 1) instead of the mean of all\n"
            "  --force            replace a different file of the same name\n"
            "  -h, --help         this text\n"
            "  --version          the version, alone on the command line\n"
            "\n"
            "Refused: sources that are not regular files, cut short, silent after mixing,\n"
            "or whose header gives an absurd rate or length. Temporary files left by a\n"
            "stopped run are removed by the next one. At the end the directory is checked\n"
            "as the daemon loads it (as quillo-wavecheck does) and the report is printed.\n"
            "\n"
            "exit status: 0 every source written and the directory checks out;\n"
            "             1 at least one source or name refused (the others are done);\n"
            "             2 bad command line, or nothing could be done;\n"
            "             3 everything done, but the check finds something to fix\n"
            "               (for example built-in sounds not made yet).\n",
            QUILLO_PACK_MAX_GAIN_DB);
}

// Reads a whole string as a finite number, with an optional "dB" suffix in either case: "-3" and
// "-3dB" both give -3. "-3 dB" fails, because cutting the suffix leaves a space that strtod does
// not consume. *v is written even when the result is false.
bool parseNumber(const std::string& text, double* v) {
    std::string t = text;
    if (t.size() > 2 && strcasecmp(t.c_str() + t.size() - 2, "dB") == 0) {
        t.resize(t.size() - 2);
    }
    char* end = NULL;
    errno = 0;
    *v = strtod(t.c_str(), &end);
    // strtod accepts "inf" and "nan" without an error, so the last test is what keeps them out. A
    // bare "dB" is too short to lose its suffix and fails because nothing is consumed.
    return !t.empty() && errno == 0 && *end == '\0' && std::isfinite(*v);
}

// *v is set on success alone, and both bounds are inclusive.
bool parseLong(const std::string& text, long lo, long hi, long* v) {
    char* end = NULL;
    errno = 0;
    long n = strtol(text.c_str(), &end, 10);
    // The test for empty text matters: strtol turns "" into 0 with the end pointer on the
    // terminator, so "--number=" would otherwise select speech 0. Trailing characters, as in
    // "12x", and values too large for a long are refused as well.
    if (text.empty() || errno != 0 || *end != '\0' || n < lo || n > hi) {
        return false;
    }
    *v = n;
    return true;
}

/* "--opt=value" gives value; "--opt" gives "" */
bool optionIs(const std::string& arg, const char* name, std::string* value, bool* hasValue) {
    // The name must be followed by the end of the argument or by '='; otherwise "--total" would
    // pass for "--to". "--to=" counts as having a value, an empty one, while "--to" has none, and
    // callers rely on *hasValue to tell the two apart.
    size_t n = strlen(name);
    if (arg.compare(0, n, name) != 0 || (arg.size() > n && arg[n] != '=')) {
        return false;
    }
    *hasValue = arg.size() > n;
    *value = *hasValue ? arg.substr(n + 1) : "";
    return true;
}

/* The built-in sound's file name for NAME (with or without ".wav", case
 * ignored). */
std::string builtinFile(const std::string& name) {
    // Returns the table's own spelling, not the caller's: "INHALING" and "inhaling.WAV" both give
    // the name in the table. convert compares the result with table names by ==, and the builtin
    // command writes its file under it. An empty result means the name is not built in.
    for (const quillo_builtin_sound& b : quillo_hwsnd_builtin_sounds) {
        std::string file = b.name;
        if (strcasecmp(name.c_str(), file.c_str()) == 0 || strcasecmp((name + ".wav").c_str(), file.c_str()) == 0) {
            return file;
        }
    }
    return "";
}

std::string builtinNames() {
    std::string names;
    for (const quillo_builtin_sound& b : quillo_hwsnd_builtin_sounds) {
        std::string file = b.name;
        // Cutting four characters relies on the table's names ending in a four-character extension
        // such as ".wav".
        names += (names.empty() ? "" : ", ") + file.substr(0, file.size() - 4);
    }
    return names;
}

// The fallback applies when no value was given at all. An explicit empty value, as in "--trim=",
// goes through parseNumber and is refused. 0 is allowed and stands for full scale; 3 is an error.
bool parseLevel(const std::string& arg, const std::string& value, bool hasValue, double fallback, double* level,
                std::string* why) {
    if (!hasValue) {
        *level = fallback;
        return true;
    }
    if (!parseNumber(value, level) || *level > 0.0) {
        *why = arg + ": the level is dBFS, 0 or below";
        return false;
    }
    return true;
}

/* An option of the conversion; *used: arguments taken (0 when arg is no such
 * option). */
bool parseOption(char** argv, int i, int argc, Command* c, int* used, std::string* why) {
    // Handles the argument at i and reports through *used how far parse must advance: 1 for an
    // option alone or with "=value", 2 when the next argument was taken as its value, 0 when it is
    // no option of this list. A false result means an option was recognised but is wrong, with the
    // reason in *why.
    std::string arg = argv[i], value;
    bool hasValue = false;
    *used = 1;
    if (optionIs(arg, "--normalize", &value, &hasValue)) {
        double probe;
        /* A bare level may follow as the next argument. */
        if (!hasValue && i + 1 < argc && parseNumber(argv[i + 1], &probe)) {
            // "--normalize -6 a.wav" takes -6 as the level, while "--normalize a.wav" keeps the
            // default and leaves a.wav as a source. The probe accepts positive numbers too, so
            // "--normalize 3" ends in parseLevel's error instead of looking for a source called 3.
            // A source with a purely numeric name can follow after "--".
            value = argv[i + 1];
            hasValue = true;
            *used = 2;
        }
        c->options.normalize = true;
        return parseLevel(arg, value, hasValue, -1.0, &c->options.normalizeDb, why);
    }
    if (optionIs(arg, "--trim", &value, &hasValue)) {
        double probe;
        if (!hasValue && i + 1 < argc && parseNumber(argv[i + 1], &probe)) {
            value = argv[i + 1];
            hasValue = true;
            *used = 2;
        }
        c->options.trim = true;
        return parseLevel(arg, value, hasValue, -50.0, &c->options.trimDb, why);
    }
    // This compares the whole argument, so "--force=yes" does not match; it falls through with
    // *used at 0 and parse reports an unknown option.
    if (arg == "--force") {
        c->options.force = true;
        return true;
    }
    if (optionIs(arg, "--channel", &value, &hasValue) || optionIs(arg, "--to", &value, &hasValue) ||
        optionIs(arg, "--number", &value, &hasValue) || optionIs(arg, "--state", &value, &hasValue)) {
        // optionIs has already matched one of the four names exactly, so cutting at '=' gives a
        // name that can be compared directly below, whichever way the value was written.
        std::string name = arg.substr(0, arg.find('='));
        if (!hasValue) {
            if (i + 1 >= argc) {
                *why = name + " needs a value";
                return false;
            }
            // The next argument is taken whatever it looks like, even with a leading dash, since
            // these four options cannot do without a value.
            value = argv[i + 1];
            *used = 2;
        }
        long n = 0;
        if (name == "--to") {
            c->dir = value;
        } else if (name == "--channel") {
            if (!parseLong(value, 1, 64, &n)) {
                *why = "--channel takes a channel number from 1";
                return false;
            }
            // "--channel 2" is stored as 1. The default of -1 keeps meaning the mean of all
            // channels, and parse also reads it as the sign that the option was not given. Whether
            // the source has such a channel is not known at this point.
            c->options.channel = (int)n - 1;
        } else if (!takesEntry(c->verb) || c->hasEntry) {
            *why = !takesEntry(c->verb) ? name + " belongs to the speech command (and to unlist)"
                                        : "one --number or --state only";
            return false;
        } else if (name == "--number") {
            if (!parseLong(value, 0, QUILLO_SPEECH_NUMBER_MAX, &n)) {
                *why = "--number takes a whole number from 0 to " + std::to_string(QUILLO_SPEECH_NUMBER_MAX) +
                       " (larger ones share their sound ID with a smaller one)";
                return false;
            }
            // Set once the number has been accepted; from then on a second --number or --state is
            // refused above, so the entry describes one number or one state and not a mixture.
            c->hasEntry = true;
            c->entry.byNumber = true;
            c->entry.number = n;
        } else {
            c->hasEntry = parseQuilloState(value, &c->entry, why);
            return c->hasEntry;
        }
        return true;
    }
    *used = 0;
    // True with *used at 0 is no error: parse then decides whether the argument is an unknown
    // option or a source.
    return true;
}

// Reads the verb first, then options and sources in any order, and checks at the end what the verb
// needs. It does not touch the file system. On false, *why holds the message for the user; on true
// with help set, the other fields may be incomplete.
bool parse(int argc, char** argv, Command* c, std::string* why) {
    int i = 1;
    if (i < argc) {
        c->verb = argv[i++];
    }
    if (c->verb == "-h" || c->verb == "--help" || c->verb == "help") {
        c->help = true;
        return true;
    }
    if (!isVerb(c->verb)) {
        *why = c->verb.empty() ? "no command" : "unknown command '" + c->verb + "'";
        return false;
    }
    if (c->verb == "builtin") {
        // NAME has to come directly after the verb. An option in its place, as in "builtin --to
        // DIR", is looked up as a sound name and refused.
        std::string name = i < argc ? argv[i++] : "";
        c->builtin = builtinFile(name);
        if (c->builtin.empty()) {
            *why = "'" + name + "' is not a built-in sound; they are " + builtinNames();
            return false;
        }
    }
    bool onlySources = false;
    while (i < argc) {
        std::string arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            // Returning here passes over the checks for completeness below, so "speech --help"
            // works without a directory, a source or an entry.
            c->help = true;
            return true;
        }
        int used = 0;
        if (!onlySources && arg == "--") {
            // From here on parseOption is not called, so a recording called "-take1.wav" can be
            // given as a source.
            onlySources = true;
            ++i;
            continue;
        }
        if (!onlySources && !parseOption(argv, i, argc, c, &used, why)) {
            return false;
        }
        // A lone "-" is not treated as an option because of the length test; it is collected like
        // an ordinary name.
        if (used == 0 && !onlySources && arg.size() > 1 && arg[0] == '-') {
            *why = "unknown option " + arg;
            return false;
        }
        if (used == 0) {
            c->sources.push_back(arg);
            used = 1;
        }
        i += used;
    }
    // An explicit "--to=" leaves dir empty too and gets the same message.
    if (c->dir.empty()) {
        *why = "no --to DIR";
        return false;
    }
    if (c->sources.empty() && (converts(c->verb) || c->verb == "remove")) {
        *why = converts(c->verb) ? "no source" : "no file to remove";
        return false;
    }
    if (c->verb == "init" && !c->sources.empty()) {
        *why = "init takes no file";
        return false;
    }
    // These options would have no effect with the verbs that convert nothing, so they are refused
    // instead of being silently dropped.
    if (!converts(c->verb) && (c->options.normalize || c->options.trim || c->options.channel >= 0)) {
        *why = c->verb + " converts nothing: --normalize, --trim and --channel do not apply";
        return false;
    }
    // An empty list was refused above, so this catches two or more sources, which would all have
    // to go to the same file.
    if (c->verb == "builtin" && c->sources.size() != 1) {
        *why = "a built-in sound is made from one source";
        return false;
    }
    if (takesEntry(c->verb) && !c->hasEntry) {
        *why = c->verb + " needs --number N or --state ...";
        return false;
    }
    return true;
}

/* The wave directory, made when absent and create is set. */
bool prepareDirectory(std::string* dir, bool create, std::string* why) {
    // The loop stops at one character so that "/" stays the root instead of becoming an empty
    // string. "waves//" becomes "waves", which keeps the paths joined with "/" in the messages
    // tidy.
    while (dir->size() > 1 && (*dir)[dir->size() - 1] == '/') {
        dir->resize(dir->size() - 1);
    }
    struct stat st;
    // The order of the tests matters: errno still belongs to stat when it is compared with ENOENT,
    // and mkdir is reached for a missing path alone. Just the last component is created, so a
    // missing parent ends in the error message.
    if (stat(dir->c_str(), &st) != 0 && (!create || errno != ENOENT || mkdir(dir->c_str(), 0755) != 0)) {
        *why = "cannot use " + *dir + ": " + strerror(errno);
        return false;
    }
    // st holds nothing useful after mkdir, so the path is looked up again. This also refuses an
    // existing plain file, while a symbolic link to a directory is accepted because stat follows
    // it.
    if (stat(dir->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        *why = *dir + " is not a directory";
        return false;
    }
    return true;
}

/* The file name a speech source gets: an amputation with bleeding needs the
 * mark in its name, a plain amputation must not carry it. */
bool speechName(const WaveConfigEntry& entry, const std::string& src, std::string* name, std::string* why) {
    *name = quilloPackName(src);
    // The file mark plays a part for scenario states; under a speech number the packed name is
    // taken as it is.
    if (entry.byNumber) {
        return true;
    }
    const quillo_scenario_word* trauma = entry.state[QUILLO_SCENARIO_TRAUMA];
    // For the trauma word with the mark "Bleeding", a source leg.flac is packed as leg.wav and
    // becomes legBleeding.wav. A name that already contains the mark is left alone, so packing
    // such a source again does not add it twice. Cutting four characters relies on quilloPackName
    // ending its result in ".wav".
    if (trauma->fileMark != NULL && name->find(trauma->fileMark) == std::string::npos) {
        *name = name->substr(0, name->size() - 4) + trauma->fileMark + ".wav";
    }
    // Compares the sound ID that results from entry and file name with the one the entry is meant
    // to have. This catches the opposite case, a plain amputation whose source name happens to
    // contain the mark.
    if (quilloEntrySoundID(entry, *name) != quilloEntryIntendedID(entry)) {
        *why = "its name " + *name + " would make the daemon file it under another trauma type; rename the source";
        return false;
    }
    return true;
}

std::string seconds(long frames) {
    char text[32];
    // The cast makes this a floating-point division: 36000 frames give "1.500 s" instead of a
    // whole second.
    snprintf(text, sizeof text, "%.3f s", (double)frames / QUILLO_PACK_RATE);
    return text;
}

/* Why name may not be written by import or speech: a built-in sound's file
 * (whatever the case, to spare the confusion) is made by builtin only. */
std::string reservedName(const std::string& name) {
    std::string file = builtinFile(name);
    if (file.empty()) {
        // An empty reason means the name is free; runSpeech and runImport test the result that
        // way.
        return "";
    }
    return "its name " + name + " is the built-in sound " + file.substr(0, file.size() - 4) +
           "'s; built-in sounds are made with 'builtin NAME' only: rename the source";
}

/* The 16-bit samples of a file the tool wrote (plain 44-byte header). */
std::vector<int16_t> writtenSamples(const std::string& path) {
    // Reads the whole file into memory. A file that cannot be opened or is shorter than its header
    // gives an empty list, which loopSeam treats as nothing to report.
    std::vector<int16_t> samples;
    FILE* f = fopen(path.c_str(), "rb");
    if (f == NULL) {
        return samples;
    }
    unsigned char h[44];
    if (fread(h, 1, sizeof h, f) == sizeof h) {
        unsigned char pair[2];
        while (fread(pair, 1, 2, f) == 2) {
            // The low byte comes first, as WAV prescribes: the bytes 0x18 0xFC make 0xFC18, which
            // is -1000 as a signed sample. An odd byte at the end is dropped because the pair is
            // incomplete.
            samples.push_back((int16_t)(uint16_t)(pair[0] | (pair[1] << 8)));
        }
    }
    fclose(f);
    return samples;
}

/* A breathing sound is played over and over: an end that does not meet
 * the start clicks at every repeat. A step from the last sample back to
 * the first of more than twice any step inside the sound is such a click
 * (a seam as smooth as the sound itself is not). */
std::string loopSeam(const std::string& path) {
    std::vector<int16_t> x = writtenSamples(path);
    if (x.size() < 2) {
        return "";
    }
    int largest = 0;
    for (size_t i = 1; i < x.size(); ++i) {
        largest = std::max(largest, abs((int)x[i] - (int)x[i - 1]));
    }
    int seam = abs((int)x.front() - (int)x.back());
    const int kAudibleStep = 64;
    // Both limits must be passed before a warning is given. With a largest inner step of 300, a
    // seam of 700 is reported and one of 500 is not. With a largest step of 10, a seam of 50 is
    // more than twice as big but stays under the fixed floor of 64, which keeps very quiet sounds
    // from being reported.
    if (seam <= 2 * largest || seam < kAudibleStep) {
        return "";
    }
    return "WARNING: this sound repeats while it plays, and its end does not meet its start: a step of " +
           std::to_string(seam) + " from the last sample to the first, where the largest inside is " +
           std::to_string(largest) + ", clicks at every repeat (cut or fade the source to meet itself)";
}

/* Whether the files at a and b hold the same bytes. */
bool sameFiles(const std::string& a, const std::string& b) {
    FILE* fa = fopen(a.c_str(), "rb");
    FILE* fb = fopen(b.c_str(), "rb");
    // A file that cannot be opened makes the answer false, so the caller gives no warning about a
    // duplicate it could not verify.
    bool same = fa != NULL && fb != NULL;
    char x[65536], y[65536];
    while (same) {
        size_t n = fread(x, 1, sizeof x, fa);
        // The counts must agree before the bytes are compared, so a file that is merely the
        // beginning of the other differs at the block where it ends. If its length is an exact
        // multiple of the block, the next round reads 0 bytes here and more than 0 there, which
        // also gives false.
        same = fread(y, 1, sizeof y, fb) == n && memcmp(x, y, n) == 0;
        if (n == 0) {
            break;
        }
    }
    if (fa != NULL) {
        fclose(fa);
    }
    if (fb != NULL) {
        fclose(fb);
    }
    return same;
}

/* Converts src into dir/name and reports it. buffered: a built-in sound,
 * held in memory by the daemon as stereo whose size must stay an int. */
bool convert(const Command& c, const std::string& src, const std::string& name, bool buffered, FILE* out, FILE* err) {
    // A copy, because the frame limit depends on the sound while c is shared by all sources of the
    // command. Refusals go to err at once, but out may be a memory stream: runSpeech holds the
    // success lines back that way.
    WavePackOptions options = c.options;
    // A stereo frame of 16-bit samples takes 4 bytes: INT_MAX / 4 is 536870911 frames, or
    // 2147483644 bytes, which still fits an int. 0 leaves the limit to packQuilloWave.
    options.maxFrames = buffered ? INT_MAX / 4 : 0;
    WavePackResult res = packQuilloWave(src, c.dir, name, options);
    std::string path = c.dir + "/" + name;
    // A file found unchanged was not written by this call, so it is neither checked here nor
    // removed.
    if (res.ok && !res.unchanged) {
        /* The daemon's own header code must take what was written. */
        /* A permission the service lacks is for the check's report to
         * name: the file itself is sound, and stays. */
        WaveFileVerdict v = checkWaveFile(path, buffered);
        if (!v.loads && quilloServiceReadFault(path).empty()) {
            unlink(path.c_str());
            res.reason = "written, but refused by the daemon's reader (" + v.reason + "); removed";
            res.ok = false;
        }
    }
    if (!res.ok) {
        fprintf(err, "REFUSED %s: %s\n", src.c_str(), res.reason.c_str());
        return false;
    }
    fprintf(out, "ok  %s -> %s: %d Hz, %d channel(s), %ld frames -> %ld frames at 24000 Hz (%s), peak %.1f dBFS%s\n",
            src.c_str(), path.c_str(), res.sourceRate, res.sourceChannels, res.sourceFrames, res.frames,
            seconds(res.frames).c_str(), res.peakDb, res.unchanged ? " (already there, unchanged)" : "");
    for (const std::string& note : res.notes) {
        fprintf(out, "    %s\n", note.c_str());
    }
    /* The respiratory class (top bits 0) repeats. */
    std::string file = builtinFile(name);
    for (const quillo_builtin_sound& bs : quillo_hwsnd_builtin_sounds) {
        // The shift leaves the top four bits of the ID; a speech ID such as 0x20000005 gives 2 and
        // would not count as repeating. The cast to unsigned keeps a set top bit from being
        // smeared over the result. The file is read back for the one matching table entry alone,
        // because the conditions are tested first.
        std::string seam = buffered && file == bs.name && ((uint32_t)bs.sound_id >> 28) == 0 ? loopSeam(path) : "";
        if (!seam.empty()) {
            fprintf(out, "    %s\n", seam.c_str());
        }
    }
    double length = (double)res.frames / QUILLO_PACK_RATE;
    // A sound of 90 s has 2160000 frames and takes 8640000 bytes as stereo, printed as 8.6 MB.
    // This is a warning and not a refusal.
    if (buffered && length > kLongBuiltinSeconds) {
        fprintf(out, "    WARNING: the daemon holds built-in sounds in memory for its whole run: this one, %.0f s "
                     "long, takes %.1f MB there\n",
                length, (double)res.frames * 4 / 1e6);
    }
    return true;
}

// Gives the ID and a readable form for messages, for example "0x20000005 (speech 5)". It uses the
// intended ID, as no file name is at hand that could change it.
std::string describeEntry(const WaveConfigEntry& e) {
    char id[16];
    snprintf(id, sizeof id, "0x%08X", (unsigned)quilloEntryIntendedID(e));
    if (e.byNumber) {
        return std::string(id) + " (speech " + std::to_string(e.number) + ")";
    }
    return std::string(id) + " (" + formatQuilloState(e) + ")";
}

/* Whether name can still be indexed by the daemon once the configuration
 * lists it: one of the files it indexes already, or room for one more. */
bool indexable(std::vector<std::string>* indexed, const std::string& name) {
    // A name that is indexed already needs no new place, even when the limit is reached.
    if (std::find(indexed->begin(), indexed->end(), name) != indexed->end()) {
        return true;
    }
    if (indexed->size() >= QUILLO_INDEXED_FILES_MAX) {
        return false;
    }
    // The name is added to the caller's list, so that several new sources of one command count
    // against the limit together: with one place left, the first new name gets it and the second
    // is refused.
    indexed->push_back(name);
    return true;
}

/* Takes back what runSpeech wrote when the configuration could not list
 * it: a file made by this run goes (nothing would play it), one that was
 * there before stays. */
void unwindSpeech(const Command& c, const std::vector<std::string>& names, const std::vector<bool>& made,
                  const std::string& why, FILE* err) {
    for (size_t i = 0; i < names.size(); ++i) {
        std::string path = c.dir + "/" + names[i];
        // made runs parallel to names. The left side is tested first, so unlink is not called for
        // a file that was there before this run, even if --force has since replaced its content. A
        // failed unlink is reported as a file that stays.
        bool gone = made[i] && unlink(path.c_str()) == 0;
        fprintf(err, "NOT LISTED %s: %s; %s\n", names[i].c_str(), why.c_str(),
                gone ? "the file written for it was removed" : "the file stays in the directory, not listed under this entry");
    }
}

int runSpeech(const Command& c, FILE* out, FILE* err, bool* refused) {
    std::string cfg = c.dir + "/" + QUILLO_WAVE_CONFIG_NAME;
    std::string why;
    // Asked before the first conversion, so that long recordings are not converted for a
    // configuration that cannot be changed afterwards.
    if (!canEditQuilloConfig(cfg, &why)) {
        fprintf(err, "%s\n", why.c_str());
        return QUILLO_PACK_USAGE;
    }
    // Taken once, before this command changes the configuration: its listings are the earlier
    // state against which the new files are compared below.
    QuilloConfigAudit audit = auditQuilloConfig(cfg);
    std::vector<std::string> indexed = quilloIndexedFiles(audit);
    std::vector<std::string> names;
    std::vector<bool> made;
    // Different sources can end up with one name: a/hello.wav and b/hello.flac are both written as
    // hello.wav. The second is refused, as with --force it would overwrite the first.
    std::set<std::string> taken;
    /* A file counts as done only once the configuration lists it: its lines
     * wait for that. */
    char* pendingText = NULL;
    size_t pendingSize = 0;
    FILE* pending = open_memstream(&pendingText, &pendingSize);
    if (pending == NULL) {
        fprintf(err, "out of memory\n");
        return QUILLO_PACK_USAGE;
    }
    for (const std::string& src : c.sources) {
        std::string name;
        if (!speechName(c.entry, src, &name, &why)) {
            fprintf(err, "REFUSED %s: %s\n", src.c_str(), why.c_str());
            *refused = true;
            continue;
        }
        why = reservedName(name);
        // The three tests run in this order and stop at the first reason, because the later ones
        // leave traces: insert claims the name and indexable takes a place. A reserved name does
        // neither.
        if (why.empty() && !taken.insert(name).second) {
            why = "another source of this command is written as " + name;
        }
        if (why.empty() && !indexable(&indexed, name)) {
            why = "the daemon indexes " + std::to_string(QUILLO_INDEXED_FILES_MAX) +
                  " files at most and the configuration lists as many: " + name + " would never be played";
        }
        if (!why.empty()) {
            fprintf(err, "REFUSED %s: %s\n", src.c_str(), why.c_str());
            *refused = true;
            continue;
        }
        struct stat st;
        // Has to be looked up before convert, after which the file exists either way. unwindSpeech
        // deletes on the strength of this answer. lstat counts a symbolic link as existing even if
        // its target is gone.
        bool existed = lstat((c.dir + "/" + name).c_str(), &st) == 0;
        if (!convert(c, src, name, false, pending, err)) {
            *refused = true;
            continue;
        }
        names.push_back(name);
        made.push_back(!existed);
        /* A renamed source gives a second file of the same sound: the
         * random pick would play it twice as often. */
        int32_t id = quilloEntrySoundID(c.entry, name);
        for (const QuilloConfigListing& l : audit.listings) {
            // The cheap comparisons come first, so file contents are read just for listings with
            // the same sound ID and another name.
            if (l.soundId == id && l.file != name && sameFiles(c.dir + "/" + l.file, c.dir + "/" + name)) {
                fprintf(pending, "    WARNING: %s holds the same sound as %s, which this entry lists already: "
                                 "the random pick now plays it twice as often (a renamed source? 'remove %s' "
                                 "takes the old name away)\n",
                        name.c_str(), l.file.c_str(), l.file.c_str());
                break;
            }
        }
    }
    // open_memstream guarantees the buffer and its size after a flush or close, so the stream is
    // closed before they are read. The buffer then belongs to this function and is freed below,
    // after being copied.
    fclose(pending);
    std::string lines(pendingText != NULL ? pendingText : "", pendingSize);
    free(pendingText);
    if (names.empty()) {
        // The list of sources is never empty here, so no names means each one was refused and
        // *refused is set. Returning OK lets runQuilloWavePack still check the directory and then
        // answer with the refused status.
        return QUILLO_PACK_OK;
    }
    std::vector<std::string> notes;
    // The new files are listed in one call after all conversions, so the configuration is edited
    // once and a failure concerns them together. OK is returned even then, with *refused set, so
    // that the directory is still checked after the unwinding.
    if (!addQuilloConfigEntry(cfg, c.entry, names, &notes, &why)) {
        unwindSpeech(c, names, made, why, err);
        *refused = true;
        return QUILLO_PACK_OK;
    }
    fputs(lines.c_str(), out);
    fprintf(out, "%s: %s lists", cfg.c_str(), describeEntry(c.entry).c_str());
    for (const std::string& n : names) {
        fprintf(out, " %s", n.c_str());
    }
    fprintf(out, "\n");
    for (const std::string& note : notes) {
        fprintf(out, "    note: %s\n", note.c_str());
    }
    return QUILLO_PACK_OK;
}

void runImport(const Command& c, FILE* out, FILE* err, bool* refused) {
    // Guards against two sources being written under one name, where --force would let the second
    // replace the first. Sources are otherwise independent: a refusal does not stop the next one,
    // and *refused stays set once it has been.
    std::set<std::string> taken;
    for (const std::string& src : c.sources) {
        std::string name = quilloPackName(src);
        std::string why = reservedName(name);
        if (why.empty() && !taken.insert(name).second) {
            why = "another source of this command is written as " + name;
        }
        if (!why.empty()) {
            fprintf(err, "REFUSED %s: %s\n", src.c_str(), why.c_str());
            *refused = true;
            continue;
        }
        *refused = !convert(c, src, name, false, out, err) || *refused;
    }
}

int runInit(const Command& c, FILE* out, FILE* err) {
    std::string cfg = c.dir + "/" + QUILLO_WAVE_CONFIG_NAME;
    std::string why;
    bool created = false;
    if (!createQuilloConfig(cfg, &created, &why)) {
        fprintf(err, "%s\n", why.c_str());
        // This status makes runQuilloWavePack stop without checking the directory. A configuration
        // that is already there is not a failure; it takes the success path with created left
        // false.
        return QUILLO_PACK_USAGE;
    }
    fprintf(out, "%s: %s\n", cfg.c_str(), created ? "created, without entries" : "already there, left as it is");
    return QUILLO_PACK_OK;
}

/* The files of dir an author may name: the sounds it holds that are not
 * built in, sorted. */
std::vector<std::string> speechFiles(const std::string& dir) {
    std::vector<std::string> files;
    DIR* d = opendir(dir.c_str());
    if (d == NULL) {
        return files;
    }
    /* The 64-bit form, as a 32-bit build's plain one may stop early. */
    for (struct dirent64* e = readdir64(d); e != NULL; e = readdir64(d)) {
        std::string n = e->d_name;
        // The length test keeps the pointer arithmetic inside the string and leaves out a bare
        // ".wav". Names with a leading dot are skipped, which covers the temporary files of a
        // conversion in progress.
        if (n.size() > 4 && n[0] != '.' && strcasecmp(n.c_str() + n.size() - 4, ".wav") == 0 &&
            builtinFile(n).empty()) {
            files.push_back(n);
        }
    }
    closedir(d);
    // readdir returns names in no particular order; sorting keeps the suggestions the same from
    // run to run.
    std::sort(files.begin(), files.end());
    return files;
}

/* What to tell an author who named a file that is not there: the name its
 * source was written as, one differing only in case, or the names there
 * are. */
std::string suggestName(const std::string& name, const std::vector<std::string>& files) {
    // The three tests cover different slips. "My song.flac" packs to My_song.wav, the name its
    // source was written under; "LEG.WAV" finds leg.wav by ignoring case; "leg" finds leg.wav by
    // adding the extension. The first match in the sorted list is suggested.
    std::string packed = quilloPackName(name);
    for (const std::string& f : files) {
        if (f == packed || strcasecmp(f.c_str(), name.c_str()) == 0 ||
            strcasecmp(f.c_str(), (name + ".wav").c_str()) == 0) {
            return "did you mean " + f + "?";
        }
    }
    if (files.empty()) {
        return "it holds no speech file";
    }
    std::string list;
    const size_t shown = 12;
    for (size_t i = 0; i < files.size() && i < shown; ++i) {
        list += (i ? ", " : "") + files[i];
    }
    // With 15 files, 12 are named and " and 3 more" follows.
    if (files.size() > shown) {
        list += " and " + std::to_string(files.size() - shown) + " more";
    }
    return "the names it holds: " + list;
}

/* Deletes each named file and the entries listing it. A name that is
 * neither a file nor listed is a mistake, not a removal. */
void runRemove(const Command& c, FILE* out, FILE* err, bool* refused) {
    std::string cfg = c.dir + "/" + QUILLO_WAVE_CONFIG_NAME;
    struct stat st;
    bool haveConfig = lstat(cfg.c_str(), &st) == 0;
    for (const std::string& name : c.sources) {
        std::string why;
        std::string path = c.dir + "/" + name;
        // A slash would let the name lead out of the wave directory, and the configuration file
        // itself must not be deleted as if it were a sound.
        if (name.empty() || name.find('/') != std::string::npos || name == QUILLO_WAVE_CONFIG_NAME) {
            why = "not a file name of the wave directory";
        } else if (!builtinFile(name).empty()) {
            why = "a built-in sound; the daemon needs it (replace it with 'builtin NAME')";
        }
        // lstat looks at the name itself: a symbolic link without a target counts as present, and
        // unlink below removes the link, not what it points to.
        bool present = lstat(path.c_str(), &st) == 0;
        int entries = 0;
        // The entries go before the file. If the configuration cannot be changed, the file is
        // kept, so a failure here does not leave an entry listing a file that this command has
        // deleted.
        if (why.empty() && haveConfig && !removeQuilloConfigFile(cfg, name, &entries, &why)) {
            why = "the configuration was left as it is: " + why;
        }
        // Both must be missing for a refusal: a name that is still listed although its file is
        // gone is a valid removal and cleans up the configuration.
        if (why.empty() && !present && entries == 0) {
            why = c.dir + " holds no such file and no entry lists it; " + suggestName(name, speechFiles(c.dir));
        }
        if (why.empty() && present && unlink(path.c_str()) != 0) {
            why = std::string("cannot delete ") + path + ": " + strerror(errno) +
                  (entries > 0 ? " (its " + std::to_string(entries) + " configuration entries are gone)" : "");
        }
        if (!why.empty()) {
            fprintf(err, "REFUSED %s: %s\n", name.c_str(), why.c_str());
            *refused = true;
            continue;
        }
        fprintf(out, "removed %s: %s, %d configuration entr%s\n", name.c_str(),
                present ? "file deleted" : "no such file", entries, entries == 1 ? "y" : "ies");
    }
}

/* Takes names (all of them when none is given) off one entry; a name the
 * entry does not list is refused, and the line says only what was done. */
void runUnlist(const Command& c, FILE* out, FILE* err, bool* refused) {
    std::string cfg = c.dir + "/" + QUILLO_WAVE_CONFIG_NAME;
    std::vector<std::string> removed;
    std::string why;
    // An empty c.sources asks for all files of the entry. removed receives what was really taken
    // off, and the messages below are built from it, not from what was requested.
    if (!unlistQuilloConfigEntry(cfg, c.entry, c.sources, &removed, &why)) {
        fprintf(err, "REFUSED: %s\n", why.c_str());
        *refused = true;
        return;
    }
    std::string entry = describeEntry(c.entry);
    for (const std::string& name : c.sources) {
        // Some names may be refused while others were taken off in the same call; both are
        // reported, and the command then ends with the refused status.
        if (std::find(removed.begin(), removed.end(), name) == removed.end()) {
            fprintf(err, "REFUSED %s: %s does not list it; %s\n", name.c_str(), entry.c_str(),
                    suggestName(name, speechFiles(c.dir)).c_str());
            *refused = true;
        }
    }
    // With names given, the loop above has already refused each missing one, so this message is
    // for the call without names.
    if (c.sources.empty() && removed.empty()) {
        fprintf(err, "REFUSED: %s lists no file\n", entry.c_str());
        *refused = true;
    }
    if (removed.empty()) {
        return;
    }
    fprintf(out, "%s: %s no longer lists", cfg.c_str(), entry.c_str());
    for (const std::string& n : removed) {
        fprintf(out, " %s", n.c_str());
    }
    fprintf(out, "\n");
}

/* Copies the report part of the check's output to out. */
void printReport(FILE* report, FILE* out) {
    std::string text;
    char chunk[4096];
    size_t n;
    // The stream stands at its end after the check has written to it, and a switch from writing to
    // reading needs a repositioning in between.
    rewind(report);
    while ((n = fread(chunk, 1, sizeof chunk, report)) > 0) {
        text.append(chunk, n);
    }
    // What comes before the marker is left out. Without the marker the whole text is printed, so a
    // check that ended early still shows its messages.
    size_t at = text.find("== report ==");
    fputs(text.c_str() + (at == std::string::npos ? 0 : at), out);
}

// These buffers are globals shared with the sound code. sizeof gives their full length as long as
// they are arrays; as pointers just a few bytes would be cleared.
void clearWaveGlobals() {
    memset(quillo_hwsnd_wavefile_path, 0, sizeof quillo_hwsnd_wavefile_path);
    memset(quillo_hwsnd_wavecfg_filename, 0, sizeof quillo_hwsnd_wavecfg_filename);
}

}  // namespace

// Runs the check into a temporary file and copies its report to out. The globals are cleared
// before the check, so that it does not start from older paths, and again after the repository is
// released, so that nothing of this directory remains for a later call. The result is the check's
// own, or 2 when no temporary file can be made.
int checkQuilloPackDirectory(const std::string& dir, FILE* out) {
    FILE* report = tmpfile();
    if (report == NULL) {
        fprintf(out, "cannot check %s: no temporary file: %s\n", dir.c_str(), strerror(errno));
        return 2;
    }
    clearWaveGlobals();
    int r = runQuilloWaveCheckQuietly(dir.c_str(), report);
    releaseQuilloSoundWaveRepository();
    clearWaveGlobals();
    fflush(report);
    printReport(report, out);
    fclose(report);
    return r;
}

// Parses, prepares the directory, clears leftovers, runs one verb and then checks the directory.
// The run functions return a status for failures that end the command, and set refused for single
// sources or names, after which the work goes on.
int runQuilloWavePack(int argc, char** argv, FILE* out, FILE* err) {
    Command c;
    std::string why;
    const char* prog = argc > 0 ? argv[0] : "quillo-wavepack";
    if (!parse(argc, argv, &c, &why)) {
        fprintf(err, "%s: %s\n", prog, why.c_str());
        fprintf(err, "try '%s --help'\n", prog);
        return QUILLO_PACK_USAGE;
    }
    // Help is answered before the directory is prepared, so asking for it creates and removes
    // nothing.
    if (c.help) {
        usage(out, prog);
        return QUILLO_PACK_OK;
    }
    // remove and unlist work on what is there, so a mistyped directory is an error for them
    // instead of a new empty one.
    bool create = converts(c.verb) || c.verb == "init";
    if (!prepareDirectory(&c.dir, create, &why)) {
        fprintf(err, "%s: %s\n", prog, why.c_str());
        return QUILLO_PACK_USAGE;
    }
    // Done before the verb runs, when this run has no temporary files of its own yet.
    for (const std::string& left : findQuilloPackLeftovers(c.dir, true)) {
        fprintf(out, "removed %s/%s, left by a run that was stopped\n", c.dir.c_str(), left.c_str());
    }
    bool refused = false;
    int r = QUILLO_PACK_OK;
    if (c.verb == "speech") {
        r = runSpeech(c, out, err, &refused);
    } else if (c.verb == "builtin") {
        // The file is written under the table's spelling from builtinFile, whatever case the user
        // typed. parse has made sure that there is exactly one source.
        refused = !convert(c, c.sources[0], c.builtin, true, out, err);
    } else if (c.verb == "import") {
        runImport(c, out, err, &refused);
    } else if (c.verb == "init") {
        r = runInit(c, out, err);
    } else if (c.verb == "remove") {
        runRemove(c, out, err, &refused);
    } else {
        runUnlist(c, out, err, &refused);
    }
    // A status other than OK means the verb could not do its work, so the check is skipped and
    // this status is returned.
    if (r != QUILLO_PACK_OK) {
        return r;
    }
    fflush(out);
    fprintf(out, "\n");
    int check = checkQuilloPackDirectory(c.dir, out);
    // The report is printed in either case, but a refusal takes precedence over the check's
    // findings in the exit status. Without one, any nonzero result of the check becomes
    // QUILLO_PACK_CHECK.
    if (refused) {
        return QUILLO_PACK_REFUSED;
    }
    return check == 0 ? QUILLO_PACK_OK : QUILLO_PACK_CHECK;
}
