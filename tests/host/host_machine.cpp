// The host stand-in for the machine under kernel code built for the host
// tests: the CPU record, panic and reset, the early console captured into
// a buffer, the boot globals, page-sized memory, and the libkern C names
// the host library lacks.

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <new>
#include <string>

#include <machine/cpu.h>
#include <machine/ktest.h>
#include <machine/param.h>

#include "kern/kern_clock.h"
#include "lib/libkern/libkern.h"
#include "sys/clock_intr.h"
#include "sys/cons.h"
#include "sys/early_cons.h"
#include "sys/systm.h"
#include "tests/host/host_kernel.h"
#include "tests/host/host_kthread.h"
#include "tests/host/host_threads.h"

struct cpu_info cpu_info_store;

int boothowto;
char bootargs[256];
char* boot_file = bootargs;
char* boot_args = bootargs;

namespace {
std::string console;
}

void early_putchar(int c) { console.push_back(static_cast<char>(c)); }

void panic(const char* fmt, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    throw host::kernel_panic(std::string("panic: ") + buf);
}

void cpu_reset(void) { throw host::machine_reset(); }


int host::reboot_howto;
void cpu_reboot(int howto, char*) {
    host::reboot_howto = howto;
    throw host::machine_reset();
}

// User space on the host is the process's memory; the first page stands
// for an address that faults.
namespace {
bool user_fault(const void* uaddr) { return reinterpret_cast<uintptr_t>(uaddr) < 4096; }
}  // namespace

extern "C" int copyin(const void* uaddr, void* kaddr, size_t len) {
    if (len == 0) return 0;
    if (user_fault(uaddr)) return EFAULT;
    memcpy(kaddr, uaddr, len);
    return 0;
}

extern "C" int copyout(const void* kaddr, void* uaddr, size_t len) {
    if (len == 0) return 0;
    if (user_fault(uaddr)) return EFAULT;
    memcpy(uaddr, kaddr, len);
    return 0;
}

// The interrupt-safe word accesses fail where a page would not be resident
// (host::fusu_intr_fault) as well as on the faulting first page.
bool host::fusu_intr_fault;

extern "C" int fuswintr(const void* uaddr) {
    if (host::fusu_intr_fault || user_fault(uaddr)) return -1;
    uint16_t v;
    memcpy(&v, uaddr, sizeof v);
    return v;
}

extern "C" int suswintr(void* uaddr, short value) {
    if (host::fusu_intr_fault || user_fault(uaddr)) return -1;
    memcpy(uaddr, &value, sizeof value);
    return 0;
}

extern "C" int subyte(void* uaddr, int value) {
    if (user_fault(uaddr)) return -1;
    *static_cast<unsigned char*>(uaddr) = static_cast<unsigned char>(value);
    return 0;
}

extern "C" int kcopy(const void* src, void* dst, size_t len) {
    if (len == 0) return 0;
    if (user_fault(src) || user_fault(dst)) return EFAULT;
    memmove(dst, src, len);
    return 0;
}

namespace {
int host_copystr(const void* from, void* to, size_t maxlen, size_t* lencopied) {
    const char* f = static_cast<const char*>(from);
    char* t = static_cast<char*>(to);
    for (size_t i = 0; i < maxlen; i++) {
        if (user_fault(f + i)) return EFAULT;
        t[i] = f[i];
        if (f[i] == '\0') {
            if (lencopied) *lencopied = i + 1;
            return 0;
        }
    }
    if (lencopied) *lencopied = maxlen;
    return ENAMETOOLONG;
}
}  // namespace

extern "C" int copystr(const void* kfrom, void* kto, size_t maxlen, size_t* lencopied) {
    return host_copystr(kfrom, kto, maxlen, lencopied);
}

extern "C" int copyinstr(const void* uaddr, void* kaddr, size_t maxlen, size_t* lencopied) {
    return host_copystr(uaddr, kaddr, maxlen, lencopied);
}

extern "C" int copyoutstr(const void* kaddr, void* uaddr, size_t maxlen, size_t* lencopied) {
    if (maxlen != 0 && user_fault(uaddr)) return EFAULT;
    return host_copystr(kaddr, uaddr, maxlen, lencopied);
}

// The host C library has no such functions; kernel code built for the host
// gets the kernel's.
extern "C" {
size_t strlcpy(char* dst, const char* src, size_t size) noexcept {
    return libkern::strlcpy(dst, src, size);
}
size_t strlcat(char* dst, const char* src, size_t size) noexcept {
    return libkern::strlcat(dst, src, size);
}
void* explicit_memset(void* dst, int c, size_t len) noexcept {
    return libkern::explicit_memset(dst, c, len);
}
int consttime_memequal(const void* a, const void* b, size_t len) noexcept {
    return libkern::consttime_memequal(a, b, len);
}
}

namespace host {

std::string pr_output;

void pr_capture(const char* fmt, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    pr_output += buf;
}

std::string& console_text() { return console; }

std::string console_take() {
    std::string s;
    s.swap(console);
    return s;
}

namespace {
int capture_getc(dev_t) { return -1; }
void capture_putc(dev_t, int c) {
    if (c != '\r') early_putchar(c);
}
}  // namespace

struct consdev capture_cons = {
    nullptr, nullptr, capture_getc, capture_putc, nullptr, nullptr, nullptr, nullptr, NODEV, CN_NORMAL,
};

void* page_alloc(size_t npages) {
    void* p = aligned_alloc(PAGE_SIZE, npages * PAGE_SIZE);
    if (p == nullptr) throw std::bad_alloc();
    memset(p, 0, npages * PAGE_SIZE);
    return p;
}

void page_free(void* p, size_t) { free(p); }

void reset_machine_state() {
    threads_teardown();
    softints_reset();
    cpu_info_store = {};
    console.clear();
    boothowto = 0;
    bootargs[0] = '\0';
    boot_file = boot_args = bootargs;
    threads_reset();  // lwp0 on the CPU, arenas, run queue, sleep table, idle thread
}

}  // namespace host

namespace host_ktest {

::testing::AssertionResult MemEq(const char* ea, const char* eb, const char* elen, const void* a,
                                 const void* b, size_t len) {
    const unsigned char* p = static_cast<const unsigned char*>(a);
    const unsigned char* q = static_cast<const unsigned char*>(b);
    for (size_t i = 0; i < len; ++i) {
        if (p[i] != q[i]) {
            char buf[64];
            snprintf(buf, sizeof buf, "0x%02x vs 0x%02x", p[i], q[i]);
            return ::testing::AssertionFailure() << ea << " and " << eb << " differ at byte " << i
                                                 << " of " << elen << " = " << len << ": " << buf;
        }
    }
    return ::testing::AssertionSuccess();
}

}  // namespace host_ktest

namespace {

// Every test starts from the same machine state.
class MachineStateReset : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo&) override { host::reset_machine_state(); }
};

[[maybe_unused]] const bool listener_installed = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new MachineStateReset);
    return true;
}();

}  // namespace

// The board's clock hooks: cpu_initclocks sets the rates a test chose;
// setstatclockrate records the rate.
namespace host {
int board_stathz, board_profhz;
int statclock_rate = -1;
}  // namespace host

extern "C" void cpu_initclocks(void) {
    stathz = host::board_stathz;
    profhz = host::board_profhz;
}
extern "C" void setstatclockrate(int rate) { host::statclock_rate = rate; }

// The host machine keeps no machine-dependent process state to copy.
extern "C" void cpu_proc_fork(struct proc*, struct proc*) {}

// The host has no banked modes: every mode's stack pointer reads as 0.
extern "C" u_int get_stackptr(u_int) { return 0; }
