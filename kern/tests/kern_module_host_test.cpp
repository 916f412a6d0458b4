// The load path behind the object linker, on the host: module_do_load's
// checks after the loader, module_prime, module_fetch_info, the file-system
// loader's paths and property files.  The linker is the double of
// tests/host/host_kobj.h; the property files come from the table below
// through the loader's file-reading seam.

#include <gtest/gtest.h>

#include <cstring>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "kern/kern_module_standin.h"
#include "kern/tests/kauth_test_support.h"
#include "kern/tests/time_test_support.h"
#include "lib/libprop/tests/prop_test_support.h"
#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/hook.h"
#include "sys/module.h"
#include "sys/proplib.h"
#include "sys/systm.h"
#include "tests/host/host_kernel.h"
#include "tests/host/host_kobj.h"
#include "uvm/uvm_extern.h"

namespace {

using time_test::log_capture;

// Property files by path: their text, or a size the open reports and a
// read that comes up short.
struct plist_file {
    std::string text;
    int64_t size = -1;  // -1: the text's length
    // Makes module_vfs_read hold back the last byte it could give and report it in resid. An empty
    // text has no byte to hold back.
    bool short_read = false;
};
// Keyed by the exact path the loader builds. An open vnode points into an entry here, so the map
// must not be cleared between an open and its close.
std::map<std::string, plist_file> plist_files;
std::string plist_opened;  // paths opened, '*' after a nochroot open

// What the test modules' command functions saw.
std::vector<std::string> inits;
// Properties given to the most recent successful initialisation, or null. This holds a reference
// of its own, so a test can look at the dictionary after the load; the next initialisation or
// TearDown drops it.
prop_dictionary_t init_props;
// When non-zero, the command function returns it before recording anything, so inits and
// init_props keep their former contents.
int init_error;
int autounload_answer = ENOTTY;  // to the auto-unload query

// One command function serves all the modules here, so it cannot tell from its arguments which
// module it runs for and asks module_active instead.
int test_modcmd(modcmd_t cmd, void* arg) {
    if (cmd == MODULE_CMD_INIT) {
        if (init_error != 0) return init_error;
        // The order of this list is the order of initialisation, which is how a test sees that
        // requirements come before their dependents.
        inits.push_back(module_active != nullptr ? module_active->mod_info->mi_name : "?");
        // Only one dictionary is kept. In a load with requirements the last initialisation wins,
        // and that is the module asked for.
        if (init_props != nullptr) prop_object_release(init_props);
        init_props = static_cast<prop_dictionary_t>(arg);
        if (init_props != nullptr) prop_object_retain(init_props);
        return 0;
    }
    if (cmd == MODULE_CMD_AUTOUNLOAD) return autounload_answer;
    // Finishing succeeds, so an unload is not stopped by the module itself; a command not handled
    // here is answered with ENOTTY.
    return cmd == MODULE_CMD_FINI ? 0 : ENOTTY;
}

// Descriptions live as long as the test that registers them.
struct desc {
    // Storage behind the pointers in mi: mi_name, and the requirement list if there is one, point
    // into these strings. A desc must therefore stay where it was built.
    std::string name, required;
    modinfo_t mi;
};

// The table-driven tests call TearDown and SetUp by hand after each row, so both must work
// repeatedly within one test. The settings to restore are saved in the constructor for that
// reason: a second SetUp would find the values the first one wrote.
class module_load_path : public ::testing::Test {
protected:
    // Declared before who_, so the thread is there when its user is set and outlives it on
    // destruction.
    prop_fixture fx_;  // a thread to run in; counts the objects left over
    kauth_test::actor who_;  // that thread's user

    void SetUp() override {
        host_kobj_reset();
        plist_files.clear();
        plist_opened.clear();
        inits.clear();
        init_error = 0;
        // Puts the file-system loader into module_load_vfs_vec; the destructor puts back whatever
        // was there before.
        module_load_vfs_init();
        who_.set(kauth_test::kRoot);
        // add_as builds its object paths from this base, and the expected paths and messages spell
        // it out, so it must be set before a test registers a module.
        kern::snprintf(module_base, sizeof module_base, "/stand/cats/7.0/modules");
        module_autoload_on = true;
        module_autotime = 0;  // the auto-unload thread is not under test
        kernconfig_lock();
        // The number of active modules before the test adds its own. TearDown expects to get back
        // to exactly this number, which catches a failed load that left a requirement active.
        count_ = module_count;
        kernconfig_unlock();
    }
    void TearDown() override {
        // Unload what the test loaded, dependents first.
        for (bool again = true; again;) {
            again = false;
            kernconfig_lock();
            module_t* victim = nullptr;
            // Only a module that nothing holds can go, so one is taken per pass. With a needing b
            // and c, and b needing c, the first pass can take only a; that releases b, and c
            // follows once b is gone.
            for (module_t* m = module_list.tqh_first; m != nullptr; m = m->mod_chain.tqe_next)
                if (m->mod_source != MODULE_SOURCE_KERNEL && m->mod_refcnt == 0) victim = m;
            // The name is copied under the lock because module_unload is called without it; after
            // the unlock the victim pointer is only compared with null.
            std::string name = victim != nullptr ? victim->mod_info->mi_name : "";
            kernconfig_unlock();
            if (victim != nullptr) {
                const int error = module_unload(name.c_str());
                EXPECT_EQ(error, 0) << name;
                // A failed unload ends the loop, as the next pass would pick the same module again
                // without end.
                again = error == 0;
            }
        }
        EXPECT_EQ(module_count, count_);
        EXPECT_EQ(host_kobj_live(), 0) << "an object left loaded";
        // Dropped here so that the destructor's count of leftover property objects does not
        // include it, and cleared so that the next row starts with no properties seen.
        if (init_props != nullptr) prop_object_release(init_props);
        init_props = nullptr;
        host_kobj_reset();
    }

    // A module on the file system at the default path of its load name.
public:
    // The load name gives the path and the other name goes into the module's description, so the
    // two can differ: add_as("b", "bb") puts a module that calls itself bb at b/b.kmod under the
    // base.
    const modinfo_t* add_as(const char* loadname, const char* name, const char* required = nullptr,
                            modclass_t mc = MODULE_CLASS_MISC, int version = MODULE_API_VERSION) {
        // A std::string cannot be built from a null pointer, so a null requirement list is stored
        // as empty text here and passed on as null in mi.
        descs_.push_back(new desc{name, required ? required : "", {}});
        desc* d = descs_.back();
        // The pointers into d stay good while descs_ grows, since the vector moves its pointers
        // and not the heap objects.
        d->mi = {version, mc, test_modcmd, d->name.c_str(), required ? d->required.c_str() : nullptr};
        paths_.push_back(std::string(module_base) + "/" + loadname + "/" + loadname + ".kmod");
        host_kobj_add({strdup_kept(paths_.back()), &d->mi});
        return &d->mi;
    }
    const modinfo_t* add(const char* name, const char* required = nullptr) { return add_as(name, name, required); }
    const char* strdup_kept(const std::string& s) {
        // A list leaves its elements in place as it grows, so each pointer returned holds until
        // the fixture is destroyed. A vector could move a short string together with its
        // characters.
        kept_.push_back(s);
        return kept_.back().c_str();
    }
    // Gives a yes or no rather than the module, because a pointer from module_lookup may not
    // outlast the lock. The caller must not hold that lock.
    bool active(const char* name) {
        kernconfig_lock();
        const bool a = module_lookup(name) != nullptr;
        kernconfig_unlock();
        return a;
    }
    // The settings a test changes, as every other test finds them.
    module_load_path()
        : saved_vec_(module_load_vfs_vec), saved_base_(module_base),
          saved_autoload_(module_autoload_on), saved_autotime_(module_autotime) {}
    // Runs after the last TearDown, when the test's modules are unloaded.
    ~module_load_path() override {
        module_load_vfs_vec = saved_vec_;
        strlcpy(module_base, saved_base_.c_str(), sizeof module_base);
        module_autoload_on = saved_autoload_;
        module_autotime = saved_autotime_;
        // Freed only now: an active module's mod_info points into its desc, and TearDown still
        // reads the names there to unload.
        for (desc* d : descs_) delete d;
        EXPECT_TRUE(fx_.clean()) << "property objects left over";
    }

    std::vector<desc*> descs_;
    std::vector<std::string> paths_;
    std::list<std::string> kept_;

private:
    int (*saved_vec_)(const char*, int, bool, module_t*, prop_dictionary_t*) = nullptr;
    std::string saved_base_;
    bool saved_autoload_ = false;
    int saved_autotime_ = 0;
    // Taken anew by each SetUp, so every row of a table is measured against its own start.
    u_int count_ = 0;
};

// The checks of a load once the linker has the object: each failing case
// leaves no object loaded and nothing new active (TearDown checks both).
TEST_F(module_load_path, checks_after_the_linker) {
    struct load_case {
        const char* what;
        // The lambdas capture nothing, so they fit a plain function pointer in a static table.
        // They reach the fixture through the argument alone, which is why add and add_as are
        // public.
        void (*setup)(module_load_path*);
        const char* load;
        int flags;
        // The class the caller insists on, compared with the module's own; MODULE_CLASS_ANY
        // accepts whatever class the module has.
        modclass_t mc;
        int error;
        const char* message;  // in the log, or null
    };
    // The version rows sit on both sides of the limit. Against the system's 700000100, a module
    // built for 700010100 or 699990100 is 10000 away and refused unless forced, while 700010099 is
    // 9999 away and loads.
    static const load_case cases[] = {
        {"version 10000 away", [](module_load_path* t) { t->add_as("a", "a", nullptr, MODULE_CLASS_MISC, 700010100); },
         "a", 0, MODULE_CLASS_ANY, EPROGMISMATCH, "module `a' built for `700010100', system `700000100'"},
        {"version 10000 below",
         [](module_load_path* t) { t->add_as("a", "a", nullptr, MODULE_CLASS_MISC, 699990100); }, "a", 0,
         MODULE_CLASS_ANY, EPROGMISMATCH, "built for `699990100'"},
        {"version mismatch, forced",
         [](module_load_path* t) { t->add_as("a", "a", nullptr, MODULE_CLASS_MISC, 700010100); }, "a",
         MODCTL_LOAD_FORCE, MODULE_CLASS_ANY, 0, "forced load, system may be unstable"},
        {"version 9999 away", [](module_load_path* t) { t->add_as("a", "a", nullptr, MODULE_CLASS_MISC, 700010099); },
         "a", 0, MODULE_CLASS_ANY, 0, nullptr},
        {"class mismatch", [](module_load_path* t) { t->add("a"); }, "a", 0, MODULE_CLASS_VFS, ENOENT,
         "incompatible module class for `a' (2 != 1)"},
        {"class matches", [](module_load_path* t) { t->add("a"); }, "a", 0, MODULE_CLASS_MISC, 0, nullptr},
        {"dependency name mismatch",
         [](module_load_path* t) {
             // The object is found, because a asks for b and b/b.kmod exists, but the description
             // inside says bb, so the load of a fails on the name and not on the path.
             t->add("a", "b");
             t->add_as("b", "bb");
         },
         "a", 0, MODULE_CLASS_ANY, ENOENT, "dependency name mismatch (`b' != `bb')"},
        {"circular dependency",
         [](module_load_path* t) {
             // Loading a starts b, which asks for a again while a is still being loaded. That must
             // be told apart from a requirement that is already active, which is simply held.
             t->add("a", "b");
             t->add("b", "a");
         },
         "a", 0, MODULE_CLASS_ANY, EDEADLK, "circular dependency detected for `a'"},
        {"self dependency", [](module_load_path* t) { t->add("a", "x,a"); t->add("x"); }, "a", 0,
         MODULE_CLASS_ANY, EDEADLK, "self-dependency detected for `a'"},
        {"ten requirements",
         [](module_load_path* t) {
             // The tenth name, r9, is the one refused: nine modules are held by then, and the
             // check is 9 >= 9.
             t->add("a", "r0,r1,r2,r3,r4,r5,r6,r7,r8,r9");
             for (const char* r : {"r0", "r1", "r2", "r3", "r4", "r5", "r6", "r7", "r8", "r9"}) t->add(r);
         },
         "a", 0, MODULE_CLASS_ANY, EINVAL, "too many required modules 9 >= 9"},
        {"nine requirements",
         [](module_load_path* t) {
             // The leading comma makes an empty first item. The load still succeeds with nine real
             // names, so the empty item uses none of the nine places.
             t->add("a", ",r0,r1,r2,r3,r4,r5,r6,r7,r8");
             for (const char* r : {"r0", "r1", "r2", "r3", "r4", "r5", "r6", "r7", "r8"}) t->add(r);
         },
         "a", 0, MODULE_CLASS_ANY, 0, nullptr},
        {"required name of 32", [](module_load_path* t) { t->add("a", "abcdefghijklmnopqrstuvwxyz012345"); },
         "a", 0, MODULE_CLASS_ANY, EINVAL, "required module name `abcdefghijklmnopqrstuvwxyz012345' longer than 32"},
        {"name of 32", [](module_load_path* t) { t->add_as("a", "abcdefghijklmnopqrstuvwxyz012345"); }, "a", 0,
         MODULE_CLASS_ANY, EINVAL, "module name `abcdefghijklmnopqrstuvwxyz012345' longer than 32"},
        {"missing requirement", [](module_load_path* t) { t->add("a", "nosuch"); }, "a", 0, MODULE_CLASS_ANY,
         ENOENT, "recursive load failed for `a' (`nosuch' required), error 2"},
        {"chain of 7",
         [](module_load_path* t) {
             // The module asked for counts as depth 1, so c7 is reached at depth 7, over the limit
             // of 6. The failure has to undo the six loads waiting above it.
             t->add("c1", "c2");
             t->add("c2", "c3");
             t->add("c3", "c4");
             t->add("c4", "c5");
             t->add("c5", "c6");
             t->add("c6", "c7");
             t->add("c7");
         },
         "c1", 0, MODULE_CLASS_ANY, EMLINK, "recursion too deep for `c7' 7 > 6"},
        {"chain of 6",
         [](module_load_path* t) {
             // The longest chain that fits: c6 is reached at depth 6, and 6 > 6 is false.
             t->add("c1", "c2");
             t->add("c2", "c3");
             t->add("c3", "c4");
             t->add("c4", "c5");
             t->add("c5", "c6");
             t->add("c6");
         },
         "c1", 0, MODULE_CLASS_ANY, 0, nullptr},
        {"no object", [](module_load_path*) {}, "a", 0, MODULE_CLASS_ANY, ENOENT, nullptr},
    };
    for (const load_case& c : cases) {
        SCOPED_TRACE(c.what);
        c.setup(this);
        log_capture log;
        EXPECT_EQ(module_load(c.load, c.flags, nullptr, c.mc), c.error);
        if (c.message != nullptr) { EXPECT_NE(strstr(log.text(), c.message), nullptr) << log.text(); }
        // The lookup goes by the module's own name, which equals the load name in every row that
        // succeeds.
        EXPECT_EQ(active(c.load), c.error == 0);
        // Runs the leftover checks for this row alone and unloads its modules, so the next row can
        // register the same names. SetUp must follow, since the framework calls TearDown once more
        // at the end.
        TearDown();
        SetUp();
    }
}

// A requirement is initialised before the module that needs it, holds
// it, and keeps it from being unloaded.
TEST_F(module_load_path, requirements_come_first_and_are_held) {
    // Following the lists in order, a starts b, b starts c, and c is initialised first. When a
    // reaches its second name c is already active, so it gains a reference and is not initialised
    // again: it ends with 2, from a and b, and b with 1.
    add("a", "b,c");
    add("b", "c");
    add("c");
    ASSERT_EQ(module_load("a", 0, nullptr, MODULE_CLASS_ANY), 0);
    EXPECT_EQ(inits, (std::vector<std::string>{"c", "b", "a"}));
    kernconfig_lock();
    EXPECT_EQ(module_lookup("c")->mod_refcnt, 2u);
    EXPECT_EQ(module_lookup("b")->mod_refcnt, 1u);
    kernconfig_unlock();
    EXPECT_EQ(module_unload("c"), EBUSY);
    // Asking by name for an active module is an error, although the same module met as a
    // requirement is accepted.
    EXPECT_EQ(module_load("b", 0, nullptr, MODULE_CLASS_ANY), EEXIST);
    // The order matters: unloading a drops its holds on b and c, and unloading b drops the last
    // one on c. Until then c answers EBUSY.
    EXPECT_EQ(module_unload("a"), 0);
    EXPECT_EQ(module_unload("b"), 0);
    EXPECT_EQ(module_unload("c"), 0);
}

// The object's own failures: no section, a section of the wrong size,
// an affix that drops the object (not unloaded again: the double fails
// the test on that), a command function that refuses.
TEST_F(module_load_path, object_failures) {
    struct object_case {
        const char* what;
        host_kobj_image image;
        // Copied to the global of the same name before the load; the SetUp after each row sets
        // that back to 0.
        int init_error;
        int error;
        const char* message;
    };
    // Static because the static table below keeps its address in every image.
    static modinfo_t mi = {MODULE_API_VERSION, MODULE_CLASS_MISC, test_modcmd, "a", nullptr};
    // The section must hold exactly one pointer. The sizes in the messages are those of a host
    // with 8-byte pointers, where 4 bytes are too few and two pointers, 16 bytes, too many.
    static const object_case cases[] = {
        {"no link_set_modules", {"/stand/cats/7.0/modules/a/a.kmod", &mi, true}, 0, ENOENT,
         "`link_set_modules' section not present, error 2"},
        {"section of 4 bytes", {"/stand/cats/7.0/modules/a/a.kmod", &mi, false, 4}, 0, ENOEXEC,
         "`link_set_modules' section wrong size 4 != 8"},
        {"section of two pointers", {"/stand/cats/7.0/modules/a/a.kmod", &mi, false, 2 * sizeof(void*)}, 0,
         ENOEXEC, "wrong size 16 != 8"},
        {"affix fails", {"/stand/cats/7.0/modules/a/a.kmod", &mi, false, sizeof(void*), EIO}, 0, EIO,
         "unable to affix module `a', error 5"},
        {"init fails", {"/stand/cats/7.0/modules/a/a.kmod", &mi}, ENXIO, ENXIO,
         "modcmd function failed for `a', error 6"},
    };
    for (const object_case& c : cases) {
        SCOPED_TRACE(c.what);
        host_kobj_add(c.image);
        init_error = c.init_error;
        log_capture log;
        EXPECT_EQ(module_load("a", 0, nullptr, MODULE_CLASS_ANY), c.error);
        EXPECT_NE(strstr(log.text(), c.message), nullptr) << log.text();
        EXPECT_FALSE(active("a"));
        TearDown();
        SetUp();
    }
}

// Where the loader looks: an explicit path first, the default path for a
// bare name (outside any chroot), never the default path for a path.
TEST_F(module_load_path, object_paths) {
    struct path_case {
        const char* load;
        bool autoload;
        // The whole record of tries, so a second attempt at another path would fail the
        // comparison. The star marks a try made outside any chroot.
        const char* tried;
    };
    // Any slash makes the name a path, not just a leading one: tmp/ffs is tried as it stands,
    // while plain ffs goes to the default path.
    static const path_case cases[] = {
        {"ffs", false, "/stand/cats/7.0/modules/ffs/ffs.kmod*"},
        {"ffs", true, "/stand/cats/7.0/modules/ffs/ffs.kmod*"},
        {"/tmp/ffs.kmod", false, "/tmp/ffs.kmod"},
        {"tmp/ffs", false, "tmp/ffs"},
    };
    for (const path_case& c : cases) {
        SCOPED_TRACE(c.load);
        module_t mod = {};
        prop_dictionary_t dict = nullptr;
        // The loader is called directly, without the module code around it. Nothing is registered
        // with the linker, so every row ends in ENOENT and only the path tried differs.
        EXPECT_EQ(module_load_vfs(c.load, 0, c.autoload, &mod, &dict), ENOENT);
        EXPECT_STREQ(host_kobj_tried(), c.tried);
        host_kobj_reset();
    }
}

}  // namespace

// The loader's file reading, from plist_files.
struct vnode {
    // Borrowed from plist_files; closing the vnode frees the vnode and not the file.
    const plist_file* f;
};
extern "C" int module_vfs_open(const char* path, bool nochroot, struct vnode** vpp, int64_t* sizep) {
    if (!plist_opened.empty()) plist_opened += ' ';
    // Recorded before the lookup, so an attempt on a file that does not exist shows up too. The
    // row without a property file relies on this.
    plist_opened += path;
    if (nochroot) plist_opened += '*';
    auto it = plist_files.find(path);
    // Nothing is allocated and vpp is left unset on this path, so there is nothing to close.
    if (it == plist_files.end()) return ENOENT;
    *vpp = new vnode{&it->second};
    *sizep = it->second.size >= 0 ? it->second.size : static_cast<int64_t>(it->second.text.size());
    return 0;
}
// Keeps no position: each call copies from the start of the text, at most len bytes. It returns 0
// even when it falls short, so the caller can learn of that only from resid.
extern "C" int module_vfs_read(struct vnode* vp, void* buf, size_t len, size_t* resid) {
    const std::string& t = vp->f->text;
    size_t n = len < t.size() ? len : t.size();
    if (vp->f->short_read && n > 0) n--;
    memcpy(buf, t.data(), n);
    *resid = len - n;
    return 0;
}
// Every successful open allocates one vnode, so each needs exactly one close, on the loader's
// error paths as well.
extern "C" void module_vfs_close(struct vnode* vp) { delete vp; }

namespace {

using time_test::log_capture;

const char* dict_xml(const char* body) {
    // One buffer for all calls: the next call overwrites the text, so a result must be copied or
    // parsed before then.
    static std::string s;
    s = std::string("<plist version=\"1.0\"><dict>") + body + "</dict></plist>";
    return s.c_str();
}

// Property files: beside the object, read on autoloads and when asked,
// with their limits; the caller's properties merged into them.
TEST_F(module_load_path, property_files) {
    struct plist_case {
        const char* what;
        const char* object;  // registered path
        const char* load;
        int flags;
        bool autoload;
        const char* file;  // property file path, or null
        plist_file contents;
        int error;
        // Compared on failing rows as well; the empty string means that no property file was even
        // looked for.
        const char* opened;     // property files opened
        const char* key;        // a key the command function sees, or null
    };
    const std::string x = dict_xml("<key>k</key><string>v</string>");
    std::string big = dict_xml("<key>k</key><string>v</string>");
    // Pads with spaces just before the closing dict and plist tags, which are 7 + 8 = 15
    // characters, so the total is exactly 8190 and the text still parses. The 8191 row uses the
    // same text and only has the open report one byte more.
    big.insert(big.size() - 15, std::string(8190 - big.size(), ' '));
    const std::string noauto = dict_xml("<key>noautoload</key><true/>");
    const plist_case cases[] = {
        {"kmod becomes plist", "/m/a.kmod", "/m/a.kmod", 0, false, "/m/a.plist", {x}, 0, "/m/a.plist", "k"},
        {"other name gets plist", "/m/a.o", "/m/a.o", 0, false, "/m/a.o.plist", {x}, 0, "/m/a.o.plist", "k"},
        {"default path, outside chroot", "/stand/cats/7.0/modules/a/a.kmod", "a", 0, false,
         "/stand/cats/7.0/modules/a/a.plist", {x}, 0, "/stand/cats/7.0/modules/a/a.plist*", "k"},
        {"no file is no error", "/m/a.kmod", "/m/a.kmod", 0, false, nullptr, {}, 0, "/m/a.plist", nullptr},
        {"not read when told not to", "/m/a.kmod", "/m/a.kmod", MODCTL_NO_PROP, false, "/m/a.plist", {x}, 0, "",
         nullptr},
        {"8190 bytes", "/m/a.kmod", "/m/a.kmod", 0, false, "/m/a.plist", {big}, 0, "/m/a.plist", "k"},
        {"8191 bytes", "/m/a.kmod", "/m/a.kmod", 0, false, "/m/a.plist", {big, 8191}, EFBIG, "/m/a.plist",
         nullptr},
        {"short read", "/m/a.kmod", "/m/a.kmod", 0, false, "/m/a.plist", {x, -1, true}, EFBIG, "/m/a.plist",
         nullptr},
        {"not a dictionary", "/m/a.kmod", "/m/a.kmod", 0, false, "/m/a.plist", {"<plist><dict>"}, EINVAL,
         "/m/a.plist", nullptr},
        {"noautoload refuses an autoload", "/stand/cats/7.0/modules/a/a.kmod", "a", 0, true,
         "/stand/cats/7.0/modules/a/a.plist", {noauto}, EPERM, "/stand/cats/7.0/modules/a/a.plist*", nullptr},
        {"noautoload allows a request", "/stand/cats/7.0/modules/a/a.kmod", "a", 0, false,
         "/stand/cats/7.0/modules/a/a.plist", {noauto}, 0, "/stand/cats/7.0/modules/a/a.plist*", "noautoload"},
    };
    static modinfo_t mi = {MODULE_API_VERSION, MODULE_CLASS_MISC, test_modcmd, "a", nullptr};
    for (const plist_case& c : cases) {
        SCOPED_TRACE(c.what);
        host_kobj_add({c.object, &mi});
        // A row with no file leaves the map empty, so the open answers ENOENT and the load must go
        // on without properties.
        if (c.file != nullptr) plist_files[c.file] = c.contents;
        log_capture log;
        const int error = c.autoload ? module_autoload(c.load, MODULE_CLASS_ANY)
                                     : module_load(c.load, c.flags, nullptr, MODULE_CLASS_ANY);
        EXPECT_EQ(error, c.error) << log.text();
        EXPECT_EQ(plist_opened, c.opened);
        // The only row that expects EPERM is the autoload refused by its property file, so the
        // fixed path in the message fits.
        if (c.error == EPERM) {
            EXPECT_NE(strstr(log.text(), "autoloading is disallowed for /stand/cats/7.0/modules/a/a.kmod"), nullptr)
                << log.text();
        }
        if (c.key != nullptr) {
            ASSERT_NE(init_props, nullptr);
            EXPECT_NE(prop_dictionary_get(init_props, c.key), nullptr);
        } else if (c.error == 0) {
            // With no property file and no properties from the caller, the command function must
            // get null and not an empty dictionary.
            EXPECT_EQ(init_props, nullptr);
        }
        TearDown();
        SetUp();
    }
}

// The caller's properties go into the file's dictionary, which the
// command function gets; without a file it gets the caller's own.
TEST_F(module_load_path, caller_properties_merge_into_the_file) {
    static modinfo_t mi = {MODULE_API_VERSION, MODULE_CLASS_MISC, test_modcmd, "a", nullptr};
    host_kobj_add({"/m/a.kmod", &mi});
    // The text is copied into the entry here, so the next dict_xml call may reuse the buffer.
    plist_files["/m/a.plist"] = {dict_xml("<key>file</key><string>f</string><key>both</key><string>f</string>")};
    prop_dictionary_t props =
        prop_dictionary_internalize(dict_xml("<key>caller</key><string>c</string><key>both</key><string>c</string>"));
    ASSERT_NE(props, nullptr);
    ASSERT_EQ(module_load("/m/a.kmod", 0, props, MODULE_CLASS_ANY), 0);
    ASSERT_NE(init_props, nullptr);
    // The merge goes into the dictionary read from the file, so the caller's own object is not the
    // one handed over.
    EXPECT_NE(init_props, props);
    for (const char* k : {"file", "caller", "both"}) EXPECT_NE(prop_dictionary_get(init_props, k), nullptr) << k;
    const char* both = nullptr;
    // Borrows the characters from the dictionary, so the pointer is good only while init_props
    // holds it.
    EXPECT_TRUE(prop_dictionary_get_cstring_nocopy(init_props, "both", &both));
    // Both sides set this key, f in the file and c from the caller, and the caller's value
    // replaces the file's.
    EXPECT_STREQ(both, "c");
    // Without this the second load would answer EEXIST and never reach the property code.
    ASSERT_EQ(module_unload("a"), 0);

    plist_files.clear();
    ASSERT_EQ(module_load("/m/a.kmod", 0, props, MODULE_CLASS_ANY), 0);
    EXPECT_EQ(init_props, props);
    // Gives up the test's own reference. init_props still holds one until TearDown, which comes
    // before the destructor counts leftovers.
    prop_object_release(props);
}

// Boot-loader modules: registered by module_prime, loaded by their class.
TEST_F(module_load_path, boot_loader_modules) {
    static modinfo_t vfs = {MODULE_API_VERSION, MODULE_CLASS_VFS, test_modcmd, "bootfs", nullptr};
    static modinfo_t misc = {MODULE_API_VERSION, MODULE_CLASS_MISC, test_modcmd, "bootmisc", nullptr};
    // Boot modules are registered under a bare name, as module_prime is given no path.
    host_kobj_add({"bootfs", &vfs});
    host_kobj_add({"bootmisc", &misc});
    host_kobj_add({"nosection", &misc, true});
    {
        log_capture log;
        EXPECT_EQ(module_prime("nosection", nullptr, 0), ENOENT);
        EXPECT_NE(strstr(log.text(), "unable to load `nosection' pushed by boot loader, error 2"), nullptr);
        EXPECT_EQ(module_prime("absent", nullptr, 0), ENOENT);
    }
    ASSERT_EQ(module_prime("bootfs", nullptr, 0), 0);
    ASSERT_EQ(module_prime("bootmisc", nullptr, 0), 0);
    EXPECT_EQ(host_kobj_live(), 2);
    module_init_class(MODULE_CLASS_VFS);
    EXPECT_TRUE(active("bootfs"));
    EXPECT_FALSE(active("bootmisc"));
    kernconfig_lock();
    EXPECT_EQ(module_lookup("bootfs")->mod_source, MODULE_SOURCE_BOOT);
    kernconfig_unlock();
    // A load by name takes the module already pushed at boot; no object of that name exists at the
    // default path.
    EXPECT_EQ(module_load("bootmisc", 0, nullptr, MODULE_CLASS_ANY), 0);
    // Activation takes a module off the boot list, so with both active the list is empty.
    EXPECT_EQ(module_bootlist.tqh_first, nullptr);
}

// Every early way out of a load leaves the recursion depth as it found
// it: seven refused built-in loads, seven of an active module, seven that
// the loader cannot find, and a chain of six still loads after each.
TEST_F(module_load_path, early_returns_keep_the_depth) {
    static modinfo_t builtin = {MODULE_API_VERSION, MODULE_CLASS_MISC, test_modcmd, "hostbuiltin", nullptr};
    const modinfo_t* list[] = {&builtin};
    ASSERT_EQ(module_builtin_add(list, 1, false), 0);
    kernconfig_lock();
    // The flag is set by hand on the entry just added, found by its description. It makes an
    // unforced load of this built-in return EPERM.
    for (module_t* m = module_builtins.tqh_first; m != nullptr; m = m->mod_chain.tqe_next)
        if (m->mod_info == &builtin) m->mod_flags |= MODFLG_MUST_FORCE;
    kernconfig_unlock();
    add("active");
    ASSERT_EQ(module_load("active", 0, nullptr, MODULE_CLASS_ANY), 0);
    add("c1", "c2");
    add("c2", "c3");
    add("c3", "c4");
    add("c4", "c5");
    add("c5", "c6");
    add("c6");
    struct {
        const char* name;
        int error;
    } const cases[] = {{"hostbuiltin", EPERM}, {"active", EEXIST}, {"nosuch", ENOENT}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // If each early return kept one level, the seventh load would stand at depth 7 > 6 and
        // answer EMLINK instead. The chain of six then needs every level, so even a single one
        // left over would stop it at c6.
        for (int i = 0; i < 7; i++) EXPECT_EQ(module_load(c.name, 0, nullptr, MODULE_CLASS_ANY), c.error);
        EXPECT_EQ(module_load("c1", 0, nullptr, MODULE_CLASS_ANY), 0);
        // From the top down, since each module holds the next one in the chain.
        for (const char* n : {"c1", "c2", "c3", "c4", "c5", "c6"}) EXPECT_EQ(module_unload(n), 0);
    }
    // The built-in was refused each time and is still only registered. It is taken out here so
    // that later tests in the same process do not find it.
    EXPECT_EQ(module_builtin_remove(&builtin, false), 0);
}

}  // namespace

namespace {

// The listener allows a module request that is an autoload and defers
// every other request.
TEST(module_listener, allows_autoloads_only) {
    struct {
        int action;
        // The listener receives this flag as a pointer-sized argument, hence the integer type and
        // the cast in the call.
        uintptr_t autoload;
        int result;
    } const cases[] = {
        {KAUTH_SYSTEM_MODULE, 1, KAUTH_RESULT_ALLOW},
        {KAUTH_SYSTEM_MODULE, 0, KAUTH_RESULT_DEFER},
        {KAUTH_SYSTEM_TIME, 1, KAUTH_RESULT_DEFER},
    };
    // The third row carries the same flag with another action, which shows that the flag alone
    // grants nothing.
    for (const auto& c : cases)
        EXPECT_EQ(module_listener_cb(nullptr, c.action, nullptr, nullptr, nullptr,
                                     reinterpret_cast<void*>(c.autoload), nullptr),
                  c.result)
            << c.action << " " << c.autoload;
}

// The debugger listings describe a module by its object.
TEST_F(module_load_path, listings_name_the_object) {
    add("a");
    ASSERT_EQ(module_load("a", 0, nullptr, MODULE_CLASS_ANY), 0);
    host::pr_output.clear();
    module_print_list(host::pr_capture);
    EXPECT_NE(host::pr_output.find("            NAME        TEXT/DATA     SIZE   SOURCE\n"), std::string::npos)
        << host::pr_output;
    EXPECT_NE(host::pr_output.find("               a "), std::string::npos) << host::pr_output;
    EXPECT_NE(host::pr_output.find(" filesys\n"), std::string::npos) << host::pr_output;
    kernconfig_lock();
    // One byte into the object, so the answer must come from a range check and not from a match of
    // the start address; the expected text gives the offset as +1.
    const uintptr_t inside = reinterpret_cast<uintptr_t>(module_lookup("a")->mod_kobj) + 1;
    kernconfig_unlock();
    host::pr_output.clear();
    module_whatis(inside, host::pr_capture);
    EXPECT_NE(host::pr_output.find("+1, in kernel module `a'\n"), std::string::npos) << host::pr_output;
}

}  // namespace

// The auto-unload thread's pass: only modules that came in by autoload go,
// once their idle time is up (at once when memory is short), and only when
// their command function lets them.
TEST_F(module_load_path, auto_unload_sweep) {
    struct sweep_case {
        const char* what;
        bool autoload;
        int answer;        // to the query
        // With an idle time of 10, a sweep at 9 seconds keeps the module and one at exactly 10
        // unloads it.
        time_t advance;    // seconds after the load
        bool short_of_memory;
        bool stays;
        int ticks;         // the thread's next wait
        const char* said;  // verbose output, or NULL
    };
    const int hz_ticks = hz;
    const sweep_case cases[] = {
        {"idle time not up", true, ENOTTY, 9, false, true, hz_ticks, nullptr},
        {"idle time up", true, ENOTTY, 10, false, false, 0, nullptr},
        {"query answers 0", true, 0, 10, false, false, 0, nullptr},
        {"query declines", true, EBUSY, 10, false, true, 0, "module `a' declined to be auto-unloaded error=16"},
        {"requested, not autoloaded", false, ENOTTY, 100, false, true, 0, nullptr},
        {"short of memory: at once", true, ENOTTY, 0, true, false, hz_ticks, nullptr},
    };
    const time_t saved_second = time_second;
    const bool saved_verbose = module_verbose_on;
    const u_int saved_freemin = uvmexp.freemin;
    for (const sweep_case& c : cases) {
        SCOPED_TRACE(c.what);
        add("a");
        // Set again for every row, because the SetUp after the previous one turned it back to 0.
        module_autotime = 10;
        module_verbose_on = true;
        autounload_answer = c.answer;
        // How the module came in is what counts: the requested one stays after 100 seconds, ten
        // times the idle time.
        ASSERT_EQ(c.autoload ? module_autoload("a", MODULE_CLASS_ANY) : module_load("a", 0, nullptr, MODULE_CLASS_ANY),
                  0);
        time_second = saved_second + c.advance;
        // One page more than is free makes memory short whatever the host's count is, and 0 means
        // it cannot be short.
        uvmexp.freemin = c.short_of_memory ? uvmexp.free + 1 : 0;
        // Cleared first, so that a value of hz afterwards can only come from the sweep.
        module_thread_ticks = 0;
        log_capture log;
        // Called directly on the test's thread, so the result does not depend on when the real
        // thread would wake.
        module_thread_sweep();
        // The limit and the clock go back at once, before the checks and before TearDown unloads a
        // module that stayed.
        uvmexp.freemin = saved_freemin;
        time_second = saved_second;
        EXPECT_EQ(active("a"), c.stays);
        EXPECT_EQ(module_thread_ticks, c.ticks);
        if (c.said != nullptr) { EXPECT_NE(strstr(log.text(), c.said), nullptr) << log.text(); }
        // SetUp does not reset the answer, so it is put back here for the tests that follow.
        autounload_answer = ENOTTY;
        module_verbose_on = saved_verbose;
        TearDown();
        SetUp();
    }
}

