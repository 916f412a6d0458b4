// The calls that make and take away names, against a scripted server:
// CREATE's fall-back from exclusive to weaker modes, replies without a
// handle, the version 2 settable attributes of MKNOD, a long link target,
// lost replies to MKDIR, SYMLINK, REMOVE, RMDIR, RENAME and LINK, and the
// silly rename of files still open.

#include <gtest/gtest.h>

#include <string.h>

#include <functional>
#include <list>
#include <set>
#include <string>
#include <vector>

#include "nfs/nfs_vnops.h"
#include "nfs/nfsmount.h"
#include "nfs/nfsnode.h"
#include "nfs/nfsproto.h"
#include "nfs/tests/nfs_calls_test_support.h"
#include "nfs/tests/nfs_host_env.h"
#include "nfs/tests/nfs_host_mount.h"
#include "sys/errno.h"
#include "sys/lwp.h"
#include "sys/namei.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/vnode.h"
#include "sys/vnode_if.h"

namespace {

using nfs_calls_test::args3;
using nfs_calls_test::dir_attr;
using nfs_calls_test::fh_of;
using nfs_calls_test::file_attr;
using nfs_calls_test::node_of;
using nfs_host::Attr;
using nfs_host::Call;
using nfs_host::Mount;
using nfs_host::Reply;

constexpr uint32_t kSetattr = 2, kLookup = 3, kCreate = 8, kMkdir = 9, kSymlink = 10, kMknod = 11;
constexpr uint32_t kRemove = 12, kRmdir = 13, kRename = 14, kLink = 15;
constexpr uint32_t kV2Create = 9;
constexpr uint32_t kNotsupp = 10004;
// File-type bits of the mode word.
constexpr uint32_t kIfchr = 0020000, kIfblk = 0060000, kIfsock = 0140000;

struct NfsNames : ::testing::Test {
    nfs_host::Env env;
    nfs_host::Server srv;
    nfs_calls_test::thread_cred cred;  // after the environment: kauth is up
    Attr dattr = dir_attr();

    NfsNames() {
        srv.root_attr = dattr;
        srv.root_fh = fh_of(0x52);  // a handle version 2 can carry
    }

    // A component of the last step of a lookup for op.
    struct componentname cn(const std::string& name, uint32_t op, uint32_t flags = NL_LAST | NL_MAKE_ENTRY) {
        names_.push_back(name);
        struct componentname c = {};
        c.op = op;
        c.flags = flags;
        c.cred = curlwp->l_cred;
        c.name = names_.back().c_str();
        c.namelen = names_.back().size();
        return c;
    }

    // LOOKUP answers: the handle and attributes of a name, or NOENT.
    std::function<const Attr*(const std::string&)> lookup_attr = [](const std::string&) { return nullptr; };
    void serve_lookups() {
        srv.on(3, kLookup, [this](Call& c, Reply& r) {
            args3 a(c);
            const std::string name = a.rest.str();
            const Attr* at = lookup_attr(name);
            if (at == nullptr) {
                r.status = NFSERR_NOENT;
                r.post_op_attr(&dattr);
                return;
            }
            r.fh3(fh_of(static_cast<uint8_t>(at->fileid))).post_op_attr(at).post_op_attr(&dattr);
        });
    }

private:
    std::list<std::string> names_;
};

// ---- CREATE

// An exclusive create falls back to guarded, then unchecked, on each
// not-supported answer; only a create the server did exclusively needs
// its times set afterwards, the weaker modes carry the attributes.
TEST_F(NfsNames, CreateFallsBackFromExclusive) {
    struct row {
        const char* what;
        std::set<uint32_t> refused;  // modes answered not-supported
        bool with_handle;
        int expect;
        std::vector<uint32_t> modes;
        int setattrs, lookups;
    } rows[] = {
        {"exclusive done at once", {}, true, 0, {2}, 1, 0},
        {"exclusive and guarded refused", {2, 1}, true, 0, {2, 1, 0}, 0, 0},
        {"every mode refused", {2, 1, 0}, true, ENOTSUP, {2, 1, 0}, 0, 0},
        {"no handle in the reply", {}, false, 0, {2}, 1, 1},
    };
    for (const row& w : rows) {
        SCOPED_TRACE(w.what);
        const Attr fattr = file_attr(0x31);
        std::vector<uint32_t> modes;
        std::vector<uint32_t> setattr_times;
        srv.on(3, kCreate, [&](Call& c, Reply& r) {
            args3 a(c);
            EXPECT_EQ(a.rest.str(), "new");
            const uint32_t mode = a.rest.u32();
            modes.push_back(mode);
            if (w.refused.count(mode)) {
                r.status = kNotsupp;
                r.wcc(&dattr, &dattr);
                return;
            }
            const std::vector<uint8_t> fh = fh_of(0x31);
            if (w.with_handle) r.post_op_fh3(&fh).post_op_attr(&fattr);
            else r.post_op_fh3(nullptr).post_op_attr(nullptr);
            r.wcc(&dattr, &dattr);
        });
        srv.on(3, kSetattr, [&](Call& c, Reply& r) {
            args3 a(c);
            for (int i = 0; i < 3; i++)  // mode, uid, gid
                if (a.rest.u32()) a.rest.u32();
            if (a.rest.u32()) a.rest.u64();  // size
            for (int i = 0; i < 2; i++) {
                const uint32_t how = a.rest.u32();
                setattr_times.push_back(how);
                if (how == NFSV3SATTRTIME_TOCLIENT) a.rest.u64();
            }
            r.wcc(&fattr, &fattr);
        });
        lookup_attr = [&](const std::string& n) { return n == "new" ? &fattr : nullptr; };
        serve_lookups();
        Mount m(srv);
        ASSERT_EQ(m.error, 0);
        struct componentname c = cn("new", NL_OP_CREATE);
        struct vattr va;
        vattr_null(&va);
        va.va_type = VREG;
        va.va_mode = 0640;
        va.va_vaflags = VA_EXCLUSIVE;
        struct vnode* vp = nullptr;
        (void)vn_lock(m.root, LK_EXCLUSIVE | LK_RETRY);
        const int lookups = srv.count(kLookup);
        const int setattrs = srv.count(kSetattr);
        EXPECT_EQ(VOP_CREATE(m.root, &vp, &c, &va), w.expect);
        (void)VOP_UNLOCK(m.root);
        EXPECT_EQ(modes, w.modes);
        EXPECT_EQ(srv.count(kSetattr) - setattrs, w.setattrs);
        EXPECT_EQ(srv.count(kLookup) - lookups, w.lookups);
        if (w.setattrs > 0) {
            ASSERT_EQ(setattr_times.size(), 2u);
            EXPECT_NE(setattr_times[0], static_cast<uint32_t>(NFSV3SATTRTIME_DONTCHANGE)) << "access time set";
            EXPECT_NE(setattr_times[1], static_cast<uint32_t>(NFSV3SATTRTIME_DONTCHANGE)) << "modification time set";
        }
        if (w.expect == 0) {
            ASSERT_NE(vp, nullptr);
            EXPECT_EQ(vp->v_type, VREG);
            EXPECT_EQ(VTONFS(vp)->n_fhsize, 32);
            vrele(vp);
        } else {
            EXPECT_EQ(vp, nullptr);
        }
    }
}

// Version 2 has no MKNOD: the CREATE carries the type in the mode and the
// device number (or all ones) as the size.
TEST_F(NfsNames, V2MknodSendsTheTypeInTheMode) {
    struct row {
        enum vtype type;
        uint64_t rdev;
        uint32_t mode_word, size_word;
    } rows[] = {
        {VFIFO, 0, kIfchr | 0600, 0xffffffffu},
        {VCHR, 0x0305, kIfchr | 0600, 0x0305},
        {VBLK, 0x0701, kIfblk | 0600, 0x0701},
        {VSOCK, 0, kIfsock | 0600, 0xffffffffu},
    };
    for (const row& w : rows) {
        SCOPED_TRACE(w.type);
        uint32_t mode = 0, uid = 0, size = 0;
        Attr made = file_attr(0x32);
        made.type = w.type == VBLK ? 3 : 4;
        srv.on(2, kV2Create, [&](Call& c, Reply& r) {
            c.args.fixed(32);
            EXPECT_EQ(c.args.str(), "dev");
            mode = c.args.u32();
            uid = c.args.u32();
            c.args.u32();
            size = c.args.u32();
            r.fh2(fh_of(0x32)).fattr2(made);
        });
        Mount m(srv, {.version = 2});
        ASSERT_EQ(m.error, 0);
        struct componentname c = cn("dev", NL_OP_CREATE);
        struct vattr va;
        vattr_null(&va);
        va.va_type = w.type;
        va.va_mode = 0600;
        va.va_rdev = w.rdev;
        struct vnode* vp = nullptr;
        (void)vn_lock(m.root, LK_EXCLUSIVE | LK_RETRY);
        EXPECT_EQ(VOP_MKNOD(m.root, &vp, &c, &va), 0);
        (void)VOP_UNLOCK(m.root);
        EXPECT_EQ(mode, w.mode_word);
        EXPECT_EQ(uid, 0xffffffffu);
        EXPECT_EQ(size, w.size_word);
        if (vp != nullptr) vrele(vp);
    }
}

// A link target over 1024 bytes is refused before anything is sent, and
// the directory is still treated as changed.
TEST_F(NfsNames, LongLinkTargetSendsNothing) {
    Mount m(srv);
    ASSERT_EQ(m.error, 0);
    for (size_t len : {1025u, 4000u}) {
        std::string target(len, 't');
        struct componentname c = cn("l", NL_OP_CREATE);
        struct vattr va;
        vattr_null(&va);
        va.va_type = VLNK;
        va.va_mode = 0777;
        struct vnode* vp = nullptr;
        const size_t calls = srv.calls.size();
        (void)vn_lock(m.root, LK_EXCLUSIVE | LK_RETRY);
        EXPECT_EQ(VOP_SYMLINK(m.root, &vp, &c, &va, target.data()), ENAMETOOLONG);
        EXPECT_NE(m.root_node()->n_flag & NN_MODIFIED, 0);
        (void)VOP_UNLOCK(m.root);
        EXPECT_EQ(srv.calls.size(), calls);
        EXPECT_EQ(vp, nullptr);
    }
}

// A MKDIR or SYMLINK whose first reply is lost is answered EEXIST when
// resent; what now stands under the name decides.
TEST_F(NfsNames, LostReplyToAMakingCall) {
    struct row {
        const char* what;
        uint32_t proc;
        bool drop_first;
        uint32_t found_type;  // what LOOKUP finds: 0 nothing
        int expect;
        enum vtype vtype;
    } rows[] = {
        {"mkdir resent, a directory is there", kMkdir, true, 2, 0, VDIR},
        {"mkdir resent, a file is there", kMkdir, true, 1, EEXIST, VNON},
        {"mkdir not resent", kMkdir, false, 2, EEXIST, VNON},
        {"symlink resent", kSymlink, true, 5, 0, VLNK},
        {"symlink not resent", kSymlink, false, 5, EEXIST, VNON},
    };
    // One mount for every row: time passes while calls are resent.
    Mount m(srv);
    ASSERT_EQ(m.error, 0);
    uint8_t id = 0x60;
    for (const row& w : rows) {
        SCOPED_TRACE(w.what);
        const std::string name = "x" + std::to_string(id);
        Attr found = file_attr(id);
        found.type = w.found_type;
        id++;
        int made = 0;
        srv.on(3, w.proc, [&](Call&, Reply& r) {
            // The first transmission does the work; its reply is lost.
            if (made++ == 0 && w.drop_first) {
                r.drop = true;
                return;
            }
            r.status = NFSERR_EXIST;
            r.wcc(&dattr, &dattr);
        });
        lookup_attr = [&](const std::string& n) { return n == name ? &found : nullptr; };
        serve_lookups();
        struct componentname c = cn(name, NL_OP_CREATE);
        struct vattr va;
        vattr_null(&va);
        va.va_mode = 0755;
        struct vnode* vp = nullptr;
        char target[] = "somewhere";
        (void)vn_lock(m.root, LK_EXCLUSIVE | LK_RETRY);
        va.va_type = w.proc == kMkdir ? VDIR : VLNK;
        const int error = w.proc == kMkdir ? VOP_MKDIR(m.root, &vp, &c, &va) : VOP_SYMLINK(m.root, &vp, &c, &va, target);
        (void)VOP_UNLOCK(m.root);
        EXPECT_EQ(error, w.expect);
        EXPECT_EQ(made, w.drop_first ? 2 : 1);
        if (w.expect == 0) {
            ASSERT_NE(vp, nullptr);
            EXPECT_EQ(vp->v_type, w.vtype);
            vrele(vp);
        } else {
            EXPECT_EQ(vp, nullptr);
        }
    }
}

// ---- Removal, rename, links

// A call resent after a lost reply finds the name already gone (or the
// link already made): that is its own success.  Without a resend the same
// answer is the error it says.
TEST_F(NfsNames, LostReplyToARemovingCall) {
    struct row {
        const char* what;
        uint32_t proc;
        uint32_t resend_status;
        bool drop_first;
        int expect;
    } rows[] = {
        {"remove", kRemove, NFSERR_NOENT, true, 0},
        {"rmdir", kRmdir, NFSERR_NOENT, true, 0},
        {"rename", kRename, NFSERR_NOENT, true, 0},
        {"link", kLink, NFSERR_EXIST, true, 0},
        {"remove not resent", kRemove, NFSERR_NOENT, false, ENOENT},
        {"link not resent", kLink, NFSERR_EXIST, false, EEXIST},
    };
    // One mount for every row: time passes while calls are resent.
    Mount m(srv);
    ASSERT_EQ(m.error, 0);
    uint8_t id = 0x70;
    for (const row& w : rows) {
        SCOPED_TRACE(w.what);
        int sent = 0;
        srv.on(3, w.proc, [&](Call&, Reply& r) {
            if (sent++ == 0 && w.drop_first) {
                r.drop = true;  // done, but the reply is lost
                return;
            }
            r.status = w.resend_status;
            if (w.proc == kLink) r.post_op_attr(nullptr);
            r.wcc(&dattr, &dattr);
            if (w.proc == kRename) r.wcc(&dattr, &dattr);
        });
        Attr sub = dir_attr(id);
        struct vnode* vp = node_of(m, fh_of(id), w.proc == kRmdir ? sub : file_attr(id));
        id++;
        struct vnode* dvp = m.root;
        kauth_cred_t cred = curlwp->l_cred;
        int error = 0;
        switch (w.proc) {
        case kRemove: error = nfs_removerpc(dvp, "gone", 4, cred, curlwp); break;
        case kRename: error = nfs_renamerpc(dvp, "from", 4, dvp, "to", 2, cred, curlwp); break;
        case kLink: error = nfs_linkrpc(dvp, vp, "again", 5, cred, curlwp); break;
        case kRmdir: {
            struct componentname c = cn("sub", NL_OP_DELETE, NL_LAST);
            vref(dvp);
            (void)vn_lock(dvp, LK_EXCLUSIVE | LK_RETRY);
            vref(vp);  // VOP_RMDIR consumes one
            error = VOP_RMDIR(dvp, vp, &c);
            (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
            break;
        }
        }
        EXPECT_EQ(error, w.expect);
        EXPECT_EQ(sent, w.drop_first ? 2 : 1);
        EXPECT_NE(m.root_node()->n_flag & NN_MODIFIED, 0);
        vput(vp);
    }
}

// Silly names: ".nfsA", the process id's four low hex digits, "4.4"; a
// taken name moves the letter on, and with A to z all taken the remove
// fails.
TEST_F(NfsNames, SillyNamesSkipTakenLetters) {
    struct row {
        const char* what;
        std::set<std::string> taken;
        int expect;
        std::string name;
        int lookups;
    } rows[] = {
        {"first letter free", {}, 0, ".nfsA12344.4", 1},
        {"A and B taken", {".nfsA12344.4", ".nfsB12344.4"}, 0, ".nfsC12344.4", 3},
        {"every letter taken", {}, EINVAL, "", 58},
    };
    struct proc* p = curlwp->l_proc;
    const pid_t_k pid = p->p_pid;
    p->p_pid = 0x71234;
    // One mount: the hidden names are removed by a worker after the rows.
    Mount m(srv);
    ASSERT_EQ(m.error, 0);
    uint8_t id = 0x90;
    for (const row& w : rows) {
        SCOPED_TRACE(w.what);
        const bool all = w.expect == EINVAL;
        const Attr fattr = file_attr(id);
        std::vector<std::string> renamed_to;
        bool renamed = false;
        lookup_attr = [&](const std::string& n) -> const Attr* {
            if (renamed && n == renamed_to.back()) return &fattr;
            return (all || w.taken.count(n)) ? &fattr : nullptr;
        };
        serve_lookups();
        srv.on(3, kRename, [&](Call& c, Reply& r) {
            args3 a(c);
            EXPECT_EQ(a.rest.str(), "open");
            a.rest.opaque();
            renamed_to.push_back(a.rest.str());
            renamed = true;
            r.wcc(&dattr, &dattr).wcc(&dattr, &dattr);
        });
        struct vnode* vp = node_of(m, fh_of(id++), fattr);
        struct componentname c = cn("open", NL_OP_DELETE, NL_LAST);
        (void)vn_lock(m.root, LK_EXCLUSIVE | LK_RETRY);
        const int lookups = srv.count(kLookup);
        EXPECT_EQ(nfs_sillyrename(m.root, vp, &c, false), w.expect);
        (void)VOP_UNLOCK(m.root);
        const int name_lookups = srv.count(kLookup) - lookups - (w.expect == 0 ? 1 : 0);
        EXPECT_EQ(name_lookups, w.lookups);
        if (w.expect == 0) {
            ASSERT_EQ(renamed_to.size(), 1u);
            EXPECT_EQ(renamed_to[0], w.name);
            ASSERT_NE(VTONFS(vp)->n_sillyrename, nullptr);
            EXPECT_EQ(std::string(VTONFS(vp)->n_sillyrename->s_name), w.name);
        } else {
            EXPECT_TRUE(renamed_to.empty());
            EXPECT_EQ(VTONFS(vp)->n_sillyrename, nullptr);
        }
        vput(vp);
    }
    p->p_pid = pid;
    (void)kpause("silly", false, 50, nullptr);  // the worker runs meanwhile
}

// Removing a file still open here hides it under a generated name; a
// second remove while it has one link sends nothing; its last release
// removes the hidden name.
TEST_F(NfsNames, RemovedOpenFileKeepsAHiddenName) {
    const Attr fattr = file_attr(0x36);
    std::vector<std::string> renamed_to, removed;
    lookup_attr = [&](const std::string& n) -> const Attr* {
        return !renamed_to.empty() && n == renamed_to.back() ? &fattr : nullptr;
    };
    serve_lookups();
    srv.on(3, kRename, [&](Call& c, Reply& r) {
        args3 a(c);
        a.rest.str();
        a.rest.opaque();
        renamed_to.push_back(a.rest.str());
        r.wcc(&dattr, &dattr).wcc(&dattr, &dattr);
    });
    srv.on(3, kRemove, [&](Call& c, Reply& r) {
        args3 a(c);
        removed.push_back(a.rest.str());
        r.wcc(&dattr, &dattr);
    });
    srv.on(3, 1, [&](Call&, Reply& r) { r.fattr3(fattr); });  // GETATTR
    Mount m(srv);
    ASSERT_EQ(m.error, 0);
    struct vnode* vp = node_of(m, fh_of(0x36), fattr);
    (void)VOP_UNLOCK(vp);
    for (int i = 0; i < 2; i++) {
        SCOPED_TRACE(i);
        struct componentname c = cn("busy", NL_OP_DELETE, NL_LAST);
        vref(m.root);
        (void)vn_lock(m.root, LK_EXCLUSIVE | LK_RETRY);
        vref(vp);  // the remover's reference beside the open one
        (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
        EXPECT_EQ(VOP_REMOVE(m.root, vp, &c), 0);
        EXPECT_EQ(renamed_to.size(), 1u);
        EXPECT_TRUE(removed.empty());
    }
    vrele(vp);  // the last close
    (void)kpause("silly", false, 50, nullptr);  // the worker runs meanwhile
    ASSERT_EQ(removed.size(), 1u);
    EXPECT_EQ(removed[0], renamed_to[0]);
    EXPECT_EQ(removed[0].substr(0, 5), ".nfsA");
}

}  // namespace
