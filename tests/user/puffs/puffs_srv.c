// The server library (puffs_srv.h).

#include "puffs_srv.h"

#ifdef PS_HOST
#include <stdio.h>
#include <string.h>
#else
#include "fs_user.h"
#include "ipc_user.h"
#include "sorvik_user.h"
int __mknod50(const char* path, unsigned mode, uint64_t dev);  // the 64-bit word in r2-r3
#ifndef POLLERR
#define POLLERR 0x8
#endif
#endif

static void zero(uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; i++) p[i] = 0;
}

// Must run before any other field is set, since it clears the whole structure: hooks and handlers
// become NULL and counts 0. The descriptor then becomes -1, because 0 would name a real one.
void ps_init(struct ps_server* s, uint8_t* buf) {
    zero((uint8_t*)s, sizeof *s);
    s->fd = -1;
    s->maxmsg = 131072;
    s->buf = buf;
}

// The header's length is stored before the hook runs and not again afterwards, so a hook that
// resizes the frame has to store the new length itself, as hostile_hook does. A withheld frame (1)
// still counts as success for the caller.
static int send_frame(struct ps_server* s, uint8_t* m, uint32_t len) {
    pw_put64(m, PW_LEN, len);
    if (s->outhook != NULL) {
        const int what = s->outhook(s, m, &len);
        if (what == 1) return 0;
        if (what == 2) {
            s->stop = 1;
            return -1;
        }
    }
    return s->send != NULL ? s->send(s, m, len) : 0;
}

// The kernel's error report: counted and shown, never answered.
static void error_report(struct ps_server* s, const uint8_t* m, uint32_t len) {
    s->errors_in++;
    char text[257];
    size_t n = 0;
    // Text is copied up to a NUL, the frame's end or 256 bytes, whichever comes first, which
    // leaves room for the terminator. A frame too short to reach the text prints error 0 and an
    // empty string.
    if (len >= PW_ERR_TEXT)
        while (n < 256 && PW_ERR_TEXT + n < len && m[PW_ERR_TEXT + n] != 0) {
            text[n] = (char)m[PW_ERR_TEXT + n];
            n++;
        }
    text[n] = 0;
    printf("puffserr kind %u error %u cookie %x \"%s\"\n", pw_get16(m, PW_TYPE),
           len >= PW_ERR_TEXT ? (unsigned)pw_get32(m, PW_ERR_ERROR) : 0u, (unsigned)pw_get32(m, PW_COOKIE), text);
}

// Counts the request before looking at the table, so operations without a handler show up in the
// counts too. NULL makes ps_dispatch answer PE_OPNOTSUPP.
static ps_op handler_of(struct ps_server* s, int cls, unsigned type) {
    if (cls == PW_C_VN && type < PW_VN_NTYPES) {
        s->vn_count[type]++;
        return s->vn[type];
    }
    if (cls == PW_C_VFS && type < PW_VFS_NTYPES) {
        s->vfs_count[type]++;
        return s->vfs[type];
    }
    return NULL;
}

int ps_dispatch(struct ps_server* s, uint32_t len) {
    uint8_t* m = s->buf;
    // The size test comes first so that the header fields read below lie within the frame.
    if (len < PW_HDR || pw_get64(m, PW_LEN) != len) {
        s->bad_frames++;
        return -1;
    }
    const uint16_t cw = pw_get16(m, PW_CLASS);
    const int cls = cw & PW_CLASS_MASK;
    s->class_count[cls]++;
    // Tested before the handlers are looked up: an answer carries a class as well, and would
    // otherwise be run and answered like a request.
    if (cw & PW_RESPONSE) {  // the kernel's answer to a flush or unmount request
        s->responses_in++;
        s->last_response = (int)pw_get32(m, PW_RESULT);
        if (s->trace_responses)
            printf("puffsresp %u %d\n", (unsigned)pw_get64(m, PW_ID), s->last_response);
        if (s->on_response != NULL) s->on_response(s, pw_get64(m, PW_ID), s->last_response);
        return 0;
    }
    if (cls == PW_C_ERR) {
        error_report(s, m, len);
        return 0;
    }
    const ps_op op = handler_of(s, cls, pw_get16(m, PW_TYPE));
    uint32_t rlen = len;
    const int result = op != NULL ? op(s, m, &rlen) : PE_OPNOTSUPP;
    // The handler has already run for its effect; only the answer is dropped, and the outhook does
    // not see it.
    if (cw & PW_NOREPLY) return 0;
    const uint32_t room = pw_get32(m, PW_BUFLEN);
    if (rlen > PS_BUFSIZE) rlen = PS_BUFSIZE;
    // The answer is cut to the room the kernel gave: with rlen 5000 and room 4096, 4096 bytes go
    // out. A room smaller than a header is ignored, so the header is not cut here.
    if (room >= PW_HDR && rlen > room) rlen = room;
    pw_put16(m, PW_CLASS, (uint16_t)(cw | PW_RESPONSE));
    pw_put32(m, PW_RESULT, (uint32_t)result);
    return send_frame(s, m, rlen) < 0 ? -1 : 0;
}

// Clears only the header, so a payload the caller put behind it survives, and the id is 0. The
// frame passes through the outhook like any response, so a hook that calls this is entered again.
int ps_request(struct ps_server* s, uint8_t* m, uint32_t len, int cls, int type, uint32_t cookie) {
    zero(m, PW_HDR);
    pw_put32(m, PW_COOKIE, cookie);
    pw_put16(m, PW_CLASS, (uint16_t)cls);
    pw_put16(m, PW_TYPE, (uint16_t)type);
    pw_put32(m, PW_BUFLEN, len);
    return send_frame(s, m, len);
}

// Needs room of at least 1. Longer strings are cut to room - 1 characters, and NULL gives an empty
// string.
static void put_string(uint8_t* p, const char* str, size_t room) {
    size_t i = 0;
    for (; str != NULL && str[i] != 0 && i + 1 < room; i++) p[i] = (uint8_t)str[i];
    p[i] = 0;
}

void ps_mountargs(const struct ps_server* s, uint8_t* a, const char* type, const char* from, uint32_t root_cookie,
                  int root_type, uint64_t root_size) {
    zero(a, PW_MA_SIZE);
    pw_put32(a, PW_MA_VERSION, PW_VERSION);
    pw_put32(a, PW_MA_FD, (uint32_t)s->fd);
    pw_put32(a, PW_MA_FLAGS, s->flags);
    pw_put32(a, PW_MA_MAXMSG, s->maxmsg);
    pw_put32(a, PW_MA_NHASH, 64);
    // The mask is copied here, so entries must be set or cleared before the mount.
    for (int i = 0; i < PW_VN_NTYPES; i++) a[PW_MA_MASK + i] = s->mask[i];
    put_string(a + PW_MA_TYPENAME, type, PW_MA_TYPENAME_LEN);
    put_string(a + PW_MA_FROM, from, PW_MA_FROM_LEN);
    pw_put32(a, PW_MA_ROOTCOOKIE, root_cookie);
    pw_put32(a, PW_MA_ROOTTYPE, (uint32_t)root_type);
    pw_put64(a, PW_MA_ROOTSIZE, root_size);
    pw_put64(a, PW_MA_ROOTRDEV, ~(uint64_t)0);
    uint8_t* sv = a + PW_MA_STATVFS;
    pw_put32(sv, PW_SVFS_BSIZE, 4096);
    pw_put32(sv, PW_SVFS_FRSIZE, 4096);
    pw_put32(sv, PW_SVFS_IOSIZE, 4096);
    pw_put32(sv, PW_SVFS_NAMEMAX, 255);
    pw_put32(a, PW_MA_OLDABI, s->oldabi ? 1u : 0u);
}

void ps_print_counts(const struct ps_server* s, const char* tag) {
    for (int t = 0; t < PW_VN_NTYPES; t++)
        if (s->vn_count[t] != 0) printf("puffscount %s vn %d %u\n", tag, t, s->vn_count[t]);
    for (int t = 0; t < PW_VFS_NTYPES; t++)
        if (s->vfs_count[t] != 0) printf("puffscount %s vfs %d %u\n", tag, t, s->vfs_count[t]);
    for (int c = 0; c < 8; c++)
        if (s->class_count[c] != 0) printf("puffscount %s class %d %u\n", tag, c, s->class_count[c]);
    printf("puffscount %s errors %u bad %u responses %u\n", tag, s->errors_in, s->bad_frames, s->responses_in);
}

#ifndef PS_HOST
// A frame has to go out in a single write; a partial one counts as failure and the rest is not
// sent.
int ps_send_fd(struct ps_server* s, const uint8_t* frame, uint32_t len) {
    const int n = write(s->fd, frame, len);
    return n == (int)len ? 0 : -1;
}

int ps_read_frame(struct ps_server* s) {
    // need starts as the 8 bytes of the length field and becomes the whole frame's length once
    // they are in. With read_chunk 5 and an 80-byte frame, two reads give 10 bytes, need turns 80,
    // and 5-byte reads fetch the rest.
    uint32_t got = 0, need = 8;
    while (got < need) {
        uint32_t ask = (got < 8 ? PS_BUFSIZE : need) - got;
        if (s->read_chunk != 0 && ask > s->read_chunk) ask = s->read_chunk;
        const int n = read(s->fd, s->buf + got, ask);
        if (n < 0) return -1;
        if (n == 0) return 0;
        got += (uint32_t)n;
        if (got >= 8 && need == 8) {
            const uint64_t want = pw_get64(s->buf, PW_LEN);
            // Checked while still 64 bits wide, as narrowing could make a huge length look small.
            // The upper bound keeps later reads inside s->buf.
            if (want < 8 || want > PS_BUFSIZE) {
                errno = EPROTO;
                return -1;
            }
            need = (uint32_t)want;
        }
    }
    // Returns what was read, not need, so ps_dispatch rejects a frame with surplus bytes behind
    // it.
    return (int)got;
}

int ps_serve(struct ps_server* s) {
    while (!s->stop) {
        struct pollfd p = {s->fd, POLLIN, 0};
        const int r = poll(&p, 1, -1);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return errno;
        // Once an unmount has been answered, losing the channel is the normal end and gives 0;
        // before that it is an error. The read results below follow the same rule.
        if (p.revents & (POLLERR | POLLNVAL)) return s->unmounted ? 0 : ENXIO;
        const int n = ps_read_frame(s);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return s->unmounted && (errno == ENXIO || errno == ENOENT) ? 0 : errno;
        if (n == 0) return s->unmounted ? 0 : ENXIO;
        (void)ps_dispatch(s, (uint32_t)n);
    }
    return 0;
}

int ps_open(const char* path) {
    if (path == NULL) path = "/dev/putter";
    int fd = open(path, O_RDWR);
    // Only a missing node is created. The result of making it is ignored because the second open
    // reports any failure.
    if (fd < 0 && errno == ENOENT) {
        // major 178, minor 0, in the system's encoding (major in bits 8-19)
        (void)__mknod50(path, S_IFCHR | 0666, (uint64_t)178 << 8);
        fd = open(path, O_RDWR);
    }
    // a node naming another device is refused: its bytes are not frames
    struct user_stat st;
    // Examines the opened descriptor rather than the path. The device number 178 << 8 is 45568,
    // and shifting it back by 8 gives 178; the minor is not compared.
    if (fd >= 0 && (__fstat50(fd, &st) != 0 || (st.st_mode & S_IFMT) != S_IFCHR || ((st.st_rdev >> 8) & 0xfff) != 178)) {
        close(fd);
        // Set after close, which may change errno itself.
        errno = ENXIO;
        return -1;
    }
    return fd;
}

// s->fd must already be open and flags, maxmsg and mask final, since all go into the record. The
// record is static, so calls must not overlap.
int ps_mount(struct ps_server* s, const char* dir, int mntflags, const char* type, const char* from,
             uint32_t root_cookie, int root_type) {
    static uint8_t args[PW_MA_SIZE];
    ps_mountargs(s, args, type, from, root_cookie, root_type, 0);
    return __mount50("puffs", dir, mntflags, args, sizeof args);
}
#endif
