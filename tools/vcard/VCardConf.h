// Virtual sound card configuration for tests, the harness and the demo.
//
// The card is two ALSA plugins of this build (lib/libasound_module_pcm_
// quillo_vcard.so, lib/libasound_module_ctl_quillo_vcard.so), described to
// libasound by a small configuration file:
//
//   quillo_vcard_setup card;
//   card.name = "vcard";                 // PCM "vcard", control "vcard"
//   card.pcm_file = dir + "/pcm.raw";    // raw S16_LE stereo frames written
//   card.mixer_log = dir + "/mixer.log"; // one volume value per line
//   card.element = "Headphone";          // simple mixer element
//   writeVCardConf(dir + "/vcard.conf", card);
//   setenv("ALSA_CONFIG_PATH", makeVCardConfigPath({dir + "/vcard.conf"}).c_str(), 1);
//
// before the process makes its first ALSA call (child processes inherit the
// variable). The daemon then runs with `-snd -sndDvcard -mixDHeadphone`.
// Shell users get the same file from <build>/bin/quillo-vcard-conf (see its
// header), both fill the template <build>/share/quillo-vcard/card.conf.in.
//
// The PCM appends every frame it receives to pcm_file at once; it plays them
// at real-time pace (a blocking write waits as on a card), goes to XRUN by
// itself when its buffer runs dry and supports drop, prepare and pause. With
// event_log set it also writes one line per event:
//   "<realtime sec.usec> <event> <frames in pcm_file> [detail]"
// with events open, hw_params (rate period buffer), prepare, start, write
// (frames), stop, pause, resume (frames queued), xrun, fail, vanish, suspend,
// close.
// A mixer element with a playback switch: name a switch_file (see below).
// A card that is unplugged and plugged in again: name an unplug_file; while
// it exists, opens of the card fail and open handles go dead for good, as
// with a removed USB card; remove it and the next open finds the card.
// The files are appended to, never truncated: start from fresh paths.

#ifndef QUILLO_TOOLS_VCARD_VCARDCONF_H
#define QUILLO_TOOLS_VCARD_VCARDCONF_H

#include <string>
#include <vector>

struct quillo_vcard_setup {
    std::string name;          // letters, digits, '_' and '-'
    std::string pcm_file;      // "" discards the frames
    std::string mixer_log;     // "" keeps no log
    std::string element = "Headphone";
    std::string event_log;     // "" keeps no log
    long fail_after = -1;      // >= 0: writes fail with EIO after that many frames
    long vanish_after = -1;    // >= 0: the card is gone (ENODEV) after that many frames
                               // (and unplug_file is made, when named)
    long suspend_after = -1;   // >= 0: the stream is SUSPENDED after that many frames
    long prepare_fails_after = -1; // >= 0: every prepare fails (EIO) after that many frames
    std::string unplug_file;   // "": never; else the card is away while it exists
    std::string switch_file;   // "": no playback switch; else the element has one, its
                               // two channels kept in this file as "L R\n" (0 off, 1 on;
                               // missing: on): write "0 0\n" to switch it off
    long vol_min = 0;
    long vol_max = 255;
    long rate = 24000;
    long periods = 4;          // most periods per buffer
};

// The configuration text, or "" when a field cannot be written into it (bad
// name; a double quote, backslash or line break in a string; no template).
std::string makeVCardConf(const quillo_vcard_setup &setup);

// Writes makeVCardConf(setup) to path. 0 on success, -1 otherwise.
int writeVCardConf(const std::string &path, const quillo_vcard_setup &setup);

// The value for ALSA_CONFIG_PATH: the system configuration, then each file.
std::string makeVCardConfigPath(const std::vector<std::string> &conf_files);

// Where this build keeps the shell generator and the template.
const char *getVCardConfScript();
const char *getVCardConfTemplate();

#endif
