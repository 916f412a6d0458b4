// host::devices: test records linked on the kernel's own device list, so
// the power-management tests walk them with the real iterators.

#include "tests/host/host_devices.h"

#include "kern/subr_autoconf_internal.h"
#include "sys/device.h"
#include "sys/conf.h"
#include "sys/ilist.h"
#include "sys/systm.h"

namespace host {

device_set devices;

device_set& device_set::operator=(std::initializer_list<struct device*> devs) {
    clear();
    itailq<&device::dv_list> list(alldevs);
    for (struct device* d : devs) {
        int depth = 0;
        for (const struct device* p = d->dv_parent; p != nullptr; p = p->dv_parent) depth++;
        d->dv_depth = depth;
        d->dv_add_gen = 0;
        d->dv_del_gen = 0;
        list.insert_tail(d);
        linked_.push_back(d);
    }
    return *this;
}

void device_set::clear() {
    itailq<&device::dv_list> list(alldevs);
    for (struct device* d : linked_) list.remove(d);
    linked_.clear();
}

}  // namespace host

// No root is chosen in the host tests (the kernel images link the root
// selection of kern/kern_rootconf.cpp); weak, for the tests that link it.
__attribute__((weak)) device_t root_device;
extern "C" {
__attribute__((weak)) uint64_t rootdev = NODEV;
}
