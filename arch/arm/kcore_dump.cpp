// The crash dump's header block and its place in the dump partition.

#include "arch/arm/kcore_dump.h"

#include "arch/arm/include/machine/bootconfig.h"

#include "lib/libkern/libkern.h"
#include "sys/endian.h"

namespace {

// The first word, read as big-endian by dump readers: flags 1 (bits
// 26-31), machine 143 (bits 16-25), magic 0x8fca.
constexpr uint32_t kMidMagic = (1u << 26) | (143u << 16) | 0x8fca;
constexpr uint32_t kHeaderVersion = 1;
// The machine header after the first two words, up to its segment list.
constexpr u_int kMachHeader = 32;
constexpr u_int kSegSize = 16;

void put_le(uint8_t* p, uint64_t v, u_int n) {
    for (u_int i = 0; i < n; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

int cpu_dump_header_blocks(u_int nsegs) {
    const uint64_t bytes = 8 + kMachHeader + static_cast<uint64_t>(kSegSize) * nsegs;
    return (bytes + KCORE_BLKSIZE - 1) / KCORE_BLKSIZE == 1 ? 1 : -1;
}

int cpu_dump_header(uint8_t* blk, paddr_t l1_pa, const struct bootconfig* bc) {
    libkern::memset(blk, 0, KCORE_BLKSIZE);
    // A count beyond the record's own array is not believed either.
    if (cpu_dump_header_blocks(bc->dramblocks) != 1 || bc->dramblocks > sizeof bc->dram / sizeof bc->dram[0])
        return -1;
    be32enc(blk, kMidMagic);
    put_le(blk + 4, KCORE_BLKSIZE - 8, 4);
    put_le(blk + 8, kHeaderVersion, 4);
    put_le(blk + 12, 0, 4);  // flags
    put_le(blk + 16, l1_pa, 4);
    // A user L1 table (offset 20) and its size (24) are not dumped: 0.
    put_le(blk + 28, bc->dramblocks, 4);
    put_le(blk + 32, kMachHeader, 4);  // from offset 8
    uint8_t* seg = blk + 8 + kMachHeader;
    for (u_int i = 0; i < bc->dramblocks; i++, seg += kSegSize) {
        put_le(seg, bc->dram[i].address, 8);
        put_le(seg + 8, static_cast<uint64_t>(bc->dram[i].pages) * 4096, 8);
    }
    return 0;
}

void cpu_dump_layout(long nblks, u_int dramblocks, u_int pages, long* lo, int* size) {
    if (nblks <= KCORE_BLKS_PER_PAGE) return;
    if (cpu_dump_header_blocks(dramblocks) != 1) {
        *size = 0;
        return;
    }
    if (dramblocks == 0) {
        *lo = nblks - 1;
        *size = 0;
        return;
    }
    // The header block and 8 blocks a page, clear of the partition's
    // first blocks (its label).
    const long need = static_cast<long>(KCORE_BLKS_PER_PAGE) * pages + 1;
    if (nblks - 7 <= need) {
        *size = 0;
        return;
    }
    *lo = nblks - need;
    *size = static_cast<int>(pages);
}
