// Program execution on the host: the format registry's order and its
// refusals, and the first half of an exec (execve_loadvm) on a tmpfs root
// with formats of the test's own: the one argument budget, the argument
// vectors, the search over formats and its retry, the checks of what a
// format accepted; and the standard argument writer's stack layout.

#include "vfs/tests/syscalls_test_env.h"

#include <sys/mman.h>

#include <string>
#include <vector>

#include "kern/kern_proc_internal.h"
#include "sys/exec.h"
#include "sys/module.h"
#include "sys/resourcevar.h"
#include "sys/rwlock.h"

namespace {

using fscalls_test::tmpfs_root;

// What the test formats saw and do.
struct format_state {
    int calls = 0;           // makecmds calls, all formats together
    int result = 0;          // what an accepting format returns
    vaddr_t entry = 0x10000;
    vsize_t text_size = 0x1000;
    vsize_t stack_size = EXEC_MAXSSIZ;
};
format_state fs;

bool header_is(const struct exec_package* pack, const char* magic) {
    return pack->header_valid >= 4 && memcmp(pack->header, magic, 4) == 0;
}

int accept_tstx(struct lwp*, struct exec_package* pack) {
    fs.calls++;
    if (!header_is(pack, "TSTX")) return ENOEXEC;
    if (fs.result != 0) return fs.result;
    pack->entry = fs.entry;
    pack->text_size = fs.text_size;
    pack->min_stack_addr = EXEC_USRSTACK;
    pack->stack_size = fs.stack_size;
    return 0;
}
int refuse_eio(struct lwp*, struct exec_package* pack) {
    fs.calls++;
    return header_is(pack, "EIO!") ? EIO : ENOEXEC;
}
int other_makecmds(struct lwp*, struct exec_package*) { return ENOEXEC; }

struct execsw make_sw(int (*mk)(struct lwp*, struct exec_package*), int prio, uint32_t hdrsz = 4) {
    struct execsw sw = {};
    sw.hdrsz = hdrsz;
    sw.makecmds = mk;
    sw.emul = &emul_sorvik;
    sw.prio = prio;
    sw.copyargs = copyargs;
    return sw;
}

// Vectors read from the host's own memory: the words are host pointers.
int host_fetch(char* const* array, size_t index, char** value) {
    *value = array[index];
    return 0;
}

// The argument buffers: the host double of kernel memory gives address
// space only, so the pool's back end takes the host's memory.
void exec_boot() {
    static bool booted;
    if (booted) return;
    booted = true;
    ASSERT_EQ(exec_init(1), 0);
    exec_pool.pr_alloc->pa_alloc = [](struct pool*, int) { return aligned_alloc(NCARGS, NCARGS); };
    exec_pool.pr_alloc->pa_free = [](struct pool*, void* page) { free(page); };
}

int index_of(const struct execsw* sw) {
    for (int i = 0; i < nexecs; i++)
        if (execsw[i] == sw) return i;
    return -1;
}

struct exec_registry : ::testing::Test {
    void SetUp() override {
        if (proc_lock == nullptr) pid_table_setup(nullptr);  // the process lists' lock
        exec_boot();
    }
};

TEST_F(exec_registry, priorities_order_the_search_and_equal_ones_keep_registration_order) {
    struct execsw sws[4] = {make_sw(other_makecmds, EXECSW_PRIO_ANY, 40), make_sw(accept_tstx, EXECSW_PRIO_LAST),
                            make_sw(refuse_eio, EXECSW_PRIO_FIRST, 8), make_sw(accept_tstx, EXECSW_PRIO_ANY, 1100)};
    // Each registered alone, in this order; two share a priority.
    sws[3].probe = [](struct lwp*, struct exec_package*, void*, char*, vaddr_t*) { return 0; };
    const int before = nexecs;
    for (auto& sw : sws) ASSERT_EQ(exec_add(&sw, 1), 0);
    ASSERT_EQ(nexecs, before + 4);
    EXPECT_LT(index_of(&sws[2]), index_of(&sws[0]));  // first before any
    EXPECT_LT(index_of(&sws[0]), index_of(&sws[3]));  // any: registration order
    EXPECT_LT(index_of(&sws[3]), index_of(&sws[1]));  // any before last
    EXPECT_GE(exec_maxhdrsz, 1100u);
    ASSERT_EQ(exec_remove(sws, 4), 0);
    EXPECT_EQ(nexecs, before);
    EXPECT_EQ(index_of(&sws[3]), -1);
    EXPECT_LT(exec_maxhdrsz, 1100u);
    EXPECT_GE(exec_maxhdrsz, 4u);
}

TEST_F(exec_registry, a_duplicate_is_refused_and_nothing_of_the_call_is_added) {
    struct execsw a = make_sw(accept_tstx, EXECSW_PRIO_ANY);
    ASSERT_EQ(exec_add(&a, 1), 0);
    const int n = nexecs;
    // Same makecmds, probe and emulation, other fields differing.
    struct execsw pair[2] = {make_sw(refuse_eio, EXECSW_PRIO_ANY), make_sw(accept_tstx, EXECSW_PRIO_LAST, 64)};
    EXPECT_EQ(exec_add(pair, 2), EEXIST);
    EXPECT_EQ(nexecs, n);
    EXPECT_EQ(index_of(&pair[0]), -1);
    EXPECT_EQ(exec_add(pair, 0), 0);
    ASSERT_EQ(exec_remove(&a, 1), 0);
}

// A process record on one of the process lists, for the registry's scan.
struct listed_proc {
    struct proc p = {};
    struct proc** head;
    listed_proc(struct proc** list, const struct execsw* sw, unsigned flag = 0) : head(list) {
        p.p_execsw = sw;
        p.p_flag = static_cast<int>(flag);
        mutex_enter(proc_lock);
        p.p_list.le_next = *head;
        p.p_list.le_prev = head;
        if (*head != nullptr) (*head)->p_list.le_prev = &p.p_list.le_next;
        *head = &p;
        mutex_exit(proc_lock);
    }
    ~listed_proc() {
        mutex_enter(proc_lock);
        *p.p_list.le_prev = p.p_list.le_next;
        if (p.p_list.le_next != nullptr) p.p_list.le_next->p_list.le_prev = p.p_list.le_prev;
        mutex_exit(proc_lock);
    }
};

TEST_F(exec_registry, a_format_a_live_or_zombie_process_runs_cannot_go) {
    static const struct {
        const char* what;
        struct proc** list;
        unsigned flag;
        int error;
    } cases[] = {
        {"a live process", &allproc_head, 0, EBUSY},
        {"a zombie", &zombproc_head, 0, EBUSY},
        {"a list marker", &allproc_head, PK_MARKER, 0},
    };
    for (const auto& c : cases) {
        struct execsw a = make_sw(accept_tstx, EXECSW_PRIO_ANY);
        ASSERT_EQ(exec_add(&a, 1), 0);
        {
            listed_proc user(c.list, &a, c.flag);
            EXPECT_EQ(exec_remove(&a, 1), c.error) << c.what;
            EXPECT_EQ(index_of(&a) != -1, c.error != 0) << c.what;
        }
        if (c.error != 0) {
            EXPECT_EQ(exec_remove(&a, 1), 0) << c.what;
        }
        EXPECT_EQ(index_of(&a), -1) << c.what;
    }
}

// The first half of an exec on a tmpfs root.
struct exec_loadvm : tmpfs_root {
    struct execsw tstx = make_sw(accept_tstx, EXECSW_PRIO_ANY);
    struct execsw eio = make_sw(refuse_eio, EXECSW_PRIO_ANY);
    struct plimit limit = {};
    struct plimit* saved_limit = nullptr;
    struct exec_data data;

    void SetUp() override {
        tmpfs_root::SetUp();
        if (proc_lock == nullptr) pid_table_setup(nullptr);
        exec_boot();
        fs = {};
        ASSERT_EQ(exec_add(&tstx, 1), 0);
        ASSERT_EQ(exec_add(&eio, 1), 0);
        struct proc* p = curlwp->l_proc;
        saved_limit = p->p_limit;
        for (auto& r : limit.pl_rlimit) r.rlim_cur = r.rlim_max = ~0ull;
        p->p_limit = &limit;
        data = {};
    }
    void TearDown() override {
        curlwp->l_proc->p_limit = saved_limit;
        EXPECT_EQ(exec_remove(&eio, 1), 0);
        EXPECT_EQ(exec_remove(&tstx, 1), 0);
        tmpfs_root::TearDown();
    }

    void write_file(const char* path, const std::string& bytes, mode_t mode = 0755) {
        ASSERT_EQ(create(path, mode), 0);
        struct vnode* vp = nullptr;
        ASSERT_EQ(namei_simple_kernel(path, NSM_NOFOLLOW_NOEMULROOT, &vp), 0);
        (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
        ASSERT_EQ(vn_rdwr(UIO_WRITE, vp, const_cast<char*>(bytes.data()), static_cast<int>(bytes.size()), 0,
                          UIO_SYSSPACE, IO_NODELOCKED, curlwp->l_cred, nullptr, curlwp),
                  0);
        vput(vp);
    }

    int load(const char* path, char* const* argv, char* const* envp) {
        return execve_loadvm(curlwp, path, argv, envp, host_fetch, &data);
    }
    // A successful load undone as a spawn that does not run would.
    void undo() {
        struct proc* p = curlwp->l_proc;
        EXPECT_TRUE(rw_write_held(&p->p_reflock));
        EXPECT_TRUE(rw_lock_held(&exec_lock));
        execve_free_data(&data);
        rw_exit(&exec_lock);
        rw_exit(&p->p_reflock);
    }
};

TEST_F(exec_loadvm, arguments_and_environment_share_one_budget_of_262144_bytes) {
    write_file("prog", "TSTX....");
    // Every NUL counts; argv and envp draw on the same buffer.
    static const struct {
        size_t total;
        int error;
    } cases[] = {{NCARGS, 0}, {NCARGS + 1, E2BIG}, {NCARGS - 1, 0}};
    for (const auto& c : cases) {
        std::string a0 = "prog";
        std::string a1(100000, 'a');
        std::string e0(c.total - (a0.size() + 1) - (a1.size() + 1) - 1, 'e');
        char* argv[] = {a0.data(), a1.data(), nullptr};
        char* envp[] = {e0.data(), nullptr};
        data = {};
        ASSERT_EQ(load("prog", argv, envp), c.error) << c.total;
        if (c.error != 0) continue;
        EXPECT_EQ(data.ed_argc, 2);
        EXPECT_EQ(data.ed_envc, 1);
        EXPECT_EQ(memcmp(data.ed_argp + a0.size() + 1 + a1.size() + 1, e0.data(), e0.size() + 1), 0);
        undo();
    }
    // A failed load leaves nothing held.
    EXPECT_FALSE(rw_write_held(&curlwp->l_proc->p_reflock));
}

TEST_F(exec_loadvm, argv_null_is_refused_and_envp_null_is_no_environment) {
    write_file("prog", "TSTX");
    char a0[] = "prog";
    char* argv[] = {a0, nullptr};
    EXPECT_EQ(load("prog", nullptr, nullptr), EINVAL);
    EXPECT_FALSE(rw_write_held(&curlwp->l_proc->p_reflock));
    data = {};
    ASSERT_EQ(load("prog", argv, nullptr), 0);
    EXPECT_EQ(data.ed_argc, 1);
    EXPECT_EQ(data.ed_envc, 0);
    // argc, argv[0], NULL, NULL and the strings (8-aligned); 16 bytes of
    // process strings on top.
    EXPECT_EQ(data.ed_argslen, 8u + 4 * 4);
    EXPECT_EQ(data.ed_pack.stack_size, 8u + 4 * 4 + 16);
    EXPECT_STREQ(data.ed_pack.resolved_name, "prog");
    undo();
}

TEST_F(exec_loadvm, a_file_no_format_takes_is_read_twice_before_enoexec) {
    write_file("junk", "JUNK");
    write_file("eio", "EIO!");
    char a0[] = "x";
    char* argv[] = {a0, nullptr};
    // Both formats see the file on each of the two tries.
    EXPECT_EQ(load("junk", argv, nullptr), ENOEXEC);
    EXPECT_EQ(fs.calls, 4);
    // A format's error other than ENOEXEC is the one reported, and is not
    // tried again.
    fs.calls = 0;
    EXPECT_EQ(load("eio", argv, nullptr), EIO);
    EXPECT_EQ(fs.calls, 2);
}

TEST_F(exec_loadvm, what_a_format_accepted_is_still_checked) {
    write_file("prog", "TSTX");
    ASSERT_EQ(mkdir("dir"), 0);
    char a0[] = "x";
    char* argv[] = {a0, nullptr};
    static const struct {
        const char* what;
        const char* path;
        vaddr_t entry;
        vsize_t text;
        vsize_t stack;
        int error;
    } cases[] = {
        {"not a regular file", "dir", 0x10000, 0x1000, EXEC_MAXSSIZ, EACCES},
        {"entry below 4096", "prog", 4095, 0x1000, EXEC_MAXSSIZ, ENOEXEC},
        {"entry above the user space", "prog", EXEC_VM_MAX + 1, 0x1000, EXEC_MAXSSIZ, ENOEXEC},
        {"entry at 4096", "prog", 4096, 0x1000, EXEC_MAXSSIZ, 0},
        {"text over 64 MB", "prog", 0x10000, EXEC_MAXTEXT + 1, EXEC_MAXSSIZ, ENOMEM},
        {"text of 64 MB", "prog", 0x10000, EXEC_MAXTEXT, EXEC_MAXSSIZ, 0},
        {"arguments over the stack", "prog", 0x10000, 0x1000, 32, ENOMEM},
    };
    for (const auto& c : cases) {
        fs.entry = c.entry;
        fs.text_size = c.text;
        fs.stack_size = c.stack;
        data = {};
        EXPECT_EQ(load(c.path, argv, nullptr), c.error) << c.what;
        if (c.error == 0) undo();
        EXPECT_FALSE(rw_write_held(&curlwp->l_proc->p_reflock)) << c.what;
    }
}

// The standard argument writer, on a stack in the low 4 GB so that its
// 32-bit words hold the host's addresses.
TEST(exec_copyargs, argc_vectors_gap_and_strings_in_order) {
    const size_t len = 1 << 16;
    void* m = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    ASSERT_NE(m, MAP_FAILED);
    char* const base = static_cast<char*>(m);
    const char args[] = "prog\0-v\0HOME=/\0";
    struct execsw sw = make_sw(accept_tstx, EXECSW_PRIO_ANY);
    sw.arglen = 5;  // words left for the format
    struct exec_package pack = {};
    pack.execsw = &sw;
    struct proc_strings info = {};
    info.nargv = 2;
    info.nenvv = 1;
    char* stack = base + 256;
    ASSERT_EQ(copyargs(curlwp, &pack, &info, &stack, const_cast<char*>(args)), 0);
    auto word = [&](size_t i) { return reinterpret_cast<uint32_t*>(base + 256)[i]; };
    auto at = [](uint32_t a) { return reinterpret_cast<const char*>(static_cast<uintptr_t>(a)); };
    const uint32_t sp = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(base + 256));
    const uint32_t strings = sp + 4 * (2 + 1 + 3 + 5);
    EXPECT_EQ(word(0), 2u);
    EXPECT_EQ(word(1), strings);
    EXPECT_STREQ(at(word(1)), "prog");
    EXPECT_EQ(word(2), strings + 5);
    EXPECT_STREQ(at(word(2)), "-v");
    EXPECT_EQ(word(3), 0u);
    EXPECT_EQ(word(4), strings + 8);
    EXPECT_STREQ(at(word(4)), "HOME=/");
    EXPECT_EQ(word(5), 0u);
    EXPECT_EQ(info.argv_addr, sp + 4);
    EXPECT_EQ(info.envv_addr, sp + 16);
    // Left just past the environment's NULL, where the format's words go.
    EXPECT_EQ(stack, base + 256 + 24);
    munmap(m, len);
}

}  // namespace
