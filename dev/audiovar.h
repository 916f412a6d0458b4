// The audio device's per-unit record, its rings and port groups, and the
// operations the device core (audio.cpp), the settings and requests
// (audio_settings.cpp) and the data paths (audio_io.cpp) share.
#pragma once

#include <stdint.h>

#include "dev/audio_if.h"
#include "sys/conf.h"
#include "sys/condvar.h"
#include "sys/mutex.h"
#include "sys/select.h"

struct uio;
struct knote;
struct lwp;
struct pmf_qual;

// Minor number: bits 0-3 unit, bits 4-7 class.
#define AUDIO_NUNITS 16
#define AUDIOUNIT(dev) (devsw_minor(dev) & 0x0f)
#define AUDIOCLASS(dev) (devsw_minor(dev) & 0xf0)
#define SOUND_DEVICE 0x00
#define AUDIO_DEVICE 0x80
#define MIXER_DEVICE 0x10
#define AUDIOCTL_DEVICE 0xc0

// Open flags.
#define AUOPEN_READ 0x01
#define AUOPEN_WRITE 0x02

#define AU_RING_SIZE 65536
#define AUMINBUF 512
#define AU_BLKSIZE_MIN 32
#define AUDIO_MAX_FILTERS_PER_DIR AUDIO_MAX_FILTERS
extern int audio_blk_ms;  // block length in milliseconds (50)
extern const struct audio_format_params audio_default;

// A play or record ring: the buffer the hardware transfers.
struct audio_ringbuffer {
    struct audio_stream s;  // parameters: the hardware-side format
    int blksize;
    int nblks;          // whole blocks in the buffer
    int lowat;          // play: wake writers at or below; record: readability threshold
    int hiwat;          // play: writers sleep at or above
    unsigned stamp;     // bytes the hardware moved since initialisation
    unsigned stamp_last;  // stamp at the previous position query
    unsigned fstamp;    // bytes moved between the user stream and the ring
    unsigned drops;     // silence played, or recorded bytes thrown away
    unsigned pdrops;    // the same while paused
    bool pause;
    bool copying;       // a read or write is in the chain: the interrupt path keeps off
    bool needfill;      // the interrupt path ran short during a copy
    bool mmapped;
};

// The input or the output ports of the mixer.
#define AUDIO_MAX_PORTS 4
struct au_port_group {
    int select_dev;  // -1 none
    int master_dev;  // -1 none
    int nports;
    bool is_enum;    // the select device is an enumeration, else a set
    unsigned allports;
    unsigned port_bits[AUDIO_MAX_PORTS];    // user-visible bit of each port
    unsigned select_vals[AUDIO_MAX_PORTS];  // ordinal or set mask of each port
    int gain_devs[AUDIO_MAX_PORTS];         // level device of each port, -1 none
    bool dual;       // a "mixerout" member exists and the selected port has its own level
    int mixerout;    // -1 none
    int cur_port;    // -1 none
};

// A name-to-port-bit table entry for port discovery.
struct au_port_name {
    const char* name;
    unsigned bit;
};
extern const struct au_port_name itable[];
extern const struct au_port_name otable[];

// A process that asked the mixer for SIGIO.
struct audio_mixer_async {
    struct audio_mixer_async* next;
    int32_t pid;
};

struct audio_softc {
    device_t dev;
    void* hw_hdl;
    const struct audio_hw_if* hw_if;  // null when the unit is unusable
    device_t hw_dev;

    uint8_t open_flags;  // AUOPEN_*
    uint8_t mode;        // AUMODE_*

    struct selinfo wsel;
    struct selinfo rsel;
    int32_t async_pid;  // 0 none
    void* sih_rd;
    void* sih_wr;
    struct audio_mixer_async* mixer_async;

    kmutex_t* intr_lock;
    kmutex_t* thread_lock;
    kcondvar_t cv_rd;  // "audiord"
    kcondvar_t cv_wr;  // "audiowr"
    kcondvar_t cv_lk;  // "audiolk"

    int dvlock;  // > 0 shared holders, -1 exclusive, 0 free
    bool dying;
    bool blkset;  // block size set explicitly

    uint8_t* sil_start;  // already filled with silence
    int sil_len;

    uint8_t rec_running;
    uint8_t play_running;

    struct audio_format_params play_params;
    struct audio_stream* play_ustream;  // where writes land
    int play_nfilters;
    struct audio_stream play_streams[AUDIO_MAX_FILTERS];
    struct stream_filter* play_filters[AUDIO_MAX_FILTERS];
    struct audio_ringbuffer play_ring;

    struct audio_ringbuffer rec_ring;
    int rec_nfilters;
    struct stream_filter* rec_filters[AUDIO_MAX_FILTERS];
    struct audio_stream rec_streams[AUDIO_MAX_FILTERS];
    struct audio_stream* rec_ustream;  // where reads come from
    struct audio_format_params rec_params;

    int eof_count;       // zero-length writes
    unsigned wstamp;     // silence handed to readers in half duplex
    unsigned play_drop;  // bytes to discard from the next writes
    int full_duplex;

    struct au_port_group in_ports;
    struct au_port_group out_ports;
    int monitor_port;  // -1 none
    int last_gain;     // restored by the mute toggle

    struct audio_settings last_settings;  // replayed on resume
    bool last_settings_valid;

    struct mixer_control* mixer_state;  // captured on suspend
    int mixer_state_count;

    bool pmf_registered;  // detach deregisters only what attach registered
    int sleepers;         // callers asleep in audio_waitio, their share lent out
};

// Properties with the "neither play nor record means both" rule applied.
int audio_get_props(struct audio_softc* sc);
bool audio_can_playback(struct audio_softc* sc);
bool audio_can_capture(struct audio_softc* sc);

// ---- Device core (audio.cpp).
#define AUDIO_LOCK_SHARED 0
#define AUDIO_LOCK_EXCLUSIVE 1
int audio_enter(dev_t dev, int mode, struct audio_softc** out);  // returns with the thread lock held
void audio_exit(struct audio_softc* sc);
int audio_waitio(struct audio_softc* sc, kcondvar_t* cv);
int audio_open(dev_t dev, struct audio_softc* sc, int flags, int ifmt, struct lwp* l);
int audio_close(struct audio_softc* sc, int flags, int ifmt, struct lwp* l);
int audio_set_defaults(struct audio_softc* sc, unsigned mode);
int audio_alloc_ring(struct audio_softc* sc, struct audio_ringbuffer* r, int direction, size_t size);
void audio_free_ring(struct audio_softc* sc, struct audio_ringbuffer* r);
void audio_init_ringbuffer(struct audio_softc* sc, struct audio_ringbuffer* r, int direction);
int audio_initbufs(struct audio_softc* sc);
void audio_calc_blksize(struct audio_softc* sc, int direction);
void audio_calcwater(struct audio_softc* sc);
void audio_clear(struct audio_softc* sc);
void audio_clear_intr_unlocked(struct audio_softc* sc);
void audio_init_play(struct audio_softc* sc);
void audio_init_record(struct audio_softc* sc);
void audio_stream_dtor(struct audio_stream* s);
bool audio_suspend(device_t dv, const struct pmf_qual* qual);
bool audio_resume(device_t dv, const struct pmf_qual* qual);
void audio_volume_up(device_t dv);
void audio_volume_down(device_t dv);
void audio_volume_toggle(device_t dv);

// ---- Settings, mixer and requests (audio_settings.cpp).
int audiosetinfo(struct audio_softc* sc, struct audio_settings* ai);
int audiogetinfo(struct audio_softc* sc, struct audio_settings* ai, int buffers_only);
int audio_check_params(struct audio_format_params* p);
int au_set_gain(struct audio_softc* sc, struct au_port_group* g, int gain, int balance);
void au_get_gain(struct audio_softc* sc, struct au_port_group* g, unsigned* gain, uint8_t* balance);
int au_set_lr_value(struct audio_softc* sc, struct mixer_control* ct, int left, int right);
int au_get_lr_value(struct audio_softc* sc, struct mixer_control* ct, int* left, int* right);
int au_set_port(struct audio_softc* sc, struct au_port_group* g, unsigned port);
unsigned au_get_port(struct audio_softc* sc, struct au_port_group* g);
int au_portof(struct audio_softc* sc, const char* name, int mixer_class);
void au_setup_ports(struct audio_softc* sc, struct au_port_group* g, struct mixer_device_info* mi,
                    const struct au_port_name* table);
int audio_ioctl(struct audio_softc* sc, unsigned long cmd, void* addr, int flag, struct lwp* l);
int mixer_ioctl(struct audio_softc* sc, unsigned long cmd, void* addr, int flag, struct lwp* l);
int mixer_open(dev_t dev, struct audio_softc* sc, int flags, int ifmt, struct lwp* l);
int mixer_close(struct audio_softc* sc, int flags, int ifmt, struct lwp* l);
void mixer_remove(struct audio_softc* sc);
void mixer_signal(struct audio_softc* sc);

// ---- Data paths (audio_io.cpp).
int audio_write(struct audio_softc* sc, struct uio* uio, int ioflag);
int audio_read(struct audio_softc* sc, struct uio* uio, int ioflag);
int audiostartp(struct audio_softc* sc);  // interrupt lock held
int audiostartr(struct audio_softc* sc);  // interrupt lock held
void audio_pint(void* arg);
void audio_rint(void* arg);
int audio_drain(struct audio_softc* sc);  // interrupt lock held
void audio_softintr_rd(void* arg);
void audio_softintr_wr(void* arg);
int audio_poll(struct audio_softc* sc, int events, struct lwp* l);
int audio_kqfilter(struct audio_softc* sc, struct knote* kn);
intptr_t audio_mmap(struct audio_softc* sc, int64_t off, int prot);
void audio_fill_silence(const struct audio_format_params* p, uint8_t* ptr, int n);
int audio_silence_copyout(struct audio_softc* sc, int n, struct uio* uio);

// ---- Character device entries (audio.cpp).
extern const struct cdevsw audio_cdevsw;
int audioopen(dev_t dev, int flags, int ifmt, struct lwp* l);
int audioclose(dev_t dev, int flags, int ifmt, struct lwp* l);
int audioread(dev_t dev, struct uio* uio, int ioflag);
int audiowrite(dev_t dev, struct uio* uio, int ioflag);
int audioioctl(dev_t dev, unsigned long cmd, void* addr, int flag, struct lwp* l);
int audiopoll(dev_t dev, int events, struct lwp* l);
intptr_t audiommap(dev_t dev, int64_t off, int prot);
int audiokqfilter(dev_t dev, struct knote* kn);
