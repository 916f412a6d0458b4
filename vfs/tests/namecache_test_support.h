// The lookup services for tests.  The name cache: set up once per program (its tables, lock and
// "cachegc" thread), and the current CPU's statistics block, which a reset
// CPU record loses.
#pragma once

#include <machine/cpu.h>

#include "sys/filedesc.h"
#include "sys/lwp.h"
#include "sys/mount.h"
#include "sys/proc.h"
#include "sys/namei.h"
#include "sys/pool.h"
#include "sys/spl.h"
#include "sys/vnode.h"
#include "sys/vnode_if.h"

namespace vfs_test {

inline void namecache_up() {
    static bool done;
    if (!done) {
        done = true;
        nchinit();
    }
    if (curcpu()->ci_data.cpu_nch == nullptr) cache_cpu_init(curcpu());
}

// The path-name buffers, when start-up has not made them (vfsinit would
// start the whole vnode layer).
inline void pathbufs_up() {
    if (pnbuf_cache == nullptr)
        pnbuf_cache = pool_cache_init(PNBUF_SIZE, 0, 0, 0, "pnbufpl", nullptr, SPL_NONE, nullptr, nullptr, nullptr);
}

// What a lookup needs besides the vnode layer: path buffers, the name
// cache, and directories for the test thread's process (process 0's
// record when it has none).
inline void lookup_up() {
    pathbufs_up();
    namecache_up();
    struct proc* p = curlwp->l_proc;
    if (p != nullptr && p->p_cwdi == nullptr) p->p_cwdi = &cwdi0;
}

// The vnode layer and the lookup services on the board, once per image
// whichever suite comes first (its threads cannot be started twice).
inline void board_layer_up() {
    if (vrele_lwp == nullptr) {
        vntblinit();
        vfs_opv_init(vfs_special_vnodeopv_descs);
    }
    lookup_up();
}

}  // namespace vfs_test
