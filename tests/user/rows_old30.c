// Rows of the old numbers of release 3.0 and before: the 1.3 status
// layout, the old directory entries, the 28-byte file handles, the old
// socket call and the 1.6 signal action.
// Each row calls an old number beside its current call on the same object
// and compares the decoded old fields with the current record narrowed as
// the old layout narrows it (old_rows.h).  No host has these layouts:
// every row is board only, its function under #ifndef ROWS_NATIVE.
// Each area keeps its functions and its rows in sections of its own.

#include "rows.h"

#ifndef ROWS_NATIVE
#include "old_rows.h"

// ---- machine (the old signal returns)

// 295 on a null context: the copy faults before anything is loaded.
static long r_sigreturn14_null(void) { return compat_16___sigreturn14(NULL); }

// ---- fs
#include "old_fs_rows.h"

// 278, 280 and 279 beside the current status calls; the link is lstat's.
static long r_stat13(void) {
    if (old_make_file("s13") != 0) return -2;
    static unsigned char o[104];
    static struct user_stat st;
    memset(o, 0xa5, sizeof o);
    if (compat_30___stat13("s13", o) != 0) return -1;
    if (__stat50("s13", &st) != 0) return -3;
    return old_rows_agree(old_stat13_digest(o), old_stat_digest_cur(&st, 32));
}
static long r_lstat13(void) {
    if (old_make_file("s13") != 0) return -2;
    (void)unlink("l13");
    if (symlink("s13", "l13") != 0) return -2;
    static unsigned char o[104];
    static struct user_stat st;
    memset(o, 0xa5, sizeof o);
    if (compat_30___lstat13("l13", o) != 0) return -1;
    if (__lstat50("l13", &st) != 0) return -3;
    if ((st.st_mode & S_IFMT) != S_IFLNK) return -4;
    return old_rows_agree(old_stat13_digest(o), old_stat_digest_cur(&st, 32));
}
static long r_fstat13(void) {
    if (old_make_file("s13") != 0) return -2;
    const int fd = open("s13", O_RDONLY);
    if (fd < 0) return -2;
    static unsigned char o[104];
    static struct user_stat st;
    memset(o, 0xa5, sizeof o);
    const int r = compat_30___fstat13(fd, o);
    const int c = __fstat50(fd, &st);
    close(fd);
    if (r != 0) return -1;
    if (c != 0) return -3;
    return old_rows_agree(old_stat13_digest(o), old_stat_digest_cur(&st, 32));
}
static long r_stat13_missing(void) {
    static unsigned char o[104];
    return compat_30___stat13("no-such-file", o);
}

// 272 beside __getdents30 from the start of the same directory: the same
// names in the same order, numbers cut to 32 bits, records of (name length
// + 12) rounded down to 4 with zero bytes after the name.
static long r_getdents30(void) {
    static char longest[256];
    memset(longest, 'n', 255);
    static const char* const names[] = {"a", "bb", "ccc", "dddd", "a-longer-name-of-some-length", longest};
    (void)mkdir("gd", 0755);
    for (int i = 0; i < 6; i++) {
        static char p[300] = "gd/";
        memcpy(p + 3, names[i], strlen(names[i]) + 1);
        if (old_make_file(p) != 0) return -2;
    }
    static char ob[4096], cb[4096];
    int fd = open("gd", O_RDONLY | O_DIRECTORY);
    if (fd < 0) return -2;
    const int on = compat_30_getdents(fd, ob, sizeof ob);
    close(fd);
    if (on <= 0) return -1;
    fd = open("gd", O_RDONLY | O_DIRECTORY);
    const int cn = __getdents30(fd, cb, sizeof cb);
    close(fd);
    if (cn <= 0) return -3;
    uint32_t oh = OLD_DIGEST_INIT, ch = OLD_DIGEST_INIT;
    for (int pos = 0; pos < on;) {
        const unsigned namlen = (unsigned char)ob[pos + 7];
        const unsigned reclen = old_get32(ob, (size_t)pos + 4) & 0xffffu;
        if (reclen != ((namlen + 12) & ~3u) || pos + (int)reclen > on) return -4;
        if (!old_zero(ob, (size_t)pos + 8 + namlen, reclen - 8 - namlen)) return -5;
        oh = old_digest(oh, old_get32(ob, (size_t)pos));
        oh = old_digest(oh, (unsigned char)ob[pos + 6]);
        oh = old_digest_bytes(oh, ob + pos + 8, namlen);
        // For the host's reader of the disk the run leaves: the number,
        // the name's length and its first 64 bytes (a console line is short).
        char prefix[65];
        const unsigned plen = namlen < 64 ? namlen : 64;
        memcpy(prefix, ob + pos + 8, plen);
        prefix[plen] = '\0';
        printf("oldent gd %u %u %s\n", (unsigned)old_get32(ob, (size_t)pos), namlen, prefix);
        pos += (int)reclen;
    }
    for (int pos = 0; pos < cn;) {
        const struct user_dirent* d = (const struct user_dirent*)(cb + pos);
        ch = old_digest(ch, (uint32_t)d->d_fileno);
        ch = old_digest(ch, d->d_type);
        ch = old_digest_bytes(ch, d->d_name, d->d_namlen);
        pos += d->d_reclen;
    }
    return old_rows_agree(oh, ch);
}
// A buffer below the smallest old entry (12 bytes): EINVAL, as the
// current read answers a buffer below one entry, never an endless read.
static long r_getdents30_small(void) {
    (void)mkdir("gd", 0755);
    static char ob[8];
    const int fd = open("gd", O_RDONLY | O_DIRECTORY);
    if (fd < 0) return -2;
    const int r = compat_30_getdents(fd, ob, sizeof ob);
    const int e = errno;
    close(fd);
    errno = e;
    return r;
}
// 12 bytes hold the old "." though not its native record.
static long r_getdents30_one(void) {
    (void)mkdir("gd", 0755);
    static char ob[12];
    const int fd = open("gd", O_RDONLY | O_DIRECTORY);
    if (fd < 0) return -2;
    const int r = compat_30_getdents(fd, ob, sizeof ob);
    close(fd);
    return r == 12 && ob[7] == 1 && ob[8] == '.' ? 0 : -1;
}
// A file is no directory.
static long r_getdents30_file(void) {
    if (old_make_file("s13") != 0) return -2;
    static char ob[512];
    const int fd = open("s13", O_RDONLY);
    if (fd < 0) return -2;
    const int r = compat_30_getdents(fd, ob, sizeof ob);
    const int e = errno;
    close(fd);
    errno = e;
    return r;
}

// 161: the 28 bytes of __getfh30's handle; 299 and 392 by it, beside
// __stat50 of the path; 298 opens the same file.
static int old_handle(const char* path, unsigned char* fh) {
    if (old_make_file(path) != 0) return -2;
    static unsigned char cur[64];
    size_t size = sizeof cur;
    if (__getfh30(path, cur, &size) != 0 || size != OLD_FH_SIZE) return -3;
    memset(fh, 0xa5, OLD_FH_SIZE + 4);
    if (compat_30_getfh(path, fh) != 0) return -1;
    if (fh[OLD_FH_SIZE] != 0xa5) return -4;
    return old_memeq(fh, cur, OLD_FH_SIZE) ? 0 : -5;
}
static long r_getfh30(void) {
    static unsigned char fh[OLD_FH_SIZE + 4];
    return old_handle("h30", fh);
}
static long r_fhstat30(void) {
    static unsigned char fh[OLD_FH_SIZE + 4], o[104], o2[104];
    static struct user_stat st;
    const int r = old_handle("h30", fh);
    if (r != 0) return r - 10;
    if (compat_30_fhstat(fh, o) != 0) return -1;
    if (compat_30___fhstat30(fh, o2) != 0) return -1;
    if (!old_memeq(o, o2, sizeof o)) return -6;
    if (__stat50("h30", &st) != 0) return -3;
    return old_rows_agree(old_stat13_digest(o), old_stat_digest_cur(&st, 32));
}
static long r_fhopen30(void) {
    static unsigned char fh[OLD_FH_SIZE + 4];
    static struct user_stat a, b;
    const int r = old_handle("h30", fh);
    if (r != 0) return r - 10;
    const int fd = compat_30_fhopen(fh, O_RDONLY);
    if (fd < 0) return -1;
    const int c = __fstat50(fd, &a);
    close(fd);
    if (c != 0 || __stat50("h30", &b) != 0) return -3;
    return a.st_ino == b.st_ino && a.st_dev == b.st_dev ? 0 : -6;
}
// Which file system a current record describes; its totals stay out (a
// memory file system's move with the kernel's own allocations).
static uint32_t fs_identity_digest(const struct user_statvfs* sv) {
    uint32_t h = OLD_DIGEST_INIT;
    h = old_digest(h, sv->f_flag);
    h = old_digest(h, sv->f_bsize);
    h = old_digest(h, sv->f_frsize);
    h = old_digest(h, sv->f_iosize);
    h = old_digest(h, sv->f_fsidx[0]);
    h = old_digest(h, sv->f_fsidx[1]);
    h = old_digest(h, sv->f_owner);
    h = old_digest_bytes(h, sv->f_fstypename, sizeof sv->f_fstypename);
    h = old_digest_bytes(h, sv->f_mntonname, sizeof sv->f_mntonname);
    return old_digest_bytes(h, sv->f_mntfromname, sizeof sv->f_mntfromname);
}
static long r_fhstatvfs1_30(void) {
    static unsigned char fh[OLD_FH_SIZE + 4];
    static struct user_statvfs a, b;
    const int r = old_handle("h30", fh);
    if (r != 0) return r - 10;
    if (compat_30_fhstatvfs1(fh, &a, ST_WAIT) != 0) return -1;
    if (statvfs1("h30", &b, ST_WAIT) != 0) return -3;
    return old_rows_agree(fs_identity_digest(&a), fs_identity_digest(&b));
}
static long r_fhstat30_stale(void) {
    static unsigned char fh[OLD_FH_SIZE], o[104];
    memset(fh, 0x5c, sizeof fh);
    return compat_30_fhstat(fh, o);
}
// The handle calls are privileged.
static long r_getfh30_unprivileged(void) {
    static unsigned char fh[OLD_FH_SIZE];
    if (old_make_file("h30u") != 0) return -2;
    return compat_30_getfh("h30u", fh);
}

// ---- time

// ---- sig

#define SIG16_RT 33
#define SIG16_RT8 40

// The old signal context, as the old frame and 295 have it.
struct sig16_context {
    int32_t sc_onstack;
    uint32_t sc_mask13;
    uint32_t sc_spsr;
    uint32_t sc_r[13];
    uint32_t sc_usr_sp, sc_usr_lr, sc_svc_lr, sc_pc;
    uint32_t sc_mask[4];
};
_Static_assert(sizeof(struct sig16_context) == 96, "the old signal context is 96 bytes");

static sigset_t sig16_mask(void) {
    sigset_t m;
    sigprocmask(SIG_BLOCK, NULL, &m);
    return m;
}
static void sig16_default(int sig) {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = SIG_DFL;
    sigaction(sig, &sa, NULL);
}
static uint32_t sig16_digest_action(const struct sigaction* sa) {
    uint32_t h = old_digest(OLD_DIGEST_INIT, (uint32_t)(uintptr_t)sa->sa_handler);
    h = old_digest_bytes(h, &sa->sa_mask, sizeof sa->sa_mask);
    return old_digest(h, (uint32_t)sa->sa_flags);
}

static void sig16_nothing(int sig) { (void)sig; }

// 291 takes and gives the 24-byte action; the current call reads the same.
static long r_sig16_action_round_trip(void) {
    struct sigaction set;
    memset(&set, 0, sizeof set);
    set.sa_handler = sig16_nothing;
    sigemptyset(&set.sa_mask);
    sigaddset(&set.sa_mask, SIGINT);
    sigaddset(&set.sa_mask, SIG16_RT8);
    set.sa_flags = SA_RESTART;
    if (compat_16___sigaction14(SIGUSR2, &set, NULL) != 0) return 1;
    struct sigaction cur, old;
    memset(&cur, 0xa5, sizeof cur);
    memset(&old, 0x5a, sizeof old);
    sigaction(SIGUSR2, NULL, &cur);
    const int r = compat_16___sigaction14(SIGUSR2, NULL, &old);
    sig16_default(SIGUSR2);
    if (r != 0) return 2;
    if (!sigismember(&old.sa_mask, SIG16_RT8) || !sigismember(&old.sa_mask, SIGUSR2)) return 3;
    return old_rows_agree(sig16_digest_action(&old), sig16_digest_action(&cur));
}

static long r_sig16_action_fault(void) { return compat_16___sigaction14(SIGUSR2, (const void*)8, NULL); }

// A handler installed by 291 gets the old frame whatever its flags ask:
// (signal, code, context), the context at its sp with the whole mask; it
// returns through 295, which restores that whole mask (here with a signal
// above 32 the handler added).
static volatile int sig16_frame_sig = -1, sig16_frame_code = -1;
static struct sig16_context sig16_frame;
static volatile uint32_t sig16_frame_at;
static void sig16_old_handler(int sig, int code, struct sig16_context* scp) {
    sig16_frame_sig = sig;
    sig16_frame_code = code;
    sig16_frame_at = (uint32_t)(uintptr_t)scp;
    sig16_frame = *scp;
    scp->sc_mask[(SIG16_RT8 - 1) / 32] |= 1u << ((SIG16_RT8 - 1) % 32);
    compat_16___sigreturn14(scp);
    printf("rows_old30: 295 came back, errno %d\n", errno);
    exit(90);
}
static long r_sig16_old_frame(void) {
    const sigset_t before = sig16_mask();
    struct sigaction set;
    memset(&set, 0, sizeof set);
    set.sa_sigaction = (void (*)(int, siginfo_t*, void*))(void (*)(void))sig16_old_handler;
    set.sa_flags = SA_SIGINFO;
    if (compat_16___sigaction14(SIGUSR2, &set, NULL) != 0) return 1;
    sigset_t hold;
    sigemptyset(&hold);
    sigaddset(&hold, SIGINT);
    sigaddset(&hold, SIG16_RT);
    sigprocmask(SIG_SETMASK, &hold, NULL);
    const int r = kill(getpid(), SIGUSR2);
    const sigset_t after = sig16_mask();
    sigprocmask(SIG_SETMASK, &before, NULL);
    sig16_default(SIGUSR2);
    if (r != 0 || sig16_frame_sig != SIGUSR2 || sig16_frame_code != 0) return 2;
    const struct sig16_context* sc = &sig16_frame;
    if (sc->sc_usr_sp - sig16_frame_at < sizeof *sc || sc->sc_usr_sp - sig16_frame_at >= sizeof *sc + 8) return 3;
    if ((sc->sc_spsr & 0x1f) != 0x10 || sc->sc_onstack != 0 || sc->sc_pc == 0) return 4;
    if (sc->sc_mask13 != hold.__bits[0]) return 5;
    sigset_t want = hold;
    sigaddset(&want, SIG16_RT8);
    for (int i = 0; i < 4; i++)
        if (after.__bits[i] != want.__bits[i]) return 6;
    return old_rows_agree(old_digest_bytes(OLD_DIGEST_INIT, sc->sc_mask, sizeof sc->sc_mask),
                          old_digest_bytes(OLD_DIGEST_INIT, &hold, sizeof hold));
}

// Installed by the current call, the same handler gets the current frame:
// the information, then the user context 128 bytes above it.
static volatile int sig16_native_sig = -1, sig16_native_signo = -1;
static volatile uint32_t sig16_native_info, sig16_native_uc;
static void sig16_native_handler(int sig, siginfo_t* info, void* uc) {
    sig16_native_sig = sig;
    sig16_native_info = (uint32_t)(uintptr_t)info;
    sig16_native_uc = (uint32_t)(uintptr_t)uc;
    sig16_native_signo = info->si_signo;
}
static long r_sig16_native_frame(void) {
    struct sigaction set;
    memset(&set, 0, sizeof set);
    set.sa_sigaction = sig16_native_handler;
    set.sa_flags = SA_SIGINFO;
    if (sigaction(SIGUSR2, &set, NULL) != 0) return 1;
    const int r = kill(getpid(), SIGUSR2);
    sig16_default(SIGUSR2);
    if (r != 0 || sig16_native_sig != SIGUSR2 || sig16_native_signo != SIGUSR2) return 2;
    if (sig16_native_info == 0 || sig16_native_uc != sig16_native_info + SIGFRAME_UCONTEXT) return 3;
    return 0;
}

// ---- ipc

// ---- net

#include "socket_user.h"
#include "if_user.h"

int ioctl(int fd, unsigned long cmd, ...);
int close(int fd);

#define NET_AF_INET 2
#define NET_OSIOCSIFADDR 0x8020690cul
#define NET_OSIOCGIFADDR 0xc020690dul
#define NET_OSIOCSIFNETMASK 0x80206916ul
#define NET_OSIOCGIFNETMASK 0xc0206915ul
#define NET_OSIOCGIFFLAGS 0xc0206911ul
#define NET_OSIOCGIFMTU 0xc020697eul
#define NET_SIOCGIFADDR 0xc0906921ul
#define NET_SIOCGIFNETMASK 0xc0906925ul
#define NET_SIOCGIFCONF 0xc0086926ul
#define NET_OSIOCGIFCONF 0xc0086914ul
#define NET_OOSIOCGIFCONF 0xc0086924ul

// The old 32-byte request and the list request {length, buffer}.
struct net_oifreq {
    char name[16];
    unsigned char addr[16];
};
_Static_assert(sizeof(struct net_oifreq) == 32, "old ifreq is 32 bytes");
struct net_listreq {
    int len;
    void* buf;
};

// 97 answers a family no domain serves as the older releases did, where
// the current call says EAFNOSUPPORT.
static long r_socket97_family99(void) {
    errno = 0;
    const int cur = socket(99, SOCK_DGRAM, 0);
    if (cur >= 0 || errno != EAFNOSUPPORT) return 1000 + errno;
    return compat_30_socket(99, SOCK_DGRAM, 0);
}

// 97 opens the socket the current call opens.
static long r_socket97_inet(void) {
    const int s = compat_30_socket(NET_AF_INET, SOCK_DGRAM, 0);
    if (s < 0) return -1;
    int type = 0;
    socklen_t len = sizeof type;
    const long r = getsockopt(s, SOL_SOCKET, SO_TYPE, &type, &len) == 0 ? type : -2;
    close(s);
    return r;
}

// Digest of an old list: each record's name and its address as the old
// layout holds it (16 bytes, or the whole of a longer address); the count
// in *n.
static uint32_t net_old_list_digest(const unsigned char* b, int len, int* n) {
    uint32_t h = OLD_DIGEST_INIT;
    int p = 0;
    *n = 0;
    while (p + 32 <= len) {
        const int salen = b[p + 16];
        const int size = salen <= 16 ? 32 : 16 + salen;
        if (p + size > len) break;
        h = old_digest_bytes(h, b + p, (size_t)size);
        p += size;
        (*n)++;
    }
    return p == len ? h : 0;
}

// The current list narrowed to the old records.
static uint32_t net_cur_list_digest(const struct ifreq* r, int len, int* n) {
    uint32_t h = OLD_DIGEST_INIT;
    *n = len / (int)sizeof(struct ifreq);
    for (int i = 0; i < *n; i++) {
        const unsigned char* a = (const unsigned char*)r[i].ifr_ifru.ifru_space;
        h = old_digest_bytes(h, r[i].ifr_name, 16);
        h = old_digest_bytes(h, a, a[0] <= 16 ? 16 : a[0]);
    }
    return h;
}

static long net_list_against_current(unsigned long code) {
    static unsigned char old[4096];
    static struct ifreq cur[24];
    const int s = socket(NET_AF_INET, SOCK_DGRAM, 0);
    if (s < 0) return -1;
    struct net_listreq ol = {sizeof old, old};
    struct net_listreq cl = {sizeof cur, cur};
    struct net_listreq size = {0, 0};
    long r = -1;
    if (ioctl(s, code, &ol) == 0 && ioctl(s, NET_SIOCGIFCONF, &cl) == 0 && ioctl(s, code, &size) == 0) {
        int n_old, n_cur;
        const uint32_t ho = net_old_list_digest(old, ol.len, &n_old);
        const uint32_t hc = net_cur_list_digest(cur, cl.len, &n_cur);
        // The sized request counts what the filled one wrote.
        r = n_old == 0 || n_old != n_cur || size.len != ol.len ? 1 : old_rows_agree(ho, hc);
    }
    close(s);
    return r;
}
static long r_oifconf(void) { return net_list_against_current(NET_OSIOCGIFCONF); }
static long r_ooifconf(void) { return net_list_against_current(NET_OOSIOCGIFCONF); }

// Forty bytes hold one old record.
static long r_oifconf_forty(void) {
    unsigned char b[40];
    memset(b, 0x5a, sizeof b);
    const int s = socket(NET_AF_INET, SOCK_DGRAM, 0);
    struct net_listreq l = {40, b};
    const long r = ioctl(s, NET_OSIOCGIFCONF, &l) == 0 && b[32] == 0x5a ? l.len : -1;
    close(s);
    return r;
}

static int net_oreq(int s, unsigned long code, const char* name, const unsigned char* addr,
                    struct net_oifreq* out) {
    struct net_oifreq q;
    memset(&q, 0, sizeof q);
    memcpy(q.name, name, strlen(name));
    if (addr != 0) memcpy(q.addr, addr, 16);
    const int r = ioctl(s, code, &q);
    if (out != 0) *out = q;
    return r < 0 ? errno : 0;
}

static int net_creq(int s, unsigned long code, const char* name, struct ifreq* out) {
    memset(out, 0, sizeof *out);
    memcpy(out->ifr_name, name, strlen(name));
    return ioctl(s, code, out) < 0 ? errno : 0;
}

// A 4.3 program sets the address and mask of an etest interface with the
// old requests (the family as 16 bits) and reads them, its flags and MTU
// back; the current requests report the same.
static long r_old_ifreqs_etest(void) {
    const char* name = "etest7";
    const int s = socket(NET_AF_INET, SOCK_DGRAM, 0);
    if (s < 0) return 1;
    struct ifreq cr;
    if (net_creq(s, SIOCIFCREATE, name, &cr) != 0) return 2;
    static const unsigned char addr[16] = {2, 0, 0, 0, 198, 51, 100, 2};
    static const unsigned char mask[16] = {2, 0, 0, 0, 255, 255, 255, 0};
    struct net_oifreq oa, om, of, ou;
    struct ifreq ca, cm, cf, cu;
    long r;
    // A failing step answers 100 times its place plus its error.
    int step = 0, e = 0;
    if ((++step, e = net_oreq(s, NET_OSIOCSIFADDR, name, addr, 0)) == 0 &&
        (++step, e = net_oreq(s, NET_OSIOCSIFNETMASK, name, mask, 0)) == 0 &&
        (++step, e = net_oreq(s, NET_OSIOCGIFADDR, name, 0, &oa)) == 0 &&
        (++step, e = net_oreq(s, NET_OSIOCGIFNETMASK, name, 0, &om)) == 0 &&
        (++step, e = net_oreq(s, NET_OSIOCGIFFLAGS, name, 0, &of)) == 0 &&
        (++step, e = net_oreq(s, NET_OSIOCGIFMTU, name, 0, &ou)) == 0 &&
        (++step, e = net_creq(s, NET_SIOCGIFADDR, name, &ca)) == 0 &&
        (++step, e = net_creq(s, NET_SIOCGIFNETMASK, name, &cm)) == 0 &&
        (++step, e = net_creq(s, SIOCGIFFLAGS, name, &cf)) == 0 &&
        (++step, e = net_creq(s, SIOCGIFMTU, name, &cu)) == 0) {
        uint32_t ho = OLD_DIGEST_INIT, hc = OLD_DIGEST_INIT;
        // The old answers: a 16-bit family, then the address bytes.
        const struct net_oifreq* o[2] = {&oa, &om};
        const struct ifreq* c[2] = {&ca, &cm};
        for (int i = 0; i < 2; i++) {
            const unsigned char* ca8 = (const unsigned char*)c[i]->ifr_ifru.ifru_space;
            ho = old_digest(ho, (uint32_t)(o[i]->addr[0] | o[i]->addr[1] << 8));
            ho = old_digest_bytes(ho, o[i]->addr + 2, 14);
            hc = old_digest(hc, ca8[1]);
            hc = old_digest_bytes(hc, ca8 + 2, 14);
        }
        short oflags;
        int omtu;
        memcpy(&oflags, of.addr, sizeof oflags);
        memcpy(&omtu, ou.addr, sizeof omtu);
        ho = old_digest(old_digest(ho, (uint32_t)oflags), (uint32_t)omtu);
        hc = old_digest(old_digest(hc, (uint32_t)cf.ifr_ifru.ifru_flags), (uint32_t)cu.ifr_ifru.ifru_mtu);
        // And what was set is what the current query reports.
        const unsigned char* got = (const unsigned char*)ca.ifr_ifru.ifru_space;
        const int set_seen = got[0] == 16 && got[1] == NET_AF_INET && got[4] == addr[4] && got[5] == addr[5] &&
                             got[6] == addr[6] && got[7] == addr[7];
        r = set_seen ? old_rows_agree(ho, hc) : 4;
    } else {
        r = 100L * step + e;
    }
    (void)net_creq(s, SIOCIFDESTROY, name, &cr);
    close(s);
    return r;
}

// An old request for an interface that does not exist.
static long r_old_ifreq_unknown(void) {
    const int s = socket(NET_AF_INET, SOCK_DGRAM, 0);
    struct net_oifreq q;
    const int e = net_oreq(s, NET_OSIOCGIFADDR, "nosuch9", 0, &q);
    close(s);
    return rows_err(e);
}

// ---- dev

#endif  // ROWS_NATIVE

static const struct row rows[] = {
    // ---- machine
    ROW_BOARD("295 on a null context: EFAULT", r_sigreturn14_null, -1, EFAULT),

    // ---- fs
    ROW_BOARD("278 stat13: the 1.3 record of __stat50's", r_stat13, 0, 0),
    ROW_BOARD("280 lstat13: the 1.3 record of a link", r_lstat13, 0, 0),
    ROW_BOARD("279 fstat13: the 1.3 record of __fstat50's", r_fstat13, 0, 0),
    ROW_BOARD("278 stat13: a missing file", r_stat13_missing, -1, ENOENT),
    ROW_BOARD("272 getdents: the names and numbers of __getdents30", r_getdents30, 0, 0),
    ROW_BOARD("272 getdents: 8 bytes hold no entry", r_getdents30_small, -1, EINVAL),
    ROW_BOARD("272 getdents: 12 bytes hold the old \".\"", r_getdents30_one, 0, 0),
    ROW_BOARD("272 getdents: a file is no directory", r_getdents30_file, -1, EINVAL),
    ROW_BOARD("161 getfh: unprivileged", r_getfh30_unprivileged, -1, EPERM),
    ROW_PRIV("161 getfh: the 28 bytes of __getfh30's handle", r_getfh30, 0, 0),
    ROW_PRIV("299 and 392 fhstat: the 1.3 record by handle", r_fhstat30, 0, 0),
    ROW_PRIV("298 fhopen: the handle's file", r_fhopen30, 0, 0),
    ROW_PRIV("359 fhstatvfs1: the current record by a 28-byte handle", r_fhstatvfs1_30, 0, 0),
    ROW_PRIV("299 fhstat: a handle of no mount", r_fhstat30_stale, -1, ESTALE),

    // ---- time

    // ---- sig
    ROW_BOARD("291 reads back the 24-byte action the current call sees", r_sig16_action_round_trip, 0, 0),
    ROW_BOARD("291 on an unmapped action", r_sig16_action_fault, -1, EFAULT),
    ROW_BOARD("291's handler gets the old frame and returns through 295", r_sig16_old_frame, 0, 0),
    ROW_BOARD("a handler installed by the current call gets the current frame", r_sig16_native_frame, 0, 0),

    // ---- ipc

    // ---- net
    ROW_BOARD("97 family 99: EPROTONOSUPPORT", r_socket97_family99, -1, EPROTONOSUPPORT),
    ROW_BOARD("97 inet datagram: a datagram socket (type 2)", r_socket97_inet, 2, 0),
    ROW_BOARD("old list 0xc0086914 agrees with the current list", r_oifconf, 0, 0),
    ROW_BOARD("old list 0xc0086924 agrees with the current list", r_ooifconf, 0, 0),
    ROW_BOARD("old list into 40 bytes: one record of 32", r_oifconf_forty, 32, 0),
    ROW_BOARD("old address query on no interface: ENXIO", r_old_ifreq_unknown, -1, ENXIO),
    ROW_PRIV("old address, mask, flags and MTU requests on etest agree with the current", r_old_ifreqs_etest, 0, 0),

    // ---- dev

};

ROWS_MAIN(rows)
