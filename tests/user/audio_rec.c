// Records N bytes from an audio minor at the settings of its arguments
// and prints them in hex on the console (lines "rec: ..."):
//   audio_rec DEVICE ENC PREC CHANNELS RATE N

#include "audio_dev.h"

static unsigned char buf[64 * 1024];

int main(int argc, char** argv) {
    if (argc != 7) {
        printf("audio_rec: usage: DEVICE ENC PREC CHANNELS RATE N\n");
        return 2;
    }
    const long enc = audio_number(argv[2]), prec = audio_number(argv[3]), ch = audio_number(argv[4]),
               rate = audio_number(argv[5]), n = audio_number(argv[6]);
    if (enc < 0 || prec < 0 || ch < 0 || rate < 0 || n <= 0 || n > (long)sizeof buf) {
        printf("audio_rec: bad arguments\n");
        return 2;
    }
    const int fd = open(argv[1], O_RDONLY);
    if (fd < 0) {
        printf("audio_rec: open %s: error %d\n", argv[1], errno);
        return 1;
    }
    // A nonzero result skips the read loop, but the descriptor is still closed and the summary
    // still printed.
    int failed = audio_configure("audio_rec", fd, 2, enc, prec, ch, rate, enc, prec, ch) != 0;
    long got = 0;
    // A read may return fewer bytes than asked, so each pass continues at buf + got for the
    // remaining n - got. A return of 0 counts as a failure too, otherwise the loop could spin
    // forever.
    while (!failed && got < n) {
        const int r = read(fd, buf + got, (size_t)(n - got));
        if (r <= 0) {
            printf("audio_rec: read at %ld: %d, error %d\n", got, r, errno);
            failed = 1;
        } else {
            got += r;
        }
    }
    static const char digits[] = "0123456789abcdef";
    // Bytes received before a failed read are printed too. 32 bytes make 64 digits, which fit line
    // with the NUL; the high nibble comes first, so 0xa5 prints as a5.
    for (long i = 0; i < got; i += 32) {
        char line[80];
        int k = 0;
        for (long j = i; j < got && j < i + 32; j++) line[k++] = digits[buf[j] >> 4], line[k++] = digits[buf[j] & 15];
        line[k] = '\0';
        printf("rec: %s\n", line);
    }
    if (close(fd) != 0) failed = 1;
    printf("audio_rec: %s %ld bytes\n", failed ? "FAILED" : "done", got);
    return failed;
}
