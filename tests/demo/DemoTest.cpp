// The demo's scripts: the synthesised wave directory is what the daemon
// accepts, and the short scenario runs to its end on the virtual hardware
// with every scripted event seen and its output directory filled.
#include <gtest/gtest.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/harness/QuilloRig.h"

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

const std::string SOURCE_DIR = QUILLO_SOURCE_DIR;
const std::string BUILD_DIR = QUILLO_BUILD_DIR;

// status is an exit code from 0 to 255, or stays -1 when the command could not be started or was
// ended by a signal, so a test that expects a given code fails in those cases too.
struct CommandResult {
    int status = -1;
    std::string output;
};

/* Runs a shell command line; its exit status and everything it printed. */
CommandResult runCommand(const std::string& command)
{
    CommandResult run;
    // The redirection folds stderr into the pipe, so error messages land in output and show up in
    // the failure text. It binds to the last command of the line only; callers pass one simple
    // command.
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (pipe == NULL)
        return run;
    char buf[4096];
    size_t n;
    // Reading goes on to end of file before pclose, otherwise a command that fills the pipe would
    // block while we wait for it to exit.
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0)
        run.output.append(buf, n);
    int status = pclose(pipe);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// Keeps spaces and shell characters in s literal and makes it one argument. Nothing is escaped, so
// s must not contain a single quote itself.
std::string shellQuoted(const std::string& s)
{
    return "'" + s + "'";
}

// A file that is missing or cannot be opened comes back as an empty string, which the callers'
// size and content checks then report.
std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Each byte goes through unsigned char first, or one of 0x80 and above could be sign-extended and
// spoil the higher bits. The bytes C0 5D 00 00 give 0x5DC0, which is 24000. The caller makes sure
// that at + 3 is inside d.
uint32_t le32(const std::string& d, size_t at)
{
    return (uint32_t)(unsigned char)d[at] | (uint32_t)(unsigned char)d[at + 1] << 8 |
           (uint32_t)(unsigned char)d[at + 2] << 16 | (uint32_t)(unsigned char)d[at + 3] << 24;
}

uint16_t le16(const std::string& d, size_t at)
{
    return (uint16_t)((unsigned char)d[at] | (unsigned char)d[at + 1] << 8);
}

/* "" when the file is plain mono 16-bit PCM at 24000 Hz behind the 44-byte
 * header, holds at least `seconds` of samples and is not silent. */
std::string canonicalWaveProblem(const std::string& path, double seconds)
{
    std::string d = readFile(path);
    // All the fixed offsets read below lie within these 44 bytes.
    if (d.size() < 44)
        return "shorter than a header";
    if (d.compare(0, 4, "RIFF") != 0 || d.compare(8, 4, "WAVE") != 0 || d.compare(12, 4, "fmt ") != 0 ||
        d.compare(36, 4, "data") != 0)
        return "not RIFF/WAVE with fmt directly followed by data";
    // In order: fmt chunk length 16, format 1 (PCM), one channel, 24000 samples/s, 48000 bytes/s
    // (24000 * 2), 2 bytes per sample frame, 16 bits.
    if (le32(d, 16) != 16 || le16(d, 20) != 1 || le16(d, 22) != 1 || le32(d, 24) != 24000 ||
        le32(d, 28) != 48000 || le16(d, 32) != 2 || le16(d, 34) != 16)
        return "not PCM mono 16-bit at 24000 Hz";
    // The RIFF size leaves out its own first 8 bytes and the data size leaves out the whole
    // header. Both must match exactly, so a further chunk after the samples is refused as well.
    if (le32(d, 4) != d.size() - 8 || le32(d, 40) != d.size() - 44)
        return "sizes in the header do not match the file";
    // One second is 48000 bytes, so 0.5 s asks for 24000 bytes of samples.
    if (d.size() - 44 < (size_t)(seconds * 48000))
        return "too short";
    int peak = 0;
    // The int16_t cast restores the sign, and widening to int before abs lets -32768 become 32768
    // without overflow.
    for (size_t i = 44; i + 1 < d.size(); i += 2)
        peak = std::max(peak, abs((int)(int16_t)le16(d, i)));
    return peak < 1000 ? "silent" : "";
}

// Owns a fresh directory for one test and deletes it with its contents at the end. path is empty
// when mkdtemp failed, so tests assert on it before use.
class TempDir {
public:
    TempDir()
    {
        char name[] = "/tmp/quillo-demo-test-XXXXXX";
        path = mkdtemp(name) != NULL ? name : "";
    }
    ~TempDir()
    {
        if (!path.empty())
            runCommand("rm -rf " + shellQuoted(path));
    }
    std::string path;
};

std::string demoCommand(const std::string& buildDir, const std::string& out)
{
    // The build passes the emulator command with '|' between its words; "a|b" becomes "a b" here.
    std::string emulator = QUILLO_DEMO_EMULATOR;
    for (char& c : emulator)
        c = c == '|' ? ' ' : c;
    std::string command = "/usr/bin/python3 " + shellQuoted(SOURCE_DIR + "/tools/demo/demo.py") + " " +
                          shellQuoted(buildDir) + " --quick --out " + shellQuoted(out);
    /* Emulated programs are slower: stretch the waits, not the checks. */
    if (!emulator.empty())
        command += " --slow 3 --emulator " + shellQuoted(emulator);
    return command;
}

TEST(DemoWaves, EveryFileIsCanonicalAndTheDaemonsRepositoryLoadsThemAll)
{
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    std::string waves = dir.path + "/waves";
    CommandResult made = runCommand("/usr/bin/python3 " + shellQuoted(SOURCE_DIR + "/tools/demo/make_waves.py") + " " +
                          shellQuoted(waves));
    ASSERT_EQ(made.status, 0) << made.output;

    // These are checked by name, so one that was not made fails as "shorter than a header".
    const char* builtIn[] = {"inhaling.wav", "gurgling.wav", "exhaling.wav",
                             "screamLow.wav", "screamMed.wav", "screamHigh.wav"};
    for (const char* name : builtIn)
        EXPECT_EQ(canonicalWaveProblem(waves + "/" + name, 0.5), "") << name;
    CommandResult listing = runCommand("ls " + shellQuoted(waves));
    size_t speech = 0;
    std::istringstream names(listing.output);
    for (std::string name; std::getline(names, name);) {
        // The length test comes first because size() - 4 would wrap around for a shorter name.
        if (name.size() < 4 || name.compare(name.size() - 4, 4, ".wav") != 0)
            continue;
        EXPECT_EQ(canonicalWaveProblem(waves + "/" + name, 0.5), "") << name;
        ++speech;
    }
    // The count takes in every .wav file, the six built-in ones too, hence at least 9.
    EXPECT_GE(speech, 6u + 3u);

#ifdef QUILLO_HAVE_WAVECHECK
    std::string emulator = QUILLO_DEMO_EMULATOR;
    for (char& c : emulator)
        c = c == '|' ? ' ' : c;
    // The emulator stays unquoted so that the shell splits it into program and arguments.
    CommandResult check = runCommand(emulator + " " + shellQuoted(BUILD_DIR + "/bin/quillo-wavecheck") + " " + shellQuoted(waves));
    EXPECT_EQ(check.status, 0) << check.output;
    EXPECT_NE(check.output.find("0x81111300"), std::string::npos) << check.output;
    EXPECT_NE(check.output.find("(3 file(s))"), std::string::npos) << check.output;
    EXPECT_NE(check.output.find("0x20000001  speech 1"), std::string::npos) << check.output;
#endif
}

TEST(DemoScenario, MissingPiecesAreNamedAndNothingRuns)
{
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    // The new, empty directory stands in as the build directory, so none of the programs can be
    // found there.
    CommandResult run = runCommand(demoCommand(dir.path, dir.path + "/out"));
    // python3 also exits with 2 when it cannot open the script, so the messages are checked as
    // well.
    EXPECT_EQ(run.status, 2) << run.output;
    EXPECT_NE(run.output.find("missing pieces"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("quillo-eyesound is not built"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("quillo-demo-rig is not built"), std::string::npos) << run.output;
}

TEST(DemoScenario, ShortRunGoesAsScriptedAndLeavesItsRecord)
{
    /* The demo and the daemon it starts inherit a /dev/shm of their own, so
     * other programs using the block name cannot disturb the run. */
    if (isolateQuilloShm() != 0) fprintf(stderr, "note: using the machine's /dev/shm\n");
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    std::string out = dir.path + "/out";
    CommandResult run = runCommand(demoCommand(BUILD_DIR, out));
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("The run went as scripted."), std::string::npos) << run.output;

    std::string frames = readFile(out + "/eye-frames.txt");
    for (const char* device : {"/dev/ttyS1", "/dev/ttyS0"}) {
        // The doubled backslash looks for the four characters \x1b as text in the record, not for
        // an escape byte.
        EXPECT_NE(frames.find(std::string(device) + "  \\x1b"), std::string::npos) << device;
        EXPECT_NE(frames.find(std::string(device) + "  A1R08B2C1D1E0;"), std::string::npos) << device;
        EXPECT_NE(frames.find(std::string(device) + "  A0;"), std::string::npos) << device;
    }
    EXPECT_NE(readFile(out + "/daemon.log").find("Attaching share memory structure"), std::string::npos);
    /* The card's audio: at least the scream and one speech file. */
    EXPECT_EQ(canonicalWaveProblem(out + "/audio.wav", 2.5), "");
    std::string png = readFile(out + "/timeline.png");
    // The eight bytes are the PNG signature; an empty string from a missing file compares unequal.
    EXPECT_EQ(png.compare(0, 8, "\x89PNG\r\n\x1a\n"), 0);
    EXPECT_GT(png.size(), 20000u);
    std::string summary = readFile(out + "/summary.txt");
    EXPECT_NE(summary.find("screamMed x1"), std::string::npos) << summary;
    EXPECT_NE(summary.find("leg_pain_"), std::string::npos) << summary;
}

} // namespace
