// Kernel modules: the static description each module provides, the record
// the framework keeps per known module, and the operations that register,
// initialise, load and unload them.  This kernel links every module in;
// nothing is linked at run time (sys/kobj.h is the linker's interface,
// whose operations all fail here).
//
// Locking: every list, counter and module field below is read or changed
// only with the configuration lock (kernconfig_lock, sys/hook.h) held.
// Command functions run with it held and may load other modules (it is
// recursive).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <machine/types.h>

#include "sys/proplib.h"
#include "sys/time.h"

struct kobj;
struct lwp;
struct kmutex;
struct kauth_cred;

// Commands passed to a module's command function.  STAT is never issued
// by the framework.
typedef enum modcmd {
    MODULE_CMD_INIT = 0,        // argument: a property dictionary or null
    MODULE_CMD_FINI = 1,
    MODULE_CMD_STAT = 2,
    MODULE_CMD_AUTOUNLOAD = 3,  // 0 or ENOTTY: the module may go
} modcmd_t;

typedef enum modclass {
    MODULE_CLASS_ANY = 0,  // a selector only
    MODULE_CLASS_MISC = 1,
    MODULE_CLASS_VFS = 2,
    MODULE_CLASS_DRIVER = 3,
    MODULE_CLASS_EXEC = 4,
    MODULE_CLASS_SECMODEL = 5,
} modclass_t;

typedef enum modsrc {
    MODULE_SOURCE_KERNEL = 0,
    MODULE_SOURCE_BOOT = 1,
    MODULE_SOURCE_FILESYS = 2,
} modsrc_t;

// The interface version every module of this release is built for; a
// module loads when its version differs from it by less than 10000.
#define MODULE_API_VERSION 700000100

#define MAXMODNAME 32   // name with its NUL
#define MAXMODDEPS 10   // slots; at most MAXMODDEPS - 1 are used
#define MODULE_MAXDEPTH 6

// Load flags (module_load, and the load request of modctl).
#define MODCTL_LOAD_FORCE 0x1
#define MODCTL_NO_PROP 0x2

// Module flags.
#define MODFLG_MUST_FORCE 0x1   // only a forced load initialises it again
#define MODFLG_AUTO_LOADED 0x2

typedef struct modinfo {
    int mi_version;
    modclass_t mi_class;
    int (*mi_modcmd)(modcmd_t cmd, void* arg);
    const char* mi_name;
    const char* mi_required;  // names split by commas, or null
} modinfo_t;

typedef struct module {
    u_int mod_refcnt;  // holds: module_hold and the modules requiring it
    const modinfo_t* mod_info;
    struct kobj* mod_kobj;  // null for a built-in module
    struct {
        struct module* tqe_next;
        struct module** tqe_prev;
    } mod_chain;  // on exactly one of the lists below
    struct module* mod_required[MAXMODDEPS];
    u_int mod_nrequired;
    modsrc_t mod_source;
    time_t mod_autotime;  // seconds since the epoch; 0 = none
    int mod_flags;
} module_t;

struct modlist {
    module_t* tqh_first;
    module_t** tqh_last;
};

extern "C" {
extern struct modlist module_list;      // active modules
extern struct modlist module_builtins;  // registered built-ins, not active
extern struct modlist module_bootlist;  // from the boot loader, not loaded
extern u_int module_count;
extern u_int module_builtinlist;
extern u_int module_gen;
extern module_t* module_active;
extern bool module_autoload_on;
extern bool module_verbose_on;
extern int module_autotime;
extern char module_base[64];
extern const char* module_machine;
extern struct vm_map* module_map;
extern struct kmutex module_thread_lock;
extern int module_thread_ticks;

// The file-system loader module_do_load calls: eopnotsupp until
// module_load_vfs_init installs module_load_vfs.
extern int (*module_load_vfs_vec)(const char* name, int flags, bool autoload, module_t* mod,
                                  prop_dictionary_t* filedictp);

void module_init(void);
void module_init_class(modclass_t mc);
void module_start_unload_thread(void);
void module_builtin_require_force(void);

[[nodiscard]] int module_load(const char* name, int flags, prop_dictionary_t props, modclass_t mc);
[[nodiscard]] int module_autoload(const char* name, modclass_t mc);
[[nodiscard]] int module_unload(const char* name);
[[nodiscard]] int module_builtin_add(const modinfo_t* const* mip, size_t nmodinfo, bool init);
[[nodiscard]] int module_builtin_remove(const modinfo_t* mi, bool fini);
[[nodiscard]] int module_hold(const char* name);
void module_rele(const char* name);
module_t* module_lookup(const char* name);
[[nodiscard]] int module_find_section(const char* name, void** addr, size_t* size);
bool module_compatible(int v1, int v2);
void module_thread_kick(void);
// One pass of the auto-unload thread over the auto-loaded modules: unloads
// the idle ones and sets the thread's next wait.
void module_thread_sweep(void);
void module_whatis(uintptr_t addr, void (*pr)(const char*, ...));
void module_print_list(void (*pr)(const char*, ...));
void module_error(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void module_print(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// The authorisation listener on the system scope: allows a module request
// that is an autoload, defers everything else.
int module_listener_cb(struct kauth_cred* cred, int action, void* cookie, void* arg0, void* arg1, void* arg2,
                       void* arg3);

// Module control and the loaders outside the kernel image.
[[nodiscard]] int module_prime(const char* name, void* base, size_t size);
[[nodiscard]] int module_fetch_info(const modinfo_t** mip, struct kobj* ko);
[[nodiscard]] int module_load_vfs(const char* name, int flags, bool autoload, module_t* mod,
                                  prop_dictionary_t* filedictp);
void module_load_vfs_init(void);
}

// modctl commands.
#define MODCTL_LOAD 0
#define MODCTL_UNLOAD 1
#define MODCTL_STAT 2
#define MODCTL_EXISTS 3

// The user records of modctl, with 32-bit user addresses.
struct modctl_load {
    uint32_t ml_filename;  // NUL-terminated, at most 1024 bytes with the NUL
    uint32_t ml_flags;     // MODCTL_LOAD_FORCE, MODCTL_NO_PROP
    uint32_t ml_props;     // XML dictionary text, or 0
    uint32_t ml_propslen;  // 0 exactly when ml_props is 0
};
static_assert(sizeof(struct modctl_load) == 16);

struct modctl_iovec {
    uint32_t iov_base;
    uint32_t iov_len;  // in: room; out: the size of the whole answer
};
static_assert(sizeof(struct modctl_iovec) == 8);

struct modstat {
    char ms_name[MAXMODNAME];
    char ms_required[320];
    uint64_t ms_addr;
    uint32_t ms_source;
    uint32_t ms_class;
    uint32_t ms_size;
    uint32_t ms_refcnt;  // 0xffffffff: a registered built-in, not active
    uint32_t ms_reserved[4];
};
static_assert(sizeof(struct modstat) == 392);
static_assert(offsetof(struct modstat, ms_addr) == 352 && offsetof(struct modstat, ms_source) == 360 &&
              offsetof(struct modstat, ms_refcnt) == 372 && offsetof(struct modstat, ms_reserved) == 376);

#define MODCTL_MAXPROPS 4096
#define MODCTL_MAXPATH 1024

#include "sys/syscallarg.h"

struct sys_modctl_args {
    syscallarg(int) cmd;
    syscallarg(void*) arg;
};

extern "C" [[nodiscard]] int sys_modctl(struct lwp* l, const struct sys_modctl_args* uap, register_t* retval);
