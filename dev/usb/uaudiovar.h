// The USB audio driver's records: the device record, its play and record
// channels, the usable streaming settings and the mixer controls, with the
// entry points shared between the descriptor/mixer half (uaudio.cpp) and
// the streaming half (uaudio_stream.cpp).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "dev/audio_if.h"
#include "dev/usb/usb.h"
#include "dev/usb/usbdi.h"
#include "sys/mutex.h"

struct uaudio_softc;

#define UAUDIO_NCHANBUFS 6    // transfer buffers per channel
#define UAUDIO_NFRAMES 10     // USB frames per transfer
#define UAUDIO_NQUEUED 5      // transfers queued when a channel starts
#define UAUDIO_FRAMES_PER_SECOND 1000
#define UAUDIO_MAX_CHAN 8     // channels a mixer control holds
#define UAUDIO_NTERMINALS 256

// Format flags.
#define UA_FMT_HAS_8 0x01
#define UA_FMT_HAS_16 0x02
#define UA_FMT_HAS_8U 0x04
#define UA_FMT_HAS_ALAW 0x08
#define UA_FMT_HAS_MULAW 0x10
#define UA_FMT_NOFRAC 0x20
#define UA_FMT_HAS_24 0x40

// One usable streaming setting.
struct as_info {
    uint8_t alt;
    uint8_t encoding;
    uint8_t attributes;  // the class-specific endpoint's bmAttributes
    usbd_interface_handle ifaceh;
    const usb_interface_descriptor_t* idesc;
    const usb_endpoint_descriptor_t* edesc;
    const usb_endpoint_descriptor_t* edesc1;  // sync endpoint: always null
    const uint8_t* asf1desc;                  // the Type I format descriptor
    struct audio_format* aformat;
    int sc_busy;
};

struct chanbuf {
    struct chan* chan;
    usbd_xfer_handle xfer;
    uint8_t* buffer;
    uint16_t sizes[UAUDIO_NFRAMES];
    uint16_t offsets[UAUDIO_NFRAMES];
    uint16_t size;
};

struct chan {
    void (*intr)(void*);  // the audio layer's block callback
    void* arg;
    usbd_pipe_handle pipe;
    usbd_pipe_handle sync_pipe;
    unsigned sample_size;  // bytes per sample frame
    unsigned sample_rate;
    unsigned bytes_per_frame;
    unsigned fraction;  // rate mod 1000
    unsigned residue;
    uint8_t* start;
    uint8_t* end;
    uint8_t* cur;
    int blksize;
    int transferred;
    int altidx;  // -1: none
    int curchanbuf;
    struct chanbuf chanbufs[UAUDIO_NCHANBUFS];
    struct uaudio_softc* sc;
};

// Mixer control types and classes.
#define MIX_ON_OFF 1
#define MIX_SIGNED_16 2
#define MIX_UNSIGNED_16 3
#define MIX_SIGNED_8 4
#define MIX_SELECTOR 5
#define MIX_SIZE(n) ((n) == MIX_SIGNED_16 || (n) == MIX_UNSIGNED_16 ? 2 : 1)
#define MIX_UNSIGNED(n) ((n) == MIX_UNSIGNED_16)

#define UAC_OUTPUT 0
#define UAC_INPUT 1
#define UAC_EQUAL 2
#define UAC_RECORD 3
#define UAC_NCLASSES 4

#define MAKE(h, l) (((h) << 8) | (l))

struct mixerctl {
    uint16_t wValue[UAUDIO_MAX_CHAN];  // (control << 8) | channel, 0xFFFF: none
    uint16_t wIndex;                   // unit id << 8 | audio-control interface
    uint8_t nchan;
    uint8_t type;
    int minval, maxval;  // maxval is one above the device's maximum
    unsigned delta;      // step on the 0..255 scale
    unsigned mul;        // maxval - minval, never 0
    uint8_t class_;
    char ctlname[MAX_AUDIO_DEV_LEN];
    const char* ctlunit;
};

// A channel cluster: count, configuration, name index.
struct usb_audio_cluster {
    uint8_t bNrChannels;
    uint16_t wChannelConfig;
    uint8_t iChannelNames;
};

// A terminal list: count, then that many 16-bit terminal types.
struct terminal_list {
    int size;
    uint16_t terminals[1];
};
#define TERMINAL_LIST_SIZE(n) (sizeof(struct terminal_list) + sizeof(uint16_t) * ((n) - 1))

// One entry of the 256-entry working table, indexed by unit/terminal id.
struct io_terminal {
    const uint8_t* d;  // the unit or terminal descriptor (byte 2 its subtype)
    int inputs_size;
    struct terminal_list** inputs;
    struct terminal_list* output;
    int direct;
};

struct uaudio_softc {
    device_t sc_dev;
    kmutex_t sc_lock;       // thread lock: adaptive
    kmutex_t sc_intr_lock;  // interrupt lock: spin, level 6
    usbd_device_handle sc_udev;
    int sc_ac_iface;
    usbd_interface_handle sc_ac_ifaceh;
    struct chan sc_playchan;
    struct chan sc_recchan;
    int sc_nullalt;        // -1: no zero-bandwidth setting
    int sc_audio_rev;      // the header's bcdADC
    struct as_info* sc_alts;
    int sc_nalts;
    int sc_altflags;       // UA_FMT_*
    int sc_mode;           // AUMODE_PLAY | AUMODE_RECORD
    struct mixerctl* sc_ctls;
    int sc_nctls;
    device_t sc_audiodev;
    struct audio_format* sc_formats;
    int sc_nformats;
    struct audio_encoding_table* sc_encodings;
    uint32_t sc_channel_config;
    bool sc_dying;
    struct audio_device_name sc_adev;
};

extern const struct audio_hw_if uaudio_hw_if;

// Descriptor and mixer half (uaudio.cpp).
usbd_status uaudio_identify_ac(struct uaudio_softc* sc, const usb_config_descriptor_t* cdesc);
usbd_status uaudio_identify_as(struct uaudio_softc* sc, const usb_config_descriptor_t* cdesc);
// 0, a USB status (INVAL without settings, NOMEM), or ENOMEM when the
// encoding set cannot be built.
int uaudio_build_formats(struct uaudio_softc* sc);
int uaudio_open(void* addr, int flags);
void uaudio_close(void* addr);
int uaudio_query_encoding(void* addr, audio_encoding_desc* e);
int uaudio_getdev(void* addr, struct audio_device_name* ret);
int uaudio_mixer_set_port(void* addr, mixer_control* cp);
int uaudio_mixer_get_port(void* addr, mixer_control* cp);
int uaudio_query_devinfo(void* addr, mixer_device_info* mi);
int uaudio_get_props(void* addr);
void uaudio_get_locks(void* addr, kmutex_t** intr, kmutex_t** thread);

// Streaming half (uaudio_stream.cpp).
int uaudio_drain(void* addr);
int uaudio_set_params(void* addr, int setmode, int usemode, audio_format_params* play, audio_format_params* rec,
                      stream_filter_list_t* pfil, stream_filter_list_t* rfil);
int uaudio_round_blocksize(void* addr, int blk, int mode, const audio_format_params* param);
int uaudio_halt_out_dma(void* addr);
int uaudio_halt_in_dma(void* addr);
int uaudio_trigger_output(void* addr, void* start, void* end, int blksize, void (*intr)(void*), void* arg,
                          const audio_format_params* param);
int uaudio_trigger_input(void* addr, void* start, void* end, int blksize, void (*intr)(void*), void* arg,
                         const audio_format_params* param);
