// What the in-kernel exception tests need from the machine: vectors at
// address 0, exception stacks, the undefined-instruction continuation, the
// abort handler pointers and a thread with a pcb.  The board start-up
// provides all of it; exception_test_env_ready() fills in whatever an
// image without it lacks, so the tests can trap either way.
#pragma once

#include <machine/types.h>

struct trapframe;

// Returns true when the environment was already complete.
bool exception_test_env_ready(void);
// Whether the kernel pmap maps the vector page (the FIQ vector can be written).
bool exception_test_vector_page_in_pmap(void);

extern "C" {
int exc_test_probe_load(const uint32_t* addr, uint32_t* out, void** onfault);
int exc_test_probe_store(uint32_t* addr, uint32_t value, void** onfault);
int exc_test_udf(int x);
int exc_test_cdp5(int x);
int exc_test_mcr7(int x);
int exc_test_udf_regs(void);
[[noreturn]] void exc_test_enter_vector(u_int offset, register_t lr);
[[noreturn]] void exc_test_address_exception(register_t lr);
int exc_test_run_user(const struct trapframe* tf);
[[noreturn]] void exc_test_user_return(void);
extern const uint32_t exc_test_user_code[];
extern const uint32_t exc_test_user_code_end[];
register_t exc_test_mode_sp(u_int mode);
void exc_test_set_mode_sp(u_int mode, register_t sp);
extern const uint32_t exc_test_fiq_handler[];
extern const uint32_t exc_test_fiq_handler_end[];
}
