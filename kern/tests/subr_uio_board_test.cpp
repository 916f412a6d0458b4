// uiomove into user memory on the board: the copies of a user address
// space are the real user-mode loads and stores, whose faults come back as
// errors.

#include <machine/cpu.h>

#include "arch/arm/tests/user_window.h"
#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/ktest.h"
#include "sys/lwp.h"
#include "sys/proc.h"
#include "sys/uio.h"
#include "uvm/uvm_map.h"

namespace {

using ktest_user::user_window;

struct alignas(4096) user_page {
    char seg[3][100];
};
user_page upage;

// A process other than the thread's own, current for the scope.  Its
// address space is process 0's, whose map holds nothing at the addresses
// used here: the fault handler resolves none of their faults.
struct proc uproc;
class as_user {
public:
    as_user() : saved_(curlwp->l_proc) {
        uproc.p_vmspace = &vmspace0;
        curlwp->l_proc = &uproc;
    }
    ~as_user() { curlwp->l_proc = saved_; }

private:
    struct proc* saved_;
};

// No first-level entry maps this kernel address.
char* const kUnmapped = reinterpret_cast<char*>(0xf3000000);

}  // namespace

KTEST(uio, user_segments_of_0_4_and_100) {
    KT_ASSERT_TRUE(curlwp != nullptr && curlwp->l_addr != nullptr);
    user_window w(&upage);
    KT_ASSERT_TRUE(w.ok());
    as_user u;
    libkern::memset(&upage, '.', sizeof upage.seg);
    struct iovec iov[3] = {{upage.seg[0], 0}, {upage.seg[1], 4}, {upage.seg[2], 100}};
    struct uio uio = {};
    uio.uio_iov = iov;
    uio.uio_iovcnt = 3;
    uio.uio_resid = 104;
    uio.uio_rw = UIO_READ;
    uio.uio_vmspace = uproc.p_vmspace;
    char buf[] = "0123456789";
    KT_EXPECT_EQ(uiomove(buf, 10, &uio), 0);
    KT_EXPECT_MEMEQ(upage.seg[1], "0123", 4);
    KT_EXPECT_MEMEQ(upage.seg[2], "456789.", 7);
    KT_EXPECT_EQ(uio.uio_resid, 94u);
    KT_EXPECT_EQ(uio.uio_iovcnt, 1);

    // A fault in the second segment: the first counted, the second as it
    // was.
    struct iovec bad[2] = {{upage.seg[0], 3}, {kUnmapped, 8}};
    uio.uio_iov = bad;
    uio.uio_iovcnt = 2;
    uio.uio_resid = 11;
    uio.uio_offset = 0;
    KT_EXPECT_EQ(uiomove(buf, 10, &uio), EFAULT);
    KT_EXPECT_MEMEQ(upage.seg[0], "012", 3);
    KT_EXPECT_EQ(uio.uio_iov, &bad[1]);
    KT_EXPECT_EQ(bad[1].iov_len, 8u);
    KT_EXPECT_EQ(uio.uio_resid, 8u);
    KT_EXPECT_EQ(uio.uio_offset, 3);

    // And back out of user memory.
    libkern::memcpy(upage.seg[1], "wxyz", 4);
    struct iovec in = {upage.seg[1], 4};
    uio.uio_iov = &in;
    uio.uio_iovcnt = 1;
    uio.uio_resid = 4;
    uio.uio_rw = UIO_WRITE;
    char got[5] = {};
    KT_EXPECT_EQ(uiomove(got, 4, &uio), 0);
    KT_EXPECT_STREQ(got, "wxyz");
}
