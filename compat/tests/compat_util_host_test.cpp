// The shared helpers over a lookup of the test's own: a set of files, each
// under the real root or under an emulation root, found as namei would
// find them (under the emulation root first, then the real one), and the
// log and terminal lines captured.

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "compat/common/compat_util.h"
#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/exec.h"
#include "sys/lwp.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/systm.h"
#include "sys/vnode.h"

namespace {

struct file {
    struct vnode* root;  // null: the real root
    std::string path;
    struct vnode* vp;
};

struct lookup_seen {
    std::string path;
    uint32_t flags;
    struct vnode* emul_root;
};

std::vector<file> files;
std::vector<lookup_seen> lookups;
std::vector<std::string> log_lines, tty_lines;
int releases;
struct vnode root_vnode, interp_vnode, suffixed_vnode, emul_interp_vnode, old_interp_vnode;

struct vnode* find(struct vnode* root, const std::string& path) {
    for (const file& f : files)
        if (f.root == root && f.path == path) return f.vp;
    return nullptr;
}

}  // namespace

struct cpu_info cpu_info_store;

extern "C" {

// The host's C library has none.
size_t strlcpy(char* dst, const char* src, size_t size) noexcept { return libkern::strlcpy(dst, src, size); }

int namei(struct namei_request* req) {
    const std::string path = req->pathbuf->buffer;
    lookups.push_back({path, req->comp.flags, req->emul_root});
    struct vnode* vp = nullptr;
    if ((req->comp.flags & NL_TRY_EMULROOT) && req->emul_root != nullptr) vp = find(req->emul_root, path);
    if (vp == nullptr) vp = find(nullptr, path);
    // The walk rewrites its buffer as it goes.
    memset(req->pathbuf->buffer, 'x', path.size());
    req->result_vp = vp;
    return vp != nullptr ? 0 : ENOENT;
}

struct pathbuf* pathbuf_create(const char* path) {
    auto* pb = new pathbuf{};
    pb->buffer = new char[PNBUF_SIZE];
    snprintf(pb->buffer, PNBUF_SIZE, "%s", path);
    return pb;
}

void pathbuf_destroy(struct pathbuf* pb) {
    delete[] pb->buffer;
    delete pb;
}

void vrele(struct vnode*) { ++releases; }

}  // extern "C"

void log(int level, const char* fmt, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    log_lines.push_back(std::to_string(level) + " " + buf);
}

void uprintf(const char* fmt, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    tty_lines.push_back(buf);
}

namespace {

class util : public ::testing::Test {
protected:
    void SetUp() override {
        files.clear();
        lookups.clear();
        log_lines.clear();
        tty_lines.clear();
        releases = 0;
        em_.e_name = "test";
        sw_.emul = &em_;
        pack_.execsw = &sw_;
        curcpu()->ci_curlwp = &lwp_;
    }
    void TearDown() override { curcpu()->ci_curlwp = nullptr; }

    struct lwp lwp_{};
    struct emul em_{};
    struct execsw sw_{};
    struct exec_package pack_{};
};

TEST_F(util, flags_translate) {
    const struct emul_flags_entry one[] = {{0x3, 0x1, 0x10}, {0, 0, 0}};
    uint32_t left = 0;
    EXPECT_EQ(emul_flags_translate(one, 0x5, &left), 0x10u);
    EXPECT_EQ(left, 0x4u);

    // Rows in order: a row sees only the bits earlier rows left.
    const struct emul_flags_entry two[] = {{0x3, 0x3, 0x100}, {0x1, 0x1, 0x200}, {0xc, 0x0, 0x400}, {0, 0, 0}};
    struct {
        const struct emul_flags_entry* table;
        uint32_t flags, want, left;
    } const cases[] = {
        {one, 0x0, 0x0, 0x0},     // value 1 under mask 3 not met
        {one, 0x3, 0x0, 0x3},     // 3 & 3 is not 1: nothing consumed
        {one, 0x80000001, 0x10, 0x80000000},
        {two, 0x3, 0x500, 0x0},   // the first row takes bit 0 from the second
        {two, 0x1, 0x600, 0x0},
        {two, 0x4, 0x0, 0x4},     // mask 0xc wants both clear
        {two, 0x0, 0x400, 0x0},   // a zero value matches an absent field
    };
    for (const auto& c : cases) {
        left = 0xdead;
        EXPECT_EQ(emul_flags_translate(c.table, c.flags, &left), c.want) << std::hex << c.flags;
        EXPECT_EQ(left, c.left) << std::hex << c.flags;
    }
    EXPECT_EQ(emul_flags_translate(two, 0x3, nullptr), 0x500u);
}

TEST_F(util, offseterr_lines) {
    struct mount mp{};
    strcpy(mp.mnt_stat.f_mntonname, "/home");
    strcpy(mp.mnt_stat.f_mntfromname, "/dev/wd0e");
    struct vnode dvp{};
    dvp.v_mount = &mp;
    compat_offseterr(&dvp, "sorvik30_getdents");
    ASSERT_EQ(log_lines.size(), 1u);
    EXPECT_EQ(log_lines[0], std::to_string(LOG_ERR) +
                                " sorvik30_getdents: dir offset too large on fs /home (mounted from /dev/wd0e)\n");
    ASSERT_EQ(tty_lines.size(), 1u);
    EXPECT_EQ(tty_lines[0], "sorvik30_getdents: dir offset too large for emulated program\n");
}

TEST_F(util, check_interp_forms_the_suffixed_name) {
    files.push_back({nullptr, "/libexec/ld.elf_so-oabi", &suffixed_vnode});
    char itp[MAXPATHLEN] = "/libexec/ld.elf_so";
    EXPECT_EQ(compat_elf_check_interp(&pack_, itp, "oabi"), 0);
    ASSERT_EQ(lookups.size(), 1u);
    EXPECT_EQ(lookups[0].path, "/libexec/ld.elf_so-oabi");
    EXPECT_TRUE(lookups[0].flags & NL_FOLLOW);
    EXPECT_EQ(pack_.interp, &suffixed_vnode);
    EXPECT_STREQ(itp, "/libexec/ld.elf_so-oabi");
}

TEST_F(util, check_interp_absent_variant_changes_nothing) {
    char itp[MAXPATHLEN] = "/usr/libexec/ld.elf_so";
    EXPECT_EQ(compat_elf_check_interp(&pack_, itp, "eabi"), ENOENT);
    ASSERT_EQ(lookups.size(), 1u);
    EXPECT_EQ(lookups[0].path, "/usr/libexec/ld.elf_so-eabi");
    EXPECT_EQ(pack_.interp, nullptr);
    EXPECT_STREQ(itp, "/usr/libexec/ld.elf_so");
}

TEST_F(util, check_interp_under_the_emulation_root) {
    em_.e_path = "/emul/test";
    pack_.emul_root = &root_vnode;
    files.push_back({&root_vnode, "/libexec/ld.elf_so-oabi", &emul_interp_vnode});
    files.push_back({nullptr, "/libexec/ld.elf_so-oabi", &suffixed_vnode});
    char itp[MAXPATHLEN] = "/libexec/ld.elf_so";
    EXPECT_EQ(compat_elf_check_interp(&pack_, itp, "oabi"), 0);
    ASSERT_EQ(lookups.size(), 1u);
    EXPECT_EQ(lookups[0].emul_root, &root_vnode);
    EXPECT_EQ(lookups[0].flags & (NL_TRY_EMULROOT | NL_EMULROOT_SET), (uint32_t)(NL_TRY_EMULROOT | NL_EMULROOT_SET));
    EXPECT_EQ(pack_.interp, &emul_interp_vnode);
}

TEST_F(util, check_interp_only_the_standard_paths) {
    files.push_back({nullptr, "/lib/ld.so-oabi", &suffixed_vnode});
    files.push_back({nullptr, "/libexec/ld.elf_so-oabi", &suffixed_vnode});
    const char* const others[] = {"/lib/ld.so", "/libexec/ld.elf_so-oabi", "libexec/ld.elf_so", "/libexec/ld.elf_s",
                                  "/usr/libexec/ld.elf_so/", ""};
    for (const char* other : others) {
        char itp[MAXPATHLEN];
        strcpy(itp, other);
        EXPECT_EQ(compat_elf_check_interp(&pack_, itp, "oabi"), 0) << other;
        EXPECT_STREQ(itp, other);
    }
    EXPECT_EQ(compat_elf_check_interp(&pack_, nullptr, "oabi"), 0);
    // An interpreter found already stays.
    pack_.interp = &old_interp_vnode;
    char itp[MAXPATHLEN] = "/libexec/ld.elf_so";
    EXPECT_EQ(compat_elf_check_interp(&pack_, itp, "oabi"), 0);
    EXPECT_EQ(pack_.interp, &old_interp_vnode);
    EXPECT_TRUE(lookups.empty());
    EXPECT_EQ(pack_.interp, &old_interp_vnode);
}

TEST_F(util, check_interp_name_past_the_buffer) {
    // "/libexec/ld.elf_so-" is 19 bytes: a suffix of 1004 fills 1023 and
    // the NUL, one more would be cut.
    files.push_back({nullptr, "/libexec/ld.elf_so-" + std::string(1004, 'a'), &suffixed_vnode});
    const std::string fits(1004, 'a'), past(1005, 'a');
    char itp[MAXPATHLEN] = "/libexec/ld.elf_so";
    EXPECT_EQ(compat_elf_check_interp(&pack_, itp, past.c_str()), ENAMETOOLONG);
    EXPECT_TRUE(lookups.empty());
    EXPECT_STREQ(itp, "/libexec/ld.elf_so");
    EXPECT_EQ(compat_elf_check_interp(&pack_, itp, fits.c_str()), 0);
    EXPECT_EQ(strlen(itp), 1023u);
    EXPECT_EQ(pack_.interp, &suffixed_vnode);
}

TEST_F(util, find_interp_native_is_a_plain_lookup) {
    files.push_back({nullptr, "/libexec/ld.elf_so", &interp_vnode});
    pack_.interp = &old_interp_vnode;
    EXPECT_EQ(emul_find_interp(&lwp_, &pack_, "/libexec/ld.elf_so"), 0);
    EXPECT_EQ(releases, 1);  // the earlier one
    EXPECT_EQ(pack_.interp, &interp_vnode);
    ASSERT_EQ(lookups.size(), 1u);
    EXPECT_EQ(lookups[0].flags & (NL_TRY_EMULROOT | NL_EMULROOT_SET), 0u);
    EXPECT_EQ(emul_find_interp(&lwp_, &pack_, "/nowhere"), ENOENT);
    EXPECT_EQ(pack_.interp, nullptr);
}

TEST_F(util, find_interp_finds_the_root_first) {
    em_.e_path = "/emul/test";
    files.push_back({nullptr, "/emul/test", &root_vnode});
    files.push_back({&root_vnode, "/libexec/ld.elf_so", &emul_interp_vnode});
    files.push_back({nullptr, "/libexec/ld.elf_so", &interp_vnode});
    files.push_back({nullptr, "/libexec/only-real", &old_interp_vnode});
    EXPECT_EQ(emul_find_interp(&lwp_, &pack_, "/libexec/ld.elf_so"), 0);
    EXPECT_EQ(pack_.emul_root, &root_vnode);
    EXPECT_EQ(pack_.interp, &emul_interp_vnode);
    ASSERT_EQ(lookups.size(), 2u);
    EXPECT_EQ(lookups[0].path, "/emul/test");
    EXPECT_EQ(lookups[0].flags & NL_TRY_EMULROOT, 0u);  // the root itself from the real root
    // Found once: a second interpreter reuses it, and falls back to the
    // real root.
    EXPECT_EQ(emul_find_interp(&lwp_, &pack_, "/libexec/only-real"), 0);
    EXPECT_EQ(pack_.interp, &old_interp_vnode);
    EXPECT_EQ(lookups.size(), 3u);
}

TEST_F(util, find_root_absent_prefix_is_no_error) {
    em_.e_path = "/emul/none";
    files.push_back({nullptr, "/libexec/ld.elf_so", &interp_vnode});
    EXPECT_EQ(emul_find_root(&lwp_, &pack_), 0);
    EXPECT_EQ(pack_.emul_root, nullptr);
    EXPECT_EQ(emul_find_interp(&lwp_, &pack_, "/libexec/ld.elf_so"), 0);
    EXPECT_EQ(pack_.interp, &interp_vnode);
    // No prefix: nothing looked up.
    lookups.clear();
    em_.e_path = nullptr;
    EXPECT_EQ(emul_find_root(&lwp_, &pack_), 0);
    EXPECT_TRUE(lookups.empty());
}

}  // namespace
