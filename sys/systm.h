// Kernel-wide declarations every subsystem may use.
#pragma once

#include "sys/cdefs.h"
#include "sys/errno.h"
#include "sys/test_hooks.h"

#include <stdint.h>

// Boot flags (bits: 0x1 ask, 0x2 single user, 0x40 debugger at boot,
// 0x1000 boot-time configuration, 0x10000 quiet, 0x20000 verbose,
// 0x40000 silent).  Cleared and set by the board start-up.
extern int boothowto;

// The version text (system name, release, build identification, ending
// with a newline) and the configuration's name, both fixed at build time.
extern "C" const char version[];
extern "C" const char kernel_config[];

// The boot command line (`bootargs`), its first word, the booted file
// (`boot_file`), and the rest, leading blanks skipped (`boot_args`).
// Written once by the board start-up, read-only afterwards.
extern char bootargs[256];
extern char* boot_file;
extern char* boot_args;

// Attaches the console the boot arguments choose; only the first call
// does anything (the board start-up and `main` both call it).
void consinit(void);

// Stub bodies shared by operation tables, hooks and system-call slots.
// Each is a template so that one name fits any slot: the slot's pointer
// type picks the instance (result type included), and no call goes
// through a mismatched pointer.  Compare a slot with `enodev` and the like
// through the slot's own type: `d->d_mmap == decltype(d->d_mmap)(enodev)`.
template <typename R = int, typename... A> inline R nullop(A...) { return 0; }
template <typename... A> inline void voidop(A...) {}
template <typename R = int, typename... A> inline R eopnotsupp(A...) { return EOPNOTSUPP; }
template <typename R = int, typename... A> inline R enodev(A...) { return ENODEV; }
template <typename R = int, typename... A> inline R enxio(A...) { return ENXIO; }
template <typename R = int, typename... A> inline R enoioctl(A...) { return ENOTTY; }
template <typename R = int, typename... A> inline R enosys(A...) { return ENOSYS; }

// Stubs that start-up calls by their own names (kern/kern_stub.cpp): out
// of line, so that a boot's profile shows each step entered.
extern "C" {
void spldebug_start(void);
void spldebug_stop(void);
void ssp_init(void);
int machdep_init(void);
}

// Reports a broken invariant and stops the system; never returns.  The
// message conventionally begins with the name of the routine that found
// the fault.  C linkage: assembly calls it too.
extern "C" [[noreturn]] void panic(const char* fmt, ...) __printflike(1, 2);

// ---------------------------------------------------------------------------
// Kernel printing (kern/subr_prf.cpp): one format engine, `kprintf`, and the
// front ends built on it.  Nothing here allocates; every locked front end
// may be called from any interrupt level.
//
// The names that the host C library also has (printf, vprintf, snprintf,
// vsnprintf) are declared below exactly as that library declares them, so
// that the host test build sees one function under each name.  The kernel's
// implementations live in namespace kern (kern::printf and so on); in the
// kernel the C names are thin entry points into them (subr_prf_cabi.cpp,
// kernel build only), on the host they stay the host library's.  Tests
// call kern::snprintf, never snprintf.

#include <stdarg.h>
#include <stddef.h>

struct cpu_info;
struct device;
struct ifnet;
struct proc;
struct session;
struct tty;
typedef struct device* device_t;
// The root device chosen by the root selection and its block device
// number (NODEV, all ones, while unknown).
extern device_t root_device;
extern "C" uint64_t rootdev;

// A cache size in bytes: pct percent of physical memory, at most va_pct
// percent of va_size when va_size is not 0.
extern "C" uint64_t calc_cache_size(uint64_t va_size, int pct, int va_pct);

// A held session, for messages to a user's terminal from another context.
typedef struct session* tpr_t;

// Destinations, the oflags of kprintf and putchar.  Any combination, except
// that TOBUFONLY is used alone.
#define TOCONS 0x01    // the console, through v_putc (or constty when redirected)
#define TOTTY 0x02     // the given terminal, through tputchar
#define TOLOG 0x04     // the message buffer, through logputchar
#define TOBUFONLY 0x08 // a caller's buffer only
#define TODDB 0x10     // the debugger's output, through db_putchar

// Boot flags that filter the autoconfiguration messages.
#define AB_QUIET 0x10000
#define AB_VERBOSE 0x20000
#define AB_SILENT 0x40000
#define AB_DEBUG 0x80000

// Message priorities of log().
#define LOG_EMERG 0
#define LOG_ALERT 1
#define LOG_CRIT 2
#define LOG_ERR 3
#define LOG_WARNING 4
#define LOG_NOTICE 5
#define LOG_INFO 6
#define LOG_DEBUG 7

// The start-up banner's copyright line (ending in a newline), printed
// before the version text.
extern const char copyright[];

// cpu_reboot's flags (boothowto bits).
#define RB_NOSYNC 0x4
#define RB_HALT 0x8
#define RB_DUMP 0x100
#define RB_POWERDOWN (RB_HALT | 0x800)

// Ends the system's life: syncs, dumps, halts or resets as howto says
// (RB_*); the board's code.  Never returns.
[[noreturn]] void cpu_reboot(int howto, char* bootstr);

// Serialisation: kprintf_mtx (a spin mutex at SPL_HIGH) guards all output
// and aprint_error_count; before kprintf_init (kprintf_inited false) output
// runs unlocked, single-threaded early boot.
extern bool kprintf_inited;
extern struct kmutex kprintf_mtx;
// The console character and flush functions, initially cnputc and cnflush;
// v_flush runs once at the end of every kprintf that wrote to the console.
// Called with kprintf_mtx held.
extern void (*v_putc)(int c);
extern void (*v_flush)(void);

// Panic state.  panicstr: null until the first panic, then its message
// (which stays set).  paniccpu: the CPU that won the panic.
// doing_shutdown: nonzero once a panic or shutdown began.  dumponpanic: a
// panic asks for a crash dump (default 1).  panicstart, panicend: the
// message buffer's write index around the panic message.  C linkage, as
// the sleep code declares two of them too.
extern "C" {
extern const char* panicstr;
extern struct cpu_info* paniccpu;
extern int doing_shutdown;
extern int dumponpanic;
extern int panicstart;
extern int panicend;
}

// aprint_error* messages since aprint_get_error_count last read it.
extern int aprint_error_count;

// The engine.  Formats fmt with ap to the destinations in oflags and
// returns the number of characters the output had, padding included,
// whether or not they all fitted.  For TOTTY vp is the terminal.  With
// TOBUFONLY, sbuf is the buffer and vp points to its end pointer (vp null:
// unbounded); a character is stored only while sbuf is not null and below
// the end, and the final position is stored back through vp.  The caller
// holds kprintf_mtx (or runs before kprintf_init).
//
// Conversions: c d i u o x X p s n and % ; D U O mean ld lu lo.  Flags
// '-' '+' ' ' '#' '0' '*' and '.prec' ('.*'); sizes hh (char), h (short),
// l, ll and q (64-bit), j (intmax_t), t (ptrdiff_t), z (size_t).  Where it
// differs from the C library: %p is always "0x..." (a null pointer prints
// "0x0"), %s of a null pointer prints "(null)" cut by the precision, and
// an unknown conversion character prints itself ("%y" gives "y").
int kprintf(const char* fmt, int oflags, void* vp, char* sbuf, va_list ap) __printflike(1, 0);
// One character to the destinations; see kprintf.
void putchar(int c, int oflags, struct tty* tp);
// Creates kprintf_mtx; called once from main.
void kprintf_init(void);

// Console + log; wake log readers unless panicking.
extern "C" int printf(const char* fmt, ...) __printflike(1, 2);
extern "C" int vprintf(const char* fmt, va_list ap) __printflike(1, 0);
void printf_nolog(const char* fmt, ...) __printflike(1, 2);  // console only
void printf_tolog(const char* fmt, ...) __printflike(1, 2);  // log only
// "<level>" and the text to the log, the text also to the console while
// the log device is closed; addlog continues a line without the prefix;
// logpri puts only the prefix.
void log(int level, const char* fmt, ...) __printflike(2, 3);
void vlog(int level, const char* fmt, va_list ap) __printflike(2, 0);
void addlog(const char* fmt, ...) __printflike(1, 2);
void logpri(int level);
// To the current process's controlling terminal, if it has one; no lock,
// so usable with terminal locks held.  uprintf_locked: proc_lock held.
void uprintf(const char* fmt, ...) __printflike(1, 2);
void uprintf_locked(const char* fmt, ...) __printflike(1, 2);
void ttyprintf(struct tty* tp, const char* fmt, ...) __printflike(2, 3);
// tprintf: "<6>" and the text to the log, the text also to the session's
// terminal while it has one with room.  tprintf_open returns null when the
// process has no controlling terminal; tprintf_close accepts null.
tpr_t tprintf_open(struct proc* p);
void tprintf(tpr_t tpr, const char* fmt, ...) __printflike(2, 3);
void tprintf_close(tpr_t tpr);
// The debugger's output (and the log while db_tee_msgbuf is set); no lock.
void db_printf(const char* fmt, ...) __printflike(1, 2);
void db_vprintf(const char* fmt, va_list ap) __printflike(1, 0);
// "name: " and the text, as printf.
void device_printf(device_t dev, const char* fmt, ...) __printflike(2, 3);
// Buffer only: stores at most size - 1 characters and a NUL (nothing when
// size is 0) and returns the length of the whole text.
extern "C" int snprintf(char* buf, size_t size, const char* fmt, ...) noexcept __printflike(3, 4);
extern "C" int vsnprintf(char* buf, size_t size, const char* fmt, va_list ap) noexcept
    __printflike(3, 0);
// Logs "<3>tab: table is full - hint\n" (or without " - hint" for null).
void tablefull(const char* tab, const char* hint);
// The next of "|/-\" and a backspace, to the console.
void twiddle(void);

// Autoconfiguration messages, filtered by boothowto:
//   normal, error  log; console unless quiet or silent without verbose
//   naive          console, only when quiet without silent or verbose
//   verbose        log; console when verbose
//   debug          console + log, only when debug
// The _dev and _ifnet forms begin with "name: ".  aprint_error* count in
// aprint_error_count; aprint_get_error_count returns it and resets it.
void aprint_normal(const char* fmt, ...) __printflike(1, 2);
void aprint_error(const char* fmt, ...) __printflike(1, 2);
void aprint_naive(const char* fmt, ...) __printflike(1, 2);
void aprint_verbose(const char* fmt, ...) __printflike(1, 2);
void aprint_debug(const char* fmt, ...) __printflike(1, 2);
void aprint_normal_dev(device_t dev, const char* fmt, ...) __printflike(2, 3);
void aprint_error_dev(device_t dev, const char* fmt, ...) __printflike(2, 3);
void aprint_naive_dev(device_t dev, const char* fmt, ...) __printflike(2, 3);
void aprint_verbose_dev(device_t dev, const char* fmt, ...) __printflike(2, 3);
void aprint_debug_dev(device_t dev, const char* fmt, ...) __printflike(2, 3);
void aprint_normal_ifnet(struct ifnet* ifp, const char* fmt, ...) __printflike(2, 3);
void aprint_error_ifnet(struct ifnet* ifp, const char* fmt, ...) __printflike(2, 3);
void aprint_naive_ifnet(struct ifnet* ifp, const char* fmt, ...) __printflike(2, 3);
void aprint_verbose_ifnet(struct ifnet* ifp, const char* fmt, ...) __printflike(2, 3);
void aprint_debug_ifnet(struct ifnet* ifp, const char* fmt, ...) __printflike(2, 3);
int aprint_get_error_count(void);

// panic with a va_list; never returns.
extern "C" [[noreturn]] void vpanic(const char* fmt, va_list ap) __printflike(1, 0);

namespace kern {
int printf(const char* fmt, ...) __printflike(1, 2);
int vprintf(const char* fmt, va_list ap) __printflike(1, 0);
int snprintf(char* buf, size_t size, const char* fmt, ...) __printflike(3, 4);
int vsnprintf(char* buf, size_t size, const char* fmt, va_list ap) __printflike(3, 0);
// The panic sequence: message to console and log, debugger, reboot.
[[noreturn]] void panic(const char* fmt, ...) __printflike(1, 2);
[[noreturn]] void vpanic(const char* fmt, va_list ap) __printflike(1, 0);
}  // namespace kern

// ---- Sleep and wakeup (kern/kern_synch.cpp).
struct kmutex;

// tsleep/mtsleep priority flags.
#define PCATCH 0x100    // interruptible by signals
#define PNORELOCK 0x200 // mtsleep: leave the interlock released

extern "C" {
// Set while the kernel runs before the scheduler does: sleeps return at
// once and wakeups do nothing.
extern int cold;
extern int doing_shutdown;
extern const char* panicstr;  // set by panic (kern/subr_prf.cpp)

// May sleep.  timo in clock ticks, 0 for none.  Returns 0, EWOULDBLOCK,
// EINTR or ERESTART.
int tsleep(const void* ident, int priority, const char* wmesg, int timo);
int mtsleep(const void* ident, int priority, const char* wmesg, int timo, struct kmutex* mtx);
int kpause(const char* wmesg, bool intr, int timo, struct kmutex* mtx);
void wakeup(const void* ident);
}

// ---- Transfers between the kernel and user space (arch/arm/copy.S,
// ---- arch/arm/fusu.S).  User addresses are checked by the hardware only:
// ---- each routine runs under a recovery address in curlwp's pcb_onfault,
// ---- so a bad address becomes an error, never a kernel crash.

#include <stdint.h>

extern "C" {
// Block copies: 0 or the fault's error.  Length 0 touches nothing.
[[nodiscard]] int copyin(const void* uaddr, void* kaddr, size_t len);
[[nodiscard]] int copyout(const void* kaddr, void* uaddr, size_t len);
// Kernel to kernel; a bad address returns the error instead of panicking.
[[nodiscard]] int kcopy(const void* src, void* dst, size_t len);
// String copies: bytes until a NUL or maxlen bytes have been copied; 0 when
// the last byte copied was the NUL, else ENAMETOOLONG.  The count (NUL
// included) is stored in *lencopied unless it is NULL, and not on a fault.
// maxlen 0 gives ENAMETOOLONG with count 0 without touching the strings.
[[nodiscard]] int copystr(const void* kfrom, void* kto, size_t maxlen, size_t* lencopied);
[[nodiscard]] int copyinstr(const void* uaddr, void* kaddr, size_t maxlen, size_t* lencopied);
[[nodiscard]] int copyoutstr(const void* kaddr, void* uaddr, size_t maxlen, size_t* lencopied);
// Single fetches (the value, or -1 on a fault: a stored -1 looks the same)
// and stores (0 or -1).  The 16-bit forms take the byte at uaddr as the
// low half.  The _intr forms may be called from interrupt handlers: they
// never sleep and fail while the whole data cache is being cleaned.
long fuword(const void* uaddr);
int fusword(const void* uaddr);
int fubyte(const void* uaddr);
int fuswintr(const void* uaddr);
int suword(void* uaddr, long value);
int susword(void* uaddr, short value);
int subyte(void* uaddr, int value);
int suswintr(void* uaddr, short value);
// The recovery point of fuswintr/suswintr, for the abort handler; not
// callable.
extern char fusubailout[];
// Compare-and-swap of a user word: 0 with the previous value in *ret, or
// the fault's error.
[[nodiscard]] int ucas_32(volatile uint32_t* uaddr, uint32_t expected, uint32_t desired, uint32_t* ret);
[[nodiscard]] int ucas_int(volatile unsigned int* uaddr, unsigned int expected, unsigned int desired, unsigned int* ret);
[[nodiscard]] int ucas_ptr(volatile void* uaddr, void* expected, void* desired, void** ret);
// Called by the data-abort handler after it resolved a kernel fault: a
// fault inside ucas_32's load-compare-store sequence restarts it at the load.
struct trapframe;
void ucas_ras_check(struct trapframe* tf);
// Probe reads behind badaddr_read: 0 with the value in *dest, or the error.
int badaddr_read_1(const uint8_t* src, uint8_t* dest);
int badaddr_read_2(const uint16_t* src, uint16_t* dest);
int badaddr_read_4(const uint32_t* src, uint32_t* dest);
}
