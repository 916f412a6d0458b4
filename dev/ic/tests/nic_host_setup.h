// What a network driver's host tests start from: the socket tests' start,
// then the interface layer's filter hooks, packet capture and the entropy
// pool the driver's source joins; and the frames they send and take back.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "net/bpf.h"
#include "net/if.h"
#include "net/tests/net_host_setup.h"
#include "sys/cons.h"
#include "sys/device.h"
#include "sys/mbuf.h"
#include "sys/rnd.h"
#include "tests/host/host_kernel.h"

inline void nic_host_setup() {
    net_host_setup();
    if (if_pfil == nullptr) ifinit1();
    if (bpf_ops == nullptr) bpf_setops();
    if (!rnd_ready) rnd_init();
}

// The driver's messages captured from here on, none before; returns the
// console to put back.
inline struct consdev* capture_console() {
    struct consdev* was = cn_tab;
    cn_tab = &host::capture_cons;
    (void)host::console_take();
    return was;
}

// A device record as autoconfiguration makes one before the attach:
// named, active, a zeroed state of `state_size` bytes as its private
// data.  Both come from calloc, for the fixture to free.
inline device_t new_device(const char* name, size_t state_size) {
    device_t d = static_cast<device_t>(calloc(1, sizeof(struct device)));
    strcpy(d->dv_xname, name);
    d->dv_flags = DEVF_ACTIVE;
    d->dv_private = calloc(1, state_size);
    return d;
}

// A packet as the stack was handed it, however the driver chained it.
inline std::vector<uint8_t> packet_bytes(struct mbuf* m) {
    std::vector<uint8_t> b(static_cast<size_t>(m->m_pkthdr.pktlen));
    m_copydata(m, 0, m->m_pkthdr.pktlen, b.data());
    return b;
}

// Bytes that step by `step` from `seed`, so a byte lost, doubled or moved
// shows; `dst`, when given, fills the first six.
inline std::vector<uint8_t> pattern_frame(size_t len, uint8_t seed, unsigned step, const uint8_t* dst = nullptr) {
    std::vector<uint8_t> f(len);
    for (size_t i = 0; i < len; i++) f[i] = static_cast<uint8_t>(seed + i * step);
    if (dst != nullptr) memcpy(f.data(), dst, 6);
    return f;
}
