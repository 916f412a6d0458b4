// The crypto device from a user program through its node in the current
// directory (the board test makes it, and sets kern.cryptodevallowsoft to
// 0 so that the software driver serves sessions).  Arguments: the number
// of kern.usercrypto under kern, and a seed.  Sessions and their numbers,
// key and length refusals, key requests, the usercrypto switch with
// CLONE, the list forms with poll, the old records; then seeded random
// requests, each printed as a "crand" line that
// opencrypto/tests/cryptodev_board_check.py recomputes with
// python3-cryptography and hashlib.

#define static_assert _Static_assert
#include "fs_user.h"
#include "ipc_user.h"
#include "sorvik_user.h"
#include "sys/cryptoio.h"


static int err(long r) { return r < 0 ? errno : 0; }
static uint32_t ua(const void* p) { return (uint32_t)(uintptr_t)p; }

static int usercrypto_mib;

static int dev_open(void) {
    int fd = open("crypto", O_RDWR);
    if (fd < 0) printf("open crypto: errno %d\n", errno);
    CHECK(fd >= 0);
    return fd;
}

static int session(int fd, uint32_t cipher, const void* key, uint32_t klen, uint32_t mac, const void* mkey,
                   int32_t mklen, uint32_t* ses) {
    struct session_op s;
    memset(&s, 0, sizeof s);
    s.cipher = cipher;
    s.mac = mac;
    s.keylen = klen;
    s.key = ua(key);
    s.mackeylen = mklen;
    s.mackey = ua(mkey);
    const int e = err(ioctl(fd, CRYPTODEV_SESSION, &s));
    if (ses != NULL) *ses = s.ses;
    return e;
}

static int op(int fd, uint32_t ses, uint16_t what, const void* src, uint32_t len, void* dst, const void* iv,
              void* mac) {
    struct crypt_op c;
    memset(&c, 0, sizeof c);
    c.ses = ses;
    c.op = what;
    c.len = len;
    c.src = ua(src);
    c.dst = ua(dst);
    c.iv = ua(iv);
    c.mac = ua(mac);
    return err(ioctl(fd, CRYPTODEV_OP, &c));
}

static int same(const uint8_t* a, const uint8_t* b, size_t n) {
    for (size_t i = 0; i < n; i++)
        if (a[i] != b[i]) return 0;
    return 1;
}

static uint8_t key[64], data[512], out[512], iv[16], mac[64];

// A request for the host's recomputation, as "crand N FIELD=HEX" lines
// (a field a line: the console's lines are short), ended by
// "crand N end NAME enc|dec".
static int request_no;

static void hexout(const char* tag, const uint8_t* p, size_t n) {
    static const char d[] = "0123456789abcdef";
    static char hexs[2 * 128 + 1];
    if (n > 128) n = 128;
    for (size_t i = 0; i < n; i++) {
        hexs[2 * i] = d[p[i] >> 4];
        hexs[2 * i + 1] = d[p[i] & 15];
    }
    hexs[2 * n] = '\0';
    printf("crand %d %s=%s\n", request_no, tag, n == 0 ? "-" : hexs);
}

static void line_end(const char* name, const char* way) {
    printf("crand %d end %s %s\n", request_no, name, way);
    request_no++;
}

static void sessions(void) {
    const int fd = dev_open();
    for (int i = 0; i < 64; i++) key[i] = (uint8_t)(i * 3 + 1);
    uint32_t s1 = 0, s2 = 0, s3 = 0;
    CHECK(session(fd, 11, key, 16, 0, NULL, 0, &s1) == 0);
    CHECK(session(fd, 1, key, 8, 0, NULL, 0, &s2) == 0);
    CHECK(s1 == 1 && s2 == 2);
    CHECK(err(ioctl(fd, CRYPTODEV_FREESESSION, &s2)) == 0);
    CHECK(session(fd, 11, key, 16, 0, NULL, 0, &s3) == 0);
    CHECK(s3 == 3);  // never reused
    CHECK(err(ioctl(fd, CRYPTODEV_FREESESSION, &s2)) == EINVAL);
    // AES takes 16, 24 or 32 bytes of key.
    CHECK(session(fd, 11, key, 15, 0, NULL, 0, NULL) == EINVAL);
    CHECK(session(fd, 11, key, 24, 0, NULL, 0, NULL) == 0);
    // MAC 15 by its key: 48 bytes HMAC-SHA2-384, whose 24 bytes come out;
    // 40 is none of the three.
    uint32_t h;
    CHECK(session(fd, 0, NULL, 0, 15, key, 48, &h) == 0);
    CHECK(session(fd, 0, NULL, 0, 15, key, 40, NULL) == EINVAL);
    for (int i = 0; i < 40; i++) data[i] = (uint8_t)i;
    memset(mac, 0, sizeof mac);
    CHECK(op(fd, h, COP_ENCRYPT, data, 40, out, NULL, mac) == 0);
    CHECK(mac[23] != 0 || mac[22] != 0);
    CHECK(mac[24] == 0 && mac[25] == 0);
    hexout("k", key, 0);
    hexout("mk", key, 48);
    hexout("iv", iv, 0);
    hexout("in", data, 40);
    hexout("out", out, 0);
    hexout("mac", mac, 24);
    line_end("hmac-sha384", "enc");
    CHECK(close(fd) == 0);
}

static void des(void) {
    const int fd = dev_open();
    uint32_t s;
    CHECK(session(fd, 1, key, 8, 0, NULL, 0, &s) == 0);
    for (int i = 0; i < 24; i++) data[i] = (uint8_t)(0x50 + i);
    // 20 bytes without an IV address: not the IV and whole blocks.
    CHECK(op(fd, s, COP_DECRYPT, data, 20, out, NULL, NULL) == EINVAL);
    // Encrypt 16 with an explicit IV, then decrypt IV and text as 24.
    uint8_t frame[24], back[24];
    for (int i = 0; i < 8; i++) iv[i] = (uint8_t)(0xa0 + i);
    memcpy(frame, iv, 8);
    CHECK(op(fd, s, COP_ENCRYPT, data, 16, frame + 8, iv, NULL) == 0);
    CHECK(op(fd, s, COP_DECRYPT, frame, 24, back, NULL, NULL) == 0);
    CHECK(same(back + 8, data, 16));
    // 262144 bytes is past the bound.
    CHECK(op(fd, s, COP_DECRYPT, data, 262144, out, NULL, NULL) == E2BIG);
    CHECK(close(fd) == 0);
}

static void keys(void) {
    const int fd = dev_open();
    struct crypt_kop k;
    memset(&k, 0, sizeof k);
    k.crk_op = 3;  // 7 inputs, no output
    k.crk_iparams = 7;
    for (int i = 0; i < 8; i++) {
        k.crk_param[i].crp_uaddr = ua(key);
        k.crk_param[i].crp_nbits = 64;
    }
    // Accepted; the software driver has no key operations.
    CHECK(err(ioctl(fd, CRYPTODEV_KEY, &k)) == ENODEV);
    k.crk_oparams = 1;
    CHECK(err(ioctl(fd, CRYPTODEV_KEY, &k)) == EINVAL);
    k.crk_op = 0;
    k.crk_iparams = 3;
    k.crk_param[0].crp_nbits = 4096;
    CHECK(err(ioctl(fd, CRYPTODEV_KEY, &k)) == E2BIG);
    int feat = -1;
    CHECK(err(ioctl(fd, CRYPTODEV_KEYFEATURES, &feat)) == 0);
    CHECK(feat == 0);
    CHECK(close(fd) == 0);
}

static void usercrypto(void) {
    const int fd = dev_open();
    int mib[2] = {1, usercrypto_mib}, v = 0, old = -1;
    size_t len = sizeof old;
    CHECK(__sysctl(mib, 2, &old, &len, &v, sizeof v) == 0);
    CHECK(old == 1);
    errno = 0;
    CHECK(open("crypto", O_RDWR) == -1 && errno == ENXIO);
    int32_t nfd = -1;
    CHECK(err(ioctl(fd, CRYPTODEV_CLONE, &nfd)) == 0);
    CHECK(nfd >= 0 && nfd != fd);
    uint32_t s = 0;
    CHECK(session(nfd, 11, key, 16, 0, NULL, 0, &s) == 0);
    CHECK(s == 1);  // its own numbers
    v = 1;
    CHECK(__sysctl(mib, 2, NULL, NULL, &v, sizeof v) == 0);
    CHECK(close(nfd) == 0);
    CHECK(close(fd) == 0);
}

static void lists(void) {
    const int fd = dev_open();
    uint32_t s;
    CHECK(session(fd, 11, key, 16, 0, NULL, 0, &s) == 0);
    for (int i = 0; i < 64; i++) data[i] = (uint8_t)(i ^ 0x3c);
    for (int i = 0; i < 16; i++) iv[i] = (uint8_t)(i + 9);
    uint8_t want[32];
    CHECK(op(fd, s, COP_ENCRYPT, data, 32, want, iv, NULL) == 0);
    static struct crypt_n_op e[3];
    static uint8_t dst[3][32];
    memset(e, 0, sizeof e);
    for (int i = 0; i < 3; i++) {
        e[i].ses = s;
        e[i].op = COP_ENCRYPT;
        e[i].len = 32;
        e[i].opaque = 700 + i;
        e[i].src = ua(data);
        e[i].dst = ua(dst[i]);
        e[i].iv = ua(iv);
    }
    struct crypt_list l = {3, ua(e)};
    CHECK(err(ioctl(fd, CRYPTODEV_OP_N, &l)) == 0);
    for (int i = 0; i < 3; i++) CHECK(e[i].status == 0 && e[i].reqid == (uint32_t)(2 + i));
    // An id not completed (never submitted) is pending.
    struct crypt_result one = {e[2].reqid + 10, -1, 0};
    CHECK(err(ioctl(fd, CRYPTODEV_RESULT, &one)) == EINPROGRESS);
    struct pollfd p = {fd, POLLIN | POLLRDNORM, 0};
    CHECK(poll(&p, 1, 2000) == 1 && p.revents == (POLLIN | POLLRDNORM));
    static struct crypt_result r[10];
    memset(r, 0xee, sizeof r);
    struct crypt_list rl = {10, ua(r)};
    CHECK(err(ioctl(fd, CRYPTODEV_RESULT_N, &rl)) == 0);
    CHECK(rl.count == 3);
    for (int i = 0; i < 3 && i < rl.count; i++) {
        CHECK(r[i].status == 0);
        CHECK(r[i].reqid == 2u + (uint32_t)i && r[i].opaque == 700u + (uint32_t)i);
        CHECK(same(dst[i], want, 32));
    }
    CHECK(r[3].reqid == 0xeeeeeeeeu);  // only the counted records come back
    // Nothing left: poll times out.
    p.revents = 0;
    CHECK(poll(&p, 1, 10) == 0);
    // Key entries: the second has 9 parameters.
    static struct crypt_n_kop k[2];
    memset(k, 0, sizeof k);
    for (int i = 0; i < 2; i++) {
        k[i].crk_op = 0;
        k[i].crk_iparams = 3;
        k[i].crk_oparams = 1;
        k[i].crk_opaque = 900 + i;
        for (int j = 0; j < 8; j++) {
            k[i].crk_param[j].crp_uaddr = ua(key);
            k[i].crk_param[j].crp_nbits = 64;
        }
    }
    k[1].crk_iparams = 8;
    struct crypt_list kl = {2, ua(k)};
    CHECK(err(ioctl(fd, CRYPTODEV_KEY_N, &kl)) == EFBIG);
    CHECK(k[0].crk_reqid == 5);  // the first went, and its id came back
    CHECK(poll(&p, 1, 2000) == 1);
    one.reqid = 5;
    CHECK(err(ioctl(fd, CRYPTODEV_RESULT, &one)) == 0);
    CHECK(one.status == ENODEV && one.opaque == 900);
    // List bounds.
    struct crypt_list bad = {1025, ua(r)};
    CHECK(err(ioctl(fd, CRYPTODEV_RESULT_N, &bad)) == E2BIG);
    bad.count = 0;
    CHECK(err(ioctl(fd, CRYPTODEV_OP_N, &bad)) == EINVAL);
    CHECK(close(fd) == 0);
}

static void old_records(void) {
    const int fd = dev_open();
    struct osession_op os;
    memset(&os, 0, sizeof os);
    os.cipher = 1;
    os.keylen = 8;
    os.key = ua(key);
    CHECK(err(ioctl(fd, OCRYPTODEV_SESSION, &os)) == 0);
    CHECK(os.ses == 1);
    for (int i = 0; i < 8; i++) iv[i] = (uint8_t)(0x11 * i);
    uint8_t want[16], got[16];
    CHECK(op(fd, os.ses, COP_ENCRYPT, data, 16, want, iv, NULL) == 0);
    struct ocrypt_op oo;
    memset(&oo, 0, sizeof oo);
    oo.ses = os.ses;
    oo.op = COP_ENCRYPT;
    oo.len = 16;
    oo.src = ua(data);
    oo.dst = ua(got);
    oo.iv = ua(iv);
    CHECK(err(ioctl(fd, OCRYPTODEV_OP, &oo)) == 0);
    CHECK(same(got, want, 16));
    oo.ses = 7;
    CHECK(err(ioctl(fd, OCRYPTODEV_OP, &oo)) == EINVAL);
    static struct ocrypt_n_op on[3];
    static uint8_t dst[3][16];
    memset(on, 0, sizeof on);
    for (int i = 0; i < 3; i++) {
        on[i].ses = os.ses;
        on[i].op = COP_ENCRYPT;
        on[i].len = 16;
        on[i].src = ua(data);
        on[i].dst = ua(dst[i]);
        on[i].iv = ua(iv);
    }
    struct crypt_list l = {3, ua(on)};
    CHECK(err(ioctl(fd, OCRYPTODEV_OP_N, &l)) == 0);
    for (int i = 0; i < 3; i++) CHECK(on[i].status == 0 && on[i].reqid == (uint32_t)(2 + i));
    struct pollfd p = {fd, POLLIN, 0};
    CHECK(poll(&p, 1, 2000) == 1);
    static struct crypt_result r[3];
    struct crypt_list rl = {3, ua(r)};
    CHECK(err(ioctl(fd, CRYPTODEV_RESULT_N, &rl)) == 0);
    CHECK(rl.count == 3);
    for (int i = 0; i < 3; i++) CHECK(same(dst[i], want, 16));
    uint32_t junk = 0;
    CHECK(err(ioctl(fd, 0xc0046399ul, &junk)) == EINVAL);
    CHECK(close(fd) == 0);
}

// ---- Seeded random requests for the host's recomputation.

static uint32_t rng;
static uint32_t next(void) {
    rng = rng * 1103515245u + 12345u;
    return rng >> 8;
}

static const struct {
    const char* name;
    uint32_t cipher, klen, block, ivlen;
    uint32_t mac, mklen, maclen;
} kinds[] = {
    {"aes128", 11, 16, 16, 16, 0, 0, 0},      {"aes256", 11, 32, 16, 16, 0, 0, 0},
    {"3des", 2, 24, 8, 8, 0, 0, 0},           {"camellia128", 26, 16, 16, 16, 0, 0, 0},
    {"aesctr", 27, 20, 16, 8, 0, 0, 0},        {"hmac-sha1", 0, 0, 1, 0, 7, 20, 20},
    {"hmac-sha256", 0, 0, 1, 0, 15, 32, 16},  {"hmac-sha512", 0, 0, 1, 0, 15, 64, 32},
    {"sha1", 0, 0, 1, 0, 14, 0, 20},          {"md5", 0, 0, 1, 0, 13, 0, 16},
    {"aes128+hmac-sha1-96", 11, 16, 16, 16, 20, 20, 12},
};

static void random_requests(uint32_t seed, int count) {
    rng = seed;
    const int fd = dev_open();
    for (int n = 0; n < count; n++) {
        const unsigned t = next() % (sizeof kinds / sizeof kinds[0]);
        const uint32_t blocks = 1 + next() % 6;
        const uint32_t len = kinds[t].block == 1 ? 1 + next() % 96 : blocks * kinds[t].block;
        for (uint32_t i = 0; i < 64; i++) key[i] = (uint8_t)next();
        for (uint32_t i = 0; i < 16; i++) iv[i] = (uint8_t)next();
        for (uint32_t i = 0; i < len; i++) data[i] = (uint8_t)next();
        const int decrypt = kinds[t].cipher != 0 && (next() & 1);
        uint32_t s;
        const uint8_t* const mk = kinds[t].mklen > 32 ? key : key + 32;
        const int e = session(fd, kinds[t].cipher, key, kinds[t].klen, kinds[t].mac, mk, (int32_t)kinds[t].mklen, &s);
        CHECK(e == 0);
        if (e != 0) continue;
        memset(out, 0, sizeof out);
        memset(mac, 0, sizeof mac);
        CHECK(op(fd, s, decrypt ? COP_DECRYPT : COP_ENCRYPT, data, len, out, kinds[t].cipher != 0 ? iv : NULL,
                 kinds[t].mac != 0 ? mac : NULL) == 0);
        hexout("k", key, kinds[t].klen);
        hexout("mk", mk, kinds[t].mklen);
        hexout("iv", iv, kinds[t].ivlen);
        hexout("in", data, len);
        hexout("out", out, kinds[t].cipher != 0 ? len : 0);
        hexout("mac", mac, kinds[t].maclen);
        line_end(kinds[t].name, decrypt ? "dec" : "enc");
        CHECK(err(ioctl(fd, CRYPTODEV_FREESESSION, &s)) == 0);
    }
    CHECK(close(fd) == 0);
}

// ---- The bench: a 4 KiB AES-128-CBC request, its ioctl's SWI at
// cryptodev_bench_swi and the instruction after it at cryptodev_bench_done
// (tools/bench-kernel.sh profiles from the one to the other).
int cryptodev_bench_ioctl(int fd, unsigned long cmd, void* arg);
__asm(".text\n"
      ".global cryptodev_bench_ioctl\n"
      ".global cryptodev_bench_swi\n"
      ".global cryptodev_bench_done\n"
      ".balign 4\n"
      "cryptodev_bench_ioctl:\n"
      "cryptodev_bench_swi:\n"
      "  swi 54\n"
      "cryptodev_bench_done:\n"
      "  movcs r0, #-1\n"
      "  mov pc, lr\n");

static uint8_t bench_in[4096], bench_out[4096];

static void bench(void) {
    const int fd = dev_open();
    uint32_t s;
    CHECK(session(fd, 11, key, 16, 0, NULL, 0, &s) == 0);
    struct crypt_op c;
    memset(&c, 0, sizeof c);
    c.ses = s;
    c.op = COP_ENCRYPT;
    c.len = sizeof bench_in;
    c.src = ua(bench_in);
    c.dst = ua(bench_out);
    c.iv = ua(iv);
    for (int i = 0; i < 20; i++) CHECK(cryptodev_bench_ioctl(fd, CRYPTODEV_OP, &c) == 0);
    CHECK(close(fd) == 0);
}

// ---- The flood, as an ordinary user: what one user can make a
// descriptor hold is bounded, and a heartbeat process keeps running
// throughout.  Each step starts with the heartbeat's pipe drained and
// ends with one beat read from it: a beat written after the step began.

int pipe2(int* fds, int flags);
int __nanosleep50(const struct timespec* t, struct timespec* rest);

static int beat_fd = -1;
static int beats;

static void heartbeat(int out) {
    const struct timespec pause = {0, 10 * 1000 * 1000, 0};
    for (int i = 0;; i++) {
        printf("cflood heartbeat %d\n", i);
        if (write(out, "h", 1) != 1) raw_exit(0);
        __nanosleep50(&pause, NULL);
    }
}

static void step_begin(void) {
    char c[64];
    for (;;) {
        struct pollfd p = {beat_fd, POLLIN, 0};
        if (poll(&p, 1, 0) != 1 || read(beat_fd, c, sizeof c) <= 0) return;
    }
}

static void step_done(const char* name) {
    char c;
    const long n = read(beat_fd, &c, 1);
    CHECK(n == 1);
    beats += n == 1;
    printf("cflood step %s beats %d\n", name, beats);
}

#define FLOOD_LEN 262128u  // the longest data of whole AES blocks
static uint8_t flood_data[FLOOD_LEN];
static struct crypt_n_op flood_ops[1024];

// count entries of the longest data: how many were taken (0) and refused
// with EAGAIN.
static void flood_list(int fd, uint32_t s, int count, int* ok, int* again) {
    for (int i = 0; i < count; i++) {
        memset(&flood_ops[i], 0, sizeof flood_ops[i]);
        flood_ops[i].ses = s;
        flood_ops[i].op = COP_ENCRYPT;
        flood_ops[i].len = FLOOD_LEN;
        flood_ops[i].src = ua(flood_data);
        flood_ops[i].iv = ua(iv);
    }
    struct crypt_list l = {count, ua(flood_ops)};
    CHECK(err(ioctl(fd, CRYPTODEV_OP_N, &l)) == 0);
    *ok = *again = 0;
    for (int i = 0; i < count; i++) {
        *ok += flood_ops[i].status == 0;
        *again += flood_ops[i].status == EAGAIN;
    }
}

static void flood(void) {
    int fds[2];
    CHECK(pipe2(fds, 0) == 0);
    const int pid = fork();
    if (pid == 0) {
        close(fds[0]);
        heartbeat(fds[1]);
    }
    CHECK(pid > 0);
    close(fds[1]);
    beat_fd = fds[0];
    step_done("start");

    step_begin();
    // One list of 1024 requests of the longest data.
    int fd = dev_open();
    uint32_t s;
    CHECK(session(fd, 11, key, 16, 0, NULL, 0, &s) == 0);
    int ok, again;
    flood_list(fd, s, 1024, &ok, &again);
    printf("cflood list of 1024: %d taken, %d EAGAIN\n", ok, again);
    CHECK(ok >= 1 && ok < 1024 && ok + again == 1024);
    step_done("list");
    CHECK(close(fd) == 0);

    step_begin();
    // Two lists of 100 left uncollected: the second is refused whole.
    fd = dev_open();
    CHECK(session(fd, 11, key, 16, 0, NULL, 0, &s) == 0);
    flood_list(fd, s, 100, &ok, &again);
    printf("cflood first list of 100: %d taken, %d EAGAIN\n", ok, again);
    CHECK(ok >= 1 && ok + again == 100);
    flood_list(fd, s, 100, &ok, &again);
    printf("cflood second list of 100: %d taken, %d EAGAIN\n", ok, again);
    CHECK(ok == 0 && again == 100);
    step_done("uncollected");

    step_begin();
    // Sessions on the descriptor and on clones until the bound on all of
    // them: ENOMEM, never a hang.
    int total = 0, clones = 0, last = 0;
    int cfd[64];
    for (int c = 0; c < 64; c++) {
        cfd[c] = -1;
        CHECK(err(ioctl(fd, CRYPTODEV_CLONE, &cfd[c])) == 0);
        if (cfd[c] < 0) break;
        clones++;
        int made = 0;
        while ((last = session(cfd[c], 11, key, 16, 0, NULL, 0, NULL)) == 0 && made < 100000) made++;
        total += made;
        CHECK(last == ENOMEM);
        if (made == 0) break;
    }
    printf("cflood sessions: %d on %d descriptors, then errno %d\n", total, clones, last);
    CHECK(total >= 1024 && total < 40000 && last == ENOMEM);
    step_done("sessions");
    for (int c = 0; c < clones; c++) CHECK(close(cfd[c]) == 0);

    step_begin();
    // Operation codes other than the cipher's two are refused; a copy-in
    // that fails, many times over, is reported rarely.
    CHECK(op(fd, 1, 7, data, 32, out, iv, NULL) == EINVAL);
    CHECK(op(fd, 1, 0, data, 32, out, iv, NULL) == EINVAL);
    CHECK(close(fd) == 0);
    fd = dev_open();
    CHECK(session(fd, 11, key, 16, 0, NULL, 0, &s) == 0);
    for (int i = 0; i < 200; i++) {
        struct crypt_op c;
        memset(&c, 0, sizeof c);
        c.ses = s;
        c.op = COP_ENCRYPT;
        c.len = 32;
        c.src = 0x10;
        c.iv = ua(iv);
        CHECK(err(ioctl(fd, CRYPTODEV_OP, &c)) == EFAULT);
    }
    printf("cflood copyin failures: 200\n");
    step_done("copyin");
    CHECK(close(fd) == 0);

    kill(pid, SIGKILL);
    int status = 0;
    CHECK(__wait450(pid, &status, 0, NULL) == pid);
    close(beat_fd);
    printf("cflood done\n");
}

int main(int argc, char** argv) {
    if (argc == 2 && argv[1][0] == 'b') {
        bench();
        return failures != 0;
    }
    if (argc == 2 && argv[1][0] == 'f') {
        flood();
        return failures != 0;
    }
    CHECK(argc == 3);
    if (argc != 3) return 1;
    usercrypto_mib = 0;
    for (const char* c = argv[1]; *c != '\0'; c++) usercrypto_mib = usercrypto_mib * 10 + (*c - '0');
    uint32_t seed = 0;
    for (const char* c = argv[2]; *c != '\0'; c++) seed = seed * 10 + (uint32_t)(*c - '0');
    sessions();
    des();
    keys();
    usercrypto();
    lists();
    old_records();
    random_requests(seed, 40);
    printf("cryptodev_calls: %d failures\n", failures);
    return failures != 0;
}
