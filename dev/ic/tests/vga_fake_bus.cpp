/*
 * Emulates enough of a VGA adapter for driver code to run in an ordinary process. The constructor
 * fills two bus tags whose cookie is the vga_fake itself, and the small functions here turn each
 * tag call back into that object. A handle is a plain bus address, so handle plus offset is the
 * port or memory address. Port accesses end in io_read and io_write; byte accesses to memory go
 * through mem_byte, which looks at the registers to choose between text and plane 2. Register
 * writes therefore have to come before the memory accesses that depend on them.
 */
#include "dev/ic/tests/vga_fake_bus.h"

#include <string.h>

#include "dev/ic/tests/vga_word_ops.h"

namespace {

vga_fake* fake_of(void* t) { return static_cast<vga_fake*>(t); }

int fake_map(vga_fake* f, bus_addr_t a, bus_space_handle_t* hp) {
    // A failing request leaves both the handle and the count alone, so live_maps returns to zero
    // only if the caller unmaps exactly what succeeded.
    if (f->fail_map.count(a) != 0) return 1;
    *hp = a;
    f->live_maps++;
    return 0;
}

int io_map(void* t, bus_addr_t a, bus_size_t, int, bus_space_handle_t* hp) { return fake_map(fake_of(t), a, hp); }
int mem_map(void* t, bus_addr_t a, bus_size_t, int, bus_space_handle_t* hp) { return fake_map(fake_of(t), a, hp); }
void any_unmap(void* t, bus_space_handle_t, bus_size_t) { fake_of(t)->live_maps--; }
// A subregion is plain address arithmetic and does not count as a map, so it needs no unmap of its
// own.
int any_subregion(void*, bus_space_handle_t h, bus_size_t o, bus_size_t, bus_space_handle_t* nhp) {
    *nhp = h + o;
    return 0;
}
paddr_t io_mmap(void* t, bus_addr_t a, off_t o, int, int f) {
    fake_of(t)->mmaps.push_back({true, a, o, f});
    // The two mmap functions add different bases, so a returned address also tells which tag was
    // asked.
    return static_cast<paddr_t>(0x10000000 + a + o);
}
paddr_t mem_mmap(void* t, bus_addr_t a, off_t o, int, int f) {
    fake_of(t)->mmaps.push_back({false, a, o, f});
    return static_cast<paddr_t>(0x20000000 + a + o);
}

uint8_t io_r1(void* t, bus_space_handle_t h, bus_size_t o) { return fake_of(t)->io_read(static_cast<unsigned>(h + o)); }
void io_w1(void* t, bus_space_handle_t h, bus_size_t o, uint8_t v) { fake_of(t)->io_write(static_cast<unsigned>(h + o), v); }

// Memory addresses are bus addresses from 0xA0000.
uint8_t* mem_byte(vga_fake* f, bus_addr_t a) {
    // Addresses outside the window have no byte behind them: reads then give 0xff and writes
    // vanish.
    if (a < 0xa0000 || a >= 0xc0000) return nullptr;
    // Plane 2 is addressed from 0xA0000 and has 64 KB, so the upper half of the window is empty
    // while it is selected.
    if (f->plane2_selected()) return a - 0xa0000 < f->plane2.size() ? &f->plane2[a - 0xa0000] : nullptr;
    return &f->text[a - 0xa0000];
}
uint8_t mem_r1(void* t, bus_space_handle_t h, bus_size_t o) {
    uint8_t* p = mem_byte(fake_of(t), h + o);
    return p != nullptr ? *p : 0xff;
}
void mem_w1(void* t, bus_space_handle_t h, bus_size_t o, uint8_t v) {
    vga_fake* f = fake_of(t);
    uint8_t* p = mem_byte(f, h + o);
    if (p != nullptr && f->mem_sticks) *p = v;
}
uint16_t mem_r2(void* t, bus_space_handle_t h, bus_size_t o) {
    return static_cast<uint16_t>(mem_r1(t, h, o) | mem_r1(t, h, o + 1) << 8);
}
void mem_w2(void* t, bus_space_handle_t h, bus_size_t o, uint16_t v) {
    mem_w1(t, h, o, static_cast<uint8_t>(v));
    mem_w1(t, h, o + 1, static_cast<uint8_t>(v >> 8));
}

}  // namespace

vga_fake::vga_fake() : text(0x20000, 0), plane2(0x10000, 0) {
    iot = {};
    iot.bs_cookie = this;
    iot.bs_map = io_map;
    iot.bs_unmap = any_unmap;
    iot.bs_subregion = any_subregion;
    iot.bs_mmap = io_mmap;
    iot.bs_r_1 = io_r1;
    iot.bs_w_1 = io_w1;
    memt = {};
    memt.bs_cookie = this;
    memt.bs_map = mem_map;
    memt.bs_unmap = any_unmap;
    memt.bs_subregion = any_subregion;
    memt.bs_mmap = mem_mmap;
    memt.bs_r_1 = mem_r1;
    memt.bs_w_1 = mem_w1;
    vga_set_word_ops<mem_r2, mem_w2>(memt);
    // The firmware's 80x25 text mode.
    ts[0] = 0x03;
    ts[2] = 0x03;
    ts[4] = 0x02;
    gdc[5] = 0x10;
    gdc[6] = 0x0e;
    crtc[0x0a] = 0x0d;
    crtc[0x0b] = 0x0e;
    atc[0x12] = 0x0f;
    // The product wraps at 256, but neighbouring components differ, so a palette copy shifted by
    // one component is noticed.
    for (unsigned i = 0; i < sizeof dac; i++) dac[i] = static_cast<uint8_t>(i * 7);
}

bool vga_fake::plane2_selected() const { return ts[2] == 0x04 && (gdc[6] & 0x0c) == 0x04 && gdc[4] == 2; }

uint16_t vga_fake::cell(int i) const {
    // Colour cells start at 0xB8000 and mono cells at 0xB0000, and i is not range checked: colour
    // cell 1 is at text[0x18002].
    const size_t off = (mono ? 0x10000 : 0x18000) + static_cast<size_t>(i) * 2;
    return static_cast<uint16_t>(text[off] | text[off + 1] << 8);
}

void vga_fake::set_cell(int i, uint16_t v) {
    const size_t off = (mono ? 0x10000 : 0x18000) + static_cast<size_t>(i) * 2;
    text[off] = static_cast<uint8_t>(v);
    text[off + 1] = static_cast<uint8_t>(v >> 8);
}

std::vector<vga_fake::access> vga_fake::writes_since(size_t from) const {
    std::vector<access> out;
    for (size_t i = from; i < log.size(); i++)
        if (log[i].write) out.push_back(log[i]);
    return out;
}

uint8_t vga_fake::io_read(unsigned port) {
    uint8_t v = 0xff;
    const unsigned cb = crtc_base();
    if (port == 0x3c1) {
        v = atc[atc_index & 0x1f];
    } else if (port == 0x3c5) {
        v = ts[ts[7] & 7];
    } else if (port == 0x3c6) {
        v = dac_mask;
    } else if (port == 0x3c9) {
        v = dac[dac_read % sizeof dac];
        dac_read++;
    } else if (port == 0x3cc) {
        v = misc;
    } else if (port == 0x3cf) {
        v = gdc[gdc[15] & 0xf];
    } else if (port == cb + 5) {
        v = crtc[crtc[31] & 0x1f];
    } else if (port == cb + 0xa) {
        // Reading the status port resets the flip-flop, so the next write to 0x3C0 is an index.
        atc_flip = false;
        v = 0;
    }
    if (logging) log.push_back({false, port, v});
    return v;
}

// Index registers live in spare slots: ts[7], gdc[15], crtc[31].
void vga_fake::io_write(unsigned port, uint8_t v) {
    if (logging) log.push_back({true, port, v});
    const unsigned cb = crtc_base();
    if (port == 0x3c0) {
        if (!atc_flip)
            atc_index = v;
        else if (atc_sticks)
            atc[atc_index & 0x1f] = v;
        // The flip-flop advances even when the data is discarded.
        atc_flip = !atc_flip;
    } else if (port == 0x3c2) {
        // This does not move the CRTC ports; they follow mono, so a test has to set both.
        misc = v;
    } else if (port == 0x3c4) {
        ts[7] = v & 7;
    } else if (port == 0x3c5) {
        // Slot 7 holds the index itself, so data aimed at it is dropped.
        if ((ts[7] & 7) != 7) ts[ts[7] & 7] = v;
    } else if (port == 0x3c6) {
        dac_mask = v;
    } else if (port == 0x3c7) {
        // Colour 5 starts at component 15, and each data access then moves on by one.
        dac_read = v * 3u;
    } else if (port == 0x3c8) {
        dac_write = v * 3u;
    } else if (port == 0x3c9) {
        dac[dac_write % sizeof dac] = v;
        dac_write++;
    } else if (port == 0x3ce) {
        gdc[15] = v & 0xf;
    } else if (port == 0x3cf) {
        if ((gdc[15] & 0xf) != 15) gdc[gdc[15] & 0xf] = v;
    } else if (port == cb + 4) {
        crtc[31] = v & 0x1f;
    } else if (port == cb + 5) {
        if ((crtc[31] & 0x1f) != 31) crtc[crtc[31] & 0x1f] = v;
    }
}
