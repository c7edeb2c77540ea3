// quillo-wavepack's conversion: sources made here with sox and espeak-ng in
// the forms recordings come in, imported in one run, each result read back
// with the daemon's header code and measured.
#include <gtest/gtest.h>

#include <map>

#include "WavePackTestUtil.h"

using namespace packtest;

namespace {

const int kRate = 24000;
const double kToneSeconds = 2.0;
const int kToneAmplitude = 16384;  // the sources' "vol 0.5"

// One source form: file name, sox output options, source rate, and whether
// lame encodes it (from a WAV sox makes): sox's own MP3 writer leaves out the
// header that tells a decoder the encoder's delay and padding, so its MP3s
// come out some 40 ms longer than the sound.
struct Form {
    const char* file;
    const char* soxOut;
    int rate;
    bool lame;
};

const Form kForms[] = {
    {"r8000.wav", "-r 8000 -c 1 -b 16", 8000, false},
    {"r11025.wav", "-r 11025 -c 1 -b 16", 11025, false},
    {"r16000.wav", "-r 16000 -c 1 -b 16", 16000, false},
    {"r22050.wav", "-r 22050 -c 1 -b 16", 22050, false},
    {"r24000.wav", "-r 24000 -c 1 -b 16 -t wavpcm", 24000, false},
    {"r44100.wav", "-r 44100 -c 1 -b 16", 44100, false},
    {"r48000.wav", "-r 48000 -c 1 -b 16", 48000, false},
    {"r96000.wav", "-r 96000 -c 1 -b 16", 96000, false},
    {"stereo16.wav", "-r 44100 -c 2 -b 16", 44100, false},
    {"surround51.wav", "-r 48000 -c 6 -b 16", 48000, false},      // extensible fmt, fact chunk
    {"unsigned8.wav", "-r 22050 -c 1 -b 8", 22050, false},
    {"stereo24.wav", "-r 48000 -c 2 -b 24", 48000, false},        // extensible fmt, fact chunk
    {"float32.wav", "-r 44100 -c 2 -e floating-point -b 32", 44100, false},  // fmt of 18, fact chunk
    {"listchunk.wav", "-r 48000 -c 2 -b 16 -t wavpcm", 48000, false},  // LIST chunk put in below
    {"lossless.flac", "-r 48000 -c 2 -b 24", 48000, false},
    {"vorbis.ogg", "-r 44100 -c 2", 44100, false},
    {"mpeg.mp3", "-r 44100 -c 2 -b 16", 44100, true},
};

// Puts a LIST/INFO chunk, as editors write it, between "fmt " and "data" of
// a plain 44-byte-header file.
bool insertListChunk(const std::string& path)
{
    std::string b = readFile(path);
    if (b.size() < 44 || b.compare(36, 4, "data") != 0) return false;
    std::string info = std::string("INFOISFT", 8) + std::string("\x0e\0\0\0", 4) + std::string("Quillo editor\0", 14);
    std::string list = "LIST";
    uint32_t n = (uint32_t)info.size();
    list.append((const char*)&n, 4);
    list += info;
    b.insert(36, list);
    uint32_t riff = (uint32_t)b.size() - 8;
    memcpy(&b[4], &riff, 4);
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = fwrite(b.data(), 1, b.size(), f) == b.size();
    return fclose(f) == 0 && ok;
}

class WavePack : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!haveTool("sox") || !haveTool("espeak-ng") || !haveTool("lame"))
            GTEST_SKIP() << "sox, espeak-ng and lame make the sources";
        dir_ = makeScratch("wavepack");
        ASSERT_FALSE(dir_.empty());
        src_ = dir_ + "/src";
        out_ = dir_ + "/waves";
        ASSERT_EQ(0, mkdir(src_.c_str(), 0755));
    }
    void TearDown() override { removeScratch(dir_); }

    // sox -n OPTIONS FILE EFFECTS, into the source folder.
    void sox(const std::string& outOptions, const std::string& file, const std::string& effects)
    {
        std::string cmd = "sox -R -D -n " + outOptions + " '" + src_ + "/" + file + "' " + effects;
        ASSERT_TRUE(shell(cmd)) << cmd;
    }
    std::string src(const std::string& file) { return src_ + "/" + file; }
    DaemonWave result(const std::string& name) { return readAsDaemon(out_ + "/" + name); }

    std::string dir_, src_, out_;
};

TEST_F(WavePack, EverySourceFormBecomesTheDaemonsFormAtTheRightPitchAndLength)
{
    std::vector<std::string> args = {"import"};
    for (const Form& f : kForms) {
        std::string made = f.lame ? std::string(f.file) + ".wav" : f.file;
        sox(f.soxOut, made, "synth 2 sine 1000 vol 0.5");
        if (f.lame) {
            ASSERT_TRUE(shell("lame --quiet '" + src(made) + "' '" + src(f.file) + "' && rm '" + src(made) + "'"));
        }
        args.push_back(src(f.file));
    }
    ASSERT_TRUE(insertListChunk(src("listchunk.wav")));
    ASSERT_TRUE(shell("espeak-ng -w '" + src("spoken.wav") + "' 'Where does it hurt?'"));
    args.push_back(src("spoken.wav"));
    args.insert(args.end(), {"--to", out_});

    PackRun r = runPack(args);
    // No built-in sounds in the folder: everything written, the check finds
    // the directory incomplete.
    EXPECT_EQ(QUILLO_PACK_CHECK, r.status) << r.out << r.err;
    EXPECT_EQ("", r.err);

    for (const Form& f : kForms) {
        SCOPED_TRACE(f.file);
        std::string name = std::string(f.file).substr(0, std::string(f.file).find('.')) + ".wav";
        EXPECT_NE(std::string::npos, r.out.find(std::string(f.file) + " -> " + out_ + "/" + name + ": " +
                                                std::to_string(f.rate) + " Hz"))
            << r.out;
        DaemonWave w = result(name);
        ASSERT_EQ(44, w.headerLength);
        ASSERT_GT(w.dataSize, 0);
        EXPECT_EQ(w.fileSize, 44 + w.dataSize);
        long frames = (long)w.samples.size();
        ASSERT_EQ(frames * 2, w.dataSize);
        long expected = lround(kToneSeconds * kRate);
        EXPECT_LE(labs(frames - expected), expected / 1000) << frames;
        double hz = toneFrequency(w.samples, kRate, (size_t)frames / 10, (size_t)frames * 9 / 10);
        EXPECT_NEAR(1000.0, hz, 1.0) << hz;
        int peak = peakOf(w.samples, (size_t)frames / 10, (size_t)frames * 9 / 10);
        EXPECT_NEAR(dbfs(kToneAmplitude), dbfs(peak), 0.5) << peak;
        EXPECT_LT(peakOf(w.samples), 32767);
    }
    // A 16-bit mono source at the device's rate is copied sample for sample.
    std::string same = readFile(src("r24000.wav"));
    std::string written = readFile(out_ + "/r24000.wav");
    ASSERT_EQ(same.size(), written.size());
    EXPECT_TRUE(same.compare(44, std::string::npos, written, 44, std::string::npos) == 0);

    DaemonWave spoken = result("spoken.wav");
    EXPECT_EQ(44, spoken.headerLength);
    EXPECT_GT(spoken.samples.size(), (size_t)kRate / 2);
    EXPECT_LT(peakOf(spoken.samples), 32767);
    EXPECT_NE(std::string::npos, r.out.find("spoken.wav: 22050 Hz, 1 channel(s)")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("== report ==")) << r.out;
}

TEST_F(WavePack, ChannelsAreAveragedSoOppositePhasesCancel)
{
    sox("-r 48000 -c 2 -b 16", "opposite.wav", "synth 1 sine 1000 vol 0.5 remix 1 1v-1");
    sox("-r 48000 -c 2 -b 16", "leftonly.wav", "synth 1 sine 1000 vol 0.5 remix 1 0");
    sox("-r 48000 -c 6 -b 16", "centre.wav", "synth 1 sine 1000 vol 0.6 remix 0 0 1 0 0 0");
    PackRun r = runPack({"import", src("opposite.wav"), src("leftonly.wav"), src("centre.wav"), "--to", out_});
    ASSERT_EQ(QUILLO_PACK_REFUSED, r.status) << r.err;
    // Left + right in opposite phase mix to silence: refused, with the way out.
    EXPECT_FALSE(exists(out_ + "/opposite.wav"));
    EXPECT_NE(std::string::npos, r.err.find("opposite.wav: silent after mixing: its channels cancel out (opposite "
                                            "phase); --channel N takes one of them"))
        << r.err;
    EXPECT_NEAR(dbfs(16384 / 2), dbfs(peakOf(result("leftonly.wav").samples)), 0.2) << "half of one channel";
    EXPECT_NEAR(dbfs(19661 / 6), dbfs(peakOf(result("centre.wav").samples)), 0.2) << "a sixth of one of six";

    // One channel instead of the mean: the right one, inverted.
    std::string one = dir_ + "/one";
    r = runPack({"import", "--channel", "2", src("opposite.wav"), "--to", one});
    ASSERT_EQ(QUILLO_PACK_CHECK, r.status) << r.err;
    DaemonWave right = readAsDaemon(one + "/opposite.wav");
    EXPECT_NEAR(dbfs(16384), dbfs(peakOf(right.samples)), 0.2);
    r = runPack({"import", "--channel", "3", src("opposite.wav"), "--to", one});
    EXPECT_EQ(QUILLO_PACK_REFUSED, r.status);
    EXPECT_NE(std::string::npos, r.err.find("has 2 channel(s), channel 3 asked for")) << r.err;
}

// A float source beyond full scale, and a full-scale square wave whose
// resampled edges overshoot: neither may reach the 16-bit rails.
TEST_F(WavePack, NothingClips)
{
    sox("-r 44100 -c 1 -e floating-point -b 32", "hot.wav", "synth 1 sine 1000 gain 3.5");
    sox("-r 44100 -c 1 -b 16", "square.wav", "synth 1 square 1000 vol 0.999");
    PackRun r = runPack({"import", src("hot.wav"), src("square.wav"), "--to", out_});
    ASSERT_EQ(QUILLO_PACK_CHECK, r.status) << r.err;
    for (const char* name : {"hot.wav", "square.wav"}) {
        DaemonWave w = result(name);
        ASSERT_FALSE(w.samples.empty()) << name;
        int peak = peakOf(w.samples);
        EXPECT_LT(peak, 32767) << name;
        EXPECT_GT(peak, 32000) << name << ": scaled back to just below full scale";
    }
    EXPECT_NE(std::string::npos, r.out.find("scaled down by")) << r.out;
    double hz = toneFrequency(result("hot.wav").samples, kRate, 2400, 21600);
    EXPECT_NEAR(1000.0, hz, 1.0);
}

TEST_F(WavePack, TrimCutsTheSilenceAroundAndNormalizeSetsThePeak)
{
    sox("-r 48000 -c 1 -b 24", "quiet.wav", "synth 1 sine 1000 vol 0.1 pad 0.5 0.7");
    PackRun r = runPack({"import", "--trim", "--normalize", "-3", src("quiet.wav"), "--to", out_});
    ASSERT_EQ(QUILLO_PACK_CHECK, r.status) << r.err;
    DaemonWave w = result("quiet.wav");
    // One second of tone and 10 ms kept at each end.
    EXPECT_NEAR(kRate + 2 * kRate / 100, (double)w.samples.size(), kRate / 200.0);
    EXPECT_NEAR(-3.0, dbfs(peakOf(w.samples)), 0.05);
    EXPECT_NE(std::string::npos, r.out.find("trimmed 0.49")) << r.out;

    r = runPack({"import", "--normalize=+1", src("quiet.wav"), "--to", out_});
    EXPECT_EQ(QUILLO_PACK_USAGE, r.status);
    sox("-r 48000 -c 1 -b 16", "silence.wav", "trim 0 1");
    r = runPack({"import", "--trim", src("silence.wav"), "--to", out_});
    EXPECT_EQ(QUILLO_PACK_REFUSED, r.status);
    EXPECT_NE(std::string::npos, r.err.find("nothing louder than -50.0 dBFS")) << r.err;
    EXPECT_FALSE(exists(out_ + "/silence.wav"));
}

// Sources that cannot be used are refused with their reason; nothing of
// them is left in the wave directory, and the good source still goes in.
TEST_F(WavePack, UnusableSourcesAreRefusedAndLeaveNothingBehind)
{
    sox("-r 48000 -c 2 -b 16", "whole.wav", "synth 1 sine 1000 vol 0.5");
    sox("-r 48000 -c 2 -b 16", "cutwav.wav", "synth 1 sine 1000 vol 0.5");
    sox("-r 48000 -c 2 -b 16", "cutflac.flac", "synth 1 sine 1000 vol 0.5");
    sox("-r 48000 -c 2 -b 16", "nosamples.wav", "trim 0 0");
    // Both cut to their first half, as an interrupted copy leaves them.
    for (const char* cut : {"cutwav.wav", "cutflac.flac"}) {
        std::string f = src(cut);
        ASSERT_TRUE(shell("head -c $(($(stat -c %s '" + f + "') / 2)) '" + f + "' > '" + f + ".part' && mv '" + f +
                          ".part' '" + f + "'"));
    }
    ASSERT_TRUE(shell("(echo 'not a sound at all' > '" + src("text.wav") + "')"));
    ASSERT_TRUE(shell(": > '" + src("empty.wav") + "'"));

    const std::map<std::string, std::string> refused = {
        {"cutwav.wav", "cut short: its data chunk announces 192000 bytes, the file holds 95978"},
        {"cutflac.flac", "cut short: the stream breaks off after "},
        {"empty.wav", "empty: the file holds no bytes"},
        {"nosamples.wav", "no samples could be read"},
        {"text.wav", "cannot be read as sound: "},
        {"absent.wav", "cannot be opened: No such file or directory"},
    };
    std::vector<std::string> args = {"import"};
    for (const auto& k : refused) args.push_back(src(k.first));
    args.push_back(src("whole.wav"));
    args.insert(args.end(), {"--to", out_});
    PackRun r = runPack(args);
    EXPECT_EQ(QUILLO_PACK_REFUSED, r.status);
    for (const auto& k : refused) {
        EXPECT_NE(std::string::npos, r.err.find("REFUSED " + src(k.first) + ": " + k.second)) << r.err;
    }
    EXPECT_EQ(48000u / 2, result("whole.wav").samples.size());
    std::string listing;
    FILE* ls = popen(("ls -A '" + out_ + "'").c_str(), "r");
    ASSERT_NE(nullptr, ls);
    char line[256];
    while (fgets(line, sizeof line, ls)) listing += line;
    pclose(ls);
    EXPECT_EQ("whole.wav\n", listing);
}

TEST_F(WavePack, CommandLineAndBuiltinNames)
{
    PackRun r = runPack({"--help"});
    EXPECT_EQ(QUILLO_PACK_OK, r.status);
    for (const char* word : {"AmputationBleeding", "RightAnteriorChest", "InProcess", "exit status", "screamHigh"})
        EXPECT_NE(std::string::npos, r.out.find(word)) << word;
    struct Bad {
        std::vector<std::string> args;
        const char* why;
    };
    const Bad bad[] = {
        {{}, "no command"},
        {{"convert", "a.wav", "--to", out_}, "unknown command 'convert'"},
        {{"import", "a.wav"}, "no --to DIR"},
        {{"import", "--to", out_}, "no source"},
        {{"import", "--frobnicate", "a.wav", "--to", out_}, "unknown option --frobnicate"},
        {{"builtin", "sneeze", "a.wav", "--to", out_}, "'sneeze' is not a built-in sound"},
        {{"builtin", "inhaling", "a.wav", "b.wav", "--to", out_}, "made from one source"},
        {{"speech", "a.wav", "--to", out_}, "speech needs --number N or --state"},
        {{"speech", "--number", "536870912", "a.wav", "--to", out_}, "share their sound ID"},
        {{"speech", "--number", "-1", "a.wav", "--to", out_}, "--number takes a whole number"},
        {{"speech", "--state", "trauma=Burn", "a.wav", "--to", out_}, "'Burn' is not a word for trauma"},
        {{"speech", "--state", "trauma=Amputation", "a.wav", "--to", out_}, "the state lacks consciousness"},
        {{"import", "--number", "3", "a.wav", "--to", out_}, "--number belongs to the speech command"},
    };
    for (const Bad& b : bad) {
        r = runPack(b.args);
        EXPECT_EQ(QUILLO_PACK_USAGE, r.status) << b.why;
        EXPECT_NE(std::string::npos, r.err.find(b.why)) << r.err;
    }
    EXPECT_FALSE(exists(out_)) << "a refused command line touches nothing";

    // Every built-in name lands under the file name the daemon loads; with
    // all six made (and a configuration) the directory checks out.
    sox("-r 44100 -c 2 -b 16", "breath.flac", "synth 0.5 pinknoise vol 0.3");
    r = runPack({"speech", "--number", "1", src("breath.flac"), "--to", out_});
    EXPECT_EQ(QUILLO_PACK_CHECK, r.status) << r.err;
    for (const char* name : {"inhaling", "gurgling", "exhaling", "screamLow", "screamMed", "screamHigh"}) {
        r = runPack({"builtin", name, src("breath.flac"), "--to", out_});
        EXPECT_EQ(std::string(name) == "screamHigh" ? QUILLO_PACK_OK : QUILLO_PACK_CHECK, r.status) << name << r.err;
        EXPECT_EQ(44, result(std::string(name) + ".wav").headerLength) << name;
    }
    EXPECT_NE(std::string::npos, r.out.find("  0x10000003 screamHigh.wav  loaded, 12000 frames")) << r.out;
}

}  // namespace
