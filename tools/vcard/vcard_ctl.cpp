// Virtual sound card, control side: an ALSA external control plugin (type
// quillo_vcard) with one mono integer control "<element> Playback Volume",
// which the simple mixer shows as the element <element> with a playback
// volume. Every value written to it is appended to a log file, one decimal
// value per line, so a test reads what the mixer was last set to.
// Optionally a stereo boolean control "<element> Playback Switch" (the
// element then has a playback switch) whose two values live in a file,
// read at every read and rewritten at every write, so that a test (or
// another process) switches it off by writing the file and reads back
// what the card was set to.
//
// Configuration keys (all optional):
//   element "name"   simple element name (default "Headphone")
//   file "path"      value log, appended ("" = none)
//   min N, max N     volume range (default 0..255)
//   initial N        value before the first write (default: the last value
//                    in the log when it lies in range, else min)
//   switch_file "path"  the playback switch's state: "<left> <right>\n",
//                    each 0 (off) or 1 (on); a missing or unreadable file
//                    reads as on ("" = the element has no switch)
//   unplug_file "path"  while this file exists the card is unplugged: opens
//                    fail with -ENODEV, and an open control refuses reads
//                    and writes with -ENODEV from then on (the PCM plugin
//                    shares the file)
// A value outside min..max is refused with -EINVAL and not logged, as a
// card's driver would refuse it.

#include <alsa/asoundlib.h>
#include <alsa/control_external.h>

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "vcard_options.h"

namespace {

const char kSuffix[] = " Playback Volume";
const char kSwitchSuffix[] = " Playback Switch";
const unsigned kSwitchChannels = 2;
// Keys of the two controls.
const snd_ctl_ext_key_t kVolumeKey = 0;
const snd_ctl_ext_key_t kSwitchKey = 1;
// A control id name holds 44 bytes including the terminator.
const size_t kNameMax = 44;

struct vcard_ctl {
    snd_ctl_ext_t ext;
    char control_name[kNameMax];
    char switch_name[kNameMax];
    char *switch_file; // null: no switch
    long vmin;
    long vmax;
    long value;
    int log_fd;
    char *unplug_file;
    bool gone;
    pthread_mutex_t lock;
};

vcard_ctl *fromExt(snd_ctl_ext_t *ext)
{
    return static_cast<vcard_ctl *>(ext->private_data);
}

void releaseCtl(vcard_ctl *vc)
{
    if (vc->log_fd >= 0)
        close(vc->log_fd);
    pthread_mutex_destroy(&vc->lock);
    free(vc->unplug_file);
    free(vc->switch_file);
    free(vc);
}

void ctlClose(snd_ctl_ext_t *ext)
{
    releaseCtl(fromExt(ext));
}

unsigned controlCount(const vcard_ctl *vc)
{
    return vc->switch_file ? 2 : 1;
}

int ctlElemCount(snd_ctl_ext_t *ext)
{
    return (int)controlCount(fromExt(ext));
}

int ctlElemList(snd_ctl_ext_t *ext, unsigned int offset, snd_ctl_elem_id_t *id)
{
    vcard_ctl *vc = fromExt(ext);
    if (offset >= controlCount(vc))
        return -EINVAL;
    snd_ctl_elem_id_set_interface(id, SND_CTL_ELEM_IFACE_MIXER);
    snd_ctl_elem_id_set_name(id, offset == kSwitchKey ? vc->switch_name : vc->control_name);
    return 0;
}

snd_ctl_ext_key_t ctlFindElem(snd_ctl_ext_t *ext, const snd_ctl_elem_id_t *id)
{
    vcard_ctl *vc = fromExt(ext);
    unsigned int numid = snd_ctl_elem_id_get_numid(id);
    if (numid >= 1 && numid <= controlCount(vc))
        return numid - 1;
    if (numid > 0 || snd_ctl_elem_id_get_interface(id) != SND_CTL_ELEM_IFACE_MIXER ||
        snd_ctl_elem_id_get_index(id) != 0)
        return SND_CTL_EXT_KEY_NOT_FOUND;
    const char *name = snd_ctl_elem_id_get_name(id);
    if (strcmp(name, vc->control_name) == 0)
        return kVolumeKey;
    if (vc->switch_file && strcmp(name, vc->switch_name) == 0)
        return kSwitchKey;
    return SND_CTL_EXT_KEY_NOT_FOUND;
}

bool isKey(const vcard_ctl *vc, snd_ctl_ext_key_t key)
{
    return key == kVolumeKey || (key == kSwitchKey && vc->switch_file);
}

int ctlGetAttribute(snd_ctl_ext_t *ext, snd_ctl_ext_key_t key, int *type, unsigned int *acc, unsigned int *count)
{
    if (!isKey(fromExt(ext), key))
        return -EINVAL;
    *type = key == kSwitchKey ? SND_CTL_ELEM_TYPE_BOOLEAN : SND_CTL_ELEM_TYPE_INTEGER;
    *acc = SND_CTL_EXT_ACCESS_READWRITE;
    *count = key == kSwitchKey ? kSwitchChannels : 1;
    return 0;
}

int ctlGetIntegerInfo(snd_ctl_ext_t *ext, snd_ctl_ext_key_t key, long *imin, long *imax, long *istep)
{
    if (!isKey(fromExt(ext), key))
        return -EINVAL;
    *imin = key == kSwitchKey ? 0 : fromExt(ext)->vmin;
    *imax = key == kSwitchKey ? 1 : fromExt(ext)->vmax;
    *istep = 1;
    return 0;
}

// The switch's values as the file holds them; on where it says nothing.
void readSwitch(const vcard_ctl *vc, long *value)
{
    for (unsigned c = 0; c < kSwitchChannels; ++c)
        value[c] = 1;
    FILE *f = fopen(vc->switch_file, "r");
    if (!f)
        return;
    for (unsigned c = 0; c < kSwitchChannels; ++c) {
        long v;
        if (fscanf(f, "%ld", &v) != 1)
            break;
        value[c] = v != 0;
    }
    fclose(f);
}

int writeSwitch(const vcard_ctl *vc, const long *value)
{
    FILE *f = fopen(vc->switch_file, "w");
    if (!f)
        return -EIO;
    fprintf(f, "%ld %ld\n", value[0] != 0 ? 1L : 0L, value[1] != 0 ? 1L : 0L);
    return fclose(f) == 0 ? 0 : -EIO;
}

bool isUnplugged(const char *path)
{
    return path && *path && access(path, F_OK) == 0;
}

// Once unplugged, this handle stays dead, as a removed card's does.
bool goneLocked(vcard_ctl *vc)
{
    if (!vc->gone && isUnplugged(vc->unplug_file))
        vc->gone = true;
    return vc->gone;
}

int ctlReadInteger(snd_ctl_ext_t *ext, snd_ctl_ext_key_t key, long *value)
{
    vcard_ctl *vc = fromExt(ext);
    if (!isKey(vc, key))
        return -EINVAL;
    pthread_mutex_lock(&vc->lock);
    if (goneLocked(vc)) {
        pthread_mutex_unlock(&vc->lock);
        return -ENODEV;
    }
    if (key == kSwitchKey)
        readSwitch(vc, value);
    else
        *value = vc->value;
    pthread_mutex_unlock(&vc->lock);
    return 0;
}

void logValue(vcard_ctl *vc, long value)
{
    if (vc->log_fd < 0)
        return;
    char line[32];
    int n = snprintf(line, sizeof line, "%ld\n", value);
    if (n <= 0)
        return;
    ssize_t ignored = write(vc->log_fd, line, (size_t)n);
    (void)ignored;
}

// Returns 1 when the switch changed, as for the volume.
int writeSwitchLocked(vcard_ctl *vc, const long *value)
{
    long before[kSwitchChannels];
    readSwitch(vc, before);
    int err = writeSwitch(vc, value);
    if (err < 0)
        return err;
    return (before[0] != (value[0] != 0)) || (before[1] != (value[1] != 0));
}

int ctlWriteInteger(snd_ctl_ext_t *ext, snd_ctl_ext_key_t key, long *value)
{
    vcard_ctl *vc = fromExt(ext);
    if (!isKey(vc, key) || (key == kVolumeKey && (*value < vc->vmin || *value > vc->vmax)))
        return -EINVAL;
    pthread_mutex_lock(&vc->lock);
    if (goneLocked(vc)) {
        pthread_mutex_unlock(&vc->lock);
        return -ENODEV;
    }
    if (key == kSwitchKey) {
        int changed = writeSwitchLocked(vc, value);
        pthread_mutex_unlock(&vc->lock);
        return changed;
    }
    int changed = vc->value != *value;
    vc->value = *value;
    logValue(vc, *value);
    pthread_mutex_unlock(&vc->lock);
    return changed;
}

// No change events are generated: nothing else writes the control, and the
// mixer caches what it wrote itself.
int ctlReadEvent(snd_ctl_ext_t *, snd_ctl_elem_id_t *, unsigned int *)
{
    return -EAGAIN;
}

const snd_ctl_ext_callback_t *ctlCallbacks()
{
    static snd_ctl_ext_callback_t cb;
    cb.close = ctlClose;
    cb.elem_count = ctlElemCount;
    cb.elem_list = ctlElemList;
    cb.find_elem = ctlFindElem;
    cb.get_attribute = ctlGetAttribute;
    cb.get_integer_info = ctlGetIntegerInfo;
    cb.read_integer = ctlReadInteger;
    cb.write_integer = ctlWriteInteger;
    cb.read_event = ctlReadEvent;
    return &cb;
}

struct ctl_options {
    const char *element;
    const char *file;
    long vmin;
    long vmax;
    long initial;
    bool has_initial;
    const char *unplug_file;
    const char *switch_file;
};

int parseOption(snd_config_t *n, const char *id, ctl_options *opt)
{
    if (!strcmp(id, "element"))
        return vcard::readString(n, id, &opt->element);
    if (!strcmp(id, "file"))
        return vcard::readString(n, id, &opt->file);
    if (!strcmp(id, "min"))
        return vcard::readInteger(n, id, &opt->vmin);
    if (!strcmp(id, "max"))
        return vcard::readInteger(n, id, &opt->vmax);
    if (!strcmp(id, "unplug_file"))
        return vcard::readString(n, id, &opt->unplug_file);
    if (!strcmp(id, "switch_file"))
        return vcard::readString(n, id, &opt->switch_file);
    if (!strcmp(id, "initial")) {
        opt->has_initial = true;
        return vcard::readInteger(n, id, &opt->initial);
    }
    return vcard::unknownField(id);
}

int parseOptions(snd_config_t *conf, ctl_options *opt)
{
    int err = vcard::readFields(conf, opt, parseOption);
    if (err < 0)
        return err;
    if (!opt->has_initial)
        opt->initial = opt->vmin;
    size_t len = strlen(opt->element);
    if (len == 0 || len + sizeof kSwitchSuffix > kNameMax || opt->vmin > opt->vmax || opt->initial < opt->vmin ||
        opt->initial > opt->vmax) {
        SNDERR("quillo_vcard: element name or volume range not usable");
        return -EINVAL;
    }
    return 0;
}

// A card keeps its mixer setting from one process to the next; here the
// log is that memory.
bool readLastValue(const char *path, long vmin, long vmax, long *value)
{
    FILE *f = fopen(path, "r");
    if (!f)
        return false;
    bool found = false;
    long v;
    while (fscanf(f, "%ld", &v) == 1) {
        *value = v;
        found = true;
    }
    fclose(f);
    return found && *value >= vmin && *value <= vmax;
}

vcard_ctl *newCtl(const ctl_options &opt)
{
    vcard_ctl *vc = static_cast<vcard_ctl *>(calloc(1, sizeof(vcard_ctl)));
    if (!vc)
        return nullptr;
    snprintf(vc->control_name, sizeof vc->control_name, "%s%s", opt.element, kSuffix);
    snprintf(vc->switch_name, sizeof vc->switch_name, "%s%s", opt.element, kSwitchSuffix);
    vc->vmin = opt.vmin;
    vc->vmax = opt.vmax;
    vc->value = opt.initial;
    vc->log_fd = -1;
    pthread_mutex_init(&vc->lock, nullptr);
    if ((opt.unplug_file && *opt.unplug_file && !(vc->unplug_file = strdup(opt.unplug_file))) ||
        (opt.switch_file && *opt.switch_file && !(vc->switch_file = strdup(opt.switch_file)))) {
        releaseCtl(vc);
        return nullptr;
    }
    if (!opt.file || !*opt.file)
        return vc;
    long last;
    if (!opt.has_initial && readLastValue(opt.file, opt.vmin, opt.vmax, &last))
        vc->value = last;
    vc->log_fd = open(opt.file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (vc->log_fd >= 0)
        return vc;
    SNDERR("quillo_vcard: cannot open %s", opt.file);
    releaseCtl(vc);
    return nullptr;
}

void describeCard(snd_ctl_ext_t *ext)
{
    snprintf(ext->id, sizeof ext->id, "%s", "QuilloVCard");
    snprintf(ext->driver, sizeof ext->driver, "%s", "quillo_vcard");
    snprintf(ext->name, sizeof ext->name, "%s", "Quillo virtual card");
    snprintf(ext->longname, sizeof ext->longname, "%s", "Quillo virtual sound card (file output)");
    snprintf(ext->mixername, sizeof ext->mixername, "%s", "Quillo virtual mixer");
}

int openCtl(snd_ctl_t **handlep, const char *name, snd_config_t *conf, int mode)
{
    ctl_options opt = {"Headphone", nullptr, 0, 255, 0, false, nullptr, nullptr};
    int err = parseOptions(conf, &opt);
    if (err < 0)
        return err;
    if (isUnplugged(opt.unplug_file))
        return -ENODEV;
    vcard_ctl *vc = newCtl(opt);
    if (!vc)
        return -EIO;
    vc->ext.version = SND_CTL_EXT_VERSION;
    vc->ext.card_idx = 0;
    describeCard(&vc->ext);
    vc->ext.poll_fd = -1;
    vc->ext.callback = ctlCallbacks();
    vc->ext.private_data = vc;
    err = snd_ctl_ext_create(&vc->ext, name, mode);
    if (err < 0) {
        releaseCtl(vc);
        return err;
    }
    *handlep = vc->ext.handle;
    return 0;
}

} // namespace

extern "C" {

SND_CTL_PLUGIN_DEFINE_FUNC(quillo_vcard)
{
    (void)root;
    return openCtl(handlep, name, conf, mode);
}

SND_CTL_PLUGIN_SYMBOL(quillo_vcard)

} // extern "C"
