// The debugger's spine: the command tables and their lists, one line's
// parse and dispatch, the command loop with its recovery point, the stop
// handler, the panic hook, and the commands that belong to none of the
// other parts (help, call, reboot, sync).

#include "ddb/db_command.h"

#include <stdarg.h>

#include "sys/cdefs.h"

#include <machine/atomic.h>
#include <machine/cpu.h>
#include <machine/db_machdep.h>
#include <machine/param.h>

#include "ddb/db_examine.h"
#include "ddb/db_lex.h"
#include "ddb/db_output.h"
#include "ddb/db_run.h"
#include "ddb/db_sym.h"
#include "lib/libkern/libkern.h"
#include "netinet/if_inarp.h"
#include "sys/callout.h"
#include "sys/cons.h"
#include "sys/errno.h"
#include "sys/lwp.h"
#include "sys/proc.h"
#include "sys/systm.h"

// The host test build has no machine entry; there the call is skipped.
extern "C" void cpu_Debugger(void) __attribute__((weak));

// The address a command works on when the line gives none. A typed address, a stop and a
// CS_SET_DOT command each move it.
db_addr_t db_dot;
// The last address typed on a command line. Unlike db_dot, it is not moved here by a stop or by
// CS_SET_DOT.
db_addr_t db_last_addr;
db_addr_t db_prev;
// Where an empty line repeats the last command: db_command passes this as the address instead of
// db_dot.
db_addr_t db_next;
// The innermost recovery point. It points at a jump buffer on some function's stack, so whoever
// sets it saves the old value and puts it back before that buffer goes out of scope.
kjmpbuf_t* db_recover;
// Tested only between commands, so a command that sets it still runs to its end. The loop clears
// it on entry.
bool db_cmd_loop_done;
// Commands separated by ';', run at each entry to the command loop before the first prompt.
char db_cmd_on_enter[DB_CMD_ON_ENTER_SIZE];
// Until this is set db_enter does nothing, and a panic with db_onpanic at 1 falls through to the
// traceback instead.
bool db_entry_ready;
int db_trap_type;
// Called with 1 at the start of a trap and with 0 at its end, even when db_stop_at_pc decides not
// to stop.
void (*db_trap_callback)(int);
int db_tee_msgbuf;

extern "C" {
// Off: a break on the console line, line noise that looks like one, or a
// key chord on the console keyboard would otherwise hand anyone at the
// console the whole machine.  The operator turns it on (privileged) when
// wanted.
int db_fromconsole = 0;
// While this is not zero, cn_magic_enter does not enter the debugger a second time.
int db_active;
}

void db_active_inc(void) { atomic_inc_uint(reinterpret_cast<volatile unsigned*>(&db_active)); }
void db_active_dec(void) { atomic_dec_uint(reinterpret_cast<volatile unsigned*>(&db_active)); }

namespace {

// The subsystems' printers take other argument types.
void show_callout(db_expr_t addr, bool have_addr, db_expr_t count, const char* modif) {
    db_show_callout(addr, have_addr, count, modif);
}
void show_arptab(db_expr_t, bool, db_expr_t, const char*) { db_show_arptab(); }

// The null name ends the table for every walker here. CS_SHOW and CS_MACH entries have no
// function: they switch the lookup to another list. With CS_OWN the function parses its own
// arguments; with CS_MORE the address and count are parsed first and the rest of the line is left
// to it. The short aliases work because an exact name beats a prefix: "b" is found although
// "break" and "bt" also start with it.
const struct db_command db_base_cmds[] = {
    {"b", db_breakpoint_cmd, 0},
    {"break", db_breakpoint_cmd, 0},
    {"bt", db_stack_trace_cmd, 0},
    {"c", db_continue_cmd, 0},
    {"call", db_fncall, CS_OWN},
    {"callout", show_callout, 0},
    {"continue", db_continue_cmd, 0},
    {"d", db_delete_cmd, 0},
    {"delete", db_delete_cmd, 0},
    {"dmesg", db_dmesg, 0},
    {"dwatch", db_deletewatch_cmd, 0},
    {"examine", db_examine_cmd, CS_SET_DOT},
    {"exit", db_continue_cmd, 0},
    {"help", db_help_print_cmd, CS_OWN | CS_NOREPEAT},
    {"kill", db_kill_proc, CS_OWN},
    {"machine", nullptr, CS_MACH},
    {"match", db_trace_until_matching_cmd, 0},
    {"next", db_trace_until_matching_cmd, 0},
    {"p", db_print_cmd, 0},
    {"print", db_print_cmd, 0},
    {"ps", db_show_all_procs, 0},
    {"quit", db_continue_cmd, 0},
    {"reboot", db_reboot_cmd, CS_OWN},
    {"s", db_single_step_cmd, 0},
    {"search", db_search_cmd, CS_OWN | CS_SET_DOT},
    {"set", db_set_cmd, CS_OWN},
    {"show", nullptr, CS_SHOW},
    {"sifting", db_sifting_cmd, CS_OWN},
    {"step", db_single_step_cmd, 0},
    {"sync", db_sync_cmd, CS_OWN},
    {"trace", db_stack_trace_cmd, 0},
    {"until", db_trace_until_call_cmd, 0},
    {"w", db_write_cmd, CS_MORE | CS_SET_DOT},
    {"watch", db_watchpoint_cmd, CS_MORE},
    {"whatis", db_whatis_cmd, 0},
    {"write", db_write_cmd, CS_MORE | CS_SET_DOT},
    {"x", db_examine_cmd, CS_SET_DOT},
    {nullptr, nullptr, 0},
};

// "all" is a noise word that the lookup steps over, so "show all procs" and "show procs" run the
// same entry.
const struct db_command db_show_cmds[] = {
    {"callout", show_callout, 0},
    {"pages", db_show_all_pages, 0},
    {"proc", db_show_proc, 0},
    {"procs", db_show_all_procs, 0},
    {"pools", db_show_all_pools, 0},
    {"aio_jobs", db_show_aio_jobs, 0},
    {"all", nullptr, CS_NOISE},
    {"arptab", show_arptab, 0},
    {"breaks", db_listbreak_cmd, 0},
    {"buf", db_buf_print_cmd, 0},
    {"event", db_event_print_cmd, 0},
    {"files", db_show_files_cmd, 0},
    {"lock", db_lock_print_cmd, 0},
    {"map", db_map_print_cmd, 0},
    {"module", db_show_module_cmd, 0},
    {"mount", db_mount_print_cmd, 0},
    {"mqueue", db_show_mqueue_cmd, 0},
    {"mbuf", db_mbuf_print_cmd, 0},
    {"ncache", db_namecache_print_cmd, 0},
    {"object", db_object_print_cmd, 0},
    {"page", db_page_print_cmd, 0},
    {"panic", db_show_panic, 0},
    {"pool", db_pool_print_cmd, 0},
    {"registers", db_show_regs, 0},
    {"sched_qs", db_show_sched_qs, 0},
    {"uvmexp", db_uvmexp_print_cmd, 0},
    {"vnode", db_vnode_print_cmd, 0},
    {"vmem", db_vmem_print_cmd, 0},
    {"vmems", db_show_all_vmems, 0},
    {"watches", db_listwatch_cmd, 0},
    {nullptr, nullptr, 0},
};

const struct db_command db_machine_cmds[] = {
    {"frame", db_show_frame_cmd, 0},
    {"fault", db_show_fault_cmd, 0},
    {nullptr, nullptr, 0},
};

// "!" runs the call command, as "call" does.
const struct db_command db_fncall_entry = {"call", db_fncall, CS_OWN};

// Links one table into a list. Only the pointer is kept, so a table must stay in place for as long
// as it is registered.
struct db_cmd_tbl_en {
    const struct db_command* tbl;
    db_cmd_tbl_en* next;
    db_cmd_tbl_en* prev;
};

struct db_cmd_list {
    db_cmd_tbl_en* first;
    db_cmd_tbl_en* last;
};

// Indexed by DDB_BASE_CMD, DDB_SHOW_CMD and DDB_MACH_CMD. The array in db_init_commands must keep
// the same order.
db_cmd_list db_cmd_lists[3];
// The built-in tables' nodes are static: the command loop must have its
// commands without allocating while the rest of the kernel is stopped.
db_cmd_tbl_en db_builtin_nodes[3];
// Guards against appending the static nodes twice: a node appended while already last would point
// to itself, and walks of the list would not end.
bool db_cmds_listed;

void db_list_append(db_cmd_list* list, db_cmd_tbl_en* node) {
    node->next = nullptr;
    node->prev = list->last;
    if (list->last != nullptr)
        list->last->next = node;
    else
        list->first = node;
    list->last = node;
}

// The node must be on this list. At either end there is no neighbour to patch, so the list's own
// first or last pointer moves instead.
void db_list_remove(db_cmd_list* list, db_cmd_tbl_en* node) {
    if (node->prev != nullptr)
        node->prev->next = node->next;
    else
        list->first = node->next;
    if (node->next != nullptr)
        node->next->prev = node->prev;
    else
        list->last = node->prev;
    node->next = node->prev = nullptr;
}

// Called at the start of each function that may be the first to touch the lists, so the built-in
// tables come ahead of registered ones whichever is called first.
void db_init_commands() {
    if (db_cmds_listed) return;
    db_cmds_listed = true;
    const struct db_command* const builtin[3] = {db_base_cmds, db_show_cmds, db_machine_cmds};
    for (int i = 0; i < 3; i++) {
        db_builtin_nodes[i].tbl = builtin[i];
        db_list_append(&db_cmd_lists[i], &db_builtin_nodes[i]);
    }
}

// Tells the static nodes from the allocated ones by address; only the latter may go to db_free.
bool db_is_builtin_node(const db_cmd_tbl_en* node) {
    return node >= &db_builtin_nodes[0] && node < &db_builtin_nodes[3];
}

// Which of every list's entries idx is, counting across its tables.
const struct db_command* db_list_entry(const db_cmd_list& list, size_t idx) {
    // Counts idx down over the entries. With tables of 3 and 2 names, idx 4 reaches the second
    // table at 1 and returns its second entry. An idx past the end gives null.
    for (const db_cmd_tbl_en* n = list.first; n != nullptr; n = n->next)
        for (const struct db_command* c = n->tbl; c->name != nullptr; c++)
            if (idx-- == 0) return c;
    return nullptr;
}

// The names down columns: each column as wide as the next tab stop past
// the longest name, as many columns as the line holds.
void db_print_cmd_list(const db_cmd_list& list) {
    size_t count = 0;
    size_t longest = 0;
    for (const db_cmd_tbl_en* n = list.first; n != nullptr; n = n->next) {
        for (const struct db_command* c = n->tbl; c->name != nullptr; c++) {
            count++;
            const size_t len = strlen(c->name);
            if (len > longest) longest = len;
        }
    }
    if (count == 0) return;
    // A tab stop of zero or less would divide by zero below, so it becomes 1.
    const size_t tab = db_tab_stop_width > 0 ? static_cast<size_t>(db_tab_stop_width) : 1;
    // Leaves at least one column of space after the longest name: with tab stops of 8, a longest
    // name of 7 gives width 8, and one of 8 gives 16.
    const size_t width = (longest / tab + 1) * tab;
    size_t columns = db_max_width > 0 ? static_cast<size_t>(db_max_width) / width : 0;
    // A line narrower than one column still gets one name per row, and the division below never
    // sees zero.
    if (columns == 0) columns = 1;
    // Rounded up so that the last names get a row: 37 names in 5 columns need 8 rows.
    const size_t rows = (count + columns - 1) / columns;
    for (size_t r = 0; r < rows; r++) {
        // Names run down the columns, so the next one on a row is rows entries further on. With 8
        // rows, row 0 shows entries 0, 8, 16 and so on.
        for (size_t i = r; i < count; i += rows) {
            const char* name = db_list_entry(list, i)->name;
            db_printf("%s", name);
            if (i + rows >= count) break;
            // Each tab moves to the next stop: with width 16 and stops of 8, a name of 3 letters
            // takes two tabs, from 3 to 8 to 16.
            for (size_t col = strlen(name); col < width; col = (col / tab + 1) * tab) db_printf("\t");
        }
        db_printf("\n");
    }
}

enum class Match { none, found, ambiguous };

// An exact name wins wherever it is; otherwise a unique proper prefix.
Match db_cmd_search(const char* name, const db_cmd_list& list, const struct db_command** cmdp) {
    const struct db_command* prefix = nullptr;
    int prefixes = 0;
    const size_t len = strlen(name);
    for (const db_cmd_tbl_en* n = list.first; n != nullptr; n = n->next) {
        for (const struct db_command* c = n->tbl; c->name != nullptr; c++) {
            // Returns at once, even if prefixes were counted before it. When two tables hold the
            // same name, the one listed first wins.
            if (strcmp(name, c->name) == 0) {
                *cmdp = c;
                return Match::found;
            }
            // Entries are counted, not functions. "se" fits both "search" and "set" and is
            // ambiguous, while "sea" fits only "search".
            if (strncmp(name, c->name, len) == 0) {
                prefix = c;
                prefixes++;
            }
        }
    }
    if (prefixes == 1) {
        *cmdp = prefix;
        return Match::found;
    }
    // *cmdp is left untouched in both of these cases.
    return prefixes == 0 ? Match::none : Match::ambiguous;
}

// The loop's repeat slot, and the counts remembered with a slot: the
// loop's own across entries, any other one (the on-enter commands') apart.
const struct db_command* db_last_command;
db_expr_t db_last_count;
db_expr_t db_other_count;

// Picks the count by the slot's address, not by the command in it, so an on-enter command cannot
// change the count that an empty line at the prompt repeats.
db_expr_t& db_remembered_count(const struct db_command** last) {
    return last == &db_last_command ? db_last_count : db_other_count;
}

void db_flush_with(const char* msg) {
    db_printf("%s", msg);
    db_flush_lex();
}

// Runs one on-enter piece unless it holds nothing but blanks (an empty
// line would repeat the previous piece).
void db_run_piece(const char* start, const char* end, const struct db_command** last) {
    // Control characters count as blanks too. The unsigned cast keeps bytes above 127 from
    // comparing as negative and being skipped.
    const char* p = start;
    while (p < end && static_cast<unsigned char>(*p) <= ' ') p++;
    if (p == end) return;
    // Lexer state left by the previous piece must not run into this one.
    db_flush_lex();
    db_set_line(start, end);
    db_command(last);
}

void db_cons_printf(const char* fmt, ...) __printflike(1, 2);
// The printer handed to db_stack_trace_print on a panic, so that the trace goes out through the
// kernel's own printf like the lines around it.
void db_cons_printf(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    kern::vprintf(fmt, ap);
    va_end(ap);
}

// The weak symbol is null when nothing defines it, so it is tested before the call.
void db_enter() {
    if (db_entry_ready && cpu_Debugger != nullptr) cpu_Debugger();
}

// Set only while db_panic prints its trace. A panic raised by the trace comes back into db_panic
// and finds it set.
bool db_in_traceback;

// A jump into an unmapped page takes a prefetch abort, which no recovery
// point turns back into a command error; on this processor every mapped
// page is executable.
bool db_callable(db_addr_t addr) {
    // db_validate_address answers true for an address it rejects, hence the negation.
    return (addr & 3) == 0 && addr >= VM_MIN_KERNEL_ADDRESS && !db_validate_address(addr);
}

}  // namespace

// A type beyond the last list gives ENOENT. A null or empty table reports success but is not
// linked, so unregistering it later gives ENOENT.
int db_register_tbl(uint8_t type, const struct db_command* cmd_tbl) {
    db_init_commands();
    if (type > DDB_MACH_CMD) return ENOENT;
    if (cmd_tbl == nullptr || cmd_tbl->name == nullptr) return 0;
    auto* node = static_cast<db_cmd_tbl_en*>(db_zalloc(sizeof(db_cmd_tbl_en)));
    if (node == nullptr) return ENOMEM;
    node->tbl = cmd_tbl;
    db_list_append(&db_cmd_lists[type], node);
    return 0;
}

// Finds the table by its pointer, not its contents, and removes the first node that holds it. It
// returns right after the free, so the loop never reads the freed node's next.
int db_unregister_tbl(uint8_t type, const struct db_command* cmd_tbl) {
    db_init_commands();
    if (type > DDB_MACH_CMD) return EINVAL;
    db_cmd_list* list = &db_cmd_lists[type];
    for (db_cmd_tbl_en* n = list->first; n != nullptr; n = n->next) {
        if (n->tbl != cmd_tbl) continue;
        db_list_remove(list, n);
        if (!db_is_builtin_node(n)) db_free(n, sizeof(db_cmd_tbl_en));
        return 0;
    }
    return ENOENT;
}

// Looks up the identifier the caller has just read, and follows table switches and noise words by
// reading further ones. For "show all procs", "show" changes the list, "all" is passed over and
// "procs" is returned. False means that there is nothing to run and the rest of the line has been
// dropped.
bool db_read_command(const struct db_command** cmdp) {
    db_init_commands();
    const db_cmd_list* list = &db_cmd_lists[DDB_BASE_CMD];
    for (;;) {
        const struct db_command* cmd = nullptr;
        switch (db_cmd_search(db_tok_string, *list, &cmd)) {
        case Match::none:
            db_printf("No such command: %s\n", db_tok_string);
            db_flush_lex();
            return false;
        case Match::ambiguous:
            db_printf("Ambiguous command: %s\n", db_tok_string);
            db_flush_lex();
            return false;
        case Match::found:
            break;
        }
        // These are tests for equality, so an entry that switches tables must carry that flag
        // alone.
        if (cmd->flag == CS_SHOW)
            list = &db_cmd_lists[DDB_SHOW_CMD];
        else if (cmd->flag == CS_MACH)
            list = &db_cmd_lists[DDB_MACH_CMD];
        else if (cmd->flag != CS_NOISE) {
            *cmdp = cmd;
            return true;
        }
        // The line ended after a switch or noise word, as in a plain "show": list what could have
        // followed.
        if (db_read_token() != tIDENT) {
            db_print_cmd_list(*list);
            db_flush_lex();
            return false;
        }
    }
}

// Parses one line as command[/modifier] [address][,count], runs it and records it in *last for an
// empty line to repeat. The lexer must already hold the line.
void db_command(const struct db_command** last) {
    const struct db_command* cmd = nullptr;
    db_expr_t addr = static_cast<db_expr_t>(db_dot);
    // -1 tells the command that no count was typed.
    db_expr_t count = -1;
    bool have_addr = false;
    char modif[DB_LINE_SIZE];
    modif[0] = '\0';
    db_expr_t& remembered = db_remembered_count(last);

    int t = db_read_token();
    // An empty line repeats the last command with its old count, and ",5" repeats it with a count
    // of 5. Either way the command sees no modifier and have_addr false.
    if (t == tEOL || t == tCOMMA) {
        cmd = *last;
        if (cmd == nullptr) {
            db_flush_lex();
            return;
        }
        addr = static_cast<db_expr_t>(db_next);
        if (t == tCOMMA) {
            if (!db_expression(&count)) {
                db_flush_with("Count missing\n");
                return;
            }
        } else {
            count = remembered;
        }
        db_skip_to_eol();
    } else {
        if (t == tEXCL) {
            cmd = &db_fncall_entry;
        } else if (t == tIDENT) {
            if (!db_read_command(&cmd)) return;
        } else {
            db_flush_with("?\n");
            return;
        }
        // A CS_OWN command finds its arguments still unread and is passed db_dot and a count of
        // -1.
        if ((cmd->flag & CS_OWN) == 0) {
            t = db_read_token();
            if (t == tSLASH) {
                if (db_read_token() != tIDENT) {
                    db_flush_with("Bad modifier\n");
                    return;
                }
                size_t n = strlen(db_tok_string);
                // Leaves room for the terminator in modif.
                if (n > DB_LINE_SIZE - 1) n = DB_LINE_SIZE - 1;
                memcpy(modif, db_tok_string, n);
                modif[n] = '\0';
            } else {
                // The token may be the start of the address, so it goes back for db_expression.
                db_unread_token(t);
            }
            if (db_expression(&addr)) {
                // Set before the command runs, so the typed address stays current even if the
                // command ends in an error.
                db_dot = static_cast<db_addr_t>(addr);
                db_last_addr = db_dot;
                have_addr = true;
            } else {
                addr = static_cast<db_expr_t>(db_dot);
            }
            t = db_read_token();
            if (t == tCOMMA) {
                if (!db_expression(&count)) {
                    db_flush_with("Count missing\n");
                    return;
                }
            } else {
                db_unread_token(t);
            }
            if ((cmd->flag & CS_MORE) == 0) db_skip_to_eol();
        }
    }

    // The slot is filled before the call because an error may jump out of the command and not
    // return here. A CS_NOREPEAT command empties it, so that an empty line then does nothing.
    if ((cmd->flag & CS_NOREPEAT) != 0) {
        *last = nullptr;
        remembered = 0;
    } else {
        *last = cmd;
        remembered = count;
    }
    if (cmd->fcn != nullptr) cmd->fcn(addr, have_addr, count, modif);
    // A CS_SET_DOT command leaves its position in db_prev and its own db_next, from which a repeat
    // carries on. For the others db_next becomes db_dot, so a repeat uses the same address.
    if ((cmd->flag & CS_SET_DOT) != 0)
        db_dot = db_prev;
    else
        db_next = db_dot;
}

void db_command_loop(void) {
    db_cmd_loop_done = false;
    db_prev = db_next = db_dot;
    db_init_commands();

    kjmpbuf_t jb;
    // Kept so that a nested entry gives the outer recovery point back when it leaves.
    kjmpbuf_t* const saved = db_recover;
    db_recover = &jb;

    // A copy: the setting may change under a command, and is not
    // necessarily terminated.
    char on_enter[DB_CMD_ON_ENTER_SIZE];
    // Stops at the array's size when there is no terminator. The copy has none either, so the code
    // below goes by end.
    const size_t len = strnlen(db_cmd_on_enter, sizeof db_cmd_on_enter);
    memcpy(on_enter, db_cmd_on_enter, len);
    // Zero on the first pass only. An error in a piece returns here with another value and skips
    // the whole block.
    if (setjmp(&jb) == 0) {
        // Their own repeat slot: an empty line never repeats one of them.
        const struct db_command* on_enter_last = nullptr;
        const char* start = on_enter;
        const char* const end = on_enter + len;
        while (start < end) {
            const char* stop = start;
            while (stop < end && *stop != ';') stop++;
            db_run_piece(start, stop, &on_enter_last);
            start = stop + 1;
        }
    }
    // An error in an on-enter command came back above, abandoning the
    // rest of them; from here on errors come back to the prompt.
    (void)setjmp(&jb);
    // After an error, control lands just above and this condition is tested again before the next
    // line is read.
    while (!db_cmd_loop_done) {
        // Ends a line that the last command, or an error, left unfinished.
        if (db_print_position() != 0) db_printf("\n");
        // Output lines are counted afresh for each command.
        db_output_line = 0;
        db_flush_lex();
        (void)db_read_line();
        db_command(&db_last_command);
    }
    db_recover = saved;
}

void db_trap(int type, int /*code*/) {
    db_trap_type = type;
    if (db_trap_callback != nullptr) db_trap_callback(1);
    // Passed by address, so db_stop_at_pc can change it; the banner goes by the value it leaves.
    bool bkpt = type == T_BREAKPOINT;
    if (db_stop_at_pc(&ddb_regs, &bkpt)) {
        // A fault reading the stopped instruction, or "q" at a pause, ends
        // only the banner.
        kjmpbuf_t jb;
        kjmpbuf_t* const saved = db_recover;
        db_recover = &jb;
        if (setjmp(&jb) == 0) {
            if (db_inst_count != 0)
                db_printf("After %d instructions (%d loads, %d stores),\n", db_inst_count, db_load_count,
                          db_store_count);
            db_printf("%s", bkpt ? "Breakpoint" : "Stopped");
            // There may be no current lwp, or one without a process; the banner then shows zeros
            // and an empty name.
            struct lwp* l = curlwp;
            struct proc* p = l != nullptr ? l->l_proc : nullptr;
            // The precision bounds the read of p_comm by its size, so the name needs no
            // terminator.
            db_printf(" in pid %d.%d (%.*s) at\t", p != nullptr ? static_cast<int>(p->p_pid) : 0,
                      l != nullptr ? static_cast<int>(l->l_lid) : 0, p != nullptr ? static_cast<int>(sizeof p->p_comm) : 0,
                      p != nullptr ? p->p_comm : "");
            db_dot = static_cast<db_addr_t>(PC_REGS(&ddb_regs));
            db_print_loc_and_inst(db_dot);
        }
        // Must come before the command loop, which saves db_recover and would otherwise keep a
        // pointer to this block's buffer.
        db_recover = saved;
        db_command_loop();
    }
    // Runs whether or not the debugger stopped.
    db_restart_at_pc(&ddb_regs, false);
    if (db_trap_callback != nullptr) db_trap_callback(0);
}

// With db_onpanic at 1 and the entry ready, goes straight into the debugger without a trace. A
// negative value does nothing. Other values print a trace, and 2 then enters the debugger as well.
void db_panic(void) {
    if (db_onpanic == 1 && db_entry_ready) {
        db_enter();
        return;
    }
    if (db_onpanic < 0) return;
    if (db_in_traceback) {
        // The trace itself panicked: a second one would only panic again.
        kern::printf("Faulted in mid-traceback; aborting...\n");
    } else {
        db_in_traceback = true;
        const unsigned cpu = curcpu()->ci_index;
        kern::printf("cpu%u: Begin traceback...\n", cpu);
        // The trace starts from this function's own frame.
        db_stack_trace_print(static_cast<db_expr_t>(reinterpret_cast<uintptr_t>(__builtin_frame_address(0))), true,
                             65535, "", db_cons_printf);
        kern::printf("cpu%u: End traceback...\n", cpu);
        db_in_traceback = false;
    }
    if (db_onpanic == 2) db_enter();
}

void cn_magic_enter(void) {
    if (db_fromconsole != 0 && db_active == 0) db_enter();
}

// "help" alone lists the base commands and "help show" those of the show table. A full command
// name such as "help ps" prints nothing, and an unknown one gets the usual error.
void db_help_print_cmd(db_expr_t, bool, db_expr_t, const char*) {
    db_init_commands();
    int t = db_read_token();
    if (t == tIDENT) {
        const struct db_command* cmd;
        // There is no text to show: a word is only looked up, so that a
        // table switch lists its words.
        (void)db_read_command(&cmd);
        db_skip_to_eol();
        return;
    }
    db_unread_token(t);
    db_skip_to_eol();
    db_print_cmd_list(db_cmd_lists[DDB_BASE_CMD]);
}

// Takes "call f", "call f()" or "call f(1, 2)". The whole line is parsed before the call, so a
// syntax error means that nothing is called.
void db_fncall(db_expr_t, bool, db_expr_t, const char*) {
    constexpr int kMaxArgs = 11;
    db_expr_t fn_addr;
    // Arguments not typed are passed as zero.
    db_expr_t args[kMaxArgs] = {};
    if (!db_expression(&fn_addr)) {
        db_flush_with("Bad function\n");
        return;
    }
    int t = db_read_token();
    if (t == tLPAREN) {
        int nargs = 0;
        if (db_expression(&args[0])) {
            nargs = 1;
            while ((t = db_read_token()) == tCOMMA) {
                // Checked before the next argument is parsed, as args[kMaxArgs] would lie past the
                // array.
                if (nargs == kMaxArgs) {
                    db_flush_with("Too many arguments\n");
                    return;
                }
                if (!db_expression(&args[nargs])) {
                    db_flush_with("Argument missing\n");
                    return;
                }
                nargs++;
            }
            // The token that ended the list goes back so that the check below can require it to be
            // the closing parenthesis.
            db_unread_token(t);
        }
        if (db_read_token() != tRPAREN) {
            db_flush_with("?\n");
            return;
        }
    }
    db_skip_to_eol();
    if (!db_callable(static_cast<db_addr_t>(fn_addr))) {
        db_printf("Bad function\n");
        return;
    }
    using fn_t = db_expr_t (*)(db_expr_t, db_expr_t, db_expr_t, db_expr_t, db_expr_t, db_expr_t, db_expr_t,
                               db_expr_t, db_expr_t, db_expr_t, db_expr_t);
    auto fn = reinterpret_cast<fn_t>(static_cast<uintptr_t>(static_cast<db_addr_t>(fn_addr)));
    // All eleven arguments are passed whatever the function takes. Under the ARM calling
    // convention the first four go in registers and the rest on the stack, which the caller cleans
    // up, so a function with fewer parameters ignores the others.
    db_expr_t result = fn(args[0], args[1], args[2], args[3], args[4], args[5], args[6], args[7], args[8], args[9],
                          args[10]);
    db_printf("%s\n", db_num_to_str(result));
}

void db_reboot_cmd(db_expr_t, bool, db_expr_t, const char*) {
    db_expr_t flags = 0;
    // The flags are optional; without an expression they are zero.
    if (!db_expression(&flags)) flags = 0;
    if (db_read_token() != tEOL) db_error("?\n");
    // The way back to the prompt is given up here, before the shutdown starts.
    db_recover = nullptr;
    panicstr = "reboot forced via kernel debugger";
    cpu_reboot(static_cast<int>(flags), nullptr);
}

// Takes no arguments and, being CS_OWN, leaves anything else on the line unread.
void db_sync_cmd(db_expr_t, bool, db_expr_t, const char*) {
    db_recover = nullptr;
    panicstr = "dump forced via kernel debugger";
    cpu_reboot(RB_DUMP, nullptr);
}
