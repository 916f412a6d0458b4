// A rename over a file still open here: the target keeps its data under a
// hidden name at the server (a link to it, or a rename where the server
// has no links) and that name goes only at the last close.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nfs/nfs_vnops.h"
#include "nfs/nfsmount.h"
#include "nfs/nfsnode.h"
#include "nfs/nfsproto.h"
#include "nfs/tests/nfs_calls_test_support.h"
#include "nfs/tests/nfs_host_env.h"
#include "nfs/tests/nfs_host_mount.h"
#include "sys/lwp.h"
#include "sys/namei.h"
#include "sys/vnode.h"
#include "sys/vnode_if.h"
#include "tests/host/host_threads.h"

namespace {

using nfs_calls_test::args3;
using nfs_calls_test::dir_attr;
using nfs_calls_test::fh_of;
using nfs_calls_test::file_attr;
using nfs_calls_test::node_of;
using nfs_host::Attr;
using nfs_host::Call;
using nfs_host::Reply;

// Version 3 procedure numbers, under which the server's handlers are registered.
constexpr uint32_t kGetattr = 1, kLookup = 3, kRemove = 12, kRename = 14, kLink = 15;
// The version 3 status for an operation the server does not support; LINK answers with it in the
// second row.
constexpr uint32_t kNotsupp = 10004;

// The result borrows the characters of name, so the string must outlive it. A literal passed here
// would make a temporary string that is gone before VOP_RENAME reads the name.
struct componentname last_of(const std::string& name, uint32_t op) {
    struct componentname c = {};
    c.op = op;
    c.flags = NL_LAST;
    c.cred = curlwp->l_cred;
    c.name = name.c_str();
    c.namelen = name.size();
    return c;
}

TEST(NfsRename, OpenTargetKeepsAHiddenNameUntilItsLastClose) {
    nfs_host::Env env;
    nfs_host::Server srv;
    const nfs_calls_test::thread_cred cred(1000, 100);
    Attr dattr = dir_attr();
    srv.root_attr = dattr;
    srv.root_fh = fh_of(0x52);
    // The handlers are installed once and hold these variables by reference, so a row changes the
    // server's behaviour by assigning to them.
    bool links = true;             // the server makes hard links
    Attr from_attr, to_attr;       // the row's two files
    std::string hidden;            // the name the target was hidden under
    std::vector<std::string> log;  // what the server was asked to do
    srv.on(3, kLookup, [&](Call& c, Reply& r) {
        args3 a(c);
        // Until the target is hidden, every name gets NOENT, so a hidden name looked up beforehand
        // is seen to be free.
        if (hidden.empty() || a.rest.str() != hidden) {
            r.status = NFSERR_NOENT;
            r.post_op_attr(&dattr);
            return;
        }
        r.fh3(fh_of(static_cast<uint8_t>(to_attr.fileid))).post_op_attr(&to_attr).post_op_attr(&dattr);
    });
    srv.on(3, kLink, [&](Call& c, Reply& r) {
        args3 a(c);
        // The directory's handle lies between the linked file's handle and the new name, and has
        // to be read past to reach the name.
        a.rest.opaque();
        const std::string name = a.rest.str();
        // A refused link leaves both hidden and the log alone, so the second row's log starts with
        // the rename.
        if (!links) {
            r.status = kNotsupp;
        } else {
            hidden = name;
            log.push_back("link " + name);
        }
        r.post_op_attr(&to_attr).wcc(&dattr, &dattr);
    });
    srv.on(3, kRename, [&](Call& c, Reply& r) {
        args3 a(c);
        const std::string from = a.rest.str();
        a.rest.opaque();
        const std::string to = a.rest.str();
        // Two renames can arrive: one that moves "to" out of the way and the one asked for, "from"
        // to "to". Just the first gives a hidden name.
        if (from == "to") hidden = to;
        log.push_back("rename " + from + " " + to);
        r.wcc(&dattr, &dattr).wcc(&dattr, &dattr);
    });
    srv.on(3, kRemove, [&](Call& c, Reply& r) {
        args3 a(c);
        log.push_back("remove " + a.rest.str());
        r.wcc(&dattr, &dattr);
    });
    srv.on(3, kGetattr, [&](Call& c, Reply& r) {
        args3 a(c);
        const Attr* at = a.fh == fh_of(static_cast<uint8_t>(from_attr.fileid)) ? &from_attr
                         : a.fh == fh_of(static_cast<uint8_t>(to_attr.fileid)) ? &to_attr
                                                                               : &dattr;
        r.fattr3(*at);
    });
    nfs_host::Mount m(srv);
    ASSERT_EQ(m.error, 0);

    struct Row {
        const char* what;
        bool links;
        uint8_t from, to;  // file handle tags
    };
    // Each row has its own handles, so the second does not meet the nodes of the first.
    const Row rows[] = {{"hidden by a link", true, 0x60, 0x61}, {"hidden by a rename", false, 0x62, 0x63}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        links = row.links;
        from_attr = file_attr(row.from);
        to_attr = file_attr(row.to);
        hidden.clear();
        log.clear();
        struct vnode* fvp = node_of(m, fh_of(row.from), from_attr);
        struct vnode* tvp = node_of(m, fh_of(row.to), to_attr);  // locked; the open file's reference
        ASSERT_NE(fvp, nullptr);
        ASSERT_NE(tvp, nullptr);
        (void)VOP_UNLOCK(fvp);
        // VOP_RENAME uses up one reference to the target. With two held, one is left afterwards
        // and stands for the open file.
        vref(tvp);  // the rename's reference, beside the open one

        const std::string fname = "from", tname = "to";
        struct componentname fc = last_of(fname, NL_OP_DELETE), tc = last_of(tname, NL_OP_RENAME);
        // The root is both source and target directory and VOP_RENAME releases each, hence two
        // references. It is locked once, as the target directory.
        vref(m.root);
        vref(m.root);
        (void)vn_lock(m.root, LK_EXCLUSIVE | LK_RETRY);
        EXPECT_EQ(VOP_RENAME(m.root, fvp, &fc, m.root, tvp, &tc), 0);
        ASSERT_EQ(hidden.substr(0, 5), ".nfsA");
        // A link leaves "to" in place for the final rename to replace; without links, "to" itself
        // is moved away first.
        const std::vector<std::string> expect_rename =
            row.links ? std::vector<std::string>{"link " + hidden, "rename from to"}
                      : std::vector<std::string>{"rename to " + hidden, "rename from to"};
        EXPECT_EQ(log, expect_rename);

        // The log held two entries up to here, so the removal must come third, after this release.
        vrele(tvp);  // the last close
        nfs_host::Env::run_ticks(100);
        host::run_ready();  // the removal's worker
        ASSERT_EQ(log.size(), 3u);
        EXPECT_EQ(log[2], "remove " + hidden);
    }
}

}  // namespace
