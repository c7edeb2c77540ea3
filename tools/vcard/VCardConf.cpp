/*
 * Builds the text of a sound card configuration by filling the placeholders of a template file
 * with the fields of a setup. Fields are checked before the template is read, and an empty string
 * stands for every refusal, which the file writer turns into -1. A separate function joins
 * configuration paths into one search list.
 */
#include "tools/vcard/VCardConf.h"

#include <fstream>
#include <sstream>

namespace {

const char kSystemConfig[] = "/usr/share/alsa/alsa.conf";

bool isCardName(const std::string &s)
{
    if (s.empty())
        return false;
    for (char c : s) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!ok)
            return false;
    }
    return true;
}

// Strings go between double quotes in the configuration, where a quote,
// backslash or line break would change what libasound reads.
bool isQuotable(const std::string &s)
{
    return s.find_first_of("\"\\\n") == std::string::npos;
}

void replaceAll(std::string &text, const std::string &key, const std::string &value)
{
    // The search resumes behind the inserted value, so a value that contains its own key cannot
    // loop forever: "24000" put in at 10 continues at 15.
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size()))
        text.replace(at, key.size(), value);
}

std::string readTemplate()
{
    std::ifstream in(getVCardConfTemplate());
    // A missing template gives empty text, which the replacements leave empty, so callers see it
    // as a refused setup.
    if (!in)
        return std::string();
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

} // namespace

const char *getVCardConfScript()
{
    return QUILLO_VCARD_SCRIPT;
}

const char *getVCardConfTemplate()
{
    return QUILLO_VCARD_TEMPLATE;
}

std::string makeVCardConf(const quillo_vcard_setup &setup)
{
    // Only the name and element must be non-empty; the other strings may be "".
    if (!isCardName(setup.name) || setup.element.empty())
        return std::string();
    for (const std::string *s :
         {&setup.pcm_file, &setup.mixer_log, &setup.element, &setup.event_log, &setup.unplug_file,
          &setup.switch_file})
        if (!isQuotable(*s))
            return std::string();
    std::string text = readTemplate();
    replaceAll(text, "%NAME%", setup.name);
    replaceAll(text, "%PCM_FILE%", setup.pcm_file);
    replaceAll(text, "%MIXER_LOG%", setup.mixer_log);
    replaceAll(text, "%ELEMENT%", setup.element);
    replaceAll(text, "%EVENT_LOG%", setup.event_log);
    replaceAll(text, "%FAIL_AFTER%", std::to_string(setup.fail_after));
    replaceAll(text, "%VANISH_AFTER%", std::to_string(setup.vanish_after));
    replaceAll(text, "%SUSPEND_AFTER%", std::to_string(setup.suspend_after));
    replaceAll(text, "%PREPARE_FAILS_AFTER%", std::to_string(setup.prepare_fails_after));
    replaceAll(text, "%UNPLUG_FILE%", setup.unplug_file);
    replaceAll(text, "%SWITCH_FILE%", setup.switch_file);
    replaceAll(text, "%VOL_MIN%", std::to_string(setup.vol_min));
    replaceAll(text, "%VOL_MAX%", std::to_string(setup.vol_max));
    replaceAll(text, "%RATE%", std::to_string(setup.rate));
    replaceAll(text, "%PERIODS%", std::to_string(setup.periods));
    return text;
}

int writeVCardConf(const std::string &path, const quillo_vcard_setup &setup)
{
    std::string text = makeVCardConf(setup);
    // Checked before the open below, which truncates: a refused setup leaves an existing file
    // untouched.
    if (text.empty())
        return -1;
    std::ofstream out(path, std::ios::trunc);
    out << text;
    // Closing flushes the buffer, so a late write error still shows in the stream state tested
    // next.
    out.close();
    return out ? 0 : -1;
}

std::string makeVCardConfigPath(const std::vector<std::string> &conf_files)
{
    // The system file stays first; {"/a.conf"} gives "/usr/share/alsa/alsa.conf:/a.conf", an empty
    // list the system file alone.
    std::string path = kSystemConfig;
    for (const std::string &f : conf_files)
        path += ":" + f;
    return path;
}
