// Plays a file of the image on an audio minor with the settings of its
// arguments and prints what the device answers:
//   audio_play FILE DEVICE ENC PREC CHANNELS RATE [OPTION...]
// Options: drain (wait for the last block before closing), all (play every
// sample: without it the device drops what is written late), gap=MS (stop
// writing for MS milliseconds half-way: the device underruns), mmap (copy
// the file into the mapped play ring instead of writing it), rec=N (full
// duplex: record N bytes while playing, printed in hex as audio_rec does;
// rec=N,ENC,PREC,CH records in that encoding, precision and channels),
// mixer=LABEL:LEVEL (set a value control first).

#include "audio_dev.h"

#define MAX_FILE (256 * 1024)
#define AUDIO_REQ_SET_DUPLEX 0xc004411eul

static unsigned char data[MAX_FILE];
static unsigned char rec[64 * 1024];

static int mixer_write(int fd, const char* spec) {
    char label[16] = {0};
    size_t n = 0;
    while (spec[n] && spec[n] != ':' && n < sizeof label - 1) label[n] = spec[n], n++;
    if (spec[n] != ':') return -1;
    const long level = audio_number(spec + n + 1);
    if (level < 0 || level > 255) return -1;
    for (int i = 0;; i++) {
        static struct mixer_info info;
        memset(&info, 0, sizeof info);
        info.index = i;
        if (ioctl(fd, MIXER_REQ_DEVINFO, &info) != 0) break;
        if (info.type != 3 || !audio_word(info.label, label, 1)) continue;
        struct mixer_control c;
        memset(&c, 0, sizeof c);
        c.dev = i;
        c.type = 3;
        c.num_channels = info.un[5];
        for (int k = 0; k < 8; k++) c.level[k] = (uint8_t)level;
        const int r = ioctl(fd, MIXER_REQ_WRITE, &c);
        printf("audio_play: mixer %s (%d) %ld: %s %d\n", label, i, level, r == 0 ? "ok" : "error", r == 0 ? 0 : errno);
        return r;
    }
    printf("audio_play: mixer %s: no such control\n", label);
    return -1;
}

// N[,ENC,PREC,CH]: the byte count, the format into FMT; -1 when malformed.
static long rec_option(char* s, long* fmt) {
    char* parts[4] = {s, 0, 0, 0};
    int n = 1;
    for (char* p = s; *p; p++)
        if (*p == ',') {
            if (n == 4) return -1;
            *p = '\0';
            parts[n++] = p + 1;
        }
    if (n != 1 && n != 4) return -1;
    for (int i = 1; i < n; i++)
        if ((fmt[i - 1] = audio_number(parts[i])) < 0) return -1;
    return audio_number(parts[0]);
}

static void hex_dump(const unsigned char* p, int n) {
    static const char digits[] = "0123456789abcdef";
    for (int i = 0; i < n; i += 32) {
        char line[80];
        int k = 0;
        for (int j = i; j < n && j < i + 32; j++) line[k++] = digits[p[j] >> 4], line[k++] = digits[p[j] & 15];
        line[k] = '\0';
        printf("rec: %s\n", line);
    }
}

static int play_mapped(int fd, int size) {
    struct settings s;
    if (ioctl(fd, AUDIO_REQ_GET_BUFFERS, &s) != 0) return -1;
    const int ring = (int)s.play.buffer_size;
    unsigned char* m = mmap(NULL, (size_t)ring, 2 /* write */, 1 /* shared */, fd, 0, 0);
    if (m == (unsigned char*)-1) {
        printf("audio_play: mmap of %d bytes: error %d\n", ring, errno);
        return -1;
    }
    const int n = size < ring ? size : ring;
    memcpy(m, data, (size_t)n);
    printf("audio_play: mapped ring %d bytes, %d copied\n", ring, n);
    // Let the ring go round three times with the copy in it.
    struct position pos = {0};
    for (int tries = 0; tries < 2000 && pos.bytes < (uint32_t)(3 * ring); tries++) {
        if (ioctl(fd, AUDIO_REQ_PLAY_POSITION, &pos) != 0) return -1;
        (void)poll(0, 0, 10);
    }
    printf("audio_play: mapped play reached %u bytes\n", (unsigned)pos.bytes);
    return munmap(m, (size_t)ring);
}

int main(int argc, char** argv) {
    if (argc < 7) {
        printf("audio_play: usage: FILE DEVICE ENC PREC CHANNELS RATE [OPTION...]\n");
        return 2;
    }
    const long enc = audio_number(argv[3]), prec = audio_number(argv[4]), ch = audio_number(argv[5]),
               rate = audio_number(argv[6]);
    int drain = 0, mapped = 0, all = 0;
    long gap = 0, rec_n = 0, r_fmt[3] = {enc, prec, ch};
    const char* mixer = NULL;
    for (int i = 7; i < argc; i++) {
        if (audio_word(argv[i], "drain", 1)) drain = 1;
        else if (audio_word(argv[i], "mmap", 1)) mapped = 1;
        else if (audio_word(argv[i], "all", 1)) all = 4;
        else if (audio_word(argv[i], "gap=", 0)) gap = audio_number(argv[i] + 4);
        else if (audio_word(argv[i], "rec=", 0)) rec_n = rec_option(argv[i] + 4, r_fmt);
        else if (audio_word(argv[i], "mixer=", 0)) mixer = argv[i] + 6;
        else gap = -1;
    }
    if (enc < 0 || prec < 0 || ch < 0 || rate < 0 || gap < 0 || rec_n < 0 || rec_n > (long)sizeof rec) {
        printf("audio_play: bad arguments\n");
        return 2;
    }
    const int in = open(argv[1], O_RDONLY);
    int size = in < 0 ? -1 : read(in, data, sizeof data);
    if (in >= 0) close(in);
    if (size <= 0) {
        printf("audio_play: read %s: error %d\n", argv[1], errno);
        return 1;
    }
    const int fd = open(argv[2], rec_n ? O_RDWR : O_WRONLY);
    if (fd < 0) {
        printf("audio_play: open %s: error %d\n", argv[2], errno);
        return 1;
    }
    int failed = 0;
    if (rec_n) {
        int one = 1;
        if (ioctl(fd, AUDIO_REQ_SET_DUPLEX, &one) != 0 || one != 1) {
            printf("audio_play: full duplex: error %d\n", errno);
            failed = 1;
        }
    }
    if (!failed && mixer && mixer_write(fd, mixer) != 0) failed = 1;
    if (!failed && audio_configure("audio_play", fd, (rec_n ? 3 : 1) | all, enc, prec, ch, rate, r_fmt[0], r_fmt[1], r_fmt[2]) != 0) failed = 1;
    if (!failed && mapped) {
        failed = play_mapped(fd, size) != 0;
    } else if (!failed) {
        // Play in pieces of 2048 bytes.
        int done = 0, got = 0;
        const int half = gap ? size / 2 : size;
        while (!failed && (done < size || got < rec_n)) {
            if (done < size) {
                const int end = done < half ? half : size;
                // With a recording the play side goes in at once: the
                // ring holds it while the reads wait.
                const int n = rec_n || end - done < 2048 ? end - done : 2048;
                const int w = write(fd, data + done, (size_t)n);
                if (w <= 0) {
                    printf("audio_play: write at %d: %d, error %d\n", done, w, errno);
                    failed = 1;
                    break;
                }
                done += w;
                if (done == half && gap) {
                    printf("audio_play: pause %ld ms at %d\n", gap, done);
                    (void)poll(0, 0, (int)gap);
                }
            }
            if (got < rec_n) {
                const int want = rec_n - got < 2048 ? (int)rec_n - got : 2048;
                const int r = read(fd, rec + got, (size_t)want);
                if (r <= 0) {
                    printf("audio_play: read at %d: %d, error %d\n", got, r, errno);
                    failed = 1;
                    break;
                }
                got += r;
            }
        }
        if (!failed) printf("audio_play: wrote %d bytes\n", done);
        if (got) hex_dump(rec, got);
    }
    if (!failed && drain) {
        if (ioctl(fd, AUDIO_REQ_DRAIN, 0) != 0) {
            printf("audio_play: drain: error %d\n", errno);
            failed = 1;
        } else {
            struct position pos = {0};
            (void)ioctl(fd, AUDIO_REQ_PLAY_POSITION, &pos);
            printf("audio_play: drained at %u bytes\n", (unsigned)pos.bytes);
        }
    }
    if (close(fd) != 0) failed = 1;
    printf("audio_play: %s %s\n", failed ? "FAILED" : "done", argv[1]);
    return failed;
}
