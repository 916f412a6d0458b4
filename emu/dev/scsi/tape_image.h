// The tape image format: records one after another, each framed by its
// length as 4 bytes little-endian before it; a length of 0 is a file mark.
// The end of the file is the end of the recorded data.  A frame that runs
// past the end of the file ends the data where it starts (the bytes after
// it are never read and the next write overwrites them).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace emu::scsi {

struct TapeRecord {
    uint64_t off = 0;  // of the record's data (its length word sits 4 bytes before)
    uint32_t len = 0;  // 0: a file mark
    bool mark() const { return len == 0; }
};

// The records of an image; `end` is where the well-formed data ends.
std::vector<TapeRecord> parse_tape_image(const uint8_t* data, size_t n, uint64_t& end);

}  // namespace emu::scsi
