// What the host tests of the client's calls share: a mounted scripted
// server, nodes of its files with attributes as the server reported them,
// kernel uios over test buffers, and readers of the calls' arguments.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "nfs/nfsmount.h"
#include "nfs/nfsnode.h"
#include "nfs/tests/nfs_host_env.h"
#include "nfs/tests/nfs_host_mount.h"
#include "sys/uio.h"
#include "sys/vnode.h"

namespace nfs_calls_test {

// A file handle of n bytes, all of them b.
std::vector<uint8_t> fh_of(uint8_t b, size_t n = 32);

// n bytes of a pattern that starts at seed.
std::vector<uint8_t> pattern(size_t n, uint8_t seed);

// The node of handle fh on the mount with attributes a loaded as a reply
// of the mount's version would carry them; the vnode comes back locked
// and referenced.
struct vnode* node_of(nfs_host::Mount& m, const std::vector<uint8_t>& fh, const nfs_host::Attr& a);

// A kernel uio over buf for n bytes at offset off.
struct kuio {
    struct iovec iov;
    struct uio uio;
    kuio(void* buf, size_t n, off_t off, enum uio_rw rw);
};

// The arguments of a version 3 call on a file: its handle, then the rest.
struct args3 {
    std::vector<uint8_t> fh;
    nfs_host::Xdr rest;
    explicit args3(nfs_host::Call& c);
};

// Gives the test's thread a credential (root unless told) for as long as it
// lives (the nodes keep the creating thread's credential for later I/O).
struct thread_cred {
    struct kauth_cred* saved;
    explicit thread_cred(uint32_t uid = 0, uint32_t gid = 0);
    ~thread_cred();
};

// A v3 directory with the default attributes of the scripted server.
nfs_host::Attr dir_attr(uint64_t fileid = 2);
nfs_host::Attr file_attr(uint64_t fileid, uint64_t size = 0);

}  // namespace nfs_calls_test
