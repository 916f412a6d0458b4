// The server's export lists, file handles and name lookups over tmpfs
// mounts: a root file system, a second one covering /pub (the public
// export in the lookup tests) and, where a test needs it, a third one
// mounted below that.  The mount daemon's user memory is the host's.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "netinet/in.h"
#include "netinet6/in6.h"
#include "nfs/nfs.h"
#include "nfs/nfs_export.h"
#include "nfs/nfsproto.h"
#include "nfs/tests/nfs_msg_test_util.h"
#include "sys/domain.h"
#include "sys/kauth.h"
#include "sys/mbuf.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/syscallargs_vfs1.h"
#include "vfs/tests/syscalls_test_env.h"

namespace {

using fscalls_test::tmpfs_root;

// The address families as far as the export trees need them: the tables'
// key offsets, no protocols.
struct domain table_domain(int family, const char* name, int off, int maxkey) {
    struct domain d{};
    d.dom_family = family;
    d.dom_name = name;
    d.dom_rtattach = rn_inithead;
    d.dom_rtoffset = off;
    d.dom_maxrtkey = maxkey;
    return d;
}
struct domain test_inet = table_domain(AF_INET, "test-inet", 32, 34);
struct domain test_inet6 = table_domain(AF_INET6, "test-inet6", 64, 28);

void families_up() {
    static bool up = false;
    if (up) return;
    up = true;
    domain_attach(&test_inet);
    domain_attach(&test_inet6);
    rn_init();
}

constexpr uid_t kAnon = 32767;
constexpr int kExported = MNT_EXPORTED;

struct sockaddr_in sin4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port = 0) {
    struct sockaddr_in s{};
    s.sin_length = sizeof s;
    s.sin_family = AF_INET;
    s.sin_port = htons(port);
    const uint8_t bytes[4] = {a, b, c, d};
    memcpy(&s.sin_addr, bytes, 4);
    return s;
}

struct sockaddr_in6 sin6(uint8_t last, uint16_t port = 0) {
    struct sockaddr_in6 s{};
    s.sin6_len = sizeof s;
    s.sin6_family = AF_INET6;
    s.sin6_port = htons(port);
    s.sin6_addr.s6_addr[0] = 0x20;
    s.sin6_addr.s6_addr[1] = 0x01;
    s.sin6_addr.s6_addr[2] = 0x0d;
    s.sin6_addr.s6_addr[3] = 0xb8;
    s.sin6_addr.s6_addr[15] = last;
    return s;
}

// An entry as the mount daemon writes it; the addresses stay in the
// caller's storage ("user" memory).
struct entry {
    struct export_request req{};
    entry(int flags, const void* addr = nullptr, int addrlen = 0, const void* mask = nullptr, int masklen = 0,
          uid_t anon = kAnon) {
        req.ex_flags = flags;
        req.ex_root = static_cast<uint32_t>(-2);
        req.ex_anon.cr_uid = anon;
        req.ex_anon.cr_gid = anon;
        req.ex_anon.cr_ngroups = 1;
        req.ex_anon.cr_groups[0] = anon;
        req.ex_addr = static_cast<struct sockaddr*>(const_cast<void*>(addr));
        req.ex_addrlen = addrlen;
        req.ex_mask = static_cast<struct sockaddr*>(const_cast<void*>(mask));
        req.ex_masklen = masklen;
    }
};

struct mbuf* name_mbuf(const void* sa) {
    struct mbuf* m = m_get(MBUF_WAIT, MT_SONAME);
    const size_t len = static_cast<const struct sockaddr*>(sa)->sa_len;
    memcpy(mtod(m, void*), sa, len);
    m->m_len = static_cast<int>(len);
    return m;
}

class NfsdExportFixture : public tmpfs_root {
protected:
    kauth_listener_t net_listener = nullptr;
    struct sockaddr_in net = sin4(198, 51, 100, 0);
    struct sockaddr_in mask24 = sin4(255, 255, 255, 0);

    void SetUp() override {
        tmpfs_root::SetUp();
        if (mb_cache == nullptr) {
            if (physmem == 0) physmem = 16384;
            sysctl_basenode_init();
            mbinit();
        }
        families_up();
        net_listener = kauth_listen_scope(KAUTH_SCOPE_NETWORK, fscalls_test::root_vnode_cb, nullptr);
        netexport_init();
    }
    void TearDown() override {
        if (covering != nullptr) netexport_unmount(covering);
        netexport_unmount(mp);
        EXPECT_FALSE(netexport_hasexports());
        netexport_fini();
        kauth_unlisten_scope(net_listener);
        tmpfs_root::TearDown();
    }

    // One call of the mount daemon for path with n entries.
    static int set(const char* path, const struct export_request* e, size_t n = 1) {
        struct mountd_exports_list mel{};
        mel.mel_path = path;
        mel.mel_nexports = n;
        mel.mel_exports = const_cast<struct export_request*>(e);
        return mountd_set_exports_list(&mel, curlwp, nullptr);
    }
    static int clear(const char* path) { return set(path, nullptr, 0); }

    // The export check of m for a client, with its flags.
    static int check(struct mount* m, const void* client, int* flags = nullptr, kauth_cred_t* anon = nullptr) {
        struct mbuf* nam = client != nullptr ? name_mbuf(client) : nullptr;
        struct mount* got = nullptr;
        int fl = 0;
        kauth_cred_t an = nullptr;
        netexport_rdlock();
        const int error = netexport_check(m->mnt_stat.f_fsidx, nam, &got, &fl, &an);
        netexport_rdunlock();
        if (nam != nullptr) m_freem(nam);
        if (error == 0) {
            EXPECT_EQ(got, m);
        }
        if (flags != nullptr) *flags = fl;
        if (anon != nullptr) *anon = an;
        return error;
    }

    // The export of / to 198.51.100.0/24 with these flags.
    int export_net(int flags, const char* path = "/") {
        entry e(flags, &net, sizeof net, &mask24, sizeof mask24);
        return set(path, &e.req);
    }
};

// ---- Export lists.

using NfsdExports = NfsdExportFixture;

TEST_F(NfsdExports, EntryRequestsAndTheirRefusals) {
    struct sockaddr_in host = sin4(198, 51, 100, 7);
    struct sockaddr_in port1 = sin4(198, 51, 100, 7, 1);
    struct sockaddr_in tail = sin4(198, 51, 100, 7);
    tail.sin_pad[7] = 1;
    struct sockaddr_in6 host6 = sin6(7);
    struct sockaddr_in6 port6 = sin6(7, 2049);
    struct sockaddr_in unix_family = host;
    unix_family.sin_family = AF_LOCAL;
    struct sockaddr_in short_len = host;
    short_len.sin_length = 8;
    const char index_slash[] = "a/index.html";
    struct row {
        const char* what;
        std::vector<entry> before;  // each must succeed
        entry last;
        int error;
    };
    const int ro = kExported | MNT_EXRDONLY;
    entry pub(kExported | MNT_EXPUBLIC);
    entry pub_slash(kExported | MNT_EXPUBLIC);
    pub_slash.req.ex_indexfile = const_cast<char*>(index_slash);
    const row rows[] = {
        {"a default entry", {}, entry(kExported), 0},
        {"a second default entry", {entry(kExported)}, entry(kExported), EPERM},
        {"a request without the exported flag", {}, entry(0, &port1, sizeof port1), 0},
        {"the same address, the same flags", {entry(kExported, &host, 16)}, entry(kExported, &host, 16), 0},
        {"the same address, other flags", {entry(kExported, &host, 16)}, entry(ro, &host, 16), EPERM},
        {"the same address, another anonymous user",
         {entry(kExported, &host, 16)},
         entry(kExported, &host, 16, nullptr, 0, 99),
         EPERM},
        {"the same network, the same flags",
         {entry(kExported, &net, 16, &mask24, 16)},
         entry(kExported, &net, 16, &mask24, 16),
         0},
        {"IPv4 port 1", {}, entry(kExported, &port1, 16), EINVAL},
        {"IPv4 non-zero tail", {}, entry(kExported, &tail, 16), EINVAL},
        {"IPv4 length byte 8", {}, entry(kExported, &short_len, 16), EINVAL},
        {"IPv4 length byte cut to a given 8", {}, entry(kExported, &host, 8), EINVAL},
        {"an IPv6 address", {}, entry(kExported, &host6, 28), 0},
        {"IPv6 with a port", {}, entry(kExported, &port6, 28), EINVAL},
        {"a local-family address", {}, entry(kExported, &unix_family, 16), EINVAL},
        {"a mask of another family", {}, entry(kExported, &host, 16, &host6, 28), EINVAL},
        {"a mask with a port", {}, entry(kExported, &net, 16, &port1, 16), EINVAL},
        {"an address of 225 bytes", {}, entry(kExported, &host, 225), EINVAL},
        {"an address of -1 bytes", {}, entry(kExported, &host, -1), EINVAL},
        {"a public export", {}, pub, 0},
        {"an index name with '/'", {}, pub_slash, EINVAL},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        for (const entry& b : r.before) ASSERT_EQ(set("/", &b.req), 0);
        EXPECT_EQ(set("/", &r.last.req), r.error);
        EXPECT_EQ(clear("/"), 0);
        EXPECT_EQ(mp->mnt_flag & (MNT_EXPORTED | MNT_DEFEXPORTED | MNT_EXPUBLIC), 0);
    }
}

TEST_F(NfsdExports, TwoEntriesAtOnceAreRefusedBeforeAnyIsRead) {
    // The second entry's address is unreadable: refusing after copying
    // would show as EFAULT.
    struct sockaddr_in host = sin4(198, 51, 100, 7);
    entry two[2] = {entry(kExported, &host, 16), entry(kExported, reinterpret_cast<void*>(16), 16)};
    EXPECT_EQ(set("/", &two[0].req, 2), EOPNOTSUPP);
    EXPECT_EQ(mp->mnt_flag & MNT_EXPORTED, 0);
}

TEST_F(NfsdExports, OnlyThePrivilegedSetExports) {
    entry e(kExported);
    who.set(kauth_test::kUser);
    EXPECT_EQ(set("/", &e.req), EPERM);
    who.set(kauth_test::kRoot);
    EXPECT_EQ(set("/", &e.req), 0);
}

TEST_F(NfsdExports, ASecondPublicFileSystemIsBusy) {
    ASSERT_EQ(mkdir("/pub"), 0);
    cover("/pub");
    entry pub(kExported | MNT_EXPUBLIC);
    ASSERT_EQ(set("/pub", &pub.req), 0);
    EXPECT_EQ(set("/", &pub.req), EBUSY);
    // Giving it up frees the place.
    EXPECT_EQ(clear("/pub"), 0);
    EXPECT_EQ(set("/", &pub.req), 0);
}

TEST_F(NfsdExports, ClientsGetTheirEntrysFlagsOrNothing) {
    struct sockaddr_in in_net = sin4(198, 51, 100, 7, 1000);
    struct sockaddr_in outside = sin4(203, 0, 113, 7, 1000);
    struct sockaddr_in6 v6 = sin6(7, 1000);
    struct sockaddr_in6 v6_host = sin6(7);
    int flags = 0;
    kauth_cred_t anon = nullptr;
    EXPECT_EQ(check(mp, &in_net), EACCES) << "nothing exported yet";
    ASSERT_EQ(export_net(kExported | MNT_EXRDONLY), 0);
    EXPECT_EQ(check(mp, &in_net, &flags, &anon), 0);
    EXPECT_EQ(flags & MNT_EXRDONLY, MNT_EXRDONLY);
    EXPECT_EQ(kauth_cred_geteuid(anon), kAnon);
    EXPECT_EQ(check(mp, &outside), EACCES);
    EXPECT_EQ(check(mp, &v6), EACCES) << "no tree for the family";
    entry e6(kExported | MNT_EXKERB, &v6_host, sizeof v6_host);
    ASSERT_EQ(set("/", &e6.req), 0);
    EXPECT_EQ(check(mp, &v6, &flags), 0);
    EXPECT_EQ(flags & MNT_EXKERB, MNT_EXKERB);
    entry def(kExported | MNT_EXPORTANON);
    ASSERT_EQ(set("/", &def.req), 0);
    EXPECT_EQ(check(mp, &outside, &flags), 0);
    EXPECT_EQ(flags & MNT_EXPORTANON, MNT_EXPORTANON);
    EXPECT_EQ(check(mp, nullptr, &flags), 0) << "no address: the default entry";
    EXPECT_EQ(check(mp, &in_net, &flags), 0);
    EXPECT_EQ(flags & MNT_EXPORTANON, 0) << "the address entry wins";
    ASSERT_EQ(clear("/"), 0);
    EXPECT_EQ(check(mp, &in_net), EACCES);
    EXPECT_EQ(check(mp, &outside), EACCES);
    // Cleared means cleared: the default entry can be given again.
    EXPECT_EQ(set("/", &def.req), 0);
}

TEST_F(NfsdExports, UnmountAndOldStyleUpdatesReachTheLists) {
    ASSERT_EQ(export_net(kExported), 0);
    EXPECT_TRUE(netexport_hasexports());
    netexport_unmount(mp);
    EXPECT_FALSE(netexport_hasexports());
    EXPECT_EQ(mp->mnt_flag & MNT_EXPORTED, 0);

    struct export_args30 args{};
    args.eargs = entry(kExported, &net, sizeof net, &mask24, sizeof mask24).req;
    struct sockaddr_in in_net = sin4(198, 51, 100, 7);
    EXPECT_EQ(nfs_export_update_30(mp, "/", &args), 0);
    EXPECT_EQ(check(mp, &in_net), 0);
    args.eargs.ex_flags = MNT_DELEXPORT;
    EXPECT_EQ(nfs_export_update_30(mp, "/", &args), 0);
    EXPECT_EQ(check(mp, &in_net), EACCES);
    char dev[] = "/dev/wd0a";
    args.fspec = dev;
    EXPECT_EQ(nfs_export_update_30(mp, "/", &args), EJUSTRETURN) << "a mount update, not an export";
}

TEST_F(NfsdExports, AFileSystemWithoutHandlesCannotBeExported) {
    // A mount of a type whose handle probe does not answer E2BIG.
    struct vfsops ops = *mp->mnt_op;
    ops.vfs_vptofh = [](struct vnode*, struct fid*, size_t*) { return EOPNOTSUPP; };
    struct vfsops* saved = mp->mnt_op;
    mp->mnt_op = &ops;
    entry e(kExported);
    EXPECT_EQ(set("/", &e.req), EOPNOTSUPP);
    mp->mnt_op = saved;
    EXPECT_EQ(mp->mnt_flag & MNT_EXPORTED, 0);
}

}  // namespace
