/*
 * The wave repository: built-in sounds, speech configuration, indexes.
 */
#include <gtest/gtest.h>

#include <limits.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <libxml/parser.h>

#include "SoundTestFiles.h"
#include "tests/support/TestSupport.h"
#include "eyesound/sound/QuilloWaveRepository.h"
#include "foundation/log/CSLog.h"

using namespace soundtest;
using namespace qtest;

namespace {

// The digits of a scenario ID, read from the left: trauma 8, Dizzy 1, Elevated 1, InProcess 1,
// medic "true" 1, RightThigh 3, then two zeros. The value exceeds INT_MAX, so the cast makes it
// negative.
const int kAmputationDizzy = (int)0x81111300u;

// Runs the real start-up against a directory of generated sound files and then looks into the
// global buffer and indexes. A test usually calls build() first; the helpers below read whatever
// that call left in the globals.
class WaveRepositoryTest : public RepositoryTest {
protected:
    WaveRepositoryTest() : RepositoryTest(200) {}
    void SetUp() override {
        RepositoryTest::SetUp();
        // The repository puts file names directly behind this path, so it must end in '/'.
        strcpy(quillo_hwsnd_wavefile_path, dir_.c_str());
    }

    // Writes the configuration under its default name and then starts up. The write is checked
    // with EXPECT because a gtest ASSERT cannot be used in a function that returns a value.
    int build(const std::string& config) {
        EXPECT_TRUE(writeFile(dir_ + "quillowavecfg.xml", config));
        return build();
    }
    // Starts up with whatever configuration file is in place, so tests can leave it out or supply
    // another kind of file. Tests that build repeatedly count the printed lines, so printed_ must
    // hold the output of the latest call alone.
    int build() {
        return capturePrinted(&printed_, [] { return processQuilloSoundWaveRepository(); });
    }

    static sound_index_entry* entry(int soundId) {
        // Releasing the repository nulls the function pointers of its containers. This check lets
        // a test ask for an entry at such a time and get NULL instead of a call through a null
        // pointer.
        if (quillo_hwsnd_waveindex_array.get == NULL) {
            return NULL;
        }
        // The array is searched with an entry as the key, and entries are ordered by sound_id, so
        // that is the one field the probe has to fill in.
        sound_index_entry probe;
        memset(&probe, 0, sizeof probe);
        probe.sound_id = soundId;
        return (sound_index_entry*)quillo_hwsnd_waveindex_array.get(&quillo_hwsnd_waveindex_array, &probe);
    }

    /* Wave IDs listed for soundId, in stored order. */
    static std::vector<int> waveIds(int soundId) {
        sound_index_entry* e = entry(soundId);
        if (e == NULL) {
            return {};
        }
        // An unknown sound ID and an entry without waves both give an empty vector, so tests that
        // must tell them apart check entry() itself.
        int n = e->waves.getSize(&e->waves);
        const int32_t* all = (const int32_t*)e->waves.getAll(&e->waves);
        return std::vector<int>(all, all + n);
    }

    // Turns a wave ID from a sound's list back into the stored path, or into an empty string if
    // the index has no such ID.
    static std::string wavePath(int waveId) {
        wave_index_info* w = (wave_index_info*)quillo_hwsnd_waveindex.get(&quillo_hwsnd_waveindex, waveId);
        return w == NULL ? "" : w->path;
    }

    /* Paths listed for soundId. */
    static std::vector<std::string> paths(int soundId) {
        std::vector<std::string> out;
        for (int w : waveIds(soundId)) {
            out.push_back(wavePath(w));
        }
        return out;
    }

    // Number of distinct sound IDs indexed. Unlike entry(), this does not test the function
    // pointer, so the indexes must exist when it is called; the same goes for waveCount().
    static int soundCount() {
        return quillo_hwsnd_waveindex_array.getSize(&quillo_hwsnd_waveindex_array);
    }
    // Number of distinct file paths indexed, however many sound IDs list them.
    static int waveCount() {
        return quillo_hwsnd_waveindex.getInuseSize(&quillo_hwsnd_waveindex);
    }
    // Tells whether a sound's samples are loaded. The size is fetched only because the call wants
    // somewhere to put it. Tests also use this after a failed start-up, where it has to give
    // false.
    static bool buffered(int id) {
        int size = 0;
        return getQuilloSoundWaveFromBuffer(&quillo_hwsnd_wavebuffer, id, &size) != NULL;
    }

    Printed printed_;
};

TEST_F(WaveRepositoryTest, BuildsBuiltinSoundsAndBothIndexes) {
    std::string items = itemXml("calm.wav", conditionXml("Pneumothorax", "Sleepy", "Normal", "Done", "true", "LeftArm"));
    ASSERT_EQ(build(configXml(speechXml("12", "hello.wav"), items)), 0) << printed_.err;
    // A find result of 0 means the output begins with these two lines, so nothing may be printed
    // ahead of them.
    EXPECT_EQ(printed_.out.find("Repository 1\nRepository 2\n"), 0u) << printed_.out;
    EXPECT_EQ(countLines(printed_.out, "Add Sound ID"), 6);
    // The ID is printed in hexadecimal without a prefix: 10000003 is 0x10000003. The size 400 goes
    // with the 200 passed by the fixture's constructor, so the two numbers change together.
    EXPECT_NE(printed_.out.find("Add Sound ID 10000003 Name " + dir_ + "screamHigh.wav sz 400 ret 0\n"), std::string::npos);
    for (const quillo_builtin_sound& b : quillo_hwsnd_builtin_sounds) {
        EXPECT_TRUE(buffered(b.sound_id)) << b.name;
    }
    EXPECT_EQ(std::string(quillo_hwsnd_wavecfg_filename), dir_ + "quillowavecfg.xml");
    // A speech's sound ID is 0x20000000 with its number in the low bits: 12 gives 0x2000000C.
    EXPECT_EQ(paths(0x2000000C), std::vector<std::string>{dir_ + "hello.wav"});
    EXPECT_EQ(paths((int)0xA2021000u), std::vector<std::string>{dir_ + "calm.wav"});
    // count repeats the length of the wave list and has to stay in step with it.
    EXPECT_EQ(entry(0x2000000C)->count, 1);
    /* Scenario IDs are negative and sort first. */
    sound_index_entry* first = (sound_index_entry*)quillo_hwsnd_waveindex_array.getAtIndex(&quillo_hwsnd_waveindex_array, 0);
    EXPECT_EQ(first->sound_id, (int)0xA2021000u);
    EXPECT_EQ(soundCount(), 2);
}

TEST_F(WaveRepositoryTest, SpeechByNumber) {
    // Besides plain numbers this covers a negative number, digits followed by letters, a missing
    // script, a missing id, an id in CDATA, an id behind a comment, nested id and script elements,
    // and an element that is not a speech.
    std::string speeches = speechXml("12", "hello.wav") + speechXml("0", "zero.wav") + speechXml("-3", "neg.wav") +
                           speechXml("7abc", "seven.wav") +
                           "<speech><id>9</id></speech>\n"
                           "<speech><script>noid.wav</script></speech>\n"
                           "<speech><id><![CDATA[10]]></id><script>cdata.wav</script></speech>\n"
                           "<speech><id><!-- comment -->11</id><script>comment.wav</script></speech>\n"
                           "<speech><meta><id>13</id></meta><deep><script>deep.wav</script></deep></speech>\n"
                           "<note><id>14</id><script>notspeech.wav</script></note>\n";
    ASSERT_EQ(build(configXml(speeches, "")), 0);
    EXPECT_EQ(paths(0x2000000C), std::vector<std::string>{dir_ + "hello.wav"});
    EXPECT_EQ(paths(0x20000000), std::vector<std::string>{dir_ + "zero.wav"});
    // Reading the number stops at the first character that is not a digit, so "7abc" counts as 7.
    EXPECT_EQ(paths(0x20000007), std::vector<std::string>{dir_ + "seven.wav"});
    EXPECT_EQ(paths(0x2000000B), std::vector<std::string>{dir_ + "comment.wav"});
    EXPECT_EQ(paths(0x2000000D), std::vector<std::string>{dir_ + "deep.wav"});
    // The five are 12, 0, 7, 11 and 13. Dropped are -3, the 9 without a script, the script without
    // an id, the CDATA 10 and the 14 inside a note.
    EXPECT_EQ(soundCount(), 5);
    // Dropped entries must leave no path behind in the wave index either.
    EXPECT_EQ(waveCount(), 5);
}

// The search finds the first speech element and then walks only along its siblings. Speeches 1 and
// 2 share the parent a; speech 3 sits under b and is never reached.
TEST_F(WaveRepositoryTest, SpeechOnlyAmongTheFirstSpeechElementsSiblings) {
    std::string config =
        "<config><a>" + speechXml("1", "one.wav") + speechXml("2", "two.wav") + "</a><b>" + speechXml("3", "three.wav") +
        "</b></config>";
    ASSERT_EQ(build(config), 0);
    EXPECT_EQ(soundCount(), 2);
    EXPECT_EQ(entry(0x20000003), nullptr);
}

TEST_F(WaveRepositoryTest, ScenarioStatesArePackedIntoSoundIDs) {
    std::string dizzy = conditionXml("Amputation", "Dizzy", "Elevated", "InProcess", "true", "RightThigh");
    // The first two items have the same state and differ only in file name. "Bleeding" in the name
    // raises the leading digit from 8 to 9, which keeps the two sounds under separate IDs.
    std::string items = itemXml("arm2.wav", dizzy) + itemXml("armBleeding2.wav", dizzy) +
                        itemXml("calm.wav", conditionXml("Pneumothorax", "Sleepy", "Normal", "Done", "true", "LeftArm"));
    ASSERT_EQ(build(configXml("", items)), 0);
    EXPECT_EQ(paths(kAmputationDizzy), std::vector<std::string>{dir_ + "arm2.wav"});
    EXPECT_EQ(paths((int)0x91111300u), std::vector<std::string>{dir_ + "armBleeding2.wav"});
    EXPECT_EQ(paths((int)0xA2021000u), std::vector<std::string>{dir_ + "calm.wav"});
}

// Calls the ID function directly, so each word is checked without going through the XML.
TEST_F(WaveRepositoryTest, EveryStateWordHasItsValue) {
    struct Case {
        const char* file;
        // In the order of the function's arguments: trauma, consciousness, rate, treatment, medic,
        // location.
        const char* words[6];
        uint32_t id;
    };
    // Each word sets one hexadecimal digit. Row two reads Amputation with Bleeding 9, Sleepy 2,
    // Distress 2, Done 2, "false" 0 and LeftAxillary 0, giving 0x92220000. Several locations share
    // a digit: the left arm's parts give 0, the right arm's 1, the left leg's 2, the right leg's
    // 3, groin and chest 4.
    const Case cases[] = {
        {"a.wav", {"Amputation", "Normal", "Normal", "None", "false", "LeftForeArm"}, 0x80000000u},
        {"aBleeding.wav", {"Amputation", "Sleepy", "Distress", "Done", "false", "LeftAxillary"}, 0x92220000u},
        {"p.wav", {"Pneumothorax", "Normal", "Distress", "InProcess", "true", "RightArm"}, 0xA0211100u},
        {"p.wav", {"Pneumothorax", "Normal", "Normal", "None", "false", "RightForeArm"}, 0xA0000100u},
        {"p.wav", {"Pneumothorax", "Normal", "Normal", "None", "false", "RightAxillary"}, 0xA0000100u},
        {"p.wav", {"Pneumothorax", "Normal", "Normal", "None", "false", "LeftLeg"}, 0xA0000200u},
        {"p.wav", {"Pneumothorax", "Normal", "Normal", "None", "false", "LeftThigh"}, 0xA0000200u},
        {"p.wav", {"Pneumothorax", "Normal", "Normal", "None", "false", "RightLeg"}, 0xA0000300u},
        {"p.wav", {"Pneumothorax", "Normal", "Normal", "None", "false", "LeftGroin"}, 0xA0000400u},
        {"p.wav", {"Pneumothorax", "Normal", "Normal", "None", "false", "RightGroin"}, 0xA0000400u},
        {"p.wav", {"Pneumothorax", "Normal", "Normal", "None", "false", "LeftAnteriorChest"}, 0xA0000400u},
        {"p.wav", {"Pneumothorax", "Normal", "Normal", "None", "false", "RightAnteriorChest"}, 0xA0000400u},
        /* "Bleeding" only counts for amputations, and only in this case. */
        {"pBleeding.wav", {"Pneumothorax", "Normal", "Normal", "None", "false", "LeftArm"}, 0xA0000000u},
        {"ableeding.wav", {"Amputation", "Normal", "Normal", "None", "false", "LeftArm"}, 0x80000000u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.words[5]);
        // Compared as unsigned because these IDs have the top bit set and would be negative as
        // int.
        EXPECT_EQ((uint32_t)makeQuilloScenarioSoundID(c.file, c.words[0], c.words[1], c.words[2], c.words[3],
                                                      c.words[4], c.words[5]),
                  c.id);
    }
}

TEST_F(WaveRepositoryTest, RefusedStatesReportInOrderAndIndexNothing) {
    struct Case {
        const char* what;
        const char* words[6];
        const char* out;  /* expected on standard output (trace filter on) */
        const char* err;  /* expected on standard error */
    };
    // Each row but the last breaks one word of an otherwise valid state. Words must match exactly,
    // including case and blanks. An unknown location is refused without any message, so both of
    // its expected texts are empty.
    const Case cases[] = {
        {"lower-case rate", {"Amputation", "Dizzy", "elevated", "None", "true", "LeftArm"}, "", "|Error\n"},
        {"unknown trauma", {"Burn", "Dizzy", "Normal", "None", "true", "LeftArm"}, "Wrong type \n", ""},
        {"unknown consciousness", {"Amputation", "Awake", "Normal", "None", "true", "LeftArm"}, "Wrong consc \n", ""},
        {"unknown treatment", {"Amputation", "Dizzy", "Normal", "Later", "true", "LeftArm"}, "", "Wrong treat"},
        {"unknown medic", {"Amputation", "Dizzy", "Normal", "None", "True", "LeftArm"}, "", "Wrong medics"},
        {"unknown location", {"Amputation", "Dizzy", "Normal", "None", "true", "Head"}, "", ""},
        {"blank around word", {"Amputation", " Dizzy", "Normal", "None", "true", "LeftArm"}, "Wrong consc \n", ""},
        {"no trauma", {"", "Dizzy", "Normal", "None", "true", "LeftArm"}, "Invalid or null argument/variable", ""},
        {"no location", {"Amputation", "Dizzy", "Normal", "None", "true", ""}, "Invalid or null argument/variable", ""},
        /* The first failing rule ends the element: no later message. */
        {"two faults", {"Burn", "Dizzy", "Normal", "Later", "true", "LeftArm"}, "Wrong type \n", ""},
    };
    // First pass: the refused states go into one configuration, followed by a valid one, to show
    // that a refusal affects its own element alone.
    std::string items;
    for (const Case& c : cases) {
        items += itemXml("x.wav", conditionXml(c.words[0], c.words[1], c.words[2], c.words[3], c.words[4], c.words[5]));
    }
    /* A failing element does not stop the next one. */
    items += itemXml("ok.wav", conditionXml("Amputation", "Dizzy", "Elevated", "InProcess", "true", "RightThigh"));
    // Set before the start-up so that the "Invalid or null argument/variable" traces appear on
    // standard output. It stays in force for the second pass too.
    com_vyx::CSLog::setTraceFilter(0x80);
    ASSERT_EQ(build(configXml("", items)), 0);
    EXPECT_EQ(soundCount(), 1);
    EXPECT_EQ(paths(kAmputationDizzy), std::vector<std::string>{dir_ + "ok.wav"});

    // Second pass: one state per configuration, so that each message can be tied to its cause.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        releaseQuilloSoundWaveRepository();
        // A name already in this buffer is kept by the next start-up, so it is cleared to have the
        // default worked out again.
        memset(quillo_hwsnd_wavecfg_filename, 0, sizeof quillo_hwsnd_wavecfg_filename);
        build(configXml("", itemXml("x.wav", conditionXml(c.words[0], c.words[1], c.words[2], c.words[3],
                                                             c.words[4], c.words[5]))));
        EXPECT_EQ(soundCount(), 0);
        // Cuts away the lines of the built-in sounds so that only the scenario's output remains.
        // 13 is the length of "Repository 2\n" and 7 that of " ret 0\n". It relies on screamHigh
        // being the last built-in sound loaded.
        std::string out = printed_.out.substr(printed_.out.find("Repository 2\n") + 13);
        out = out.substr(out.find(" ret 0\n", out.find("screamHigh")) + 7);
        std::string err = printed_.err;
        if (*c.out == '\0') {
            EXPECT_EQ(out, "");
        } else {
            EXPECT_NE(out.find(c.out), std::string::npos) << out;
            // An empty search text matches every line, so this demands exactly one line in total.
            EXPECT_EQ(countLines(out, ""), 1) << out;
        }
        if (*c.err == '\0') {
            EXPECT_EQ(err, "");
        } else {
            EXPECT_NE(err.find(c.err), std::string::npos) << err;
            EXPECT_EQ(countLines(err, ""), 1) << err;
        }
    }
}

TEST_F(WaveRepositoryTest, ItemsWithoutUsableFileName) {
    // The state is valid in itself, so in each of the three items only the file name can be the
    // reason for leaving it out.
    std::string state = conditionXml("Amputation", "Dizzy", "Elevated", "InProcess", "true", "RightThigh");
    // In turn: a key without a string element, no key at all, and a file name given as CDATA,
    // which does not count as text here, just as with a speech's id.
    std::string items = "<item><key><other>x.wav</other></key><value>" + state + "</value></item>\n" +
                        "<item><value>" + state + "</value></item>\n" +
                        "<item><key><string><![CDATA[c.wav]]></string></key>" + state + "</item>\n";
    com_vyx::CSLog::setTraceFilter(0x80);
    ASSERT_EQ(build(configXml("", items)), 0);
    EXPECT_EQ(soundCount(), 0);
    /* The key without a string is skipped silently; the other two report
     * the missing file name once per state element. */
    EXPECT_EQ(countLines(printed_.out, "Invalid or null argument/variable"), 2) << printed_.out;
}

TEST_F(WaveRepositoryTest, EachPathIndexedOnceEachWaveListedOnce) {
    std::string a = conditionXml("Amputation", "Dizzy", "Elevated", "InProcess", "true", "RightThigh");
    std::string b = conditionXml("Pneumothorax", "Sleepy", "Normal", "Done", "true", "LeftArm");
    // shared.wav carries two states with a comment node between them; the walk over the states has
    // to step over it to reach the second.
    std::string items = itemXml("z.wav", a) + itemXml("z.wav", a) + itemXml("m.wav", a) +
                        itemXml("shared.wav", b + "<!-- two states -->" + a);
    ASSERT_EQ(build(configXml(speechXml("5", "z.wav"), items)), 0);
    // Four items and a speech name three different files, and a file gets its wave ID the first
    // time it is named.
    EXPECT_EQ(waveCount(), 3);
    /* z.wav was indexed first (by number), then m.wav, then shared.wav. */
    EXPECT_EQ(waveIds(kAmputationDizzy), (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(entry(kAmputationDizzy)->count, 3);
    EXPECT_EQ(paths((int)0xA2021000u), std::vector<std::string>{dir_ + "shared.wav"});
    EXPECT_EQ(paths(0x20000005), std::vector<std::string>{dir_ + "z.wav"});

    /* Direct indexing reports the position of an already listed wave. */
    EXPECT_EQ(addQuilloSoundWaveIndexing("m.wav", kAmputationDizzy), 1);
    EXPECT_EQ(entry(kAmputationDizzy)->count, 3);
}

TEST_F(WaveRepositoryTest, WaveIDsAreListedInIncreasingOrder) {
    // Speeches 1 to 3 fix the wave IDs: c.wav 0, b.wav 1, a.wav 2. Speech 4 then lists them as 2,
    // 0, 1, so the expected 0, 1, 2 can only come from sorted insertion.
    std::string speeches = speechXml("1", "c.wav") + speechXml("2", "b.wav") + speechXml("3", "a.wav") +
                           speechXml("4", "a.wav") + speechXml("4", "c.wav") + speechXml("4", "b.wav");
    ASSERT_EQ(build(configXml(speeches, "")), 0);
    EXPECT_EQ(waveIds(0x20000004), (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(entry(0x20000004)->count, 3);
}

/* Memory follows what the configuration lists: a sound ID's wave list
 * starts with room for a few wave IDs, not for all 512 a list may hold, and
 * grows as files are listed. */
TEST_F(WaveRepositoryTest, WaveListsStartSmallAndGrow) {
    std::string speeches = speechXml("1", "single.wav");
    // The names count down while the wave IDs count up: many299.wav is wave 1 and many0.wav is
    // wave 300. The order checked below is therefore that of the IDs, not of the names.
    for (int i = 299; i >= 0; --i) {
        speeches += speechXml("2", "many" + std::to_string(i) + ".wav");
    }
    ASSERT_EQ(build(configXml(speeches, "")), 0);
    sound_index_entry* single = entry(0x20000001);
    ASSERT_NE(single, nullptr);
    EXPECT_LT(single->waves.getCapacity(&single->waves), 16);
    std::vector<int> many = waveIds(0x20000002);
    ASSERT_EQ(many.size(), 300u);
    EXPECT_EQ(entry(0x20000002)->count, 300);
    for (size_t i = 0; i < many.size(); ++i) {
        // Wave 0 is single.wav, so this list starts at 1. Checking each ID shows that nothing was
        // lost or moved while the list grew.
        EXPECT_EQ(many[i], (int)i + 1);
    }
}

/* The listed elements are read element by element; which ones count stays
 * as for a whole document: a root element named like them lists its own
 * children of that name. */
TEST_F(WaveRepositoryTest, ARootNamedSpeechListsItsChildren) {
    // The root's own id 5 and script are not an entry, because the root serves only as the parent.
    // Speech 2 is one level too deep, inside g, so only 1 and 3 are listed.
    std::string config = "<speech><id>5</id>" + speechXml("1", "one.wav") + "<g>" + speechXml("2", "two.wav") + "</g>" +
                         speechXml("3", "three.wav") + "<script>root.wav</script></speech>";
    ASSERT_EQ(build(config), 0);
    EXPECT_EQ(paths(0x20000001), std::vector<std::string>{dir_ + "one.wav"});
    EXPECT_EQ(paths(0x20000003), std::vector<std::string>{dir_ + "three.wav"});
    EXPECT_EQ(entry(0x20000002), nullptr);
    EXPECT_EQ(entry(0x20000005), nullptr);
}

/* Entities are not substituted: a reference's content is not searched, so
 * an entity used inside another (whose links in the parsed tree run in a
 * circle) neither hangs nor overflows the stack. */
TEST_F(WaveRepositoryTest, EntityReferencesAreNotSearched) {
    // The states, one item and one speech are reachable only through references. Entity i itself
    // refers to s, which is the nested case.
    std::string config =
        "<?xml version=\"1.0\"?>\n<!DOCTYPE c [\n"
        "<!ENTITY s \"" + conditionXml("Amputation", "Normal", "Normal", "None", "true", "LeftArm") + "\">\n"
        "<!ENTITY i \"<item><key><string>e.wav</string></key>&s;</item>\">\n"
        "<!ENTITY p \"<speech><id>8</id><script>p.wav</script></speech>\">]>\n"
        "<c><item><key><string>a.wav</string></key>&s;</item>&i;<x>&p;</x>" +
        speechXml("1", "one.wav") + "&p;</c>\n";
    ASSERT_EQ(build(config), 0) << printed_.err;
    EXPECT_EQ(paths(0x20000001), std::vector<std::string>{dir_ + "one.wav"});
    EXPECT_EQ(entry(0x20000008), nullptr);
    // Only the speech written out in full counts. The item for a.wav is found, but its state lies
    // behind a reference, so it adds nothing.
    EXPECT_EQ(soundCount(), 1);
}

TEST_F(WaveRepositoryTest, AtMost512DistinctFiles) {
    std::string speeches;
    // Two files more than the index holds: f0 to f511 get in, while f512 and f513 are refused
    // without making the start-up fail.
    for (int i = 0; i < 514; ++i) {
        speeches += speechXml(std::to_string(i), "f" + std::to_string(i) + ".wav");
    }
    ASSERT_EQ(build(configXml(speeches, "")), 0);
    EXPECT_EQ(waveCount(), 512);
    EXPECT_EQ(soundCount(), 512);
    EXPECT_EQ(paths(0x20000000 | 511), std::vector<std::string>{dir_ + "f511.wav"});
    EXPECT_EQ(entry(0x20000000 | 512), nullptr);
    // A full index refuses new paths only. f0.wav is already indexed, so a new sound ID can still
    // list it, at position 0.
    EXPECT_EQ(addQuilloSoundWaveIndexing("f0.wav", 0x20000000 | 600), 0);
    EXPECT_EQ(addQuilloSoundWaveIndexing("new.wav", 0x20000000 | 600), -1);
}

TEST_F(WaveRepositoryTest, MissingExhalingOrScreamEndsTheStartUp) {
    for (const char* name : {"exhaling.wav", "screamLow.wav", "screamMed.wav", "screamHigh.wav"}) {
        SCOPED_TRACE(name);
        releaseQuilloSoundWaveRepository();
        // Puts back the file that the previous round removed, so that just one is missing each
        // time.
        writeBuiltinSounds(dir_, 200);
        ASSERT_EQ(unlink((dir_ + name).c_str()), 0);
        EXPECT_EQ(build(configXml(speechXml("1", "one.wav"), "")), -1);
        EXPECT_NE(printed_.err.find("Error loading the sound files"), std::string::npos) << printed_.err;
        /* The file is named, so a team knows which one to mend. */
        EXPECT_NE(printed_.err.find("Cannot open the sound file " + dir_ + name + ": No such file or directory"),
                  std::string::npos)
            << printed_.err;
        // A required sound that fails takes the others with it: even inhaling, ID 1, whose file is
        // in place, must no longer be buffered.
        EXPECT_FALSE(buffered(1));
        EXPECT_FALSE(buffered(0x10000001));
        /* The configuration is not read; the indexes stay, empty. */
        EXPECT_EQ(std::string(quillo_hwsnd_wavecfg_filename), "");
        // These calls need the containers to exist. A failed sound load leaves them usable,
        // whereas a failed configuration releases them.
        EXPECT_EQ(soundCount(), 0);
        EXPECT_EQ(quillo_hwsnd_waveindex.getSize(&quillo_hwsnd_waveindex), 0);
    }
}

/* A speech file is opened only when played; one that cannot be opened is
 * named at start-up, once however many entries list it, and still indexed
 * (it may be put in place later). */
TEST_F(WaveRepositoryTest, SpeechFilesThatCannotBeOpenedAreNamedOnce) {
    writeSimpleWave(dir_ + "there.wav", 480);
    // A directory exists and may even open for reading, so a test for a missing file would not
    // catch it; it is reported in words of its own.
    ASSERT_EQ(mkdir((dir_ + "folder.wav").c_str(), 0755), 0);
    std::string speeches = speechXml("1", "there.wav") + speechXml("2", "gone.wav") + speechXml("3", "gone.wav") +
                           speechXml("4", "folder.wav");
    EXPECT_EQ(build(configXml(speeches, "")), 0);
    EXPECT_EQ(countLines(printed_.err, "Cannot open the speech file " + dir_ + "gone.wav: No such file or directory; "
                                       "it will not be played"),
              1)
        << printed_.err;
    EXPECT_EQ(countLines(printed_.err, "Cannot open the speech file " + dir_ + "folder.wav: not a regular file"), 1)
        << printed_.err;
    EXPECT_EQ(printed_.err.find("there.wav"), std::string::npos) << printed_.err;
    EXPECT_EQ(waveIds(0x20000002), waveIds(0x20000003));
    // Without this, two empty lists would also pass the comparison above.
    EXPECT_EQ(waveIds(0x20000002).size(), 1u);
}

TEST_F(WaveRepositoryTest, MissingInhalingOrGurglingOnlySilencesThatSound) {
    // The two optional sounds fail in different ways: one file is missing, the other is there but
    // has two channels.
    ASSERT_EQ(unlink((dir_ + "inhaling.wav").c_str()), 0);
    WaveLayout stereo;
    stereo.channels = 2;
    writeWave(dir_ + "gurgling.wav", stereo, rampSamples(100));
    EXPECT_EQ(build(configXml(speechXml("1", "one.wav"), "")), 0);
    EXPECT_FALSE(buffered(1));
    EXPECT_FALSE(buffered(2));
    EXPECT_TRUE(buffered(3));
    EXPECT_EQ(soundCount(), 1);
}

TEST_F(WaveRepositoryTest, MissingOrMalformedConfigurationReleasesEverything) {
    com_vyx::CSLog::setTraceFilter(0x80);
    // No configuration has been written at this point.
    EXPECT_EQ(build(), -1);
    EXPECT_EQ(countLines(printed_.out, "Invalid or null argument/variable"), 2) << printed_.out;
    EXPECT_FALSE(buffered(3));
    // Null function pointers are the mark of a released container, and entry() relies on it.
    EXPECT_EQ(quillo_hwsnd_wavebuffer.add, nullptr);
    EXPECT_EQ(quillo_hwsnd_waveindex.acquire, nullptr);
    EXPECT_EQ(quillo_hwsnd_waveindex_array.add, nullptr);

    // The failed start-up has already filled in the name, so it is cleared to give the second
    // attempt the same starting point.
    memset(quillo_hwsnd_wavecfg_filename, 0, sizeof quillo_hwsnd_wavecfg_filename);
    // The speech ahead of the fault is complete, yet none of it may be kept: a document that does
    // not parse is refused as a whole.
    EXPECT_EQ(build("<config>" + speechXml("1", "one.wav") + "<unclosed></config>"), -1);
    EXPECT_EQ(countLines(printed_.out, "Invalid or null argument/variable"), 2) << printed_.out;
    EXPECT_EQ(quillo_hwsnd_waveindex_array.add, nullptr);
    EXPECT_FALSE(buffered(3));
}

TEST_F(WaveRepositoryTest, ExplicitConfigurationFileNameIsKept) {
    std::string other = dir_ + "other.xml";
    ASSERT_TRUE(writeFile(other, configXml(speechXml("1", "one.wav"), "")));
    // No file exists under the default name here, so the start-up can succeed only by using this
    // one.
    strcpy(quillo_hwsnd_wavecfg_filename, other.c_str());
    EXPECT_EQ(build(), 0);
    EXPECT_EQ(std::string(quillo_hwsnd_wavecfg_filename), other);
    // The explicit name selects the configuration alone; speech files are still looked for in the
    // wave directory.
    EXPECT_EQ(paths(0x20000001), std::vector<std::string>{dir_ + "one.wav"});
}

TEST_F(WaveRepositoryTest, DefaultDirectoryRules) {
    char cwd[PATH_MAX];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(mkdir((dir_ + "QuilloSoundWaves").c_str(), 0700), 0);
    ASSERT_TRUE(writeFile(dir_ + "QuilloSoundWaves/quillowavecfg.xml", configXml(speechXml("1", "one.wav"), "")));
    // Drops the directory that SetUp entered, since the defaults apply only while the path is
    // empty.
    clearGlobals();
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    int r = build();
    // The result is kept in r and the working directory restored before any check can end the
    // test, so that later tests do not run inside dir_.
    ASSERT_EQ(chdir(cwd), 0);
    EXPECT_EQ(r, 0) << printed_.err;
    /* The built-in files were opened by their bare names. */
    EXPECT_NE(printed_.out.find("Add Sound ID 1 Name inhaling.wav sz 400 ret 0\n"), std::string::npos) << printed_.out;
    // The default directory is filled in after the built-in sounds are loaded, which is why those
    // came from the working directory and the speech file from below it.
    EXPECT_EQ(std::string(quillo_hwsnd_wavefile_path), "./QuilloSoundWaves/");
    EXPECT_EQ(std::string(quillo_hwsnd_wavecfg_filename), "./QuilloSoundWaves/quillowavecfg.xml");
    EXPECT_EQ(paths(0x20000001), std::vector<std::string>{"./QuilloSoundWaves/one.wav"});
}

/* Builds a directory below dir_ whose path (with the trailing '/') is
 * exactly length characters long. */
std::string deepDirectory(const std::string& base, size_t length) {
    std::string path = base;
    while (path.size() < length) {
        // At most 200 characters a part keeps each directory name below the usual limit of 255;
        // the 1 taken off is for the '/'.
        size_t part = std::min<size_t>(200, length - path.size() - 1);
        if (part == 0) {
            /* One character left: it can only be the final '/'. */
            break;
        }
        path += std::string(part, 'd') + "/";
        // mkdir makes one level at a time, so each part is created before the next is added.
        mkdir(path.c_str(), 0700);
    }
    return path;
}

TEST_F(WaveRepositoryTest, ConfigurationPathThatDoesNotFitIsRefusedNotCut) {
    /* 495 characters: the built-in paths fit (at most 509), the
     * configuration path (512) does not. A file at the cut name must not
     * be read instead. */
    std::string deep = deepDirectory(dir_, 495);
    ASSERT_EQ(deep.size(), 495u);
    writeBuiltinSounds(deep, 100);
    // A valid configuration under the name cut to 511 characters. If the path were shortened
    // instead of refused, the start-up would find this file and succeed.
    ASSERT_TRUE(writeFile(deep + "quillowavecfg.xm", configXml(speechXml("1", "one.wav"), "")));
    clearGlobals();
    strcpy(quillo_hwsnd_wavefile_path, deep.c_str());
    com_vyx::CSLog::setTraceFilter(0x80);
    EXPECT_EQ(build(), -1);
    // All six built-in sounds load, so the failure comes from the configuration path and not from
    // a sound.
    EXPECT_EQ(countLines(printed_.out, "Add Sound ID"), 6);
    EXPECT_GE(countLines(printed_.out, "Invalid or null argument/variable"), 1) << printed_.out;
    EXPECT_EQ(quillo_hwsnd_waveindex_array.add, nullptr);
}

TEST_F(WaveRepositoryTest, FilePathsThatDoNotFitAreRefused) {
    /* 499 characters: the 12-character names fit exactly (511), the
     * screams' names do not. */
    std::string deep = deepDirectory(dir_, 499);
    ASSERT_EQ(deep.size(), 499u);
    writeBuiltinSounds(deep, 100);
    clearGlobals();
    strcpy(quillo_hwsnd_wavefile_path, deep.c_str());
    com_vyx::CSLog::setTraceFilter(0x80);
    EXPECT_EQ(build(), -1);
    EXPECT_NE(printed_.err.find("Error loading the sound files"), std::string::npos);
    // Inhaling, gurgling and exhaling fit. screamLow.wav and screamMed.wav would need 512
    // characters and screamHigh.wav 513. Each is refused in turn, so loading does not stop at the
    // first.
    EXPECT_EQ(countLines(printed_.out, "Add Sound ID"), 3) << printed_.out;
    EXPECT_EQ(countLines(printed_.out, "Invalid or null argument/variable"), 3) << printed_.out;

    /* A speech file name that does not fit behind the directory. */
    releaseQuilloSoundWaveRepository();
    clearGlobals();
    strcpy(quillo_hwsnd_wavefile_path, dir_.c_str());
    ASSERT_EQ(build(configXml(speechXml("1", "one.wav"), "")), 0);
    // Together with the directory this makes 512 characters, one more than a path may have. After
    // pop_back() below it is exactly 511 and is accepted.
    std::string longName(512 - dir_.size(), 'n');
    Printed p;
    EXPECT_EQ(capturePrinted(&p, [&] { return addQuilloSoundWaveIndexing(longName.c_str(), 0x20000002); }), -1);
    EXPECT_EQ(countLines(p.out, "Invalid or null argument/variable"), 1) << p.out;
    EXPECT_EQ(entry(0x20000002), nullptr);
    longName.pop_back();
    EXPECT_EQ(addQuilloSoundWaveIndexing(longName.c_str(), 0x20000002), 0);
    std::vector<std::string> listed = paths(0x20000002);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].size(), 511u);
}

TEST_F(WaveRepositoryTest, IndexingRefusesMissingArguments) {
    ASSERT_EQ(build(configXml(speechXml("1", "one.wav"), "")), 0);
    EXPECT_EQ(addQuilloSoundWaveIndexing(NULL, 0x20000001), -1);
    // Negative IDs are valid for scenarios, so it is -1 in particular that stands for no ID.
    EXPECT_EQ(addQuilloSoundWaveIndexing("a.wav", -1), -1);
    releaseQuilloSoundWaveRepository();
    // After a release, indexing has to report failure rather than call through the nulled
    // containers.
    EXPECT_EQ(addQuilloSoundWaveIndexing("a.wav", 0x20000001), -1);
}

TEST(SoundIndexComparators, OrderWithoutOverflow) {
    sound_index_entry a, b;
    memset(&a, 0, sizeof a);
    memset(&b, 0, sizeof b);
    // The two extremes show up a comparison by subtraction: INT32_MIN minus INT32_MAX overflows
    // and would typically wrap to 1, the wrong sign.
    a.sound_id = INT32_MIN;
    b.sound_id = INT32_MAX;
    EXPECT_EQ(sortQuilloSoundWaveIndexEntry(&a, &b), -1);
    EXPECT_EQ(sortQuilloSoundWaveIndexEntry(&b, &a), 1);
    EXPECT_EQ(sortQuilloSoundWaveIndexEntry(&a, &a), 0);
    int32_t x = 3, y = 400;
    EXPECT_LT(sortQuilloSoundWaveID(&x, &y), 0);
    EXPECT_GT(sortQuilloSoundWaveID(&y, &x), 0);
    wave_index_info p, q;
    memset(&p, 0, sizeof p);
    memset(&q, 0, sizeof q);
    // The IDs differ, 9 against 0, yet the entries must compare equal. Only the path counts, which
    // is what lets a file be found before its ID is known.
    p.wave_id = 9;
    strcpy(p.path, "a/x.wav");
    strcpy(q.path, "a/x.wav");
    EXPECT_EQ(sortQuilloSoundWaveIDInfo(&p, &q), 0);
    strcpy(q.path, "a/y.wav");
    EXPECT_LT(sortQuilloSoundWaveIDInfo(&p, &q), 0);
}

/* A FIFO given a sound file's or the configuration's name is not opened:
 * an open or read of it would wait for a writer for ever. */
TEST_F(WaveRepositoryTest, FifosNeverHangTheStartUp) {
    writeSimpleWave(dir_ + "hello.wav", 400);
    ASSERT_EQ(0, unlink((dir_ + "inhaling.wav").c_str()));
    ASSERT_EQ(0, mkfifo((dir_ + "inhaling.wav").c_str(), 0644));
    // The default action of SIGALRM ends the process. The result goes into r so that the alarm is
    // cancelled before anything is checked.
    alarm(20); /* a hang ends the test run here */
    int r = build(configXml(speechXml("12", "hello.wav"), ""));
    alarm(0);
    /* Inhaling is optional: the rest loads. */
    EXPECT_EQ(r, 0) << printed_.err;
    EXPECT_FALSE(buffered(1));
    EXPECT_TRUE(buffered(3));
    EXPECT_EQ(waveIds(0x2000000C).size(), 1u);

    releaseQuilloSoundWaveRepository();
    ASSERT_EQ(0, unlink((dir_ + "quillowavecfg.xml").c_str()));
    ASSERT_EQ(0, mkfifo((dir_ + "quillowavecfg.xml").c_str(), 0644));
    alarm(20);
    // The form without a configuration text is needed here: writing one would open the FIFO itself
    // and wait for a reader.
    r = build();
    alarm(0);
    /* A configuration that cannot be read, as a missing one. */
    EXPECT_EQ(r, -1);
}

TEST(FindChildNode, DepthFirstInDocumentOrder) {
    const char xml[] = "<r><a><b>inner</b></a><b>outer</b><c/></r>";
    // The size leaves out the terminating null character, which is not part of the document.
    xmlDoc* doc = xmlReadMemory(xml, (int)sizeof xml - 1, "mem.xml", NULL, 0);
    ASSERT_NE(doc, nullptr);
    xmlNode* root = xmlDocGetRootElement(doc);
    xmlNode* b = findChildNode(root, "b");
    ASSERT_NE(b, nullptr);
    // The b inside a comes first in document order, although the other b is a direct child of the
    // root. The search goes down into each child before moving on to its sibling.
    EXPECT_STREQ((const char*)b->children->content, "inner");
    /* A node that is itself the one named: its first child. */
    xmlNode* self = findChildNode(b, "b");
    ASSERT_NE(self, nullptr);
    EXPECT_EQ(self->type, XML_TEXT_NODE);
    // The empty c is found, but it has no first child, so the result is the same null as for a
    // name that does not occur.
    EXPECT_EQ(findChildNode(findChildNode(root, "c"), "c"), nullptr);
    EXPECT_EQ(findChildNode(root, "missing"), nullptr);
    EXPECT_EQ(findChildNode(NULL, "b"), nullptr);
    // The nodes found above belong to the document and are gone after this.
    xmlFreeDoc(doc);
}

}  // namespace
