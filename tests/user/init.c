// The init program of `make boot`: says it runs, reports the root file
// system, and halts the machine (which syncs it).

#include "fs_user.h"

int main(int argc, char** argv) {
    if (user_console_open() < 0) reboot(RB_HALT, NULL);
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
    printf("init: halting\n");
    user_console_drain();
    reboot(RB_HALT, NULL);
    return 0;
}
