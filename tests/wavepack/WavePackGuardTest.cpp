// quillo-wavepack tried as a content author would: sources whose name is
// taken, headers that lie, near-silence, FIFOs, runs killed half-way, files
// cut short, MP3s with and without their gapless header, and the commands
// that create, remove and unlist. Sources are made here with sox and lame.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include "WavePack.h"
#include "WavePackTestUtil.h"

using namespace packtest;

namespace {

size_t countWarnings(const std::string& text)
{
    size_t n = 0;
    for (size_t at = text.find("WARNING"); at != std::string::npos; at = text.find("WARNING", at + 1)) ++n;
    return n;
}

class WavePackGuard : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!haveTool("sox") || !haveTool("lame")) GTEST_SKIP() << "sox and lame make the sources";
        dir_ = makeScratch("wpguard");
        ASSERT_FALSE(dir_.empty());
        src_ = dir_ + "/src";
        out_ = dir_ + "/waves";
        ASSERT_EQ(0, mkdir(src_.c_str(), 0755));
    }
    void TearDown() override { removeScratch(dir_); }

    std::string src(const std::string& file) { return src_ + "/" + file; }
    std::string wave(const std::string& file) { return out_ + "/" + file; }
    // sox -n OPTIONS FILE EFFECTS into the source folder (a path with '/' is
    // taken as it is).
    void sox(const std::string& outOptions, const std::string& file, const std::string& effects)
    {
        std::string path = file.find('/') == std::string::npos ? src(file) : file;
        std::string cmd = "sox -R -D -n " + outOptions + " '" + path + "' " + effects;
        ASSERT_TRUE(shell(cmd)) << cmd;
    }
    void tone(const std::string& file, const char* seconds = "0.5", const char* hz = "1000")
    {
        sox("-r 48000 -c 1 -b 16", file, std::string("synth ") + seconds + " sine " + hz + " vol 0.5");
    }
    // A wave directory the daemon loads entirely: six built-in sounds and a
    // configuration.
    void completeDirectory()
    {
        tone("breath.wav");
        for (const char* name : {"inhaling", "gurgling", "exhaling", "screamLow", "screamMed", "screamHigh"})
            ASSERT_NE(QUILLO_PACK_USAGE, runPack({"builtin", name, src("breath.wav"), "--to", out_}).status);
        ASSERT_EQ(QUILLO_PACK_OK, runPack({"init", "--to", out_}).status);
    }

    std::string dir_, src_, out_;
};

// A source named like a built-in sound never replaces it from speech or
// import; a name taken by another recording is kept unless --force; a
// rerun writing the same bytes is no conflict.
TEST_F(WavePackGuard, ANameTakenIsNeverOverwrittenSilently)
{
    completeDirectory();
    std::string scream = readFile(wave("screamLow.wav"));
    ASSERT_EQ(0, mkdir((src_ + "/x").c_str(), 0755));
    ASSERT_EQ(0, mkdir((src_ + "/other").c_str(), 0755));
    tone(src_ + "/x/screamLow.wav", "0.3", "300");
    tone(src_ + "/x/ScreamHigh.flac", "0.3", "300");
    tone(src("help-me.wav"), "0.5", "500");
    tone(src_ + "/other/help-me.wav", "0.5", "700");

    PackRun r = runPack({"speech", "--number", "12", src("help-me.wav"), "--to", out_});
    ASSERT_EQ(QUILLO_PACK_OK, r.status) << r.out << r.err;
    std::string help = readFile(wave("help-me.wav"));
    std::string cfg = readFile(wave("quillowavecfg.xml"));

    struct Case {
        std::vector<std::string> args;
        const char* why;
    };
    const Case cases[] = {
        {{"speech", "--number", "5", src_ + "/x/screamLow.wav"}, "its name screamLow.wav is the built-in sound screamLow's"},
        {{"import", src_ + "/x/screamLow.wav"}, "its name screamLow.wav is the built-in sound screamLow's"},
        {{"import", src_ + "/x/ScreamHigh.flac"}, "its name ScreamHigh.wav is the built-in sound screamHigh's"},
        {{"speech", "--number", "13", src_ + "/other/help-me.wav"},
         "help-me.wav already holds another sound; --force replaces it"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--to", out_});
        r = runPack(args);
        EXPECT_EQ(QUILLO_PACK_REFUSED, r.status) << c.why;
        EXPECT_NE(std::string::npos, r.err.find(c.why)) << r.err;
    }
    EXPECT_EQ(scream, readFile(wave("screamLow.wav")));
    EXPECT_FALSE(exists(wave("ScreamHigh.wav")));
    EXPECT_EQ(help, readFile(wave("help-me.wav")));
    EXPECT_EQ(cfg, readFile(wave("quillowavecfg.xml")));

    // The same run again writes the same bytes: no conflict, no duplicate.
    r = runPack({"speech", "--number", "12", src("help-me.wav"), "--to", out_});
    EXPECT_EQ(QUILLO_PACK_OK, r.status) << r.err;
    EXPECT_NE(std::string::npos, r.out.find("(already there, unchanged)")) << r.out;
    EXPECT_EQ(help, readFile(wave("help-me.wav")));
    EXPECT_EQ(cfg, readFile(wave("quillowavecfg.xml")));

    r = runPack({"speech", "--number", "13", "--force", src_ + "/other/help-me.wav", "--to", out_});
    EXPECT_EQ(QUILLO_PACK_OK, r.status) << r.err;
    EXPECT_NE(help, readFile(wave("help-me.wav")));
}

// Headers that announce absurd rates or lengths are refused before a
// sample is read, and memory does not grow with the length of a source.
TEST_F(WavePackGuard, LyingHeadersAreRefusedAndLongSourcesStreamInLittleMemory)
{
    sox("-r 8000 -c 1 -b 16", "slow1.wav", "synth 12.5 whitenoise vol 0.3");   // 200 KB
    sox("-r 8000 -c 1 -b 16", "slow2.wav", "synth 3.75 whitenoise vol 0.3");   // 60 KB
    for (auto rate : {std::make_pair("slow1.wav", 1), std::make_pair("slow2.wav", 2)}) {
        std::string b = readFile(src(rate.first));
        uint32_t hz = (uint32_t)rate.second, bytes = hz * 2;
        memcpy(&b[24], &hz, 4);
        memcpy(&b[28], &bytes, 4);
        FILE* f = fopen(src(rate.first).c_str(), "wb");
        ASSERT_TRUE(f && fwrite(b.data(), 1, b.size(), f) == b.size());
        fclose(f);
    }
    PackRun r = runPack({"import", src("slow1.wav"), src("slow2.wav"), "--to", out_});
    EXPECT_EQ(QUILLO_PACK_REFUSED, r.status);
    EXPECT_NE(std::string::npos, r.err.find("slow1.wav: its header gives 1 channel(s) at 1 Hz: no recording is made "
                                            "like that, the header is damaged"))
        << r.err;
    EXPECT_NE(std::string::npos, r.err.find("slow2.wav: its header gives 1 channel(s) at 2 Hz")) << r.err;
    EXPECT_FALSE(exists(wave("slow1.wav")));

    // Ten minutes at 48 kHz (58 MB of samples) in a child process, whose
    // peak memory is then read: the whole sound held as float would be 58 MB
    // at 24 kHz and its 16-bit copy another 29.
    sox("-r 48000 -c 1 -b 16", "long.wav", "synth 600 sine 440 vol 0.5");
    struct rusage before;
    getrusage(RUSAGE_SELF, &before);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        PackRun c = runPack({"import", src("long.wav"), "--to", out_});
        _exit(c.status == QUILLO_PACK_CHECK ? 0 : 1);
    }
    int status = 0;
    struct rusage used;
    ASSERT_EQ(child, wait4(child, &status, 0, &used));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(600L * 24000 * 2, (long)readAsDaemon(wave("long.wav")).dataSize);
    long grownKb = used.ru_maxrss - before.ru_maxrss;
    EXPECT_LT(grownKb, 24 * 1024) << "peak memory grew by " << grownKb << " KB";
}

// --normalize does not make noise of near-silence, and a result that is all
// zero is refused.
TEST_F(WavePackGuard, NearSilenceIsNotMadeLoud)
{
    sox("-r 48000 -c 1 -b 16", "dither.wav", "synth 1 whitenoise vol 0.00004");
    sox("-r 48000 -c 1 -b 16", "zero.wav", "synth 1 sine 1000 vol 0");
    sox("-r 48000 -c 1 -b 16", "quiet.wav", "synth 1 sine 1000 vol 0.05");
    PackRun r = runPack({"import", "--normalize", src("dither.wav"), src("zero.wav"), src("quiet.wav"), "--to", out_});
    EXPECT_EQ(QUILLO_PACK_REFUSED, r.status);
    EXPECT_NE(std::string::npos, r.err.find("dither.wav: inaudible: its peak is at -")) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("zero.wav: silent: every sample is 0")) << r.err;
    EXPECT_FALSE(exists(wave("dither.wav")));
    EXPECT_FALSE(exists(wave("zero.wav")));
    // A quiet recording (-26 dBFS) is still brought up; one that would need
    // more than 40 dB is not.
    EXPECT_NEAR(-1.0, dbfs(peakOf(readAsDaemon(wave("quiet.wav")).samples)), 0.1);
    sox("-r 48000 -c 1 -b 16", "faint.wav", "synth 1 sine 1000 vol 0.004");
    r = runPack({"import", "--normalize", src("faint.wav"), "--to", out_});
    EXPECT_NE(std::string::npos, r.err.find("more than the 40 dB a recording can take")) << r.err;

    // Channels that nearly cancel are written, with a warning; one loud
    // channel of six is no cancellation, but five silent ones are named.
    sox("-r 48000 -c 2 -b 16", "nearly.wav", "synth 1 sine 1000 vol 0.5 remix 1 1v-0.9");
    sox("-r 48000 -c 6 -b 16", "centre.wav", "synth 1 sine 1000 vol 0.6 remix 0 0 1 0 0 0");
    r = runPack({"import", src("nearly.wav"), src("centre.wav"), "--to", out_});
    EXPECT_EQ(QUILLO_PACK_CHECK, r.status) << r.err;
    EXPECT_NE(std::string::npos, r.out.find("WARNING: the mean of the channels peaks 26.0 dB below the loudest "
                                            "channel: they cancel out"))
        << r.out;
    EXPECT_NE(std::string::npos, r.out.find("WARNING: channel(s) 1, 2, 4, 5, 6 silent: the mean of the channels is "
                                            "15.6 dB quieter than channel 3 alone; --channel 3 keeps its level"))
        << r.out;
    EXPECT_EQ(2u, (size_t)countWarnings(r.out)) << r.out;
}

// A FIFO is never opened as a source, as a built-in sound or as the
// configuration: nothing waits for a writer.
TEST_F(WavePackGuard, FifosAreRefusedWithoutHanging)
{
    completeDirectory();
    tone("ok.wav");
    ASSERT_EQ(0, mkfifo(src("pipe.wav").c_str(), 0644));
    ASSERT_EQ(0, unlink(wave("inhaling.wav").c_str()));
    ASSERT_EQ(0, mkfifo(wave("inhaling.wav").c_str(), 0644));
    alarm(60);  // a hang ends the test run here
    PackRun r = runPack({"import", src("pipe.wav"), src("ok.wav"), "--to", out_});
    alarm(0);
    EXPECT_EQ(QUILLO_PACK_REFUSED, r.status);
    EXPECT_NE(std::string::npos, r.err.find("pipe.wav: not a regular file")) << r.err;
    EXPECT_NE(std::string::npos, r.out.find("inhaling.wav: not a regular file")) << r.out;

    ASSERT_EQ(0, unlink(wave("quillowavecfg.xml").c_str()));
    ASSERT_EQ(0, mkfifo(wave("quillowavecfg.xml").c_str(), 0644));
    alarm(60);
    r = runPack({"speech", "--number", "3", src("ok.wav"), "--to", out_});
    alarm(0);
    EXPECT_EQ(QUILLO_PACK_USAGE, r.status);
    EXPECT_NE(std::string::npos, r.err.find("quillowavecfg.xml is not a regular file")) << r.err;
}

// A run killed while writing leaves its temporary file; the next run
// removes it and says so.
TEST_F(WavePackGuard, ARunKilledHalfWayLeavesNothingForLong)
{
    sox("-r 44100 -c 2 -b 16", "long.wav", "synth 300 pinknoise vol 0.3");
    tone("short.wav");
    ASSERT_EQ(0, mkdir(out_.c_str(), 0755));
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        runPack({"builtin", "gurgling", src("long.wav"), "--to", out_});
        _exit(0);
    }
    std::string leftover;
    for (int i = 0; i < 3000 && leftover.empty(); ++i) {
        usleep(10000);
        FILE* ls = popen(("ls -A '" + out_ + "' | grep '^\\.gurgling\\.wav\\.'").c_str(), "r");
        char line[256];
        if (ls && fgets(line, sizeof line, ls)) leftover = std::string(line, strcspn(line, "\n"));
        if (ls) pclose(ls);
    }
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    ASSERT_FALSE(leftover.empty()) << "the run never started writing";
    ASSERT_TRUE(exists(wave(leftover)));

    PackRun r = runPack({"import", src("short.wav"), "--to", out_});
    EXPECT_NE(std::string::npos, r.out.find("removed " + wave(leftover) + " (")) << r.out;
    EXPECT_FALSE(exists(wave(leftover)));
}

// A file that ends before its stream does is refused, whatever its form.
TEST_F(WavePackGuard, CutShortSourcesAreRefused)
{
    sox("-r 44100 -c 2", "speech.ogg", "synth 2.79 pinknoise vol 0.3");
    sox("-r 44100 -c 2", "whole.ogg", "synth 1 pinknoise vol 0.3");
    ASSERT_TRUE(shell("(head -c 9000 '" + src("speech.ogg") + "' > '" + src("cut.ogg") + "')"));
    sox("-r 44100 -c 1", "speech.flac", "synth 3 sine 440 vol 0.5");
    ASSERT_TRUE(shell("(head -c 40000 '" + src("speech.flac") + "' > '" + src("cutf.flac") + "')"));
    ASSERT_TRUE(shell(": > '" + src("empty.wav") + "'"));
    PackRun r = runPack({"import", src("cut.ogg"), src("cutf.flac"), src("empty.wav"), src("whole.ogg"), "--to", out_});
    EXPECT_EQ(QUILLO_PACK_REFUSED, r.status);
    for (const char* refusal : {"cut.ogg: cut short: ", "cutf.flac: cut short: the stream breaks off after ",
                                "empty.wav: empty: the file holds no bytes"}) {
        EXPECT_NE(std::string::npos, r.err.find(refusal)) << r.err;
    }
    EXPECT_FALSE(exists(wave("cut.wav")));
    EXPECT_FALSE(exists(wave("cutf.wav")));
    EXPECT_FALSE(exists(wave("empty.wav")));
    EXPECT_EQ(24000u, readAsDaemon(wave("whole.wav")).samples.size());
}

// lame's MP3s keep their exact length when they carry lame's header with
// the encoder's delay and padding; without it the tool says so.
struct Mp3Case {
    const char* file;
    int rate;
    const char* lameOptions;
    bool exact;
};

const Mp3Case kMp3Cases[] = {
    {"r44100.mp3", 44100, "", true},
    {"r48000.mp3", 48000, "", true},
    {"r22050b64.mp3", 22050, "-b 64", true},
    {"r16000b48.mp3", 16000, "-b 48", true},
    {"r22050.mp3", 22050, "", false},
    {"r16000.mp3", 16000, "", false},
};

TEST_F(WavePackGuard, Mp3LengthIsExactWithTheEncodersHeaderAndWarnedAboutWithout)
{
    std::vector<std::string> args = {"import"};
    for (const Mp3Case& c : kMp3Cases) {
        std::string wav = src(std::string(c.file) + ".wav");
        sox("-r " + std::to_string(c.rate) + " -c 1 -b 16", wav, "synth 2 sine 1000 vol 0.5");
        ASSERT_TRUE(shell(std::string("lame --quiet ") + c.lameOptions + " '" + wav + "' '" + src(c.file) + "'"));
        args.push_back(src(c.file));
    }
    args.insert(args.end(), {"--to", out_});
    PackRun r = runPack(args);
    for (const Mp3Case& c : kMp3Cases) {
        SCOPED_TRACE(c.file);
        std::string name = std::string(c.file).substr(0, strlen(c.file) - 4) + ".wav";
        size_t n = readAsDaemon(wave(name)).samples.size();
        size_t at = r.out.find(src(c.file) + " -> ");
        ASSERT_NE(std::string::npos, at) << r.out << r.err;
        size_t next = r.out.find("\nok  ", at);
        bool warned = r.out.substr(at, next - at).find("WARNING: this MP3 has no header") != std::string::npos;
        if (c.exact) {
            EXPECT_EQ(48000u, n);
            EXPECT_FALSE(warned) << r.out;
        } else {
            EXPECT_GT(n, 48000u + 24000u * 30 / 1000);
            EXPECT_TRUE(warned) << r.out;
        }
    }
}

// An empty configuration can be made, files and entries taken out again;
// the check passes after each.
TEST_F(WavePackGuard, InitRemoveAndUnlist)
{
    tone("breath.wav");
    for (const char* name : {"inhaling", "gurgling", "exhaling", "screamLow", "screamMed", "screamHigh"})
        runPack({"builtin", name, src("breath.wav"), "--to", out_});
    PackRun r = runPack({"builtin", "screamHigh", src("breath.wav"), "--to", out_});
    EXPECT_EQ(QUILLO_PACK_CHECK, r.status);
    EXPECT_NE(std::string::npos, r.out.find("quillo-wavepack init --to DIR makes an empty one")) << r.out;
    r = runPack({"init", "--to", out_});
    EXPECT_EQ(QUILLO_PACK_OK, r.status) << r.out << r.err;
    EXPECT_NE(std::string::npos, r.out.find("quillowavecfg.xml: created, without entries")) << r.out;
    std::string empty = readFile(wave("quillowavecfg.xml"));
    r = runPack({"init", "--to", out_});
    EXPECT_NE(std::string::npos, r.out.find("already there, left as it is")) << r.out;
    EXPECT_EQ(empty, readFile(wave("quillowavecfg.xml")));

    tone("a.wav");
    tone("b.wav", "0.5", "600");
    const char* leg = "trauma=Amputation,consciousness=Dizzy,rate=Elevated,treatment=InProcess,medic=true,"
                      "location=RightThigh";
    ASSERT_EQ(QUILLO_PACK_OK, runPack({"speech", "--number", "12", src("a.wav"), src("b.wav"), "--to", out_}).status);
    ASSERT_EQ(QUILLO_PACK_OK, runPack({"speech", "--state", leg, src("a.wav"), "--to", out_}).status);

    r = runPack({"unlist", "--number", "12", "b.wav", "--to", out_});
    EXPECT_EQ(QUILLO_PACK_OK, r.status) << r.out << r.err;
    EXPECT_NE(std::string::npos, r.out.find("0x2000000C (speech 12) no longer lists b.wav")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("0x2000000C  speech 12  (1 file(s))")) << r.out;
    EXPECT_TRUE(exists(wave("b.wav")));

    r = runPack({"remove", "a.wav", "screamLow.wav", "--to", out_});
    EXPECT_EQ(QUILLO_PACK_REFUSED, r.status);
    EXPECT_NE(std::string::npos, r.out.find("removed a.wav: file deleted, 2 configuration entries")) << r.out;
    EXPECT_NE(std::string::npos, r.err.find("screamLow.wav: a built-in sound")) << r.err;
    EXPECT_FALSE(exists(wave("a.wav")));
    EXPECT_NE(std::string::npos, r.out.find("sound index: 0 sound ID(s), 0 file(s)")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("result: everything listed loads")) << r.out;
    // Everything added and taken away again: the file reads as it did.
    EXPECT_EQ(empty, readFile(wave("quillowavecfg.xml")));
}

// Small things an author runs into.
TEST_F(WavePackGuard, UsabilityOfOptionsNamesAndFiles)
{
    sox("-r 48000 -c 1 -b 24", "padded.wav", "synth 1 sine 1000 vol 0.5 pad 0.5 0.5");
    PackRun r = runPack({"import", "--trim", "-40", src("padded.wav"), "--to", out_});
    EXPECT_EQ(QUILLO_PACK_CHECK, r.status) << r.err;
    EXPECT_NE(std::string::npos, r.out.find("trimmed 0.49")) << r.out;

    r = runPack({"builtin", "SCREAMLOW", src("padded.wav"), "--to", out_});
    EXPECT_EQ(QUILLO_PACK_CHECK, r.status) << r.err;
    EXPECT_TRUE(exists(wave("screamLow.wav")));
    r = runPack({"builtin", "scream", src("padded.wav"), "--to", out_});
    EXPECT_NE(std::string::npos, r.err.find("'scream' is not a built-in sound; they are inhaling, gurgling, "
                                            "exhaling, screamLow, screamMed, screamHigh"))
        << r.err;

    // A 32-bit FLAC (its stream information says so) gets advice.
    sox("-r 48000 -c 1 -b 24", "deep.flac", "synth 0.5 sine 1000 vol 0.5");
    std::string flac = readFile(src("deep.flac"));
    flac[20] = (char)(flac[20] | 1);
    flac[21] = (char)((flac[21] & 0x0F) | 0xF0);
    FILE* f = fopen(src("deep.flac").c_str(), "wb");
    ASSERT_TRUE(f && fwrite(flac.data(), 1, flac.size(), f) == flac.size());
    fclose(f);
    r = runPack({"import", src("deep.flac"), "--to", out_});
    EXPECT_NE(std::string::npos, r.err.find("deep.flac: 32-bit FLAC, which the FLAC reader here does not take (24 "
                                            "bits at most): decode it to WAV first"))
        << r.err;

    // A built-in sound of 70 s is written with a warning on its memory.
    sox("-r 8000 -c 1 -b 16", "long.wav", "synth 70 pinknoise vol 0.3");
    r = runPack({"builtin", "gurgling", src("long.wav"), "--to", out_});
    EXPECT_NE(std::string::npos, r.out.find("WARNING: the daemon holds built-in sounds in memory for its whole run: "
                                            "this one, 70 s long, takes 6.7 MB there"))
        << r.out;
}

// A configuration reached through a symbolic link is rewritten where the
// link leads, and keeps its CRLF line ends; hostile XML stays unexpanded.
TEST_F(WavePackGuard, LinkedCrlfConfigurationKeepsItsForm)
{
    ASSERT_EQ(0, mkdir(out_.c_str(), 0755));
    std::string shared = dir_ + "/shared.xml";
    std::string text = "<?xml version=\"1.0\"?>\r\n"
                       "<!DOCTYPE config [<!ENTITY secret SYSTEM \"file:///etc/hostname\">"
                       "<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">]>\r\n"
                       "<config>\r\n  <note>&secret;&b;</note>\r\n  <speeches>\r\n"
                       "    <speech><id>1</id><script>one.wav</script></speech>\r\n  </speeches>\r\n</config>\r\n";
    FILE* f = fopen(shared.c_str(), "wb");
    ASSERT_TRUE(f && fwrite(text.data(), 1, text.size(), f) == text.size());
    fclose(f);
    ASSERT_EQ(0, symlink(shared.c_str(), wave("quillowavecfg.xml").c_str()));
    tone("two.wav");
    PackRun r = runPack({"speech", "--number", "2", src("two.wav"), "--to", out_});
    EXPECT_NE(QUILLO_PACK_USAGE, r.status) << r.err;
    struct stat st;
    ASSERT_EQ(0, lstat(wave("quillowavecfg.xml").c_str(), &st));
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    std::string after = readFile(shared);
    EXPECT_NE(std::string::npos, after.find("<script>two.wav</script>")) << after;
    EXPECT_NE(std::string::npos, after.find("&secret;&b;")) << after;
    size_t lf = 0, crlf = 0;
    for (size_t i = 0; i < after.size(); ++i) {
        if (after[i] != '\n') continue;
        ++lf;
        crlf += i > 0 && after[i - 1] == '\r';
    }
    EXPECT_EQ(lf, crlf) << after;
    EXPECT_GT(lf, 8u);
}

// Two writers at once, ten runs each, into one directory (temporary files
// of one are never taken for leftovers by the other): no entry is lost.
TEST_F(WavePackGuard, PairedRunsLoseNoEntry)
{
    tone("a.wav");
    tone("b.wav", "0.5", "600");
    ASSERT_EQ(0, mkdir(out_.c_str(), 0755));
    pid_t pids[2];
    for (int w = 0; w < 2; ++w) {
        pids[w] = fork();
        ASSERT_GE(pids[w], 0);
        if (pids[w] == 0) {
            int bad = 0;
            for (int i = 0; i < 10; ++i) {
                PackRun r = runPack({"speech", "--number", std::to_string(100 + w * 10 + i), src(w ? "b.wav" : "a.wav"),
                                     "--to", out_});
                bad += r.status == QUILLO_PACK_USAGE || r.status == QUILLO_PACK_REFUSED;
            }
            _exit(bad);
        }
    }
    for (pid_t pid : pids) {
        int status = 0;
        ASSERT_EQ(pid, waitpid(pid, &status, 0));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::string cfg = readFile(wave("quillowavecfg.xml"));
    for (int n = 100; n < 120; ++n)
        EXPECT_NE(std::string::npos, cfg.find("<id>" + std::to_string(n) + "</id>")) << n << "\n" << cfg;
    PackRun r = runPack({"init", "--to", out_});
    EXPECT_EQ(std::string::npos, r.out.find("left by a run that was stopped")) << r.out;
}

}  // namespace

// What no one could hear is refused by its level, not only when every
// sample is zero; a very quiet result and a silent channel are warned
// about. Sources are dithered by sox as an export would be.
struct LevelCase {
    const char* file;
    const char* soxArgs; // after "sox -R -n"
    const char* refusal; // in the errors; NULL: written
    const char* warning; // in the report; NULL: no warning at all
};

const LevelCase kLevelCases[] = {
    {"dithered-silence.wav", "-r 48000 -c 1 -b 16 {} synth 1 sine 1000 vol 0", "inaudible: its peak is at -", NULL},
    {"cancelling.wav", "-r 44100 -c 2 -b 16 {} synth 1 sine 500 vol 0.5 remix 1 1v-1",
     "silent after mixing: its channels cancel out", NULL},
    {"minus48.wav", "-r 48000 -c 1 -b 16 {} synth 1 sine 1000 vol 0.004", NULL,
     "WARNING: very quiet: the result peaks at -4"},
    {"left-only.wav", "-r 48000 -c 2 -b 16 {} synth 1 sine 1000 vol 0.5 remix 1 0", NULL,
     "WARNING: channel(s) 2 silent: the mean of the channels is 6.0 dB quieter than channel 1 alone; --channel 1 "
     "keeps its level"},
    {"speech-level.wav", "-r 48000 -c 2 -b 16 {} synth 1 sine 1000 vol 0.5", NULL, NULL},
};

TEST_F(WavePackGuard, InaudibleIsRefusedByLevelAndQuietIsWarnedAbout)
{
    for (const LevelCase& c : kLevelCases) {
        SCOPED_TRACE(c.file);
        std::string args = c.soxArgs;
        args.replace(args.find("{}"), 2, "'" + src(c.file) + "'");
        // No -D: sox dithers on the way to 16 bits, as an editor's export does.
        ASSERT_TRUE(shell("sox -R -n " + args));
        PackRun r = runPack({"import", src(c.file), "--to", out_});
        std::string name = std::string(c.file).substr(0, strlen(c.file) - 4) + ".wav";
        if (c.refusal != NULL) {
            EXPECT_EQ(QUILLO_PACK_REFUSED, r.status);
            EXPECT_NE(std::string::npos, r.err.find(src(c.file) + ": " + c.refusal)) << r.err;
            EXPECT_FALSE(exists(wave(name)));
            continue;
        }
        EXPECT_NE(QUILLO_PACK_REFUSED, r.status) << r.err;
        EXPECT_TRUE(exists(wave(name)));
        if (c.warning == NULL) {
            EXPECT_EQ(0u, countWarnings(r.out)) << r.out;
        } else {
            EXPECT_NE(std::string::npos, r.out.find(c.warning)) << r.out;
            EXPECT_EQ(1u, countWarnings(r.out)) << r.out;
        }
    }
    // The warned-about side keeps its level when taken alone.
    PackRun r = runPack({"import", "--channel", "1", "--force", src("left-only.wav"), "--to", out_});
    EXPECT_EQ(0u, countWarnings(r.out)) << r.out;
    EXPECT_NEAR(-6.0, dbfs(peakOf(readAsDaemon(wave("left-only.wav")).samples)), 0.2);
}

// Every line says what was done, and a name that matches nothing is a
// failure with the names that exist.
TEST_F(WavePackGuard, RemoveAndUnlistSayOnlyWhatTheyDid)
{
    completeDirectory();
    tone("Ärztin ruft.wav");
    tone("b.wav", "0.5", "600");
    ASSERT_EQ(QUILLO_PACK_OK,
              runPack({"speech", "--number", "5", src("Ärztin ruft.wav"), src("b.wav"), "--to", out_}).status);
    std::string listed = readFile(wave("quillowavecfg.xml"));

    struct Case {
        std::vector<std::string> args;
        const char* error;  // in the errors
        const char* absent; // never in the output
    };
    const Case cases[] = {
        {{"remove", "Ärztin ruft.wav"}, "holds no such file and no entry lists it; did you mean Ärztin_ruft.wav?",
         "removed"},
        {{"remove", "nothing.wav"}, "the names it holds: b.wav, Ärztin_ruft.wav", "removed"},
        {{"unlist", "--number", "5", "c.wav"}, "REFUSED c.wav: 0x20000005 (speech 5) does not list it",
         "no longer lists"},
        {{"unlist", "--number", "6"}, "REFUSED: 0x20000006 (speech 6) lists no file", "no longer lists"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args.back());
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--to", out_});
        PackRun r = runPack(args);
        EXPECT_EQ(QUILLO_PACK_REFUSED, r.status);
        EXPECT_NE(std::string::npos, r.err.find(c.error)) << r.err;
        EXPECT_EQ(std::string::npos, r.out.find(c.absent)) << r.out;
        EXPECT_EQ(listed, readFile(wave("quillowavecfg.xml")));
    }
    // The name it suggests is taken as it is.
    PackRun r = runPack({"unlist", "--number", "5", "Ärztin_ruft.wav", "--to", out_});
    EXPECT_EQ(QUILLO_PACK_OK, r.status) << r.err;
    EXPECT_NE(std::string::npos, r.out.find("(speech 5) no longer lists Ärztin_ruft.wav\n")) << r.out;
    r = runPack({"remove", "Ärztin_ruft.wav", "--to", out_});
    EXPECT_EQ(QUILLO_PACK_OK, r.status) << r.err;
    EXPECT_NE(std::string::npos, r.out.find("removed Ärztin_ruft.wav: file deleted, 0 configuration entries"))
        << r.out;
}

// A configuration that cannot be rewritten (the disk full, here the file
// size limit) leaves no "ok" line and no file nothing lists.
TEST_F(WavePackGuard, AFileTheConfigurationCannotListIsNotReportedDone)
{
    completeDirectory();
    tone("mid.wav");
    // A configuration larger than the sound, so the limit stops only it.
    std::string big = "<speeches><!-- " + std::string(200000, 'x') + " --></speeches>\n";
    FILE* f = fopen(wave("quillowavecfg.xml").c_str(), "w");
    ASSERT_NE(nullptr, f);
    fputs(big.c_str(), f);
    fclose(f);
    struct rlimit before;
    ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &before));
    struct rlimit small = before;
    small.rlim_cur = 100000;
    void (*old)(int) = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &small));
    PackRun r = runPack({"speech", "--number", "3", src("mid.wav"), "--to", out_});
    setrlimit(RLIMIT_FSIZE, &before);
    signal(SIGXFSZ, old);
    EXPECT_EQ(QUILLO_PACK_REFUSED, r.status);
    EXPECT_EQ(std::string::npos, r.out.find("ok  ")) << r.out;
    EXPECT_NE(std::string::npos, r.err.find("NOT LISTED mid.wav: cannot write ")) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("the file written for it was removed")) << r.err;
    EXPECT_FALSE(exists(wave("mid.wav")));
    EXPECT_EQ(big, readFile(wave("quillowavecfg.xml")));
}

// SIGINT and SIGTERM during a long conversion remove the temporary file,
// and the process still ends by the signal.
TEST_F(WavePackGuard, StopSignalsRemoveTheTemporaryFile)
{
    sox("-r 44100 -c 2 -b 16", "long.wav", "synth 300 pinknoise vol 0.3");
    ASSERT_EQ(0, mkdir(out_.c_str(), 0755));
    for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(strsignal(sig));
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            removeQuilloPackTemporariesOnStop();
            runPack({"builtin", "gurgling", src("long.wav"), "--to", out_});
            _exit(0);
        }
        bool started = false;
        for (int i = 0; i < 3000 && !started; ++i) {
            usleep(10000);
            started = shell("ls -A '" + out_ + "' | grep -q '^\\.gurgling\\.wav\\.'");
        }
        kill(child, sig);
        int status = 0;
        waitpid(child, &status, 0);
        ASSERT_TRUE(started) << "the run never started writing";
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
        EXPECT_FALSE(shell("ls -A '" + out_ + "' | grep -q '^\\.gurgling\\.wav\\.'"));
        EXPECT_FALSE(exists(wave("gurgling.wav")));
    }
}

// A name keeps its letters, so names a team tells apart stay apart; every
// other character becomes one '_', whatever its length in bytes.
TEST(WavePackNames, LettersStayLettersAndOtherCharactersBecomeOneUnderscore)
{
    const struct {
        const char* source;
        const char* name;
    } cases[] = {
        {"/x/Ärztin ruft – Schwindel.wav", "Ärztin_ruft___Schwindel.wav"},
        {"Übel.flac", "Übel.wav"},
        {"Öbel.flac", "Öbel.wav"},
        {"Straße.mp3", "Straße.wav"},
        {"Ελένη.ogg", "Ελένη.wav"},
        {"Ирина.aiff", "Ирина.wav"},
        {"A\xcc\x88rztin.wav", "A\xcc\x88rztin.wav"},  // written decomposed
        {"50×2 ÷ 3.wav", "50_2___3.wav"},
        {"latin1-\xe4.wav", "latin1-_.wav"},               // not UTF-8
        {"cut-\xc3.wav", "cut-_.wav"},                     // a sequence cut short
        {"over-\xc0\xaf.wav", "over-__.wav"},              // an overlong '/'
        {".hidden.wav", "_hidden.wav"},
        {"a b.c.wav", "a_b.c.wav"},
        {"€.wav", "_.wav"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.name, quilloPackName(c.source)) << c.source;
    }
}

// Übel and Öbel are two sounds, not one refused as a duplicate.
TEST_F(WavePackGuard, NamesThatDifferInTheirLettersStayTwoFiles)
{
    tone("Übel.wav", "0.3", "400");
    tone("Öbel.wav", "0.3", "500");
    PackRun r = runPack({"import", src("Übel.wav"), src("Öbel.wav"), "--to", out_});
    EXPECT_NE(QUILLO_PACK_REFUSED, r.status) << r.err;
    EXPECT_TRUE(exists(wave("Übel.wav")));
    EXPECT_TRUE(exists(wave("Öbel.wav")));
}

// An MP3 shorter than its first frame says is cut; the warning about a
// missing delay header gives what the file's rate makes of it.
TEST_F(WavePackGuard, CutMp3sAreRefusedAndTheDelayWarningIsTrue)
{
    sox("-r 44100 -c 1 -b 16", "speech.wav", "synth 6 sine 440 vol 0.5");
    ASSERT_TRUE(shell("lame --quiet '" + src("speech.wav") + "' '" + src("speech.mp3") + "'"));
    struct stat st;
    ASSERT_EQ(0, stat(src("speech.mp3").c_str(), &st));
    ASSERT_TRUE(shell("(head -c " + std::to_string(st.st_size / 3) + " '" + src("speech.mp3") + "' > '" +
                      src("third.mp3") + "')"));
    sox("-r 8000 -c 1 -b 16", "low.wav", "synth 2 sine 440 vol 0.5");
    ASSERT_TRUE(shell("lame --quiet -b 8 '" + src("low.wav") + "' '" + src("low.mp3") + "'"));
    PackRun r = runPack({"import", src("third.mp3"), src("speech.mp3"), src("low.mp3"), "--to", out_});
    EXPECT_EQ(QUILLO_PACK_REFUSED, r.status);
    EXPECT_NE(std::string::npos, r.err.find("third.mp3: cut short: its first frame gives a stream of")) << r.err;
    EXPECT_FALSE(exists(wave("third.wav")));
    EXPECT_EQ(144000u, readAsDaemon(wave("speech.wav")).samples.size());
    EXPECT_NE(std::string::npos, r.out.find("its sound starts about 138 ms late and it comes out up to 210 ms "
                                            "longer"))
        << r.out;
    // What the warning promises holds for this file.
    size_t n = readAsDaemon(wave("low.wav")).samples.size();
    EXPECT_GT(n, 48000u);
    EXPECT_LE(n, 48000u + 24000u * 210 / 1000);
}

// A breathing sound repeats while it plays: an end that does not meet its
// start is warned about; a scream, played once, is not.
TEST_F(WavePackGuard, ABreathingSoundWhoseEndMissesItsStartIsWarnedAbout)
{
    const struct {
        const char* builtin;
        const char* hz; // 0.5 s at 24000 Hz: 116.25 cycles end on a peak, 115 on the start
        bool warned;
    } cases[] = {
        {"inhaling", "232.5", true},
        {"exhaling", "230", false},
        {"screamLow", "232.5", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.builtin);
        std::string file = std::string(c.builtin) + "-src.wav";
        sox("-r 24000 -c 1 -b 16", file, std::string("synth 0.5 sine ") + c.hz + " vol 0.5");
        PackRun r = runPack({"builtin", c.builtin, src(file), "--to", out_});
        EXPECT_NE(QUILLO_PACK_REFUSED, r.status) << r.err;
        bool warned = r.out.find("its end does not meet its start: a step of ") != std::string::npos;
        EXPECT_EQ(c.warned, warned) << r.out;
    }
}

// A source renamed and packed again under the same entry gives a second
// file of the same sound: said so, since the random pick now favours it.
TEST_F(WavePackGuard, ARenamedSourceUnderTheSameEntryIsNamed)
{
    completeDirectory();
    tone("help.wav", "0.5", "500");
    ASSERT_EQ(QUILLO_PACK_OK, runPack({"speech", "--number", "4", src("help.wav"), "--to", out_}).status);
    ASSERT_EQ(0, rename(src("help.wav").c_str(), src("help-me.wav").c_str()));
    tone("other.wav", "0.5", "700");
    PackRun r = runPack({"speech", "--number", "4", src("help-me.wav"), src("other.wav"), "--to", out_});
    EXPECT_NE(std::string::npos, r.out.find("WARNING: help-me.wav holds the same sound as help.wav, which this entry "
                                            "lists already"))
        << r.out;
    EXPECT_EQ(1u, countWarnings(r.out)) << r.out;
}

// A rerun that would change nothing succeeds on a folder mounted read-only;
// one that would change something is refused with the reason.
TEST_F(WavePackGuard, ARerunThatChangesNothingNeedsNoWrite)
{
    if (geteuid() != 0) GTEST_SKIP() << "a read-only mount takes root";
    completeDirectory();
    tone("same.wav");
    tone("new.wav", "0.5", "600");
    ASSERT_EQ(QUILLO_PACK_OK, runPack({"speech", "--number", "2", src("same.wav"), "--to", out_}).status);
    std::string result = dir_ + "/result";
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A mount namespace of its own, so the read-only mount goes with it.
        bool ro = unshare(CLONE_NEWNS) == 0 && mount(NULL, "/", NULL, MS_REC | MS_PRIVATE, NULL) == 0 &&
                  mount(out_.c_str(), out_.c_str(), NULL, MS_BIND, NULL) == 0 &&
                  mount(NULL, out_.c_str(), NULL, MS_REMOUNT | MS_BIND | MS_RDONLY, NULL) == 0;
        FILE* f = fopen(result.c_str(), "w");
        if (!ro) {
            fputs("no mount", f);
        } else {
            PackRun same = runPack({"speech", "--number", "2", src("same.wav"), "--to", out_});
            PackRun changed = runPack({"speech", "--number", "2", src("new.wav"), "--to", out_});
            fprintf(f, "%d|%d|%s|%s", same.status, changed.status, same.out.c_str(), changed.err.c_str());
        }
        fclose(f);
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    std::string text = readFile(result);
    if (text == "no mount") GTEST_SKIP() << "no mount namespace here";
    EXPECT_EQ(0u, text.find("0|1|")) << text;
    EXPECT_NE(std::string::npos, text.find("(already there, unchanged)")) << text;
    EXPECT_NE(std::string::npos, text.find("new.wav: cannot write into " + out_ + ": Read-only file system")) << text;
}
