// A circular two-way queue, the view beside those of sys/ilist.h for
// records whose link is a pair of pointers to links: the head is such a
// link too, pointing at itself when the queue is empty, so a queue costs
// no more than its head and an element needs no head to leave it.  Named
// by the record's link member and the link's two fields:
//
//   icircq<&callout_impl::c_list, &callout_circq::cq_next, &callout_circq::cq_prev>
//
// Checked views (as in sys/ilist.h) poison an unlinked element's links and
// panic, naming the caller, on the insert of an element still on a queue,
// the removal of one on none, or links that disagree around it.  An
// element counts as unlinked when its back pointer is null or poisoned.
#pragma once

#include "sys/ilist.h"

template <auto Entry, auto Next, auto Prev, bool Checked = ILIST_CHECKED>
class basic_icircq {
public:
    using T = typename ilist_detail::member<decltype(Entry)>::record;
    using L = typename ilist_detail::member<decltype(Entry)>::field;
    static_assert(__is_same(decltype(Next), L * L::*) && __is_same(decltype(Prev), L * L::*),
                  "next and back fields of the link, each a pointer to a link");

    constexpr explicit basic_icircq(L& head) : head_(head) {}

    constexpr void init() { head_.*Next = head_.*Prev = &head_; }
    constexpr bool empty() const { return head_.*Next == &head_; }
    T* first() const { return empty() ? nullptr : owner(head_.*Next); }

    static constexpr bool linked(T* n) {
        L* p = (n->*Entry).*Prev;
        return p != nullptr && (!Checked || p != ilist_detail::poison<L*>(ilist_detail::poison_prev));
    }
    static constexpr void init_entry(T* n) {
        L& e = n->*Entry;
        e.*Next = nullptr;
        e.*Prev = nullptr;
    }
    // Storage that was never an element: only checked views spend the stores.
    static constexpr void new_entry(T* n) {
        if constexpr (Checked) init_entry(n);
    }

    constexpr void insert_tail(T* n, const char* who = __builtin_FUNCTION()) {
        if (Checked && linked(n)) ilist_detail::fail(who, "insert of an element already on a list:", n);
        L& e = n->*Entry;
        L* last = head_.*Prev;
        e.*Prev = last;
        e.*Next = &head_;
        last->*Next = &e;
        head_.*Prev = &e;
    }
    static constexpr void remove(T* n, const char* who = __builtin_FUNCTION()) {
        L& e = n->*Entry;
        if constexpr (Checked) {
            if (!linked(n)) ilist_detail::fail(who, "remove of an element on no list:", n);
            if ((e.*Next)->*Prev != &e || (e.*Prev)->*Next != &e) ilist_detail::fail(who, "links broken around", n);
        }
        (e.*Next)->*Prev = e.*Prev;
        (e.*Prev)->*Next = e.*Next;
        if constexpr (Checked) {
            e.*Next = ilist_detail::poison<L*>(ilist_detail::poison_next);
            e.*Prev = ilist_detail::poison<L*>(ilist_detail::poison_prev);
        }
    }
    // Moves every element of o to the end of this queue; o ends empty.
    constexpr void concat(basic_icircq& o) {
        if (o.empty()) return;
        L* first = o.head_.*Next;
        L* last = o.head_.*Prev;
        first->*Prev = head_.*Prev;
        (head_.*Prev)->*Next = first;
        last->*Next = &head_;
        head_.*Prev = last;
        o.init();
    }

    struct iter {
        L* cur;
        T* operator*() const { return owner(cur); }
        iter& operator++() {
            cur = cur->*Next;
            return *this;
        }
        bool operator!=(const iter& o) const { return cur != o.cur; }
    };
    // Reads the next link before the body sees the element.
    struct safe_iter {
        L* cur;
        L* nxt;
        T* operator*() const { return owner(cur); }
        safe_iter& operator++() {
            cur = nxt;
            nxt = cur->*Next;
            return *this;
        }
        bool operator!=(const safe_iter& o) const { return cur != o.cur; }
    };
    iter begin() const { return {head_.*Next}; }
    iter end() const { return {&head_}; }
    ilist_detail::range<safe_iter> safe() const {
        return {{head_.*Next, (head_.*Next)->*Next}, {&head_, nullptr}};
    }

private:
    static T* owner(L* l) { return reinterpret_cast<T*>(reinterpret_cast<char*>(l) - link_offset()); }
    // The link's place in its record, from storage that holds no record.
    static uintptr_t link_offset() {
        union probe {
            char c;
            T t;
            probe() : c() {}
            ~probe() {}
        } p;
        return static_cast<uintptr_t>(reinterpret_cast<char*>(&(p.t.*Entry)) - reinterpret_cast<char*>(&p));
    }

    L& head_;
};

template <auto Entry, auto Next, auto Prev>
using icircq = basic_icircq<Entry, Next, Prev>;
