// vn_stat for host tests, whose files include the host's own <sys/stat.h>
// (through GoogleTest) and so cannot see the kernel's struct stat: the
// record comes back as its bytes.
#pragma once

#include <stddef.h>

struct vnode;

namespace vnops_probe {

size_t stat_size();
// The vnode's record into rec (stat_size() bytes, filled with 0xee first,
// so bytes vn_stat leaves alone show); vn_stat's result.
int stat(struct vnode* vp, unsigned char* rec);

}  // namespace vnops_probe
