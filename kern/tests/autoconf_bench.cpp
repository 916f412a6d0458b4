// Instruction cost of device_lookup_private, the way a device switch entry
// finds its unit's state, profiled by tools/bench-kernel.sh.

#include "lib/libprop/tests/prop_test_support.h"
#include "sys/device.h"
#include "sys/ktest.h"

namespace {

// Registers a driver and its attachment under the name "bdev", attaches unit 0 from a matching
// config row, then looks that unit's state up repeatedly; both registrations must precede the
// attach, which finds them by name.
struct bench_softc {
    int sc_unit;
};
struct cfdriver bdev_cd = {{}, {}, nullptr, "bdev", DEVCLASS_OTHER, 0, nullptr};
int match_one(device_t, struct cfdata*, void*) { return 1; }
void attach_none(device_t, device_t, void*) {}
// The nonzero state size gives the unit a private block, so a successful lookup differs from the
// null of a miss.
struct cfattach bdev_ca = {"bdev", {}, sizeof(struct bench_softc), DEVF_PRIV_ALLOC, match_one, attach_none,
                           nullptr, nullptr, nullptr, nullptr};
struct cfdata bdev_row = {"bdev", "bdev", 0, CFSTATE_NOTFOUND, nullptr, 0, nullptr};

}  // namespace

KTEST(bench, autoconf_device_lookup_private) {
    prop_test_init();
    config_init();
    KT_ASSERT_EQ(config_cfdriver_attach(&bdev_cd), 0);
    KT_ASSERT_EQ(config_cfattach_attach("bdev", &bdev_ca), 0);
    device_t dev = config_attach_pseudo(&bdev_row);
    KT_ASSERT_TRUE(dev != nullptr);
    void* want = device_private(dev);
    // Fetching the expected pointer beforehand leaves just the lookup and a compare in each pass.
    for (int i = 0; i < 100; i++) KT_ASSERT_TRUE(device_lookup_private(&bdev_cd, 0) == want);
    // Only unit 0 was attached, so unit 1 yields null.
    KT_EXPECT_TRUE(device_lookup_private(&bdev_cd, 1) == nullptr);
}
