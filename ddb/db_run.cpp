// Run control: whether a trap is reported, how the kernel resumes, and
// software single-step.  The SA-110 has no trace flag, so a step puts
// temporary breakpoints on every instruction that can run next.

#include "ddb/db_access.h"
#include "ddb/db_command.h"
#include "ddb/db_examine.h"
#include "ddb/db_run.h"
#include "sys/systm.h"

int db_run_mode;
int db_loop_count;
bool db_sstep_print;
int db_call_depth;
int db_inst_count;
int db_load_count;
int db_store_count;

struct db_breakpoint db_taken_bkpt;
struct db_breakpoint db_not_taken_bkpt;

namespace {

u_int db_inst_at(db_addr_t pc) { return static_cast<u_int>(db_get_value(pc, BKPT_SIZE, false)); }

void db_place_temp(db_breakpoint_t bkpt, db_addr_t addr) {
    bkpt->map = nullptr;
    bkpt->address = addr;
    bkpt->init_count = 1;
    bkpt->count = 1;
    bkpt->flags = 0;
    bkpt->bkpt_inst = db_get_value(addr, BKPT_SIZE, false);
    db_put_value(addr, BKPT_SIZE, static_cast<db_expr_t>(BKPT_INST));
}

void db_remove_temp(db_breakpoint_t bkpt) {
    if (bkpt->address == 0) return;
    db_put_value(bkpt->address, BKPT_SIZE, bkpt->bkpt_inst);
    bkpt->address = 0;
}

void db_run_command(int mode, bool print) {
    db_run_mode = mode;
    db_sstep_print = print;
    db_inst_count = 0;
    db_load_count = 0;
    db_store_count = 0;
    db_cmd_loop_done = true;
}

}  // namespace

bool db_stop_at_pc(db_regs_t* regs, bool* is_breakpoint) {
    const db_addr_t pc = PC_REGS(regs);
    if ((db_taken_bkpt.address != 0 && pc == db_taken_bkpt.address) ||
        (db_not_taken_bkpt.address != 0 && pc == db_not_taken_bkpt.address))
        *is_breakpoint = false;

    db_clear_single_step(regs);
    db_clear_breakpoints();
    db_clear_watchpoints();

    db_breakpoint_t bkpt = db_find_breakpoint_here(pc);
    if (bkpt != nullptr) {
        if (--bkpt->count == 0) {
            bkpt->count = bkpt->init_count;
            *is_breakpoint = true;
            db_run_mode = STEP_NONE;
            return true;
        }
        return false;
    }
    // A breakpoint word built into the kernel: resume after it, or it
    // traps again at once.
    if (*is_breakpoint) PC_REGS(regs) += BKPT_SIZE;
    *is_breakpoint = false;

    // A write elsewhere on a watched page is let through unreported.
    if (db_watchpoint_passing()) return false;

    u_int ins;
    switch (db_run_mode) {
    case STEP_INVISIBLE:
        db_run_mode = STEP_CONTINUE;
        return false;
    case STEP_COUNT:
        return false;
    case STEP_ONCE:
        if (--db_loop_count > 0) {
            if (db_sstep_print) {
                db_printf("\t\t");
                db_print_loc_and_inst(pc);
                db_printf("\n");
            }
            return false;
        }
        break;
    case STEP_RETURN:
        ins = db_inst_at(pc);
        if (!inst_return(ins) || --db_call_depth != 0) {
            if (db_sstep_print && (inst_call(ins) || inst_return(ins))) {
                db_printf("[after %6d]     ", db_inst_count);
                for (int i = db_call_depth; --i > 0;) db_printf("  ");
                db_print_loc_and_inst(pc);
                db_printf("\n");
            }
            if (inst_call(ins)) db_call_depth++;
            return false;
        }
        break;
    case STEP_CALLT:
        ins = db_inst_at(pc);
        if (!inst_call(ins) && !inst_return(ins)) return false;
        break;
    default:
        break;
    }
    db_run_mode = STEP_NONE;
    return true;
}

void db_restart_at_pc(db_regs_t* regs, bool watchpt) {
    // A stop for a write to a watched page resumes as a watchpoint stop.
    if (db_watchpoint_take_fault()) watchpt = true;
    const db_addr_t pc = PC_REGS(regs);

    if (db_run_mode == STEP_COUNT || db_run_mode == STEP_RETURN || db_run_mode == STEP_CALLT) db_inst_count++;

    if (db_run_mode == STEP_CONTINUE) {
        if (watchpt || db_find_breakpoint_here(pc) != nullptr) {
            // The instruction under the breakpoint (or the write) runs once
            // with everything out; the stop after it puts them back.
            db_run_mode = STEP_INVISIBLE;
            db_set_single_step(regs);
        } else {
            db_set_breakpoints();
            db_set_watchpoints();
        }
    } else {
        db_set_single_step(regs);
    }
}

void db_single_step(db_regs_t* regs) {
    if (db_run_mode == STEP_CONTINUE) {
        db_run_mode = STEP_INVISIBLE;
        db_set_single_step(regs);
    }
}

void db_set_single_step(db_regs_t* regs) {
    const db_addr_t pc = PC_REGS(regs);
    const u_int ins = db_inst_at(pc);
    db_addr_t taken = 0;
    bool have_taken = false;
    if (inst_branch(ins) || inst_call(ins) || inst_return(ins)) {
        taken = branch_taken(ins, pc, regs);
        have_taken = true;
        // A branch to itself: its taken breakpoint would be the one the
        // not-taken path needs to pass.
        if (taken != pc) db_place_temp(&db_taken_bkpt, taken);
    }
    // Set breakpoints are out of memory while stepping, so one at the next
    // instruction does not replace the temporary breakpoint there.
    const db_addr_t next = pc + BKPT_SIZE;
    if (!inst_unconditional_flow_transfer(ins) && !(have_taken && next == taken))
        db_place_temp(&db_not_taken_bkpt, next);
}

void db_clear_single_step(db_regs_t*) {
    db_remove_temp(&db_taken_bkpt);
    db_remove_temp(&db_not_taken_bkpt);
}

void db_single_step_cmd(db_expr_t, bool, db_expr_t count, const char* modif) {
    db_run_command(STEP_ONCE, modif[0] == 'p');
    db_loop_count = count == -1 ? 1 : count;
}

void db_trace_until_call_cmd(db_expr_t, bool, db_expr_t, const char* modif) {
    db_run_command(STEP_CALLT, modif[0] == 'p');
}

void db_trace_until_matching_cmd(db_expr_t, bool, db_expr_t, const char* modif) {
    db_run_command(STEP_RETURN, modif[0] == 'p');
    db_call_depth = 1;
}

void db_continue_cmd(db_expr_t, bool, db_expr_t, const char* modif) {
    db_run_command(modif[0] == 'c' ? STEP_COUNT : STEP_CONTINUE, false);
}
