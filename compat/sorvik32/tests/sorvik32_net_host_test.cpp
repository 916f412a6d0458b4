// sorvik32 programs' socket and ioctl calls over the host's kernel code.
// User memory is a region below 4 GiB, so that the 32-bit addresses in
// the records are real ones; addresses below 4096 fault.  The common send
// and receive engines are wrapped at link time: a test arms one to see
// what the wrapper built, or to hand it a control chain of its own;
// unarmed, they run, over local-domain sockets on a test process.

// Before the host C library's <signal.h>, whose macros take some of the
// 32-bit records' field names.
#include "compat/sorvik32/sorvik32_ioctl.h"
#include "compat/sorvik32/sorvik32_socket.h"
#include "compat/sorvik32/sorvik32_syscallargs.h"

#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>
#include <sys/mman.h>

#include <string>
#include <vector>

#include <machine/cpu.h>

#include "kern/tests/fd_test_process.h"
#include "kern/tests/kauth_test_support.h"
#include "net/if.h"
#include "net/tests/net_host_setup.h"
#include "sys/domain.h"
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/file.h"
#include "sys/filedesc.h"
#include "sys/rwlock.h"
#include "sys/mbuf.h"
#include "sys/protosw.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/syscallargs_socket.h"
#include "sys/syscallvar.h"
#include "sys/unpcb.h"

extern "C" const struct fileops socketops;
extern "C" struct sysent sorvik32_sysent[];

namespace {

constexpr uint32_t kFault = 16;  // a user address that faults

// What the wrapped send engine saw, and what it answers.
struct send_script {
    bool armed = false;
    int calls = 0;
    int error = 0;
    int s = -1, flags = -1, msg_flags = -1;
    bool had_name = false;
    socklen_t namelen = 0;
    std::vector<struct iovec> iov;
    bool had_control = false;
    socklen_t controllen = 0;
    std::vector<unsigned char> control;
    bool external = false;
} send_double;

// A chain the wrapped receive engine hands back, and what it was asked.
struct recv_script {
    bool armed = false;
    struct mbuf* control = nullptr;
    bool asked_control = false;
    int msg_flags = -1;
} recv_double;

}  // namespace

extern "C" {
int __real_do_sys_sendmsg(struct lwp* l, int s, struct msghdr* mp, int flags, register_t* retsize);
int __wrap_do_sys_sendmsg(struct lwp* l, int s, struct msghdr* mp, int flags, register_t* retsize) {
    if (!send_double.armed) return __real_do_sys_sendmsg(l, s, mp, flags, retsize);
    send_script& d = send_double;
    d.calls++;
    d.s = s;
    d.flags = flags;
    d.msg_flags = mp->msg_flags;
    d.had_name = mp->msg_name != nullptr;
    d.namelen = mp->msg_namelen;
    d.iov.assign(mp->msg_iov, mp->msg_iov + mp->msg_iovlen);
    d.had_control = mp->msg_control != nullptr;
    d.controllen = mp->msg_controllen;
    if (mp->msg_flags & MSG_CONTROL_IN_MBUF) {
        auto* m = static_cast<struct mbuf*>(mp->msg_control);
        d.control.assign(mtod(m, unsigned char*), mtod(m, unsigned char*) + m->m_len);
        d.external = (m->m_flags & M_EXT) != 0;
        m_freem(m);
    }
    *retsize = 0;
    return d.error;
}
int __real_do_sys_recvmsg(struct lwp* l, int s, struct msghdr* mp, struct mbuf** from, struct mbuf** control,
                          register_t* retsize);
int __wrap_do_sys_recvmsg(struct lwp* l, int s, struct msghdr* mp, struct mbuf** from, struct mbuf** control,
                          register_t* retsize) {
    if (!recv_double.armed) return __real_do_sys_recvmsg(l, s, mp, from, control, retsize);
    recv_double.asked_control = control != nullptr;
    recv_double.msg_flags = mp->msg_flags;
    *from = nullptr;
    if (control != nullptr)
        *control = recv_double.control;
    else
        free_control_mbuf(l, recv_double.control, recv_double.control);
    recv_double.control = nullptr;
    *retsize = 0;
    return 0;
}
}

namespace {

// User memory of the test: a bump allocator in a region below 4 GiB.
struct user_memory {
    static constexpr size_t kSize = 1 << 20;
    unsigned char* base = nullptr;
    size_t used = 0;
    user_memory() {
        void* m = mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
        if (m != MAP_FAILED) base = static_cast<unsigned char*>(m);
    }
    ~user_memory() {
        if (base != nullptr) munmap(base, kSize);
    }
    uint32_t alloc(size_t n, unsigned char fill = 0) {
        used = (used + 7) & ~size_t{7};
        const uint32_t a = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(base + used));
        memset(base + used, fill, n);
        used += n;
        return a;
    }
    uint32_t put(const void* p, size_t n) {
        const uint32_t a = alloc(n);
        memcpy(at(a), p, n);
        return a;
    }
    template <typename T>
    uint32_t put(const T& v) {
        return put(&v, sizeof v);
    }
    static unsigned char* at(uint32_t a) { return reinterpret_cast<unsigned char*>(static_cast<uintptr_t>(a)); }
};

// The 32-bit control area of messages given as (level, type, data).
struct cmsg32 {
    int32_t level, type;
    std::vector<unsigned char> data;
};
std::vector<unsigned char> control_area(const std::vector<cmsg32>& msgs) {
    std::vector<unsigned char> out;
    for (const cmsg32& c : msgs) {
        const sorvik32_cmsghdr h = {static_cast<uint32_t>(12 + c.data.size()), c.level, c.type};
        const size_t at = out.size();
        out.resize(at + SORVIK32_CMSG_ALIGN(h.cmsg_len), 0);
        memcpy(&out[at], &h, sizeof h);
        if (!c.data.empty()) memcpy(&out[at + 12], c.data.data(), c.data.size());
    }
    return out;
}

uint32_t word(const unsigned char* p) {
    uint32_t v;
    memcpy(&v, p, sizeof v);
    return v;
}

struct Net32 : ::testing::Test, protected fd_test::test_process {
    user_memory um;
    struct cwdinfo cwdi = {};
    std::vector<int> fds;
    unsigned mb0 = 0;

    static void SetUpTestSuite() {
        net_host_setup();
        static bool once;
        if (!once) {
            once = true;
            softnet_lock = mutex_obj_alloc(MUTEX_DEFAULT, SPL_NONE);
            soinit2();
            kauth_test::models_up();
            (void)kauth_listen_scope(KAUTH_SCOPE_NETWORK, socket_listener_cb, nullptr);
            unixdomain.dom_init = unp_setup;
            domain_attach(&unixdomain);
        }
    }
    void SetUp() override {
        ASSERT_NE(um.base, nullptr);
        if (curcpu()->ci_curlwp == nullptr) curcpu()->ci_curlwp = &lwp0;
        if (curcpu()->ci_data.cpu_percpu == nullptr) percpu_init_cpu(curcpu());
        ASSERT_EQ(sb_max_set(262144), 0);
        start(4242);
        rw_init(&cwdi.dirs_lock);
        tp.p_cwdi = &cwdi;
        send_double = {};
        recv_double = {};
        mb0 = pool_cache_outstanding(mb_cache);
    }
    void TearDown() override {
        send_double.armed = false;
        if (recv_double.control != nullptr) m_freem(recv_double.control);
        recv_double = {};
        for (int fd : fds)
            if (fd_getfile(static_cast<unsigned>(fd)) != nullptr) (void)fd_close(static_cast<unsigned>(fd));
        fds.clear();
        unp_gc_pass();
        unp_gc_pass();
        finish();
        EXPECT_EQ(pool_cache_outstanding(mb_cache), mb0) << "mbufs not returned";
    }

    bool is_open(int fd) {
        struct file* fp = fd_getfile(static_cast<unsigned>(fd));
        if (fp == nullptr) return false;
        fd_putfile(static_cast<unsigned>(fd));
        return true;
    }
    int open_count() {
        int n = 0;
        for (int fd = 0; fd < 64; fd++) n += is_open(fd);
        return n;
    }
    void pair(int type, int* a, int* b) {
        struct sorvik32_socketpair_args ua = {};
        const uint32_t sv = um.alloc(8);
        ua.domain.datum = AF_LOCAL;
        ua.type.datum = type;
        ua.rsv.datum = sv;
        register_t rv[2] = {};
        ASSERT_EQ(sorvik32_socketpair_call(&ua, rv), 0);
        *a = static_cast<int>(word(user_memory::at(sv)));
        *b = static_cast<int>(word(user_memory::at(sv + 4)));
        fds.push_back(*a);
        fds.push_back(*b);
    }
    // The generated plain wrapper, reached through the table.
    static int sorvik32_socketpair_call(const struct sorvik32_socketpair_args* ua, register_t* rv) {
        return sorvik32_sysent[135].sy_call(curlwp, ua, rv);
    }
    // A 32-bit header in user memory.
    uint32_t header(uint32_t name, uint32_t namelen, uint32_t iov, int32_t iovlen, uint32_t control,
                    uint32_t controllen, int32_t flags = 0x7f) {
        const sorvik32_msghdr h = {name, namelen, iov, iovlen, control, controllen, flags};
        return um.put(h);
    }
    uint32_t one_vector(uint32_t base, uint32_t len) {
        const sorvik32_iovec v = {base, len};
        return um.put(v);
    }
    int sendmsg(int s, uint32_t msg, int flags = 0, register_t* rv = nullptr) {
        struct sorvik32_sendmsg_args a = {};
        a.s.datum = s;
        a.msg.datum = msg;
        a.flags.datum = flags;
        register_t r[2] = {};
        return sorvik32_sendmsg(curlwp, &a, rv != nullptr ? rv : r);
    }
    int recvmsg(int s, uint32_t msg, int flags = 0, register_t* rv = nullptr) {
        struct sorvik32_recvmsg_args a = {};
        a.s.datum = s;
        a.msg.datum = msg;
        a.flags.datum = flags;
        register_t r[2] = {};
        return sorvik32_recvmsg(curlwp, &a, rv != nullptr ? rv : r);
    }
    // A sendmsg of "x" with this 32-bit control area, through the armed
    // send double.
    int send_control(const std::vector<unsigned char>& area, uint32_t controllen) {
        send_double.armed = true;
        const uint32_t data = um.put("x", 1);
        const uint32_t ctl = area.empty() ? 0 : um.put(area.data(), area.size());
        return sendmsg(3, header(0, 0, one_vector(data, 1), 1, ctl, controllen));
    }
    // A native control mbuf holding these messages, each at an 8-byte
    // boundary.
    static struct mbuf* native_control(const std::vector<cmsg32>& msgs) {
        struct mbuf* m = m_get(MBUF_WAIT, MT_CONTROL);
        unsigned char* p = mtod(m, unsigned char*);
        memset(p, 0, MLEN);
        size_t at = 0;
        for (const cmsg32& c : msgs) {
            struct cmsghdr h = {};
            h.cmsg_len = static_cast<socklen_t>(CMSG_LEN(c.data.size()));
            h.cmsg_level = c.level;
            h.cmsg_type = c.type;
            memcpy(p + at, &h, sizeof h);
            if (!c.data.empty()) memcpy(p + at + CMSG_HDRSZ, c.data.data(), c.data.size());
            at += CMSG_SPACE(c.data.size());
        }
        m->m_len = static_cast<int>(at);
        return m;
    }
    static std::vector<unsigned char> fd_bytes(std::vector<int> v) {
        std::vector<unsigned char> out(v.size() * 4);
        memcpy(out.data(), v.data(), out.size());
        return out;
    }
    // A descriptor of its own (one end of a fresh pair; the other closed).
    int spare_fd() {
        int a, b;
        pair(SOCK_DGRAM, &a, &b);
        (void)fd_getfile(static_cast<unsigned>(b));
        (void)fd_close(static_cast<unsigned>(b));
        return a;
    }
};

std::vector<unsigned char> bytes(size_t n, unsigned char first) {
    std::vector<unsigned char> v(n);
    for (size_t i = 0; i < n; i++) v[i] = static_cast<unsigned char>(first + i);
    return v;
}

// ---- Send: the control area re-laid.

// Two messages of five data bytes: the second starts 20 bytes into the
// user's area (4-byte rounding) and 24 into the native one (8-byte).
TEST_F(Net32, SendTwoShortMessagesMoveToEightByteBoundaries) {
    const auto area = control_area({{0x1234, 7, bytes(5, 0xa0)}, {0x5678, 9, bytes(5, 0xb0)}});
    ASSERT_EQ(area.size(), 40u);
    ASSERT_EQ(send_control(area, 40), 0);
    ASSERT_EQ(send_double.calls, 1);
    EXPECT_EQ(send_double.msg_flags, MSG_CONTROL_IN_MBUF) << "the caller's header flags are not used";
    ASSERT_EQ(send_double.controllen, 48u);
    ASSERT_EQ(send_double.control.size(), 48u);
    std::vector<unsigned char> want(48, 0);
    const uint32_t h1[4] = {21, 0x1234, 7, 0}, h2[4] = {21, 0x5678, 9, 0};
    memcpy(&want[0], h1, 16);
    memcpy(&want[16], bytes(5, 0xa0).data(), 5);
    memcpy(&want[24], h2, 16);
    memcpy(&want[40], bytes(5, 0xb0).data(), 5);
    EXPECT_EQ(send_double.control, want);
    EXPECT_FALSE(send_double.external);
}

// The control area's faults: each fails before the engine runs, and
// leaves no mbuf behind (checked at tear-down).
TEST_F(Net32, SendControlErrors) {
    struct row {
        const char* what;
        std::vector<unsigned char> area;
        uint32_t controllen;
        int error;
    };
    std::vector<unsigned char> len11 = control_area({{1, 2, {}}});
    len11[0] = 11;
    std::vector<unsigned char> too_long = control_area({{1, 2, bytes(8, 0)}});  // length 20
    const std::vector<row> rows = {
        {"length 11", len11, 12, EINVAL},
        {"length past the area", too_long, 16, EINVAL},
        {"second header's length 11", [] {
             auto a = control_area({{1, 2, bytes(4, 0)}, {1, 2, {}}});
             a[16] = 11;
             return a;
         }(), 28, EINVAL},
        {"4096 native bytes", control_area({{1, 2, bytes(4080, 0)}}), 4092, EINVAL},
    };
    for (const row& r : rows) {
        send_double = {};
        EXPECT_EQ(send_control(r.area, r.controllen), r.error) << r.what;
        EXPECT_EQ(send_double.calls, 0) << r.what;
    }
    send_double = {};
    send_double.armed = true;
    const uint32_t data = um.put("x", 1);
    EXPECT_EQ(sendmsg(3, header(0, 0, one_vector(data, 1), 1, kFault, 24)), EFAULT);
    EXPECT_EQ(sendmsg(3, kFault), EFAULT);
    EXPECT_EQ(send_double.calls, 0);
}

// Below a header's length there is no control data, and nothing is read.
TEST_F(Net32, SendShortControlAreaCarriesNone) {
    send_double.armed = true;
    const uint32_t data = um.put("x", 1);
    ASSERT_EQ(sendmsg(3, header(0, 0, one_vector(data, 1), 1, kFault, 8)), 0);
    EXPECT_FALSE(send_double.had_control);
    EXPECT_EQ(send_double.controllen, 0u);
    EXPECT_EQ(send_double.msg_flags, 0);
}

// Past the mbuf's 224 bytes the messages go to a buffer of their own,
// growing as they come; the bytes built so far move with it.
TEST_F(Net32, SendLargeControlGoesToAttachedBuffer) {
    const auto area = control_area({{1, 2, bytes(100, 0)}, {3, 4, bytes(150, 0x40)}, {5, 6, bytes(3000, 0x11)}});
    ASSERT_EQ(send_control(area, static_cast<uint32_t>(area.size())), 0);
    ASSERT_EQ(send_double.calls, 1);
    EXPECT_TRUE(send_double.external);
    const size_t second = 16 + 104, third = second + 16 + 152;
    ASSERT_EQ(send_double.control.size(), third + 16 + 3000);
    const auto& c = send_double.control;
    EXPECT_EQ(word(&c[0]), 116u);
    EXPECT_EQ(word(&c[second]), 166u);
    EXPECT_EQ(word(&c[second + 4]), 3u);
    EXPECT_EQ(word(&c[third]), 3016u);
    EXPECT_EQ(word(&c[third + 8]), 6u);
    EXPECT_EQ(std::vector<unsigned char>(c.begin() + 16, c.begin() + 116), bytes(100, 0));
    EXPECT_EQ(std::vector<unsigned char>(c.begin() + second + 16, c.begin() + second + 166), bytes(150, 0x40));
    EXPECT_EQ(std::vector<unsigned char>(c.begin() + third + 16, c.end()), bytes(3000, 0x11));
    EXPECT_EQ(c[116], 0) << "padding zeroed";
}

// The vector: converted entry by entry (past 8 entries in an allocated
// array), at most 1024, a fault in it reported; the control mbuf is
// released on each error.
TEST_F(Net32, SendVector) {
    send_double.armed = true;
    std::vector<sorvik32_iovec> v(9);
    for (uint32_t i = 0; i < 9; i++) v[i] = {0x10000u + i * 0x100, i + 1};
    const uint32_t iov = um.put(v.data(), v.size() * sizeof v[0]);
    const uint32_t name = um.alloc(16);
    ASSERT_EQ(sendmsg(5, header(name, 16, iov, 9, 0, 0), 0x400), 0);
    EXPECT_EQ(send_double.s, 5);
    EXPECT_EQ(send_double.flags, 0x400);
    EXPECT_TRUE(send_double.had_name);
    EXPECT_EQ(send_double.namelen, 16u);
    ASSERT_EQ(send_double.iov.size(), 9u);
    for (uint32_t i = 0; i < 9; i++) {
        EXPECT_EQ(reinterpret_cast<uintptr_t>(send_double.iov[i].iov_base), 0x10000u + i * 0x100);
        EXPECT_EQ(send_double.iov[i].iov_len, i + 1);
    }
    const uint32_t big = um.alloc(1025 * 8);
    const uint32_t ctl = [&] {
        const auto a = control_area({{1, 2, bytes(4, 0)}});
        return um.put(a.data(), a.size());
    }();
    send_double.calls = 0;
    EXPECT_EQ(sendmsg(5, header(0, 0, big, 1025, ctl, 16)), EMSGSIZE);
    EXPECT_EQ(sendmsg(5, header(0, 0, big, -1, ctl, 16)), EMSGSIZE);
    EXPECT_EQ(sendmsg(5, header(0, 0, kFault, 2, ctl, 16)), EFAULT);
    EXPECT_EQ(send_double.calls, 0);
    EXPECT_EQ(sendmsg(5, header(0, 0, big, 1024, 0, 0)), 0);
    EXPECT_EQ(send_double.iov.size(), 1024u);
}

// ---- Through local-domain sockets.

// A descriptor passed and received in the 32-bit layout: 16 bytes of
// message; the new descriptor names the passed file.
TEST_F(Net32, RightsRoundTrip) {
    int a, b;
    pair(SOCK_DGRAM, &a, &b);
    const int c = spare_fd();
    const auto area = control_area({{SOL_SOCKET, SCM_RIGHTS, fd_bytes({c})}});
    const uint32_t data = um.put("hello", 5);
    register_t rv[2] = {};
    ASSERT_EQ(sendmsg(a, header(0, 0, one_vector(data, 5), 1, um.put(area.data(), area.size()), 16), 0, rv), 0);
    EXPECT_EQ(rv[0], 5);
    EXPECT_EQ(unp_rights, 1u);

    const uint32_t buf = um.alloc(16), ctl = um.alloc(64, 0xee);
    const uint32_t h = header(0, 0, one_vector(buf, 16), 1, ctl, 64, 0);
    ASSERT_EQ(recvmsg(b, h, 0, rv), 0);
    EXPECT_EQ(rv[0], 5);
    EXPECT_EQ(memcmp(user_memory::at(buf), "hello", 5), 0);
    const auto* uh = reinterpret_cast<const sorvik32_msghdr*>(user_memory::at(h));
    EXPECT_EQ(uh->msg_controllen, 16u);
    EXPECT_EQ(uh->msg_flags & MSG_CTRUNC, 0);
    const unsigned char* p = user_memory::at(ctl);
    EXPECT_EQ(word(p), 16u);
    EXPECT_EQ(word(p + 4), static_cast<uint32_t>(SOL_SOCKET));
    EXPECT_EQ(word(p + 8), static_cast<uint32_t>(SCM_RIGHTS));
    const int got = static_cast<int>(word(p + 12));
    fds.push_back(got);
    ASSERT_TRUE(is_open(got));
    struct file* fc = fd_getfile(static_cast<unsigned>(c));
    struct file* fg = fd_getfile(static_cast<unsigned>(got));
    EXPECT_EQ(fc, fg);
    fd_putfile(static_cast<unsigned>(c));
    fd_putfile(static_cast<unsigned>(got));
    EXPECT_EQ(p[16], 0xee) << "nothing written past the message";
    EXPECT_EQ(unp_rights, 0u);
}

// Room for a rights message's header but not its data: the truncation
// flag, nothing delivered, and the descriptor it brought closed again.
TEST_F(Net32, RightsWithoutRoomAreClosed) {
    int a, b;
    pair(SOCK_DGRAM, &a, &b);
    const int c = spare_fd();
    const auto area = control_area({{SOL_SOCKET, SCM_RIGHTS, fd_bytes({c, c})}});
    const uint32_t data = um.put("x", 1);
    ASSERT_EQ(sendmsg(a, header(0, 0, one_vector(data, 1), 1, um.put(area.data(), area.size()), 20)), 0);
    const int before = open_count();
    const uint32_t buf = um.alloc(4), ctl = um.alloc(12, 0xee);
    const uint32_t h = header(0, 0, one_vector(buf, 4), 1, ctl, 12, 0);
    ASSERT_EQ(recvmsg(b, h), 0);
    const auto* uh = reinterpret_cast<const sorvik32_msghdr*>(user_memory::at(h));
    EXPECT_EQ(uh->msg_flags & MSG_CTRUNC, MSG_CTRUNC);
    EXPECT_EQ(uh->msg_controllen, 0u);
    EXPECT_EQ(user_memory::at(ctl)[0], 0xee);
    EXPECT_EQ(open_count(), before) << "the passed descriptors were closed";
    EXPECT_TRUE(is_open(c));
    EXPECT_EQ(unp_rights, 0u);
}

// recvfrom without an address pointer still receives.
TEST_F(Net32, RecvfromWithoutAddress) {
    int a, b;
    pair(SOCK_DGRAM, &a, &b);
    struct sorvik32_sendto_args sa = {};
    sa.s.datum = a;
    sa.buf.datum = um.put("abc", 3);
    sa.len.datum = 3;
    register_t rv[2] = {};
    ASSERT_EQ(sorvik32_sendto(curlwp, &sa, rv), 0);
    EXPECT_EQ(rv[0], 3);
    struct sorvik32_recvfrom_args ra = {};
    ra.s.datum = b;
    ra.buf.datum = um.alloc(8);
    ra.len.datum = 8;
    ra.fromlenaddr.datum = kFault;
    ASSERT_EQ(sorvik32_recvfrom(curlwp, &ra, rv), 0);
    EXPECT_EQ(rv[0], 3);
    EXPECT_EQ(memcmp(user_memory::at(ra.buf.datum), "abc", 3), 0);
}

// ---- Receive: chains of the test's own.

struct recv_result {
    int error;
    uint32_t controllen;
    int32_t flags;
    std::vector<unsigned char> area;
};

class Recv32 : public Net32 {
  protected:
    recv_result receive(struct mbuf* chain, uint32_t room, int flags = 0) {
        recv_double.armed = true;
        recv_double.control = chain;
        const uint32_t ctl = um.alloc(room + 8, 0xee);
        const uint32_t h = header(0, 0, 0, 0, ctl, room, 0);
        recv_result r;
        r.error = recvmsg(3, h, flags);
        const auto* uh = reinterpret_cast<const sorvik32_msghdr*>(user_memory::at(h));
        r.controllen = uh->msg_controllen;
        r.flags = uh->msg_flags;
        r.area.assign(user_memory::at(ctl), user_memory::at(ctl) + room + 8);
        return r;
    }
};

// Native messages at 0 and 24 of one mbuf come back at 0 and 20; a
// second mbuf's at 40.
TEST_F(Recv32, MessagesMoveToFourByteBoundaries) {
    struct mbuf* m = native_control({{1, 2, bytes(5, 0x10)}, {3, 4, bytes(5, 0x20)}});
    m->m_next = native_control({{5, 6, bytes(2, 0x30)}});
    const recv_result r = receive(m, 64, static_cast<int>(0xff000000u | MSG_PEEK));
    ASSERT_EQ(r.error, 0);
    EXPECT_EQ(recv_double.msg_flags, MSG_PEEK) << "the top 8 bits are cleared";
    EXPECT_EQ(r.controllen, 56u) << "the last message's space";
    EXPECT_EQ(r.flags & MSG_CTRUNC, 0);
    std::vector<unsigned char> want =
        control_area({{1, 2, bytes(5, 0x10)}, {3, 4, bytes(5, 0x20)}, {5, 6, bytes(2, 0x30)}});
    want.resize(54);
    for (size_t pad : {17, 18, 19, 37, 38, 39}) want[pad] = 0xee;  // padding is not written
    EXPECT_EQ(std::vector<unsigned char>(r.area.begin(), r.area.begin() + 54), want);
    EXPECT_EQ(r.area[54], 0xee) << "padding is not written";
}

// A message longer than the room left is cut, with the flag; the bytes
// past the room are not written.
TEST_F(Recv32, TruncatedMessage) {
    struct mbuf* m = native_control({{1, 2, bytes(8, 0x50)}, {3, 4, bytes(4, 0)}});
    const recv_result r = receive(m, 16);
    ASSERT_EQ(r.error, 0);
    EXPECT_EQ(r.flags & MSG_CTRUNC, MSG_CTRUNC);
    EXPECT_EQ(r.controllen, 16u);
    EXPECT_EQ(word(&r.area[0]), 20u) << "the message's own length";
    EXPECT_EQ(std::vector<unsigned char>(r.area.begin() + 12, r.area.begin() + 16), bytes(4, 0x50));
    EXPECT_EQ(r.area[16], 0xee);
}

// A rights message cut in a later mbuf: the descriptors already shown to
// the caller stay, those of the cut message and after are closed.
TEST_F(Recv32, CutRightsCloseOnlyWhatWasNotShown) {
    const int shown = spare_fd(), cut = spare_fd(), later = spare_fd();
    struct mbuf* m = native_control({{SOL_SOCKET, SCM_RIGHTS, fd_bytes({shown})}});
    m->m_next = native_control({{SOL_SOCKET, SCM_RIGHTS, fd_bytes({cut, later})}});
    m->m_next->m_next = native_control({{SOL_SOCKET, SCM_RIGHTS, fd_bytes({later})}});
    const recv_result r = receive(m, 24);
    ASSERT_EQ(r.error, 0);
    EXPECT_EQ(r.flags & MSG_CTRUNC, MSG_CTRUNC);
    EXPECT_EQ(r.controllen, 16u);
    EXPECT_EQ(static_cast<int>(word(&r.area[12])), shown);
    EXPECT_TRUE(is_open(shown));
    EXPECT_FALSE(is_open(cut));
    EXPECT_FALSE(is_open(later));
}

// The room ends inside an mbuf: a rights message after the stop is not
// shown, so its descriptors go too.
TEST_F(Recv32, RightsLeftInTheSameMbufAreClosed) {
    const int left = spare_fd();
    struct mbuf* m = native_control({{1, 2, bytes(4, 0)}, {SOL_SOCKET, SCM_RIGHTS, fd_bytes({left})}});
    const recv_result r = receive(m, 16);
    ASSERT_EQ(r.error, 0);
    EXPECT_EQ(r.controllen, 16u);
    EXPECT_EQ(r.flags & MSG_CTRUNC, MSG_CTRUNC) << "a message was left behind";
    EXPECT_FALSE(is_open(left));
}

// A native header that does not fit its mbuf, or whose length is below
// a header's: EINVAL, and the chain's descriptors closed.
TEST_F(Recv32, MalformedNativeChain) {
    for (const uint32_t bad_len : {8u, 15u, 200u}) {
        const int passed = spare_fd();
        struct mbuf* m = native_control({{SOL_SOCKET, SCM_RIGHTS, fd_bytes({passed})}});
        struct mbuf* n = native_control({{1, 2, bytes(4, 0)}});
        mtod(n, struct cmsghdr*)->cmsg_len = bad_len;
        m->m_next = n;
        EXPECT_EQ(receive(m, 64).error, EINVAL) << bad_len;
        EXPECT_FALSE(is_open(passed)) << bad_len;
    }
}

// No room, or no chain: a control length of 0; a copy fault is returned
// and the descriptors go.
TEST_F(Recv32, NoRoomNoChainAndFaults) {
    const int passed = spare_fd();
    recv_result r = receive(native_control({{SOL_SOCKET, SCM_RIGHTS, fd_bytes({passed})}}), 0);
    EXPECT_EQ(r.error, 0);
    EXPECT_EQ(r.controllen, 0u);
    EXPECT_FALSE(is_open(passed));
    r = receive(nullptr, 32);
    EXPECT_EQ(r.error, 0);
    EXPECT_EQ(r.controllen, 0u);

    const int faulted = spare_fd();
    recv_double.armed = true;
    recv_double.control = native_control({{SOL_SOCKET, SCM_RIGHTS, fd_bytes({faulted})}});
    EXPECT_EQ(recvmsg(3, header(0, 0, 0, 0, kFault, 64, 0)), EFAULT);
    EXPECT_FALSE(is_open(faulted));
    recv_double.control = nullptr;
    EXPECT_EQ(recvmsg(3, kFault), EFAULT);
    EXPECT_EQ(recvmsg(3, header(0, 0, 0, 1025, 0, 0)), EMSGSIZE);
}

// ---- ioctl.

// What the file's ioctl operation saw, and what it writes back.
struct ioctl_script {
    int calls = 0;
    unsigned long com = 0;
    std::vector<unsigned char> in;  // the native record as it arrived
    void* data = nullptr;
    std::vector<unsigned char> out;  // written over the record before returning
    int error = 0;
} ioctl_double;

int fake_ioctl(struct file*, unsigned long com, void* data) {
    ioctl_script& d = ioctl_double;
    d.calls++;
    d.com = com;
    d.data = data;
    const size_t len = IOCPARM_LEN(com);
    if ((com & 0xffff0000u) != 0) {
        d.in.assign(static_cast<unsigned char*>(data), static_cast<unsigned char*>(data) + len);
        if (!d.out.empty()) memcpy(data, d.out.data(), d.out.size() < len ? d.out.size() : len);
    }
    return d.error;
}
int fake_close(struct file*) { return 0; }
const struct fileops fake_ops = {nullptr, nullptr, fake_ioctl, nullptr, nullptr, nullptr, fake_close,
                                 nullptr, nullptr, nullptr};

class Ioctl32 : public Net32 {
  protected:
    int fd = -1;
    struct file* fp = nullptr;
    void SetUp() override {
        Net32::SetUp();
        ioctl_double = {};
        ASSERT_EQ(fd_allocfile(&fp, &fd), 0);
        fp->f_flag = FREAD | FWRITE;
        fp->f_type = FTYPE_DEVICE;
        fp->f_ops = &fake_ops;
        fd_affix(curlwp->l_proc, fp, static_cast<unsigned>(fd));
        fds.push_back(fd);
    }
    int ioctl(uint32_t com, uint32_t data) { return ioctl_on(fd, com, data); }
    int ioctl_on(int on_fd, uint32_t com, uint32_t data) {
        struct sorvik32_ioctl_args a = {};
        a.fd.datum = on_fd;
        a.com.datum = com;
        a.data.datum = data;
        register_t rv[2] = {};
        return sorvik32_ioctl(curlwp, &a, rv);
    }
};

// Every translated command reaches the driver as its native command.
TEST_F(Ioctl32, TranslatedCommands) {
    struct row {
        uint32_t cmd32, cmd;
    };
    const row rows[] = {
        {0x40044119, 0x40044119}, {0x80084267, 0x80084267}, {0x80084272, 0x80084272}, {0x80084273, 0x80084273},
        {0xc0084277, 0xc0084277}, {0x80084305, 0x80084305}, {0x80084307, 0x80084307}, {0xc0084306, 0xc0084306},
        {0xc0084308, 0xc0084308}, {0x80086468, 0x80086468}, {0xc0084500, 0xc0084500}, {0xc0084501, 0xc0084501},
        {0xc0084502, 0xc0084502}, {0xc0085001, 0xc0085001}, {0xc0086914, 0xc0086914}, {0xc0086924, 0xc0086924},
        {0xc0086926, 0xc0086926}, {0xc0087705, 0xc0087705}, {0x800c574e, 0x800c574e}, {0x80145742, 0x80145742},
        {0x80145743, 0x80145743}, {0xc0147534, 0xc0147534}, {0xc0147533, 0xc0147533}, {0xc0144603, 0xc0184603},
        {0x801c4601, 0x801c4601}, {0xc01c4600, 0xc01c4600}, {0x80244601, 0x80284601}, {0xc0244600, 0xc0284600},
        {0x801c697b, 0x801c697b}, {0x801c69f4, 0x801c69f4}, {0xc01c69f5, 0xc01c69f5}, {0xc01c5108, 0xc01c5108},
        {0x80206910, 0x80206910}, {0xc0206911, 0xc0206911}, {0x80906910, 0x80906910}, {0xc0906911, 0xc0906911},
        {0xc0286936, 0xc0286936}, {0x803869e8, 0x803869e8}, {0xc03869e9, 0xc03869e9}, {0x803c574a, 0x803c574a},
        {0xc03c5749, 0xc03c5749}, {0x8094691f, 0x8098691f}, {0xc0946920, 0xc0986920}, {0x41946465, 0x41986465},
        {0x81946466, 0x81986466}, {0x81946467, 0x81986467}, {0x41946472, 0x41986472},
    };
    for (const row& r : rows) {
        ioctl_double = {};
        const uint32_t buf = um.alloc(IOCPARM_LEN(r.cmd32), 0x5a);
        EXPECT_EQ(ioctl(r.cmd32, buf), 0) << std::hex << r.cmd32;
        EXPECT_EQ(ioctl_double.com, r.cmd) << std::hex << r.cmd32;
    }
}

// The re-laid records, field by field both ways: the 32-bit bytes in,
// what the driver sees, what it writes, what the caller gets back.
TEST_F(Ioctl32, RecordsRelaid) {
    struct row {
        const char* what;
        uint32_t cmd32;
        std::vector<std::pair<size_t, size_t>> in;   // (32-bit offset, native offset) of each in byte
        std::vector<std::pair<size_t, size_t>> out;  // the same, back
    };
    auto span = [](size_t from32, size_t from, size_t n) {
        std::vector<std::pair<size_t, size_t>> v;
        for (size_t i = 0; i < n; i++) v.push_back({from32 + i, from + i});
        return v;
    };
    auto join = [](std::initializer_list<std::vector<std::pair<size_t, size_t>>> parts) {
        std::vector<std::pair<size_t, size_t>> v;
        for (const auto& p : parts) v.insert(v.end(), p.begin(), p.end());
        return v;
    };
    const auto vnd28in = join({span(0, 0, 28)});
    const auto vnd28out = join({span(4, 4, 24)});
    const auto dq = join({span(0, 0, 9), span(10, 10, 16), span(24, 24, 2)});
    const auto ifh = join({span(0, 0, 22), span(24, 24, 4)});
    const std::vector<row> rows = {
        {"vnd query", 0xc0144603, join({span(0, 0, 4), span(4, 8, 16)}), join({span(0, 0, 4), span(4, 8, 16)})},
        {"vnd config short", 0xc01c4600, vnd28in, vnd28out},
        {"vnd config", 0xc0244600, join({vnd28in, span(28, 32, 8)}), join({vnd28out, span(28, 32, 8)})},
        {"disk command", 0xc01c5108, dq, dq},
        {"interface halves", 0xc01c69f5, ifh, ifh},
        {"two words", 0xc0084277, span(0, 0, 8), span(0, 0, 8)},
        {"media", 0xc0286936, span(0, 0, 40), span(0, 0, 40)},
        {"display words", 0xc03c5749, span(0, 0, 60), span(0, 0, 60)},
        {"half and four words", 0xc0147533, join({span(0, 0, 2), span(4, 4, 16)}), join({span(0, 0, 2), span(4, 4, 16)})},
    };
    for (const row& r : rows) {
        const size_t len32 = IOCPARM_LEN(r.cmd32);
        const std::vector<unsigned char> in32 = bytes(len32, 1);
        const uint32_t buf = um.put(in32.data(), len32);
        ioctl_double = {};
        const size_t native_len = 64;
        ioctl_double.out = bytes(native_len, 0x80);
        ASSERT_EQ(ioctl(r.cmd32, buf), 0) << r.what;
        const std::vector<unsigned char>& seen = ioctl_double.in;
        std::vector<unsigned char> want(seen.size(), 0);
        for (auto [o32, o] : r.in) want[o] = in32[o32];
        EXPECT_EQ(seen, want) << r.what;
        std::vector<unsigned char> back = in32;
        for (auto [o32, o] : r.out) back[o32] = ioctl_double.out[o];
        EXPECT_EQ(std::vector<unsigned char>(user_memory::at(buf), user_memory::at(buf) + len32), back) << r.what;
    }
}

// Interface names are copied as strncpy does: NUL-padded after the name.
TEST_F(Ioctl32, InterfaceNamePadded) {
    std::vector<unsigned char> in(56, 0x77);
    memcpy(in.data(), "tlp0", 5);
    ASSERT_EQ(ioctl(0x803869e8, um.put(in.data(), in.size())), 0);
    ASSERT_EQ(ioctl_double.in.size(), 56u);
    EXPECT_EQ(memcmp(ioctl_double.in.data(), "tlp0\0\0\0\0\0\0\0\0\0\0\0\0", 16), 0);
    EXPECT_EQ(std::vector<unsigned char>(ioctl_double.in.begin() + 16, ioctl_double.in.end()),
              std::vector<unsigned char>(in.begin() + 16, in.end()));
}

// The address-preference request: the address moves from 20 to 24, by
// its own length byte at most 128.
TEST_F(Ioctl32, AddressPreference) {
    sorvik32_if_addrprefreq u = {};
    memcpy(u.ifap_name, "etest0", 6);
    u.ifap_preference = -3;
    u.ifap_addr[0] = 16;
    u.ifap_addr[1] = AF_INET;
    for (int i = 2; i < 16; i++) u.ifap_addr[i] = static_cast<uint8_t>(i);
    u.ifap_addr[16] = 0x99;  // past the address
    const uint32_t buf = um.put(u);
    struct if_prefreq back = {};
    memcpy(back.ifpref_name, "etest1", 6);
    back.ifpref_pref = 7;
    back.ifpref_addr.ss_len = 6;
    back.ifpref_addr.ss_family = AF_INET6;
    std::vector<unsigned char> out(sizeof back);
    memcpy(out.data(), &back, sizeof back);
    ioctl_double.out = out;
    ASSERT_EQ(ioctl(0xc0946920, buf), 0);
    ASSERT_EQ(ioctl_double.com, 0xc0986920u);
    struct if_prefreq seen;
    ASSERT_EQ(ioctl_double.in.size(), sizeof seen);
    memcpy(&seen, ioctl_double.in.data(), sizeof seen);
    EXPECT_STREQ(seen.ifpref_name, "etest0");
    EXPECT_EQ(seen.ifpref_pref, -3);
    EXPECT_EQ(memcmp(&seen.ifpref_addr, u.ifap_addr, 16), 0);
    EXPECT_EQ(reinterpret_cast<const unsigned char*>(&seen.ifpref_addr)[16], 0);
    const auto* r = reinterpret_cast<const sorvik32_if_addrprefreq*>(user_memory::at(buf));
    EXPECT_STREQ(r->ifap_name, "etest1");
    EXPECT_EQ(r->ifap_preference, 7);
    EXPECT_EQ(r->ifap_addr[0], 6);
    EXPECT_EQ(r->ifap_addr[1], AF_INET6);
}

// The label get fills 404 bytes of the caller's buffer from the 408 the
// driver sees; the set passes 404 with a zero tail.
TEST_F(Ioctl32, DiskLabel) {
    const uint32_t buf = um.alloc(408, 0xcc);
    ioctl_double.out = bytes(408, 0);
    ASSERT_EQ(ioctl(0x41946465, buf), 0);
    EXPECT_EQ(ioctl_double.com, 0x41986465u);
    EXPECT_EQ(ioctl_double.in, std::vector<unsigned char>(408, 0)) << "out only: zeroed";
    const unsigned char* p = user_memory::at(buf);
    EXPECT_EQ(std::vector<unsigned char>(p, p + 404), bytes(404, 0));
    EXPECT_EQ(p[404], 0xcc);
    ioctl_double = {};
    const std::vector<unsigned char> label = bytes(404, 3);
    ASSERT_EQ(ioctl(0x81946466, um.put(label.data(), label.size())), 0);
    ASSERT_EQ(ioctl_double.in.size(), 408u);
    EXPECT_EQ(std::vector<unsigned char>(ioctl_double.in.begin(), ioctl_double.in.begin() + 404), label);
    EXPECT_EQ(std::vector<unsigned char>(ioctl_double.in.begin() + 404, ioctl_double.in.end()),
              std::vector<unsigned char>(4, 0));
}

// A command the table lacks reaches the driver with its own code and the
// caller's bytes, and its answer goes back by the command's size.
TEST_F(Ioctl32, UnknownCommandPassesThrough) {
    const uint32_t com = 0xc0105a01;  // 'Z' 1, in/out, 16 bytes
    const std::vector<unsigned char> in = bytes(16, 0x21);
    const uint32_t buf = um.alloc(20, 0xcc);
    memcpy(user_memory::at(buf), in.data(), 16);
    ioctl_double.out = bytes(16, 0x61);
    ASSERT_EQ(ioctl(com, buf), 0);
    EXPECT_EQ(ioctl_double.com, com);
    EXPECT_EQ(ioctl_double.in, in);
    EXPECT_EQ(std::vector<unsigned char>(user_memory::at(buf), user_memory::at(buf) + 16), bytes(16, 0x61));
    EXPECT_EQ(user_memory::at(buf)[16], 0xcc);
}

// Argument forms without a record: size 0 with the in bit, the no-data
// bit, no size at all.
TEST_F(Ioctl32, ArgumentWords) {
    ASSERT_EQ(ioctl(0x80005a02, 0x12345678), 0);
    uint32_t first;
    memcpy(&first, ioctl_double.data, sizeof first);
    EXPECT_EQ(first, 0x12345678u);
    ASSERT_EQ(ioctl(0x20005a03, 0x0badf00d), 0);
    memcpy(&first, ioctl_double.data, sizeof first);
    EXPECT_EQ(first, 0x0badf00du);
    ASSERT_EQ(ioctl(0x00005a04, 0x4000), 0);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(ioctl_double.data), 0x4000u);
}

// Errors: a size past 4096 before anything is read, bad descriptors, the
// pass-on answer, copy faults, the driver's own errors.
TEST_F(Ioctl32, Errors) {
    EXPECT_EQ(ioctl(0x80000000u | (4097u << 16) | 0x5a05, kFault), ENOTTY);
    EXPECT_EQ(ioctl_double.calls, 0);
    EXPECT_EQ(ioctl_on(63, 0xc0105a01, um.alloc(16)), EBADF);
    EXPECT_EQ(ioctl_on(-1, 0xc0105a01, um.alloc(16)), EBADF);
    fp->f_flag = 0;
    EXPECT_EQ(ioctl(0xc0105a01, um.alloc(16)), EBADF);
    fp->f_flag = FREAD;
    EXPECT_EQ(ioctl_double.calls, 0);
    EXPECT_EQ(ioctl(0xc0105a01, kFault), EFAULT);
    EXPECT_EQ(ioctl_double.calls, 0);
    ioctl_double.error = EPASSTHROUGH;
    EXPECT_EQ(ioctl(0xc0105a01, um.alloc(16)), ENOTTY);
    ioctl_double.error = EIO;
    EXPECT_EQ(ioctl(0xc0144603, um.alloc(20)), EIO);
    ioctl_double.error = 0;
    EXPECT_EQ(ioctl(0x40105a06, kFault), EFAULT) << "the copy out";
    EXPECT_EQ(ioctl(0xc0144603, kFault), EFAULT);
}

// Close-on-exec goes to the descriptor; the non-blocking and
// asynchronous flags to the file before the driver hears of them.
TEST_F(Ioctl32, DescriptorAndFileFlags) {
    ASSERT_EQ(ioctl(0x20006601, 0), 0);
    EXPECT_TRUE(curlwp->l_fd->fd_slots->sa_slot[fd]->fdf_cloexec);
    ASSERT_EQ(ioctl(0x20006602, 0), 0);
    EXPECT_FALSE(curlwp->l_fd->fd_slots->sa_slot[fd]->fdf_cloexec);
    EXPECT_EQ(ioctl_double.calls, 0);
    const int32_t on = 1, off = 0;
    ASSERT_EQ(ioctl(0x8004667e, um.put(on)), 0);
    EXPECT_NE(fp->f_flag & FNONBLOCK, 0u);
    EXPECT_EQ(ioctl_double.com, 0x8004667eu);
    ASSERT_EQ(ioctl(0x8004667d, um.put(on)), 0);
    EXPECT_NE(fp->f_flag & FASYNC, 0u);
    ioctl_double.error = ENOTTY;
    EXPECT_EQ(ioctl(0x8004667e, um.put(off)), ENOTTY);
    EXPECT_EQ(fp->f_flag & FNONBLOCK, 0u) << "changed whatever the driver says";
}

}  // namespace
