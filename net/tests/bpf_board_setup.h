// What the capture device's board tests start from: start-up's step 26 and
// the device module's start, as on the running system (the test image's
// tests run before either), and the device's node.
#pragma once

#include "net/bpf.h"
#include "net/bpfdesc.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/lwp.h"
#include "sys/module.h"
#include "sys/syscallargs_vfs2.h"
#include "sys/uio.h"

inline void bpf_ready() {
    if (bpf_ops != &bpf_ops_kernel) {
        bpf_setops();
        (void)bpf_modcmd(MODULE_CMD_INIT, nullptr);
    }
}

// Makes the capture device's character node at path (in a scratch
// directory the caller entered).
inline int bpf_make_node(const char* path, int mode) {
    const int major = devsw_name2chr("bpf", nullptr, 0);
    if (major < 0) return ENXIO;
    register_t rv[2];
    return do_sys_mknod(curlwp, path, 0x2000 | mode, devsw_dev(static_cast<uint32_t>(major), 0), rv, UIO_SYSSPACE);
}
