/*
 * Takes a kernel ELF from raw bytes to a CPU ready to run it. parse_kernel validates the headers
 * and records segments, entry and physical end; load_kernel then copies by that record without
 * checking again, so both need the same file bytes. prepare writes the tables and the boot block
 * into the top of RAM and returns their addresses, which enter loads into the CPU. read_symbols
 * and the command-line helpers stand apart from that sequence and keep no state.
 */
#include "board/loader.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "cpu/cpu.h"

namespace emu::boot {

namespace {

constexpr uint8_t kElfClass32 = 1;
constexpr uint8_t kElfData2Lsb = 1;
constexpr uint16_t kEtExec = 2;
constexpr uint16_t kEmArm = 40;
constexpr uint32_t kPtLoad = 1;
constexpr size_t kEhdrSize = 52;
constexpr size_t kPhdrSize = 32;
constexpr uint32_t kMiB = 1u << 20;

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
// Stores byte by byte, so the guest sees little-endian words whatever the host's byte order or the
// alignment of p.
void put32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

std::string hex(uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08x", v);
    return buf;
}

// Size of the kernel window the loader maps from PA 0: the early region,
// grown to cover a big image plus headroom, never past RAM or into the
// device windows.
uint32_t kernel_map_size(uint32_t ram_bytes, uint32_t end_pa) {
    // Rounds up to a whole MiB because the table maps in 1 MiB sections. An image ending at
    // 0x1234567 needs 0x1634567 with headroom and gets 0x1700000 (23 MiB); one ending at 5 MiB
    // would need only 9 and gets the 16 MiB minimum. The sum is 64-bit so it cannot wrap.
    uint64_t want = std::max<uint64_t>(kEarlyMap, (uint64_t{end_pa} + kEarlyHeadroom + kMiB - 1) & ~uint64_t{kMiB - 1});
    want = std::min<uint64_t>(want, ram_bytes);
    want = std::min<uint64_t>(want, kDeviceVa - kKernelBase);
    return static_cast<uint32_t>(want);
}

}  // namespace

bool parse_kernel(std::span<const uint8_t> f, uint32_t ram_bytes, KernelImage& out,
                  std::string& err) {
    // Cleared first, but a later failure can leave segments already accepted in here, so the
    // result counts only when true is returned.
    out = KernelImage{};
    static constexpr char kNotArm[] = "not a 32-bit little-endian ARM executable";
    if (f.size() < 16 || std::memcmp(f.data(), "\x7f" "ELF", 4) != 0) {
        err = kNotArm;
        return false;
    }
    if (f[4] != kElfClass32 || f[5] != kElfData2Lsb) {
        err = kNotArm;
        return false;
    }
    if (f.size() < kEhdrSize) {
        err = "truncated ELF header";
        return false;
    }
    const uint8_t* h = f.data();
    if (le16(h + 16) != kEtExec || le16(h + 18) != kEmArm || le32(h + 20) != 1) {
        err = kNotArm;
        return false;
    }
    uint32_t entry = le32(h + 24);
    uint32_t phoff = le32(h + 28);
    uint16_t phentsize = le16(h + 42);
    uint16_t phnum = le16(h + 44);
    if (phnum == 0) {
        err = "no program headers";
        return false;
    }
    if (phentsize != kPhdrSize) {
        err = "unexpected program header size";
        return false;
    }
    // Widened to 64 bits: a phoff near 2^32 would otherwise wrap to a small sum and pass.
    if (uint64_t{phoff} + uint64_t{phnum} * kPhdrSize > f.size()) {
        err = "truncated file (program headers)";
        return false;
    }
    const uint64_t limit = ram_bytes - kLoaderArea;  // loader structures above
    bool entry_ok = false;
    for (unsigned i = 0; i < phnum; ++i) {
        const uint8_t* ph = h + phoff + i * kPhdrSize;
        if (le32(ph) != kPtLoad) continue;
        // The program header stores the offset before the virtual address, hence the swapped
        // reads. The physical address at +12 is not consulted; placement comes from vaddr alone.
        Segment s{le32(ph + 8), le32(ph + 4), le32(ph + 16), le32(ph + 20)};
        if (s.memsz == 0) continue;
        if (s.filesz > s.memsz) {
            err = "segment at " + hex(s.vaddr) + " has more file than memory bytes";
            return false;
        }
        if (uint64_t{s.offset} + s.filesz > f.size()) {
            err = "truncated file (segment at " + hex(s.vaddr) + ")";
            return false;
        }
        // The lower bound is tested first, so the subtraction cannot go negative. With 64 MiB of
        // RAM the limit is 0x3ff0000: a segment at 0xf3fe0000 may hold 0x10000 bytes, and one more
        // is refused.
        if (s.vaddr < kKernelBase || uint64_t{s.vaddr} - kKernelBase + s.memsz > limit) {
            err = "segment at " + hex(s.vaddr) + " outside RAM";
            return false;
        }
        // Ranges are half-open, so a segment may start exactly where another ends.
        for (const Segment& o : out.segments) {
            if (s.vaddr < o.vaddr + o.memsz && o.vaddr < s.vaddr + s.memsz) {
                err = "overlapping segments at " + hex(s.vaddr);
                return false;
            }
        }
        // Measured against memsz, so an entry in the zero-filled tail is accepted too.
        if (entry >= s.vaddr && entry - s.vaddr < s.memsz) entry_ok = true;
        out.segments.push_back(s);
        out.end_pa = std::max(out.end_pa, s.vaddr - kKernelBase + s.memsz);
    }
    if (out.segments.empty()) {
        err = "no loadable segments";
        return false;
    }
    if (!entry_ok) {
        err = "entry point " + hex(entry) + " outside the image";
        return false;
    }
    out.entry = entry;
    return true;
}

bool read_symbols(std::span<const uint8_t> f, std::vector<Symbol>& out, std::string& err) {
    constexpr uint32_t kShtSymtab = 2;
    constexpr size_t kShdrSize = 40, kSymSize = 16;
    out.clear();
    if (f.size() < kEhdrSize) {
        err = "truncated file";
        return false;
    }
    const uint32_t shoff = le32(&f[32]);
    const uint16_t shentsize = le16(&f[46]), shnum = le16(&f[48]);
    // A success with an empty list, so callers cannot take true to mean that names exist.
    if (shoff == 0 || shnum == 0) return true;  // stripped: no names to offer
    if (shentsize < kShdrSize || uint64_t{shoff} + uint64_t{shnum} * shentsize > f.size()) {
        err = "section headers outside the file";
        return false;
    }
    // Steps by the file's own entry size, which may exceed the 40 bytes read here.
    auto shdr = [&](uint32_t i) { return &f[shoff + size_t{i} * shentsize]; };
    for (uint32_t i = 0; i < shnum; ++i) {
        const uint8_t* sh = shdr(i);
        if (le32(sh + 4) != kShtSymtab) continue;
        const uint32_t off = le32(sh + 16), size = le32(sh + 20), link = le32(sh + 24);
        if (link >= shnum || uint64_t{off} + size > f.size()) {
            err = "symbol table outside the file";
            return false;
        }
        // A symbol table's link field is the index of the section holding its names.
        const uint8_t* str = shdr(link);
        const uint32_t stroff = le32(str + 16), strsize = le32(str + 20);
        if (uint64_t{stroff} + strsize > f.size()) {
            err = "symbol names outside the file";
            return false;
        }
        // A partial entry at the end is ignored: a size of 40 yields two symbols.
        for (uint32_t s = off; s + kSymSize <= off + size; s += kSymSize) {
            const uint8_t* sym = &f[s];
            const uint32_t name = le32(sym);
            const unsigned type = sym[12] & 0xf;
            const uint16_t shndx = le16(sym + 14);
            // Defined objects, functions and untyped labels only.
            if (shndx == 0 || type > 2 || name == 0 || name >= strsize) continue;
            const char* p = reinterpret_cast<const char*>(&f[stroff + name]);
            // Bounded by what is left of the string table, so a name lacking its terminator ends
            // there instead of running on.
            const size_t len = strnlen(p, strsize - name);
            if (len == 0 || p[0] == '$') continue;
            out.push_back({std::string(p, len), le32(sym + 4), le32(sym + 8), type == 2});
        }
        // Stops after the first symbol table, even when it yielded no names.
        return true;
    }
    return true;
}

void load_kernel(std::span<const uint8_t> f, const KernelImage& img, uint8_t* ram) {
    for (const Segment& s : img.segments) {
        uint8_t* dst = ram + (s.vaddr - kKernelBase);
        std::memcpy(dst, f.data() + s.offset, s.filesz);
        // Clears the part of the segment the file does not supply, such as .bss, so nothing left
        // in RAM by an earlier boot shows through.
        std::memset(dst + s.filesz, 0, s.memsz - s.filesz);
    }
}

bool console_is_vga(const std::vector<std::string>& args) {
    for (const std::string& a : args)
        if (a.rfind("console=", 0) == 0) return a.compare(8, 3, "vga") == 0;
    return false;
}

bool make_command_line(const std::string& bootfile, const std::vector<std::string>& args,
                       std::string& out, std::string& err) {
    out = bootfile;
    bool console = false;
    for (const std::string& a : args) {
        out += ' ';
        out += a;
        if (a.rfind("console=", 0) == 0) console = true;
    }
    if (!console) out += " console=fcom";
    // Checked after the default console is added, so those 13 characters count towards the limit.
    // On failure out still holds the overlong line.
    if (out.size() > kMaxCommandLine) {
        err = "boot command line is " + std::to_string(out.size()) + " characters (at most " +
              std::to_string(kMaxCommandLine) + ")";
        return false;
    }
    return true;
}

uint32_t loader_va(uint32_t ram_bytes, uint32_t pa) {
    // At exactly 208 MiB the window ends just below the device windows, so the plain mapping still
    // fits. With 256 MiB, PA 0x0fff0000 goes to 0xefff0000 instead.
    if (ram_bytes <= kDeviceVa - kKernelBase) return kKernelBase + pa;
    return kHighRamAlias + pa;
}

HandOff prepare(uint8_t* ram, uint32_t ram_bytes, const KernelImage& img, const BootParams& p) {
    HandOff h;
    const uint32_t area = ram_bytes - kLoaderArea;
    h.l1_pa = area + kL1Offset;
    h.bootinfo_pa = area + kBootInfoOffset;
    h.cmdline_pa = area + kCmdlineOffset;
    h.l1_va = loader_va(ram_bytes, h.l1_pa);
    h.bootinfo_va = loader_va(ram_bytes, h.bootinfo_pa);
    h.cmdline_va = loader_va(ram_bytes, h.cmdline_pa);
    h.entry = img.entry;

    // Must precede the writes below. Zero first-level entries fault, so any address not mapped
    // here stays unmapped.
    std::memset(ram + area, 0, kLoaderArea);
    uint8_t* l1 = ram + h.l1_pa;
    // One 4-byte entry per MiB of address space: VA 0xf0000000 is entry 0xf00, at byte 0x3c00 of
    // the table.
    auto map = [&](uint32_t va, uint32_t pa) { put32(l1 + (va >> 20) * 4, (pa & ~(kMiB - 1)) | kSectionBits); };
    const uint32_t kmap = kernel_map_size(ram_bytes, img.end_pa);
    for (uint32_t off = 0; off < kmap; off += kMiB) map(kKernelBase + off, off);
    const uint32_t last = ram_bytes - kMiB;
    // The early window may stop short of the loader's area: with 64 MiB and a small image it
    // covers 16 MiB, while the area lies at 63 MiB and up. Where the window already reaches it,
    // this rewrites the same entry.
    map(loader_va(ram_bytes, last), last);

    uint8_t* bi = ram + h.bootinfo_pa;
    put32(bi + 0, p.magic);
    put32(bi + 4, 0);  // no argument page: equal to vector_page, so not mapped
    put32(bi + 8, 0);
    put32(bi + 12, h.cmdline_va);
    put32(bi + 16, h.l1_va);
    put32(bi + 20, 0);
    put32(bi + 24, ram_bytes);
    put32(bi + 28, 0);
    put32(bi + 32, p.fclk);
    // Words 36-44 stay zero.

    size_t n = std::min(p.cmdline.size(), kMaxCommandLine);
    std::memcpy(ram + h.cmdline_pa, p.cmdline.data(), n);
    ram[h.cmdline_pa + n] = 0;
    return h;
}

void enter(Cpu& cpu, const HandOff& h) {
    cpu.reset();
    static constexpr Mode kModes[] = {Mode::Usr, Mode::Fiq, Mode::Irq, Mode::Svc, Mode::Abt, Mode::Und};
    for (Mode m : kModes) {
        // Stops before r15; the pc is set last. User mode has no SPSR, so it is skipped below.
        for (unsigned r = 0; r < 15; ++r) cpu.set_banked_reg(m, r, 0);
        if (m != Mode::Usr) cpu.set_spsr(m, 0);
    }
    cpu.set_cpsr(static_cast<uint32_t>(Mode::Svc) | psr::I | psr::F);
    // Read after the reset and then modified, so the fields not set here keep their reset values.
    Cp15State s = cpu.cp15();
    s.control = kEntryControl;
    // The table base is a physical address, since the walk itself is not translated.
    s.ttb = h.l1_pa;
    // Domain 0 as client, so the access permissions in the section entries are enforced.
    s.dacr = 1;
    cpu.set_cp15(s);
    cpu.set_reg(0, h.bootinfo_va);
    cpu.set_pc(h.entry);
}

}  // namespace emu::boot
