// Active Sensing through the MIDI device from a user program, over the
// test image's MIDI cable: argv[1] is one end (written), argv[2] the other
// (read).  A controller change written comes back whole and the
// bytes-readable request counts it; after the sender's 0xFE the writer
// closes, and a blocked read then ends with nothing after 300 to 600 ms
// of silence.

#include "fs_user.h"
#include "sorvik_user.h"

#define FIONREAD 0x4004667fUL

static int64_t now_ms(void) {
    struct timespec ts;
    __clock_gettime50(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// Reads until n bytes came (each read returns what is queued).
static int read_all(int fd, unsigned char* buf, int n) {
    int got = 0;
    while (got < n) {
        const int r = read(fd, buf + got, (size_t)(n - got));
        if (r <= 0) break;
        got += r;
    }
    return got;
}

int main(int argc, char** argv) {
    CHECK(argc == 3);
    if (argc != 3) exit(1);
    const int w = open(argv[1], O_WRONLY);
    const int r = open(argv[2], O_RDONLY);
    CHECK(w >= 0 && r >= 0);
    if (w < 0 || r < 0) {
        printf("open: errno %d\n", errno);
        exit(1);
    }
    CHECK(open(argv[2], O_RDONLY) < 0 && errno == EBUSY);

    const unsigned char msg[] = {0xfe, 0xb3, 0x07, 0x64, 0xb3, 0x0a, 0x40};
    CHECK(write(w, msg, sizeof msg) == (int)sizeof msg);
    unsigned char in[16];
    CHECK(read_all(r, in, 3) == 3);
    CHECK(in[0] == 0xb3 && in[1] == 0x07 && in[2] == 0x64);
    // The second change, sent with running status, comes in whole.
    int queued = -1;
    for (int i = 0; i < 200 && queued != 3; i++) CHECK(ioctl(r, FIONREAD, &queued) == 0);
    CHECK(queued == 3);
    CHECK(read_all(r, in, 3) == 3);
    CHECK(in[0] == 0xb3 && in[1] == 0x0a && in[2] == 0x40);

    // An ill-formed write is refused whole.
    const unsigned char bad[] = {0x90, 0x3c, 0xf4};
    CHECK(write(w, bad, sizeof bad) < 0 && errno == EPROTO);

    // A last message, read at once; the writer then closes before its own
    // sensing is due, so the message is the last input.
    const unsigned char last[] = {0xc0, 0x01};
    CHECK(write(w, last, sizeof last) == (int)sizeof last);
    CHECK(read_all(r, in, 2) == 2);
    CHECK(close(w) == 0);
    const int64_t t0 = now_ms();
    CHECK(read(r, in, sizeof in) == 0);
    const int64_t waited = now_ms() - t0;
    printf("# silence ended the read after %d ms\n", (int)waited);
    CHECK(waited >= 280 && waited <= 640);
    CHECK(close(r) == 0);
    exit(0);
}
