// The debugger's process walkers and listings over fake kernel memory:
// every mode of "ps" with its exact columns, show proc by pid and by LWP
// address, and walks over damaged lists that must end, not fault.

#include <gtest/gtest.h>

#include <machine/cpu.h>

#include "ddb/db_command.h"
#include "ddb/db_proc.h"
#include "ddb/tests/db_insp_fixture.h"
#include "sys/exec.h"
#include "sys/kauth.h"

namespace {

using insp::format;
using insp::ul;

// The raw tabs stay in the literal; a test passes it through insp::shown before comparing it with
// what the console recorded.
const char kPsUsage[] =
    "usage: show all procs [/a] [/l] [/n] [/w]\n"
    "\t/a == show process address info\n"
    "\t/l == show LWP info [default]\n"
    "\t/n == show normal process info\n"
    "\t/w == show process wait/emul info\n";

const char kLwpHeader[] = "PID    LID S CPU     FLAGS       STRUCT LWP *               NAME WAIT    \n";

// Fixture of two listed processes and one hidden slot. Each test changes only the fields its
// columns show, so every field it leaves alone must print as the zero or blank of a fresh record.
class Procs : public insp::Memory {
protected:
    void SetUp() override {
        Memory::SetUp();
        cpu_ = insp::make<struct cpu_info>();
        cpu_->ci_index = 0;
        // One process with three LWPs: on a CPU, still running after a
        // switch, and asleep on a channel; and a slot in state 0 between.
        init_ = add_proc(1, "init");
        l1_ = add_lwp(init_, 1, LSONPROC);
        // Only this LWP gets a CPU. The others keep a null l_cpu, which the listings must print as
        // -1 and not follow.
        l1_->l_cpu = cpu_;
        l1_->l_flag = 0x80;
        l1_->l_name = const_cast<char*>(insp::str("main"));
        l1_->l_addr = insp::alloc(USPACE, 8);
        l2_ = add_lwp(init_, 2, LSSLEEP);
        // The state is still LSSLEEP, so the expected rows pair state 3 with the > mark: the mark
        // has to come from this flag as well as from LSONPROC.
        l2_->l_pflag = LP_RUNNING;
        l3_ = add_lwp(init_, 3, LSSLEEP);
        // Any non-null address serves as a channel. Its own address is handy because the tests can
        // name the value that the wait columns must print.
        l3_->l_wchan = l3_;
        l3_->l_wmesg = insp::str("select");
        l3_->l_priority = 43;
        // State 0 marks an unused slot. No expected listing contains pid 7, and the LWP walk must
        // pass from init straight to sh across it.
        add_proc(7, "gone", 0);
        // A message without a channel is no wait.
        sh_ = add_proc(0x2a, "sh");
        struct lwp* l = add_lwp(sh_, 1, LSSLEEP);
        l->l_wmesg = insp::str("ttyin");
    }

    // Runs one listing without address or count and returns its text alone. Clearing the recorder
    // first lets a test call this repeatedly and compare each result whole.
    std::string ps(const char* modif) {
        ddbtest::out.clear();
        db_show_all_procs(0, false, -1, modif);
        return output();
    }

    struct cpu_info* cpu_ = nullptr;
    struct proc* init_ = nullptr;
    struct proc* sh_ = nullptr;
    struct lwp* l1_ = nullptr;
    struct lwp* l2_ = nullptr;
    struct lwp* l3_ = nullptr;
};

TEST_F(Procs, OtherModesPrintTheUsage) {
    // Upper case L is among the refused letters, so the modifiers are case sensitive.
    for (const char* modif : {"x", "m", "L"}) {
        SCOPED_TRACE(modif);
        EXPECT_EQ(ps(modif), insp::shown(kPsUsage));
    }
}

TEST_F(Procs, PlainPsIsTheLwpListing) { EXPECT_EQ(ps(""), ps("l")); }

TEST_F(Procs, EachLwpHasItsLineAndFurtherOnesRepeatThePid) {
    // Only the first LWP has a name of its own, main; the others fall back to the process name
    // init. PIDs print in decimal, so 0x2a shows as 42, while flags print in hex, so 0x80 shows as
    // 80. The last row has a blank WAIT column because its message has no channel.
    std::string want = kLwpHeader;
    want += format("1    >   1 7   0        80 %18lx               main         \n", ul(l1_));
    want += format("1    >   2 3  -1         0 %18lx               init         \n", ul(l2_));
    want += format("1        3 3  -1         0 %18lx               init select  \n", ul(l3_));
    want += format("42       1 3  -1         0 %18lx                 sh         \n", ul(sh_->p_lwps));
    EXPECT_EQ(ps("l"), insp::shown(want));
}

TEST_F(Procs, AddressAndNormalAndWaitModes) {
    init_->p_vmspace = reinterpret_cast<struct vmspace*>(0x1234000);
    init_->p_flag = 0x4002;
    init_->p_pgrp = insp::make<struct pgrp>();
    init_->p_pgrp->pg_id = 1;
    sh_->p_pptr = init_;
    sh_->p_pgrp = insp::make<struct pgrp>();
    sh_->p_pgrp->pg_id = 0x2a;
    // The credential is private to its owner; its identity fields follow
    // the reference count's 64-byte line.
    auto* cred = static_cast<unsigned char*>(insp::alloc(KAUTH_CRED_SIZE, 8));
    // Copied in at byte 64 of the credential, this must come out as 1000 in the UID column for sh.
    // The process init has no credential at all, and its row must show 0.
    const uint32_t uid = 1000;
    memcpy(cred + 64, &uid, sizeof uid);
    sh_->p_cred = reinterpret_cast<kauth_cred_t>(cred);
    auto* emul = insp::make<struct emul>();
    emul->e_name = insp::str("sorvik");
    init_->p_emul = emul;

    std::string want = "PID     COMMAND      STRUCT PROC *            UAREA *     VMSPACE/VM_MAP\n";
    // UAREA is the l_addr of the process's first LWP. The one LWP of sh has none, hence the 0, and
    // its missing vmspace prints as 0 too.
    want += format("1          init %18lx %18lx            1234000\n", ul(init_), ul(l1_->l_addr));
    want += format("42           sh %18lx                  0                  0\n", ul(sh_));
    EXPECT_EQ(ps("a"), insp::shown(want));

    want = "PID      PPID     PGRP        UID S   FLAGS LWPS          COMMAND    WAIT\n";
    // PPID comes from the parent pointer: init has none and shows 0, sh points at init and shows
    // 1. PGRP is decimal like the PID, so 0x2a shows as 42, and zero flags print without the 0x
    // prefix.
    want += "1           0        1          0 2  0x4002    3             init        \n";
    want += "42          1       42       1000 2       0    1               sh        \n";
    EXPECT_EQ(ps("n"), insp::shown(want));

    want = "PID   LID          COMMAND     EMUL  PRI WAIT-MSG    WAIT-CHANNEL\n";
    // The > mark appears in this mode too. Only the third LWP has both message and channel; the
    // one in sh has a message alone, so both of its wait columns stay blank.
    want += "1    >   1             init   sorvik    0              0                 \n";
    want += "1    >   2             init   sorvik    0              0                 \n";
    want += format("1        3             init   sorvik   43 select       %-18lx\n", ul(l3_));
    want += "42       1               sh             0              0                 \n";
    EXPECT_EQ(ps("w"), insp::shown(want));
}

TEST_F(Procs, ShowProcByPidListsEveryLwp) {
    init_->p_flag = 0x4002;
    ddbtest::out.clear();
    db_show_proc(1, true, -1, "");
    // The bracketed name appears only for an LWP that has its own, the pcb value is its l_addr,
    // and the wmesg line is left out for an LWP without a channel.
    std::string want = format("init: pid 1 proc %lx vmspace/map 0 flags 4002\n", ul(init_));
    want += format("> lwp 1 [main] %lx pcb %lx\n", ul(l1_), ul(l1_->l_addr));
    want += "    stat 7 flags 80 cpu 0 pri 0 \n";
    want += format("> lwp 2 %lx pcb 0\n", ul(l2_));
    want += "    stat 3 flags 0 cpu -1 pri 0 \n";
    want += format("  lwp 3 %lx pcb 0\n", ul(l3_));
    want += "    stat 3 flags 0 cpu -1 pri 43 \n";
    want += format("    wmesg select wchan %lx\n", ul(l3_));
    EXPECT_EQ(output(), insp::shown(want));

    // The same with /p, the default.
    std::string by_p = output();
    ddbtest::out.clear();
    db_show_proc(1, true, -1, "p");
    EXPECT_EQ(output(), by_p);
}

TEST_F(Procs, ShowProcByLwpAddressShowsThatLwpOnly) {
    ddbtest::out.clear();
    // With /a the argument is an LWP address. The owner's line is still printed, but the two
    // sibling LWPs must not follow it.
    db_show_proc(insp::expr(l3_), true, -1, "a");
    std::string want = format("lwp_t %lx\n", ul(l3_));
    want += format("init: pid 1 proc %lx vmspace/map 0 flags 0\n", ul(init_));
    want += format("  lwp 3 %lx pcb 0\n", ul(l3_));
    want += "    stat 3 flags 0 cpu -1 pri 43 \n";
    want += format("    wmesg select wchan %lx\n", ul(l3_));
    EXPECT_EQ(output(), insp::shown(want));
}

TEST_F(Procs, ShowProcUsageAndBadAddress) {
    const char usage[] =
        "usage: show proc [/a] [/p] address|pid\n"
        "\t/a == argument is an address of any lwp\n"
        "\t/p == argument is a pid [default]\n";
    // This LWP is on no process's list, so the lookup echoes its address and then fails. The plain
    // pid failure for 99999 has no such first line.
    struct lwp* orphan = insp::make<struct lwp>();
    struct Case {
        db_expr_t addr;
        bool have_addr;
        const char* modif;
        std::string want;
    } cases[] = {
        {0, false, "", usage},
        {1, false, "p", usage},
        {1, true, "x", usage},
        {1, true, "ap", usage},
        {99999, true, "", "bad address\n"},
        {insp::expr(orphan), true, "a", format("lwp_t %lx\nbad address\n", ul(orphan))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.modif) + " " + std::to_string(c.addr));
        ddbtest::out.clear();
        db_show_proc(c.addr, c.have_addr, -1, c.modif);
        EXPECT_EQ(output(), insp::shown(c.want));
    }
}

TEST_F(Procs, WalkersFindProcessesLwpsAndCpus) {
    EXPECT_EQ(db_proc_find(0x2a), sh_);
    EXPECT_EQ(db_proc_find(1), init_);
    EXPECT_EQ(db_proc_find(99999), nullptr);

    std::vector<struct lwp*> lwps;
    for (struct lwp* l = db_lwp_first(); l != nullptr; l = db_lwp_next(l)) lwps.push_back(l);
    // The walk crosses from the last LWP of one process to the first of the next, in the order the
    // fixture added them.
    EXPECT_EQ(lwps, (std::vector<struct lwp*>{l1_, l2_, l3_, sh_->p_lwps}));

    struct cpu_info* second = insp::make<struct cpu_info>();
    second->ci_index = 1;
    auto** infos = static_cast<struct cpu_info**>(insp::alloc(3 * sizeof(struct cpu_info*)));
    infos[0] = cpu_;
    infos[1] = second;
    // The CPU walkers find the count and the table through these symbols, so both must exist
    // before db_cpu_first is called. After the walk db_ncpu holds the count that was read.
    insp::symbol<u_int>("ncpu", 2);
    insp::symbol("cpu_infos", infos);
    std::vector<struct cpu_info*> cpus;
    for (struct cpu_info* ci = db_cpu_first(); ci != nullptr; ci = db_cpu_next(ci)) cpus.push_back(ci);
    EXPECT_EQ(cpus, (std::vector<struct cpu_info*>{cpu_, second}));
    EXPECT_EQ(db_ncpu, 2u);
    EXPECT_EQ(output(), "");
}

TEST_F(Procs, ADamagedLinkEndsTheWalkWithTheReadersMessage) {
    // The last process's link points nowhere readable: its copy reads as
    // zeros, which is no process and no further link.
    sh_->p_list.le_next = reinterpret_cast<struct proc*>(0x10);
    std::string got = ps("l");
    // The listing reports the unreadable link, yet it must still return. The search on the next
    // line meets the same link and must end with null.
    EXPECT_NE(got.find("\naddress 0x10 is invalid\n"), std::string::npos) << got;
    EXPECT_EQ(db_proc_find(99999), nullptr);
    // A list that loops back ends the searches that print nothing.
    sh_->p_list.le_next = init_;
    // No process has this pid, so the search can't end early on a match and has to notice by
    // itself that the list never ends.
    EXPECT_EQ(db_proc_find(99999), nullptr);
    sh_->p_lwps->l_list.le_next = l1_;
    ddbtest::out.clear();
    db_lwp_whatis(0x10, db_printf);
    EXPECT_EQ(output(), "");
    // Both loops are opened again before the next listing, because ps prints every entry it walks
    // over.
    sh_->p_list.le_next = nullptr;
    sh_->p_lwps->l_list.le_next = nullptr;
    // An LWP name that runs off its mapping is cut where the mapping ends.
    char* name = static_cast<char*>(insp::alloc(3, 1));
    memcpy(name, "abc", 3);
    l1_->l_name = name;
    got = ps("l");
    EXPECT_NE(got.find(" abc\n"), std::string::npos) << got;
}

}  // namespace
