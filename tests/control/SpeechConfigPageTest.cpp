// The speech configuration's manual page against what the daemon does: its
// example, read by the daemon's own repository code, lists exactly the
// sound IDs and files the page says it does; the elements it names are the
// ones the reader looks for; each state element's words and values are the
// word table's.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <quillo/xcontrol.h>

#include "eyesound/sound/QuilloWaveRepository.h"

namespace {

std::string readText(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

std::string pageText() { return readText(QUILLO_SOURCE_DIR "/docs/man/quillowavecfg.xml.5.txt"); }

// The lines of one section of a page source ("# NAME" up to the next "# ").
std::vector<std::string> section(const std::string& page, const std::string& name)
{
    std::vector<std::string> out;
    std::istringstream in(page);
    std::string line;
    bool inside = false;
    while (std::getline(in, line)) {
        if (line.rfind("# ", 0) == 0) {
            inside = line == "# " + name;
            continue;
        }
        if (inside) out.push_back(line);
    }
    return out;
}

// The code blocks (four-space lines) of a section, in order.
std::vector<std::string> codeBlocks(const std::vector<std::string>& lines)
{
    std::vector<std::string> blocks;
    bool open = false;
    for (const std::string& l : lines) {
        if (l.rfind("    ", 0) == 0) {
            if (!open) blocks.push_back("");
            blocks.back() += l.substr(4) + "\n";
            open = true;
        } else if (!l.empty()) {
            open = false;
        }
    }
    return blocks;
}

// The definitions of the ELEMENTS section: element name -> its text.
std::map<std::string, std::string> elementDefinitions(const std::string& page)
{
    std::map<std::string, std::string> defs;
    std::string current;
    const std::regex term(R"(^\*\*<(\w+)>\*\*$)");
    for (const std::string& l : section(page, "ELEMENTS")) {
        std::smatch m;
        if (std::regex_match(l, m, term)) {
            current = m[1];
            defs[current] = "";
        } else if (!current.empty() && (l.rfind(": ", 0) == 0 || l.rfind("  ", 0) == 0)) {
            defs[current] += l.substr(2) + " ";
        } else {
            current.clear();
        }
    }
    return defs;
}

bool writeWave(const std::string& path)
{
    // Mono, 16-bit, 24000 Hz, fmt directly followed by data: 240 frames.
    const uint32_t frames = 240, data = frames * 2;
    unsigned char h[44];
    auto le32 = [&](int at, uint32_t v) { for (int i = 0; i < 4; ++i) h[at + i] = (unsigned char)(v >> (8 * i)); };
    auto le16 = [&](int at, uint16_t v) { h[at] = (unsigned char)v; h[at + 1] = (unsigned char)(v >> 8); };
    memcpy(h, "RIFF", 4);
    le32(4, 36 + data);
    memcpy(h + 8, "WAVEfmt ", 8);
    le32(16, 16);
    le16(20, 1);
    le16(22, 1);
    le32(24, 24000);
    le32(28, 48000);
    le16(32, 2);
    le16(34, 16);
    memcpy(h + 36, "data", 4);
    le32(40, data);
    FILE* f = fopen(path.c_str(), "wb");
    if (f == NULL) return false;
    std::vector<unsigned char> samples(data, 0x10);
    bool ok = fwrite(h, 1, sizeof h, f) == sizeof h && fwrite(samples.data(), 1, data, f) == data;
    return fclose(f) == 0 && ok;
}

TEST(SpeechConfigPage, TheExampleListsWhatThePageSays)
{
    const std::string page = pageText();
    ASSERT_FALSE(page.empty()) << "page source not found";
    std::vector<std::string> blocks = codeBlocks(section(page, "EXAMPLE"));
    ASSERT_EQ(2u, blocks.size()) << "the example and the IDs it lists";
    const std::string& xml = blocks[0];

    // What the page says: "ID file..." lines.
    std::map<uint32_t, std::set<std::string>> said;
    std::istringstream listing(blocks[1]);
    std::string line;
    while (std::getline(listing, line)) {
        std::istringstream words(line);
        std::string id, file;
        words >> id;
        while (words >> file) said[(uint32_t)strtoul(id.c_str(), NULL, 16)].insert(file);
    }
    ASSERT_FALSE(said.empty());

    // A wave directory with the built-in sounds, every file the example
    // names and the example as its configuration.
    char tmpl[] = "/tmp/quillo-page-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    const std::string dir = std::string(tmpl) + "/";
    std::vector<std::string> files;
    for (int i = 0; i < QUILLO_BUILTIN_SOUND_COUNT; ++i) files.push_back(quillo_hwsnd_builtin_sounds[i].name);
    const std::regex named("<(script|string)>([^<]+)<");
    for (std::sregex_iterator it(xml.begin(), xml.end(), named), end; it != end; ++it) files.push_back((*it)[2]);
    for (const std::string& f : files) ASSERT_TRUE(writeWave(dir + f)) << f;
    {
        std::ofstream cfg(dir + QUILLO_WAVE_CONFIG_NAME);
        cfg << xml;
    }

    // The daemon's own reading of it.
    snprintf(quillo_hwsnd_wavefile_path, sizeof quillo_hwsnd_wavefile_path, "%s", dir.c_str());
    quillo_hwsnd_wavecfg_filename[0] = '\0';
    ASSERT_EQ(0, processQuilloSoundWaveRepository());
    std::map<uint32_t, std::set<std::string>> read;
    vsarray* index = &quillo_hwsnd_waveindex_array;
    for (int i = 0; i < index->getSize(index); ++i) {
        sound_index_entry* e = (sound_index_entry*)index->getAtIndex(index, i);
        const int32_t* waves = (const int32_t*)e->waves.getAll(&e->waves);
        for (int w = 0; w < e->waves.getSize(&e->waves); ++w) {
            wave_index_info* info = (wave_index_info*)quillo_hwsnd_waveindex.get(&quillo_hwsnd_waveindex, waves[w]);
            ASSERT_NE(nullptr, info);
            read[(uint32_t)e->sound_id].insert(std::string(info->path).substr(dir.size()));
        }
    }
    releaseQuilloSoundWaveRepository();
    EXPECT_EQ(said, read) << "the IDs and files the page lists for its example";

    for (const std::string& f : files) unlink((dir + f).c_str());
    unlink((dir + QUILLO_WAVE_CONFIG_NAME).c_str());
    rmdir(tmpl);
}

TEST(SpeechConfigPage, ItsElementsAreTheOnesTheReaderLooksFor)
{
    // The names the reader asks libxml2 for, as its source spells them.
    const std::string reader = readText(QUILLO_SOURCE_DIR "/eyesound/sound/QuilloWaveRepository.cpp");
    ASSERT_FALSE(reader.empty());
    std::set<std::string> looked;
    const std::regex call(R"((childText|findChildNode|forEachListedElement|isElementNamed)\([^;"]*"(\w+)\")");
    for (std::sregex_iterator it(reader.begin(), reader.end(), call), end; it != end; ++it) looked.insert((*it)[2]);
    ASSERT_GE(looked.size(), 7u) << "the reader's element names were not found";

    // The page's elements, less the containers it names that the reader
    // does not look for (it reads the first speech and item wherever they
    // are, and does not look at the root's name).
    std::set<std::string> documented;
    for (const auto& d : elementDefinitions(pageText())) documented.insert(d.first);
    for (const char* container : {"quillowavecfg", "speeches", "items"}) EXPECT_EQ(1u, documented.erase(container));
    EXPECT_EQ(looked, documented);
    for (const quillo_scenario_field& f : quillo_scenario_fields)
        EXPECT_EQ(1u, looked.count(f.element)) << f.element << " is in the word table but not read";
}

TEST(SpeechConfigPage, EachStateElementListsTheWordTable)
{
    std::map<std::string, std::string> defs = elementDefinitions(pageText());
    const std::regex pair(R"(\*\*(\w+)\*\* (\d+))");
    for (const quillo_scenario_field& f : quillo_scenario_fields) {
        ASSERT_EQ(1u, defs.count(f.element)) << f.element;
        const std::string& text = defs[f.element];
        std::set<std::pair<std::string, unsigned>> page, table;
        for (std::sregex_iterator it(text.begin(), text.end(), pair), end; it != end; ++it)
            page.insert({(*it)[1], (unsigned)std::stoul((*it)[2])});
        for (int i = 0; i < f.count; ++i) {
            const quillo_scenario_word& w = f.words[i];
            if (w.fileMark == NULL) {
                table.insert({w.word, w.value});
                continue;
            }
            std::string marked = std::to_string(w.value) + " when the file name contains **" + w.fileMark + "**";
            EXPECT_NE(std::string::npos, text.find(marked)) << f.element << ": " << marked;
        }
        EXPECT_EQ(table, page) << f.element;
        char bits[16];
        snprintf(bits, sizeof bits, "%d-%d", f.shift + 3, f.shift);
        EXPECT_NE(std::string::npos, text.find(bits)) << f.element << " bits " << bits;
    }
}

}  // namespace
