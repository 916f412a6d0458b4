// A unit of the audio device for host tests: a parent driver offering
// the audio attribute, the configuration row of the device under it, and
// a fixture that attaches the device over the recording test driver with
// the console captured.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "dev/audiovar.h"
#include "dev/tests/audio_test_hw.h"
#include "lib/libprop/tests/prop_test_support.h"
#include "sys/conf.h"
#include "sys/cons.h"
#include "sys/device.h"
#include "tests/host/host_kernel.h"

namespace audiotest {

// The parent: a driver offering the audio attribute.
inline void taud_attach(device_t, device_t, void*) {}
inline int taud_match(device_t, struct cfdata*, void*) { return 1; }
inline int taud_detach(device_t, int) { return 0; }
// The attribute name ties the tables together: under_taud names the same "audiobus", which lets
// the audio row attach below taud.
inline const struct cfiattrdata taud_iattr = {"audiobus", 0, {}};
inline const struct cfiattrdata* const taud_attrs[] = {&taud_iattr, nullptr};
inline struct cfdriver taud_cd = {{}, {}, nullptr, "taud", DEVCLASS_AUDIO, 0, taud_attrs};
inline struct cfattach taud_ca = {"taud", {}, 0, DEVF_PRIV_ALLOC, taud_match, taud_attach, taud_detach, nullptr, nullptr,
                           nullptr};
inline const struct cfparent under_taud = {"audiobus", "taud", DEVUNIT_ANY};
// The starred row is a template that can serve more than one unit, and the null row marks the end
// of the table.
inline struct cfdata audio_rows[] = {
    {"audio", "audio", 0, CFSTATE_STAR, nullptr, 0, &under_taud},
    {nullptr, nullptr, 0, 0, nullptr, 0, nullptr},
};
inline struct cfdata taud_row = {"taud", "taud", 0, CFSTATE_NOTFOUND, nullptr, 0, nullptr};

// Class and unit share the minor number by OR, so their bits must not overlap; for unit 0 the
// minor is the class value itself. The major is looked up on each call.
inline dev_t minor_of(int cls, int unit = 0) {
    return devsw_dev(uint32_t(cdevsw_lookup_major(&audio_cdevsw)), uint32_t(cls | unit));
}

// A test adjusts hw and table first, then calls attach(), and only then uses sc(), open() or
// close(), which need a child. The device is given pointers to both members, so they must outlive
// it; TearDown detaches before they are destroyed.
class audio_unit : public ::testing::Test {
protected:
    virtual void reset() {}  // the test's own state, before the parent attaches
    test_hw hw;
    struct audio_hw_if table = audiotest::test_hw_if;
    device_t parent = nullptr;
    device_t child = nullptr;
    std::string attach_text;
    struct consdev* saved_cons = nullptr;

    void SetUp() override {
        host::reset_machine_state();
        prop_test_init();
        config_init();
        saved_cons = cn_tab;
        cn_tab = &host::capture_cons;  // attach lines and messages
        reset();
        // Driver, attachment and rows are registered in this order before the parent attaches,
        // since attaching looks them up.
        ASSERT_EQ(config_cfdriver_attach(&taud_cd), 0);
        ASSERT_EQ(config_cfattach_attach("taud", &taud_ca), 0);
        ASSERT_EQ(config_cfdata_attach(audio_rows, 0), 0);
        // The row is shared by the tests of a program, so its state is put back before each
        // attach.
        taud_row.cf_fstate = CFSTATE_NOTFOUND;
        parent = config_attach_pseudo(&taud_row);
        ASSERT_NE(parent, nullptr);
        (void)host::console_take();
    }
    void TearDown() override {
        // The child goes before its parent, and is null if the test never attached it or the
        // attach failed. The registrations are then undone in reverse order.
        if (child != nullptr) {
            EXPECT_EQ(config_detach(child, CFDETACH_FORCE), 0);
        }
        EXPECT_EQ(config_detach(parent, CFDETACH_FORCE), 0);
        EXPECT_EQ(config_cfdata_detach(audio_rows), 0);
        EXPECT_EQ(config_cfattach_detach("taud", &taud_ca), 0);
        EXPECT_EQ(config_cfdriver_detach(&taud_cd), 0);
        cn_tab = saved_cons;
        // Read last, so that entries called during the detach are covered too.
        for (const std::string& e : hw.lock_errors) ADD_FAILURE() << "entry called without its lock: " << e;
    }
    void attach() {
        child = audio_attach_mi(&table, &hw, parent);
        // SetUp has already emptied the console of the parent's output, so this text starts with
        // what came after it.
        attach_text = host::console_take();
    }
    struct audio_softc* sc() { return static_cast<struct audio_softc*>(device_private(child)); }
    int open(int cls, int flags) { return audioopen(minor_of(cls, device_unit(child)), flags, 0, nullptr); }
    int close(int cls, int flags) { return audioclose(minor_of(cls, device_unit(child)), flags, 0, nullptr); }
};

}  // namespace audiotest
