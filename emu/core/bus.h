// The physical address space as the CPU sees it.  The board implements it;
// the CPU core caches page_ptr() results in its soft TLB and goes through
// read()/write() for everything that is not plain memory.
#pragma once

#include <cstdint>

namespace emu {

enum class Access : uint8_t { Read, Write, Fetch };

class Bus {
public:
    virtual ~Bus() = default;

    // Host pointer to the start of the 4 KiB physical page holding `pa`, if
    // that whole page is plain memory that may be accessed this way without
    // side effects (RAM for any access; ROM for Read/Fetch only).  nullptr
    // sends the access to read()/write().
    virtual uint8_t* page_ptr(uint32_t pa, Access a) = 0;

    // Slow path.  `size` is 1, 2 or 4 and `pa` is aligned to it.  Returns
    // false on a bus error, which the CPU turns into an external abort.
    // Before calling either, the CPU brings the clock up to date with the
    // instructions it has executed, so devices see the exact time.
    virtual bool read(uint32_t pa, unsigned size, uint32_t& value, Access a) = 0;
    virtual bool write(uint32_t pa, unsigned size, uint32_t value) = 0;

    // Bumped whenever the answers of page_ptr() may have changed (for
    // example when a window is remapped); the CPU flushes its soft TLB when
    // it sees a new value.
    uint32_t map_generation() const { return map_generation_; }

protected:
    void bump_map_generation() { ++map_generation_; }

private:
    uint32_t map_generation_ = 0;
};

}  // namespace emu
