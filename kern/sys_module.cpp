// Module control (the modctl system call) and the paths by which modules
// would come from outside the kernel image: handed over by the boot loader
// or read from the file system, each with an optional property file.  With
// no run-time linker (sys/kobj.h) every such load fails, so only built-in
// modules become active; the logic around the linker is complete so that
// one can be supplied.

#include "kern/kern_module_standin.h"
#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/hook.h"
#include "sys/ilist.h"
#include "sys/kmem.h"
#include "sys/kobj.h"
#include "sys/module.h"
#include "sys/systm.h"

namespace {

using modq = itailq<&module::mod_chain>;

// Initial target of module_load_vfs_vec, so a load through the vector fails with EOPNOTSUPP until
// module_load_vfs_init has run.
int eopnotsupp_loader(const char*, int, bool, module_t*, prop_dictionary_t*) { return EOPNOTSUPP; }

void* user_addr(uint32_t a) { return reinterpret_cast<void*>(static_cast<uintptr_t>(a)); }

// Expects *ms zeroed: a module with no required list or no kernel object leaves those fields as
// they are. Call with the configuration lock held, since it reads a module still on its list.
void fill_modstat(struct modstat* ms, const module_t* mod, bool active) {
    const modinfo_t* mi = mod->mod_info;
    strlcpy(ms->ms_name, mi->mi_name, sizeof ms->ms_name);
    if (mi->mi_required != nullptr) strlcpy(ms->ms_required, mi->mi_required, sizeof ms->ms_required);
    if (mod->mod_kobj != nullptr) {
        vaddr_t addr = 0;
        size_t size = 0;
        if (kobj_stat(mod->mod_kobj, &addr, &size) == 0) {
            ms->ms_addr = addr;
            ms->ms_size = static_cast<uint32_t>(size);
        }
    }
    ms->ms_source = static_cast<uint32_t>(mod->mod_source);
    ms->ms_class = static_cast<uint32_t>(mi->mi_class);
    // Entries from the built-in list carry all ones instead of a count, which sets them apart in
    // the array user space receives.
    ms->ms_refcnt = active ? mod->mod_refcnt : 0xffffffffu;
}

int handle_modctl_load(const struct modctl_load* uml) {
    struct modctl_load ml;
    if (const int error = copyin(uml, &ml, sizeof ml); error != 0) return error;
    // Pointer and length must both be zero or both be set; a null ml_props with a length of 10
    // gives EINVAL.
    if ((ml.ml_props == 0) != (ml.ml_propslen == 0)) return EINVAL;
    auto* path = static_cast<char*>(kmem_alloc(MODCTL_MAXPATH, KM_SLEEPOK));
    int error = copyinstr(user_addr(ml.ml_filename), path, MODCTL_MAXPATH, nullptr);
    if (error != 0) goto out;
    if (ml.ml_props != 0) {
        // The length comes from user space, so it is bounded before it sizes a kernel allocation.
        if (ml.ml_propslen > MODCTL_MAXPROPS) {
            error = ENOMEM;
            goto out;
        }
        // One byte more for the terminator: a length of 100 gives a 101-byte buffer, and text with
        // no NUL within it makes copyinstr fail.
        const size_t len = ml.ml_propslen + 1;
        auto* text = static_cast<char*>(kmem_alloc(len, KM_SLEEPOK));
        error = copyinstr(user_addr(ml.ml_props), text, len, nullptr);
        prop_dictionary_t dict = nullptr;
        if (error == 0) {
            dict = prop_dictionary_internalize(text);
            if (dict == nullptr) error = EINVAL;
        }
        kmem_free(text, len);
        if (error == 0) {
            error = module_load(path, static_cast<int>(ml.ml_flags), dict, MODULE_CLASS_ANY);
            // This function's reference goes whether or not the load succeeded.
            prop_object_release(dict);
        }
    } else {
        error = module_load(path, static_cast<int>(ml.ml_flags), nullptr, MODULE_CLASS_ANY);
    }
out:
    kmem_free(path, MODCTL_MAXPATH);
    return error;
}

// uiov works both ways: iov_len is the buffer's size on entry and the size of the full list on
// return.
int handle_modctl_stat(struct modctl_iovec* uiov) {
    struct modctl_iovec iov;
    if (const int error = copyin(uiov, &iov, sizeof iov); error != 0) return error;
    kernconfig_lock();
    // Counting and filling happen under one hold of the lock, so the lists cannot change in
    // between and i stays below n.
    size_t n = 0;
    for (module_t* mod : modq(module_list)) (void)mod, n++;
    for (module_t* mod : modq(module_builtins)) (void)mod, n++;
    // The spare entry keeps the allocation from being zero bytes when both lists are empty.
    const size_t bytes = (n + 1) * sizeof(struct modstat);
    // Zeroed because whole structures are copied out: fields that fill_modstat skips, and string
    // tails, must not carry old kernel memory.
    auto* ms = static_cast<struct modstat*>(kmem_zalloc(bytes, KM_NONBLOCK));
    if (ms == nullptr) {
        kernconfig_unlock();
        return ENOMEM;
    }
    size_t i = 0;
    for (module_t* mod : modq(module_list)) fill_modstat(&ms[i++], mod, true);
    for (module_t* mod : modq(module_builtins)) fill_modstat(&ms[i++], mod, false);
    kernconfig_unlock();
    const size_t want = n * sizeof(struct modstat);
    // A short buffer is not an error. With 5 modules and room for 3, three entries are copied and
    // iov_len comes back as the size of five, so the caller can retry with enough space. A length
    // of 0 just asks for the size.
    const size_t len = want < iov.iov_len ? want : iov.iov_len;
    int error = len != 0 ? copyout(ms, user_addr(iov.iov_base), len) : 0;
    kmem_free(ms, bytes);
    if (error == 0) {
        iov.iov_len = static_cast<uint32_t>(want);
        error = copyout(&iov, uiov, sizeof iov);
    }
    return error;
}

// The property file of an object path: a final ".kmod" becomes ".plist",
// anything else gets ".plist" appended.  False when it would not fit.
bool plist_path(const char* path, char* out, size_t size) {
    const size_t len = strlen(path);
    // 7 is ".plist" with its terminator. The test uses the full length, before any ".kmod" is
    // taken off.
    if (len > MODCTL_MAXPATH - 7) return false;
    // "/a/foo.kmod" has length 11 and stem 6, giving "/a/foo.plist"; "/a/foo" gives the same. The
    // length test keeps the comparison from starting before the string.
    const bool kmod = len >= 5 && strcmp(path + len - 5, ".kmod") == 0;
    const size_t stem = kmod ? len - 5 : len;
    if (stem + sizeof ".plist" > size) return false;
    memcpy(out, path, stem);
    memcpy(out + stem, ".plist", sizeof ".plist");
    return true;
}

// Reads the property file: 0 with *dictp set, or 0 with it null when there
// is no file; EFBIG for a file over 8190 bytes or a short read, EINVAL
// when the text is not a dictionary.
int read_plist(const char* path, bool nochroot, prop_dictionary_t* dictp) {
    constexpr size_t bufsize = 8192;
    *dictp = nullptr;
    struct vnode* vp = nullptr;
    int64_t size = 0;
    int error = module_vfs_open(path, nochroot, &vp, &size);
    if (error == ENOENT) return 0;
    if (error != 0) return error;
    // A negative size must be refused before the cast to size_t below. The upper limit of 8190
    // leaves room for the terminator at buf[size].
    if (size < 0 || size > static_cast<int64_t>(bufsize - 2)) {
        module_vfs_close(vp);
        return EFBIG;
    }
    auto* buf = static_cast<char*>(kmem_alloc(bufsize, KM_SLEEPOK));
    size_t resid = 0;
    error = module_vfs_read(vp, buf, static_cast<size_t>(size), &resid);
    module_vfs_close(vp);
    // A nonzero residue means the file gave fewer bytes than the size reported at open.
    if (error == 0 && resid != 0) error = EFBIG;
    if (error == 0) {
        buf[size] = '\0';
        *dictp = prop_dictionary_internalize(buf);
        if (*dictp == nullptr) error = EINVAL;
    }
    kmem_free(buf, bufsize);
    return error;
}

}  // namespace

extern "C" {

int (*module_load_vfs_vec)(const char*, int, bool, module_t*, prop_dictionary_t*) = eopnotsupp_loader;

void module_load_vfs_init(void) { module_load_vfs_vec = module_load_vfs; }

// arg is a user address in every command, so each handler copies from it and none dereferences it.
int sys_modctl(struct lwp*, const struct sys_modctl_args* uap, register_t*) {
    void* arg = SCARG(uap, arg);
    switch (SCARG(uap, cmd)) {
    case MODCTL_LOAD:
        return handle_modctl_load(static_cast<const struct modctl_load*>(arg));
    case MODCTL_UNLOAD: {
        char name[MAXMODNAME];
        if (const int error = copyinstr(arg, name, sizeof name, nullptr); error != 0) return error;
        return module_unload(name);
    }
    case MODCTL_STAT:
        return handle_modctl_stat(static_cast<struct modctl_iovec*>(arg));
    case MODCTL_EXISTS:
        return ENOSYS;
    default:
        return EINVAL;
    }
}

// *mip is read out of the loaded object's section, so the object must stay loaded while the
// pointer is in use.
int module_fetch_info(const modinfo_t** mip, struct kobj* ko) {
    void* addr = nullptr;
    size_t size = 0;
    if (const int error = kobj_find_section(ko, "link_set_modules", &addr, &size); error != 0) {
        module_error("`link_set_modules' section not present, error %d", error);
        return error;
    }
    // The section must hold exactly one pointer. With 8-byte pointers, an object defining two
    // modules has 16 bytes and is refused.
    if (size != sizeof(modinfo_t*)) {
        module_error("`link_set_modules' section wrong size %zu != %zu", size, sizeof(modinfo_t*));
        return ENOEXEC;
    }
    *mip = *static_cast<const modinfo_t* const*>(addr);
    return 0;
}

int module_prime(const char* name, void* base, size_t size) {
    module_t* mod = static_cast<module_t*>(kmem_zalloc(sizeof(module_t), KM_SLEEPOK));
    int error = ENOMEM;
    if (mod != nullptr) {
        mod->mod_source = MODULE_SOURCE_BOOT;
        error = kobj_load_mem(&mod->mod_kobj, name, base, size);
        if (error == 0) {
            error = module_fetch_info(&mod->mod_info, mod->mod_kobj);
            // Only this failure has an object to undo; when kobj_load_mem itself fails, just the
            // module structure is freed.
            if (error != 0) kobj_unload(mod->mod_kobj);
        }
        if (error == 0) {
            // The module is fully set up before it goes on the list, so the lock covers the
            // insertion alone. From then on the list holds it.
            kernconfig_lock();
            modq(module_bootlist).insert_tail(mod);
            kernconfig_unlock();
            return 0;
        }
        kmem_free(mod, sizeof(module_t));
    }
    module_error("unable to load `%s' pushed by boot loader, error %d", name, error);
    return error;
}

// On success mod->mod_kobj is loaded and a dictionary stored in *filedictp is the caller's to
// release. On failure *filedictp, if given, is null.
int module_load_vfs(const char* name, int flags, bool autoload, module_t* mod, prop_dictionary_t* filedictp) {
    if (filedictp != nullptr) *filedictp = nullptr;
    auto* path = static_cast<char*>(kmem_alloc(MODCTL_MAXPATH, KM_SLEEPOK));
    bool has_slash = false;
    for (const char* p = name; *p != '\0'; p++) has_slash |= *p == '/';
    bool nochroot = false;
    int error = ENOENT;
    // A name is tried as a path only for an explicit load and only if it contains a slash.
    if (!autoload && has_slash) {
        kern::snprintf(path, MODCTL_MAXPATH, "%s", name);
        error = kobj_load_vfs(&mod->mod_kobj, path, false);
    }
    // A plain name "foo" becomes module_base/foo/foo.kmod. A name with a slash is never looked up
    // there, so an autoload of one ends in ENOENT.
    if (autoload || error == ENOENT) {
        if (!has_slash) {
            kern::snprintf(path, MODCTL_MAXPATH, "%s/%s/%s.kmod", module_base, name, name);
            // Kept for read_plist, so that the property file is opened with the same setting as
            // the object.
            nochroot = true;
            error = kobj_load_vfs(&mod->mod_kobj, path, true);
        } else {
            error = ENOENT;
        }
    }
    if (error != 0) {
        kmem_free(path, MODCTL_MAXPATH);
        module_print("Cannot %sload kernel object `%s' error=%d", autoload ? "auto" : "", name, error);
        return error;
    }

    const bool nopl = (flags & MODCTL_NO_PROP) != 0;
    // An autoload goes on even when the caller wants no properties, because the file may forbid
    // autoloading.
    if (!autoload && (nopl || filedictp == nullptr)) {
        kmem_free(path, MODCTL_MAXPATH);
        return 0;
    }
    prop_dictionary_t dict = nullptr;
    auto* ppath = static_cast<char*>(kmem_alloc(MODCTL_MAXPATH, KM_SLEEPOK));
    // A path too long for a property file name counts as having no property file; error is still 0
    // from the load.
    if (plist_path(path, ppath, MODCTL_MAXPATH)) {
        error = read_plist(ppath, nochroot, &dict);
        if (error == EINVAL) module_print("plist load returned error %d for `%s'", error, ppath);
    }
    kmem_free(ppath, MODCTL_MAXPATH);
    if (error == 0 && autoload && dict != nullptr) {
        bool noautoload = false;
        if (prop_dictionary_get_bool(dict, "noautoload", &noautoload) && noautoload) {
            module_error("autoloading is disallowed for %s", path);
            error = EPERM;
        }
    }
    kmem_free(path, MODCTL_MAXPATH);
    if (error != 0) {
        // The object is already loaded here, so a bad property file or a refused autoload has to
        // undo it. Clearing mod_kobj leaves the caller no stale pointer.
        if (dict != nullptr) prop_object_release(dict);
        kobj_unload(mod->mod_kobj);
        mod->mod_kobj = nullptr;
        return error;
    }
    // A dictionary read just for the autoload check is dropped here; otherwise its reference
    // passes to the caller.
    if (dict != nullptr && (filedictp == nullptr || nopl))
        prop_object_release(dict);
    else if (filedictp != nullptr)
        *filedictp = dict;
    return 0;
}

}  // extern "C"
