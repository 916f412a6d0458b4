// Registers by number, branch targets for single-step, and the stack trace over the frames the
// kernel is compiled to keep (fp[0] saved pc, fp[-1] lr, fp[-2] sp,
// fp[-3] the caller's fp, the saved registers below).

#include <machine/cpufunc.h>
#include <machine/db_machdep.h>
#include <machine/pcb.h>

#include <stdarg.h>

#include "ddb/db_access.h"
#include "ddb/db_command.h"
#include "ddb/db_proc.h"
#include "ddb/db_sym.h"
#include "sys/lwp.h"
#include "sys/proc.h"
#include "sys/systm.h"

namespace {

constexpr db_addr_t kKernelSpace = 0xF0000000u;

// An unreadable word reads as 0 (after the message), which ends a walk.
db_addr_t read_word(db_addr_t addr) {
    uint32_t v = 0;
    db_read_bytes(addr, sizeof v, reinterpret_cast<char*>(&v));
    return v;
}

db_addr_t reg(u_int n, db_regs_t* regs) { return static_cast<db_addr_t>(db_fetch_reg(static_cast<int>(n), regs)); }

void console_printf(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    kern::vprintf(fmt, ap);
    va_end(ap);
}

bool has(const char* modif, char c) {
    for (; *modif != '\0'; modif++)
        if (*modif == c) return true;
    return false;
}

void* ptr(db_addr_t a) { return reinterpret_cast<void*>(static_cast<uintptr_t>(a)); }

// The start of the function holding pc, or 0.
db_addr_t function_of(db_addr_t pc) {
    db_expr_t off = 0;
    return db_search_symbol(pc, DB_STGY_PROC, &off);
}

// Where the function owning a frame is: a frame's saved pc only names its
// own prologue, so the place comes from the frame below it (the return
// address its callee saved) or, for the innermost frame, from the stopped
// registers.  Falls back to the saved pc when neither lies in the
// function.
db_addr_t frame_pc(db_addr_t saved_pc, db_addr_t candidate, db_addr_t alternative) {
    const db_addr_t fn = function_of(saved_pc);
    if (fn == 0) return saved_pc;
    if (candidate != 0 && function_of(candidate) == fn) return candidate;
    if (alternative != 0 && function_of(alternative) == fn) return alternative;
    return saved_pc;
}

}  // namespace

db_expr_t db_fetch_reg(int reg, db_regs_t* regs) {
    switch (reg) {
    case 13:
        return static_cast<db_expr_t>(regs->tf_svc_sp);
    case 14:
        return static_cast<db_expr_t>(regs->tf_svc_lr);
    case 15:
        return static_cast<db_expr_t>(regs->tf_pc);
    default:
        if (reg < 0 || reg > 12) panic("db_fetch_reg: botch");
        return static_cast<db_expr_t>(*tf_reg(regs, static_cast<unsigned>(reg)));
    }
}

db_addr_t branch_taken(u_int insn, db_addr_t pc, db_regs_t* regs) {
    switch ((insn >> 24) & 0xF) {
    case 0x1:  // mov pc, rm
        return reg(insn & 0xF, regs);
    case 0x5: {  // ldr pc, [rn, #imm]
        const u_int rn = (insn >> 16) & 0xF;
        const db_addr_t base = rn == 15 ? pc + 8 : reg(rn, regs);
        return read_word(base + (insn & 0xFFF));
    }
    case 0x7:  // ldr pc, [pc, rm, lsl #2]: a jump table after the instruction
        return read_word(pc + 8 + 4 * reg(insn & 0xF, regs));
    case 0x8:
    case 0x9: {  // ldm rn, {..., pc}: pc is the highest register, the last word
        const db_addr_t base = reg((insn >> 16) & 0xF, regs);
        const db_addr_t n = static_cast<db_addr_t>(__builtin_popcount(insn & 0xFFFF));
        switch ((insn >> 23) & 3) {
        case 3:  // increment before
            return read_word(base + 4 * n);
        case 1:  // increment after
            return read_word(base + 4 * (n - 1));
        case 2:  // decrement before
            return read_word(base - 4);
        default:  // decrement after
            return read_word(base);
        }
    }
    case 0xA:
    case 0xB: {  // b, bl
        const int32_t off = static_cast<int32_t>(insn << 8) >> 8;
        return pc + 8 + static_cast<db_addr_t>(off) * 4;
    }
    default:
        panic("branch_taken: botch");
    }
}

void db_stack_trace_print(db_expr_t addr, bool have_addr, db_expr_t count, const char* modif,
                          void (*pr)(const char* fmt, ...)) {
    const bool lwp_addr = has(modif, 'a');
    const bool thread = lwp_addr || has(modif, 't');
    const bool user_too = has(modif, 'u');
    const bool full = has(modif, 'f');

    db_addr_t frame;
    if (!have_addr) {
        frame = static_cast<db_addr_t>(ddb_regs.tf_r11);
    } else if (thread) {
        struct lwp* l;
        if (lwp_addr) {
            l = static_cast<struct lwp*>(ptr(static_cast<db_addr_t>(addr)));
            pr("trace: pid %d ", l->l_proc->p_pid);
        } else {
            pr("trace: pid %d ", addr);
            struct proc* p = db_proc_find(addr);
            l = p != nullptr ? p->p_lwps : nullptr;
            if (l == nullptr) {
                pr("not found\n");
                return;
            }
        }
        pr("lid %d ", l->l_lid);
        frame = static_cast<db_addr_t>(lwp_getpcb(l)->pcb_r11);
        pr("at %p\n", ptr(frame));
    } else {
        frame = static_cast<db_addr_t>(addr);
    }

    const db_addr_t str_offset = get_pc_str_offset();
    // The stopped pc and lr place the innermost frame, when it is theirs.
    db_addr_t here = have_addr ? 0 : static_cast<db_addr_t>(ddb_regs.tf_pc);
    db_addr_t here_too = have_addr ? 0 : static_cast<db_addr_t>(ddb_regs.tf_svc_lr);
    while (count-- != 0 && frame != 0) {
        // Read before printing, so that a message about an unreadable word
        // stands on a line of its own.
        const db_addr_t saved_pc = read_word(frame);
        const db_addr_t caller = read_word(frame - 12);
        pr("%p: ", ptr(frame));
        db_printsym(static_cast<db_expr_t>(frame_pc(saved_pc, here, here_too)), DB_STGY_PROC, pr);
        if (full) {
            const db_addr_t lr = read_word(frame - 4);
            const db_addr_t sp = read_word(frame - 8);
            pr("\n\t");
            pr("pc =0x%08x rlv=0x%08x (", saved_pc, lr);
            db_printsym(static_cast<db_expr_t>(lr), DB_STGY_PROC, pr);
            pr(")\n");
            pr("\trsp=0x%08x rfp=0x%08x", sp, caller);
        }
        // The store-multiple that built the frame names the registers it
        // saved below the four frame words.
        const db_addr_t stm = full && (saved_pc & 3) == 0 ? read_word(saved_pc - str_offset) : 0;
        if ((stm & 0x0E100000u) == 0x08000000u) {
            db_addr_t slot = frame - 16;
            const char* sep = "\n\t";
            for (int r = 10; r >= 0; r--) {
                if ((stm & (1u << r)) == 0) continue;
                pr("%sr%d=0x%08x", sep, r, read_word(slot));
                slot -= 4;
                sep = ((frame - slot) / 4) % 4 == 2 ? "\n\t" : " ";
            }
        }
        pr("\n");
        if (caller == 0) break;
        if (caller >= kKernelSpace) {
            if (caller <= frame) {
                pr("Bad frame pointer: %p\n", ptr(caller));
                break;
            }
        } else if (frame >= kKernelSpace) {
            if (!user_too) break;
        } else if (caller <= frame) {
            pr("Bad user frame pointer: %p\n", ptr(caller));
            break;
        }
        // The return address this frame saved is where its caller is.
        here = read_word(frame - 4);
        here_too = 0;
        frame = caller;
    }
}

void db_stack_trace_cmd(db_expr_t addr, bool have_addr, db_expr_t count, const char* modif) {
    if (count == -1) count = 65535;
    db_stack_trace_print(addr, have_addr, count, modif, has(modif, 'l') ? console_printf : db_printf);
}
