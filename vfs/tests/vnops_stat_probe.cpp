// vn_stat seen as bytes (vfs/tests/vnops_stat_probe.h).

#include "vfs/tests/vnops_stat_probe.h"

#include "lib/libkern/libkern.h"
#include "sys/stat.h"
#include "sys/vnode.h"

namespace vnops_probe {

// Hands the caller's bytes to vn_stat as a struct stat, so rec must hold stat_size() bytes and be
// aligned for one.
size_t stat_size() { return sizeof(struct stat); }

int stat(struct vnode* vp, unsigned char* rec) {
    memset(rec, 0xee, sizeof(struct stat));
    return vn_stat(vp, reinterpret_cast<struct stat*>(rec));
}

}  // namespace vnops_probe
