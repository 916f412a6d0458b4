// User memory a sorvik32 program could address: a host mapping below
// 4 GiB, so that its 32-bit addresses are host addresses too.  Addresses
// below 4096 fault (the host copy routines).
#pragma once

#include <sys/mman.h>

#include <stdint.h>
#include <string.h>

#include <stdexcept>

#include "compat/sorvik32/sorvik32_types.h"

namespace sorvik32_test {

// A user address that faults.
constexpr sorvik32_uptr_t kBad = 16;

class user_arena {
public:
    explicit user_arena(size_t size = 1 << 16) : size_(size) {
        void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
        if (p == MAP_FAILED || reinterpret_cast<uintptr_t>(p) + size > 0x100000000ull)
            throw std::runtime_error("no user memory below 4 GiB");
        base_ = static_cast<uint8_t*>(p);
        memset(base_, 0xA5, size_);
    }
    ~user_arena() { munmap(base_, size_); }
    user_arena(const user_arena&) = delete;
    user_arena& operator=(const user_arena&) = delete;

    // The user address of byte off, and the bytes behind it.
    sorvik32_uptr_t at(size_t off) const { return (sorvik32_uptr_t)reinterpret_cast<uintptr_t>(base_ + off); }
    uint8_t* bytes(size_t off) { return base_ + off; }
    template <typename T>
    void put(size_t off, const T& v) {
        memcpy(base_ + off, &v, sizeof v);
    }
    template <typename T>
    T get(size_t off) const {
        T v;
        memcpy(&v, base_ + off, sizeof v);
        return v;
    }

private:
    uint8_t* base_;
    size_t size_;
};

}  // namespace sorvik32_test
