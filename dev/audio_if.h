// What an audio hardware driver hands the audio layer: its table of
// entries, the parameter, encoding, format and mixer records those entries
// take, and the encoding and conversion helpers drivers call.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "sys/device.h"

struct kmutex;
struct lwp;
struct audio_softc;
struct stream_filter;

// Encodings.
#define AUDIO_ENCODING_NONE 0
#define AUDIO_ENCODING_ULAW 1
#define AUDIO_ENCODING_ALAW 2
#define AUDIO_ENCODING_SLINEAR_LE 6
#define AUDIO_ENCODING_ULINEAR_LE 8
#define AUDIO_ENCODINGFLAG_EMULATED 1

// Directions (set mode, use mode, format mode).
#define AUMODE_PLAY 0x01
#define AUMODE_RECORD 0x02

// Properties (get_props).
#define AUDIO_PROP_FULLDUPLEX 0x01
#define AUDIO_PROP_MMAP 0x02
#define AUDIO_PROP_INDEPENDENT 0x04

#define MAX_AUDIO_DEV_LEN 16
#define AUDIO_MIN_GAIN 0
#define AUDIO_MAX_GAIN 255

struct audio_params {
    unsigned sample_rate;
    unsigned encoding;
    unsigned precision;  // bits per sample in memory
    unsigned validbits;  // bits that carry the sample
    unsigned channels;
};
typedef struct audio_params audio_params_t;

struct audio_encoding {
    int index;
    char name[MAX_AUDIO_DEV_LEN];
    int encoding;
    int precision;
    int flags;
};
typedef struct audio_encoding audio_encoding_t;

// The device description getdev returns (48 bytes).
struct audio_device {
    char name[MAX_AUDIO_DEV_LEN];
    char version[MAX_AUDIO_DEV_LEN];
    char config[MAX_AUDIO_DEV_LEN];
};
static_assert(sizeof(struct audio_device) == 48);

// One format the hardware takes as it is.
#define AUFMT_MAX_FREQUENCIES 16
#define AUFMT_BUSY 0x80000000u  // in mode: a channel is set to this format
struct audio_format {
    void* driver_data;
    uint32_t mode;  // AUMODE_PLAY or AUMODE_RECORD, with AUFMT_BUSY
    unsigned encoding;
    unsigned validbits;
    unsigned precision;
    unsigned channels;
    unsigned channel_mask;
    unsigned frequency_type;  // 0: frequency[0]..frequency[1] continuous
    unsigned frequency[AUFMT_MAX_FREQUENCIES];
};

// The encodings a format list can offer (built by auconv_create_encodings).
struct audio_encoding_set;

// A conversion stage and the list set_params fills; append adds a stage
// with the hardware parameters it converts to.
typedef struct stream_filter* (*stream_filter_factory_t)(struct audio_softc*, const audio_params_t*,
                                                        const audio_params_t*);
#define AUDIO_MAX_FILTERS 8
struct stream_filter_list {
    void (*append)(struct stream_filter_list*, stream_filter_factory_t, const audio_params_t*);
    int req_size;  // stages held
    struct {
        stream_filter_factory_t factory;
        audio_params_t param;
    } filters[AUDIO_MAX_FILTERS];
};
typedef struct stream_filter_list stream_filter_list_t;

// Mixer records.
#define AUDIO_MIXER_CLASS 0
#define AUDIO_MIXER_ENUM 1
#define AUDIO_MIXER_SET 2
#define AUDIO_MIXER_VALUE 3
#define AUDIO_MIXER_LAST (-1)
#define AUDIO_MIXER_MAX_MEMBERS 32
#define AUDIO_MIXER_MAX_CHANNELS 8

struct audio_mixer_name {
    char name[MAX_AUDIO_DEV_LEN];
    int msg_id;
};

struct mixer_level {
    int num_channels;
    uint8_t level[AUDIO_MIXER_MAX_CHANNELS];
};

struct mixer_ctrl {
    int dev;
    int type;
    union {
        int ord;   // enumeration
        int mask;  // set
        struct mixer_level value;
    } un;
};
typedef struct mixer_ctrl mixer_ctrl_t;

struct mixer_devinfo {
    int index;
    struct audio_mixer_name label;
    int type;
    int mixer_class;
    int next, prev;
    union {
        struct {
            int num_mem;
            struct {
                struct audio_mixer_name label;
                int ord;
            } member[AUDIO_MIXER_MAX_MEMBERS];
        } e;
        struct {
            int num_mem;
            struct {
                struct audio_mixer_name label;
                int mask;
            } member[AUDIO_MIXER_MAX_MEMBERS];
        } s;
        struct {
            struct audio_mixer_name units;
            int num_channels;
            int delta;
        } v;
    } un;
};
typedef struct mixer_devinfo mixer_devinfo_t;

// The audio layer's 28 entries, in order; a null entry takes the layer's
// default or means the feature is absent.
struct audio_hw_if {
    int (*open)(void*, int);                                  // 1
    void (*close)(void*);                                     // 2
    int (*drain)(void*);                                      // 3
    int (*query_encoding)(void*, audio_encoding_t*);          // 4
    int (*set_params)(void*, int, int, audio_params_t*, audio_params_t*, stream_filter_list_t*,
                      stream_filter_list_t*);                 // 5
    int (*round_blocksize)(void*, int, int, const audio_params_t*);  // 6
    int (*commit_settings)(void*);                            // 7
    int (*init_output)(void*, void*, int);                    // 8
    int (*init_input)(void*, void*, int);                     // 9
    int (*start_output)(void*, void*, int, void (*)(void*), void*);  // 10
    int (*start_input)(void*, void*, int, void (*)(void*), void*);   // 11
    int (*halt_output)(void*);                                // 12
    int (*halt_input)(void*);                                 // 13
    int (*speaker_ctl)(void*, int);                           // 14
    int (*getdev)(void*, struct audio_device*);               // 15
    int (*setfd)(void*, int);                                 // 16
    int (*set_port)(void*, mixer_ctrl_t*);                    // 17
    int (*get_port)(void*, mixer_ctrl_t*);                    // 18
    int (*query_devinfo)(void*, mixer_devinfo_t*);            // 19
    void* (*allocm)(void*, int, size_t);                      // 20
    void (*freem)(void*, void*, size_t);                      // 21
    size_t (*round_buffersize)(void*, int, size_t);           // 22
    intptr_t (*mappage)(void*, void*, intptr_t, int);         // 23
    int (*get_props)(void*);                                  // 24
    int (*trigger_output)(void*, void*, void*, int, void (*)(void*), void*, const audio_params_t*);  // 25
    int (*trigger_input)(void*, void*, void*, int, void (*)(void*), void*, const audio_params_t*);   // 26
    int (*dev_ioctl)(void*, unsigned long, void*, int, struct lwp*);                                 // 27
    void (*get_locks)(void*, struct kmutex** intr, struct kmutex** thread);                          // 28
};

// Attaches an audio device on a driver's record; the child, or null.
device_t audio_attach_mi(const struct audio_hw_if* hw, void* hdl, device_t parent);

int auconv_create_encodings(const struct audio_format* formats, int nformats, struct audio_encoding_set** out);
int auconv_delete_encodings(struct audio_encoding_set* set);
int auconv_query_encoding(const struct audio_encoding_set* set, audio_encoding_t* e);
// The index of the format that takes `param` (exactly, or through one
// stage appended to `list`); -1 when none does.
int auconv_set_converter(const struct audio_format* formats, int nformats, int mode, const audio_params_t* param,
                         int rateconv, stream_filter_list_t* list);
