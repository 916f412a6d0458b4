// The SoundBlaster DSP driver: the per-card record, its transfer mode
// tables and the audio entries.  The Plug-and-Play front end
// (dev/isa/sb_isapnp.cpp) fills the resources and calls sbmatch/sbattach.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "dev/audio_if.h"
#include "dev/isa/isavar.h"
#include "sys/bus.h"
#include "sys/device.h"
#include "sys/mutex.h"

// Models, the index of `sbdsp_model_names`.
#define SB_UNK (-1)
#define SB_1 0
#define SB_20 1
#define SB_2x 2
#define SB_PRO 3
#define SB_JAZZ 4
#define SB_16 5
#define SB_32 6
#define SB_64 7
#define SB_NMODELS 8

#define SBM_NONE 0
#define SBM_CT1335 1  // SB 2.0 CD mixer
#define SBM_CT1345 2  // SB Pro
#define SBM_CT1XX5 3  // SB16
#define SBM_CT1745 4  // SB16 (and later)

// Configuration flags of the card's row.
#define SB_FLAG_JAZZ16 0x01    // probe for a Jazz16
#define SB_FLAG_LR_SWAPPED 0x02  // left and right inputs are crossed

// Mixer devices (the port numbers of set_port/get_port).
#define SB_MASTER_VOL 0
#define SB_MIDI_VOL 1
#define SB_CD_VOL 2
#define SB_VOICE_VOL 3
#define SB_OUTPUT_CLASS 4
#define SB_MIC_VOL 5
#define SB_LINE_IN_VOL 6
#define SB_RECORD_SOURCE 7
#define SB_TREBLE 8
#define SB_BASS 9
#define SB_RECORD_CLASS 10
#define SB_INPUT_CLASS 11
#define SB_PCSPEAKER 12
#define SB_INPUT_GAIN 13
#define SB_OUTPUT_GAIN 14
#define SB_AGC 15
#define SB_EQUALIZATION_CLASS 16
#define SB_CD_IN_MUTE 17
#define SB_MIC_IN_MUTE 18
#define SB_LINE_IN_MUTE 19
#define SB_MIDI_IN_MUTE 20
#define SB_CD_SWAP 21
#define SB_MIC_SWAP 22
#define SB_LINE_SWAP 23
#define SB_MIDI_SWAP 24
#define SB_CD_OUT_MUTE 25
#define SB_MIC_OUT_MUTE 26
#define SB_LINE_OUT_MUTE 27
#define SB_NDEVS 28

#define SB_LEFT 0
#define SB_RIGHT 1

// One transfer mode (12 bytes); a table ends with model 0xffff.
struct sbmode {
    uint16_t model;
    uint8_t channels;
    uint8_t precision;
    uint16_t lowrate, highrate;
    uint8_t cmd;
    uint8_t halt, cont;
    uint8_t cmdchan;  // channel-mode command, 0 for none
};
static_assert(sizeof(struct sbmode) == 12);
extern const struct sbmode sbpmodes[];
extern const struct sbmode sbrmodes[];
extern const char* const sbdsp_model_names[SB_NMODELS];

#define SB_IDLE 0
#define SB_RUNNING 2  // auto-initialising
#define SB_SINGLE 3   // single-cycle, one block at a time

#define SB_OPEN_NONE 0
#define SB_OPEN_AUDIO 1
#define SB_OPEN_MIDI 2

struct sb_state;
struct sbdsp_chan {
    unsigned rate;
    int tc;  // time constant
    const struct sbmode* modep;
    uint8_t bmode;  // SB16 mode byte
    int dmachan;
    int bcnt;  // block count - 1
    int run;
    void (*intr)(void*);
    void* arg;
    // The ring being moved and its block size, for single-cycle restarts.
    uint8_t* start;
    uint8_t* end;
    int blksize;
};

struct sb_state {
    device_t sc_dev;
    isa_chipset_tag_t sc_ic;
    void* sc_ih;
    bus_space_tag_t sc_iot;
    bus_space_handle_t sc_ioh;
    kmutex_t sc_lock;
    kmutex_t sc_intr_lock;
    int sc_iobase;
    int sc_irq;
    int sc_drq8;
    bus_size_t sc_drq8_maxsize;
    int sc_drq16;  // -1 when none
    bus_size_t sc_drq16_maxsize;
    int sc_isapnp;
    int sc_flags;  // SB_FLAG_*
    int sc_open;
    int sc_fullduplex;
    int sc_fullduplex_usable;  // two different channels on an SB16
    uint8_t in_filter;
    int in_port;  // record source: a mixer device number
    int spkr_state;
    struct sbdsp_chan sc_o;  // play
    struct sbdsp_chan sc_i;  // record
    void (*sc_intr8)(struct sb_state*);
    void (*sc_intr16)(struct sb_state*);
    unsigned long sc_interrupts;
    int sc_mixer_model;
    uint8_t gain[SB_NDEVS][2];
    int sc_model;
    int sc_version;  // major << 8 | minor
    int sc_jazz16_mapped;
    bus_space_handle_t sc_jazz16_ioh;
};

#define SBVER_MAJOR(v) (((v) >> 8) & 0xff)
#define SBVER_MINOR(v) ((v) & 0xff)

extern unsigned long sbdsp_wtimeouts;  // DSP write timeouts
extern unsigned long sbdsp_rtimeouts;  // DSP read timeouts

extern const struct audio_hw_if sb_hw_if;

// DSP and mixer access.
int sbdsp_wdsp(struct sb_state* sc, int v);
int sbdsp_rdsp(struct sb_state* sc);
int sbdsp_reset(struct sb_state* sc);
void sbdsp_mix_write(struct sb_state* sc, int reg, int val);
int sbdsp_mix_read(struct sb_state* sc, int reg);

// Probe and attach; `name` names the messages.  sbmatch: 1 found, 0 not.
int sbmatch(struct sb_state* sc, const char* name);
void sbdsp_attach(struct sb_state* sc);
void sbattach(struct sb_state* sc);
int sbdsp_intr(void* arg);

// The audio entries.
int sbdsp_open(void* addr, int flags);
void sbdsp_close(void* addr);
int sbdsp_query_encoding(void* addr, struct audio_encoding_desc* fp);
int sbdsp_set_params(void* addr, int setmode, int usemode, struct audio_format_params* play,
                     struct audio_format_params* rec, stream_filter_list_t* pfil, stream_filter_list_t* rfil);
int sbdsp_round_blocksize(void* addr, int blk, int mode, const struct audio_format_params* param);
int sbdsp_halt_output(void* addr);
int sbdsp_halt_input(void* addr);
int sbdsp_speaker_ctl(void* addr, int newstate);
int sb_getdev(void* addr, struct audio_device_name* retp);
int sbdsp_mixer_set_port(void* addr, struct mixer_control* cp);
int sbdsp_mixer_get_port(void* addr, struct mixer_control* cp);
int sbdsp_mixer_query_devinfo(void* addr, struct mixer_device_info* dip);
void* sb_malloc(void* addr, int direction, size_t size);
void sb_free(void* addr, void* ptr, size_t size);
size_t sb_round_buffersize(void* addr, int direction, size_t size);
intptr_t sb_mappage(void* addr, void* mem, int64_t off, int prot);
int sbdsp_get_props(void* addr);
int sbdsp_trigger_output(void* addr, void* start, void* end, int blksize, void (*intr)(void*), void* arg,
                         const struct audio_format_params* param);
int sbdsp_trigger_input(void* addr, void* start, void* end, int blksize, void (*intr)(void*), void* arg,
                        const struct audio_format_params* param);
void sbdsp_get_locks(void* addr, struct kmutex** intr, struct kmutex** thread);

extern struct cfattach sb_isapnp_ca;
int sb_isapnp_match(device_t parent, struct cfdata* match, void* aux);
void sb_isapnp_attach(device_t parent, device_t self, void* aux);
