// The iha driver against the emulator's Initio model and its SCSI bus:
// the EEPROM checks, attach settings, transfers with S/G lists, status and
// sense mapping, time-outs, negotiation, residuals, resets and
// reselection.  Transfers go straight to the adapter's request routine so
// that each one's error code is seen as the adapter left it.  DMA goes
// through a tag whose maps check that each transfer was synchronised for
// the device before the chip touched its memory.

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "dev/ic/iha.h"
#include "dev/ic/tests/iha_model_bus.h"
#include "dev/scsipi/scsipiconf.h"
#include "host_autoconf.h"
#include "host_kernel.h"
#include "sys/errno.h"
#include "sys/kmem.h"
#include "sys/systm.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Targets = std::vector<iha_model_target>;

// ---- DMA: host memory under bus addresses of its own, one region per
// page-sized piece so that buffers across pages take several segments.
struct Region {
    // Address the chip uses for the first byte of this piece; host is the same byte as the test
    // sees it.
    uint32_t bus;
    uint8_t* host;
    size_t len;
    bus_dmamap_t map;  // null for allocated DMA memory (coherent)
};

// Stands between the driver's maps and the model's bus mastering. Loading a map registers regions,
// the chip's accesses are looked up in them, and the sync calls keep a per-map record of what has
// been handed over.
struct Dma {
    std::vector<Region> regions;
    // Addresses are handed out upwards and not reused, so a stale address kept by the chip cannot
    // land in a newer buffer.
    uint32_t next = 0x00100000;
    std::map<bus_dmamap_t, int> pre;  // the PRE operations since the last POST
    int unsynced = 0;                 // chip accesses to memory not handed over
    int syncs_post = 0;

    // The bus address keeps the offset within the page, and next stays page aligned with a gap
    // after each piece. The first piece, with p ending in 0xe00 and len 0x200, gets bus 0x00100e00
    // and moves next to 0x00102000. Pieces adjacent in host memory are therefore not adjacent on
    // the bus, and a chip that runs past a segment hits no region.
    uint32_t add(uint8_t* p, size_t len, bus_dmamap_t map) {
        const uint32_t bus = next + static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p) & 0xfff);
        next += static_cast<uint32_t>((len + 0x1fff) & ~size_t(0xfff));
        regions.push_back({bus, p, len, map});
        return bus;
    }
    // Regions of allocated memory carry a null map, so dropping a loaded map leaves them in place.
    void drop(bus_dmamap_t map) {
        std::erase_if(regions, [map](const Region& r) { return r.map == map; });
    }
    // An access must lie wholly within one region; otherwise nothing is copied and the model is
    // told so by false. A missing sync does not stop the copy, it is counted in unsynced for the
    // test to check.
    bool access(uint32_t a, void* buf, size_t n, bool to_memory) {
        for (const Region& r : regions)
            if (a >= r.bus && a + n <= r.bus + r.len) {
                if (r.map != nullptr) {
                    // The direction is named from the CPU's side: when the chip writes memory the
                    // driver is about to read it, hence PREREAD.
                    const int want = to_memory ? BUS_DMASYNC_PREREAD : BUS_DMASYNC_PREWRITE;
                    if ((pre[r.map] & want) == 0) unsynced++;
                }
                if (to_memory)
                    memcpy(r.host + (a - r.bus), buf, n);
                else
                    memcpy(buf, r.host + (a - r.bus), n);
                return true;
            }
        return false;
    }
};
// The tag functions and the model's callback are plain functions that reach the current Rig
// through this pointer, so just one Rig can be alive at a time.
Dma* g_dma;

bool dma_cb(void*, uint32_t a, void* buf, size_t n, bool to_memory) { return g_dma->access(a, buf, n, to_memory); }

// Map and segment array share one zeroed allocation, with the array directly behind the header, so
// a single free() releases both.
int t_create(bus_dma_tag_t, bus_size_t size, int nsegs, bus_size_t maxseg, bus_size_t, int, bus_dmamap_t* mp) {
    auto* m = static_cast<bus_dmamap_t>(calloc(1, sizeof(struct arm32_bus_dmamap) + nsegs * sizeof(bus_dma_segment_t)));
    m->map_size = size;
    m->map_segcnt = nsegs;
    m->map_maxsegsz = m->map_maxmaxsegsz = maxseg;
    m->dm_segs = reinterpret_cast<bus_dma_segment_t*>(m + 1);
    *mp = m;
    return 0;
}
void t_destroy(bus_dma_tag_t, bus_dmamap_t m) {
    // Regions are keyed by the map's pointer, so they must go before the memory does; a later map
    // at the same address would otherwise own them.
    g_dma->drop(m);
    free(m);
}
// Allocated DMA memory by bus address. It gives t_mem_map() the host pointer, lets t_load()
// recognise such memory, and is what the Rig's destructor frees.
std::map<uint32_t, uint8_t*> g_mem;
// Allocated memory is loaded as a single segment at its fixed bus address. Other buffers are cut
// at page boundaries, with a region and a bus address for each piece.
int t_load(bus_dma_tag_t, bus_dmamap_t m, void* buf, bus_size_t len, struct proc*, int) {
    if (len > m->map_size) return EINVAL;
    auto* p = static_cast<uint8_t*>(buf);
    // Allocated DMA memory is one contiguous, coherent stretch.
    for (const auto& [bus, host] : g_mem)
        if (host == p) {
            m->dm_segs[0].ds_addr = bus;
            m->dm_segs[0].ds_len = len;
            m->dm_nsegs = 1;
            m->dm_mapsize = len;
            // The null map exempts this memory from the sync check in access().
            g_dma->regions.push_back({bus, p, len, nullptr});
            return 0;
        }
    int n = 0;
    while (len > 0) {
        // Bytes left in the current page. A 3072-byte buffer starting at page offset 0xe10 gives a
        // first piece of 496 bytes and a second of 2576.
        const size_t in_page = 4096 - (reinterpret_cast<uintptr_t>(p) & 0xfff);
        const size_t k = len < in_page ? len : in_page;
        // Too many pieces for the map: the regions registered so far are withdrawn, so a failed
        // load leaves no address the chip could use.
        if (n == m->map_segcnt) {
            g_dma->drop(m);
            return EFBIG;
        }
        m->dm_segs[n].ds_addr = g_dma->add(p, k, m);
        m->dm_segs[n].ds_len = k;
        n++;
        p += k;
        len -= k;
    }
    m->dm_nsegs = n;
    m->dm_mapsize = static_cast<bus_size_t>(p - static_cast<uint8_t*>(buf));
    // Syncs from an earlier use of the map do not count for this load; the driver has to issue a
    // new PRE operation.
    g_dma->pre[m] = 0;
    return 0;
}
void t_unload(bus_dma_tag_t, bus_dmamap_t m) {
    g_dma->drop(m);
    m->dm_nsegs = 0;
    m->dm_mapsize = 0;
}
// Operations accumulate, so a PREREAD and a PREWRITE issued separately both hold. Offset and
// length are ignored: a sync of any part covers the whole map.
void t_sync_pre(bus_dma_tag_t, bus_dmamap_t m, bus_addr_t, bus_size_t, int ops) { g_dma->pre[m] |= ops; }
void t_sync_post(bus_dma_tag_t, bus_dmamap_t m, bus_addr_t, bus_size_t, int) {
    // After a POST the memory belongs to the CPU again, and a further chip access without a new
    // PRE counts as unsynced.
    g_dma->pre[m] = 0;
    g_dma->syncs_post++;
}
int t_mem_alloc(bus_dma_tag_t, bus_size_t size, bus_size_t, bus_size_t, bus_dma_segment_t* segs, int, int* rsegs,
                int) {
    // aligned_alloc() gets the size rounded up to a multiple of the alignment. The bus address is
    // page aligned as well, because next always advances by whole pages.
    auto* p = static_cast<uint8_t*>(aligned_alloc(4096, (size + 4095) & ~size_t(4095)));
    memset(p, 0, size);
    segs[0].ds_addr = g_dma->next;
    segs[0].ds_len = size;
    g_mem[static_cast<uint32_t>(segs[0].ds_addr)] = p;
    g_dma->next += static_cast<uint32_t>((size + 0x1fff) & ~size_t(0xfff));
    *rsegs = 1;
    return 0;
}
// Does nothing: the memory stays in g_mem until the Rig is destroyed.
void t_mem_free(bus_dma_tag_t, bus_dma_segment_t*, int) {}
int t_mem_map(bus_dma_tag_t, bus_dma_segment_t* segs, int, size_t, void** kvap, int) {
    *kvap = g_mem.at(static_cast<uint32_t>(segs[0].ds_addr));
    return 0;
}
void t_mem_unmap(bus_dma_tag_t, void*, size_t) {}

// ---- Registers: every access first lets the driver's delays pass on the
// model's clock.
iha_model* g_model;
// The model has no clock of its own. It is run up to the total of the driver's delays before each
// register access, so a polling loop that delays sees the chip make progress.
void catch_up() { iha_model_run_to_us(g_model, host::delay_total_us); }
uint8_t r1(void*, bus_space_handle_t, bus_size_t o) {
    catch_up();
    return static_cast<uint8_t>(iha_model_read(g_model, static_cast<uint32_t>(o), 1));
}
void w1(void*, bus_space_handle_t, bus_size_t o, uint8_t v) {
    catch_up();
    iha_model_write(g_model, static_cast<uint32_t>(o), 1, v);
}
uint32_t r4(void*, bus_space_handle_t, bus_size_t o) {
    catch_up();
    return iha_model_read(g_model, static_cast<uint32_t>(o), 4);
}
void w4(void*, bus_space_handle_t, bus_size_t o, uint32_t v) {
    catch_up();
    iha_model_write(g_model, static_cast<uint32_t>(o), 4, v);
}

// Builds a 64-word image: words 0 to 30 are summed modulo 65536 into word 31, and the upper half
// stays all ones. Without fix_sum the stored sum is one too high, which leaves the rest of the
// image valid.
std::vector<uint16_t> eeprom(uint16_t w6, uint16_t w7, std::vector<uint8_t> tcfg = {}, bool fix_sum = true) {
    std::vector<uint16_t> w(64, 0xffff);
    for (int i = 0; i < 32; i++) w[i] = 0;
    w[0] = 0xc925;
    w[6] = w6;
    w[7] = w7;
    // Two targets share a word, the even one in the low byte: {0x13, 0x25, 0x07} makes word 8
    // 0x2513 and word 9 0x0007.
    for (size_t i = 0; i < tcfg.size() && i < 16; i++) w[8 + i / 2] |= static_cast<uint16_t>(tcfg[i] << (8 * (i & 1)));
    uint16_t sum = 0;
    for (int i = 0; i < 31; i++) sum = static_cast<uint16_t>(sum + w[i]);
    w[31] = fix_sum ? sum : static_cast<uint16_t>(sum + 1);
    return w;
}

// A whole machine for one test: DMA tag, register tag, chip model and an attached driver. run()
// carries one transfer from request to result; tests that must act in the middle of a transfer
// build it by hand and call pump() or the interrupt handler themselves.
struct Rig {
    Dma dma;
    struct device dev = {};
    struct iha_adapter* sc = nullptr;
    struct bus_space iot = {};
    struct arm32_bus_dma_tag tag = {};
    std::vector<struct scsipi_periph*> periphs;
    std::string attach_log;

    // The default image gives the adapter ID 7 and, in the high byte of word 7, 16 targets. The
    // globals, the clock and both tags have to be ready before iha_attach(), which already reads
    // the EEPROM and sets up DMA through them.
    explicit Rig(const std::vector<iha_model_target>& targets, std::vector<uint16_t> ee = eeprom(7, 16 << 8),
                 uint64_t reset_at_ms = 0) {
        g_dma = &dma;
        host::delay_total_us = 0;  // the model's clock starts at 0
        scsipi_init();
        std::string err;
        g_model = iha_model_create(targets, ee, reset_at_ms, dma_cb, nullptr, err);
        EXPECT_NE(g_model, nullptr) << err;
        iot.bs_r_1 = r1;
        iot.bs_w_1 = w1;
        iot.bs_r_4 = r4;
        iot.bs_w_4 = w4;
        tag.dmamap_create = t_create;
        tag.dmamap_destroy = t_destroy;
        tag.dmamap_load = t_load;
        tag.dmamap_unload = t_unload;
        tag.dmamap_sync_pre = t_sync_pre;
        tag.dmamap_sync_post = t_sync_post;
        tag.dmamem_alloc = t_mem_alloc;
        tag.dmamem_free = t_mem_free;
        tag.dmamem_map = t_mem_map;
        tag.dmamem_unmap = t_mem_unmap;
        sc = static_cast<struct iha_adapter*>(kmem_zalloc(sizeof *sc, KM_SLEEPOK));
        kern::snprintf(dev.dv_xname, sizeof dev.dv_xname, "iha0");
        dev.dv_private = sc;
        sc->sc_dev = &dev;
        sc->sc_iot = &iot;
        sc->sc_ioh = 0;
        sc->sc_dmat = &tag;
        (void)host::console_take();
        iha_attach(sc);
        // The console was emptied just before attach, so this holds the attach messages alone.
        attach_log = host::console_take();
        sc->sc_channel.chan_name = "scsibus0";
    }
    // Order matters: callouts are stopped before their periphs are freed, and maps are destroyed
    // while g_dma is still set, because t_destroy() uses it. The globals are cleared last.
    ~Rig() {
        for (struct scsipi_periph* p : periphs) {
            callout_stop(&p->periph_callout);
            callout_destroy(&p->periph_callout);
            kmem_free(p, sizeof *p);
        }
        // Null checks here and on the maps let the teardown cope with an adapter whose attach did
        // not set everything up.
        if (sc->sc_scb != nullptr) {
            for (int i = 0; i < IHA_MAX_SCB; i++)
                if (sc->sc_scb[i].dmap != nullptr) bus_dmamap_destroy(&tag, sc->sc_scb[i].dmap);
            kmem_free(sc->sc_scb, sizeof(struct iha_cmd_block) * IHA_MAX_SCB);
        }
        if (sc->sc_dmamap != nullptr) bus_dmamap_destroy(&tag, sc->sc_dmamap);
        for (auto& [bus, p] : g_mem) free(p);
        g_mem.clear();
        kmem_free(sc, sizeof *sc);
        iha_model_destroy(g_model);
        g_model = nullptr;
        g_dma = nullptr;
    }
    // Makes a new periph on every call, even for a target that already has one. The destructor
    // frees them, so the pointer is good for the life of the Rig.
    struct scsipi_periph* periph(int target) {
        struct scsipi_periph* p = scsipi_alloc_periph(0);
        p->periph_channel = &sc->sc_channel;
        p->periph_target = target;
        p->periph_lun = 0;
        p->periph_openings = 8;
        periphs.push_back(p);
        return p;
    }

    // Copies of what the transfer left behind, since the xfer itself goes back to its pool before
    // run() returns.
    struct Result {
        scsipi_xfer_result_t error;
        uint8_t status;
        int resid;
        Bytes data;
        Bytes sense;
    };
    // One transfer; non-polled ones are served by the interrupt handler
    // until they are done.
    Result run(int target, const Bytes& cdb, int datalen, uint32_t control, int timeout = 10000,
               const Bytes& out = {}) {
        struct scsipi_periph* p = periph(target);
        struct scsipi_xfer* xs = scsipi_get_xs(p, XC_NOSLEEP);
        EXPECT_NE(xs, nullptr);
        memcpy(xs->cmdstore, cdb.data(), cdb.size());
        xs->cmd = xs->cmdstore;
        xs->cmdlen = static_cast<int>(cdb.size());
        Bytes buf(static_cast<size_t>(datalen));
        // The outgoing data replaces the buffer, size included, so its length has to match
        // datalen.
        if (!out.empty()) buf = out;
        xs->data = datalen ? buf.data() : nullptr;
        xs->datalen = datalen;
        xs->timeout = timeout;
        xs->xs_control |= control | XC_NOSLEEP;
        // The call bypasses the midlayer's queue, so no retry or sense handling there can hide
        // what the adapter reported.
        iha_scsipi_request(&sc->sc_channel, AREQ_RUN_XFER, xs);
        // Returns at once if a polled transfer is already done; otherwise it delivers the
        // interrupts.
        pump(xs);
        // The 32 sense bytes are copied whatever the outcome; they mean something only when error
        // is XE_SENSE.
        Result r{xs->error, xs->status, xs->resid, buf,
                 Bytes(reinterpret_cast<uint8_t*>(&xs->sense.scsi_sense),
                       reinterpret_cast<uint8_t*>(&xs->sense.scsi_sense) + 32)};
        const int s = splbio();
        scsipi_put_xs(xs);
        splx(s);
        return r;
    }
    // Plays the interrupt line: every 100 us of model time the handler runs if the chip asserts
    // its interrupt. The limit of 100000 rounds is 10 s of model time, after which the test fails
    // instead of hanging.
    void pump(struct scsipi_xfer* xs) {
        for (int guard = 0; guard < 100000 && (xs->xs_status & XST_DONE) == 0; guard++) {
            delay(100);
            catch_up();
            if (iha_model_intx(g_model)) iha_intr(sc);
        }
        EXPECT_TRUE(xs->xs_status & XST_DONE) << "transfer not done";
    }
};

// The CDB is big-endian: the block address is in bytes 2 to 5 and the count in bytes 7 and 8.
// read10(40, 24) puts 0x28 in byte 5 and 0x18 in byte 8.
Bytes read10(uint32_t lba, uint16_t blocks) {
    return {0x28, 0, uint8_t(lba >> 24), uint8_t(lba >> 16), uint8_t(lba >> 8), uint8_t(lba), 0, uint8_t(blocks >> 8),
            uint8_t(blocks), 0};
}
Bytes write10(uint32_t lba, uint16_t blocks) {
    // READ(10) and WRITE(10) share their layout, so the opcode is all that changes.
    Bytes b = read10(lba, blocks);
    b[0] = 0x2a;
    return b;
}

class IhaTest : public ::testing::Test {
protected:
    // Host state is global, so each test starts by resetting it.
    void SetUp() override { host::reset_machine_state(); }
};

// ---- EEPROM.

TEST_F(IhaTest, EepromSignatureAndSumDecideBetweenItsSettingsAndDefaults) {
    // The bad-signature case adjusts word 31 by the same difference as word 0, so its sum still
    // holds and the signature alone is at fault. The bad-sum case does the reverse. All three
    // failures must fall back to ID 7, which differs from the image's ID 5.
    struct Case {
        const char* name;
        std::vector<uint16_t> ee;
        bool ok;
        int id;
    } cases[] = {
        {"good", eeprom(5, 8 << 8), true, 5},
        {"bad signature", [] { auto w = eeprom(5, 8 << 8); w[0] = 0x1234; w[31] = uint16_t(w[31] - 0xc925 + 0x1234); return w; }(), false, 7},
        {"bad sum", eeprom(5, 8 << 8, {}, false), false, 7},
        {"blank", std::vector<uint16_t>(64, 0xffff), false, 7},
    };
    for (const Case& c : cases) {
        Rig r(Targets{}, c.ee);
        EXPECT_EQ(r.sc->sc_eeprom_ok, c.ok) << c.name;
        EXPECT_EQ(r.sc->sc_id, c.id) << c.name;
        EXPECT_EQ(r.sc->sc_channel.chan_id, c.id) << c.name;
        EXPECT_EQ(r.attach_log.find("iha0: cannot read EEPROM") != std::string::npos, !c.ok) << c.name << r.attach_log;
    }
}

TEST_F(IhaTest, WordSevenGivesTheTargetsAndWordEightTheFirstTwoTargetBytes) {
    // The low byte of word 6 is the adapter ID, here 6, and the high byte of word 7 the number of
    // targets. The third configuration byte checks that unpacking goes on into word 9.
    Rig r(Targets{}, eeprom(0x0206, 12 << 8, {0x13, 0x25, 0x07}));
    EXPECT_EQ(r.sc->sc_channel.chan_ntargets, 12);
    EXPECT_EQ(r.sc->sc_id, 6);
    EXPECT_EQ(r.sc->sc_tcs[0].flags, 0x13u);
    EXPECT_EQ(r.sc->sc_tcs[1].flags, 0x25u);
    EXPECT_EQ(r.sc->sc_tcs[2].flags, 0x07u);
    EXPECT_EQ(r.sc->sc_sconf1, 0xe3);  // word 6 bit 0x200
    // Target 3 has a zero configuration byte and still takes the adapter-wide value.
    EXPECT_EQ(r.sc->sc_tcs[3].sconfig1, 0xe3);
}

// ---- Transfers.

TEST_F(IhaTest, ReadsAndWritesAcrossPagesThroughTheListWithSyncs) {
    // Polled and interrupt-driven completion take different routes through the driver, so both run
    // the same transfers.
    for (uint32_t control : {uint32_t(XC_POLL), uint32_t(0)}) {
        Rig r(Targets{{2, {}}});
        // 3 KiB from an odd place so that the buffer spans two pages.
        Rig::Result rd = r.run(2, read10(3, 6), 3072, XC_DATA_IN | control);
        ASSERT_EQ(rd.error, XE_NOERROR) << control;
        EXPECT_EQ(rd.resid, 0);
        const Bytes& disk = iha_model_medium(g_model, 2);
        // Six blocks from block 3 are bytes 1536 to 4607 of the medium.
        EXPECT_EQ(rd.data, Bytes(disk.begin() + 3 * 512, disk.begin() + 9 * 512));
        Bytes out(4096);
        // The pattern takes 256 different values before it repeats, so bytes shifted or swapped
        // within a page show up.
        for (size_t i = 0; i < out.size(); i++) out[i] = uint8_t(i * 3 + 1);
        Rig::Result wr = r.run(2, write10(20, 8), 4096, XC_DATA_OUT | control, 10000, out);
        ASSERT_EQ(wr.error, XE_NOERROR);
        EXPECT_EQ(Bytes(disk.begin() + 20 * 512, disk.begin() + 28 * 512), out);
        // Zero means that the map had the matching PRE operation in force at each chip access to a
        // mapped buffer.
        EXPECT_EQ(r.dma.unsynced, 0);
        EXPECT_GE(r.dma.syncs_post, 2);
    }
}

TEST_F(IhaTest, TransfersCutByDisconnectsResumeAcrossTheList) {
    // The target disconnects after every 4 KiB: each piece ends inside a
    // list entry, and the walk must go on from there after reselection.
    for (uint32_t control : {uint32_t(XC_POLL), uint32_t(0)}) {
        Rig r(Targets{{2, {{"disconnect", "always"}}}});
        const Bytes& disk = iha_model_medium(g_model, 2);
        // 24 blocks are 12288 bytes, three pieces of 4 KiB. The write below is 10240 bytes and
        // ends with a short piece of 2 KiB.
        Rig::Result rd = r.run(2, read10(40, 24), 12288, XC_DATA_IN | control);
        ASSERT_EQ(rd.error, XE_NOERROR) << control;
        EXPECT_EQ(rd.resid, 0);
        EXPECT_EQ(rd.data, Bytes(disk.begin() + 40 * 512, disk.begin() + 64 * 512));
        Bytes out(10240);
        for (size_t i = 0; i < out.size(); i++) out[i] = uint8_t(i * 5 + 3);
        ASSERT_EQ(r.run(2, write10(100, 20), 10240, XC_DATA_OUT | control, 10000, out).error, XE_NOERROR);
        EXPECT_EQ(Bytes(disk.begin() + 100 * 512, disk.begin() + 120 * 512), out);
        EXPECT_EQ(r.dma.unsynced, 0);
    }
}

TEST_F(IhaTest, TargetStatusesMapToTheirErrors) {
    struct Case {
        const char* key;
        scsipi_xfer_result_t error;
        uint8_t status;
    } cases[] = {
        {"busy@cmd2", XE_BUSY, 0x08},
        {"qfull@cmd2", XE_BUSY, 0x28},
    };
    for (const Case& c : cases) {
        // The fault is set for the second command, so the first one shows that the target works
        // and gets negotiation out of the way.
        Rig r(Targets{{1, {{c.key, ""}, {"disconnect", "never"}}}});
        ASSERT_EQ(r.run(1, read10(0, 1), 512, XC_DATA_IN | XC_POLL).error, XE_NOERROR);
        Rig::Result res = r.run(1, read10(0, 1), 512, XC_DATA_IN | XC_POLL);
        EXPECT_EQ(res.error, c.error) << c.key;
        EXPECT_EQ(res.status, c.status) << c.key;
    }
}

TEST_F(IhaTest, CheckConditionFetchesSenseAndAFailedSenseIsADriverFailure) {
    {
        Rig r(Targets{{1, {{"sense@cmd1", "3/11/00:once"}}}});
        Rig::Result res = r.run(1, read10(0, 1), 512, XC_DATA_IN | XC_POLL);
        EXPECT_EQ(res.error, XE_SENSE);
        // In fixed-format sense the key is the low nibble of byte 2 and the additional code is
        // byte 12, matching the 3 and 11 in the model's setting.
        EXPECT_EQ(res.sense[2] & 0x0f, 3);
        EXPECT_EQ(res.sense[12], 0x11);
        // The 6-byte REQUEST SENSE for 32 bytes went with IDENTIFY
        // without disconnection.
        const Bytes mo = iha_model_msgout(g_model);
        EXPECT_NE(std::find(mo.begin(), mo.end(), 0x80), mo.end());
    }
    {
        // Its REQUEST SENSE meets CHECK CONDITION too.
        Rig r(Targets{{1, {{"sense@cmd1", "3/11/00:once"}, {"sense@cmd2", "4/44/00:once"}}}});
        Rig::Result res = r.run(1, read10(0, 1), 512, XC_DATA_IN | XC_POLL);
        EXPECT_EQ(res.error, XE_DRIVER_FAILURE);
        EXPECT_NE(host::console_take().find("iha0: request sense failed"), std::string::npos);
    }
}

// A target that lets the bus go with a command unfinished has lost it: the
// command ends with an error the midlayer retries, never as a driver
// failure (EIO at once), and the bus serves afterwards.  Right after the
// command block the chip is still in its select-and-send sequence: that
// counts as a selection time-out.
TEST_F(IhaTest, ACommandLostToAnUnexpectedBusFreeIsRetried) {
    struct Case {
        const char* at;
        scsipi_xfer_result_t error;
        bool shown;  // "unexpected bus free" printed
    } cases[] = {
        {"busfree@cmd2", XE_SELTIMEOUT, false},
        {"busfree@cmd2:status", XE_TIMEOUT, true},
    };
    // The first read must succeed because the fault waits for the second command; the last one
    // shows that the bus was not left hanging.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.at);
        Rig r(Targets{{1, {{c.at, ""}, {"disconnect", "never"}}}});
        ASSERT_EQ(r.run(1, read10(0, 1), 512, XC_DATA_IN | XC_POLL).error, XE_NOERROR);
        (void)host::console_take();
        EXPECT_EQ(r.run(1, read10(0, 1), 512, XC_DATA_IN | XC_POLL).error, c.error);
        EXPECT_EQ(host::console_take().find("iha0: unexpected bus free\n") != std::string::npos, c.shown);
        EXPECT_EQ(r.run(1, read10(1, 1), 512, XC_DATA_IN | XC_POLL).error, XE_NOERROR);
    }
}

TEST_F(IhaTest, AbsentTargetIsASelectionTimeout) {
    Rig r(Targets{{1, {}}});
    // TEST UNIT READY carries no data, so the missing target is the only thing that can fail. The
    // same command to target 1 then has to work.
    EXPECT_EQ(r.run(4, {0, 0, 0, 0, 0, 0}, 0, XC_POLL).error, XE_SELTIMEOUT);
    EXPECT_EQ(r.run(1, {0, 0, 0, 0, 0, 0}, 0, XC_POLL).error, XE_NOERROR);
}

TEST_F(IhaTest, PolledTimeoutZeroEndsAtOnceAndTheBusStillServes) {
    Rig r(Targets{{1, {}}});
    Rig::Result res = r.run(1, read10(0, 1), 512, XC_DATA_IN | XC_POLL, 0);
    EXPECT_EQ(res.error, XE_TIMEOUT);
    EXPECT_NE(host::console_take().find("SCSI OpCode 0x28 timed out"), std::string::npos);
    EXPECT_EQ(r.run(1, read10(1, 1), 512, XC_DATA_IN | XC_POLL).error, XE_NOERROR);
    EXPECT_EQ(iha_model_resets(g_model), 1u);  // attach's own reset only
}

TEST_F(IhaTest, DisconnectedCommandTimesOutWithoutABusResetAndItsReselectionIsAborted) {
    Rig r(Targets{{1, {}}, {2, {}}});
    // Built by hand because run() would pump the transfer to its end, and here it has to be caught
    // while the target is disconnected.
    struct scsipi_periph* p = r.periph(1);
    struct scsipi_xfer* xs = scsipi_get_xs(p, XC_NOSLEEP);
    const Bytes cdb = read10(0, 2);
    memcpy(xs->cmdstore, cdb.data(), cdb.size());
    xs->cmd = xs->cmdstore;
    xs->cmdlen = 10;
    Bytes buf(1024);
    xs->data = buf.data();
    xs->datalen = 1024;
    xs->timeout = 10000;
    xs->xs_control |= XC_DATA_IN | XC_NOSLEEP;
    iha_scsipi_request(&r.sc->sc_channel, AREQ_RUN_XFER, xs);
    // The target has disconnected to do its work.
    ASSERT_EQ(iha_model_tasks(g_model, 1), 1u);
    struct iha_cmd_block* scb = nullptr;
    // The driver's command block is found through its back pointer to the transfer; iha_timeout()
    // takes that block as its argument.
    for (int i = 0; i < IHA_MAX_SCB; i++)
        if (r.sc->sc_scb[i].xs == xs) scb = &r.sc->sc_scb[i];
    ASSERT_NE(scb, nullptr);
    ASSERT_EQ(scb->status, IHA_SCB_BUSY);
    iha_timeout(scb);  // as the callout would
    EXPECT_TRUE(xs->xs_status & XST_DONE);
    EXPECT_EQ(xs->error, XE_TIMEOUT);
    const int s = splbio();
    // The transfer is given back before the target returns, so the reselection that follows finds
    // no command waiting for it.
    scsipi_put_xs(xs);
    splx(s);
    // The target comes back for a command nobody waits for: ABORT.
    for (int i = 0; i < 100 && iha_model_tasks(g_model, 1) != 0; i++) {
        delay(100);
        catch_up();
        if (iha_model_intx(g_model)) iha_intr(r.sc);
    }
    // The model's task count falls to zero only if the target took the abort; the loop above
    // allows 10 ms of model time for that.
    EXPECT_EQ(iha_model_tasks(g_model, 1), 0u);
    const Bytes mo = iha_model_msgout(g_model);
    EXPECT_EQ(mo.back(), 0x06);
    EXPECT_EQ(iha_model_resets(g_model), 1u);
    // Other targets go on.
    EXPECT_EQ(r.run(2, read10(0, 1), 512, XC_DATA_IN).error, XE_NOERROR);
}

// ---- Negotiation.

TEST_F(IhaTest, FirstCommandSendsWdtrThenSdtrAtTheTargetsRate) {
    // The fourth configuration byte belongs to target 3, the one under test.
    Rig r(Targets{{3, {}}}, eeprom(7, 16 << 8, {0, 0, 0, 0x02}));
    ASSERT_EQ(r.run(3, read10(0, 1), 512, XC_DATA_IN | XC_POLL).error, XE_NOERROR);
    const Bytes mo = iha_model_msgout(g_model);
    // In order: IDENTIFY with disconnection allowed, WDTR asking for 16 bits, then SDTR with
    // period 0x19 and offset 0x0f. Period units are 4 ns, so 0x19 = 25 asks for 100 ns.
    const Bytes want = {0xc0, 0x01, 0x02, 0x03, 0x01, 0x01, 0x03, 0x01, 0x19, 0x0f};
    ASSERT_GE(mo.size(), want.size());
    EXPECT_EQ(Bytes(mo.begin(), mo.begin() + want.size()), want);
    int period, offset, width;
    iha_model_agreement(g_model, 3, period, offset, width);
    EXPECT_EQ(width, 1);
    EXPECT_EQ(period, 0x19);
    EXPECT_EQ(offset, 15);
    // The low bits hold the offset, so the expected value is 0xaf with offset 15.
    EXPECT_EQ(r.sc->sc_tcs[3].sconfig0, 0x80 | 0x20 | 15);
    EXPECT_EQ(r.sc->sc_tcs[3].sconfig1 & IHA_CFG1_SYNC, IHA_CFG1_SYNC);
    // The agreement holds for later commands and the data is right.
    Rig::Result rd = r.run(3, read10(7, 3), 1536, XC_DATA_IN | XC_POLL);
    EXPECT_EQ(rd.error, XE_NOERROR);
    const Bytes& disk = iha_model_medium(g_model, 3);
    EXPECT_EQ(rd.data, Bytes(disk.begin() + 7 * 512, disk.begin() + 10 * 512));
}

TEST_F(IhaTest, TargetNegotiationAnswers) {
    // Synchronous and wide left to the target (config bytes disable ours).
    struct Case {
        const char* name;
        uint8_t tcfg;
        std::vector<std::pair<std::string, std::string>> keys;
        int period, offset, width;
    } cases[] = {
        // A target asking for offset 20 is answered with 15.
        {"offset 20", IHA_T_NO_WIDE, {{"sync", "12/20"}, {"initiate", "sdtr"}, {"wide", "0"}}, 12, 15, 0},
        // A period slower than the table's last: asynchronous.
        {"period above 0x3e", IHA_T_NO_WIDE, {{"sync", "100/8"}, {"initiate", "sdtr"}, {"wide", "0"}}, 0, 0, 0},
        // Synchronous disabled here: offset 0 back.
        {"sync disabled", IHA_T_NO_WIDE | IHA_T_NO_SYNC, {{"sync", "12/8"}, {"initiate", "sdtr"}, {"wide", "0"}},
         0, 0, 0},
        // WDTR for 32-bit transfers is answered with 16-bit, which holds.
        {"wdtr 32-bit", IHA_T_NO_SYNC, {{"initiate", "wdtr32"}}, 0, 0, 1},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> t(16, 0);
        // Index 1 is target 1, which lands in the high byte of EEPROM word 8.
        t[1] = c.tcfg;
        Rig r(Targets{{1, c.keys}}, eeprom(7, 16 << 8, t));
        // The driver's own negotiation is off for this target, so the
        // target's SDTR comes unasked.
        r.sc->sc_tcs[1].flags |= IHA_T_SYNC_DONE | IHA_T_WIDE_DONE;
        Rig::Result res = r.run(1, read10(0, 1), 512, XC_DATA_IN | XC_POLL);
        EXPECT_EQ(res.error, XE_NOERROR) << c.name;
        int period, offset, width;
        iha_model_agreement(g_model, 1, period, offset, width);
        EXPECT_EQ(offset, c.offset) << c.name;
        // With offset 0 the agreement is asynchronous and a period has no meaning, so it is
        // compared for synchronous cases only.
        if (c.offset) { EXPECT_EQ(period, c.period) << c.name; }
        EXPECT_EQ(width, c.width) << c.name;
        // The driver's own record must match what the target believes was agreed; a difference
        // between them would corrupt data, which the comparison at the end also catches.
        EXPECT_EQ(r.sc->sc_tcs[1].offset, uint32_t(c.offset)) << c.name;
        EXPECT_EQ((r.sc->sc_tcs[1].sconfig0 & IHA_SYNC_WIDE) != 0, c.width == 1) << c.name;
        const Bytes& disk = iha_model_medium(g_model, 1);
        EXPECT_EQ(res.data, Bytes(disk.begin(), disk.begin() + 512)) << c.name;
    }
}

// ---- Residuals and data beyond the transfer.

TEST_F(IhaTest, ShortTransfersBySenseOpcodeAndReadDataDrained) {
    Rig r(Targets{{1, {{"disconnect", "never"}}}});
    // INQUIRY (a short-transfer opcode) giving less than asked: no error.
    Rig::Result inq = r.run(1, {0x12, 0, 0, 0, 255, 0}, 255, XC_DATA_IN | XC_POLL);
    EXPECT_EQ(inq.error, XE_NOERROR);
    // The shortfall is reported as a residual and not as an error, because INQUIRY replies are
    // often shorter than the allocation length.
    EXPECT_GT(inq.resid, 0);
    // A READ of two blocks into one block's buffer: the rest drained, an
    // overrun.
    Rig::Result rd = r.run(1, read10(0, 2), 512, XC_DATA_IN | XC_POLL);
    EXPECT_EQ(rd.error, XE_DRIVER_FAILURE);
    const Bytes& disk = iha_model_medium(g_model, 1);
    // The buffer holds exactly the first block, and the command after the underrun shows that the
    // drained bytes left nothing in the data path.
    EXPECT_EQ(rd.data, Bytes(disk.begin(), disk.begin() + 512));
    // A READ asking for more than the target sends: underrun.
    Rig::Result under = r.run(1, read10(0, 1), 1024, XC_DATA_IN | XC_POLL);
    EXPECT_EQ(under.error, XE_DRIVER_FAILURE);
    EXPECT_EQ(r.run(1, read10(0, 1), 512, XC_DATA_IN | XC_POLL).error, XE_NOERROR);
}

TEST_F(IhaTest, WideTargetDrainsTwoBytesAtATime) {
    Rig r(Targets{{1, {{"disconnect", "never"}}}});
    ASSERT_EQ(r.run(1, read10(0, 1), 512, XC_DATA_IN | XC_POLL).error, XE_NOERROR);
    int period, offset, width;
    iha_model_agreement(g_model, 1, period, offset, width);
    // The drain in question applies to a wide agreement, so the test stops here if negotiation did
    // not reach 16 bits.
    ASSERT_EQ(width, 1);
    // Two blocks into 256 bytes leave 1024 - 256 = 768 bytes to drain, which is 384 two-byte
    // transfers.
    Rig::Result rd = r.run(1, read10(0, 2), 256, XC_DATA_IN | XC_POLL);
    EXPECT_EQ(rd.error, XE_DRIVER_FAILURE);
    const Bytes& disk = iha_model_medium(g_model, 1);
    EXPECT_EQ(rd.data, Bytes(disk.begin(), disk.begin() + 256));
    EXPECT_EQ(r.run(1, read10(4, 1), 512, XC_DATA_IN | XC_POLL).error, XE_NOERROR);
}

// ---- Resets.

TEST_F(IhaTest, ForeignBusResetEndsBusyCommandsWithResetAndRenegotiates) {
    // The last argument has the model raise a bus reset of its own at 50 ms.
    Rig r(Targets{{1, {}}}, eeprom(7, 16 << 8), 50);
    ASSERT_EQ(r.run(1, read10(0, 1), 512, XC_DATA_IN | XC_POLL).error, XE_NOERROR);
    // Shows that there was an agreement to lose; without it the flag check after the reset would
    // prove nothing.
    EXPECT_TRUE(r.sc->sc_tcs[1].flags & IHA_T_SYNC_DONE);
    // Disconnected when the reset comes at 50 ms.
    struct scsipi_periph* p = r.periph(1);
    struct scsipi_xfer* xs = scsipi_get_xs(p, XC_NOSLEEP);
    const Bytes cdb = read10(0, 8);
    memcpy(xs->cmdstore, cdb.data(), cdb.size());
    xs->cmd = xs->cmdstore;
    xs->cmdlen = 10;
    Bytes buf(4096);
    xs->data = buf.data();
    xs->datalen = 4096;
    // 100 s, far beyond the 60 ms that pass below, so the command can end through the reset and
    // not through its own time-out.
    xs->timeout = 100000;
    xs->xs_control |= XC_DATA_IN | XC_NOSLEEP;
    iha_scsipi_request(&r.sc->sc_channel, AREQ_RUN_XFER, xs);
    // The target is back (or coming back) when the reset strikes; no
    // interrupt is served before.
    ASSERT_FALSE(xs->xs_status & XST_DONE);
    // Moves the clock past 50 ms without serving interrupts, so the reset and whatever the target
    // did before it are all pending when the handler first runs.
    host::delay_total_us += 60000;
    catch_up();
    r.pump(xs);
    EXPECT_EQ(xs->error, XE_RESET);
    // A bus reset puts the targets back to asynchronous, narrow transfers. Cleared flags make the
    // driver negotiate again with the next command.
    EXPECT_EQ(r.sc->sc_tcs[1].flags & (IHA_T_SYNC_DONE | IHA_T_WIDE_DONE), 0u);
    const int s = splbio();
    scsipi_put_xs(xs);
    splx(s);
    EXPECT_EQ(r.run(1, read10(0, 1), 512, XC_DATA_IN | XC_POLL).error, XE_NOERROR);
}

TEST_F(IhaTest, BusDeviceResetEndsTheTargetsOtherCommands) {
    Rig r(Targets{{1, {}}});
    ASSERT_EQ(r.run(1, read10(0, 1), 512, XC_DATA_IN | XC_POLL).error, XE_NOERROR);
    // A read the target went away with.
    struct scsipi_periph* p = r.periph(1);
    struct scsipi_xfer* xs = scsipi_get_xs(p, XC_NOSLEEP);
    const Bytes cdb = read10(0, 2);
    memcpy(xs->cmdstore, cdb.data(), cdb.size());
    xs->cmd = xs->cmdstore;
    xs->cmdlen = 10;
    Bytes buf(1024);
    xs->data = buf.data();
    xs->datalen = 1024;
    xs->timeout = 10000;
    xs->xs_control |= XC_DATA_IN | XC_NOSLEEP;
    iha_scsipi_request(&r.sc->sc_channel, AREQ_RUN_XFER, xs);
    // The read must be outstanding at the target, or the device reset would have no other command
    // to end.
    ASSERT_EQ(iha_model_tasks(g_model, 1), 1u);
    // The device reset (transfer flag 0x400) goes by select and stop.
    Rig::Result bdr = r.run(1, {0, 0, 0, 0, 0, 0}, 0, XC_POLL | 0x400);
    EXPECT_EQ(bdr.error, XE_NOERROR);
    EXPECT_EQ(iha_model_msgout(g_model).back(), 0x0c);
    EXPECT_EQ(iha_model_tasks(g_model, 1), 0u);
    // Nothing pumps this transfer: handling the device reset has to complete it as well.
    EXPECT_TRUE(xs->xs_status & XST_DONE);
    EXPECT_EQ(xs->error, XE_RESET);
    // The target forgets its agreement on a device reset too, so the flags must be cleared
    // although the bus itself was not reset.
    EXPECT_EQ(r.sc->sc_tcs[1].flags & (IHA_T_SYNC_DONE | IHA_T_WIDE_DONE), 0u);
    const int s = splbio();
    scsipi_put_xs(xs);
    splx(s);
    EXPECT_EQ(r.run(1, read10(2, 1), 512, XC_DATA_IN | XC_POLL).error, XE_NOERROR);
    EXPECT_EQ(iha_model_resets(g_model), 1u);
}

TEST_F(IhaTest, ParityErrorInDataIsADriverFailureWithItsMessage) {
    Rig r(Targets{{1, {{"parity@cmd2:data-in", ""}, {"disconnect", "never"}}}});
    // The first read brings the model to its second command, where the parity error is set.
    // Emptying the console afterwards ties the message to that command.
    ASSERT_EQ(r.run(1, read10(0, 1), 512, XC_DATA_IN | XC_POLL).error, XE_NOERROR);
    (void)host::console_take();
    EXPECT_EQ(r.run(1, read10(0, 1), 512, XC_DATA_IN | XC_POLL).error, XE_DRIVER_FAILURE);
    EXPECT_NE(host::console_take().find("iha0: SCSI Parity error detected"), std::string::npos);
    EXPECT_EQ(r.run(1, read10(1, 1), 512, XC_DATA_IN | XC_POLL).error, XE_NOERROR);
}

// A reset by another initiator at any moment of a command's life (queued,
// selecting, connected, disconnected, reselecting) loses no command: each
// ends, with no error or with a reset, and the bus serves afterwards.
TEST_F(IhaTest, ForeignResetAtAnyMomentLosesNoCommand) {
    // 41 runs, one for each 50 us step from 0 to 2000, each with a new Rig so that no state
    // carries over from one reset to the next.
    for (uint64_t at_us = 0; at_us <= 2000; at_us += 50) {
        Rig r(Targets{{1, {}}, {2, {}}}, eeprom(7, 16 << 8), 0);
        iha_model_reset_at_us(g_model, at_us);
        std::vector<struct scsipi_xfer*> xss;
        // All five buffers exist before the first request, so the pointers handed to the driver
        // stay valid while the others are queued.
        std::vector<Bytes> bufs(5, Bytes(2048));
        // The first to an absent ID, which holds the bus in selection.
        for (int i = 0; i < 5; i++) {
            // Request 0 goes to absent ID 5; requests 1 to 4 go to targets 2, 1, 2, 1, so each
            // real target has more than one command in play.
            struct scsipi_periph* p = r.periph(i == 0 ? 5 : 1 + (i & 1));
            struct scsipi_xfer* xs = scsipi_get_xs(p, XC_NOSLEEP);
            const Bytes cdb = read10(uint32_t(8 * i), 4);
            memcpy(xs->cmdstore, cdb.data(), cdb.size());
            xs->cmd = xs->cmdstore;
            xs->cmdlen = 10;
            xs->data = bufs[size_t(i)].data();
            xs->datalen = 2048;
            xs->timeout = 100000;
            xs->xs_control |= XC_DATA_IN | XC_NOSLEEP;
            iha_scsipi_request(&r.sc->sc_channel, AREQ_RUN_XFER, xs);
            xss.push_back(xs);
        }
        for (struct scsipi_xfer* xs : xss) {
            // Waiting for one transfer can complete others as well, and pump() then returns at
            // once for those.
            r.pump(xs);
            // A selection time-out is accepted from ID 5 alone; for the two real targets it would
            // mean a lost command.
            EXPECT_TRUE(xs->error == XE_NOERROR || xs->error == XE_RESET ||
                        (xs->xs_periph->periph_target == 5 && xs->error == XE_SELTIMEOUT))
                << at_us << " us: " << xs->error;
            const int s = splbio();
            scsipi_put_xs(xs);
            splx(s);
        }
        // Past the reset, with its interrupt served.
        host::delay_total_us += 3000;
        catch_up();
        if (iha_model_intx(g_model)) iha_intr(r.sc);
        // One reset from attach and one from the other initiator: the driver must not add a third
        // while recovering.
        EXPECT_EQ(iha_model_resets(g_model), 2u);
        EXPECT_EQ(r.run(1, read10(0, 1), 512, XC_DATA_IN).error, XE_NOERROR) << at_us;
        EXPECT_EQ(r.run(2, read10(0, 1), 512, XC_DATA_IN | XC_POLL).error, XE_NOERROR) << at_us;
    }
}

// ---- Requests the adapter refuses.

TEST_F(IhaTest, OversizedCommandsAndNoFreeScbFail) {
    Rig r(Targets{{1, {}}});
    // A 16-byte CDB is longer than the adapter takes; the request must be refused, not cut short.
    Bytes cdb16(16, 0);
    cdb16[0] = 0x88;
    EXPECT_EQ(r.run(1, cdb16, 0, XC_POLL).error, XE_DRIVER_FAILURE);
    // Every SCB taken: the transfer fails with a resource shortage.
    struct iha_scb_list saved = r.sc->sc_freescb;
    r.sc->sc_freescb = {nullptr, nullptr};
    EXPECT_EQ(r.run(1, {0, 0, 0, 0, 0, 0}, 0, XC_POLL).error, XE_RESOURCE_SHORTAGE);
    r.sc->sc_freescb = saved;
    EXPECT_EQ(r.run(1, {0, 0, 0, 0, 0, 0}, 0, XC_POLL).error, XE_NOERROR);
}

}  // namespace
