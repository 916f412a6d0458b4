// What the host stand-in offers tests beyond the machine interfaces: the
// captured console, panics and resets as exceptions, page-sized memory.
//
// Kernel code compiled for the host reaches the machine only through
// <machine/...> (this directory's machine/); these are for the tests that
// drive it.
#pragma once

#include <stddef.h>

#include <stdexcept>
#include <string>
#include <vector>

struct proc;

struct consdev;

namespace host {

// panic() throws this, with the message as the kernel would print it
// ("panic: ..."), so the test that reached it fails with that text, or
// can expect it.
struct kernel_panic : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// cpu_reset() throws this; so does cpu_reboot(), after recording its
// flags in reboot_howto.
struct machine_reset : std::runtime_error {
    machine_reset() : std::runtime_error("cpu_reset") {}
};
extern int reboot_howto;

// While set, fuswintr and suswintr fail everywhere, as for a page that is
// not resident at interrupt time; copyin and copyout still work.
extern bool fusu_intr_fault;

// Everything written to the early console since the last take, which
// empties it.
std::string console_take();
// The early console itself, read and cleared in place by tests that keep
// one running transcript.
std::string& console_text();
// A console device writing to that same early console (carriage returns
// left out), for tests that put it in cn_tab to read a driver's messages.
extern struct ::consdev capture_cons;

// A printf-style printer for the kernel's dump routines (pool_printit,
// vmem_print, ...): appends to pr_output, which tests read and clear.
extern std::string pr_output;
void pr_capture(const char* fmt, ...);

// Every signal posted with psignal, in order (the signal code is not
// built: the host's psignal records and drops them).  Tests clear it.
struct posted_signal {
    struct proc* p;
    int sig;
    bool operator==(const posted_signal&) const = default;
};
extern std::vector<posted_signal> signals_posted;

// Zero-filled, page-aligned memory of n pages; host_page_free gives it back.
void* page_alloc(size_t npages);
void page_free(void* p, size_t npages);

// Resets the stand-in machine state (CPU record, console, boot arguments)
// between tests.  The first reset also makes the kernel-memory bootstrap's
// arenas (uvm_km_bootstrap), as soon as there is a current thread and
// before any pool takes a page.
void reset_machine_state();

// The arenas the VM start-up makes, once: the base arena "kmem" (returned)
// and, through vmem_subsystem_init, kmem_meta_arena and the tag pool.  Only
// numbers: the pages behind kmem_meta_arena come from the page stand-in.
struct vmem* uvm_km_bootstrap();

}  // namespace host

// Expects `statement` to panic with a message containing `text`.
#define HOST_EXPECT_PANIC(statement, text)                                       \
    do {                                                                         \
        try {                                                                    \
            statement;                                                           \
            ADD_FAILURE() << "expected a panic containing \"" << (text) << "\""; \
        } catch (const ::host::kernel_panic& e) {                                \
            EXPECT_NE(std::string(e.what()).find(text), std::string::npos)       \
                << "panic message: " << e.what();                                \
        }                                                                        \
    } while (0)
