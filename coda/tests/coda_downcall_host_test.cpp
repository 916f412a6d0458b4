// Downcalls written by venus to the device, on the host: what each one
// invalidates in the cnode table and the name cache, its counting, and
// the opcode without a handler.

#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#include "coda/cnode.h"
#include "coda/coda.h"
#include "coda/coda_namecache.h"
#include "coda/coda_psdev.h"
#include "coda/tests/coda_host_env.h"
#include "kern/tests/kauth_test_support.h"
#include "sys/errno.h"
#include "sys/kauth.h"
#include "sys/vnode.h"

namespace {

using coda_test::node;

constexpr struct CodaFid kDir = {{10, 20, 31, 1}};  // odd third word: a directory
constexpr struct CodaFid kSub = {{10, 21, 33, 1}};
constexpr struct CodaFid kFile = {{10, 22, 30, 1}};
constexpr struct CodaFid kNobody = {{99, 99, 99, 99}};

struct CodaDowncall : ::testing::Test {
    coda_test::Mounted fs;
    coda_test::Venus& venus = fs.venus;
    kauth_cred_t cred = nullptr;
    struct cnode* dir = nullptr;
    struct cnode* sub = nullptr;
    struct cnode* file = nullptr;

    void SetUp() override {
        ASSERT_EQ(fs.m.error, 0);
        cred = kauth_test::cred_of(kauth_test::kUser);
        dir = node(kDir, VDIR);
        sub = node(kSub, VDIR);
        file = node(kFile);
    }
    void TearDown() override {
        coda_nc_flush(NOT_DOWNCALL);
        for (struct cnode* cp : {dir, sub, file})
            if (cp != nullptr) vrele(CTOV(cp));
        kauth_cred_free(cred);
    }
    void enter(struct cnode* d, const char* name, struct cnode* cp, kauth_cred_t cr = nullptr) {
        coda_nc_enter(d, name, static_cast<int>(strlen(name)), cr != nullptr ? cr : cred, cp);
    }
    bool cached(struct cnode* d, const char* name, kauth_cred_t cr = nullptr) {
        struct cnode* cp = coda_nc_lookup(d, name, static_cast<int>(strlen(name)), cr != nullptr ? cr : cred);
        if (cp == nullptr) return false;
        vrele(CTOV(cp));
        return true;
    }
    static int counted(int op) {
        mutex_guard g(&coda_lock);
        return coda_clstat.reqs[op];
    }
    int fid_downcall(uint32_t op, const struct CodaFid& fid) { return venus.downcall(op, fid); }
};

// 29 passes the device's range test but has no handler; an unknown fid is
// no error and changes nothing but the counters.
TEST_F(CodaDowncall, UnknownFidsAndTheMissingOpcode) {
    enter(dir, "f", file);
    coda_setflags(file, C_VATTR, 0);
    EXPECT_EQ(fid_downcall(29, kFile), EINVAL);
    EXPECT_EQ(counted(29), 0);
    for (uint32_t op : {CODA_ZAPFILE, CODA_ZAPDIR, CODA_PURGEFID}) {
        SCOPED_TRACE(op);
        EXPECT_EQ(fid_downcall(op, kNobody), 0);
        EXPECT_EQ(counted(static_cast<int>(op)), 1);
    }
    struct {
        struct CodaFid newfid, oldfid;
    } const rep = {kSub, kNobody};
    EXPECT_EQ(venus.downcall(CODA_REPLACE, rep), 0);
    EXPECT_EQ(venus.downcall(CODA_PURGEUSER, static_cast<uint32_t>(kauth_test::kUser + 7)), 0);
    EXPECT_EQ(counted(CODA_REPLACE), 1);
    EXPECT_EQ(counted(CODA_PURGEUSER), 1);
    EXPECT_TRUE(cached(dir, "f"));
    EXPECT_EQ(file->c_flags & C_VATTR, C_VATTR);
    EXPECT_EQ(coda_find(&kSub), sub);
    EXPECT_EQ(coda_test::console().find("handleDownCall: unknown opcode 29") != std::string::npos, true);
}

TEST_F(CodaDowncall, ReplaceRefilesTheCnodeOnly) {
    const struct CodaFid fresh = {{10, 400, 30, 7}};
    coda_setflags(file, C_VATTR, 0);
    file->c_vattr.va_size = 1234;
    enter(dir, "f", file);
    struct {
        struct CodaFid newfid, oldfid;
    } const rep = {fresh, kFile};
    EXPECT_EQ(venus.downcall(CODA_REPLACE, rep), 0);
    EXPECT_EQ(coda_find(&kFile), nullptr);
    EXPECT_EQ(coda_find(&fresh), file);
    EXPECT_EQ(file->c_flags & (C_VATTR | C_PURGING), C_VATTR);
    EXPECT_EQ(file->c_vattr.va_size, 1234u);
    EXPECT_TRUE(cached(dir, "f"));
}

// Zap-file: the attributes go, the names stay.
TEST_F(CodaDowncall, ZapFileForgetsAttributesOnly) {
    coda_setflags(file, C_VATTR, 0);
    enter(dir, "f", file);
    EXPECT_EQ(fid_downcall(CODA_ZAPFILE, kFile), 0);
    EXPECT_EQ(file->c_flags & C_VATTR, 0);
    EXPECT_TRUE(cached(dir, "f"));
}

// Zap-dir: the names inside go, the directory's own name stays.
TEST_F(CodaDowncall, ZapDirForgetsTheNamesInside) {
    coda_setflags(sub, C_VATTR, 0);
    enter(dir, "sub", sub);
    enter(sub, "f", file);
    enter(sub, ".", sub);
    EXPECT_EQ(fid_downcall(CODA_ZAPDIR, kSub), 0);
    EXPECT_EQ(sub->c_flags & C_VATTR, 0);
    EXPECT_FALSE(cached(sub, "f"));
    EXPECT_FALSE(cached(sub, "."));
    EXPECT_TRUE(cached(dir, "sub"));
}

// Purge-fid on a directory: names inside and names leading to it; on a
// file, the names leading to it.
TEST_F(CodaDowncall, PurgeFid) {
    coda_setflags(sub, C_VATTR, 0);
    coda_setflags(file, C_VATTR, 0);
    enter(dir, "sub", sub);
    enter(sub, "f", file);
    enter(dir, "f", file);
    EXPECT_EQ(fid_downcall(CODA_PURGEFID, kSub), 0);
    EXPECT_FALSE(cached(dir, "sub"));
    EXPECT_FALSE(cached(sub, "f"));
    EXPECT_TRUE(cached(dir, "f"));
    EXPECT_EQ(sub->c_flags & C_VATTR, 0);
    EXPECT_EQ(file->c_flags & C_VATTR, C_VATTR);
    enter(dir, "sub", sub);
    enter(sub, "f", file);
    EXPECT_EQ(fid_downcall(CODA_PURGEFID, kFile), 0);
    EXPECT_FALSE(cached(dir, "f"));
    EXPECT_FALSE(cached(sub, "f"));
    EXPECT_TRUE(cached(dir, "sub"));
    EXPECT_EQ(file->c_flags & C_VATTR, 0);
}

// A cnode whose last user was the name cache is purging once the
// downcall lets it go.
TEST_F(CodaDowncall, LastReferenceMarksPurging) {
    struct cnode* f = file;
    enter(dir, "f", f);
    file = nullptr;
    vrele(CTOV(f));  // the cache's reference is the only one now
    EXPECT_EQ(fid_downcall(CODA_PURGEFID, kFile), 0);
    EXPECT_EQ(f->c_flags & C_PURGING, C_PURGING);  // the record stays on the free list
    EXPECT_EQ(coda_find(&kFile), nullptr);
}

TEST_F(CodaDowncall, PurgeUserLeavesOtherUsers) {
    kauth_cred_t other = kauth_test::cred_of(kauth_test::kUser + 1);
    enter(dir, "f", file);
    enter(dir, "f", file, other);
    EXPECT_EQ(venus.downcall(CODA_PURGEUSER, static_cast<uint32_t>(kauth_test::kUser)), 0);
    EXPECT_FALSE(cached(dir, "f"));
    EXPECT_TRUE(cached(dir, "f", other));
    coda_nc_flush(NOT_DOWNCALL);
    kauth_cred_free(other);
}

TEST_F(CodaDowncall, FlushForgetsEverything) {
    enter(dir, "f", file);
    enter(dir, "sub", sub);
    EXPECT_EQ(venus.downcall(CODA_FLUSH, std::vector<uint8_t>{}), 0);
    EXPECT_FALSE(cached(dir, "f"));
    EXPECT_FALSE(cached(dir, "sub"));
    mutex_enter(&coda_lock);
    EXPECT_EQ(coda_clstat.reqs[CODA_FLUSH], 1);
    EXPECT_EQ(coda_nc_stat.Flushes, 1u);
    mutex_exit(&coda_lock);
}

}  // namespace
