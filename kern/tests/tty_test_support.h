// A loopback terminal line for host tests of the terminal code: a tty made
// with tty_alloc and tty_attach whose driver records what it is given.
//
//   tty_test::setup();            // once per test, before any line
//   tty_test::loopback line;      // CLOCAL, ttychars, 9600 bit/s, open
//   line.write("ab");             // through the discipline's write slot
//   line.drained                  // what start_output took off out_queue
//
// start_output drains the whole output queue into `drained` (and calls
// ttypull) unless `hold` is set, which models a stalled transmitter;
// drain() takes what is queued now.  set_params returns `params_error`
// and records each termios it is given; hw_inflow records its block flag
// and answers `inflow_result`.  inject() hands one received character,
// with error bits (TTY_FE, TTY_PE), to the discipline's input slot;
// receive() does so as the serial drivers do, only while the terminal is
// open.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "kern/tests/kuio.h"
#include "sys/termios.h"
#include "sys/tty.h"
#include "sys/uio.h"

namespace tty_test {

// tty_lock, the signal soft interrupt (deferred: host::softints_run
// delivers), the listener, the sysctl nodes and the built-in disciplines,
// for the current test.  Safe to call in every test.
void setup();

struct loopback {
    struct tty* tp = nullptr;
    std::string drained;
    bool hold = false;
    int start_calls = 0;
    int params_error = 0;
    std::vector<struct termios> params_seen;
    std::vector<int> inflow_seen;
    int inflow_result = 1;

    // A line with the default control characters, CLOCAL (connected
    // without carrier) and the given output speed; opened through
    // ttyopen and the discipline's open unless open is false.
    explicit loopback(bool open = true, int speed = 9600);
    ~loopback();
    loopback(const loopback&) = delete;
    loopback& operator=(const loopback&) = delete;

    // Takes everything queued for output now into drained (tty_lock taken).
    void drain();
    // The discipline's input slot with c | errbits.
    int inject(int c, int errbits = 0);
    // A character from the wire: dropped while the terminal is not open
    // (the serial drivers test TTY_OPEN before the discipline), else inject.
    int receive(int c, int errbits = 0);
    // The discipline's write and read slots over a kernel buffer: the
    // error, and the bytes moved in *n.
    int write(const std::string& s, int flag = 0, size_t* n = nullptr);
    int read(std::string* out, size_t len, int flag = 0);
    // The output queue's contents, without taking them.
    std::string queued() const;
};

// Every group signal the terminal code sent, in order (the support's
// pgsignal double); on_group_signal runs after each is recorded, when set.
struct group_signal {
    struct pgrp* pg;
    int sig;
    int checkctty;
    bool operator==(const group_signal&) const = default;
};
extern std::vector<group_signal> group_signals;
extern std::function<void()> on_group_signal;

}  // namespace tty_test
