// The "#!" loader's refusals, on the host and in the kernel: files it
// does not take as scripts never reach the interpreter's lookup and
// leave the package as it was.  Scripts it takes are run on the board
// (kern/tests/exec_subr_board_test.cpp).

// The signal records first: on the host they meet the C library's.
#include "sys/signalvar.h"

#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/exec.h"
#include "sys/exec_script.h"
#include "sys/ktest.h"
#include "sys/lwp.h"
#include "sys/module.h"

namespace {

constexpr size_t kHeader = EXEC_SCRIPT_HDR_SIZE + 16;
char header[kHeader];

// The file's start: line, then filler without a newline.
void fill(const char* line) {
    libkern::memset(header, 'x', sizeof header);
    libkern::memcpy(header, line, libkern::strlen(line));
}

}  // namespace

// Not a script: too short, no "#!", nothing after the blanks, no newline
// within the first 1028 bytes; and a script met while looking up a
// script's interpreter.  Each is ENOEXEC with the vnode, the flags and the
// package's arguments left alone.
KTEST(exec_script, files_not_taken) {
    struct tcase {
        const char* name;
        const char* line;
        size_t newline_at;  // where a newline is put; 0: none
        u_int valid;
        int flags;
    };
    const tcase cases[] = {
        {"one byte", "#", 0, 1, 0},
        {"no magic", "!#/bin/sh\n", 0, 10, 0},
        {"magic in other case", "# !/bin/sh\n", 0, 11, 0},
        {"nothing read", "#!/bin/sh\n", 0, 0, 0},
        {"blanks only", "#! \t  \n", 0, 7, 0},
        {"magic and newline", "#!\n", 0, 3, 0},
        {"no newline in the bytes read", "#!/bin/sh -x", 0, 12, 0},
        {"newline just past 1028 bytes", "#!/bin/sh", EXEC_SCRIPT_HDR_SIZE, EXEC_SCRIPT_HDR_SIZE + 16, 0},
        {"the interpreter of a script", "#!/bin/sh\n", 0, 10, EXEC_INDIRECT},
    };
    struct vnode* const marker = reinterpret_cast<struct vnode*>(uintptr_t{0x5000});
    for (const tcase& c : cases) {
        fill(c.line);
        if (c.newline_at != 0) header[c.newline_at] = '\n';
        struct exec_package pack{};
        pack.header = header;
        pack.header_len = kHeader;
        pack.header_valid = c.valid;
        pack.vnode = marker;
        pack.flags = c.flags;
        KT_EXPECT_EQ(exec_script_makecmds(curlwp, &pack), ENOEXEC);
        KT_EXPECT_TRUE(pack.vnode == marker);
        KT_EXPECT_EQ(pack.flags, c.flags);
        KT_EXPECT_EQ(pack.header_valid, c.valid);
        KT_EXPECT_EQ(pack.fake_args_size, 0);
        KT_EXPECT_TRUE(pack.fake_args == nullptr);
        KT_EXPECT_EQ(pack.vmcmds.cmd_used, 0u);
    }
}

// The module never unloads itself: the auto-unload query is refused;
// commands other than initialise and finalise are unknown.
KTEST(exec_script, module_commands) {
    KT_EXPECT_EQ(exec_script_modcmd(MODULE_CMD_AUTOUNLOAD, nullptr), EBUSY);
    KT_EXPECT_EQ(exec_script_modcmd(MODULE_CMD_STAT, nullptr), ENOTTY);
    KT_EXPECT_EQ(exec_script_modcmd(static_cast<modcmd_t>(99), nullptr), ENOTTY);
}
