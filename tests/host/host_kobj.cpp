// The object-linker double of tests/host/host_kobj.h.

#include "tests/host/host_kobj.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "sys/errno.h"
#include "kern/kern_module_standin.h"
#include "sys/kobj.h"

// Answers the kernel's object-linker calls from a table of images a test registers, without
// reading an object file. A load looks its key up in that table and hands out a heap record, on
// which affix, stat, section lookup and unload then work. A failed affix or an unload only marks
// the record dead; host_kobj_reset frees it, so until then a late call is reported as a test
// failure and still finds valid memory. Records point into the image table, so register all images
// before the first load. The module descriptions at the end stand apart from this and share one
// handler.
struct kobj {
    const host_kobj_image* image;
    const modinfo_t* cell;  // the section's one pointer
    bool live;
};

namespace {

// A function-local static is built on the first call, so it is ready even for a registration made
// during static initialisation.
std::vector<host_kobj_image>& images() {
    static std::vector<host_kobj_image> v;
    return v;
}
// Owns the records that load creates, dead ones included, until host_kobj_reset deletes them.
std::vector<kobj*>& objects() {
    static std::vector<kobj*> v;
    return v;
}
// Only kobj_load_vfs adds to this; a load through kobj_load_mem leaves no trace here.
std::string tried;

// Compares the whole key and takes the first image registered under it, so a later duplicate is
// never reached. On ENOENT *kop keeps its old value.
int load(kobj_t* kop, const char* key) {
    for (const host_kobj_image& im : images()) {
        if (std::strcmp(im.path, key) != 0) continue;
        auto* ko = new kobj{&im, im.info, true};
        objects().push_back(ko);
        *kop = ko;
        return 0;
    }
    return ENOENT;
}

// ADD_FAILURE marks the test as failed but does not stop it, so the calling function carries on
// after the report.
void check(kobj_t ko, const char* who) {
    if (ko == nullptr || !ko->live) ADD_FAILURE() << who << " of an object the linker does not hold";
}

}  // namespace

// Handles from earlier loads and the pointer from host_kobj_tried must not be used after this.
void host_kobj_reset() {
    images().clear();
    for (kobj* ko : objects()) delete ko;
    objects().clear();
    tried.clear();
}

// Copies the struct but not the path string or the description it points at; both must outlive the
// loads that use them.
void host_kobj_add(const host_kobj_image& image) { images().push_back(image); }

int host_kobj_live() {
    int n = 0;
    // A bool adds 0 or 1, so three loads and one unload give 2.
    for (kobj* ko : objects()) n += ko->live;
    return n;
}

// Points into the string itself: copy the text if another kobj_load_vfs or a reset is to come
// before it is read.
const char* host_kobj_tried() { return tried.c_str(); }

extern "C" {

// The name alone selects the image; the memory and its size are ignored.
int kobj_load_mem(kobj_t* kop, const char* name, void*, size_t) { return load(kop, name); }

// The path is noted before the lookup, so failed attempts are listed too. Trying "a" with nochroot
// set and then "b" without it gives "a* b".
int kobj_load_vfs(kobj_t* kop, const char* path, bool nochroot) {
    if (!tried.empty()) tried += ' ';
    tried += path;
    if (nochroot) tried += '*';
    return load(kop, path);
}

// After an error the object is already gone from the live count, so the caller must not unload it
// as well: that would fail the test.
int kobj_affix(kobj_t ko, const char*) {
    check(ko, "kobj_affix");
    if (ko->image->affix_error != 0) ko->live = false;  // a failed affix drops the object
    return ko->image->affix_error;
}

// A second unload of the same object fails the test, because the first one cleared live. Null is
// reported by check and then skipped.
void kobj_unload(kobj_t ko) {
    check(ko, "kobj_unload");
    if (ko != nullptr) ko->live = false;
}

// Gives the record's own address and size, so two objects held at once never report the same
// address.
int kobj_stat(kobj_t ko, vaddr_t* addr, size_t* size) {
    check(ko, "kobj_stat");
    *addr = reinterpret_cast<vaddr_t>(ko);
    *size = sizeof *ko;
    return 0;
}

// The section is the record's cell field, seen as an array of one pointer. The reported size comes
// from the image and may differ from that one pointer, which lets a test present a section of an
// unexpected size. With ENOENT, addr and size are not written.
int kobj_find_section(kobj_t ko, const char* name, void** addr, size_t* size) {
    check(ko, "kobj_find_section");
    if (ko->image->no_section || std::strcmp(name, "link_set_modules") != 0) return ENOENT;
    *addr = &ko->cell;
    *size = ko->image->section_size;
    return 0;
}

// The new name is dropped, so lookups still go by the registered path.
void kobj_setname(kobj_t ko, const char*) { check(ko, "kobj_setname"); }

}  // extern "C"

// The built-in modules whose subsystems the host programs leave out: the
// same descriptions as in the kernel images, doing nothing.  Weak, so a
// program that links the subsystem gets its own.
namespace {
// Start and stop succeed with nothing done; other commands get ENOTTY, the answer for a command
// the module does not handle.
int host_module_modcmd(modcmd_t cmd, void*) {
    return cmd == MODULE_CMD_INIT || cmd == MODULE_CMD_FINI ? 0 : ENOTTY;
}
}  // namespace
// A const object at namespace scope is local to its file by default; extern makes the symbol
// visible, which the weak attribute needs to let another definition replace it.
__attribute__((weak)) extern const modinfo_t modinfo_compat = {MODULE_API_VERSION, MODULE_CLASS_EXEC,
                                                                host_module_modcmd, "compat", nullptr};
// The last field names the module this one requires, here dk_subr, described next; nullptr means
// none. Keep such a name equal to the name string in the other description.
__attribute__((weak)) extern const modinfo_t modinfo_ccd = {MODULE_API_VERSION, MODULE_CLASS_DRIVER,
                                                             host_module_modcmd, "ccd", "dk_subr"};
__attribute__((weak)) extern const modinfo_t modinfo_dk_subr = {MODULE_API_VERSION, MODULE_CLASS_MISC,
                                                                 host_module_modcmd, "dk_subr", nullptr};
__attribute__((weak)) extern const modinfo_t modinfo_ffs = {MODULE_API_VERSION, MODULE_CLASS_VFS,
                                                             host_module_modcmd, "ffs", nullptr};
__attribute__((weak)) extern const modinfo_t modinfo_wapbl = {MODULE_API_VERSION, MODULE_CLASS_VFS,
                                                               host_module_modcmd, "wapbl", nullptr};
__attribute__((weak)) extern const modinfo_t modinfo_mfs = {MODULE_API_VERSION, MODULE_CLASS_VFS,
                                                             host_module_modcmd, "mfs", "ffs"};
__attribute__((weak)) extern const modinfo_t modinfo_ext2fs = {MODULE_API_VERSION, MODULE_CLASS_VFS,
                                                                host_module_modcmd, "ext2fs", "ffs"};
__attribute__((weak)) extern const modinfo_t modinfo_msdos = {MODULE_API_VERSION, MODULE_CLASS_VFS,
                                                               host_module_modcmd, "msdos", nullptr};
__attribute__((weak)) extern const modinfo_t modinfo_lfs = {MODULE_API_VERSION, MODULE_CLASS_VFS,
                                                             host_module_modcmd, "lfs", nullptr};
__attribute__((weak)) extern const modinfo_t modinfo_adosfs = {MODULE_API_VERSION, MODULE_CLASS_VFS,
                                                                host_module_modcmd, "adosfs", nullptr};
__attribute__((weak)) extern const modinfo_t modinfo_cd9660 = {MODULE_API_VERSION, MODULE_CLASS_VFS,
                                                                host_module_modcmd, "cd9660", nullptr};
__attribute__((weak)) extern const modinfo_t modinfo_putter = {MODULE_API_VERSION, MODULE_CLASS_DRIVER,
                                                                host_module_modcmd, "putter", nullptr};
// Requires putter, a driver-class module, although this one is a file system.
__attribute__((weak)) extern const modinfo_t modinfo_puffs = {MODULE_API_VERSION, MODULE_CLASS_VFS,
                                                               host_module_modcmd, "puffs", "putter"};
__attribute__((weak)) extern const modinfo_t modinfo_vcoda = {MODULE_API_VERSION, MODULE_CLASS_DRIVER,
                                                               host_module_modcmd, "vcoda", nullptr};
__attribute__((weak)) extern const modinfo_t modinfo_coda = {MODULE_API_VERSION, MODULE_CLASS_VFS,
                                                              host_module_modcmd, "coda", "vcoda"};
__attribute__((weak)) extern const modinfo_t modinfo_layerfs = {MODULE_API_VERSION, MODULE_CLASS_MISC,
                                                                 host_module_modcmd, "layerfs", nullptr};
// Describes the module called "null", which is layered on layerfs; it is not an empty entry.
__attribute__((weak)) extern const modinfo_t modinfo_null = {MODULE_API_VERSION, MODULE_CLASS_VFS,
                                                              host_module_modcmd, "null", "layerfs"};
__attribute__((weak)) extern const modinfo_t modinfo_overlay = {MODULE_API_VERSION, MODULE_CLASS_VFS,
                                                                 host_module_modcmd, "overlay", "layerfs"};
__attribute__((weak)) extern const modinfo_t modinfo_umap = {MODULE_API_VERSION, MODULE_CLASS_VFS,
                                                              host_module_modcmd, "umap", "layerfs"};
// Deflate needs zlib, which only the programs naming it compile.
__attribute__((weak)) extern const modinfo_t modinfo_ppp_deflate = {MODULE_API_VERSION, MODULE_CLASS_MISC,
                                                                     host_module_modcmd, "ppp_deflate", nullptr};
__attribute__((weak)) extern const modinfo_t modinfo_procfs = {MODULE_API_VERSION, MODULE_CLASS_VFS,
                                                               host_module_modcmd, "procfs", nullptr};
__attribute__((weak)) extern const modinfo_t modinfo_ptyfs = {MODULE_API_VERSION, MODULE_CLASS_VFS,
                                                              host_module_modcmd, "ptyfs", nullptr};
__attribute__((weak)) extern const modinfo_t modinfo_kernfs = {MODULE_API_VERSION, MODULE_CLASS_VFS,
                                                               host_module_modcmd, "kernfs", nullptr};
__attribute__((weak)) extern const modinfo_t modinfo_fdesc = {MODULE_API_VERSION, MODULE_CLASS_VFS,
                                                              host_module_modcmd, "fdesc", nullptr};
__attribute__((weak)) extern const modinfo_t modinfo_union = {MODULE_API_VERSION, MODULE_CLASS_VFS,
                                                              host_module_modcmd, "union", nullptr};
