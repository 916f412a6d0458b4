// The socket system calls and socket file operations through the handlers
// of a test process, over a small protocol of this test's own (family 31):
// the argument limits, the truncation of addresses and control messages on
// copy-out, closing undelivered descriptors, SIGPIPE, and the file
// operations.  Control messages are built and read as bytes at their
// 16-byte header offsets, not through the host's record layout.

#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include <machine/cpu.h>

#include "host_kernel.h"
#include "kern/tests/fd_test_process.h"
#include "kern/tests/kauth_test_support.h"
#include "net/tests/net_host_setup.h"
#include "sys/domain.h"
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/file.h"
#include "sys/filedesc.h"
#include "sys/lwp.h"
#include "sys/mbuf.h"
#include "sys/percpu.h"
#include "sys/pool.h"
#include "sys/proc.h"
#include "sys/protosw.h"
#include "sys/socketvar.h"
#include "sys/sockio.h"
#include "sys/syscallargs_descrip.h"
#include "sys/syscallargs_socket.h"
#include "sys/uidinfo.h"
#include "sys/uio.h"

extern int physmem;

namespace {

// A family number is all that ties sock() to callsdomain, and c_addr stamps it into the second
// byte of the addresses it makes.
constexpr int kFamily = 31;
// Length of the addresses c_addr produces. The copy-out tests choose rooms below, at and above 16
// to see truncation and the stored length.
constexpr size_t kAddrLen = 16;

int c_attach(struct socket* so, int) {
    // A socket may arrive here with a lock already set, and that one must stay. Otherwise
    // sosetlock supplies one before the buffers and state are touched.
    if (so->so_lock == nullptr) sosetlock(so);
    // Both buffers get 16384 bytes, the figure SendSpaceIsNeverNegative expects to read back from
    // an idle socket.
    if (const int error = soreserve(so, 16384, 16384); error != 0) return error;
    // There is no control block behind this protocol, so the field holds its own address as a
    // non-null mark until c_detach clears it.
    so->so_pcb = &so->so_pcb;
    // Connected from the start, so that sends need no address (but for
    // the connecting protocol).
    if (so->so_type != SOCK_SEQPACKET) soisconnected(so);
    return 0;
}
void c_detach(struct socket* so) { so->so_pcb = nullptr; }
int c_accept(struct socket*, struct mbuf*) { return 0; }
int c_connect(struct socket*, struct mbuf*, struct lwp*) { return EOPNOTSUPP; }
int c_connect2(struct socket* so, struct socket*) {
    soisconnected(so);
    return 0;
}
// A connection that stays in progress until the test completes it.
int c_connect_slow(struct socket* so, struct mbuf*, struct lwp*) {
    // Nothing here moves the socket on to connected, so a blocking connect would sleep unless an
    // error is already pending. The connect test sets SS_NBIO or plants an error for that reason.
    soisconnecting(so);
    return 0;
}
int c_bind(struct socket*, struct mbuf*, struct lwp*) { return 0; }
int c_listen(struct socket*, struct lwp*) { return 0; }
int c_shutdown(struct socket* so) {
    // Marks the send side closed, which is what makes a later send fail with EPIPE in the SIGPIPE
    // test.
    socantsendmore(so);
    return 0;
}
int c_abort(struct socket* so) {
    soisdisconnected(so);
    return 0;
}
// The last command that reached the protocol. Tests zero it first and then read it to tell whether
// the socket layer passed a request down or dealt with it itself.
u_long last_ioctl;
int c_ioctl(struct socket*, u_long cmd, void*, struct ifnet*) {
    last_ioctl = cmd;
    return ENOTTY;
}
int c_stat(struct socket*, struct stat* st) {
    // The size is stored as eight bytes at its offset in the record, so this code does not depend
    // on the host's own struct stat. FcntlStatAndSecondClose reads the 77 back at the same offset.
    const int64_t size = 77;
    memcpy(reinterpret_cast<unsigned char*>(st) + 112, &size, sizeof size);
    return 0;
}
// The socket's own 16-byte address.
int c_addr(struct socket*, struct mbuf* nam) {
    auto* p = mtod(nam, unsigned char*);
    // Byte i holds 0xa0 + i, so a truncated copy shows where it stopped: byte 5 is 0xa5 and byte
    // 15 is 0xaf. The first two bytes are then overwritten with the length and the family.
    for (size_t i = 0; i < kAddrLen; i++) p[i] = static_cast<unsigned char>(0xa0 + i);
    p[0] = kAddrLen;
    p[1] = kFamily;
    nam->m_len = kAddrLen;
    return 0;
}
int c_rcvd(struct socket*, int, struct lwp*) { return 0; }
int c_recvoob(struct socket*, struct mbuf*, int) { return EOPNOTSUPP; }
// A datagram lands in the sender's own receive buffer, from the sender's
// address, with one control mbuf per message of the control buffer.
int c_send_loop(struct socket* so, struct mbuf* m, struct mbuf*, struct mbuf* control, struct lwp*) {
    struct mbuf* chain = nullptr;
    // tail points at the link to fill next, so the rebuilt messages keep the order of the control
    // buffer without a search for the end of the chain.
    struct mbuf** tail = &chain;
    for (struct mbuf* c = control; c != nullptr; c = c->m_next) {
        const unsigned char* p = mtod(c, const unsigned char*);
        size_t off = 0;
        // A whole header must remain before its fields are read. Trailing bytes shorter than that
        // are ignored.
        while (off + CMSG_HDRSZ <= static_cast<size_t>(c->m_len)) {
            uint32_t len;
            int level, type;
            memcpy(&len, p + off, 4);
            memcpy(&level, p + off + 4, 4);
            memcpy(&type, p + off + 8, 4);
            // A length below the header size would make the subtraction below wrap around, and one
            // past the end would read beyond the mbuf. Either ends the walk of this mbuf, and the
            // messages already built are still delivered.
            if (len < CMSG_HDRSZ || off + len > static_cast<size_t>(c->m_len)) break;
            *tail = sbcreatecontrol(const_cast<unsigned char*>(p + off + CMSG_HDRSZ),
                                    static_cast<int>(len - CMSG_HDRSZ), type, level);
            if (*tail == nullptr) break;
            tail = &(*tail)->m_next;
            // The step includes padding while the length field does not. With 5 data bytes the
            // length is 21, but the next header starts 24 bytes further on.
            off += CMSG_SPACE(len - CMSG_HDRSZ);
        }
    }
    // The messages have been rebuilt in chain by now, so the original control mbufs are released
    // here whether or not the append below succeeds.
    m_freem(control);
    unsigned char from[kAddrLen];
    struct mbuf tmp;
    // A bare header on the stack is enough, because c_addr uses nothing but the data pointer and
    // the length. It is never freed or queued.
    tmp.m_data = reinterpret_cast<char*>(from);
    (void)c_addr(so, &tmp);
    // A zero return means the receive buffer took nothing, so the data and the control chain still
    // belong to this function and must be freed here. On success the buffer owns both.
    if (sbappendaddr(&so->so_rcv, reinterpret_cast<const struct sockaddr*>(from), m, chain) == 0) {
        m_freem(m);
        m_freem(chain);
        return ENOBUFS;
    }
    // Wakes a reader after the datagram is in the buffer. In the other order a reader could wake
    // and find nothing.
    sorwakeup(so);
    return 0;
}
// A sink: every datagram is taken and dropped.
int sink_sends;
int c_send_sink(struct socket*, struct mbuf* m, struct mbuf*, struct mbuf* control, struct lwp*) {
    // Counted before the mbufs go, so tests can check how many datagrams got through the argument
    // checks to the protocol.
    sink_sends++;
    m_freem(m);
    m_freem(control);
    return 0;
}
int c_sendoob(struct socket*, struct mbuf* m, struct mbuf* control) {
    // Both chains are freed even though the request is refused, since the send routine owns what
    // it is handed. A leak would show in the mbuf count at TearDown.
    m_freem(m);
    m_freem(control);
    return EOPNOTSUPP;
}
int c_purgeif(struct socket*, struct ifnet*) { return EOPNOTSUPP; }
int c_usrreq(struct socket*, int, struct mbuf*, struct mbuf*, struct mbuf*, struct lwp*) { return EOPNOTSUPP; }
int c_ctloutput(int, struct socket*, struct sockopt*) { return ENOPROTOOPT; }

// The entries are positional and must follow the field order of proto_usrreqs. c_addr fills two
// neighbouring slots, so the socket's own address and its peer's are identical, and c_abort
// likewise serves twice.
const struct proto_usrreqs loop_usrreqs = {
    c_attach, c_detach, c_accept, c_connect, c_connect2, c_bind, c_listen, c_abort, c_shutdown, c_abort,
    c_ioctl, c_stat, c_addr, c_addr, c_rcvd, c_recvoob, c_send_loop, c_sendoob, c_purgeif, c_usrreq,
};
// Differs from loop_usrreqs in the send routine alone: datagrams are dropped, so a test can send
// thousands without filling a receive buffer.
const struct proto_usrreqs sink_usrreqs = {
    c_attach, c_detach, c_accept, c_connect, c_connect2, c_bind, c_listen, c_abort, c_shutdown, c_abort,
    c_ioctl, c_stat, c_addr, c_addr, c_rcvd, c_recvoob, c_send_sink, c_sendoob, c_purgeif, c_usrreq,
};
// Takes the sink's send routine and replaces connect with the one that stays in progress.
const struct proto_usrreqs slow_usrreqs = {
    c_attach, c_detach, c_accept, c_connect_slow, c_connect2, c_bind, c_listen, c_abort, c_shutdown, c_abort,
    c_ioctl, c_stat, c_addr, c_addr, c_rcvd, c_recvoob, c_send_sink, c_sendoob, c_purgeif, c_usrreq,
};

// Access rights arrive as the sender's descriptor numbers: this process
// is both ends, so they are already the receiver's.
int c_externalize(struct mbuf*, struct lwp*, int) { return 0; }

}  // namespace

// Declared ahead of its definition because the table and the domain refer to each other: every
// entry of callssw points at callsdomain, and callsdomain points back at the table.
extern "C" struct domain callsdomain;
namespace {
// The socket type picks the behaviour: SOCK_DGRAM loops back, SOCK_RAW discards, SOCK_SEQPACKET
// connects slowly. SOCK_DGRAM alone carries PR_RIGHTS, so descriptor passing is tested there. The
// domain's end pointer is written as callssw + 3 and must change along with the number of entries.
const struct protosw callssw[] = {
    {SOCK_DGRAM, &callsdomain, 0, PR_ATOMIC | PR_ADDR | PR_RIGHTS, nullptr, nullptr, nullptr, c_ctloutput,
     &loop_usrreqs, nullptr, nullptr, nullptr, nullptr},
    {SOCK_RAW, &callsdomain, 0, PR_ATOMIC | PR_ADDR, nullptr, nullptr, nullptr, c_ctloutput, &sink_usrreqs,
     nullptr, nullptr, nullptr, nullptr},
    {SOCK_SEQPACKET, &callsdomain, 0, PR_CONNREQUIRED, nullptr, nullptr, nullptr, c_ctloutput, &slow_usrreqs,
     nullptr, nullptr, nullptr, nullptr},
};
}  // namespace
extern "C" {
// GCC 12 warns on members a designated initializer leaves out; they start zeroed.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
struct domain callsdomain = {.dom_family = kFamily,
                             .dom_name = "calls",
                             .dom_externalize = c_externalize,
                             .dom_protosw = callssw,
                             .dom_protoswNPROTOSW = callssw + 3};
#pragma GCC diagnostic pop
}

namespace {

// Writes in host byte order through memcpy, so the offset need not be aligned. The caller must
// already have sized the buffer to at least off + 4.
void put32(std::vector<unsigned char>& b, size_t off, uint32_t v) { memcpy(b.data() + off, &v, 4); }
uint32_t get32(const unsigned char* p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

// A control buffer of messages (level, type, data bytes) at 8-byte steps.
struct cmsg_spec {
    // The values go into the header unchanged, so a test can use types the socket layer has no
    // meaning for, such as 0x51.
    int level, type;
    std::vector<unsigned char> data;
};
std::vector<unsigned char> control_bytes(const std::vector<cmsg_spec>& msgs) {
    std::vector<unsigned char> b;
    for (const cmsg_spec& c : msgs) {
        // Every message starts at the current end of the buffer, which is a multiple of 8 because
        // the previous one was padded by CMSG_SPACE.
        const size_t off = b.size();
        b.resize(off + CMSG_SPACE(c.data.size()), 0);
        // The length field counts header and data without the padding. For 5 data bytes it is 21
        // while the buffer grows by 24, and the 3 spare bytes stay zero from the resize.
        put32(b, off, static_cast<uint32_t>(CMSG_HDRSZ + c.data.size()));
        put32(b, off + 4, static_cast<uint32_t>(c.level));
        put32(b, off + 8, static_cast<uint32_t>(c.type));
        // The guard keeps memcpy from being given the data pointer of an empty vector, which may
        // be null.
        if (!c.data.empty()) memcpy(b.data() + off + CMSG_HDRSZ, c.data.data(), c.data.size());
    }
    return b;
}
// Packs descriptor numbers as consecutive 4-byte ints, the payload of an SCM_RIGHTS message. Two
// descriptors make 8 bytes, or 24 with the header.
std::vector<unsigned char> fds_bytes(std::initializer_list<int> fds) {
    std::vector<unsigned char> b(fds.size() * 4);
    size_t i = 0;
    for (int fd : fds) memcpy(b.data() + 4 * i++, &fd, 4);
    return b;
}

// Runs each test as a process with its own descriptor table and calls the system call handlers
// directly with filled argument structures. Results are error numbers returned by the handler,
// with the value in rv, and not errno. Each test also checks that the number of mbufs in use is
// back where it started.
class SockCalls : public ::testing::Test, protected fd_test::test_process {
protected:
    static void SetUpTestSuite() {
        net_host_setup();
        // The domain, the lock and the listener are global and must be set up a single time, even
        // if the suite is entered again in the same program run.
        static bool once;
        if (!once) {
            once = true;
            softnet_lock = mutex_obj_alloc(MUTEX_DEFAULT, SPL_NONE);
            soinit2();
            domain_attach(&callsdomain);
            kauth_test::models_up();
            (void)kauth_listen_scope(KAUTH_SCOPE_NETWORK, socket_listener_cb, nullptr);
        }
        // Stands outside the guard and tests the pointer itself, since other code in the same
        // program may already have made this lock.
        if (proc_lock == nullptr) proc_lock = mutex_obj_alloc(MUTEX_DEFAULT, SPL_NONE);
    }
    void SetUp() override {
        // These two lines fill in per-CPU state just where it is missing, so whatever an earlier
        // suite in the program set up is kept.
        if (curcpu()->ci_curlwp == nullptr) curcpu()->ci_curlwp = &lwp0;
        if (curcpu()->ci_data.cpu_percpu == nullptr) percpu_init_cpu(curcpu());
        start(5151);
        // Puts the buffer limit back to a known value well above the 16384 bytes that c_attach
        // reserves for each direction.
        ASSERT_EQ(sb_max_set(262144), 0);
        tp.p_vmspace = proc0.p_vmspace;
        host::signals_posted.clear();
        // With no hook installed, interface requests are refused. A test that wants them handled
        // installs its own.
        ifioctl = nullptr;
        sink_sends = 0;
        // Taken last, so mbufs used by the set-up above are not charged to the test.
        mb0 = pool_cache_outstanding(mb_cache);
    }
    void TearDown() override {
        // Tests leave sockets open, some with mbufs possibly still queued, so the process has to
        // be ended before the count is compared with mb0.
        finish();
        EXPECT_EQ(pool_cache_outstanding(mb_cache), mb0) << "mbufs not returned";
        // Drops a hook the test may have installed, so that it does not carry over to whatever
        // runs next.
        ifioctl = nullptr;
    }
    // Outstanding mbufs at the start of the test, compared in TearDown.
    unsigned mb0 = 0;

    int sock(int type = SOCK_DGRAM) {
        struct sys___socket30_args a{};
        SCARG(&a, domain) = kFamily;
        SCARG(&a, type) = type;
        // Starting at -1 makes a failed call return an invalid descriptor. The check below is an
        // EXPECT because ASSERT cannot be used in a function that returns a value.
        register_t rv[2] = {-1, 0};
        EXPECT_EQ(sys___socket30(curlwp, &a, rv), 0);
        return static_cast<int>(rv[0]);
    }
    bool is_open(int fd) {
        const struct fdslot_array* sa = tp.p_fd->fd_slots;
        // The cast turns a negative number into a huge one, so the bound rejects it too. A slot
        // can outlive its file, which is why the file pointer is tested as well as the slot.
        return static_cast<unsigned>(fd) < sa->sa_count && sa->sa_slot[fd] != nullptr &&
               sa->sa_slot[fd]->fdf_file != nullptr;
    }
    // Checks nothing and takes no reference: the descriptor must be open, and the pointer is good
    // only while it stays so.
    struct file* file_at(int fd) { return tp.p_fd->fd_slots->sa_slot[fd]->fdf_file; }
    struct socket* so_at(int fd) { return static_cast<struct socket*>(file_at(fd)->f_data); }

    static int sendmsg(int s, struct msghdr* m, int flags, register_t* n = nullptr) {
        struct sys_sendmsg_args a{};
        SCARG(&a, s) = s;
        SCARG(&a, msg) = m;
        SCARG(&a, flags) = flags;
        // Zeroed so that n reads 0 when the handler fails before storing a count.
        register_t rv[2] = {};
        const int error = sys_sendmsg(curlwp, &a, rv);
        if (n != nullptr) *n = rv[0];
        return error;
    }
    static int recvmsg(int s, struct msghdr* m, int flags, register_t* n = nullptr) {
        struct sys_recvmsg_args a{};
        // The header is both input and output: the handler writes lengths and flags back into it,
        // which is how recv_control learns what arrived.
        SCARG(&a, s) = s;
        SCARG(&a, msg) = m;
        SCARG(&a, flags) = flags;
        register_t rv[2] = {};
        const int error = sys_recvmsg(curlwp, &a, rv);
        if (n != nullptr) *n = rv[0];
        return error;
    }
    static int sendto(int s, const void* buf, size_t len, int flags, const void* to = nullptr, socklen_t tolen = 0) {
        struct sys_sendto_args a{};
        SCARG(&a, s) = s;
        SCARG(&a, buf) = buf;
        SCARG(&a, len) = len;
        SCARG(&a, flags) = flags;
        SCARG(&a, to) = static_cast<const struct sockaddr*>(to);
        SCARG(&a, tolen) = tolen;
        register_t rv[2] = {};
        // The byte count in rv is dropped, so callers of this helper learn the error alone.
        return sys_sendto(curlwp, &a, rv);
    }
    // One datagram of data with the given control buffer.
    static int send_with_control(int s, const std::vector<unsigned char>& control) {
        char data = 'd';
        struct iovec iov = {&data, 1};
        struct msghdr m = {};
        m.msg_iov = &iov;
        m.msg_iovlen = 1;
        // msg_control is not a pointer to const, although the buffer serves purely as input on a
        // send.
        m.msg_control = const_cast<unsigned char*>(control.data());
        m.msg_controllen = static_cast<socklen_t>(control.size());
        return sendmsg(s, &m, 0);
    }
    // Receives into a control buffer of room bytes (filled with 0xee).
    static int recv_control(int s, size_t room, std::vector<unsigned char>* out, int* flags) {
        char data[8];
        struct iovec iov = {data, sizeof data};
        // The 32 bytes beyond the stated room keep the pointer valid even for a room of 0. Filling
        // with 0xee makes bytes that were never written recognisable.
        out->assign(room + 32, 0xee);
        struct msghdr m = {};
        m.msg_iov = &iov;
        m.msg_iovlen = 1;
        m.msg_control = out->data();
        m.msg_controllen = static_cast<socklen_t>(room);
        const int error = recvmsg(s, &m, 0);
        out->resize(room + 32);
        *flags = m.msg_flags;
        // On success the vector shrinks to the control length the call reported, so out.size() in
        // the tests is the number of bytes consumed and not the room offered.
        if (error == 0) out->resize(m.msg_controllen);
        return error;
    }
};

// ---- Limits of the arguments.

TEST_F(SockCalls, SendmsgLimitsOfIovecsAddressAndControl) {
    // The discarding protocol lets all nine cases share one socket, as no accepted datagram stays
    // queued.
    const int s = sock(SOCK_RAW);
    static char byte[1025];
    std::vector<struct iovec> iovs(1025);
    // Every iovec names the same single byte, so a send of N iovecs carries N bytes and the count
    // returned can be compared with iovcnt.
    for (auto& v : iovs) v = {byte, 1};
    std::vector<unsigned char> name(256, 0);
    name[0] = 0;
    name[1] = kFamily;
    // 4080 data bytes and the 16-byte header make exactly 4096. That is already a multiple of 8,
    // so no padding pushes the buffer over the limit under test.
    const std::vector<unsigned char> ctl4096 =
        control_bytes({{SOL_SOCKET, 0x55, std::vector<unsigned char>(4096 - CMSG_HDRSZ, 1)}});
    std::vector<unsigned char> ctl4097 = ctl4096;
    ctl4097.push_back(0);
    const std::vector<unsigned char> ctl16 = control_bytes({{SOL_SOCKET, 0x55, {}}});
    // The cases sit on either side of a limit: 1024 and 1025 iovecs, 255 and 256 address bytes,
    // 4096 and 4097 control bytes, 16 and 15 for the smallest control buffer. Too many iovecs
    // gives EMSGSIZE, while a bad address or control length gives EINVAL.
    struct Case {
        const char* what;
        int iovcnt;
        size_t namelen;
        const std::vector<unsigned char>* control;
        size_t controllen;
        int error;
    } cases[] = {
        {"1024 iovecs", 1024, 0, nullptr, 0, 0},
        {"1025 iovecs", 1025, 0, nullptr, 0, EMSGSIZE},
        {"a negative iovec count", -1, 0, nullptr, 0, EMSGSIZE},
        {"a 255-byte address", 1, 255, nullptr, 0, 0},
        {"a 256-byte address", 1, 256, nullptr, 0, EINVAL},
        {"a 4096-byte control buffer", 1, 0, &ctl4096, 4096, 0},
        {"a 4097-byte control buffer", 1, 0, &ctl4097, 4097, EINVAL},
        {"a 16-byte control buffer", 1, 0, &ctl16, 16, 0},
        {"a 15-byte control buffer", 1, 0, &ctl16, 15, EINVAL},
    };
    for (const Case& c : cases) {
        struct msghdr m = {};
        m.msg_iov = iovs.data();
        m.msg_iovlen = c.iovcnt;
        if (c.namelen != 0) {
            m.msg_name = name.data();
            m.msg_namelen = static_cast<socklen_t>(c.namelen);
        }
        if (c.control != nullptr) {
            m.msg_control = const_cast<unsigned char*>(c.control->data());
            m.msg_controllen = static_cast<socklen_t>(c.controllen);
        }
        register_t n = -1;
        EXPECT_EQ(sendmsg(s, &m, 0, &n), c.error) << c.what;
        if (c.error == 0) {
            EXPECT_EQ(n, c.iovcnt) << c.what;
        }
    }
}

TEST_F(SockCalls, IovecLengthsMustStaySigned32) {
    const int s = sock(SOCK_RAW);
    static char buf[4];
    // The sum is what fails here: 0x7fffffff + 1 is 0x80000000, one more than a signed 32-bit
    // value holds, although each length fits by itself. The neg case has a single length that is
    // already too large.
    struct iovec big[2] = {{buf, 0x7fffffff}, {buf, 1}};
    struct iovec neg[1] = {{buf, 0x80000000u}};
    for (auto [iov, n] : {std::pair{big, 2}, std::pair{neg, 1}}) {
        struct msghdr m = {};
        m.msg_iov = iov;
        m.msg_iovlen = n;
        EXPECT_EQ(sendmsg(s, &m, 0), EINVAL);
    }
    // The lengths claim far more than the 4-byte buffer holds, so the refusal has to come before
    // any data is copied or sent.
    EXPECT_EQ(sink_sends, 0);
}

TEST_F(SockCalls, SetsockoptValueLimitComesBeforeTheDescriptor) {
    static char val[2049];
    struct sys_setsockopt_args a{};
    // A closed descriptor would give EBADF if it were looked up first, so the EINVAL below proves
    // that the size is checked earlier.
    SCARG(&a, s) = 12345;  // not open
    SCARG(&a, level) = 77;
    SCARG(&a, val) = val;
    SCARG(&a, valsize) = 2049;
    register_t rv[2];
    EXPECT_EQ(sys_setsockopt(curlwp, &a, rv), EINVAL);
    // A null value with a non-zero size is refused as well, again ahead of the descriptor.
    SCARG(&a, val) = nullptr;
    SCARG(&a, valsize) = 4;
    EXPECT_EQ(sys_setsockopt(curlwp, &a, rv), EINVAL);
    // 2048 bytes reach the protocol, which knows no level 77.
    SCARG(&a, s) = sock();
    SCARG(&a, val) = val;
    SCARG(&a, valsize) = 2048;
    // ENOPROTOOPT is c_ctloutput's answer, so this result shows that a 2048-byte value passed the
    // limit and got as far as the protocol.
    EXPECT_EQ(sys_setsockopt(curlwp, &a, rv), ENOPROTOOPT);
}

TEST_F(SockCalls, SendmmsgCapsTheCountAndLeavesALaterErrorPending) {
    const int s = sock(SOCK_RAW);
    static char byte;
    struct iovec iov = {&byte, 1};
    // One entry more than a single call sends, so the last one shows whether the cap holds. All of
    // them can share one iovec because sending does not alter it.
    std::vector<struct mmsghdr> v(1025);
    for (auto& e : v) {
        e = {};
        e.msg_hdr.msg_iov = &iov;
        e.msg_hdr.msg_iovlen = 1;
    }
    struct sys_sendmmsg_args a{};
    SCARG(&a, s) = s;
    SCARG(&a, mmsg) = v.data();
    SCARG(&a, vlen) = 1025;
    register_t rv[2] = {};
    // Going over the cap is not an error: the call succeeds and reports the 1024 entries it sent.
    ASSERT_EQ(sys_sendmmsg(curlwp, &a, rv), 0);
    EXPECT_EQ(rv[0], 1024);
    EXPECT_EQ(sink_sends, 1024);
    EXPECT_EQ(v[0].msg_len, 1u);
    EXPECT_EQ(v[1024].msg_len, 0u);  // never sent

    // The third entry is refused: two sent, the error left on the socket.
    v[2].msg_hdr.msg_iovlen = 1025;
    // Entries 0 and 1 go out, entry 2 is refused for its 1025 iovecs, and 3 and 4 are not tried.
    // As something was sent, the call must report 2 and can pass on the error only through
    // so_error.
    SCARG(&a, vlen) = 5;
    ASSERT_EQ(sys_sendmmsg(curlwp, &a, rv), 0);
    EXPECT_EQ(rv[0], 2);
    EXPECT_EQ(so_at(s)->so_error, EMSGSIZE);
    // A first entry refused is the call's error.
    so_at(s)->so_error = 0;
    // Starting at the refused entry leaves no earlier success to report. The pending error had to
    // be cleared first, because it is the same EMSGSIZE and would hide where this result comes
    // from.
    SCARG(&a, mmsg) = v.data() + 2;
    EXPECT_EQ(sys_sendmmsg(curlwp, &a, rv), EMSGSIZE);
}

// The headers copied back keep the caller's own pointers (the kernel's
// copy of the iovecs never reaches them), so one vector serves call after
// call; only the counts, lengths and flags change.
TEST_F(SockCalls, MessageHeadersKeepTheCallersPointers) {
    const int s = sock();
    char out[2][4] = {{'a', 'b', 'c', 'd'}, {'e', 'f', 'g', 'h'}};
    char in[2][8], names[2][kAddrLen];
    // Each receive iovec has room for 8 bytes but gets 4, so a changed base or length in the
    // caller's iovec would spoil the second round.
    struct iovec siov[2] = {{out[0], 4}, {out[1], 4}};
    struct iovec riov[2] = {{in[0], 8}, {in[1], 8}};
    struct mmsghdr sv[2] = {}, rv[2] = {};
    for (int i = 0; i < 2; i++) {
        sv[i].msg_hdr.msg_iov = &siov[i];
        sv[i].msg_hdr.msg_iovlen = 1;
        rv[i].msg_hdr.msg_iov = &riov[i];
        rv[i].msg_hdr.msg_iovlen = 1;
        rv[i].msg_hdr.msg_name = names[i];
    }
    struct sys_sendmmsg_args sa{};
    SCARG(&sa, s) = s;
    SCARG(&sa, mmsg) = sv;
    SCARG(&sa, vlen) = 2;
    struct sys_recvmmsg_args ra{};
    SCARG(&ra, s) = s;
    SCARG(&ra, mmsg) = rv;
    SCARG(&ra, vlen) = 2;
    // The loop queues exactly two datagrams per round, so this flag does not matter there. It lets
    // the final call, made on an empty buffer, return instead of sleeping.
    SCARG(&ra, flags) = MSG_DONTWAIT;
    register_t n[2] = {};
    // The second round uses the headers as the first one left them, so a kernel pointer copied
    // back would fail here even without the pointer checks.
    for (int round = 0; round < 2; round++) {
        // The name length is both input and output, so the room has to be stated again before
        // every receive.
        for (auto& e : rv) e.msg_hdr.msg_namelen = kAddrLen;
        ASSERT_EQ(sys_sendmmsg(curlwp, &sa, n), 0) << round;
        EXPECT_EQ(n[0], 2);
        ASSERT_EQ(sys_recvmmsg(curlwp, &ra, n), 0) << round;
        EXPECT_EQ(n[0], 2);
        for (int i = 0; i < 2; i++) {
            EXPECT_EQ(sv[i].msg_hdr.msg_iov, &siov[i]) << round;
            EXPECT_EQ(rv[i].msg_hdr.msg_iov, &riov[i]) << round;
            EXPECT_EQ(rv[i].msg_hdr.msg_name, names[i]) << round;
            EXPECT_EQ(sv[i].msg_len, 4u);
            EXPECT_EQ(rv[i].msg_len, 4u);
            EXPECT_EQ(rv[i].msg_hdr.msg_namelen, kAddrLen);
            EXPECT_EQ(memcmp(in[i], out[i], 4), 0);
        }
    }
    // Nothing queued: the vector is still good, so the call says so.
    EXPECT_EQ(sys_recvmmsg(curlwp, &ra, n), EWOULDBLOCK);
    // recvmsg likewise.
    ASSERT_EQ(sendto(s, "zz", 2, 0), 0);
    struct msghdr m = {};
    m.msg_iov = &riov[0];
    m.msg_iovlen = 1;
    ASSERT_EQ(recvmsg(s, &m, 0), 0);
    EXPECT_EQ(m.msg_iov, &riov[0]);
}

TEST_F(SockCalls, ConnectInProgressThenAlreadyThenTheError) {
    const int s = sock(SOCK_SEQPACKET);
    struct socket* so = so_at(s);
    // Makes connect return EINPROGRESS at once instead of waiting for a completion that
    // c_connect_slow never delivers.
    so->so_state |= SS_NBIO;
    unsigned char addr[8] = {8, kFamily};
    struct sys_connect_args a{};
    SCARG(&a, s) = s;
    SCARG(&a, name) = reinterpret_cast<const struct sockaddr*>(addr);
    SCARG(&a, namelen) = sizeof addr;
    register_t rv[2];
    EXPECT_EQ(sys_connect(curlwp, &a, rv), EINPROGRESS);
    EXPECT_NE(so->so_state & SS_ISCONNECTING, 0);
    // The first attempt is still under way, so the second is answered from SS_ISCONNECTING.
    EXPECT_EQ(sys_connect(curlwp, &a, rv), EALREADY);
    // A blocking connect whose connection has failed already: the
    // pending error, taken, and the connecting state cleared.
    const int s2 = sock(SOCK_SEQPACKET);
    struct socket* so2 = so_at(s2);
    // This socket is blocking, and the planted error is what ends the wait at once. Without it the
    // call would sleep with nothing to wake it.
    so2->so_error = ECONNREFUSED;
    SCARG(&a, s) = s2;
    EXPECT_EQ(sys_connect(curlwp, &a, rv), ECONNREFUSED);
    EXPECT_EQ(so2->so_error, 0);
    EXPECT_EQ(so2->so_state & SS_ISCONNECTING, 0);
    // Too long an address never reaches the socket.
    SCARG(&a, namelen) = 256;
    // One byte over the 255-byte limit, the same limit sendmsg applies to its address.
    EXPECT_EQ(sys_connect(curlwp, &a, rv), EINVAL);
}

// ---- Addresses on copy-out.

TEST_F(SockCalls, GetsocknameCopiesWhatFitsAndStoresThatLength) {
    const int s = sock();
    // Rooms smaller than, equal to and larger than the 16-byte address. The length stored is the
    // smaller of the two: 4, 16 and 16.
    for (socklen_t room : {4u, 16u, 40u}) {
        unsigned char buf[40];
        memset(buf, 0xee, sizeof buf);
        socklen_t len = room;
        struct sys_getsockname_args a{};
        SCARG(&a, fdes) = s;
        SCARG(&a, asa) = reinterpret_cast<struct sockaddr*>(buf);
        SCARG(&a, alen) = &len;
        register_t rv[2];
        ASSERT_EQ(sys_getsockname(curlwp, &a, rv), 0);
        const socklen_t want = room < kAddrLen ? room : kAddrLen;
        EXPECT_EQ(len, want) << room;
        EXPECT_EQ(buf[0], kAddrLen);
        // Both arms follow the pattern of c_addr: with 4 bytes the last is buf[3] = 0xa3, with 16
        // it is buf[15] = 0xaf.
        EXPECT_EQ(buf[want - 1], want == kAddrLen ? 0xaf : 0xa0 + want - 1);
        EXPECT_EQ(buf[want], 0xee) << "copied past the length";
    }
    // socklen_t is unsigned, so this is its largest value. The handler must treat it as a negative
    // length and refuse it, not as a very large room.
    socklen_t neg = static_cast<socklen_t>(-1);
    unsigned char buf[16];
    struct sys_getsockname_args a{};
    SCARG(&a, fdes) = s;
    SCARG(&a, asa) = reinterpret_cast<struct sockaddr*>(buf);
    SCARG(&a, alen) = &neg;
    register_t rv[2];
    EXPECT_EQ(sys_getsockname(curlwp, &a, rv), EINVAL);
    // Not connected: no peer.
    so_at(s)->so_state &= ~SS_ISCONNECTED;
    // The length is still -1 here, yet the answer is ENOTCONN, so the connection is checked before
    // the length.
    struct sys_getpeername_args p{};
    SCARG(&p, fdes) = s;
    SCARG(&p, asa) = reinterpret_cast<struct sockaddr*>(buf);
    SCARG(&p, alen) = &neg;
    EXPECT_EQ(sys_getpeername(curlwp, &p, rv), ENOTCONN);
}

TEST_F(SockCalls, RecvfromTruncatesTheSenderAddress) {
    const int s = sock();
    ASSERT_EQ(sendto(s, "hello", 5, 0), 0);
    char data[8];
    unsigned char from[16];
    memset(from, 0xee, sizeof from);
    // Room for 6 of the 16 address bytes: from[0] to from[5] are written, the last being 0xa5, and
    // from[6] keeps its fill.
    socklen_t len = 6;
    struct sys_recvfrom_args a{};
    SCARG(&a, s) = s;
    SCARG(&a, buf) = data;
    SCARG(&a, len) = sizeof data;
    SCARG(&a, from) = reinterpret_cast<struct sockaddr*>(from);
    SCARG(&a, fromlenaddr) = &len;
    register_t rv[2];
    ASSERT_EQ(sys_recvfrom(curlwp, &a, rv), 0);
    EXPECT_EQ(rv[0], 5);
    EXPECT_EQ(len, 6u);
    EXPECT_EQ(from[5], 0xa5);
    EXPECT_EQ(from[6], 0xee);
}

// ---- Control messages on copy-out.

TEST_F(SockCalls, ControlMessagesLandAtEightByteSteps) {
    const int s = sock();
    // The first message is 16 + 5 = 21 bytes and the second 16 + 1 = 17. The second starts at 24,
    // so its data byte lies at 24 + 16 = 40.
    ASSERT_EQ(send_with_control(s, control_bytes({{SOL_SOCKET, 0x51, {1, 2, 3, 4, 5}}, {7, 0x52, {9}}})), 0);
    std::vector<unsigned char> out;
    int flags;
    ASSERT_EQ(recv_control(s, 64, &out, &flags), 0);
    EXPECT_EQ(flags & MSG_CTRUNC, 0);
    ASSERT_EQ(out.size(), 41u);  // 21 bytes padded to 24, then the last's own 17
    EXPECT_EQ(get32(&out[0]), 21u);
    EXPECT_EQ(get32(&out[4]), static_cast<uint32_t>(SOL_SOCKET));
    EXPECT_EQ(get32(&out[8]), 0x51u);
    // Data starts right after the 16-byte header, so the five bytes occupy offsets 16 to 20, and
    // 21 to 23 are padding.
    EXPECT_EQ(out[16], 1);
    EXPECT_EQ(out[20], 5);
    EXPECT_EQ(get32(&out[24]), 17u);
    EXPECT_EQ(get32(&out[28]), 7u);
    EXPECT_EQ(get32(&out[32]), 0x52u);
    EXPECT_EQ(out[40], 9);
    // One message of 12 data bytes: its own 28, not the 32 its mbuf holds.
    ASSERT_EQ(send_with_control(s, control_bytes({{SOL_SOCKET, 0x53, std::vector<unsigned char>(12, 3)}})), 0);
    ASSERT_EQ(recv_control(s, 64, &out, &flags), 0);
    EXPECT_EQ(out.size(), 28u);
    EXPECT_EQ(get32(&out[0]), 28u);
}

TEST_F(SockCalls, TruncatedControlIsFlaggedAndCutAtTheRoom) {
    const int s = sock();
    struct Case {
        size_t room;
        size_t consumed;
        bool ctrunc;
    } cases[] = {
        {48, 41, false},  // both whole
        {40, 40, true},   // the second cut to 16 bytes
        {30, 30, true},   // the first, then 6 of the second's header
        {24, 24, true},   // the first only: the second is lost
        {10, 10, true},   // the first cut
    };
    for (const Case& c : cases) {
        // Sent again for every case, because a receive uses up the whole datagram: control data
        // that did not fit is lost and not kept for the next call.
        ASSERT_EQ(send_with_control(s, control_bytes({{SOL_SOCKET, 0x51, {1, 2, 3, 4, 5}}, {7, 0x52, {9}}})), 0);
        std::vector<unsigned char> out;
        int flags;
        // Truncation is not an error. The call still returns 0, and MSG_CTRUNC is the sign that
        // something is missing.
        ASSERT_EQ(recv_control(s, c.room, &out, &flags), 0);
        EXPECT_EQ(out.size(), c.consumed) << c.room;
        EXPECT_EQ((flags & MSG_CTRUNC) != 0, c.ctrunc) << c.room;
    }
}

TEST_F(SockCalls, RightsThatDoNotFitAreNotCopiedAndTheirDescriptorsAreClosed) {
    const int s = sock();
    // Two descriptors need 16 + 8 = 24 bytes. Unlike other messages, rights are never cut: at 23
    // nothing is copied. With the leading message 48 are needed, and at 40 the remaining 16 would
    // hold the header but not the descriptors, so just the first 24 bytes are used.
    struct Case {
        size_t room;
        bool lead;  // a 24-byte message before the rights
        bool delivered;
        size_t consumed;
    } cases[] = {
        {24, false, true, 24}, {23, false, false, 0}, {15, false, false, 0},
        {48, true, true, 48},  {40, true, false, 24},
    };
    for (const Case& c : cases) {
        // New descriptors for each case, since an undelivered message closes them. As
        // c_externalize leaves the numbers alone, the ones sent are the very ones the receiver
        // would get or lose.
        const int r = sock(), w = sock(SOCK_RAW);
        std::vector<cmsg_spec> msgs;
        // Eight data bytes make this message exactly 24 bytes long, so the rights follow it
        // without padding.
        if (c.lead) msgs.push_back({SOL_SOCKET, 0x51, {1, 2, 3, 4, 5, 6, 7, 8}});
        msgs.push_back({SOL_SOCKET, SCM_RIGHTS, fds_bytes({r, w})});
        ASSERT_EQ(send_with_control(s, control_bytes(msgs)), 0);
        std::vector<unsigned char> out;
        int flags;
        ASSERT_EQ(recv_control(s, c.room, &out, &flags), 0);
        EXPECT_EQ(out.size(), c.consumed) << c.room;
        EXPECT_EQ((flags & MSG_CTRUNC) != 0, !c.delivered) << c.room;
        EXPECT_EQ(is_open(r), c.delivered) << c.room;
        EXPECT_EQ(is_open(w), c.delivered) << c.room;
        // Delivered descriptors stay open and are closed by hand. fd_close expects its caller to
        // hold the reference that fd_getfile takes, hence the pairs of calls.
        if (c.delivered) {
            const size_t off = c.lead ? 24 : 0;
            EXPECT_EQ(get32(&out[off + 8]), static_cast<uint32_t>(SCM_RIGHTS));
            EXPECT_EQ(static_cast<int>(get32(&out[off + 16])), r);
            (void)fd_getfile(static_cast<unsigned>(r));
            (void)fd_close(static_cast<unsigned>(r));
            (void)fd_getfile(static_cast<unsigned>(w));
            (void)fd_close(static_cast<unsigned>(w));
        }
    }
}

TEST_F(SockCalls, RecvmsgWithoutRoomFreesTheControlAndReportsZero) {
    const int s = sock();
    ASSERT_EQ(send_with_control(s, control_bytes({{SOL_SOCKET, 0x51, {1}}})), 0);
    std::vector<unsigned char> out;
    int flags;
    // The control pointer is valid but its length is 0. The message must still be freed, which the
    // mbuf count in TearDown verifies.
    ASSERT_EQ(recv_control(s, 0, &out, &flags), 0);
    EXPECT_EQ(out.size(), 0u);
}

// ---- SIGPIPE.

TEST_F(SockCalls, BrokenSendPostsSigpipeUnlessRefused) {
    // The signal can be refused for one call by a flag or for good by a socket option. EPIPE is
    // returned in all three cases; only the signal differs.
    struct Case {
        const char* what;
        int msgflags;
        bool option;
        bool signal;
    } cases[] = {
        {"plain", 0, false, true},
        {"MSG_NOSIGNAL", MSG_NOSIGNAL, false, false},
        {"SO_NOSIGPIPE", 0, true, false},
    };
    for (const Case& c : cases) {
        // Emptied for each case, so the signal of the first one is not counted against the next.
        host::signals_posted.clear();
        const int s = sock();
        if (c.option) {
            int on = 1;
            struct sys_setsockopt_args a{};
            SCARG(&a, s) = s;
            SCARG(&a, level) = SOL_SOCKET;
            SCARG(&a, name) = SO_NO_SIGPIPE;
            SCARG(&a, val) = &on;
            SCARG(&a, valsize) = sizeof on;
            register_t rv[2];
            ASSERT_EQ(sys_setsockopt(curlwp, &a, rv), 0);
            // The option is kept as a flag on the open file, not in the socket, so it is looked
            // for there.
            EXPECT_NE(file_at(s)->f_flag & FILE_NOSIGPIPE, 0u) << c.what;
        }
        struct sys_shutdown_args sh{};
        SCARG(&sh, s) = s;
        // Closing the send side goes through c_shutdown to socantsendmore, after which the send
        // below fails with EPIPE.
        SCARG(&sh, how) = SHUT_WR;
        register_t rv[2];
        ASSERT_EQ(sys_shutdown(curlwp, &sh, rv), 0);
        EXPECT_EQ(sendto(s, "x", 1, c.msgflags), EPIPE) << c.what;
        EXPECT_EQ(!host::signals_posted.empty(), c.signal) << c.what;
        if (c.signal) {
            ASSERT_EQ(host::signals_posted.size(), 1u);
            EXPECT_EQ(host::signals_posted[0].sig, SIGPIPE);
        }
    }
}

// ---- File operations.

TEST_F(SockCalls, InterfaceRequestsWaitForTheInterfaceLayer) {
    const int s = sock();
    struct file* fp = file_at(s);
    char ifr[32] = {};
    const unsigned long req = 0xc0206911UL;  // group 'i'
    // Cleared so that the zero checked below really means the protocol was not asked.
    last_ioctl = 0;
    EXPECT_EQ(fp->f_ops->fo_ioctl(fp, req, ifr), EOPNOTSUPP);
    EXPECT_EQ(last_ioctl, 0u) << "an interface request went to the protocol";
    // Static because the lambda has to convert to a plain function pointer and so cannot capture a
    // local variable.
    static struct socket* hooked;
    ifioctl = [](struct socket* so, u_long, void*, struct lwp*) {
        hooked = so;
        return 0;
    };
    EXPECT_EQ(fp->f_ops->fo_ioctl(fp, req, ifr), 0);
    EXPECT_EQ(hooked, so_at(s));
    // Other groups go to the protocol.
    EXPECT_EQ(fp->f_ops->fo_ioctl(fp, 0x40047400UL, ifr), ENOTTY);
    // The command arrives at the protocol unchanged, and ENOTTY is c_ioctl's own answer, even
    // though the interface hook is still installed.
    EXPECT_EQ(last_ioctl, 0x40047400UL);
}

TEST_F(SockCalls, SendSpaceIsNeverNegative) {
    const int s = sock();
    struct file* fp = file_at(s);
    struct socket* so = so_at(s);
    // A value the request never yields, so a call that left it unwritten would fail the check.
    int v = -1;
    ASSERT_EQ(fp->f_ops->fo_ioctl(fp, FIO_SEND_SPACE, &v), 0);
    EXPECT_EQ(v, 16384);
    solock(so);
    // Counted in bytes the space is now -10, which must be reported as 0. The count is set by hand
    // under the socket lock, with no mbufs behind it.
    so->so_snd.sb_cc = so->so_snd.sb_hiwat + 10;  // over its limit after a shrink
    sounlock(so);
    ASSERT_EQ(fp->f_ops->fo_ioctl(fp, FIO_SEND_SPACE, &v), 0);
    EXPECT_EQ(v, 0);
    solock(so);
    so->so_snd.sb_cc = 100;
    // Here 16284 bytes are still free, but the mbuf storage is one over its own limit. The tighter
    // of the two limits decides, so the answer is again 0.
    so->so_snd.sb_mbcnt = so->so_snd.sb_mbmax + 1;
    sounlock(so);
    ASSERT_EQ(fp->f_ops->fo_ioctl(fp, FIO_SEND_SPACE, &v), 0);
    EXPECT_EQ(v, 0);
    // The counts were invented, so they must return to zero before the socket is closed, or its
    // buffer would claim data that is not there.
    solock(so);
    so->so_snd.sb_cc = 0;
    so->so_snd.sb_mbcnt = 0;
    sounlock(so);
}

TEST_F(SockCalls, FcntlStatAndSecondClose) {
    const int s = sock();
    struct file* fp = file_at(s);
    EXPECT_EQ(fp->f_ops->fo_fcntl(fp, F_SETFL, nullptr), 0);
    EXPECT_EQ(fp->f_ops->fo_fcntl(fp, 3 /* F_GETFL */, nullptr), EOPNOTSUPP);
    EXPECT_EQ(fp->f_ops->fo_fcntl(fp, 6 /* F_SETOWN */, nullptr), EOPNOTSUPP);
    // The 152-byte record, read at its offsets: mode 8, owner 28, size 112.
    alignas(8) unsigned char st[152 + 8];
    // Filled with ones so that a zero owner proves the field was written, and so that the 8 bytes
    // past the record show any overrun.
    memset(st, 0xff, sizeof st);
    ASSERT_EQ(fp->f_ops->fo_stat(fp, reinterpret_cast<struct stat*>(st)), 0);
    // The file type for a socket, with no permission bits set.
    EXPECT_EQ(get32(st + 8), 0140000u);
    EXPECT_EQ(get32(st + 28), 0u);
    EXPECT_EQ(get32(st + 112), 77u);
    EXPECT_EQ(st[152], 0xff) << "cleared past the record";
    // The descriptor layer's close, then a second close of the same file.
    struct file copy = *fp;
    // Takes the reference that fd_close expects and gives up. fp must not be used after that
    // close, which is why the file was copied beforehand.
    ASSERT_EQ(fd_getfile(static_cast<unsigned>(s)), fp);
    EXPECT_EQ(fd_close(static_cast<unsigned>(s)), 0);
    // With no socket attached, the close operation has nothing to release and must still report
    // success.
    copy.f_data = nullptr;
    EXPECT_EQ(copy.f_ops->fo_close(&copy), 0);
}

TEST_F(SockCalls, NonBlockingAndAsyncRequests) {
    const int s = sock();
    struct file* fp = file_at(s);
    struct socket* so = so_at(s);
    int on = 1, off = 0;
    ASSERT_EQ(fp->f_ops->fo_ioctl(fp, FIONBIO, &on), 0);
    EXPECT_NE(so->so_state & SS_NBIO, 0);
    char c;
    struct sys_recvfrom_args a{};
    SCARG(&a, s) = s;
    SCARG(&a, buf) = &c;
    SCARG(&a, len) = 1;
    register_t rv[2];
    // Nothing has been queued, so a blocking socket would sleep here. The error shows that FIONBIO
    // took effect on the receive path.
    EXPECT_EQ(sys_recvfrom(curlwp, &a, rv), EWOULDBLOCK);
    ASSERT_EQ(fp->f_ops->fo_ioctl(fp, FIONBIO, &off), 0);
    EXPECT_EQ(so->so_state & SS_NBIO, 0);
    ASSERT_EQ(fp->f_ops->fo_ioctl(fp, FIOASYNC, &on), 0);
    // Asynchronous mode has to be marked on both buffers, because input and output are signalled
    // separately.
    EXPECT_NE(so->so_rcv.sb_flags & SB_ASYNC, 0);
    EXPECT_NE(so->so_snd.sb_flags & SB_ASYNC, 0);
    EXPECT_NE(so->so_state & 0x100, 0);
    // A pending restart survives turning asynchronous I/O off.
    ASSERT_EQ(fp->f_ops->fo_ioctl(fp, FIOASYNC, &off), 0);
    EXPECT_EQ(so->so_rcv.sb_flags & SB_ASYNC, 0);
    EXPECT_NE(so->so_state & SS_RESTARTSYS, 0);
}

}  // namespace
