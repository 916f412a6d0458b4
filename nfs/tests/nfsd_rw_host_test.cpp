// The server's READ, WRITE, COMMIT, write gathering and directory reading
// over a tmpfs root exported to every client: calls are built as the
// intake hands them over (the arguments' chain, the caller's credential
// and address), replies are read back word by word.  Reads copy here (the
// host has no kernel mappings for lent pages; the bench runs the loan on
// the board).

#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "nfs/nfs.h"
#include "nfs/nfs_export.h"
#include "nfs/nfs_serv.h"
#include "nfs/nfs_servrw.h"
#include "nfs/nfsrv_socket.h"
#include "nfs/tests/nfs_msg_test_util.h"
#include "net/tests/net_host_setup.h"
#include "netinet/in.h"
#include "sys/ilist.h"
#include "sys/mbuf.h"
#include "sys/socket.h"
#include "sys/timevar.h"
#include "vfs/tests/syscalls_test_env.h"

namespace {

using fscalls_test::kIfWht;

constexpr uint32_t kTrue = 1;

// ---- Building calls.

struct Args {
    std::vector<uint8_t> b;
    Args& u32(uint32_t v) {
        for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
        return *this;
    }
    Args& u64(uint64_t v) { return u32(static_cast<uint32_t>(v >> 32)).u32(static_cast<uint32_t>(v)); }
    Args& opaque(const void* p, size_t n) {
        const auto* c = static_cast<const uint8_t*>(p);
        b.insert(b.end(), c, c + n);
        while (b.size() % 4) b.push_back(0);
        return *this;
    }
    Args& fh(const struct nfsrv_fh& fh, bool v3) {
        if (!v3) return opaque(fh.nsfh_data, NFSX_V2FH);
        u32(fh.nsfh_size);
        return opaque(fh.nsfh_data, fh.nsfh_size);
    }
};

// The bytes in clusters, as a large datagram arrives.
struct mbuf* chain_of(const std::vector<uint8_t>& b) {
    struct mbuf* top = m_gethdr(MBUF_WAIT, MT_DATA);
    m_clget(top, MBUF_WAIT);
    struct mbuf* m = top;
    size_t done = 0;
    for (;;) {
        const size_t n = std::min(b.size() - done, static_cast<size_t>(MCLBYTES));
        memcpy(mtod(m, char*), b.data() + done, n);
        m->m_len = static_cast<int>(n);
        done += n;
        if (done == b.size()) break;
        m->m_next = m_getcl(MBUF_WAIT, MT_DATA, 0);
        m = m->m_next;
    }
    top->m_pkthdr.pktlen = static_cast<int>(b.size());
    return top;
}

using nfs_test::inet_name;

// Who calls and from where.
struct Caller {
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
    uint32_t addr = 0xc6336402;  // 198.51.100.2
    uint16_t port = 700;
    bool udp = false;
};

kauth_cred_t cred_of(const Caller& c) {
    kauth_cred_t cr = kauth_cred_alloc();
    kauth_cred_setuid(cr, c.uid);
    kauth_cred_seteuid(cr, c.uid);
    kauth_cred_setsvuid(cr, c.uid);
    kauth_cred_setgid(cr, c.gid);
    kauth_cred_setegid(cr, c.gid);
    kauth_cred_setsvgid(cr, c.gid);
    EXPECT_EQ(kauth_cred_setgroups(cr, c.groups.data(), c.groups.size(), 0, UIO_SYSSPACE), 0);
    return cr;
}

struct nfsrv_request* request(int proc, bool v3, const Args& a, const Caller& who = Caller{}) {
    auto* nd = new nfsrv_request{};
    nd->nd_mrep = chain_of(a.b);
    nd->nd_md = nd->nd_mrep;
    nd->nd_dpos = mtod(nd->nd_mrep, char*);
    nd->nd_procnum = proc;
    nd->nd_flag = v3 ? ND_NFSV3 : 0;
    nd->nd_retxid = 0x1234;
    nd->nd_cr = cred_of(who);
    nd->nd_nam = inet_name(who.addr, who.port);
    if (who.udp) nd->nd_nam2 = inet_name(who.addr, who.port);
    return nd;
}

void free_request(struct nfsrv_request* nd) {
    m_freem(nd->nd_mrep);
    m_freem(nd->nd_mreq);
    m_freem(nd->nd_nam);
    m_freem(nd->nd_nam2);
    kauth_cred_free(nd->nd_cr);
    delete nd;
}

// ---- Reading replies.

struct Reply {
    std::vector<uint8_t> b;
    size_t pos = 7 * 4;  // past xid, direction, accepted, verifier, accept status, NFS status

    explicit Reply(struct mbuf* m) {
        for (; m != nullptr; m = m->m_next) b.insert(b.end(), mtod(m, uint8_t*), mtod(m, uint8_t*) + m->m_len);
    }
    uint32_t word(size_t i) const {
        if (i * 4 + 4 > b.size()) return 0xdeadbeef;
        return uint32_t{b[i * 4]} << 24 | uint32_t{b[i * 4 + 1]} << 16 | uint32_t{b[i * 4 + 2]} << 8 | b[i * 4 + 3];
    }
    uint32_t accept() const { return word(5); }
    uint32_t status() const { return word(6); }
    uint32_t u32() {
        const uint32_t w = word(pos / 4);
        pos += 4;
        return w;
    }
    uint64_t u64() {
        const uint64_t hi = u32();
        return hi << 32 | u32();
    }
    void skip(size_t n) { pos += n; }
    // A version 3 attribute record's size, skipping the record.
    uint64_t fattr3_size() {
        const size_t at = pos;
        pos = at + 5 * 4;
        const uint64_t size = u64();
        pos = at + NFSX_V3FATTR;
        return size;
    }
    size_t left() const { return b.size() - pos; }
};

// ---- The fixture: a tmpfs root exported to everyone.

struct NfsdRw : fscalls_test::tmpfs_root {
    struct nfsrv_socket* slp = nullptr;
    int saved_loan = 0;
    unsigned mb0 = 0, mcl0 = 0;

    void SetUp() override {
        uvm = {};  // the page layer starts afresh for each test
        tmpfs_root::SetUp();
        net_host_setup();
        nfs_init();
        static bool server_up = false;
        if (!server_up) nfsrv_init(0);
        server_up = true;
        mountlist_append(mp);  // where handles find their file system
        slp = new nfsrv_socket{};
        saved_loan = nfsd_use_loan;
        nfsd_use_loan = 0;
        export_root();
        mb0 = nfs_test::pool_out(mb_cache);
        mcl0 = nfs_test::pool_out(mcl_cache);
    }
    void TearDown() override {
        EXPECT_EQ(nfs_test::pool_out(mb_cache), mb0) << "mbufs not returned";
        EXPECT_EQ(nfs_test::pool_out(mcl_cache), mcl0) << "clusters not returned";
        nfsd_use_loan = saved_loan;
        delete slp;
        netexport_unmount(mp);
        netexport_fini();
        nfs_fini();
        {
            mutex_enter(&mountlist_lock);
            itailq<&mount::mnt_list>(mountlist).remove(mp);
            itailq<&mount::mnt_list>::init_entry(mp);
            mutex_exit(&mountlist_lock);
        }
        tmpfs_root::TearDown();
    }

    // The root to every client, read-write, root staying root.
    void export_root() {
        netexport_init();
        struct export_request ex = {};
        ex.ex_flags = MNT_EXPORTED;
        ASSERT_EQ(netexport_set(mp, &ex), 0);
    }

    // The handle of path.
    static struct nfsrv_fh handle(const char* path, bool v3) {
        struct vnode* vp = nullptr;
        struct nfsrv_fh fh = {};
        EXPECT_EQ(namei_simple_kernel(path, NSM_NOFOLLOW_NOEMULROOT, &vp), 0) << path;
        if (vp == nullptr) return fh;
        EXPECT_EQ(nfsrv_composefh(vp, &fh, v3), 0);
        vrele(vp);
        return fh;
    }

    void write_file(const char* path, const std::string& data, mode_t mode = 0644) {
        ASSERT_EQ(create(path, mode), 0);
        struct vnode* vp = nullptr;
        ASSERT_EQ(namei_simple_kernel(path, NSM_NOFOLLOW_NOEMULROOT, &vp), 0);
        (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
        EXPECT_EQ(vn_rdwr(UIO_WRITE, vp, const_cast<char*>(data.data()), static_cast<int>(data.size()), 0,
                          UIO_SYSSPACE, IO_NODELOCKED, NOCRED, nullptr, curlwp),
                  0);
        vput(vp);
    }

    static std::string read_file(const char* path) {
        struct vattr va;
        EXPECT_EQ(attr(path, &va), 0);
        std::string s(va.va_size, '\0');
        struct vnode* vp = nullptr;
        EXPECT_EQ(namei_simple_kernel(path, NSM_NOFOLLOW_NOEMULROOT, &vp), 0);
        (void)vn_lock(vp, LK_SHARED | LK_RETRY);
        EXPECT_EQ(vn_rdwr(UIO_READ, vp, s.data(), static_cast<int>(s.size()), 0, UIO_SYSSPACE, IO_NODELOCKED,
                          NOCRED, nullptr, curlwp),
                  0);
        vput(vp);
        return s;
    }

    // Runs a handler; the reply, with the call answered (0) and its request
    // chain gone.
    template <class H>
    Reply call(H handler, struct nfsrv_request* nd) {
        struct mbuf* mreq = nullptr;
        netexport_rdlock();  // as the dispatcher holds it around a handler
        EXPECT_EQ(handler(nd, slp, curlwp, &mreq), 0);
        netexport_rdunlock();
        EXPECT_EQ(nd->nd_mrep, nullptr) << "request chain kept";
        Reply r(mreq);
        m_freem(mreq);
        free_request(nd);
        return r;
    }
};

std::string pattern(size_t n, unsigned seed = 1) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++) s[i] = static_cast<char>('a' + (i * 7 + seed) % 26);
    return s;
}

// ---- READ.

// The count is cut to the file's end and to the version's and transport's
// limit; the data is padded to a word, and end of file reported when the
// read reaches it.
TEST_F(NfsdRw, ReadCountsAndEndOfFile) {
    const std::string data = pattern(100000);
    write_file("f", data);
    struct Case {
        const char* what;
        bool v3, udp;
        uint64_t off;
        uint32_t count;
        uint32_t want;
        bool eof;
    } cases[] = {
        {"10 bytes at the end", true, false, 99990, 10, 10, true},
        {"at the size", true, false, 100000, 10, 0, true},
        {"beyond the size", true, false, 200000, 10, 0, true},
        {"inside", true, false, 5, 3, 3, false},
        {"v3 over UDP", true, true, 0, 100000, 61440, false},
        {"v3 over TCP", true, false, 0, 100000, 65536, false},
        {"v2", false, true, 0, 100000, 8192, false},
        {"v2 10 bytes at the end", false, true, 99990, 10, 10, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Args a;
        a.fh(handle("f", c.v3), c.v3);
        if (c.v3)
            a.u64(c.off).u32(c.count);
        else
            a.u32(static_cast<uint32_t>(c.off)).u32(c.count).u32(0);
        Caller who;
        who.udp = c.udp;
        Reply r = call(nfsrv_read, request(NFSPROC_READ, c.v3, a, who));
        ASSERT_EQ(r.status(), 0u);
        if (c.v3) {
            EXPECT_EQ(r.u32(), kTrue);
            EXPECT_EQ(r.fattr3_size(), data.size());
            EXPECT_EQ(r.u32(), c.want);
            EXPECT_EQ(r.u32(), c.eof ? 1u : 0u);
        } else {
            r.skip(NFSX_V2FATTR);
        }
        ASSERT_EQ(r.u32(), c.want);
        ASSERT_EQ(r.left(), nfsm_rndup(c.want)) << "data padded to a word, nothing more";
        EXPECT_EQ(std::string(r.b.begin() + static_cast<long>(r.pos), r.b.begin() + static_cast<long>(r.pos + c.want)),
                  data.substr(std::min<uint64_t>(c.off, data.size()), c.want));
        for (size_t i = r.pos + c.want; i < r.b.size(); i++) EXPECT_EQ(r.b[i], 0) << "padding";
    }
}

// READ refuses what is not a regular file by version, and lets a caller
// read a file it may only execute (clients load programs through READ).
TEST_F(NfsdRw, ReadTypesAndExecuteOnly) {
    write_file("x", "program", 0711);
    ASSERT_EQ(mkdir("d"), 0);
    struct Case {
        const char* path;
        bool v3;
        uint32_t status;
    } cases[] = {{"d", true, 22}, {"d", false, 21}, {"x", true, 0}, {"x", false, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + (c.v3 ? " v3" : " v2"));
        Args a;
        a.fh(handle(c.path, c.v3), c.v3);
        if (c.v3)
            a.u64(0).u32(100);
        else
            a.u32(0).u32(100).u32(0);
        Caller other;
        other.uid = 1000;
        other.gid = 1000;
        Reply r = call(nfsrv_read, request(NFSPROC_READ, c.v3, a, other));
        EXPECT_EQ(r.status(), c.status);
        if (c.v3 && c.status != 0) {
            EXPECT_EQ(r.u32(), kTrue) << "post-operation attributes";
        }
    }
}

// ---- WRITE and COMMIT.

Args write_args(const struct nfsrv_fh& fh, bool v3, uint64_t off, uint32_t len, int stable, size_t carried) {
    Args a;
    a.fh(fh, v3);
    if (v3)
        a.u64(off).u32(len).u32(static_cast<uint32_t>(stable)).u32(len);
    else
        a.u32(0).u32(static_cast<uint32_t>(off)).u32(0).u32(len);
    const std::string d = pattern(carried, 3);
    return a.opaque(d.data(), d.size());
}

// Bad lengths answer EIO, not garbage; a zero-length write answers the
// current attributes; data-sync writes are committed file-sync; every
// success carries the boot-time verifier.
TEST_F(NfsdRw, WriteLengthsAndStableModes) {
    write_file("f", "0123456789");
    struct Case {
        const char* what;
        uint32_t len;
        size_t carried;
        int stable;
        uint32_t status, committed;
        uint64_t size;
    } cases[] = {
        {"65537 bytes", 65537, 65537, 2, 5, 0, 10},
        {"chain shorter than the length", 100, 96, 2, 5, 0, 10},
        {"nothing", 0, 0, 0, 0, 0, 10},
        {"unstable", 20, 20, 0, 0, 0, 20},
        {"data sync", 30, 30, 1, 0, 2, 30},
        {"file sync", 40, 40, 2, 0, 2, 40},
        {"65536 bytes", 65536, 65536, 2, 0, 2, 65536},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Reply r = call(nfsrv_write,
                       request(NFSPROC_WRITE, true, write_args(handle("f", true), true, 0, c.len, c.stable, c.carried)));
        ASSERT_EQ(r.accept(), 0u);
        ASSERT_EQ(r.status(), c.status);
        if (c.status != 0) continue;
        EXPECT_EQ(r.u32(), kTrue) << "pre-operation attributes";
        r.skip(6 * 4);
        EXPECT_EQ(r.u32(), kTrue);
        EXPECT_EQ(r.fattr3_size(), c.size);
        EXPECT_EQ(r.u32(), c.len);
        EXPECT_EQ(r.u32(), c.committed);
        EXPECT_EQ(r.u32(), static_cast<uint32_t>(boottime.tv_sec));
        EXPECT_EQ(r.u32(), static_cast<uint32_t>(boottime.tv_nsec / 1000));
        if (c.len > 0) {
            EXPECT_EQ(read_file("f").substr(0, c.len), pattern(c.len, 3));
        }
    }
}

// What may not be written is refused by version: a directory (version 2
// EISDIR, version 3 EINVAL), and any file of a read-only export (EROFS),
// leaving the file as it was; version 2 answers a write with the new
// attributes.
TEST_F(NfsdRw, WriteRefusals) {
    write_file("f", "0123456789");
    ASSERT_EQ(mkdir("d"), 0);
    struct Case {
        const char* what;
        const char* path;
        bool v3, rdonly;
        uint32_t status;
    } cases[] = {
        {"directory v3", "d", true, false, 22}, {"directory v2", "d", false, false, 21},
        {"read-only export v3", "f", true, true, 30}, {"read-only export v2", "f", false, true, 30},
        {"file v2", "f", false, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        netexport_unmount(mp);
        struct export_request ex = {};
        ex.ex_flags = MNT_EXPORTED | (c.rdonly ? MNT_EXRDONLY : 0);
        ASSERT_EQ(netexport_set(mp, &ex), 0);
        Reply r = call(nfsrv_write, request(NFSPROC_WRITE, c.v3, write_args(handle(c.path, c.v3), c.v3, 0, 4, 2, 4)));
        ASSERT_EQ(r.status(), c.status);
        if (c.status == 0) {
            EXPECT_EQ(r.word(7 + 5), 10u) << "size after the write";
            EXPECT_EQ(r.b.size(), 7 * 4 + NFSX_V2FATTR);
            EXPECT_EQ(read_file("f"), pattern(4, 3) + "456789");
        } else {
            EXPECT_EQ(read_file("f"), "0123456789");
        }
    }
}

// COMMIT of the whole file, of a range, and beyond the end all succeed
// with the verifier.
TEST_F(NfsdRw, CommitRanges) {
    write_file("f", pattern(5000));
    const uint64_t offs[] = {0, 100, 4999, 5000, 1ull << 40};
    for (uint64_t off : offs) {
        SCOPED_TRACE(off);
        Args a;
        a.fh(handle("f", true), true).u64(off).u32(off == 100 ? 200 : 0);
        Reply r = call(nfsrv_commit, request(NFSPROC_COMMIT, true, a));
        ASSERT_EQ(r.status(), 0u);
        r.skip(NFSX_V3WCCDATA);
        EXPECT_EQ(r.u32(), static_cast<uint32_t>(boottime.tv_sec));
    }
}

// ---- Write gathering.

struct NfsdGather : NfsdRw {
    int gather(struct nfsrv_request** ndp, struct mbuf** mrq) {
        netexport_rdlock();
        const int r = nfsrv_writegather(ndp, slp, curlwp, mrq);
        netexport_rdunlock();
        return r;
    }
    // The clock passing the deadline of everything queued.
    void expire() {
        mutex_spin_enter(&nfsd_lock);
        for (struct nfsrv_request* w : ilist<&nfsrv_request::nd_tq>(slp->ns_tq)) w->nd_time = 0;
        mutex_spin_exit(&nfsd_lock);
    }
    // Queues a version 2 write of len bytes at off: no reply may be ready.
    void queue(const char* path, uint64_t off, uint32_t len, const Caller& who, unsigned seed) {
        Args a;
        a.fh(handle(path, false), false).u32(0).u32(static_cast<uint32_t>(off)).u32(0).u32(len);
        const std::string d = pattern(len, seed);
        a.opaque(d.data(), d.size());
        struct nfsrv_request* nd = request(NFSPROC_WRITE, false, a, who);
        struct mbuf* mreq = nullptr;
        ASSERT_EQ(gather(&nd, &mreq), 0);
        EXPECT_EQ(nd, nullptr) << "answered before its deadline";
        EXPECT_EQ(mreq, nullptr);
    }
    // Collects every reply ready, by transaction order of arrival.
    std::vector<Reply> collect() {
        std::vector<Reply> out;
        for (;;) {
            struct nfsrv_request* nd = nullptr;
            struct mbuf* mreq = nullptr;
            EXPECT_EQ(gather(&nd, &mreq), 0);
            if (nd == nullptr) {
                EXPECT_EQ(mreq, nullptr);
                break;
            }
            out.emplace_back(mreq);
            m_freem(mreq);
            free_request(nd);
        }
        return out;
    }
};

// Two contiguous 8192-byte writes of one client and user within the delay
// go down as one write of 16384 bytes; each is answered, with the same
// attributes after the write.
TEST_F(NfsdGather, ContiguousWritesMerge) {
    write_file("f", "");
    const uint32_t before = nfsstats.srvvop_writes;
    queue("f", 0, 8192, Caller{}, 1);
    queue("f", 8192, 8192, Caller{}, 2);
    expire();
    std::vector<Reply> replies = collect();
    EXPECT_EQ(nfsstats.srvvop_writes - before, 1u) << "one file-system write";
    ASSERT_EQ(replies.size(), 2u);
    for (Reply& r : replies) {
        EXPECT_EQ(r.status(), 0u);
        EXPECT_EQ(r.word(7 + 5), 16384u) << "size after the merged write";
        EXPECT_EQ(r.b.size(), 7 * 4 + NFSX_V2FATTR);
    }
    EXPECT_EQ(read_file("f"), pattern(8192, 1) + pattern(8192, 2));
}

// Writes of other clients, other ports or other credentials are never
// merged, and a write lying inside an earlier one is answered all the same.
TEST_F(NfsdGather, OnlyOneClientAndCredentialMerge) {
    // Not root, whom the export maps to its anonymous identity.
    Caller base;
    base.uid = 5;
    base.gid = 5;
    Caller other_host = base;
    other_host.addr = 0xc6336403;
    Caller other_port = base;
    other_port.port = 701;
    Caller other_user = base;
    other_user.uid = 7;
    Caller other_groups = base;
    other_groups.groups = {6};
    struct Case {
        const char* what;
        Caller second;
        uint64_t off2;
        uint32_t writes;
    } cases[] = {
        {"same", base, 8192, 1},         {"other host", other_host, 8192, 2},
        {"other port", other_port, 8192, 2}, {"other user", other_user, 8192, 2},
        {"other groups", other_groups, 8192, 2}, {"inside the first", base, 100, 1},
        {"overlapping the first's end", base, 6144, 1},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = "f" + std::to_string(n++);
        write_file(name.c_str(), "");
        ASSERT_EQ(chmod(name.c_str(), 0666), 0);  // every caller of the table may write
        const uint32_t before = nfsstats.srvvop_writes;
        queue(name.c_str(), 0, 8192, base, 1);
        queue(name.c_str(), c.off2, 4096, c.second, 2);
        expire();
        std::vector<Reply> replies = collect();
        EXPECT_EQ(nfsstats.srvvop_writes - before, c.writes);
        ASSERT_EQ(replies.size(), 2u);
        for (const Reply& r : replies) EXPECT_EQ(r.status(), 0u);
        // Merged, the first one's bytes stay where both wrote (the rows that
        // are not merged do not overlap).
        std::string want = pattern(8192, 1);
        const std::string second = pattern(4096, 2);
        if (want.size() < c.off2 + 4096) want.resize(c.off2 + 4096);
        for (size_t i = c.off2; i < c.off2 + 4096; i++)
            if (c.writes == 2 || i >= 8192) want[i] = second[i - c.off2];
        EXPECT_EQ(read_file(name.c_str()), want);
    }
}

// Handles are compared whole: two handles alike in their first 24 bytes
// but not after are other files and never merged.
TEST_F(NfsdGather, HandlesComparedWhole) {
    struct nfsrv_request a = {}, b = {};
    a.nd_cr = b.nd_cr = cred_of(Caller{});
    a.nd_nam = b.nd_nam = inet_name(0xc6336402, 700);
    a.nd_fh.nsfh_size = b.nd_fh.nsfh_size = 32;
    for (int i = 0; i < 32; i++) a.nd_fh.nsfh_data[i] = b.nd_fh.nsfh_data[i] = static_cast<uint8_t>(i);
    EXPECT_TRUE(nfsrv_data::write_mergeable(&a, &b));
    b.nd_fh.nsfh_data[28] ^= 1;
    EXPECT_FALSE(nfsrv_data::write_mergeable(&a, &b));
    m_freem(a.nd_nam);
    kauth_cred_free(a.nd_cr);
}

// A write the caller may not make, or with a bad length, is answered at
// once with its own error and never joins another's group.
TEST_F(NfsdGather, EachWriteCheckedBeforeQueueing) {
    Caller stranger;
    stranger.uid = 1000;
    stranger.gid = 1000;
    struct Case {
        const char* what;
        Caller who;
        uint32_t len;
        size_t carried;
        uint32_t status;
    } cases[] = {
        {"no write permission", stranger, 4096, 4096, 13},
        {"65537 bytes", Caller{}, 65537, 65537, 5},
        {"chain shorter than the length", Caller{}, 4096, 4000, 5},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = "ro" + std::to_string(n++);
        write_file(name.c_str(), "", 0644);
        const uint32_t before = nfsstats.srvvop_writes;
        queue(name.c_str(), 0, 8192, Caller{}, 1);
        Args a;
        a.fh(handle(name.c_str(), false), false).u32(0).u32(8192).u32(0).u32(c.len);
        const std::string d = pattern(c.carried, 9);
        a.opaque(d.data(), d.size());
        struct nfsrv_request* nd = request(NFSPROC_WRITE, false, a, c.who);
        struct mbuf* mreq = nullptr;
        ASSERT_EQ(gather(&nd, &mreq), 0);
        ASSERT_NE(nd, nullptr) << "answered at once";
        EXPECT_EQ(Reply(mreq).status(), c.status);
        m_freem(mreq);
        free_request(nd);
        expire();
        std::vector<Reply> replies = collect();
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0].status(), 0u);
        EXPECT_EQ(nfsstats.srvvop_writes - before, 1u);
        EXPECT_EQ(read_file(name.c_str()), pattern(8192, 1));
    }
}

// ---- READDIR and READDIRPLUS.

Args readdir_args(const struct nfsrv_fh& fh, bool v3, uint64_t cookie, uint32_t count) {
    Args a;
    a.fh(fh, v3);
    if (v3) return a.u64(cookie).u64(0).u32(count);
    return a.u32(static_cast<uint32_t>(cookie)).u32(count);
}

// The names of a version 3 READDIR reply; *eof its flag, *last the last
// cookie.
std::vector<std::string> v3_names(Reply& r, bool* eof, uint64_t* last) {
    std::vector<std::string> names;
    EXPECT_EQ(r.u32(), kTrue);
    r.skip(NFSX_V3FATTR + NFSX_V3COOKIEVERF);
    while (r.u32() == kTrue) {
        (void)r.u64();
        const uint32_t n = r.u32();
        names.emplace_back(r.b.begin() + static_cast<long>(r.pos), r.b.begin() + static_cast<long>(r.pos + n));
        r.skip(nfsm_rndup(n));
        *last = r.u64();
    }
    *eof = r.u32() == kTrue;
    return names;
}

// A first buffer holding nothing but whiteouts is read past until a live
// entry is found.
TEST_F(NfsdRw, ReaddirPastHiddenBuffer) {
    ASSERT_EQ(mkdir("d", 0777), 0);
    for (int i = 0; i < 80; i++) ASSERT_EQ(mknod(("d/w" + std::to_string(i)).c_str(), kIfWht, 0), 0);
    write_file("d/live", "");
    // Past "." and "..": the cookie after the second entry.
    Reply first = call(nfsrv_readdir, request(NFSPROC_READDIR, true, readdir_args(handle("d", true), true, 0, 72)));
    ASSERT_EQ(first.status(), 0u);
    bool eof = true;
    uint64_t cookie = 0;
    ASSERT_EQ(v3_names(first, &eof, &cookie), (std::vector<std::string>{".", ".."}));
    Reply r = call(nfsrv_readdir, request(NFSPROC_READDIR, true, readdir_args(handle("d", true), true, cookie, 1000)));
    ASSERT_EQ(r.status(), 0u);
    EXPECT_EQ(v3_names(r, &eof, &cookie), std::vector<std::string>{"live"});
    EXPECT_TRUE(eof);
    // From the last cookie on nothing is left: an empty list at the end.
    Reply end = call(nfsrv_readdir, request(NFSPROC_READDIR, true, readdir_args(handle("d", true), true, cookie, 1000)));
    ASSERT_EQ(end.status(), 0u);
    EXPECT_EQ(v3_names(end, &eof, &cookie), std::vector<std::string>{});
    EXPECT_TRUE(eof);
}

// Counts: too small for one entry and 0 answer too small (version 2: I/O
// error, having no such status); a huge count is cut to the limit and
// answers the whole directory; a file is not a directory.
TEST_F(NfsdRw, ReaddirCounts) {
    ASSERT_EQ(mkdir("d", 0777), 0);
    write_file("d/a", "");
    write_file("f", "");
    struct Case {
        const char* what;
        const char* path;
        bool v3;
        uint32_t count;
        uint32_t status;
    } cases[] = {
        {"below one entry", "d", true, 20, 10005}, {"zero", "d", true, 0, 10005},
        {"v2 zero", "d", false, 0, 5},             {"huge", "d", true, 0xffffffff, 0},
        {"v2 huge", "d", false, 0xffffffff, 0},    {"a file", "f", true, 1000, 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Caller who;
        who.udp = true;
        Reply r = call(nfsrv_readdir,
                       request(NFSPROC_READDIR, c.v3, readdir_args(handle(c.path, c.v3), c.v3, 0, c.count), who));
        ASSERT_EQ(r.status(), c.status);
        if (c.status != 0 || !c.v3) continue;
        bool eof = false;
        uint64_t last = 0;
        EXPECT_EQ(v3_names(r, &eof, &last), (std::vector<std::string>{".", "..", "a"}));
        EXPECT_TRUE(eof);
    }
}

// A file system that cannot find vnodes by number makes READDIRPLUS
// answer not supported, so that clients fall back to READDIR.
TEST_F(NfsdRw, ReaddirplusWithoutVget) {
    ASSERT_EQ(mkdir("d", 0777), 0);
    Args a;
    a.fh(handle("d", true), true).u64(0).u64(0).u32(1000).u32(8000);
    Reply r = call(nfsrv_readdirplus, request(NFSPROC_READDIRPLUS, true, a));
    EXPECT_EQ(r.status(), 10004u);
    EXPECT_EQ(r.u32(), 0u) << "no attributes after the failed probe";
}

}  // namespace
