/*
 * Counts matches in text, builds the speech configuration's XML by plain concatenation, reads
 * numbers from the environment and manages temporary folders. The XML pieces nest: conditionXml's
 * element goes into itemXml, and the joined entries go into one of the two document builders.
 * Nothing is escaped, so texts passed in must already be valid XML content.
 */
#include "tests/support/TestSupport.h"

#include <string.h>

#include <filesystem>
#include <sstream>

namespace qtest {

size_t countOf(const std::string& text, const std::string& needle)
{
    size_t n = 0;
    // Goes on after the whole match, so "aa" occurs twice in "aaaa". needle must not be empty,
    // since its length is the step.
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
    return n;
}

int countLines(const std::string& text, const std::string& needle)
{
    std::istringstream in(text);
    std::string line;
    int n = 0;
    // A line counts once however often needle occurs in it.
    while (std::getline(in, line))
        if (line.find(needle) != std::string::npos) ++n;
    return n;
}

std::string hexId(int32_t id)
{
    char b[16];
    // Unsigned keeps a negative ID to eight digits, -1 as 0xffffffff, and 16 bytes hold that with
    // prefix and terminator.
    snprintf(b, sizeof b, "0x%x", (unsigned)id);
    return b;
}

long envNumber(const char* name, long fallback)
{
    const char* v = getenv(name);
    if (v == nullptr || *v == '\0') return fallback;
    char* end = nullptr;
    long n = strtol(v, &end, 10);
    // The number must reach the end of the text: "12" gives 12, "12x" the fallback.
    return (end != nullptr && *end == '\0') ? n : fallback;
}

std::string speechXml(const std::string& id, const std::string& script)
{
    return "<speech><id>" + id + "</id><script>" + script + "</script></speech>\n";
}

std::string conditionXml(const std::string& trauma, const std::string& consc, const std::string& resp,
                         const std::string& treat, const std::string& medic, const std::string& location)
{
    std::ostringstream x;
    x << "<SpeakingConditionState>";
    if (!trauma.empty()) x << "<TypeOfTrauma>" << trauma << "</TypeOfTrauma>";
    if (!consc.empty()) x << "<CounsciousnessLevel>" << consc << "</CounsciousnessLevel>";
    if (!resp.empty()) x << "<RespiratoryRateState>" << resp << "</RespiratoryRateState>";
    if (!treat.empty()) x << "<TreatementState>" << treat << "</TreatementState>";
    if (!medic.empty()) x << "<MedicIsNear>" << medic << "</MedicIsNear>";
    if (!location.empty()) x << "<TraumaLocation>" << location << "</TraumaLocation>";
    x << "</SpeakingConditionState>";
    return x.str();
}

std::string itemXml(const std::string& file, const std::string& conditions, bool inValue)
{
    std::string key = "<item><key><string>" + file + "</string></key>";
    if (!inValue) return key + conditions + "</item>\n";
    return key + "<value>" + conditions + "</value></item>\n";
}

std::string configXml(const std::string& speeches, const std::string& items)
{
    return "<?xml version=\"1.0\"?>\n<config>\n<speeches>\n" + speeches + "</speeches>\n<states>\n" + items +
           "</states>\n</config>\n";
}

std::string speechConfigXml(const std::string& entries)
{
    return "<?xml version=\"1.0\"?>\n<speechconfig>\n" + entries + "</speechconfig>\n";
}

std::string makeTempDir(const std::string& tag)
{
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/quillo_" + tag + "_XXXXXX";
    // mkdtemp fills in the X's in place and needs a writable, null-terminated buffer.
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    return mkdtemp(buf.data()) == nullptr ? std::string() : std::string(buf.data());
}

bool removeTree(const std::string& dir)
{
    std::error_code ec;
    // With an error code it does not throw on file system errors, and a folder that is already
    // gone counts as removed.
    std::filesystem::remove_all(dir, ec);
    return !ec;
}

void TempDirTest::SetUp()
{
    std::string dir = makeTempDir(tag_);
    ASSERT_FALSE(dir.empty()) << "cannot make a temporary folder: " << strerror(errno);
    // Set only on success, so an empty dir_ tells TearDown that there is nothing to remove; the
    // slash lets tests append a file name.
    dir_ = dir + "/";
}

void TempDirTest::TearDown()
{
    if (dir_.empty()) return;
    if (getenv("QUILLO_TEST_KEEP") != nullptr) {
        fprintf(stderr, "kept %s\n", dir_.c_str());
        return;
    }
    EXPECT_TRUE(removeTree(dir_)) << dir_;
}

}  // namespace qtest
