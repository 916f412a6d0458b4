// The core writers' pure parts on the host: the name patterns, the ELF
// header for few and for too many program headers, the trailing-zero trim
// and the note chain.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <machine/cpu.h>

#include "kern/kern_core_internal.h"
#include "kern/tests/kauth_test_support.h"
#include "sys/core.h"
#include "sys/errno.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/resourcevar.h"
#include "sys/signalvar.h"

namespace {

// The members point at one another: p leads to pg, pg to sess, and p to st. A copied or moved
// object would still point into the old one, so the tests build it in place and pass &np.p.
struct named_proc {
    struct session sess = {};
    struct pgrp pg = {};
    struct pstats st = {};
    struct proc p = {};
    named_proc(const char* comm, int pid, const char* login, long long start) {
        // At most one byte less than the field is copied, and the zeroed field then supplies the
        // NUL. The login name below may fill its field whole, so a reader of s_login has to stop
        // at the field's size.
        std::memcpy(p.p_comm, comm, std::min(std::strlen(comm), sizeof p.p_comm - 1));
        p.p_pid = pid;
        std::memcpy(sess.s_login, login, std::min(std::strlen(login), sizeof sess.s_login));
        pg.pg_session = &sess;
        p.p_pgrp = &pg;
        st.p_start.tv_sec = start;
        p.p_stats = &st;
    }
};

// Each pattern is expanded into a buffer with ample room and the result compared as a string, so
// these cases show the meaning of the escapes and not the limit on length.
TEST(core_name, patterns_expand_as_the_table_says) {
    // A login name of all 16 characters has no NUL in the session.
    named_proc np("cat", 417, "operatorsixteen!", 8589934592LL);
    // The start time is 2 to the 33rd power, whose low 32 bits are all zero. An expansion of %t
    // that kept only 32 bits would print 0 in the second case.
    const struct {
        const char* pattern;
        const char* name;
    } cases[] = {
        {"%n.core", "cat.core"},
        {"/var/crash/%u/%p-%t.core", "/var/crash/operatorsixteen!/417-8589934592.core"},
        {"%x.core", "%x.core"},       // no escape: kept with its letter
        {"%%n", "%cat"},              // a plain percent, then the escape
        {"100%", "100%"},             // a percent at the end
        {"%n%n", "catcat"},
        {"plain", "plain"},
        {"", ""},
    };
    for (const auto& c : cases) {
        char buf[1024];
        // Filling the buffer first shows that the call writes the NUL itself. With the empty
        // pattern, a missing terminator would leave a string of X characters instead of "".
        std::memset(buf, 'X', sizeof buf);
        EXPECT_EQ(coredump_buildname(&np.p, buf, c.pattern, sizeof buf), 0) << c.pattern;
        EXPECT_STREQ(buf, c.name) << c.pattern;
    }
}

// The size given counts the NUL, so 1023 characters are the longest name that fits in 1024 bytes
// and a plain pattern of 1024 is refused.
TEST(core_name, too_long_at_1024_bytes_even_when_an_escape_was_cut) {
    named_proc np("sixteen-letters!", 7, "u", 0);
    char buf[1024];
    const std::string fits(1023, 'a');
    EXPECT_EQ(coredump_buildname(&np.p, buf, fits.c_str(), sizeof buf), 0);
    EXPECT_EQ(std::strlen(buf), 1023u);
    const std::string over(1024, 'a');
    EXPECT_EQ(coredump_buildname(&np.p, buf, over.c_str(), sizeof buf), ENAMETOOLONG);
    // 1010 letters leave room for part of the 16-letter command name only.
    const std::string cut = std::string(1010, 'a') + "%n";
    // After 1010 letters and the NUL's place, 13 bytes remain for a name of 16. The shortened text
    // would fit the buffer, but it would name another file, so the call must report the cut and
    // not return 0.
    EXPECT_EQ(coredump_buildname(&np.p, buf, cut.c_str(), sizeof buf), ENAMETOOLONG);
    // 1007 letters and the whole name: 1023 bytes.
    const std::string whole = std::string(1007, 'a') + "%n";
    EXPECT_EQ(coredump_buildname(&np.p, buf, whole.c_str(), sizeof buf), 0);
    EXPECT_EQ(std::strlen(buf), 1023u);
}

// The count field has 16 bits, and 0xffff in it means that the real count is in sh_info of the
// first section header. So 0xfffe is the last count stored directly, and 0xffff itself already
// needs the section header. That header of 40 bytes goes right after the ELF header, which moves
// the program headers from 52 to 52 + 40 = 92.
TEST(core_elf_header, program_header_count_moves_to_the_section_header_at_0xffff) {
    const struct {
        uint32_t n;
        bool with_sh;
        uint16_t phnum;
        uint32_t phoff, shoff;
        uint16_t shnum, shentsize;
        uint32_t sh_info;
    } cases[] = {
        {1, false, 1, 52, 0, 0, 0, 0},
        {0xfffe, false, 0xfffe, 52, 0, 0, 0, 0},
        {0xffff, true, 0xffff, 92, 52, 1, 40, 0xffff},
        {0x12345, true, 0xffff, 92, 52, 1, 40, 0x12345},
    };
    for (const auto& c : cases) {
        Elf32_Ehdr eh;
        Elf32_Shdr sh;
        // The section header starts as garbage and is compared as a whole below, in the cases
        // without one too. The call must therefore clear it whatever it returns.
        std::memset(&sh, 0xa5, sizeof sh);
        // The return value tells the caller whether a section header belongs in the file.
        EXPECT_EQ(coredump_elf32_header(&eh, &sh, c.n), c.with_sh) << c.n;
        // The string is split after \x7f because the E of ELF is a hex digit and would otherwise
        // be taken into the escape.
        EXPECT_EQ(std::memcmp(eh.e_ident, "\x7f" "ELF\x01\x01\x01\0\0\0\0\0\0\0\0\0", 16), 0);
        EXPECT_EQ(eh.e_type, 4);
        EXPECT_EQ(eh.e_machine, 40);
        EXPECT_EQ(eh.e_version, 1u);
        EXPECT_EQ(eh.e_entry, 0u);
        EXPECT_EQ(eh.e_flags, 0u);
        EXPECT_EQ(eh.e_ehsize, 52);
        EXPECT_EQ(eh.e_phentsize, 32);
        EXPECT_EQ(eh.e_shstrndx, 0);
        EXPECT_EQ(eh.e_phnum, c.phnum) << c.n;
        EXPECT_EQ(eh.e_phoff, c.phoff) << c.n;
        EXPECT_EQ(eh.e_shoff, c.shoff) << c.n;
        EXPECT_EQ(eh.e_shnum, c.shnum) << c.n;
        EXPECT_EQ(eh.e_shentsize, c.shentsize) << c.n;
        // The section header is all zero but for the count.
        Elf32_Shdr want = {};
        want.sh_info = c.sh_info;
        EXPECT_EQ(std::memcmp(&sh, &want, sizeof sh), 0) << c.n;
    }
}

// Memory of a fake process at kBase, and the reads the trim made.
constexpr vaddr_t kBase = 0x10000;
// Stands in for the process's address space. The trim gets read as its callback and the object as
// ctx, and the log of reads lets a test check how the trim went about its work as well as its
// answer.
struct fake_memory {
    std::vector<uint8_t> bytes;
    std::vector<std::pair<vaddr_t, size_t>> reads;
    int fail_at_read = -1;
    static int read(void* ctx, vaddr_t va, void* buf, size_t len) {
        auto* m = static_cast<fake_memory*>(ctx);
        // Reads are counted from 0 by the length of the log, and a refused read is not logged.
        // With fail_at_read at 2, two reads succeed and the third fails; the default of -1 matches
        // no count.
        if (static_cast<int>(m->reads.size()) == m->fail_at_read) return EFAULT;
        m->reads.push_back({va, len});
        EXPECT_LE(len, 1024u);
        // The lower bound is checked as well because va - kBase is unsigned and would wrap for an
        // address below the base.
        EXPECT_GE(va, kBase);
        EXPECT_LE(va - kBase + len, m->bytes.size());
        std::memcpy(buf, m->bytes.data() + (va - kBase), len);
        return 0;
    }
};

// The end is rounded up to a whole 4-byte word: a last non-zero byte at offset 5 lies in the word
// 4 to 7 and gives 8. For the byte at 7167, the first read covers 7168 to 8191 and finds only
// zeros, and the second finds it in its last word, giving 7168. The number of reads shows that the
// scan stops at the first chunk, from the end, that holds data.
TEST(core_trim, trailing_zero_words_are_dropped_reading_backward_by_1024_bytes) {
    const struct {
        const char* what;
        size_t size;
        long nonzero;     // offset of the last non-zero byte, -1: none
        size_t end;       // the trimmed size expected
        size_t nreads;    // reads made
    } cases[] = {
        {"all zero", 8192, -1, 0, 8},
        {"last word", 4096, 4095, 4096, 1},
        {"first byte of a word", 4096, 4092, 4096, 1},
        {"inside the first page", 8192, 5, 8, 8},
        {"at a chunk's last word", 8192, 8192 - 1024 - 1, 8192 - 1024, 2},
        {"at a chunk's first word", 8192, 8192 - 2048, 8192 - 2048 + 4, 2},
    };
    for (const auto& c : cases) {
        fake_memory m;
        m.bytes.assign(c.size, 0);
        if (c.nonzero >= 0) m.bytes[static_cast<size_t>(c.nonzero)] = 0x5a;
        // Starts at a value that no case expects, so a call that returned 0 without setting the
        // end would fail the test.
        vaddr_t end = 1;
        ASSERT_EQ(coredump_trimmed_end(kBase, kBase + c.size, fake_memory::read, &m, &end), 0) << c.what;
        EXPECT_EQ(end - kBase, c.end) << c.what;
        EXPECT_EQ(m.reads.size(), c.nreads) << c.what;
        // Backward from the end, each chunk below the one before.
        vaddr_t expect = kBase + c.size;
        for (const auto& r : m.reads) {
            EXPECT_EQ(r.first + r.second, expect) << c.what;
            expect = r.first;
        }
    }
}

// The callback's own error has to come back unchanged, and the two logged reads show that the scan
// did not go on past it.
TEST(core_trim, a_read_error_ends_the_scan_with_it) {
    fake_memory m;
    m.bytes.assign(8192, 0);
    m.fail_at_read = 2;
    vaddr_t end = 0;
    EXPECT_EQ(coredump_trimmed_end(kBase, kBase + 8192, fake_memory::read, &m, &end), EFAULT);
    EXPECT_EQ(m.reads.size(), 2u);
}

// The notes laid out as one byte string.
std::vector<uint8_t> flatten(const note_state& ns) {
    std::vector<uint8_t> out;
    // A buffer carries no length that is used here. The bytes fill each buffer before the next one
    // begins, so the total alone tells how much of the last one counts.
    size_t left = ns.ns_size;
    // Stopping at zero bytes left matters for a chain with reserved room, where buffers without
    // content may follow the last used one.
    for (const note_buf* nb = ns.ns_first; nb != nullptr && left > 0; nb = nb->nb_next) {
        const size_t n = std::min(left, kNoteData);
        out.insert(out.end(), nb->nb_data, nb->nb_data + n);
        left -= n;
    }
    EXPECT_EQ(left, 0u);
    return out;
}

// Copies the word out, so the offset needs no alignment, and reads it in the host's byte order.
uint32_t word_at(const std::vector<uint8_t>& v, size_t off) {
    uint32_t w;
    std::memcpy(&w, v.data() + off, 4);
    return w;
}

TEST(core_notes, each_piece_is_padded_to_four_and_the_chain_fills_whole_buffers) {
    note_state ns = {};
    const uint8_t odd[5] = {1, 2, 3, 4, 5};
    coredump_savenote_elf32(&ns, 33, "Sorvik-CORE@1", odd, sizeof odd);
    // Header 12, name 14 padded to 16, descriptor 5 padded to 8.
    ASSERT_EQ(ns.ns_size, 36u);
    std::vector<uint8_t> v = flatten(ns);
    // The header holds the lengths before padding: 13 characters and the NUL make 14, and the
    // descriptor stays 5. A reader rounds them up itself to find the next piece.
    EXPECT_EQ(word_at(v, 0), 14u);
    EXPECT_EQ(word_at(v, 4), 5u);
    EXPECT_EQ(word_at(v, 8), 33u);
    EXPECT_EQ(std::memcmp(v.data() + 12, "Sorvik-CORE@1\0\0\0", 16), 0);
    EXPECT_EQ(std::memcmp(v.data() + 28, "\1\2\3\4\5\0\0\0", 8), 0);

    // A descriptor across the first buffer's end goes on in the next, and
    // the total counts every byte.
    std::vector<uint8_t> big(5000);
    // Since 7 is odd, the byte values repeat only after 256, so a piece lost or doubled at the
    // buffer boundary shifts the pattern and shows in the comparison.
    for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<uint8_t>(i * 7 + 1);
    coredump_savenote_elf32(&ns, 37, "Sorvik-CORE@2", big.data(), big.size());
    // 5000 is a multiple of 4 and gets no padding. The second note begins right at byte 36, and
    // its descriptor at 36 + 28 = 64.
    EXPECT_EQ(ns.ns_size, 36u + 12 + 16 + 5000);
    ASSERT_NE(ns.ns_first, nullptr);
    ASSERT_NE(ns.ns_first->nb_next, nullptr);
    EXPECT_EQ(ns.ns_first->nb_next->nb_next, nullptr);
    v = flatten(ns);
    EXPECT_EQ(std::memcmp(v.data() + 36 + 28, big.data(), big.size()), 0);
    note_free(&ns);
    EXPECT_EQ(ns.ns_first, nullptr);
}

TEST(core_notes, reserved_room_serves_appends_without_allocating) {
    note_state ns = {};
    // One byte more than three buffers hold takes a fourth. Reserving adds buffers only; ns_size
    // stays 0 until bytes are saved.
    note_reserve(&ns, 3 * kNoteData + 1);
    int nbufs = 0;
    for (const note_buf* nb = ns.ns_first; nb != nullptr; nb = nb->nb_next) nbufs++;
    EXPECT_EQ(nbufs, 4);
    EXPECT_EQ(ns.ns_size, 0u);
    // With allocation refused, filling the reserved room still succeeds.
    ns.ns_nosleep = true;
    std::vector<uint8_t> data(3 * kNoteData);
    // Saving returns nothing here; a failure would be found in ns_error. The data fills exactly
    // three of the four buffers, and the unchanged count afterwards shows that the reserved ones
    // were used.
    save_note_bytes(&ns, data.data(), data.size());
    EXPECT_EQ(ns.ns_error, 0);
    EXPECT_EQ(ns.ns_size, 3 * kNoteData);
    nbufs = 0;
    for (const note_buf* nb = ns.ns_first; nb != nullptr; nb = nb->nb_next) nbufs++;
    EXPECT_EQ(nbufs, 4);
    note_free(&ns);
}

}  // namespace

namespace {

// A process of three LWPs (ids 4, 7, 9 in list order) with signal state,
// ids and a group, for the notes.
struct three_lwps {
    struct session sess = {};
    struct pgrp pg = {};
    struct proc parent = {};
    struct proc p = {};
    struct lwp l[3] = {};
    // One reference serves all three LWPs, whose l_cred fields only borrow it, so the destructor
    // frees it once.
    kauth_cred_t cred = kauth_test::cred_of(1234);
    three_lwps() {
        // What start-up's process set-up leaves for the notes' locks.
        if (curcpu()->ci_curlwp == nullptr) curcpu()->ci_curlwp = &lwp0;
        // Made only if absent and not freed by the destructor, as it is global and outlives the
        // fixture.
        if (proc_lock == nullptr) proc_lock = mutex_obj_alloc(MUTEX_DEFAULT, SPL_NONE);
        std::strcpy(p.p_comm, "many");
        p.p_pid = 77;
        parent.p_pid = 5;
        p.p_pptr = &parent;
        sess.s_sid = 60;
        pg.pg_id = 66;
        pg.pg_session = &sess;
        p.p_pgrp = &pg;
        p.p_lock = mutex_obj_alloc(MUTEX_DEFAULT, SPL_NONE);
        const int lids[3] = {4, 7, 9};
        for (int i = 0; i < 3; i++) {
            l[i].l_proc = &p;
            l[i].l_lid = lids[i];
            l[i].l_cred = cred;
            l[i].l_sibling.le_next = i < 2 ? &l[i + 1] : nullptr;
        }
        p.p_lwps = &l[0];
        p.p_nlwps = 3;
        struct sigctx* ctx = p_sigctx_of(&p);
        ctx->ps_signo = 11;
        ctx->ps_code = 2;
        // The signal is put on the second LWP, id 7, so that a writer that simply took the head of
        // the list would report 4 and fail.
        ctx->ps_lwp = &l[1];
        const uint32_t ign[4] = {0x10, 0, 0, 1}, cat[4] = {0x20, 0, 2, 0};
        std::memcpy(&ctx->ps_sigignore, ign, 16);
        std::memcpy(&ctx->ps_sigcatch, cat, 16);
        const uint32_t ppend[4] = {0x1, 0, 0, 0};
        std::memcpy(&p_sigpend_of(&p)->sp_set, ppend, 16);
        // The process and the LWPs each set bits of their own, so a set left out of the union
        // shows up as a missing bit.
        const uint32_t lpend[3][4] = {{0x2, 0, 0, 0}, {0, 0x4, 0, 0}, {0, 0, 0, 0x80000000}};
        const uint32_t mask[3][4] = {{0x100, 0, 0, 0}, {0, 0, 0x200, 0}, {0x400, 0, 0, 0}};
        for (int i = 0; i < 3; i++) {
            std::memcpy(&l_sigpend_of(&l[i])->sp_set, lpend[i], 16);
            std::memcpy(l_sigmask_of(&l[i]), mask[i], 16);
        }
    }
    ~three_lwps() {
        (void)mutex_obj_free(p.p_lock);
        kauth_cred_free(cred);
    }
};

struct parsed_note {
    std::string name;
    uint32_t type;
    std::vector<uint8_t> desc;
};

// Walks the notes as a core reader would, rounding the name and the descriptor up to four bytes to
// reach the next header. Ending exactly at the last byte shows that no padding is missing or left
// over.
std::vector<parsed_note> parse_notes(const std::vector<uint8_t>& v) {
    std::vector<parsed_note> out;
    size_t at = 0;
    while (at + 12 <= v.size()) {
        const uint32_t namesz = word_at(v, at), descsz = word_at(v, at + 4), type = word_at(v, at + 8);
        parsed_note n;
        n.name.assign(reinterpret_cast<const char*>(v.data() + at + 12));
        n.type = type;
        const size_t desc = at + 12 + ((namesz + 3) & ~3u);
        n.desc.assign(v.begin() + static_cast<long>(desc), v.begin() + static_cast<long>(desc + descsz));
        out.push_back(n);
        at = desc + ((descsz + 3) & ~3u);
    }
    EXPECT_EQ(at, v.size());
    return out;
}

// The dump is made by the second LWP, so its notes come first and the others follow in list order:
// 7, then 4 and 9.
TEST(core_notes, the_process_note_then_two_per_lwp_the_dumpers_first) {
    three_lwps t;
    note_state ns = {};
    ASSERT_EQ(coredump_elf32_notes(&t.l[1], &ns), 0);
    const std::vector<parsed_note> notes = parse_notes(flatten(ns));
    note_free(&ns);
    const struct {
        const char* name;
        uint32_t type;
        size_t size;
    } want[] = {
        {"Sorvik-CORE", 1, 160},
        {"Sorvik-CORE@7", 33, 68}, {"Sorvik-CORE@7", 37, 280},
        {"Sorvik-CORE@4", 33, 68}, {"Sorvik-CORE@4", 37, 280},
        {"Sorvik-CORE@9", 33, 68}, {"Sorvik-CORE@9", 37, 280},
    };
    // Stops the test on a wrong count, because the checks below index both arrays.
    ASSERT_EQ(notes.size(), std::size(want));
    for (size_t i = 0; i < notes.size(); i++) {
        EXPECT_EQ(notes[i].name, want[i].name) << i;
        EXPECT_EQ(notes[i].type, want[i].type) << i;
        EXPECT_EQ(notes[i].desc.size(), want[i].size) << i;
    }
    EXPECT_EQ(notes[2].desc, std::vector<uint8_t>(280, 0));

    sorvik_elfcore_procinfo cpi;
    std::memcpy(&cpi, notes[0].desc.data(), sizeof cpi);
    EXPECT_EQ(cpi.cpi_version, 1u);
    EXPECT_EQ(cpi.cpi_cpisize, 160u);
    EXPECT_EQ(cpi.cpi_signo, 11u);
    EXPECT_EQ(cpi.cpi_sigcode, 2u);
    // Pending: the process's and every LWP's; blocked: every LWP's mask.
    const uint32_t pend[4] = {0x3, 0x4, 0, 0x80000000}, blocked[4] = {0x500, 0, 0x200, 0};
    // The first word of the pending set is 0x1 from the process and 0x2 from LWP 4, giving 0x3. In
    // the blocked set, 0x100 from LWP 4 and 0x400 from LWP 9 give 0x500.
    EXPECT_EQ(std::memcmp(cpi.cpi_sigpend, pend, 16), 0);
    EXPECT_EQ(std::memcmp(cpi.cpi_sigmask, blocked, 16), 0);
    const uint32_t ign[4] = {0x10, 0, 0, 1}, cat[4] = {0x20, 0, 2, 0};
    EXPECT_EQ(std::memcmp(cpi.cpi_sigignore, ign, 16), 0);
    EXPECT_EQ(std::memcmp(cpi.cpi_sigcatch, cat, 16), 0);
    EXPECT_EQ(cpi.cpi_pid, 77);
    EXPECT_EQ(cpi.cpi_ppid, 5);
    EXPECT_EQ(cpi.cpi_pgrp, 66);
    EXPECT_EQ(cpi.cpi_sid, 60);
    EXPECT_EQ(cpi.cpi_ruid, 1234u);
    EXPECT_EQ(cpi.cpi_euid, 1234u);
    EXPECT_EQ(cpi.cpi_nlwps, 3u);
    EXPECT_STREQ(cpi.cpi_name, "many");
    EXPECT_EQ(cpi.cpi_name[31], '\0');
    EXPECT_EQ(cpi.cpi_siglwp, 7);
}

}  // namespace
