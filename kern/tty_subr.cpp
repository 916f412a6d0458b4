// Character queues: fixed rings of bytes with an optional quote bitmap,
// shared between thread context and device interrupt handlers.
//
// The moving routines raise the interrupt level to SPL_VM for their whole
// body; the walk (firstc/nextc) relies on its callers holding tty_lock,
// which is a spin mutex at that same level.

#include <machine/intr.h>

#include "lib/libkern/libkern.h"
#include "sys/kmem.h"
#include "sys/spl.h"
#include "sys/systm.h"
#include "sys/tty.h"

namespace {

// Characters left in the one walk in progress in the whole system
// (tty_lock serialises walkers).
int cc;

// Raises to the terminal level for a scope.
class spl_tty {
public:
    spl_tty() : s_(splvm()) {}
    ~spl_tty() { splx(s_); }
    spl_tty(const spl_tty&) = delete;
    spl_tty& operator=(const spl_tty&) = delete;

private:
    int s_;
};

size_t quote_bytes(int size) { return static_cast<size_t>((size - 1) / 8 + 1); }

size_t pos(const struct clist* q, const uint8_t* p) { return static_cast<size_t>(p - q->cl_start); }

bool quoted_at(const struct clist* q, const uint8_t* p) {
    if (q->cl_quote == nullptr) return false;
    const size_t k = pos(q, p);
    return (q->cl_quote[k / 8] & (1u << (k % 8))) != 0;
}

void set_quote(struct clist* q, const uint8_t* p, bool on) {
    if (q->cl_quote == nullptr) return;
    const size_t k = pos(q, p);
    const uint8_t bit = static_cast<uint8_t>(1u << (k % 8));
    if (on)
        q->cl_quote[k / 8] |= bit;
    else
        q->cl_quote[k / 8] &= static_cast<uint8_t>(~bit);
}

// Clears the quote bits of positions [from, from + n): whole bitmap bytes
// in the middle, masked partial bytes at the ends.
void clear_quotes(struct clist* q, size_t from, size_t n) {
    if (q->cl_quote == nullptr || n == 0) return;
    size_t k = from;
    const size_t end = from + n;
    while (k < end && k % 8 != 0) {
        q->cl_quote[k / 8] &= static_cast<uint8_t>(~(1u << (k % 8)));
        k++;
    }
    if (end - k >= 8) {
        libkern::memset(q->cl_quote + k / 8, 0, (end - k) / 8);
        k += (end - k) / 8 * 8;
    }
    while (k < end) {
        q->cl_quote[k / 8] &= static_cast<uint8_t>(~(1u << (k % 8)));
        k++;
    }
}

int char_at(const struct clist* q, const uint8_t* p) { return *p | (quoted_at(q, p) ? CHAR_QUOTED : 0); }

uint8_t* advance(const struct clist* q, uint8_t* p) {
    ++p;
    return p == q->cl_end ? q->cl_start : p;
}

void make_empty(struct clist* q) {
    q->cl_count = 0;
    q->cl_head = q->cl_tail = nullptr;
}

// The contiguous run that can be taken from the head.
int head_piece(const struct clist* q) {
    if (q->cl_head < q->cl_tail) return static_cast<int>(q->cl_tail - q->cl_head);
    return static_cast<int>(q->cl_end - q->cl_head);
}

// The empty-queue step of the appenders: a queue whose buffer was never
// allocated gets one now.  False when that fails.
bool prepare_empty(struct clist* q, const char* msg) {
    if (q->cl_count != 0) return true;
    if (q->cl_start == nullptr) {
        printf("%s", msg);
        if (clalloc(q, q->cl_size, 1) != 0) return false;
    }
    q->cl_head = q->cl_tail = q->cl_start;
    return true;
}

}  // namespace

int clalloc(struct clist* q, int size, int quote) {
    q->cl_start = nullptr;
    if (size <= 0) return -1;
    auto* buf = static_cast<uint8_t*>(kmem_zalloc(static_cast<size_t>(size), KM_SLEEPOK));
    if (buf == nullptr) return -1;
    uint8_t* bits = nullptr;
    if (quote != 0) {
        bits = static_cast<uint8_t*>(kmem_zalloc(quote_bytes(size), KM_SLEEPOK));
        if (bits == nullptr) {
            kmem_free(buf, static_cast<size_t>(size));
            return -1;
        }
    }
    q->cl_start = buf;
    q->cl_quote = bits;
    q->cl_end = buf + size;
    q->cl_size = size;
    make_empty(q);
    return 0;
}

// The buffer's size is cl_end - cl_start, which stays right even when a
// caller changed cl_size of a freed queue.
void clfree(struct clist* q) {
    if (q->cl_start != nullptr) {
        const int size = static_cast<int>(q->cl_end - q->cl_start);
        kmem_free(q->cl_start, static_cast<size_t>(size));
        if (q->cl_quote != nullptr) kmem_free(q->cl_quote, quote_bytes(size));
    }
    q->cl_start = nullptr;
    q->cl_quote = nullptr;
}

int getc(struct clist* q) {
    spl_tty s;
    if (q->cl_count == 0) return -1;
    const int c = char_at(q, q->cl_head);
    *q->cl_head = 0;
    q->cl_head = advance(q, q->cl_head);
    if (--q->cl_count == 0) make_empty(q);
    return c;
}

int putc(int c, struct clist* q) {
    spl_tty s;
    if (q->cl_count == q->cl_size) return -1;
    if (!prepare_empty(q, "putc: required clalloc\n")) return -1;
    *q->cl_tail = static_cast<uint8_t>(c);
    set_quote(q, q->cl_tail, (c & CHAR_QUOTED) != 0);
    q->cl_count++;
    q->cl_tail = advance(q, q->cl_tail);
    return 0;
}

int unputc(struct clist* q) {
    spl_tty s;
    if (q->cl_count == 0) return -1;
    q->cl_tail = (q->cl_tail == q->cl_start ? q->cl_end : q->cl_tail) - 1;
    q->cl_count--;
    const int c = char_at(q, q->cl_tail);
    if (q->cl_count == 0) make_empty(q);
    return c;
}

int q_to_b(struct clist* q, uint8_t* buf, int n) {
    spl_tty s;
    int moved = 0;
    while (n > 0 && q->cl_count > 0) {
        const int k = head_piece(q) < n ? head_piece(q) : n;
        libkern::memcpy(buf + moved, q->cl_head, static_cast<size_t>(k));
        q->cl_head += k;
        if (q->cl_head == q->cl_end) q->cl_head = q->cl_start;
        q->cl_count -= k;
        moved += k;
        n -= k;
    }
    if (q->cl_count == 0) make_empty(q);
    return moved;
}

int b_to_q(const uint8_t* buf, int n, struct clist* q) {
    if (n <= 0) return 0;
    spl_tty s;
    if (q->cl_count == q->cl_size) return n;
    if (!prepare_empty(q, "b_to_q: required clalloc\n")) return n;
    int done = 0;
    while (done < n && q->cl_count < q->cl_size) {
        const int piece = static_cast<int>(q->cl_tail < q->cl_head ? q->cl_head - q->cl_tail : q->cl_end - q->cl_tail);
        const int k = piece < n - done ? piece : n - done;
        libkern::memcpy(q->cl_tail, buf + done, static_cast<size_t>(k));
        clear_quotes(q, pos(q, q->cl_tail), static_cast<size_t>(k));
        q->cl_tail += k;
        if (q->cl_tail == q->cl_end) q->cl_tail = q->cl_start;
        q->cl_count += k;
        done += k;
    }
    return n - done;
}

int ndqb(struct clist* q, int flag) {
    spl_tty s;
    if (q->cl_count == 0) return 0;
    if (flag == 0) {
        const int run = static_cast<int>(q->cl_tail - q->cl_head);
        return run > 0 ? run : static_cast<int>(q->cl_end - q->cl_head);
    }
    const int bits = flag & ~CHAR_QUOTED;
    const bool stop_quoted = (flag & CHAR_QUOTED) != 0;
    int count = 0;
    const uint8_t* p = q->cl_head;
    while (count < q->cl_count) {
        if ((*p & bits) != 0 || (stop_quoted && quoted_at(q, p))) break;
        count++;
        if (++p == q->cl_end) break;  // the run never wraps
    }
    return count;
}

void ndflush(struct clist* q, int n) {
    spl_tty s;
    if (n == q->cl_count) {
        make_empty(q);
        return;
    }
    while (n > 0 && q->cl_count > 0) {
        const int k = head_piece(q) < n ? head_piece(q) : n;
        q->cl_head += k;
        if (q->cl_head == q->cl_end) q->cl_head = q->cl_start;
        q->cl_count -= k;
        n -= k;
    }
    if (q->cl_count == 0) make_empty(q);
}

uint8_t* firstc(struct clist* q, int* c) {
    cc = q->cl_count;
    if (cc == 0) return nullptr;
    *c = char_at(q, q->cl_head);
    return q->cl_head;
}

uint8_t* nextc(struct clist* q, uint8_t* cp, int* c) {
    if (cp == q->cl_head) cc = q->cl_count;  // a new walk from the head
    if (cc == 0 || cp == nullptr) return nullptr;
    if (--cc == 0) return nullptr;
    cp = advance(q, cp);
    *c = char_at(q, cp);
    return cp;
}

void catq(struct clist* from, struct clist* to) {
    int c;
    while ((c = getc(from)) != -1) (void)putc(c, to);
}
