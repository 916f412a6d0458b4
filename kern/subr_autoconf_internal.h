// The device list itself, for the host tests that put records of their own
// on it (tests/host/host_devices.cpp); everything else goes through the
// iterators of sys/device.h.
#pragma once

struct device;

struct devicelist {
    struct device* tqh_first;
    struct device** tqh_last;
};
extern devicelist alldevs;
