// A VGA register file and video memory behind two bus-space tags (PCI I/O
// and memory), for host tests of the text driver: every port access is
// logged, maps can be made to fail, and plane 2 (the character generator)
// is reached only while the sequencer and graphics controller select it.
#pragma once

#include <stdint.h>

#include <set>
#include <vector>

#include "sys/bus.h"

struct vga_fake {
    struct access {
        bool write;
        unsigned port;
        uint8_t value;
        bool operator==(const access& o) const { return write == o.write && port == o.port && value == o.value; }
    };

    vga_fake();
    vga_fake(const vga_fake&) = delete;
    vga_fake& operator=(const vga_fake&) = delete;

    struct bus_space iot;
    struct bus_space memt;

    // Registers.
    bool mono = false;
    uint8_t misc = 0x67;
    uint8_t ts[8] = {};
    uint8_t gdc[16] = {};
    uint8_t crtc[32] = {};
    uint8_t atc[32] = {};
    uint8_t atc_index = 0;
    bool atc_flip = false;  // false: the next 0x3C0 write is an index
    uint8_t dac_mask = 0;
    unsigned dac_read = 0, dac_write = 0;  // component positions (index * 3 + k)
    uint8_t dac[256 * 3] = {};
    // Faults: attribute register writes that do not stick (not a VGA),
    // memory that does not keep what is written.
    bool atc_sticks = true;
    bool mem_sticks = true;

    // Memory: the text planes as bytes from 0xA0000, plane 2 apart.
    std::vector<uint8_t> text;    // 128 KB
    std::vector<uint8_t> plane2;  // 64 KB
    bool plane2_selected() const;

    std::vector<access> log;
    bool logging = true;
    // Map requests that fail: the bus address of the request.
    std::set<bus_addr_t> fail_map;
    int live_maps = 0;  // maps minus unmaps
    struct mmap_call {
        bool io;
        bus_addr_t addr;
        off_t off;
        int flags;
    };
    std::vector<mmap_call> mmaps;

    // Text cells of the colour (or mono) text window, counted from its start.
    uint16_t cell(int i) const;
    void set_cell(int i, uint16_t v);
    unsigned crtc_base() const { return mono ? 0x3b0 : 0x3d0; }
    // The writes of the log after position from, one {port, value} each.
    std::vector<access> writes_since(size_t from) const;

    uint8_t io_read(unsigned port);
    void io_write(unsigned port, uint8_t v);
};
