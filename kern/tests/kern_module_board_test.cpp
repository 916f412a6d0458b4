// The built-in modules on the board: registration and the security models
// of class 5, reinstating, autoloads, unloads, and the modctl system call
// called in-kernel with its records in memory user mode can reach.  Board
// only.

#include <machine/cpu.h>

#include "arch/arm/tests/user_window.h"
#include "kern/tests/sysctl_test_support.h"
#include "kern/tests/kauth_test_support.h"
#include "sys/kauth.h"
#include "kern/kern_module_standin.h"
#include "lib/libkern/libkern.h"
#include "lib/libprop/tests/prop_test_support.h"
#include "sys/errno.h"
#include "sys/hook.h"
#include "sys/ktest.h"
#include "sys/lwp.h"
#include "sys/module.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

namespace {

bool active(const char* name) {
    kernconfig_lock();
    const bool a = module_lookup(name) != nullptr;
    kernconfig_unlock();
    return a;
}

// The test image's early set-up has registered the built-in modules and
// started class 5 as steps 6, 13, 22 and 27 do; these tests look at what
// it left.
void modules_up() { kauth_test::models_up(); }

// The test thread acts as root for the length of a test.
struct allow_all {
    kauth_test::actor who;
    allow_all() { who.set(kauth_test::kRoot); }
};

struct alignas(4096) modctl_user_page {
    struct modctl_load load;
    struct modctl_iovec iov;
    char name[32];
    char props[4100];
    struct modstat stat[64];
};
modctl_user_page upage;
static_assert(sizeof upage <= 8 * 4096);

// Every page of upage reachable from user mode while it lives.
struct user_upage {
    static const char* at(int i) { return reinterpret_cast<const char*>(&upage) + i * 4096; }
    ktest_user::user_window w[8] = {ktest_user::user_window(at(0)), ktest_user::user_window(at(1)),
                                    ktest_user::user_window(at(2)), ktest_user::user_window(at(3)),
                                    ktest_user::user_window(at(4)), ktest_user::user_window(at(5)),
                                    ktest_user::user_window(at(6)), ktest_user::user_window(at(7))};
    bool ok() const { return w[0].ok() && w[7].ok(); }
};

uint32_t uaddr(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

int modctl(int cmd, void* arg) {
    struct sys_modctl_args a = {};
    a.cmd.datum = cmd;
    a.arg.datum = arg;
    register_t rv = 0;
    return sys_modctl(curlwp, &a, &rv);
}

int load_request(const char* name, int flags, const char* props, uint32_t propslen) {
    strlcpy(upage.name, name, sizeof upage.name);
    upage.load = {uaddr(upage.name), static_cast<uint32_t>(flags), props != nullptr ? uaddr(props) : 0, propslen};
    return modctl(MODCTL_LOAD, &upage.load);
}

}  // namespace

// Class 5 makes the four security models active, the three that
// secmodel_qel44 requires before it (each held once), all built in.
KTEST(module, class_5_activates_the_security_models) {
    modules_up();
    kernconfig_lock();
    module_t* qel44 = module_lookup("secmodel_qel44");
    KT_ASSERT_TRUE(qel44 != nullptr);
    KT_EXPECT_EQ(qel44->mod_nrequired, 3u);
    KT_EXPECT_EQ(qel44->mod_refcnt, 0u);
    int secmodels = 0;
    for (module_t* m = module_list.tqh_first; m != nullptr; m = m->mod_chain.tqe_next) {
        KT_EXPECT_EQ(m->mod_source, MODULE_SOURCE_KERNEL);
        if (m->mod_info->mi_class == MODULE_CLASS_SECMODEL) secmodels++;
    }
    KT_EXPECT_EQ(secmodels, 4);
    static const char* const required[] = {"suser", "securelevel", "extensions"};
    for (const char* r : required) {
        module_t* m = module_lookup(r);
        KT_ASSERT_TRUE(m != nullptr);
        KT_EXPECT_EQ(m->mod_refcnt, 1u);
        bool required = false;
        for (u_int i = 0; i < qel44->mod_nrequired; i++) required |= qel44->mod_required[i] == m;
        KT_EXPECT_TRUE(required);
    }
    // One record per entry of the link set but the placeholder.
    KT_EXPECT_EQ(module_count + module_builtinlist, 61u);
    kernconfig_unlock();
    KT_EXPECT_FALSE(active("ffs"));
}

// The status command: with no room it copies nothing and reports the
// whole size; with room, the active modules in list order, then every
// registered built-in with the reference count 0xffffffff.
KTEST(module, status_lists_active_then_registered) {
    modules_up();
    user_upage u;
    KT_ASSERT_TRUE(u.ok());
    memset(upage.stat, 0xa5, sizeof upage.stat);
    upage.iov = {uaddr(upage.stat), 0};
    KT_ASSERT_EQ(modctl(MODCTL_STAT, &upage.iov), 0);
    const uint32_t n = module_count + module_builtinlist;
    KT_EXPECT_EQ(upage.iov.iov_len, n * 392u);
    const uint8_t* raw = reinterpret_cast<const uint8_t*>(upage.stat);
    bool untouched = true;
    for (size_t i = 0; i < sizeof upage.stat; i++) untouched &= raw[i] == 0xa5;
    KT_EXPECT_TRUE(untouched);

    upage.iov = {uaddr(upage.stat), static_cast<uint32_t>(sizeof upage.stat)};
    KT_ASSERT_EQ(modctl(MODCTL_STAT, &upage.iov), 0);
    KT_ASSERT_EQ(upage.iov.iov_len, n * 392u);
    kernconfig_lock();
    const u_int nactive = module_count;
    module_t* lastb = nullptr;
    for (module_t* m = module_builtins.tqh_first; m != nullptr; m = m->mod_chain.tqe_next) lastb = m;
    module_t* m = module_list.tqh_first;
    for (u_int i = 0; i < n; i++) {
        const struct modstat& s = upage.stat[i];
        KT_EXPECT_EQ(s.ms_source, 0u);
        KT_EXPECT_EQ(s.ms_addr, 0u);
        KT_EXPECT_EQ(s.ms_size, 0u);
        for (uint32_t r : s.ms_reserved) KT_EXPECT_EQ(r, 0u);
        if (i < nactive) {
            KT_ASSERT_TRUE(m != nullptr);
            KT_EXPECT_EQ(strcmp(s.ms_name, m->mod_info->mi_name), 0);
            KT_EXPECT_EQ(s.ms_refcnt, m->mod_refcnt);
            m = m->mod_chain.tqe_next;
        } else {
            KT_EXPECT_EQ(s.ms_refcnt, 0xffffffffu);
        }
    }
    KT_ASSERT_TRUE(lastb != nullptr);
    KT_EXPECT_EQ(strcmp(upage.stat[n - 1].ms_name, lastb->mod_info->mi_name), 0);
    kernconfig_unlock();
    // A requirement text comes through whole.
    bool found = false;
    for (u_int i = 0; i < n; i++)
        if (strcmp(upage.stat[i].ms_name, "swcrypto") == 0) {
            found = true;
            KT_EXPECT_EQ(strcmp(upage.stat[i].ms_required, "opencrypto,zlib,blowfish,des,cast128,camellia,skipjack"), 0);
            KT_EXPECT_EQ(upage.stat[i].ms_class, static_cast<uint32_t>(MODULE_CLASS_DRIVER));
        }
    KT_EXPECT_TRUE(found);
}

// An explicitly unloaded built-in comes back only by a forced load.
KTEST(module, reinstating_needs_force) {
    modules_up();
    allow_all allow;
    user_upage u;
    KT_ASSERT_TRUE(u.ok());
    KT_ASSERT_EQ(module_load("ffs", 0, nullptr, MODULE_CLASS_ANY), 0);
    KT_EXPECT_TRUE(active("ffs"));
    KT_ASSERT_EQ(module_unload("ffs"), 0);
    KT_EXPECT_FALSE(active("ffs"));
    KT_EXPECT_EQ(module_load("ffs", 0, nullptr, MODULE_CLASS_ANY), EPERM);
    KT_EXPECT_FALSE(active("ffs"));
    KT_EXPECT_EQ(load_request("ffs", 0, nullptr, 0), EPERM);
    KT_EXPECT_EQ(load_request("ffs", MODCTL_LOAD_FORCE, nullptr, 0), 0);
    KT_EXPECT_TRUE(active("ffs"));
}

// Autoloads: off refuses, a name with "/", "@" or "." is refused before
// authorisation (which is granted here, so only the name check can
// refuse), and an active module answers EEXIST.
KTEST(module, autoload_rules) {
    modules_up();
    allow_all allow;
    const bool saved = module_autoload_on;
    module_autoload_on = false;
    KT_EXPECT_EQ(module_autoload("ffs", MODULE_CLASS_VFS), EPERM);
    module_autoload_on = true;
    if (!active("ffs")) KT_ASSERT_EQ(module_load("ffs", MODCTL_LOAD_FORCE, nullptr, MODULE_CLASS_ANY), 0);
    struct {
        const char* name;
        int error;
    } const cases[] = {
        {"ffs", EEXIST}, {"../x", EPERM}, {"a.b", EPERM}, {"a@b", EPERM}, {"x/y", EPERM}, {"nosuch", EOPNOTSUPP},
    };
    for (const auto& c : cases) KT_EXPECT_EQ(module_autoload(c.name, MODULE_CLASS_ANY), c.error);
    // Refused, a clean name stops at authorisation.
    kauth_test::refusing no(KAUTH_SYSTEM_MODULE);
    KT_EXPECT_EQ(module_autoload("nosuch", MODULE_CLASS_ANY), EPERM);
    module_autoload_on = saved;
}

// The models class 5 started decide a privileged sysctl write on their
// own: root may raise kern.securelevel, an ordinary user may not, nobody
// but init may lower it, and at level 1 root may no longer load a module.
KTEST(module, security_models_decide_a_privileged_write) {
    modules_up();
    user_upage u;
    KT_ASSERT_TRUE(u.ok());
    bool b = false;
    KT_EXPECT_EQ(secmodel_eval(SECMODEL_SUSER_ID, "nosuch", nullptr, &b), -ENOENT);
    KT_EXPECT_EQ(secmodel_eval(SECMODEL_SECURELEVEL_ID, "nosuch", nullptr, &b), -ENOENT);
    KT_EXPECT_EQ(secmodel_eval(SECMODEL_EXTENSIONS_ID, "nosuch", nullptr, &b), ENOENT);
    KT_EXPECT_EQ(secmodel_eval(SECMODEL_QEL44_ID, "nosuch", nullptr, &b), ENOENT);
    kauth_test::models_down();
    KT_EXPECT_EQ(secmodel_nsecmodels(), 4);
    struct lwp* l = curlwp;
    kauth_cred_t const saved = l->l_cred;
    kauth_cred_t const user = kauth_test::cred_of(kauth_test::kUser);
    kauth_cred_t const root = kauth_test::cred_of(kauth_test::kRoot);
    int* const name = reinterpret_cast<int*>(upage.props);
    int* const nv = name + 2;
    auto write_level = [&](kauth_cred_t c, int v) {
        l->l_cred = c;
        name[0] = 1;
        name[1] = 9;
        *nv = v;
        const struct sys___sysctl_args a = {name, 2, nullptr, nullptr, nv, sizeof *nv};
        register_t rv = 0;
        return sys___sysctl(l, &a, &rv);
    };
    KT_EXPECT_EQ(securelevel, -1);
    KT_EXPECT_EQ(write_level(user, 0), EPERM);
    KT_EXPECT_EQ(securelevel, -1);
    KT_EXPECT_EQ(write_level(root, 1), 0);
    KT_EXPECT_EQ(securelevel, 1);
    KT_EXPECT_EQ(write_level(root, 0), EPERM);
    KT_EXPECT_EQ(securelevel, 1);
    l->l_cred = root;
    KT_EXPECT_EQ(module_load("ext2fs", 0, nullptr, MODULE_CLASS_ANY), EPERM);
    securelevel = -1;  // as init would
    l->l_cred = saved;
    kauth_cred_free(user);
    kauth_cred_free(root);
    kauth_test::models_up();
}

// A held module stays; a built-in security model never goes.
KTEST(module, unload_refusals) {
    modules_up();
    allow_all allow;
    user_upage u;
    KT_ASSERT_TRUE(u.ok());
    if (!active("ffs")) KT_ASSERT_EQ(module_load("ffs", MODCTL_LOAD_FORCE, nullptr, MODULE_CLASS_ANY), 0);
    KT_ASSERT_EQ(module_load("ext2fs", 0, nullptr, MODULE_CLASS_ANY), 0);
    KT_EXPECT_EQ(module_unload("ffs"), EBUSY);
    KT_EXPECT_EQ(module_unload("secmodel_qel44"), EPERM);
    KT_EXPECT_EQ(module_unload("suser"), EBUSY);  // held by secmodel_qel44
    KT_EXPECT_EQ(module_unload("nosuch"), ENOENT);
    KT_EXPECT_EQ(module_unload("ext2fs"), 0);
    KT_EXPECT_EQ(module_unload("ffs"), 0);
    KT_EXPECT_TRUE(active("suser"));
    KT_EXPECT_EQ(load_request("ffs", MODCTL_LOAD_FORCE, nullptr, 0), 0);
}

// The load request's checks, in the order the user's record meets them.
KTEST(module, modctl_load_request) {
    modules_up();
    allow_all allow;
    user_upage u;
    KT_ASSERT_TRUE(u.ok());
    // A properties address with length 0 (and the reverse) is refused
    // before the name is read: the name's address is mapped by nothing.
    const uint32_t unmapped = KERNEL_BASE + 200u * 1024 * 1024;
    upage.load = {unmapped, 0, uaddr(upage.props), 0};
    KT_EXPECT_EQ(modctl(MODCTL_LOAD, &upage.load), EINVAL);
    upage.load = {unmapped, 0, 0, 5};
    KT_EXPECT_EQ(modctl(MODCTL_LOAD, &upage.load), EINVAL);
    upage.load = {unmapped, 0, 0, 0};
    KT_EXPECT_EQ(modctl(MODCTL_LOAD, &upage.load), EFAULT);

    // A dictionary text of exactly len bytes.
    auto text = [](size_t len, bool valid) {
        const char* head = "<plist version=\"1.0\"><dict><key>k</key><string>";
        const char* tail = valid ? "</string></dict></plist>" : "</string></dict></plis>";
        const size_t h = strlen(head), t = strlen(tail);
        memcpy(upage.props, head, h);
        memset(upage.props + h, 'v', len - h - t);
        memcpy(upage.props + len - t, tail, t);
        upage.props[len] = '\0';
    };
    struct {
        uint32_t len;
        bool valid;
        int error;
    } const cases[] = {
        {100, true, EEXIST},
        {4097, true, ENOMEM},
        {4096, true, EEXIST},  // read, then suser is already active
        {4096, false, EINVAL},
    };
    for (const auto& c : cases) {
        text(c.len, c.valid);
        KT_EXPECT_EQ(load_request("suser", 0, upage.props, c.len), c.error);
    }
}

// Without a linker nothing but a built-in loads: EOPNOTSUPP before the
// root is mounted, ENOSYS after.  Commands 3 and above.
KTEST(module, modctl_other_loads_and_commands) {
    modules_up();
    allow_all allow;
    user_upage u;
    KT_ASSERT_TRUE(u.ok());
    auto* saved = module_load_vfs_vec;
    KT_EXPECT_EQ(load_request("nosuch", 0, nullptr, 0), EOPNOTSUPP);
    module_load_vfs_init();
    KT_EXPECT_EQ(load_request("nosuch", 0, nullptr, 0), ENOSYS);
    KT_EXPECT_EQ(load_request("/stand/cats/7.0/modules/x/x.kmod", 0, nullptr, 0), ENOSYS);
    module_load_vfs_vec = saved;
    KT_EXPECT_FALSE(active("nosuch"));
    KT_EXPECT_EQ(modctl(MODCTL_EXISTS, nullptr), ENOSYS);
    KT_EXPECT_EQ(modctl(4, nullptr), EINVAL);
    KT_EXPECT_EQ(modctl(-1, nullptr), EINVAL);
    strlcpy(upage.name, "nosuch", sizeof upage.name);
    KT_EXPECT_EQ(modctl(MODCTL_UNLOAD, upage.name), ENOENT);
}

namespace {

using sysctl_test::child_number;

}  // namespace

// kern.module: the path as made, the switches, and an auto-unload delay
// that refuses a negative value.
KTEST(module, sysctl_nodes) {
    modules_up();
    static const int kern[] = {1};
    int node[3] = {1, child_number(kern, 1, "module"), 0};
    KT_ASSERT_GE(node[1], 0);
    char path[64] = {};
    size_t len = sizeof path;
    node[2] = child_number(node, 2, "path");
    KT_ASSERT_GE(node[2], 0);
    KT_ASSERT_EQ(old_sysctl(node, 3, path, &len, nullptr, 0, nullptr), 0);
    KT_EXPECT_EQ(strcmp(path, "/stand/cats/7.0/modules"), 0);
    static const char* const switches[] = {"autoload", "verbose"};
    for (const char* b : switches) {
        node[2] = child_number(node, 2, b);
        KT_ASSERT_GE(node[2], 0);
        bool v = true;
        len = sizeof v;
        KT_EXPECT_EQ(old_sysctl(node, 3, &v, &len, nullptr, 0, nullptr), 0);
        KT_EXPECT_FALSE(v);
    }
    node[2] = child_number(node, 2, "autotime");
    KT_ASSERT_GE(node[2], 0);
    int t = 0;
    len = sizeof t;
    KT_EXPECT_EQ(old_sysctl(node, 3, &t, &len, nullptr, 0, nullptr), 0);
    KT_EXPECT_EQ(t, 10);
    int negative = -1, five = 5;
    KT_EXPECT_EQ(old_sysctl(node, 3, nullptr, nullptr, &negative, sizeof negative, nullptr), EINVAL);
    KT_EXPECT_EQ(module_autotime, 10);
    KT_EXPECT_EQ(old_sysctl(node, 3, nullptr, nullptr, &five, sizeof five, nullptr), 0);
    KT_EXPECT_EQ(module_autotime, 5);
    module_autotime = 10;
}
