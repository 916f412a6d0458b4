// The host machine's debugger machine layer: the real one needs the
// board's page tables, trap frames and stack, so host programs that do not
// link it (or a fake of their own) get plain memory and nothing else.
// Weak, for the programs that link the real files.
#include <stddef.h>

#include <machine/db_machdep.h>
#include <machine/pmap.h>
#include <machine/types.h>

#include "ddb/db_access.h"
#include "ddb/db_command.h"
#include "sys/systm.h"

__attribute__((weak)) db_regs_t ddb_regs;
__attribute__((weak)) bool db_validate_address(vaddr_t) { return false; }
__attribute__((weak)) void db_read_bytes(vaddr_t address, size_t size, char* data) {
    const volatile char* src = reinterpret_cast<const volatile char*>(address);
    for (size_t i = 0; i < size; i++) data[i] = src[i];
}
__attribute__((weak)) void db_write_bytes(vaddr_t address, size_t size, const char* data) {
    volatile char* dst = reinterpret_cast<volatile char*>(address);
    for (size_t i = 0; i < size; i++) dst[i] = data[i];
}
__attribute__((weak)) void db_stack_trace_print(db_expr_t, bool, db_expr_t, const char*,
                                                void (*)(const char*, ...)) {}
__attribute__((weak)) void db_watch_protect(struct pmap* pm, vaddr_t sva, vaddr_t eva) {
    pmap_protect(pm, sva, eva, VM_PROT_READ);
}
__attribute__((weak)) void db_watch_unprotect(void) {}
__attribute__((weak)) db_addr_t branch_taken(u_int, db_addr_t, db_regs_t*) { panic("branch_taken: botch"); }
__attribute__((weak)) void db_stack_trace_cmd(db_expr_t, bool, db_expr_t, const char*) {}
__attribute__((weak)) void db_show_frame_cmd(db_expr_t, bool, db_expr_t, const char*) {}
__attribute__((weak)) void db_show_fault_cmd(db_expr_t, bool, db_expr_t, const char*) {}
