// The urandom device through a node of its own: 26 000 bytes read in
// 2000-byte calls, each answered whole, printed in hex for the host's
// FIPS 140-2 check; then the random device refusing a non-blocking read
// once its first 16 bytes are spent, if the pool has not refilled.

#include "sorvik_user.h"

int __mknod50(const char* path, uint32_t mode, uint64_t dev);
int open(const char* path, int flags, ...);
long read(int fd, void* buf, size_t len);
int close(int fd);
int unlink(const char* path);

#define S_IFCHR 0x2000
#define O_RDONLY 0
#define O_NONBLOCK 4
#define RND_DEV(minor) (52u * 256u + (minor))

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
    CHECK(__mknod50("urandom", S_IFCHR | 0666, RND_DEV(1)) == 0);
    CHECK(__mknod50("random", S_IFCHR | 0666, RND_DEV(0)) == 0);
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
    CHECK(unlink("urandom") == 0 && unlink("random") == 0);
    exit(failures);
}
