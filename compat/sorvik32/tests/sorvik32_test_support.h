// Helpers of the sorvik32 host tests: user memory in the low 4 GB (user
// pointers of these programs are 32-bit words) and little-endian reads of
// records at the offsets the older convention gives them.
#pragma once

#include <stdint.h>
#include <string.h>
#ifndef S32TEST_NO_USER_PAGE
#include <sys/mman.h>
#endif

namespace s32test {

inline uint32_t get32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline uint16_t get16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
inline uint64_t get64(const uint8_t* p) { return get32(p) | uint64_t(get32(p + 4)) << 32; }
inline void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; i++) p[i] = uint8_t(v >> (8 * i));
}
inline void put16(uint8_t* p, uint16_t v) { p[0] = uint8_t(v), p[1] = uint8_t(v >> 8); }
inline void put64(uint8_t* p, uint64_t v) { put32(p, uint32_t(v)), put32(p + 4, uint32_t(v >> 32)); }
inline uint32_t uaddr(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

#ifndef S32TEST_NO_USER_PAGE
// 64 KB of user memory below 4 GB, filled with 0xee so that a field the
// kernel forgot to write shows; at(n) hands out n-byte pieces in order.
class user_page {
public:
    static constexpr size_t kSize = 65536;
    user_page() {
        void* p = mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
        base_ = p == MAP_FAILED ? nullptr : static_cast<uint8_t*>(p);
        if (base_ != nullptr) memset(base_, 0xee, kSize);
    }
    ~user_page() {
        if (base_ != nullptr) munmap(base_, kSize);
    }
    user_page(const user_page&) = delete;
    user_page& operator=(const user_page&) = delete;
    uint8_t* at(size_t n) {
        uint8_t* p = base_ + used_;
        used_ += (n + 15) & ~size_t(15);
        return p;
    }

private:
    uint8_t* base_ = nullptr;
    size_t used_ = 0;
};

#endif

// The user address that faults (the host's copy routines refuse page 0).
constexpr uint32_t kBadAddr = 16;

}  // namespace s32test
