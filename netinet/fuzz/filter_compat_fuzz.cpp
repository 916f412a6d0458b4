// libFuzzer target: old (4.1 series) control records of every type and
// version through ipf_in_compat and ipf_out_compat
// (netinet/ip_fil_compat*.cpp).  User space is one buffer holding exactly
// the input's record bytes, and the current records are heap blocks of
// exactly the size the conversion may use, so AddressSanitizer sees any
// byte read or written past either; every allocation must be back after
// each call.
//
// Input: type byte, control byte (bit 0: output; bits 1-7 pick a version
// from the boundaries of the version ranges, or take the next four bytes
// as the version), a 16-bit record size for input conversions, then the
// record: the old one (input) or the current one (output).

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <sys/mman.h>

#include <vector>

#include "netinet/ip_fil.h"
#include "netinet/ip_fil_compat.h"
#include "netinet/ip_fil_obj.h"
#include "sys/errno.h"
#include "sys/malloc.h"

// ---- Doubles of the services the conversions use.

namespace libkern {
void* memcpy(void* dst, const void* src, size_t len) { return ::memcpy(dst, src, len); }
void* memset(void* dst, int c, size_t len) { return ::memset(dst, c, len); }
}  // namespace libkern

namespace {
long live_blocks;
const uint8_t* user_base;
size_t user_len;
uint8_t* out_base;
size_t out_len;

bool inside(uintptr_t a, size_t n, uintptr_t base, size_t len) { return a >= base && n <= len && a - base <= len - n; }
}  // namespace

extern "C" {
void* kern_malloc(size_t size, int flags) {
    void* p = malloc(size ? size : 1);
    if (p == nullptr) return nullptr;
    if (flags & M_ZEROFILL) memset(p, 0, size);
    live_blocks++;
    return p;
}
void kern_free(void* p) {
    if (p == nullptr) return;
    live_blocks--;
    free(p);
}
}
extern "C" int copyin(const void* uaddr, void* kaddr, size_t len) {
    if (!inside(reinterpret_cast<uintptr_t>(uaddr), len, reinterpret_cast<uintptr_t>(user_base), user_len))
        return EFAULT;
    memcpy(kaddr, uaddr, len);
    return 0;
}
extern "C" int copyout(const void* kaddr, void* uaddr, size_t len) {
    if (!inside(reinterpret_cast<uintptr_t>(uaddr), len, reinterpret_cast<uintptr_t>(out_base), out_len))
        return EFAULT;
    memcpy(uaddr, kaddr, len);
    return 0;
}

// The current sizes and minimum versions, as the object transport has them.
const ipf_objsz ipf_objbytes[IPFOBJ_COUNT] = {
    {1, 408, 5010000}, {1, 820, 5010000}, {0, 204, 5010000}, {0, 48, 4010100},  {0, 72, 5010000},
    {1, 496, 5010000}, {0, 1836, 5010000}, {0, 1040, 5010000}, {1, 1360, 5010000}, {0, 64, 5010000},
    {1, 624, 5010000}, {0, 2348, 5010000}, {0, 228, 5010000}, {0, 104, 4010100}, {0, 440, 5010000},
    {0, 36, 4011400},  {0, 12, 4011400},   {0, 8, 4011400},    {0, 28, 4011400},  {0, 576, 0},
    {1, 0, 0},         {0, 0, 0},          {0, 176, 5010000},
};

namespace {

constexpr uint32_t kVersions[] = {
    0,       4010000, 4010099, 4010100, 4010299, 4010300, 4011099, 4011100, 4011399, 4011400, 4011599,
    4011600, 4012099, 4012100, 4012299, 4012300, 4012399, 4012400, 4012499, 4012500, 4012699, 4012700,
    4012899, 4012900, 4013199, 4013200, 4013299, 4013300, 4013399, 4013400, 4999999, 5000000, 5010000,
};

// User space: a low mapping (pointer slots are 32 bits) whose end meets a
// page that faults, records placed flush against it.
constexpr size_t kUserBytes = 1 << 16;
uint8_t* user_area()
{
    static uint8_t* area = [] {
        void* p = mmap(nullptr, kUserBytes + 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
        if (p == MAP_FAILED) abort();
        mprotect(static_cast<uint8_t*>(p) + kUserBytes, 4096, PROT_NONE);
        return static_cast<uint8_t*>(p);
    }();
    return area;
}

uint32_t rd32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
void wr32(uint8_t* p, uint32_t v) { memcpy(p, &v, 4); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    const int type = data[0] % IPFOBJ_COUNT;
    const bool out = data[1] & 1;
    const unsigned pick = data[1] >> 1;
    int recsize = data[2] | data[3] << 8;
    data += 4;
    size -= 4;
    uint32_t rev;
    if (pick < sizeof kVersions / sizeof kVersions[0]) {
        rev = kVersions[pick];
    } else {
        if (size < 4) return 0;
        rev = rd32(data);
        data += 4;
        size -= 4;
    }
    ipf_main_soft softc{};
    ipf_obj obj{};
    obj.ipfo_rev = rev;
    obj.ipfo_type = type;

    if (!out) {
        // The old record is exactly the input's bytes; the current record
        // exactly what the caller would hand in.
        if (size > kUserBytes) return 0;
        uint8_t* user = user_area() + kUserBytes - size;
        memcpy(user, data, size);
        user_base = user;
        user_len = size;
        obj.ipfo_ptr = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(user));
        obj.ipfo_size = static_cast<uint32_t>(size);
        const size_t fixed = ipf_objbytes[type].size;
        const size_t cursize = static_cast<size_t>(recsize) > fixed ? static_cast<size_t>(recsize) : fixed;
        std::vector<uint8_t> cur(cursize ? cursize : 1, 0x5a);
        (void)ipf_in_compat(&softc, &obj, cur.data(), recsize);
    } else {
        // A current record as the kernel makes it: its own size fields
        // describe the block it is in.
        size_t cursize = ipf_objbytes[type].size;
        if (type == IPFOBJ_RULE || type == IPFOBJ_NATRULE || type == IPFOBJ_NATSAVE) cursize += size % 1024;
        std::vector<uint8_t> cur(cursize ? cursize : 1, 0);
        memcpy(cur.data(), data, size < cur.size() ? size : cur.size());
        if (type == IPFOBJ_RULE) {
            wr32(cur.data() + 76, static_cast<uint32_t>(cursize));
            if (rd32(cur.data() + 396) > cursize - 400) wr32(cur.data() + 396, static_cast<uint32_t>(cursize - 400));
        } else if (type == IPFOBJ_NATRULE) {
            wr32(cur.data() + 120, static_cast<uint32_t>(cursize));
            if (rd32(cur.data() + 484) > cursize - 488) wr32(cur.data() + 484, static_cast<uint32_t>(cursize - 488));
        } else if (type == IPFOBJ_NATSAVE) {
            wr32(cur.data() + 4, static_cast<uint32_t>(cursize - (1360 - 496)));
        }
        // Room for the largest old record and a 4.1.34 rule's data.
        constexpr size_t room = 2048;
        out_base = user_area() + kUserBytes - room;
        out_len = room;
        obj.ipfo_ptr = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(out_base));
        (void)ipf_out_compat(&softc, &obj, cur.data());
    }
    if (live_blocks != 0) abort();
    return 0;
}
