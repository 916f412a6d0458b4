// An NFS mount of a scripted server (nfs/tests/nfs_host_env.h) for the
// client's host tests, made the way the mount call makes it: the 72-byte
// argument record through nfs_mount, on a fresh struct mount.
//
//   nfs_host::Env env;
//   nfs_host::Server srv;
//   nfs_host::Mount m(srv, {.version = 3, .sotype = SOCK_STREAM});
//   ASSERT_EQ(m.error, 0);
//   ... m.mp, m.nmp(), m.root, m.root_node() ...
//
// The vnode layer and the "nfs" type are set up on first use; the
// destructor unmounts (forcibly) what is still mounted.  A version 2
// mount pads the server's root handle to the 32 bytes of that version.
#pragma once

#include <stdint.h>

#include <functional>
#include <vector>

#include "nfs/nfsmount.h"
#include "nfs/tests/nfs_host_env.h"
#include "sys/socket.h"

struct mount;
struct vnode;
struct nfs_node;

namespace nfs_host {

struct MountOptions {
    int version = 3;
    int sotype = SOCK_DGRAM;
    int flags = 0;  // NFSMNT_* beside the version bit
    int wsize = 0, rsize = 0, readdirsize = 0;
    int timeo = 0, retrans = 0, maxgrouplist = 0, readahead = 0, deadthresh = 0;
};

// The pages, the vnode layer, the buffer cache and the "nfs" type with
// its vfs.nfs nodes, as start-up leaves them.
void vfs_up();
// No I/O threads, and none ever asked for (the next mount starts the
// default number), as at boot: host threads end with their test, so the
// threads a test's mount started must go with it.  The last Mount's end
// does this.
void iothreads_reset();

class Mount {
public:
    Mount(Server& srv, const MountOptions& o = {});
    // Mounts with the record of the options as edit leaves it (and the
    // record length the mount call is given).
    Mount(Server& srv, const MountOptions& o, const std::function<void(struct nfs_args&, size_t&)>& edit);
    ~Mount();
    Mount(const Mount&) = delete;
    Mount& operator=(const Mount&) = delete;

    // The record MountOptions give for srv (pointers into this Mount).
    struct nfs_args args(const MountOptions& o);
    // The argument query's answer; the server's address is copied to
    // addr_out when non-null.
    int getargs(struct nfs_args* out, void* addr_out = nullptr);
    // An update with the record.
    int update(struct nfs_args a);
    int unmount(int flags = 0);

    struct nfs_mount_state* nmp() const;
    struct nfs_node* root_node() const;

    int error = -1;                // the mount's result
    struct mount* mp = nullptr;    // null once unmounted
    struct vnode* root = nullptr;  // the mount's root, unlocked (the mount's reference)
    std::vector<uint8_t> addr;     // the server's socket address
    std::vector<uint8_t> fh;       // the root handle passed
    char path[16] = "/mnt";
    char host[32] = "server:/export";

private:
    void mount(struct nfs_args a, size_t len);
    Server& srv_;
};

}  // namespace nfs_host
