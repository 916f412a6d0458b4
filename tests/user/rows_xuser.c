// Rows of privilege and of other users' objects, under the system's own
// security models: file modes, System V permissions, tracing, the process
// information nodes and the securelevel of the memory devices.  The
// ordinary launch (uid and gid 1000) meets root's objects; the privileged
// launch makes objects of root's and of user 1001's and meets each as
// root and, in a child that has become user 1000 with setuid, as an
// ordinary user.  Every row is board only: the native run's user and
// objects are the build host's.  The securelevel rows come last: the
// level only goes up (the board test puts it back after the launch).

#include "rows.h"

#ifndef ROWS_NATIVE
#include "fs_user.h"
#include "ipc_user.h"
#include "ptrace_user.h"

#define msgctl __msgctl50
#define shmctl __shmctl50
#define semctl ____semctl50

int chmod(const char* path, unsigned mode);
int setgroups(int n, const uint32_t* groups);
int setgid(uint32_t gid);
int getuid_with_euid(void);
int geteuid(void);

enum { USER = 1000, OTHER = 1001 };
#define SIGKILL 9
#define SIGSTOP 17
#define SIGCONT 19
#define WUNTRACED 2
#define WSTOPPED_WITH(status, sig) (((status) & 0xff) == 0x7f && (((status) >> 8) & 0xff) == (sig))

// A child's exit code carries a row's result: 0, the error number
// (below 100), 100 + a small count, or one of these when the child could
// not run the row.
enum { CODE_COUNT = 100, CODE_NO_USER = 120, CODE_OTHER_RESULT = 121 };

// Becomes uid with its own group only, as a login leaves an ordinary user.
static int become(uint32_t uid) {
    const uint32_t g = uid;
    if (setgroups(1, &g) != 0 || setgid(uid) != 0 || setuid((int)uid) != 0) return -1;
    return getuid_with_euid() == (int)uid && geteuid() == (int)uid ? 0 : -1;
}

// Runs f in a child that has become user 1000; f's result as a row's
// (-2 when the child could not become the user or f gave another value).
static long as_user(long (*f)(void)) {
    const int pid = fork();
    if (pid == 0) {
        if (become(USER) != 0) raw_exit(CODE_NO_USER);
        errno = 0;
        const long got = f();
        raw_exit(got == 0                                     ? 0
                 : got == -1 && errno > 0 && errno < CODE_COUNT ? errno
                 : got > 0 && got < 10                          ? CODE_COUNT + (int)got
                                                                : CODE_OTHER_RESULT);
    }
    int status = 0;
    if (pid < 0 || __wait450(pid, &status, 0, NULL) != pid || (status & 0x7f) != 0) return -2;
    const int code = (status >> 8) & 0xff;
    if (code == CODE_NO_USER || code == CODE_OTHER_RESULT) return -2;
    if (code > CODE_COUNT && code < CODE_COUNT + 10) return code - CODE_COUNT;
    return rows_err(code);
}

static long ok_or_errno(int r) { return r < 0 ? -1 : 0; }

static long open_close(const char* path, int flags) {
    const int fd = open(path, flags);
    if (fd < 0) return -1;
    close(fd);
    return 0;
}

// ---- Fixtures of the privileged launch: root's, and user 1001's.

static int made_files;
static int shm_id = -1, msq_id = -1, sem_id = -1, msq_0604_id = -1;
static int other_pid = -1;

// root600 (0600) and root644 (0644) root's; closed (0700) root's with a
// file in it; sticky (01777) root's with other (0644) user 1001's in it.
static int make_files(void) {
    if (made_files) return 0;
    made_files = 1;
    static const struct {
        const char* path;
        unsigned mode;
        int dir;
        int owner;
    } files[] = {
        {"root600", 0600, 0, 0},       {"root644", 0644, 0, 0},        {"closed", 0700, 1, 0},
        {"closed/inside", 0644, 0, 0}, {"sticky", 01777, 1, 0},        {"sticky/other", 0644, 0, OTHER},
        {"noexec", 0644, 0, 0},
    };
    for (size_t i = 0; i < sizeof files / sizeof files[0]; i++) {
        if (files[i].dir) {
            if (mkdir(files[i].path, 0700) != 0) return -1;
        } else {
            const int fd = open(files[i].path, O_CREAT | O_TRUNC | O_WRONLY, 0600);
            if (fd < 0 || write(fd, "data", 4) != 4) return -1;
            close(fd);
        }
        if (chmod(files[i].path, files[i].mode) != 0) return -1;
        if (files[i].owner != 0 && chown(files[i].path, files[i].owner, files[i].owner) != 0) return -1;
    }
    return 0;
}

static int make_ipc(void) {
    if (shm_id >= 0) return 0;
    shm_id = shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0600);
    msq_id = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
    msq_0604_id = msgget(IPC_PRIVATE, IPC_CREAT | 0604);
    sem_id = semget(IPC_PRIVATE, 1, IPC_CREAT | 0600);
    return shm_id >= 0 && msq_id >= 0 && msq_0604_id >= 0 && sem_id >= 0 ? 0 : -1;
}

static void wait_for_ever(void) {
    sigset_t none;
    sigemptyset(&none);
    for (;;) (void)sigsuspend(&none);
}

// A process of user 1001's that waits to be killed.  It stops itself once
// it is that user, so that no row meets it still root's.
static int make_other(void) {
    if (other_pid > 0) return 0;
    const int pid = fork();
    if (pid == 0) {
        if (become(OTHER) != 0) raw_exit(CODE_NO_USER);
        (void)kill(getpid(), SIGSTOP);
        wait_for_ever();
    }
    if (pid < 0) return -1;
    other_pid = pid;
    int status = 0;
    if (__wait450(pid, &status, WUNTRACED, NULL) != pid || !WSTOPPED_WITH(status, SIGSTOP)) return -2;
    return ok_or_errno(kill(pid, SIGCONT));
}

struct message {
    long type;
    char text[8];
};

// ---- File modes.

static long f_read_root600(void) { return open_close("root600", O_RDONLY); }
static long f_write_root644(void) { return open_close("root644", O_WRONLY); }
static long f_read_root644(void) { return open_close("root644", O_RDONLY); }
static long f_chmod_root600(void) { return ok_or_errno(chmod("root600", 0600)); }
static long f_chown_root600(void) { return ok_or_errno(chown("root600", OTHER, OTHER)); }
static long f_stat_closed(void) {
    struct user_stat sb;
    return ok_or_errno(__stat50("closed/inside", &sb));
}
static long f_unlink_sticky_other(void) { return ok_or_errno(unlink("sticky/other")); }
// A file of one's own given away.
static long f_give_own_away(void) {
    const int fd = open("sticky/mine", O_CREAT | O_TRUNC | O_WRONLY, 0600);
    if (fd < 0) return -2;
    close(fd);
    const long r = ok_or_errno(chown("sticky/mine", OTHER, -1));
    const int saved = errno;
    (void)unlink("sticky/mine");
    errno = saved;
    return r;
}
static long f_exec_noexec(void) {
    char* const argv[] = {"noexec", 0};
    char* const envp[] = {0};
    return ok_or_errno(execve("noexec", argv, envp));
}

static long r_files_made(void) { return make_files(); }
static long r_user_read_root600(void) { return as_user(f_read_root600); }
static long r_root_read_root600(void) { return f_read_root600(); }
static long r_user_write_root644(void) { return as_user(f_write_root644); }
static long r_user_read_root644(void) { return as_user(f_read_root644); }
static long r_root_write_root644(void) { return f_write_root644(); }
static long r_user_chmod_root600(void) { return as_user(f_chmod_root600); }
static long r_root_chmod_root600(void) { return f_chmod_root600(); }
static long r_user_chown_root600(void) { return as_user(f_chown_root600); }
static long r_user_give_own_away(void) { return as_user(f_give_own_away); }
static long r_user_stat_closed(void) { return as_user(f_stat_closed); }
static long r_root_stat_closed(void) { return f_stat_closed(); }
static long r_user_unlink_sticky_other(void) { return as_user(f_unlink_sticky_other); }
static long r_root_unlink_sticky_other(void) { return f_unlink_sticky_other(); }
static long r_root_exec_noexec(void) { return f_exec_noexec(); }
// Last of the file rows: the file is user 1001's afterwards.
static long r_root_chown_root600(void) { return f_chown_root600(); }

// ---- System V permissions.

static long f_shmat(void) {
    void* const at = shmat(shm_id, NULL, SHM_RDONLY);
    if (at == (void*)-1) return -1;
    return ok_or_errno(shmdt(at));
}
static long f_shm_stat(void) {
    struct shmid_ds ds;
    return ok_or_errno(shmctl(shm_id, IPC_STAT, &ds));
}
static long f_shm_rmid(void) { return ok_or_errno(shmctl(shm_id, IPC_RMID, NULL)); }
static long f_msgsnd(int id) {
    struct message m = {1, "x"};
    return ok_or_errno(msgsnd(id, &m, 1, IPC_NOWAIT));
}
static long f_msgsnd_0600(void) { return f_msgsnd(msq_id); }
static long f_msgsnd_0604(void) { return f_msgsnd(msq_0604_id); }
static long f_msg_stat_0604(void) {
    struct msqid_ds ds;
    return ok_or_errno(msgctl(msq_0604_id, IPC_STAT, &ds));
}
static long f_semop(void) {
    struct sembuf op = {0, 1, IPC_NOWAIT};
    return ok_or_errno(semop(sem_id, &op, 1));
}
// The semaphore's owner and mode set to what they are: only its owner,
// creator or root may.
static long f_sem_set_mode(void) {
    struct semid_ds ds;
    memset(&ds, 0, sizeof ds);
    ds.sem_perm.mode = 0600;
    union semun arg;
    arg.buf = &ds;
    return ok_or_errno(semctl(sem_id, 0, IPC_SET, &arg));
}
// A queue user 1000 makes (0600) under a key of this run's and leaves;
// root then finds it, changes it and removes it.
static int32_t user_queue_key;
static long f_make_user_queue(void) { return msgget(user_queue_key, IPC_CREAT | IPC_EXCL | 0600) < 0 ? -1 : 0; }
static long r_root_sets_user_queue(void) {
    user_queue_key = 0x5e7a0000 | (getpid() & 0xfff);
    if (as_user(f_make_user_queue) != 0) return -2;
    const int id = msgget(user_queue_key, 0);
    struct msqid_ds ds;
    if (id < 0 || msgctl(id, IPC_STAT, &ds) != 0 || ds.msg_perm.uid != USER) return -3;
    ds.msg_perm.mode = 0640;
    if (msgctl(id, IPC_SET, &ds) != 0) return -1;
    return ok_or_errno(msgctl(id, IPC_RMID, NULL));
}

static long r_ipc_made(void) { return make_ipc(); }
static long r_user_shmat(void) { return as_user(f_shmat); }
static long r_root_shmat(void) { return f_shmat(); }
static long r_user_shm_stat(void) { return as_user(f_shm_stat); }
static long r_root_shm_stat(void) { return f_shm_stat(); }
static long r_user_shm_rmid(void) { return as_user(f_shm_rmid); }
static long r_user_msgsnd_0600(void) { return as_user(f_msgsnd_0600); }
static long r_root_msgsnd_0600(void) { return f_msgsnd_0600(); }
static long r_user_msgsnd_0604(void) { return as_user(f_msgsnd_0604); }
static long r_user_msg_stat_0604(void) { return as_user(f_msg_stat_0604); }
static long r_user_semop(void) { return as_user(f_semop); }
static long r_root_semop(void) { return f_semop(); }
static long r_user_sem_set_mode(void) { return as_user(f_sem_set_mode); }
static long r_root_sem_set_mode(void) { return f_sem_set_mode(); }
static long r_ipc_removed(void) {
    const int a = shmctl(shm_id, IPC_RMID, NULL), b = msgctl(msq_id, IPC_RMID, NULL),
              c = msgctl(msq_0604_id, IPC_RMID, NULL), d = semctl(sem_id, 0, IPC_RMID, NULL);
    return a == 0 && b == 0 && c == 0 && d == 0 ? 0 : -2;
}

// ---- Tracing and signals.

static long f_kill_other(void) { return ok_or_errno(kill(other_pid, 0)); }
static long f_attach_other(void) { return ok_or_errno(ptrace(PT_ATTACH, other_pid, NULL, 0)); }
// Attaching to a process of one's own, stopping it, and letting it go.
static long attach_detach(int pid) {
    if (ptrace(PT_ATTACH, pid, NULL, 0) != 0) return -1;
    int status = 0;
    if (__wait450(pid, &status, 0, NULL) != pid || !WSTOPPED_WITH(status, SIGSTOP)) return -2;
    return ok_or_errno(ptrace(PT_DETACH, pid, (void*)1, 0));
}
static long f_attach_own_child(void) {
    const int pid = fork();
    if (pid == 0) wait_for_ever();
    if (pid < 0) return -2;
    const long r = attach_detach(pid);
    const int saved = errno;
    (void)kill(pid, SIGKILL);
    int status;
    (void)__wait450(pid, &status, 0, NULL);
    errno = saved;
    return r;
}

static long r_other_made(void) { return make_other(); }
static long r_user_kill_other(void) { return as_user(f_kill_other); }
static long r_root_kill_other(void) { return f_kill_other(); }
static long r_user_attach_other(void) { return as_user(f_attach_other); }
// The child of a process that changed its ids is set-id too: its user
// may not trace it.
static long r_setid_user_attach_own_child(void) { return as_user(f_attach_own_child); }
static long r_root_attach_other(void) { return attach_detach(other_pid); }

// ---- The process information nodes: another user's environment.

static long f_proc_args(int what) {
    const int name[4] = {1, 48, other_pid, what};
    static char buf[1024];
    size_t len = sizeof buf;
    return ok_or_errno(__sysctl(name, 4, buf, &len, NULL, 0));
}
static long f_other_env(void) { return f_proc_args(3); }
static long f_other_argv(void) { return f_proc_args(1); }
// kern.proc.pid.PID: 1 when its record is there, 0 when not.
static long f_other_entry(void) {
    const int name[4] = {1, 14, 1, other_pid};
    static char buf[2048];
    size_t len = sizeof buf;
    if (__sysctl(name, 4, buf, &len, NULL, 0) != 0) return -1;
    return len > 0 ? 1 : 0;
}

// The number of security.curtain, which the tree gives it: asked of the
// security node's children.
struct user_sysctlnode {
    uint32_t flags;
    int32_t num;
    char name[32];
    char rest[56];
};
_Static_assert(sizeof(struct user_sysctlnode) == 96, "sysctl node record");
static int curtain_number(void) {
    static struct user_sysctlnode kids[32];
    struct user_sysctlnode q;
    memset(&q, 0, sizeof q);
    q.flags = 0x01000000u;  // the node version
    const int name[2] = {13, -2};
    size_t len = sizeof kids;
    if (__sysctl(name, 2, kids, &len, &q, sizeof q) != 0) return -1;
    for (size_t i = 0; i < len / sizeof kids[0]; i++) {
        const char* a = kids[i].name;
        const char* b = "curtain";
        while (*a != '\0' && *a == *b) a++, b++;
        if (*a == *b) return kids[i].num;
    }
    return -1;
}
static long set_curtain(int on) {
    const int num = curtain_number();
    if (num < 0) return -2;
    const int name[2] = {13, num};
    return ok_or_errno(__sysctl(name, 2, NULL, NULL, &on, sizeof on));
}
static long f_curtain_up(void) { return set_curtain(1); }
static long r_user_curtain_up(void) { return as_user(f_curtain_up); }
static long r_root_curtain_up(void) { return f_curtain_up(); }
static long r_root_curtain_down(void) { return set_curtain(0); }
static long r_root_other_entry(void) { return f_other_entry(); }
static long r_user_other_env(void) { return as_user(f_other_env); }
static long r_root_other_env(void) { return f_other_env(); }
static long r_user_other_argv(void) { return as_user(f_other_argv); }
static long r_user_other_entry(void) { return as_user(f_other_entry); }
static long r_other_ended(void) {
    if (kill(other_pid, SIGKILL) != 0) return -1;
    int status = 0;
    return __wait450(other_pid, &status, 0, NULL) == other_pid && (status & 0x7f) == SIGKILL ? 0 : -2;
}

// ---- The securelevel and the memory devices.

static long set_securelevel(int level) {
    const int name[2] = {1, 9};
    return ok_or_errno(__sysctl(name, 2, NULL, NULL, &level, sizeof level));
}
static long f_raise_to_1(void) { return set_securelevel(1); }
static long f_mem_read(void) { return open_close("/dev/mem", O_RDONLY); }
static long f_mem_rw(void) { return open_close("/dev/mem", O_RDWR); }
static long f_kmem_write(void) { return open_close("/dev/kmem", O_WRONLY); }
static long r_user_raise_securelevel(void) { return as_user(f_raise_to_1); }
static long r_user_mem_read(void) { return as_user(f_mem_read); }
static long r_root_mem_rw_level_minus_1(void) { return f_mem_rw(); }
static long r_root_raises_to_1(void) { return f_raise_to_1(); }
static long r_root_mem_rw_level_1(void) { return f_mem_rw(); }
static long r_root_kmem_write_level_1(void) { return f_kmem_write(); }
static long r_root_mem_read_level_1(void) { return f_mem_read(); }
static long r_user_mem_read_level_1(void) { return as_user(f_mem_read); }
static long r_root_lowers_to_0(void) { return set_securelevel(0); }

// ---- The ordinary launch: root's objects met directly as user 1000.

static long r_setuid_root(void) { return ok_or_errno(setuid(0)); }
static long r_create_in_root_dir(void) { return open_close("/xuser-made-by-a-user", O_CREAT | O_WRONLY); }
static long r_kill_pid_1(void) { return ok_or_errno(kill(1, 0)); }
static long r_root_kill_pid_1(void) { return ok_or_errno(kill(1, 0)); }
static long r_user_write_securelevel(void) { return set_securelevel(1); }
#endif

static const struct row rows[] = {
    // As user 1000, launched so.
    ROW_BOARD("setuid(0) as a user", r_setuid_root, -1, EPERM),
    ROW_BOARD("/dev/mem (root's, 0600) read as a user", f_mem_read, -1, EACCES),
    ROW_BOARD("/dev/kmem written as a user", f_kmem_write, -1, EACCES),
    ROW_BOARD("a file made in root's 0755 / as a user", r_create_in_root_dir, -1, EACCES),
    ROW_BOARD("kill(1, 0) of root's init as a user", r_kill_pid_1, -1, EPERM),
    ROW_BOARD("kern.securelevel written as a user", r_user_write_securelevel, -1, EPERM),
    ROW_BOARD("PT_ATTACH to a child of one's own as a user", f_attach_own_child, 0, 0),

    // File modes: root's files, a closed directory, a sticky one.
    ROW_PRIV("root makes the files", r_files_made, 0, 0),
    ROW_PRIV("root600 read as user 1000", r_user_read_root600, -1, EACCES),
    ROW_PRIV("root600 read as root", r_root_read_root600, 0, 0),
    ROW_PRIV("root644 written as user 1000", r_user_write_root644, -1, EACCES),
    ROW_PRIV("root644 read as user 1000", r_user_read_root644, 0, 0),
    ROW_PRIV("root644 written as root", r_root_write_root644, 0, 0),
    ROW_PRIV("chmod of root600 as user 1000", r_user_chmod_root600, -1, EPERM),
    ROW_PRIV("chmod of root600 as root", r_root_chmod_root600, 0, 0),
    ROW_PRIV("chown of root600 as user 1000", r_user_chown_root600, -1, EPERM),
    ROW_PRIV("a user's own file given to user 1001", r_user_give_own_away, -1, EPERM),
    ROW_PRIV("stat inside root's 0700 directory as user 1000", r_user_stat_closed, -1, EACCES),
    ROW_PRIV("stat inside root's 0700 directory as root", r_root_stat_closed, 0, 0),
    ROW_PRIV("unlink of user 1001's file in a sticky directory as user 1000", r_user_unlink_sticky_other, -1, EPERM),
    ROW_PRIV("unlink of user 1001's file in a sticky directory as root", r_root_unlink_sticky_other, 0, 0),
    ROW_PRIV("exec of a file without execute bits as root", r_root_exec_noexec, -1, EACCES),
    ROW_PRIV("chown of root600 to user 1001 as root", r_root_chown_root600, 0, 0),

    // System V objects of root's, 0600 unless named.
    ROW_PRIV("root makes a segment, two queues and a semaphore", r_ipc_made, 0, 0),
    ROW_PRIV("shmat as user 1000", r_user_shmat, -1, EACCES),
    ROW_PRIV("shmat as root", r_root_shmat, 0, 0),
    ROW_PRIV("shmctl IPC_STAT as user 1000", r_user_shm_stat, -1, EACCES),
    ROW_PRIV("shmctl IPC_STAT as root", r_root_shm_stat, 0, 0),
    ROW_PRIV("shmctl IPC_RMID as user 1000", r_user_shm_rmid, -1, EPERM),
    ROW_PRIV("msgsnd as user 1000", r_user_msgsnd_0600, -1, EACCES),
    ROW_PRIV("msgsnd as root", r_root_msgsnd_0600, 0, 0),
    ROW_PRIV("msgsnd to a 0604 queue as user 1000", r_user_msgsnd_0604, -1, EACCES),
    ROW_PRIV("msgctl IPC_STAT of a 0604 queue as user 1000", r_user_msg_stat_0604, 0, 0),
    ROW_PRIV("semop as user 1000", r_user_semop, -1, EACCES),
    ROW_PRIV("semop as root", r_root_semop, 0, 0),
    ROW_PRIV("semctl IPC_SET as user 1000", r_user_sem_set_mode, -1, EPERM),
    ROW_PRIV("semctl IPC_SET as root", r_root_sem_set_mode, 0, 0),
    ROW_PRIV("root changes and removes user 1000's queue", r_root_sets_user_queue, 0, 0),
    ROW_PRIV("root removes its objects", r_ipc_removed, 0, 0),

    // A process of user 1001's.
    ROW_PRIV("a process of user 1001's", r_other_made, 0, 0),
    ROW_PRIV("kill(0) of it as user 1000", r_user_kill_other, -1, EPERM),
    ROW_PRIV("kill(0) of it as root", r_root_kill_other, 0, 0),
    ROW_PRIV("kill(1, 0) of init as root", r_root_kill_pid_1, 0, 0),
    ROW_PRIV("PT_ATTACH to it as user 1000", r_user_attach_other, -1, EPERM),
    ROW_PRIV("PT_ATTACH to a child of one's own after setuid(1000)", r_setid_user_attach_own_child, -1, EPERM),
    ROW_PRIV("PT_ATTACH to it as root, then PT_DETACH", r_root_attach_other, 0, 0),
    ROW_PRIV("kern.proc_args env of it as user 1000", r_user_other_env, -1, EPERM),
    ROW_PRIV("kern.proc_args env of it as root", r_root_other_env, 0, 0),
    ROW_PRIV("kern.proc_args argv of it as user 1000", r_user_other_argv, 0, 0),
    ROW_PRIV("kern.proc.pid of it as user 1000", r_user_other_entry, 1, 0),
    ROW_PRIV("security.curtain raised as user 1000", r_user_curtain_up, -1, EPERM),
    ROW_PRIV("security.curtain raised by root", r_root_curtain_up, 0, 0),
    ROW_PRIV("kern.proc.pid of it as user 1000 behind the curtain", r_user_other_entry, 0, 0),
    ROW_PRIV("kern.proc.pid of it as root behind the curtain", r_root_other_entry, 1, 0),
    ROW_PRIV("kern.proc_args argv of it as user 1000 behind the curtain", r_user_other_argv, -1, EPERM),
    ROW_PRIV("security.curtain lowered by root", r_root_curtain_down, 0, 0),
    ROW_PRIV("kern.proc.pid of it as user 1000 again", r_user_other_entry, 1, 0),
    ROW_PRIV("it ends with SIGKILL", r_other_ended, 0, 0),

    // The securelevel, last: it only goes up.
    ROW_PRIV("kern.securelevel raised as user 1000", r_user_raise_securelevel, -1, EPERM),
    ROW_PRIV("/dev/mem read as user 1000", r_user_mem_read, -1, EACCES),
    ROW_PRIV("/dev/mem read-write as root at level -1", r_root_mem_rw_level_minus_1, 0, 0),
    ROW_PRIV("kern.securelevel raised to 1 by root", r_root_raises_to_1, 0, 0),
    ROW_PRIV("/dev/mem read-write as root at level 1", r_root_mem_rw_level_1, -1, EPERM),
    ROW_PRIV("/dev/kmem written as root at level 1", r_root_kmem_write_level_1, -1, EPERM),
    ROW_PRIV("/dev/mem read as root at level 1", r_root_mem_read_level_1, 0, 0),
    ROW_PRIV("/dev/mem read as user 1000 at level 1", r_user_mem_read_level_1, -1, EACCES),
    ROW_PRIV("kern.securelevel lowered to 0 by root (not init)", r_root_lowers_to_0, -1, EPERM),
};

ROWS_MAIN(rows)
