// posix_spawn's parent half up to the load: the call's value carries the
// error (the handler itself returns 0), and every refusal — admission,
// the file-action count, copy-in faults, an over-long open path, the
// load's own error — leaves the process counts as they were, writes no
// pid and frees what was copied in (the allocators check every size).

#include <gtest/gtest.h>

#include "sys/signalvar.h"

#include <sys/mman.h>

#include <cstring>
#include <string>

#include "kern/tests/kauth_test_support.h"
#include "sys/errno.h"
#include "sys/kauth.h"
#include "sys/kmem.h"
#include "sys/namei.h"
#include "sys/pool.h"
#include "sys/vnode.h"
#include "sys/file.h"
#include "sys/lwp.h"
#include "sys/proc.h"
#include "sys/resourcevar.h"
#include "sys/spawn.h"
#include "sys/syscallargs_spawn.h"
#include "sys/uidinfo.h"
#include <machine/atomic.h>

namespace {

// An address in the host's faulting first page.
template <typename T>
T* faulting() {
    return reinterpret_cast<T*>(static_cast<uintptr_t>(16));
}

// The records hold 32-bit user addresses: the test's user memory lies
// below 2 GB, where the host's pointers fit them.
class low_memory {
public:
    low_memory() {
        base_ = static_cast<char*>(
            mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0));
        if (base_ == MAP_FAILED) base_ = nullptr;
    }
    ~low_memory() {
        if (base_ != nullptr) munmap(base_, kSize);
    }
    low_memory(const low_memory&) = delete;
    low_memory& operator=(const low_memory&) = delete;
    void* take(size_t n) {
        n = (n + 15) & ~size_t{15};
        if (base_ == nullptr || used_ + n > kSize) return nullptr;
        void* p = base_ + used_;
        used_ += n;
        return memset(p, 0, n);
    }
    const char* string(const std::string& s) {
        char* p = static_cast<char*>(take(s.size() + 1));
        memcpy(p, s.c_str(), s.size() + 1);
        return p;
    }

private:
    static constexpr size_t kSize = 1 << 20;
    char* base_ = nullptr;
    size_t used_ = 0;
};

uint32_t uaddr(const void* p) {
    const auto a = reinterpret_cast<uintptr_t>(p);
    EXPECT_LT(a, uintptr_t{1} << 32);
    return static_cast<uint32_t>(a);
}

class spawn_refusals : public ::testing::Test {
protected:
    int saved_maxproc = maxproc;
    struct plimit lim{};
    struct plimit* saved_lim = nullptr;
    kauth_listener_t listener = nullptr;
    kauth_test::acting_as* user = nullptr;

    void SetUp() override {
        if (uihashtbl == nullptr) uid_init();
        // The open actions' paths come through the path-name buffers.
        if (pnbuf_cache == nullptr)
            pnbuf_cache = pool_cache_init(PNBUF_SIZE, 0, 0, 0, "pnbufpl", nullptr, SPL_NONE, nullptr, nullptr, nullptr);
        kauth_test::models_up();
        listener = kauth_listen_scope(KAUTH_SCOPE_PROCESS, proc_listener_cb, nullptr);
        user = new kauth_test::acting_as(kauth_test::kUser);
        for (struct rlimit& r : lim.pl_rlimit) r.rlim_cur = r.rlim_max = RLIM_INFINITY;
        // Four descriptors: at most eight file actions.
        lim.pl_rlimit[RLIMIT_NOFILE].rlim_cur = 4;
        saved_lim = curlwp->l_proc->p_limit;
        curlwp->l_proc->p_limit = &lim;
    }
    void TearDown() override {
        curlwp->l_proc->p_limit = saved_lim;
        maxproc = saved_maxproc;
        delete user;
        kauth_unlisten_scope(listener);
    }

    // The call with a faulting path unless one is given: a load always
    // fails on it, and the counts must come back.  The call's value.
    int spawn(const void* fa, const void* attr, const char* path = faulting<const char>()) {
        const u_int procs = nprocs;
        const int mine = chgproccnt(kauth_test::kUser, 0);
        int32_t pid = -7;
        struct sys_posix_spawn_args a{};
        a.pid.datum = &pid;
        a.path.datum = path;
        a.file_actions.datum = static_cast<const struct posix_spawn_file_actions_uhdr*>(fa);
        a.attrp.datum = static_cast<const struct posix_spawnattr*>(attr);
        char* argv[] = {nullptr};
        a.argv.datum = argv;
        a.envp.datum = nullptr;
        register_t rv[2] = {-1, -1};
        EXPECT_EQ(sys_posix_spawn(curlwp, &a, rv), 0) << "the error is the call's value, not its error";
        EXPECT_EQ(nprocs, procs);
        EXPECT_EQ(chgproccnt(kauth_test::kUser, 0), mine);
        EXPECT_EQ(pid, -7);
        return static_cast<int>(rv[0]);
    }
};

low_memory user_memory;

// A user list of n entries of one kind.
struct user_actions {
    struct posix_spawn_file_actions_uhdr& hdr;
    struct posix_spawn_file_actions_uentry* e;
    user_actions(size_t n, int action)
        : hdr(*static_cast<struct posix_spawn_file_actions_uhdr*>(user_memory.take(sizeof hdr))),
          e(static_cast<struct posix_spawn_file_actions_uentry*>(user_memory.take(n * sizeof *e + 1))) {
        for (size_t i = 0; i < n; i++) {
            e[i].fue_action = action;
            e[i].fue_fildes = 3;
        }
        hdr.fah_size = 99;  // ignored
        hdr.fah_len = static_cast<uint32_t>(n);
        hdr.fah_entries = n != 0 ? uaddr(e) : 0;
    }
};

// The load's own error (a faulting path) is what the caller gets when the
// copies in succeed; the cases show which stage refused.
TEST_F(spawn_refusals, each_stage_refuses_with_its_own_error) {
    const char* long_path = user_memory.string(std::string(1024, 'a'));  // no NUL within the bound
    const char* ok_path = user_memory.string(std::string(1023, 'a'));
    const struct posix_spawnattr attr{};

    user_actions none(0, POSIX_SPAWN_FA_CLOSE);
    user_actions eight(8, POSIX_SPAWN_FA_CLOSE);
    user_actions nine(9, POSIX_SPAWN_FA_CLOSE);
    user_actions lost(2, POSIX_SPAWN_FA_CLOSE);
    lost.hdr.fah_entries = 16;
    user_actions too_long(1, POSIX_SPAWN_FA_OPEN);
    too_long.e[0].fue_arg = uaddr(long_path);
    user_actions longest(1, POSIX_SPAWN_FA_OPEN);
    longest.e[0].fue_arg = uaddr(ok_path);
    // The second open's path faults after the first one's was copied.
    user_actions second_faults(3, POSIX_SPAWN_FA_OPEN);
    second_faults.e[0].fue_arg = uaddr(ok_path);
    second_faults.e[1].fue_action = POSIX_SPAWN_FA_DUP2;
    second_faults.e[1].fue_arg = 5;
    second_faults.e[2].fue_arg = 16;

    const struct {
        const char* what;
        const void* fa;
        const void* attr;
        int error;
    } cases[] = {
        {"no list, no attributes", nullptr, nullptr, EFAULT},
        {"an empty list", &none.hdr, nullptr, EFAULT},
        {"twice the descriptor limit", &eight.hdr, nullptr, EFAULT},
        {"one more", &nine.hdr, nullptr, EINVAL},
        {"the header faults", faulting<void>(), nullptr, EFAULT},
        {"the entries fault", &lost.hdr, nullptr, EFAULT},
        {"an open path of 1024 bytes", &too_long.hdr, nullptr, ENAMETOOLONG},
        {"an open path of 1023 bytes", &longest.hdr, nullptr, EFAULT},
        {"the second open path faults", &second_faults.hdr, nullptr, EFAULT},
        {"attributes", nullptr, &attr, EFAULT},
        {"the attributes fault", &longest.hdr, faulting<void>(), EFAULT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(spawn(c.fa, c.attr), c.error);
    }
}

// A valid path reaches the load, whose error is the value.
TEST_F(spawn_refusals, a_load_error_gives_the_counts_back) {
    user_actions one(1, POSIX_SPAWN_FA_CLOSE);
    // The path's copy faults (a missing file is the board test's case:
    // the lookup needs a process with directories).
    EXPECT_EQ(spawn(&one.hdr, nullptr), EFAULT);
}

// The descriptor limit's minimum with maxfiles bounds the list as well.
TEST_F(spawn_refusals, maxfiles_bounds_the_list_when_lower) {
    const int saved = maxfiles;
    lim.pl_rlimit[RLIMIT_NOFILE].rlim_cur = RLIM_INFINITY;
    maxfiles = 3;
    user_actions six(6, POSIX_SPAWN_FA_CLOSE), seven(7, POSIX_SPAWN_FA_CLOSE);
    EXPECT_EQ(spawn(&six.hdr, nullptr), EFAULT);
    EXPECT_EQ(spawn(&seven.hdr, nullptr), EINVAL);
    maxfiles = saved;
}

TEST_F(spawn_refusals, admission_as_for_fork) {
    // The table full.
    maxproc = static_cast<int>(nprocs) + 1;
    EXPECT_EQ(spawn(nullptr, nullptr), EAGAIN);
    EXPECT_EQ(check_posix_spawn(curlwp), EAGAIN);
    maxproc = saved_maxproc;
    // The user's own limit reached.
    lim.pl_rlimit[RLIMIT_NPROC].rlim_cur = static_cast<rlim_t>(chgproccnt(kauth_test::kUser, 0));
    EXPECT_EQ(spawn(nullptr, nullptr), EAGAIN);
    // One below it: admitted, and both counts raised until given back.
    lim.pl_rlimit[RLIMIT_NPROC].rlim_cur += 1;
    const u_int procs = nprocs;
    const int mine = chgproccnt(kauth_test::kUser, 0);
    ASSERT_EQ(check_posix_spawn(curlwp), 0);
    EXPECT_EQ(nprocs, procs + 1);
    EXPECT_EQ(chgproccnt(kauth_test::kUser, 0), mine + 1);
    (void)chgproccnt(kauth_test::kUser, -1);
    atomic_dec_uint(&nprocs);
}

// The kernel copy's free takes the open paths of the first n entries
// only, each at its own length.
TEST(spawn_actions, free_takes_the_paths_of_the_first_n) {
    auto* fa = static_cast<struct posix_spawn_file_actions*>(kmem_alloc(sizeof(struct posix_spawn_file_actions), KM_SLEEPOK));
    fa->size = fa->len = 3;
    fa->fae = static_cast<struct posix_spawn_file_actions_entry*>(
        kmem_zalloc(3 * sizeof(struct posix_spawn_file_actions_entry), KM_SLEEPOK));
    // Lengths at size-class edges: a free at the wrong size lands in
    // another class, which the allocator checks.
    const char* names[] = {"/abcdefg", "/abcdefghijklmno"};
    for (int i = 0; i < 2; i++) {
        fa->fae[i].fae_action = POSIX_SPAWN_FA_OPEN;
        fa->fae[i].fae_path = static_cast<char*>(kmem_alloc(strlen(names[i]) + 1, KM_SLEEPOK));
        memcpy(fa->fae[i].fae_path, names[i], strlen(names[i]) + 1);
    }
    // The third never got its path.
    fa->fae[2].fae_action = POSIX_SPAWN_FA_OPEN;
    fa->fae[2].fae_path = reinterpret_cast<char*>(0x1);
    posix_spawn_fa_free(fa, 2);
}

}  // namespace
