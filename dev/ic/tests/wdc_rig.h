// One task-file controller with one channel over the fake task file, for
// the host tests of the controller core and of the disk commands.
#pragma once

#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include <machine/intr.h>

#include "dev/ata/tests/fake_taskfile.h"
#include "dev/ic/wdcvar.h"
#include "kern/tests/time_test_support.h"
#include "sys/device.h"
#include "sys/callout.h"
#include "sys/kmem.h"
#include "sys/systm.h"
#include "tests/host/host_autoconf.h"
#include "tests/host/host_kernel.h"

namespace wdc_test {

struct Rig {
    struct device dev {};
    struct wdc_controller wdc {};
    struct ata_channel ch {};
    struct ata_channel* chans[1] = {&ch};
    struct ata_queue q {};
    fake_ata::FakeTaskfile tf;

    explicit Rig(uint32_t cap = ACAP_DATA16, int wdc_cap = 0) {
        strcpy(dev.dv_xname, "wdc0");
        dev.dv_flags = DEVF_ACTIVE;
        dev.dv_private = &wdc;
        wdc.ata.dev = &dev;
        wdc.ata.cap = cap;
        wdc.ata.channels = chans;
        wdc.ata.nchannels = 1;
        wdc.maxdrives = 2;
        wdc.cap = wdc_cap;
        wdc_allocate_regs(&wdc);
        tf.fill_regs(&wdc.regs[0]);
        ch.channel = 0;
        ch.atac = &wdc.ata;
        ch.queue = &q;
        // The hooks as wdcattach fills them, but no atabus: the channel
        // gets its callout and empty queue here instead.
        ch.flags = CHF_DISABLED;
        wdcattach(&ch);
        ch.flags = 0;
        callout_init(&ch.callout, 0);
        q.queue_xfer.tqh_first = nullptr;
        q.queue_xfer.tqh_last = &q.queue_xfer.tqh_first;
    }
    ~Rig() {
        callout_stop(&ch.callout);
        if (ch.drives != nullptr) atabus_free_drives(&ch);
        kmem_free(wdc.regs, sizeof(struct wdc_channel_regs));
    }

    // A drive array with these types, as the probe leaves it.
    void drives(int t0, int t1) {
        ASSERT_EQ(atabus_alloc_drives(&ch, 2), 0);
        ch.drives[0].drive_type = static_cast<uint8_t>(t0);
        ch.drives[1].drive_type = static_cast<uint8_t>(t1);
    }

    // Plays the interrupt line: calls wdcintr while the fake raises it.
    // Returns how many calls were handled.
    int run_irqs(int limit = 1000) {
        int handled = 0;
        while (limit-- > 0 && tf.irq_line()) {
            int s = splvm();
            int r = wdcintr(&ch);
            splx(s);
            if (r == 0) break;
            handled++;
        }
        return handled;
    }
};

// Each test starts from a clean machine and clock, with the kernel's
// messages captured.
class WdcTest : public ::testing::Test {
protected:
    void SetUp() override {
        host::reset_machine_state();
        atabus_init();  // the transfer pool
        host::delay_total_us = 0;
        cap_.clear();
    }
    // The messages since the last call.
    std::string take() {
        std::string s = cap_.text();
        cap_.clear();
        return s;
    }

private:
    time_test::log_capture cap_;
};

}  // namespace wdc_test
