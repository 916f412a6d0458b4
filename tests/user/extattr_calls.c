// Extended attributes through the extattr calls on a UFS1 file system
// mounted with its attributes started (ufs/tests/ufs_extattr_board_test.cpp):
//   extattr_calls MOUNTPOINT
// Reads the values the image brought (one current, one of an earlier
// generation of the inode number), sets, gets, lists and deletes values in
// both namespaces, checking each answer, then prints what the file system
// must hold afterwards, one line per value:
//   extattr-value PATH NAMESPACE NAME HEX
// (PATH inside the file system, NAMESPACE 1 user or 2 system), and
//   extattr-unset PATH NAMESPACE NAME
// for values the file must not have, so that the host can find the same in
// the backing files of the written image.

#include "sorvik_user.h"

int extattr_set_file(const char* path, int ns, const char* name, const void* data, size_t n);
int extattr_get_file(const char* path, int ns, const char* name, void* data, size_t n);
int extattr_delete_file(const char* path, int ns, const char* name);
int extattr_list_file(const char* path, int ns, void* data, size_t n);

#define NS_USER 1
#define NS_SYSTEM 2

static const char* mnt;

static const char* at(const char* rel, char* buf, size_t n) {
    snprintf(buf, n, "%s%s", mnt, rel);
    return buf;
}

static void hex(const unsigned char* p, size_t n, char* out) {
    static const char digits[] = "0123456789abcdef";
    for (size_t i = 0; i < n; i++) {
        out[2 * i] = digits[p[i] >> 4];
        out[2 * i + 1] = digits[p[i] & 15];
    }
    out[2 * n] = '\0';
}

static int same(const void* a, const void* b, size_t n) {
    const unsigned char* x = a;
    const unsigned char* y = b;
    for (size_t i = 0; i < n; i++)
        if (x[i] != y[i]) return 0;
    return 1;
}

// What is left set at the end, printed for the host.
static const struct {
    const char* path;
    int ns;
    const char* name;
    const char* value;
} kept[] = {
    {"/etc/motd", NS_USER, "color", "blue"},
    {"/etc/motd", NS_SYSTEM, "label", "top secret"},
    {"/etc/rc", NS_USER, "color", "a twenty byte value."},
};

int main(int argc, char** argv) {
    if (argc < 2) {
        printf("usage: extattr_calls MOUNTPOINT\n");
        return 2;
    }
    mnt = argv[1];
    char p1[128], p2[128];
    const char* motd = at("/etc/motd", p1, sizeof p1);
    const char* rc = at("/etc/rc", p2, sizeof p2);

    unsigned char buf[64];
    // What the image brought: a value, and one left by an earlier
    // generation of /etc/rc's inode number.
    memset(buf, 0, sizeof buf);
    CHECK(extattr_get_file(motd, NS_USER, "color", buf, sizeof buf) == 5);
    CHECK(same(buf, "green", 5));
    CHECK(extattr_get_file(rc, NS_USER, "stale", buf, sizeof buf) == -1 && errno == ENODATA);

    for (size_t i = 0; i < sizeof kept / sizeof kept[0]; i++) {
        char p[128];
        const size_t n = strlen(kept[i].value);
        const int got = extattr_set_file(at(kept[i].path, p, sizeof p), kept[i].ns, kept[i].name, kept[i].value, n);
        if (got != (int)n) printf("extattr_set_file %s %s: %d, errno %d\n", kept[i].path, kept[i].name, got, errno);
        CHECK(got == (int)n);
    }
    // Replaced, then deleted: the slot is left unset.
    CHECK(extattr_set_file(rc, NS_USER, "size", "XL", 2) == 2);
    CHECK(extattr_set_file(rc, NS_USER, "size", "XXL", 3) == 3);

    memset(buf, 0, sizeof buf);
    CHECK(extattr_get_file(motd, NS_USER, "color", buf, sizeof buf) == 4);
    CHECK(same(buf, "blue", 4));
    CHECK(extattr_get_file(rc, NS_USER, "size", buf, sizeof buf) == 3);
    CHECK(same(buf, "XXL", 3));
    // The size alone, and a short buffer.
    CHECK(extattr_get_file(rc, NS_USER, "color", 0, 0) == 20);
    CHECK(extattr_get_file(rc, NS_USER, "color", buf, 5) == 5);
    CHECK(same(buf, "a twe", 5));

    // Names of the file's user attributes, each after its length byte.
    int n = extattr_list_file(rc, NS_USER, buf, sizeof buf);
    CHECK(n == 11);
    if (n == 11) CHECK(same(buf, "\004size\005color", 11) || same(buf, "\005color\004size", 11));
    CHECK(extattr_list_file(rc, NS_USER, 0, 0) == 11);
    n = extattr_list_file(motd, NS_SYSTEM, buf, sizeof buf);
    CHECK(n == 6 && same(buf, "\005label", 6));

    CHECK(extattr_delete_file(rc, NS_USER, "size") == 0);
    CHECK(extattr_get_file(rc, NS_USER, "size", buf, sizeof buf) == -1 && errno == ENODATA);
    CHECK(extattr_delete_file(rc, NS_USER, "size") == -1 && errno == ENODATA);
    CHECK(extattr_list_file(rc, NS_USER, buf, sizeof buf) == 6 && same(buf, "\005color", 6));
    // A value larger than the backing file's slot.
    static unsigned char big[1025];
    CHECK(extattr_set_file(motd, NS_USER, "color", big, sizeof big) == -1 && errno == ENXIO);

    for (size_t i = 0; i < sizeof kept / sizeof kept[0]; i++) {
        char p[128], h[2 * 64 + 1];
        const size_t len = strlen(kept[i].value);
        memset(buf, 0, sizeof buf);
        const int got = extattr_get_file(at(kept[i].path, p, sizeof p), kept[i].ns, kept[i].name, buf, sizeof buf);
        CHECK(got == (int)len && same(buf, kept[i].value, len));
        if (got < 0) continue;
        hex(buf, (size_t)got, h);
        printf("extattr-value %s %d %s %s\n", kept[i].path, kept[i].ns, kept[i].name, h);
    }
    printf("extattr-unset /etc/rc 1 size\n");
    printf("extattr-unset /etc/rc 1 stale\n");
    return failures != 0;
}
