// The boot loader's side of the hand-off: load the kernel ELF into RAM,
// leave the boot-information block, the command line and an L1
// translation table near the end of RAM, and set the CPU up the way the
// kernel's `start` expects (SVC mode, IRQ and FIQ masked, MMU on, r0 = the
// block's virtual address).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace emu {

class Cpu;

namespace boot {

constexpr uint32_t kKernelBase = 0xf0000000;  // VA of physical RAM start
constexpr uint32_t kMagic = 0x43415453;
constexpr uint32_t kDefaultFclk = 50'000'000;
constexpr size_t kMaxCommandLine = 255;

// The loader's structures live in the last 64 KiB of RAM, out of the way of
// the kernel's boot allocations, which grow upward from the end of its image.
constexpr uint32_t kLoaderArea = 0x10000;
constexpr uint32_t kL1Offset = 0x0000;        // from the start of that area; 16 KiB
constexpr uint32_t kBootInfoOffset = 0x4000;  // 48 bytes
constexpr uint32_t kCmdlineOffset = 0x4100;   // 256 bytes

// The loader maps the kernel's VA window 0xf0000000 + PA for at least this
// much RAM from its start (more when the image itself is bigger), since the
// kernel zeroes its first allocations there before it has tables of its own.
constexpr uint32_t kEarlyMap = 16u << 20;
// Headroom mapped past the end of a big image for those allocations.
constexpr uint32_t kEarlyHeadroom = 4u << 20;
// The kernel's device windows begin here; loader mappings stay below.
constexpr uint32_t kDeviceVa = 0xfd000000;
// Where the last MiB of RAM is mapped when 0xf0000000 + PA would reach the
// device windows (RAM above 208 MiB): 0xe0000000 + PA, below the kernel.
constexpr uint32_t kHighRamAlias = 0xe0000000;

// Section descriptor the loader writes: privileged read/write (AP 01),
// domain 0, cacheable and bufferable, bit 4 set as the SA-110 wants.
constexpr uint32_t kSectionBits = 0x400 | 0x10 | 0x8 | 0x4 | 0x2;

// Control register at entry: MMU on, 32-bit program and data space, late
// aborts; caches, write buffer and alignment checking off.
constexpr uint32_t kEntryControl = 0x70 | 0x1;

struct Segment {
    uint32_t vaddr;
    uint32_t offset;
    uint32_t filesz;
    uint32_t memsz;
};

struct KernelImage {
    uint32_t entry = 0;
    uint32_t end_pa = 0;  // physical end of the highest segment (memsz)
    std::vector<Segment> segments;
};

// Checks an ELF image and describes its loadable segments.  False with a
// short reason in `err` ("not a 32-bit little-endian ARM executable",
// "truncated file", "segment at 0x... outside RAM", ...).  `ram_bytes`
// bounds the image: it must end below the loader's area.
bool parse_kernel(std::span<const uint8_t> file, uint32_t ram_bytes, KernelImage& out,
                  std::string& err);

// A named address from the image's symbol table (.symtab).
struct Symbol {
    std::string name;
    uint32_t value = 0;
    uint32_t size = 0;
    bool function = false;
};

// The defined symbols of an image that parse_kernel accepted: objects,
// functions and untyped labels; section, file and mapping symbols ($a, $d)
// are left out.  An image without a symbol table gives none.  False with a
// short reason when the section headers or the table are malformed.
bool read_symbols(std::span<const uint8_t> file, std::vector<Symbol>& out, std::string& err);

// Copies the segments into RAM (zero-filling p_memsz beyond p_filesz).
void load_kernel(std::span<const uint8_t> file, const KernelImage& img, uint8_t* ram);

// The boot command line: the boot file name, then the boot arguments, with
// "console=fcom" appended unless one of them chooses a console.  False when
// the result exceeds 255 characters.
bool make_command_line(const std::string& bootfile, const std::vector<std::string>& args,
                       std::string& out, std::string& err);

// Whether the kernel's console, as the boot arguments choose it (the first
// "console=" word), is the screen with the PC keyboard.
bool console_is_vga(const std::vector<std::string>& args);

struct HandOff {
    uint32_t l1_pa = 0, l1_va = 0;
    uint32_t bootinfo_pa = 0, bootinfo_va = 0;
    uint32_t cmdline_pa = 0, cmdline_va = 0;
    uint32_t entry = 0;
};

struct BootParams {
    uint32_t magic = kMagic;
    uint32_t fclk = kDefaultFclk;
    std::string cmdline;
};

// VA at which the loader maps physical address `pa` of its own area.
uint32_t loader_va(uint32_t ram_bytes, uint32_t pa);

// Writes the L1 table, the boot-information block and the command line
// into RAM (`ram_bytes` a multiple of 1 MiB, at least 2 MiB).
HandOff prepare(uint8_t* ram, uint32_t ram_bytes, const KernelImage& img, const BootParams& p);

// Puts the CPU in the entry state: reset, then SVC with IRQ/FIQ masked, the
// loader's table active, r0 = block VA, every other register 0, pc = entry.
void enter(Cpu& cpu, const HandOff& h);

}  // namespace boot
}  // namespace emu
