// Packet tags and m_pulldown.  Tags and chains belong to whoever owns the
// packet: no lock.
#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/systm.h"

// ---- Tags.

struct m_tag* m_tag_get(int type, int len, int wait) {
    // The length is kept in 16 bits: a longer tag could not be copied whole.
    if (len < 0 || len > 0xffff) return nullptr;
    auto* t = static_cast<struct m_tag*>(
        kern_malloc(sizeof(struct m_tag) + static_cast<size_t>(len), wait == MBUF_NOWAIT ? M_NONBLOCK : 0));
    if (t == nullptr) return nullptr;
    t->m_tag_id = static_cast<uint16_t>(type);
    t->m_tag_len = static_cast<uint16_t>(len);
    return t;
}

void m_tag_free(struct m_tag* t) { kern_free(t); }

void m_tag_prepend(struct mbuf* m, struct m_tag* t) {
    t->m_tag_next = m->m_pkthdr.tags;
    m->m_pkthdr.tags = t;
}

void m_tag_unlink(struct mbuf* m, struct m_tag* t) {
    for (struct m_tag** p = &m->m_pkthdr.tags; *p != nullptr; p = &(*p)->m_tag_next) {
        if (*p == t) {
            *p = t->m_tag_next;
            t->m_tag_next = nullptr;
            return;
        }
    }
    panic("m_tag_unlink: tag %p not on mbuf %p", t, m);
}

void m_tag_delete(struct mbuf* m, struct m_tag* t) {
    m_tag_unlink(m, t);
    m_tag_free(t);
}

void m_tag_delete_chain(struct mbuf* m, struct m_tag* t) {
    struct m_tag* p = t != nullptr ? t : m->m_pkthdr.tags;
    if (p == nullptr) return;
    struct m_tag* q = p->m_tag_next;
    p->m_tag_next = nullptr;
    while (q != nullptr) {
        struct m_tag* next = q->m_tag_next;
        m_tag_free(q);
        q = next;
    }
    m_tag_delete(m, p);
}

void m_tag_delete_nonpersistent(struct mbuf* m) { m_tag_delete_chain(m, nullptr); }

struct m_tag* m_tag_find(const struct mbuf* m, int type, struct m_tag* t) {
    struct m_tag* p = t != nullptr ? t->m_tag_next : m->m_pkthdr.tags;
    for (; p != nullptr; p = p->m_tag_next)
        if (p->m_tag_id == type) return p;
    return nullptr;
}

struct m_tag* m_tag_copy(const struct m_tag* t) {
    struct m_tag* p = m_tag_get(t->m_tag_id, t->m_tag_len, MBUF_NOWAIT);
    if (p == nullptr) return nullptr;
    memcpy(p + 1, t + 1, t->m_tag_len);
    return p;
}

int m_tag_copy_chain(struct mbuf* to, const struct mbuf* from) {
    m_tag_delete_chain(to, nullptr);
    struct m_tag* prev = nullptr;
    for (const struct m_tag* p = from->m_pkthdr.tags; p != nullptr; p = p->m_tag_next) {
        struct m_tag* t = m_tag_copy(p);
        if (t == nullptr) {
            m_tag_delete_chain(to, nullptr);
            return 0;
        }
        if (prev == nullptr) {
            m_tag_prepend(to, t);
        } else {
            t->m_tag_next = prev->m_tag_next;
            prev->m_tag_next = t;
        }
        prev = t;
    }
    return 1;
}

void m_tag_init(struct mbuf* m) { m->m_pkthdr.tags = nullptr; }

struct m_tag* m_tag_first(const struct mbuf* m) { return m->m_pkthdr.tags; }

struct m_tag* m_tag_next(const struct mbuf* m, const struct m_tag* t) { return t->m_tag_next; }

// ---- Pull-down.

struct mbuf* m_pulldown(struct mbuf* m, int off, int len, int* offp) {
    if (m == nullptr) panic("m == NULL in m_pulldown()");
    if (len > MCLBYTES || len < 0 || off < 0) {
        m_freem(m);
        return nullptr;
    }
    struct mbuf* n = m;
    while (n != nullptr && off >= n->m_len) {
        off -= n->m_len;
        n = n->m_next;
    }
    while (n != nullptr && n->m_len == 0) n = n->m_next;
    if (n == nullptr) {
        m_freem(m);
        return nullptr;
    }
    const bool shared = M_READONLY(n);
    const bool offset_ok = off == 0 || offp != nullptr;

    if (len <= n->m_len - off) {
        if (offset_ok && !shared) goto ok;
        // In one mbuf but not usable there: a private copy of its tail.
        struct mbuf* o = m_dup(n, off, n->m_len - off, MBUF_NOWAIT);
        if (o == nullptr || o->m_len < len) {
            // Without a cluster the copy spreads over several mbufs and
            // would not hold the range in one.
            m_freem(o);
            m_freem(m);
            return nullptr;
        }
        if (o->m_flags & M_PKTHDR) {  // the copy sits inside the chain
            m_tag_delete_chain(o, nullptr);
            o->m_flags &= ~M_PKTHDR;
        }
        n->m_len = off;
        struct mbuf* olast = o;
        while (olast->m_next != nullptr) olast = olast->m_next;
        olast->m_next = n->m_next;
        n->m_next = o;
        n = o;
        off = 0;
        goto ok;
    }
    {
        const int hlen = n->m_len - off;
        const int tlen = len - hlen;
        int have = 0;
        for (struct mbuf* p = n->m_next; p != nullptr && have < tlen; p = p->m_next) have += p->m_len;
        if (have < tlen) {
            m_freem(m);
            return nullptr;
        }
        if (offset_ok && !shared && M_TRAILINGSPACE(n) >= tlen) {
            m_copydata(n->m_next, 0, tlen, mtod(n, char*) + n->m_len);
            n->m_len += tlen;
            m_adj(n->m_next, tlen);
            goto ok;
        }
        if (offset_ok && !shared && M_LEADINGSPACE(n->m_next) >= hlen && n->m_next->m_len >= tlen) {
            struct mbuf* next = n->m_next;
            next->m_data -= hlen;
            next->m_len += hlen;
            memcpy(mtod(next, char*), mtod(n, char*) + off, static_cast<size_t>(hlen));
            n->m_len -= hlen;
            n = next;
            off = 0;
            goto ok;
        }
        struct mbuf* o = m_get(MBUF_NOWAIT, m->m_type);
        if (o == nullptr) {
            m_freem(m);
            return nullptr;
        }
        if (len > MLEN) {
            m_clget(o, MBUF_NOWAIT);
            if ((o->m_flags & M_EXT) == 0) {
                m_free(o);
                m_freem(m);
                return nullptr;
            }
        }
        memcpy(mtod(o, char*), mtod(n, char*) + off, static_cast<size_t>(hlen));
        o->m_len = hlen;
        n->m_len -= hlen;
        m_copydata(n->m_next, 0, tlen, mtod(o, char*) + o->m_len);
        o->m_len += tlen;
        m_adj(n->m_next, tlen);
        o->m_next = n->m_next;
        n->m_next = o;
        n = o;
        off = 0;
    }
ok:
    if (offp != nullptr) *offp = off;
    return n;
}
