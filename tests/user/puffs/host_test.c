// The server library and the memory file system on the host, fed frames
// laid out byte by byte from the protocol's tables (literal offsets, not
// the library's names), so that a wrong offset on the server side fails.

#define PS_HOST 1
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "puffs_memfs.h"

static uint8_t buf[PS_BUFSIZE];
static uint8_t out[PS_BUFSIZE];
static uint32_t out_len;
static unsigned sent;
static int fails;

#define EXPECT(c)                                                 \
    do {                                                          \
        if (!(c)) {                                               \
            printf("FAIL line %d: %s\n", __LINE__, #c);           \
            fails++;                                              \
        }                                                         \
    } while (0)

static int capture(struct ps_server* s, const uint8_t* f, uint32_t len) {
    (void)s;
    memcpy(out, f, len);
    out_len = len;
    sent++;
    return 0;
}

static uint32_t g32(const uint8_t* p, size_t o) { return p[o] | p[o + 1] << 8 | p[o + 2] << 16 | (uint32_t)p[o + 3] << 24; }
static uint64_t g64(const uint8_t* p, size_t o) { return g32(p, o) | (uint64_t)g32(p, o + 4) << 32; }
static void s32(uint8_t* p, size_t o, uint32_t v) {
    for (int i = 0; i < 4; i++) p[o + i] = (uint8_t)(v >> 8 * i);
}
static void s64(uint8_t* p, size_t o, uint64_t v) {
    s32(p, o, (uint32_t)v);
    s32(p, o + 4, (uint32_t)(v >> 32));
}

// A request: frame length at 0, id at 8, cookie at 16, class word at 20,
// type at 22, buffer length at 40; credentials of uid 1000 at credoff
// (uid at +4, gid at +8, type byte 1 at +80).
static void request(uint32_t len, uint32_t room, uint16_t cls, uint16_t type, uint32_t cookie, int credoff) {
    memset(buf, 0, room);
    s64(buf, 0, len);
    s64(buf, 8, 77);
    s32(buf, 16, cookie);
    buf[20] = (uint8_t)cls;
    buf[22] = (uint8_t)type;
    s32(buf, 40, room);
    if (credoff >= 0) {
        s32(buf, (size_t)credoff + 4, 1000);
        s32(buf, (size_t)credoff + 8, 100);
        buf[credoff + 80] = 1;
    }
}
// A name record at off: name at +8, its length at +1032.
static void name(size_t off, const char* n) {
    strcpy((char*)buf + off + 8, n);
    s32(buf, off + 1032, (uint32_t)strlen(n));
}

static int run(struct ps_server* s, uint32_t len) {
    sent = 0;
    out_len = 0;
    memset(out, 0xee, 64);
    return ps_dispatch(s, len);
}

static uint32_t create(struct ps_server* s, const char* n, uint32_t type, uint32_t mode) {
    request(1376, 1376, 2, type == 2 ? 21 : 1, 1, 1088);
    name(48, n);
    memset(buf + 1176, 0xff, 160);  // no values but type and mode
    s32(buf, 1176, type);
    s32(buf, 1180, mode);
    run(s, 1376);
    EXPECT(sent == 1 && g32(out, 24) == 0 && out[20] == 0x22);
    EXPECT(g32(out, 1176) == type);
    return g32(out, 1336);
}

static void t_names(struct ps_server* s) {
    request(1392, 1392, 2, 0, 1, 1088);  // lookup of a missing name
    name(48, "a");
    run(s, 1392);
    EXPECT(sent == 1 && out_len == 1392 && g32(out, 24) == 2 && g64(out, 8) == 77);
    const uint32_t a = create(s, "a", 1, 0644);
    EXPECT(a != 0 && a != 1);
    request(1392, 1392, 2, 0, 1, 1088);
    name(48, "a");
    run(s, 1392);
    EXPECT(g32(out, 24) == 0 && g32(out, 1172) == a && g32(out, 1176) == 1 && g64(out, 1184) == 0);
    EXPECT(g32(out, 1200) == 1 && (g32(out, 1204) & 0777) == 0644 && g32(out, 1212) == 1000);
    const uint32_t d = create(s, "d", 2, 0755);
    request(1376, 1376, 2, 1, d, 1088);
    name(48, "inner");
    s32(buf, 1176, 1);
    run(s, 1376);
    request(1176, 1176, 2, 22, 1, 1088);  // rmdir of a directory with a name in it
    name(48, "d");
    run(s, 1176);
    EXPECT(g32(out, 24) == 66);
    request(1176, 1176, 2, 18, 1, 1088);  // remove of a directory
    name(48, "d");
    run(s, 1176);
    EXPECT(g32(out, 24) == 1);
}

static void t_data(struct ps_server* s) {
    const uint32_t f = create(s, "data", 1, 0600);
    request(152 + 300, 152 + 300, 2, 9, f, 48);  // write of 300 bytes at 0
    s32(buf, 144, 300);
    for (int i = 0; i < 300; i++) buf[152 + i] = (uint8_t)i;
    run(s, 452);
    EXPECT(g32(out, 24) == 0 && g32(out, 144) == 0);
    request(152, 152 + 100, 2, 8, f, 48);  // read of 100 at 250: 50 come back
    s64(buf, 136, 250);
    s32(buf, 144, 100);
    run(s, 152);
    EXPECT(g32(out, 24) == 0 && g32(out, 144) == 50 && out_len == 202 && out[152] == 250 && out[201] == 43);
    request(312, 312, 2, 6, f, 48);  // getattr
    memset(buf + 136, 0xff, 160);
    run(s, 312);
    EXPECT(out_len == 312 && g32(out, 136) == 1 && g64(out, 136 + 40) == 300 && g32(out, 136 + 12) == 1000);
    request(312, 312, 2, 7, f, 48);  // setattr of the size alone
    memset(buf + 136, 0xff, 160);
    s64(buf, 136 + 40, 10);
    run(s, 312);
    EXPECT(g32(out, 24) == 0 && g64(out, 136 + 40) == 10);
    request(312, 312, 2, 7, f, 48);  // another user may not change the mode
    s32(buf, 52, 1001);
    memset(buf + 136, 0xff, 160);
    s32(buf, 136 + 4, 0777);
    run(s, 312);
    EXPECT(g32(out, 24) == 1);
}

static void t_readdir(struct ps_server* s) {
    // 8 cookies (area 64 bytes), 4096 bytes of room; only 160 bytes sent
    request(160, 160 + 64 + 4096, 2, 24, 1, 48);
    s32(buf, 144, 4096);
    s32(buf, 148, 8);
    s32(buf, 156, 64);
    run(s, 160);
    EXPECT(g32(out, 24) == 0 && g32(out, 152) == 1);
    const uint32_t n = g32(out, 148), left = g32(out, 144);
    EXPECT(n == 5 && out_len == 160 + 64 + 4096 - left);  // . .. a d data
    size_t at = 160 + 64;
    const char* want[] = {".", "..", "a", "d", "data"};
    for (unsigned i = 0; i < 5 && at < out_len; i++) {
        const uint16_t reclen = (uint16_t)(out[at + 8] | out[at + 9] << 8), nl = (uint16_t)(out[at + 10] | out[at + 11] << 8);
        EXPECT(reclen % 8 == 0 && reclen >= 16 && nl == strlen(want[i]) && memcmp(out + at + 13, want[i], nl) == 0);
        EXPECT(out[at + 13 + nl] == 0);
        at += reclen;
    }
    for (unsigned i = 1; i < n; i++) EXPECT(g64(out, 160 + 8 * i) > g64(out, 160 + 8 * (i - 1)));
}

static void t_frames(struct ps_server* s) {
    request(20, 20, 2, 6, 1, -1);  // shorter than a header
    EXPECT(run(s, 20) == -1 && sent == 0);
    request(56, 56, 0x12, 28, 1, -1);  // reclaim, no reply wanted
    run(s, 56);
    EXPECT(sent == 0);
    request(48, 48, 3, 0, 0, -1);  // a class the server does not know
    run(s, 48);
    EXPECT(sent == 1 && g32(out, 24) == 45 && (out[20] & 0x20));
    request(312, 312, 0x14, 1, 5, -1);  // the kernel's error report
    s32(buf, 48, 22);
    strcpy((char*)buf + 52, "bad node type");
    const unsigned before = s->errors_in;
    run(s, 312);
    EXPECT(sent == 0 && s->errors_in == before + 1);
    request(2280, 2280, 1, 5, 0, -1);  // statvfs: the record at 48
    run(s, 2280);
    EXPECT(g32(out, 24) == 0 && g32(out, 48 + 4) == 4096 && g32(out, 48 + 124) == 255);
    request(56, 56, 1, 2, 0, -1);  // unmount
    run(s, 56);
    EXPECT(g32(out, 24) == 0 && s->unmounted);
}

static void t_mountargs(struct ps_server* s) {
    static uint8_t a[3936];
    s->fd = 7;
    s->flags = 0x80;
    s->mask[9] = 0;
    ps_mountargs(s, a, "memfs", "mem", 1, 2, 512);
    EXPECT(g32(a, 0) == 30 && g32(a, 4) == 7 && g32(a, 8) == 0x80 && g32(a, 12) == 131072);
    EXPECT(a[28 + 0] == 1 && a[28 + 9] == 0 && a[28 + 24] == 1 && a[28 + 48] == 1 && a[28 + 77] == 0);
    EXPECT(strcmp((char*)a + 106, "memfs") == 0 && strcmp((char*)a + 138, "mem") == 0);
    EXPECT(g32(a, 1164) == 1 && g32(a, 1168) == 2 && g64(a, 1176) == 512 && g32(a, 1192 + 4) == 4096);
    int spare = 0;
    for (int i = 3424; i < 3936; i++) spare |= a[i];
    EXPECT(spare == 0);
    s->mask[9] = 1;
}

static void t_oldabi(struct ps_server* s) {
    s->oldabi = 1;
    const uint32_t f = mf_find(1, "data");
    request(248, 248, 2, 6, f, 48);  // old getattr: the 112-byte record at 136
    run(s, 248);
    EXPECT(out_len == 248 && g32(out, 136) == 1 && g64(out, 136 + 32) == 10 && g32(out, 136 + 12) == 1000);
    request(1200, 1200, 2, 0, 1, 1088);  // old lookup: device at 1192 is 32 bits, 1200 in all
    name(48, "data");
    run(s, 1200);
    EXPECT(out_len == 1200 && g32(out, 1172) == f && g32(out, 1176) == 1);
    s->oldabi = 0;
}

int main(void) {
    static struct ps_server s;
    ps_init(&s, buf);
    s.send = capture;
    struct mf_options o = {0, 0, 0, 0, NULL};
    mf_setup(&s, &o);
    t_names(&s);
    t_data(&s);
    t_readdir(&s);
    t_mountargs(&s);
    t_oldabi(&s);
    t_frames(&s);
    printf("%s: %d failures\n", fails ? "FAIL" : "ok", fails);
    return fails != 0;
}
