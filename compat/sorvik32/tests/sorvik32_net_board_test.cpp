// The sorvik32 socket and ioctl calls on the board, through their table
// entries: the records lie in a page user mode may reach (so that the
// copy routines take them), over a local-domain socket pair.  A
// descriptor passed in the 32-bit layout comes back in it; with room for
// the header only, the truncation flag, and the descriptor closed; a
// 108-byte local address (the older compiler's rounding) is taken.

#include <machine/cpu.h>

#include "arch/arm/tests/user_window.h"
#include "compat/sorvik32/sorvik32_socket.h"
#include "compat/sorvik32/sorvik32_syscallargs.h"
#include "lib/libkern/libkern.h"
#include "net/tests/socket_setup.h"
#include "sys/errno.h"
#include "sys/file.h"
#include "sys/filedesc.h"
#include "sys/ktest.h"
#include "sys/lwp.h"
#include "sys/socket.h"
#include "sys/syscallvar.h"

extern "C" struct sysent sorvik32_sysent[];

namespace {

using ktest_user::user_window;

struct alignas(4096) user_page {
    int32_t sv[2];
    struct sorvik32_msghdr msg;
    struct sorvik32_iovec iov;
    char data[16];
    unsigned char control[64];
    int32_t count;
    unsigned char sun[108];  // a local address as the older compiler rounds it
};
user_page upage;

uint32_t ua(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

int call(int num, const register_t* slots, register_t* rv) {
    rv[0] = rv[1] = 0;
    return sorvik32_sysent[num].sy_call(curlwp, slots, rv);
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
void close_fd(int fd) {
    if (fd >= 0 && fd_getfile(static_cast<unsigned>(fd)) != nullptr) (void)fd_close(static_cast<unsigned>(fd));
}

// socketpair (135) into upage.sv.
int pair(int type) {
    const register_t a[4] = {AF_LOCAL, type, 0, static_cast<register_t>(ua(upage.sv))};
    register_t rv[2];
    return call(135, a, rv);
}

// sendmsg (28) of "xy" with one rights message passing fd.
int send_rights(int s, int fd) {
    memset(&upage.msg, 0, sizeof upage.msg);
    memcpy(upage.data, "xy", 2);
    upage.iov = {ua(upage.data), 2};
    const struct sorvik32_cmsghdr h = {16, SOL_SOCKET, SCM_RIGHTS};
    memcpy(upage.control, &h, sizeof h);
    memcpy(upage.control + 12, &fd, 4);
    upage.msg.msg_iov = ua(&upage.iov);
    upage.msg.msg_iovlen = 1;
    upage.msg.msg_control = ua(upage.control);
    upage.msg.msg_controllen = 16;
    const register_t a[3] = {s, static_cast<register_t>(ua(&upage.msg)), 0};
    register_t rv[2];
    return call(28, a, rv);
}

// recvmsg (27) with room bytes of control space.
int receive(int s, uint32_t room) {
    memset(&upage.msg, 0, sizeof upage.msg);
    memset(upage.control, 0xee, sizeof upage.control);
    upage.iov = {ua(upage.data), sizeof upage.data};
    upage.msg.msg_iov = ua(&upage.iov);
    upage.msg.msg_iovlen = 1;
    upage.msg.msg_control = ua(upage.control);
    upage.msg.msg_controllen = room;
    const register_t a[3] = {s, static_cast<register_t>(ua(&upage.msg)), 0};
    register_t rv[2];
    return call(27, a, rv);
}

uint32_t word(const unsigned char* p) {
    uint32_t v;
    memcpy(&v, p, sizeof v);
    return v;
}

}  // namespace

KTEST_AT(sorvik32_net, rights_pass_in_the_32_bit_layout, KTEST_POINT_ROOT) {
    socket_test_setup();
    user_window w(&upage);
    KT_ASSERT_TRUE(w.ok());
    KT_ASSERT_EQ(pair(SOCK_DGRAM), 0);
    const int a = upage.sv[0], b = upage.sv[1];
    KT_ASSERT_EQ(pair(SOCK_DGRAM), 0);
    const int c = upage.sv[0];
    close_fd(upage.sv[1]);

    KT_ASSERT_EQ(send_rights(a, c), 0);
    KT_ASSERT_EQ(receive(b, sizeof upage.control), 0);
    KT_EXPECT_EQ(upage.msg.msg_controllen, 16u);
    KT_EXPECT_EQ(upage.msg.msg_flags & MSG_CTRUNC, 0);
    KT_EXPECT_EQ(word(upage.control), 16u);
    KT_EXPECT_EQ(word(upage.control + 4), static_cast<uint32_t>(SOL_SOCKET));
    KT_EXPECT_EQ(word(upage.control + 8), static_cast<uint32_t>(SCM_RIGHTS));
    KT_EXPECT_EQ(upage.control[16], 0xee);
    const int got = static_cast<int>(word(upage.control + 12));
    KT_EXPECT_TRUE(got != c && is_open(got));
    close_fd(got);

    // Room for the header only: nothing delivered, the descriptor closed.
    KT_ASSERT_EQ(send_rights(a, c), 0);
    const int before = open_count();
    KT_ASSERT_EQ(receive(b, 12), 0);
    KT_EXPECT_EQ(upage.msg.msg_flags & MSG_CTRUNC, MSG_CTRUNC);
    KT_EXPECT_EQ(upage.msg.msg_controllen, 0u);
    KT_EXPECT_EQ(upage.control[0], 0xee);
    KT_EXPECT_EQ(open_count(), before);
    KT_EXPECT_TRUE(is_open(c));

    // A length of 11 never reaches the socket.
    upage.control[0] = 11;
    upage.msg.msg_controllen = 12;
    memset(upage.control + 1, 0, 3);
    const register_t s11[3] = {a, static_cast<register_t>(ua(&upage.msg)), 0};
    register_t rv[2];
    KT_EXPECT_EQ(call(28, s11, rv), EINVAL);

    // ioctl (54): the bytes waiting on a stream, through the 32-bit buffer.
    KT_ASSERT_EQ(pair(SOCK_STREAM), 0);
    const int sa = upage.sv[0], sb = upage.sv[1];
    memcpy(upage.data, "abc", 3);
    upage.iov = {ua(upage.data), 3};
    upage.msg.msg_control = 0;
    upage.msg.msg_controllen = 0;
    upage.msg.msg_iov = ua(&upage.iov);
    upage.msg.msg_iovlen = 1;
    const register_t plain[3] = {sa, static_cast<register_t>(ua(&upage.msg)), 0};
    KT_ASSERT_EQ(call(28, plain, rv), 0);
    KT_EXPECT_EQ(rv[0], 3);
    upage.count = -1;
    const register_t io[3] = {sb, static_cast<register_t>(0x4004667fu), static_cast<register_t>(ua(&upage.count))};
    KT_EXPECT_EQ(call(54, io, rv), 0);
    KT_EXPECT_EQ(upage.count, 3);
    close_fd(sa);
    close_fd(sb);

    close_fd(a);
    close_fd(b);
    close_fd(c);
}

// Old programs pass a local-domain address of 108 bytes, the 106-byte
// record rounded to 4: taken as it is (the lookup, not the length, fails).
KTEST_AT(sorvik32_net, a_108_byte_local_address_is_taken, KTEST_POINT_ROOT) {
    socket_test_setup();
    user_window w(&upage);
    KT_ASSERT_TRUE(w.ok());
    register_t rv[2];
    const register_t so[3] = {AF_LOCAL, SOCK_STREAM, 0};
    KT_ASSERT_EQ(call(394, so, rv), 0);
    const int fresh = static_cast<int>(rv[0]);
    memset(upage.sun, 0, sizeof upage.sun);
    upage.sun[0] = sizeof upage.sun;
    upage.sun[1] = AF_LOCAL;
    memcpy(upage.sun + 2, "/nonexistent/s32", 17);
    const register_t c[3] = {fresh, static_cast<register_t>(ua(upage.sun)), sizeof upage.sun};
    KT_EXPECT_EQ(call(98, c, rv), ENOENT);
    close_fd(fresh);
}
