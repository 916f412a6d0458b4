// The names the older-release rows programs call that this runtime's
// stubs spell otherwise (the native headers' names of the old numbers).
// All weak: a runtime that has them wins.

// Stubs by number (the numbers of the native table), for names this
// table's stubs spell otherwise or whose rows this table leaves out.
#define OLDROWS32_STUB(name, number)                                             \
    __asm__("\t.text\n\t.arm\n\t.weak " #name "\n\t.type " #name ", %function\n" \
            "\t.balign 4\n" #name ":\n\tswi " #number "\n\tmovcc pc, lr\n"        \
            "\tb __cerror\n\t.size " #name ", . - " #name "\n");
OLDROWS32_STUB(compat_40_mount, 21)
OLDROWS32_STUB(compat_13_sigaction, 46)
OLDROWS32_STUB(compat_13_sigaltstack, 53)
OLDROWS32_STUB(compat_50_mq_timedsend, 265)
OLDROWS32_STUB(compat_16___sigaction14, 291)
OLDROWS32_STUB(compat_50_____semctl13, 301)
OLDROWS32_STUB(compat_50___ntp_gettime30, 393)
OLDROWS32_STUB(compat_50_aio_suspend, 404)
