// The audio device's user records and requests, as the board suite's
// programs (audio_play.c, audio_rec.c) use them; fixed layouts.
#ifndef AUDIO_DEV_H
#define AUDIO_DEV_H

#include "fs_user.h"
#include "sorvik_user.h"

int ioctl(int fd, unsigned long com, ...);

#define AUDIO_REQ_GET_SETTINGS 0x40884115ul
#define AUDIO_REQ_SET_SETTINGS 0xc0884116ul
#define AUDIO_REQ_DRAIN 0x20004117ul
#define AUDIO_REQ_PLAY_POSITION 0x400c4121ul
#define AUDIO_REQ_GET_BUFFERS 0x40884123ul
#define MIXER_REQ_WRITE 0xc0144d01ul
#define MIXER_REQ_DEVINFO 0xc32c4d02ul

struct dir_info {
    uint32_t sample_rate, channels, precision, encoding, gain, port, seek, avail_ports, buffer_size, spare0,
        samples, eof;
    uint8_t pause, error, waiting, balance, spare1[2], open, active;
};
struct settings {
    struct dir_info play, record;
    uint32_t monitor_gain, blocksize, hiwat, lowat, spare, mode;
};
_Static_assert(sizeof(struct settings) == 136, "settings record");

struct position {
    uint32_t bytes, blocks, offset;
};

struct mixer_control {
    int32_t dev, type;
    int32_t num_channels;
    uint8_t level[8];
};
_Static_assert(sizeof(struct mixer_control) == 20, "mixer control");

// A control's description: only the head is read (812 bytes in all).
struct mixer_info {
    int32_t index;
    char label[16];
    int32_t msg_id, type, mixer_class, next, prev;
    int32_t un[193];
};
_Static_assert(sizeof(struct mixer_info) == 812, "mixer description");

int poll(void* fds, unsigned nfds, int timeout);

// Whether S starts with P (the whole of S when WHOLE).
static inline int audio_word(const char* s, const char* p, int whole) {
    while (*p)
        if (*s++ != *p++) return 0;
    return !whole || !*s;
}

// Parses an unsigned decimal number; -1 when S is not one.
static inline long audio_number(const char* s) {
    long v = 0;
    if (!*s) return -1;
    for (; *s; s++) {
        if (*s < '0' || *s > '9') return -1;
        v = v * 10 + (*s - '0');
    }
    return v;
}

// Sets play (mode 1) to ENC/PREC/CH/RATE, record (mode 2) to the same, or
// both (mode 3: record at R_ENC/R_PREC/R_CH); mode 4 is play-all.  Prints the settings the
// device answers with.
static inline int audio_configure(const char* who, int fd, int mode, long enc, long prec, long ch, long rate,
                                  long r_enc, long r_prec, long r_ch) {
    struct settings s;
    memset(&s, 0xff, sizeof s);
    if (mode & 1) {
        s.play.encoding = (uint32_t)enc;
        s.play.precision = (uint32_t)prec;
        s.play.channels = (uint32_t)ch;
        s.play.sample_rate = (uint32_t)rate;
    }
    if (mode & 2) {
        s.record.encoding = (uint32_t)((mode & 1) ? r_enc : enc);
        s.record.precision = (uint32_t)((mode & 1) ? r_prec : prec);
        s.record.channels = (uint32_t)((mode & 1) ? r_ch : ch);
        s.record.sample_rate = (uint32_t)rate;
    }
    s.mode = (uint32_t)mode;
    if (ioctl(fd, AUDIO_REQ_SET_SETTINGS, &s) != 0) {
        printf("%s: settings: error %d\n", who, errno);
        return -1;
    }
    if (ioctl(fd, AUDIO_REQ_GET_SETTINGS, &s) != 0) {
        printf("%s: get settings: error %d\n", who, errno);
        return -1;
    }
    const struct dir_info* d = (mode & 1) ? &s.play : &s.record;
    printf("%s: settings rate %u channels %u precision %u encoding %u blocksize %u\n", who,
           (unsigned)d->sample_rate, (unsigned)d->channels, (unsigned)d->precision, (unsigned)d->encoding,
           (unsigned)s.blocksize);
    return 0;
}

#endif
