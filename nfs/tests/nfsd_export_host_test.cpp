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
#include "nfs/nfsm_subs.h"
#include "nfs/nfsproto.h"
#include "nfs/tests/nfs_msg_test_util.h"
#include "sys/cons.h"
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
    // The value-initialised struct leaves every field not set below at zero or null, which is how
    // the domain ends up without protocols. Only the radix-tree hook and its two key parameters
    // are filled in beyond family and name.
    struct domain d{};
    d.dom_family = family;
    d.dom_name = name;
    d.dom_rtattach = rn_inithead;
    // The offset counts bits, not bytes, from the start of the sockaddr to the address. IPv4 has
    // length, family and port in front, 4 bytes or 32 bits; IPv6 also has the flow label, 8 bytes
    // or 64 bits. A wrong offset would make the tree compare ports instead of addresses.
    d.dom_rtoffset = off;
    d.dom_maxrtkey = maxkey;
    return d;
}
// domain_attach receives the addresses of these two objects, so they have static storage and
// outlive every fixture.
struct domain test_inet = table_domain(AF_INET, "test-inet", 32, 34);
struct domain test_inet6 = table_domain(AF_INET6, "test-inet6", 64, 28);

// Every SetUp calls this, but the attachment is process-wide, so the static flag lets only the
// first call through. The domains are attached before rn_init because the radix code takes its
// maximum key length from the attached domains.
void families_up() {
    static bool up = false;
    if (up) return;
    up = true;
    domain_attach(&test_inet);
    domain_attach(&test_inet6);
    rn_init();
}

// Used as uid, gid and sole group of the anonymous user. It differs from the users 0 and 1000 that
// the handle tests call with, so a mapped credential can't be mistaken for an unmapped one.
constexpr uid_t kAnon = 32767;
constexpr int kExported = MNT_EXPORTED;

// Builds an IPv4 address from its four octets, stored in the order given, so sin4(198, 51, 100, 7)
// holds the bytes c6 33 64 07 whatever the host's byte order. The zeroed padding matters: an
// export address with a non-zero tail is refused. The port defaults to 0 for the same reason,
// since an export address may not carry one.
struct sockaddr_in sin4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port = 0) {
    struct sockaddr_in s{};
    s.sin_length = sizeof s;
    s.sin_family = AF_INET;
    s.sin_port = htons(port);
    const uint8_t bytes[4] = {a, b, c, d};
    memcpy(&s.sin_addr, bytes, 4);
    return s;
}

// Yields 2001:db8::last, so two calls with the same last byte differ at most in the port. That is
// how a client with port 1024 can match an export entry made with port 0.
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
    // Only pointers to the address and mask are kept, so the sockaddr objects must live until the
    // request has been handed over. A null address makes a default entry, one for clients that no
    // address entry matches.
    struct export_request req{};
    entry(int flags, const void* addr = nullptr, int addrlen = 0, const void* mask = nullptr, int masklen = 0,
          uid_t anon = kAnon) {
        req.ex_flags = flags;
        // User 0 does not run as this value in these tests:
        // RootAndMappedUsersRunAsTheAnonymousUser expects root to become ex_anon's user.
        req.ex_root = static_cast<uint32_t>(-2);
        req.ex_anon.cr_uid = anon;
        req.ex_anon.cr_gid = anon;
        // One group, equal to the uid, so that a mapped credential can be checked completely: uid,
        // gid, group count and group 0.
        req.ex_anon.cr_ngroups = 1;
        req.ex_anon.cr_groups[0] = anon;
        req.ex_addr = static_cast<struct sockaddr*>(const_cast<void*>(addr));
        // The length is passed separately from the sockaddr's own length byte, which lets a test
        // make the two disagree, such as 8 given bytes of an address whose length byte says 16.
        req.ex_addrlen = addrlen;
        req.ex_mask = static_cast<struct sockaddr*>(const_cast<void*>(mask));
        req.ex_masklen = masklen;
    }
};

// Copies as many bytes as the sockaddr's own length byte says, 16 for sin4 and 28 for sin6, so one
// function serves both families. The length byte must be right and fit in one mbuf. The caller
// frees the result.
struct mbuf* name_mbuf(const void* sa) {
    struct mbuf* m = m_get(MBUF_WAIT, MT_SONAME);
    const size_t len = static_cast<const struct sockaddr*>(sa)->sa_len;
    memcpy(mtod(m, void*), sa, len);
    m->m_len = static_cast<int>(len);
    return m;
}

// Brings the export code up over the tmpfs root for each test and takes it down before the mounts
// go. Tests act as the mount daemon through set and clear, and as the server through check, which
// asks what a given client is allowed.
class NfsdExportFixture : public tmpfs_root {
protected:
    kauth_listener_t net_listener = nullptr;
    struct sockaddr_in net = sin4(198, 51, 100, 0);
    struct sockaddr_in mask24 = sin4(255, 255, 255, 0);

    void SetUp() override {
        // The page allocator starts over in every test of the program.
        uvm = {};
        tmpfs_root::SetUp();
        // Mbufs and address families have to be ready before a test can build a client name or add
        // an address to an export tree.
        nfs_test::mbufs_up();
        families_up();
        // The handle is kept so that TearDown can take the listener away again; otherwise each
        // test would leave one more registered.
        net_listener = kauth_listen_scope(KAUTH_SCOPE_NETWORK, fscalls_test::root_vnode_cb, nullptr);
        netexport_init();
    }
    void TearDown() override {
        // Exports are dropped while the mounts still exist, since the base class's TearDown comes
        // last. The covering mount is null unless the test called cover. The check in between
        // shows that no list is left for another mount before netexport_fini runs.
        if (covering != nullptr) netexport_unmount(covering);
        netexport_unmount(mp);
        EXPECT_FALSE(netexport_hasexports());
        netexport_fini();
        kauth_unlisten_scope(net_listener);
        tmpfs_root::TearDown();
    }

    // One call of the mount daemon for path with n entries.
    static int set(const char* path, const struct export_request* e, size_t n = 1) {
        // Goes through the daemon's entry point, with path lookup and authorization for curlwp,
        // unlike netexport_set, which takes the mount directly. The error comes back unchanged so
        // that tests can compare it.
        struct mountd_exports_list mel{};
        mel.mel_path = path;
        mel.mel_nexports = n;
        mel.mel_exports = const_cast<struct export_request*>(e);
        return mountd_set_exports_list(&mel, curlwp, nullptr);
    }
    // A list of zero entries means "remove what is there". It is expected to return 0 also when
    // the preceding set was refused and nothing is exported.
    static int clear(const char* path) { return set(path, nullptr, 0); }

    // The export check of m for a client, with its flags.
    static int check(struct mount* m, const void* client, int* flags = nullptr, kauth_cred_t* anon = nullptr) {
        // A null client gives a null name, which can match only the default entry.
        struct mbuf* nam = client != nullptr ? name_mbuf(client) : nullptr;
        struct mount* got = nullptr;
        int fl = 0;
        kauth_cred_t an = nullptr;
        // The read lock covers the lookup, as in the server. The credential handed back through
        // anon is read after the unlock, which works only because the test changes no export until
        // it has looked at it.
        netexport_rdlock();
        // The lookup goes by file-system id, not by mount pointer, so two mounts with equal ids
        // can't be told apart here. Comparing got with m afterwards catches a match on the wrong
        // mount.
        const int error = netexport_check(m->mnt_stat.f_fsidx, nam, &got, &fl, &an);
        netexport_rdunlock();
        if (nam != nullptr) m_freem(nam);
        if (error == 0) {
            EXPECT_EQ(got, m);
        }
        // Written on failure too: a refused client leaves the 0 set above unless the check itself
        // stored something.
        if (flags != nullptr) *flags = fl;
        if (anon != nullptr) *anon = an;
        return error;
    }

    // The export of / to 198.51.100.0/24 with these flags.
    int export_net(int flags, const char* path = "/") {
        // The entry itself may be a local, as it is needed only during set.
        entry e(flags, &net, sizeof net, &mask24, sizeof mask24);
        return set(path, &e.req);
    }
};

// ---- Export lists.

using NfsdExports = NfsdExportFixture;

// Each row starts from a mount without exports: the before entries must be accepted, then last is
// judged, then all is cleared. A refusal can therefore come only from the row's own entries.
TEST_F(NfsdExports, EntryRequestsAndTheirRefusals) {
    struct sockaddr_in host = sin4(198, 51, 100, 7);
    struct sockaddr_in port1 = sin4(198, 51, 100, 7, 1);
    struct sockaddr_in tail = sin4(198, 51, 100, 7);
    // Byte 7 is the last of the padding, so the whole tail has to be examined for this address to
    // be refused.
    tail.sin_pad[7] = 1;
    struct sockaddr_in6 host6 = sin6(7);
    struct sockaddr_in6 port6 = sin6(7, 2049);
    struct sockaddr_in unix_family = host;
    unix_family.sin_family = AF_LOCAL;
    struct sockaddr_in short_len = host;
    // Here the address claims 8 bytes while 16 are given. The row with a given length of 8 is the
    // reverse: the length byte says 16 but only 8 bytes are handed over. Both must end in EINVAL.
    short_len.sin_length = 8;
    const char index_slash[] = "a/index.html";
    struct row {
        const char* what;
        std::vector<entry> before;  // each must succeed
        entry last;
        int error;
    };
    // Differs from kExported in one bit, enough to turn a harmless repeat of the same address into
    // EPERM.
    const int ro = kExported | MNT_EXRDONLY;
    // With no address this is a public default entry. The row that repeats it adds a host entry
    // with the public flag on the same mount and succeeds, whereas a second mount would get EBUSY.
    entry pub(kExported | MNT_EXPUBLIC);
    entry pub_slash(kExported | MNT_EXPUBLIC);
    pub_slash.req.ex_indexfile = const_cast<char*>(index_slash);
    // Some rows work as pairs. The address with port 1 is accepted without the exported flag but
    // gives EINVAL with it, so the address is not judged unless something is exported. Repeating
    // an address entry is accepted when flags and anonymous user agree, and gives EPERM when
    // either differs.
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
        {"the same mount public again", {pub}, entry(kExported | MNT_EXPUBLIC, &host, 16), 0},
        {"an index name with '/'", {}, pub_slash, EINVAL},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        for (const entry& b : r.before) ASSERT_EQ(set("/", &b.req), 0);
        EXPECT_EQ(set("/", &r.last.req), r.error);
        EXPECT_EQ(clear("/"), 0);
        // Looks at the mount's flags after refused requests as well, so a request that fails
        // halfway must not leave the mount marked as exported.
        EXPECT_EQ(mp->mnt_flag & (MNT_EXPORTED | MNT_DEFEXPORTED | MNT_EXPUBLIC), 0);
    }
}

TEST_F(NfsdExports, TwoEntriesAtOnceAreRefusedBeforeAnyIsRead) {
    // The second entry's address is unreadable: refusing after copying
    // would show as EFAULT.
    struct sockaddr_in host = sin4(198, 51, 100, 7);
    // Address 16 stands in for a bad user pointer; the first entry is valid, so only the count can
    // be the reason for refusing the pair.
    entry two[2] = {entry(kExported, &host, 16), entry(kExported, reinterpret_cast<void*>(16), 16)};
    struct consdev* saved = cn_tab;
    // The console is redirected for the one call, and what was captured earlier is thrown away
    // first, so the comparison below sees exactly the message this request prints.
    cn_tab = &host::capture_cons;
    (void)host::console_take();
    EXPECT_EQ(set("/", &two[0].req, 2), EOPNOTSUPP);
    // Restored before the output is compared. The check on set is an EXPECT, which goes on after a
    // failure, so this line is reached either way.
    cn_tab = saved;
    EXPECT_EQ(host::console_take(),
              "mountd_set_exports_list: Cannot set more than one entry at once (unimplemented)\n");
    EXPECT_EQ(mp->mnt_flag & MNT_EXPORTED, 0);
}

TEST_F(NfsdExports, OnlyThePrivilegedSetExports) {
    entry e(kExported);
    // The same request is sent twice and only the credential changes, so the differing results
    // come from the authorization alone.
    who.set(kauth_test::kUser);
    EXPECT_EQ(set("/", &e.req), EPERM);
    who.set(kauth_test::kRoot);
    EXPECT_EQ(set("/", &e.req), 0);
}

TEST_F(NfsdExports, ASecondPublicFileSystemIsBusy) {
    ASSERT_EQ(mkdir("/pub"), 0);
    // Mounts a second tmpfs on /pub, known to the fixture as covering, so /pub and / are now
    // separate file systems competing for the one public place.
    cover("/pub");
    entry pub(kExported | MNT_EXPUBLIC);
    ASSERT_EQ(set("/pub", &pub.req), 0);
    EXPECT_EQ(set("/", &pub.req), EBUSY);
    // Giving it up frees the place.
    EXPECT_EQ(clear("/pub"), 0);
    EXPECT_EQ(set("/", &pub.req), 0);
}

TEST_F(NfsdExports, ClientsGetTheirEntrysFlagsOrNothing) {
    // Clients carry port 1000 while export entries have port 0, so a match shows that the port
    // takes no part in the address lookup.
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
    // The anonymous credential comes with the entry, so it must carry the uid the request asked
    // for.
    EXPECT_EQ(kauth_cred_geteuid(anon), kAnon);
    EXPECT_EQ(check(mp, &outside), EACCES);
    EXPECT_EQ(check(mp, &v6), EACCES) << "no tree for the family";
    // Without a mask the entry matches a single host. It is added beside the IPv4 network, which
    // stays in force because each family has its own tree.
    entry e6(kExported | MNT_EXKERB, &v6_host, sizeof v6_host);
    ASSERT_EQ(set("/", &e6.req), 0);
    EXPECT_EQ(check(mp, &v6, &flags), 0);
    EXPECT_EQ(flags & MNT_EXKERB, MNT_EXKERB);
    entry def(kExported | MNT_EXPORTANON);
    ASSERT_EQ(set("/", &def.req), 0);
    EXPECT_EQ(check(mp, &outside, &flags), 0);
    EXPECT_EQ(flags & MNT_EXPORTANON, MNT_EXPORTANON);
    EXPECT_EQ(check(mp, nullptr, &flags), 0) << "no address: the default entry";
    // in_net now matches both the network entry and the default one. The missing MNT_EXPORTANON
    // shows that the more specific entry was chosen although the default was added later.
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
    // Called directly while mp stays mounted. TearDown calls it again for the same mount, so it
    // must also cope with a mount that has no list.
    netexport_unmount(mp);
    EXPECT_FALSE(netexport_hasexports());
    EXPECT_EQ(mp->mnt_flag & MNT_EXPORTED, 0);

    struct export_args30 args{};
    // Copies the request out of a temporary entry. The pointers inside still refer to the
    // fixture's net and mask24, so they stay valid after the temporary is gone.
    args.eargs = entry(kExported, &net, sizeof net, &mask24, sizeof mask24).req;
    struct sockaddr_in in_net = sin4(198, 51, 100, 7);
    EXPECT_EQ(nfs_export_update_30(mp, "/", &args), 0);
    EXPECT_EQ(check(mp, &in_net), 0);
    // Only the flag changes; the address fields stay filled in, yet the whole export goes away.
    args.eargs.ex_flags = MNT_DELEXPORT;
    EXPECT_EQ(nfs_export_update_30(mp, "/", &args), 0);
    EXPECT_EQ(check(mp, &in_net), EACCES);
    char dev[] = "/dev/wd0a";
    // With fspec set the record asks for a change of the mount itself, so the export code hands it
    // back with EJUSTRETURN. The calls above left fspec null from the initialisation.
    args.fspec = dev;
    EXPECT_EQ(nfs_export_update_30(mp, "/", &args), EJUSTRETURN) << "a mount update, not an export";
}

TEST_F(NfsdExports, FinishingDropsEveryExport) {
    ASSERT_EQ(mkdir("/pub"), 0);
    cover("/pub");
    entry pub(kExported | MNT_EXPUBLIC);
    ASSERT_EQ(set("/pub", &pub.req), 0);
    ASSERT_EQ(export_net(kExported), 0);
    // Run with two mounts still exported, one of them public, to see that finishing clears the
    // mounts' flags and the public handle as well as the lists.
    netexport_fini();
    EXPECT_EQ(mp->mnt_flag & MNT_EXPORTED, 0);
    EXPECT_EQ(covering->mnt_flag & (MNT_EXPORTED | MNT_DEFEXPORTED | MNT_EXPUBLIC), 0);
    EXPECT_FALSE(nfs_pub.np_valid);
    // Starts the export code again so that TearDown, which calls netexport_unmount and
    // netexport_fini itself, finds it initialised.
    netexport_init();
    EXPECT_FALSE(netexport_hasexports());
}

TEST_F(NfsdExports, OnlyUpdateRecordsLongEnoughReachTheExportHook) {
    // tmpfs refuses both updates, which then go to the hooks.
    vfs_hooks_init();
    // The hook is a lambda without captures, converted to a plain function pointer, so it can
    // count only in a static variable. Setting it to 0 separately keeps a repeated run of the test
    // from starting with the old count.
    static int calls;
    calls = 0;
    struct vfs_hooks h{};
    h.on_reexport = [](struct mount*, const char*, void*) {
        calls++;
        return EJUSTRETURN;
    };
    (void)vfs_hooks_attach(&h);
    uint8_t shortrec[4] = {};
    // Both this update and the full-length one return EINVAL, so the error does not tell them
    // apart. The counter does: it stays at 0 for 4 bytes and reaches 1 for a complete
    // export_args30.
    EXPECT_EQ(do_sys_mount(curlwp, nullptr, "tmpfs", "/", MNT_UPDATE, shortrec, UIO_USERSPACE, sizeof shortrec, rv),
              EINVAL);
    EXPECT_EQ(calls, 0) << "a 4-byte record is no export update";
    struct export_args30 args{};
    EXPECT_EQ(do_sys_mount(curlwp, nullptr, "tmpfs", "/", MNT_UPDATE, &args, UIO_USERSPACE, sizeof args, rv),
              EINVAL);
    EXPECT_EQ(calls, 1);
    (void)vfs_hooks_detach(&h);

    // The export code's own hook, through the same update.
    (void)vfs_hooks_attach(&nfs_export_hooks);
    // The same update that ended in EINVAL now returns 0, because the export hook handles it
    // rather than passing with EJUSTRETURN. The lookup afterwards confirms that the network was
    // really exported.
    args.eargs = entry(kExported, &net, sizeof net, &mask24, sizeof mask24).req;
    EXPECT_EQ(do_sys_mount(curlwp, nullptr, "tmpfs", "/", MNT_UPDATE, &args, UIO_USERSPACE, sizeof args, rv), 0);
    struct sockaddr_in in_net = sin4(198, 51, 100, 7);
    EXPECT_EQ(check(mp, &in_net), 0);
    (void)vfs_hooks_detach(&nfs_export_hooks);
}

TEST_F(NfsdExports, KernelCallersSetExportsFromKernelMemory) {
    struct sockaddr_in in_net = sin4(198, 51, 100, 7);
    struct sockaddr_in outside = sin4(203, 0, 113, 7);
    entry e(kExported, &net, sizeof net, &mask24, sizeof mask24);
    // With this credential set() gets EPERM, as OnlyThePrivilegedSetExports shows; netexport_set
    // has to succeed regardless.
    who.set(kauth_test::kUser);  // no authorization asked
    ASSERT_EQ(netexport_set(mp, &e.req), 0);
    EXPECT_EQ(check(mp, &in_net), 0);
    EXPECT_EQ(check(mp, &outside), EACCES);
    struct sockaddr_in port1 = sin4(198, 51, 100, 7, 1);
    // Kernel callers skip the authorization but not the checks on the address: a port is refused
    // here just as it is for the daemon.
    entry bad(kExported, &port1, sizeof port1);
    EXPECT_EQ(netexport_set(mp, &bad.req), EINVAL);
    // A null request is the kernel caller's way to clear a mount, matching the daemon's list of
    // zero entries.
    ASSERT_EQ(netexport_set(mp, nullptr), 0);
    EXPECT_EQ(check(mp, &in_net), EACCES);
}

TEST_F(NfsdExports, AFileSystemWithoutHandlesCannotBeExported) {
    // A mount of a type whose handle probe does not answer E2BIG.
    struct vfsops ops = *mp->mnt_op;
    // Only a local copy of the operations is changed, so other mounts of the type keep the real
    // probe.
    ops.vfs_vptofh = [](struct vnode*, struct fid*, size_t*) { return EOPNOTSUPP; };
    struct vfsops* saved = mp->mnt_op;
    mp->mnt_op = &ops;
    entry e(kExported);
    EXPECT_EQ(set("/", &e.req), EOPNOTSUPP);
    // The real table must be back before the test returns: ops is a local, and TearDown still has
    // to unmount mp through mnt_op.
    mp->mnt_op = saved;
    EXPECT_EQ(mp->mnt_flag & MNT_EXPORTED, 0);
}

// ---- File handles.

// A fresh credential of uid for each call: the mapping rewrites it.
struct call_cred {
    // Owned by this object and freed by its destructor. Copying is deleted because two owners
    // would free the same credential twice.
    kauth_cred_t cred;
    explicit call_cred(uid_t uid) : cred(kauth_test::cred_of(uid)) {}
    ~call_cred() { kauth_cred_free(cred); }
    call_cred(const call_cred&) = delete;
    call_cred& operator=(const call_cred&) = delete;
};

class NfsdHandles : public NfsdExportFixture {
protected:
    // Holds a reference from SetUp until TearDown, which gives it up before the base class
    // unmounts the file system. It stays null if SetUp stops early.
    struct vnode* file = nullptr;

    void SetUp() override {
        NfsdExportFixture::SetUp();
        ASSERT_EQ(create("/f"), 0);
        ASSERT_EQ(namei_simple_kernel("/f", NSM_NOFOLLOW_NOEMULROOT, &file), 0);
    }
    void TearDown() override {
        if (file != nullptr) vrele(file);
        NfsdExportFixture::TearDown();
    }
    // Needs no export to exist: several tests compose the handle first and export the file system
    // afterwards.
    struct nfsrv_fh handle_of(struct vnode* vp, bool v3 = true) {
        struct nfsrv_fh fh{};
        EXPECT_EQ(nfsrv_composefh(vp, &fh, v3), 0);
        return fh;
    }
    // nfsrv_fhtovp for a client at addr, as the server thread calls it.
    int map(struct nfsrv_fh fh, const void* addr, kauth_cred_t cred, struct vnode** vpp, int* rdonly = nullptr,
            int kerb = 0, int pub = 0) {
        // The handle arrives by value, so the call works on a copy and a test can use one handle
        // for many clients.
        struct mbuf* nam = addr != nullptr ? name_mbuf(addr) : nullptr;
        // Starting at -1, a value that is neither of the two expected answers, shows whether the
        // call stored a read-only state at all.
        int ro = -1;
        netexport_rdlock();
        // The second argument is the lock flag; with 0 the vnode comes back referenced but
        // unlocked, so callers use vrele, not vput.
        const int error = nfsrv_fhtovp(&fh, 0, vpp, cred, nullptr, nam, &ro, kerb, pub);
        netexport_rdunlock();
        if (nam != nullptr) m_freem(nam);
        if (rdonly != nullptr) *rdonly = ro;
        return error;
    }
    // 0 when fh maps to want for the client; else the error.
    int maps_to(const struct nfsrv_fh& fh, const void* addr, struct vnode* want, uid_t uid = 1000, int kerb = 0,
                int pub = 0) {
        // A new credential for each call, since a mapping to the anonymous user in one call would
        // otherwise carry over into the next.
        call_cred c(uid);
        struct vnode* vp = nullptr;
        const int error = map(fh, addr, c.cred, &vp, nullptr, kerb, pub);
        if (error != 0) {
            // A failed mapping must leave no vnode behind, as nothing here would release it.
            EXPECT_EQ(vp, nullptr);
            return error;
        }
        EXPECT_EQ(vp, want);
        vrele(vp);
        return 0;
    }
};

TEST_F(NfsdHandles, VersionTwoHandlesArePaddedVersionThreeKeptAtTheirSize) {
    struct nfsrv_fh v3 = handle_of(file, true);
    struct nfsrv_fh v2 = handle_of(file, false);
    // The 8-byte id and the 16-byte identifier make 24 bytes, which are raised to the minimum. The
    // version 2 form of the same handle is filled up with zeros to its fixed 32 bytes.
    EXPECT_EQ(v3.nsfh_size, static_cast<uint32_t>(FHANDLE_SIZE_MIN)) << "8 bytes of id, a 16-byte identifier, the minimum";
    EXPECT_EQ(v2.nsfh_size, static_cast<uint32_t>(NFSX_V2FH));
    EXPECT_EQ(memcmp(v2.nsfh_data, v3.nsfh_data, v3.nsfh_size), 0);
    for (uint32_t i = v3.nsfh_size; i < NFSX_V2FH; i++) EXPECT_EQ(v2.nsfh_data[i], 0) << i;
    // The two agree in all the bytes they share and the rest is zero, so only the size can make
    // them unequal.
    EXPECT_NE(nfsrv_comparefh(&v2, &v3), 0);
    struct nfsrv_fh copy{};
    nfsrv_copyfh(&copy, &v3);
    EXPECT_EQ(nfsrv_comparefh(&copy, &v3), 0);
    // Flipping a bit in the very last byte shows that the comparison runs over the full size.
    copy.nsfh_data[copy.nsfh_size - 1] ^= 1;
    EXPECT_NE(nfsrv_comparefh(&copy, &v3), 0);
    ASSERT_EQ(export_net(kExported), 0);
    struct sockaddr_in client = sin4(198, 51, 100, 7, 700);
    EXPECT_EQ(maps_to(v3, &client, file), 0);
    EXPECT_EQ(maps_to(v2, &client, file), 0);
}

TEST_F(NfsdHandles, ClientPortsAndKerberosAgainstTheExport) {
    // 1023 is the highest reserved port and 1024 the first that is not, so this pair tests the
    // exact boundary.
    struct sockaddr_in p1023 = sin4(198, 51, 100, 7, 1023);
    struct sockaddr_in p1024 = sin4(198, 51, 100, 7, 1024);
    struct sockaddr_in6 p6 = sin6(7, 1024);
    struct sockaddr_in6 v6_host = sin6(7);
    struct sockaddr_in outside = sin4(203, 0, 113, 7, 700);
    // Port and Kerberos mismatches are reported as authentication errors with this value, distinct
    // from the EACCES for a client the export doesn't cover.
    const int weak = NFSRV_AUTHERR | 5;
    const struct nfsrv_fh fh = handle_of(file);
    struct row {
        const char* what;
        int flags;
        const void* client;
        int kerb;
        int error;
    };
    const row rows[] = {
        {"reserved port", kExported, &p1023, 0, 0},
        {"port 1024", kExported, &p1024, 0, weak},
        {"IPv6 port 1024", kExported, &p6, 0, weak},
        {"port 1024, no reserved port needed", kExported | MNT_EXNORESPORT, &p1024, 0, 0},
        {"a client outside the export", kExported, &outside, 0, EACCES},
        {"Kerberos on a plain export", kExported, &p1023, ND_KERBFULL, weak},
        {"no Kerberos on a Kerberos export", kExported | MNT_EXKERB, &p1023, 0, weak},
        {"Kerberos on a Kerberos export", kExported | MNT_EXKERB, &p1023, ND_KERBNICK, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        ASSERT_EQ(export_net(r.flags), 0);
        // Each row exports to the IPv6 host as well, with the same flags, so the IPv6 client is
        // refused for its port and not for lack of an entry.
        entry e6(r.flags, &v6_host, sizeof v6_host);
        ASSERT_EQ(set("/", &e6.req), 0);
        EXPECT_EQ(maps_to(fh, r.client, file, 1000, r.kerb), r.error);
        // Without clearing, the next row's export of the same network with other flags would be
        // refused with EPERM.
        ASSERT_EQ(clear("/"), 0);
    }
}

TEST_F(NfsdHandles, RootAndMappedUsersRunAsTheAnonymousUser) {
    struct sockaddr_in client = sin4(198, 51, 100, 7, 700);
    const struct nfsrv_fh fh = handle_of(file);
    struct row {
        int flags;
        uid_t user;
        uid_t runs_as;
        int rdonly;
    };
    // Row one shows root mapped on a plain export, row two an ordinary user left alone.
    // MNT_EXPORTANON maps user 1000 too, and a read-only export changes only the rdonly answer,
    // not the mapping.
    const row rows[] = {
        {kExported, 0, kAnon, 0},
        {kExported, 1000, 1000, 0},
        {kExported | MNT_EXPORTANON, 1000, kAnon, 0},
        {kExported | MNT_EXRDONLY, 0, kAnon, 1},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << "flags " << r.flags << " user " << r.user);
        ASSERT_EQ(export_net(r.flags), 0);
        call_cred c(r.user);
        struct vnode* vp = nullptr;
        int rdonly = -1;
        ASSERT_EQ(map(fh, &client, c.cred, &vp, &rdonly), 0);
        vrele(vp);
        // The mapping rewrites the caller's credential in place, so the result is read from c.cred
        // itself.
        EXPECT_EQ(kauth_cred_geteuid(c.cred), r.runs_as);
        EXPECT_EQ(kauth_cred_getegid(c.cred), r.runs_as);
        EXPECT_EQ(kauth_cred_ngroups(c.cred), 1u);
        EXPECT_EQ(kauth_cred_group(c.cred, 0), r.runs_as);
        EXPECT_EQ(rdonly, r.rdonly);
        ASSERT_EQ(clear("/"), 0);
    }
}

TEST_F(NfsdHandles, PublicAndMalformedHandles) {
    struct sockaddr_in client = sin4(198, 51, 100, 7, 700);
    ASSERT_EQ(export_net(kExported), 0);
    // Both forms of the public handle are tried: 32 zero bytes, as version 2's fixed size
    // requires, and a handle of size 0.
    struct nfsrv_fh zero32{};
    zero32.nsfh_size = NFSX_V2FH;
    struct nfsrv_fh empty{};
    EXPECT_TRUE(nfs_ispublicfh(&zero32));
    EXPECT_TRUE(nfs_ispublicfh(&empty));
    EXPECT_EQ(maps_to(zero32, &client, nullptr, 1000, 0, 1), ESTALE) << "no public export";
    EXPECT_EQ(maps_to(empty, &client, nullptr, 1000, 0, 1), ESTALE) << "no public export";
    entry pub(kExported | MNT_EXPUBLIC);
    // Added beside the network export already in place. The public handles that gave ESTALE above
    // now lead to the root vnode.
    ASSERT_EQ(set("/", &pub.req), 0);
    EXPECT_EQ(maps_to(zero32, &client, rootvnode, 1000, 0, 1), 0);
    EXPECT_EQ(maps_to(empty, &client, rootvnode, 1000, 0, 1), 0);
    EXPECT_EQ(maps_to(zero32, &client, nullptr, 1000, 0, 0), ESTALE) << "public handles not allowed here";

    // An identifier claiming more bytes than the handle holds would be
    // read past the handle.
    struct nfsrv_fh fh = handle_of(file);
    struct nfsrv_fh longer = fh;
    uint16_t fid_len = 0;
    // The identifier begins after the 8-byte file-system id and opens with its own 2-byte length.
    // Raising it from 16 to 24 makes the handle claim 8 + 24 = 32 bytes, more than nsfh_size
    // covers. memcpy avoids a misaligned access to the byte array.
    memcpy(&fid_len, longer.nsfh_data + 8, 2);
    fid_len = static_cast<uint16_t>(fid_len + 8);
    memcpy(longer.nsfh_data + 8, &fid_len, 2);
    EXPECT_EQ(maps_to(longer, &client, nullptr), ESTALE);
    struct nfsrv_fh short_fh = fh;
    // Id and identifier still fit in 24 bytes, but the size is below FHANDLE_SIZE_MIN, so the
    // handle is refused for its size alone.
    short_fh.nsfh_size = 24;
    EXPECT_EQ(maps_to(short_fh, &client, nullptr), ESTALE);
    struct nfsrv_fh other_fs = fh;
    // Byte 0 belongs to the file-system id. An unknown id fails in the export lookup with EACCES,
    // before the identifier could be found stale.
    other_fs.nsfh_data[0] ^= 0xff;
    EXPECT_EQ(maps_to(other_fs, &client, nullptr), EACCES) << "no export of that id";
}

// ---- Names and public paths.

// / holds /secret and /pub; a second tmpfs on /pub is the public export;
// a third, exported to nobody, is mounted on /pub/mnt.  / itself is
// exported to every client, so that a public path escaping /pub would
// succeed rather than fail on the export check.
class NfsdNamei : public NfsdHandles {
protected:
    struct mount* third = nullptr;
    // The directory of the second tmpfs that third is mounted on. Its reference is held so that
    // TearDown can undo the mount by hand.
    struct vnode* mnt_dir = nullptr;
    // Port 700 is a reserved one; the exports here don't waive that requirement, so a port from
    // 1024 up would be refused before any name was looked at.
    struct sockaddr_in client = sin4(198, 51, 100, 7, 700);
    static constexpr uint32_t kMarker = 0xdeadbeef;

    void SetUp() override {
        NfsdHandles::SetUp();
        ASSERT_EQ(create("/secret"), 0);
        ASSERT_EQ(create("/Ab"), 0);  // a twin outside, to tell the two apart
        ASSERT_EQ(mkdir("/pub"), 0);
        cover("/pub");
        // Mounts outside the mount list all get one file-system id.
        covering->mnt_stat.f_fsidx[0] = mp->mnt_stat.f_fsidx[0] + 1;
        ASSERT_EQ(create("/pub/Ab"), 0);
        ASSERT_EQ(mkdir("/pub/sub"), 0);
        ASSERT_EQ(create("/pub/sub/x"), 0);
        // Followed in the ordinary way, "../secret" and "/secret" would both reach the file in the
        // outer root. Inside the public file system neither name exists, so a lookup that stays
        // there answers ENOENT.
        ASSERT_EQ(symlink("../secret", "/pub/up"), 0);
        ASSERT_EQ(symlink("/secret", "/pub/abs"), 0);
        ASSERT_EQ(symlink("sub/x", "/pub/in"), 0);
        ASSERT_EQ(symlink("/Ab", "/pub/absin"), 0);
        ASSERT_EQ(symlink("loop", "/pub/loop"), 0);
        ASSERT_EQ(mkdir("/pub/mnt"), 0);
        // Looked up before anything is mounted here; afterwards the same path would cross into the
        // third file system and give its root instead.
        ASSERT_EQ(namei_simple_kernel("/pub/mnt", NSM_NOFOLLOW_NOEMULROOT, &mnt_dir), 0);
        third = new_tmpfs(0777);
        ASSERT_NE(third, nullptr);
        // The export check goes by this id. Were it equal to that of / or /pub, the third mount
        // would pass as exported through the other one's list.
        third->mnt_stat.f_fsidx[0] = mp->mnt_stat.f_fsidx[0] + 2;
        third->mnt_vnodecovered = mnt_dir;
        mnt_dir->v_mountedhere = third;
        // Created through the full path, so the file lands in the third file system and exists
        // when "mnt/m" is refused.
        ASSERT_EQ(create("/pub/mnt/m"), 0);
        entry any(kExported);
        ASSERT_EQ(set("/", &any.req), 0);
        entry pub(kExported | MNT_EXPUBLIC);
        ASSERT_EQ(set("/pub", &pub.req), 0);
    }
    void TearDown() override {
        if (third != nullptr) {
            // Both links are cut before the forced unmount so that no lookup can enter a mount
            // that is going away. The reference to mnt_dir is dropped before the base class
            // unmounts the file system it belongs to.
            mnt_dir->v_mountedhere = nullptr;
            third->mnt_vnodecovered = nullptr;
            EXPECT_EQ(third->mnt_op->vfs_unmount(third, MNT_FORCE), 0);
            vrele(mnt_dir);
        }
        NfsdHandles::TearDown();
    }

    static struct vnode* vnode_at(const char* path) {
        struct vnode* vp = nullptr;
        // A final symbolic link is not followed, so /pub/in gives the link itself, while /pub
        // gives the root of the file system mounted there. The caller owns the reference.
        EXPECT_EQ(namei_simple_kernel(path, NSM_NOFOLLOW_NOEMULROOT, &vp), 0) << path;
        return vp;
    }

    // The name as a request carries it (padded, a marker word behind it),
    // cut into pieces of piece bytes.
    static struct mbuf* request_of(const std::string& name, int piece, size_t keep = SIZE_MAX) {
        // "Ab" becomes 41 62 00 00 followed by the 4 marker bytes, 8 in all; with pieces of 3
        // bytes the chain holds 3, 3 and 2, so both the name and the marker cross mbuf boundaries.
        nfs_test::Bytes b(name.begin(), name.end());
        while (b.size() % 4 != 0) b.push_back(0);
        const nfs_test::Bytes marker = nfs_test::bytes_of_words({kMarker});
        b.insert(b.end(), marker.begin(), marker.end());
        // Cuts the finished request short, so that it can end inside the name or its padding.
        if (keep < b.size()) b.resize(keep);
        return nfs_test::chain_bytes(b, piece);
    }

    // nfs_namei of name from the public handle (pub) or the handle of
    // /pub's root; on success the result must be want (null: whatever
    // path names, without following a final link).
    int lookup(const std::string& name, bool pub, struct vnode* want, uint32_t len = UINT32_MAX) {
        struct mbuf* m = request_of(name, 3);
        struct mbuf* md = m;
        char* dpos = mtod(m, char*);
        struct nfsrv_fh fh{};
        // For a public lookup fh stays at size 0, which is a public handle. Otherwise VFS_ROOT
        // supplies the root locked and referenced, and vput gives up both once the handle is made.
        if (!pub) {
            struct vnode* root = nullptr;
            EXPECT_EQ(VFS_ROOT(covering, &root), 0);
            fh = handle_of(root);
            vput(root);
        }
        call_cred c(1000);
        struct namei_request req{};
        req.comp.op = NL_OP_LOOKUP;
        req.comp.cred = c.cred;
        struct vnode* dir = nullptr;
        struct mbuf* nam = name_mbuf(&client);
        netexport_rdlock();
        // UINT32_MAX marks that no length was given, in which case the name's true length is sent.
        // The call moves md and dpos forward through the request.
        const int error = nfs_namei(&req, &fh, len == UINT32_MAX ? static_cast<uint32_t>(name.size()) : len,
                                    nullptr, nam, &md, &dpos, &dir, curlwp, 0, pub);
        netexport_rdunlock();
        m_freem(nam);
        if (error == 0) {
            EXPECT_EQ(req.result_vp, want);
            // Reading the next word from where md and dpos now stand must give the marker. For
            // "Ab" that means 4 bytes were consumed, not 2.
            struct nfsm_parse pc = {md, dpos};
            uint32_t* w = nullptr;
            EXPECT_EQ(nfsm_dissect(&pc, 4, &w), 0);
            if (w != nullptr) {
                EXPECT_EQ(ntohl(*w), kMarker) << "the cursor is past the name's padding";
            }
            // On success the pathbuf and the result vnode belong to the caller and are released
            // here; on failure both vnode fields must be null, leaving nothing of them to release.
            pathbuf_destroy(req.pathbuf);
            vrele(req.result_vp);
            EXPECT_NE(dir, nullptr);
        } else {
            EXPECT_EQ(req.result_vp, nullptr);
            EXPECT_EQ(req.parent_vp, nullptr);
        }
        // Checked outside the branches because the directory may be set even when the lookup
        // fails.
        if (dir != nullptr) vrele(dir);
        // Freed by the head of the chain, as md may point into its middle by now.
        m_freem(m);
        return error;
    }

    // A name, and the vnode it resolves to or the lookup's error.
    struct name_case {
        // A std::string rather than a C string, because one of the names contains a zero byte.
        std::string name;
        struct vnode* want;
        int error;
    };
    template <size_t N>
    void check_names(const name_case (&rows)[N], bool pub) {
        for (const name_case& r : rows) {
            SCOPED_TRACE(r.name);
            EXPECT_EQ(lookup(r.name, pub, r.want), r.error);
        }
    }
};

TEST_F(NfsdNamei, PublicPathsStayBelowThePublicRoot) {
    struct vnode* ab = vnode_at("/pub/Ab");
    struct vnode* x = vnode_at("/pub/sub/x");
    struct vnode* pubroot = vnode_at("/pub");
    // "%41" decodes to "A", so "%41b" finds Ab, but an encoded slash or zero byte gives EACCES
    // rather than a separator or an early end. A leading 0x80 is skipped and 0x81 refused with
    // EIO. "sub/../../secret" stops at the public root and looks for secret there. The prefix
    // bytes are separate literals because in "\x81Ab" the letters would be read as further hex
    // digits.
    const name_case rows[] = {
        {"Ab", ab, 0},
        {"%41b", ab, 0},
        {"%41%62", ab, 0},
        {"sub/x", x, 0},
        {std::string("\x80") + "sub/x", x, 0},
        {std::string("\x81") + "Ab", nullptr, EIO},
        {"Ab%4", nullptr, ENOENT},
        {"Ab%", nullptr, ENOENT},
        {"%4g", nullptr, ENOENT},
        {"A%00b", nullptr, EACCES},
        {"sub%2fx", nullptr, EACCES},
        {"/Ab", ab, 0},  // absolute: from the public root
        {"/secret", nullptr, ENOENT},
        {"..", pubroot, 0},
        {"../secret", nullptr, ENOENT},
        {"sub/../../secret", nullptr, ENOENT},
        {"up", nullptr, ENOENT},  // -> ../secret
        {"abs", nullptr, ENOENT},  // -> /secret
        {"in", x, 0},  // -> sub/x
        {"absin", ab, 0},  // -> /Ab, the public one
        {"loop", nullptr, ELOOP},
        {"mnt/m", nullptr, EACCES},  // a mount exported to nobody
        {"mnt", nullptr, EACCES},
        {"nothing/x", nullptr, ENOENT},
        {"Ab/x", nullptr, ENOTDIR},
    };
    check_names(rows, true);
    vrele(ab);
    vrele(x);
    vrele(pubroot);
}

TEST_F(NfsdNamei, PlainNamesAreOneComponentInOneFileSystem) {
    struct vnode* ab = vnode_at("/pub/Ab");
    struct vnode* pubroot = vnode_at("/pub");
    struct vnode* in = vnode_at("/pub/in");
    // Seen beside the public table, "%41b" is taken literally, a slash is refused rather than
    // walked, and "mnt" yields the covered directory instead of EACCES from the mount on it. The
    // length 3 is spelled out because the literal would otherwise end at its zero byte.
    const name_case rows[] = {
        {"Ab", ab, 0},
        {"%41b", nullptr, ENOENT},  // no escapes outside public lookups
        {"sub/x", nullptr, EACCES},
        {std::string("A\0b", 3), nullptr, EACCES},
        {"..", pubroot, 0},  // the export's root is its own parent
        {"in", in, 0},  // a link is not followed
        {"mnt", mnt_dir, 0},  // nor a mount crossed
    };
    check_names(rows, false);
    vrele(ab);
    vrele(pubroot);
    vrele(in);
}

TEST_F(NfsdNamei, NameLengthsAndShortRequests) {
    EXPECT_EQ(lookup("", false, nullptr), EACCES);
    // Both lengths end in the same error at different limits: 1024 bytes leave no room for the
    // terminating zero in a path buffer of 1024, while 1023 fit the path but are too long for one
    // component.
    EXPECT_EQ(lookup(std::string(1024, 'a'), true, nullptr), ENAMETOOLONG);
    EXPECT_EQ(lookup(std::string(1023, 'a'), true, nullptr), ENAMETOOLONG) << "a component of 1023 bytes";
    // The request ends inside the name, then inside its padding.
    for (size_t keep : {2u, 3u}) {
        SCOPED_TRACE(keep);
        // "Abc" needs 4 bytes with its padding. Keeping 2 loses the last letter; keeping 3 has the
        // complete name but not the padding byte, and that must fail as well.
        struct mbuf* m = request_of("Abc", 3, keep);
        struct mbuf* md = m;
        char* dpos = mtod(m, char*);
        struct nfsrv_fh fh{};
        call_cred c(1000);
        struct namei_request req{};
        req.comp.cred = c.cred;
        struct vnode* dir = nullptr;
        netexport_rdlock();
        // No client address is passed, and the handle is an empty public one: the expected EBADRPC
        // comes from reading the name, not from the export check.
        EXPECT_EQ(nfs_namei(&req, &fh, 3, nullptr, nullptr, &md, &dpos, &dir, curlwp, 0, 1),
                  EBADRPC);
        netexport_rdunlock();
        EXPECT_EQ(dir, nullptr);
        m_freem(m);
    }
}

}  // namespace
