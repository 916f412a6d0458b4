// The debugger's command loop: the command tables, the addresses every
// command shares, the recovery point that errors return to, and every
// command handler (each defined beside the code it drives).
#pragma once

#include <stdint.h>

#include <machine/setjmp.h>

#include "ddb/db_lex.h"

// The current address, the last one typed, the last one displayed and the
// one after that.
extern db_addr_t db_dot;
extern db_addr_t db_last_addr;
extern db_addr_t db_prev;
extern db_addr_t db_next;

// Where db_error returns to; null while no debugger command runs.
extern kjmpbuf_t* db_recover;

// Set by a run-control command to leave the command loop.
extern bool db_cmd_loop_done;

// Commands run at every entry, separated by ";" (the "commandonenter"
// setting).
#define DB_CMD_ON_ENTER_SIZE 120
extern char db_cmd_on_enter[DB_CMD_ON_ENTER_SIZE];

// Panic behaviour: 1 enters, negative does nothing, else a traceback (and
// 2 enters after it).  Defined by the image: 1 in the production kernel,
// 0 in the test images (kern/ktest_none.cpp, kern/ktest.cpp).
extern int db_onpanic;
// Set once the machine layer takes the breakpoint word (db_machine_init).
// Before that an entry would only be an undefined instruction, so the
// debugger is not entered and a panic gets the traceback instead.
extern bool db_entry_ready;
// The type of the current entry (1 breakpoint, -1 explicit, else a fault)
// and an optional entry (1) / exit (0) hook.
extern int db_trap_type;
extern void (*db_trap_callback)(int);

extern "C" {
// Whether the console break sequence may enter (sys/cons.h reads both).
extern int db_fromconsole;
// Entries in progress; interrupt-level console code polls while non-zero.
extern int db_active;
}
// Atomic, as interrupt-level console code reads db_active.
void db_active_inc(void);
void db_active_dec(void);
// Copy the debugger's output into the message log.
extern int db_tee_msgbuf;

// A command's handler: the address (have_addr false when none was typed),
// the count (-1 when none) and the modifier (empty when none, at most
// DB_LINE_SIZE - 1 characters).
typedef void db_cmdfcn_t(db_expr_t addr, bool have_addr, db_expr_t count, const char* modif);

// Command entry flags.
#define CS_OWN 0x001       // the handler reads its own arguments
#define CS_MORE 0x002      // standard syntax; the rest of the line is the handler's
#define CS_NOISE 0x004     // ignored; the next word is looked up in the same list
#define CS_SHOW 0x008      // the next word is looked up in the show list
#define CS_MACH 0x010      // the next word is looked up in the machine list
#define CS_SET_DOT 0x100   // db_dot = db_prev afterwards
#define CS_NOREPEAT 0x200  // never repeated by an empty line

// One row of a command table; a table ends with a row whose name is null.
struct db_command {
    const char* name;
    db_cmdfcn_t* fcn;
    uint16_t flag;
};

// The lists tables register into.
#define DDB_BASE_CMD 0
#define DDB_SHOW_CMD 1
#define DDB_MACH_CMD 2

// 0, 2 (unknown list), 12 (no memory); unregister 0, 22 (unknown list),
// 2 (not listed).
int db_register_tbl(uint8_t type, const struct db_command* cmd_tbl);
int db_unregister_tbl(uint8_t type, const struct db_command* cmd_tbl);

// The stop handler that kdb_trap calls with the trap type and code 0.
void db_trap(int type, int code);
void db_command_loop(void);
// Parses and runs one line from the lexer; last is the repeat slot.
void db_command(const struct db_command** last);
// Looks up the identifier just read (db_tok_string) in the base list,
// following "show", "machine" and noise words; false (reported, the line
// flushed) when no command was selected.
bool db_read_command(const struct db_command** cmdp);
// Called by panic after the message.
void db_panic(void);

// ---- Handlers, by the file that defines them.

// db_command.cpp
db_cmdfcn_t db_help_print_cmd, db_fncall, db_reboot_cmd, db_sync_cmd;
// db_break.cpp, db_watch.cpp, db_run.cpp: run control.
db_cmdfcn_t db_breakpoint_cmd, db_delete_cmd, db_listbreak_cmd;
db_cmdfcn_t db_watchpoint_cmd, db_deletewatch_cmd, db_listwatch_cmd;
db_cmdfcn_t db_single_step_cmd, db_trace_until_call_cmd, db_trace_until_matching_cmd, db_continue_cmd;
// db_examine.cpp, db_write_cmd.cpp, db_variables.cpp: memory and settings.
db_cmdfcn_t db_examine_cmd, db_print_cmd, db_search_cmd, db_write_cmd, db_set_cmd, db_show_regs;
// db_sym.cpp
db_cmdfcn_t db_sifting_cmd;
// arch/arm/db_trace.cpp, arch/arm/db_interface.cpp: the machine layer.
db_cmdfcn_t db_stack_trace_cmd, db_show_frame_cmd, db_show_fault_cmd;
// db_proc.cpp, db_xxx.cpp, db_show.cpp: inspection and the forwarding words.
db_cmdfcn_t db_show_all_procs, db_show_proc, db_kill_proc, db_dmesg, db_show_panic, db_event_print_cmd,
    db_show_files_cmd, db_whatis_cmd, db_show_all_pages;
db_cmdfcn_t db_vmem_print_cmd, db_vnode_print_cmd, db_uvmexp_print_cmd, db_pool_print_cmd, db_page_print_cmd,
    db_object_print_cmd, db_namecache_print_cmd, db_mbuf_print_cmd, db_mount_print_cmd, db_map_print_cmd,
    db_lock_print_cmd, db_buf_print_cmd, db_show_all_pools, db_show_all_vmems, db_show_aio_jobs,
    db_show_mqueue_cmd, db_show_module_cmd, db_show_sched_qs;
// "callout" and "show arptab" call their subsystems' printers
// (sys/callout.h, netinet/if_inarp.h) through adapters of db_command.cpp.
