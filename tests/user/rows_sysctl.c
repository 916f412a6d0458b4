// Rows of the system-control call: machine names, the alignment rule,
// the boot time's record, the length word and the name checks.  The
// host's system has no such tree: every row is board only, its function
// under #ifndef ROWS_NATIVE.  The same rows run in programs of the older
// ARM convention, whose environment answers from its own overlay first.

#include "rows.h"

#ifndef ROWS_NATIVE

// A node's value into buf (at most *len bytes); the call's result.
static int get(const int* name, unsigned n, void* buf, size_t* len) { return __sysctl(name, n, buf, len, NULL, 0); }

static int same(const char* a, const char* b, size_t n) {
    for (size_t i = 0; i < n; i++)
        if (a[i] != b[i]) return 0;
    return 1;
}
static long str_is(int top, int leaf, const char* want) {
    const int name[2] = {top, leaf};
    char buf[64];
    size_t len = sizeof buf;
    memset(buf, 0x55, sizeof buf);
    if (get(name, 2, buf, &len) != 0) return -1;
    return len == strlen(want) + 1 && same(buf, want, len);
}
static long r_machine(void) { return str_is(6, 1, "cats"); }
static long r_machine_arch(void) { return str_is(6, 10, "earm"); }

static long r_alignbytes(void) {
    const int name[2] = {6, 11};
    int v = -1;
    size_t len = sizeof v;
    if (get(name, 2, &v, &len) != 0) return -1;
    return len == sizeof v ? v : -2;
}

static long r_boottime(void) {
    const int name[2] = {1, 83};
    unsigned char buf[32];
    size_t len = sizeof buf;
    if (get(name, 2, buf, &len) != 0) return -1;
    int64_t sec;
    memcpy(&sec, buf, sizeof sec);
    int32_t nsec;
    memcpy(&nsec, buf + 8, sizeof nsec);
    if (sec < 0 || nsec < 0 || nsec >= 1000000000) return -2;  // the test kernel may leave it 0
    return (long)len;
}

// A buffer too small: ENOMEM, and the needed length comes back.
static long r_short_buffer(void) {
    const int name[2] = {6, 10};
    char buf[2];
    size_t len = sizeof buf;
    return get(name, 2, buf, &len);
}
static long r_short_buffer_len(void) {
    const int name[2] = {6, 10};
    char buf[2];
    size_t len = sizeof buf;
    (void)get(name, 2, buf, &len);
    return (long)len;
}
// No buffer: the size only.
static long r_size_only(void) {
    const int name[2] = {6, 1};
    size_t len = 0;
    if (get(name, 2, NULL, &len) != 0) return -1;
    return (long)len;
}
static long r_thirteen_levels(void) {
    int name[13];
    for (int i = 0; i < 13; i++) name[i] = 6;
    size_t len = 0;
    return get(name, 13, NULL, &len);
}
static long r_no_levels(void) {
    int name[1] = {6};
    size_t len = 0;
    return get(name, 0, NULL, &len);
}
// A name the overlay does not hold falls through to the native tree.
static long r_ostype(void) {
    const int name[2] = {1, 1};
    char buf[64];
    size_t len = sizeof buf;
    if (get(name, 2, buf, &len) != 0) return -1;
    return len > 1 && buf[len - 1] == '\0';
}
static long r_fault_len(void) {
    const int name[2] = {6, 11};
    int v;
    return get(name, 2, &v, (size_t*)16);
}

#endif

static const struct row rows[] = {
    ROW_BOARD("hw.machine is cats", r_machine, 1, 0),
    ROW_BOARD("hw.machine_arch is earm", r_machine_arch, 1, 0),
    // The alignment rule and kern.boottime's record are the environment's
    // own: the older convention's programs see 3 and a 12-byte timespec.
    ROW_ABI("hw.alignbytes is the environment's rule", r_alignbytes, 7, 3, 0),
    ROW_ABI("kern.boottime is the convention's timespec", r_boottime, 16, 12, 0),
    ROW_BOARD("a 2-byte buffer for machine_arch", r_short_buffer, -1, ENOMEM),
    ROW_BOARD("a 2-byte buffer learns the needed 5", r_short_buffer_len, 5, 0),
    ROW_BOARD("no buffer gives the size", r_size_only, 5, 0),
    ROW_BOARD("13 levels", r_thirteen_levels, -1, EINVAL),
    ROW_BOARD("no levels", r_no_levels, -1, EINVAL),
    ROW_BOARD("kern.ostype from the native tree", r_ostype, 1, 0),
    ROW_BOARD("a length word on an unmapped page", r_fault_len, -1, EFAULT),
};

ROWS_MAIN(rows)
