// What an audio hardware driver hands the audio layer: its table of
// entries, the parameter and format records those entries take, the
// conversion stream and filter objects, and the encoding and conversion
// helpers drivers call.
//
// Lock rules of the entries (the audio layer's side): open, close, drain,
// halt_output and halt_input run with the interrupt-level lock held;
// set_params and round_buffersize with the thread-level lock held;
// mappage with the thread-level lock released; get_locks once at attach.
// The completion callbacks (audio_pint, audio_rint) are called by the
// driver from its interrupt handler with the interrupt-level lock held,
// once per finished block.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "sys/audioio.h"
#include "sys/device.h"

struct kmutex;
struct lwp;
struct audio_softc;

// Encodings: the numbers every user record carries.
#define AUDIO_ENCODING_NONE 0
#define AUDIO_ENCODING_ULAW 1
#define AUDIO_ENCODING_ALAW 2
#define AUDIO_ENCODING_LEGACY_LINEAR 3  // rewritten on input to 8 at precision 8, else 6
#define AUDIO_ENCODING_LEGACY_U8 4      // rewritten on input to 8
#define AUDIO_ENCODING_ADPCM 5
#define AUDIO_ENCODING_SLINEAR_LE 6
#define AUDIO_ENCODING_SLINEAR_BE 7
#define AUDIO_ENCODING_ULINEAR_LE 8
#define AUDIO_ENCODING_ULINEAR_BE 9
#define AUDIO_ENCODING_SLINEAR 10  // host order: little-endian on this board
#define AUDIO_ENCODING_ULINEAR 11
#define AUDIO_ENCODING_MPEG_L1_STREAM 12
#define AUDIO_ENCODING_MPEG_L1_PACKETS 13
#define AUDIO_ENCODING_MPEG_L1_SYSTEM 14
#define AUDIO_ENCODING_MPEG_L2_STREAM 15
#define AUDIO_ENCODING_MPEG_L2_PACKETS 16
#define AUDIO_ENCODING_MPEG_L2_SYSTEM 17
#define AUDIO_ENCODING_AC3 18
#define AUDIO_NENCODINGS 19

// The names the encoding query returns, by number; "" for the numbers
// that have none.
extern const char* const encoding_names[AUDIO_NENCODINGS];

// Properties (get_props).  With neither PLAYBACK nor CAPTURE the device
// counts as able to do both.
#define AUDIO_PROP_FULLDUPLEX 0x01
#define AUDIO_PROP_MMAP 0x02
#define AUDIO_PROP_INDEPENDENT 0x04
#define AUDIO_PROP_PLAYBACK 0x10
#define AUDIO_PROP_CAPTURE 0x20

#define AUDIO_MAX_CHANNELS 12

// Stream parameters: five 32-bit words, in this order.
struct audio_format_params {
    unsigned sample_rate;
    unsigned encoding;
    unsigned precision;  // bits per sample as stored
    unsigned validbits;  // significant bits of the stored sample
    unsigned channels;   // 1..12
};
static_assert(sizeof(struct audio_format_params) == 20);

// One row of a driver's constant format table.  A negative mode (AUFMT_BUSY
// set) marks a row every search skips.
#define AUFMT_MAX_FREQUENCIES 16
#define AUFMT_BUSY int(0x80000000u)
struct audio_format {
    void* driver_data;
    int mode;  // AUMODE_PLAY and/or AUMODE_RECORD
    unsigned encoding;
    unsigned validbits;
    unsigned precision;
    unsigned channels;
    unsigned channel_mask;    // 3 for two channels, 4 for one; the layer does not read it
    unsigned frequency_type;  // 0: frequency[0]..frequency[1]; n: n listed rates
    unsigned frequency[AUFMT_MAX_FREQUENCIES];
};

// The encodings a format list can offer (built by auconv_create_encodings).
struct audio_encoding_table;

// ---- Conversion streams and filters.

// A byte ring.  Equal in and out pointers with used > 0 mean full.
struct audio_stream {
    size_t bufsize;  // bytes allocated
    uint8_t* start;
    uint8_t* end;    // one past the last usable byte
    uint8_t* inp;    // next byte to write
    uint8_t* outp;   // next byte to read
    int used;
    struct audio_format_params param;
    bool loop;
};

// Puts data into `dst` until it holds about `max_used` bytes.
struct stream_fetcher {
    int (*fetch_to)(struct audio_softc*, struct stream_fetcher*, struct audio_stream* dst, int max_used);
};

// A fetcher with a source: pulls from its predecessor into `src`, then
// converts from there.
struct stream_filter {
    struct stream_fetcher base;
    void (*dtor)(struct stream_filter*);
    void (*set_fetcher)(struct stream_filter*, struct stream_fetcher*);
    void (*set_inputbuffer)(struct stream_filter*, struct audio_stream*);
    struct stream_fetcher* prev;
    struct audio_stream* src;
};

typedef struct stream_filter* (*stream_filter_factory_t)(struct audio_softc*, const struct audio_format_params* from,
                                                        const struct audio_format_params* to);

// The list a driver's set_params fills.  Entry 0 is nearest the hardware;
// each entry's parameters are the format on its hardware side.
#define AUDIO_MAX_FILTERS 8
struct stream_filter_list {
    void (*append)(struct stream_filter_list*, stream_filter_factory_t, const struct audio_format_params*);
    void (*prepend)(struct stream_filter_list*, stream_filter_factory_t, const struct audio_format_params*);
    void (*set)(struct stream_filter_list*, int, stream_filter_factory_t, const struct audio_format_params*);
    int req_size;  // entries held
    struct {
        stream_filter_factory_t factory;
        struct audio_format_params param;
    } filters[AUDIO_MAX_FILTERS];
};
typedef struct stream_filter_list stream_filter_list_t;

// ---- The driver's table: 28 entries, in this order; a null entry is
// optional unless marked required.
struct audio_hw_if {
    int (*open)(void*, int flags);                                  // 0: flags 1 read, 2 write
    void (*close)(void*);                                           // 1
    int (*drain)(void*);                                            // 2
    int (*query_encoding)(void*, struct audio_encoding_desc*);      // 3 required
    int (*set_params)(void*, int setmode, int usemode, struct audio_format_params* play,
                      struct audio_format_params* rec, stream_filter_list_t* pfil,
                      stream_filter_list_t* rfil);                  // 4 required
    int (*round_blocksize)(void*, int, int, const struct audio_format_params*);  // 5
    int (*commit_settings)(void*);                                  // 6
    int (*init_output)(void*, void*, int);                          // 7
    int (*init_input)(void*, void*, int);                           // 8
    int (*start_output)(void*, void*, int, void (*)(void*), void*); // 9
    int (*start_input)(void*, void*, int, void (*)(void*), void*);  // 10
    int (*halt_output)(void*);                                      // 11 required
    int (*halt_input)(void*);                                       // 12 required
    int (*speaker_ctl)(void*, int);                                 // 13
    int (*getdev)(void*, struct audio_device_name*);                // 14 required
    int (*setfd)(void*, int);                                       // 15
    int (*set_port)(void*, struct mixer_control*);                  // 16 required
    int (*get_port)(void*, struct mixer_control*);                  // 17 required
    int (*query_devinfo)(void*, struct mixer_device_info*);         // 18 required
    void* (*alloc_buffer)(void*, int direction, size_t);            // 19
    void (*free_buffer)(void*, void*, size_t);                      // 20
    size_t (*round_buffersize)(void*, int direction, size_t);       // 21
    intptr_t (*mappage)(void*, void*, int64_t offset, int prot);    // 22: page cookie or -1
    int (*get_props)(void*);                                        // 23 required
    int (*trigger_output)(void*, void* start, void* end, int blksize, void (*)(void*), void*,
                          const struct audio_format_params*);       // 24
    int (*trigger_input)(void*, void* start, void* end, int blksize, void (*)(void*), void*,
                         const struct audio_format_params*);        // 25
    int (*dev_ioctl)(void*, unsigned long, void*, int, struct lwp*);  // 26
    void (*get_locks)(void*, struct kmutex** intr, struct kmutex** thread);  // 27 required
};

// ---- Children of an audio-capable driver.
#define AUDIODEV_TYPE_AUDIO 0
#define AUDIODEV_TYPE_MIDI 1
#define AUDIODEV_TYPE_OPL 2
#define AUDIODEV_TYPE_MPU 3

struct audio_attach_info {
    int type;
    const void* hwif;  // struct audio_hw_if or struct midi_hw_if, by type
    void* hdl;
};

// Attaches an audio device on a driver's record; the child, or null.
device_t audio_attach_mi(const struct audio_hw_if* hw, void* hdl, device_t parent);
int audioprobe(device_t parent, struct cfdata* match, void* aux);
int audioprint(void* aux, const char* pnp);
// The hardware driver's device under an audio device.
device_t audio_get_device(struct audio_softc* sc);

// ---- Conversion helpers for drivers.
int auconv_create_encodings(const struct audio_format* formats, int nformats, struct audio_encoding_table** out);
int auconv_delete_encodings(struct audio_encoding_table* set);
int auconv_query_encoding(const struct audio_encoding_table* set, struct audio_encoding_desc* e);
// The index of the format that takes `param` (exactly, or through stages
// appended to `list`); -1 when none does.
int auconv_set_converter(const struct audio_format* formats, int nformats, int mode,
                         const struct audio_format_params* param, int rateconv, stream_filter_list_t* list);
