// The axe driver attaching to the emulator's ASIX adapters over the OHCI
// model: the chip's start-up as the adapter saw it, the PHY it chose and
// the words init writes.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dev/usb/tests/axe_model_probe.h"
#include "dev/usb/tests/ohci_model_harness.h"
#include "net/if.h"
#include "sys/lwp.h"
#include "sys/mbuf.h"
#include "sys/rnd.h"
#include "sys/percpu.h"
#include "sys/sysctl.h"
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

class axe_attach : public ohci_harness, public ::testing::WithParamInterface<attach_case> {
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

}  // namespace
