// A fake aic7xxx for host tests: a byte register file behind a bus-space
// tag, with what the driver relies on of the real chip and nothing of its
// sequencer.  Tests script the sequencer's side themselves: they post tags
// into the queue-out FIFO, set interrupt status and codes, fill SCB slots
// and scratch bytes, and read back what the driver wrote.
//
// Modelled: pause (HCNTRL PAUSE reads back set while requested, and from
// a sequencer, SCSI or break-address interrupt until HCNTRL is written
// without PAUSE, even once the interrupt is cleared), chip reset
// acknowledge, INTSTAT cleared by CLRINT, the hard-error register behind
// the same address, SSTAT0/SSTAT1 cleared through CLRSINT0/CLRSINT1,
// SCSISIGI/SCSISIGO kept apart, SCB slots in a window at 0xa0-0xdf selected
// by SCBPTR (slot numbers alias modulo the slot count, as small SCB
// memories do), program RAM written through SEQRAM with auto-increment
// from SEQADDR0/1, and a log of every write.  Every other address is plain
// storage.
//
// Also here: a coherent DMA tag that hands out 32-bit bus addresses for
// host memory (split into segments at 4 KiB pages of the buffer) and
// translates them back, and logs every synchronisation.
#pragma once

#include <stdint.h>

#include <array>
#include <functional>
#include <map>
#include <vector>

#include <machine/bus_defs.h>

#include "dev/ic/aic7xxxreg.h"

struct ahc_adapter_state;

namespace ahc_test {

struct reg_write {
    unsigned reg;
    uint8_t value;
    bool operator==(const reg_write&) const = default;
};

class FakeChip {
public:
    explicit FakeChip(unsigned nslots = 16);

    // The tag and handle of an adapter state.
    void attach(struct ahc_adapter_state* ahc);

    uint8_t read(unsigned reg);
    void write(unsigned reg, uint8_t v);

    // Plain storage: scratch, SCSI block, queue registers...
    std::array<uint8_t, 256> regs{};
    // Read-side values of registers that differ from what is written.
    uint8_t intstat = 0;   // INTSTAT (0x91)
    uint8_t error = 0;     // ERROR (0x92 read)
    uint8_t sstat0 = 0;    // 0x0b read
    uint8_t sstat1 = 0;    // 0x0c read
    uint8_t scsisigi = 0;  // 0x03 read
    uint8_t scsisigo = 0;  // 0x03 as last written
    uint16_t seqaddr = 0;  // program counter (0x62/0x63 read)
    uint8_t hcntrl = 0;    // as last written
    bool reset_acked = true;

    // SCB memory.
    unsigned nslots;
    std::vector<std::array<uint8_t, 64>> slots;
    std::array<uint8_t, 64>& slot(unsigned n) { return slots[n % nslots]; }
    unsigned scbptr() const { return regs[SCBPTR]; }

    // Program RAM (bytes in write order at their addresses).
    std::vector<uint8_t> program;

    // Every write, in order, and counts of pause and unpause writes.
    std::vector<reg_write> writes;
    int unpauses = 0;
    // Values written to one register, in order.
    std::vector<uint8_t> written(unsigned reg) const;
    void clear_log() {
        writes.clear();
        unpauses = 0;
    }

    // Hooks: a read hook answers instead of the model when it returns >= 0;
    // a write hook runs after the model.
    std::function<int(unsigned reg)> on_read;
    std::function<void(unsigned reg, uint8_t v)> on_write;

    bool paused() const;

private:
    unsigned ram_addr_ = 0;  // byte address of the next SEQRAM write
    bool int_paused_ = false;  // stopped by an interrupt, not yet let go
    struct bus_space tag_ {};
};

// ---- DMA.
struct dma_sync_rec {
    uint32_t bus;
    uint32_t len;
    int ops;
};

struct FakeDma {
    FakeDma();
    ~FakeDma();
    bus_dma_tag_t tag() { return &tag_; }

    // Host memory behind a bus address, or NULL when none is mapped there
    // for len bytes.
    uint8_t* ptr(uint32_t bus, size_t len = 1);
    template <typename T>
    T* at(uint32_t bus) {
        return reinterpret_cast<T*>(ptr(bus, sizeof(T)));
    }

    std::vector<dma_sync_rec> syncs;
    int loads = 0, unloads = 0;
    int load_fail_at = -1;    // the n-th buffer load fails (0-based)
    int create_fail_at = -1;  // the n-th map creation fails (0-based)
    int alloc_fail_at = -1;   // the n-th memory allocation fails (0-based)
    int creates = 0, allocs = 0;

    struct region {
        uint8_t* host;
        size_t len;
        uint32_t bus;
        bus_dmamap_t map;  // null for allocated memory not loaded yet
    };
    std::vector<region> regions;
    uint32_t next_bus = 0x00100000;
    uint32_t bus_for(uint8_t* host, size_t len, bus_dmamap_t map);
    // Memory from the tag's own allocator, which loads as one segment.
    std::vector<std::pair<uint8_t*, size_t>> allocated;
    bool is_allocated(const uint8_t* p, size_t len) const;

private:
    struct arm32_bus_dma_tag tag_ {};
};

}  // namespace ahc_test
