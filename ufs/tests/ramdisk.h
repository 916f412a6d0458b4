// A RAM disk for the file-system tests, attached through the device
// switches as "ramdisk": unit u's partition 'a' and the raw partition 'c'
// both cover its whole image (a bare file-system image, no label), sized
// when the image is loaded; the label (unit::label) is what the label
// requests answer.  Requests complete inside the strategy call.
// It logs every transfer in order (for crash-order tests), fails the N-th
// read or write on request, and can present itself as a wedge of a given
// partition type.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "sys/buf.h"
#include "sys/conf.h"
#include "sys/disklabel.h"

namespace ramdisk {

constexpr int kUnits = 2;
constexpr int kPartitions = 8;

struct io {
    bool write;
    int64_t blkno;   // 512-byte sectors from the start of the disk
    int64_t bcount;  // bytes
    std::vector<uint8_t> data;  // what a write carried (as far as it reached the disk)
};

// The disk as a crash after the first n logged writes would leave it:
// base (the disk when logging began) with those writes applied in order.
std::vector<uint8_t> crash_image(const std::vector<uint8_t>& base, const std::vector<io>& log, size_t n);

struct unit {
    std::vector<uint8_t> data;
    struct disklabel label;
    int opens;                 // opens minus closes, all partitions
    int open_flags_last;       // FREAD/FWRITE of the last open
    int reads, writes;         // transfers seen
    int cache_syncs;           // DIOCCACHESYNC requests
    std::vector<io> log;       // every transfer, in order
    bool logging;
    // The read or write with this 1-based number (counting from the last
    // arm) fails with fail_error; 0: none.
    int fail_read_at, fail_write_at;
    int fail_error;
    int reads_since_arm, writes_since_arm;
    int fail_cache_syncs;      // the next this many DIOCCACHESYNC requests fail with fail_error
    std::string wedge_ptype;   // non-empty: DIOCGWEDGEINFO answers with it
};

extern unit units[kUnits];
extern int bmajor, cmajor;

// Attaches the driver once; later calls only reset every unit (empty).
void attach();
// Unit u takes these bytes as its disk; the size is rounded up to whole
// sectors.
void load(int u, const std::vector<uint8_t>& image);
void load_size(int u, size_t bytes);  // a zeroed disk of that size
dev_t bdev(int u, int part = 0);
dev_t cdev(int u, int part = 0);
// Fails the n-th read (or write) from now on with error.
void fail_read(int u, int n, int error = 5);
void fail_write(int u, int n, int error = 5);
// Fails the next n cache-synchronise requests with error.
void fail_cache_syncs(int u, int n, int error = 5);

}  // namespace ramdisk
