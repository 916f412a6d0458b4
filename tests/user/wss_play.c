// Plays through the audio device node "audio" in the current directory,
// which the board test makes (dev/isa/tests/wss_board_test.cpp) on the WSS
// card: the node opens in its defaults (mu-law, 8000 Hz, one channel), so
// the bytes written reach the codec as they are; close drains them.  The
// host finds them in the card's out= file (dev/isa/tests/wss_play_check.py).

#include "fs_user.h"
#include "sorvik_user.h"

#define NBYTES 6000

// The pattern the host looks for: no mu-law silence byte (0xff, 0x7f) in it.
static unsigned char pattern(int i) { return (unsigned char)(0x10 + (i * 13 + (i >> 7)) % 0x60); }

int main(void) {
    static unsigned char buf[NBYTES];
    for (int i = 0; i < NBYTES; i++) buf[i] = pattern(i);
    int fd = open("audio", O_WRONLY);
    CHECK(fd >= 0);
    if (fd < 0) return 1;
    // In pieces that are no block's multiple.
    int done = 0;
    while (done < NBYTES) {
        const int n = NBYTES - done < 1000 ? NBYTES - done : 1000;
        const int w = write(fd, buf + done, (size_t)n);
        CHECK(w == n);
        if (w <= 0) break;
        done += w;
    }
    CHECK(close(fd) == 0);
    printf("wss_play: %d bytes\n", done);
    return failures != 0;
}
