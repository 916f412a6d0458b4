// Program execution: an emulation (`struct emul`, the system-call table
// and the hooks a process's programs run under; the native one is
// `emul_sorvik`), the registry of executable formats (`struct execsw`),
// the state of one exec (`struct exec_package` inside `struct exec_data`),
// the memory commands a loader describes the new image with, and the
// routines of exec and of its loaders.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <machine/types.h>

#include "sys/module.h"
#include "sys/mutex.h"
#include "sys/signal.h"  // sigset_t
#include "sys/vattr.h"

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
    void (*e_sendsig)(const struct ksiginfo* ksi, const sigset_t* mask);
    void (*e_trapsignal)(struct lwp* l, struct ksiginfo* ksi);
    int (*e_tracesig)(struct proc* p, int signo);  // non-zero: no stop for the tracer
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
struct pathbuf;
struct core_output;
struct vmcmd;

// One memory command: what execve_runproc does to the new address space,
// after the old one is gone.  Seven words.
struct vmcmd {
    int (*cmd_proc)(struct lwp* l, struct vmcmd* cmd);
    uint32_t cmd_len;
    uint32_t cmd_addr;          // relative to the base command with VMCMD_RELATIVE
    struct vnode* cmd_vp;       // referenced by the command, or NULL
    uint32_t cmd_offset;        // file offset
    uint32_t cmd_prot;          // VM_PROT_*: read 1, write 2, execute 4
    uint32_t cmd_flags;         // VMCMD_*
};
static_assert(sizeof(void*) != 4 || sizeof(struct vmcmd) == 28);

#define VMCMD_RELATIVE 0x0001   // add the base command's address when run
#define VMCMD_BASE 0x0002       // the address the relative commands add
#define VMCMD_FIXED 0x0004
#define VMCMD_STACK 0x0008      // counts as initial stack

// The commands of one exec: empty at first, 9 slots at the first
// addition, doubled when full.
struct vmcmd_set {
    uint32_t cmd_capacity;
    uint32_t cmd_used;
    struct vmcmd* cmds;
};

// An argument a script loader puts in front of the caller's.
struct exec_fake_arg {
    char* fa_arg;               // NULL ends the array
    size_t fa_len;              // allocation size of fa_arg
};

// The state of one exec.  Addresses and sizes are 32-bit.
struct exec_package {
    const char* user_path;      // user address of the path argument
    const char* kname;          // the path as passed
    char* resolved_name;        // 1024 bytes: the path as looked up
    void* header;               // the file's first bytes (exec_maxhdrsz)
    u_int header_len;
    u_int header_valid;         // bytes actually read into header
    struct vmcmd_set vmcmds;    // the commands that build the new space
    struct vnode* vnode;        // the image, open for reading
    struct vattr* attr;
    vaddr_t text_addr;
    vsize_t text_size;
    vaddr_t data_addr;
    vsize_t data_size;          // data and bss
    vaddr_t max_stack_addr;     // the lowest the stack may ever reach
    vaddr_t min_stack_addr;     // the top: the stack grows down from here
    vsize_t stack_size;         // after the load: the argument area's length
    vaddr_t entry;
    vaddr_t entry_offset;       // how far a movable image or interpreter moved
    vaddr_t vm_min;             // 4096
    vaddr_t vm_max;             // 0xeffff000
    int flags;                  // EXEC_*
    int fake_args_size;         // bytes of fake_args
    struct exec_fake_arg* fake_args;
    int fd;                     // held for the exec, with EXEC_HOLDS_FD
    void* emul_arg;             // format-private (the ELF aux arguments)
    const struct execsw* execsw;    // the format that accepted the file
    struct vnode* emul_root;    // referenced, or NULL
    struct vnode* interp;       // the ELF interpreter, referenced, or NULL
    uint32_t pax_flags;
    char* full_path;            // 1024 bytes while copying out, absolute paths only
    void (*emul_arg_free)(void*);
    uint32_t os_version;        // of the ELF OS note
    char machine_arch[12];      // NUL-terminated, empty if none
};

// flags of struct exec_package
#define EXEC_INDIRECT 0x0001    // looking up a script's interpreter
#define EXEC_HOLDS_FD 0x0002    // close fd when the exec is torn down
#define EXEC_FAKE_ARGS 0x0004   // copy fake_args in front of the arguments
#define EXEC_SKIP_ARG0 0x0008   // drop the caller's first argument
#define EXEC_HEADER_GONE 0x0010 // a nested lookup replaced vnode and header
#define EXEC_ABI32 0x0020
#define EXEC_FORCE_AUX 0x0040   // the ELF auxiliary vector even without interpreter
#define EXEC_TOP_DOWN 0x0080
#define EXEC_FROM_ABI32 0x0100

// Written just below the new stack's top; p_psstrp points at it.
struct proc_strings {
    uint32_t argv_addr;         // user address of argv[0]'s pointer
    int32_t nargv;
    uint32_t envv_addr;         // user address of the environment vector
    int32_t nenvv;
};
static_assert(sizeof(struct proc_strings) == 16);

// One executable format.  Ten words.
struct execsw {
    uint32_t hdrsz;             // bytes of the file's start this format needs
    int (*makecmds)(struct lwp* l, struct exec_package* pack);  // 0, ENOEXEC (not mine) or an error
    int (*probe)(struct lwp* l, struct exec_package* pack, void* ehdr, char* interp, vaddr_t* pos);
    struct emul* emul;          // NULL for scripts
    int prio;                   // EXECSW_PRIO_*
    int arglen;                 // stack words copyargs needs past argc/argv/envp
    int (*copyargs)(struct lwp* l, struct exec_package* pack, struct proc_strings* info, char** stackp,
                    void* argp);
    void (*setregs)(struct lwp* l, struct exec_package* pack, vaddr_t stack);
    int (*coredump)(struct lwp* l, struct core_output* cookie);
    int (*setup_stack)(struct lwp* l, struct exec_package* pack);
};
static_assert(sizeof(void*) != 4 || sizeof(struct execsw) == 40);

#define EXECSW_PRIO_ANY 0
#define EXECSW_PRIO_FIRST 1
#define EXECSW_PRIO_LAST 2

// A registered format: on ex_head, and linked through sort_next while
// exec_init orders them.
struct execsw_entry {
    struct execsw_entry* ex_next;       // the list link
    struct execsw_entry** ex_prevp;
    struct execsw_entry* sort_next;
    const struct execsw* sw;
};

// What one exec carries from execve_loadvm to execve_runproc.
struct exec_data {
    struct exec_package ed_pack;
    struct pathbuf* ed_pathbuf;
    struct vattr ed_attr;
    struct proc_strings ed_arginfo;
    char* ed_argp;                  // the argument buffer (exec_pool)
    const char* ed_pathstring;      // from ed_pathbuf
    char* ed_resolvedpathbuf;       // 1024 bytes from pnbuf_cache
    size_t ed_ps_strings_sz;        // 16
    int ed_szsigcode;               // e_esigcode - e_sigcode
    size_t ed_argslen;              // the argument area's length
    long ed_argc;
    long ed_envc;
};

// Argument buffers: one budget for arguments and environment.
#define NCARGS 262144
#define EXEC_MAXEXEC 16         // maxexec: buffers in use at once
#define EXEC_MAXPATHLEN 1024
#define EXEC_MAXTEXT 0x4000000  // 64 MB
#define EXEC_VM_MIN 0x1000u
#define EXEC_VM_MAX 0xeffff000u
#define EXEC_USRSTACK 0xeffff000u
#define EXEC_MAXSSIZ 0x2000000u     // 32 MB
#define EXEC_USRSTACK32 0xfffff000u
#define EXEC_MAXSSIZ32 0x800000u    // 8 MB

// An exec that fails after the old image is gone ends the process with
// this status (it reads as killed by signal 6).
#define EXEC_ABORT_STATUS(error) (((error) << 8) | 6)

typedef int (*execve_fetch_element_t)(char* const* array, size_t index, char** value);

extern "C" {
extern struct emul emul_sorvik;
// The machine's initial user registers of a program just loaded: entry
// point from pack, stack pointer stack, r0 the process strings.
void setregs(struct lwp* l, struct exec_package* pack, vaddr_t stack);

// The format registry (exec_lock: writers change it, every exec in
// progress reads it).
extern struct execsw_entry* ex_head;
extern const struct execsw** execsw;
extern int nexecs;
extern u_int exec_maxhdrsz;
extern kmutex_t sigobject_lock;
extern struct pool exec_pool;
extern u_int maxexec;

int exec_init(int init_boot);
[[nodiscard]] int exec_add(struct execsw* esp, int count);
[[nodiscard]] int exec_remove(struct execsw* esp, int count);

// The two halves of an exec.  A successful execve_loadvm leaves p_reflock
// held as writer and exec_lock as reader; execve_runproc or
// execve_free_data consumes them and everything else in data.
[[nodiscard]] int execve_loadvm(struct lwp* l, const char* path, char* const* args, char* const* envs,
                                execve_fetch_element_t fetch, struct exec_data* data);
[[nodiscard]] int execve_runproc(struct lwp* l, struct exec_data* data, bool no_local_exec_lock, bool is_spawn);
void execve_free_data(struct exec_data* data);
[[nodiscard]] int execve1(struct lwp* l, const char* path, char* const* args, char* const* envs,
                          execve_fetch_element_t fetch);
[[nodiscard]] int execve_fetch_element(char* const* array, size_t index, char** value);
[[nodiscard]] int check_exec(struct lwp* l, struct exec_package* pack, struct pathbuf* pb);
[[nodiscard]] int copyargs(struct lwp* l, struct exec_package* pack, struct proc_strings* arginfo, char** stackp,
                           void* argp);
void exec_free_emul_arg(struct exec_package* pack);

// Memory commands, the user stack, the header reader and the exec-time
// descriptor checks (kern/exec_subr.cpp).
void new_vmcmd(struct vmcmd_set* evsp, int (*proc)(struct lwp*, struct vmcmd*), vsize_t len, vaddr_t addr,
               struct vnode* vp, u_long offset, u_int prot, int flags);
void vmcmdset_extend(struct vmcmd_set* evsp);
void kill_vmcmds(struct vmcmd_set* evsp);
[[nodiscard]] int vmcmd_map_pagedvn(struct lwp* l, struct vmcmd* cmd);
[[nodiscard]] int vmcmd_map_readvn(struct lwp* l, struct vmcmd* cmd);
[[nodiscard]] int vmcmd_readvn(struct lwp* l, struct vmcmd* cmd);
[[nodiscard]] int vmcmd_map_zero(struct lwp* l, struct vmcmd* cmd);
[[nodiscard]] int exec_read_from(struct lwp* l, struct vnode* vp, u_long off, void* buf, size_t size);
[[nodiscard]] int exec_setup_stack(struct lwp* l, struct exec_package* pack);
[[nodiscard]] int fd_checkstd(void);
void fd_ktrexecfd(void);

// The loaders: ELF (kern/exec_elf32.cpp), a.out (kern/exec_aout.cpp),
// "#!" scripts (kern/exec_script.cpp), and the core writers; their own
// headers declare them too.
int exec_elf32_makecmds(struct lwp* l, struct exec_package* pack);
int sorvik_elf32_probe(struct lwp* l, struct exec_package* pack, void* eh, char* itp, vaddr_t* pos);
int elf32_copyargs(struct lwp* l, struct exec_package* pack, struct proc_strings* arginfo, char** stackp,
                   void* argp);
[[nodiscard]] int exec_aout_makecmds(struct lwp* l, struct exec_package* pack);
[[nodiscard]] int exec_script_makecmds(struct lwp* l, struct exec_package* pack);
int coredump_elf32(struct lwp* l, struct core_output* io);
int coredump_sorvik(struct lwp* l, struct core_output* io);
extern struct execsw exec_elf32_execsw;
extern struct execsw exec_aout_execsw;
extern struct execsw exec_script_execsw;

// The format modules' command routines (written with their loaders): an
// initialise adds the module's table, a finalise removes it.
int exec_elf32_modcmd(modcmd_t cmd, void* arg);
int exec_aout_modcmd(modcmd_t cmd, void* arg);
int exec_script_modcmd(modcmd_t cmd, void* arg);

// The emulation root and the interpreter (compat/common/compat_util.cpp):
// with the emulation's path prefix, under its root first, then the real
// one; without, a plain lookup.
[[nodiscard]] int emul_find_interp(struct lwp* l, struct exec_package* pack, const char* itp);
[[nodiscard]] int emul_find_root(struct lwp* l, struct exec_package* pack);
}
