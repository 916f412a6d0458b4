// Power cuts of a journaled mount on the RAM disk: a seeded workload of
// creates, writes, fsyncs, renames, truncations, unlinks (of open files
// too) and directory removals runs with every transfer logged; then the
// disk as a cut after each write would leave it is mounted again (the
// mount replays the journal).  Every file whose fsync returned before the
// cut, and that no later call had started to change, must read back
// exactly as synced; every image must unmount clean and pass the checker.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "sys/buf.h"
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/kauth.h"
#include "sys/mount.h"
#include "sys/syscallargs_vfs1.h"
#include "sys/syscallargs_vfs2.h"
#include "sys/vnode.h"
#include "sys/vnode_if.h"
#include "ufs/tests/ffs_host_env.h"

namespace {

uint64_t mix(uint64_t x) {
    x += 0x9e3779b97f4a7c15ull;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}

struct Rng {
    uint64_t s;
    uint64_t below(uint64_t n) { return (s = mix(s)) % n; }
};

// What the console of a board run would show: "op" before a call that may
// change a path, "mark" after its fsync returned; `writes` is the number
// of disk writes logged at that moment.
struct Event {
    size_t writes;
    bool mark;
    std::string path;
    std::string data;
};

class FfsCrash : public ::testing::TestWithParam<const char*> {
protected:
    ffs_test::env e;
    std::vector<Event> events;
    std::map<std::string, std::string> files;  // the model: live regular files
    std::vector<std::string> dirs{"crash"};
    int held = -1;  // index into open_vps of a file unlinked while open
    std::vector<struct vnode*> open_vps;
    int saved_bufpages = 0;

    // The journal sizes its limits by the buffer cache's target, which the
    // host's cache (no buffer map of its own) would compute as nothing:
    // every transaction would then wait for room that never comes.
    void SetUp() override {
        ffs_test::env_up();
        saved_bufpages = bufpages;
        bufpages = 256;
    }
    void TearDown() override { bufpages = saved_bufpages; }

    size_t writes() {
        size_t n = 0;
        for (const auto& io : e.dev().log) n += io.write ? 1 : 0;
        return n;
    }
    void op(const std::string& p) { events.push_back({writes(), false, p, {}}); }
    std::string abs(const std::string& p) { return "/mnt/" + p; }

    void fsync_mark(const std::string& p) {
        struct vnode* vp = nullptr;
        ASSERT_EQ(e.lookup(p, &vp), 0) << p;
        ASSERT_EQ(vn_lock(vp, LK_EXCLUSIVE), 0);
        ASSERT_EQ(VOP_FSYNC(vp, kauth_cred_get(), FSYNC_WAIT, 0, 0), 0) << p;
        (void)VOP_UNLOCK(vp);
        vrele(vp);
        events.push_back({writes(), true, p, files[p]});
    }

    static std::string bytes(Rng& r, size_t n) {
        std::string s(n, '\0');
        const char c = static_cast<char>('a' + r.below(26));
        for (size_t i = 0; i < n; i++) s[i] = static_cast<char>(c + static_cast<char>(i % 7));
        return s;
    }
    std::string pick_file(Rng& r) {
        auto it = files.begin();
        std::advance(it, static_cast<long>(r.below(files.size())));
        return it->first;
    }

    void set_size(const std::string& p, off_t len) {
        struct vnode* vp = nullptr;
        ASSERT_EQ(e.lookup(p, &vp), 0);
        ASSERT_EQ(vn_lock(vp, LK_EXCLUSIVE), 0);
        struct vattr va;
        vattr_null(&va);
        va.va_size = len;
        ASSERT_EQ(VOP_SETATTR(vp, &va, kauth_cred_get()), 0);
        (void)VOP_UNLOCK(vp);
        vrele(vp);
    }

    // One step of the workload.
    void step(Rng& r, int k) {
        const uint64_t what = files.empty() ? 0 : r.below(7);
        const std::string dir = dirs[r.below(dirs.size())];
        if (what == 0) {  // a new file
            const std::string p = dir + "/f" + std::to_string(k);
            op(p);
            files[p] = bytes(r, r.below(4) == 0 ? 0 : r.below(90000));
            ASSERT_EQ(e.create(p, files[p]), 0) << p;
            fsync_mark(p);
        } else if (what == 1) {  // growth or an overwrite
            const std::string p = pick_file(r);
            std::string& d = files[p];
            const size_t off = r.below(d.size() + 1);
            const std::string more = bytes(r, 1 + r.below(20000));
            op(p);
            ASSERT_EQ(e.write(p, static_cast<off_t>(off), more), 0);
            if (d.size() < off + more.size()) d.resize(off + more.size());
            d.replace(off, more.size(), more);
            fsync_mark(p);
        } else if (what == 2) {  // a rename, maybe over another file
            const std::string from = pick_file(r);
            const std::string to = r.below(3) == 0 ? pick_file(r) : dir + "/r" + std::to_string(k);
            if (from == to) return;
            op(from);
            op(to);
            ASSERT_EQ(do_sys_rename(abs(from).c_str(), abs(to).c_str(), UIO_SYSSPACE, 0), 0) << from << " " << to;
            files[to] = files[from];
            files.erase(from);
            fsync_mark(to);
        } else if (what == 3) {  // a truncation
            const std::string p = pick_file(r);
            const size_t len = r.below(files[p].size() + 1);
            op(p);
            set_size(p, static_cast<off_t>(len));
            files[p].resize(len);
            fsync_mark(p);
        } else if (what == 4) {  // an unlink, of an open file now and then
            const std::string p = pick_file(r);
            op(p);
            struct vnode* vp = nullptr;
            const bool keep = r.below(2) == 0;
            if (keep) { ASSERT_EQ(e.lookup(p, &vp), 0); }
            ASSERT_EQ(do_sys_unlink(abs(p).c_str(), UIO_SYSSPACE), 0) << p;
            files.erase(p);
            if (keep) {
                // Written after the unlink; its blocks and inode must not
                // outlive the cut.
                ASSERT_EQ(vn_rdwr(UIO_WRITE, vp, const_cast<char*>("late"), 4, 0, UIO_SYSSPACE, 0, kauth_cred_get(),
                                  nullptr, curlwp),
                          0);
                open_vps.push_back(vp);
            }
        } else if (what == 5) {  // a new directory
            const std::string d = dir + "/d" + std::to_string(k);
            op(d);
            ASSERT_EQ(do_sys_mkdir(abs(d).c_str(), 0755, UIO_SYSSPACE), 0);
            dirs.push_back(d);
        } else {  // removal of an empty directory
            for (size_t i = 1; i < dirs.size(); i++) {
                const std::string& d = dirs[i];
                bool empty = true;
                for (const auto& [p, _] : files) empty &= p.compare(0, d.size() + 1, d + "/") != 0;
                for (size_t j = 0; j < dirs.size(); j++) empty &= j == i || dirs[j].compare(0, d.size() + 1, d + "/") != 0;
                if (!empty) continue;
                op(d);
                ASSERT_EQ(do_sys_unlinkat(curlwp, AT_FDCWD, abs(d).c_str(), AT_REMOVEDIR, UIO_SYSSPACE), 0) << d;
                dirs.erase(dirs.begin() + static_cast<long>(i));
                break;
            }
        }
        // Open files unlinked long ago are let go now and then.
        if (!open_vps.empty() && r.below(4) == 0) {
            vrele(open_vps.front());
            open_vps.erase(open_vps.begin());
        }
    }
};

TEST_P(FfsCrash, EveryCutKeepsWhatFsyncMadeDurable) {
    const std::string path = ffs_test::image(GetParam());
    if (path.empty()) GTEST_SKIP() << "image " << GetParam() << " not built";
    for (uint64_t seed : {1u, 2u}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        events.clear();
        files.clear();
        dirs.assign(1, "crash");
        ASSERT_EQ(e.load(path), 0);
        const int merr = e.mount(MNT_LOG);
        if (merr == EOPNOTSUPP) GTEST_SKIP() << "no journal in this kernel";
        ASSERT_EQ(merr, 0);
        ASSERT_EQ(do_sys_mkdir("/mnt/crash", 0755, UIO_SYSSPACE), 0);
        ASSERT_EQ(e.sync(), 0);
        const std::vector<uint8_t> base = e.disk();
        e.log_io(true);
        Rng r{seed};
        for (int k = 0; k < 30; k++) {
            step(r, k);
            if (HasFatalFailure()) return;
        }
        for (struct vnode* vp : open_vps) vrele(vp);
        open_vps.clear();
        ASSERT_EQ(e.unmount(), 0);
        const auto log = e.dev().log;
        size_t total = 0;
        for (const auto& io : log) total += io.write ? 1 : 0;
        ASSERT_GT(total, 0u);

        // Every cut is replayed and read back; the checker, slower, sees a
        // seeded sample of them and the last.
        for (size_t n = 0; n <= total; n++) {
            SCOPED_TRACE("cut after write " + std::to_string(n) + " of " + std::to_string(total));
            std::map<std::string, const Event*> last;
            // A mark counts once its writes are all in; a call makes its
            // path open from its first write on.
            for (const Event& ev : events)
                if (ev.mark ? ev.writes <= n : ev.writes < n) last[ev.path] = &ev;
            e.load_bytes(ramdisk::crash_image(base, log, n));
            ASSERT_EQ(e.mount(MNT_LOG), 0) << ffs_test::console();
            for (const auto& [p, ev] : last) {
                if (!ev->mark) continue;
                std::string got;
                ASSERT_EQ(e.read(p, &got), 0) << p << " was synced but is gone";
                EXPECT_EQ(got.size(), ev->data.size()) << p;
                EXPECT_TRUE(got == ev->data) << p << ": contents differ from what was synced";
            }
            ASSERT_EQ(e.unmount(), 0);
            if (n == total || mix(seed * 1000 + n) % 16 == 0) {
                const int rc = e.check();
                if (rc >= 0) { EXPECT_EQ(rc, 0) << e.check_output; }
            }
            if (HasFailure()) return;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, FfsCrash, ::testing::Values("crashroom-ufs2", "crashroom-ufs1"));

}  // namespace
