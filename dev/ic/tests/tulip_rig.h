// A Tulip on the host: a CSR file with just enough of the chip behind it
// (reset, process start/stop bits, the transmit and receive rings walked
// through DMA, setup frames kept), over a DMA tag that models a
// write-back cache strictly.  Every loaded buffer has a device copy of its
// own: a PRE-write sync copies the CPU's bytes to it, a POST-read sync
// copies the device's bytes back, and nothing else moves data, so a
// missing sync shows as stale bytes on one side or the other; a receive
// into a buffer with no PRE-read sync since its last POST-read is a fault.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "dev/ic/tulipreg.h"
#include "dev/ic/tulipvar.h"

namespace tlp_test {

struct dma_region {
    uint8_t* host;
    size_t len;
    uint32_t bus;
    std::vector<uint8_t> dev;  // what the device sees
    bus_dmamap_t map;
    // Open for the device to write: a PRE-read sync since the last
    // POST-read.  A write-back cache may hold lines of a buffer that is
    // not, which would later hide or overwrite what the device wrote.
    bool device_may_write = false;
};

struct fake_dma {
    std::vector<dma_region> regions;
    uint32_t next_bus = 0x00100000;
    int creates = 0;
    int create_fail_at = -1;  // the n-th map creation fails (0-based)
    int rx_load_fail_at = -1; // the n-th plain load (not the control area's) fails ...
    int rx_load_fails = 1;    // ... and so do this many after it in a row
    int rx_loads = 0;
    // The coherent control area, which starts as the driver zeroed it.
    size_t control_len = sizeof(struct tlp_control_area);
    // Synchronisations asked for, as (bus address of the range, length, ops).
    struct sync_rec {
        uint32_t bus;
        size_t len;
        int ops;
    };
    std::vector<sync_rec> syncs;

    dma_region* find(uint32_t bus, size_t len);
    uint8_t* dev_ptr(uint32_t bus, size_t len);
};

struct fake_tulip {
    uint32_t csr[32] = {};
    uint32_t status = 0;
    int regshift = 3;
    bool chain = false;
    uint32_t cdbase = 0;  // bus address of the control area
    int txcur = 0, rxcur = 0;
    bool tx_hold = false;        // leave transmit polls unanswered
    bool never_stops = false;    // the processes ignore stop requests
    uint32_t tx_done_status = 0; // OR'd into the next completed last descriptor
    std::vector<std::pair<int, uint32_t>> writes;  // (register offset, value)
    std::vector<std::vector<uint8_t>> sent;
    std::vector<std::vector<uint32_t>> setups;      // the 48 words of each setup frame
    std::vector<uint32_t> setup_ctl;                // their control words
    std::string faults;                             // what the chip found wrong
    std::vector<uint8_t> frame;                     // being gathered
    fake_dma* dma = nullptr;

    int txindex(uint32_t bus) const { return (int)((bus - cdbase) / 16); }
    int rxindex(uint32_t bus) const { return (int)((bus - cdbase - 0x4000) / 16); }
    uint32_t* txdesc(int i);
    uint32_t* rxdesc(int i);
    void poll_tx();
    // The chip takes a frame off the wire: false when it had no buffer
    // (ring overrun).  flen_override replaces the reported length.
    bool receive(const std::vector<uint8_t>& f, uint32_t extra = 0, int flen_override = -1);
    // Register writes to CSR n since the last clear.
    std::vector<uint32_t> writes_to(int n) const;
};

struct bus_space* space_tag(fake_tulip* chip);
struct arm32_bus_dma_tag dma_tag(fake_dma* dma);

}  // namespace tlp_test
