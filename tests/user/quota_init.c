// The quota board run: init on a root whose quotas are kept either in
// version-1 files at the top (/etc/quota.conf "v1") or inside the file
// system ("v2").  As the superuser it switches quotas on where needed and
// sets limits for user 1001; a child as that user then writes and creates
// files until the limits refuse; the answers of the quota calls are
// printed one per line ("quota: get ..."), for the host to hold against
// the quota files the run leaves behind.

#include "fs_user.h"
#include "sys/syscall.h"

// The quota call's argument record and the records it moves.
struct qargs {
    int op;
    int arg[5];
};
struct qval {
    uint64_t hard, soft, usage;
    int64_t expire, grace;
};
struct qkey {
    int idtype;
    uint32_t id;
    int objtype;
};
struct qstat {
    char name[32];
    int nidtypes, nobjtypes;
    unsigned restrictions;
};
_Static_assert(sizeof(struct qval) == 40 && sizeof(struct qkey) == 12 && sizeof(struct qstat) == 44, "records");

int __quotactl(const char* path, struct qargs* args);

#define Q_STAT 0
#define Q_GET 3
#define Q_PUT 4
#define Q_CURSOROPEN 6
#define Q_CURSORGET 9
#define Q_CURSORATEND 10
#define Q_QUOTAON 12
#define Q_QUOTAOFF 13
#define NONE (~(uint64_t)0)
#define DEFAULTID 0xFFFFFFFFu
#define USER 1001
#define GROUP 101

static int fails;
#define EXPECT(c)                                                         \
    do {                                                                  \
        if (!(c)) {                                                       \
            printf("quota: check failed: %s (line %d)\n", #c, __LINE__); \
            fails++;                                                      \
        }                                                                 \
    } while (0)

static int qctl(int op, int a0, int a1, int a2, int a3, int a4) {
    struct qargs a = {op, {a0, a1, a2, a3, a4}};
    return __quotactl("/", &a) == 0 ? 0 : errno;
}

// 64-bit numbers in decimal ("none" for no limit).
static const char* num(char* buf, uint64_t v, int is_signed) {
    if (!is_signed && v == NONE) return "none";
    return user_dec64(buf, v, is_signed);
}

static const char* const types[] = {"user", "group"};
static const char* const objs[] = {"block", "file"};

static void print_val(const struct qkey* k, const struct qval* v) {
    char h[24], s[24], u[24], e[24], g[24], id[16];
    if (k->id == DEFAULTID)
        snprintf(id, sizeof id, "default");
    else
        snprintf(id, sizeof id, "%u", (unsigned)k->id);
    printf("quota: get %s %s %s hard %s soft %s usage %s expire %s grace %s\n", types[k->idtype], id,
           objs[k->objtype], num(h, v->hard, 0), num(s, v->soft, 0), num(u, v->usage, 0), num(e, (uint64_t)v->expire, 1),
           num(g, (uint64_t)v->grace, 1));
}

static int get(int idtype, uint32_t id, int objtype, struct qval* v) {
    struct qkey k = {idtype, id, objtype};
    return qctl(Q_GET, (int)&k, (int)v, 0, 0, 0);
}

static int put(int idtype, uint32_t id, int objtype, uint64_t hard, uint64_t soft, int64_t grace) {
    struct qkey k = {idtype, id, objtype};
    struct qval v = {hard, soft, 0, 0, grace};
    return qctl(Q_PUT, (int)&k, (int)&v, 0, 0, 0);
}

static void show(int idtype, uint32_t id, int objtype) {
    struct qkey k = {idtype, id, objtype};
    struct qval v;
    const int r = get(idtype, id, objtype, &v);
    EXPECT(r == 0);
    if (r == 0) print_val(&k, &v);
}

// As user 1001: fill the block limit, then the file limit.
static void as_user(void) {
    if (syscall(SYS_setgid, GROUP) != 0 || setuid(USER) != 0) exit(10);
    if (chdir("/home/u1001") != 0) exit(11);
    // Reading one's own quota needs no privilege; setting it does.
    struct qval v;
    EXPECT(get(0, USER, 0, &v) == 0);
    EXPECT(put(0, USER, 0, NONE, NONE, 0) == EPERM);
    static char chunk[4096];
    for (unsigned i = 0; i < sizeof chunk; i++) chunk[i] = (char)('a' + i % 26);
    int fd = open("big", O_CREAT | O_WRONLY | O_TRUNC, 0644);
    EXPECT(fd >= 0);
    unsigned written = 0;
    int err = 0;
    while (fd >= 0 && written < 512 * 1024) {
        const int n = write(fd, chunk, sizeof chunk);
        if (n <= 0) {
            err = n < 0 ? errno : 0;
            break;
        }
        written += (unsigned)n;
    }
    if (fd >= 0) close(fd);
    printf("quota: blocks: %u bytes written, then error %d\n", written, err);
    EXPECT(err == EDQUOT);
    int made = 0;
    err = 0;
    for (int i = 0; i < 20; i++) {
        char name[16];
        snprintf(name, sizeof name, "f%d", i);
        fd = open(name, O_CREAT | O_WRONLY | O_EXCL, 0644);
        if (fd < 0) {
            err = errno;
            break;
        }
        close(fd);
        made++;
    }
    printf("quota: files: %d made, then error %d\n", made, err);
    EXPECT(err == EDQUOT);
    exit(fails);
}

static void read_conf(char* version) {
    char buf[16] = {0};
    const int fd = open("/etc/quota.conf", O_RDONLY);
    if (fd >= 0) {
        (void)read(fd, buf, sizeof buf - 1);
        close(fd);
    }
    *version = buf[1] == '2' ? '2' : '1';
}

static void finish(void) {
    sync();
    printf("quota: %s, %d failed checks\n", fails == 0 ? "passed" : "FAILED", fails);
    user_console_drain();
    reboot(RB_HALT, NULL);
}

int main(void) {
    user_console_open();
    user_console_ignore_input();
    char version;
    read_conf(&version);
    printf("quota: init running, version %c\n", version);
    int r = fs_root_read_write();
    EXPECT(r == 0);
    if (r != 0) finish();

    // The quota-on call copies a whole path buffer.
    static char paths[3][1024] = {"/quota.user", "/quota.group", "/home"};
    if (version == '1') {
        EXPECT(qctl(Q_QUOTAON, 2, (int)paths[0], 0, 0, 0) == EINVAL);
        EXPECT(qctl(Q_QUOTAON, 0, (int)paths[2], 0, 0, 0) == EACCES);
        for (int t = 0; t < 2; t++) {
            EXPECT(qctl(Q_QUOTAON, t, (int)paths[t], 0, 0, 0) == 0);
            struct user_stat st;
            EXPECT(__stat50(paths[t], &st) == 0);
            printf("quota: file %s inode %u\n", types[t], (unsigned)st.st_ino);
        }
    } else {
        EXPECT(qctl(Q_QUOTAON, 0, (int)paths[0], 0, 0, 0) == EBUSY);
    }
    struct qstat qs;
    EXPECT(qctl(Q_STAT, (int)&qs, 0, 0, 0, 0) == 0);
    qs.name[31] = '\0';
    printf("quota: stat \"%s\" idtypes %d objtypes %d restrictions %u\n", qs.name, qs.nidtypes, qs.nobjtypes,
           qs.restrictions);

    // Grace of an hour for both types; user 1001 limited to 96 blocks (48
    // past a soft limit of 48) and 4 files (soft 2).
    for (int t = 0; t < 2; t++)
        for (int o = 0; o < 2; o++) EXPECT(put(t, DEFAULTID, o, NONE, NONE, 3600) == 0);
    EXPECT(put(0, USER, 0, 96, 48, 3600) == 0);
    EXPECT(put(0, USER, 1, 4, 2, 3600) == 0);

    const int pid = fork();
    if (pid == 0) as_user();
    int status = -1;
    EXPECT(pid > 0 && __wait450(pid, &status, 0, NULL) == pid);
    printf("quota: the user's run ended with status 0x%x\n", status);
    EXPECT(status == 0);

    struct qval v;
    EXPECT(get(0, USER, 0, &v) == 0 && v.usage <= 96 && v.usage > 48 && v.expire > 0);
    EXPECT(get(0, USER, 1, &v) == 0 && v.usage == 4);
    for (int o = 0; o < 2; o++) {
        show(0, DEFAULTID, o);
        show(0, USER, o);
        show(1, GROUP, o);
    }
    if (version == '2') {
        // Every id through the cursor, eight keys a call.
        static unsigned char cursor[64];
        EXPECT(qctl(Q_CURSOROPEN, (int)cursor, 0, 0, 0, 0) == 0);
        int atend = 0, n = 0;
        while (qctl(Q_CURSORATEND, (int)cursor, (int)&atend, 0, 0, 0) == 0 && !atend && n < 100) {
            struct qkey keys[8];
            struct qval vals[8];
            unsigned got = 0;
            EXPECT(qctl(Q_CURSORGET, (int)cursor, (int)keys, (int)vals, 8, (int)&got) == 0);
            for (unsigned i = 0; i < got; i++) print_val(&keys[i], &vals[i]);
            n++;
        }
        EXPECT(atend == 1);
    } else {
        for (int t = 0; t < 2; t++) EXPECT(qctl(Q_QUOTAOFF, t, 0, 0, 0, 0) == 0);
    }
    finish();
    return 0;
}
