/*
 * Walks the length-prefixed frames from the start of the image, recording where each one's data
 * lies, and stops at the first incomplete frame.
 */
#include "dev/scsi/tape_image.h"

namespace emu::scsi {

std::vector<TapeRecord> parse_tape_image(const uint8_t* data, size_t n, uint64_t& end) {
    std::vector<TapeRecord> out;
    uint64_t off = 0;
    while (off <= n && n - off >= 4) {
        const uint32_t len = uint32_t(data[off]) | uint32_t(data[off + 1]) << 8 | uint32_t(data[off + 2]) << 16 |
                             uint32_t(data[off + 3]) << 24;
        // The loop condition guarantees four bytes here, so the subtraction cannot wrap.
        if (len > n - off - 4) break;
        out.push_back({off + 4, len});
        off += 4 + uint64_t(len);
    }
    end = off;
    return out;
}

}  // namespace emu::scsi
