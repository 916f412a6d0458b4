// The loopback terminal line of tty_test_support.h.

#include "kern/tests/tty_test_support.h"

#include "kern/tests/kauth_test_support.h"

#include <machine/cpu.h>

#include <string.h>

#include <stdexcept>

#include "sys/conf.h"
#include "sys/kauth.h"
#include "sys/proc.h"
#include "sys/select.h"
#include "sys/sysctl.h"
#include "tests/host/host_kthread.h"

namespace tty_test {

namespace {

// Ties a tty to a test-side object through drv_private, so that the driver callbacks can find the
// object that records their calls and supplies their answers. The constructor installs the
// callbacks and attaches the line before any open; writes and reads then go through the
// discipline, and start_cb moves output from out_queue into drained. Group signals take a separate
// route: the pgsignal defined here appends them to one list shared by the lines.
loopback* line_of(struct tty* tp) { return static_cast<loopback*>(tp->drv_private); }

void start_cb(struct tty* tp) {
    loopback* line = line_of(tp);
    line->start_calls++;
    // The call is counted even while held, and the bytes stay in out_queue, where queued() can
    // still see them.
    if (line->hold) return;
    uint8_t buf[256];
    int n;
    while ((n = q_to_b(&tp->out_queue, buf, sizeof buf)) > 0) line->drained.append(reinterpret_cast<char*>(buf), n);
    (void)ttypull(tp);
}

int params_cb(struct tty* tp, struct termios* t) {
    loopback* line = line_of(tp);
    line->params_seen.push_back(*t);
    return line->params_error;
}

int inflow_cb(struct tty* tp, int block) {
    loopback* line = line_of(tp);
    line->inflow_seen.push_back(block);
    return line->inflow_result;
}

}  // namespace

void setup() {
    static bool once;
    if (!once) {
        once = true;
        kauth_test::scopes_up();
        sysctl_basenode_init();
    }
    // A lock that already exists is kept, so repeated calls do not replace one that others may
    // point to.
    if (proc_lock == nullptr) proc_lock = mutex_obj_alloc(MUTEX_DEFAULT, SPL_NONE);
    selsysinit(curcpu());
    host::softints_enable(true);
    tty_init();
    static bool discs;
    if (!discs) {
        discs = true;
        ttyldisc_init();
    }
}

loopback::loopback(bool open, int speed) {
    tp = tty_alloc();
    // The callbacks cast this pointer back to a loopback, so it is set before they are installed.
    tp->drv_private = this;
    tp->start_output = start_cb;
    tp->set_params = params_cb;
    tp->hw_inflow = inflow_cb;
    ttychars(tp);
    tp->termios.c_cflag = CREAD | CLOCAL;
    tp->termios.in_speed = tp->termios.out_speed = speed;
    ttsetwater(tp);
    tty_attach(tp);
    if (open) {
        if (ttyopen(tp, 0, 0) != 0 || ttyldisc_open(tp, NODEV) != 0) throw std::runtime_error("loopback open");
    }
}

loopback::~loopback() {
    mutex_enter(&tty_lock);
    // Cleared under tty_lock before the detach, so that tearing the line down no longer finds
    // start_cb and appends to a dying object.
    tp->start_output = nullptr;
    mutex_exit(&tty_lock);
    tty_detach(tp);
    tty_free(tp);
}

void loopback::drain() {
    mutex_enter(&tty_lock);
    // The hold is lifted for this one call only, so a stalled line is stalled again afterwards;
    // the call also adds to start_calls.
    const bool was = hold;
    hold = false;
    start_cb(tp);
    hold = was;
    mutex_exit(&tty_lock);
}

int loopback::inject(int c, int errbits) { return ttyldisc_rint(c | errbits, tp); }

int loopback::receive(int c, int errbits) { return (tp->state & TTY_OPEN) != 0 ? inject(c, errbits) : 0; }

int loopback::write(const std::string& s, int flag, size_t* n) {
    std::string copy = s;
    kuio u(copy.data(), copy.size(), UIO_WRITE);
    const int error = ttyldisc_write(tp, &u.uio, flag);
    // The residual is what was not taken: 5 bytes with 2 left over reports 3, on an error as well.
    if (n != nullptr) *n = s.size() - u.uio.uio_resid;
    return error;
}

int loopback::read(std::string* out, size_t len, int flag) {
    std::string buf(len, '\0');
    kuio u(buf.data(), buf.size(), UIO_READ);
    const int error = ttyldisc_read(tp, &u.uio, flag);
    buf.resize(len - u.uio.uio_resid);
    *out = buf;
    return error;
}

std::string loopback::queued() const {
    std::string s;
    mutex_enter(&tty_lock);
    int c;
    for (uint8_t* p = firstc(&tp->out_queue, &c); p != nullptr; p = nextc(&tp->out_queue, p, &c))
        s.push_back(static_cast<char>(c & 0xff));
    mutex_exit(&tty_lock);
    return s;
}

std::vector<group_signal> group_signals;
std::function<void()> on_group_signal;

}  // namespace tty_test

extern "C" void pgsignal(struct pgrp* pg, int sig, int checkctty) {
    tty_test::group_signals.push_back({pg, sig, checkctty});
    // Runs after the push, so the callback finds its own signal at the back of the list.
    if (tty_test::on_group_signal) tty_test::on_group_signal();
}
