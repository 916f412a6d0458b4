// The NFS service call on the host: its refusals argument by argument,
// the daemon's word for a thread record, the module, and a server thread
// serving calls on a connected stream (a local-domain pair standing in
// for a TCP connection) through the request cache.

#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>

#include <vector>

#include <machine/cpu.h>

#include "kern/kern_module_standin.h"
#include "kern/tests/fd_test_process.h"
#include "kern/tests/kauth_test_support.h"
#include "net/tests/net_host_setup.h"
#include "netinet/in.h"
#include "nfs/nfs.h"
#include "nfs/nfs_export.h"
#include "nfs/nfs_serv.h"
#include "nfs/nfsrv_socket.h"
#include "nfs/nfsrvcache.h"
#include "nfs/tests/nfs_msg_test_util.h"
#include "nfs/tests/nfsd_svc_test_env.h"
#include "sys/domain.h"
#include "sys/errno.h"
#include "sys/file.h"
#include "sys/hook.h"
#include "sys/filedesc.h"
#include "sys/kauth.h"
#include "sys/mbuf.h"
#include "sys/module.h"
#include "sys/proc.h"
#include "sys/protosw.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/syscallvar.h"
#include "sys/uio.h"
#include "sys/unpcb.h"
#include "tests/host/host_kernel.h"
#include "tests/host/host_threads.h"

extern "C" int (*sleepq_signal_hook)(struct lwp* l);

namespace {

using nfs_test::Words;

// The network scope as the tests need it: every user may make sockets,
// only root may serve NFS.
int network_listener(kauth_cred_t cred, kauth_action_t action, void*, void*, void*, void*, void*) {
    if (action != KAUTH_NETWORK_NFS) return KA_ALLOW;
    return cred != nullptr && kauth_cred_geteuid(cred) == 0 ? KA_ALLOW : KA_DEFER;
}

int closeops_close(struct file*) { return 0; }
const struct fileops not_a_socket_ops = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, closeops_close,
                                         nullptr, nullptr, nullptr};

int interrupted(struct lwp*) { return EINTR; }

// An address that faults, as an unmapped user page would.
void* const kFault = reinterpret_cast<void*>(16);

struct sockaddr_in client_address() {
    struct sockaddr_in sin = {};
    sin.sin_length = sizeof sin;
    sin.sin_family = AF_INET;
    sin.sin_port = htons(1000);
    sin.sin_addr.s_addr = htonl(0xc6336402);
    return sin;
}

class NfsdSvc : public ::testing::Test, protected fd_test::test_process {
protected:
    static void SetUpTestSuite() {
        net_host_setup();
        static bool once;
        if (once) return;
        once = true;
        softnet_lock = mutex_obj_alloc(MUTEX_DEFAULT, SPL_NONE);
        soinit2();
        kauth_test::models_up();
        (void)kauth_listen_scope(KAUTH_SCOPE_NETWORK, network_listener, nullptr);
        unixdomain.dom_init = unp_setup;
        domain_attach(&unixdomain);
    }
    void SetUp() override {
        if (curcpu()->ci_curlwp == nullptr) curcpu()->ci_curlwp = &lwp0;
        if (curcpu()->ci_data.cpu_percpu == nullptr) percpu_init_cpu(curcpu());
        ASSERT_EQ(sb_max_set(262144), 0);
        start(555);
        root_.set(kauth_test::kRoot);
        mb0_ = pool_cache_outstanding(mb_cache);
        memset(nfsd_test::handled, 0, sizeof nfsd_test::handled);
        nfsd_test::gathered = 0;
        nfsrvw_procrastinate = 0;
        nfsd_test::exports_calls = 0;
        ASSERT_EQ(nfsserver_modcmd(MODULE_CMD_INIT, nullptr), 0);
    }
    void TearDown() override {
        for (int fd : fds_)
            if (fd_getfile(static_cast<unsigned>(fd)) != nullptr) (void)fd_close(static_cast<unsigned>(fd));
        EXPECT_EQ(nfsserver_modcmd(MODULE_CMD_FINI, nullptr), 0);
        finish();
        sleepq_signal_hook = nullptr;
        EXPECT_EQ(pool_cache_outstanding(mb_cache), mb0_) << "mbufs not returned";
    }

    static int nfssvc(int flag, void* argp) {
        struct sys_nfssvc_args uap = {};
        SCARG(&uap, flag) = flag;
        SCARG(&uap, argp) = argp;
        register_t rv[2] = {};
        return sys_nfssvc(curlwp, &uap, rv);
    }

    int adopt(struct socket* so) {
        struct file* fp;
        int fd = -1;
        EXPECT_EQ(fd_allocfile(&fp, &fd), 0);
        fp->f_flag = FREAD | FWRITE;
        fp->f_type = FTYPE_SOCKET;
        fp->f_ops = &socketops;
        fp->f_data = so;
        fd_affix(curlwp->l_proc, fp, static_cast<unsigned>(fd));
        fds_.push_back(fd);
        return fd;
    }
    int not_a_socket() {
        struct file* fp;
        int fd = -1;
        EXPECT_EQ(fd_allocfile(&fp, &fd), 0);
        fp->f_flag = FREAD;
        fp->f_type = FTYPE_PIPE;
        fp->f_ops = &not_a_socket_ops;
        fd_affix(curlwp->l_proc, fp, static_cast<unsigned>(fd));
        fds_.push_back(fd);
        return fd;
    }
    // A connected local stream: the server's end on a descriptor, the
    // client's end returned.
    struct socket* stream_pair(int* server_fd) {
        struct socket *srv = nullptr, *cli = nullptr;
        EXPECT_EQ(fsocreate(AF_LOCAL, &srv, SOCK_STREAM, 0, server_fd), 0);
        fds_.push_back(*server_fd);
        EXPECT_EQ(socreate(AF_LOCAL, &cli, SOCK_STREAM, 0, curlwp, srv), 0);
        client_fd_ = adopt(cli);
        solock(srv);
        EXPECT_EQ(soconnect2(srv, cli), 0);
        sounlock(srv);
        return cli;
    }
    // A stream pair whose server end the server was given, as from the
    // client's address; the client's end returned, or null.
    struct socket* served_stream(int* server_fd = nullptr) {
        int fd = -1;
        struct socket* cli = stream_pair(&fd);
        struct sockaddr_in sin = client_address();
        struct nfsd_args add = {fd, &sin, sizeof sin};
        EXPECT_EQ(nfssvc(NFSSVC_ADDSOCK, &add), 0);
        if (server_fd != nullptr) *server_fd = fd;
        return ::testing::Test::HasFailure() ? nullptr : cli;
    }

    kauth_test::actor root_;
    std::vector<int> fds_;
    int client_fd_ = -1;
    unsigned mb0_ = 0;
};

// ---- Refusals.

TEST_F(NfsdSvc, CallerWithoutTheServiceRightIsRefusedFirst) {
    kauth_test::acting_as user(kauth_test::kUser);
    for (int flag : {NFSSVC_BIOD, NFSSVC_MNTD, NFSSVC_ADDSOCK, NFSSVC_SETEXPORTSLIST, NFSSVC_NFSD, 0})
        EXPECT_EQ(nfssvc(flag, kFault), EPERM) << "flag " << flag;
}

TEST_F(NfsdSvc, ArgumentRowsAreRefusedWithTheirErrors) {
    const int pipe_fd = not_a_socket();
    struct nfsd_args closed = {63, nullptr, 0};
    struct nfsd_args pipe = {pipe_fd, nullptr, 0};
    struct mountd_exports_list two = {"/", 2, static_cast<struct export_request*>(kFault)};
    struct mountd_exports_list huge = {"/", static_cast<size_t>(-1), static_cast<struct export_request*>(kFault)};
    struct mountd_exports_list one_bad = {"/", 1, static_cast<struct export_request*>(kFault)};
    struct row {
        const char* what;
        int flag;
        void* argp;
        int want;
    } rows[] = {
        {"mount daemon service", NFSSVC_MNTD, nullptr, ENOSYS},
        {"add-socket record unreadable", NFSSVC_ADDSOCK, kFault, EFAULT},
        {"descriptor not open", NFSSVC_ADDSOCK, &closed, EBADF},
        {"descriptor of a pipe", NFSSVC_ADDSOCK, &pipe, ENOTSOCK},
        {"export list unreadable", NFSSVC_SETEXPORTSLIST, kFault, EFAULT},
        {"one export entry unreadable", NFSSVC_SETEXPORTSLIST, &one_bad, EFAULT},
        {"thread record unreadable", NFSSVC_NFSD, kFault, EFAULT},
    };
    for (const row& r : rows) EXPECT_EQ(nfssvc(r.flag, r.argp), r.want) << r.what;
    EXPECT_EQ(nfsd_test::exports_calls, 0) << "a list that could not be read reached the export code";
    // Longer lists reach the export code, which refuses them, with none
    // of their entries read: the pointer would fault, and 2^32 - 1 entries
    // would overflow a copy's size.
    for (struct mountd_exports_list* mel : {&two, &huge}) {
        nfsd_test::exports_calls = 0;
        EXPECT_EQ(nfssvc(NFSSVC_SETEXPORTSLIST, mel), EOPNOTSUPP) << mel->mel_nexports << " entries";
        EXPECT_EQ(nfsd_test::exports_calls, 1);
        EXPECT_EQ(nfsd_test::last_nexports, mel->mel_nexports);
        EXPECT_FALSE(nfsd_test::last_exports_copied) << mel->mel_nexports << " entries";
    }
}

TEST_F(NfsdSvc, OneExportEntryReachesTheExportCodeAsAKernelCopy) {
    struct export_request ex = {};
    ex.ex_flags = 0x80;
    ex.ex_anon.cr_uid = 32767;
    ex.ex_addrlen = 16;
    struct mountd_exports_list mel = {"/", 1, &ex};
    EXPECT_EQ(nfssvc(NFSSVC_SETEXPORTSLIST, &mel), 0);
    ASSERT_EQ(nfsd_test::exports_calls, 1);
    EXPECT_EQ(nfsd_test::last_nexports, 1u);
    EXPECT_EQ(nfsd_test::last_export.ex_flags, 0x80);
    EXPECT_EQ(nfsd_test::last_export.ex_anon.cr_uid, 32767u);
    EXPECT_EQ(nfsd_test::last_export.ex_addrlen, 16);
}

// The daemon's word for a thread record is looked up, never followed: a
// word that names no record of the caller is refused, whatever the flags,
// even one that is an address (a dereference would fault here).
TEST_F(NfsdSvc, ForgedThreadWordIsRefused) {
    for (uint32_t word : {0xdeadbeefu, 16u, 1u}) {
        for (int flag : {NFSSVC_NFSD, NFSSVC_NFSD | NFSSVC_AUTHIN, NFSSVC_NFSD | NFSSVC_AUTHINFAIL}) {
            struct nfsd_srvargs nsd = {};
            nsd.nsd_nfsd = word;
            EXPECT_EQ(nfssvc(flag, &nsd), EINVAL) << "word " << word << " flag " << flag;
        }
    }
}

// ---- The module.

TEST_F(NfsdSvc, ModuleRefusesAutomaticUnloadWhileExporting) {
    EXPECT_EQ(nfsserver_modcmd(MODULE_CMD_AUTOUNLOAD, nullptr), ENOTTY);
    struct netexport ne = {};
    rw_enter(&netexport_lock, RW_WRITER);
    basic_itailq<link_of<&netexport::ne_list>>(netexport_list).insert_tail(&ne);
    rw_exit(&netexport_lock);
    EXPECT_EQ(nfsserver_modcmd(MODULE_CMD_AUTOUNLOAD, nullptr), EBUSY);
    rw_enter(&netexport_lock, RW_WRITER);
    basic_itailq<link_of<&netexport::ne_list>>(netexport_list).remove(&ne);
    rw_exit(&netexport_lock);
    EXPECT_EQ(nfsserver_modcmd(MODULE_CMD_STAT, nullptr), ENOTTY);
    EXPECT_EQ(strcmp(modinfo_nfsserver.mi_required, "nfs"), 0);
    EXPECT_EQ(modinfo_nfsserver.mi_modcmd, nfsserver_modcmd);
}

TEST_F(NfsdSvc, ModuleOwnsCall155WhileLoaded) {
    EXPECT_NE(sysent[155].sy_call, sys_nomodule);
    // A second load finds the slot taken and changes nothing.
    EXPECT_EQ(nfsserver_modcmd(MODULE_CMD_INIT, nullptr), EBUSY);
    ASSERT_EQ(nfsserver_modcmd(MODULE_CMD_FINI, nullptr), 0);
    EXPECT_EQ(sysent[155].sy_call, sys_nomodule);
    ASSERT_EQ(nfsserver_modcmd(MODULE_CMD_INIT, nullptr), 0);
}

// ---- Threads.

struct ThreadJob {
    int flag = NFSSVC_NFSD;
    struct nfsd_srvargs nsd = {};
    int result = -1;
    bool finished = false;
    struct lwp* l = nullptr;
};

void run_nfssvc(void* p) {
    auto* job = static_cast<ThreadJob*>(p);
    curlwp->l_cred = kauth_test::cred_of(0);
    struct sys_nfssvc_args uap = {};
    SCARG(&uap, flag) = job->flag;
    SCARG(&uap, argp) = &job->nsd;
    register_t rv[2] = {};
    job->result = sys_nfssvc(curlwp, &uap, rv);
    job->finished = true;
    kauth_cred_free(curlwp->l_cred);
    curlwp->l_cred = nullptr;
}

void interrupt(struct lwp* l) {
    sleepq_signal_hook = interrupted;
    lwp_lock(l);
    l->l_flag |= LW_PENDSIG;
    lwp_unsleep(l, true);
}

// Every thread on the CPU runs until it blocks.
void settle() {
    for (int i = 0; i < 50; i++) host::run_ready();
}

// A server thread started and run until it waits for work.
template <class Job>
void launch(Job& job, void (*body)(void*)) {
    job.l = host::thread_start("nfsd", body, &job, PRI_KERNEL);
    settle();
}

// A server thread, idle again, ended by a signal.
template <class Job>
void end_thread(Job& job) {
    settle();
    interrupt(job.l);
    host::run_all();
    EXPECT_TRUE(job.finished);
}

bool closed_by_server(struct socket* cli) {
    solock(cli);
    const bool closed = (cli->so_state & SS_CANTRCVMORE) != 0;
    sounlock(cli);
    return closed;
}

TEST_F(NfsdSvc, ObsoleteClientDaemonSleepsUntilASignal) {
    ThreadJob job;
    job.flag = NFSSVC_BIOD;
    job.l = host::thread_start("nfsbiod", run_nfssvc, &job, PRI_KERNEL);
    settle();
    ASSERT_FALSE(job.finished);
    end_thread(job);
    EXPECT_EQ(job.result, 0);
}

// AUTH_UNIX as root, or a Kerberos full-name credential with an 8-byte
// ticket and its verifier.
const Words kUnixRoot = {1, 20, 0, 0, 0, 0, 0, 0, 0};
const Words kKerbFull = {4, 20, 0, 8, 0x7469636b, 0x65747321, 0x77696e64, 4, 16, 0, 0x76657266, 0x31323334, 0x35363738};

std::vector<uint8_t> call_bytes(uint32_t xid, uint32_t proc, const Words& args, const Words& auth = kUnixRoot,
                                uint32_t vers = 3) {
    Words w = {xid, 0, 2, 100003, vers, proc};
    w.insert(w.end(), auth.begin(), auth.end());
    w.insert(w.end(), args.begin(), args.end());
    const uint32_t mark = 0x80000000u | static_cast<uint32_t>(w.size() * 4);
    w.insert(w.begin(), mark);
    return nfs_test::bytes_of_words(w);
}

void send_bytes(struct socket* so, const std::vector<uint8_t>& b) {
    struct mbuf* m = nfs_test::chain_bytes(b, 0);
    ASSERT_EQ(sosend(so, nullptr, nullptr, m, nullptr, 0, curlwp), 0);
}

// One reply record: its words after the mark.
Words receive_record(struct socket* so) {
    std::vector<uint8_t> got;
    size_t want = 4;
    while (got.size() < want) {
        struct uio uio = {};
        uio.uio_resid = static_cast<ssize_t>(want - got.size());
        uio.uio_rw = UIO_READ;
        uio.uio_vmspace = proc0.p_vmspace;
        struct mbuf* mp = nullptr;
        int flags = 0;
        if ((*so->so_receive)(so, nullptr, &uio, &mp, nullptr, &flags) != 0 || mp == nullptr) {
            m_freem(mp);
            return {};
        }
        const std::vector<uint8_t> part = nfs_test::flat(mp);
        m_freem(mp);
        got.insert(got.end(), part.begin(), part.end());
        if (want == 4 && got.size() >= 4) want = 4 + (ntohl(*reinterpret_cast<uint32_t*>(got.data())) & 0x7fffffff);
    }
    got.erase(got.begin(), got.begin() + 4);
    Words w(got.size() / 4);
    for (size_t i = 0; i < w.size(); i++) w[i] = ntohl(reinterpret_cast<uint32_t*>(got.data())[i]);
    return w;
}

// A server thread serves a stream: a NULL call, then a REMOVE sent twice
// with one xid, whose second copy is answered from the cache without the
// handler running again.  A signal ends the idle thread with 0, and, the
// last one gone, the server closes the socket it served.
TEST_F(NfsdSvc, ThreadServesAStreamAndAnswersAResentRemoveFromTheCache) {
    struct socket* cli = served_stream();
    ASSERT_NE(cli, nullptr);

    ThreadJob job;
    launch(job, run_nfssvc);
    ASSERT_FALSE(job.finished);

    send_bytes(cli, call_bytes(0x501, 0, {}));
    EXPECT_EQ(receive_record(cli), (Words{0x501, 1, 0, 0, 0, 0}));

    const Words remove_args = {28, 1, 2, 3, 4, 5, 6, 7, 1, 0x61000000};
    send_bytes(cli, call_bytes(0x502, NFSPROC_REMOVE, remove_args));
    const Words first = receive_record(cli);
    EXPECT_EQ(first, (Words{0x502, 1, 0, 0, 0, 0, 0}));
    send_bytes(cli, call_bytes(0x502, NFSPROC_REMOVE, remove_args));
    EXPECT_EQ(receive_record(cli), first);
    EXPECT_EQ(nfsd_test::handled[NFSPROC_REMOVE], 1) << "the resent REMOVE ran twice";
    EXPECT_EQ(nfsd_test::handled[NFSPROC_NULL], 1);

    settle();
    ASSERT_FALSE(job.finished);
    end_thread(job);
    EXPECT_EQ(job.result, 0);
    // The restart closed the served stream: the client sees its end.
    EXPECT_TRUE(closed_by_server(cli));
}

// A daemon's server thread that gets its tickets checked: each 81 is
// answered with the next user id, until `answers` have been given.
struct Daemon {
    int answers = 0;
    uid_t first_uid = 2000;
    // Which answers (by number) say the ticket is bad.
    std::vector<bool> fail;
    int asked = 0;
    int result = -1;
    bool finished = false;
    struct lwp* l = nullptr;
    uint32_t word = 0;
    struct nfsd_srvargs nsd = {};
    struct proc* proc = nullptr;  // the daemon's process, when not the thread's own
    uint8_t auth[NFSD_AUTHBUF] = {};
    uint8_t verf[12] = {};
    int authlen = -1;
    int verflen = -1;
};

void run_daemon(void* p) {
    auto* d = static_cast<Daemon*>(p);
    if (d->proc != nullptr) curlwp->l_proc = d->proc;
    curlwp->l_cred = kauth_test::cred_of(0);
    d->nsd.nsd_authstr = d->auth;
    d->nsd.nsd_verfstr = d->verf;
    int flag = NFSSVC_NFSD;
    for (;;) {
        struct sys_nfssvc_args uap = {};
        SCARG(&uap, flag) = flag;
        SCARG(&uap, argp) = &d->nsd;
        register_t rv[2] = {};
        d->result = sys_nfssvc(curlwp, &uap, rv);
        if (d->result == NFSSVC_NEEDAUTH) d->word = d->nsd.nsd_nfsd;
        if (d->result != NFSSVC_NEEDAUTH || d->asked == d->answers) break;
        d->authlen = d->nsd.nsd_authlen;
        d->verflen = d->nsd.nsd_verflen;
        d->nsd.nsd_cr.cr_uid = d->first_uid + static_cast<uid_t>(d->asked);
        d->nsd.nsd_cr.cr_gid = 100;
        d->nsd.nsd_ttl = 3600;
        const bool bad = static_cast<size_t>(d->asked) < d->fail.size() && d->fail[static_cast<size_t>(d->asked)];
        d->asked++;
        flag = NFSSVC_NFSD | (bad ? NFSSVC_AUTHINFAIL : NFSSVC_AUTHIN);
    }
    d->finished = true;
    kauth_cred_free(curlwp->l_cred);
    curlwp->l_cred = nullptr;
}

struct nfsrv_socket* record_of(struct socket* so) {
    mutex_guard g(&nfsd_lock);
    for (struct nfsrv_socket* slp : itailq<&nfsrv_socket::ns_all>(nfssvc_sockhead))
        if (slp->ns_so == so) return slp;
    return nullptr;
}

bool has_mapping(struct nfsrv_socket* slp, uid_t uid) {
    mutex_guard g(&slp->ns_uidlock);
    for (struct nfs_nickname_map* nu : ilist<&nfs_nickname_map::nu_hash>(slp->ns_uidhashtbl[uid % NFS_UIDHASHSIZ].le_first))
        if (kauth_cred_geteuid(nu->nu_cr) == uid) return true;
    return false;
}

// A full-name Kerberos request: the thread's call returns 81 with the
// ticket and verifier copied out; the next call, with the daemon's answer,
// serves the request as the user it named, with the socket's nickname for
// that user in the reply's verifier.
TEST_F(NfsdSvc, FullNameTicketGoesToTheDaemonAndTheAnswerServesTheRequest) {
    struct socket* cli = served_stream();
    ASSERT_NE(cli, nullptr);
    Daemon d;
    d.answers = 1;
    launch(d, run_daemon);

    send_bytes(cli, call_bytes(0x601, NFSPROC_GETATTR, {28, 1, 2, 3, 4, 5, 6, 7}, kKerbFull));
    EXPECT_EQ(receive_record(cli), (Words{0x601, 1, 0, 4, 12, 0, 0, 2000, 0, 0}));
    EXPECT_EQ(d.asked, 1);
    EXPECT_NE(d.word, 0u);
    ASSERT_EQ(d.authlen, 16);
    EXPECT_EQ(std::vector<uint8_t>(d.auth, d.auth + 16),
              nfs_test::bytes_of_words({8, 0x7469636b, 0x65747321, 0x77696e64}));
    ASSERT_EQ(d.verflen, 12);
    EXPECT_EQ(memcmp(d.verf, "verf12345678", 12), 0);
    EXPECT_EQ(nfsd_test::handled[NFSPROC_GETATTR], 1);
    EXPECT_EQ(nfsd_test::last_uid, 2000u);

    end_thread(d);
    EXPECT_EQ(d.result, 0);
}

// A socket keeps 64 nicknames: the 65th user's replaces the oldest.
TEST_F(NfsdSvc, SixtyFifthNicknameReplacesTheOldest) {
    int server_fd = -1;
    struct socket* cli = served_stream(&server_fd);
    ASSERT_NE(cli, nullptr);
    struct nfsrv_socket* slp = record_of(reinterpret_cast<struct socket*>(fd_getfile(server_fd)->f_data));
    fd_putfile(static_cast<unsigned>(server_fd));
    ASSERT_NE(slp, nullptr);
    Daemon d;
    d.answers = 65;
    launch(d, run_daemon);
    for (uint32_t i = 0; i < 65; i++) {
        send_bytes(cli, call_bytes(0x700 + i, NFSPROC_GETATTR, {28, 1, 2, 3, 4, 5, 6, 7}, kKerbFull));
        const Words r = receive_record(cli);
        ASSERT_GE(r.size(), 8u);
        EXPECT_EQ(r[7], 2000 + i) << "request " << i << " ran with another user's nickname";
    }
    EXPECT_EQ(slp->ns_numuids, 64);
    EXPECT_FALSE(has_mapping(slp, 2000)) << "the oldest nickname stayed";
    EXPECT_TRUE(has_mapping(slp, 2001));
    EXPECT_TRUE(has_mapping(slp, 2064));
    end_thread(d);
}

// A ticket the daemon finds bad gets an authentication error (too weak);
// the client's resend is asked about again, and served once its ticket
// passes: the refusal left nothing in the cache to drop the resend.
TEST_F(NfsdSvc, RefusedTicketIsAnsweredAndTheResendServed) {
    struct socket* cli = served_stream();
    ASSERT_NE(cli, nullptr);
    Daemon d;
    d.answers = 2;
    d.fail = {true, false};
    launch(d, run_daemon);
    const std::vector<uint8_t> call = call_bytes(0x801, NFSPROC_GETATTR, {28, 1, 2, 3, 4, 5, 6, 7}, kKerbFull);
    send_bytes(cli, call);
    EXPECT_EQ(receive_record(cli), (Words{0x801, 1, 1, 1, 5}));
    EXPECT_EQ(nfsd_test::handled[NFSPROC_GETATTR], 0);
    send_bytes(cli, call);
    EXPECT_EQ(receive_record(cli), (Words{0x801, 1, 0, 4, 12, 0, 0, 2001, 0, 0}));
    EXPECT_EQ(d.asked, 2);
    EXPECT_EQ(nfsd_test::handled[NFSPROC_GETATTR], 1);
    end_thread(d);
}

// Version 2 WRITEs go through write gathering only while it may hold
// them back (a positive delay); version 3 WRITEs never do.
TEST_F(NfsdSvc, Version2WritesAreGatheredOnlyWithADelay) {
    struct socket* cli = served_stream();
    ASSERT_NE(cli, nullptr);
    ThreadJob job;
    launch(job, run_nfssvc);
    struct row {
        int delay;
        uint32_t vers;
        uint32_t proc;  // on the wire
        bool gathered;
    } rows[] = {{0, 2, 8, false}, {10000, 2, 8, true}, {10000, 3, NFSPROC_WRITE, false}};
    uint32_t xid = 0x900;
    for (const row& r : rows) {
        nfsrvw_procrastinate = r.delay;
        const int before = nfsd_test::gathered;
        send_bytes(cli, call_bytes(xid, r.proc, {1, 2, 3, 4, 5, 6, 7, 8}, kUnixRoot, r.vers));
        const Words reply = receive_record(cli);
        ASSERT_FALSE(reply.empty());
        EXPECT_EQ(reply[0], xid);
        EXPECT_EQ(nfsd_test::gathered - before, r.gathered ? 1 : 0) << "delay " << r.delay << " version " << r.vers;
        xid++;
    }
    EXPECT_EQ(nfsd_test::handled[NFSPROC_WRITE], 3);
    end_thread(job);
}

// While a family's UDP socket is served on its reserved record, a second
// one of that family is refused with 1 before anything of it is touched,
// its address freed.
TEST_F(NfsdSvc, SecondUdpSocketOfAFamilyIsRefused) {
    struct row {
        int family;
        struct nfsrv_socket* reserved;
    } rows[] = {{AF_INET, nfs_udpsock}, {AF_INET6, nfs_udp6sock}};
    for (const row& r : rows) {
        struct domain dom = {};
        dom.dom_family = r.family;
        struct protosw pr = {};
        pr.pr_type = SOCK_DGRAM;
        pr.pr_domain = &dom;
        pr.pr_protocol = IPPROTO_UDP;
        // No lock, no buffers: refused before the socket is looked at.
        struct socket so = {};
        so.so_type = SOCK_DGRAM;
        so.so_proto = &pr;
        struct file f = {};
        f.f_type = FTYPE_SOCKET;
        f.f_data = &so;
        {
            mutex_guard g(&r.reserved->ns_lock);
            r.reserved->ns_flag |= NS_VALID;
        }
        struct mbuf* nam = m_get(MBUF_WAIT, MT_SONAME);
        EXPECT_EQ(nfssvc_addsock(&f, nam), EPERM) << "family " << r.family;
        mutex_guard g(&r.reserved->ns_lock);
        r.reserved->ns_flag &= ~NS_VALID;
    }
}

// Two threads on one stream: two calls in one segment are both answered
// (the thread that takes the first hands the socket to the other), and
// each thread's signal ends its own call; the server restarts only once
// the second is gone.
TEST_F(NfsdSvc, TwoThreadsShareAStreamAndEndOneByOne) {
    struct socket* cli = served_stream();
    ASSERT_NE(cli, nullptr);
    ThreadJob a, b;
    a.l = host::thread_start("nfsd a", run_nfssvc, &a, PRI_KERNEL);
    b.l = host::thread_start("nfsd b", run_nfssvc, &b, PRI_KERNEL);
    settle();
    std::vector<uint8_t> two = call_bytes(0xa01, NFSPROC_GETATTR, {28, 1, 2, 3, 4, 5, 6, 7});
    const std::vector<uint8_t> second = call_bytes(0xa02, NFSPROC_ACCESS, {28, 1, 2, 3, 4, 5, 6, 7, 0x3f});
    two.insert(two.end(), second.begin(), second.end());
    send_bytes(cli, two);
    std::vector<uint32_t> xids;
    for (int i = 0; i < 2; i++) {
        const Words r = receive_record(cli);
        ASSERT_FALSE(r.empty());
        xids.push_back(r[0]);
    }
    std::sort(xids.begin(), xids.end());
    EXPECT_EQ(xids, (std::vector<uint32_t>{0xa01, 0xa02}));
    EXPECT_EQ(nfsd_test::handled[NFSPROC_GETATTR], 1);
    EXPECT_EQ(nfsd_test::handled[NFSPROC_ACCESS], 1);

    settle();
    interrupt(a.l);
    settle();
    EXPECT_TRUE(a.finished);
    EXPECT_EQ(a.result, 0);
    EXPECT_FALSE(b.finished);
    // One thread is left: the socket is still served.
    EXPECT_FALSE(closed_by_server(cli));
    sleepq_signal_hook = nullptr;
    send_bytes(cli, call_bytes(0xa03, NFSPROC_NULL, {}));
    EXPECT_EQ(receive_record(cli), (Words{0xa03, 1, 0, 0, 0, 0}));
    end_thread(b);
    EXPECT_EQ(b.result, 0);
    EXPECT_TRUE(closed_by_server(cli));
}

// The response-time log, while switched on: one entry per answer, with
// the stream, version 3 and answered-from-the-cache flags, the procedure
// and the client's IPv4 address.
TEST_F(NfsdSvc, ResponseTimeLogRecordsEachAnswer) {
    struct socket* cli = served_stream();
    ASSERT_NE(cli, nullptr);
    ThreadJob job;
    launch(job, run_nfssvc);
    nfsrtton = 1;
    const int pos0 = nfsdrt.pos;
    const std::vector<uint8_t> remove = call_bytes(0xb01, NFSPROC_REMOVE, {28, 1, 2, 3, 4, 5, 6, 7, 1, 0x61000000});
    send_bytes(cli, remove);
    (void)receive_record(cli);
    send_bytes(cli, remove);
    (void)receive_record(cli);
    nfsrtton = 0;
    EXPECT_EQ(nfsdrt.pos, (pos0 + 2) % NFSRTTLOGSIZ);
    const struct drt_rec& first = nfsdrt.drt[pos0];
    const struct drt_rec& resent = nfsdrt.drt[(pos0 + 1) % NFSRTTLOGSIZ];
    EXPECT_EQ(first.flag, DRT_TCP | DRT_NFSV3);
    EXPECT_EQ(resent.flag, DRT_TCP | DRT_NFSV3 | DRT_CACHEREPLY);
    EXPECT_EQ(first.proc, NFSPROC_REMOVE);
    EXPECT_EQ(first.ipadr, htonl(0xc6336402u));
    EXPECT_GE(first.resptime, 0);
    end_thread(job);
}

// A daemon that exits while the kernel waits for its answer on a ticket:
// its record goes with it (the request, the socket reference), and, the
// last thread gone, the server restarts; another process's word for the
// record was never good.
TEST_F(NfsdSvc, DaemonExitingBeforeItsAnswerTakesItsRecord) {
    struct socket* cli = served_stream();
    ASSERT_NE(cli, nullptr);
    struct proc daemon_proc = {};
    Daemon d;
    d.proc = &daemon_proc;
    launch(d, run_daemon);
    send_bytes(cli, call_bytes(0xc01, NFSPROC_GETATTR, {28, 1, 2, 3, 4, 5, 6, 7}, kKerbFull));
    settle();
    ASSERT_TRUE(d.finished);
    ASSERT_EQ(d.result, NFSSVC_NEEDAUTH);
    ASSERT_NE(d.word, 0u);
    // The test's own process may not take the record over.
    struct nfsd_srvargs other = {};
    other.nsd_nfsd = d.word;
    EXPECT_EQ(nfssvc(NFSSVC_NFSD | NFSSVC_AUTHIN, &other), EINVAL);
    doexithooks(&daemon_proc);
    EXPECT_EQ(nfsd_head.tqh_first, nullptr) << "the record outlived its daemon";
    EXPECT_TRUE(closed_by_server(cli)) << "the server did not restart";
}

}  // namespace
