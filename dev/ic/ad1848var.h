// The AD1848 codec family (AD1848, CS4248, CS4231/A, CS4232/C, CS4236
// family, AD1845): the codec record bus front ends begin with, its mixer
// channels, and the audio entries shared by the front ends.
#pragma once

#include <stdint.h>

#include "dev/audio_if.h"
#include "dev/auconv.h"
#include "sys/bus.h"
#include "sys/device.h"
#include "sys/mutex.h"

// Audio interrupts come in at the VM level on this machine.
#define AD1848_IPL SPL_VM

// Mixer channels.
#define AD1848_AUX2_CHANNEL 0
#define AD1848_AUX1_CHANNEL 1
#define AD1848_DAC_CHANNEL 2
#define AD1848_LINE_CHANNEL 3
#define AD1848_MONO_CHANNEL 4
#define AD1848_OUT_CHANNEL 5  // the mono output
#define AD1848_MONITOR_CHANNEL 6
#define AD1848_NUM_CHANNELS 7

// Mute flags of a channel.
#define MUTE_LEFT 1
#define MUTE_RIGHT 2
#define MUTE_ALL (MUTE_LEFT | MUTE_RIGHT)
#define MUTE_MONO MUTE_ALL

// Why the DAC is forced mute (ad1848_mute_wave_output).
#define WAVE_MUTE0 0  // clears every reason and acts on WAVE_MUTE2
#define WAVE_MUTE1 1  // commit in progress
#define WAVE_UNMUTE1 2  // recording with the monitor on keeps it audible
#define WAVE_MUTE2 4  // output not running
#define WAVE_UNMUTE_ALL (WAVE_UNMUTE1)

struct ad1848_volume {
    uint8_t left;
    uint8_t right;
};

// One mixer channel's registers: left, right (0: none), the attenuation
// bits and the bits a gain write keeps.
struct mixer_channel_info {
    uint8_t left_reg;
    uint8_t right_reg;
    uint8_t atten_mask;
    uint8_t keep_mask;
};
extern const struct mixer_channel_info mixer_channel_info[AD1848_NUM_CHANNELS];

// The codec.  sc_intr_lock (at AD1848_IPL) guards the registers against
// the interrupt handler and the commit sequence; the audio layer holds
// sc_lock around every other entry.
struct ad1848_state {
    device_t sc_dev;
    kmutex_t sc_intr_lock;
    kmutex_t sc_lock;
    bus_space_tag_t sc_iot;
    bus_space_handle_t sc_ioh;
    // Port access (port 0-3); the ISA front end installs ad1848_isa_read
    // and ad1848_isa_write.
    int (*sc_readreg)(struct ad1848_state*, int port);
    void (*sc_writereg)(struct ad1848_state*, int port, int value);

    const char* chip_name;
    int mode;  // 1 AD1848-compatible, 2 CS4231 mode 2, 3 CS4236 mode 3
    int is_ad1845;
    int MCE_bit;  // the index port's MCE bit, sent with every access
    int mic_gain_on;

    struct ad1848_volume gains[AD1848_NUM_CHANNELS];
    struct ad1848_volume rec_gain;
    int rec_port;
    uint8_t mute[AD1848_NUM_CHANNELS];
    uint8_t wave_mute_status;  // WAVE_* reasons

    uint8_t speed_bits;   // register 8 clock select
    uint8_t format_bits;  // register 8 bits 5-7
    uint8_t channels;
    uint8_t precision;
    uint8_t need_commit;
    int open_mode;
};

// Record ports (ad1848_set_rec_port).
#define MIC_IN_PORT 0
#define LINE_IN_PORT 1
#define AUX1_IN_PORT 2
#define DAC_IN_PORT 3

extern const int ad1848_init_values[32];

// Register access.  ad1848_read/ad1848_write take the register number.
int ad1848_read(struct ad1848_state* sc, int reg);
void ad1848_write(struct ad1848_state* sc, int reg, int value);
int ad1848_xread(struct ad1848_state* sc, int xreg);
void ad1848_xwrite(struct ad1848_state* sc, int xreg, int value);
inline int ad1848_rd(struct ad1848_state* sc, int port) { return sc->sc_readreg(sc, port); }
inline void ad1848_wr(struct ad1848_state* sc, int port, int v) { sc->sc_writereg(sc, port, v); }

// Waits (up to 100000 polls) while the index port shows INIT.
void ad1848_wait(struct ad1848_state* sc);

void ad1848_attach(struct ad1848_state* sc);
void ad1848_reset(struct ad1848_state* sc);
void ad1848_init_locks(struct ad1848_state* sc, int ipl);
void ad1848_destroy_locks(struct ad1848_state* sc);

// The rate the codec runs at for `rate`, with its clock bits.
int ad1848_set_speed(struct ad1848_state* sc, unsigned* rate);
struct ad1848_speed {
    unsigned speed;
    uint8_t bits;
};
extern const struct ad1848_speed speed_table[15];

void ad1848_mute_wave_output(struct ad1848_state* sc, int reason, int on);
void ad1848_mute_channel(struct ad1848_state* sc, int device, int mute);
int ad1848_set_channel_gain(struct ad1848_state* sc, int device, const struct ad1848_volume* gp);
int ad1848_get_device_gain(struct ad1848_state* sc, int device, struct ad1848_volume* gp);
int ad1848_set_rec_gain(struct ad1848_state* sc, const struct ad1848_volume* gp);
int ad1848_get_rec_gain(struct ad1848_state* sc, struct ad1848_volume* gp);
int ad1848_set_mic_gain(struct ad1848_state* sc, const struct ad1848_volume* gp);
int ad1848_set_rec_port(struct ad1848_state* sc, int port);
int ad1848_get_rec_port(struct ad1848_state* sc);

// A front end's mixer ports: the table maps a port to one of these kinds
// and a channel.
enum ad1848_mixer_kind {
    AD1848_KIND_LVL,
    AD1848_KIND_MUTE,
    AD1848_KIND_RECORDGAIN,
    AD1848_KIND_MICGAIN,
    AD1848_KIND_RECORDSOURCE,
};
struct ad1848_devmap {
    int id;
    enum ad1848_mixer_kind kind;
    int dev;
};
int ad1848_mixer_set_port(struct ad1848_state* sc, const struct ad1848_devmap* map, int cnt, struct mixer_control* cp);
int ad1848_mixer_get_port(struct ad1848_state* sc, const struct ad1848_devmap* map, int cnt, struct mixer_control* cp);

// Audio entries shared by the front ends (hdl: the codec record).
int ad1848_query_encoding(void* hdl, struct audio_encoding_desc* fp);
int ad1848_set_params(void* hdl, int setmode, int usemode, struct audio_format_params* p, struct audio_format_params* r,
                      stream_filter_list_t* pfil, stream_filter_list_t* rfil);
int ad1848_round_blocksize(void* hdl, int blk, int mode, const struct audio_format_params* param);
int ad1848_commit_settings(void* hdl);
void ad1848_get_locks(void* hdl, struct kmutex** intr, struct kmutex** thread);
