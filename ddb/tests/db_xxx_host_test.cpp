// The debugger's system inspection over fake kernel memory: kill with its
// argument errors, the signal range and the try-lock; the message buffer
// window with priority tags; event counters by type; whatis over LWP
// stacks; open files and the kernel map word handed to their printers.

#include <gtest/gtest.h>

#include <machine/cpu.h>

#include "ddb/db_command.h"
#include "ddb/tests/db_insp_fixture.h"
#include "sys/evcnt.h"
#include "sys/file.h"
#include "sys/filedesc.h"
#include "sys/msgbuf.h"
#include "sys/signalvar.h"

namespace {

using insp::format;
using insp::ul;

struct Delivery {
    struct proc* p;
    int signo;
    bool p_locked;
    bool proc_locked;
};
std::vector<Delivery> deliveries;

struct Printed {
    void* object;
    bool full;
};
std::vector<Printed> vnodes_printed;
std::vector<Printed> maps_printed;

}  // namespace

// The lookup and the delivery, seen from the debugger's side of them.
extern "C" struct proc* __wrap_proc_find(pid_t_k pid) {
    for (struct proc* p = *reinterpret_cast<struct proc**>(insp::symbols.at("allproc_head")); p != nullptr;
         p = p->p_list.le_next)
        if (p->p_pid == pid) return p;
    return nullptr;
}

extern "C" void __wrap_kpsignal2(struct proc* p, ksiginfo_t* ksi) {
    deliveries.push_back({p, ksi->ksi_signo, mutex_owned(p->p_lock), mutex_owned(proc_lock)});
}

extern "C" void __wrap_vfs_vnode_print(struct vnode* vp, int full, void (*)(const char*, ...)) {
    vnodes_printed.push_back({vp, full != 0});
}

extern "C" void __wrap_uvm_map_printit(struct vm_map* map, bool full, void (*)(const char*, ...)) {
    maps_printed.push_back({map, full});
}

namespace {

class Inspect : public insp::Memory {
protected:
    void SetUp() override {
        Memory::SetUp();
        deliveries.clear();
        vnodes_printed.clear();
        maps_printed.clear();
        saved_proc_lock_ = proc_lock;
        mutex_init(&proc_mutex_, MUTEX_DEFAULT, SPL_NONE);
        mutex_init(&p_mutex_, MUTEX_DEFAULT, SPL_NONE);
        proc_lock = &proc_mutex_;
        init_ = add_proc(1, "init");
        init_->p_lock = &p_mutex_;
        add_lwp(init_, 1);
    }
    void TearDown() override {
        proc_lock = saved_proc_lock_;
        Memory::TearDown();
    }

    std::string kill(const std::string& line, bool* finished = nullptr) {
        ddbtest::out.clear();
        bool f = insp::run_line(line, db_kill_proc);
        if (finished != nullptr) *finished = f;
        return output();
    }

    kmutex_t* saved_proc_lock_ = nullptr;
    kmutex_t proc_mutex_;
    kmutex_t p_mutex_;
    struct proc* init_ = nullptr;
};

TEST_F(Inspect, KillSendsTheSignalUnderTheProcessLock) {
    struct Case {
        const char* line;
        int signo;  // delivered, or 0
        const char* printed;
    } cases[] = {
        {"1", 15, ""},
        {"1,9", 9, ""},
        {"1,0t63", 63, ""},
        {"", 0, "pid?\n"},
        {"1,", 0, "sig?\n"},
        {"1,2,3", 0, "?\n"},
        {"1 2", 0, "?\n"},
        {"0t99999", 0, "no such proc\n"},
        // The signal code indexes its tables by the number.
        {"1,0", 0, "signal 0 out of range 1 to 63\n"},
        {"1,0t64", 0, "signal 64 out of range 1 to 63\n"},
        {"1,0t99", 0, "signal 99 out of range 1 to 63\n"},
        {"1,-1", 0, "signal -1 out of range 1 to 63\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        deliveries.clear();
        EXPECT_EQ(kill(c.line), c.printed);
        if (c.signo == 0) {
            EXPECT_TRUE(deliveries.empty());
        } else {
            ASSERT_EQ(deliveries.size(), 1u);
            EXPECT_EQ(deliveries[0].p, init_);
            EXPECT_EQ(deliveries[0].signo, c.signo);
            EXPECT_TRUE(deliveries[0].p_locked);
            EXPECT_TRUE(deliveries[0].proc_locked);
        }
        EXPECT_FALSE(mutex_owned(&proc_mutex_));
        EXPECT_FALSE(mutex_owned(&p_mutex_));
    }
}

TEST_F(Inspect, KillNeverWaitsForTheProcessListLock) {
    // Held by a thread the debugger froze (here: the test itself, which a
    // plain enter would deadlock on): delivered without it, and left held.
    mutex_enter(&proc_mutex_);
    EXPECT_EQ(kill("1"), "");
    ASSERT_EQ(deliveries.size(), 1u);
    EXPECT_EQ(deliveries[0].signo, 15);
    EXPECT_TRUE(mutex_owned(&proc_mutex_));
    mutex_exit(&proc_mutex_);
}

class Dmesg : public insp::Memory {
protected:
    // A ring of size bytes holding text written from index 0 on, wrapping.
    void make_buffer(int32_t size, const std::string& written, int enabled = 1) {
        mb_ = static_cast<struct msgbuf*>(insp::alloc(MSGBUF_HDRSIZE + size, 4));
        mb_->msg_magic = MSG_MAGIC;
        mb_->msg_bufs = size;
        for (size_t i = 0; i < written.size(); i++) mb_->msg_bufc[i % size] = written[i];
        mb_->msg_bufx = static_cast<int32_t>(written.size() % size);
        insp::symbol("msgbufp", mb_);
        insp::symbol<int>("msgbufenabled", enabled);
    }
    std::string dmesg(db_expr_t count, bool have) {
        ddbtest::out.clear();
        db_dmesg(count, have, -1, "");
        return output();
    }
    struct msgbuf* mb_ = nullptr;
};

TEST_F(Dmesg, WholeBufferFromTheOldestByteWithoutTags) {
    // Not yet wrapped: the unwritten NULs come first and are skipped.
    make_buffer(256, "<6>boot\n<4>disk<0> ok\nhalf");
    EXPECT_EQ(dmesg(0, false), "boot\ndisk<0> ok\nhalf\n");
    // Wrapped: the oldest byte is at the write index.
    std::string text;
    for (int i = 0; i < 20; i++) text += format("<6>line %02d\n", i);
    make_buffer(64, text);
    // The oldest byte is the write index, here inside line 14.
    EXPECT_EQ(dmesg(0, false), ">line 14\nline 15\nline 16\nline 17\nline 18\nline 19\n");
}

TEST_F(Dmesg, CountPrintsTheLastBytes) {
    std::string text;
    for (int i = 0; i < 40; i++) text += format("<6>message %02d\n", i);  // 14 bytes a line
    make_buffer(512, text);
    // The last 100 bytes: two bytes of line 32, then lines 33-39.
    std::string want = "2\n";
    for (int i = 33; i < 40; i++) want += format("message %02d\n", i);
    EXPECT_EQ(dmesg(100, true), want);
    // A count starting exactly at a line drops that line's tag too.
    want.clear();
    for (int i = 38; i < 40; i++) want += format("message %02d\n", i);
    EXPECT_EQ(dmesg(28, true), want);
    // A count of at least the size is the whole buffer.
    EXPECT_EQ(dmesg(512, true), dmesg(0, false));
    // A window reaching back into the never-written part starts a line.
    make_buffer(256, "<6>boot\n");
    EXPECT_EQ(dmesg(20, true), "boot\n");
    // The last byte printed ends the line when the text did not.
    make_buffer(64, "<6>no newline");
    EXPECT_EQ(dmesg(4, true), "line\n");
}

TEST_F(Dmesg, UnavailableBuffer) {
    const char* gone = "message buffer not available\n";
    make_buffer(64, "<6>x\n", 0);
    EXPECT_EQ(dmesg(0, false), gone);
    make_buffer(64, "<6>x\n");
    mb_->msg_magic = 0x63062;
    EXPECT_EQ(dmesg(0, false), gone);
    // Indices that do not fit the size are a damaged header.
    make_buffer(64, "<6>x\n");
    mb_->msg_bufx = 64;
    EXPECT_EQ(dmesg(0, false), gone);
    make_buffer(64, "<6>x\n");
    mb_->msg_bufs = 0;
    EXPECT_EQ(dmesg(0, false), gone);
}

class Events : public insp::Memory {
protected:
    void SetUp() override {
        Memory::SetUp();
        head_ = insp::symbol<struct evcnt*>("allevents", nullptr);
        add(EVCNT_KIND_TRAP, "cpu0", "undefined", 3);
        add(EVCNT_KIND_TRAP, "cpu0", "prefetch abort", 0);
        add(EVCNT_KIND_INTR, "pic", "irq 4", 1234567890123LL);
        add(EVCNT_KIND_MISC, "vm", "faults", 9);
        add(EVCNT_KIND_TRAP, "cpu0", "data abort", 2);
    }
    void add(int type, const char* group, const char* name, int64_t count) {
        auto* ev = insp::make<struct evcnt>();
        ev->ev_type = static_cast<uint8_t>(type);
        ev->ev_count = static_cast<uint64_t>(count);
        ev->ev_group = insp::str(group);
        ev->ev_grouplen = static_cast<uint8_t>(strlen(group));
        ev->ev_name = insp::str(name);
        ev->ev_namelen = static_cast<uint8_t>(strlen(name));
        struct evcnt** link = head_;
        while (*link != nullptr) link = &(*link)->ev_list.tqe_next;
        *link = ev;
    }
    std::string show(const char* modif) {
        ddbtest::out.clear();
        db_event_print_cmd(0, false, -1, modif);
        return output();
    }
    struct evcnt** head_ = nullptr;
};

TEST_F(Events, TypesByModifierAndZeroCountsOnlyWithF) {
    EXPECT_EQ(show("t"),
              "evcnt type 2: cpu0 undefined = 3\n"
              "evcnt type 2: cpu0 data abort = 2\n");
    EXPECT_EQ(show("tf"),
              "evcnt type 2: cpu0 undefined = 3\n"
              "evcnt type 2: cpu0 prefetch abort = 0\n"
              "evcnt type 2: cpu0 data abort = 2\n");
    EXPECT_EQ(show("im"),
              "evcnt type 1: pic irq 4 = 1234567890123\n"
              "evcnt type 0: vm faults = 9\n");
    EXPECT_EQ(show(""),
              "evcnt type 2: cpu0 undefined = 3\n"
              "evcnt type 1: pic irq 4 = 1234567890123\n"
              "evcnt type 0: vm faults = 9\n"
              "evcnt type 2: cpu0 data abort = 2\n");
}

TEST_F(Events, NamesAreReadToTheirStoredLengths) {
    // A stored length shorter than the string cuts it there.
    (*head_)->ev_namelen = 5;
    EXPECT_EQ(show("t"),
              "evcnt type 2: cpu0 undef = 3\n"
              "evcnt type 2: cpu0 data abort = 2\n");
}

TEST_F(Inspect, WhatisFindsTheLwpStack) {
    struct lwp* l = init_->p_lwps;
    // A u-area off the 8-byte grid: the stack starts on the next boundary.
    char* uarea = static_cast<char*>(insp::alloc(USPACE + 16, 64)) + 4;
    l->l_addr = uarea;
    uintptr_t stack = reinterpret_cast<uintptr_t>(uarea) + 612;
    struct Case {
        uintptr_t addr;
        bool inside;
    } cases[] = {
        {stack - 1, false}, {stack, true}, {stack + 100, true}, {stack + 7583, true}, {stack + 7584, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.addr - stack);
        ddbtest::out.clear();
        db_whatis_cmd(static_cast<db_expr_t>(c.addr), true, -1, "");
        // The other finders may name the same address (the host's kernel
        // arena holds this memory): only the stack line is checked.
        std::string line = format("%p is %p+%zu, LWP %p's stack\n", reinterpret_cast<void*>(c.addr),
                                  reinterpret_cast<void*>(stack), static_cast<size_t>(c.addr - stack),
                                  static_cast<void*>(l));
        if (c.inside)
            EXPECT_EQ(output().substr(0, line.size()), line);
        else
            EXPECT_EQ(output().find("'s stack"), std::string::npos) << output();
    }
}

TEST_F(Inspect, ShowFilesPrintsTheVnodesOfTheTable) {
    auto* fdp = insp::make<struct filedesc>();
    init_->p_fd = fdp;
    // A grown array: slots run past the declared bound.
    constexpr uint32_t kSlots = FD_BUILTIN_SLOTS + 4;
    auto* sa = static_cast<struct fdslot_array*>(
        insp::alloc(offsetof(struct fdslot_array, sa_slot) + kSlots * sizeof(struct fdfile*), 8));
    sa->sa_count = kSlots;
    fdp->fd_slots = sa;
    struct fdfile** slots = sa->sa_slot;
    auto vnode_file = [](uint32_t type, void* object) {
        auto* ff = insp::make<struct fdfile>();
        auto* fp = insp::make<struct file>();
        fp->f_filetype = type;
        fp->f_object = object;
        ff->fdf_file = fp;
        return ff;
    };
    void* vp0 = insp::alloc(16);
    void* vp_far = insp::alloc(16);
    slots[0] = vnode_file(FTYPE_VNODE, vp0);
    slots[1] = vnode_file(FTYPE_VNODE + 1, insp::alloc(16));  // not a vnode
    slots[3] = insp::make<struct fdfile>();                    // reserved, no file yet
    slots[4] = vnode_file(FTYPE_VNODE, nullptr);
    slots[FD_BUILTIN_SLOTS + 2] = vnode_file(FTYPE_VNODE, vp_far);
    fdp->fd_maxused = FD_BUILTIN_SLOTS + 2;

    db_show_files_cmd(insp::expr(init_), true, -1, "f");
    ASSERT_EQ(vnodes_printed.size(), 2u);
    EXPECT_EQ(vnodes_printed[0].object, vp0);
    EXPECT_TRUE(vnodes_printed[0].full);
    EXPECT_EQ(vnodes_printed[1].object, vp_far);

    // A damaged count stops at the highest descriptor in use.
    vnodes_printed.clear();
    sa->sa_count = 0xffffffff;
    fdp->fd_maxused = 0;
    db_show_files_cmd(insp::expr(init_), true, -1, "");
    ASSERT_EQ(vnodes_printed.size(), 1u);
    EXPECT_FALSE(vnodes_printed[0].full);
    EXPECT_EQ(output(), "");

    // Without a process address there is nothing to read.
    vnodes_printed.clear();
    EXPECT_FALSE(ddbtest::run_recovering([] { db_show_files_cmd(0, false, -1, ""); }));
    EXPECT_EQ(output(), "address?\n");
    EXPECT_TRUE(vnodes_printed.empty());
}

TEST_F(Inspect, ShowPanicPrintsTheMessageAndPutsTheLevelBack) {
    const char* saved = panicstr;
    const int level = curcpu()->ci_cpl;
    panicstr = "trap type 3";
    db_show_panic(0, false, -1, "");
    panicstr = nullptr;
    db_show_panic(0, false, -1, "");
    panicstr = saved;
    EXPECT_EQ(output(), "Panic string: trap type 3\nPanic string: (null)\n");
    EXPECT_EQ(curcpu()->ci_cpl, level);
}

TEST_F(Inspect, MapDefaultsToTheKernelMap) {
    void* kmap = insp::alloc(16);
    insp::symbol("kernel_map", kmap);
    db_map_print_cmd(0, false, -1, "");
    db_map_print_cmd(0x1000, true, -1, "full");
    db_map_print_cmd(0x2000, true, -1, "x");
    ASSERT_EQ(maps_printed.size(), 3u);
    EXPECT_EQ(maps_printed[0].object, kmap);
    EXPECT_FALSE(maps_printed[0].full);
    EXPECT_EQ(maps_printed[1].object, reinterpret_cast<void*>(0x1000));
    EXPECT_TRUE(maps_printed[1].full);
    EXPECT_FALSE(maps_printed[2].full);
}

}  // namespace
