// The server's directory procedures over a tmpfs root: calls built as a
// client sends them, answers read back word by word, and the file system
// looked at afterwards.
#include <string>
#include <utility>
#include <vector>

#include "netinet/in.h"
#include "nfs/nfs.h"
#include "nfs/nfs_export.h"
#include "nfs/nfs_serv.h"
#include "nfs/nfsrv_socket.h"
#include "nfs/tests/nfs_msg_test_util.h"
#include "sys/conf.h"
#include "sys/syscallargs_vfs1.h"
#include "uvm/uvm_page.h"
#include "vfs/tests/syscalls_test_env.h"

namespace {

using nfs_test::Bytes;
using nfs_test::Words;

// A call's arguments in XDR.
struct Xdr {
    Bytes b;
    Xdr& u32(uint32_t v) {
        for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
        return *this;
    }
    Xdr& opaque(const void* p, size_t n) {
        const auto* c = static_cast<const uint8_t*>(p);
        b.insert(b.end(), c, c + n);
        while (b.size() % 4 != 0) b.push_back(0);
        return *this;
    }
    Xdr& str(const std::string& s) { return u32(static_cast<uint32_t>(s.size())).opaque(s.data(), s.size()); }
    Xdr& fh(const nfsrv_fh& f, bool v3) {
        if (v3) u32(f.nsfh_size);
        return opaque(f.nsfh_data, v3 ? f.nsfh_size : NFSX_V2FH);
    }
    // sattr3 with only the mode set.
    Xdr& sattr3(uint32_t mode) { return u32(1).u32(mode).u32(0).u32(0).u32(0).u32(0).u32(0); }
    Xdr& sattr3_none() { return u32(0).u32(0).u32(0).u32(0).u32(0).u32(0); }
    // The version 2 record: mode and size; the rest "not set".
    Xdr& sattr2(uint32_t mode, uint32_t size) {
        return u32(mode).u32(~0u).u32(~0u).u32(size).u32(~0u).u32(~0u).u32(~0u).u32(~0u);
    }
};

// An answer: the RPC reply header checked, the NFS status and the body.
struct Reply {
    int ret = -1;     // the handler's result
    bool sent = false;
    uint32_t accept = ~0u;
    uint32_t status = ~0u;
    Words body;
    size_t pos = 0;
    uint32_t next() { return pos < body.size() ? body[pos++] : 0xdeadbeef; }
    // A version 3 post-operation attribute record: 0 absent, else its type.
    uint32_t postop(struct vattr* mode_and_size = nullptr) {
        if (next() == 0) return 0;
        const uint32_t type = body[pos];
        if (mode_and_size != nullptr) {
            mode_and_size->va_mode = body[pos + 1];
            mode_and_size->va_nlink = body[pos + 2];
            mode_and_size->va_size = (static_cast<uint64_t>(body[pos + 5]) << 32) | body[pos + 6];
        }
        pos += NFSX_V3FATTR / 4;
        return type;
    }
    void skip_wcc() {
        if (next() != 0) pos += 6;
        (void)postop();
    }
    nfsrv_fh fh(bool v3) {
        nfsrv_fh f{};
        f.nsfh_size = v3 ? next() : NFSX_V2FH;
        for (uint32_t i = 0; i < f.nsfh_size / 4 && pos < body.size(); i++) {
            uint32_t n = htonl(next());
            memcpy(&f.nsfh_data[i * 4], &n, 4);
        }
        return f;
    }
};

// The procedure number the dispatcher would have set: the status maps
// depend on it.
int procnum_of(nfsrv_proc_t proc) {
    static const struct {
        nfsrv_proc_t proc;
        int num;
    } table[] = {
        {nfsrv_lookup, NFSPROC_LOOKUP}, {nfsrv_create, NFSPROC_CREATE}, {nfsrv_mkdir, NFSPROC_MKDIR},
        {nfsrv_symlink, NFSPROC_SYMLINK}, {nfsrv_mknod, NFSPROC_MKNOD}, {nfsrv_remove, NFSPROC_REMOVE},
        {nfsrv_rmdir, NFSPROC_RMDIR}, {nfsrv_rename, NFSPROC_RENAME}, {nfsrv_link, NFSPROC_LINK},
    };
    for (const auto& t : table)
        if (t.proc == proc) return t.num;
    ADD_FAILURE() << "not a directory procedure";
    return NFSPROC_NOOP;
}

// The status an error number goes out as for proc: the tables say what
// the handler decided, the map (tested with the message code) what each
// version may carry.
uint32_t wire(nfsrv_proc_t proc, bool v3, int err) {
    struct nfsrv_request nd = {};
    nd.nd_flag = v3 ? ND_NFSV3 : 0;
    nd.nd_procnum = procnum_of(proc);
    return err == 0 ? 0 : static_cast<uint32_t>(nfsrv_errmap(&nd, err));
}

constexpr uint32_t kNfsChr = 0020000;
constexpr uint32_t kNfsDir = 0040000;

struct sockaddr_in client_addr() {
    struct sockaddr_in s{};
    s.sin_length = sizeof s;
    s.sin_family = AF_INET;
    s.sin_port = htons(1023);
    const uint8_t bytes[4] = {198, 51, 100, 7};
    memcpy(&s.sin_addr, bytes, 4);
    return s;
}

class NfsdNs : public fscalls_test::tmpfs_root {
protected:
    static void SetUpTestSuite() {
        if (curcpu()->ci_curlwp == nullptr) curcpu()->ci_curlwp = &lwp0;
        if (percpu_offset_arena == nullptr) percpu_init();
        if (curcpu()->ci_data.cpu_percpu == nullptr) percpu_init_cpu(curcpu());
        nfs_test::mbufs_up();
    }
    void SetUp() override {
        // The page allocator starts over in every test, as the fixture's
        // other users find it.
        uvm = {};
        tmpfs_root::SetUp();
        net_listener_ = kauth_listen_scope(KAUTH_SCOPE_NETWORK, fscalls_test::root_vnode_cb, nullptr);
        netexport_init();
        ASSERT_EQ(export_fs("/", 0), 0);
        cred_ = kauth_cred_dup(kauth_cred_get());
        const struct sockaddr_in sin = client_addr();
        nam_ = m_get(MBUF_WAIT, MT_SONAME);
        memcpy(mtod(nam_, void*), &sin, sizeof sin);
        nam_->m_len = sizeof sin;
        struct vnode* root = rootvnode;
        root_refs_ = root->v_usecount;
        pnbufs_ = nfs_test::pool_out(pnbuf_cache);
        mbufs_ = nfs_test::pool_out(mb_cache);
    }
    void TearDown() override {
        EXPECT_EQ(rootvnode->v_usecount, root_refs_) << "a reference to the root was kept or dropped twice";
        EXPECT_EQ(nfs_test::pool_out(pnbuf_cache), pnbufs_) << "a path buffer was not given back";
        EXPECT_EQ(nfs_test::pool_out(mb_cache), mbufs_) << "mbufs not returned";
        m_freem(nam_);
        if (below_ != nullptr) unmount_below();
        if (covering != nullptr) netexport_unmount(covering);
        netexport_unmount(mp);
        netexport_fini();
        kauth_unlisten_scope(net_listener_);
        kauth_cred_free(cred_);
        tmpfs_root::TearDown();
    }

    // The mount daemon's export of path to every client, the root user
    // kept as root.
    static int export_fs(const char* path, int flags, const char* index = nullptr) {
        struct export_request e{};
        e.ex_flags = MNT_EXPORTED | flags;
        e.ex_root = static_cast<uint32_t>(-2);
        e.ex_anon.cr_ngroups = 1;
        e.ex_indexfile = const_cast<char*>(index);
        struct mountd_exports_list mel{};
        mel.mel_path = path;
        mel.mel_nexports = 1;
        mel.mel_exports = &e;
        return mountd_set_exports_list(&mel, curlwp, nullptr);
    }
    static int unexport_fs(const char* path) {
        struct mountd_exports_list mel{};
        mel.mel_path = path;
        return mountd_set_exports_list(&mel, curlwp, nullptr);
    }
    // The fixture's second tmpfs on path, with an id of its own (off the
    // mount list it would share the root's).
    void cover_apart(const char* path) {
        cover(path);
        covering->mnt_stat.f_fsidx[0] += 0x100;
    }
    // A third tmpfs on path inside the second.
    void mount_below(const char* path) {
        ASSERT_EQ(namei_simple_kernel(path, NSM_NOFOLLOW_NOEMULROOT, &below_covered_), 0);
        below_ = new_tmpfs(0777);
        ASSERT_NE(below_, nullptr);
        below_->mnt_stat.f_fsidx[0] += 0x200;
        below_->mnt_vnodecovered = below_covered_;
        below_covered_->v_mountedhere = below_;
    }
    void unmount_below() {
        netexport_unmount(below_);
        below_covered_->v_mountedhere = nullptr;
        below_->mnt_vnodecovered = nullptr;
        EXPECT_EQ(below_->mnt_op->vfs_unmount(below_, MNT_FORCE), 0);
        vrele(below_covered_);
        below_ = nullptr;
    }

    static uint64_t attr_size(const char* path) {
        struct vattr va = {};
        EXPECT_EQ(attr(path, &va), 0) << path;
        return va.va_size;
    }
    // The references path's vnode holds beside the one taken to look.
    static uint32_t refs(const char* path) {
        struct vnode* vp = nullptr;
        EXPECT_EQ(namei_simple_kernel(path, NSM_NOFOLLOW_NOEMULROOT, &vp), 0) << path;
        if (vp == nullptr) return 0;
        const uint32_t n = vp->v_usecount - 1;
        vrele(vp);
        return n;
    }
    nfsrv_fh fh_of(const char* path, bool v3) {
        struct vnode* vp = nullptr;
        EXPECT_EQ(namei_simple_kernel(path, NSM_NOFOLLOW_NOEMULROOT, &vp), 0) << path;
        nfsrv_fh f{};
        if (vp == nullptr) return f;
        EXPECT_EQ(nfsrv_composefh(vp, &f, v3), 0);
        vrele(vp);
        return f;
    }
    nfsrv_fh root_fh(struct mount* m, bool v3) {
        struct vnode* vp = nullptr;
        EXPECT_EQ(m->mnt_op->vfs_root(m, &vp), 0);
        nfsrv_fh f{};
        EXPECT_EQ(nfsrv_composefh(vp, &f, v3), 0);
        vput(vp);
        return f;
    }

    Reply call(nfsrv_proc_t proc, const Xdr& args, bool v3, int mbuf_size = 0) {
        struct nfsrv_request nd = {};
        nd.nd_mrep = nfs_test::chain_bytes(args.b, mbuf_size);
        nd.nd_md = nd.nd_mrep;
        nd.nd_dpos = mtod(nd.nd_mrep, char*);
        nd.nd_flag = v3 ? ND_NFSV3 : 0;
        nd.nd_procnum = procnum_of(proc);
        nd.nd_cr = cred_;
        nd.nd_retxid = 7;
        nd.nd_nam = nam_;
        struct nfsrv_socket slp = {};
        struct mbuf* mrq = nullptr;
        Reply r;
        // As the server threads call every handler.
        netexport_rdlock();
        r.ret = proc(&nd, &slp, curlwp, &mrq);
        netexport_rdunlock();
        EXPECT_EQ(nd.nd_mrep, nullptr) << "the request chain was kept";
        if (mrq == nullptr) return r;
        r.sent = true;
        Words w = nfs_test::words_of(mrq);
        m_freem(mrq);
        EXPECT_GE(w.size(), 6u);
        if (w.size() < 6) return r;
        EXPECT_EQ(w[0], 7u);
        r.accept = w[5];
        if (w.size() > 6) r.status = w[6];
        r.body.assign(w.begin() + (w.size() > 6 ? 7 : 6), w.end());
        return r;
    }

    kauth_cred_t cred_ = nullptr;
    struct mbuf* nam_ = nullptr;
    kauth_listener_t net_listener_ = nullptr;
    struct mount* below_ = nullptr;
    struct vnode* below_covered_ = nullptr;
    uint32_t root_refs_ = 0;
    unsigned pnbufs_ = 0, mbufs_ = 0;
};

std::string name_of(size_t n) { return std::string(n, 'n'); }

// ---- Names.

// A name above 255 bytes is refused before anything after it is read,
// with each procedure's error body carrying no attributes.
TEST_F(NfsdNs, NameOf256BytesIsTooLongForEveryProcedure) {
    const nfsrv_fh dir = fh_of("/", true);
    ASSERT_EQ(create("/f"), 0);
    const nfsrv_fh file = fh_of("/f", true);
    const std::string longname = name_of(256);
    struct Case {
        const char* what;
        nfsrv_proc_t proc;
        bool file_first;
        Words body;
    } cases[] = {
        {"lookup", nfsrv_lookup, false, {0}},
        {"create", nfsrv_create, false, {0, 0}},
        {"mkdir", nfsrv_mkdir, false, {0, 0}},
        {"symlink", nfsrv_symlink, false, {0, 0}},
        {"mknod", nfsrv_mknod, false, {0, 0}},
        {"remove", nfsrv_remove, false, {0, 0}},
        {"rmdir", nfsrv_rmdir, false, {0, 0}},
        {"rename", nfsrv_rename, false, {0, 0, 0, 0}},
        {"link", nfsrv_link, true, {0, 0, 0}},
    };
    for (const Case& c : cases) {
        Xdr x;
        if (c.file_first) x.fh(file, true);
        x.fh(dir, true).str(longname);
        Reply r = call(c.proc, x, true);
        EXPECT_EQ(r.ret, 0) << c.what;
        EXPECT_EQ(r.status, static_cast<uint32_t>(NFSERR_NAMETOL)) << c.what;
        EXPECT_EQ(r.body, c.body) << c.what;
    }
    // Version 2 has no error body.
    Reply r = call(nfsrv_lookup, Xdr().fh(fh_of("/", false), false).str(longname), false);
    EXPECT_EQ(r.status, static_cast<uint32_t>(NFSERR_NAMETOL));
    EXPECT_TRUE(r.body.empty());
}

// A version 3 handle length outside 0 and 28..64, in any handle position,
// answers garbage arguments with nothing after the accept status.
TEST_F(NfsdNs, BadHandleLengthsAreGarbage) {
    ASSERT_EQ(create("/f"), 0);
    const nfsrv_fh dir = fh_of("/", true);
    for (const uint32_t bad : {27u, 65u, 0xfffffffbu}) {
        struct Case {
            const char* what;
            nfsrv_proc_t proc;
            Xdr args;
        } cases[] = {
            {"lookup", nfsrv_lookup, Xdr().u32(bad).str("f")},
            {"create", nfsrv_create, Xdr().u32(bad).str("g").u32(NFSV3CREATE_UNCHECKED).sattr3_none()},
            {"mkdir", nfsrv_mkdir, Xdr().u32(bad).str("g").sattr3_none()},
            {"symlink", nfsrv_symlink, Xdr().u32(bad).str("g").sattr3_none().str("t")},
            {"mknod", nfsrv_mknod, Xdr().u32(bad).str("g").u32(NFFIFO).sattr3_none()},
            {"remove", nfsrv_remove, Xdr().u32(bad).str("f")},
            {"rmdir", nfsrv_rmdir, Xdr().u32(bad).str("f")},
            {"rename from", nfsrv_rename, Xdr().u32(bad).str("f").fh(dir, true).str("g")},
            {"rename to", nfsrv_rename, Xdr().fh(dir, true).str("f").u32(bad).str("g")},
            {"link file", nfsrv_link, Xdr().u32(bad).fh(dir, true).str("g")},
            {"link directory", nfsrv_link, Xdr().fh(fh_of("/f", true), true).u32(bad).str("g")},
        };
        for (const Case& c : cases) {
            Reply r = call(c.proc, c.args, true);
            EXPECT_EQ(r.ret, 0) << c.what << " " << bad;
            EXPECT_EQ(r.accept, static_cast<uint32_t>(RPC_GARBAGE)) << c.what << " " << bad;
            EXPECT_EQ(r.status, ~0u) << c.what << " " << bad << ": a body after garbage arguments";
        }
    }
    EXPECT_TRUE(exists("/f"));
    EXPECT_FALSE(exists("/g"));
}

TEST_F(NfsdNs, NameOf255BytesIsCreatedAndLookedUp) {
    const std::string name = name_of(255);
    const nfsrv_fh dir = fh_of("/", true);
    Reply c = call(nfsrv_create, Xdr().fh(dir, true).str(name).u32(NFSV3CREATE_GUARDED).sattr3(0644), true);
    ASSERT_EQ(c.status, 0u);
    EXPECT_EQ(c.next(), 1u);  // a handle follows
    const nfsrv_fh made = c.fh(true);
    Reply l = call(nfsrv_lookup, Xdr().fh(dir, true).str(name), true);
    ASSERT_EQ(l.status, 0u);
    const nfsrv_fh found = l.fh(true);
    EXPECT_EQ(nfsrv_comparefh(&made, &found), 0);
    EXPECT_EQ(l.postop(), static_cast<uint32_t>(NFREG));
    EXPECT_EQ(l.postop(), static_cast<uint32_t>(NFDIR));  // the directory's attributes
}

// ---- CREATE.

// A retransmitted exclusive create finds the file its first copy made and
// answers the same handle; another client's verifier is refused.
TEST_F(NfsdNs, ExclusiveCreateTwice) {
    const nfsrv_fh dir = fh_of("/", true);
    auto excl = [&](uint32_t v0, uint32_t v1) {
        return call(nfsrv_create, Xdr().fh(dir, true).str("x").u32(NFSV3CREATE_EXCLUSIVE).u32(v0).u32(v1), true);
    };
    Reply first = excl(0x12345678, 0xfedcba98);
    ASSERT_EQ(first.status, 0u);
    ASSERT_EQ(first.next(), 1u);
    const nfsrv_fh h1 = first.fh(true);
    struct vattr va = {};
    EXPECT_EQ(first.postop(&va), static_cast<uint32_t>(NFREG));
    // No mode was given: the file is not made with every permission bit.
    EXPECT_EQ(va.va_mode, 0u);

    Reply again = excl(0x12345678, 0xfedcba98);
    ASSERT_EQ(again.status, 0u);
    ASSERT_EQ(again.next(), 1u);
    const nfsrv_fh h2 = again.fh(true);
    EXPECT_EQ(nfsrv_comparefh(&h1, &h2), 0);

    Reply other = excl(0x12345678, 0xfedcba99);
    EXPECT_EQ(other.status, static_cast<uint32_t>(NFSERR_EXIST));
    other.skip_wcc();
    EXPECT_EQ(other.pos, other.body.size());
}

TEST_F(NfsdNs, CreateOfAnExistingName) {
    ASSERT_EQ(create("/f"), 0);
    ASSERT_EQ(truncate("/f", 100), 0);
    const nfsrv_fh dir = fh_of("/", true);
    Reply g = call(nfsrv_create, Xdr().fh(dir, true).str("f").u32(NFSV3CREATE_GUARDED).sattr3(0600), true);
    EXPECT_EQ(g.status, static_cast<uint32_t>(NFSERR_EXIST));
    EXPECT_EQ(attr_size("/f"), 100u);

    // Unchecked with size 0: truncated, its own handle answered.
    Reply u = call(nfsrv_create,
                   Xdr().fh(dir, true).str("f").u32(NFSV3CREATE_UNCHECKED).u32(0).u32(0).u32(0).u32(1).u32(0).u32(0)
                       .u32(0).u32(0),
                   true);
    ASSERT_EQ(u.status, 0u);
    ASSERT_EQ(u.next(), 1u);
    const nfsrv_fh h = u.fh(true);
    const nfsrv_fh want = fh_of("/f", true);
    EXPECT_EQ(nfsrv_comparefh(&h, &want), 0);
    struct vattr va = {};
    EXPECT_EQ(u.postop(&va), static_cast<uint32_t>(NFREG));
    EXPECT_EQ(va.va_size, 0u);
    EXPECT_EQ(attr_size("/f"), 0u);
}

// "." names the directory itself, which the lookup hands back under the
// directory's own lock: every creating procedure gives it back once.
TEST_F(NfsdNs, DotAsTheNewName) {
    ASSERT_EQ(mkdir("/d"), 0);
    ASSERT_EQ(create("/f"), 0);
    const nfsrv_fh d = fh_of("/d", true);
    struct Case {
        const char* what;
        nfsrv_proc_t proc;
        Xdr args;
        int error;
    } cases[] = {
        {"unchecked create", nfsrv_create, Xdr().fh(d, true).str(".").u32(NFSV3CREATE_UNCHECKED).sattr3_none(), 0},
        {"guarded create", nfsrv_create, Xdr().fh(d, true).str(".").u32(NFSV3CREATE_GUARDED).sattr3(0644), EEXIST},
        {"exclusive create", nfsrv_create, Xdr().fh(d, true).str(".").u32(NFSV3CREATE_EXCLUSIVE).u32(1).u32(2),
         EEXIST},
        {"mknod", nfsrv_mknod, Xdr().fh(d, true).str(".").u32(NFFIFO).sattr3(0644), EEXIST},
        {"mkdir", nfsrv_mkdir, Xdr().fh(d, true).str(".").sattr3(0755), EEXIST},
        {"symlink", nfsrv_symlink, Xdr().fh(d, true).str(".").sattr3_none().str("t"), EEXIST},
        {"link", nfsrv_link, Xdr().fh(fh_of("/f", true), true).fh(d, true).str("."), EEXIST},
    };
    for (const Case& c : cases) {
        const uint32_t before = refs("/d");
        Reply r = call(c.proc, c.args, true);
        EXPECT_EQ(r.status, wire(c.proc, true, c.error)) << c.what;
        EXPECT_EQ(refs("/d"), before) << c.what;
        if (c.error == 0) {
            EXPECT_EQ(r.next(), 1u);
            const nfsrv_fh got = r.fh(true);
            EXPECT_EQ(nfsrv_comparefh(&got, &d), 0) << c.what;
        }
    }
    struct vnode* vp = nullptr;
    ASSERT_EQ(namei_simple_kernel("/d", NSM_NOFOLLOW_NOEMULROOT, &vp), 0);
    EXPECT_EQ(vn_lock(vp, LK_EXCLUSIVE | LK_NOWAIT), 0) << "/d was left locked";
    vput(vp);
}

// ".." at the export's root names the root itself, for every procedure.
TEST_F(NfsdNs, DotDotAtTheExportRoot) {
    const nfsrv_fh root = fh_of("/", true);
    Reply r = call(nfsrv_lookup, Xdr().fh(root, true).str(".."), true);
    ASSERT_EQ(r.status, 0u);
    const nfsrv_fh got = r.fh(true);
    EXPECT_EQ(nfsrv_comparefh(&got, &root), 0);
    struct Case {
        const char* what;
        nfsrv_proc_t proc;
        Xdr args;
    } cases[] = {
        {"guarded create", nfsrv_create, Xdr().fh(root, true).str("..").u32(NFSV3CREATE_GUARDED).sattr3(0644)},
        {"mkdir", nfsrv_mkdir, Xdr().fh(root, true).str("..").sattr3(0755)},
        {"remove", nfsrv_remove, Xdr().fh(root, true).str("..")},
        {"rmdir", nfsrv_rmdir, Xdr().fh(root, true).str("..")},
        {"rename from", nfsrv_rename, Xdr().fh(root, true).str("..").fh(root, true).str("x")},
        {"rename to", nfsrv_rename, Xdr().fh(root, true).str("x").fh(root, true).str("..")},
    };
    ASSERT_EQ(create("/x"), 0);
    for (const Case& c : cases) {
        r = call(c.proc, c.args, true);
        EXPECT_EQ(r.ret, 0) << c.what;
        EXPECT_NE(r.status, 0u) << c.what;
    }
    EXPECT_TRUE(exists("/x"));
}

// Version 2 names the type by the mode's file-type bits and carries the
// device number in the size word; all ones on a character device means a
// FIFO.
TEST_F(NfsdNs, Version2CreateOfDeviceModes) {
    const nfsrv_fh dir = fh_of("/", false);
    struct Case {
        const char* name;
        uint32_t mode;
        uint32_t size;
        enum vtype type;
        uint64_t rdev;
        uint32_t status;
    } cases[] = {
        {"fifo", kNfsChr | 0644, 0xffffffffu, VFIFO, static_cast<uint64_t>(VNOVAL), 0},
        {"chr", kNfsChr | 0600, 0x00000102u, VCHR, 0x102, 0},
        {"plain", 0644, 0xffffffffu, VREG, static_cast<uint64_t>(VNOVAL), 0},
        {"dir", kNfsDir | 0755, 0xffffffffu, VNON, 0, NFSERR_NXIO},
    };
    for (const Case& c : cases) {
        Reply r = call(nfsrv_create, Xdr().fh(dir, false).str(c.name).sattr2(c.mode, c.size), false);
        EXPECT_EQ(r.status, c.status) << c.name;
        const std::string path = std::string("/") + c.name;
        struct vattr va = {};
        if (c.status != 0) {
            EXPECT_FALSE(exists(path.c_str())) << c.name;
            continue;
        }
        ASSERT_EQ(attr(path.c_str(), &va), 0) << c.name;
        EXPECT_EQ(va.va_type, c.type) << c.name;
        EXPECT_EQ(va.va_mode & 07777, c.mode & 07777) << c.name;
        if (c.type == VCHR) {
            EXPECT_EQ(va.va_rdev, c.rdev) << c.name;
        }
        EXPECT_EQ(r.body.size(), (NFSX_V2FH + NFSX_V2FATTR) / 4) << c.name;
    }
}

// A read-only export refuses the change a create of an existing name
// would make, and the making of a new one.
TEST_F(NfsdNs, ReadOnlyExportRefusesCreation) {
    ASSERT_EQ(create("/f"), 0);
    ASSERT_EQ(truncate("/f", 100), 0);
    ASSERT_EQ(unexport_fs("/"), 0);
    ASSERT_EQ(export_fs("/", MNT_EXRDONLY), 0);
    const nfsrv_fh dir = fh_of("/", true);
    Xdr truncate_f;
    truncate_f.fh(dir, true).str("f").u32(NFSV3CREATE_UNCHECKED).u32(0).u32(0).u32(0).u32(1).u32(0).u32(0);
    truncate_f.u32(0).u32(0);
    Reply r = call(nfsrv_create, truncate_f, true);
    EXPECT_EQ(r.status, static_cast<uint32_t>(NFSERR_ROFS));
    EXPECT_EQ(attr_size("/f"), 100u);
    r = call(nfsrv_create, Xdr().fh(dir, true).str("g").u32(NFSV3CREATE_GUARDED).sattr3(0644), true);
    EXPECT_EQ(r.status, static_cast<uint32_t>(NFSERR_ROFS));
    r = call(nfsrv_mkdir, Xdr().fh(dir, true).str("e").sattr3(0755), true);
    EXPECT_EQ(r.status, static_cast<uint32_t>(NFSERR_ROFS));
    EXPECT_FALSE(exists("/g"));
    EXPECT_FALSE(exists("/e"));
}

// Device nodes need the node-creation right; a FIFO does not.
TEST_F(NfsdNs, DeviceNodesNeedTheRight) {
    kauth_cred_t user = kauth_test::cred_of(kauth_test::kUser);
    std::swap(cred_, user);
    const nfsrv_fh dir = fh_of("/", false);
    Reply r = call(nfsrv_create, Xdr().fh(dir, false).str("chr").sattr2(kNfsChr | 0600, 0x102), false);
    EXPECT_EQ(r.status, static_cast<uint32_t>(NFSERR_PERM));
    r = call(nfsrv_create, Xdr().fh(dir, false).str("fifo").sattr2(kNfsChr | 0600, 0xffffffffu), false);
    EXPECT_EQ(r.status, 0u);
    r = call(nfsrv_mknod,
             Xdr().fh(fh_of("/", true), true).str("blk").u32(NFBLK).sattr3(0600).u32(1).u32(2), true);
    EXPECT_EQ(r.status, wire(nfsrv_mknod, true, EPERM));
    std::swap(cred_, user);
    kauth_cred_free(user);
    EXPECT_FALSE(exists("/chr"));
    EXPECT_FALSE(exists("/blk"));
    EXPECT_TRUE(exists("/fifo"));
}

// ---- MKDIR.

TEST_F(NfsdNs, MkdirMakesAndRefusesExisting) {
    for (const bool v3 : {true, false}) {
        const char* name = v3 ? "d3" : "d2";
        const nfsrv_fh dir = fh_of("/", v3);
        Xdr x;
        x.fh(dir, v3).str(name);
        if (v3)
            x.sattr3(0750);
        else
            x.sattr2(0750, ~0u);
        Reply r = call(nfsrv_mkdir, x, v3);
        ASSERT_EQ(r.status, 0u) << name;
        if (v3) {
            EXPECT_EQ(r.next(), 1u);
        }
        const nfsrv_fh made = r.fh(v3);
        const std::string path = std::string("/") + name;
        const nfsrv_fh want = fh_of(path.c_str(), v3);
        EXPECT_EQ(nfsrv_comparefh(&made, &want), 0) << name;
        EXPECT_EQ(mode(path.c_str()) & 07777, 0750u) << name;
        r = call(nfsrv_mkdir, x, v3);
        EXPECT_EQ(r.status, static_cast<uint32_t>(NFSERR_EXIST)) << name;
    }
}

// ---- MKNOD.

TEST_F(NfsdNs, MknodTypesAndDeviceNumbers) {
    const nfsrv_fh dir = fh_of("/", true);
    struct Case {
        const char* name;
        uint32_t type;
        uint32_t major, minor;
        uint32_t status;
    } cases[] = {
        {"reg", NFREG, 0, 0, NFSERR_BADTYPE},
        {"dir", NFDIR, 0, 0, NFSERR_BADTYPE},
        {"big-major", NFCHR, 4096, 0, EINVAL},
        {"big-minor", NFBLK, 1, 1u << 20, EINVAL},
        {"chr", NFCHR, 4095, (1u << 20) - 1, 0},
        {"fifo", NFFIFO, 0, 0, 0},
        {"sock", NFSOCK, 0, 0, 0},
    };
    for (const Case& c : cases) {
        Xdr x;
        x.fh(dir, true).str(c.name).u32(c.type);
        if (c.type != NFREG && c.type != NFDIR) x.sattr3(0640);
        if (c.type == NFCHR || c.type == NFBLK) x.u32(c.major).u32(c.minor);
        Reply r = call(nfsrv_mknod, x, true);
        EXPECT_EQ(r.ret, 0) << c.name;
        EXPECT_EQ(r.status, wire(nfsrv_mknod, true, static_cast<int>(c.status))) << c.name;
        const std::string path = std::string("/") + c.name;
        if (c.status != 0) {
            EXPECT_FALSE(exists(path.c_str())) << c.name;
            continue;
        }
        EXPECT_EQ(r.next(), 1u) << c.name;
        (void)r.fh(true);
        EXPECT_EQ(r.postop(), c.type) << c.name;
        struct vattr va = {};
        ASSERT_EQ(attr(path.c_str(), &va), 0);
        if (c.type == NFCHR) {
            EXPECT_EQ(va.va_rdev, devsw_dev(c.major, c.minor));
        }
    }
}

// ---- SYMLINK.

TEST_F(NfsdNs, SymlinkTargetLength) {
    const nfsrv_fh dir = fh_of("/", true);
    Reply r = call(nfsrv_symlink, Xdr().fh(dir, true).str("long").sattr3_none().str(std::string(1025, 't')), true);
    EXPECT_EQ(r.status, static_cast<uint32_t>(NFSERR_NAMETOL));
    EXPECT_FALSE(exists("/long"));

    const std::string target(1024, 't');
    r = call(nfsrv_symlink, Xdr().fh(dir, true).str("full").sattr3_none().str(target), true);
    ASSERT_EQ(r.status, 0u);
    EXPECT_EQ(r.next(), 1u);
    (void)r.fh(true);
    struct vattr va = {};
    EXPECT_EQ(r.postop(&va), static_cast<uint32_t>(NFLNK));
    EXPECT_EQ(va.va_size, 1024u);

    // Version 2: the target first, then the record; the status alone back.
    r = call(nfsrv_symlink, Xdr().fh(fh_of("/", false), false).str("v2").str("full").sattr2(0755, ~0u), false);
    EXPECT_EQ(r.status, 0u);
    EXPECT_TRUE(r.body.empty());
    ASSERT_EQ(attr("/v2", &va), 0);
    EXPECT_EQ(va.va_type, VLNK);
    EXPECT_EQ(va.va_size, 4u);
}

// ---- REMOVE, RMDIR.

TEST_F(NfsdNs, RemoveAndRmdirRefusals) {
    ASSERT_EQ(mkdir("/d"), 0);
    ASSERT_EQ(mkdir("/full"), 0);
    ASSERT_EQ(create("/full/f"), 0);
    ASSERT_EQ(create("/f"), 0);
    ASSERT_EQ(mkdir("/m"), 0);
    cover("/m");
    struct Case {
        const char* what;
        nfsrv_proc_t proc;
        const char* dir;
        const char* name;
        int error;
    } cases[] = {
        {"remove of a directory", nfsrv_remove, "/", "d", EPERM},
        {"remove of nothing", nfsrv_remove, "/", "none", ENOENT},
        {"rmdir of a file", nfsrv_rmdir, "/", "f", ENOTDIR},
        {"rmdir of dot", nfsrv_rmdir, "/d", ".", EINVAL},
        {"rmdir of a non-empty directory", nfsrv_rmdir, "/", "full", ENOTEMPTY},
        {"rmdir of a mounted-on directory", nfsrv_rmdir, "/", "m", EBUSY},
    };
    for (const bool v3 : {true, false}) {
        for (const Case& c : cases) {
            Reply r = call(c.proc, Xdr().fh(fh_of(c.dir, v3), v3).str(c.name), v3);
            EXPECT_EQ(r.status, wire(c.proc, v3, c.error)) << c.what << (v3 ? " v3" : " v2");
            if (v3) {
                EXPECT_EQ(r.next(), 1u) << c.what;  // the directory's attributes before
            }
        }
    }
    EXPECT_TRUE(exists("/d"));
    EXPECT_TRUE(exists("/f"));
    EXPECT_TRUE(exists("/full/f"));
    EXPECT_TRUE(exists("/m"));
    EXPECT_EQ(covered->v_mountedhere, covering);

    const nfsrv_fh dir = fh_of("/", true);
    Reply ok = call(nfsrv_remove, Xdr().fh(dir, true).str("f"), true);
    EXPECT_EQ(ok.status, 0u);
    EXPECT_FALSE(exists("/f"));
    ok = call(nfsrv_rmdir, Xdr().fh(dir, true).str("d"), true);
    EXPECT_EQ(ok.status, 0u);
    EXPECT_FALSE(exists("/d"));
}

// ---- RENAME.

TEST_F(NfsdNs, RenameStatusPairs) {
    ASSERT_EQ(mkdir("/d"), 0);
    ASSERT_EQ(create("/f"), 0);
    ASSERT_EQ(mkdir("/m"), 0);
    cover_apart("/m");
    ASSERT_EQ(export_fs("/m", 0), 0);
    // Each check answers its own status per version; nullptr as the
    // target directory is the other mount's root.
    struct Case {
        const char* what;
        const char* from_dir;
        const char* from;
        const char* to_dir;
        const char* to;
        int v3, v2;
    } cases[] = {
        {"directory onto a file", "/", "d", "/", "f", EEXIST, EISDIR},
        {"file onto a directory", "/", "f", "/", "d", EEXIST, ENOTDIR},
        {"across mounts", "/", "f", nullptr, "g", EXDEV, ENOTEMPTY},
        {"a directory into itself", "/", "d", "/d", "x", EINVAL, ENOTEMPTY},
        {"dot as the source", "/d", ".", "/", "x", EINVAL, EINVAL},
        {"onto dot", "/", "f", "/", ".", EISDIR, EISDIR},
        {"file onto itself", "/", "f", "/", "f", 0, 0},
    };
    for (const bool v3 : {true, false}) {
        const nfsrv_fh other = root_fh(covering, v3);
        for (const Case& c : cases) {
            const uint32_t refs_root = refs("/"), refs_d = refs("/d");
            Xdr x;
            x.fh(fh_of(c.from_dir, v3), v3).str(c.from).fh(c.to_dir != nullptr ? fh_of(c.to_dir, v3) : other, v3);
            x.str(c.to);
            Reply r = call(nfsrv_rename, x, v3);
            EXPECT_EQ(r.ret, 0) << c.what;
            EXPECT_EQ(r.status, wire(nfsrv_rename, v3, v3 ? c.v3 : c.v2)) << c.what << (v3 ? " v3" : " v2");
            if (v3) {
                r.skip_wcc();
                r.skip_wcc();
                EXPECT_EQ(r.pos, r.body.size()) << c.what;
            }
            EXPECT_EQ(refs("/"), refs_root) << c.what;
            EXPECT_EQ(refs("/d"), refs_d) << c.what;
        }
    }
    EXPECT_TRUE(exists("/f"));
    EXPECT_TRUE(exists("/d"));

    const nfsrv_fh root = fh_of("/", true);
    Reply r = call(nfsrv_rename, Xdr().fh(root, true).str("f").fh(root, true).str("d/g"), true);
    EXPECT_EQ(r.status, static_cast<uint32_t>(NFSERR_ACCES));  // no slash in a name
    r = call(nfsrv_rename, Xdr().fh(root, true).str("f").fh(fh_of("/d", true), true).str("g"), true);
    EXPECT_EQ(r.status, 0u);
    EXPECT_FALSE(exists("/f"));
    EXPECT_TRUE(exists("/d/g"));
}

// A target name above 255 bytes cannot be decoded: no answer at all.
TEST_F(NfsdNs, RenameTargetTooLongDropsTheCall) {
    ASSERT_EQ(create("/f"), 0);
    const nfsrv_fh root = fh_of("/", true);
    Reply r = call(nfsrv_rename, Xdr().fh(root, true).str("f").fh(root, true).str(name_of(256)), true);
    EXPECT_NE(r.ret, 0);
    EXPECT_FALSE(r.sent);
    EXPECT_TRUE(exists("/f"));
}

// ---- LINK.

TEST_F(NfsdNs, LinkRefusalsAndSuccess) {
    ASSERT_EQ(mkdir("/d"), 0);
    ASSERT_EQ(create("/f"), 0);
    ASSERT_EQ(create("/g"), 0);
    struct Case {
        const char* what;
        const char* file;
        const char* name;
        int error;
    } cases[] = {
        {"to a directory", "/d", "e", EPERM},
        {"onto an existing name", "/f", "g", EEXIST},
    };
    for (const bool v3 : {true, false}) {
        for (const Case& c : cases) {
            Reply r = call(nfsrv_link, Xdr().fh(fh_of(c.file, v3), v3).fh(fh_of("/", v3), v3).str(c.name), v3);
            EXPECT_EQ(r.status, wire(nfsrv_link, v3, c.error)) << c.what;
            if (v3) {
                EXPECT_NE(r.postop(), 0u) << c.what;  // the file's attributes
            }
        }
    }
    EXPECT_FALSE(exists("/e"));
    ASSERT_EQ(mkdir("/m"), 0);
    cover_apart("/m");
    ASSERT_EQ(export_fs("/m", 0), 0);
    for (const bool v3 : {true, false}) {
        Reply x = call(nfsrv_link, Xdr().fh(fh_of("/f", v3), v3).fh(root_fh(covering, v3), v3).str("x"), v3);
        EXPECT_EQ(x.status, wire(nfsrv_link, v3, EXDEV)) << "across mounts";
    }
    EXPECT_FALSE(exists("/m/x"));
    Reply r = call(nfsrv_link, Xdr().fh(fh_of("/f", true), true).fh(fh_of("/d", true), true).str("h"), true);
    EXPECT_EQ(r.status, 0u);
    struct vattr va = {};
    EXPECT_EQ(r.postop(&va), static_cast<uint32_t>(NFREG));
    EXPECT_EQ(va.va_nlink, 2u);
    EXPECT_EQ(fileid("/d/h"), fileid("/f"));
}

// ---- LOOKUP through the public handle.

// A public export on /pub (its own file system) with an index file name,
// reached by the empty version 3 handle and the zero version 2 one.
class NfsdNsPublic : public NfsdNs {
protected:
    void SetUp() override {
        NfsdNs::SetUp();
        ASSERT_EQ(mkdir("/pub"), 0);
        ASSERT_EQ(mkdir("/etc"), 0);
        ASSERT_EQ(create("/etc/passwd"), 0);
        cover_apart("/pub");
        ASSERT_EQ(export_fs("/pub", MNT_EXPUBLIC, "index.html"), 0);
        ASSERT_EQ(mkdir("/pub/docs"), 0);
        ASSERT_EQ(create("/pub/docs/index.html"), 0);
        ASSERT_EQ(mkdir("/pub/bare"), 0);
        ASSERT_EQ(create("/pub/Ab"), 0);
    }
    Reply lookup(const std::string& path, bool v3 = true) {
        const nfsrv_fh pub = {};  // size 0, or 32 zero bytes for version 2
        return call(nfsrv_lookup, Xdr().fh(pub, v3).str(path), v3);
    }
    // The answer names the object at path.
    void expect_names(Reply& r, const char* path, const std::string& what) {
        ASSERT_EQ(r.status, 0u) << what;
        const nfsrv_fh got = r.fh(true);
        const nfsrv_fh want = fh_of(path, true);
        EXPECT_EQ(nfsrv_comparefh(&got, &want), 0) << what << " is not " << path;
    }
};

TEST_F(NfsdNsPublic, DirectoryAnswersItsIndexFile) {
    Reply r = lookup("docs");
    expect_names(r, "/pub/docs/index.html", "docs");
    EXPECT_EQ(r.postop(), static_cast<uint32_t>(NFREG));
    struct vattr dva = {};
    EXPECT_EQ(r.postop(&dva), static_cast<uint32_t>(NFDIR));
    EXPECT_EQ(dva.va_nlink, 2u);  // docs itself, not /pub (4 links)

    // No index file there: the directory is the answer.
    r = lookup("bare");
    expect_names(r, "/pub/bare", "bare");

    // The public handle means nothing to the other procedures.
    const nfsrv_fh pub = {};
    r = call(nfsrv_remove, Xdr().fh(pub, true).str("Ab"), true);
    EXPECT_EQ(r.status, static_cast<uint32_t>(NFSERR_STALE));
    EXPECT_TRUE(exists("/pub/Ab"));
}

// Escapes and paths stay below the export's root.
TEST_F(NfsdNsPublic, PathsStayInsideTheExport) {
    ASSERT_EQ(symlink("../../etc", "/pub/up"), 0);
    ASSERT_EQ(symlink("/etc", "/pub/abs"), 0);
    Reply r = lookup("%41b");
    expect_names(r, "/pub/Ab", "%41b");
    r = lookup("..");
    expect_names(r, "/pub", "..");
    r = lookup("docs/../../..");
    expect_names(r, "/pub", "docs/../../..");
    struct Case {
        const char* path;
        int error;
    } cases[] = {
        {"a%2fb", EACCES},       // an escaped slash
        {"Ab%00x", EACCES},      // an escaped NUL
        {"Ab%4", ENOENT},        // an escape cut short
        {"up/passwd", ENOENT},   // a relative link climbing out
        {"abs/passwd", ENOENT},  // an absolute link: from the export's root
        {"../etc/passwd", ENOENT},
    };
    for (const Case& c : cases) {
        r = lookup(c.path);
        EXPECT_EQ(r.status, wire(nfsrv_lookup, true, c.error)) << c.path;
    }
}

// A result on a file system mounted inside the public one is refused,
// whether that file system is exported to the client or not.
TEST_F(NfsdNsPublic, ResultOnAnotherMountIsRefused) {
    ASSERT_EQ(mkdir("/pub/m"), 0);
    mount_below("/pub/m");
    Reply r = lookup("m", false);
    EXPECT_NE(r.status, 0u);
    ASSERT_EQ(export_fs("/pub/m", 0), 0);
    r = lookup("m", false);
    EXPECT_EQ(r.status, static_cast<uint32_t>(NFSERR_PERM));
}

// ---- Calls cut short.

// Every prefix of a valid call either answers or is dropped, and either
// way gives back every vnode, path buffer and mbuf it took.
TEST_F(NfsdNs, CallsCutShortReleaseEverything) {
    ASSERT_EQ(mkdir("/d"), 0);
    ASSERT_EQ(create("/f"), 0);
    const nfsrv_fh root = fh_of("/", true);
    const nfsrv_fh d = fh_of("/d", true);
    const nfsrv_fh f = fh_of("/f", true);
    struct Case {
        const char* what;
        nfsrv_proc_t proc;
        Xdr args;
    } cases[] = {
        {"create", nfsrv_create, Xdr().fh(root, true).str("new").u32(NFSV3CREATE_UNCHECKED).sattr3(0644)},
        {"mkdir", nfsrv_mkdir, Xdr().fh(root, true).str("nd").sattr3(0755)},
        {"symlink", nfsrv_symlink, Xdr().fh(root, true).str("sl").sattr3(0777).str("target")},
        {"mknod", nfsrv_mknod, Xdr().fh(root, true).str("c").u32(NFCHR).sattr3(0600).u32(1).u32(2)},
        {"rename", nfsrv_rename, Xdr().fh(root, true).str("f").fh(d, true).str("g")},
        {"link", nfsrv_link, Xdr().fh(f, true).fh(d, true).str("h")},
    };
    for (const Case& c : cases) {
        for (size_t cut = 4; cut < c.args.b.size(); cut += 4) {
            Xdr part;
            part.b.assign(c.args.b.begin(), c.args.b.begin() + static_cast<long>(cut));
            Reply r = call(c.proc, part, true, 12);
            EXPECT_TRUE(r.sent || r.ret != 0) << c.what << " cut at " << cut;
            EXPECT_FALSE(r.sent && r.ret != 0) << c.what << " cut at " << cut;
        }
        EXPECT_EQ(rootvnode->v_usecount, root_refs_) << c.what;
    }
    EXPECT_TRUE(exists("/f"));
    EXPECT_FALSE(exists("/new"));
}

}  // namespace
