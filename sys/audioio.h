// The records the audio device exchanges with user space and the request
// words that carry them.  Every layout here is fixed: the same bytes on
// the 32-bit board and on a 64-bit host.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "sys/fcntl.h"
#include "sys/file.h"

#define MAX_AUDIO_DEV_LEN 16
#define AUDIO_MIN_GAIN 0
#define AUDIO_MAX_GAIN 255
#define AUDIO_MID_BALANCE 32
#define AUDIO_LEFT_BALANCE 0
#define AUDIO_RIGHT_BALANCE 64

// A set request leaves a field alone when it holds all ones: fill the
// record with 0xff bytes before setting fields.
#define AUDIO_UNSPEC32 0xffffffffu
#define AUDIO_UNSPEC8 0xffu

// One direction of the settings record (56 bytes).
struct audio_dir_info {
    uint32_t sample_rate;   // 0
    uint32_t channels;      // 4
    uint32_t precision;     // 8
    uint32_t encoding;      // 12
    uint32_t gain;          // 16: 0..255
    uint32_t port;          // 20: one bit per port
    uint32_t seek;          // 24: bytes waiting in the user stream
    uint32_t avail_ports;   // 28
    uint32_t buffer_size;   // 32: of the user stream
    uint32_t spare0;        // 36
    uint32_t samples;       // 40: bytes moved, minus drops
    uint32_t eof;           // 44: zero-length writes (play only)
    uint8_t pause;          // 48
    uint8_t error;          // 49: drops happened
    uint8_t waiting;        // 50: always 0
    uint8_t balance;        // 51: 0 left .. 32 centre .. 64 right
    uint8_t spare1[2];      // 52
    uint8_t open;           // 54
    uint8_t active;         // 55: transfers running
};
static_assert(sizeof(struct audio_dir_info) == 56);
static_assert(offsetof(audio_dir_info, gain) == 16 && offsetof(audio_dir_info, samples) == 40 &&
              offsetof(audio_dir_info, pause) == 48 && offsetof(audio_dir_info, balance) == 51 &&
              offsetof(audio_dir_info, open) == 54 && offsetof(audio_dir_info, active) == 55);

// The settings record (136 bytes).
struct audio_settings {
    struct audio_dir_info play;    // 0
    struct audio_dir_info record;  // 56
    uint32_t monitor_gain;         // 112
    uint32_t blocksize;            // 116: bytes; 0 on set restores the computed size
    uint32_t hiwat;                // 120: in play blocks
    uint32_t lowat;                // 124: in play blocks
    uint32_t spare;                // 128
    uint32_t mode;                 // 132: AUMODE_* bits
};
static_assert(sizeof(struct audio_settings) == 136);
static_assert(offsetof(audio_settings, record) == 56 && offsetof(audio_settings, monitor_gain) == 112 &&
              offsetof(audio_settings, blocksize) == 116 && offsetof(audio_settings, hiwat) == 120 &&
              offsetof(audio_settings, lowat) == 124 && offsetof(audio_settings, mode) == 132);

// Directions and the play-all mode bit (settings mode, set and use modes).
#define AUMODE_PLAY 0x01
#define AUMODE_RECORD 0x02
#define AUMODE_PLAY_ALL 0x04

// A position query's answer (12 bytes).
struct audio_position {
    uint32_t bytes;   // transferred
    uint32_t blocks;  // since the previous query
    uint32_t offset;  // of the current block in the buffer
};
static_assert(sizeof(struct audio_position) == 12);

// One answer of the encoding query (32 bytes).
#define AUDIO_ENCODINGFLAG_EMULATED 1
struct audio_encoding_desc {
    int32_t index;
    char name[MAX_AUDIO_DEV_LEN];
    int32_t encoding;
    int32_t precision;
    int32_t flags;
};
static_assert(sizeof(struct audio_encoding_desc) == 32 && offsetof(audio_encoding_desc, encoding) == 20);

// The device name the driver reports (48 bytes).
struct audio_device_name {
    char name[MAX_AUDIO_DEV_LEN];
    char version[MAX_AUDIO_DEV_LEN];
    char config[MAX_AUDIO_DEV_LEN];
};
static_assert(sizeof(struct audio_device_name) == 48);

// ---- Mixer records.
#define AUDIO_MIXER_CLASS 0
#define AUDIO_MIXER_ENUM 1
#define AUDIO_MIXER_SET 2
#define AUDIO_MIXER_VALUE 3
#define AUDIO_MIXER_LAST (-1)
#define AUDIO_MIXER_MAX_MEMBERS 32
#define AUDIO_MIXER_MAX_CHANNELS 8
#define AUDIO_MIXER_LEVEL_MONO 0
#define AUDIO_MIXER_LEVEL_LEFT 0
#define AUDIO_MIXER_LEVEL_RIGHT 1

struct audio_mixer_name {
    char name[MAX_AUDIO_DEV_LEN];
    int32_t msg_id;
};
static_assert(sizeof(struct audio_mixer_name) == 20);

struct mixer_level {
    int32_t num_channels;
    uint8_t level[AUDIO_MIXER_MAX_CHANNELS];  // 0 left or mono, 1 right
};

// One control's value (20 bytes).
struct mixer_control {
    int32_t dev;
    int32_t type;
    union {
        int32_t ord;   // enumeration
        int32_t mask;  // set
        struct mixer_level value;
    } un;
};
static_assert(sizeof(struct mixer_control) == 20 && offsetof(mixer_control, un) == 8);

// One control's description (812 bytes).
struct mixer_device_info {
    int32_t index;
    struct audio_mixer_name label;
    int32_t type;
    int32_t mixer_class;
    int32_t next, prev;
    union {
        struct {
            int32_t num_mem;
            struct {
                struct audio_mixer_name label;
                int32_t ord;
            } member[AUDIO_MIXER_MAX_MEMBERS];
        } e;
        struct {
            int32_t num_mem;
            struct {
                struct audio_mixer_name label;
                int32_t mask;
            } member[AUDIO_MIXER_MAX_MEMBERS];
        } s;
        struct {
            struct audio_mixer_name units;
            int32_t num_channels;
            int32_t delta;  // value step
        } v;
    } un;
};
static_assert(sizeof(struct mixer_device_info) == 812);
static_assert(offsetof(mixer_device_info, type) == 24 && offsetof(mixer_device_info, mixer_class) == 28 &&
              offsetof(mixer_device_info, next) == 32 && offsetof(mixer_device_info, un) == 40 &&
              offsetof(mixer_device_info, un.v.num_channels) == 60 && offsetof(mixer_device_info, un.v.delta) == 64);

// ---- Requests of the audio and control minors (group 'A').
#define AUDIO_REQ_GET_SETTINGS _IOR('A', 21, struct audio_settings)
#define AUDIO_REQ_SET_SETTINGS _IOWR('A', 22, struct audio_settings)
#define AUDIO_REQ_DRAIN _IO('A', 23)
#define AUDIO_REQ_FLUSH _IO('A', 24)
#define AUDIO_REQ_PLAY_WAITING _IOR('A', 25, int32_t)  // bytes in the play user stream
#define AUDIO_REQ_REC_DROPS _IOR('A', 26, int32_t)
#define AUDIO_REQ_DEVICE_NAME _IOR('A', 27, struct audio_device_name)
#define AUDIO_REQ_ENCODING _IOWR('A', 28, struct audio_encoding_desc)
#define AUDIO_REQ_GET_DUPLEX _IOR('A', 29, int32_t)
#define AUDIO_REQ_SET_DUPLEX _IOWR('A', 30, int32_t)
#define AUDIO_REQ_PLAY_DROPS _IOR('A', 31, int32_t)
#define AUDIO_REQ_REC_POSITION _IOR('A', 32, struct audio_position)
#define AUDIO_REQ_PLAY_POSITION _IOR('A', 33, struct audio_position)
#define AUDIO_REQ_PROPS _IOR('A', 34, int32_t)
#define AUDIO_REQ_GET_BUFFERS _IOR('A', 35, struct audio_settings)  // settings without the mixer part

// ---- Requests of the mixer (group 'M'; the audio minors take them too).
#define MIXER_REQ_READ _IOWR('M', 0, struct mixer_control)
#define MIXER_REQ_WRITE _IOWR('M', 1, struct mixer_control)
#define MIXER_REQ_DEVINFO _IOWR('M', 2, struct mixer_device_info)

static_assert(AUDIO_REQ_GET_SETTINGS == 0x40884115 && AUDIO_REQ_SET_SETTINGS == 0xc0884116 &&
              AUDIO_REQ_DRAIN == 0x20004117 && AUDIO_REQ_FLUSH == 0x20004118 &&
              AUDIO_REQ_PLAY_WAITING == 0x40044119 && AUDIO_REQ_REC_DROPS == 0x4004411a &&
              AUDIO_REQ_DEVICE_NAME == 0x4030411b && AUDIO_REQ_ENCODING == 0xc020411c &&
              AUDIO_REQ_GET_DUPLEX == 0x4004411d && AUDIO_REQ_SET_DUPLEX == 0xc004411e &&
              AUDIO_REQ_PLAY_DROPS == 0x4004411f && AUDIO_REQ_REC_POSITION == 0x400c4120 &&
              AUDIO_REQ_PLAY_POSITION == 0x400c4121 && AUDIO_REQ_PROPS == 0x40044122 &&
              AUDIO_REQ_GET_BUFFERS == 0x40884123,
              "audio request words");
static_assert(MIXER_REQ_READ == 0xc0144d00 && MIXER_REQ_WRITE == 0xc0144d01 && MIXER_REQ_DEVINFO == 0xc32c4d02,
              "mixer request words");
static_assert(FIONBIO == 0x8004667e && FIOASYNC == 0x8004667d && FIONREAD == 0x4004667f);
