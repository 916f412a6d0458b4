// The controller store: values taken only once read (or with the accept
// flags), RPN/NRPN selection and data entry, reset-all, the packing of
// channels into entries, the growth thread and a change to a full table.

#include <gtest/gtest.h>

#include <tuple>
#include <vector>

#include "dev/midictl.h"
#include "host_kernel.h"
#include "host_kthread.h"
#include "host_threads.h"
#include "sys/kthread.h"
#include "sys/mutex.h"

// Thread creation that can be made to fail.
namespace {
int kthread_create_error;
}  // namespace
extern "C" int __real_kthread_create(pri_t, int, struct cpu_info*, void (*)(void*), void*, struct lwp**, const char*,
                                     ...);
extern "C" int __wrap_kthread_create(pri_t pri, int flags, struct cpu_info* ci, void (*fn)(void*), void* arg,
                                     struct lwp** lp, const char* fmt, ...) {
    if (kthread_create_error != 0) return kthread_create_error;
    return __real_kthread_create(pri, flags, ci, fn, arg, lp, "%s", fmt);
}

namespace {

using Note = std::tuple<int, int, int>;  // event, channel, key

class Midictl : public ::testing::Test {
protected:
    kmutex_t lock;
    struct midictl mc {};
    std::vector<Note> notes;
    bool opened = false;

    static void record(void* cookie, midictl_evt e, uint_fast8_t chan, uint_fast16_t key) {
        static_cast<Midictl*>(cookie)->notes.emplace_back(int(e), int(chan), int(key));
    }

    void SetUp() override {
        host::reset_machine_state();
        mutex_init(&lock, MUTEX_DEFAULT, SPL_NONE);
    }
    void open(uint32_t flags = 0) {
        mc.lock = &lock;
        mc.flags = flags;
        mc.cookie = this;
        mc.notify = record;
        ASSERT_EQ(midictl_open(&mc), 0);
        opened = true;
    }
    void TearDown() override {
        if (opened) {
            midictl_close(&mc);
            host::run_all();  // the thread frees the store
        }
    }
    void change(int chan, int ctl, int val) {
        uint8_t cv[2] = {static_cast<uint8_t>(ctl), static_cast<uint8_t>(val)};
        mutex_enter(&lock);
        midictl_change(&mc, static_cast<uint_fast8_t>(chan), cv);
        mutex_exit(&lock);
    }
    int read(int chan, int ctl, int dflt) {
        mutex_enter(&lock);
        const int v = int(midictl_read(&mc, static_cast<uint_fast8_t>(chan), static_cast<uint_fast8_t>(ctl),
                                       static_cast<uint_fast16_t>(dflt)));
        mutex_exit(&lock);
        return v;
    }
    int rpn(int chan, int n, int dflt, bool nrpn = false) {
        mutex_enter(&lock);
        const int v = int(nrpn ? midictl_nrpn_read(&mc, uint_fast8_t(chan), uint_fast16_t(n), uint_fast16_t(dflt))
                               : midictl_rpn_read(&mc, uint_fast8_t(chan), uint_fast16_t(n), uint_fast16_t(dflt)));
        mutex_exit(&lock);
        return v;
    }
    void select_rpn(int chan, int n) {
        change(chan, 101, n >> 7);
        change(chan, 100, n & 0x7f);
    }
    void select_nrpn(int chan, int n) {
        change(chan, 99, n >> 7);
        change(chan, 98, n & 0x7f);
    }
};

TEST_F(Midictl, UnreadControllerIgnoredUntilRead) {
    open();
    change(3, 7, 90);
    change(3, 74, 20);
    change(3, 64, 127);
    EXPECT_TRUE(notes.empty());
    EXPECT_EQ(read(3, 7, 0x3200), 0x3200);
    EXPECT_EQ(read(3, 74, 64), 64);
    EXPECT_EQ(read(3, 64, 0), 0);
    change(3, 7, 90);
    change(3, 39, 5);  // the LSB of 7
    change(3, 74, 20);
    change(3, 64, 100);
    EXPECT_EQ(notes, std::vector<Note>({{MIDICTL_CTLR, 3, 7}, {MIDICTL_CTLR, 3, 7}, {MIDICTL_CTLR, 3, 74},
                                        {MIDICTL_CTLR, 3, 64}}));
    EXPECT_EQ(read(3, 7, 0), 90 << 7 | 5);
    EXPECT_EQ(read(3, 74, 0), 20);
    EXPECT_EQ(read(3, 64, 0), 0x7f);
    // Channels that share an entry stay apart.
    for (int ch : {0, 2, 4, 5, 6, 15}) EXPECT_EQ(read(ch, 74, ch), ch);
    EXPECT_EQ(read(3, 74, 0), 20);
}

TEST_F(Midictl, HalvesOfAFourteenBitValue) {
    open(MIDICTL_ACCEPT_ANY_CTL_RPN);
    change(0, 1, 0x12);  // MSB only: LSB from the default
    EXPECT_EQ(read(0, 1, 0x3fff), 0x12 << 7 | 0x7f);
    change(1, 33, 0x34);  // LSB only: MSB from the default
    EXPECT_EQ(read(1, 1, 0x2000), 0x2000 | 0x34);
}

TEST_F(Midictl, RpnDataEntry) {
    open();
    EXPECT_EQ(rpn(0, 0, 0x100), 0x100);
    select_rpn(0, 0);
    change(0, 6, 12);
    EXPECT_EQ(notes, std::vector<Note>({{MIDICTL_RPN, 0, 0}}));
    EXPECT_EQ(rpn(0, 0, 0), 12 << 7);  // the LSB read before: 0 of the default 0x100
    // An NRPN never read is not taken either.
    select_nrpn(0, 0x1234 & 0x3fff);
    change(0, 6, 1);
    EXPECT_EQ(notes.size(), 1u);
}

TEST_F(Midictl, DataEntryNeedsExactlyOneSelection) {
    open(MIDICTL_ACCEPT_ANY_CTL_RPN | MIDICTL_ACCEPT_ANY_NRPN);
    change(0, 6, 1);  // nothing selected
    select_rpn(0, 0x3fff);
    change(0, 6, 2);  // the null parameter
    EXPECT_TRUE(notes.empty());
    select_rpn(0, 5);
    select_nrpn(0, 5);  // deselects the RPN
    change(0, 38, 9);
    EXPECT_EQ(notes, std::vector<Note>({{MIDICTL_NRPN, 0, 5}}));
    EXPECT_EQ(rpn(0, 5, 0x3f80, true), 0x3f80 | 9);  // the MSB from the default
    EXPECT_EQ(rpn(0, 5, 0x1fff), 0x1fff);  // the RPN was never written
}

TEST_F(Midictl, ModeMessagesAndResetAll) {
    open(MIDICTL_ACCEPT_ANY_CTL_RPN);
    change(2, 1, 100);
    change(2, 7, 100);
    change(2, 64, 127);
    change(2, 80, 50);
    change(2, 91, 50);
    notes.clear();
    change(2, 121, 0);
    change(2, 120, 0);
    change(2, 122, 127);
    change(2, 123, 0);
    change(2, 124, 0);  // mode messages are not kept
    EXPECT_EQ(notes, std::vector<Note>({{MIDICTL_RESET, 2, 0}, {MIDICTL_SOUND_OFF, 2, 0}, {MIDICTL_LOCAL, 2, 127},
                                        {MIDICTL_NOTES_OFF, 2, 0}}));
    EXPECT_EQ(read(2, 1, 0x1111), 0x1111);
    EXPECT_EQ(read(2, 64, 0), 0);
    EXPECT_EQ(read(2, 80, 3), 3);
    EXPECT_EQ(read(2, 7, 0) >> 7, 100);  // volume survives
    EXPECT_EQ(read(2, 91, 0), 50);       // outside the reset range
}

// More distinct entries than half the table: the thread doubles it, every
// value stays readable.
TEST_F(Midictl, GrowthKeepsValues) {
    open(MIDICTL_ACCEPT_ANY_CTL_RPN);
    for (int n = 0; n < 40; n++) {
        select_rpn(0, n);
        change(0, 6, n);
    }
    EXPECT_EQ(mc.store->lgcapacity, 6u);  // the thread has not run yet
    host::run_ready();
    EXPECT_EQ(mc.store->lgcapacity, 7u);
    EXPECT_EQ(mc.store->used, 40u);
    for (int n = 0; n < 40; n++) ASSERT_EQ(rpn(0, n, 0x3fff), n << 7 | 0x7f) << n;
    ASSERT_EQ(host::kthreads_created.size(), 1u);
    EXPECT_EQ(host::kthreads_created[0].name, "midictlt");
}

// Before the thread can grow a full table, a change needing a new entry
// is dropped and counted, not a panic; values already kept still read.
TEST_F(Midictl, FullTableDropsChange) {
    open(MIDICTL_ACCEPT_ANY_CTL_RPN);
    for (int n = 0; n < 64; n++) {
        select_rpn(0, n);
        change(0, 6, n & 0x7f);
    }
    notes.clear();
    select_rpn(0, 100);
    change(0, 6, 1);
    EXPECT_TRUE(notes.empty());
    EXPECT_EQ(mc.store->dropped, 1u);
    EXPECT_EQ(rpn(0, 63, 0), 63 << 7);
    EXPECT_EQ(rpn(0, 100, 0x55), 0x55);  // not kept either
    host::run_ready();
    EXPECT_EQ(mc.store->lgcapacity, 8u);  // 64 of 128 is half full again
    change(0, 6, 1);
    EXPECT_EQ(notes, std::vector<Note>({{MIDICTL_RPN, 0, 100}}));
    EXPECT_EQ(rpn(0, 100, 0), 1 << 7);
}

// The store and table are freed again (the leak check sees any left).
TEST_F(Midictl, ThreadCreationFailureUndoesOpen) {
    kthread_create_error = EAGAIN;
    mc.lock = &lock;
    EXPECT_EQ(midictl_open(&mc), EAGAIN);
    kthread_create_error = 0;
    EXPECT_EQ(mc.store, nullptr);
    EXPECT_TRUE(host::kthreads_created.empty());
}

TEST_F(Midictl, OpenWithoutLockPanics) {
    HOST_EXPECT_PANIC(midictl_open(&mc), "midictl_open: no lock");
}

}  // namespace
