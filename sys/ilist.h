// Typed intrusive lists: views over the link fields that records already
// carry, so the records keep their laid-down shapes and every link and
// unlink is written once, here.
//
// Two-way links are a next pointer and a pointer to the previous element's
// next pointer (or to the head's first pointer).  They are named by pointer
// to member, which fixes the record type, so a record of another type does
// not compile onto the list:
//
//   link_of<&lwp::l_sibling>                 an entry {le_next, le_prev},
//                                            {tqe_next, tqe_prev} or
//                                            {next, prev}
//   link_of<&irqhandler::ih_next, &irqhandler::ih_prev>   two plain fields
//
// and the views are
//
//   ilist<M...>   head: the first pointer (an lh_first head, or any T*)
//   itailq<M...>  head: the first pointer and the pointer to the last
//                 element's next (a tqh_first/tqh_last head, or both)
//   islist<M>     one-way links (a next field, an entry {sle_next} or
//                 {sqe_next}, or the next half of a two-way entry); head:
//                 the first pointer.  Removal walks the list.
//   isimpleq<M>   one-way links with the tail kept: the first pointer and
//                 the pointer to the last element's next (a sqh_first/
//                 sqh_last head, or both); insert at either end, remove
//                 at the head (or anywhere, walking the queue).
//
// A view holds references to the head's pointers and nothing else; it is
// made where it is used and costs nothing.  Plain iteration
// (`for (T* x : q)`) must not unlink the element it stands on; `q.safe()`
// reads each next pointer before the body runs, so the body may unlink
// the current element (and only that one).
//
// Checked views (the default in the host tests, which run under the
// sanitizers, and in sorvik-test; `basic_ilist<L, true>` anywhere) poison
// the links of an unlinked element and panic, naming the calling routine,
// when an element still on a list is inserted, one not on a list is
// removed, or the links around it disagree.  Unchecked views do the plain
// pointer work and no more: they are what sorvik's fast paths inline.
// Either way an element counts as unlinked when its back pointer is null
// or poisoned, so records start zeroed, or through `new_entry` (fresh
// storage) or `init_entry` (null links that the code itself tests).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "sys/systm.h"  // panic

// Checked where the allocators' checks are compiled in: the host tests and
// sorvik-test; sorvik (and the bench image) get the plain views.
#ifndef ILIST_CHECKED
#ifdef KERNEL_ALLOC_CHECK
#define ILIST_CHECKED true
#else
#define ILIST_CHECKED false
#endif
#endif

namespace ilist_detail {

template <class M>
struct member;
template <class E, class T>
struct member<E T::*> {
    using record = T;
    using field = E;
};

// Poison: odd values, which no element's address or field address can be.
template <class P>
inline P poison(uintptr_t v) {
    return reinterpret_cast<P>(v);
}
constexpr uintptr_t poison_next = 0xdead4e01u;
constexpr uintptr_t poison_prev = 0xdead5001u;

[[noreturn]] __attribute__((cold, noinline)) inline void fail(const char* who, const char* what,
                                                             const void* n) {
    panic("%s: %s %p", who, what, n);
}

}  // namespace ilist_detail

// The two-way link through an entry field.
template <auto Entry>
struct entry_link {
    using T = typename ilist_detail::member<decltype(Entry)>::record;
    static constexpr T*& next(T* n) {
        auto& e = n->*Entry;
        if constexpr (requires { e.le_next; })
            return e.le_next;
        else if constexpr (requires { e.tqe_next; })
            return e.tqe_next;
        else
            return e.next;
    }
    static constexpr T**& prev(T* n) {
        auto& e = n->*Entry;
        if constexpr (requires { e.le_prev; })
            return e.le_prev;
        else if constexpr (requires { e.tqe_prev; })
            return e.tqe_prev;
        else
            return e.prev;
    }
};

// The two-way link through two plain fields of the record.
template <auto Next, auto Prev>
struct field_link {
    using T = typename ilist_detail::member<decltype(Next)>::record;
    static_assert(__is_same(decltype(Next), T * T::*) && __is_same(decltype(Prev), T * *T::*),
                  "a next field T* and a back field T** of the same record");
    static constexpr T*& next(T* n) { return n->*Next; }
    static constexpr T**& prev(T* n) { return n->*Prev; }
};

namespace ilist_detail {
template <auto... M>
struct link_pick;
template <auto E>
struct link_pick<E> {
    using type = entry_link<E>;
};
template <auto N, auto P>
struct link_pick<N, P> {
    using type = field_link<N, P>;
};

template <class Link>
struct iter {
    using T = typename Link::T;
    T* cur;
    constexpr T* operator*() const { return cur; }
    constexpr iter& operator++() {
        cur = Link::next(cur);
        return *this;
    }
    constexpr bool operator!=(const iter& o) const { return cur != o.cur; }
};
// Reads the next pointer before the body sees the element.
template <class Link>
struct safe_iter {
    using T = typename Link::T;
    T* cur;
    T* nxt;
    constexpr explicit safe_iter(T* c) : cur(c), nxt(c ? Link::next(c) : nullptr) {}
    constexpr T* operator*() const { return cur; }
    constexpr safe_iter& operator++() {
        cur = nxt;
        nxt = cur ? Link::next(cur) : nullptr;
        return *this;
    }
    constexpr bool operator!=(const safe_iter& o) const { return cur != o.cur; }
};
template <class It>
struct range {
    It b, e;
    constexpr It begin() const { return b; }
    constexpr It end() const { return e; }
};
}  // namespace ilist_detail

template <auto... M>
using link_of = typename ilist_detail::link_pick<M...>::type;

// Element operations shared by lists and tail queues: they need no head,
// except that a tail queue must fix its last pointer (itailq wraps them).
template <class Link, bool Checked>
struct ilist_ops {
    using T = typename Link::T;

    static constexpr bool linked(T* n) {
        T** p = Link::prev(n);
        return p != nullptr && (!Checked || p != ilist_detail::poison<T**>(ilist_detail::poison_prev));
    }
    // Marks n as on no list (null links), where code asks `linked` later.
    static constexpr void init_entry(T* n) {
        Link::next(n) = nullptr;
        Link::prev(n) = nullptr;
    }
    // Storage that was never an element, or held someone else's data
    // (unzeroed memory, a freed object): on no list.  Only checked views
    // look, so only they spend the stores.
    static constexpr void new_entry(T* n) {
        if constexpr (Checked) init_entry(n);
    }
    static constexpr void check_unlinked(T* n, const char* who) {
        if (Checked && linked(n)) ilist_detail::fail(who, "insert of an element already on a list:", n);
    }
    static constexpr void check_linked(T* n, const char* who) {
        if constexpr (Checked) {
            if (!linked(n)) ilist_detail::fail(who, "remove of an element on no list:", n);
            T* nx = Link::next(n);
            if (*Link::prev(n) != n || (nx != nullptr && Link::prev(nx) != &Link::next(n)))
                ilist_detail::fail(who, "links broken around", n);
        }
    }
    static constexpr void poison(T* n) {
        if constexpr (Checked) {
            Link::next(n) = ilist_detail::poison<T*>(ilist_detail::poison_next);
            Link::prev(n) = ilist_detail::poison<T**>(ilist_detail::poison_prev);
        }
    }
    // Links n in at *pp, before the element *pp held.
    static constexpr void link_at(T** pp, T* n) {
        T* nx = *pp;
        Link::next(n) = nx;
        if (nx != nullptr) Link::prev(nx) = &Link::next(n);
        *pp = n;
        Link::prev(n) = pp;
    }
    static constexpr void unlink(T* n) {
        T* nx = Link::next(n);
        if (nx != nullptr) Link::prev(nx) = Link::prev(n);
        *Link::prev(n) = nx;
    }
    static constexpr T* next(T* n) { return Link::next(n); }
};

// A list with a first pointer only.
template <class Link, bool Checked = ILIST_CHECKED>
class basic_ilist : public ilist_ops<Link, Checked> {
    using ops = ilist_ops<Link, Checked>;

public:
    using T = typename Link::T;

    constexpr explicit basic_ilist(T*& first) : first_(first) {}
    template <class H>
        requires requires(H h) { h.lh_first; }
    constexpr explicit basic_ilist(H& head) : first_(head.lh_first) {}

    constexpr void init() { first_ = nullptr; }
    constexpr bool empty() const { return first_ == nullptr; }
    constexpr T* first() const { return first_; }

    constexpr void insert_head(T* n, const char* who = __builtin_FUNCTION()) {
        ops::check_unlinked(n, who);
        ops::link_at(&first_, n);
    }
    static constexpr void insert_after(T* at, T* n, const char* who = __builtin_FUNCTION()) {
        ops::check_unlinked(n, who);
        ops::link_at(&Link::next(at), n);
    }
    static constexpr void insert_before(T* at, T* n, const char* who = __builtin_FUNCTION()) {
        ops::check_unlinked(n, who);
        ops::link_at(Link::prev(at), n);
    }
    static constexpr void remove(T* n, const char* who = __builtin_FUNCTION()) {
        ops::check_linked(n, who);
        ops::unlink(n);
        ops::poison(n);
    }
    // Unlinks and returns the first element, or null.  The element's back
    // pointer is not followed: a head copied by value still drains.
    constexpr T* remove_head(const char* who = __builtin_FUNCTION()) {
        T* n = first_;
        if (n == nullptr) return nullptr;
        if (Checked && !ops::linked(n)) ilist_detail::fail(who, "remove of an element on no list:", n);
        T* nx = Link::next(n);
        first_ = nx;
        if (nx != nullptr) Link::prev(nx) = &first_;
        ops::poison(n);
        return n;
    }

    constexpr ilist_detail::iter<Link> begin() const { return {first_}; }
    constexpr ilist_detail::iter<Link> end() const { return {nullptr}; }
    constexpr ilist_detail::range<ilist_detail::safe_iter<Link>> safe() const {
        return {ilist_detail::safe_iter<Link>(first_), ilist_detail::safe_iter<Link>(nullptr)};
    }

private:
    T*& first_;
};

// A tail queue: first pointer and the address of the last next pointer
// (of the first pointer when empty).
template <class Link, bool Checked = ILIST_CHECKED>
class basic_itailq : public ilist_ops<Link, Checked> {
    using ops = ilist_ops<Link, Checked>;

public:
    using T = typename Link::T;

    constexpr basic_itailq(T*& first, T**& last) : first_(first), last_(last) {}
    template <class H>
        requires requires(H h) {
            h.tqh_first;
            h.tqh_last;
        }
    constexpr explicit basic_itailq(H& head) : first_(head.tqh_first), last_(head.tqh_last) {}

    constexpr void init() {
        first_ = nullptr;
        last_ = &first_;
    }
    constexpr bool empty() const { return first_ == nullptr; }
    constexpr T* first() const { return first_; }
    constexpr T* last() const { return first_ == nullptr ? nullptr : owner(last_); }
    // The element before n, or null for the first.
    constexpr T* prev(T* n) const { return Link::prev(n) == &first_ ? nullptr : owner(Link::prev(n)); }

    constexpr void insert_head(T* n, const char* who = __builtin_FUNCTION()) {
        ops::check_unlinked(n, who);
        if (first_ == nullptr) last_ = &Link::next(n);
        ops::link_at(&first_, n);
    }
    constexpr void insert_tail(T* n, const char* who = __builtin_FUNCTION()) {
        ops::check_unlinked(n, who);
        Link::next(n) = nullptr;
        Link::prev(n) = last_;
        *last_ = n;
        last_ = &Link::next(n);
    }
    constexpr void insert_after(T* at, T* n, const char* who = __builtin_FUNCTION()) {
        ops::check_unlinked(n, who);
        if (Link::next(at) == nullptr) last_ = &Link::next(n);
        ops::link_at(&Link::next(at), n);
    }
    static constexpr void insert_before(T* at, T* n, const char* who = __builtin_FUNCTION()) {
        ops::check_unlinked(n, who);
        ops::link_at(Link::prev(at), n);
    }
    constexpr void remove(T* n, const char* who = __builtin_FUNCTION()) {
        ops::check_linked(n, who);
        if (Link::next(n) == nullptr) {
            if constexpr (Checked)
                if (last_ != &Link::next(n)) ilist_detail::fail(who, "remove of an element not on this queue:", n);
            last_ = Link::prev(n);
        }
        ops::unlink(n);
        ops::poison(n);
    }
    // As basic_ilist::remove_head.
    constexpr T* remove_head(const char* who = __builtin_FUNCTION()) {
        T* n = first_;
        if (n == nullptr) return nullptr;
        if (Checked && !ops::linked(n)) ilist_detail::fail(who, "remove of an element on no list:", n);
        T* nx = Link::next(n);
        first_ = nx;
        if (nx != nullptr)
            Link::prev(nx) = &first_;
        else
            last_ = &first_;
        ops::poison(n);
        return n;
    }
    // Moves every element of o to the end of this queue; o ends empty.
    constexpr void concat(basic_itailq& o) {
        if (o.first_ == nullptr) return;
        *last_ = o.first_;
        Link::prev(o.first_) = last_;
        last_ = o.last_;
        o.init();
    }

    constexpr ilist_detail::iter<Link> begin() const { return {first_}; }
    constexpr ilist_detail::iter<Link> end() const { return {nullptr}; }
    constexpr ilist_detail::range<ilist_detail::safe_iter<Link>> safe() const {
        return {ilist_detail::safe_iter<Link>(first_), ilist_detail::safe_iter<Link>(nullptr)};
    }

private:
    // The element whose next field is *pp.  The field's offset is taken from
    // the first element, which exists whenever an element's link is asked.
    T* owner(T** pp) const {
        const uintptr_t off = reinterpret_cast<uintptr_t>(&Link::next(first_)) - reinterpret_cast<uintptr_t>(first_);
        return reinterpret_cast<T*>(reinterpret_cast<uintptr_t>(pp) - off);
    }

    T*& first_;
    T**& last_;
};

template <auto... M>
using ilist = basic_ilist<link_of<M...>>;

// Empties a head where no view can be named: its elements' type is not
// complete there, or is void* in a head laid down untyped.
template <class H>
constexpr void ihead_init(H& h) {
    if constexpr (requires { h.tqh_last; }) {
        h.tqh_first = nullptr;
        h.tqh_last = &h.tqh_first;
    } else if constexpr (requires { h.sqh_last; }) {
        h.sqh_first = nullptr;
        h.sqh_last = &h.sqh_first;
    } else if constexpr (requires { h.lh_first; }) {
        h.lh_first = nullptr;
    } else {
        h.slh_first = nullptr;
    }
}
template <auto... M>
using itailq = basic_itailq<link_of<M...>>;

// One-way links: a next field (T* T::*), an entry with sle_next, or the
// next half of a two-way entry while the record is on no two-way list.
template <auto Next>
struct slink {
    using T = typename ilist_detail::member<decltype(Next)>::record;
    static constexpr T*& next(T* n) {
        if constexpr (__is_same(decltype(Next), T * T::*))
            return n->*Next;
        else if constexpr (requires { (n->*Next).sle_next; })
            return (n->*Next).sle_next;
        else if constexpr (requires { (n->*Next).sqe_next; })
            return (n->*Next).sqe_next;
        else
            return entry_link<Next>::next(n);
    }
};

template <auto Next, bool Checked = ILIST_CHECKED>
class basic_islist {
    using Link = slink<Next>;

public:
    using T = typename Link::T;

    constexpr explicit basic_islist(T*& first) : first_(first) {}
    template <class H>
        requires requires(H h) { h.slh_first; }
    constexpr explicit basic_islist(H& head) : first_(head.slh_first) {}

    constexpr void init() { first_ = nullptr; }
    constexpr bool empty() const { return first_ == nullptr; }
    constexpr T* first() const { return first_; }
    static constexpr T* next(T* n) { return Link::next(n); }

    constexpr void insert_head(T* n) {
        Link::next(n) = first_;
        first_ = n;
    }
    static constexpr void insert_after(T* at, T* n) {
        Link::next(n) = Link::next(at);
        Link::next(at) = n;
    }
    constexpr T* remove_head() {
        T* n = first_;
        if (n != nullptr) {
            first_ = Link::next(n);
            unlinked(n);
        }
        return n;
    }
    // Unlinks and returns the element after at, or null.
    static constexpr T* remove_after(T* at) {
        T* n = Link::next(at);
        if (n != nullptr) {
            Link::next(at) = Link::next(n);
            unlinked(n);
        }
        return n;
    }
    // Unlinks n, which must be on this list.
    constexpr void remove(T* n, const char* who = __builtin_FUNCTION()) {
        T** pp = &first_;
        while (*pp != n) {
            if (*pp == nullptr) ilist_detail::fail(who, "remove of an element not on this list:", n);
            pp = &Link::next(*pp);
        }
        *pp = Link::next(n);
        unlinked(n);
    }
    // Unlinks the first element for which pred holds and returns it, or null.
    template <class Pred>
    constexpr T* remove_if(Pred pred) {
        for (T** pp = &first_; *pp != nullptr; pp = &Link::next(*pp)) {
            T* n = *pp;
            if (pred(n)) {
                *pp = Link::next(n);
                unlinked(n);
                return n;
            }
        }
        return nullptr;
    }

    constexpr ilist_detail::iter<Link> begin() const { return {first_}; }
    constexpr ilist_detail::iter<Link> end() const { return {nullptr}; }
    constexpr ilist_detail::range<ilist_detail::safe_iter<Link>> safe() const {
        return {ilist_detail::safe_iter<Link>(first_), ilist_detail::safe_iter<Link>(nullptr)};
    }

private:
    static constexpr void unlinked(T* n) {
        if constexpr (Checked) Link::next(n) = ilist_detail::poison<T*>(ilist_detail::poison_next);
    }
    T*& first_;
};

template <auto Next>
using islist = basic_islist<Next>;

// A one-way queue: first pointer and the address of the last next pointer
// (of the first pointer when empty).
template <auto Next, bool Checked = ILIST_CHECKED>
class basic_isimpleq {
    using Link = slink<Next>;

public:
    using T = typename Link::T;

    constexpr basic_isimpleq(T*& first, T**& last) : first_(first), last_(last) {}
    template <class H>
        requires requires(H h) {
            h.sqh_first;
            h.sqh_last;
        }
    constexpr explicit basic_isimpleq(H& head) : first_(head.sqh_first), last_(head.sqh_last) {}

    constexpr void init() {
        first_ = nullptr;
        last_ = &first_;
    }
    constexpr bool empty() const { return first_ == nullptr; }
    constexpr T* first() const { return first_; }
    static constexpr T* next(T* n) { return Link::next(n); }

    constexpr void insert_tail(T* n) {
        Link::next(n) = nullptr;
        *last_ = n;
        last_ = &Link::next(n);
    }
    constexpr void insert_head(T* n) {
        Link::next(n) = first_;
        if (first_ == nullptr) last_ = &Link::next(n);
        first_ = n;
    }
    // Unlinks and returns the first element, or null.
    constexpr T* remove_head() {
        T* n = first_;
        if (n == nullptr) return nullptr;
        first_ = Link::next(n);
        if (first_ == nullptr) last_ = &first_;
        unlinked(n);
        return n;
    }
    // Unlinks n, which must be on this queue; removal walks the queue.
    constexpr void remove(T* n, const char* who = __builtin_FUNCTION()) {
        T** pp = &first_;
        while (*pp != n) {
            if (*pp == nullptr) ilist_detail::fail(who, "remove of an element not on this queue:", n);
            pp = &Link::next(*pp);
        }
        *pp = Link::next(n);
        if (last_ == &Link::next(n)) last_ = pp;
        unlinked(n);
    }

    constexpr ilist_detail::iter<Link> begin() const { return {first_}; }
    constexpr ilist_detail::iter<Link> end() const { return {nullptr}; }

private:
    static constexpr void unlinked(T* n) {
        if constexpr (Checked) Link::next(n) = ilist_detail::poison<T*>(ilist_detail::poison_next);
    }
    T*& first_;
    T**& last_;
};

template <auto Next>
using isimpleq = basic_isimpleq<Next>;
