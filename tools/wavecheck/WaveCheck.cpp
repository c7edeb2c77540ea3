/*
 * WaveCheck.cpp - the report of quillo-wavecheck.
 */
#include "WaveCheck.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <vector>

#include <libxml/parser.h>
#include <libxml/tree.h>

#include "eyesound/sound/QuilloSoundWords.h"
#include "eyesound/sound/QuilloWaveFile.h"
#include "eyesound/sound/QuilloWaveRepository.h"

namespace {

/* Frames per second of the output device. */
const double kDeviceRate = 24000.0;

/* Silences standard output and error while the daemon's header code runs on
 * a file the report already describes in its own words. */
class Quiet {
public:
    // Both streams are flushed before the descriptors are swapped. Text still in their buffers
    // would otherwise be written after the swap and end up in /dev/null.
    Quiet() {
        fflush(stdout);
        fflush(stderr);
        // The copies keep the real destinations reachable while 1 and 2 point elsewhere. A failed
        // dup leaves -1, which the destructor tests before it restores anything.
        savedOut_ = dup(1);
        savedErr_ = dup(2);
        int null = open("/dev/null", O_WRONLY);
        // If /dev/null cannot be opened, the output simply stays visible; the destructor's restore
        // then changes nothing.
        if (null >= 0) {
            dup2(null, 1);
            dup2(null, 2);
            close(null);
        }
    }
    ~Quiet() {
        // This flush comes before the restore, so that what was buffered during the silence goes
        // to /dev/null and does not appear on the real output later.
        fflush(stdout);
        fflush(stderr);
        if (savedOut_ >= 0) {
            dup2(savedOut_, 1);
            close(savedOut_);
        }
        if (savedErr_ >= 0) {
            dup2(savedErr_, 2);
            close(savedErr_);
        }
    }
    // Each object owns its two saved descriptors. A copy would restore and close the same numbers
    // a second time, perhaps after they had been reused for other files.
    Quiet(const Quiet&) = delete;
    Quiet& operator=(const Quiet&) = delete;

private:
    int savedOut_;
    int savedErr_;
};

// WAV numbers are little-endian, so they are put together byte by byte, whatever the host's order
// or the alignment of p. Each byte is widened to unsigned first, which keeps a top byte of 0x80 or
// more from overflowing a signed int. The bytes 10 00 00 00 give 16.
uint32_t le32(const unsigned char* p) {
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

unsigned le16(const unsigned char* p) {
    return (unsigned)(p[0] | (p[1] << 8));
}

// Reads exactly four bytes and needs no terminator. Bytes outside printable ASCII become '?', so a
// damaged file cannot put control characters into the report.
std::string tag(const unsigned char* p) {
    std::string t;
    for (int i = 0; i < 4; ++i) {
        t += (p[i] >= 32 && p[i] < 127) ? (char)p[i] : '?';
    }
    return "'" + t + "'";
}

// fmt must take its values as long. One that uses only a is fine, since printf ignores surplus
// arguments. Results over 159 characters are cut, so long texts such as paths are joined outside
// this function.
std::string format(const char* fmt, long a, long b = 0) {
    char text[160];
    snprintf(text, sizeof text, fmt, a, b);
    return text;
}

/* The daemon's verdict on the open file f: header read and accepted, data
 * size positive. */
int headerVerdict(FILE* f) {
    unsigned char header[QUILLO_WAVE_HEADER_SIZE];
    // Zeroed so that a short read leaves known bytes behind what was read.
    memset(header, 0, sizeof header);
    // Lives until the return, so it covers both the reading and the check of the header.
    Quiet quiet;
    // Reads from the current position of f, which must therefore still be at the start of the
    // file.
    int length = _readSoundWaveHeader(f, header);
    return length > 0 ? _processSoundWaveHeader(NULL, header, length) : -1;
}

/* Why the header at h (len bytes of the file) is refused, in words; empty
 * when nothing is wrong with it. */
std::string headerFault(const unsigned char* h, size_t len) {
    // Twenty bytes reach to the end of the fmt size at offset 16, the last field read before the
    // length is tested again.
    if (len < 20) {
        return format("shorter than a WAV header (%ld bytes)", (long)len);
    }
    if (memcmp(h, "RIFF", 4) != 0) {
        return "not a RIFF file (starts with " + tag(h) + ")";
    }
    if (memcmp(h + 8, "WAVE", 4) != 0) {
        return "RIFF file of type " + tag(h + 8) + ", not 'WAVE'";
    }
    int32_t fmtSize = (int32_t)le32(h + 16);
    if (memcmp(h + 12, "fmt ", 4) != 0) {
        return "first chunk is " + tag(h + 12) + ", 'fmt ' must come first";
    }
    if (fmtSize != 16 && fmtSize != 18) {
        return format("fmt chunk of %ld bytes (only 16 or 18: plain PCM, not extensible)", (long)fmtSize);
    }
    // The data chunk begins after 12 bytes of RIFF header, 8 of fmt chunk header and the fmt body:
    // 12 + 8 + 16 = 36, or 38 with a body of 18.
    size_t dataAt = fmtSize == 18 ? 38 : 36;
    // The 8 bytes are the data chunk's name and size. Passing this test also covers the fields at
    // offsets 20 to 35 read below.
    if (len < dataAt + 8) {
        return "header cut short";
    }
    if (le16(h + 20) != 1) {
        return format("audio format %ld (only 1, integer PCM)", (long)le16(h + 20));
    }
    if (le16(h + 22) != 1) {
        return format("%ld channels (mono only)", (long)le16(h + 22));
    }
    if (le16(h + 34) != 16 || le16(h + 32) != 2) {
        return format("%ld bits per sample, block align %ld (16-bit samples, block align 2 only)", (long)le16(h + 34),
                      (long)le16(h + 32));
    }
    if (memcmp(h + dataAt, "data", 4) != 0) {
        return "chunk " + tag(h + dataAt) + " between 'fmt ' and 'data' ('data' must follow directly)";
    }
    return "";
}

/* Why a header without any other fault gives no samples. */
std::string dataSizeFault(const unsigned char* h, size_t len) {
    size_t dataAt = le32(h + 16) == 18 ? 38 : 36;
    if (len < dataAt + 8) {
        return "refused by the header check";
    }
    // Kept unsigned, so that a size of 0x80000000 or more is printed as the file states it; the
    // daemon's verdict is an int and cannot give such a size as a positive number.
    unsigned long size = le32(h + dataAt + 4);
    if (size == 0) {
        return "data size 0: no samples";
    }
    char text[96];
    snprintf(text, sizeof text, "data size %lu: 2 GiB or more", size);
    return text;
}

// A frame is one sample here, as the sounds are mono. The time is that of playing at the device's
// rate, not of the recording: 12000 frames give "12000 frames, 0.500 s".
std::string seconds(long frames) {
    char text[64];
    snprintf(text, sizeof text, "%ld frames, %.3f s", frames, frames / kDeviceRate);
    return text;
}

/* The words of field that give value, "/" between them; a word that needs
 * a mark in the file name says so. */
std::string scenarioWords(const quillo_scenario_field& field, unsigned value) {
    std::string words;
    for (int i = 0; i < field.count; ++i) {
        const quillo_scenario_word& w = field.words[i];
        if (w.value != value) {
            continue;
        }
        words += words.empty() ? "" : "/";
        words += w.word;
        if (w.fileMark != NULL) {
            words += std::string(" (") + w.fileMark + " file)";
        }
    }
    return words.empty() ? format("unknown(%ld)", (long)value) : words;
}

// Accepts NULL, and is false for text and comment nodes, which libxml2 keeps in the same child
// lists as the elements.
bool isElement(const xmlNode* n, const char* name) {
    return n != NULL && n->type == XML_ELEMENT_NODE && strcmp((const char*)n->name, name) == 0;
}

/* Every element named name below n, in document order (not through entity
 * references, as the daemon's search). */
void collectElements(xmlNode* n, const char* name, std::vector<xmlNode*>* all) {
    for (xmlNode* c = n->children; c != NULL; c = c->next) {
        if (isElement(c, name)) {
            all->push_back(c);
        }
        // The children of an entity reference node belong to the entity's declaration and not to
        // this place in the tree.
        if (c->type != XML_ENTITY_REF_NODE) {
            collectElements(c, name, all);
        }
    }
}

/* The elements the daemon reads entries from: the first named name in
 * depth-first order and its later siblings of that name. */
std::vector<xmlNode*> readGroup(xmlNode* root, const char* name) {
    std::vector<xmlNode*> group;
    xmlNode* first = NULL;
    // When root bears the name itself, the first match is looked for among its direct children
    // only, so that root does not become a member of its own group.
    if (isElement(root, name)) {
        for (xmlNode* c = root->children; c != NULL && first == NULL; c = c->next) {
            first = isElement(c, name) ? c : NULL;
        }
    } else {
        first = findChildNode(root, name);
    }
    // Siblings of other names are stepped over and do not end the group. The result is empty when
    // no first element was found.
    for (xmlNode* m = first; m != NULL; m = m->next) {
        if (isElement(m, name)) {
            group.push_back(m);
        }
    }
    return group;
}

std::string at(const xmlNode* n) {
    char text[48];
    snprintf(text, sizeof text, "line %ld: <", xmlGetLineNo(n));
    return text + std::string((const char*)n->name) + ">";
}

/* The texts the daemon reads, quoted for a report. */
std::string quoted(const char* text) {
    return std::string("'") + text + "'";
}

/* Elements named name that the daemon never reaches: outside group, or
 * nested in a member of it. */
void reportUnread(xmlNode* within, const char* name, const std::vector<xmlNode*>& group, const char* why,
                  QuilloConfigAudit* a) {
    std::vector<xmlNode*> all;
    collectElements(within, name, &all);
    for (xmlNode* n : all) {
        if (std::find(group.begin(), group.end(), n) == group.end()) {
            // The line of the group's first member shows which element decided what is read. With
            // an empty group there is none to name.
            a->ignored.push_back(at(n) + " ignored: " + why +
                                 (group.empty() ? std::string() : format(" (line %ld)", xmlGetLineNo(group[0]))));
        }
    }
}

/* The words of field, for a refusal. */
std::string wordList(const quillo_scenario_field& f) {
    std::string list;
    for (int i = 0; i < f.count; ++i) {
        // Words that need a mark in the file name are left out, since they are not valid for every
        // file.
        if (f.words[i].fileMark == NULL) {
            list += std::string(list.empty() ? "" : ", ") + f.words[i].word;
        }
    }
    return list;
}

/* The word of field text was probably meant as: equal but for case and
 * blanks. */
const char* meantWord(const quillo_scenario_field& f, const char* text) {
    std::string plain;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p != ' ' && *p != '\t' && *p != '\r' && *p != '\n') {
            plain += *p;
        }
    }
    for (int i = 0; i < f.count; ++i) {
        if (strcasecmp(f.words[i].word, plain.c_str()) == 0) {
            return f.words[i].word;
        }
    }
    return NULL;
}

void auditSpeech(xmlNode* s, QuilloConfigAudit* a) {
    const char* v = quilloNodeText(findChildNode(s, "id"));
    if (v == NULL) {
        a->ignored.push_back(at(s) + " ignored: no <id> number");
        return;
    }
    char* end = NULL;
    // Text without digits gives 0 with end still at v. It is not dropped here but goes on as
    // speech 0 and is reported as misread below.
    long n = strtol(v, &end, 10);
    if (n < 0) {
        a->ignored.push_back(at(s) + " ignored: its <id> " + quoted(v) + " is negative");
        return;
    }
    // A long may be wider than the 32-bit sound ID. Numbers too large are held at INT32_MAX, so
    // the casts below cannot wrap.
    n = n > INT32_MAX ? INT32_MAX : n;
    const char* f = quilloNodeText(findChildNode(s, "script"));
    if (f == NULL) {
        a->ignored.push_back(at(s) + " ignored: no <script> file name");
        return;
    }
    // Blanks after the number are accepted, anything else is a misreading: "12 " passes, while
    // "12a" is reported as read as speech 12.
    if (end == v || strspn(end, " \t\r\n") != strlen(end)) {
        a->ignored.push_back(at(s) + " misread: its <id> " + quoted(v) + format(" is read as speech %ld", n));
    } else if ((unsigned long)n > ~QUILLO_SOUND_SPEECH_NUMBER) {
        // The number is joined to the speech marker by OR, so bits of n that overlap the marker
        // are lost and two numbers can end up with one ID.
        a->ignored.push_back(at(s) + " misread: speech " + v + format(" shares sound ID 0x%08lX with a smaller number",
                                                                          (long)((uint32_t)n | QUILLO_SOUND_SPEECH_NUMBER)));
    }
    // A misread entry is still listed, because the daemon does use it, only under another number
    // than the one intended. Entries it ignores have returned before this.
    a->listings.push_back({f, (int32_t)((uint32_t)n | QUILLO_SOUND_SPEECH_NUMBER), xmlGetLineNo(s)});
}

/* Why the daemon skips one state of file; "" when it takes it. */
std::string stateFault(xmlNode* c, const char* file, const char* texts[QUILLO_SCENARIO_FIELD_COUNT]) {
    if (file == NULL) {
        return "the item names no file (<key><string>)";
    }
    for (int i = 0; i < QUILLO_SCENARIO_FIELD_COUNT; ++i) {
        const quillo_scenario_field& f = quillo_scenario_fields[i];
        texts[i] = quilloNodeText(findChildNode(c, f.element));
        if (texts[i] == NULL) {
            return std::string("no <") + f.element + ">";
        }
        // The file name takes part in the lookup because some words are valid only for files that
        // carry a certain mark.
        if (findQuilloScenarioWord(&f, texts[i], file) == NULL) {
            const char* meant = meantWord(f, texts[i]);
            return quoted(texts[i]) + " is not a " + f.element + " word (" + wordList(f) + ")" +
                   (meant != NULL ? std::string("; did you mean ") + meant + "?" : std::string());
        }
    }
    return "";
}

void auditItem(xmlNode* item, QuilloConfigAudit* a) {
    // Stays NULL when the item has no <key>. The item is then not dropped as a whole: stateFault
    // refuses each of its states for the missing name. A <key> without <string> ends the item
    // below.
    const char* file = NULL;
    xmlNode* key = findChildNode(item, "key");
    if (key != NULL) {
        xmlNode* str = findChildNode(key, "string");
        if (str == NULL) {
            a->ignored.push_back(at(item) + " ignored: its <key> holds no <string>");
            return;
        }
        file = quilloNodeText(str);
    }
    std::vector<xmlNode*> states = readGroup(item, "SpeakingConditionState");
    if (states.empty()) {
        a->ignored.push_back(at(item) + " ignored: no <SpeakingConditionState>");
        return;
    }
    reportUnread(item, "SpeakingConditionState", states,
                 "the daemon reads only the <SpeakingConditionState> elements next to the item's first one", a);
    for (xmlNode* c : states) {
        // Cleared for each state, so no text of the previous one can slip into the next sound ID.
        const char* texts[QUILLO_SCENARIO_FIELD_COUNT] = {};
        std::string fault = stateFault(c, file, texts);
        if (!fault.empty()) {
            a->ignored.push_back(at(c) + " ignored: " + fault);
            // One faulty state does not cost the item its others.
            continue;
        }
        // Each accepted state gives a listing of its own, so one file may be listed under several
        // sound IDs.
        a->listings.push_back({file, packQuilloScenarioSoundID(texts, file), xmlGetLineNo(c)});
    }
}

/* Whether the service, root in the groups root and QUILLO_SERVICE_GROUP,
 * has the access bits want (4 read, 1 search) to st. It lacks the right to
 * override permissions, so the one class of bits the kernel picks for it
 * decides: the owner's when it owns the file, else the group's when it is
 * in the file's group, else the others'. */
bool serviceMay(const struct stat& st, unsigned want) {
    // The group is looked up only when neither owner nor group is root, since otherwise the answer
    // does not depend on it. A system without that group is treated as the service not being a
    // member.
    const struct group* g = st.st_uid == 0 || st.st_gid == 0 ? NULL : getgrnam(QUILLO_SERVICE_GROUP);
    bool inGroup = st.st_gid == 0 || (g != NULL && g->gr_gid == st.st_gid);
    // The classes are not combined. A root-owned file of mode 0044 is refused although others may
    // read it, and a file of mode 0640 with owner and group outside the service's gets the others'
    // 0.
    unsigned bits = st.st_uid == 0 ? (st.st_mode >> 6) & 7u : inGroup ? (st.st_mode >> 3) & 7u : st.st_mode & 7u;
    return (bits & want) == want;
}

std::string accessOf(const struct stat& st) {
    char text[96];
    // The mask drops the file type from st_mode, so a regular file's 0100644 is shown as 0644.
    snprintf(text, sizeof text, "owner uid %u, group gid %u, mode %04o", (unsigned)st.st_uid, (unsigned)st.st_gid,
             (unsigned)(st.st_mode & 07777));
    return text;
}

/* The document of cfg, opened as the daemon opens it; NULL with *fault set. */
xmlDoc* readConfig(const std::string& cfg, std::string* fault) {
    int fd = openQuilloRegularFile(cfg.c_str());
    if (fd == QUILLO_NOT_REGULAR) {
        *fault = "not a regular file (a FIFO, device or directory): the daemon does not read it";
        return NULL;
    }
    if (fd < 0) {
        *fault = std::string("cannot be read: ") + strerror(errno);
        return NULL;
    }
    // That the open succeeded shows only that this process may read the file. The service's rights
    // are worked out separately from owner, group and mode.
    std::string denied = quilloServiceReadFault(cfg);
    if (!denied.empty()) {
        close(fd);
        *fault = denied;
        return NULL;
    }
    // NONET keeps the parser from fetching anything over the network, and its own messages are
    // switched off because the fault is reported in words here. xmlReadFd leaves fd open, hence
    // the close after it.
    xmlDoc* doc = xmlReadFd(fd, cfg.c_str(), NULL, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    close(fd);
    // A document without a root element is refused as well, so callers can use the root without
    // testing it. xmlFreeDoc accepts NULL.
    if (doc == NULL || xmlDocGetRootElement(doc) == NULL) {
        *fault = "not well-formed XML";
        xmlFreeDoc(doc);
        return NULL;
    }
    return doc;
}

struct Report {
    FILE* out;
    int problems = 0;
    // Paths already counted in problems. The built-in sounds and the sound index share it, so a
    // bad file that turns up in both, or under many sound IDs, is one thing to fix.
    std::set<std::string> reported;
};

/* One file line; counts a problem once per path. */
void reportFile(Report& r, const std::string& path, const WaveFileVerdict& v, const char* indent) {
    // A frame is one 16-bit sample, so the data size is halved: 48000 bytes are 24000 frames, or
    // 1.000 s.
    if (v.loads) {
        fprintf(r.out, "%s%s  ok, %s%s%s\n", indent, path.c_str(), seconds(v.dataSize / 2).c_str(),
                v.note.empty() ? "" : "; ", v.note.c_str());
        return;
    }
    fprintf(r.out, "%s%s  REFUSED: %s\n", indent, path.c_str(), v.reason.c_str());
    // The line is printed each time, but insert reports true only for a path not seen before, and
    // only then does the count go up.
    if (r.reported.insert(path).second) {
        ++r.problems;
    }
}

/* Why the start-up let go of built-in sounds whose files are fine: the
 * first of those it cannot do without that does not load, or else the
 * configuration. */
std::string whyReleased(const std::string& prefix) {
    for (const quillo_builtin_sound& b : quillo_hwsnd_builtin_sounds) {
        // A failure of these two does not explain the release of the others, so it must not be
        // given as the reason.
        bool optional = b.sound_id == 1 || b.sound_id == 2;
        if (!optional && !checkWaveFile(prefix + b.name, true).loads) {
            return std::string(b.name) + " does not load, and without it the daemon keeps no sound";
        }
    }
    return "the configuration cannot be read (below), and without it the daemon keeps no sound";
}

void reportBuiltins(Report& r, const std::string& prefix) {
    fprintf(r.out, "\nbuilt-in sounds (from \"%s\"):\n", prefix.c_str());
    for (const quillo_builtin_sound& b : quillo_hwsnd_builtin_sounds) {
        std::string path = prefix + b.name;
        int size = 0;
        // Asks the buffer that the start-up filled, not the file, so this shows what the daemon
        // would really hold. The file is examined only when the sound is absent.
        bool loaded = getQuilloSoundWaveFromBuffer(&quillo_hwsnd_wavebuffer, b.sound_id, &size) != NULL;
        fprintf(r.out, "  0x%08X %-15s ", (unsigned)b.sound_id, b.name);
        if (loaded) {
            // Buffered sounds take 4 bytes per frame, twice the 2 of the file: 96000 bytes here
            // are 24000 frames.
            fprintf(r.out, "loaded, %s\n", seconds(size / 4).c_str());
            continue;
        }
        WaveFileVerdict v = checkWaveFile(path, true);
        if (v.loads) {
            /* The file is fine; something else ended the start-up. */
            fprintf(r.out, "file ok, NOT LOADED only because %s\n", whyReleased(prefix).c_str());
            // Not counted as a problem, since this file needs no change; the cause is counted
            // where it is reported itself.
            continue;
        }
        fprintf(r.out, "NOT LOADED: %s: %s\n", path.c_str(), v.reason.c_str());
        if (r.reported.insert(path).second) {
            ++r.problems;
        }
    }
}

// May be called only after the repository was built, because it goes through the function pointers
// stored in the index arrays.
void reportSoundIndex(Report& r, const std::string& prefix) {
    vsarray* index = &quillo_hwsnd_waveindex_array;
    int n = index->getSize(index);
    fprintf(r.out, "\nsound index: %d sound ID(s), %d file(s)\n", n,
            quillo_hwsnd_waveindex.getInuseSize(&quillo_hwsnd_waveindex));
    for (int i = 0; i < n; ++i) {
        const sound_index_entry* e = (const sound_index_entry*)index->getAtIndex(index, i);
        // The array's functions take a pointer to non-const; nothing is changed through it here.
        vsarray* waves = (vsarray*)&e->waves;
        fprintf(r.out, "  0x%08X  %s  (%d file(s))\n", (unsigned)e->sound_id, describeSoundID(e->sound_id).c_str(),
                e->count);
        const int32_t* ids = (const int32_t*)waves->getAll(waves);
        int count = waves->getSize(waves);
        for (int k = 0; k < count; ++k) {
            const wave_index_info* w = (const wave_index_info*)quillo_hwsnd_waveindex.get(&quillo_hwsnd_waveindex, ids[k]);
            std::string path = w != NULL ? w->path : "";
            fprintf(r.out, "    wave %d: ", ids[k]);
            WaveFileVerdict v;
            // Only the part after the prefix is tested, so a wave directory that itself contains
            // ".." is accepted. The min keeps substr from throwing when the path is shorter than
            // the prefix, as with the empty path of a wave ID that was not found.
            if (leavesQuilloWaveDirectory(path.substr(std::min(path.size(), prefix.size())))) {
                v.reason = "the name leads out of the wave directory; not opened";
            } else {
                v = checkWaveFile(path, false);
            }
            reportFile(r, path, v, "");
        }
    }
}

/* What the daemon reads of the configuration without a word: ignored and
 * misread entries, files past the ones it indexes. */
void reportAudit(Report& r, const QuilloConfigAudit& a) {
    if (!a.ignored.empty()) {
        fprintf(r.out, "\nconfiguration entries the daemon ignores or misreads: %zu\n", a.ignored.size());
        for (const std::string& why : a.ignored) {
            fprintf(r.out, "  %s\n", why.c_str());
        }
        // Every entry counts, even several of one file, since each has to be corrected at its own
        // line.
        r.problems += (int)a.ignored.size();
    }
    std::vector<std::string> files = quilloIndexedFiles(a);
    if (files.size() <= QUILLO_INDEXED_FILES_MAX) {
        return;
    }
    fprintf(r.out, "\nfiles past the %d the daemon indexes (it never plays them): %zu\n", QUILLO_INDEXED_FILES_MAX,
            files.size() - QUILLO_INDEXED_FILES_MAX);
    for (size_t i = QUILLO_INDEXED_FILES_MAX; i < files.size(); ++i) {
        // One file may be listed under several IDs, and each of these lines is shown, but the file
        // is counted once.
        for (const QuilloConfigListing& l : a.listings) {
            if (l.file == files[i]) {
                fprintf(r.out, "  %s  listed under 0x%08X (%s), line %ld\n", l.file.c_str(), (unsigned)l.soundId,
                        describeSoundID(l.soundId).c_str(), l.line);
            }
        }
        ++r.problems;
    }
}

/* Temporary files of quillo-wavepack runs that were stopped: they take
 * room and nothing else, so they are reported without counting. */
void reportLeftovers(Report& r, const std::string& prefix) {
    // An empty prefix stands for the current directory, which opendir needs spelled out.
    std::string dir = prefix.empty() ? "." : prefix;
    std::vector<std::string> left = findQuilloPackLeftovers(dir, false);
    if (left.empty()) {
        return;
    }
    fprintf(r.out, "\nWARNING: temporary files left by stopped quillo-wavepack runs (the next run of it removes "
                   "them, or remove them by hand):\n");
    for (const std::string& name : left) {
        fprintf(r.out, "  %s%s\n", prefix.c_str(), name.c_str());
    }
}

/* Why the speech configuration gave nothing, when the repository failed
 * after the built-in sounds. */
void reportConfiguration(Report& r) {
    const char* cfg = quillo_hwsnd_wavecfg_filename;
    if (cfg[0] == '\0') {
        // No problem is counted here. The run still ends with a failure, because the repository
        // was not built.
        fprintf(r.out, "\nconfiguration: not read (the start-up ended before it, see above)\n");
        return;
    }
    // The file is read a second time only to find the reason; the listings of this audit are not
    // used.
    QuilloConfigAudit a = auditQuilloConfig(cfg);
    if (!a.readable) {
        fprintf(r.out, "\nconfiguration %s: %s\n", cfg, a.fault.c_str());
    } else {
        fprintf(r.out, "\nconfiguration %s: not read by the daemon (the parser's messages are above)\n", cfg);
    }
    fprintf(r.out, "  without it the daemon keeps no sound at all, built-in ones included\n");
    if (a.fault.find("No such file") != std::string::npos) {
        fprintf(r.out, "  (quillo-wavepack init --to DIR makes an empty one)\n");
    }
    ++r.problems;
}

/* A wave directory given but absent is one fault, not one per file. */
bool directoryUsable(const char* dir, FILE* out) {
    struct stat st;
    if (stat(dir, &st) != 0) {
        fprintf(out, "wave directory %s: %s\n", dir, strerror(errno));
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        fprintf(out, "wave directory %s: not a directory\n", dir);
        return false;
    }
    return true;
}

/* -wavP's rule: the path as given, then one '/'. */
bool setWaveDirectory(const char* dir, FILE* out) {
    size_t n = strlen(dir);
    // The path needs room for n characters, the '/' and the terminating zero, so the longest
    // accepted n is QUILLO_WAVE_PATH_SIZE - 2.
    if (n + 1 >= QUILLO_WAVE_PATH_SIZE) {
        fprintf(out, "wave directory too long (%zu characters, at most %d)\n", n, QUILLO_WAVE_PATH_SIZE - 2);
        return false;
    }
    // Clearing the whole buffer supplies the terminating zero after the '/' and removes the rest
    // of a longer path set before.
    memset(quillo_hwsnd_wavefile_path, 0, sizeof quillo_hwsnd_wavefile_path);
    memcpy(quillo_hwsnd_wavefile_path, dir, n);
    quillo_hwsnd_wavefile_path[n] = '/';
    return true;
}

}  // namespace

// When the file cannot be used, readable keeps its initial value and fault tells why. Otherwise
// the audit holds two lists: the entries taken, and the messages on those ignored or misread.
QuilloConfigAudit auditQuilloConfig(const std::string& cfg) {
    QuilloConfigAudit a;
    xmlDoc* doc = readConfig(cfg, &a.fault);
    if (doc == NULL) {
        return a;
    }
    a.readable = true;
    xmlNode* root = xmlDocGetRootElement(doc);
    // Speeches are audited before items, and this order matters: quilloIndexedFiles keeps it, and
    // with it decides which files fall past the daemon's limit.
    std::vector<xmlNode*> speeches = readGroup(root, "speech");
    reportUnread(root, "speech", speeches, "the daemon reads only the <speech> elements next to the first one", &a);
    for (xmlNode* s : speeches) {
        auditSpeech(s, &a);
    }
    std::vector<xmlNode*> items = readGroup(root, "item");
    reportUnread(root, "item", items, "the daemon reads only the <item> elements next to the first one", &a);
    for (xmlNode* i : items) {
        auditItem(i, &a);
    }
    // The listings and messages hold strings of their own, so the tree can be freed before the
    // audit is returned.
    xmlFreeDoc(doc);
    return a;
}

// Each file is kept at its first appearance and later repeats are dropped: listings of a, b, a
// give a, b. Positions in the result are compared with QUILLO_INDEXED_FILES_MAX, so it must not be
// sorted.
std::vector<std::string> quilloIndexedFiles(const QuilloConfigAudit& audit) {
    std::vector<std::string> files;
    std::set<std::string> seen;
    for (const QuilloConfigListing& l : audit.listings) {
        if (seen.insert(l.file).second) {
            files.push_back(l.file);
        }
    }
    return files;
}

// Looks at whole path components between slashes: "a/../b" leaves the directory, "..a/b" does not.
// The test is on the text alone, so "a/../b" counts although it would lead back inside.
bool leavesQuilloWaveDirectory(const std::string& name) {
    size_t from = 0;
    // The end position itself is allowed, for the empty component after a final slash. After the
    // last component from becomes size + 1, which ends the loop.
    while (from <= name.size()) {
        size_t slash = name.find('/', from);
        size_t end = slash == std::string::npos ? name.size() : slash;
        if (name.compare(from, end - from, "..") == 0 && end - from == 2) {
            return true;
        }
        from = end + 1;
    }
    return false;
}

// Accepts a dot, the target's name, another dot and six letters or digits, such as
// ".a.wav.Ab12Cd".
bool isQuilloPackTemporary(const std::string& name) {
    // Nine is the shortest possible: two dots, six characters and a name of at least one. The test
    // comes first because the index size() - 7 would wrap for shorter names.
    if (name.size() < 9 || name[0] != '.' || name[name.size() - 7] != '.') {
        return false;
    }
    for (size_t i = name.size() - 6; i < name.size(); ++i) {
        char c = name[i];
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) {
            return false;
        }
    }
    // Takes off the leading dot and the last seven characters. Of the 13 in ".a.wav.Ab12Cd", 5
    // remain: "a.wav".
    std::string file = name.substr(1, name.size() - 8);
    // The size must exceed 4, so that a bare ".wav" with nothing before it is not taken for a wave
    // file.
    return file == QUILLO_WAVE_CONFIG_NAME || (file.size() > 4 && file.compare(file.size() - 4, 4, ".wav") == 0);
}

std::vector<std::string> findQuilloPackLeftovers(const std::string& dir, bool remove) {
    std::vector<std::string> found;
    DIR* d = opendir(dir.c_str());
    if (d == NULL) {
        // A directory that cannot be opened gives the same empty list as one without leftovers.
        return found;
    }
    /* The 64-bit form: on a 32-bit build the plain one stops at the first
     * entry whose position cookie does not fit in 32 bits. */
    struct dirent64* e;
    while ((e = readdir64(d)) != NULL) {
        std::string name = e->d_name;
        if (!isQuilloPackTemporary(name)) {
            continue;
        }
        /* Its writer holds it locked while it lives. */
        int fd = openat(dirfd(d), name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
        struct stat st;
        // Getting the lock without waiting shows that no writer holds it. It is kept until the
        // close below, so the file is still locked when it is removed.
        if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || flock(fd, LOCK_EX | LOCK_NB) != 0) {
            if (fd >= 0) {
                close(fd);
            }
            continue;
        }
        // With remove set, only files really deleted are listed; without it, every one found is.
        if (!remove || unlinkat(dirfd(d), name.c_str(), 0) == 0) {
            found.push_back(name + format(" (%ld bytes)", (long)st.st_size));
        }
        close(fd);
    }
    closedir(d);
    // The directory gives its entries in no particular order; sorting makes the report the same
    // from run to run.
    std::sort(found.begin(), found.end());
    return found;
}

std::string quilloServiceReadFault(const std::string& path) {
    struct stat st;
    // Every directory on the way must be searchable, so each prefix is tested: for "/a/b/c.wav"
    // these are "/a" and "/a/b". Starting at 1 skips the leading slash, which would give an empty
    // name.
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        std::string dir = path.substr(0, slash);
        if (stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && !serviceMay(st, 1)) {
            return "the service cannot enter " + dir + " (" + accessOf(st) + "): it runs as root without the "
                   "right to override permissions (chmod a+x, or chown root)";
        }
    }
    // A path that cannot be examined is no fault of permissions here; the callers have tried to
    // open it before and report such errors themselves.
    if (stat(path.c_str(), &st) != 0 || serviceMay(st, 4)) {
        return "";
    }
    return "not readable by the service (" + accessOf(st) + "): it runs as root without the right to override "
           "permissions (chmod a+r, or chown root)";
}

// The daemon's own header code decides whether the file is accepted, and headerFault only puts a
// refusal into words. With buffered set, the sound must also fit in memory, as the built-in ones
// do.
WaveFileVerdict checkWaveFile(const std::string& path, bool buffered) {
    WaveFileVerdict v;
    int fd = openQuilloRegularFile(path.c_str());
    if (fd == QUILLO_NOT_REGULAR) {
        v.reason = "not a regular file (a FIFO, device or directory): the daemon does not open it";
        return v;
    }
    FILE* f = fd >= 0 ? fdopen(fd, "r") : NULL;
    if (f == NULL) {
        v.reason = std::string(errno == ENOENT ? "missing: " : "cannot be opened: ") + strerror(errno);
        // When fdopen fails, the descriptor still belongs to this function. Once it succeeds,
        // fclose closes both.
        if (fd >= 0) {
            close(fd);
        }
        return v;
    }
    v.reason = quilloServiceReadFault(path);
    if (!v.reason.empty()) {
        fclose(f);
        return v;
    }
    unsigned char h[QUILLO_WAVE_HEADER_SIZE];
    memset(h, 0, sizeof h);
    // pread leaves the file position alone. A plain read would move it, and headerVerdict would
    // then start behind the header.
    ssize_t got = pread(fd, h, sizeof h, 0);
    size_t len = got > 0 ? (size_t)got : 0;
    struct stat st;
    long fileSize = fstat(fd, &st) == 0 ? (long)st.st_size : 0;
    int n = headerVerdict(f);
    fclose(f);

    std::string fault = headerFault(h, len);
    if (n <= 0) {
        v.reason = fault.empty() ? dataSizeFault(h, len) : fault;
        return v;
    }
    // Samples take twice their file size in memory, and that doubled size must fit in an int. The
    // largest accepted n is therefore 1073741823.
    if (buffered && n > INT_MAX / 2) {
        v.reason = format("data size %ld too large to hold in memory", (long)n);
        return v;
    }
    v.dataSize = n;
    // The start of the data chunk, 36 or 38, plus the 8 bytes of its name and size.
    long headerLength = le32(h + 16) == 18 ? 46 : 44;
    v.fileSampleBytes = fileSize > headerLength ? fileSize - headerLength : 0;
    // Only a file too short is refused; bytes after the data do no harm. A file of 1044 bytes with
    // a 44-byte header and a data size of 2000 holds 1000 sample bytes and is reported as ending
    // 1000 too early.
    if (v.fileSampleBytes < n) {
        v.reason = format("cut short: the file ends %ld bytes before the end its header gives (an interrupted copy "
                          "or recording?)",
                          n - v.fileSampleBytes);
        return v;
    }
    v.loads = true;
    std::vector<std::string> notes;
    if (n % 2 != 0) {
        notes.push_back("odd data size: the last run is dropped");
    }
    uint32_t rate = le32(h + 24);
    // Another rate is a note and not a refusal. The samples are played unconverted, so a 48000 Hz
    // recording lasts twice as long as it should.
    if (rate != (uint32_t)kDeviceRate) {
        notes.push_back(format("recorded at %ld Hz, played at 24000 Hz", (long)rate));
    }
    for (size_t i = 0; i < notes.size(); ++i) {
        v.note += (i ? "; " : "") + notes[i];
    }
    return v;
}

std::string describeSoundID(int32_t id) {
    uint32_t u = (uint32_t)id;
    // Unsigned, so that the shift brings in zeros and the top four bits give a class from 0 to 15.
    unsigned cls = u >> 28;
    // Tested before the classes, because all bits set would otherwise fall into class 15 and be
    // called an ID that is not composed.
    if (id == -1) {
        return "no sound";
    }
    if (cls == 0) {
        return "respiratory sound (built in)";
    }
    if (cls == 1) {
        return "scream (built in)";
    }
    if (cls >= 2 && cls <= 7) {
        return format("speech %ld", (long)(u & ~QUILLO_SOUND_SPEECH_NUMBER));
    }
    // What passes is a scenario ID of class 8 to 10 with an empty low byte. Its fields are four
    // bits each and are taken out by their shift below.
    if (cls > 10 || (u & 0xFF) != 0) {
        return "not a sound ID this system composes";
    }
    std::string text;
    for (const quillo_scenario_field& f : quillo_scenario_fields) {
        text += text.empty() ? "" : ", ";
        text += std::string(f.label) + " " + scenarioWords(f, (u >> f.shift) & 0xF);
    }
    return text;
}

// Returns 0 when everything loads, 1 when something is to be fixed or the repository failed, and 2
// when the given directory cannot be used and nothing was checked. A NULL waveDir keeps the
// directory already set.
int runQuilloWaveCheck(const char* waveDir, FILE* out) {
    if (waveDir != NULL && (!setWaveDirectory(waveDir, out) || !directoryUsable(waveDir, out))) {
        return 2;
    }
    /* The built-in sounds are opened before the default directory is
     * filled in, so they come from the directory as it is now. */
    std::string builtinPrefix = quillo_hwsnd_wavefile_path;
    fprintf(out, "== building the wave repository as the daemon does ==\n");
    // The repository code prints to standard output on its own. Flushing out before it and stdout
    // after it keeps the heading, those messages and the report in order when they share a
    // destination.
    fflush(out);
    int built = processQuilloSoundWaveRepository();
    fflush(stdout);

    Report r;
    r.out = out;
    fprintf(out, "\n== report ==\nrepository: %s\nwave directory: \"%s\"\nconfiguration: \"%s\"\n",
            built == 0 ? "built" : "FAILED", quillo_hwsnd_wavefile_path, quillo_hwsnd_wavecfg_filename);
    reportBuiltins(r, builtinPrefix);
    // The index has its functions only once it is set up, so the pointer is tested before anything
    // is called through it. A start-up that failed is explained by the configuration report
    // instead.
    if (quillo_hwsnd_waveindex_array.getSize != NULL && built == 0) {
        reportSoundIndex(r, quillo_hwsnd_wavefile_path);
        reportAudit(r, auditQuilloConfig(quillo_hwsnd_wavecfg_filename));
    } else {
        reportConfiguration(r);
    }
    reportLeftovers(r, quillo_hwsnd_wavefile_path);
    // Both are tested, since a failed start-up may leave no counted problem and must still not be
    // reported as success.
    if (r.problems == 0 && built == 0) {
        fprintf(out, "\nresult: everything listed loads\n");
        return 0;
    }
    fprintf(out, "\nresult: %d file(s) or setting(s) to fix\n", r.problems);
    return 1;
}

// out must lead somewhere other than descriptors 1 and 2, or the report itself is silenced with
// the rest.
int runQuilloWaveCheckQuietly(const char* waveDir, FILE* out) {
    Quiet quiet;
    return runQuilloWaveCheck(waveDir, out);
}
