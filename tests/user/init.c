// The init program of `make boot`: says it runs, reports the root file
// system, runs two programs of the older ARM convention (an ELF and an
// a.out image), and halts the machine (which syncs it).  With inet= or inet6=
// words on the boot line it first gives the interfaces their addresses and
// stays up on the network until a key on the console (tests/user/init_net.c).

#include "fs_user.h"
#include "init_net.h"
#include "spawn_user.h"

// A program of the older ARM convention from the root, its output on the
// console; init says how it ended.
static void run_old_convention(const char* path) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    (void)posix_spawn_file_actions_addopen(&fa, 1, "/dev/console", O_WRONLY, 0);
    char* const argv[] = {(char*)path, "from", "init", NULL};
    char* const envp[] = {"GREETING=hi", NULL};
    int32_t pid = -1;
    const int error = SPAWN(&pid, path, &fa, NULL, argv, envp);
    if (error == ENOENT) return;  // a root without it (the other file systems' boots)
    if (error != 0) {
        printf("init: %s: spawn error %d\n", path, error);
        return;
    }
    int status = 0;
    if (__wait450(pid, &status, 0, NULL) != pid)
        printf("init: %s: wait error %d\n", path, errno);
    else
        printf("init: %s ended with status 0x%x\n", path, (unsigned)status);
}

int main(int argc, char** argv) {
    // The clock as init starts, right after the boot.
    struct timespec now;
    const int now_error = __clock_gettime50(CLOCK_REALTIME, &now);
    const int console = user_console_open();
    if (console < 0) reboot(RB_HALT, NULL);
    user_console_ignore_input();
    printf("init: running from the root file system\n");
    // The vector start-up built: the program's name, and "-s" for a
    // single-user boot.
    printf("init: started as");
    for (int i = 0; i < argc; i++) printf(" %s", argv[i]);
    printf("\n");
    static struct user_statvfs sv;
    if (statvfs1("/", &sv, ST_WAIT) == 0)
        printf("init: / is %s from %s, %s, %u blocks of %u bytes, %u free\n", sv.f_fstypename, sv.f_mntfromname,
               (sv.f_flag & MNT_RDONLY) ? "read-only" : "read-write", (unsigned)sv.f_blocks, (unsigned)sv.f_frsize,
               (unsigned)sv.f_bfree);
    else
        printf("init: statvfs of / failed: error %d\n", errno);
    // The boot time start-up recorded: less than a second before init
    // started.
    static const int boottime_name[2] = {1, 83};  // kern.boottime
    struct timespec boot = {0};
    size_t len = sizeof boot;
    if (__sysctl(boottime_name, 2, &boot, &len, NULL, 0) != 0 || len != sizeof boot)
        printf("init: kern.boottime failed: error %d\n", errno);
    else if (now_error != 0)
        printf("init: clock_gettime failed\n");
    else {
        const int64_t ns = (now.tv_sec - boot.tv_sec) * 1000000000LL + (now.tv_nsec - boot.tv_nsec);
        // Its own start time, kern.proc2's record of pid 1 (680 bytes,
        // the start's seconds at offset 456): the boot time too.
        static const int proc2_name[6] = {1, 47, 1, 1, 680, 1};
        static uint8_t rec[680];
        size_t reclen = sizeof rec;
        uint32_t start = 0;
        if (__sysctl(proc2_name, 6, rec, &reclen, NULL, 0) == 0 && reclen == sizeof rec)
            memcpy(&start, rec + 456, sizeof start);
        if (ns < 0 || ns >= 1000000000LL)
            printf("init: kern.boottime %d s is not the clock's boot time (%d ms apart)\n", (int)boot.tv_sec,
                   (int)(ns / 1000000));
        else if (start != (uint32_t)boot.tv_sec && start != (uint32_t)boot.tv_sec + 1)
            printf("init: started at %u s, not at the boot time %d s\n", (unsigned)start, (int)boot.tv_sec);
        else
            printf("init: kern.boottime is the clock's boot time, and init started then\n");
    }
    run_old_convention("/bin/hello32");
    run_old_convention("/bin/hello32.zmagic");
    int inet4, inet6;
    if (init_net_configure(&inet4, &inet6)) init_net_serve(console, inet4, inet6);
    printf("init: halting\n");
    user_console_drain();
    reboot(RB_HALT, NULL);
    return 0;
}
