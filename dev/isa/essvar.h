// The ESS AudioDrive driver: the per-card record, the chip models and the
// audio entries of its two hardware tables.  The Plug-and-Play front end
// (dev/isa/ess_isapnp.cpp) fills the resources and calls essmatch/essattach.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "dev/audio_if.h"
#include "dev/isa/isavar.h"
#include "sys/audioio.h"
#include "sys/bus.h"
#include "sys/callout.h"
#include "sys/device.h"
#include "sys/mutex.h"

// Models, the index of `essmodel`.
#define ESS_UNSUPPORTED 0
#define ESS_688 1
#define ESS_1688 2
#define ESS_1788 3
#define ESS_1868 4
#define ESS_1869 5
#define ESS_1878 6
#define ESS_1879 7
#define ESS_888 8
#define ESS_1887 9
#define ESS_1888 10
#define ESS_NMODELS 11
extern const char* const essmodel[ESS_NMODELS];

// Audio 2 (play on its own channel) and the record mixer: ES888, ES1887, ES1888.
#define ESS_USE_AUDIO1(model) ((model) < ESS_888)
#define ESS_IS_ES1888_CLASS(model) ((model) >= ESS_888)
#define ESS_HAS_SPATIAL(model) ((model) == ESS_1869 || (model) == ESS_1879)

// Mixer devices (the port numbers of set_port/get_port).
#define ESS_DAC_PLAY_VOL 0
#define ESS_MIC_PLAY_VOL 1
#define ESS_LINE_PLAY_VOL 2
#define ESS_SYNTH_PLAY_VOL 3
#define ESS_CD_PLAY_VOL 4
#define ESS_AUXB_PLAY_VOL 5
#define ESS_INPUT_CLASS 6
#define ESS_MASTER_VOL 7
#define ESS_PCSPEAKER_VOL 8
#define ESS_OUTPUT_CLASS 9
#define ESS_RECORD_MONITOR 10
#define ESS_MONITOR_CLASS 11
#define ESS_RECORD_VOL 12
#define ESS_RECORD_SOURCE 13
#define ESS_RECORD_CLASS 14
#define ESS_1788_NDEVS 15
// ES1869/ES1879 only.
#define ESS_SPATIALIZER 15
#define ESS_SPATIALIZER_ENABLE 16
#define ESS_1869_NDEVS 17
// The 1888 class only: record levels per source, and the mic preamp.
#define ESS_DAC_REC_VOL 15
#define ESS_MIC_REC_VOL 16
#define ESS_LINE_REC_VOL 17
#define ESS_SYNTH_REC_VOL 18
#define ESS_CD_REC_VOL 19
#define ESS_AUXB_REC_VOL 20
#define ESS_MIC_PREAMP 21
#define ESS_MAX_NDEVS 22

#define ESS_LEFT 0
#define ESS_RIGHT 1

#define ESS_DEFAULT_GAIN 0x70
#define ESS_NFORMATS 8
extern const struct audio_format ess_formats[ESS_NFORMATS];

// One DMA direction: Audio 1 (record, or play on the single-channel chips)
// or Audio 2 (play on the 1888 class).
struct ess_audio_channel {
    int drq;
    bus_size_t maxsize;
    int irq;  // -1: polled
    int ist;
    void* ih;
    unsigned long nintr;
    void (*intr)(void*);
    void* arg;
    int active;
    int polled;
    // Polling: the DMA residual at the last look, the ring and block
    // sizes, and the bytes moved that have not made a whole block yet.
    bus_size_t dmacount;
    bus_size_t buffersize;
    bus_size_t dmaresid;
    int blksize;
};

struct ess_state {
    device_t sc_dev;
    isa_chipset_tag_t sc_ic;
    bus_space_tag_t sc_iot;
    bus_space_handle_t sc_ioh;
    callout_t sc_poll1_ch;
    callout_t sc_poll2_ch;
    kmutex_t sc_lock;
    kmutex_t sc_intr_lock;
    int sc_iobase;
    struct ess_audio_channel sc_audio1;
    struct ess_audio_channel sc_audio2;
    int ndevs;
    uint8_t gain[ESS_MAX_NDEVS][2];
    int in_mask;  // record set of the 1888 class (1 << device)
    int in_port;  // record source of the others (mixer 0x1c)
    int spatializer;
    int spkr_state;
    int sc_model;
    uint16_t sc_version;
    struct audio_device_name sc_audev;
};

extern const struct audio_hw_if ess_1788_hw_if;
extern const struct audio_hw_if ess_1888_hw_if;

// DSP, extended and mixer registers.
int ess_wdsp(struct ess_state* sc, uint8_t v);
int ess_rdsp(struct ess_state* sc);
int ess_write_x_reg(struct ess_state* sc, uint8_t reg, uint8_t val);
int ess_read_x_reg(struct ess_state* sc, uint8_t reg);
void ess_write_mix_reg(struct ess_state* sc, uint8_t reg, uint8_t val);
uint8_t ess_read_mix_reg(struct ess_state* sc, uint8_t reg);
void ess_read_multi_mix_reg(struct ess_state* sc, uint8_t reg, uint8_t* datap, int count);
int ess_reset(struct ess_state* sc);
int ess_identify(struct ess_state* sc);
int ess_srtotc(const struct ess_state* sc, unsigned rate);
int ess_srtofc(unsigned rate);

// Probe and attach.  essmatch: 1 usable, 0 not.
int essmatch(struct ess_state* sc);
void essattach(struct ess_state* sc);
int ess_audio1_intr(void* arg);
int ess_audio2_intr(void* arg);
void ess_audio1_poll(void* arg);
void ess_audio2_poll(void* arg);

// The audio entries.
int ess_open(void* addr, int flags);
void ess_close(void* addr);
int ess_drain(void* addr);
int ess_query_encoding(void* addr, struct audio_encoding_desc* fp);
int ess_set_params(void* addr, int setmode, int usemode, struct audio_format_params* play,
                   struct audio_format_params* rec, stream_filter_list_t* pfil, stream_filter_list_t* rfil);
int ess_round_blocksize(void* addr, int blk, int mode, const struct audio_format_params* param);
int ess_audio1_halt(void* addr);
int ess_audio2_halt(void* addr);
int ess_speaker_ctl(void* addr, int newstate);
int ess_getdev(void* addr, struct audio_device_name* retp);
int ess_set_port(void* addr, struct mixer_control* cp);
int ess_get_port(void* addr, struct mixer_control* cp);
int ess_query_devinfo(void* addr, struct mixer_device_info* dip);
void* ess_malloc(void* addr, int direction, size_t size);
void ess_free(void* addr, void* ptr, size_t size);
size_t ess_round_buffersize(void* addr, int direction, size_t size);
intptr_t ess_mappage(void* addr, void* mem, int64_t off, int prot);
int ess_1788_get_props(void* addr);
int ess_1888_get_props(void* addr);
int ess_audio1_trigger_output(void* addr, void* start, void* end, int blksize, void (*intr)(void*), void* arg,
                              const struct audio_format_params* param);
int ess_audio1_trigger_input(void* addr, void* start, void* end, int blksize, void (*intr)(void*), void* arg,
                             const struct audio_format_params* param);
int ess_audio2_trigger_output(void* addr, void* start, void* end, int blksize, void (*intr)(void*), void* arg,
                              const struct audio_format_params* param);
void ess_get_locks(void* addr, struct kmutex** intr, struct kmutex** thread);

extern struct cfattach ess_isapnp_ca;
int ess_isapnp_match(device_t parent, struct cfdata* match, void* aux);
void ess_isapnp_attach(device_t parent, device_t self, void* aux);
