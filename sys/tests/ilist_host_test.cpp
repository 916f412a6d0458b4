// The checked lists' panics: each names the calling routine.

#include <gtest/gtest.h>

#include <machine/cpu.h>

#include "sys/callback.h"
#include "sys/icircq.h"
#include "sys/ilist.h"
#include "sys/lwp.h"
#include "tests/host/host_kernel.h"

namespace {

// Carries two independent sets of links, so one record type serves both list kinds: r_q for the
// two-way queue, where tqe_prev holds the address of the pointer that leads to this element, and
// r_next for the one-way list.
struct rec {
    struct {
        struct rec* tqe_next;
        struct rec** tqe_prev;
    } r_q;
    struct rec* r_next;
};
struct qhead {
    rec* tqh_first;
    rec** tqh_last;
};
using queue = itailq<&rec::r_q>;
using one_way = islist<&rec::r_next>;
// Without the checks the misuses below would not panic, so a build that lacks them stops here
// instead of failing test by test.
static_assert(ILIST_CHECKED, "the host build checks its lists");

// The wrapper's own name is the start of the expected panic text, so renaming it means changing
// the cases too. It makes only the second insert; the test body makes the first.
void insert_twice(queue& q, rec* r) { q.insert_tail(r); }
void remove_twice(queue& q, rec* r) { q.remove(r); }

}  // namespace

TEST(ilist_host, misuse_panics_with_the_callers_name) {
    enum { INSERT_LINKED, REMOVE_UNLINKED, REMOVE_NEVER_LINKED, REMOVE_FROM_OTHER_QUEUE, BROKEN_BACK_LINK };
    struct {
        int kind;
        const char* text;
    } cases[] = {
        {INSERT_LINKED, "insert_twice: insert of an element already on a list"},
        {REMOVE_UNLINKED, "remove_twice: remove of an element on no list"},
        {REMOVE_NEVER_LINKED, "remove_twice: remove of an element on no list"},
        {REMOVE_FROM_OTHER_QUEUE, "remove_twice: remove of an element not on this queue"},
        {BROKEN_BACK_LINK, "remove_twice: links broken around"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Zeroed links count as never linked, which lets r[0] and r[1] be inserted. r[2] stays off
        // both queues for the whole pass.
        rec r[3]{};
        qhead h{}, other{};
        queue q(h), o(other);
        q.init();
        o.init();
        q.insert_tail(&r[0]);
        q.insert_tail(&r[1]);
        switch (c.kind) {
        case INSERT_LINKED: HOST_EXPECT_PANIC(insert_twice(q, &r[0]), c.text); break;
        case REMOVE_UNLINKED:
            // This first removal is legal and must pass; the second one then meets poisoned links
            // rather than null ones, yet has to give the same text as REMOVE_NEVER_LINKED.
            q.remove(&r[1]);
            HOST_EXPECT_PANIC(remove_twice(q, &r[1]), c.text);
            break;
        case REMOVE_NEVER_LINKED: HOST_EXPECT_PANIC(remove_twice(q, &r[2]), c.text); break;
        // r[1] is properly linked, but in q, while o is empty. The text therefore differs from
        // that for an element on no list.
        case REMOVE_FROM_OTHER_QUEUE: HOST_EXPECT_PANIC(remove_twice(o, &r[1]), c.text); break;
        case BROKEN_BACK_LINK:
            // The right value is &r[0].r_q.tqe_next, which points to r[1]. After the write the
            // back link leads to r[2]'s next pointer, which is null, so it no longer leads back to
            // r[1].
            r[1].r_q.tqe_prev = &r[2].r_q.tqe_next;  // a stray write
            HOST_EXPECT_PANIC(remove_twice(q, &r[1]), c.text);
            break;
        }
    }
}

TEST(ilist_host, removal_poisons_both_links) {
    rec r{};
    qhead h{};
    queue q(h);
    q.init();
    q.insert_tail(&r);
    q.remove(&r);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(r.r_q.tqe_next), ilist_detail::poison_next);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(r.r_q.tqe_prev), ilist_detail::poison_prev);
    // Both links are non-null here, so linked() has to recognise the poison as well as null.
    EXPECT_FALSE(q.linked(&r));
    q.insert_head(&r);  // a poisoned element goes back on
    EXPECT_EQ(h.tqh_first, &r);
}

namespace {
struct clink {
    struct clink* c_next;
    struct clink* c_prev;
};
struct crec {
    // Puts c_l at a nonzero offset, so the address of the link and that of its record differ, and
    // a mix-up of the two would show.
    long pad;
    struct clink c_l;
};
using circ = icircq<&crec::c_l, &clink::c_next, &clink::c_prev>;
void circ_insert_twice(circ& q, crec* r) { q.insert_tail(r); }
// Removal takes no queue, so the circular cases have no counterpart to REMOVE_FROM_OTHER_QUEUE.
void circ_remove_twice(crec* r) { circ::remove(r); }
}  // namespace

TEST(ilist_host, circular_queue_misuse_panics_with_the_callers_name) {
    enum { INSERT_LINKED, REMOVE_UNLINKED, REMOVE_NEVER_LINKED, BROKEN_BACK_LINK };
    struct {
        int kind;
        const char* text;
    } cases[] = {
        {INSERT_LINKED, "circ_insert_twice: insert of an element already on a list"},
        {REMOVE_UNLINKED, "circ_remove_twice: remove of an element on no list"},
        {REMOVE_NEVER_LINKED, "circ_remove_twice: remove of an element on no list"},
        {BROKEN_BACK_LINK, "circ_remove_twice: links broken around"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        crec r[3]{};
        // The head is a bare link with indeterminate pointers until init() sets them, so init()
        // must come before the first insert.
        clink h;
        circ q(h);
        q.init();
        q.insert_tail(&r[0]);
        q.insert_tail(&r[1]);
        switch (c.kind) {
        case INSERT_LINKED: HOST_EXPECT_PANIC(circ_insert_twice(q, &r[1]), c.text); break;
        case REMOVE_UNLINKED:
            circ::remove(&r[0]);
            HOST_EXPECT_PANIC(circ_remove_twice(&r[0]), c.text);
            break;
        case REMOVE_NEVER_LINKED: HOST_EXPECT_PANIC(circ_remove_twice(&r[2]), c.text); break;
        case BROKEN_BACK_LINK:
            r[1].c_l.c_prev = &r[2].c_l;  // a stray write
            HOST_EXPECT_PANIC(circ_remove_twice(&r[1]), c.text);
            break;
        }
    }
}

TEST(ilist_host, one_way_remove_of_a_stranger_panics) {
    rec r[2]{};
    rec* first = nullptr;
    one_way l(first);
    l.insert_head(&r[0]);
    // r[1] has no back link to inspect. The refused removal must also leave the list whole, since
    // r[0] is removed normally right after.
    HOST_EXPECT_PANIC(l.remove(&r[1]), "remove of an element not on this list");
    l.remove(&r[0]);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(r[0].r_next), ilist_detail::poison_next);
}

// Through a subsystem: the callback lists once let an entry be registered
// twice (a cycle in the list) or one never registered be unregistered (a
// write through a stale back pointer).
TEST(ilist_host, a_callback_entry_registered_twice_or_never_panics) {
    struct lwp* saved = curlwp;
    struct lwp me{};
    // Points the CPU at a local, so the saved value has to be put back before the test returns.
    curcpu()->ci_curlwp = &me;
    auto fn = [](struct callback_entry*, void*, void*) { return 0; };
    struct {
        bool register_first;
        // The name expected is that of the callback routine, as the direct caller of the list
        // operation, not that of the test.
        const char* text;
    } cases[] = {
        {true, "callback_register: insert of an element already on a list"},
        {false, "callback_unregister: remove of an element on no list"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Head and entry are new in each pass: the first case leaves ce registered, while the
        // second needs an entry that never was.
        struct callback_head ch;
        callback_head_init(&ch, SPL_NONE);
        struct callback_entry ce{};
        if (c.register_first) {
            callback_register(&ch, &ce, nullptr, fn);
            HOST_EXPECT_PANIC(callback_register(&ch, &ce, nullptr, fn), c.text);
        } else {
            HOST_EXPECT_PANIC(callback_unregister(&ch, &ce), c.text);
        }
    }
    curcpu()->ci_curlwp = saved;
}
