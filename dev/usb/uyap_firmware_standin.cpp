// stand-in: the YAP handset's program
// The YAP handset's program is its maker's and is not available here: this
// image has the layout and size of the one the handset takes (598 records
// and the terminator, 8339 bytes, addresses up to the CPU control byte),
// filled with a fixed pattern.  Its last record writes 1 to the control
// byte, which keeps the CPU held until the loader releases it.

#include "dev/usb/ezload.h"

namespace {

constexpr unsigned kRecords = 598;
constexpr unsigned kBytes = 8339;

constexpr unsigned record_length(unsigned i) {
    if (i == kRecords - 1) return 1;   // the control byte
    if (i == kRecords - 2) return 13;  // makes up the total
    return 1 + (i * 7) % 27;
}

struct image_bytes {
    uint8_t b[kBytes];
};
struct image_records {
    struct ezdata r[kRecords + 1];
};

constexpr image_bytes make_bytes() {
    image_bytes bytes{};
    uint8_t* b = bytes.b;
    uint32_t x = 0x1527u;
    for (unsigned i = 0; i + 1 < kBytes; i++) {
        x = x * 1103515245u + 12345u;
        b[i] = static_cast<uint8_t>(x >> 16);
    }
    b[kBytes - 1] = 1;
    return bytes;
}

constexpr image_bytes uyap_bytes = make_bytes();

constexpr image_records make_records() {
    image_records recs{};
    struct ezdata* r = recs.r;
    unsigned off = 0;
    for (unsigned i = 0; i < kRecords; i++) {
        const unsigned len = record_length(i);
        const unsigned addr = i == kRecords - 1 ? EZLOAD_CPUCS : off;
        r[i] = {static_cast<uint8_t>(len), static_cast<uint16_t>(addr), uyap_bytes.b + off};
        off += len;
    }
    r[kRecords] = {0, 0, nullptr};
    return recs;
}

constexpr image_records uyap_records = make_records();

constexpr unsigned total_bytes() {
    unsigned n = 0;
    for (const struct ezdata& d : uyap_records.r) n += d.length;
    return n;
}
static_assert(total_bytes() == kBytes);

}  // namespace

extern const struct ezdata* const uyap_firmware __attribute__((weak));
const struct ezdata* const uyap_firmware = uyap_records.r;
__attribute__((weak)) const struct ezdata* uyap_firmwares[] = {uyap_records.r, nullptr};
