// Rows of the POSIX message-queue and semaphore calls.  Natively they go
// through the C library (mq_* and sem_*); on the board straight to the
// calls (the semaphore handle is the descriptor the _ksem_ calls give).
// ROW rows are portable and compared with the native run; ROW_BOARD rows
// check where this system deliberately differs (the reason is on each).
// Every row removes the names it made, so a row starts from nothing.

#include "rows.h"

#ifdef ROWS_NATIVE
#include <fcntl.h>
#include <mqueue.h>
#include <semaphore.h>
#include <signal.h>
#include <time.h>
typedef mqd_t mq_t;
typedef sem_t* sem_h;
static long sem_make(const char* name, int oflag, unsigned value, sem_h* h) {
    sem_t* s = sem_open(name, oflag, 0600, value);
    if (s == SEM_FAILED) return -1;
    *h = s;
    return 0;
}
#define sem_post_h(h) sem_post(h)
#define sem_trywait_h(h) sem_trywait(h)
#define sem_getvalue_h(h, v) sem_getvalue((h), (v))
#define sem_close_h(h) sem_close(h)
#else
#include "ipc_user.h"
typedef int mq_t;
typedef intptr_t sem_h;
#define mq_timedsend __mq_timedsend50
int __fstat50(int fd, void* sb);
static long sem_make(const char* name, int oflag, unsigned value, sem_h* h) {
    return _ksem_open(name, oflag, 0600, value, h) == 0 ? 0 : -1;
}
#define sem_unlink _ksem_unlink
#define sem_post_h(h) _ksem_post(h)
#define sem_trywait_h(h) _ksem_trywait(h)
#define sem_getvalue_h(h, v) _ksem_getvalue((h), (unsigned*)(v))
#define sem_close_h(h) _ksem_close(h)
#define O_RDONLY 0x0
#define O_WRONLY 0x1
#define O_RDWR 0x2
#define O_NONBLOCK 0x4
#define O_CREAT 0x200
#define O_EXCL 0x800
// The older convention's table has no message-queue entries: its runtime
// makes the calls with SIGSYS ignored, and they fail with ENOSYS.
#endif

// A queue of 4 messages of at most 64 bytes, made afresh under name.
static mq_t small_queue(const char* name, int oflag) {
    struct mq_attr attr;
    memset(&attr, 0, sizeof attr);
    attr.mq_maxmsg = 4;
    attr.mq_msgsize = 64;
    mq_unlink(name);
    return mq_open(name, O_CREAT | O_EXCL | oflag, 0600, &attr);
}

// The queue goes, keeping errno of the row's call.
static long done(mq_t q, const char* name, long result) {
    const int saved = errno;
    mq_close(q);
    mq_unlink(name);
    errno = saved;
    return result;
}

// ---- message queues ----

static long r_mq_open_missing(void) {
    mq_unlink("/rwq-none");
    return mq_open("/rwq-none", O_RDWR);
}
static long r_mq_open_excl(void) {
    mq_t q = small_queue("/rwq-excl", O_RDWR);
    if (q < 0) return -2;
    return done(q, "/rwq-excl", mq_open("/rwq-excl", O_RDWR | O_CREAT | O_EXCL, 0600, NULL));
}
static long r_mq_open_existing(void) {
    mq_t q = small_queue("/rwq-again", O_RDWR);
    if (q < 0) return -2;
    mq_t r = mq_open("/rwq-again", O_RDONLY);
    const long ok = r >= 0 && r != q;
    mq_close(r);
    return done(q, "/rwq-again", ok);
}
static long r_mq_unlink_missing(void) { return mq_unlink("/rwq-none"); }
static long r_mq_close_bad(void) { return mq_close(-1); }
static long open_with(int maxmsg, int msgsize) {
    struct mq_attr attr;
    memset(&attr, 0, sizeof attr);
    attr.mq_maxmsg = maxmsg;
    attr.mq_msgsize = msgsize;
    mq_unlink("/rwq-attr");
    mq_t q = mq_open("/rwq-attr", O_RDWR | O_CREAT, 0600, &attr);
    if (q < 0) return -1;
    return done(q, "/rwq-attr", 0);
}
static long r_mq_open_no_messages(void) { return open_with(0, 8); }
static long r_mq_open_no_size(void) { return open_with(4, 0); }
static long r_mq_open_negative(void) { return open_with(-1, 8); }

// Priorities 5, 10, 5 sent as "a", "b", "c": received as b, a, c; the
// letters and priorities in receive order, as digits.
static long r_mq_priority_order(void) {
    mq_t q = small_queue("/rwq-prio", O_RDWR);
    if (q < 0) return -2;
    if (mq_send(q, "a", 1, 5) != 0 || mq_send(q, "b", 1, 10) != 0 || mq_send(q, "c", 1, 5) != 0)
        return done(q, "/rwq-prio", -3);
    long seq = 0;
    for (int i = 0; i < 3; i++) {
        char buf[64];
        unsigned prio = 0;
        if (mq_receive(q, buf, sizeof buf, &prio) != 1) return done(q, "/rwq-prio", -4);
        seq = seq * 1000 + (buf[0] - 'a' + 1) * 100 + (long)prio;
    }
    return done(q, "/rwq-prio", seq);
}
static long r_mq_send_too_long(void) {
    mq_t q = small_queue("/rwq-long", O_RDWR);
    if (q < 0) return -2;
    char buf[65];
    memset(buf, 'x', sizeof buf);
    return done(q, "/rwq-long", mq_send(q, buf, sizeof buf, 0));
}
static long r_mq_receive_short_buffer(void) {
    mq_t q = small_queue("/rwq-short", O_RDWR);
    if (q < 0) return -2;
    if (mq_send(q, "x", 1, 0) != 0) return done(q, "/rwq-short", -3);
    char buf[63];
    return done(q, "/rwq-short", mq_receive(q, buf, sizeof buf, NULL));
}
static long r_mq_send_read_only(void) {
    mq_t q = small_queue("/rwq-ro", O_RDONLY);
    if (q < 0) return -2;
    return done(q, "/rwq-ro", mq_send(q, "x", 1, 0));
}
static long r_mq_receive_write_only(void) {
    mq_t q = small_queue("/rwq-wo", O_WRONLY);
    if (q < 0) return -2;
    char buf[64];
    return done(q, "/rwq-wo", mq_receive(q, buf, sizeof buf, NULL));
}
// Size, capacity and count after two sends, as maxmsg, msgsize, curmsgs.
static long r_mq_getattr(void) {
    mq_t q = small_queue("/rwq-attr2", O_RDWR);
    if (q < 0) return -2;
    struct mq_attr attr;
    if (mq_send(q, "x", 1, 0) != 0 || mq_send(q, "y", 1, 1) != 0 || mq_getattr(q, &attr) != 0)
        return done(q, "/rwq-attr2", -3);
    return done(q, "/rwq-attr2",
                ((attr.mq_flags & O_NONBLOCK) != 0) * 1000000 + attr.mq_maxmsg * 10000 + attr.mq_msgsize * 10 +
                    attr.mq_curmsgs);
}
// setattr sets only the non-blocking bit: the old flags without it, the
// new ones with it, capacity unchanged; an empty queue then refuses.
static long r_mq_setattr_nonblocking(void) {
    mq_t q = small_queue("/rwq-nb", O_RDWR);
    if (q < 0) return -2;
    struct mq_attr want, old, now;
    memset(&want, 0, sizeof want);
    memset(&old, 0, sizeof old);
    memset(&now, 0, sizeof now);
    want.mq_flags = O_NONBLOCK;
    want.mq_maxmsg = 99;
    if (mq_setattr(q, &want, &old) != 0 || mq_getattr(q, &now) != 0) return done(q, "/rwq-nb", -3);
    const long shape = ((old.mq_flags & O_NONBLOCK) != 0) * 100 + ((now.mq_flags & O_NONBLOCK) != 0) * 10 +
                       (now.mq_maxmsg == 4);
    if (shape != 11) return done(q, "/rwq-nb", -4 - shape);
    char buf[64];
    return done(q, "/rwq-nb", mq_receive(q, buf, sizeof buf, NULL));
}
static long r_mq_full_nonblocking(void) {
    mq_t q = small_queue("/rwq-full", O_RDWR | O_NONBLOCK);
    if (q < 0) return -2;
    for (int i = 0; i < 4; i++)
        if (mq_send(q, "x", 1, 0) != 0) return done(q, "/rwq-full", -3);
    return done(q, "/rwq-full", mq_send(q, "x", 1, 0));
}
static long r_mq_full_past_deadline(void) {
    mq_t q = small_queue("/rwq-dl", O_RDWR);
    if (q < 0) return -2;
    for (int i = 0; i < 4; i++)
        if (mq_send(q, "x", 1, 0) != 0) return done(q, "/rwq-dl", -3);
    struct timespec ts;
    memset(&ts, 0, sizeof ts);
    ts.tv_sec = 1;  // long past
    return done(q, "/rwq-dl", mq_timedsend(q, "x", 1, 0, &ts));
}
static long r_mq_notify_twice(void) {
    mq_t q = small_queue("/rwq-ntf", O_RDWR);
    if (q < 0) return -2;
    struct sigevent sev;
    memset(&sev, 0, sizeof sev);
    sev.sigev_notify = SIGEV_SIGNAL;
    sev.sigev_signo = SIGUSR1;
    if (mq_notify(q, &sev) != 0) return done(q, "/rwq-ntf", -3);
    return done(q, "/rwq-ntf", mq_notify(q, &sev));
}
static long r_mq_notify_clear_unregistered(void) {
    mq_t q = small_queue("/rwq-ntf0", O_RDWR);
    if (q < 0) return -2;
    return done(q, "/rwq-ntf0", mq_notify(q, NULL));
}
#ifndef ROWS_NATIVE
static long r_mq_send_empty(void) {
    mq_t q = small_queue("/rwq-empty", O_RDWR);
    if (q < 0) return -2;
    return done(q, "/rwq-empty", mq_send(q, "", 0, 0));
}
// A queue of the largest message size still charges each message its
// 20-byte header against that limit.
static long r_mq_send_over_header_limit(void) {
    struct mq_attr attr;
    memset(&attr, 0, sizeof attr);
    attr.mq_maxmsg = 1;
    attr.mq_msgsize = 16384;
    mq_unlink("/rwq-max");
    mq_t q = mq_open("/rwq-max", O_RDWR | O_CREAT, 0600, &attr);
    if (q < 0) return -2;
    static char big[16384 - 19];
    return done(q, "/rwq-max", mq_send(q, big, sizeof big, 0));
}
static long r_mq_priority_limit(void) {
    mq_t q = small_queue("/rwq-plim", O_RDWR);
    if (q < 0) return -2;
    return done(q, "/rwq-plim", mq_send(q, "x", 1, 32));
}
#endif

// ---- semaphores ----

static long sem_row_end(sem_h h, const char* name, long result) {
    const int saved = errno;
    sem_close_h(h);
    sem_unlink(name);
    errno = saved;
    return result;
}
// Opening with O_CREAT (and O_EXCL): 0, or -1 with the error.
static long sem_create_named(const char* name) {
    sem_h h;
    sem_unlink(name);
    if (sem_make(name, O_CREAT | O_EXCL, 0, &h) != 0) return -1;
    return sem_row_end(h, name, 0);
}
static long r_sem_open_slash_letter(void) { return sem_create_named("/ra"); }
static long r_sem_open_lone_slash(void) { return sem_create_named("/"); }
static long r_sem_open_second_slash(void) { return sem_create_named("/ra/b"); }
static long r_sem_open_missing(void) {
    sem_h h;
    sem_unlink("/rnone");
    return sem_make("/rnone", 0, 0, &h);
}
static long r_sem_open_excl(void) {
    sem_h h, h2;
    sem_unlink("/rexcl");
    if (sem_make("/rexcl", O_CREAT | O_EXCL, 0, &h) != 0) return -2;
    return sem_row_end(h, "/rexcl", sem_make("/rexcl", O_CREAT | O_EXCL, 0, &h2));
}
static long r_sem_unlink_missing(void) { return sem_unlink("/rnone"); }
static long r_sem_trywait_zero(void) {
    sem_h h;
    sem_unlink("/rtry");
    if (sem_make("/rtry", O_CREAT, 0, &h) != 0) return -2;
    return sem_row_end(h, "/rtry", sem_trywait_h(h));
}
// Value 2, a post, a trywait: the values on the way as digits.
static long r_sem_post_and_value(void) {
    sem_h h;
    int v1 = -1, v2 = -1;
    sem_unlink("/rval");
    if (sem_make("/rval", O_CREAT, 2, &h) != 0) return -2;
    if (sem_post_h(h) != 0 || sem_getvalue_h(h, &v1) != 0 || sem_trywait_h(h) != 0 || sem_getvalue_h(h, &v2) != 0)
        return sem_row_end(h, "/rval", -3);
    return sem_row_end(h, "/rval", v1 * 10 + v2);
}
// An existing semaphore opened again shares its value.
static long r_sem_reopen_shares(void) {
    sem_h a, b;
    int v = -1;
    sem_unlink("/rshare");
    if (sem_make("/rshare", O_CREAT, 0, &a) != 0) return -2;
    if (sem_make("/rshare", O_CREAT, 7, &b) != 0) return sem_row_end(a, "/rshare", -3);
    if (sem_post_h(b) != 0 || sem_getvalue_h(a, &v) != 0) v = -4;
    sem_close_h(b);
    return sem_row_end(a, "/rshare", v);
}
#ifndef ROWS_NATIVE
static long r_sem_open_no_slash(void) { return sem_create_named("ra"); }
static long r_sem_open_fifteen(void) { return sem_create_named("/abcdefghijklmn"); }
static long r_sem_open_fourteen(void) { return sem_create_named("/abcdefghijklm"); }
static long r_sem_post_at_limit(void) {
    intptr_t id;
    if (_ksem_init(0xffffffffu, &id) != 0) return -2;
    const long r = _ksem_post(id);
    const int saved = errno;
    _ksem_destroy(id);
    errno = saved;
    return r;
}
static long r_sem_destroy_named(void) {
    sem_h h;
    sem_unlink("/rdes");
    if (sem_make("/rdes", O_CREAT, 0, &h) != 0) return -2;
    return sem_row_end(h, "/rdes", _ksem_destroy(h));
}
static long r_sem_destroy_unnamed(void) {
    intptr_t id;
    if (_ksem_init(1, &id) != 0) return -2;
    if (_ksem_destroy(id) != 0) return -3;
    return _ksem_post(id);  // gone with its descriptor
}
// The status record's fields these rows read (its layout is the
// kernel's: 152 bytes; the older convention's is 124, its times 12 bytes
// each and no padding, so the size and blocks come earlier).
#ifdef __ARM_EABI__
#define STAT_SIZE 112
#define STAT_BLOCKS 120
#else
#define STAT_SIZE 88
#define STAT_BLOCKS 96
#endif
static uint32_t stat_word(const uint8_t* sb, unsigned off) {
    uint32_t v;
    memcpy(&v, sb + off, sizeof v);
    return v;
}
static long r_mq_fstat_mode(void) {
    mq_t q = small_queue("/rwq-stat", O_RDWR);
    if (q < 0) return -2;
    uint8_t sb[152];
    if (__fstat50(q, sb) != 0) return done(q, "/rwq-stat", -1);
    return done(q, "/rwq-stat", (long)stat_word(sb, 8));
}
// Type, size and blocks of a named semaphore's descriptor, as digits.
static long r_sem_fstat(void) {
    sem_h h;
    sem_unlink("/rstat");
    if (_ksem_open("/rstat", O_CREAT, 0640, 3, &h) != 0) return -2;
    uint8_t sb[152];
    if (__fstat50((int)h, sb) != 0) return sem_row_end(h, "/rstat", -1);
    return sem_row_end(h, "/rstat",
                       (stat_word(sb, 8) == 0120640) * 100 + (stat_word(sb, STAT_SIZE) == 3) * 10 +
                           (stat_word(sb, STAT_BLOCKS) == 1));
}
#endif

static const struct row rows[] = {
    // The older convention's table has no message-queue entries: there the
    // calls fail with ENOSYS, the rows that first make a queue with -2.
    ROW_ABI_CMP("mq_open of a missing name", r_mq_open_missing, -1, ENOENT, -1, ENOSYS),
    ROW_ABI_CMP("mq_open O_CREAT|O_EXCL of an existing name", r_mq_open_excl, -1, EEXIST, -2, 0),
    ROW_ABI_CMP("mq_open of an existing name is a new descriptor", r_mq_open_existing, 1, 0, -2, 0),
    ROW_ABI_CMP("mq_unlink of a missing name", r_mq_unlink_missing, -1, ENOENT, -1, ENOSYS),
    ROW_ABI_CMP("mq_close of a bad descriptor", r_mq_close_bad, -1, EBADF, -1, ENOSYS),
    ROW_ABI_CMP("mq_open with no messages", r_mq_open_no_messages, -1, EINVAL, -1, ENOSYS),
    ROW_ABI_CMP("mq_open with no message size", r_mq_open_no_size, -1, EINVAL, -1, ENOSYS),
    ROW_ABI_CMP("mq_open with a negative capacity", r_mq_open_negative, -1, EINVAL, -1, ENOSYS),
    ROW_ABI_CMP("priorities 5 10 5 come back 10 5 5 in send order", r_mq_priority_order, 210105305, 0, -2, 0),
    ROW_ABI_CMP("mq_send of more than mq_msgsize", r_mq_send_too_long, -1, EMSGSIZE, -2, 0),
    ROW_ABI_CMP("mq_receive into less than mq_msgsize", r_mq_receive_short_buffer, -1, EMSGSIZE, -2, 0),
    ROW_ABI_CMP("mq_send on a read-only descriptor", r_mq_send_read_only, -1, EBADF, -2, 0),
    ROW_ABI_CMP("mq_receive on a write-only descriptor", r_mq_receive_write_only, -1, EBADF, -2, 0),
    ROW_ABI_CMP("mq_getattr after two sends", r_mq_getattr, 40642, 0, -2, 0),
    ROW_ABI_CMP("mq_setattr sets only O_NONBLOCK; empty receive", r_mq_setattr_nonblocking, -1, EAGAIN, -2, 0),
    ROW_ABI_CMP("mq_send on a full non-blocking queue", r_mq_full_nonblocking, -1, EAGAIN, -2, 0),
    ROW_ABI_CMP("mq_timedsend on a full queue past its deadline", r_mq_full_past_deadline, -1, ETIMEDOUT, -2, 0),
    ROW_ABI_CMP("mq_notify twice", r_mq_notify_twice, -1, EBUSY, -2, 0),
    ROW_ABI_CMP("mq_notify(NULL) with nobody registered", r_mq_notify_clear_unregistered, 0, 0, -2, 0),
    // Zero-length messages are refused here.
    ROW_ABI_BOARD("mq_send of zero bytes", r_mq_send_empty, -1, EMSGSIZE, -2, 0),
    // Queues of 16384-byte messages exceed the host's limit; here each
    // message is charged its 20-byte header against mq_max_msgsize.
    ROW_ABI_BOARD("mq_send past mq_max_msgsize less the header", r_mq_send_over_header_limit, -1, EMSGSIZE, -2, 0),
    // Priorities stop at kern.mqueue.mq_prio_max, 32 (the host allows more).
    ROW_ABI_BOARD("mq_send at priority 32", r_mq_priority_limit, -1, EINVAL, -2, 0),
    // A queue's status here carries its permission bits and no file type.
    ROW_ABI_BOARD("fstat of a queue gives its mode", r_mq_fstat_mode, 0600, 0, -2, 0),

    ROW("sem_open of a slash and a letter", r_sem_open_slash_letter, 0, 0),
    ROW("sem_open of a lone slash", r_sem_open_lone_slash, -1, EINVAL),
    ROW("sem_open of a name with a second slash", r_sem_open_second_slash, -1, EINVAL),
    ROW("sem_open of a missing name", r_sem_open_missing, -1, ENOENT),
    ROW("sem_open O_CREAT|O_EXCL of an existing name", r_sem_open_excl, -1, EEXIST),
    ROW("sem_unlink of a missing name", r_sem_unlink_missing, -1, ENOENT),
    ROW("sem_trywait at zero", r_sem_trywait_zero, -1, EAGAIN),
    ROW("sem_post and sem_trywait change the value", r_sem_post_and_value, 32, 0),
    ROW("a reopened semaphore shares its value", r_sem_reopen_shares, 1, 0),
    // Names here must start with "/" (the host's library adds it).
    ROW_BOARD("sem_open of a name without a slash", r_sem_open_no_slash, -1, EINVAL),
    // Names here are at most 14 characters (the host's go to 251).
    ROW_BOARD("sem_open of a 15-character name", r_sem_open_fifteen, -1, ENAMETOOLONG),
    ROW_BOARD("sem_open of a 14-character name", r_sem_open_fourteen, 0, 0),
    // Values go to 2^32 - 1 here (the host stops at 2^31 - 1).
    ROW_BOARD("sem_post at 2^32 - 1", r_sem_post_at_limit, -1, EOVERFLOW),
    // The host library's semaphores have no destroy for named ones.
    ROW_BOARD("destroy of a named semaphore", r_sem_destroy_named, -1, EINVAL),
    ROW_BOARD("destroy closes an unnamed semaphore", r_sem_destroy_unnamed, -1, EINVAL),
    // The host's semaphores are no descriptors.
    ROW_BOARD("fstat of a named semaphore: link type, value as size", r_sem_fstat, 111, 0),
};

ROWS_MAIN(rows)
