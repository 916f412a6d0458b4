// The module framework: registration of the built-in modules, their
// initialisation by class at start-up, loads and unloads on request and on
// demand, the auto-unload thread and the debugger listings.
//
// Every list, counter and module field is guarded by the configuration
// lock (kernconfig_lock), which command functions run under and which the
// auto-unload thread also takes.  The thread's wait has its own mutex.

#include <stdarg.h>

#include "kern/kern_module_standin.h"
#include "lib/libkern/libkern.h"
#include "sys/condvar.h"
#include "sys/errno.h"
#include "sys/hook.h"
#include "sys/ilist.h"
#include "sys/kmem.h"
#include "sys/kobj.h"
#include "sys/kthread.h"
#include "sys/lwp.h"
#include "sys/module.h"
#include "sys/mutex.h"
#include "sys/sched.h"
#include "sys/spl.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "uvm/uvm_extern.h"

extern "C" {
// The kernel map, where the machine has one (weak: the host has none).
extern struct vm_map* kernel_map __attribute__((weak));
}

__link_set_decl(modules, const modinfo_t);

extern "C" {
struct modlist module_list = {nullptr, &module_list.tqh_first};
struct modlist module_builtins = {nullptr, &module_builtins.tqh_first};
struct modlist module_bootlist = {nullptr, &module_bootlist.tqh_first};
u_int module_count;
u_int module_builtinlist;
u_int module_gen = 1;
module_t* module_active;
bool module_autoload_on;
bool module_verbose_on;
int module_autotime = 10;
char module_base[64];
const char* module_machine;
struct vm_map* module_map;
struct kmutex module_thread_lock;
int module_thread_ticks;
}

namespace {

using modq = itailq<&module::mod_chain>;

// The auto-unload thread runs just below the page daemon.
constexpr pri_t module_thread_pri = 125;

kcondvar_t module_thread_cv;
struct sysctllog* module_sysctllog;
kauth_listener_t module_listener;

// Recursion depth of module_do_load and each depth's pending list.
int module_load_depth;
struct modlist* module_pending[MODULE_MAXDEPTH];

extern "C" const modinfo_t module_dummy;

const char* modname(const module_t* mod) { return mod->mod_info->mi_name; }

module_t* module_newmodule(modsrc_t source) {
    auto* mod = static_cast<module_t*>(kmem_zalloc(sizeof(module_t), KM_SLEEPOK));
    if (mod != nullptr) mod->mod_source = source;
    return mod;
}

void module_free(module_t* mod) { kmem_free(mod, sizeof(module_t)); }

module_t* find_on(struct modlist& list, const char* name) {
    for (module_t* mod : modq(list))
        if (mod->mod_info != nullptr && strcmp(modname(mod), name) == 0) return mod;
    return nullptr;
}

int call_modcmd(module_t* mod, modcmd_t cmd, void* arg) {
    module_t* prev = module_active;
    module_active = mod;
    const int error = mod->mod_info->mi_modcmd(cmd, arg);
    module_active = prev;
    return error;
}

int authorize(bool unload, bool autoload) {
    return kauth_authorize_system(kauth_cred_get(), KAUTH_SYSTEM_MODULE, KAUTH_REQ_SYSTEM_MODULE,
                                  reinterpret_cast<void*>(static_cast<uintptr_t>(unload ? 1 : 0)),
                                  reinterpret_cast<void*>(static_cast<uintptr_t>(autoload ? 1 : 0)), nullptr);
}

// The required-modules walk: a leading comma skipped, each name up to the
// next comma or the end, an empty name ending the walk.  Gives the name's
// start and length, and where the next one begins.
bool next_required(const char*& p, const char*& name, size_t& len) {
    if (p == nullptr) return false;
    if (*p == ',') p++;
    name = p;
    while (*p != '\0' && *p != ',') p++;
    len = static_cast<size_t>(p - name);
    return len != 0;
}

void cut_name(char (&buf)[MAXMODNAME], const char* name, size_t len) {
    if (len > MAXMODNAME - 1) len = MAXMODNAME - 1;
    memcpy(buf, name, len);
    buf[len] = '\0';
}

void module_enqueue(module_t* mod) {
    if (mod->mod_nrequired != 0) {
        modq(module_list).insert_head(mod);
        for (u_int i = 0; i < mod->mod_nrequired; i++) mod->mod_required[i]->mod_refcnt++;
    } else {
        modq(module_list).insert_tail(mod);
    }
    module_count++;
    module_gen++;
}

int module_do_builtin(const char* name, module_t** modp, prop_dictionary_t props) {
    module_t* mod = find_on(module_builtins, name);
    if (mod == nullptr) {
        if (module_t* active = module_lookup(name)) {
            if (modp != nullptr) *modp = active;
            return 0;
        }
        module_error("can't find builtin dependency `%s'", name);
        return ENOENT;
    }
    if (module_t* active = module_lookup(name)) {
        if (modp != nullptr) *modp = active;
        return 0;
    }

    mod->mod_nrequired = 0;
    const char* p = mod->mod_info->mi_required;
    const char* req;
    size_t len;
    while (next_required(p, req, len)) {
        if (mod->mod_nrequired == MAXMODDEPS - 1) {
            module_error("too many required modules %d >= %d", MAXMODDEPS - 1, MAXMODDEPS - 1);
            return EINVAL;
        }
        char buf[MAXMODNAME];
        cut_name(buf, req, len);
        module_t* required = nullptr;
        if (const int error = module_do_builtin(buf, &required, nullptr); error != 0) return error;
        mod->mod_required[mod->mod_nrequired++] = required;
    }

    if (const int error = call_modcmd(mod, MODULE_CMD_INIT, props); error != 0) {
        module_error("builtin module `%s' failed to init, error %d", name, error);
        return error;
    }
    modq(module_builtins).remove(mod);
    module_builtinlist--;
    if (modp != nullptr) *modp = mod;
    module_enqueue(mod);
    return 0;
}

int module_do_load(const char* name, bool isdep, int flags, prop_dictionary_t props, module_t** modp,
                   modclass_t mc, bool autoload);

// Steps 5-10 of a load once the loader gave an object: the checks, the
// requirements, affixing, properties and initialisation.  mod is on
// pending; any failure undoes it all.
int module_finish_load(const char* name, bool isdep, int flags, prop_dictionary_t props, module_t** modp,
                       modclass_t mc, bool autoload, module_t* mod, struct modlist* pending,
                       prop_dictionary_t filedict) {
    int error = 0;
    bool unload_object = true;
    const modinfo_t* mi = mod->mod_info;
    const char* mname = mi->mi_name;
    if (strlen(mname) >= MAXMODNAME) {
        module_error("module name `%s' longer than %d", mname, MAXMODNAME);
        error = EINVAL;
        goto fail;
    }
    if (!module_compatible(mi->mi_version, MODULE_API_VERSION)) {
        module_error("module `%s' built for `%d', system `%d'", mname, mi->mi_version, MODULE_API_VERSION);
        if ((flags & MODCTL_LOAD_FORCE) != 0) {
            module_error("forced load, system may be unstable");
        } else {
            error = EPROGMISMATCH;
            goto fail;
        }
    }
    if (mc != MODULE_CLASS_ANY && mc != mi->mi_class) {
        module_error("incompatible module class for `%s' (%d != %d)", name, mc, mi->mi_class);
        error = ENOENT;
        goto fail;
    }
    if (isdep && strcmp(mname, name) != 0) {
        module_error("dependency name mismatch (`%s' != `%s')", name, mname);
        error = ENOENT;
        goto fail;
    }
    for (module_t* other : modq(*pending)) {
        if (other != mod && other->mod_info != nullptr && strcmp(modname(other), mname) == 0) {
            module_error("circular dependency detected for `%s'", mname);
            error = EDEADLK;
            goto fail;
        }
    }

    {
        mod->mod_nrequired = 0;
        const char* p = mi->mi_required;
        const char* req;
        size_t len;
        while (next_required(p, req, len)) {
            if (len > MAXMODNAME - 1) {
                module_error("required module name `%s' longer than %d", mi->mi_required, MAXMODNAME);
                error = EINVAL;
                goto fail;
            }
            char buf[MAXMODNAME];
            cut_name(buf, req, len);
            if (strcmp(buf, mname) == 0) {
                module_error("self-dependency detected for `%s'", mname);
                error = EDEADLK;
                goto fail;
            }
            if (mod->mod_nrequired == MAXMODDEPS - 1) {
                module_error("too many required modules %d >= %d", MAXMODDEPS - 1, MAXMODDEPS - 1);
                error = EINVAL;
                goto fail;
            }
            module_t* required = nullptr;
            error = module_do_load(buf, true, flags, nullptr, &required, MODULE_CLASS_ANY, autoload);
            if (error != 0 && error != EEXIST) {
                module_error("recursive load failed for `%s' (`%s' required), error %d", mname, buf, error);
                goto fail;
            }
            error = 0;
            mod->mod_required[mod->mod_nrequired++] = required;
        }
    }

    if ((error = kobj_affix(mod->mod_kobj, mname)) != 0) {
        module_error("unable to affix module `%s', error %d", mname, error);
        unload_object = false;  // the linker has dropped it
        goto fail;
    }

    if (filedict != nullptr && props != nullptr) {
        prop_object_iterator_t it = prop_dictionary_iterator(props);
        bool ok = it != nullptr;
        while (ok) {
            prop_object_t key = prop_object_iterator_next(it);
            if (key == nullptr) break;
            auto* k = static_cast<prop_dictionary_keysym_t>(key);
            ok = prop_dictionary_set(filedict, prop_dictionary_keysym_cstring_nocopy(k),
                                     prop_dictionary_get_keysym(props, k));
        }
        if (it != nullptr) prop_object_iterator_release(it);
        if (!ok) {
            module_error("module properties failed for %s", name);
            error = EINVAL;
            goto fail;
        }
    }

    error = call_modcmd(mod, MODULE_CMD_INIT, filedict != nullptr ? filedict : props);
    if (filedict != nullptr) {
        prop_object_release(filedict);
        filedict = nullptr;
    }
    if (error != 0) {
        module_error("modcmd function failed for `%s', error %d", mname, error);
        goto fail;
    }
    modq(*pending).remove(mod);
    module_enqueue(mod);
    if (modp != nullptr) *modp = mod;
    if (autoload && module_autotime != 0) {
        mod->mod_autotime = time_second + module_autotime;
        mod->mod_flags |= MODFLG_AUTO_LOADED;
        module_thread_kick();
    }
    module_load_depth--;
    module_print("module `%s' loaded successfully", mname);
    return 0;

fail:
    if (unload_object) kobj_unload(mod->mod_kobj);
    if (filedict != nullptr) prop_object_release(filedict);
    modq(*pending).remove(mod);
    module_free(mod);
    module_load_depth--;
    return error;
}

int module_do_load(const char* name, bool isdep, int flags, prop_dictionary_t props, module_t** modp,
                   modclass_t mc, bool autoload) {
    if (++module_load_depth > MODULE_MAXDEPTH) {
        module_error("recursion too deep for `%s' %d > %d", name, module_load_depth, MODULE_MAXDEPTH);
        module_load_depth--;
        return EMLINK;
    }
    struct modlist fresh = {nullptr, &fresh.tqh_first};
    struct modlist* pending =
        isdep && module_load_depth > 1 ? module_pending[module_load_depth - 2] : &fresh;
    module_pending[module_load_depth - 1] = pending;

    module_t* mod = find_on(module_builtins, name);
    if (mod != nullptr) {
        int error;
        if ((mod->mod_flags & MODFLG_MUST_FORCE) != 0 && (flags & MODCTL_LOAD_FORCE) == 0) {
            if (!autoload) module_error("use -f to reinstate builtin module `%s'", name);
            error = EPERM;
        } else {
            error = module_do_builtin(name, modp, props);
        }
        module_load_depth--;
        return error;
    }

    mod = find_on(module_bootlist, name);
    if (mod != nullptr) {
        modq(module_bootlist).remove(mod);
        modq(*pending).insert_tail(mod);
        return module_finish_load(name, isdep, flags, props, modp, mc, autoload, mod, pending, nullptr);
    }

    if (module_t* active = module_lookup(name)) {
        if (modp != nullptr) *modp = active;
        module_print("%s module `%s' already loaded", isdep ? "dependent" : "requested", name);
        module_load_depth--;
        return EEXIST;
    }
    mod = module_newmodule(MODULE_SOURCE_FILESYS);
    if (mod == nullptr) {
        module_error("out of memory for `%s'", name);
        module_load_depth--;
        return ENOMEM;
    }
    prop_dictionary_t filedict = nullptr;
    int error = module_load_vfs_vec(name, flags, autoload, mod, &filedict);
    if (error != 0) {
        module_free(mod);
        module_load_depth--;
        return error;
    }
    modq(*pending).insert_tail(mod);
    if ((error = module_fetch_info(&mod->mod_info, mod->mod_kobj)) != 0) {
        module_error("cannot fetch info for `%s', error %d", name, error);
        kobj_unload(mod->mod_kobj);
        if (filedict != nullptr) prop_object_release(filedict);
        modq(*pending).remove(mod);
        module_free(mod);
        module_load_depth--;
        return error;
    }
    return module_finish_load(name, isdep, flags, props, modp, mc, autoload, mod, pending, filedict);
}

int module_do_unload(const char* name, bool load_requires_force) {
    module_print("unload requested for '%s' (%s)", name, load_requires_force ? "TRUE" : "FALSE");
    module_t* mod = module_lookup(name);
    if (mod == nullptr) {
        module_error("module `%s' not found", name);
        return ENOENT;
    }
    if (mod->mod_refcnt != 0) {
        module_print("module `%s' busy (%d refs)", name, static_cast<int>(mod->mod_refcnt));
        return EBUSY;
    }
    if (mod->mod_source == MODULE_SOURCE_KERNEL && mod->mod_info->mi_class == MODULE_CLASS_SECMODEL) {
        module_print("cannot unload built-in secmodel module `%s'", name);
        return EPERM;
    }
    if (const int error = call_modcmd(mod, MODULE_CMD_FINI, nullptr); error != 0) {
        module_print("cannot unload module `%s' error=%d", name, error);
        return error;
    }
    modq(module_list).remove(mod);
    module_count--;
    for (u_int i = 0; i < mod->mod_nrequired; i++) mod->mod_required[i]->mod_refcnt--;
    module_print("unloaded module `%s'", name);
    if (mod->mod_kobj != nullptr) kobj_unload(mod->mod_kobj);
    if (mod->mod_source != MODULE_SOURCE_KERNEL) {
        module_free(mod);
    } else {
        mod->mod_nrequired = 0;
        if (load_requires_force) mod->mod_flags |= MODFLG_MUST_FORCE;
        modq(module_builtins).insert_tail(mod);
        module_builtinlist++;
    }
    module_gen++;
    return 0;
}

int sysctl_module_autotime(SYSCTLFN_ARGS) {
    struct sysctlnode node = *rnode;
    int t = module_autotime;
    node.sysctl_data = &t;
    const int error = sysctl_lookup(SYSCTLFN_CALL(&node));
    if (error != 0 || newp == nullptr) return error;
    if (t < 0) return EINVAL;
    module_autotime = t;
    return 0;
}

void sysctl_module_setup(void) {
    const struct sysctlnode* node = nullptr;
    if (sysctl_createv(&module_sysctllog, 0, nullptr, &node, SYSCTL_F_PERMANENT, SYSCTL_T_NODE, "module",
                       "Module options", nullptr, 0, nullptr, 0, 1, SYSCTL_OP_CREATE) != 0 ||
        node == nullptr)
        return;
    const int n = node->sysctl_num;
    (void)sysctl_createv(&module_sysctllog, 0, nullptr, nullptr, SYSCTL_F_PERMANENT | SYSCTL_F_READWRITE,
                         SYSCTL_T_BOOL, "autoload", "Enable automatic load of modules", nullptr, 0,
                         &module_autoload_on, 0, 1, n, SYSCTL_OP_CREATE);
    (void)sysctl_createv(&module_sysctllog, 0, nullptr, nullptr, SYSCTL_F_PERMANENT | SYSCTL_F_READWRITE,
                         SYSCTL_T_BOOL, "verbose", "Enable verbose output", nullptr, 0, &module_verbose_on, 0, 1,
                         n, SYSCTL_OP_CREATE);
    (void)sysctl_createv(&module_sysctllog, 0, nullptr, nullptr, SYSCTL_F_PERMANENT, SYSCTL_T_STRING, "path",
                         "Default module load path", nullptr, 0, module_base, 0, 1, n, SYSCTL_OP_CREATE);
    (void)sysctl_createv(&module_sysctllog, 0, nullptr, nullptr, SYSCTL_F_PERMANENT | SYSCTL_F_READWRITE,
                         SYSCTL_T_INT, "autotime", "Auto-unload delay", sysctl_module_autotime, 0, &module_autotime,
                         0, 1, n, SYSCTL_OP_CREATE);
}

// Tries one auto-loaded module: it goes when it answers the query with 0
// or ENOTTY.
void module_try_autounload(module_t* mod) {
    const int error = call_modcmd(mod, MODULE_CMD_AUTOUNLOAD, nullptr);
    if (error == 0 || error == ENOTTY)
        (void)module_do_unload(modname(mod), false);
    else
        module_print("module `%s' declined to be auto-unloaded error=%d", modname(mod), error);
}

void module_thread(void*) {
    for (;;) {
        module_thread_sweep();
        mutex_enter(&module_thread_lock);
        (void)cv_timedwait(&module_thread_cv, &module_thread_lock, module_thread_ticks);
        module_thread_ticks = 0;
        mutex_exit(&module_thread_lock);
    }
}

const char* source_word(modsrc_t s) {
    switch (s) {
    case MODULE_SOURCE_KERNEL:
        return "builtin";
    case MODULE_SOURCE_BOOT:
        return "boot";
    case MODULE_SOURCE_FILESYS:
        return "filesys";
    default:
        return "unknown";
    }
}

}  // namespace

extern "C" {

void module_error(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    kern::printf("WARNING: module error: ");
    kern::vprintf(fmt, ap);
    kern::printf("\n");
    va_end(ap);
}

void module_print(const char* fmt, ...) {
    if (!module_verbose_on) return;
    va_list ap;
    va_start(ap, fmt);
    kern::printf("DEBUG: module: ");
    kern::vprintf(fmt, ap);
    kern::printf("\n");
    va_end(ap);
}

bool module_compatible(int v1, int v2) {
    const long d = static_cast<long>(v1) - v2;
    return d > -10000 && d < 10000;
}

int module_listener_cb(struct kauth_cred*, int action, void*, void*, void*, void* arg2, void*) {
    if (action != KAUTH_SYSTEM_MODULE) return KAUTH_RESULT_DEFER;
    return arg2 != nullptr ? KAUTH_RESULT_ALLOW : KAUTH_RESULT_DEFER;
}

void module_init(void) {
    if (module_map == nullptr) module_map = &kernel_map != nullptr ? kernel_map : nullptr;
    cv_init(&module_thread_cv, "mod_unld");
    mutex_init(&module_thread_lock, MUTEX_DEFAULT, SPL_NONE);
    if (module_machine == nullptr) module_machine = "cats";
    kern::snprintf(module_base, sizeof module_base, "/stand/%s/%d.%d/modules", module_machine, 7, 0);
    module_listener = kauth_listen_scope("org.sorvik.kauth.system", module_listener_cb, nullptr);

    for (const modinfo_t* const* mip = __link_set_start(modules); mip < __link_set_end(modules); mip++) {
        if (const int error = module_builtin_add(mip, 1, false); error != 0)
            module_error("builtin %s failed: %d\n", (*mip)->mi_name, error);
    }
    sysctl_module_setup();
    aprint_normal("kern.module.path=%s\n", module_base);
}

void module_start_unload_thread(void) {
    const int error = kthread_create(module_thread_pri, KTHREAD_MPSAFE, nullptr, module_thread, nullptr, nullptr, "modunload");
    if (error != 0) kern::panic("module_init: %d", error);
}

void module_builtin_require_force(void) {
    kernconfig_lock();
    for (module_t* mod : modq(module_builtins)) mod->mod_flags |= MODFLG_MUST_FORCE;
    kernconfig_unlock();
}

void module_init_class(modclass_t mc) {
    struct modlist failed = {nullptr, &failed.tqh_first};
    kernconfig_lock();
    for (;;) {
        module_t* mod = nullptr;
        for (module_t* m : modq(module_builtins))
            if (mc == MODULE_CLASS_ANY || m->mod_info->mi_class == mc) {
                mod = m;
                break;
            }
        if (mod == nullptr) break;
        if ((mod->mod_flags & MODFLG_MUST_FORCE) != 0 || module_do_builtin(modname(mod), nullptr, nullptr) != 0) {
            modq(module_builtins).remove(mod);
            modq(failed).insert_tail(mod);
        }
    }
    for (;;) {
        module_t* mod = nullptr;
        for (module_t* m : modq(module_bootlist))
            if (mc == MODULE_CLASS_ANY || m->mod_info->mi_class == mc) {
                mod = m;
                break;
            }
        if (mod == nullptr) break;
        (void)module_do_load(modname(mod), false, 0, nullptr, nullptr, mc, false);
    }
    while (module_t* mod = modq(failed).first()) {
        modq(failed).remove(mod);
        modq(module_builtins).insert_tail(mod);
    }
    kernconfig_unlock();
}

int module_builtin_add(const modinfo_t* const* mip, size_t nmodinfo, bool init) {
    if (init) {
        if (const int error = authorize(false, true); error != 0) return error;
    }
    size_t n = 0;
    for (size_t i = 0; i < nmodinfo; i++)
        if (mip[i] != &module_dummy) n++;
    if (n == 0) return 0;
    auto** mods = static_cast<module_t**>(kmem_zalloc(n * sizeof(module_t*), KM_SLEEPOK));
    if (mods == nullptr) return ENOMEM;
    size_t made = 0;
    int error = 0;
    for (size_t i = 0; i < nmodinfo && error == 0; i++) {
        if (mip[i] == &module_dummy) continue;
        module_t* mod = module_newmodule(MODULE_SOURCE_KERNEL);
        if (mod == nullptr) {
            error = ENOMEM;
            break;
        }
        mod->mod_info = mip[i];
        mods[made++] = mod;
    }
    kernconfig_lock();
    for (size_t i = 0; i < made && error == 0; i++)
        if (find_on(module_builtins, modname(mods[i])) != nullptr || module_lookup(modname(mods[i])) != nullptr)
            error = EEXIST;
    if (error != 0) {
        kernconfig_unlock();
        for (size_t i = 0; i < made; i++) module_free(mods[i]);
        kmem_free(mods, n * sizeof(module_t*));
        return error;
    }
    for (size_t i = 0; i < made; i++) {
        modq(module_builtins).insert_tail(mods[i]);
        module_builtinlist++;
    }
    if (init) {
        for (size_t i = 0; i < made; i++) {
            // The description, not the record: a requirement initialised
            // earlier in this loop may have moved the record already.
            const char* name = mods[i]->mod_info->mi_name;
            if (const int e = module_do_builtin(name, nullptr, nullptr); e != 0)
                kern::panic("builtin module \"%s\" init failed: %d", name, e);
        }
    }
    kernconfig_unlock();
    kmem_free(mods, n * sizeof(module_t*));
    return 0;
}

int module_builtin_remove(const modinfo_t* mi, bool fini) {
    kernconfig_lock();
    int error = 0;
    if (fini) {
        error = authorize(true, false);
        if (error == 0) error = module_do_unload(mi->mi_name, true);
    }
    if (error == 0) {
        module_t* mod = find_on(module_builtins, mi->mi_name);
        if (mod == nullptr) {
            error = ENOENT;
        } else {
            modq(module_builtins).remove(mod);
            module_builtinlist--;
            module_free(mod);
        }
    }
    kernconfig_unlock();
    return error;
}

int module_load(const char* name, int flags, prop_dictionary_t props, modclass_t mc) {
    if (const int error = authorize(false, false); error != 0) return error;
    kernconfig_lock();
    const int error = module_do_load(name, false, flags, props, nullptr, mc, false);
    kernconfig_unlock();
    return error;
}

int module_autoload(const char* name, modclass_t mc) {
    if (!module_autoload_on) return EPERM;
    for (const char* p = name; *p != '\0'; p++)
        if (*p == '/' || *p == '@' || *p == '.') return EPERM;
    if (const int error = authorize(false, true); error != 0) return error;
    kernconfig_lock();
    const int error = module_do_load(name, false, 0, nullptr, nullptr, mc, true);
    kernconfig_unlock();
    return error;
}

int module_unload(const char* name) {
    if (const int error = authorize(true, false); error != 0) return error;
    kernconfig_lock();
    const int error = module_do_unload(name, true);
    kernconfig_unlock();
    return error;
}

module_t* module_lookup(const char* name) { return find_on(module_list, name); }

int module_hold(const char* name) {
    kernconfig_lock();
    module_t* mod = module_lookup(name);
    if (mod != nullptr) mod->mod_refcnt++;
    kernconfig_unlock();
    return mod != nullptr ? 0 : ENOENT;
}

void module_rele(const char* name) {
    kernconfig_lock();
    module_t* mod = module_lookup(name);
    if (mod == nullptr) kern::panic("module_rele: gone");
    mod->mod_refcnt--;
    kernconfig_unlock();
}

int module_find_section(const char* name, void** addr, size_t* size) {
    if (module_active == nullptr || module_active->mod_kobj == nullptr) return ENOENT;
    return kobj_find_section(module_active->mod_kobj, name, addr, size);
}

void module_thread_kick(void) {
    mutex_enter(&module_thread_lock);
    module_thread_ticks = hz;
    cv_broadcast(&module_thread_cv);
    mutex_exit(&module_thread_lock);
}

void module_print_list(void (*pr)(const char*, ...)) {
    pr("%16s %16s %8s %8s\n", "NAME", "TEXT/DATA", "SIZE", "SOURCE");
    for (module_t* mod : modq(module_list)) {
        vaddr_t addr = 0;
        size_t size = 0;
        if (mod->mod_kobj != nullptr && kobj_stat(mod->mod_kobj, &addr, &size) != 0) continue;
        pr("%16s %16lx %8ld %8s\n", modname(mod), static_cast<unsigned long>(addr), static_cast<long>(size),
           source_word(mod->mod_source));
    }
}

void module_whatis(uintptr_t addr, void (*pr)(const char*, ...)) {
    for (module_t* mod : modq(module_list)) {
        vaddr_t base;
        size_t size;
        if (mod->mod_kobj == nullptr || kobj_stat(mod->mod_kobj, &base, &size) != 0) continue;
        if (addr >= base && addr - base < size) {
            pr("%p is %p+%zu, in kernel module `%s'\n", reinterpret_cast<void*>(addr),
               reinterpret_cast<void*>(base), static_cast<size_t>(addr - base), modname(mod));
            return;
        }
    }
}

}  // extern "C"

void module_thread_sweep(void) {
    kernconfig_lock();
    for (module_t* mod : modq(module_list).safe()) {
        if (mod->mod_source == MODULE_SOURCE_KERNEL || (mod->mod_flags & MODFLG_AUTO_LOADED) == 0) continue;
        if (uvmexp.free < uvmexp.freemin) {
            module_thread_ticks = hz;
        } else {
            if (module_autotime == 0 || mod->mod_autotime == 0) continue;
            if (time_second < mod->mod_autotime) {
                module_thread_ticks = hz;
                continue;
            }
            mod->mod_autotime = 0;
        }
        module_try_autounload(mod);
    }
    kernconfig_unlock();
}

