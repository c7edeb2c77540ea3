// The two ways to make a card configuration (library and shell script) give
// the same text, libasound reads back the values put in, and what cannot be
// written into the configuration is refused.
#include "tests/vcard/vcard_env.h"

#include <alsa/asoundlib.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <sys/wait.h>

namespace {

// Puts s between single quotes, where the shell treats only the quote itself as special. Each ' is
// therefore replaced by '\'' (close, escaped quote, reopen), so a'b becomes 'a'\''b'. An empty s
// still yields '', which reaches the script as an empty argument instead of vanishing; the empty
// name and empty element cases rely on that.
std::string shellQuote(const std::string &s)
{
    std::string q = "'";
    for (char c : s)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// Runs the shell generator; returns its exit status, output into *text.
int runScript(const std::vector<std::string> &args, std::string *text)
{
    // system() hands back only a status, so the text travels through a file. The redirection
    // truncates it on each run, and nothing of an earlier run is read again.
    std::string out = getTestDir() + "/script.out";
    std::string cmd = shellQuote(getVCardConfScript());
    for (const std::string &a : args)
        cmd += " " + shellQuote(a);
    cmd += " >" + shellQuote(out) + " 2>/dev/null";
    int status = system(cmd.c_str());
    std::ifstream in(out);
    std::ostringstream all;
    all << in.rdbuf();
    *text = all.str();
    // A script that did not end by exiting gives -1, which no exit status (0 to 255) can equal.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Returns the value at a dotted key as text. snd_config_get_ascii also formats numbers, so an
// integer 1234 compares equal to "1234". The two markers stand in for a value, so a failed lookup
// shows up in the message of the comparison.
std::string lookUp(snd_config_t *top, const std::string &key)
{
    snd_config_t *node = nullptr;
    if (snd_config_search(top, key.c_str(), &node) < 0)
        return "<missing>";
    char *text = nullptr;
    if (snd_config_get_ascii(node, &text) < 0)
        return "<unreadable>";
    std::string s = text;
    // snd_config_get_ascii allocates the string and leaves freeing it to the caller, hence the
    // copy into s first.
    free(text);
    return s;
}

TEST(VCardConf, ScriptAndLibraryWriteTheSameCard)
{
    // The space, & and | in these paths and in the element name have a meaning to the shell, so
    // they would be split or interpreted if the script passed them on unquoted.
    quillo_vcard_setup setup;
    setup.name = "demo_card-2";
    setup.pcm_file = "/tmp/a dir/pcm & more|x.raw";
    setup.mixer_log = "/tmp/mix.log";
    setup.element = "Master Out";
    setup.event_log = "/tmp/ev.log";
    setup.fail_after = 1234;
    setup.vol_min = 3;
    setup.vol_max = 31;
    setup.switch_file = "/tmp/sw & 1";
    std::string expected = makeVCardConf(setup);
    ASSERT_FALSE(expected.empty());
    std::string text;
    ASSERT_EQ(runScript({"-e", setup.element, "-l", setup.event_log, "-f", "1234", "-r", "3:31", "-w",
                         setup.switch_file, setup.name, setup.pcm_file, setup.mixer_log},
                        &text),
              0);
    EXPECT_EQ(text, expected);

    // An empty tree of its own, not the global configuration: whatever lookUp finds below can only
    // come from the generated text.
    snd_config_t *top = nullptr;
    ASSERT_EQ(snd_config_top(&top), 0);
    snd_input_t *in = nullptr;
    ASSERT_EQ(snd_input_buffer_open(&in, expected.data(), (ssize_t)expected.size()), 0);
    ASSERT_EQ(snd_config_load(top, in), 0);
    snd_input_close(in);
    EXPECT_EQ(lookUp(top, "pcm.demo_card-2.type"), "quillo_vcard");
    EXPECT_EQ(lookUp(top, "pcm.demo_card-2.file"), setup.pcm_file);
    EXPECT_EQ(lookUp(top, "pcm.demo_card-2.fail_after"), "1234");
    // The text also defines a second PCM, named "plug" plus the card name, whose slave must be the
    // card itself.
    EXPECT_EQ(lookUp(top, "pcm.plugdemo_card-2.slave.pcm"), setup.name);
    EXPECT_EQ(lookUp(top, "ctl.demo_card-2.element"), setup.element);
    EXPECT_EQ(lookUp(top, "ctl.demo_card-2.max"), "31");
    EXPECT_EQ(lookUp(top, "ctl.demo_card-2.switch_file"), setup.switch_file);
    // Only the end of the path is compared, because the directory in front of /lib depends on
    // where the build lives.
    std::string lib = lookUp(top, "pcm_type.quillo_vcard.lib");
    EXPECT_NE(lib.find("/lib/libasound_module_pcm_quillo_vcard.so"), std::string::npos) << lib;
    snd_config_delete(top);
}

TEST(VCardConf, DefaultsMatchTheDaemonsDevice)
{
    std::string text;
    // Just the three positional arguments, so everything else comes from the script's own
    // defaults. They must agree with the values a fresh quillo_vcard_setup starts with.
    ASSERT_EQ(runScript({"c1", "/tmp/p.raw", "/tmp/m.log"}, &text), 0);
    quillo_vcard_setup setup;
    setup.name = "c1";
    setup.pcm_file = "/tmp/p.raw";
    setup.mixer_log = "/tmp/m.log";
    EXPECT_EQ(text, makeVCardConf(setup));
    // The comparison above would still pass if both sides changed their defaults together; these
    // literals pin the element and the rate.
    EXPECT_NE(text.find("element \"Headphone\""), std::string::npos);
    EXPECT_NE(text.find("rate 24000"), std::string::npos);
    EXPECT_EQ(makeVCardConfigPath({"/a.conf", "/b.conf"}), "/usr/share/alsa/alsa.conf:/a.conf:/b.conf");
}

TEST(VCardConf, RefusesWhatTheConfigurationCannotHold)
{
    // Each case spoils a single field and keeps the other two valid, so a refusal can be put down
    // to that field.
    struct {
        const char *what;
        std::string name, pcm_file, element;
    } cases[] = {
        {"space in name", "a b", "/tmp/p", "Headphone"},
        {"dot in name", "a.b", "/tmp/p", "Headphone"},
        {"empty name", "", "/tmp/p", "Headphone"},
        {"quote in path", "c", "/tmp/\"p", "Headphone"},
        {"backslash in path", "c", "/tmp/\\p", "Headphone"},
        {"line break in element", "c", "/tmp/p", "Head\nphone"},
        {"empty element", "c", "/tmp/p", ""},
    };
    for (const auto &c : cases) {
        quillo_vcard_setup setup;
        setup.name = c.name;
        setup.pcm_file = c.pcm_file;
        setup.mixer_log = "/tmp/m";
        setup.element = c.element;
        // Refusal looks different in each way: makeVCardConf returns an empty string,
        // writeVCardConf returns -1 and the script exits with a non-zero status.
        EXPECT_EQ(makeVCardConf(setup), "") << c.what;
        EXPECT_EQ(writeVCardConf(getTestDir() + "/refused.conf", setup), -1) << c.what;
        std::string text;
        EXPECT_NE(runScript({"-e", c.element, c.name, c.pcm_file, "/tmp/m"}, &text), 0) << c.what;
    }
    std::string text;
    // Errors only the command line can have: a frame count that is no number, and a missing third
    // positional argument.
    EXPECT_NE(runScript({"-f", "many", "c", "/tmp/p", "/tmp/m"}, &text), 0);
    EXPECT_NE(runScript({"c", "/tmp/p"}, &text), 0);
}

} // namespace
