// Reading a virtual-card plugin's configuration block: both plugins take
// named string and integer fields, skip the keys every ALSA definition may
// carry, and refuse anything else so a misspelt field is noticed.
#ifndef TOOLS_VCARD_VCARD_OPTIONS_H
#define TOOLS_VCARD_VCARD_OPTIONS_H

#include <alsa/asoundlib.h>

#include <errno.h>
#include <string.h>

namespace vcard {

inline int readString(snd_config_t *n, const char *id, const char **out)
{
    if (snd_config_get_string(n, out) >= 0)
        return 0;
    SNDERR("quillo_vcard: %s must be a string", id);
    return -EINVAL;
}

inline int readInteger(snd_config_t *n, const char *id, long *out)
{
    if (snd_config_get_integer(n, out) >= 0)
        return 0;
    SNDERR("quillo_vcard: %s must be an integer", id);
    return -EINVAL;
}

inline int unknownField(const char *id)
{
    SNDERR("quillo_vcard: unknown field %s", id);
    return -EINVAL;
}

// Hands every field of conf but comment, type and hint to readField; stops
// at the first error it returns.
template <typename Options>
int readFields(snd_config_t *conf, Options *opt, int (*readField)(snd_config_t *, const char *, Options *))
{
    snd_config_iterator_t i, next;
    snd_config_for_each(i, next, conf) {
        snd_config_t *n = snd_config_iterator_entry(i);
        const char *id;
        if (snd_config_get_id(n, &id) < 0)
            continue;
        if (!strcmp(id, "comment") || !strcmp(id, "type") || !strcmp(id, "hint"))
            continue;
        int err = readField(n, id, opt);
        if (err < 0)
            return err;
    }
    return 0;
}

}  // namespace vcard

#endif
