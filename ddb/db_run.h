// Run control: breakpoints, software single-step and watchpoints.  The
// stop handler asks db_stop_at_pc first and arms the resumption with
// db_restart_at_pc last.
#pragma once

#include <stdint.h>

#include <machine/db_machdep.h>

#include "ddb/db_lex.h"

struct vm_map;

struct db_breakpoint {
    struct vm_map* map;  // null for the temporary ones
    db_addr_t address;
    int init_count;      // hits per stop
    int count;           // hits still needed
    int flags;
    db_expr_t bkpt_inst; // the word the breakpoint replaced
    struct db_breakpoint* link;
};
typedef struct db_breakpoint* db_breakpoint_t;

struct db_watchpoint {
    struct vm_map* map;
    db_addr_t loaddr;
    db_addr_t hiaddr;  // exclusive
    struct db_watchpoint* link;
};
typedef struct db_watchpoint* db_watchpoint_t;

#define NBREAKPOINTS 100
#define NWATCHPOINTS 100

// Run modes.
#define STEP_NONE 0
#define STEP_ONCE 1
#define STEP_RETURN 2
#define STEP_CALLT 3
#define STEP_CONTINUE 4
#define STEP_INVISIBLE 5
#define STEP_COUNT 6

extern int db_run_mode;
extern int db_loop_count;
extern bool db_sstep_print;
extern int db_call_depth;
extern int db_inst_count;
extern int db_load_count;
extern int db_store_count;

extern struct db_breakpoint db_taken_bkpt;
extern struct db_breakpoint db_not_taken_bkpt;

// The set breakpoints and watchpoints, newest first, and whether they are
// in memory (only while the kernel runs).
extern db_breakpoint_t db_breakpoint_list;
extern bool db_breakpoints_inserted;
extern db_watchpoint_t db_watchpoint_list;
extern bool db_watchpoints_inserted;

db_breakpoint_t db_find_breakpoint(struct vm_map* map, db_addr_t addr);
db_breakpoint_t db_find_breakpoint_here(db_addr_t addr);
void db_set_breakpoints(void);
void db_clear_breakpoints(void);
void db_set_watchpoints(void);
void db_clear_watchpoints(void);

bool db_stop_at_pc(db_regs_t* regs, bool* is_breakpoint);
void db_restart_at_pc(db_regs_t* regs, bool watchpt);
void db_set_single_step(db_regs_t* regs);
void db_clear_single_step(db_regs_t* regs);
void db_single_step(db_regs_t* regs);

// Asked by the kernel's write-fault path before it resolves the fault:
// true when addr lies on a page that an inserted watchpoint of map made
// read-only.  The caller then enters the debugger and afterwards resolves
// the fault as usual.  The entry stops ("Stopped" at the writing
// instruction) when addr is inside a watched range, and resumes at once
// for a write elsewhere on the page; either way the write runs once with
// the watchpoints out before they go back.
bool db_watchpoint_hit(struct vm_map* map, vaddr_t addr);
// Between the watchpoints and run control: whether the fault noted by
// db_watchpoint_hit is one to let through unreported, and taking the note
// (true when there was one) at the resumption.
bool db_watchpoint_passing(void);
bool db_watchpoint_take_fault(void);
