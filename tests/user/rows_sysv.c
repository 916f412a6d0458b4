// Rows of the System V message-queue calls as an ordinary user.  Every
// row removes the queues it made.  ROW rows are the behaviour the XSI
// interface defines and are compared with the native run; ROW_BOARD rows
// check where this system deliberately differs (the reason is on each).

#include "rows.h"

#ifdef ROWS_NATIVE
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/msg.h>
#define MAP_PAGES(len) mmap(NULL, (len), PROT_READ | PROT_WRITE, MAP_ANON | MAP_PRIVATE, -1, 0)
#else
#define MAP_PAGES(len) mmap(NULL, (len), PROT_READ | PROT_WRITE, MAP_ANON | MAP_PRIVATE, -1, 0, 0)
#define MAP_FAILED ((void*)-1)
#include "ipc_user.h"
#define msgctl __msgctl50
int getpid(void);
#endif

struct message {
    long type;
    char text[64];
};

// A key of this run's own, so that the native run meets no other queue.
static int key_of(int n) { return 0x5e000000 | ((getpid() & 0xfff) << 8) | n; }

static int mk(void) { return msgget(IPC_PRIVATE, IPC_CREAT | 0600); }
static void rm(int id) { (void)msgctl(id, IPC_RMID, NULL); }

static int put(int id, long type, const char* text, size_t n) {
    struct message m;
    memset(&m, 0, sizeof m);
    m.type = type;
    memcpy(m.text, text, n);
    return msgsnd(id, &m, n, IPC_NOWAIT);
}

// The first character of what a receive takes, or -1 with errno.
static long take(int id, size_t size, long type, int flags) {
    struct message m;
    memset(&m, 0, sizeof m);
    const long n = msgrcv(id, &m, size, type, flags | IPC_NOWAIT);
    return n < 0 ? -1 : m.text[0];
}

static long qnum(int id) {
    struct msqid_ds ds;
    if (msgctl(id, IPC_STAT, &ds) != 0) return -1;
    return (long)ds.msg_qnum;
}

static int set_qbytes(int id, unsigned long qbytes) {
    struct msqid_ds ds;
    if (msgctl(id, IPC_STAT, &ds) != 0) return -1;
    ds.msg_qbytes = qbytes;
    return msgctl(id, IPC_SET, &ds);
}

// Runs f on a fresh private queue, removes it, and passes the result and
// errno on.
static long on_queue(long (*f)(int)) {
    const int id = mk();
    if (id < 0) return -2;
    const long r = f(id);
    const int e = errno;
    rm(id);
    errno = e;
    return r;
}

// ---- get ----

static long r_get_missing_key(void) { return msgget(key_of(1), 0600); }
static long r_get_excl_existing(void) {
    const int id = msgget(key_of(2), IPC_CREAT | 0600);
    if (id < 0) return -2;
    const long r = msgget(key_of(2), IPC_CREAT | IPC_EXCL | 0600);
    const int e = errno;
    rm(id);
    errno = e;
    return r;
}
static long r_get_same_key_again(void) {
    const int id = msgget(key_of(3), IPC_CREAT | 0600);
    if (id < 0) return -2;
    const long same = msgget(key_of(3), 0600) == id && msgget(key_of(3), IPC_CREAT | 0600) == id;
    rm(id);
    return same;
}
static long r_get_private_twice(void) {
    const int a = mk(), b = mk();
    const long r = a >= 0 && b >= 0 && a != b;
    rm(a);
    rm(b);
    return r;
}
static long r_get_nonnegative(void) {
    const int id = mk();
    rm(id);
    return id >= 0;
}

// ---- send ----

static long f_send_type_zero(int id) { return put(id, 0, "x", 1); }
static long f_send_type_negative(int id) { return put(id, -3, "x", 1); }
static long f_send_huge_size(int id) {
    struct message m = {1, {0}};
    return msgsnd(id, &m, (size_t)-1, IPC_NOWAIT);
}
static long f_send_bad_buffer(int id) { return msgsnd(id, (void*)16, 8, IPC_NOWAIT); }
static long f_send_past_room(int id) {
    if (set_qbytes(id, 10) != 0) return -2;
    if (put(id, 1, "12345678", 8) != 0) return -2;
    return put(id, 1, "12345678", 8);
}
static long f_send_empty_and_take(int id) {
    if (put(id, 4, "", 0) != 0) return -2;
    struct message m;
    return msgrcv(id, &m, sizeof m.text, 0, IPC_NOWAIT);
}
static long r_send_removed(void) {
    const int id = mk();
    rm(id);
    return put(id, 1, "x", 1);
}
static long r_send_stale_after_reuse(void) {
    const int id = mk();
    rm(id);
    const int again = mk();
    const long r = put(id, 1, "x", 1);
    const int e = errno;
    rm(again);
    errno = e;
    return r;
}
#ifndef ROWS_NATIVE
static long f_send_above_limit(int id) {
    if (set_qbytes(id, 100) != 0) return -2;
    struct message m = {1, {0}};
    return msgsnd(id, &m, 101, IPC_NOWAIT);
}
static long f_raise_limit(int id) {
    if (set_qbytes(id, 100) != 0) return -2;
    return set_qbytes(id, 200);
}
static long f_set_zero_limit(int id) { return set_qbytes(id, 0); }
static long f_take_negative_in_queue_order(int id) {
    if (put(id, 7, "7", 1) || put(id, 3, "3", 1) || put(id, 1, "1", 1)) return -2;
    return take(id, 8, -5, 0);
}
#endif

// ---- receive ----

static long f_take_empty(int id) { return take(id, 8, 0, 0); }
static long f_take_first(int id) {
    if (put(id, 7, "a", 1) || put(id, 3, "b", 1)) return -2;
    return take(id, 8, 0, 0);
}
static long f_take_exact_type(int id) {
    if (put(id, 7, "a", 1) || put(id, 3, "b", 1) || put(id, 3, "c", 1)) return -2;
    return take(id, 8, 3, 0);
}
static long f_take_missing_type(int id) {
    if (put(id, 7, "a", 1)) return -2;
    return take(id, 8, 4, 0);
}
// Types 7, 1, 3: the lowest type up to 5 is also the first in queue order.
static long f_take_negative(int id) {
    if (put(id, 7, "7", 1) || put(id, 1, "1", 1) || put(id, 3, "3", 1)) return -2;
    return take(id, 8, -5, 0);
}
static long f_take_too_long(int id) {
    if (put(id, 1, "0123456789", 10)) return -2;
    return take(id, 4, 0, 0);
}
static long f_take_too_long_stays(int id) {
    if (put(id, 1, "0123456789", 10)) return -2;
    (void)take(id, 4, 0, 0);
    return qnum(id);
}
static long f_take_cut(int id) {
    if (put(id, 1, "0123456789", 10)) return -2;
    struct message m;
    return msgrcv(id, &m, 4, 0, IPC_NOWAIT | MSG_NOERROR);
}
static long f_take_huge_size(int id) {
    struct message m;
    return msgrcv(id, &m, (size_t)-1, 0, IPC_NOWAIT);
}
static long f_take_into_bad_buffer(int id) {
    if (put(id, 1, "lost", 4)) return -2;
    return msgrcv(id, (void*)16, 8, 0, IPC_NOWAIT);
}
static long f_bad_buffer_loses_message(int id) {
    if (put(id, 1, "lost", 4)) return -2;
    (void)msgrcv(id, (void*)16, 8, 0, IPC_NOWAIT);
    return qnum(id);
}

// A message record whose type and first 4 bytes of text lie at the end
// of a mapped page, the rest of its text on the unmapped page after it;
// NULL when the pages could not be had.
static char* edge_record(void) {
    static char* rec;
    if (rec != NULL) return rec;
    char* p = (char*)MAP_PAGES(8192);
    if (p == (char*)MAP_FAILED || munmap(p + 4096, 4096) != 0) return NULL;
    rec = p + 4096 - sizeof(long) - 4;
    return rec;
}
static long f_send_text_off_page(int id) {
    char* rec = edge_record();
    if (rec == NULL) return -2;
    const long type = 1;
    memcpy(rec, &type, sizeof type);
    return msgsnd(id, rec, 64, IPC_NOWAIT);
}
// Nothing of the failed message stays: the queue is empty and takes the
// next one.
static long f_send_text_off_page_leaves_nothing(int id) {
    (void)f_send_text_off_page(id);
    if (qnum(id) != 0) return -2;
    return put(id, 1, "next", 4);
}
static long f_take_text_off_page(int id) {
    char* rec = edge_record();
    if (rec == NULL || put(id, 1, "0123456789", 10)) return -2;
    return msgrcv(id, rec, 10, 0, IPC_NOWAIT);
}
static long f_take_text_off_page_loses_message(int id) {
    (void)f_take_text_off_page(id);
    return qnum(id);
}

// ---- control ----

static long f_stat_counts(int id) {
    if (put(id, 1, "ab", 2) || put(id, 2, "cd", 2)) return -2;
    return qnum(id);
}
static long f_unknown_command(int id) {
    struct msqid_ds ds;
    return msgctl(id, 99, &ds);
}
static long f_lower_limit(int id) {
    if (set_qbytes(id, 100) != 0) return -1;
    struct msqid_ds ds;
    if (msgctl(id, IPC_STAT, &ds) != 0) return -1;
    return (long)ds.msg_qbytes;
}
static long r_remove_twice(void) {
    const int id = mk();
    rm(id);
    return msgctl(id, IPC_RMID, NULL);
}
static long r_stat_removed(void) {
    const int id = mk();
    rm(id);
    struct msqid_ds ds;
    return msgctl(id, IPC_STAT, &ds);
}

#define ON(f) static long r_##f(void) { return on_queue(f); }
ON(f_send_type_zero)
ON(f_send_type_negative)
ON(f_send_huge_size)
ON(f_send_bad_buffer)
ON(f_send_past_room)
ON(f_send_empty_and_take)
ON(f_take_empty)
ON(f_take_first)
ON(f_take_exact_type)
ON(f_take_missing_type)
ON(f_take_negative)
ON(f_take_too_long)
ON(f_take_too_long_stays)
ON(f_take_cut)
ON(f_take_huge_size)
ON(f_take_into_bad_buffer)
ON(f_bad_buffer_loses_message)
ON(f_send_text_off_page)
ON(f_send_text_off_page_leaves_nothing)
ON(f_take_text_off_page)
ON(f_take_text_off_page_loses_message)
ON(f_stat_counts)
ON(f_unknown_command)
ON(f_lower_limit)
#ifndef ROWS_NATIVE
ON(f_send_above_limit)
ON(f_raise_limit)
ON(f_take_negative_in_queue_order)
ON(f_set_zero_limit)
#endif

static const struct row rows[] = {
    ROW("msgget of a missing key without IPC_CREAT", r_get_missing_key, -1, ENOENT),
    ROW("msgget IPC_CREAT|IPC_EXCL of an existing key", r_get_excl_existing, -1, EEXIST),
    ROW("msgget of an existing key finds its queue", r_get_same_key_again, 1, 0),
    ROW("msgget IPC_PRIVATE twice makes two queues", r_get_private_twice, 1, 0),
    ROW("msgget gives a non-negative id", r_get_nonnegative, 1, 0),
    ROW("msgsnd of type 0", r_f_send_type_zero, -1, EINVAL),
    ROW("msgsnd of a negative type", r_f_send_type_negative, -1, EINVAL),
    ROW("msgsnd of a size with the top bit set", r_f_send_huge_size, -1, EINVAL),
    ROW("msgsnd from an unmapped buffer", r_f_send_bad_buffer, -1, EFAULT),
    ROW("msgsnd IPC_NOWAIT past the queue's room", r_f_send_past_room, -1, EAGAIN),
    ROW("msgsnd and msgrcv of an empty message", r_f_send_empty_and_take, 0, 0),
    ROW("msgsnd to a removed queue", r_send_removed, -1, EINVAL),
    ROW("msgsnd to the id of a removed queue whose slot is in use again", r_send_stale_after_reuse, -1, EINVAL),
    // Board only: a message above the queue's byte limit can never be
    // queued and is EINVAL here; the host waits for room (EAGAIN).
    ROW_BOARD("msgsnd above the queue's byte limit", r_f_send_above_limit, -1, EINVAL),
    ROW("msgrcv IPC_NOWAIT of an empty queue", r_f_take_empty, -1, ENOMSG),
    ROW("msgrcv of type 0 takes the first", r_f_take_first, 'a', 0),
    ROW("msgrcv of a positive type takes the first of that type", r_f_take_exact_type, 'b', 0),
    ROW("msgrcv of a type not queued", r_f_take_missing_type, -1, ENOMSG),
    ROW("msgrcv of type -5 over types 7, 1, 3", r_f_take_negative, '1', 0),
    // Board only: a negative type takes the first message in queue order
    // whose type is at most its magnitude (3 here); the host takes the
    // lowest such type (1).
    ROW_BOARD("msgrcv of type -5 over types 7, 3, 1", r_f_take_negative_in_queue_order, '3', 0),
    ROW("msgrcv of a longer message", r_f_take_too_long, -1, E2BIG),
    ROW("a message too long for msgrcv stays queued", r_f_take_too_long_stays, 1, 0),
    ROW("msgrcv MSG_NOERROR cuts a longer message", r_f_take_cut, 4, 0),
    ROW("msgrcv of a size with the top bit set", r_f_take_huge_size, -1, EINVAL),
    ROW("msgrcv into an unmapped buffer", r_f_take_into_bad_buffer, -1, EFAULT),
    ROW("msgrcv into an unmapped buffer loses the message", r_f_bad_buffer_loses_message, 0, 0),
    ROW("msgsnd with its text running off the mapped page", r_f_send_text_off_page, -1, EFAULT),
    ROW("a send whose text faults leaves nothing queued", r_f_send_text_off_page_leaves_nothing, 0, 0),
    ROW("msgrcv with its text running off the mapped page", r_f_take_text_off_page, -1, EFAULT),
    ROW("a receive whose text faults loses the message", r_f_take_text_off_page_loses_message, 0, 0),
    ROW("msgctl IPC_STAT counts the messages", r_f_stat_counts, 2, 0),
    ROW("msgctl of an unknown command", r_f_unknown_command, -1, EINVAL),
    ROW("msgctl IPC_SET lowers the byte limit", r_f_lower_limit, 100, 0),
    ROW("msgctl IPC_RMID of a removed queue", r_remove_twice, -1, EINVAL),
    ROW("msgctl IPC_STAT of a removed queue", r_stat_removed, -1, EINVAL),
    // Board only: a byte limit of 0 is this system's mark of a free slot
    // and is refused.
    ROW_BOARD("msgctl IPC_SET of a zero byte limit", r_f_set_zero_limit, -1, EINVAL),
    // Board only: raising the byte limit above the current one needs
    // privilege here; the host lets its users raise it up to its default.
    ROW_BOARD("msgctl IPC_SET raising the byte limit", r_f_raise_limit, -1, EPERM),
    // Root may raise it.
    ROW_PRIV("msgctl IPC_SET raising the byte limit as root", r_f_raise_limit, 0, 0),
};

ROWS_MAIN(rows)
