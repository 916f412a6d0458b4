// Message queues and semaphores between processes: a queue's notification
// reaches the registered parent with its value when a child sends, and
// the parent's close ends its registration though a child keeps the file;
// a child's post on a named semaphore releases the parent's wait.  "keep"
// leaves a named queue and semaphore behind for the kernel side to try
// unloading the modules; "clean" removes them again.

#include "ipc_user.h"

#define O_RDONLY 0
#define O_WRONLY 1
#define O_RDWR 2
#define O_CREAT 0x200
#define O_EXCL 0x800
#define SI_MESGQ (-4)

static int streq(const char* a, const char* b) {
    while (*a != '\0' && *a == *b) a++, b++;
    return *a == *b;
}

static volatile int notified, notified_code, notified_value;

static void on_notify(int sig, siginfo_t* si, void* ctx) {
    (void)ctx;
    if (sig == SIGUSR1) {
        notified++;
        notified_code = si->si_code;
        notified_value = si->si_value.sival_int;
    }
}

static int wait_child(int pid) {
    int status = -1;
    if (__wait450(pid, &status, 0, NULL) != pid) return -1;
    return status;
}

static void check_notification(void) {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = on_notify;
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    CHECK(sigaction(SIGUSR1, &sa, NULL) == 0);
    const int mqd = mq_open("/mqn", O_RDWR | O_CREAT | O_EXCL, 0600, NULL);
    CHECK(mqd >= 0);
    struct sigevent sev;
    memset(&sev, 0, sizeof sev);
    sev.sigev_notify = SIGEV_SIGNAL;
    sev.sigev_signo = SIGUSR1;
    sev.sigev_value.sival_int = 0x5eed;
    CHECK(mq_notify(mqd, &sev) == 0);
    const int pid = fork();
    CHECK(pid >= 0);
    if (pid == 0) {
        // The child is another process: the registration is not its own.
        const int w = mq_open("/mqn", O_WRONLY, 0, NULL);
        int code = w >= 0 ? 0 : 1;
        if (mq_notify(w, NULL) != -1 || errno != EBUSY) code |= 2;
        if (mq_send(w, "ping", 4, 7) != 0) code |= 4;
        raw_exit(code);
    }
    const int status = wait_child(pid);
    CHECK(status == 0);
    if (status != 0) printf("notifying child: status %x\n", status);
    CHECK(notified == 1);
    CHECK(notified_code == SI_MESGQ);
    CHECK(notified_value == 0x5eed);
    char buf[1024];
    unsigned prio = 0;
    CHECK(mq_receive(mqd, buf, sizeof buf, &prio) == 4);
    CHECK(prio == 7 && buf[0] == 'p' && buf[3] == 'g');
    // Consumed by the signal: registering again works.
    CHECK(mq_notify(mqd, &sev) == 0);
    CHECK(mq_notify(mqd, NULL) == 0);
    CHECK(mq_close(mqd) == 0);
    CHECK(mq_unlink("/mqn") == 0);
    CHECK(notified == 1);
}

// The parent's mq_close ends its registration even while a child keeps
// the inherited descriptor (the same open file) alive.
static void check_close_ends_registration(void) {
    const int mqd = mq_open("/mqc", O_RDWR | O_CREAT | O_EXCL, 0600, NULL);
    CHECK(mqd >= 0);
    intptr_t go = -1;
    CHECK(_ksem_init(0, &go) == 0);
    struct sigevent sev;
    memset(&sev, 0, sizeof sev);
    sev.sigev_notify = SIGEV_SIGNAL;
    sev.sigev_signo = SIGUSR2;
    CHECK(mq_notify(mqd, &sev) == 0);
    const int pid = fork();
    CHECK(pid >= 0);
    if (pid == 0) {
        int code = _ksem_wait(go) == 0 ? 0 : 1;
        // The parent has closed: the queue is free to register with.
        if (mq_notify(mqd, &sev) != 0) code |= 2;
        if (mq_notify(mqd, NULL) != 0) code |= 4;
        raw_exit(code);
    }
    CHECK(mq_close(mqd) == 0);
    CHECK(_ksem_post(go) == 0);
    const int status = wait_child(pid);
    CHECK(status == 0);
    if (status != 0) printf("registering child: status %x\n", status);
    CHECK(_ksem_destroy(go) == 0);
    CHECK(mq_unlink("/mqc") == 0);
}

static void check_semaphore_post(void) {
    intptr_t id = -1;
    CHECK(_ksem_open("/semc", O_CREAT | O_EXCL, 0600, 0, &id) == 0);
    CHECK(id >= 0);
    const int pid = fork();
    CHECK(pid >= 0);
    if (pid == 0) {
        intptr_t mine = -1;
        int code = _ksem_open("/semc", 0, 0, 0, &mine) == 0 ? 0 : 1;
        if (mine == id) code |= 2;  // a descriptor of its own, not the inherited one
        if (_ksem_post(mine) != 0) code |= 4;
        if (_ksem_close(mine) != 0) code |= 8;
        raw_exit(code);
    }
    CHECK(_ksem_wait(id) == 0);
    const int status = wait_child(pid);
    CHECK(status == 0);
    if (status != 0) printf("posting child: status %x\n", status);
    unsigned value = 99;
    CHECK(_ksem_getvalue(id, &value) == 0 && value == 0);
    CHECK(_ksem_close(id) == 0);
    CHECK(_ksem_unlink("/semc") == 0);
}

int main(int argc, char** argv) {
    const char* mode = argc > 1 ? argv[1] : "";
    if (streq(mode, "keep")) {
        const int mqd = mq_open("/mqkeep", O_RDWR | O_CREAT, 0600, NULL);
        CHECK(mqd >= 0);
        intptr_t id = -1;
        CHECK(_ksem_open("/semkeep", O_CREAT, 0600, 1, &id) == 0);
    } else if (streq(mode, "clean")) {
        CHECK(mq_unlink("/mqkeep") == 0);
        CHECK(_ksem_unlink("/semkeep") == 0);
    } else {
        check_notification();
        check_close_ends_registration();
        check_semaphore_post();
    }
    return failures;
}
