// Intrusive lists and tail queues: every insert and remove form against the
// expected order, with all links and the tail pointer checked after each
// step; iteration that unlinks; concatenation; one-way lists.

#include "sys/icircq.h"
#include "sys/ilist.h"
#include "sys/ktest.h"

namespace {

struct node {
    int id;
    struct {
        struct node* tqe_next;
        struct node** tqe_prev;
    } n_q;                // an entry, tail-queue names
    struct node* n_next;  // two plain fields
    struct node** n_prev;
    struct {
        struct node* le_next;
        struct node** le_prev;
    } n_l;                // an entry, list names
    struct node* n_snext;
};
struct other {
    struct node* n_next;
    struct node** n_prev;
};

// Checked views here, so the kernel image runs the poisoning as well.
using entry_q = basic_itailq<link_of<&node::n_q>, true>;
using field_q = basic_itailq<link_of<&node::n_next, &node::n_prev>, true>;
using entry_l = basic_ilist<link_of<&node::n_l>, true>;
using one_way = basic_islist<&node::n_snext, true>;

// A record of another type does not go onto the list.
template <class Q, class R>
concept goes_on = requires(Q q, R* r) { q.insert_tail(r); };
static_assert(goes_on<entry_q, node> && !goes_on<entry_q, other> && !goes_on<field_q, other>);

struct qhead {
    node* tqh_first;
    node** tqh_last;
};
struct lhead {
    node* lh_first;
};

node pool[6];
void reset_nodes() {
    for (int i = 0; i < 6; i++) pool[i] = node{};
    for (int i = 0; i < 6; i++) pool[i].id = i;
}

// The ids in order, each link checked: 0 when sound, else a code naming the
// first fault (1: a back pointer, 2: the tail pointer, 3: prev(), 4: last()).
template <class Q, class Link>
int walk(Q& q, node** first, node*** last, int* ids, int* n) {
    *n = 0;
    node** expect_prev = first;
    node* before = nullptr;
    for (node* e : q) {
        if (Link::prev(e) != expect_prev) return 1;
        if constexpr (requires { q.prev(e); })
            if (q.prev(e) != before) return 3;
        ids[(*n)++] = e->id;
        expect_prev = &Link::next(e);
        before = e;
        if (*n > 6) return 5;
    }
    if (last != nullptr) {
        if (*last != expect_prev) return 2;
        if constexpr (requires { q.last(); })
            if (q.last() != before) return 4;
    }
    return 0;
}

enum op_kind { HEAD, TAIL, AFTER, BEFORE, REMOVE, POP };
struct op {
    op_kind k;
    int a, b;  // the element (AFTER, BEFORE: a is the place, b the new one)
};
struct list_case {
    const char* name;
    op ops[7];
    int nops;
    int want[6];
    int nwant;
};

const list_case list_cases[] = {
    {"tail_keeps_order", {{TAIL, 0, 0}, {TAIL, 1, 0}, {TAIL, 2, 0}}, 3, {0, 1, 2}, 3},
    {"head_reverses", {{HEAD, 0, 0}, {HEAD, 1, 0}, {HEAD, 2, 0}}, 3, {2, 1, 0}, 3},
    {"head_then_tail", {{HEAD, 0, 0}, {TAIL, 1, 0}, {HEAD, 2, 0}}, 3, {2, 0, 1}, 3},
    {"after_last_moves_tail", {{TAIL, 0, 0}, {AFTER, 0, 1}, {TAIL, 2, 0}}, 3, {0, 1, 2}, 3},
    {"after_middle", {{TAIL, 0, 0}, {TAIL, 1, 0}, {AFTER, 0, 2}}, 3, {0, 2, 1}, 3},
    {"before_first", {{TAIL, 0, 0}, {BEFORE, 0, 1}, {HEAD, 2, 0}}, 3, {2, 1, 0}, 3},
    {"before_middle", {{TAIL, 0, 0}, {TAIL, 1, 0}, {BEFORE, 1, 2}}, 3, {0, 2, 1}, 3},
    {"remove_first", {{TAIL, 0, 0}, {TAIL, 1, 0}, {TAIL, 2, 0}, {REMOVE, 0, 0}}, 4, {1, 2}, 2},
    {"remove_middle", {{TAIL, 0, 0}, {TAIL, 1, 0}, {TAIL, 2, 0}, {REMOVE, 1, 0}}, 4, {0, 2}, 2},
    {"remove_last_then_tail",
     {{TAIL, 0, 0}, {TAIL, 1, 0}, {TAIL, 2, 0}, {REMOVE, 2, 0}, {TAIL, 3, 0}}, 5, {0, 1, 3}, 3},
    {"remove_only_then_tail", {{TAIL, 0, 0}, {REMOVE, 0, 0}, {TAIL, 1, 0}}, 3, {1}, 1},
    {"remove_all", {{TAIL, 0, 0}, {TAIL, 1, 0}, {REMOVE, 1, 0}, {REMOVE, 0, 0}}, 4, {}, 0},
    {"pop_to_empty_then_head", {{TAIL, 0, 0}, {TAIL, 1, 0}, {POP, 0, 0}, {POP, 0, 0}, {POP, 0, 0},
                                {HEAD, 2, 0}}, 6, {2}, 1},
    {"reinsert_after_remove", {{TAIL, 0, 0}, {TAIL, 1, 0}, {REMOVE, 0, 0}, {TAIL, 0, 0}}, 4, {1, 0}, 2},
    // Without a tail insert, so the head-only list runs them too.
    {"before_first_moves_the_head", {{HEAD, 0, 0}, {BEFORE, 0, 1}, {BEFORE, 0, 2}}, 3, {1, 2, 0}, 3},
    {"after_then_remove_last_and_first",
     {{HEAD, 0, 0}, {AFTER, 0, 1}, {AFTER, 0, 2}, {REMOVE, 1, 0}, {REMOVE, 0, 0}}, 5, {2}, 1},
    {"pop_then_after_the_new_first", {{HEAD, 0, 0}, {HEAD, 1, 0}, {POP, 0, 0}, {AFTER, 0, 2}, {HEAD, 3, 0}},
     5, {3, 0, 2}, 3},
};

// Runs c on a fresh q over head h; 0 when every step left sound links and
// the end is the expected order, else 10 * step + the fault (step nops: the
// final order).
template <class Q, class Link, class Head>
int run_case(const list_case& c, Head& h, node** first, node*** last) {
    reset_nodes();
    Q q(h);
    q.init();
    int ids[8], n;
    for (int s = 0; s < c.nops; s++) {
        const op& o = c.ops[s];
        node* a = &pool[o.a];
        switch (o.k) {
        case HEAD: q.insert_head(a); break;
        case TAIL:
            if constexpr (requires { q.insert_tail(a); }) q.insert_tail(a);
            break;
        case AFTER: q.insert_after(a, &pool[o.b]); break;
        case BEFORE: q.insert_before(a, &pool[o.b]); break;
        case REMOVE:
            q.remove(a);
            if (q.linked(a) || reinterpret_cast<uintptr_t>(Link::next(a)) != ilist_detail::poison_next)
                return 10 * s + 6;  // not poisoned
            break;
        case POP: {
            node* f = q.first();
            if (q.remove_head() != f) return 10 * s + 7;
            break;
        }
        }
        if (int fault = walk<Q, Link>(q, first, last, ids, &n)) return 10 * s + fault;
    }
    int bad = 10 * c.nops + 8;
    if (walk<Q, Link>(q, first, last, ids, &n) != 0 || n != c.nwant || q.empty() != (n == 0)) return bad;
    for (int i = 0; i < n; i++)
        if (ids[i] != c.want[i]) return bad;
    return 0;
}

bool uses_tail(const list_case& c) {
    for (int s = 0; s < c.nops; s++)
        if (c.ops[s].k == TAIL) return true;
    return false;
}

}  // namespace

// A failing case is named, with 10 * its step + the fault code.
KTEST(ilist, every_insert_and_remove_form_keeps_all_links) {
    const char* bad = nullptr;
    int code = 0;
    for (const list_case& c : list_cases) {
        int r[3] = {};
        qhead h1{}, h2{};
        lhead h3{};
        r[0] = run_case<entry_q, link_of<&node::n_q>>(c, h1, &h1.tqh_first, &h1.tqh_last);
        r[1] = run_case<field_q, link_of<&node::n_next, &node::n_prev>>(c, h2, &h2.tqh_first, &h2.tqh_last);
        if (!uses_tail(c)) r[2] = run_case<entry_l, link_of<&node::n_l>>(c, h3, &h3.lh_first, nullptr);
        for (int v : r)
            if (v != 0 && bad == nullptr) {
                bad = c.name;
                code = v;
            }
    }
    KT_EXPECT_STREQ(bad, (const char*)nullptr);
    KT_EXPECT_EQ(code, 0);
}

namespace {
// The ids of q in order, as a number: 0, 1, 2 -> 1 2 3 read as 123.
template <class Q>
int order_of(const Q& q) {
    int v = 0;
    for (node* e : q) v = v * 10 + e->id + 1;
    return v;
}
}  // namespace

KTEST(ilist, safe_iteration_may_unlink_the_current_element) {
    struct {
        int drop_mask;  // ids unlinked during the walk
        int want;
    } cases[] = {{0x00, 123456}, {0x3f, 0}, {0x01, 23456}, {0x20, 12345}, {0x15, 246}, {0x2a, 135}};
    for (const auto& c : cases) {
        reset_nodes();
        qhead h{};
        entry_q q(h);
        q.init();
        for (node& n : pool) q.insert_tail(&n);
        int visited = 0;
        for (node* e : q.safe()) {
            visited++;
            if (c.drop_mask & (1 << e->id)) q.remove(e);
        }
        KT_EXPECT_EQ(visited, 6);
        KT_EXPECT_EQ(order_of(q), c.want);
        KT_EXPECT_EQ(q.last() == nullptr, c.want == 0);
        if (node* l = q.last()) {
            KT_EXPECT_EQ(h.tqh_last, &l->n_q.tqe_next);
        }
    }
}

KTEST(ilist, concat_moves_everything_and_keeps_the_tail) {
    struct {
        int na, nb;  // elements 0..na-1 on a, na..na+nb-1 on b
    } cases[] = {{0, 0}, {0, 2}, {2, 0}, {3, 2}, {1, 1}};
    for (const auto& c : cases) {
        reset_nodes();
        qhead ha{}, hb{};
        field_q a(ha), b(hb);
        a.init();
        b.init();
        int want = 0;
        for (int i = 0; i < c.na + c.nb; i++) {
            (i < c.na ? a : b).insert_tail(&pool[i]);
            want = want * 10 + i + 1;
        }
        a.concat(b);
        int ids[8], n;
        KT_EXPECT_EQ((walk<field_q, link_of<&node::n_next, &node::n_prev>>(a, &ha.tqh_first, &ha.tqh_last, ids, &n)),
                     0);
        KT_EXPECT_TRUE(b.empty());
        KT_EXPECT_EQ(hb.tqh_last, &hb.tqh_first);
        KT_EXPECT_EQ(order_of(a), want);
        // The tail pointer must be b's old one: a last element lands after it.
        a.insert_tail(&pool[5]);
        KT_EXPECT_EQ(order_of(a), want * 10 + 6);
        KT_EXPECT_EQ(a.prev(&pool[5]), c.na + c.nb ? &pool[c.na + c.nb - 1] : nullptr);
    }
}

KTEST(ilist, one_way_list_removes_first_middle_last_and_refuses_none) {
    struct {
        int remove_id;
        int want;
    } cases[] = {{0, 234}, {1, 134}, {3, 123}};
    for (const auto& c : cases) {
        reset_nodes();
        node* first = nullptr;
        one_way l(first);
        l.insert_head(&pool[3]);
        l.insert_head(&pool[0]);
        l.insert_after(&pool[0], &pool[1]);
        l.insert_after(&pool[1], &pool[2]);
        KT_EXPECT_EQ(order_of(l), 1234);
        l.remove(&pool[c.remove_id]);
        KT_EXPECT_EQ(order_of(l), c.want);
        KT_EXPECT_EQ(l.remove_if([](node* n) { return n->id == 4; }), (node*)nullptr);
        node* got = l.remove_if([&](node* n) { return n->id == (c.remove_id == 1 ? 2 : 1); });
        KT_EXPECT_EQ(got, &pool[c.remove_id == 1 ? 2 : 1]);
        KT_EXPECT_EQ(l.remove_head(), &pool[c.remove_id == 0 ? 2 : 0]);
    }
}

namespace {

struct snode {
    int id;
    struct {
        struct snode* sqe_next;
    } s_q;
};
struct sqhead {
    snode* sqh_first;
    snode** sqh_last;
};
using simple_q = basic_isimpleq<&snode::s_q, true>;

// The ids in order as a number (0, 1 -> 12), or -1 when the tail pointer
// is not the last element's next field (the first pointer when empty).
int simple_order(const simple_q& q, const sqhead& h) {
    int v = 0;
    snode* const* last = &h.sqh_first;
    for (snode* e : q) {
        v = v * 10 + e->id + 1;
        last = &e->s_q.sqe_next;
    }
    return h.sqh_last == last ? v : -1;
}

}  // namespace

KTEST(ilist, simple_queue_keeps_its_tail_through_drains_and_refills) {
    struct {
        int pops;  // after three inserts, before a fourth
        int want;
    } cases[] = {{0, 1234}, {1, 234}, {2, 34}, {3, 4}, {4, 4}};
    for (const auto& c : cases) {
        snode pool_s[4];
        for (int i = 0; i < 4; i++) pool_s[i] = snode{i, {}};
        sqhead h;
        h.sqh_first = &pool_s[3];  // stale: the head starts out emptied
        h.sqh_last = nullptr;
        ihead_init(h);
        simple_q q(h);
        KT_EXPECT_TRUE(q.empty());
        KT_EXPECT_EQ(simple_order(q, h), 0);
        for (int i = 0; i < 3; i++) q.insert_tail(&pool_s[i]);
        for (int i = 0; i < c.pops; i++) KT_EXPECT_EQ(q.remove_head(), i < 3 ? &pool_s[i] : (snode*)nullptr);
        KT_EXPECT_EQ(simple_order(q, h), c.pops >= 3 ? 0 : c.want / 10);
        q.insert_tail(&pool_s[3]);
        KT_EXPECT_EQ(simple_order(q, h), c.want);
    }
}

// Removing any element, or inserting at the head, leaves the tail pointer
// on the last element's next field, so a later tail insert lands at the
// end; the removed element comes back poisoned.
KTEST(ilist, simple_queue_remove_anywhere_and_insert_head_keep_its_tail) {
    struct {
        int remove;  // of three inserted at the tail (-1: none)
        int head;    // inserted at the head after that (-1: none)
        int want;    // after a tail insert of node 3
    } cases[] = {{0, -1, 234}, {1, -1, 134}, {2, -1, 124}, {2, 2, 3124}, {-1, -1, 1234}};
    for (const auto& c : cases) {
        snode pool_s[4];
        for (int i = 0; i < 4; i++) pool_s[i] = snode{i, {}};
        sqhead h;
        ihead_init(h);
        simple_q q(h);
        for (int i = 0; i < 3; i++) q.insert_tail(&pool_s[i]);
        if (c.remove >= 0) {
            q.remove(&pool_s[c.remove]);
            KT_EXPECT_EQ(reinterpret_cast<uintptr_t>(pool_s[c.remove].s_q.sqe_next), ilist_detail::poison_next);
        }
        if (c.head >= 0) q.insert_head(&pool_s[c.head]);
        q.insert_tail(&pool_s[3]);
        KT_EXPECT_EQ(simple_order(q, h), c.want);
    }
    // Into an empty queue the head insert is the tail as well.
    snode a{0, {}}, b{1, {}};
    sqhead h;
    ihead_init(h);
    simple_q q(h);
    q.insert_head(&a);
    q.insert_tail(&b);
    KT_EXPECT_EQ(simple_order(q, h), 12);
    q.remove(&b);
    q.remove(&a);
    KT_EXPECT_TRUE(q.empty());
    KT_EXPECT_EQ(simple_order(q, h), 0);
}

KTEST(ilist, remove_head_drains_a_head_copied_by_value) {
    reset_nodes();
    qhead h{};
    entry_q q(h);
    q.init();
    for (int i = 0; i < 3; i++) q.insert_tail(&pool[i]);
    qhead copy = h;  // the first element still points back at h
    entry_q c(copy);
    int order = 0;
    while (node* n = c.remove_head()) order = order * 10 + n->id + 1;
    KT_EXPECT_EQ(order, 123);
    KT_EXPECT_TRUE(c.empty());
    KT_EXPECT_EQ(copy.tqh_last, &copy.tqh_first);
    KT_EXPECT_EQ(h.tqh_first, &pool[0]);  // the original head was not written
}

namespace {

// A circular queue whose link is not at the start of its record, so every
// element the view hands out goes through the link's offset.
struct clink {
    struct clink* c_next;
    struct clink* c_prev;
};
struct cnode {
    int id;
    struct clink c_l;
};
using circ = basic_icircq<&cnode::c_l, &clink::c_next, &clink::c_prev, true>;

cnode cpool[6];
void reset_cnodes() {
    for (int i = 0; i < 6; i++) cpool[i] = cnode{i, {}};
}

// The ids in order as a number (0, 1, 2 -> 123), or -1 when a link in
// either direction, the head's included, disagrees.
int circ_order(const circ& q, const clink& h) {
    int v = 0, n = 0;
    const clink* before = &h;
    for (cnode* e : q) {
        if (e->c_l.c_prev != before || before->c_next != &e->c_l || ++n > 6) return -1;
        v = v * 10 + e->id + 1;
        before = &e->c_l;
    }
    if (h.c_prev != before || before->c_next != &h) return -1;
    return v;
}

}  // namespace

KTEST(ilist, circular_queue_keeps_both_directions_and_the_head) {
    enum { TAIL, REMOVE, POP };
    struct {
        const char* name;
        int ops[6][2];
        int nops;
        int want;
    } cases[] = {
        {"tail_keeps_order", {{TAIL, 0}, {TAIL, 1}, {TAIL, 2}}, 3, 123},
        {"remove_first", {{TAIL, 0}, {TAIL, 1}, {TAIL, 2}, {REMOVE, 0}}, 4, 23},
        {"remove_middle", {{TAIL, 0}, {TAIL, 1}, {TAIL, 2}, {REMOVE, 1}}, 4, 13},
        {"remove_last_then_tail", {{TAIL, 0}, {TAIL, 1}, {TAIL, 2}, {REMOVE, 2}, {TAIL, 3}}, 5, 124},
        {"remove_only_leaves_the_head_alone", {{TAIL, 0}, {REMOVE, 0}}, 2, 0},
        {"reinsert_after_remove", {{TAIL, 0}, {TAIL, 1}, {REMOVE, 0}, {TAIL, 0}}, 4, 21},
        {"pop_all_then_tail", {{TAIL, 0}, {TAIL, 1}, {POP, 0}, {POP, 0}, {TAIL, 2}}, 5, 3},
    };
    for (const auto& c : cases) {
        reset_cnodes();
        clink h;
        circ q(h);
        q.init();
        const char* bad = nullptr;
        for (int s = 0; s < c.nops && bad == nullptr; s++) {
            cnode* a = &cpool[c.ops[s][1]];
            switch (c.ops[s][0]) {
            case TAIL: q.insert_tail(a); break;
            case REMOVE:
                circ::remove(a);
                if (circ::linked(a) || reinterpret_cast<uintptr_t>(a->c_l.c_next) != ilist_detail::poison_next)
                    bad = c.name;  // not poisoned
                break;
            case POP: {
                cnode* f = q.first();
                if (f == nullptr) {
                    bad = c.name;
                    break;
                }
                circ::remove(f);
                break;
            }
            }
            if (circ_order(q, h) < 0) bad = c.name;
        }
        KT_EXPECT_STREQ(bad, (const char*)nullptr);
        KT_EXPECT_EQ(circ_order(q, h), c.want);
        KT_EXPECT_EQ(q.empty(), c.want == 0);
        KT_EXPECT_EQ(q.first() == nullptr, c.want == 0);
    }
}

KTEST(ilist, circular_concat_moves_everything_and_empties_the_source) {
    struct {
        int na, nb;  // elements 0..na-1 on a, na..na+nb-1 on b
    } cases[] = {{0, 0}, {0, 2}, {2, 0}, {3, 2}, {1, 1}};
    for (const auto& c : cases) {
        reset_cnodes();
        clink ha, hb;
        circ a(ha), b(hb);
        a.init();
        b.init();
        int want = 0;
        for (int i = 0; i < c.na + c.nb; i++) {
            (i < c.na ? a : b).insert_tail(&cpool[i]);
            want = want * 10 + i + 1;
        }
        a.concat(b);
        KT_EXPECT_EQ(circ_order(a, ha), want);
        KT_EXPECT_EQ(circ_order(b, hb), 0);
        KT_EXPECT_TRUE(b.empty());
        // a's head must now end at b's old last element.
        a.insert_tail(&cpool[5]);
        KT_EXPECT_EQ(circ_order(a, ha), want * 10 + 6);
    }
}

KTEST(ilist, circular_safe_iteration_may_unlink_the_current_element) {
    struct {
        int drop_mask;  // ids unlinked during the walk
        int want;
    } cases[] = {{0x00, 123456}, {0x3f, 0}, {0x01, 23456}, {0x20, 12345}, {0x15, 246}};
    for (const auto& c : cases) {
        reset_cnodes();
        clink h;
        circ q(h);
        q.init();
        for (cnode& n : cpool) q.insert_tail(&n);
        int visited = 0;
        for (cnode* e : q.safe()) {
            visited++;
            if (c.drop_mask & (1 << e->id)) circ::remove(e);
        }
        KT_EXPECT_EQ(visited, 6);
        KT_EXPECT_EQ(circ_order(q, h), c.want);
    }
}
