// The random devices through their nodes in the current directory (the
// test makes them).  With "empty" (the board test has left the pool
// without entropy): 26 000 bytes of the urandom device read in 2000-byte
// calls, each answered whole, printed in hex for the host's FIPS 140-2
// check; then the random device, which has nothing to give: a
// non-blocking read would block (EAGAIN), and a blocking one sleeps until
// an interval timer's signal interrupts it (EINTR).  With "full" (the pool
// holds all it can): a non-blocking read of the random device gives the
// 16 bytes of one seed.

#include "itimer_user.h"
#include "sorvik_user.h"

int open(const char* path, int flags, ...);
long read(int fd, void* buf, size_t len);
int close(int fd);

#define O_RDONLY 0
#define O_NONBLOCK 4


static volatile int alarms;
static void on_alarm(int sig) {
    (void)sig;
    alarms++;
}

static void print_hex(const unsigned char* p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    char line[2 * 100 + 1];
    for (size_t at = 0; at < n; at += 100) {
        size_t k = n - at < 100 ? n - at : 100;
        for (size_t i = 0; i < k; i++) {
            line[2 * i] = digits[p[at + i] >> 4];
            line[2 * i + 1] = digits[p[at + i] & 15];
        }
        line[2 * k] = '\0';
        printf("urandom %s\n", line);
    }
}

static int streq(const char* a, const char* b) {
    while (*a != '\0' && *a == *b) a++, b++;
    return *a == *b;
}

static void read_urandom(void) {
    int fd = open("urandom", O_RDONLY);
    CHECK(fd >= 0);
    static unsigned char buf[2000];
    for (int i = 0; i < 13; i++) {
        long n = read(fd, buf, sizeof buf);
        CHECK(n == (long)sizeof buf);
        if (n > 0) print_hex(buf, (size_t)n);
    }
    CHECK(close(fd) == 0);
}

// No entropy: nothing to read, whether the reader waits or not.
static void random_has_nothing(void) {
    unsigned char buf[100];
    int fd = open("random", O_RDONLY | O_NONBLOCK);
    CHECK(fd >= 0);
    errno = 0;
    CHECK(read(fd, buf, sizeof buf) == -1 && errno == EAGAIN);
    CHECK(close(fd) == 0);

    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_alarm;  // no SA_RESTART: the read ends
    CHECK(sigaction(SIGALRM, &sa, NULL) == 0);
    struct itimerval v;
    memset(&v, 0, sizeof v);
    v.it_value.tv_usec = 50000;
    fd = open("random", O_RDONLY);
    CHECK(fd >= 0);
    CHECK(__setitimer50(ITIMER_REAL, &v, NULL) == 0);
    errno = 0;
    const long n = read(fd, buf, sizeof buf);
    CHECK(n == -1 && errno == EINTR);
    CHECK(alarms == 1);
    CHECK(close(fd) == 0);
}

// A full pool: one seed's 16 bytes, however many are asked for.
static void random_gives_a_seed(void) {
    unsigned char buf[100];
    memset(buf, 0, sizeof buf);
    const int fd = open("random", O_RDONLY | O_NONBLOCK);
    CHECK(fd >= 0);
    CHECK(read(fd, buf, sizeof buf) == 16);
    unsigned char any = 0;
    for (int i = 0; i < 16; i++) any |= buf[i];
    CHECK(any != 0);
    for (int i = 16; i < 100; i++) CHECK(buf[i] == 0);
    CHECK(close(fd) == 0);
}

int main(int argc, char** argv) {
    if (argc > 1 && streq(argv[1], "full")) {
        random_gives_a_seed();
    } else {
        read_urandom();
        random_has_nothing();
    }
    exit(failures);
}
