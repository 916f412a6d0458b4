// The i8237 pair.  Registers are written a byte at a time; a 16-bit value
// goes low byte first, the flip-flop having been cleared by the masking
// just before.

#include "dev/isa/isadmavar.h"

#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/spl.h"
#include "sys/systm.h"

#include <machine/intr.h>

// Runs the two cascaded DMA controllers for ISA drivers, with all controller state held in the
// isadma_state handed to each call. _isa_dmainit maps the registers and opens the cascade, and
// must come before anything that touches them. A driver then reserves a channel, creates its map
// and calls _isa_dmastart, which loads the map and programs address, count and mode; _isa_dmadone
// or _isa_dmaabort masks the channel and unloads the map. Mask changes are mirrored in isd_masked,
// from which _isa_dmathaw rebuilds the hardware masks after a freeze. Blocks from _isa_malloc hang
// on the global list below, which _isa_free and _isa_mappage search by kernel address.
struct isa_mem* isa_mem_head;

namespace {

// Controller 1: byte-spaced registers at 0x00.
constexpr bus_addr_t kDma1Base = 0x00;
constexpr bus_size_t kDma1Size = 16;
constexpr bus_size_t kDma1Status = 0x08;
constexpr bus_size_t kDma1SingleMask = 0x0a;
constexpr bus_size_t kDma1Mode = 0x0b;
constexpr bus_size_t kDma1FlipFlop = 0x0c;
constexpr bus_size_t kDma1AllMask = 0x0f;
// Controller 2: word-spaced registers at 0xc0.
constexpr bus_addr_t kDma2Base = 0xc0;
constexpr bus_size_t kDma2Size = 32;
// Each offset is twice its controller 1 counterpart, since the registers sit two ports apart:
// status 0x08 becomes 0x10, single mask 0x0a becomes 0x14.
constexpr bus_size_t kDma2Status = 0x10;
constexpr bus_size_t kDma2SingleMask = 0x14;
constexpr bus_size_t kDma2Mode = 0x16;
constexpr bus_size_t kDma2FlipFlop = 0x18;
constexpr bus_size_t kDma2AllMask = 0x1e;
// Page registers at 0x80.
constexpr bus_addr_t kPageBase = 0x80;
constexpr bus_size_t kPageSize = 15;
// Indexed by controller, then by channel within it, because the page ports do not follow channel
// order. Channel 5 takes entry [1][1], 0xb, which is port 0x8b.
constexpr bus_size_t dmapageport[2][4] = {{0x7, 0x3, 0x1, 0x2}, {0xf, 0xb, 0x9, 0xa}};

// Indexed by the three ISADMA_MODE bits, so the order must follow their values: READ with LOOP is
// 5 and selects 0x54. The low two bits stay clear for the channel number.
constexpr uint8_t dmamode[8] = {0x48, 0x44, 0x08, 0x04, 0x58, 0x54, 0x18, 0x14};
constexpr uint8_t kModeCascade = 0xc0;

constexpr int kChannels = 8;

bool is_16bit(int chan) { return (chan & 4) != 0; }

const char* dev_name(const struct isadma_state* ids) {
    return ids->isd_dev != nullptr ? device_xname(ids->isd_dev) : "isa";
}

// Checks the channel number; the caller panics or fails after the message.
bool bogus_drq(const struct isadma_state* ids, int chan) {
    if (chan >= 0 && chan < kChannels) return false;
    kern::printf("%s: bogus drq %d\n", dev_name(ids), chan);
    return true;
}

// Picks the controller from the channel, so callers give the offset for both. The value must
// already hold the channel's number within its controller, chan & 3.
void ctl_write(struct isadma_state* ids, int chan, bus_size_t reg8, bus_size_t reg16, uint8_t v) {
    if (is_16bit(chan))
        bus_space_write_1(ids->isd_bst, ids->isd_dma2h, reg16, v);
    else
        bus_space_write_1(ids->isd_bst, ids->isd_dma1h, reg8, v);
}

// Bit 2 of the single-mask value means mask: channel 6 writes 2 | 4 = 6 to controller 2. Clearing
// the flip-flop here is what lets a following byte pair start with its low byte.
void mask_channel(struct isadma_state* ids, int chan) {
    ids->isd_masked |= 1u << chan;
    ctl_write(ids, chan, kDma1SingleMask, kDma2SingleMask, (uint8_t)((chan & 3) | 4));
    ctl_write(ids, chan, kDma1FlipFlop, kDma2FlipFlop, 0);
}

void unmask_channel(struct isadma_state* ids, int chan) {
    ids->isd_masked &= ~(1u << chan);
    // While frozen only isd_masked changes; the hardware stays shut until the last _isa_dmathaw
    // writes the recorded masks out.
    if (ids->isd_frozen == 0) ctl_write(ids, chan, kDma1SingleMask, kDma2SingleMask, (uint8_t)(chan & 3));
}

bool drq_reserved(const struct isadma_state* ids, int chan) { return (ids->isd_drqmap & (1u << chan)) != 0; }

// The one segment of a block of DMA-safe memory.
bus_dma_segment_t one_segment(bus_addr_t addr, bus_size_t size) {
    bus_dma_segment_t seg{};
    seg.ds_addr = addr;
    seg.ds_len = size;
    return seg;
}

// Post- and pre-syncs are skipped for coherent maps that do not bounce
// and on tags without the operation.
bool needs_sync(bus_dmamap_t map) {
    return (map->map_flags & _BUS_DMAMAP_COHERENT) == 0 || (map->map_flags & _BUS_DMAMAP_IS_BOUNCING) != 0;
}

}  // namespace

void _isa_dmainit(struct isadma_state* ids, bus_space_tag_t bst, bus_dma_tag_t dmat, device_t dev) {
    // Set ahead of the early return, so after a second bus attaches the messages carry that bus's
    // name.
    ids->isd_dev = dev;
    if (ids->isd_initialized) {
        // A second ISA bus shares the one pair of controllers.
        if (ids->isd_bst != bst || ids->isd_dmat != dmat) panic("_isa_dmainit: inconsistent ISA tags");
        return;
    }
    ids->isd_bst = bst;
    ids->isd_dmat = dmat;
    if (bus_space_map(bst, kDma1Base, kDma1Size, 0, &ids->isd_dma1h) != 0)
        panic("_isa_dmainit: unable to map DMA controller #1");
    if (bus_space_map(bst, kDma2Base, kDma2Size, 0, &ids->isd_dma2h) != 0)
        panic("_isa_dmainit: unable to map DMA controller #2");
    if (bus_space_map(bst, kPageBase, kPageSize, 0, &ids->isd_dmapgh) != 0)
        panic("_isa_dmainit: unable to map DMA page registers");
    // Every channel starts out recorded as masked; opening the cascade below then clears bit 4,
    // leaving 0xef.
    ids->isd_masked = 0xff;
    // A limit already set before this call is kept; only zero entries receive the default for the
    // channel's width.
    for (int i = 0; i < kChannels; i++)
        if (ids->isd_maxsize[i] == 0) ids->isd_maxsize[i] = is_16bit(i) ? ISA_DMA_MAXSIZE_16BIT : ISA_DMA_MAXSIZE_8BIT;
    ids->isd_initialized = 1;
    // Controller 1 reaches memory through channel 4.
    (void)_isa_dmacascade(ids, 4);
}

void _isa_dmadestroy(struct isadma_state* ids) {
    // The cascade is stopped first because that writes to controller 2, whose registers must still
    // be mapped. The regions then go in reverse order of mapping.
    if (!ids->isd_initialized) return;
    (void)_isa_dmacascade_stop(ids, 4);
    bus_space_unmap(ids->isd_bst, ids->isd_dmapgh, kPageSize);
    bus_space_unmap(ids->isd_bst, ids->isd_dma2h, kDma2Size);
    bus_space_unmap(ids->isd_bst, ids->isd_dma1h, kDma1Size);
    ids->isd_initialized = 0;
}

int _isa_dmacascade(struct isadma_state* ids, int chan) {
    if (bogus_drq(ids, chan)) return EINVAL;
    // The cascade takes the same reservation bit as an ordinary channel, so _isa_drq_alloc refuses
    // channel 4 once the controllers are up.
    if (drq_reserved(ids, chan)) {
        kern::printf("%s: DRQ %d is not free\n", dev_name(ids), chan);
        return EAGAIN;
    }
    ids->isd_drqmap |= 1u << chan;
    // The mode goes in before the channel is unmasked, so no request is honoured under an old
    // mode. Channel 4 is number 0 on its controller and writes 0xc0.
    ctl_write(ids, chan, kDma1Mode, kDma2Mode, (uint8_t)((chan & 3) | kModeCascade));
    unmask_channel(ids, chan);
    return 0;
}

int _isa_dmacascade_stop(struct isadma_state* ids, int chan) {
    if (bogus_drq(ids, chan)) return EINVAL;
    // Stopping a channel nobody holds succeeds without touching the hardware.
    if (!drq_reserved(ids, chan)) return 0;
    mask_channel(ids, chan);
    ids->isd_drqmap &= ~(1u << chan);
    return 0;
}

// A channel number out of range would shift past the mask: refused.
int _isa_drq_alloc(struct isadma_state* ids, int chan) {
    if (bogus_drq(ids, chan)) return EINVAL;
    if (drq_reserved(ids, chan)) return EBUSY;
    ids->isd_drqmap |= 1u << chan;
    return 0;
}

// Drops the reservation only: the channel is not masked and its map stays, so a transfer should be
// ended and the map destroyed separately.
int _isa_drq_free(struct isadma_state* ids, int chan) {
    if (bogus_drq(ids, chan) || !drq_reserved(ids, chan)) return EINVAL;
    ids->isd_drqmap &= ~(1u << chan);
    return 0;
}

int _isa_drq_isfree(struct isadma_state* ids, int chan) {
    if (bogus_drq(ids, chan)) panic("_isa_drq_isfree");
    return drq_reserved(ids, chan) ? 0 : 1;
}

bus_size_t _isa_dmamaxsize(struct isadma_state* ids, int chan) {
    if (bogus_drq(ids, chan)) return 0;
    return ids->isd_maxsize[chan];
}

int _isa_dmamap_create(struct isadma_state* ids, int chan, bus_size_t size, int flags) {
    if (bogus_drq(ids, chan)) return EINVAL;
    // The limit is 64K for a byte channel and 128K for a word channel unless isd_maxsize was
    // preset. It serves below as the boundary as well.
    if (size > ids->isd_maxsize[chan]) return EINVAL;
    // One segment that never crosses the channel's boundary: the page
    // register cannot follow a carry out of the address counter.
    return bus_dmamap_create(ids->isd_dmat, size, 1, size, ids->isd_maxsize[chan], flags, &ids->isd_dmamaps[chan]);
}

void _isa_dmamap_destroy(struct isadma_state* ids, int chan) {
    if (bogus_drq(ids, chan)) panic("_isa_dmamap_destroy");
    bus_dmamap_destroy(ids->isd_dmat, ids->isd_dmamaps[chan]);
    // The cleared pointer is what lets _isa_dmastart detect a channel without a map.
    ids->isd_dmamaps[chan] = nullptr;
}

// Checks the request, loads and syncs the map, then programs the channel while it is masked.
// Misuse such as an unreserved channel, excess length or missing map panics; only a failed map
// load is returned to the caller.
int _isa_dmastart(struct isadma_state* ids, int chan, void* addr, bus_size_t nbytes, struct proc* p, int flags,
                  int busdmaflags) {
    if (bogus_drq(ids, chan)) panic("_isa_dmastart");
    if (!drq_reserved(ids, chan)) {
        kern::printf("%s: dma start on free channel %d\n", dev_name(ids), chan);
        panic("_isa_dmastart");
    }
    if (is_16bit(chan)) {
        // Word channels count in 16-bit units and drop address bit 0, so both length and buffer
        // address must be even.
        if (nbytes > ISA_DMA_MAXSIZE_16BIT || (nbytes & 1) != 0 || ((uintptr_t)addr & 1) != 0) {
            kern::printf("%s: drq %d, nbytes 0x%lx, addr %p\n", dev_name(ids), chan, (unsigned long)nbytes, addr);
            panic("_isa_dmastart");
        }
    } else if (nbytes > ISA_DMA_MAXSIZE_8BIT) {
        kern::printf("%s: drq %d, nbytes 0x%lx\n", dev_name(ids), chan, (unsigned long)nbytes);
        panic("_isa_dmastart");
    }
    bus_dmamap_t map = ids->isd_dmamaps[chan];
    if (map == nullptr) panic("_isa_dmastart: no DMA map for chan %d", chan);

    const bool reading = (flags & ISADMA_MODE_READ) != 0;
    int error = bus_dmamap_load(ids->isd_dmat, map, addr, nbytes, p,
                                busdmaflags | (reading ? BUS_DMA_READ : BUS_DMA_WRITE));
    // Nothing in the controller has changed yet, so a failed load leaves the channel as it was.
    if (error != 0) return error;
    // The sync has to finish before the channel is unmasked: from then on the device may move data
    // at any moment.
    if (needs_sync(map) && ids->isd_dmat->dmamap_sync_pre != nullptr)
        ids->isd_dmat->dmamap_sync_pre(ids->isd_dmat, map, 0, map->dm_mapsize,
                                       reading ? BUS_DMASYNC_PREREAD : BUS_DMASYNC_PREWRITE);

    // Direction is remembered because _isa_dmadone gets no flags and must choose the matching
    // post-sync; the loop bit is kept likewise for _isa_dmacount.
    if (reading)
        ids->isd_dmareads |= 1u << chan;
    else
        ids->isd_dmareads &= ~(1u << chan);
    if ((flags & ISADMA_MODE_LOOP) != 0)
        ids->isd_dmaloops |= 1u << chan;
    else
        ids->isd_dmaloops &= ~(1u << chan);
    // The first segment is the whole buffer, as _isa_dmamap_create allows just one.
    const bus_addr_t dmaaddr = map->dm_segs[0].ds_addr;
    ids->isd_dmalength[chan] = nbytes;

    // Masking keeps the device from using a half-written address or count, and resets the
    // flip-flop for the byte pairs below.
    mask_channel(ids, chan);
    // Drops the terminal count remembered from the previous transfer, which would make this one
    // look finished.
    ids->isd_dmafinished &= ~(1u << chan);
    ctl_write(ids, chan, kDma1Mode, kDma2Mode, (uint8_t)((chan & 3) | dmamode[flags & 7]));

    // The page register supplies the address bits the 16-bit counter cannot hold. It does not
    // advance during the transfer, hence the boundary rule for maps.
    bus_space_write_1(ids->isd_bst, ids->isd_dmapgh, dmapageport[chan >> 2][chan & 3], (uint8_t)(dmaaddr >> 16));
    if (!is_16bit(chan)) {
        const bus_size_t waport = 2 * chan;
        // The counter is loaded with one less than the number of transfers: 512 bytes give 0x1ff,
        // written as 0xff then 0x01, and a full 64K gives 0xffff.
        const uint32_t cnt = nbytes - 1;
        bus_space_write_1(ids->isd_bst, ids->isd_dma1h, waport, (uint8_t)dmaaddr);
        bus_space_write_1(ids->isd_bst, ids->isd_dma1h, waport, (uint8_t)(dmaaddr >> 8));
        bus_space_write_1(ids->isd_bst, ids->isd_dma1h, waport + 1, (uint8_t)cnt);
        bus_space_write_1(ids->isd_bst, ids->isd_dma1h, waport + 1, (uint8_t)(cnt >> 8));
    } else {
        const bus_size_t waport = 4 * (chan & 3);
        // Controller 2 counts word addresses. For 0x32000 the page is 0x03 and the word address
        // 0x19000, of which the low 16 bits, 0x9000, are written; address bit 16 travels in the
        // counter's top bit.
        const uint32_t waddr = dmaaddr >> 1;
        // Words less one: 512 bytes are 256 words and load 255.
        const uint32_t cnt = nbytes / 2 - 1;
        bus_space_write_1(ids->isd_bst, ids->isd_dma2h, waport, (uint8_t)waddr);
        bus_space_write_1(ids->isd_bst, ids->isd_dma2h, waport, (uint8_t)(waddr >> 8));
        bus_space_write_1(ids->isd_bst, ids->isd_dma2h, waport + 2, (uint8_t)cnt);
        bus_space_write_1(ids->isd_bst, ids->isd_dma2h, waport + 2, (uint8_t)(cnt >> 8));
    }
    unmask_channel(ids, chan);
    return 0;
}

// Ends a transfer without a post-sync, so the contents of a read buffer are not to be relied on
// afterwards. The reservation is kept.
void _isa_dmaabort(struct isadma_state* ids, int chan) {
    if (bogus_drq(ids, chan)) panic("_isa_dmaabort");
    mask_channel(ids, chan);
    bus_dmamap_unload(ids->isd_dmat, ids->isd_dmamaps[chan]);
    ids->isd_dmareads &= ~(1u << chan);
}

// A counter that reads the full length has either not moved yet or has
// been reloaded: only terminal count, or auto-initialise, makes that 0.
bus_size_t _isa_dmacount(struct isadma_state* ids, int chan) {
    if (bogus_drq(ids, chan)) panic("isa_dmacount");
    // Pauses the channel so the counter cannot move between the two byte reads, and resets the
    // flip-flop so the low byte comes first.
    mask_channel(ids, chan);
    bus_size_t nbytes;
    if (!is_16bit(chan)) {
        const bus_size_t port = 2 * chan + 1;
        uint32_t lo = bus_space_read_1(ids->isd_bst, ids->isd_dma1h, port);
        uint32_t hi = bus_space_read_1(ids->isd_bst, ids->isd_dma1h, port);
        // The counter holds the remainder less one: 0x00ff means 256 bytes left. After terminal
        // count it stands at 0xffff, and the mask turns 0x10000 into 0.
        nbytes = ((hi << 8 | lo) + 1) & 0xffff;
    } else {
        const bus_size_t port = 4 * (chan & 3) + 2;
        uint32_t lo = bus_space_read_1(ids->isd_bst, ids->isd_dma2h, port);
        uint32_t hi = bus_space_read_1(ids->isd_bst, ids->isd_dma2h, port);
        // Scaled back from words to bytes: a counter of 255 gives 512. The mask is one bit wider
        // because the range is 128K.
        nbytes = (2 * ((hi << 8 | lo) + 1)) & 0x1ffff;
    }
    if (nbytes == ids->isd_dmalength[chan] &&
        ((ids->isd_dmaloops & (1u << chan)) != 0 || _isa_dmafinished(ids, chan)))
        nbytes = 0;
    unmask_channel(ids, chan);
    return nbytes;
}

int _isa_dmafinished(struct isadma_state* ids, int chan) {
    if (bogus_drq(ids, chan)) panic("_isa_dmafinished");
    // Reading the status clears the terminal-count bits: keep them.
    if (!is_16bit(chan))
        ids->isd_dmafinished |= bus_space_read_1(ids->isd_bst, ids->isd_dma1h, kDma1Status) & 0x0f;
    else
        ids->isd_dmafinished |= (uint32_t)(bus_space_read_1(ids->isd_bst, ids->isd_dma2h, kDma2Status) & 0x0f) << 4;
    // One status read brings in four channels, so the bits of the others are saved for their own
    // later calls. Channel 5 is status bit 1 of controller 2, moved up to bit 5. A bit stays set
    // until the channel's next _isa_dmastart.
    return (ids->isd_dmafinished & (1u << chan)) != 0 ? 1 : 0;
}

void _isa_dmadone(struct isadma_state* ids, int chan) {
    if (bogus_drq(ids, chan)) panic("_isa_dmadone");
    bus_dmamap_t map = ids->isd_dmamaps[chan];
    mask_channel(ids, chan);
    // An early call is only reported; the map is still synced and unloaded.
    if (_isa_dmafinished(ids, chan) == 0) kern::printf("%s: _isa_dmadone: channel %d not finished\n", dev_name(ids), chan);
    // Must precede the unload, as a bouncing map copies received data back to the caller's buffer
    // during the post-sync.
    if (needs_sync(map) && ids->isd_dmat->dmamap_sync_post != nullptr)
        ids->isd_dmat->dmamap_sync_post(
            ids->isd_dmat, map, 0, map->dm_mapsize,
            (ids->isd_dmareads & (1u << chan)) != 0 ? BUS_DMASYNC_POSTREAD : BUS_DMASYNC_POSTWRITE);
    bus_dmamap_unload(ids->isd_dmat, map);
    ids->isd_dmareads &= ~(1u << chan);
}

// Freezes nest, and only the outermost one writes the hardware. isd_masked is deliberately not
// updated, since it records what the thaw has to restore.
void _isa_dmafreeze(struct isadma_state* ids) {
    int s = splhigh();
    if (ids->isd_frozen == 0) {
        bus_space_write_1(ids->isd_bst, ids->isd_dma1h, kDma1AllMask, 0x0f);
        bus_space_write_1(ids->isd_bst, ids->isd_dma2h, kDma2AllMask, 0x0f);
    }
    ids->isd_frozen++;
    if (ids->isd_frozen < 1) panic("_isa_dmafreeze: overflow");
    splx(s);
}

void _isa_dmathaw(struct isadma_state* ids) {
    int s = splhigh();
    ids->isd_frozen--;
    if (ids->isd_frozen < 0) panic("_isa_dmathaw: underflow");
    if (ids->isd_frozen == 0) {
        // Channels 2 and 4 open means isd_masked is 0xeb, so controller 1 gets 0x0b and controller
        // 2 gets 0x0e.
        bus_space_write_1(ids->isd_bst, ids->isd_dma1h, kDma1AllMask, (uint8_t)(ids->isd_masked & 0x0f));
        bus_space_write_1(ids->isd_bst, ids->isd_dma2h, kDma2AllMask, (uint8_t)((ids->isd_masked >> 4) & 0x0f));
    }
    splx(s);
}

int _isa_dmamem_alloc(struct isadma_state* ids, int chan, bus_size_t size, bus_addr_t* addrp, int flags) {
    if (bogus_drq(ids, chan)) panic("_isa_dmamem_alloc");
    const bus_size_t boundary = is_16bit(chan) ? 0x20000 : 0x10000;
    // Rounds up to whole 4096-byte pages: 5000 becomes 8192. The block must also stay inside one
    // boundary window, for the same page register reason as the maps.
    size = (size + 4095) & ~(bus_size_t)4095;
    bus_dma_segment_t seg;
    int rsegs;
    int error = bus_dmamem_alloc(ids->isd_dmat, size, 4096, boundary, &seg, 1, &rsegs, flags);
    // The address is stored only on success; after a failure the caller's variable is unchanged.
    if (error == 0) *addrp = seg.ds_addr;
    return error;
}

void _isa_dmamem_free(struct isadma_state* ids, int chan, bus_addr_t addr, bus_size_t size) {
    if (bogus_drq(ids, chan)) panic("_isa_dmamem_free");
    bus_dma_segment_t seg = one_segment(addr, size);
    bus_dmamem_free(ids->isd_dmat, &seg, 1);
}

int _isa_dmamem_map(struct isadma_state* ids, int chan, bus_addr_t addr, bus_size_t size, void** kvap,
                    int flags) {
    if (bogus_drq(ids, chan)) panic("_isa_dmamem_map");
    bus_dma_segment_t seg = one_segment(addr, size);
    return bus_dmamem_map(ids->isd_dmat, &seg, 1, size, kvap, flags);
}

void _isa_dmamem_unmap(struct isadma_state* ids, int chan, void* kva, size_t size) {
    if (bogus_drq(ids, chan)) panic("_isa_dmamem_unmap");
    bus_dmamem_unmap(ids->isd_dmat, kva, size);
}

paddr_t _isa_dmamem_mmap(struct isadma_state* ids, int chan, bus_addr_t addr, bus_size_t size, off_t off, int prot,
                         int flags) {
    if (bogus_drq(ids, chan)) panic("_isa_dmamem_mmap");
    // A negative offset is refused here with -1, the same value _isa_mappage returns for an
    // unknown block.
    if (off < 0) return (paddr_t)-1;
    bus_dma_segment_t seg = one_segment(addr, size);
    return bus_dmamem_mmap(ids->isd_dmat, &seg, 1, off, prot, flags);
}

void* _isa_malloc(struct isadma_state* ids, int chan, size_t size, int flags) {
    bus_addr_t addr;
    void* kva;
    // The memory itself never waits, whatever the caller allows.
    if (_isa_dmamem_alloc(ids, chan, size, &addr, BUS_DMA_NOWAIT) != 0) return nullptr;
    if (_isa_dmamem_map(ids, chan, addr, size, &kva, BUS_DMA_NOWAIT) != 0) {
        _isa_dmamem_free(ids, chan, addr, size);
        return nullptr;
    }
    // The caller's flags govern just this bookkeeping record. If it cannot be had, the mapping and
    // the memory are released in reverse order.
    auto* m = static_cast<struct isa_mem*>(kern_malloc(sizeof(struct isa_mem), flags));
    if (m == nullptr) {
        _isa_dmamem_unmap(ids, chan, kva, size);
        _isa_dmamem_free(ids, chan, addr, size);
        return nullptr;
    }
    m->isadma = ids;
    m->chan = chan;
    m->size = size;
    m->addr = addr;
    m->kva = kva;
    m->next = isa_mem_head;
    isa_mem_head = m;
    return kva;
}

void _isa_free(void* addr, int) {
    // Walking by the address of each link lets the head be removed like any other entry. The match
    // is on the exact pointer _isa_malloc returned, not on an address inside the block.
    struct isa_mem** mp = &isa_mem_head;
    while (*mp != nullptr && (*mp)->kva != addr) mp = &(*mp)->next;
    struct isa_mem* m = *mp;
    if (m == nullptr) {
        kern::printf("_isa_free: freeing unallocted memory\n");
        return;
    }
    *mp = m->next;
    // The record supplies the channel, size and bus address, so it is freed last.
    _isa_dmamem_unmap(m->isadma, m->chan, m->kva, m->size);
    _isa_dmamem_free(m->isadma, m->chan, m->addr, m->size);
    kern_free(m);
}

paddr_t _isa_mappage(void* mem, off_t off, int prot) {
    // Here too mem must be the start of the block; a position within it is passed in off.
    struct isa_mem* m = isa_mem_head;
    while (m != nullptr && m->kva != mem) m = m->next;
    if (m == nullptr) {
        kern::printf("_isa_mappage: mapping unallocted memory\n");
        return (paddr_t)-1;
    }
    return _isa_dmamem_mmap(m->isadma, m->chan, m->addr, m->size, off, prot, 0);
}
