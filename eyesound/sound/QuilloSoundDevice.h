/*
 * QuilloSoundDevice.h - the audio switch, the ALSA PCM output and the
 * simple-mixer volume.
 *
 * Start-up (main thread, before the playback thread exists):
 * unMuteQuilloAudio(-1), then openSoundDevice, then
 * setSoundDeviceParameters. Afterwards only the playback thread calls into
 * the card, setSoundVolume included (it follows the volume the main thread
 * publishes); the mixer members are kept whole by a lock of their own.
 */
#ifndef EYESOUND_SOUND_QUILLOSOUNDDEVICE_H
#define EYESOUND_SOUND_QUILLOSOUNDDEVICE_H

#include "eyesound/sound/QuilloSoundState.h"

/* Device names; the driver may overwrite them from its options. */
extern char quillo_hwsnd_default_devname[256];
extern char quillo_hwsnd_default_mixername[256];
extern char quillo_hwsnd_default_mixer_elementname[256];

/*
 * Path of the physical-memory device that holds the XR register page.
 * The daemon never changes it; tests link the library and point it at a
 * sparse file of their own.
 */
extern const char* quillo_hwsnd_xr_devpath;

/* The XR page: physical address, size, default register offset. */
#define QUILLO_XR_PAGE_ADDR 0xCFCFF000UL
#define QUILLO_XR_PAGE_SIZE 4096
#define QUILLO_XR_DEFAULT_REG 0x890

/* Writes 0x24 at register + 3, then 0xFF at the register. offset -1 picks
 * the default register; otherwise its low 12 bits + 0x90. 0, or -1 when the
 * device cannot be opened or the register does not fit in the page. Ends
 * the process when the page cannot be mapped. */
int unMuteQuilloAudio(long offset);

/* Opens the PCM (ready = 1 or -1) and the mixer with its element; 0 when
 * the mixer element is ready, -1 otherwise. When the element is missing,
 * a second record names the elements the mixer has. */
int openSoundDevice(quillo_hwsnd_state* state);

/* Interleaved S16_LE stereo, 24000 Hz, ~2048-frame periods; stores the
 * granted period in period_frames. 0, or -1 when any step failed. */
int setSoundDeviceParameters(quillo_hwsnd_state* state, snd_pcm_hw_params_t* params);

/* Mixer element volume = min + (max - min) * percent / 100, unclamped.
 * When the element has a playback switch that is off on the card, it is
 * switched on (a warning the first time for each mixer opened). */
void setSoundVolume(quillo_hwsnd_state* state, float percent);

/* Releases the PCM, mixer and scratch objects of a record: the playback
 * thread's answer to a lost card, and tests that open a device more than
 * once. The mixer handles are cleared under the lock the other thread's
 * volume uses. */
void closeSoundDevice(quillo_hwsnd_state* state);

/*
 * The playback thread's retry after a lost card or a failed start-up: the
 * open, mixer and configuration steps of start-up, into a record whose
 * PCM and mixer are closed, without records or ALSA messages (it runs
 * about once a second while the card is away). With listElements, a
 * missing mixer element still gets the record that names the elements
 * there are. Sets period_frames; leaves ready alone. 0 when PCM and mixer
 * element are both up; else nothing is left open and the result is -2
 * when only the mixer element was missing, -1 otherwise.
 */
int reopenSoundDevice(quillo_hwsnd_state* state, bool listElements);

#endif
