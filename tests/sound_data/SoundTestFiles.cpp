#include "SoundTestFiles.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace soundtest {

namespace {

void put16(std::vector<unsigned char>& out, uint16_t v) {
    out.push_back((unsigned char)(v & 0xff));
    out.push_back((unsigned char)(v >> 8));
}

void put32(std::vector<unsigned char>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        out.push_back((unsigned char)((v >> (8 * i)) & 0xff));
    }
}

void putTag(std::vector<unsigned char>& out, const std::string& tag) {
    for (size_t i = 0; i < 4; ++i) {
        out.push_back(i < tag.size() ? (unsigned char)tag[i] : ' ');
    }
}

}  // namespace

std::vector<unsigned char> waveHeader(const WaveLayout& s, size_t sampleBytes) {
    std::vector<unsigned char> h;
    uint32_t dataSize = s.dataSize < 0 ? (uint32_t)sampleBytes : (uint32_t)s.dataSize;
    putTag(h, s.riff);
    put32(h, 36 + dataSize);
    putTag(h, s.wave);
    putTag(h, s.fmt);
    put32(h, s.fmtSize);
    put16(h, s.format);
    put16(h, s.channels);
    put32(h, s.rate);
    put32(h, s.rate * s.blockAlign);
    put16(h, s.blockAlign);
    put16(h, s.bits);
    /* Body bytes beyond the canonical 16, as the fmt size says. */
    for (uint32_t i = 16; i < s.fmtSize && i < 64; ++i) {
        if (i == 16) {
            put16(h, (uint16_t)s.extra);
            ++i;
        } else {
            h.push_back(0);
        }
    }
    if (!s.foreign.empty()) {
        putTag(h, s.foreign);
        put32(h, s.foreignSize);
        h.insert(h.end(), s.foreignSize, 0);
    }
    putTag(h, s.data);
    put32(h, dataSize);
    return h;
}

std::vector<unsigned char> rampSamples(size_t bytes) {
    std::vector<unsigned char> out(bytes);
    for (size_t i = 0; i < bytes; ++i) {
        uint16_t sample = (uint16_t)((i / 2) * 7 + 1);
        out[i] = (i % 2 == 0) ? (unsigned char)(sample & 0xff) : (unsigned char)(sample >> 8);
    }
    return out;
}

void writeWave(const std::string& path, const WaveLayout& layout, const std::vector<unsigned char>& samples) {
    std::vector<unsigned char> bytes = waveHeader(layout, samples.size());
    bytes.insert(bytes.end(), samples.begin(), samples.end());
    FILE* f = fopen(path.c_str(), "wb");
    if (f == NULL) {
        throw std::runtime_error("cannot create " + path);
    }
    size_t written = fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
    if (written != bytes.size()) {
        throw std::runtime_error("cannot write " + path);
    }
}

void writeSimpleWave(const std::string& path, size_t sampleBytes) {
    writeWave(path, WaveLayout(), rampSamples(sampleBytes));
}

void writeText(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
    if (!out) {
        throw std::runtime_error("cannot write " + path);
    }
}

void writeBuiltinSounds(const std::string& dir, size_t sampleBytes) {
    for (const char* name :
         {"inhaling.wav", "gurgling.wav", "exhaling.wav", "screamLow.wav", "screamMed.wav", "screamHigh.wav"}) {
        writeSimpleWave(dir + name, sampleBytes);
    }
}

std::string conditionXml(const std::string& trauma, const std::string& consc, const std::string& resp,
                         const std::string& treat, const std::string& medic, const std::string& location) {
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

std::string itemXml(const std::string& file, const std::string& conditions) {
    return "<item><key><string>" + file + "</string></key><value>" + conditions + "</value></item>\n";
}

std::string speechXml(const std::string& id, const std::string& script) {
    return "<speech><id>" + id + "</id><script>" + script + "</script></speech>\n";
}

std::string configXml(const std::string& speeches, const std::string& items) {
    return "<?xml version=\"1.0\"?>\n<config>\n<speeches>\n" + speeches + "</speeches>\n<states>\n" + items +
           "</states>\n</config>\n";
}

std::string makeTempDir() {
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base != NULL && *base != '\0' ? base : "/tmp") + "/quillo-sound-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == NULL) {
        throw std::runtime_error("mkdtemp failed");
    }
    return std::string(buf.data()) + "/";
}

void removeTree(const std::string& dir) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

int countLines(const std::string& text, const std::string& needle) {
    std::istringstream in(text);
    std::string line;
    int n = 0;
    while (std::getline(in, line)) {
        if (line.find(needle) != std::string::npos) {
            ++n;
        }
    }
    return n;
}

}  // namespace soundtest
