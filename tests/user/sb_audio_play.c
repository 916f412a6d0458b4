// The test init of the SoundBlaster play run: it sets /dev/audio to 22050
// Hz 16-bit signed stereo, writes a pattern, drains and closes.  The run's
// check holds the emulator card's out= file to the pattern (sox).

#include "fs_user.h"
#include "sorvik_user.h"

int ioctl(int fd, unsigned long com, ...);

#define TOTAL (64 * 1024)
#define AUDIO_REQ_SET_SETTINGS 0xc0884116ul
#define AUDIO_REQ_DRAIN 0x20004117ul

// The settings record (136 bytes): play at 0, record at 56, then six
// words, the mode last.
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

static unsigned char buf[TOTAL];

// The byte at offset i; the run's check makes the same.
static unsigned char pattern_byte(unsigned i) { return (unsigned char)(i * 3 + i / 509); }

int main(void) {
    if (user_console_open() < 0) reboot(RB_HALT, NULL);
    user_console_ignore_input();
    const int fd = open("/dev/audio", O_WRONLY);
    if (fd < 0) {
        printf("sb-audio: open /dev/audio: error %d\n", errno);
    } else {
        struct settings s;
        memset(&s, 0xff, sizeof s);
        s.play.sample_rate = 22050;
        s.play.channels = 2;
        s.play.precision = 16;
        s.play.encoding = 6;  // signed linear, little-endian
        s.blocksize = 4096;
        s.mode = 1;
        if (ioctl(fd, AUDIO_REQ_SET_SETTINGS, &s) != 0) printf("sb-audio: settings: error %d\n", errno);
        for (unsigned i = 0; i < TOTAL; i++) buf[i] = pattern_byte(i);
        const int w = write(fd, buf, TOTAL);
        if (w != TOTAL) printf("sb-audio: write: %d of %d bytes, error %d\n", w, TOTAL, w < 0 ? errno : 0);
        else printf("sb-audio: wrote %d bytes\n", TOTAL);
        if (ioctl(fd, AUDIO_REQ_DRAIN, 0) != 0) printf("sb-audio: drain: error %d\n", errno);
        if (close(fd) != 0) printf("sb-audio: close: error %d\n", errno);
    }
    printf("sb-audio: done\n");
    user_console_drain();
    reboot(RB_HALT, NULL);
    return 0;
}
