// Watchpoints: ranges whose pages are made read-only while the kernel
// runs, so that a write to them faults.  A fixed pool of records, as for
// breakpoints.

#include <machine/db_machdep.h>
#include <machine/pmap.h>

#include "ddb/db_lex.h"
#include "ddb/db_run.h"
#include "sys/systm.h"
#include "uvm/uvm_map.h"

// The handlers' declarations in ddb/db_command.h are not included here:
// on the board its db_show_callout clashes with sys/callout.h's, which
// uvm/uvm_map.h brings in.

db_watchpoint_t db_watchpoint_list;
bool db_watchpoints_inserted;

namespace {

constexpr db_addr_t kWatchPage = 4096;

struct db_watchpoint db_watch_table[NWATCHPOINTS];
db_watchpoint_t db_next_free_watchpoint = &db_watch_table[0];
db_watchpoint_t db_free_watchpoints;

db_watchpoint_t db_watchpoint_alloc() {
    db_watchpoint_t watch = db_free_watchpoints;
    if (watch != nullptr) {
        db_free_watchpoints = watch->link;
        return watch;
    }
    if (db_next_free_watchpoint == &db_watch_table[NWATCHPOINTS]) {
        db_printf("All watchpoints used.\n");
        return nullptr;
    }
    return db_next_free_watchpoint++;
}

void db_watchpoint_free(db_watchpoint_t watch) {
    watch->link = db_free_watchpoints;
    db_free_watchpoints = watch;
}

// The pages a range lies on, [*sva, *eva).  An empty or wrapping range
// gives eva <= sva, which protects and matches nothing.
void db_watch_pages(db_watchpoint_t watch, vaddr_t* sva, vaddr_t* eva) {
    *sva = watch->loaddr & ~(kWatchPage - 1);
    *eva = (watch->hiaddr + kWatchPage - 1) & ~(kWatchPage - 1);
}

void db_set_watchpoint(struct vm_map* map, db_addr_t addr, db_addr_t size) {
    if (map == nullptr) {
        db_printf("No map.\n");
        return;
    }
    const db_addr_t hiaddr = addr + size;
    for (db_watchpoint_t watch = db_watchpoint_list; watch != nullptr; watch = watch->link) {
        if (watch->map == map && watch->loaddr == addr && watch->hiaddr == hiaddr) {
            db_printf("Already set.\n");
            return;
        }
    }
    db_watchpoint_t watch = db_watchpoint_alloc();
    if (watch == nullptr) {
        db_printf("Too many watchpoints.\n");
        return;
    }
    watch->map = map;
    watch->loaddr = addr;
    watch->hiaddr = hiaddr;
    watch->link = db_watchpoint_list;
    db_watchpoint_list = watch;
    db_watchpoints_inserted = false;
}

// What the last write fault on a watched page found: the next resumption
// has to run the writing instruction once with the watchpoints out.
enum class watch_fault { none, in_range, page_only };
watch_fault db_watch_fault = watch_fault::none;

}  // namespace

void db_watchpoint_cmd(db_expr_t addr, bool, db_expr_t, const char*) {
    db_expr_t value;
    db_addr_t size = 4;
    if (db_expression(&value)) size = static_cast<db_addr_t>(value);
    db_skip_to_eol();
    db_set_watchpoint(kernel_map, static_cast<db_addr_t>(addr), size);
}

void db_deletewatch_cmd(db_expr_t addr, bool, db_expr_t, const char*) {
    const db_addr_t a = static_cast<db_addr_t>(addr);
    for (db_watchpoint_t* prev = &db_watchpoint_list; *prev != nullptr; prev = &(*prev)->link) {
        db_watchpoint_t watch = *prev;
        if (watch->map == kernel_map && watch->loaddr <= a && a < watch->hiaddr) {
            *prev = watch->link;
            db_watchpoint_free(watch);
            return;
        }
    }
    db_printf("Not set.\n");
}

void db_listwatch_cmd(db_expr_t, bool, db_expr_t, const char*) {
    if (db_watchpoint_list == nullptr) {
        db_printf("No watchpoints set\n");
        return;
    }
    db_printf(" Map        Address  Size\n");
    for (db_watchpoint_t watch = db_watchpoint_list; watch != nullptr; watch = watch->link)
        db_printf("%s%p  %8lx  %lx\n", "*", static_cast<void*>(watch->map), static_cast<unsigned long>(watch->loaddr),
                  static_cast<unsigned long>(watch->hiaddr - watch->loaddr));
}

void db_set_watchpoints(void) {
    if (db_watchpoints_inserted) return;
    for (db_watchpoint_t watch = db_watchpoint_list; watch != nullptr; watch = watch->link) {
        vaddr_t sva, eva;
        db_watch_pages(watch, &sva, &eva);
        db_watch_protect(vm_map_pmap(watch->map), sva, eva);
        pmap_update(vm_map_pmap(watch->map));
    }
    db_watchpoints_inserted = true;
}

// A write fault gives pmap_enter's pages their write access back; the
// machine layer gives it back to the others, which no fault could.
void db_clear_watchpoints(void) {
    db_watch_unprotect();
    db_watchpoints_inserted = false;
}

bool db_watchpoint_hit(struct vm_map* map, vaddr_t addr) {
    if (!db_watchpoints_inserted) return false;
    bool on_page = false;
    for (db_watchpoint_t watch = db_watchpoint_list; watch != nullptr; watch = watch->link) {
        if (watch->map != map) continue;
        if (watch->loaddr <= addr && addr < watch->hiaddr) {
            db_watch_fault = watch_fault::in_range;
            return true;
        }
        vaddr_t sva, eva;
        db_watch_pages(watch, &sva, &eva);
        if (sva <= addr && addr < eva) on_page = true;
    }
    if (on_page) db_watch_fault = watch_fault::page_only;
    return on_page;
}

bool db_watchpoint_passing(void) { return db_watch_fault == watch_fault::page_only; }

bool db_watchpoint_take_fault(void) {
    const bool had = db_watch_fault != watch_fault::none;
    db_watch_fault = watch_fault::none;
    return had;
}
