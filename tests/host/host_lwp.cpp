// The host test build's machine side of LWPs: records made by lwp_create
// get no stack here (tests never run them), and freeing one has nothing
// of the machine's to give back.

#include <machine/cpu.h>
#include <machine/param.h>

#include <stdlib.h>

#include "kern/kern_sig_standin.h"
#include "sys/lwp.h"
#include "tests/host/host_kernel.h"
#include "uvm/uvm_extern.h"

void cpu_lwp_free(struct lwp*, int) {}
void cpu_lwp_free2(struct lwp*) {}
int cpu_lwp_setprivate(struct lwp*, void*) { return 0; }

void uvm_lwp_setuarea(struct lwp* l, vaddr_t addr) { l->l_addr = reinterpret_cast<void*>(addr); }
void uvm_lwp_fork(struct lwp*, struct lwp*, void*, size_t, void (*)(void*), void*) {}
void uvm_lwp_exit(struct lwp* l) { l->l_addr = nullptr; }

std::vector<host::posted_signal> host::signals_posted;
// The signal services, for the programs without signal delivery
// (kern/kern_sig.cpp, whose own program takes the real ones): psignal is
// recorded, the rest do nothing.  Weak, so the real ones replace them.
__attribute__((weak)) void psignal(struct proc* p, int sig) { host::signals_posted.push_back({p, sig}); }
extern "C" {
__attribute__((weak)) void kpsignal(struct proc*, ksiginfo_t*, void*) {}
__attribute__((weak)) void pgsignal(struct pgrp*, int, int) {}
__attribute__((weak)) void killproc(struct proc*, const char*) {}
__attribute__((weak)) int sigispending(struct lwp*, int) { return 0; }
__attribute__((weak)) int issignal(struct lwp*) { return 0; }
__attribute__((weak)) void postsig(int) {}
__attribute__((weak)) void signal_init_delivery(void) {}
__attribute__((weak)) void signotify(struct lwp*) {}
__attribute__((weak)) void sigexit(struct lwp*, int) { abort(); }
__attribute__((weak)) void sendsig(const ksiginfo_t*, const sigset_t*) {}
}

// Fork's u-area and its first code (and a spawned child's return to user
// mode): forked and spawned children never run here.
vaddr_t uvm_uarea_alloc(void) { return reinterpret_cast<vaddr_t>(calloc(1, USPACE)); }
void uvm_uarea_free(vaddr_t va) { free(reinterpret_cast<void*>(va)); }
extern "C" void child_return(void*) {}
extern "C" void cpu_spawn_return(struct lwp*) {}
