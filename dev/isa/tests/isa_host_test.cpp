// The ISA bus and the i8237 pair on the host: the DMA calls over a port
// space that records every byte written and a DMA tag that records its
// calls; the bus's search, print and resource checks over fixture drivers.

#include <cstdlib>
#include <deque>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "dev/isa/isadmavar.h"
#include "dev/isa/isavar.h"
#include "kern/tests/time_test_support.h"
#include "lib/libprop/tests/prop_test_support.h"
#include "sys/device.h"
#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/systm.h"
#include "tests/host/host_autoconf.h"
#include "tests/host/host_isa.h"
#include "tests/host/host_kernel.h"

namespace {

using time_test::log_capture;

// ---- A port space: handles are port numbers.

struct PortSpace {
    std::vector<std::pair<unsigned, unsigned>> writes;  // (port, byte)
    // Each read takes one byte off the front, so a 16-bit counter read through one port is queued
    // as its low byte and then its high byte.
    std::map<unsigned, std::deque<uint8_t>> reads;       // what each port gives next; 0 when empty
    std::vector<std::pair<unsigned, unsigned>> mapped;   // (port, size) still mapped
} ports;

int ps_map(void*, bus_addr_t a, bus_size_t s, int, bus_space_handle_t* hp) {
    ports.mapped.push_back({(unsigned)a, (unsigned)s});
    *hp = a;
    return 0;
}
// Address and size must both equal those of an earlier map, and one entry is removed for each
// call. A wrong size, a second unmap or a forgotten one therefore shows up as a failure or as a
// leftover in mapped.
void ps_unmap(void*, bus_space_handle_t h, bus_size_t s) {
    for (auto it = ports.mapped.begin(); it != ports.mapped.end(); ++it)
        if (it->first == h && it->second == s) {
            ports.mapped.erase(it);
            return;
        }
    ADD_FAILURE() << "unmap of a range never mapped: " << h << "+" << s;
}
uint8_t ps_r_1(void*, bus_space_handle_t h, bus_size_t o) {
    // Indexing creates an empty queue for a port no test has filled, and such a port reads 0. For
    // the status ports that means no channel has reached terminal count.
    auto& q = ports.reads[(unsigned)(h + o)];
    if (q.empty()) return 0;
    uint8_t v = q.front();
    q.pop_front();
    return v;
}
void ps_w_1(void*, bus_space_handle_t h, bus_size_t o, uint8_t v) { ports.writes.push_back({(unsigned)(h + o), v}); }

// GCC 12 warns on members a designated initializer leaves out; they start zeroed.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
struct bus_space port_tag = {
    .bs_cookie = nullptr, .bs_map = ps_map, .bs_unmap = ps_unmap, .bs_r_1 = ps_r_1, .bs_w_1 = ps_w_1,
};
#pragma GCC diagnostic pop

// ---- A DMA tag that records.

struct DmaLog {
    std::vector<std::string> calls;
    bus_addr_t next_busaddr = 0;  // where the next load lands on the bus
    // Copied into the map by fd_load. Tests use it to present a coherent or bouncing map to the
    // sync decisions.
    int map_flags = 0;            // map_flags of the next loads
    int load_error = 0;
    bus_size_t last_create_size = 0, last_create_boundary = 0, last_create_maxsegsz = 0;
    int last_create_nsegs = 0;
    int last_load_flags = 0;
} dma;

int fd_create(bus_dma_tag_t, bus_size_t size, int nsegs, bus_size_t maxsegsz, bus_size_t boundary, int,
              bus_dmamap_t* mapp) {
    dma.last_create_size = size;
    dma.last_create_nsegs = nsegs;
    dma.last_create_maxsegsz = maxsegsz;
    dma.last_create_boundary = boundary;
    // The header and its single segment share one zeroed allocation, so fd_destroy can release
    // both with one free.
    auto* m = static_cast<bus_dmamap_t>(calloc(1, sizeof(struct arm32_bus_dmamap) + sizeof(bus_dma_segment_t)));
    m->map_segs = reinterpret_cast<bus_dma_segment_t*>(m + 1);
    m->map_segcnt = 1;
    m->map_size = size;
    *mapp = m;
    return 0;
}
void fd_destroy(bus_dma_tag_t, bus_dmamap_t m) { free(m); }
int fd_load(bus_dma_tag_t, bus_dmamap_t m, void*, bus_size_t len, struct proc*, int flags) {
    // Noted before the error check, so the flags are known for a failed load too. A failed load
    // leaves the map untouched and adds nothing to calls.
    dma.last_load_flags = flags;
    if (dma.load_error != 0) return dma.load_error;
    // The buffer pointer is ignored and the test picks the bus address, which lets it check the
    // exact address bytes written to the controller.
    m->dm_segs[0].ds_addr = dma.next_busaddr;
    m->dm_segs[0].ds_len = len;
    m->dm_nsegs = 1;
    m->dm_mapsize = len;
    m->map_flags = dma.map_flags;
    dma.calls.push_back("load");
    return 0;
}
void fd_unload(bus_dma_tag_t, bus_dmamap_t m) {
    m->dm_nsegs = 0;
    m->dm_mapsize = 0;
    dma.calls.push_back("unload");
}
// Serves as both the pre and the post hook, so the operation number in the log is what tells them
// apart: 1 is before a read, 2 after a read and 4 before a write. The rest is offset+length in
// decimal.
void fd_sync(bus_dma_tag_t, bus_dmamap_t, bus_addr_t off, bus_size_t len, int ops) {
    dma.calls.push_back("sync " + std::to_string(ops) + " " + std::to_string(off) + "+" + std::to_string(len));
}
int fd_mem_alloc(bus_dma_tag_t, bus_size_t size, bus_size_t align, bus_size_t boundary, bus_dma_segment_t* segs,
                 int, int* rsegs, int flags) {
    dma.calls.push_back("alloc " + std::to_string(size) + " " + std::to_string(align) + " " +
                        std::to_string(boundary) + " " + std::to_string(flags));
    // A fixed, page-aligned address, which the free log later repeats in decimal as 1191936.
    segs[0].ds_addr = 0x123000;
    segs[0].ds_len = size;
    *rsegs = 1;
    return 0;
}
void fd_mem_free(bus_dma_tag_t, bus_dma_segment_t* segs, int) {
    dma.calls.push_back("free " + std::to_string(segs[0].ds_addr) + "+" + std::to_string(segs[0].ds_len));
}
// Backing store for mapped DMA memory. Growing the outer vector moves the inner ones but not their
// heap buffers, so pointers handed out earlier stay valid. Unmapping only logs, and the buffers
// stay until the program ends.
std::vector<std::vector<char>> kvas;
int fd_mem_map(bus_dma_tag_t, bus_dma_segment_t*, int, size_t size, void** kvap, int) {
    kvas.emplace_back(size);
    *kvap = kvas.back().data();
    dma.calls.push_back("map");
    return 0;
}
void fd_mem_unmap(bus_dma_tag_t, void*, size_t) { dma.calls.push_back("unmap"); }

// GCC 12 warns on members a designated initializer leaves out; they start zeroed.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
struct arm32_bus_dma_tag dma_tag = {
    .dmamap_create = fd_create, .dmamap_destroy = fd_destroy, .dmamap_load = fd_load,
    .dmamap_unload = fd_unload, .dmamap_sync_pre = fd_sync, .dmamap_sync_post = fd_sync,
    .dmamem_alloc = fd_mem_alloc, .dmamem_free = fd_mem_free, .dmamem_map = fd_mem_map,
    .dmamem_unmap = fd_mem_unmap,
};
#pragma GCC diagnostic pop

using Writes = std::vector<std::pair<unsigned, unsigned>>;

// Runs the DMA calls on a private controller state over the recording port space and DMA tag.
// Tests queue bytes in ports.reads, call a function and compare ports.writes and dma.calls in
// order.
class IsaDma : public ::testing::Test {
protected:
    void SetUp() override {
        host::reset_machine_state();
        ids = {};
        ports = {};
        dma = {};
        _isa_dmainit(&ids, &port_tag, &dma_tag, nullptr);
        // Initialisation itself programs the cascade channel. Dropping those bytes leaves each
        // test with only its own writes.
        ports.writes.clear();
    }
    void TearDown() override {
        // Channels whose map was never created hold null and are skipped; the others would leak
        // their fixture map.
        for (int c = 0; c < 8; c++)
            if (ids.isd_dmamaps[c] != nullptr) _isa_dmamap_destroy(&ids, c);
    }
    // What the kernel printed since the last take.
    std::string take() {
        std::string s = cap.text();
        cap.clear();
        return s;
    }
    log_capture cap;
    // Reserves a channel and gives it a map.
    void ready(int chan, bus_size_t size) {
        // A failed ASSERT leaves only this helper and not the calling test, which then goes on
        // with a channel that is not ready.
        ASSERT_EQ(_isa_drq_alloc(&ids, chan), 0);
        ASSERT_EQ(_isa_dmamap_create(&ids, chan, size, 0), 0);
    }
    struct isadma_state ids;
    // Much shorter than the transfers started on it, up to 128 KiB. That works because fd_load
    // never touches the memory; only the pointer and the length reach the checks.
    char buf[16] = {};
};

TEST_F(IsaDma, InitialisationMapsTheWindowsAndCascadesChannelFour) {
    struct isadma_state s{};
    ports = {};
    _isa_dmainit(&s, &port_tag, &dma_tag, nullptr);
    // These are the first controller at 0x00, the second at 0xc0, whose registers lie two ports
    // apart and so need 32, and the page registers at 0x80.
    EXPECT_EQ(ports.mapped, (Writes{{0x00, 16}, {0xc0, 32}, {0x80, 15}}));
    // Cascade mode on channel 4, then its unmask; nothing else.
    EXPECT_EQ(ports.writes, (Writes{{0xd6, 0xc0}, {0xd4, 0x00}}));
    // Bit 4 is the cascade channel, reserved from the start so that no driver can get it. The mask
    // below is its complement, 0xef: every channel but 4 is masked.
    EXPECT_EQ(s.isd_drqmap, 0x10u);
    EXPECT_EQ(s.isd_masked, 0xefu);
    // The 16-bit counter allows 65536 units. Channels 0 to 3 move bytes and reach 64 KiB, while
    // channels 5 to 7 move words and reach 128 KiB.
    EXPECT_EQ(s.isd_maxsize[3], 0x10000u);
    EXPECT_EQ(s.isd_maxsize[5], 0x20000u);
    // A second bus with other tags cannot share the controllers.
    struct bus_space other = port_tag;
    // The copy has the same contents as port_tag, so the panic shows that tags are compared by
    // address.
    HOST_EXPECT_PANIC(_isa_dmainit(&s, &other, &dma_tag, nullptr), "_isa_dmainit: inconsistent ISA tags");
    _isa_dmadestroy(&s);
    EXPECT_TRUE(ports.mapped.empty());
    EXPECT_EQ(s.isd_drqmap, 0u);
}

// Every register byte of a start, in order: mask and flip-flop clear, the
// mode, the page, the address and count low byte first, the unmask.
TEST_F(IsaDma, StartProgramsTheControllerExactly) {
    struct Case {
        int chan;
        bus_size_t nbytes;
        int flags;
        bus_addr_t busaddr;
        Writes want;
    };
    // The mode byte adds the channel modulo 4 to its flags: 0x49 on channel 5 is single mode 0x40,
    // memory to device 0x08 and channel 1. Word channels halve the address but not the page:
    // 0x3e1234 gives page 0x3e and 0x1f091a, written as 0x1a and 0x09. The count is units minus
    // one, so 0x101 bytes on channel 3 go out as 0x00, 0x01.
    const Case kCases[] = {
        // A full 64 KiB on channel 1 counts 0xffff; device to memory.
        {1, 0x10000, ISADMA_MODE_READ, 0x5a0000,
         {{0x0a, 0x05}, {0x0c, 0}, {0x0b, 0x45}, {0x83, 0x5a}, {0x02, 0x00}, {0x02, 0x00}, {0x03, 0xff},
          {0x03, 0xff}, {0x0a, 0x01}}},
        // 128 KiB on channel 5: the address in words, count 0xffff.
        {5, 0x20000, 0, 0x3e1234,
         {{0xd4, 0x05}, {0xd8, 0}, {0xd6, 0x49}, {0x8b, 0x3e}, {0xc4, 0x1a}, {0xc4, 0x09}, {0xc6, 0xff},
          {0xc6, 0xff}, {0xd4, 0x01}}},
        // Demand, auto-initialising, memory to device on channel 3.
        {3, 0x101, ISADMA_MODE_DEMAND | ISADMA_MODE_LOOP, 0x012345,
         {{0x0a, 0x07}, {0x0c, 0}, {0x0b, 0x1b}, {0x82, 0x01}, {0x06, 0x45}, {0x06, 0x23}, {0x07, 0x00},
          {0x07, 0x01}, {0x0a, 0x03}}},
        // Channel 7, 2 bytes: count 0.
        {7, 2, ISADMA_MODE_READ | ISADMA_MODE_DEMAND, 0x000002,
         {{0xd4, 0x07}, {0xd8, 0}, {0xd6, 0x07}, {0x8a, 0x00}, {0xcc, 0x01}, {0xcc, 0x00}, {0xce, 0x00},
          {0xce, 0x00}, {0xd4, 0x03}}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.chan);
        ready(c.chan, c.nbytes);
        dma.next_busaddr = c.busaddr;
        // Removes what the earlier cases wrote, since the comparison below is against the whole
        // log.
        ports.writes.clear();
        ASSERT_EQ(_isa_dmastart(&ids, c.chan, buf, c.nbytes, nullptr, c.flags, 0), 0);
        EXPECT_EQ(ports.writes, c.want);
        EXPECT_EQ(dma.last_load_flags, (c.flags & ISADMA_MODE_READ) ? BUS_DMA_READ : BUS_DMA_WRITE);
        EXPECT_EQ((ids.isd_masked >> c.chan) & 1, 0u);
        // The direction is remembered for each channel because _isa_dmadone gets no flags and has
        // to know which sync to issue.
        EXPECT_EQ((ids.isd_dmareads >> c.chan) & 1, (c.flags & ISADMA_MODE_READ) ? 1u : 0u);
    }
}

// The controller takes one start address, and its page register does not advance during a
// transfer. A map must therefore be a single segment that does not cross 64 KiB on a byte channel
// or 128 KiB on a word channel.
TEST_F(IsaDma, MapsKeepOneSegmentInsideTheChannelsBoundary) {
    ASSERT_EQ(_isa_dmamap_create(&ids, 2, 0x8000, 0), 0);
    EXPECT_EQ(dma.last_create_nsegs, 1);
    EXPECT_EQ(dma.last_create_maxsegsz, 0x8000u);
    EXPECT_EQ(dma.last_create_boundary, 0x10000u);
    ASSERT_EQ(_isa_dmamap_create(&ids, 6, 0x20000, 0), 0);
    EXPECT_EQ(dma.last_create_boundary, 0x20000u);
    // One byte over the 64 KiB that channel 1 can count. The same size would fit on channel 6.
    EXPECT_EQ(_isa_dmamap_create(&ids, 1, 0x10001, 0), EINVAL);
    EXPECT_EQ(_isa_dmamap_create(&ids, 8, 16, 0), EINVAL);
    EXPECT_NE(take().find("bogus drq 8"), std::string::npos);
}

TEST_F(IsaDma, StartRefusesWhatTheControllerCannotDo) {
    ready(6, 0x1000);
    // Channel 6 counts words, so an odd length such as 0x101 cannot be expressed. The next case
    // keeps the length even and makes the address odd.
    HOST_EXPECT_PANIC(_isa_dmastart(&ids, 6, buf, 0x101, nullptr, 0, 0), "_isa_dmastart");
    const std::string msg = take();
    EXPECT_NE(msg.find("drq 6, nbytes 0x101, addr "), std::string::npos) << msg;
    HOST_EXPECT_PANIC(_isa_dmastart(&ids, 6, buf + 1, 0x100, nullptr, 0, 0), "_isa_dmastart");
    EXPECT_NE(take().find("drq 6, nbytes 0x100, addr "), std::string::npos);
    // Channel 2 has not been reserved yet. The steps after this one reserve it, then exceed its
    // limit, then start it without a map, so that each check is reached in turn.
    HOST_EXPECT_PANIC(_isa_dmastart(&ids, 2, buf, 0x10, nullptr, 0, 0), "_isa_dmastart");
    EXPECT_NE(take().find("dma start on free channel 2"), std::string::npos);
    ASSERT_EQ(_isa_drq_alloc(&ids, 2), 0);
    HOST_EXPECT_PANIC(_isa_dmastart(&ids, 2, buf, 0x10001, nullptr, 0, 0), "_isa_dmastart");
    EXPECT_NE(take().find("drq 2, nbytes 0x10001\n"), std::string::npos);
    HOST_EXPECT_PANIC(_isa_dmastart(&ids, 2, buf, 0x10, nullptr, 0, 0), "_isa_dmastart: no DMA map for chan 2");
    // A failed load programs nothing.
    ASSERT_EQ(_isa_dmamap_create(&ids, 2, 0x100, 0), 0);
    // The load comes before any register write. If it fails, the controller is left as it was and
    // the caller gets the error back.
    dma.load_error = ENOMEM;
    ports.writes.clear();
    EXPECT_EQ(_isa_dmastart(&ids, 2, buf, 0x10, nullptr, 0, 0), ENOMEM);
    EXPECT_TRUE(ports.writes.empty());
}

// The counter reads the programmed length both before the first byte and
// after an auto-initialise reload; only the latter (or a one-shot past
// terminal count) is a finished transfer.
TEST_F(IsaDma, CountAfterStartIsTheWholeTransferUntilTerminalCount) {
    ready(1, 0x1000);
    // 0x200 bytes are programmed as 0x1ff. The bytes left are the counter plus one, so a reading
    // of 0x00ff means 0x100 are still to go.
    ASSERT_EQ(_isa_dmastart(&ids, 1, buf, 0x200, nullptr, ISADMA_MODE_READ, 0), 0);
    // Nothing moved: the counter still holds 0x1ff.
    ports.reads[0x03] = {0xff, 0x01};
    EXPECT_EQ(_isa_dmacount(&ids, 1), 0x200u);
    // Half moved.
    ports.reads[0x03] = {0xff, 0x00};
    EXPECT_EQ(_isa_dmacount(&ids, 1), 0x100u);
    // Past terminal count the one-shot counter wraps to 0xffff.
    ports.reads[0x03] = {0xff, 0xff};
    // Bit 1 of the first controller's status is the terminal count of channel 1. In the two
    // readings above the status port was empty and read 0, which is why a full counter still meant
    // nothing had moved.
    ports.reads[0x08] = {0x02};
    EXPECT_EQ(_isa_dmacount(&ids, 1), 0u);
    EXPECT_EQ(_isa_dmafinished(&ids, 1), 1);

    // A reloaded auto-initialise counter reads its full length.
    ready(5, 0x2000);
    ASSERT_EQ(_isa_dmastart(&ids, 5, buf, 0x2000, nullptr, ISADMA_MODE_LOOP, 0), 0);
    // 0x2000 bytes are 0x1000 words, so 0x0fff is the full length. No terminal count is queued at
    // 0xd0, yet the answer is 0: on a looping channel the full reading is enough.
    ports.reads[0xc6] = {0xff, 0x0f};
    EXPECT_EQ(_isa_dmacount(&ids, 5), 0u);
    // 0x07ff is 0x800 words left, which is 0x1000 bytes.
    ports.reads[0xc6] = {0xff, 0x07};
    EXPECT_EQ(_isa_dmacount(&ids, 5), 0x1000u);
    // The count leaves the channel running: unmasked again.
    EXPECT_EQ((ids.isd_masked >> 5) & 1, 0u);
    // Port 0xd4 is the second controller's single mask register, and the value 1 without the mask
    // bit 4 opens its channel 1, which is channel 5.
    EXPECT_EQ(ports.writes.back(), (std::pair<unsigned, unsigned>{0xd4, 0x01}));
}

TEST_F(IsaDma, TerminalCountsAccumulateAcrossStatusReads) {
    ports.reads[0x08] = {0x05};  // channels 0 and 2
    // This read uses up the only queued status byte, so the answer for channel 2 below can come
    // only from isd_dmafinished.
    EXPECT_EQ(_isa_dmafinished(&ids, 0), 1);
    // The hardware cleared them on the read; the state keeps them.
    EXPECT_EQ(_isa_dmafinished(&ids, 2), 1);
    EXPECT_EQ(_isa_dmafinished(&ids, 1), 0);
    // The second controller numbers its channels from 0, so its bit 3 stands for channel 7 and is
    // kept as bit 7.
    ports.reads[0xd0] = {0x08};  // channel 7
    EXPECT_EQ(_isa_dmafinished(&ids, 7), 1);
    // Bits 0, 2 and 7, gathered from two reads of two different ports.
    EXPECT_EQ(ids.isd_dmafinished, 0x85u);
}

TEST_F(IsaDma, DoneSyncsForTheDirectionAndLeavesTheChannelMasked) {
    ready(3, 0x100);
    dma.next_busaddr = 0x4000;
    ASSERT_EQ(_isa_dmastart(&ids, 3, buf, 0x40, nullptr, ISADMA_MODE_READ, 0), 0);
    // Bit 3 marks channel 3 as finished, so _isa_dmadone has nothing to warn about.
    ports.reads[0x08] = {0x08};
    _isa_dmadone(&ids, 3);
    // The syncs cover the 0x40 bytes of the transfer and not the 0x100 of the map. The one after
    // the read has to come before the unload, which clears the map's length.
    EXPECT_EQ(dma.calls, (std::vector<std::string>{"load", "sync 1 0+64", "sync 2 0+64", "unload"}));
    EXPECT_EQ(take(), "");
    EXPECT_EQ((ids.isd_masked >> 3) & 1, 1u);
    EXPECT_EQ(ids.isd_dmareads, 0u);

    // Done before terminal count only warns; a coherent map that did not
    // bounce is not synced.
    dma.calls.clear();
    dma.map_flags = _BUS_DMAMAP_COHERENT;
    // The map was only unloaded, not destroyed, so the channel can be started again without a new
    // one. Flags of 0 mean memory to device in single mode.
    ASSERT_EQ(_isa_dmastart(&ids, 3, buf, 0x40, nullptr, 0, 0), 0);
    // No status byte is queued this time. The warning also shows that the terminal count of the
    // first transfer no longer stands for this one.
    _isa_dmadone(&ids, 3);
    EXPECT_EQ(take(), "isa: _isa_dmadone: channel 3 not finished\n");
    EXPECT_EQ(dma.calls, (std::vector<std::string>{"load", "unload"}));
    // ... but a bouncing one is.
    dma.calls.clear();
    dma.map_flags = _BUS_DMAMAP_COHERENT | _BUS_DMAMAP_IS_BOUNCING;
    ASSERT_EQ(_isa_dmastart(&ids, 3, buf, 0x40, nullptr, 0, 0), 0);
    // An abort unloads without a second sync and without a warning. The one sync logged here was
    // issued by the start.
    _isa_dmaabort(&ids, 3);
    EXPECT_EQ(dma.calls, (std::vector<std::string>{"load", "sync 4 0+64", "unload"}));
}

TEST_F(IsaDma, NestedFreezesMaskAllUntilTheLastThaw) {
    ready(1, 0x100);
    ready(6, 0x100);
    ASSERT_EQ(_isa_dmastart(&ids, 1, buf, 0x10, nullptr, 0, 0), 0);
    ASSERT_EQ(_isa_dmastart(&ids, 6, buf, 0x10, nullptr, 0, 0), 0);
    // Leaves channel 6 reserved but masked, so the final thaw must not open it just because it was
    // once started.
    _isa_dmaabort(&ids, 6);
    ports.writes.clear();
    _isa_dmafreeze(&ids);
    // The all-channel mask registers at 0x0f and 0xde take four bits each, and 0x0f masks all four
    // channels of a controller, the cascade included.
    EXPECT_EQ(ports.writes, (Writes{{0x0f, 0x0f}, {0xde, 0x0f}}));
    _isa_dmafreeze(&ids);
    _isa_dmathaw(&ids);
    // Still the two writes of the first freeze: the inner freeze and its thaw only move the
    // nesting count.
    EXPECT_EQ(ports.writes.size(), 2u);
    // Frozen, a start still masks but does not unmask.
    ready(2, 0x100);
    ports.writes.clear();
    ASSERT_EQ(_isa_dmastart(&ids, 2, buf, 0x10, nullptr, 0, 0), 0);
    // Port 0x0a is the single mask register, and the unmask there is normally the last write of a
    // start. The start still updates the saved mask, from which the thaw later opens channel 2.
    EXPECT_NE(ports.writes.back().first, 0x0au);
    ports.writes.clear();
    _isa_dmathaw(&ids);
    // Running: 1, 2 and the cascade 4; everything else masked.
    EXPECT_EQ(ports.writes, (Writes{{0x0f, 0x09}, {0xde, 0x0e}}));
    // One thaw more than there were freezes is a caller's error and panics.
    HOST_EXPECT_PANIC(_isa_dmathaw(&ids), "_isa_dmathaw: underflow");
}

TEST_F(IsaDma, ChannelReservation) {
    // Channel 4 was reserved during initialisation, so this fails like any other channel that is
    // already taken.
    EXPECT_EQ(_isa_dmacascade(&ids, 4), EAGAIN);
    EXPECT_EQ(take(), "isa: DRQ 4 is not free\n");
    EXPECT_EQ(_isa_dmacascade(&ids, 9), EINVAL);
    EXPECT_EQ(take(), "isa: bogus drq 9\n");
    EXPECT_EQ(_isa_drq_isfree(&ids, 0), 1);
    EXPECT_EQ(_isa_drq_alloc(&ids, 0), 0);
    EXPECT_EQ(_isa_drq_alloc(&ids, 0), EBUSY);
    EXPECT_EQ(_isa_drq_isfree(&ids, 0), 0);
    EXPECT_EQ(_isa_drq_free(&ids, 0), 0);
    // Releasing a channel that is not reserved is reported, so an owner that frees twice finds
    // out.
    EXPECT_EQ(_isa_drq_free(&ids, 0), EINVAL);
    HOST_EXPECT_PANIC(_isa_drq_isfree(&ids, 8), "_isa_drq_isfree");
    take();
    // Out of range, nothing is reserved or released.
    EXPECT_EQ(_isa_drq_alloc(&ids, 40), EINVAL);
    EXPECT_EQ(_isa_drq_alloc(&ids, -1), EINVAL);
    EXPECT_EQ(_isa_drq_free(&ids, 36), EINVAL);
    // Only the cascade bit is left. The 36 above is 32 plus 4, so a shift count taken modulo 32
    // would have released exactly this bit.
    EXPECT_EQ(ids.isd_drqmap, 0x10u);
    EXPECT_EQ(take(), "isa: bogus drq 40\nisa: bogus drq -1\nisa: bogus drq 36\n");
    // A bus master's cascade channel: reserved, masked again on stop.
    ports.writes.clear();
    ASSERT_EQ(_isa_dmacascade(&ids, 1), 0);
    ASSERT_EQ(_isa_dmacascade_stop(&ids, 1), 0);
    // 0xc1 is cascade mode 0xc0 for channel 1 and 0x01 its unmask. Stopping writes 0x05, the mask
    // bit 4 plus channel 1, and then clears the flip-flop. No address or count is written, as a
    // bus master supplies its own.
    EXPECT_EQ(ports.writes, (Writes{{0x0b, 0xc1}, {0x0a, 0x01}, {0x0a, 0x05}, {0x0c, 0x00}}));
    EXPECT_EQ(_isa_drq_isfree(&ids, 1), 1);
    // Stopping a channel that is already free also returns 0.
    EXPECT_EQ(_isa_dmacascade_stop(&ids, 1), 0);
}

TEST_F(IsaDma, SafeMemoryIsTrackedAndUnknownAddressesChangeNothing) {
    // The list head is shared by the whole program, so the test compares it with its earlier value
    // instead of expecting null.
    struct isa_mem* const before = isa_mem_head;
    void* p = _isa_malloc(&ids, 5, 5000, 0);
    ASSERT_NE(p, nullptr);
    // Rounded to pages, one 128 KiB-bounded segment, never waiting.
    EXPECT_EQ(dma.calls, (std::vector<std::string>{"alloc 8192 4096 131072 1", "map"}));
    dma.calls.clear();
    _isa_free(buf, 0);
    EXPECT_EQ(take(), "_isa_free: freeing unallocted memory\n");
    EXPECT_TRUE(dma.calls.empty());
    EXPECT_EQ(isa_mem_head->kva, p);
    EXPECT_EQ(_isa_mappage(buf, 0, 0), (paddr_t)-1);
    EXPECT_EQ(take(), "_isa_mappage: mapping unallocted memory\n");
    // A negative offset is refused in the same way as an unknown address, with all bits set.
    EXPECT_EQ(_isa_dmamem_mmap(&ids, 5, 0x123000, 8192, -1, 0, 0), (paddr_t)-1);
    _isa_free(p, 0);
    // The release passes on the 5000 bytes asked for and not the 8192 they were rounded up to.
    EXPECT_EQ(dma.calls, (std::vector<std::string>{"unmap", "free " + std::to_string(0x123000) + "+5000"}));
    EXPECT_EQ(isa_mem_head, before);
}

// ---- The bus.

const struct cfiattrdata isabus_iattr = {"isabus", 0, {}};
// The fixture bridge carries the isabus attribute, which is what allows the isa row to attach
// beneath it.
const struct cfiattrdata* const tbridge_attrs[] = {&isabus_iattr, nullptr};
struct cfdriver tbridge_cd = {{}, {}, nullptr, "tbridge", DEVCLASS_OTHER, 0, tbridge_attrs};
struct cfdriver tisa_cd = {{}, {}, nullptr, "tisa", DEVCLASS_OTHER, 0, nullptr};

int match_one(device_t, struct cfdata*, void*) { return 1; }
void attach_none(device_t, device_t, void*) {}
int detach_ok(device_t, int) { return 0; }
struct cfattach tbridge_ca = {"tbridge", {}, 0, DEVF_PRIV_ALLOC, match_one, attach_none, detach_ok, nullptr,
                              nullptr, nullptr};

// What the fixture driver was offered, and how many more matches succeed.
struct Offer {
    // A field stays at -2 when its resource was not offered at all, which keeps that apart from a
    // locator of -1, the wildcard.
    int port, iosize, iomem, iosiz, irq, drq, drq2, nio, nirq, ndrq;
};
std::vector<Offer> offers;
int matches_left;
int io_size_set;  // the I/O length the match settles on

// Records what it is offered before it decides, so a refused offer counts in offers too. Each
// success uses up one of matches_left.
int tisa_match(device_t, struct cfdata*, void* aux) {
    auto* iai = static_cast<struct isa_attach_info*>(aux);
    Offer o{-2, -2, -2, -2, -2, -2, -2, iai->iai_nio, iai->iai_nirq, iai->iai_ndrq};
    if (iai->iai_nio > 0) o.port = iai->iai_io[0].ir_addr, o.iosize = iai->iai_io[0].ir_size;
    if (iai->iai_niomem > 0) o.iomem = iai->iai_iomem[0].ir_addr, o.iosiz = iai->iai_iomem[0].ir_size;
    if (iai->iai_nirq > 0) o.irq = iai->iai_irq[0].ir_irq;
    if (iai->iai_ndrq > 0) o.drq = iai->iai_drq[0].ir_drq;
    if (iai->iai_ndrq > 1) o.drq2 = iai->iai_drq[1].ir_drq;
    offers.push_back(o);
    if (matches_left == 0) return 0;
    matches_left--;
    // The match may change the resource list it was given. The bus takes the device's locators
    // from the changed list, which is how a length found by probing reaches the device.
    if (iai->iai_nio > 0) iai->iai_io[0].ir_size = io_size_set;
    return 1;
}
struct cfattach tisa_ca = {"tisa", {}, 0, DEVF_PRIV_ALLOC, tisa_match, attach_none, detach_ok, nullptr,
                           nullptr, nullptr};

const struct cfparent under_isa = {"isa", "isa", DEVUNIT_ANY};
const struct cfparent under_tbridge = {"isabus", "tbridge", DEVUNIT_ANY};

// Builds a small device tree: a fixture bridge as the root, the real isa bus under it and tisa
// devices under that. A test calls rows first and attach_isa second, because the search runs
// during the attach.
class IsaBus : public ::testing::Test {
protected:
    void SetUp() override {
        host::reset_machine_state();
        prop_test_init();
        config_init();
        ASSERT_EQ(config_cfdriver_attach(&tbridge_cd), 0);
        ASSERT_EQ(config_cfdriver_attach(&tisa_cd), 0);
        ASSERT_EQ(config_cfattach_attach("tbridge", &tbridge_ca), 0);
        ASSERT_EQ(config_cfattach_attach("tisa", &tisa_ca), 0);
        // The bridge hangs from no parent and is attached as a pseudo-device from this row, which
        // must live as long as the device does.
        bridge_row = {"tbridge", "tbridge", 0, CFSTATE_NOTFOUND, nullptr, 0, nullptr};
        bridge = config_attach_pseudo(&bridge_row);
        ASSERT_NE(bridge, nullptr);
        offers.clear();
        // One success is enough for a plain row; tests that search or match again refill it.
        matches_left = 1;
        io_size_set = 0;
        ports = {};
        // No slots: the configuration's Plug-and-Play row stays out of
        // these buses (it matches only a bus with slots).
        isa_set_slotcount(0);
        host::console_take();
    }
    void TearDown() override {
        isa_set_slotcount(-1);
        // Children go before their parent and devices before the drivers they use. A test that
        // detached the bus itself leaves isa null.
        if (isa != nullptr) { EXPECT_EQ(config_detach(isa, CFDETACH_FORCE | CFDETACH_QUIET), 0); }
        EXPECT_EQ(config_detach(bridge, CFDETACH_FORCE | CFDETACH_QUIET), 0);
        // Must come before table_store and locs_ are destroyed, because the attached table points
        // into both.
        if (table_ != nullptr) { EXPECT_EQ(config_cfdata_detach(table_), 0); }
        EXPECT_EQ(config_cfattach_detach("tbridge", &tbridge_ca), 0);
        EXPECT_EQ(config_cfattach_detach("tisa", &tisa_ca), 0);
        EXPECT_EQ(config_cfdriver_detach(&tbridge_cd), 0);
        EXPECT_EQ(config_cfdriver_detach(&tisa_cd), 0);
        // The DMA state went with the bus.
        EXPECT_EQ(host_isa_chipset.ic_dmastate.isd_initialized, 0);
        // Every window that the DMA initialisation mapped has to be unmapped again by the bus's
        // detach.
        EXPECT_TRUE(ports.mapped.empty());
        host::console_take();
    }
    // Fixture rows under isa with the seven locators each.
    void rows(std::vector<std::vector<int>> locs, bool star = false) {
        locs_ = std::move(locs);
        table_store.clear();
        // Taken by reference so that data() points into locs_ and not into a copy that ends with
        // the loop.
        for (auto& l : locs_)
            table_store.push_back({"tisa", "tisa", 0, (int16_t)(star ? CFSTATE_STAR : CFSTATE_NOTFOUND), l.data(), 0,
                                   &under_isa});
        // The row with null names ends the table.
        table_store.push_back({nullptr, nullptr, 0, 0, nullptr, 0, nullptr});
        // Read only after the last push_back, since growth would move the rows.
        table_ = table_store.data();
        ASSERT_EQ(config_cfdata_attach(table_, 0), 0);
    }
    // Attaches the bus, which searches at once.
    void attach_isa() {
        isa_row = {"isa", "isa", 0, CFSTATE_NOTFOUND, nullptr, 0, &under_tbridge};
        struct isabus_attach_info iba{};
        iba.iba_iot = &port_tag;
        iba.iba_memt = &port_tag;
        iba.iba_dmat = &dma_tag;
        isa = config_attach_loc(bridge, &isa_row, nullptr, &iba, nullptr);
        ASSERT_NE(isa, nullptr);
    }
    // The test rows' devices: the board's own fixed rows at isa (the tone
    // timer, the speaker port) attach beside them.
    std::vector<device_t> children() {
        std::vector<device_t> out;
        deviter_t di;
        for (device_t d = deviter_first(&di, 0); d != nullptr; d = deviter_next(&di))
            if (device_parent(d) == isa && d != isa && device_is_a(d, "tisa")) out.push_back(d);
        // The iterator holds state in the device list and has to be released before the function
        // returns.
        deviter_release(&di);
        return out;
    }

    struct cfdata bridge_row, isa_row;
    device_t bridge = nullptr, isa = nullptr;
    std::vector<std::vector<int>> locs_;
    std::vector<struct cfdata> table_store;
    struct cfdata* table_ = nullptr;
};

TEST_F(IsaBus, AttachInstallsTheChipsetAndSetsUpDma) {
    // The hook counters are not cleared between tests, so the checks look at the difference.
    const int hooks = host_isa_attach_hooks;
    attach_isa();
    EXPECT_EQ(host_isa_attach_hooks, hooks + 1);
    auto* sc = static_cast<struct isa_bus_state*>(device_private(isa));
    EXPECT_EQ(sc->sc_ic, &host_isa_chipset);
    EXPECT_EQ(host_isa_chipset.ic_dmastate.isd_initialized, 1);
    EXPECT_EQ(host_isa_chipset.ic_dmastate.isd_dev, isa);
    const int detaches = host_isa_detach_hooks;
    ASSERT_EQ(config_detach(isa, CFDETACH_FORCE | CFDETACH_QUIET), 0);
    // Tells TearDown that the bus is already gone; otherwise it would detach it a second time.
    isa = nullptr;
    EXPECT_EQ(host_isa_detach_hooks, detaches + 1);
}

TEST_F(IsaBus, RowsAreOfferedAsResourceListsAndIrqTwoAsNine) {
    rows({{0x2f8, 8, 0xd0000, 0x4000, 2, 1, 5}});
    io_size_set = 8;
    attach_isa();
    ASSERT_EQ(offers.size(), 1u);
    const Offer& o = offers[0];
    // The "size" locator is not passed on; counts 1, 1, 1, 2.
    EXPECT_EQ(o.port, 0x2f8);
    // The row says 8 but the match sees 0. The 8 in the final locators comes from io_size_set.
    EXPECT_EQ(o.iosize, 0);
    EXPECT_EQ(o.iomem, 0xd0000);
    EXPECT_EQ(o.iosiz, 0x4000);
    // On PC-compatible boards the bus line of IRQ 2 is wired to IRQ 9, because 2 serves as the
    // cascade between the two interrupt controllers. The device's own locator becomes 9 as well.
    EXPECT_EQ(o.irq, 9);
    EXPECT_EQ(o.drq, 1);
    EXPECT_EQ(o.drq2, 5);
    EXPECT_EQ(o.nio, 1);
    EXPECT_EQ(o.nirq, 1);
    EXPECT_EQ(o.ndrq, 2);
    // The device's locators are what the match settled on.
    auto kids = children();
    ASSERT_EQ(kids.size(), 1u);
    const int want[ISACF_NLOCS] = {0x2f8, 8, 0xd0000, 0x4000, 9, 1, 5};
    for (int i = 0; i < ISACF_NLOCS; i++) EXPECT_EQ(device_locator(kids[0], i), want[i]) << i;
}

TEST_F(IsaBus, AWildcardRowAttachesUntilItsMatchFails) {
    rows({{0x300, 0, -1, 0, -1, -1, -1}}, true);
    matches_left = 3;
    attach_isa();
    // Three offers succeed and the fourth is refused, which ends the search of a starred row.
    EXPECT_EQ(offers.size(), 4u);
    EXPECT_EQ(children().size(), 3u);
}

// The property as a platform would set it before the bus attaches.
bool no_legacy_value;
void set_no_legacy(device_t dev, void*) {
    // The hook can be called for other devices too, and only the bus itself carries the property.
    if (device_is_a(dev, "isa")) {
        ASSERT_TRUE(prop_dictionary_set_bool(device_properties(dev), "no-legacy-devices", no_legacy_value));
    }
}

TEST_F(IsaBus, NoLegacyDevicesStopsTheSearchOnlyWhenTrue) {
    rows({{0x300, 0, -1, 0, -1, -1, -1}});
    const int any[ISACF_NLOCS] = {-1, -1, -1, -1, -1, -1, -1};
    // The hook sets the property while the bus is being created, which is before its search reads
    // it.
    host::device_register_hook = set_no_legacy;
    no_legacy_value = false;
    attach_isa();
    host::device_register_hook = nullptr;
    EXPECT_EQ(offers.size(), 1u);
    ASSERT_TRUE(prop_dictionary_set_bool(device_properties(isa), "no-legacy-devices", true));
    // The first search attached a device from this row and marked it found. Undoing that, and
    // refilling matches_left, leaves the property as the only thing that can stop the rescan.
    table_store[0].cf_fstate = CFSTATE_NOTFOUND;
    matches_left = 1;
    EXPECT_EQ(isarescan(isa, "isa", any), 0);
    EXPECT_EQ(offers.size(), 1u);
}

// A platform-reported device's resources against a row's locators.
TEST_F(IsaBus, SubmatchChecksEveryResourceAgainstTheRow) {
    attach_isa();
    struct isa_io io[1] = {{0x3f8, 8}};
    struct isa_irq irq[1] = {{4}};
    struct isa_drq drq[1] = {{3}};
    struct isa_attach_info iai{};
    iai.iai_io = io;
    iai.iai_nio = 1;
    iai.iai_irq = irq;
    iai.iai_nirq = 1;
    iai.iai_drq = drq;
    iai.iai_ndrq = 1;
    struct Case {
        std::vector<int> locs;
        int want;
    };
    // The locators are port, size, memory address, memory size, irq, drq and drq2. The device has
    // port 0x3f8, irq 4 and drq 3 and no memory. A locator of -1 accepts anything, while a fixed
    // one needs an equal resource to be present.
    const Case kCases[] = {
        {{-1, -1, -1, -1, -1, -1, -1}, 1},
        {{0x3f8, 99, -1, 99, 4, 3, -1}, 1},  // sizes are never compared
        {{0x2f8, 0, -1, 0, -1, -1, -1}, 0},
        {{-1, 0, 0xd0000, 0, -1, -1, -1}, 0},  // no memory range: must be any
        {{-1, 0, -1, 0, 3, -1, -1}, 0},
        {{-1, 0, -1, 0, -1, 1, -1}, 0},
        {{-1, 0, -1, 0, -1, 3, 3}, 0},  // one channel: drq2 must be any
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(::testing::PrintToString(c.locs));
        std::vector<int> l = c.locs;
        struct cfdata cf = {"tisa", "tisa", 0, CFSTATE_NOTFOUND, l.data(), 0, &under_isa};
        // Refilled for each case, so that a 0 comes from the comparison of the locators and not
        // from a fixture driver with no matches left.
        matches_left = 1;
        EXPECT_EQ(isasubmatch(isa, &cf, nullptr, &iai), c.want);
    }
    // A device on IRQ 9 fits a row that says 2.
    irq[0].ir_irq = 9;
    // The row's 2 is treated as 9 before the comparison, so both spellings fit the same device.
    const Case kIrq2[] = {{{-1, 0, -1, 0, 2, -1, -1}, 1}, {{-1, 0, -1, 0, 9, -1, -1}, 1}};
    for (const Case& c : kIrq2) {
        SCOPED_TRACE(::testing::PrintToString(c.locs));
        std::vector<int> l = c.locs;
        struct cfdata cf = {"tisa", "tisa", 0, CFSTATE_NOTFOUND, l.data(), 0, &under_isa};
        matches_left = 1;
        EXPECT_EQ(isasubmatch(isa, &cf, nullptr, &iai), c.want);
    }
}

TEST_F(IsaBus, PrintFormsOfAChildsResources) {
    struct Case {
        std::vector<struct isa_io> io;
        std::vector<struct isa_iomem> mem;
        std::vector<int> irqs, drqs;
        const char* pnp;
        const char* want;
    };
    // The end printed is base plus size minus one: 0x3f8 with 8 gives 0x3ff. A size of 1 prints
    // the base alone, and a size of 0 prints no range although the word port still appears. An irq
    // or drq of -1 is left out, and ranges after the first are joined by commas.
    const Case kCases[] = {
        {{{0x3f8, 8}}, {}, {4}, {}, nullptr, " port 0x3f8-0x3ff irq 4"},
        {{{0x220, 1}}, {}, {}, {}, nullptr, " port 0x220"},
        {{{0x300, 0}}, {}, {}, {}, nullptr, " port "},
        {{{0x300, 0}, {0x310, 2}, {0x330, 1}}, {{0xd0000, 0x4000}}, {-1, 5, 7}, {-1, 1},
         "isa0", " at isa0 port 0x310-0x311,0x330 iomem 0xd0000-0xd3fff irq 5,7 drq 1"},
    };
    for (const Case& c : kCases) {
        std::vector<struct isa_io> io = c.io;
        std::vector<struct isa_iomem> mem = c.mem;
        std::vector<struct isa_irq> irq;
        for (int i : c.irqs) irq.push_back({i});
        std::vector<struct isa_drq> drq;
        for (int d : c.drqs) drq.push_back({d});
        struct isa_attach_info iai{};
        iai.iai_io = io.data();
        iai.iai_nio = (int)io.size();
        iai.iai_iomem = mem.data();
        iai.iai_niomem = (int)mem.size();
        iai.iai_irq = irq.data();
        iai.iai_nirq = (int)irq.size();
        iai.iai_drq = drq.data();
        iai.iai_ndrq = (int)drq.size();
        // A new capture for each case, so its text holds just that one call's output.
        log_capture cap;
        EXPECT_EQ(isaprint(&iai, c.pnp), UNCONF);
        EXPECT_STREQ(cap.text(), c.want);
    }
    // A platform-reported device with compatible names.
    char n1[] = "PNP0501", n2[] = "PNP0500", name[] = "com";
    // The names form a linked list, with the next pointer first. c1 leads to c2, which gives the
    // printed order PNP0501 and then PNP0500.
    struct isa_pnpname c2 = {nullptr, n2}, c1 = {&c2, n1};
    struct isa_attach_info iai{};
    iai.iai_pnpname = name;
    iai.iai_pnpcompatnames = &c1;
    log_capture cap;
    EXPECT_EQ(isaprint(&iai, "isa0"), UNCONF);
    EXPECT_STREQ(cap.text(), "com (PNP0501 PNP0500) at isa0");
}

TEST(IsaTypes, NamesAndTheInvalidType) {
    EXPECT_STREQ(isa_intr_typename(IST_NONE), "none");
    EXPECT_STREQ(isa_intr_typename(IST_PULSE), "pulsed");
    EXPECT_STREQ(isa_intr_typename(IST_EDGE), "edge-triggered");
    EXPECT_STREQ(isa_intr_typename(IST_LEVEL), "level-triggered");
    HOST_EXPECT_PANIC(isa_intr_typename(4), "isa_intr_typename: invalid type 4");
    // The count stands at -1 until it is set. The bus fixture sets 0 and puts -1 back in its
    // TearDown, so this holds in whatever order the tests run.
    EXPECT_EQ(isa_get_slotcount(), -1);
}

}  // namespace
