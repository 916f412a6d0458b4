// Shared fixture of the mouse and multiplexer tests: mice attached over a
// fake mouse driver as units of wsmouse_cd, fake event sources (keyboards,
// mice) with their own operations, a fresh multiplexer table per test, and
// helpers that drain a queue.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "dev/wscons/wsmousevar.h"
#include "dev/wscons/wsmuxvar.h"
#include "sys/device.h"
#include "sys/cons.h"
#include "sys/proc.h"

namespace wsinput_test {

using Event = std::pair<uint32_t, int32_t>;  // type, value
using Events = std::vector<Event>;

// Takes every queued event out of the queue.
Events drain(struct wseventvar* ev);

// Fills the queue to its 255 events.
void fill(struct wseventvar* ev);

struct FakeMouseDriver {
    int enable_error = 0;
    int enables = 0;
    int disables = 0;
    int ioctl_result = EPASSTHROUGH;
    std::vector<unsigned long> ioctls;
};

// A keyboard, mouse or multiplexer stand-in that joins multiplexers: it
// records what the multiplexer asks of it.
struct FakeSource {
    struct wsevsrc base {};  // first: the multiplexer sees only this
    struct device dev {};
    int open_error = 0;
    int setdisplay_result = 0;
    int ioctl_result = 0;
    int dispioctl_result = EPASSTHROUGH;
    std::vector<std::string> log;
    struct wsevsrc_ops ops {};
};

class InputTest : public ::testing::Test {
protected:
    static constexpr int kMice = 4;

    struct device mouse_dev[kMice] = {};
    struct wsmouse_softc mouse_sc[kMice] = {};
    FakeMouseDriver mouse_drv[kMice];
    device_t mouse_devs[kMice] = {};
    struct cfdata mouse_cf[kMice] = {};
    int mouse_loc[kMice] = {};
    device_t* saved_devs = nullptr;
    int saved_ndevs = 0;
    struct ::consdev* saved_cn = nullptr;

    struct pgrp pg {};
    struct proc owner {};
    struct lwp l {};

    std::vector<FakeSource*> sources;

    void SetUp() override;
    void TearDown() override;

    // Attaches mouse unit (its node minor) joining multiplexer mux (-1: none).
    void attach_mouse(int unit, int mux = -1);
    struct wsmouse_softc* mouse(int unit) { return &mouse_sc[unit]; }
    device_t mouse_device(int unit) { return &mouse_dev[unit]; }

    // A fake source of kind (WSMUX_KBD, WSMUX_MOUSE) and unit; keyboards
    // get display operations.
    FakeSource* source(int kind, int unit);

    dev_t mouse_node(int unit);
    dev_t mux_node(int unit, bool control = false);

    // A read of the node into a buffer of n version-0 records.
    int read_node(int (*rd)(dev_t, struct uio*, int), dev_t dev, size_t n, Events* out);
};

}  // namespace wsinput_test
