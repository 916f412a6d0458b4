// What the putter and message-layer host tests share: a test process that
// opens channels, a back end that records what the device asks of it,
// and frames to write and read.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <string.h>
#include <vector>

#include <machine/cpu.h>

#include "fs/putter/putter.h"
#include "fs/putter/tests/putter_stat_probe.h"
#include "host_kernel.h"
#include "kern/tests/fd_test_process.h"
#include "kern/tests/kuio.h"
#include "sys/conf.h"
#include "sys/cons.h"
#include "sys/errno.h"
#include "sys/event.h"
#include "sys/fcntl.h"
#include "sys/file.h"
#include "sys/filedesc.h"
#include "sys/kauth.h"
#include "sys/lwp.h"
#include "sys/percpu.h"
#include "sys/poll.h"
#include "sys/proc.h"
#include "sys/systm.h"

namespace putter_test {

// A frame of n bytes: its length in the header, a byte pattern after it.
inline std::vector<uint8_t> frame(size_t n) {
    std::vector<uint8_t> f(n);
    // The pattern wraps at a byte (index 36 gives 255, index 37 gives 6) and repeats only after
    // 256 bytes, so a lost or shifted piece shows in a compare.
    for (size_t i = 0; i < n; i++) f[i] = static_cast<uint8_t>(i * 7 + 3);
    // Below 8 bytes there is no room for the length, and the copy would run past the vector; such
    // a frame is pattern only.
    if (n >= 8) {
        const uint64_t len = n;
        memcpy(f.data(), &len, sizeof len);
    }
    return f;
}

// Hands out queued frames, records releases, dispatches and closes.
struct fake_backend {
    std::deque<std::vector<uint8_t>> out;
    std::vector<uint8_t> reading;  // the frame handed out last
    std::vector<std::vector<uint8_t>> dispatched;
    int getouts = 0;
    int released = 0;
    int last_status = -1;
    int last_nonblock = -1;
    int closes = 0;
    // Results for successive close calls, taken from the front; once empty, close returns 0.
    std::deque<int> close_results;
    struct putter_channel* pi = nullptr;
    bool block_getout = false;
    kmutex_t mtx;
    kcondvar_t cv;

    fake_backend() {
        mutex_init(&mtx, MUTEX_DEFAULT, 0);
        cv_init(&cv, "fakebe");
    }
    ~fake_backend() {
        cv_destroy(&cv);
        mutex_destroy(&mtx);
    }
    void unblock() {
        mutex_enter(&mtx);
        // Cleared under the mutex getout holds while testing it, so a reader about to sleep cannot
        // miss the broadcast.
        block_getout = false;
        cv_broadcast(&cv);
        mutex_exit(&mtx);
    }

    static fake_backend* of(void* owner) { return static_cast<fake_backend*>(owner); }
    static int getout(void* owner, size_t, int nonblock, uint8_t** data, size_t* len, void** cookie) {
        fake_backend* be = of(owner);
        // Counted before the wait, so a test can see that a reader has arrived while it is still
        // held here.
        be->getouts++;
        be->last_nonblock = nonblock;
        mutex_enter(&be->mtx);
        while (be->block_getout) cv_wait(&be->cv, &be->mtx);
        mutex_exit(&be->mtx);
        // Looked at only after the wait, so a frame queued while the reader was held is found.
        // With nothing queued even a blocking call returns, with EINTR, instead of sleeping.
        if (be->out.empty()) return nonblock ? EWOULDBLOCK : EINTR;
        // Copied out before the pop destroys the queued one: the data pointer and the cookie both
        // refer to this member, which stays put until the next getout overwrites it.
        be->reading = be->out.front();
        be->out.pop_front();
        *data = be->reading.data();
        *len = be->reading.size();
        *cookie = &be->reading;
        return 0;
    }
    static void releaseout(void* owner, void* cookie, int status) {
        fake_backend* be = of(owner);
        EXPECT_EQ(cookie, &be->reading);
        be->released++;
        be->last_status = status;
    }
    static size_t waitcount(void* owner) { return of(owner)->out.size(); }
    static int dispatch(void* owner, struct putter_framehdr* pth) {
        const auto* b = reinterpret_cast<const uint8_t*>(pth);
        // Copies the header along with the payload, as many bytes as the header itself claims, so
        // the recorded size shows the length the device passed on.
        of(owner)->dispatched.emplace_back(b, b + static_cast<size_t>(pth->pth_framelen));
        return 0;
    }
    static int close(void* owner) {
        fake_backend* be = of(owner);
        be->closes++;
        int rv = 0;
        if (!be->close_results.empty()) {
            rv = be->close_results.front();
            be->close_results.pop_front();
        }
        // A restart leaves the channel bound so that close is asked again; any other result
        // detaches it first. With {PUTTER_CLOSE_RESTART, 0} queued, closes ends at 2.
        if (rv != PUTTER_CLOSE_RESTART) putter_detach(be->pi);
        return rv;
    }
    static inline const struct putter_backend_ops ops = {getout, releaseout, waitcount, dispatch, close};
};

// A test process whose thread opens channels and uses their files.
struct Channels : public ::testing::Test, public fd_test::test_process {
    // A deque, because adding at the end leaves earlier elements in place: tests keep references
    // and channels keep the address as owner.
    std::deque<fake_backend> backends;

    static void SetUpTestSuite() {
        static bool once;
        if (once) return;
        once = true;
        if (curcpu()->ci_curlwp == nullptr) curcpu()->ci_curlwp = &lwp0;
        if (curcpu()->ci_data.cpu_percpu == nullptr) percpu_init_cpu(curcpu());
        kauth_init();
        putterattach(1);
    }
    kauth_cred_t cred = nullptr;
    kauth_cred_t saved_cred = nullptr;

    void SetUp() override {
        if (curcpu()->ci_curlwp == nullptr) curcpu()->ci_curlwp = &lwp0;
        if (curcpu()->ci_data.cpu_percpu == nullptr) percpu_init_cpu(curcpu());
        cn_tab = &host::capture_cons;
        cred = kauth_cred_alloc();
        // User and group ids differ, so a stat that mixed them up would fail the comparison.
        kauth_cred_seteuid(cred, 1001);
        kauth_cred_setegid(cred, 20);
        saved_cred = curlwp->l_cred;
        curlwp->l_cred = cred;
        start(4242);
        tp.p_vmspace = proc0.p_vmspace;
    }
    void TearDown() override {
        // Runs while the test's credential is still on the thread; that is put back before the
        // credential is freed.
        finish();
        cn_tab = nullptr;
        curlwp->l_cred = saved_cred;
        kauth_cred_free(cred);
    }

    fake_backend& backend() { return backends.emplace_back(); }
    struct putter_channel* bind(fake_backend* be) {
        // The channel is picked by process id, not by file: with several open, the lowest unbound
        // one is taken.
        be->pi = putter_attach(tp.p_pid, 3, be, &fake_backend::ops);
        EXPECT_NE(be->pi, nullptr);
        return be->pi;
    }
    struct putter_channel* bind(fake_backend& be) { return bind(&be); }

    struct file* open_channel() {
        // E_MOVE_OPEN is the success result here: the open has made a descriptor of its own and
        // left its number in l_dupfd, where the next line finds the file.
        EXPECT_EQ(puttercdopen(0, FREAD | FWRITE, 0, curlwp), E_MOVE_OPEN);
        return tp.p_fd->fd_slots->sa_slot[curlwp->l_dupfd]->fdf_file;
    }
    static struct putter_channel* chan(struct file* fp) { return static_cast<struct putter_channel*>(fp->f_data); }
    static int index_of(struct file* fp) { return chan(fp)->pi_idx; }

    // read(2) of n bytes on the file: the error, and what came back.
    static int rd(struct file* fp, size_t n, std::vector<uint8_t>* out) {
        out->assign(n, 0xee);
        kuio k(out->data(), n, UIO_READ);
        const int error = fp->f_fileops->fo_read(fp, &fp->f_offset, &k.uio, fp->f_cred, 0);
        // Cut to what was moved: asking 1000 bytes of a 10-byte frame leaves a residue of 990 and
        // returns 10.
        out->resize(n - k.uio.uio_resid);
        return error;
    }
    // write(2) of the bytes: the error, and how many were not taken.
    static int wr(struct file* fp, const std::vector<uint8_t>& bytes, size_t* left = nullptr) {
        std::vector<uint8_t> copy = bytes;
        kuio k(copy.data(), copy.size(), UIO_WRITE);
        const int error = fp->f_fileops->fo_write(fp, &fp->f_offset, &k.uio, fp->f_cred, 0);
        if (left != nullptr) *left = k.uio.uio_resid;
        return error;
    }
    int close_file(struct file* fp) {
        for (unsigned fd = 0; fd < curlwp->l_fd->fd_slots->sa_count; fd++) {
            auto* const slot = curlwp->l_fd->fd_slots->sa_slot[fd];
            // Matched by pointer, since tests hold files and not numbers. fd_close gives up a
            // reference the caller must hold, hence the fd_getfile first.
            if (slot != nullptr && slot->fdf_file == fp) {
                (void)fd_getfile(fd);
                return fd_close(fd);
            }
        }
        return EBADF;
    }
};

}  // namespace putter_test
