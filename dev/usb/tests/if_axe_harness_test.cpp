// The axe driver attaching to the emulator's ASIX adapters over the OHCI
// model: the chip's start-up as the adapter saw it, the PHY it chose and
// the words init writes; detach against a user inside the driver.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dev/usb/if_uether.h"
#include "dev/usb/tests/axe_model_probe.h"
#include "dev/usb/tests/ohci_model_harness.h"
#include "net/if.h"
#include "sys/lwp.h"
#include "sys/mbuf.h"
#include "sys/rnd.h"
#include "sys/percpu.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "tests/host/host_threads.h"
#include "uvm/uvm_extern.h"
#include <machine/cpu.h>

namespace {

using ohcitest::ohci_harness;
using Bytes = std::vector<uint8_t>;

struct attach_case {
    const char* name;
    const char* device;
    Bytes gpio, resets;
    const char* phy_line;
};

class axe_host : public ohci_harness {
protected:
    // What an interface's attach takes: per-CPU data, the mbuf pools, the
    // interface list and the entropy pool.
    static void SetUpTestSuite() {
        if (curcpu()->ci_curlwp == nullptr) curcpu()->ci_curlwp = &lwp0;
        if (percpu_offset_arena == nullptr) percpu_init();
        if (curcpu()->ci_data.cpu_percpu == nullptr) percpu_init_cpu(curcpu());
        if (mb_cache == nullptr) {
            physmem = 16384;
            sysctl_basenode_init();
            mbinit();
        }
        static bool once;
        if (!once) {
            once = true;
            ifinit1();
            if (!rnd_ready) rnd_init();
        }
    }
    void SetUp() override {
        ohci_harness::SetUp();
        if (curcpu()->ci_data.cpu_percpu == nullptr) percpu_init_cpu(curcpu());
    }
};

class axe_attach : public axe_host, public ::testing::WithParamInterface<attach_case> {};

// What a user inside the driver (the link tick in a PHY access, in the
// layer's reference bracket) found when its access ended.
struct inside_user {
    struct ue_softc* sc;
    bool done, phys_there, interface_there;
};
inside_user user;

// An AX88178 attached, a user inside its driver started as the link
// tick's thread and run until it sleeps; then the adapter is pulled out
// of its port as the hub would on a disconnect.
class axe_detach : public axe_host {
protected:
    void SetUp() override {
        axe_host::SetUp();
        usbd_status st;
        ASSERT_TRUE(start("ohci", {"axe,at=1,chip=178,mac=02:00:5e:00:53:07"}, &st));
        ASSERT_EQ(st, USBD_NORMAL_COMPLETION);
        ASSERT_TRUE(attach_root());
        run_ms(3000);
        axe = device_find_by_xname("axe0");
        ASSERT_NE(axe, nullptr) << console();
    }
    void TearDown() override {
        cold = 1;
        axe_host::TearDown();
    }
    void enter(void (*fn)(void*)) {
        user = {static_cast<struct ue_softc*>(device_private(axe)), false, false, false};
        // Threads sleep from here on, as after boot.
        cold = 0;
        host::thread_start("usbtask-dr", fn, nullptr, PRI_KERNEL);
        host::run_ready();
        ASSERT_FALSE(user.done) << "the user did not sleep inside the driver";
        (void)console();
    }
    int pull() {
        return usb_disconnect_port(&dummy.device->ud_hub->ports[0], device_find_by_xname("uhub0"), CFDETACH_FORCE);
    }
    device_t axe = nullptr;
};

TEST_P(axe_attach, StartUpSequenceAndPhy) {
    const attach_case& c = GetParam();
    usbd_status st;
    ASSERT_TRUE(start("ohci", {c.device}, &st));
    ASSERT_EQ(st, USBD_NORMAL_COMPLETION);
    ASSERT_TRUE(attach_root());
    run_ms(3000);
    const std::string out = console();
    EXPECT_NE(out.find("axe0 at uhub0 port 1"), std::string::npos) << out;
    EXPECT_NE(out.find("axe0: Ethernet address 02:00:5e:00:53:07"), std::string::npos) << out;
    EXPECT_NE(out.find(c.phy_line), std::string::npos) << out;
    EXPECT_EQ(out.find("PHY failed"), std::string::npos) << out;
    EXPECT_EQ(axe_model_gpio_writes(0), c.gpio);
    EXPECT_EQ(axe_model_reset_writes(0), c.resets);
}

INSTANTIATE_TEST_SUITE_P(
    axe_chips, axe_attach,
    ::testing::Values(
        // EEPROM word 0x17 unprogrammed: mode 0 on GPIO 0.
        attach_case{"ax88178", "axe,at=1,chip=178,mac=02:00:5e:00:53:07", {0x81, 0x31, 0x11, 0x31}, {0x00, 0x48},
                    "ukphy0 at axe0 phy 1"},
        // Mode 12 without GPIO 0, then the PHY's own set-up.
        attach_case{"ax88178_mode12", "axe,at=1,chip=178,eeprom17=0x8c,phy=ukphy@3,mac=02:00:5e:00:53:07", {0x0C, 0x3C, 0x1C, 0x3C}, {0x00, 0x48},
                    "ukphy0 at axe0 phy 3"},
        // The embedded PHY answers only after its reset sequence.
        attach_case{"ax88772", "axe,at=1,chip=772,mac=02:00:5e:00:53:07", {0xB0}, {0x00, 0x48, 0x08, 0x28}, "ukphy0 at axe0 phy 16"},
        attach_case{"ax88172", "axe,at=1,chip=172,mac=02:00:5e:00:53:07", {}, {}, "ukphy0 at axe0 phy 1"}),
    [](const ::testing::TestParamInfo<attach_case>& i) { return std::string(i.param.name); });

void user_in_mii_access(void*) {
    ue_mii_acquire(user.sc);
    (void)kpause("inmii", false, hz / 2, nullptr);
    user.phys_there = user.sc->ue_mii.phys.lh_first != nullptr;
    user.interface_there = ifunit("axe0") != nullptr;
    ue_mii_release(user.sc);
    user.done = true;
}

void user_link_tick(void*) {
    ue_tick_task(user.sc);
    user.done = true;
}

// The adapter goes while a PHY access is asleep: detach waits for it to
// end before the PHYs and the interface go, then completes.
TEST_F(axe_detach, DetachWaitsForAnAccessInProgress) {
    enter(user_in_mii_access);
    EXPECT_EQ(pull(), 0);
    EXPECT_TRUE(user.done);
    EXPECT_TRUE(user.phys_there) << "the PHYs went while the access was in progress";
    EXPECT_TRUE(user.interface_there) << "the interface went while the access was in progress";
    const std::string out = console();
    EXPECT_NE(out.find("ukphy0: detached"), std::string::npos) << out;
    EXPECT_NE(out.find("axe0: at uhub0 port 1 (addr 2) disconnected"), std::string::npos) << out;
    EXPECT_EQ(out.find("didn't detach"), std::string::npos) << out;
}

// The link tick itself asleep in its first PHY request when the adapter
// goes: detach waits for it, the tick's further PHY reads make no request
// and it arms no callout on the record detach frees (the sanitizer and
// the clock run on afterwards tell).
TEST_F(axe_detach, DetachWaitsForTheLinkTick) {
    enter(user_link_tick);
    EXPECT_EQ(pull(), 0);
    EXPECT_TRUE(user.done) << "the tick still sleeps in a request to a device that is gone";
    run_ms(3000);
    const std::string out = console();
    EXPECT_NE(out.find("axe0: at uhub0 port 1 (addr 2) disconnected"), std::string::npos) << out;
    EXPECT_EQ(out.find("didn't detach"), std::string::npos) << out;
}

}  // namespace
