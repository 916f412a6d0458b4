// The random devices through their nodes in the current directory (the
// test makes them): 26 000 bytes of the urandom device read in 2000-byte
// calls, each answered whole, printed in hex for the host's FIPS 140-2
// check; then a non-blocking read of the random device, which gives its
// 16 bytes or would block.

#include "sorvik_user.h"

int open(const char* path, int flags, ...);
long read(int fd, void* buf, size_t len);
int close(int fd);

#define O_RDONLY 0
#define O_NONBLOCK 4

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

int main(void) {
    int fd = open("urandom", O_RDONLY);
    CHECK(fd >= 0);
    static unsigned char buf[2000];
    for (int i = 0; i < 13; i++) {
        long n = read(fd, buf, sizeof buf);
        CHECK(n == (long)sizeof buf);
        if (n > 0) print_hex(buf, (size_t)n);
    }
    CHECK(close(fd) == 0);

    fd = open("random", O_RDONLY | O_NONBLOCK);
    CHECK(fd >= 0);
    long first = read(fd, buf, 100);
    CHECK(first == 16 || (first == -1 && errno == EAGAIN));
    CHECK(close(fd) == 0);
    exit(failures);
}
