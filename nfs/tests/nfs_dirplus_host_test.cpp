// READDIRPLUS feeds the name cache with the entries it loads: names the
// cache can hold in full are entered, longer ones are not, nor under a
// shortened name.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nfs/nfs_vnops.h"
#include "nfs/nfsmount.h"
#include "nfs/nfsnode.h"
#include "nfs/tests/nfs_calls_test_support.h"
#include "nfs/tests/nfs_host_env.h"
#include "nfs/tests/nfs_host_mount.h"
#include "sys/lwp.h"
#include "sys/namei.h"
#include "sys/vnode.h"

namespace {

using nfs_calls_test::dir_attr;
using nfs_calls_test::fh_of;
using nfs_calls_test::file_attr;
using nfs_calls_test::kuio;
using nfs_host::Attr;
using nfs_host::Call;
using nfs_host::Dirent;
using nfs_host::Reply;

// Checks which names from a READDIRPLUS reply reach the name cache. A scripted server answers with
// names of 31, 32 and 200 characters, nfs_readdirplusrpc loads them through the mount's root, and
// cache_lookup_raw then asks for each name, whole and cut to 31 characters.
constexpr uint32_t kReaddirplus = 17;

TEST(NfsDirplus, OnlyNamesTheCacheHoldsWholeAreEntered) {
    nfs_host::Env env;
    nfs_host::Server srv;
    // Set before the mount, since nodes keep the credential of the thread that creates them.
    const nfs_calls_test::thread_cred cred(1000, 100);
    const Attr dattr = dir_attr();
    srv.root_attr = dattr;
    // Each name has its own letter, so a shortened form can't match another entry.
    const std::string n31(31, 'a'), n32(std::string(31, 'b') + "c"), n200(200, 'd');
    const Attr a1 = file_attr(0x71), a2 = file_attr(0x72), a3 = file_attr(0x73);
    const std::vector<Dirent> e = {
        {0x71, n31, 1, &a1, fh_of(0x71)},
        {0x72, n32, 2, &a2, fh_of(0x72)},
        {0x73, n200, 3, &a3, fh_of(0x73)},
    };
    // The handler captures by reference, so dattr, e and the attributes e points to must outlive
    // the call.
    srv.on(3, kReaddirplus, [&](Call&, Reply& r) { r.readdirplus3(&dattr, 1, e, true); });
    nfs_host::Mount m(srv);
    ASSERT_EQ(m.error, 0);
    std::vector<uint8_t> blk(NFS_DIRBLKSIZ, 0);
    kuio k(blk.data(), blk.size(), 0, UIO_READ);
    ASSERT_EQ(nfs_readdirplusrpc(m.root, &k.uio, curlwp->l_cred), 0);

    struct Row {
        std::string name;
        bool cached;
    };
    const Row rows[] = {
        {n31, true},
        {n32, false},
        {n32.substr(0, 31), false},
        {n200, false},
        {n200.substr(0, 31), false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        struct vnode* vp = nullptr;
        const bool hit = cache_lookup_raw(m.root, row.name.c_str(), row.name.size(), 0, nullptr, &vp);
        EXPECT_EQ(hit, row.cached);
        if (hit) {
            ASSERT_NE(vp, nullptr);
            // The id is fixed because only the 31-character row is cached; another cached row
            // would need its own.
            EXPECT_EQ(VTONFS(vp)->n_vattr->va_fileid, 0x71u);
            // A hit returns a referenced vnode, which is released here.
            vrele(vp);
        }
    }
}

}  // namespace
