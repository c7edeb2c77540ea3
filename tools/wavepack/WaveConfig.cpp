/*
 * WaveConfig.cpp - the speech configuration file, edited in place.
 *
 * Entries are found with the repository's own rules (findChildNode, the
 * first text child, strtol for numbers, the shared word table for states),
 * so "already listed" here means exactly what it means to the daemon.
 */
#include "WaveConfig.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include <libxml/parser.h>
#include <libxml/tree.h>

#include "WavePack.h"
#include "eyesound/sound/QuilloWaveFile.h"
#include "eyesound/sound/QuilloWaveRepository.h"

namespace {

/* Indentation step when the file shows none to copy. */
const char* const kStep = "  ";

// Accepts NULL, so callers can test a sibling or a parent without checking it first. The
// comparison is case-sensitive and looks at the local name alone.
bool isElement(const xmlNode* n, const char* name) {
    return n != NULL && n->type == XML_ELEMENT_NODE && strcmp((const char*)n->name, name) == 0;
}

// The text points into the tree, so it is valid only until that node is freed. A missing element
// and an element without text both come back as NULL to the callers here.
const char* childText(xmlNode* n, const char* name) {
    return quilloNodeText(findChildNode(n, name));
}

// Only plain text nodes count: a comment or an element is not blank, nor is NULL. A text node with
// an empty string is blank, as both lengths are then 0.
bool isBlank(const xmlNode* n) {
    if (n == NULL || n->type != XML_TEXT_NODE || n->content == NULL) {
        return false;
    }
    return strspn((const char*)n->content, " \t\r\n") == strlen((const char*)n->content);
}

/* What follows the last line end of the blanks before n: n's indentation. */
std::string indentOf(const xmlNode* n, const std::string& fallback) {
    if (n == NULL || !isBlank(n->prev)) {
        return fallback;
    }
    // Only the part after the last line end counts: blanks of "\n\n    " give four spaces. Blanks
    // without a line end mean n shares its line with what stands before it, so the fallback is
    // used.
    std::string t = (const char*)n->prev->content;
    size_t nl = t.find_last_of('\n');
    return nl == std::string::npos ? fallback : t.substr(nl + 1);
}

/* inner less outer, when inner is outer and more; "" otherwise. */
std::string deeper(const std::string& inner, const std::string& outer) {
    // The prefix must match character for character. With outer "  " and inner "      " the result
    // is four spaces; with outer a tab and inner spaces it is "", and stepOf then looks elsewhere.
    if (inner.size() > outer.size() && inner.compare(0, outer.size(), outer) == 0) {
        return inner.substr(outer.size());
    }
    return "";
}

/* How much deeper than n its children are indented: as n's own children
 * are, else as n is below its parent. */
std::string stepOf(const xmlNode* n) {
    if (n == NULL) {
        return kStep;
    }
    std::string outer = indentOf(n, "");
    // Only the first child element is asked. For n at four spaces with its first child at six, the
    // step is two spaces; if that child stands on n's own line there is no step to copy and the
    // parent is tried next.
    for (const xmlNode* c = n->children; c != NULL; c = c->next) {
        if (c->type == XML_ELEMENT_NODE) {
            std::string step = deeper(indentOf(c, ""), outer);
            if (!step.empty()) {
                return step;
            }
            break;
        }
    }
    if (n->parent != NULL && n->parent->type == XML_ELEMENT_NODE) {
        std::string step = deeper(outer, indentOf(n->parent, ""));
        if (!step.empty()) {
            return step;
        }
    }
    return kStep;
}

/* Appends <name>text</name> to parent on a line of its own. */
xmlNode* addLine(xmlNode* parent, const char* name, const char* text, const std::string& indent) {
    // The element is created empty and its text added afterwards because xmlNewChild would read an
    // "&" in its content argument as the start of an entity. xmlNodeAddContent takes the text
    // literally, so a file named "a&b.wav" is escaped properly when the tree is written.
    xmlAddChild(parent, xmlNewText(BAD_CAST("\n" + indent).c_str()));
    xmlNode* e = xmlNewChild(parent, NULL, BAD_CAST name, NULL);
    if (text != NULL) {
        xmlNodeAddContent(e, BAD_CAST text);
    }
    return e;
}

// Puts the closing tag of parent on its own line. It has to come after the last addLine, as text
// added earlier would stand before the children.
void closeLine(xmlNode* parent, const std::string& indent) {
    xmlAddChild(parent, xmlNewText(BAD_CAST("\n" + indent).c_str()));
}

/* A new element for name under entry, laid out for indentation at. */
xmlNode* makeElement(const WaveConfigEntry& entry, const std::string& name, const std::string& at,
                     const std::string& step) {
    // With at of four spaces and a step of two, the direct children stand at six spaces and what
    // they hold at eight. The element's own leading line break is not made here: addToGroup or
    // addContainer supplies it.
    std::string in = at + step;
    if (entry.byNumber) {
        xmlNode* s = xmlNewNode(NULL, BAD_CAST "speech");
        addLine(s, "id", std::to_string(entry.number).c_str(), in);
        addLine(s, "script", name.c_str(), in);
        closeLine(s, at);
        return s;
    }
    xmlNode* item = xmlNewNode(NULL, BAD_CAST "item");
    xmlNode* key = addLine(item, "key", NULL, in);
    addLine(key, "string", name.c_str(), in + step);
    closeLine(key, in);
    xmlNode* cond = addLine(item, "SpeakingConditionState", NULL, in);
    for (int i = 0; i < QUILLO_SCENARIO_FIELD_COUNT; ++i) {
        // Every state of the entry must be set here, as its word is read without a check.
        // parseQuilloState succeeds only when that holds.
        addLine(cond, quillo_scenario_fields[i].element, entry.state[i]->word, in + step);
    }
    closeLine(cond, in);
    closeLine(item, at);
    return item;
}

/* The six texts of a SpeakingConditionState element c, in field order
 * (NULL where an element or its text is absent). */
void stateTexts(xmlNode* c, const char* texts[QUILLO_SCENARIO_FIELD_COUNT]) {
    for (int i = 0; i < QUILLO_SCENARIO_FIELD_COUNT; ++i) {
        texts[i] = childText(c, quillo_scenario_fields[i].element);
    }
}

/* Where the daemon reads the entries of this kind: the first element of
 * that name in document order; NULL when there is none. */
xmlNode* firstOfGroup(xmlNode* root, const char* name) {
    return findChildNode(root, name);
}

/* The file name an item lists, by the repository's rules; NULL when the
 * item is skipped or names none. */
const char* itemFile(xmlNode* item, bool* skipped) {
    // There are two ways to have no file: an item without a key returns NULL with *skipped false,
    // while a key without a string element also sets *skipped.
    xmlNode* key = findChildNode(item, "key");
    *skipped = false;
    if (key == NULL) {
        return NULL;
    }
    xmlNode* s = findChildNode(key, "string");
    if (s == NULL) {
        *skipped = true;
        return NULL;
    }
    return quilloNodeText(s);
}

/* Every sound ID under which the group starting at first lists file. */
std::vector<int32_t> idsListing(xmlNode* first, bool byNumber, const std::string& file) {
    std::vector<int32_t> ids;
    const char* kind = byNumber ? "speech" : "item";
    // Only the siblings of first are walked, so entries in another container further on do not
    // count. An ID listed twice for the file appears twice in the result.
    for (xmlNode* m = first; m != NULL; m = m->next) {
        if (!isElement(m, kind)) {
            continue;
        }
        if (byNumber) {
            const char* id = childText(m, "id");
            const char* script = childText(m, "script");
            // A missing id becomes -1 and is passed over, as is a negative number. strtol reads
            // leading digits and ignores the rest, so "12abc" counts as 12 and a text without
            // digits as 0.
            long n = id != NULL ? strtol(id, NULL, 10) : -1;
            if (n >= 0 && script != NULL && file == script) {
                ids.push_back((int32_t)((uint32_t)n | QUILLO_SOUND_SPEECH_NUMBER));
            }
            continue;
        }
        bool skipped = false;
        const char* name = itemFile(m, &skipped);
        if (skipped || name == NULL || file != name) {
            continue;
        }
        // One item can carry several states, and each gives an ID of its own. The file name goes
        // into the packing too, so the same six words need not give the same ID for two files. A
        // result of -1 stands for no ID and is left out.
        for (xmlNode* c = findChildNode(m, "SpeakingConditionState"); c != NULL; c = c->next) {
            if (!isElement(c, "SpeakingConditionState")) {
                continue;
            }
            const char* texts[QUILLO_SCENARIO_FIELD_COUNT];
            stateTexts(c, texts);
            int32_t id = packQuilloScenarioSoundID(texts, name);
            if (id != -1) {
                ids.push_back(id);
            }
        }
    }
    return ids;
}

/* Puts e after the last member of the group that starts at first. */
void addToGroup(xmlNode* first, xmlNode* e) {
    // The walk goes to the end instead of stopping at the first gap, because blanks, comments and
    // other elements may stand between members.
    xmlNode* last = first;
    for (xmlNode* m = first; m != NULL; m = m->next) {
        if (isElement(m, (const char*)first->name)) {
            last = m;
        }
    }
    std::string at = indentOf(first, "");
    // The line break goes in front of e, not behind it. The blanks that followed the old last
    // member now follow e and still indent the container's closing tag.
    xmlAddNextSibling(last, e);
    xmlAddPrevSibling(e, xmlNewText(BAD_CAST("\n" + at).c_str()));
}

/* The indentation of root's children. */
std::string childIndent(const xmlNode* root) {
    const xmlNode* c = root->children;
    // Comments are accepted as a model besides elements, so a file from newConfiguration, whose
    // root holds only a comment, yields that comment's two spaces.
    while (c != NULL && c->type != XML_ELEMENT_NODE && c->type != XML_COMMENT_NODE) {
        c = c->next;
    }
    std::string deeper = indentOf(root, "") + kStep;
    return c != NULL ? indentOf(c, deeper) : deeper;
}

/* A new container holding e (laid out for at + step), at the end of root. */
void addContainer(xmlNode* root, const char* containerName, xmlNode* e, const std::string& at,
                  const std::string& step) {
    xmlNode* container = xmlNewNode(NULL, BAD_CAST containerName);
    xmlAddChild(container, xmlNewText(BAD_CAST("\n" + at + step).c_str()));
    xmlAddChild(container, e);
    closeLine(container, at);
    // When root already ends in blanks, they hold the line of its closing tag, so the container
    // goes in front of them. Appending it after them would leave the closing tag on the
    // container's line. A root with no children at all takes the path below.
    if (isBlank(root->last)) {
        xmlNode* tail = root->last;
        xmlAddPrevSibling(tail, container);
        xmlAddPrevSibling(container, xmlNewText(BAD_CAST("\n" + at).c_str()));
        return;
    }
    xmlAddChild(root, xmlNewText(BAD_CAST("\n" + at).c_str()));
    xmlAddChild(root, container);
    closeLine(root, indentOf(root, ""));
}

// Eight hexadecimal digits, padded with zeros: 10 gives 0x0000000A. The cast makes a negative ID
// print as its bit pattern.
std::string describe(int32_t id) {
    char text[32];
    snprintf(text, sizeof text, "0x%08X", (unsigned)id);
    return text;
}

/* A new configuration: the root element and a word on what it holds. */
xmlDoc* newConfiguration() {
    xmlDoc* doc = xmlNewDoc(BAD_CAST "1.0");
    // With the encoding set, libxml2 writes characters beyond ASCII as they are; without it they
    // would come out as numeric references. It must be a copy from libxml2's allocator because
    // xmlFreeDoc frees it.
    doc->encoding = xmlStrdup(BAD_CAST "UTF-8");
    xmlNode* root = xmlNewNode(NULL, BAD_CAST "quillowavecfg");
    xmlDocSetRootElement(doc, root);
    xmlAddChild(root, xmlNewText(BAD_CAST "\n  "));
    xmlAddChild(root, xmlNewComment(BAD_CAST " speech by number (speech: id, script) and by scenario state (item: "
                                              "key/string, SpeakingConditionState); kept up to date by "
                                              "quillo-wavepack, hand edits are kept "));
    xmlAddChild(root, xmlNewText(BAD_CAST "\n"));
    return doc;
}

/* Where the configuration lives and how it is written back: the file a
 * symbolic link names is rewritten in place of the link, with the line
 * ends the file had. */
struct ConfigFile {
    std::string target;  /* the file itself, links followed */
    bool exists = false;
    // This default is used for a new file; openConfiguration replaces it with the bits of an
    // existing one.
    mode_t mode = 0644;
    bool crlf = false;
};

// Repeats until all n bytes are out, since write may take fewer than asked and a signal may
// interrupt it. A write of 0 bytes counts as a failure and sets EIO, so that the caller has an
// error to report.
bool writeBytes(int fd, const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) {
            continue;
        }
        if (w <= 0) {
            errno = w == 0 ? EIO : errno;
            return false;
        }
        p += w;
        n -= (size_t)w;
    }
    return true;
}

/* Writes doc over f.target through a temporary file in the same folder. */
bool saveConfiguration(xmlDoc* doc, const ConfigFile& f, std::string* why) {
    xmlChar* mem = NULL;
    int size = 0;
    xmlDocDumpMemory(doc, &mem, &size);
    if (mem == NULL || size <= 0) {
        xmlFree(mem);
        *why = "cannot write " + f.target + ": out of memory";
        return false;
    }
    std::string text((const char*)mem, (size_t)size);
    xmlFree(mem);
    // An XML parser turns each "\r\n" into "\n", so the tree no longer knows the original line
    // ends. They are put back here for the whole text, which means that a file with mixed ends
    // comes out with "\r\n" throughout.
    if (f.crlf) {
        std::string wide;
        wide.reserve(text.size() + text.size() / 16);
        for (char c : text) {
            wide += c == '\n' ? "\r\n" : std::string(1, c);
        }
        text.swap(wide);
    }
    size_t slash = f.target.find_last_of('/');
    // The temporary file must be on the same file system as the target, or rename fails.
    // "/a/b/cfg" gives "/a/b", "/cfg" gives "/" and a bare "cfg" gives ".".
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : f.target.substr(0, slash);
    std::string base = slash == std::string::npos ? f.target : f.target.substr(slash + 1);
    std::string tmp;
    int fd = makeQuilloPackTemporary(dir, base, &tmp);
    if (fd < 0) {
        *why = "cannot write next to " + f.target + ": " + strerror(errno);
        return false;
    }
    // The order matters: permissions and contents are complete and flushed before the rename makes
    // them visible, so a reader opening the target sees either the old file or the whole new one.
    // The mode is set explicitly because the rename brings the temporary file's own permissions
    // along.
    bool ok = fchmod(fd, f.mode) == 0 && writeBytes(fd, text.data(), text.size()) && fsync(fd) == 0;
    // Saved at once, because the unlink below may change errno before the message is made.
    int err = errno;
    if (ok && rename(tmp.c_str(), f.target.c_str()) != 0) {
        err = errno;
        ok = false;
    }
    if (!ok) {
        unlink(tmp.c_str());
        *why = "cannot write " + f.target + ": " + strerror(err != 0 ? err : EIO);
    }
    // By now the temporary name is gone, renamed or unlinked. The descriptor is kept open until
    // after that.
    forgetQuilloPackTemporary(tmp);
    close(fd);
    return ok;
}

/* Serialises editors of one wave directory: the lock lives as long as the
 * descriptor. */
int lockFolderOf(const std::string& path) {
    // The folder is locked and not the file, because saving replaces the file: a lock on the old
    // one would not hold off an editor that opens the new one. flock waits while another process
    // holds the lock, and closing the returned descriptor releases it.
    size_t slash = path.find_last_of('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd >= 0 && flock(fd, LOCK_EX) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

/* The file cfg stands for: itself, or the file its links lead to. */
bool resolveConfiguration(const std::string& cfg, ConfigFile* f, std::string* why) {
    struct stat st;
    f->target = cfg;
    // A path that does not exist also succeeds here, with the target left as cfg;
    // openConfiguration then decides what a missing file means.
    if (lstat(cfg.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
        return true;
    }
    // A link that leads nowhere is an error, not a missing configuration; otherwise a new file
    // would be written over the link itself. The buffer comes from realpath's own malloc and is
    // freed below.
    char* real = realpath(cfg.c_str(), NULL);
    if (real == NULL) {
        *why = "cannot follow the link " + cfg + ": " + strerror(errno) + "; it was left as it is";
        return false;
    }
    f->target = real;
    free(real);
    return true;
}

/* The whole of the regular file at fd. */
bool readAll(int fd, std::string* text) {
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return false;
        }
        if (n == 0) {
            return true;
        }
        text->append(buf, (size_t)n);
    }
}

/* The configuration as it stands, or a new one when there is none; NULL
 * with *why set when it cannot be used. Only a regular file is read. */
xmlDoc* openConfiguration(const std::string& cfg, ConfigFile* f, std::string* why) {
    if (!resolveConfiguration(cfg, f, why)) {
        return NULL;
    }
    // The result is tested for QUILLO_NOT_REGULAR before errno is looked at. Of the other
    // failures, only ENOENT leads to a new document; any other, such as denied permission, must
    // not end in an existing file being replaced by an empty one.
    int fd = openQuilloRegularFile(f->target.c_str());
    if (fd == QUILLO_NOT_REGULAR) {
        *why = cfg + " is not a regular file; it was left as it is";
        return NULL;
    }
    if (fd < 0 && errno != ENOENT) {
        *why = "cannot read " + cfg + ": " + strerror(errno);
        return NULL;
    }
    f->exists = fd >= 0;
    if (!f->exists) {
        return newConfiguration();
    }
    std::string text;
    struct stat st;
    bool read = fstat(fd, &st) == 0 && readAll(fd, &text);
    int err = errno;
    close(fd);
    if (!read) {
        *why = "cannot read " + cfg + ": " + strerror(err);
        return NULL;
    }
    // Taken from the open descriptor, so the mode belongs to the very file that was read.
    // saveConfiguration gives it to the replacement.
    f->mode = st.st_mode & 07777;
    f->crlf = text.find("\r\n") != std::string::npos;
    // XML_PARSE_NONET keeps the parser from fetching anything over the network for a document that
    // refers to it. The caller owns the returned document and frees it with xmlFreeDoc.
    xmlDoc* doc = xmlReadMemory(text.data(), (int)text.size(), cfg.c_str(), NULL, XML_PARSE_NONET);
    if (doc == NULL) {
        *why = cfg + " is not well-formed XML (the parser's message is above); it was left as it is";
        return NULL;
    }
    xmlNode* root = xmlDocGetRootElement(doc);
    // Entries are searched for below the root and new containers are put inside it, which does not
    // work when the root is itself an entry.
    if (root == NULL || isElement(root, "speech") || isElement(root, "item")) {
        *why = cfg + ": its root element is an entry itself; it was left as it is";
        xmlFreeDoc(doc);
        return NULL;
    }
    return doc;
}

/* Whether n holds nothing but blanks. */
bool holdsNothing(const xmlNode* n) {
    for (const xmlNode* c = n->children; c != NULL; c = c->next) {
        // A comment counts as content, so a container with a hand-written remark in it is kept
        // when its last entry goes.
        if (!isBlank(c)) {
            return false;
        }
    }
    return true;
}

/* Takes e out of the document with the line break and indentation before
 * it, so the file reads as if it had never been there; a container left
 * holding nothing (such as the one made for the first entry) goes too. */
void dropElement(xmlNode* e) {
    // The parent is noted first, as e is freed before it is needed. Only the blanks in front are
    // removed; those behind e go on to indent whatever follows, such as the closing tag.
    xmlNode* parent = e->parent;
    xmlNode* blank = isBlank(e->prev) ? e->prev : NULL;
    if (blank != NULL) {
        xmlUnlinkNode(blank);
        xmlFreeNode(blank);
    }
    xmlUnlinkNode(e);
    xmlFreeNode(e);
    // The second half of the test spares the root element, whose parent is the document. Otherwise
    // the removal climbs: if a container was the only content of another, both go.
    if (parent != NULL && parent->type == XML_ELEMENT_NODE && parent->parent != NULL &&
        parent->parent->type == XML_ELEMENT_NODE && holdsNothing(parent)) {
        dropElement(parent);
    }
}

/* Every element named name in the document, in document order. */
void collectNamed(xmlNode* n, const char* name, std::vector<xmlNode*>* all) {
    // Searches all depths and containers, unlike the sibling walk in idsListing. It does not look
    // inside a match, so a speech within a speech is not collected, though an item within a speech
    // is found by the separate search for items.
    for (xmlNode* c = n->children; c != NULL; c = c->next) {
        if (isElement(c, name)) {
            all->push_back(c);
        } else if (c->type == XML_ELEMENT_NODE) {
            collectNamed(c, name, all);
        }
    }
}

/* Removes every entry listing name; *removed counts them. */
bool dropListings(xmlNode* root, const std::string& name, int* removed) {
    std::vector<xmlNode*> doomed;
    std::vector<xmlNode*> speeches, items;
    collectNamed(root, "speech", &speeches);
    collectNamed(root, "item", &items);
    for (xmlNode* s : speeches) {
        const char* script = childText(s, "script");
        if (script != NULL && name == script) {
            doomed.push_back(s);
        }
    }
    for (xmlNode* i : items) {
        bool skipped = false;
        const char* file = itemFile(i, &skipped);
        if (file != NULL && name == file) {
            doomed.push_back(i);
        }
    }
    /* An entry inside another that goes, goes with it. */
    std::vector<xmlNode*> outer;
    // Dropping an entry frees everything in it, so a listed entry further in must not be dropped
    // again. Only those without a doomed ancestor are kept; the inner ones still count in
    // *removed.
    for (xmlNode* e : doomed) {
        bool inside = false;
        for (xmlNode* a = e->parent; a != NULL && !inside; a = a->parent) {
            inside = std::find(doomed.begin(), doomed.end(), a) != doomed.end();
        }
        if (!inside) {
            outer.push_back(e);
        }
    }
    for (xmlNode* e : outer) {
        dropElement(e);
    }
    *removed = (int)doomed.size();
    return !doomed.empty();
}

/* Takes names (all when empty) off entry in the groups the daemon reads. */
bool dropFromEntry(xmlNode* root, const WaveConfigEntry& entry, const std::vector<std::string>& names,
                   std::vector<std::string>* removed) {
    // An entry without a file name is never wanted, even when names is empty and every file is
    // meant.
    auto wanted = [&](const char* file) {
        return file != NULL && (names.empty() || std::find(names.begin(), names.end(), file) != names.end());
    };
    auto note = [&](const char* file) {
        if (std::find(removed->begin(), removed->end(), file) == removed->end()) {
            removed->push_back(file);
        }
    };
    // Nodes are gathered first and dropped after the walk, since freeing one here would break the
    // step to m->next. note copies the names into strings for the same reason: the texts die with
    // their nodes.
    std::vector<xmlNode*> doomed;
    const char* kind = entry.byNumber ? "speech" : "item";
    for (xmlNode* m = firstOfGroup(root, kind); m != NULL; m = m->next) {
        if (!isElement(m, kind)) {
            continue;
        }
        if (entry.byNumber) {
            const char* id = childText(m, "id");
            const char* script = childText(m, "script");
            long n = id != NULL ? strtol(id, NULL, 10) : -1;
            if (n >= 0 && wanted(script) && (int32_t)((uint32_t)n | QUILLO_SOUND_SPEECH_NUMBER) ==
                                                quilloEntrySoundID(entry, script)) {
                note(script);
                doomed.push_back(m);
            }
            continue;
        }
        bool skipped = false;
        const char* file = itemFile(m, &skipped);
        if (skipped || !wanted(file)) {
            continue;
        }
        // Worked out anew for each file, because the name takes part in a scenario ID.
        int32_t id = quilloEntrySoundID(entry, file);
        int left = 0;
        std::vector<xmlNode*> states;
        for (xmlNode* c = findChildNode(m, "SpeakingConditionState"); c != NULL; c = c->next) {
            if (!isElement(c, "SpeakingConditionState")) {
                continue;
            }
            const char* texts[QUILLO_SCENARIO_FIELD_COUNT];
            stateTexts(c, texts);
            if (packQuilloScenarioSoundID(texts, file) == id) {
                states.push_back(c);
            } else {
                ++left;
            }
        }
        if (states.empty()) {
            continue;
        }
        note(file);
        // If an item has three states and one matches, left is 2 and only that state goes, so the
        // file stays listed for the others. When no other state remains the whole item goes, key
        // included.
        if (left == 0) {
            doomed.push_back(m);
        } else {
            doomed.insert(doomed.end(), states.begin(), states.end());
        }
    }
    for (xmlNode* e : doomed) {
        dropElement(e);
    }
    return !doomed.empty();
}

// Works on one tree for all names and saves at most once, at the end. The caller holds the folder
// lock. notes is added to, not cleared, and a name already listed under the wanted ID is left
// alone, so repeating the same request need not touch the file.
bool editConfiguration(const std::string& cfg, const WaveConfigEntry& entry, const std::vector<std::string>& names,
                       std::vector<std::string>* notes, std::string* why) {
    ConfigFile file;
    xmlDoc* doc = openConfiguration(cfg, &file, why);
    if (doc == NULL) {
        return false;
    }
    xmlNode* root = xmlDocGetRootElement(doc);
    const char* kind = entry.byNumber ? "speech" : "item";
    // A new document counts as changed from the start, so the file is created even when names is
    // empty.
    bool changed = !file.exists;
    for (const std::string& name : names) {
        int32_t id = quilloEntrySoundID(entry, name);
        // Looked up again for each name because the round before may have made the group: the
        // first name creates the container and the second is added to it.
        xmlNode* first = firstOfGroup(root, kind);
        std::vector<int32_t> ids = idsListing(firstOfGroup(root, "speech"), true, name);
        std::vector<int32_t> byState = idsListing(firstOfGroup(root, "item"), false, name);
        ids.insert(ids.end(), byState.begin(), byState.end());
        bool listed = false;
        // Both groups are checked, so adding a file by number also reports that it is listed by
        // state, and the other way round.
        for (int32_t other : ids) {
            if (other == id) {
                listed = true;
            } else {
                notes->push_back(name + " is also listed under " + describe(other) +
                                 ", which now plays this recording too");
            }
        }
        if (listed) {
            continue;
        }
        if (first != NULL) {
            // The new entry copies the indentation of the group's first member, so it fits in with
            // a file laid out by hand.
            addToGroup(first, makeElement(entry, name, indentOf(first, ""), stepOf(first)));
        } else {
            std::string at = childIndent(root);
            std::string step = stepOf(root);
            addContainer(root, entry.byNumber ? "speeches" : "items", makeElement(entry, name, at + step, step), at,
                         step);
        }
        changed = true;
    }
    bool ok = !changed || saveConfiguration(doc, file, why);
    xmlFreeDoc(doc);
    return ok;
}

}  // namespace

// Goes through the same opening steps as an edit but writes nothing and takes no lock. A missing
// file counts as editable, since an edit would create it. xmlFreeDoc accepts the NULL of a failed
// opening.
bool canEditQuilloConfig(const std::string& cfg, std::string* why) {
    ConfigFile file;
    xmlDoc* doc = openConfiguration(cfg, &file, why);
    bool ok = doc != NULL;
    xmlFreeDoc(doc);
    return ok;
}

// Puts the ID together from the table values alone, where quilloEntrySoundID also lets the file
// name take part. Each value is moved to its field's place: a value of 3 with a shift of 4 would
// add 0x30. All states must be set unless the entry is by number, for which the empty name has no
// effect.
int32_t quilloEntryIntendedID(const WaveConfigEntry& entry) {
    if (entry.byNumber) {
        return quilloEntrySoundID(entry, "");
    }
    uint32_t id = 0;
    for (int i = 0; i < QUILLO_SCENARIO_FIELD_COUNT; ++i) {
        id |= entry.state[i]->value << quillo_scenario_fields[i].shift;
    }
    int32_t signedId;
    // Copies the bits as they are, so an ID with the top bit set becomes the matching negative
    // number.
    memcpy(&signedId, &id, sizeof signedId);
    return signedId;
}

// For an entry by number the name is ignored and the number is marked with the speech bit. For a
// state the words go through the same packing as those read from the file, which makes the two
// comparable; an unset state is passed on as NULL.
int32_t quilloEntrySoundID(const WaveConfigEntry& entry, const std::string& name) {
    if (entry.byNumber) {
        return (int32_t)((uint32_t)entry.number | QUILLO_SOUND_SPEECH_NUMBER);
    }
    const char* texts[QUILLO_SCENARIO_FIELD_COUNT];
    for (int i = 0; i < QUILLO_SCENARIO_FIELD_COUNT; ++i) {
        texts[i] = entry.state[i] != NULL ? entry.state[i]->word : NULL;
    }
    return packQuilloScenarioSoundID(texts, name.c_str());
}

// Takes the fields in any order but wants each exactly once. Keys must match exactly, words in any
// case. On failure *entry may be partly filled, so it is usable only when the result is true.
bool parseQuilloState(const std::string& text, WaveConfigEntry* entry, std::string* why) {
    entry->byNumber = false;
    for (int i = 0; i < QUILLO_SCENARIO_FIELD_COUNT; ++i) {
        entry->state[i] = NULL;
    }
    size_t at = 0;
    // The bound includes the end of the text, so an empty text or a trailing comma yields one
    // empty part, which is refused. For "a=1,b=2", of length 7, at goes from 0 to 4 and then to 8,
    // which ends the loop.
    while (at <= text.size()) {
        size_t end = text.find(',', at);
        std::string part = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? text.size() + 1 : end + 1;
        size_t eq = part.find('=');
        std::string key = part.substr(0, eq);
        std::string word = eq == std::string::npos ? "" : part.substr(eq + 1);
        int f = 0;
        while (f < QUILLO_SCENARIO_FIELD_COUNT && key != quillo_scenario_fields[f].key) {
            ++f;
        }
        if (eq == std::string::npos || f == QUILLO_SCENARIO_FIELD_COUNT) {
            *why = "'" + part + "' is not KEY=WORD with a key of the state";
            return false;
        }
        if (entry->state[f] != NULL) {
            *why = key + " given twice";
            return false;
        }
        const quillo_scenario_field& field = quillo_scenario_fields[f];
        for (int w = 0; w < field.count && entry->state[f] == NULL; ++w) {
            // A word is compared together with its file mark when it has one, so the mark must be
            // given too. This is the same form formatQuilloState writes.
            std::string full = std::string(field.words[w].word) + (field.words[w].fileMark ? field.words[w].fileMark : "");
            if (strcasecmp(full.c_str(), word.c_str()) == 0) {
                entry->state[f] = &field.words[w];
            }
        }
        if (entry->state[f] == NULL) {
            *why = "'" + word + "' is not a word for " + key;
            return false;
        }
    }
    for (int i = 0; i < QUILLO_SCENARIO_FIELD_COUNT; ++i) {
        if (entry->state[i] == NULL) {
            *why = std::string("the state lacks ") + quillo_scenario_fields[i].key;
            return false;
        }
    }
    return true;
}

// Writes the fields in table order, whatever order they were given in, in the form
// parseQuilloState takes. A field that is not set shows as "?", so an incomplete entry can still
// be printed.
std::string formatQuilloState(const WaveConfigEntry& entry) {
    std::string text;
    for (int i = 0; i < QUILLO_SCENARIO_FIELD_COUNT; ++i) {
        const quillo_scenario_word* w = entry.state[i];
        text += std::string(i ? "," : "") + quillo_scenario_fields[i].key + "=" + (w ? w->word : "?") +
                (w && w->fileMark ? w->fileMark : "");
    }
    return text;
}

bool addQuilloConfigEntry(const std::string& cfg, const WaveConfigEntry& entry, const std::vector<std::string>& names,
                          std::vector<std::string>* notes, std::string* why) {
    // The lock is taken before the file is read and kept until it is written. Two runs at once
    // would otherwise both start from the same contents, and the later one would wipe out the
    // earlier one's entry.
    int lock = lockFolderOf(cfg);
    if (lock < 0) {
        *why = "cannot lock the folder of " + cfg + ": " + strerror(errno);
        return false;
    }
    bool ok = editConfiguration(cfg, entry, names, notes, why);
    close(lock);
    return ok;
}

namespace {

/* Opens cfg under the folder lock, lets edit change it, and writes it back
 * when edit says it changed. */
bool editUnderLock(const std::string& cfg, bool mustExist, const std::function<bool(xmlNode*)>& edit,
                   std::string* why) {
    int lock = lockFolderOf(cfg);
    if (lock < 0) {
        *why = "cannot lock the folder of " + cfg + ": " + strerror(errno);
        return false;
    }
    ConfigFile file;
    xmlDoc* doc = openConfiguration(cfg, &file, why);
    bool ok = doc != NULL;
    if (ok && mustExist && !file.exists) {
        *why = cfg + " does not exist";
        ok = false;
    }
    // When edit reports no change, the file is not written and the result is still true. Asking to
    // remove something that is not listed is therefore a success.
    if (ok && edit(xmlDocGetRootElement(doc))) {
        ok = saveConfiguration(doc, file, why);
    }
    xmlFreeDoc(doc);
    close(lock);
    return ok;
}

}  // namespace

bool createQuilloConfig(const std::string& cfg, bool* created, std::string* why) {
    *created = false;
    struct stat st;
    // lstat does not follow links, so a link that leads nowhere counts as present and is then
    // refused by canEditQuilloConfig. Something already there is only checked, never rewritten,
    // and *created stays false.
    if (lstat(cfg.c_str(), &st) == 0) {
        return canEditQuilloConfig(cfg, why);
    }
    // The edit changes nothing in the tree; returning true is what gets the fresh document saved.
    // *created is set before that, so it has a meaning only when the result is true.
    return editUnderLock(cfg, false, [&](xmlNode*) { return *created = true; }, why);
}

// Takes the file out of the whole document, whatever number or state it is listed under and in
// whichever container. A file listed nowhere gives true with *removed at 0, while a missing
// configuration is an error and is not created.
bool removeQuilloConfigFile(const std::string& cfg, const std::string& name, int* removed, std::string* why) {
    *removed = 0;
    return editUnderLock(cfg, true, [&](xmlNode* root) { return dropListings(root, name, removed); }, why);
}

// Narrower than removeQuilloConfigFile: it takes off only the listings under this entry's ID, and
// other numbers or states of the same file stay. An empty names means every file of the entry.
// removed receives each name once, even if it was listed several times.
bool unlistQuilloConfigEntry(const std::string& cfg, const WaveConfigEntry& entry,
                             const std::vector<std::string>& names, std::vector<std::string>* removed,
                             std::string* why) {
    removed->clear();
    return editUnderLock(cfg, true, [&](xmlNode* root) { return dropFromEntry(root, entry, names, removed); }, why);
}
