// Breakpoints: a fixed pool of records, the list of set breakpoints and
// their insertion into kernel text while the kernel runs.  Nothing here
// allocates: the debugger may be entered with the allocator broken.

#include "ddb/db_access.h"
#include "ddb/db_command.h"
#include "ddb/db_run.h"
#include "ddb/db_sym.h"
#include "sys/systm.h"
#include "uvm/uvm_km.h"

db_breakpoint_t db_breakpoint_list;
bool db_breakpoints_inserted;

namespace {

struct db_breakpoint db_break_table[NBREAKPOINTS];
// Records never handed out start here; deleted ones wait on the free list.
db_breakpoint_t db_next_free_breakpoint = &db_break_table[0];
db_breakpoint_t db_free_breakpoints;

db_breakpoint_t db_breakpoint_alloc() {
    db_breakpoint_t bkpt = db_free_breakpoints;
    if (bkpt != nullptr) {
        db_free_breakpoints = bkpt->link;
        return bkpt;
    }
    if (db_next_free_breakpoint == &db_break_table[NBREAKPOINTS]) {
        db_printf("All breakpoints used.\n");
        return nullptr;
    }
    return db_next_free_breakpoint++;
}

void db_breakpoint_free(db_breakpoint_t bkpt) {
    bkpt->link = db_free_breakpoints;
    db_free_breakpoints = bkpt;
}

void db_set_breakpoint(struct vm_map* map, db_addr_t addr, int count) {
    if (db_find_breakpoint(map, addr) != nullptr) {
        db_printf("Already set.\n");
        return;
    }
    db_breakpoint_t bkpt = db_breakpoint_alloc();
    if (bkpt == nullptr) {
        db_printf("Too many breakpoints.\n");
        return;
    }
    bkpt->map = map;
    bkpt->address = addr;
    bkpt->flags = 0;
    bkpt->init_count = count;
    bkpt->count = count;
    bkpt->bkpt_inst = 0;
    bkpt->link = db_breakpoint_list;
    db_breakpoint_list = bkpt;
}

// Both ends null or the kernel map also match: temporary breakpoints and
// kernel ones are the same text.
bool db_map_equal(struct vm_map* a, struct vm_map* b) {
    return a == b || (a == nullptr && b == kernel_map) || (a == kernel_map && b == nullptr);
}

}  // namespace

db_breakpoint_t db_find_breakpoint(struct vm_map* map, db_addr_t addr) {
    for (db_breakpoint_t bkpt = db_breakpoint_list; bkpt != nullptr; bkpt = bkpt->link)
        if (bkpt->address == addr && db_map_equal(bkpt->map, map)) return bkpt;
    return nullptr;
}

db_breakpoint_t db_find_breakpoint_here(db_addr_t addr) { return db_find_breakpoint(kernel_map, addr); }

void db_set_breakpoints(void) {
    if (db_breakpoints_inserted) return;
    for (db_breakpoint_t bkpt = db_breakpoint_list; bkpt != nullptr; bkpt = bkpt->link) {
        bkpt->bkpt_inst = db_get_value(bkpt->address, BKPT_SIZE, false);
        db_put_value(bkpt->address, BKPT_SIZE, static_cast<db_expr_t>(BKPT_INST));
    }
    db_breakpoints_inserted = true;
}

void db_clear_breakpoints(void) {
    if (!db_breakpoints_inserted) return;
    for (db_breakpoint_t bkpt = db_breakpoint_list; bkpt != nullptr; bkpt = bkpt->link)
        db_put_value(bkpt->address, BKPT_SIZE, bkpt->bkpt_inst);
    db_breakpoints_inserted = false;
}

void db_breakpoint_cmd(db_expr_t addr, bool, db_expr_t count, const char*) {
    // The breakpoint word would straddle two instructions and corrupt both.
    if ((static_cast<db_addr_t>(addr) & 3) != 0) {
        db_printf("Bad breakpoint address.\n");
        return;
    }
    // A count below 1 would never come round to a stop.
    if (count < 1) count = 1;
    db_set_breakpoint(kernel_map, static_cast<db_addr_t>(addr), count);
}

void db_delete_cmd(db_expr_t addr, bool, db_expr_t, const char*) {
    for (db_breakpoint_t* prev = &db_breakpoint_list; *prev != nullptr; prev = &(*prev)->link) {
        db_breakpoint_t bkpt = *prev;
        if (bkpt->address == static_cast<db_addr_t>(addr) && (bkpt->map == kernel_map || bkpt->map == nullptr)) {
            *prev = bkpt->link;
            db_breakpoint_free(bkpt);
            return;
        }
    }
    db_printf("Not set.\n");
}

void db_listbreak_cmd(db_expr_t, bool, db_expr_t, const char*) {
    if (db_breakpoint_list == nullptr) {
        db_printf("No breakpoints set\n");
        return;
    }
    db_printf(" Map      Count    Address\n");
    for (db_breakpoint_t bkpt = db_breakpoint_list; bkpt != nullptr; bkpt = bkpt->link) {
        db_printf("%s%p %5d    ", "*", static_cast<void*>(bkpt->map), bkpt->init_count);
        db_printsym(static_cast<db_expr_t>(bkpt->address), DB_STGY_PROC, db_printf);
        db_printf("\n");
    }
}
