// What the node tests' doubles of the other client layers were asked
// (nfs/tests/nfs_node_doubles_host.cpp).
#pragma once

#include <string>
#include <vector>

#include "sys/kauth.h"

struct vnode;

namespace nfs_node_test {

struct invalbuf_call {
    struct vnode* vp;
    int flags;
    kauth_cred_t cred;
    int intrflg;
};
struct invaldircache_call {
    struct vnode* vp;
    int flags;
};
struct doubles_record {
    std::vector<std::string> removes;  // names given to nfs_removeit
    std::vector<struct vnode*> remove_dirs;
    std::vector<invalbuf_call> invalbufs;
    std::vector<invaldircache_call> invaldircaches;
};
extern doubles_record doubles;

}  // namespace nfs_node_test
