// The property dictionaries autoconfiguration gives devices, for the peer
// check with Python's plistlib (autoconf_props_check.py): attaches a bus
// driver offering three interface attributes (locators with and without
// defaults, and none) and a child without attributes, and prints each
// device's dictionary, in its XML text, between marker lines:
//
//   === NAME
//   <?xml ...
#include <stdio.h>

#include "lib/libprop/tests/prop_test_support.h"
#include "sys/device.h"
#include "sys/malloc.h"
#include "sys/proplib.h"

namespace {

const struct cfiattrdata wide_iattr = {"wide", 3, {{"port", "-1", -1}, {"irq", nullptr, 0}, {"size", "0", 0}}};
const struct cfiattrdata narrow_iattr = {"narrow", 1, {{"slot", nullptr, 0}}};
const struct cfiattrdata bare_iattr = {"bare", 0, {}};
const struct cfiattrdata* const pbus_attrs[] = {&wide_iattr, &narrow_iattr, &bare_iattr, nullptr};

struct cfdriver pbus_cd = {{}, {}, nullptr, "pbus", DEVCLASS_OTHER, 0, pbus_attrs};
struct cfdriver pleaf_cd = {{}, {}, nullptr, "pleaf", DEVCLASS_OTHER, 0, nullptr};

int match(device_t, struct cfdata*, void*) { return 1; }
void attach(device_t, device_t, void*) {}

struct cfattach pbus_ca = {"pbus", {}, 0, DEVF_PRIV_ALLOC, match, attach, nullptr, nullptr, nullptr, nullptr};
struct cfattach pleaf_ca = {"pleaf", {}, 0, DEVF_PRIV_ALLOC, match, attach, nullptr, nullptr, nullptr, nullptr};

const struct cfparent under_pbus = {"wide", "pbus", DEVUNIT_ANY};
struct cfdata rows[] = {
    {"pbus", "pbus", 3, CFSTATE_NOTFOUND, nullptr, 0, nullptr},
    {"pleaf", "pleaf", 0, CFSTATE_STAR, nullptr, 0, &under_pbus},
    {nullptr, nullptr, 0, 0, nullptr, 0, nullptr},
};

bool print(device_t dev) {
    char* text = prop_dictionary_externalize(device_properties(dev));
    if (text == nullptr) return false;
    printf("=== %s\n%s\n", device_xname(dev), text);
    kern_free(text);
    return true;
}

}  // namespace

int main() {
    ktest_some_thread thread;
    prop_test_init();
    config_init();
    if (config_cfdriver_attach(&pbus_cd) != 0 || config_cfdriver_attach(&pleaf_cd) != 0 ||
        config_cfattach_attach("pbus", &pbus_ca) != 0 || config_cfattach_attach("pleaf", &pleaf_ca) != 0 ||
        config_cfdata_attach(rows, 0) != 0)
        return 1;
    device_t bus = config_attach_pseudo(&rows[0]);
    if (bus == nullptr) return 1;
    int locs[3] = {0x3f8, 4, 8};
    device_t leaf = config_attach_loc(bus, &rows[1], locs, nullptr, nullptr);
    return print(bus) && print(leaf) ? 0 : 1;
}
