/*
 * Checks an ARM ELF image, copies its segments into flat RAM and drives the CPU core until the
 * program ends. parse_elf turns the file bytes into a Program, and Machine::load relies on its
 * range checks, so it must get the same bytes. During run, traps come back from the core through
 * on_exception and end in either a system call or finish. The flag done_ ties these together:
 * finish sets it, run loops until it is set, and load clears it, so another run after an ending
 * needs a fresh load.
 */
#include "user/user.h"

#include <sys/mman.h>

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

namespace emu::user {

namespace {

// Neither reader checks bounds; the caller must have shown that the bytes from off onwards exist.
uint16_t get16(const std::vector<uint8_t>& f, size_t off) {
    return uint16_t(f[off] | f[off + 1] << 8);
}

uint32_t get32(const std::vector<uint8_t>& f, size_t off) {
    return uint32_t(f[off]) | uint32_t(f[off + 1]) << 8 | uint32_t(f[off + 2]) << 16 |
           uint32_t(f[off + 3]) << 24;
}

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
    // Longer text is cut to 255 characters, since vsnprintf stops at the buffer's end and still
    // terminates it.
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return buf;
}

constexpr size_t kEhdrSize = 52, kPhdrSize = 32;
constexpr uint16_t kEtExec = 2, kEtDyn = 3, kEmArm = 40;
constexpr uint32_t kPtLoad = 1, kPtDynamic = 2, kPtInterp = 3;
constexpr uint32_t kPfX = 1;
constexpr uint32_t kEfArmBe8 = 0x00800000;

}  // namespace

bool parse_elf(const std::vector<uint8_t>& f, Program& out, std::string& err) {
    out = Program{};
    // The size test comes first: the header fields read below lie within these 52 bytes, the last
    // at offset 44.
    if (f.size() < kEhdrSize || std::memcmp(f.data(), "\x7f" "ELF", 4) != 0) {
        err = "not an ELF file";
        return false;
    }
    if (f[4] != 1) {
        err = "not a 32-bit ELF file";
        return false;
    }
    if (f[5] != 1) {
        err = "not a little-endian ELF file";
        return false;
    }
    if (f[6] != 1 || get32(f, 20) != 1) {
        err = "unknown ELF version";
        return false;
    }
    if (get16(f, 18) != kEmArm) {
        err = "not an ARM ELF file";
        return false;
    }
    uint16_t type = get16(f, 16);
    if (type != kEtExec) {
        err = type == kEtDyn ? "not a static executable (position-independent)"
                             : format("not an executable (ELF type %u)", type);
        return false;
    }
    if (get32(f, 36) & kEfArmBe8) {
        err = "big-endian (BE8) code";
        return false;
    }
    uint32_t phoff = get32(f, 28);
    uint16_t phentsize = get16(f, 42), phnum = get16(f, 44);
    // The order matters: phoff is compared with the size before the subtraction, which could
    // otherwise wrap. Three entries, for example, need 96 bytes after phoff.
    if (phnum == 0 || phentsize != kPhdrSize || phoff > f.size() ||
        uint64_t(phnum) * kPhdrSize > f.size() - phoff) {
        err = "bad program header table";
        return false;
    }
    for (unsigned i = 0; i < phnum; ++i) {
        size_t ph = phoff + size_t(i) * kPhdrSize;
        uint32_t ptype = get32(f, ph);
        if (ptype == kPtInterp || ptype == kPtDynamic) {
            err = "dynamically linked";
            return false;
        }
        if (ptype != kPtLoad) continue;
        Segment s;
        s.offset = get32(f, ph + 4);
        s.vaddr = get32(f, ph + 8);
        s.filesz = get32(f, ph + 16);
        s.memsz = get32(f, ph + 20);
        s.exec = get32(f, ph + 24) & kPfX;
        // load clears memsz bytes and then copies filesz bytes, so a larger filesz would write
        // past the range checked for the segment.
        if (s.filesz > s.memsz) {
            err = format("segment %u: file size 0x%" PRIx32 " exceeds memory size 0x%" PRIx32, i,
                         s.filesz, s.memsz);
            return false;
        }
        // The sum is taken in 64 bits; in 32 bits, an offset near 0xffffffff would wrap to a small
        // value and pass.
        if (uint64_t(s.offset) + s.filesz > f.size()) {
            err = format("segment %u extends past the end of the file", i);
            return false;
        }
        if (s.memsz == 0) continue;
        // The end may touch the limit: 0x1000 bytes at 0x0f7ff000 end exactly at kStackLimit,
        // 0x0f800000, and pass, while one byte more is refused.
        if (s.vaddr < kNullGuard || uint64_t(s.vaddr) + s.memsz > kStackLimit) {
            err = format("segment at 0x%08" PRIx32 "-0x%08" PRIx64
                         " outside the program area 0x%08" PRIx32 "-0x%08" PRIx32,
                         s.vaddr, uint64_t(s.vaddr) + s.memsz, kNullGuard, kStackLimit);
            return false;
        }
        out.segments.push_back(s);
    }
    if (out.segments.empty()) {
        err = "no loadable segment";
        return false;
    }
    out.entry = get32(f, 24);
    bool entry_ok = false;
    for (const Segment& s : out.segments)
        if (s.exec && out.entry >= s.vaddr && uint64_t(out.entry) + 4 <= uint64_t(s.vaddr) + s.memsz)
            entry_ok = true;
    // ARM instructions are word-aligned, so an entry with either low bit set, such as a Thumb
    // address with bit 0 set, is refused.
    if (!entry_ok || (out.entry & 3)) {
        err = format("entry point 0x%08" PRIx32 " is not ARM code in an executable segment",
                     out.entry);
        return false;
    }
    return true;
}

// ---- RAM ------------------------------------------------------------------------

RamBus::RamBus() {
    // Untouched pages cost nothing: the kernel zero-fills them on first use.
    void* p = mmap(nullptr, kRamBytes, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    ram_ = static_cast<uint8_t*>(p);
}

RamBus::~RamBus() { munmap(ram_, kRamBytes); }

// Testing len first keeps kRamBytes - len from wrapping, and pa + len is never formed. Four bytes
// at 0x0ffffffe fail because the last valid start is 0x0ffffffc; two bytes there pass.
bool RamBus::ok(uint32_t pa, uint32_t len) const {
    return pa >= kNullGuard && len <= kRamBytes && pa <= kRamBytes - len;
}

// Testing one byte answers for its whole 4 KiB page, because the guard and the RAM size are both
// multiples of 4 KiB. The result is the page's start, not the address of pa.
uint8_t* RamBus::page_ptr(uint32_t pa, Access) {
    return ok(pa, 1) ? ram_ + (pa & ~0xfffu) : nullptr;
}

// Assembles the value byte by byte in little-endian order, so neither the host's byte order nor
// alignment matters. On failure value is left alone and pa is kept for the data abort message.
bool RamBus::read(uint32_t pa, unsigned size, uint32_t& value, Access) {
    if (!ok(pa, size)) {
        last_fault_ = pa;
        return false;
    }
    value = 0;
    for (unsigned i = 0; i < size; ++i) value |= uint32_t(ram_[pa + i]) << (8 * i);
    return true;
}

// The whole range is checked before the first byte is stored, so a refused write changes nothing.
bool RamBus::write(uint32_t pa, unsigned size, uint32_t value) {
    if (!ok(pa, size)) {
        last_fault_ = pa;
        return false;
    }
    for (unsigned i = 0; i < size; ++i) ram_[pa + i] = uint8_t(value >> (8 * i));
    return true;
}

uint8_t* RamBus::span(uint32_t addr, uint32_t len) {
    // A zero length succeeds for any address, so a write call of no bytes with a bad pointer
    // returns 0, not EFAULT.
    if (len == 0) return ram_ + kNullGuard;
    return ok(addr, len) ? ram_ + addr : nullptr;
}

// ---- the machine ----------------------------------------------------------------

Machine::Machine(WriteSink sink) : sink_(std::move(sink)), cpu_(std::make_unique<Cpu>(bus_, clock_)) {
    // The hook keeps a raw pointer to this object, which therefore has to stay at one address;
    // copying is deleted.
    cpu_->set_exception_hook(&Machine::on_exception, this);
}

Machine::~Machine() = default;

void Machine::load(const std::vector<uint8_t>& file, const Program& prog) {
    for (const Segment& s : prog.segments) {
        uint8_t* dst = bus_.span(s.vaddr, s.memsz);  // parse_elf checked the range
        // Clearing all of memsz before the copy leaves the part beyond filesz zero, as the program
        // expects of its .bss.
        std::memset(dst, 0, s.memsz);
        std::memcpy(dst, file.data() + s.offset, s.filesz);
        // The bytes went in through a host pointer, past the core, so the core has to be told that
        // this range changed.
        cpu_->invalidate_phys(s.vaddr, s.memsz);
    }

    // argc, the argv and envp terminators, AT_NULL.
    const uint32_t sp = kStackTop - 32;
    // sp is 0x0fffefe0, which is 8-byte aligned as the EABI asks. The argument block needs five
    // zero words; the other three are padding.
    std::memset(bus_.span(sp, 32), 0, 32);

    cpu_->reset();
    // The mode is set before the registers because ARM banks r13 and r14 by mode; sp must land in
    // the user-mode copy.
    cpu_->set_cpsr(uint32_t(Mode::Usr));
    for (unsigned r = 0; r < 15; ++r) cpu_->set_reg(r, 0);
    cpu_->set_reg(13, sp);
    cpu_->set_pc(prog.entry);
    done_ = false;
    result_ = RunResult{};
}

RunResult Machine::run(uint64_t budget) {
    const uint64_t first = cpu_->instructions();
    // The limit is a point on the clock, not a count, so the budget is added to the present time.
    const uint64_t until = budget ? clock_.now() + budget : UINT64_MAX;
    while (!done_) {
        StopReason why = cpu_->run(until);
        // done_ is tested again because the program may have ended inside this very call; its own
        // status must not be replaced by the budget's.
        if (!done_ && why == StopReason::Limit && budget)
            finish(kStatusBudget,
                   format("instruction budget of %" PRIu64 " used up at 0x%08" PRIx32, budget,
                          cpu_->pc()));
    }
    // The core's counter runs on across loads, so the result is the difference from the start of
    // this call.
    result_.instructions = cpu_->instructions() - first;
    return result_;
}

void Machine::finish(int status, std::string diagnostic) {
    done_ = true;
    result_.status = status;
    result_.diagnostic = std::move(diagnostic);
    cpu_->request_stop();
    // Should the core run on before it sees the request, it runs into the
    // guard page, and that abort is ignored below.
    cpu_->set_pc(0);
}

bool Machine::on_exception(void* ctx, Cpu&, Exception e) {
    return static_cast<Machine*>(ctx)->exception(e);
}

bool Machine::exception(Exception e) {
    // The first outcome stands: a trap taken after finish is swallowed and only repeats the stop
    // request.
    if (done_) {
        cpu_->request_stop();
        return true;
    }
    // The hook sees the address of the instruction after the one that trapped.
    const uint32_t at = cpu_->pc() - 4;
    switch (e) {
    case Exception::Swi: syscall(); break;
    case Exception::Undefined: {
        const uint8_t* p = bus_.span(at, 4);
        uint32_t insn = p ? uint32_t(p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24) : 0;
        finish(kStatusSigill,
               format("undefined instruction at 0x%08" PRIx32 " (0x%08" PRIx32 ")", at, insn));
        break;
    }
    case Exception::PrefetchAbort:
        finish(kStatusSigsegv, format("prefetch abort at 0x%08" PRIx32, at));
        break;
    case Exception::DataAbort:
        finish(kStatusSigsegv, format("data abort at 0x%08" PRIx32 " (address 0x%08" PRIx32 ")",
                                      at, bus_.last_fault()));
        break;
    case Exception::AddressException:
        finish(kStatusSigsegv, format("address exception at 0x%08" PRIx32, at));
        break;
    case Exception::Reset:
    case Exception::Irq:
    case Exception::Fiq: break;  // nothing drives these lines here
    }
    return true;
}

void Machine::syscall() {
    Cpu& c = *cpu_;
    const uint32_t at = c.pc() - 4;
    const uint8_t* p = bus_.span(at, 4);
    // The low 24 bits hold the SWI comment; the fourth byte, with condition and opcode, is left
    // out.
    const uint32_t comment = p ? uint32_t(p[0] | p[1] << 8 | p[2] << 16) : 0;
    // EABI calls are "swi 0"; anything else is the old ABI, not provided.
    if (comment != 0) {
        finish(kStatusSigill,
               format("unsupported SWI 0x%06" PRIx32 " at 0x%08" PRIx32, comment, at));
        return;
    }
    const uint32_t nr = c.reg(7);
    int32_t ret = -sys::kEnosys;
    switch (nr) {
    case sys::kExit:
    // Only the low eight bits survive, as under Linux: exit(-1) gives 255 and exit(256) gives 0.
    case sys::kExitGroup: finish(int(c.reg(0) & 0xff), ""); return;
    case sys::kWrite: {
        const uint32_t fd = c.reg(0), buf = c.reg(1), len = c.reg(2);
        const uint8_t* data = bus_.span(buf, len);
        // The descriptor is judged before the buffer, so a call with both wrong returns EBADF.
        if (fd != 1 && fd != 2)
            ret = -sys::kEbadf;
        else if (!data)
            ret = -sys::kEfault;
        else
            ret = len ? sink_(int(fd), data, len) : 0;
        break;
    }
    default: break;
    }
    // Errors go back as negative numbers in r0: an unknown call leaves -38, which the program sees
    // as 0xffffffda.
    c.set_reg(0, uint32_t(ret));
}

}  // namespace emu::user
