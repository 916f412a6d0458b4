// System V message queues between a parent and its child: a child asleep
// in msgrcv woken with EIDRM when the parent removes the queue, signals
// ending a child's waits with EINTR, a child asleep in msgsnd on a full
// queue let in as the parent drains it, and messages passed both ways with
// the queue's pids recorded.  The exit status is the failure count.

#include "ipc_user.h"

int sched_yield(void);

struct message {
    long type;
    char text[2048];
};

// A sender asleep for want of room owns the queue's next resources: the
// queue shows the busy state bit then.
#define MSGQ_BUSY 0x200
static int sender_asleep(int id) {
    for (int i = 0; i < 2000; i++) {
        struct msqid_ds ds;
        if (__msgctl50(id, IPC_STAT, &ds) == 0 && (ds.msg_perm.mode & MSGQ_BUSY) != 0) return 1;
        sched_yield();
    }
    printf("no sender ever slept on queue %d\n", id);
    return 0;
}

static int reap(int pid) {
    int status = -1;
    CHECK(__wait450(pid, &status, 0, NULL) == pid);
    return status;
}

static void fill(char* p, size_t n, int seed) {
    for (size_t i = 0; i < n; i++)
        p[i] = (char)('a' + (i * 7 + (size_t)seed) % 26);
}

static int same(const char* a, const char* b, size_t n) {
    for (size_t i = 0; i < n; i++)
        if (a[i] != b[i]) return 0;
    return 1;
}

static struct message m;

// A child that says it is ready on queue ready, then waits for a message
// on id and exits 0 when that wait fails with error.  The parent returns
// once the child is asleep in it.
static int blocked_receiver(int id, int ready, int error) {
    const int pid = fork();
    CHECK(pid >= 0);
    if (pid == 0) {
        m.type = 1;
        if (msgsnd(ready, &m, 0, 0) != 0) raw_exit(30);
        errno = 0;
        const int r = msgrcv(id, &m, sizeof m.text, 0, 0);
        raw_exit(r == -1 && errno == error ? 0 : 10 + errno);
    }
    CHECK(msgrcv(ready, &m, sizeof m.text, 0, 0) == 0);
    // Nothing else is runnable: yielding lets the child run on into its
    // receive and sleep there.
    for (int i = 0; i < 20; i++)
        sched_yield();
    return pid;
}

static void removal_wakes_a_blocked_receiver(void) {
    const int id = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
    const int ready = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
    CHECK(id >= 0 && ready >= 0);
    // Removed before the child got to sleep would be EINVAL.
    const int pid = blocked_receiver(id, ready, EIDRM);
    CHECK(__msgctl50(id, IPC_RMID, NULL) == 0);
    CHECK(__msgctl50(ready, IPC_RMID, NULL) == 0);
    const int status = reap(pid);
    CHECK(status == 0);
    if (status != 0) printf("receiver: status %x\n", status);
}

// The queue holds 2048 bytes: the child's third message of 1000 waits
// until the parent has taken the first.
static void full_queue_lets_a_blocked_sender_in(void) {
    const int id = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
    CHECK(id >= 0);
    const int pid = fork();
    CHECK(pid >= 0);
    if (pid == 0) {
        int bad = 0;
        for (int i = 0; i < 3; i++) {
            m.type = i + 1;
            fill(m.text, 1000, i);
            if (msgsnd(id, &m, 1000, 0) != 0) bad++;
        }
        raw_exit(bad);
    }
    CHECK(sender_asleep(id));
    struct msqid_ds ds;
    CHECK(__msgctl50(id, IPC_STAT, &ds) == 0);
    CHECK(ds.msg_qnum == 2 && ds.msg_cbytes == 2000);
    char want[1000];
    for (int i = 0; i < 3; i++) {
        const int n = msgrcv(id, &m, sizeof m.text, 0, 0);
        fill(want, sizeof want, i);
        CHECK(n == 1000 && m.type == i + 1 && same(m.text, want, sizeof want));
    }
    CHECK(reap(pid) == 0);
    CHECK(__msgctl50(id, IPC_RMID, NULL) == 0);
}

// The parent sends requests of several sizes; the child answers each with
// the same text under the type + 100, the last one (type 9) ends it.
static void requests_and_answers(void) {
    const int to_child = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
    const int to_parent = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
    CHECK(to_child >= 0 && to_parent >= 0);
    const int pid = fork();
    CHECK(pid >= 0);
    if (pid == 0) {
        for (;;) {
            const int n = msgrcv(to_child, &m, sizeof m.text, 0, 0);
            if (n < 0) raw_exit(20);
            const long type = m.type;
            m.type += 100;
            if (msgsnd(to_parent, &m, (size_t)n, 0) != 0) raw_exit(21);
            if (type == 9) raw_exit(0);
        }
    }
    static const struct {
        long type;
        size_t size;
    } requests[] = {{1, 0}, {2, 9}, {3, 2048}, {4, 1}, {9, 100}};
    static char want[2048];
    for (unsigned i = 0; i < sizeof requests / sizeof requests[0]; i++) {
        m.type = requests[i].type;
        fill(m.text, requests[i].size, (int)i);
        CHECK(msgsnd(to_child, &m, requests[i].size, 0) == 0);
        const int n = msgrcv(to_parent, &m, sizeof m.text, 0, 0);
        fill(want, requests[i].size, (int)i);
        CHECK(n == (int)requests[i].size);
        CHECK(m.type == requests[i].type + 100);
        CHECK(same(m.text, want, requests[i].size));
    }
    CHECK(reap(pid) == 0);
    struct msqid_ds ds;
    CHECK(__msgctl50(to_parent, IPC_STAT, &ds) == 0);
    CHECK(ds.msg_lspid == pid && ds.msg_lrpid == getpid() && ds.msg_qnum == 0);
    CHECK(ds.first == 0 && ds.last == 0);
    CHECK(__msgctl50(to_child, IPC_STAT, &ds) == 0);
    CHECK(ds.msg_lspid == getpid() && ds.msg_lrpid == pid);
    CHECK(__msgctl50(to_child, IPC_RMID, NULL) == 0);
    CHECK(__msgctl50(to_parent, IPC_RMID, NULL) == 0);
    // Both ids are stale now.
    errno = 0;
    CHECK(msgsnd(to_child, &m, 1, IPC_NOWAIT) == -1 && errno == EINVAL);
}

static void on_usr1(int sig) { (void)sig; }

// A signal ends a child's wait for a message, and a sender's wait for
// room, with EINTR; the interrupted sender's claim on the queue goes with
// it.
static void signals_interrupt_the_waits(void) {
    const int id = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
    const int ready = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
    CHECK(id >= 0 && ready >= 0);
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_usr1;
    CHECK(sigaction(SIGUSR1, &sa, NULL) == 0);

    int pid = blocked_receiver(id, ready, EINTR);
    CHECK(kill(pid, SIGUSR1) == 0);
    CHECK(reap(pid) == 0);

    m.type = 1;
    fill(m.text, 2000, 0);
    CHECK(msgsnd(id, &m, 2000, IPC_NOWAIT) == 0);
    pid = fork();
    CHECK(pid >= 0);
    if (pid == 0) {
        errno = 0;
        const int r = msgsnd(id, &m, 1000, 0);
        raw_exit(r == -1 && errno == EINTR ? 0 : 10 + errno);
    }
    CHECK(sender_asleep(id));
    CHECK(kill(pid, SIGUSR1) == 0);
    CHECK(reap(pid) == 0);
    struct msqid_ds ds;
    CHECK(__msgctl50(id, IPC_STAT, &ds) == 0);
    CHECK((ds.msg_perm.mode & MSGQ_BUSY) == 0 && ds.msg_qnum == 1);
    CHECK(msgsnd(id, &m, 48, IPC_NOWAIT) == 0);
    CHECK(__msgctl50(id, IPC_RMID, NULL) == 0);
    CHECK(__msgctl50(ready, IPC_RMID, NULL) == 0);
}

int main(void) {
    removal_wakes_a_blocked_receiver();
    signals_interrupt_the_waits();
    full_queue_lets_a_blocked_sender_in();
    requests_and_answers();
    return failures;
}
