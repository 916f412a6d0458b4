// The debugger's register variables: the saved trap frame's words, and
// the banked stack pointers of the undefined, abort and IRQ modes.

#include "arch/arm/include/machine/bootconfig.h"
#include "sys/cdefs.h"

#include <machine/db_machdep.h>

#include "ddb/db_variables.h"

// The table keeps int pointers; a frame word is a register_t, which is
// int on the board, so each access goes through the accessor in that type.
int ddb_reg_var(const struct db_variable* vp, db_expr_t* valuep, int op);
int db_access_und_sp(const struct db_variable* vp, db_expr_t* valuep, int op);
int db_access_abt_sp(const struct db_variable* vp, db_expr_t* valuep, int op);
int db_access_irq_sp(const struct db_variable* vp, db_expr_t* valuep, int op);

namespace {

constexpr u_int kUndMode = 0x1B;
constexpr u_int kAbtMode = 0x17;
constexpr u_int kIrqMode = 0x12;

// Writes are ignored: a banked register is not in the saved frame, so no
// exit path would carry a new value back.
int banked_sp(u_int mode, db_expr_t* valuep, int op) {
    if (op == DB_VAR_GET) *valuep = static_cast<db_expr_t>(get_stackptr(mode));
    return 0;
}

// On the board a frame word is an int and the table is constant data; the
// host's wider register_t only ever meets the accessor's cast back.
constexpr int* frame_word(int* field) { return field; }
[[maybe_unused]] inline int* frame_word(long* field) { return reinterpret_cast<int*>(field); }

}  // namespace

extern const struct db_variable db_regs[] = {
    {"spsr", frame_word(&ddb_regs.tf_spsr), ddb_reg_var, nullptr},
    {"r0", frame_word(&ddb_regs.tf_r0), ddb_reg_var, nullptr},
    {"r1", frame_word(&ddb_regs.tf_r1), ddb_reg_var, nullptr},
    {"r2", frame_word(&ddb_regs.tf_r2), ddb_reg_var, nullptr},
    {"r3", frame_word(&ddb_regs.tf_r3), ddb_reg_var, nullptr},
    {"r4", frame_word(&ddb_regs.tf_r4), ddb_reg_var, nullptr},
    {"r5", frame_word(&ddb_regs.tf_r5), ddb_reg_var, nullptr},
    {"r6", frame_word(&ddb_regs.tf_r6), ddb_reg_var, nullptr},
    {"r7", frame_word(&ddb_regs.tf_r7), ddb_reg_var, nullptr},
    {"r8", frame_word(&ddb_regs.tf_r8), ddb_reg_var, nullptr},
    {"r9", frame_word(&ddb_regs.tf_r9), ddb_reg_var, nullptr},
    {"r10", frame_word(&ddb_regs.tf_r10), ddb_reg_var, nullptr},
    {"r11", frame_word(&ddb_regs.tf_r11), ddb_reg_var, nullptr},
    {"r12", frame_word(&ddb_regs.tf_r12), ddb_reg_var, nullptr},
    {"usr_sp", frame_word(&ddb_regs.tf_usr_sp), ddb_reg_var, nullptr},
    {"usr_lr", frame_word(&ddb_regs.tf_usr_lr), ddb_reg_var, nullptr},
    {"svc_sp", frame_word(&ddb_regs.tf_svc_sp), ddb_reg_var, nullptr},
    {"svc_lr", frame_word(&ddb_regs.tf_svc_lr), ddb_reg_var, nullptr},
    {"pc", frame_word(&ddb_regs.tf_pc), ddb_reg_var, nullptr},
    {"und_sp", nullptr, db_access_und_sp, nullptr},
    {"abt_sp", nullptr, db_access_abt_sp, nullptr},
    {"irq_sp", nullptr, db_access_irq_sp, nullptr},
};
extern const struct db_variable* const db_eregs = db_regs + sizeof db_regs / sizeof db_regs[0];

int ddb_reg_var(const struct db_variable* vp, db_expr_t* valuep, int op) {
    register_t* word = reinterpret_cast<register_t*>(vp->valuep);
    if (op == DB_VAR_GET)
        *valuep = static_cast<db_expr_t>(*word);
    else
        *word = static_cast<register_t>(*valuep);
    return 0;
}

int db_access_und_sp(const struct db_variable*, db_expr_t* valuep, int op) { return banked_sp(kUndMode, valuep, op); }
int db_access_abt_sp(const struct db_variable*, db_expr_t* valuep, int op) { return banked_sp(kAbtMode, valuep, op); }
int db_access_irq_sp(const struct db_variable*, db_expr_t* valuep, int op) { return banked_sp(kIrqMode, valuep, op); }
