// An emulation (`struct emul`): the system-call table and the hooks a
// process's programs run under, and the native one, `emul_sorvik`.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <machine/types.h>

struct lwp;
struct proc;
struct sysent;
struct sysctlnode;
struct exec_package;
struct ksiginfo;
struct uvm_object;

struct emul {
    const char* e_name;
    const char* e_path;                 // emulation root, or NULL
    struct sysent* e_sysent;
    const char* const* e_syscallnames;
    void (*e_sendsig)(const struct ksiginfo* ksi, const void* mask);
    void (*e_trapsignal)(struct lwp* l, struct ksiginfo* ksi);
    void (*e_tracesig)(struct proc* p, int signo);
    char* e_sigcode;                    // the trampoline to map, or NULL
    char* e_esigcode;
    struct uvm_object** e_sigobject;
    void (*e_setregs)(struct lwp* l, struct exec_package* pack, vaddr_t stack);
    void (*e_proc_exec)(struct proc* p, struct exec_package* pack);
    void (*e_proc_fork)(struct proc* child, struct lwp* parent, int flags);
    void (*e_proc_exit)(struct proc* p);
    void (*e_lwp_fork)(struct lwp* parent, struct lwp* child);
    void (*e_lwp_exit)(struct lwp* l);
    void (*e_syscall_intern)(struct proc* p);
    struct sysctlnode* e_sysctlovly;    // NULL: the native tree only
    int (*e_fault)(struct proc* p, vaddr_t va, int prot);
    vaddr_t (*e_vm_default_addr)(struct proc* p, vaddr_t base, vsize_t size, int topdown);
    void (*e_usertrap)(struct lwp* l, vaddr_t va, void* frame);
    size_t e_ucsize;                    // bytes of a user context
    void (*e_startlwp)(void* arg);
};

struct vnode;
struct vattr;
struct execsw;

// The state of one exec.  Addresses and sizes are 32-bit.
struct exec_fake_arg {
    char* fa_arg;
    size_t fa_len;
};
struct exec_package {
    const char* user_path;      // user address of the path argument
    const char* kname;          // the path as passed
    char* resolved_name;        // 1024 bytes: the path as looked up
    void* header;               // the file's first bytes
    u_int header_len;
    u_int header_valid;
    struct {
        u_int evs_cnt;
        u_int evs_used;
        void* evs_cmds;
    } vmcmds;                   // the commands that build the new space
    struct vnode* vnode;
    struct vattr* attr;
    vaddr_t text_addr;
    vsize_t text_size;
    vaddr_t data_addr;
    vsize_t data_size;
    vaddr_t max_stack_addr;
    vaddr_t min_stack_addr;     // the top: the stack grows down from here
    vsize_t stack_size;
    vaddr_t entry;
    vaddr_t entry_offset;
    vaddr_t vm_min;
    vaddr_t vm_max;
    int flags;                  // EXEC_*
    int fake_args_size;
    struct exec_fake_arg* fake_args;
    int fd;
    void* emul_arg;
    const struct execsw* execsw;
    struct vnode* emul_root;
    struct vnode* interp;
    uint32_t pax_flags;
    char* full_path;
    void (*emul_arg_free)(void*);
    uint32_t os_version;
    char machine_arch[12];
};

extern "C" {
extern struct emul emul_sorvik;
// The machine's initial user registers of a program just loaded: entry
// point from pack, stack pointer stack, r0 the process strings.
void setregs(struct lwp* l, struct exec_package* pack, vaddr_t stack);
}
