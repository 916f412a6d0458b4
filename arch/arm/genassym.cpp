// Offsets and sizes that assembly code needs, taken from the C++
// definitions so that they are never written twice.  Each ASSYM becomes an
// absolute symbol ASSYM_<name> in this object; genassym.py turns them into
// assym.h.

#include <stddef.h>

#include <machine/cpu.h>
#include <machine/cpufunc.h>
#include <machine/frame.h>
#include <machine/pcb.h>

#include "sys/proc.h"
#include "sys/systm.h"

// Hands compile-time layout facts to the assembler: each use emits directives and no instructions,
// so the values exist once this unit is assembled. The "i" constraint accepts only constants, and
// %c0 prints the number without the immediate prefix that .set could not parse.
#define ASSYM(name, value)                                                 \
    asm volatile(".globl ASSYM_" #name "\n\t.set ASSYM_" #name ", %c0" ::"i"(value))

void genassym(void);

// Nothing has to call this, since the directives act during assembly. It needs external linkage,
// though: an unused static function could be dropped, and the symbols with it.
void genassym(void) {
    ASSYM(CI_ARM_CPUID, offsetof(struct cpu_info, ci_arm_cpuid));
    // Exception entry and exit.
    ASSYM(TRAPFRAMESIZE, sizeof(struct trapframe));
    ASSYM(TF_SPSR, offsetof(struct trapframe, tf_spsr));
    ASSYM(TF_R0, offsetof(struct trapframe, tf_r0));
    ASSYM(TF_USR_SP, offsetof(struct trapframe, tf_usr_sp));
    ASSYM(TF_SVC_SP, offsetof(struct trapframe, tf_svc_sp));
    ASSYM(TF_PC, offsetof(struct trapframe, tf_pc));
    ASSYM(CI_CTRL, offsetof(struct cpu_info, ci_ctrl));
    ASSYM(CI_CPL, offsetof(struct cpu_info, ci_cpl));
    ASSYM(CI_ASTPENDING, offsetof(struct cpu_info, ci_astpending));
    ASSYM(CI_INTR_DEPTH, offsetof(struct cpu_info, ci_intr_depth));
    ASSYM(CI_SOFTINTS, offsetof(struct cpu_info, ci_softints));
    ASSYM(CI_CURLWP, offsetof(struct cpu_info, ci_curlwp));
    ASSYM(CI_UNDEFSAVE, offsetof(struct cpu_info, ci_undefsave));
    ASSYM(L_ADDR, offsetof(struct lwp, l_addr));
    // Measured from the start of struct lwp, so l_md's own offset is already included.
    ASSYM(L_MD_FLAGS, offsetof(struct lwp, l_md.md_flags));
    // The data abort handler resumes a failed kernel access at the address in this field, with an
    // error number in r0.
    ASSYM(PCB_ONFAULT, offsetof(struct pcb, pcb_onfault));
    // Context switch.
    ASSYM(L_CPU, offsetof(struct lwp, l_cpu));
    ASSYM(L_FLAG, offsetof(struct lwp, l_flag));
    ASSYM(L_PROC, offsetof(struct lwp, l_proc));
    ASSYM(L_MD_TF, offsetof(struct lwp, l_md.md_tf));
    ASSYM(L_CTXSWTCH, offsetof(struct lwp, l_ctxswtch));
    // A flag value, not an offset. The # operator takes the argument unexpanded, so the symbol
    // keeps its name even where LW_SYSTEM is a macro.
    ASSYM(LW_SYSTEM, LW_SYSTEM);
    ASSYM(P_RASLIST, offsetof(struct proc, p_raslist));
    ASSYM(CI_LASTLWP, offsetof(struct cpu_info, ci_lastlwp));
    ASSYM(CI_MTX_COUNT, offsetof(struct cpu_info, ci_mtx_count));
    ASSYM(CI_MTX_OLDSPL, offsetof(struct cpu_info, ci_mtx_oldspl));
    ASSYM(PCB_SP, offsetof(struct pcb, pcb_sp));
    ASSYM(SWITCHFRAMESIZE, sizeof(struct switchframe));
    ASSYM(SF_SP, offsetof(struct switchframe, sf_sp));
    ASSYM(SF_PC, offsetof(struct switchframe, sf_pc));
    ASSYM(CF_CONTROL, offsetof(struct cpu_functions, cf_control));
    // User-space access routines.
    ASSYM(ENAMETOOLONG, ENAMETOOLONG);
}
