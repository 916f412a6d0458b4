// fw_state [-d DIR] COMMAND...: the state device (minor 2) from user space.
//
//   list          walk the entries with the generic iterator (one 624-byte
//                 record a call) and print each as hex
//   save FILE     set "state_lock", read every entry's 1,040-byte save
//                 record into FILE (the lock stays set)
//   restore FILE  restore every record of FILE (the lock must be set); a
//                 record naming a rule is marked to carry it (entry flag
//                 0x1000), as a reload leaves no entry holding that rule
//   lock / unlock set or clear "state_lock"
//
//   fw_state: entry N +OFF HEX      (64 bytes a line)
//   fw_state: saved N +OFF HEX
//   fw_state: restored N rc=R errno=E lasterr=L
//   fw_state: done COMMAND n=N errno=E
//
// Exit status: 0, or 1 when a command failed.

#include "fs_user.h"
#include "ipc_user.h"
#include "peer_user.h"
#include "sorvik_user.h"

#define ST_LAST_ERROR 0x40047262u
#define ST_LOCK 0xc004724fu
#define ST_PUTENT 0xc0347250u
#define ST_GETENT 0xc0347251u
#define ST_ITER 0xc034725cu
#define ST_TOKEN_DEL 0xc004725eu
#define ST_VERSION 5010000u
#define ST_ENTRY_SZ 624
#define ST_SAVE_SZ 1040
#define ST_MAX 4096
// The entry in a save record, its rule pointer and its flags.
#define ST_REC_ENTRY 8
#define ST_ENTRY_RULE 60
#define ST_ENTRY_FLAGS 368
#define ST_SI_NEWFR 0x1000u

static char dev[96];
static uint8_t rec[ST_SAVE_SZ] __attribute__((aligned(8)));

struct obj_header {
    uint32_t rev, size, ptr;
    int32_t type;
    uint8_t pad[36];
};

static void hex_lines(const char* what, int n, const uint8_t* p, unsigned len) {
    static const char digits[] = "0123456789abcdef";
    char line[160];
    for (unsigned off = 0; off < len; off += 64) {
        unsigned k = len - off < 64 ? len - off : 64;
        for (unsigned i = 0; i < k; i++) {
            line[2 * i] = digits[p[off + i] >> 4];
            line[2 * i + 1] = digits[p[off + i] & 15];
        }
        line[2 * k] = '\0';
        printf("fw_state: %s %d +%u %s\n", what, n, off, line);
    }
}

static void header(struct obj_header* o, int type, uint32_t size, void* ptr) {
    memset(o, 0, sizeof *o);
    o->rev = ST_VERSION;
    o->size = size;
    o->ptr = (uint32_t)(uintptr_t)ptr;
    o->type = type;
}

static int last_error(int fd) {
    uint32_t le = 0;
    return ioctl(fd, ST_LAST_ERROR, &le) == 0 ? (int)le : -1;
}

static int set_lock(int fd, int v) {
    int x = v;
    if (ioctl(fd, ST_LOCK, &x) != 0) return errno;
    printf("fw_state: lock %d (was %d)\n", v, x);
    return 0;
}

static int all_zero(const uint8_t* p, unsigned n) {
    for (unsigned i = 0; i < n; i++)
        if (p[i] != 0) return 0;
    return 1;
}

static int cmd_list(int fd, int* count) {
    struct {
        uint32_t type, nitems, data;
    } it = {5, 1, (uint32_t)(uintptr_t)rec};
    struct obj_header o;
    int err = 0;
    for (*count = 0; *count < ST_MAX;) {
        header(&o, 16, sizeof it, &it);
        memset(rec, 0, ST_ENTRY_SZ);
        if (ioctl(fd, ST_ITER, &o) != 0) {
            // The walk ended on the previous call.
            if (errno != ESRCH) err = errno;
            break;
        }
        if (all_zero(rec, ST_ENTRY_SZ)) break;
        hex_lines("entry", (*count)++, rec, ST_ENTRY_SZ);
    }
    int type = 5;
    (void)ioctl(fd, ST_TOKEN_DEL, &type);
    return err;
}

static int cmd_save(int fd, const char* path, int* count) {
    int err = set_lock(fd, 1);
    if (err != 0) return err;
    const int out = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0) return errno;
    struct obj_header o;
    uint32_t next = 0;
    for (*count = 0; *count < ST_MAX;) {
        memset(rec, 0, sizeof rec);
        memcpy(rec, &next, 4);
        header(&o, 7, ST_SAVE_SZ, rec);
        if (ioctl(fd, ST_GETENT, &o) != 0) {
            if (errno != ENOENT) err = errno;
            break;
        }
        if (write(out, rec, ST_SAVE_SZ) != ST_SAVE_SZ) {
            err = EIO;
            break;
        }
        hex_lines("saved", (*count)++, rec, ST_SAVE_SZ);
        memcpy(&next, rec, 4);
        if (next == 0) break;
    }
    close(out);
    return err;
}

static int cmd_restore(int fd, const char* path, int* count) {
    const int in = open(path, O_RDONLY);
    if (in < 0) return errno;
    struct obj_header o;
    int err = 0;
    for (*count = 0; *count < ST_MAX;) {
        const int n = read(in, rec, ST_SAVE_SZ);
        if (n == 0) break;
        if (n != ST_SAVE_SZ) {
            err = EIO;
            break;
        }
        uint32_t rule, flags;
        memcpy(&rule, rec + ST_REC_ENTRY + ST_ENTRY_RULE, 4);
        memcpy(&flags, rec + ST_REC_ENTRY + ST_ENTRY_FLAGS, 4);
        if (rule != 0) {
            flags |= ST_SI_NEWFR;
            memcpy(rec + ST_REC_ENTRY + ST_ENTRY_FLAGS, &flags, 4);
        }
        header(&o, 7, ST_SAVE_SZ, rec);
        const int rc = ioctl(fd, ST_PUTENT, &o);
        const int e = rc != 0 ? errno : 0;
        printf("fw_state: restored %d rc=%d errno=%d lasterr=%d\n", (*count)++, rc, e, rc != 0 ? last_error(fd) : 0);
        if (rc != 0) err = e;
    }
    close(in);
    return err;
}

int main(int argc, char** argv) {
    const char* dir = "/dev";
    int i = 1;
    if (i + 1 < argc && same(argv[i], "-d")) {
        dir = argv[i + 1];
        i += 2;
    }
    snprintf(dev, sizeof dev, "%s/ipstate", dir);
    int failed = 0;
    for (; i < argc; i++) {
        const char* c = argv[i];
        const int writes = !same(c, "list");
        const int fd = open(dev, writes ? O_RDWR : O_RDONLY);
        if (fd < 0) {
            printf("fw_state: %s: open %s: error %d\n", c, dev, errno);
            return 1;
        }
        int n = 0, err;
        if (same(c, "list")) {
            err = cmd_list(fd, &n);
        } else if (same(c, "lock") || same(c, "unlock")) {
            err = set_lock(fd, same(c, "lock"));
        } else if ((same(c, "save") || same(c, "restore")) && i + 1 < argc) {
            const char* path = argv[++i];
            err = same(c, "save") ? cmd_save(fd, path, &n) : cmd_restore(fd, path, &n);
        } else {
            printf("fw_state: unknown command %s\n", c);
            close(fd);
            return 1;
        }
        printf("fw_state: done %s n=%d errno=%d\n", c, n, err);
        if (err != 0) failed = 1;
        close(fd);
    }
    return failed;
}
