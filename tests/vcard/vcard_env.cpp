/*
 * Builds the cards' ALSA configuration once per test process and provides the file and timing
 * helpers the tests share. A static initialiser registers the environment with GoogleTest, which
 * runs its SetUp before the first test: it makes the temporary directory, writes one configuration
 * file per card, remembers each setup and points ALSA_CONFIG_PATH at the files. getCard and
 * getTestDir read that shared state, so they are of use only once SetUp has run, not from other
 * static initialisers. TearDown removes the directory with everything the cards wrote. For timing
 * checks, a WakeProbe thread measures how late wake-ups come, and the tolerances are widened by
 * its result.
 */
#include "tests/vcard/vcard_env.h"

#include <alsa/asoundlib.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

namespace {

// Stays empty until mkdtemp has succeeded; TearDown takes that as the sign that there is nothing
// to remove.
std::string sDir;
std::map<std::string, quillo_vcard_setup> sCards;

// File names derive from the card name, so no two cards share a log: "vct" gets vct.raw and
// vct.mixer in sDir. Fields not set here keep the defaults of quillo_vcard_setup.
quillo_vcard_setup makeSetup(const std::string &name)
{
    quillo_vcard_setup s;
    s.name = name;
    s.pcm_file = sDir + "/" + name + ".raw";
    s.mixer_log = sDir + "/" + name + ".mixer";
    return s;
}

void removeTree(const std::string &dir)
{
    std::string cmd = "rm -rf '" + dir + "'";
    if (system(cmd.c_str()) != 0)
        fprintf(stderr, "could not remove %s\n", dir.c_str());
}

class VCardEnv : public ::testing::Environment {
public:
    void SetUp() override
    {
        // mkdtemp overwrites the X characters in place, so this has to be a writable array and not
        // a pointer to a literal.
        char tmpl[] = "/tmp/vcard_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        sDir = tmpl;
        quillo_vcard_setup main = makeSetup("vct");
        main.event_log = sDir + "/vct.events";
        quillo_vcard_setup spk = makeSetup("vctspk");
        spk.element = "Speaker";
        spk.vol_max = 31;
        quillo_vcard_setup fail = makeSetup("vctfail");
        fail.fail_after = kFailAfter;
        quillo_vcard_setup plug = makeSetup("vctplug");
        plug.unplug_file = sDir + "/vctplug.unplugged";
        quillo_vcard_setup gone = makeSetup("vctgone");
        gone.unplug_file = sDir + "/vctgone.unplugged";
        gone.vanish_after = kVanishAfter;
        quillo_vcard_setup susp = makeSetup("vctsusp");
        susp.event_log = sDir + "/vctsusp.events";
        susp.suspend_after = kSuspendAfter;
        quillo_vcard_setup sw = makeSetup("vctsw");
        sw.element = "Master";
        sw.switch_file = sDir + "/vctsw.switch";
        std::vector<std::string> confs;
        for (const quillo_vcard_setup &s : {main, spk, fail, plug, gone, susp, sw}) {
            std::string conf = sDir + "/" + s.name + ".conf";
            ASSERT_EQ(writeVCardConf(conf, s), 0) << s.name;
            confs.push_back(conf);
            sCards[s.name] = s;
        }
        // libasound looks at this variable when it loads its global configuration, so it has to be
        // set before the first open by name. setenv copies the string, which lets the temporary
        // go.
        setenv("ALSA_CONFIG_PATH", makeVCardConfigPath(confs).c_str(), 1);
    }

    void TearDown() override
    {
        snd_config_update_free_global();
        if (!sDir.empty())
            removeTree(sDir);
    }
};

::testing::Environment *const sEnv = ::testing::AddGlobalTestEnvironment(new VCardEnv);

} // namespace

// An unknown name throws std::out_of_range. The reference stays valid for the rest of the run, as
// the map is not changed after SetUp.
const quillo_vcard_setup &getCard(const std::string &name)
{
    return sCards.at(name);
}

const std::string &getTestDir()
{
    return sDir;
}

// Opening with trunc also creates a file that is missing. The unplug_file and switch_file are left
// alone, so tests that depend on them must set or remove them themselves.
void clearCardFiles(const quillo_vcard_setup &card)
{
    for (const std::string *p : {&card.pcm_file, &card.mixer_log, &card.event_log})
        if (!p->empty())
            std::ofstream(*p, std::ios::trunc);
}

// Returns interleaved samples, two per stereo frame. A missing or empty file gives an empty
// vector, and an odd last byte is dropped: 5 bytes make 2 samples.
std::vector<int16_t> readSamples(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<int16_t> samples(bytes.size() / 2);
    if (!samples.empty())
        memcpy(samples.data(), bytes.data(), samples.size() * 2);
    return samples;
}

std::vector<std::string> readLines(const std::string &path)
{
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

int64_t monotonicNowNs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

void sleepMs(int ms)
{
    // 1500 ms becomes 1 s and 500000000 ns. When a signal interrupts the sleep, nanosleep stores
    // the rest in ts, so the loop sleeps only what is left.
    struct timespec ts = {ms / 1000, (long)(ms % 1000) * 1000000};
    while (nanosleep(&ts, &ts) != 0) {
    }
}

bool isEmulated()
{
    return strcmp(QUILLO_TEST_CONFIG, "i386") == 0;
}

// The thread starts in the body, after all members have been initialised. It sleeps to absolute
// deadlines, so the time spent measuring does not add up from one round to the next.
WakeProbe::WakeProbe()
{
    thread_ = std::thread([this] {
        struct timespec next;
        clock_gettime(CLOCK_MONOTONIC, &next);
        while (!stop_.load()) {
            next.tv_nsec += 1000000;
            // Keeps tv_nsec below one second, as clock_nanosleep demands: 999500000 + 1000000
            // becomes 500000 in the next second.
            if (next.tv_nsec >= 1000000000) {
                next.tv_nsec -= 1000000000;
                ++next.tv_sec;
            }
            while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) != 0) {
            }
            int64_t late = monotonicNowNs() - ((int64_t)next.tv_sec * 1000000000 + next.tv_nsec);
            // A separate load and store is enough because this thread is the only writer of
            // worst_.
            if (late > worst_.load())
                worst_.store(late);
            // After a long stall the next deadline is from now, not a row of
            // deadlines already past.
            if (late > 1000000)
                clock_gettime(CLOCK_MONOTONIC, &next);
        }
    });
}

// The flag must be set before the join, or the loop would not end; the thread sees it at its next
// wake-up. Destroying a std::thread that was not joined would terminate the process.
WakeProbe::~WakeProbe()
{
    stop_.store(true);
    thread_.join();
}

// With a worst wake-up of 2 ms this gives 5 + 2 * 2 = 9 ms, or 64 ms when emulated. Call it after
// the timed part, since the probe's worst value only grows.
int64_t pacingToleranceNs(const WakeProbe &probe)
{
    return (isEmulated() ? 60000000 : 5000000) + 2 * probe.worstNs();
}

int64_t xrunToleranceNs(const WakeProbe &probe)
{
    return (isEmulated() ? 60000000 : 20000000) + 2 * probe.worstNs();
}
