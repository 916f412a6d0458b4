// Puffs servers on the board: the memory file system (puffs_memfs.c)
// mounted over a putter channel, and the misbehaving servers built on it.
//   puffs-serve [options] MODE DIR
// MODE:
//   mem          serves until the kernel unmounts or the channel ends
//   silent       reads requests and never answers a vnode operation (but
//                inactive and reclaim)
//   die N        exits in the middle of the Nth request, unanswered
//   unmount N    asks the kernel for an unmount after N requests
//   flush        after the first getattr of a regular file, sends the
//                flush requests of the checks below and prints the answers
//   hostile SEED answers with seeded, bounded mutations
//   dupcookie    answers create with the root's cookie (the kernel must undo
//                it: a remove and a reclaim for it)
// The exit status of flush, unmount and dupcookie is 0 only when the
// kernel answered as it must ("puffscheck TAG ..." lines say what was not).
// Options: -f HEX mount flags; -x N clears mask entry N (repeatable); -l
// LIMIT largest message; -o old message layout; -D open answers direct
// I/O; -t SEC time limits; -w short writes; -r N reads frames in N-byte
// pieces; -h N file-handle size; -P FILE writes the serving process's id
// there once mounted; -p DIR keeps regular files' data in files
// of DIR (the pass-through server, on the fast file system); -b serves in a
// child once mounted (the program itself ends); -q TAG names the lines.
//   puffs-serve stop unmount|signal PIDFILE DIR
//                ends the server of PIDFILE (an unmount of DIR, or SIGTERM)
//                and waits for it to exit, so that its last lines reach the
//                test's console while this program runs
// Lines: "puffsmount TAG RESULT", then at the end the counts
// (ps_print_counts), every regular file (mf_list_files) and "puffsend TAG
// RESULT NODES MUTATIONS".

#include "fs_user.h"
#include "ipc_user.h"
#include "puffs_memfs.h"
#include "sorvik_user.h"

int pipe2(int* fds, int flags);

static uint8_t frame[PS_BUFSIZE];
static struct ps_server srv;
static const char* tag = "mem";
static unsigned limit_n;   // die / unmount after this many
static unsigned seen;
static uint32_t seed;
static unsigned mutations;
static int flush_sent;

static int num(const char* s) {
    int v = 0, neg = 0, base = 10;
    if (*s == '-') neg = 1, s++;
    if (s[0] == '0' && s[1] == 'x') base = 16, s += 2;
    for (; *s; s++) {
        const int d = *s >= '0' && *s <= '9' ? *s - '0' : *s >= 'a' && *s <= 'f' ? *s - 'a' + 10 : -1;
        if (d < 0 || d >= base) break;
        v = v * base + d;
    }
    return neg ? -v : v;
}
static int same(const char* a, const char* b) {
    while (*a && *a == *b) a++, b++;
    return *a == *b;
}

static uint32_t rnd(void) {
    seed = seed * 1103515245u + 12345u;
    return seed >> 8;
}

// Vnode operations go unanswered but for inactive and reclaim (which the
// release of any vnode waits for, the mount probe's too); the file
// system's own requests are answered.
static int silent_hook(struct ps_server* s, uint8_t* m, uint32_t* len) {
    (void)s, (void)len;
    const uint16_t type = pw_get16(m, PW_TYPE);
    return (pw_get16(m, PW_CLASS) & PW_CLASS_MASK) == PW_C_VN && type != PW_INACTIVE && type != PW_RECLAIM;
}

static int die_hook(struct ps_server* s, uint8_t* m, uint32_t* len) {
    (void)s, (void)m, (void)len;
    if (++seen >= limit_n) {
        printf("puffsdie %s %u\n", tag, seen);
        raw_exit(0);
    }
    return 0;
}

static int unmount_hook(struct ps_server* s, uint8_t* m, uint32_t* len) {
    (void)m, (void)len;
    if (++seen == limit_n) {
        static uint8_t req[PW_HDR];
        // after this answer has gone: our request is written by the loop
        s->trace_responses = 1;
        limit_n = 0;
        (void)s->send(s, m, *len);
        const int r = ps_request(s, req, PW_HDR, PW_C_UNMOUNT, 0, 0);
        printf("puffsumreq %s %d\n", tag, r);
        return 1;
    }
    return 0;
}

// Flush requests, each with its case number as id: the kernel's answer
// comes back as "puffsresp ID RESULT".
static void send_flush(struct ps_server* s, uint32_t cookie) {
    static const struct {
        uint32_t len, cookie, op;
        uint64_t start, end;
    } cases[] = {
        {71, 0, 2, 0, 0},                 // 1: one byte short: EINVAL
        {72, 0, 2, 0, 0},                 // 2: all names: 0
        {72, 1, 0, 0, 0},                 // 3: no such operation: EINVAL
        {72, 0x7fff, 1, 0, 0},            // 4: unknown cookie: ENOENT
        {72, 1, 1, 0, 0},                 // 5: names under the root: 0
        {72, 2, 3, 0, 1u << 30},          // 6: range beyond the file: EINVAL
        {72, 2, 3, 100, 50},              // 7: rounded to the first page: 0
        {72, 2, 4, 0, 0},                 // 8: write back the whole file: 0
        {72, 1, 3, 0, 0},                 // 9: pages of a directory: EINVAL
    };
    static uint8_t req[PW_FLUSH_LEN];
    s->trace_responses = 1;
    for (unsigned i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        for (unsigned k = 0; k < sizeof req; k++) req[k] = 0;
        pw_put32(req, PW_FLUSH_COOKIE, cases[i].cookie == 2 ? cookie : cases[i].cookie);
        pw_put32(req, PW_FLUSH_OP, cases[i].op);
        pw_put64(req, PW_FLUSH_START, cases[i].start);
        pw_put64(req, PW_FLUSH_END, cases[i].end);
        pw_put64(req, PW_ID, i + 1);
        pw_put32(req, PW_COOKIE, 0);
        pw_put16(req, PW_CLASS, PW_C_FLUSH);
        pw_put32(req, PW_BUFLEN, cases[i].len);
        pw_put64(req, PW_LEN, cases[i].len);
        printf("puffsflush %s %u %d\n", tag, i + 1, s->send(s, req, cases[i].len));
    }
}

// What the kernel must answer to each flush case, and to the unmount request.
static const int flush_want[] = {0, 22, 0, 22, 2, 0, 22, 0, 0, 22};
static unsigned answered, wrong;

static void on_answer(struct ps_server* s, uint64_t id, int result) {
    (void)s;
    answered++;
    const int want = srv.outhook == unmount_hook ? 0 : id < sizeof flush_want / sizeof flush_want[0] ? flush_want[id] : -1;
    if (result != want) {
        wrong++;
        printf("puffscheck %s request %u answered %d, want %d\n", tag, (unsigned)id, result, want);
    }
}

static int dupcookie_op(struct ps_server* s, uint8_t* m, uint32_t* rlen);
static ps_op real_create;

static int check_status(const char* mode) {
    if (same(mode, "flush") && answered != 9) printf("puffscheck %s %u flush answers of 9\n", tag, answered);
    if (same(mode, "flush")) return wrong != 0 || answered != 9;
    if (same(mode, "unmount") && answered != 1) printf("puffscheck %s %u unmount answers of 1\n", tag, answered);
    if (same(mode, "unmount")) return wrong != 0 || answered != 1;
    if (same(mode, "dupcookie")) {
        const int ok = srv.vn_count[PW_REMOVE] >= 1 && srv.vn_count[PW_RECLAIM] >= 1;
        if (!ok) printf("puffscheck %s undo: %u removes, %u reclaims\n", tag, srv.vn_count[PW_REMOVE],
                        srv.vn_count[PW_RECLAIM]);
        return !ok;
    }
    return 0;
}

static int flush_hook(struct ps_server* s, uint8_t* m, uint32_t* len) {
    if (!flush_sent && pw_get16(m, PW_TYPE) == PW_GETATTR && (pw_get16(m, PW_CLASS) & 7) == PW_C_VN &&
        pw_get32(m, PW_ATTR_VA + PW_VA_TYPE) == PW_VREG && pw_get32(m, PW_RESULT) == 0) {
        flush_sent = 1;
        (void)s->send(s, m, *len);
        send_flush(s, pw_get32(m, PW_COOKIE));
        return 1;
    }
    return 0;
}

// One bounded mutation of a response: its length, class, id, type,
// result, or the node type, size, offsets and cookies it carries.
static int hostile_hook(struct ps_server* s, uint8_t* m, uint32_t* len) {
    (void)s;
    if (mutations >= 400 || rnd() % 4 != 0) return 0;
    mutations++;
    const uint32_t at = PW_HDR + rnd() % (*len > PW_HDR ? *len - PW_HDR : 1);
    switch (rnd() % 10) {
    case 0: *len = PW_HDR / 2 + rnd() % (PW_HDR / 2); break;               // short frame
    case 1: *len = *len + 1 + rnd() % 8 <= PS_BUFSIZE ? *len + 1 + rnd() % 8 : *len; break;  // too long
    case 2: pw_put16(m, PW_CLASS, (uint16_t)(rnd() % 8 | PW_RESPONSE)); break;
    case 3: pw_put64(m, PW_ID, pw_get64(m, PW_ID) + 1 + rnd() % 3); break;
    case 4: pw_put16(m, PW_TYPE, (uint16_t)(rnd() % 80)); break;
    case 5: pw_put32(m, PW_RESULT, rnd() % 300); break;
    case 6: pw_put32(m, PW_LOOKUP_VTYPE, rnd() % 10); break;               // node types 0..9
    case 7: pw_put64(m, PW_LOOKUP_SIZE, ~(uint64_t)0); break;              // size not set
    case 8: if (at + 4 <= *len) pw_put32(m, at, rnd() % 3 == 0 ? 0 : rnd()); break;  // any word
    default: pw_put32(m, PW_HINTS, rnd() % 16); break;
    }
    pw_put64(m, PW_LEN, *len);
    return 0;
}

static int dupcookie_op(struct ps_server* s, uint8_t* m, uint32_t* rlen) {
    const int e = real_create(s, m, rlen);
    if (e == 0) pw_put32(m, PW_CREATE_COOKIE, MF_ROOT);
    return e;
}

static void finish(int r) {
    ps_print_counts(&srv, tag);
    mf_list_files(tag);
    sync();
    printf("puffsend %s %d %u %u\n", tag, r, mf_nodes(), mutations);
}

static const char* pidfile;

static void write_pid(void) {
    if (pidfile == NULL) return;
    const int fd = open(pidfile, O_CREAT | O_TRUNC | O_WRONLY, 0644);
    const int pid = getpid();
    if (fd >= 0) {
        (void)write(fd, &pid, sizeof pid);
        close(fd);
    }
}

static int stop_server(const char* how, const char* file, const char* dir) {
    int pid = 0;
    const int fd = open(file, O_RDONLY);
    if (fd < 0 || read(fd, &pid, sizeof pid) != sizeof pid || pid <= 1) {
        printf("puffsstop no server in %s\n", file);
        return 1;
    }
    close(fd);
    const int r = same(how, "signal") ? kill(pid, SIGTERM) : unmount(dir, 0);
    if (r != 0) printf("puffsstop %s %s: error %d\n", how, dir, errno);
    for (int i = 0; i < 3000 && kill(pid, 0) == 0; i++) (void)poll(0, 0, 10);
    const int gone = kill(pid, 0) != 0;
    printf("puffsstop %s %d %s\n", dir, r == 0 ? 0 : errno, gone ? "ended" : "still running");
    return r != 0 || !gone;
}

// The mount point, made if missing.
static int mount_here(const char* dir, int background) {
    (void)mkdir(dir, 0777);
    int fds[2] = {-1, -1};
    if (background && pipe2(fds, 0) != 0) return errno;
    if (background) {
        const int pid = fork();
        if (pid < 0) return errno;
        if (pid > 0) {
            int r = -1;
            close(fds[1]);
            if (read(fds[0], &r, sizeof r) != sizeof r) r = -1;
            printf("puffsmount %s %d\n", tag, r);
            exit(r == 0 ? 0 : 1);
        }
        close(fds[0]);
    }
    srv.fd = ps_open(NULL);
    int r = srv.fd < 0 ? errno : ps_mount(&srv, dir, 0, "memfs", tag, MF_ROOT, PW_VDIR) == 0 ? 0 : errno;
    if (r == 0) write_pid();
    if (background) {
        (void)write(fds[1], &r, sizeof r);
        close(fds[1]);
    } else {
        printf("puffsmount %s %d\n", tag, r);
    }
    return r;
}

static int options(int argc, char** argv, struct mf_options* o, int* background) {
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; i++) {
        const char c = argv[i][1];
        const char* v = i + 1 < argc ? argv[i + 1] : "0";
        if (c == 'f') srv.flags = (uint32_t)num(v), i++;
        else if (c == 'x') i++;  // applied after the table is set up
        else if (c == 'l') srv.maxmsg = (uint32_t)num(v), i++;
        else if (c == 't') o->ttl = num(v), i++;
        else if (c == 'r') srv.read_chunk = (unsigned)num(v), i++;
        else if (c == 'h') o->fhsize = num(v), i++;
        else if (c == 'q') tag = v, i++;
        else if (c == 'p') o->backing = v, i++;
        else if (c == 'P') pidfile = v, i++;
        else if (c == 'o') srv.oldabi = 1;
        else if (c == 'D') o->direct = 1;
        else if (c == 'w') o->short_writes = 1;
        else if (c == 'b') *background = 1;
    }
    return i;
}

int main(int argc, char** argv) {
    if (argc == 5 && same(argv[1], "stop")) return stop_server(argv[2], argv[3], argv[4]);
    struct mf_options o = {0, 0, 0, 0, NULL};
    int background = 0;
    ps_init(&srv, frame);
    srv.send = ps_send_fd;
    const int first = options(argc, argv, &o, &background);
    mf_setup(&srv, &o);
    for (int i = 1; i < first; i++)  // mask entries cleared over the server's table
        if (same(argv[i], "-x") && i + 1 < argc) srv.mask[num(argv[i + 1]) % PW_VN_NTYPES] = 0;
    if (first + 1 >= argc) {
        printf("usage: puffs-serve [options] MODE DIR\n");
        return 2;
    }
    const char* mode = argv[first];
    const char* dir = argv[argc - 1];
    if (argc - first > 2) limit_n = (unsigned)num(argv[first + 1]), seed = (uint32_t)num(argv[first + 1]);
    if (same(mode, "silent")) srv.outhook = silent_hook;
    else if (same(mode, "die")) srv.outhook = die_hook;
    else if (same(mode, "unmount")) srv.outhook = unmount_hook;
    else if (same(mode, "flush")) srv.outhook = flush_hook;
    else if (same(mode, "hostile")) srv.outhook = hostile_hook;
    else if (same(mode, "dupcookie")) real_create = srv.vn[PW_CREATE], srv.vn[PW_CREATE] = dupcookie_op;
    else if (!same(mode, "mem")) {
        printf("puffs-serve: unknown mode %s\n", mode);
        return 2;
    }
    if (o.backing != NULL) (void)mkdir(o.backing, 0755);
    const int r = mount_here(dir, background);
    if (r != 0) {
        if (background) raw_exit(1);
        return 1;
    }
    srv.on_response = on_answer;
    const int end = ps_serve(&srv);
    finish(end);
    const int bad = check_status(mode);
    // a server the cases program started ends without the test's report,
    // which is that program's
    raw_exit(bad ? 1 : background || end == 0 ? 0 : 2);
}
