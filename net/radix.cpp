// Radix trees with masks (net/radix.h).
//
// Comparisons never read a key past its own length: a byte beyond a key's
// end reads as 0, so a short or corrupt key cannot make the tree walk off
// its storage.  The end markers' keys are max_keylen bytes long.

#include "net/radix.h"

#include "lib/libkern/libkern.h"
#include "sys/domain.h"
#include "sys/malloc.h"
#include "sys/systm.h"

extern "C" {
// Keeps keys with optional masks in a binary tree that tests one bit per internal node, and finds
// the entry covering a given key. rn_insert splits a path at the first differing bit; equal keys
// with different masks share one chain of leaves. rn_addmask interns masks in their own tree, so
// other methods compare masks by pointer. rn_addroute leaves annotations on ancestors, which
// rn_match reads while climbing from a failed leaf and rn_delete1 takes out again. rn_init must
// set up the shared marker keys and scratch buffer before rn_inithead runs; rn_delayedinit queues
// heads for it.
int max_keylen;
struct radix_mask* rn_mkfreelist;
}

namespace {

using node = struct radix_treenode;

struct delayinit {
    void** head;
    int off;
    struct delayinit* next;
};

uint8_t* rn_zeros;
uint8_t* rn_ones;
uint8_t* addmask_key;
struct radix_head* mask_rnhead;
// Every byte of addmask_key from this index on is zero; rn_addmask clears only the stale bytes
// between a new mask's end and this mark.
int last_zeroed;
bool radix_initialized;
struct delayinit* delayinits;

// Indexed by the number of leading one bits in a byte: entry 4 is 0xf0. A partial mask byte that
// differs from its entry has a hole in it.
constexpr uint8_t normal_chars[] = {0, 0x80, 0xc0, 0xe0, 0xf0, 0xf8, 0xfc, 0xfe, 0xff};

inline const uint8_t* kp(const void* p) { return static_cast<const uint8_t*>(p); }

// The key's length; the ones marker stands for max_keylen bytes.
inline int klen(const uint8_t* k) { return k == rn_ones ? max_keylen : k[0]; }

inline uint8_t kbyte(const uint8_t* k, int i) { return i < klen(k) ? k[i] : 0; }

inline node* mask_top() { return mask_rnhead->rnh_treetop; }

// Takes a recycled annotation first and allocates only when the list is empty. The allocation does
// not wait, so null is possible, and a recycled entry still holds its old contents.
struct radix_mask* mk_get() {
    struct radix_mask* m = rn_mkfreelist;
    if (m != nullptr) {
        rn_mkfreelist = m->rm_next;
        return m;
    }
    return static_cast<struct radix_mask*>(kern_malloc(sizeof(*m), M_NONBLOCK));
}

// The annotation goes on the free list for mk_get, not back to the allocator.
void mk_free(struct radix_mask* m) {
    m->rm_next = rn_mkfreelist;
    rn_mkfreelist = m;
}

// Equal from byte off up to len (bytes past either key read as 0); on a
// difference, *diff is the first differing byte.
bool keys_equal(const uint8_t* a, const uint8_t* b, int off, int len, int* diff) {
    for (int i = off; i < len; i++)
        if (kbyte(a, i) != kbyte(b, i)) {
            if (diff != nullptr) *diff = i;
            return false;
        }
    return true;
}

// Leading equal bits of two bytes that differ.
inline int equal_bits(uint8_t x) {
    // Counts down from 7 for each shift that leaves something, giving the index of the highest set
    // bit from the left. For x = 0x10 the shifts leave 8, 4, 2 and 1, so b ends at 3. The caller
    // passes the XOR of two different bytes, so x is not zero.
    int b = 7;
    while ((x >>= 1) > 0) b--;
    return b;
}

// Tests trial against the leaf's key under its mask, from byte skip up to the shortest of the
// three lengths. Bytes past that point are not compared, and a leaf without a mask must agree in
// every bit that is.
bool rn_satisfies_leaf(const uint8_t* trial, const node* leaf, int skip) {
    const uint8_t* key = leaf->rn_key;
    const uint8_t* mask = leaf->rn_mask;
    int length = klen(trial);
    if (klen(key) < length) length = klen(key);
    if (mask != nullptr && klen(mask) < length) length = klen(mask);
    for (int i = skip; i < length; i++) {
        const uint8_t m = mask != nullptr ? mask[i] : 0xff;
        if (((trial[i] ^ key[i]) & m) != 0) return false;
    }
    return true;
}

// m's first differing byte is larger, or m is longer.
bool rn_lexobetter(const uint8_t* m, const uint8_t* n) {
    // Byte 0 is the length, so a longer mask wins before any content is looked at. Equal masks
    // give false.
    if (m[0] > n[0]) return true;
    if (m[0] < n[0]) return false;
    for (int i = 1; i < m[0]; i++)
        if (m[i] != n[i]) return m[i] > n[i];
    return false;
}

// Builds tt's annotation, linked in front of next, and points tt->rn_mklist at it so that
// rn_delete1 can find it from the leaf. A normal mask is tied to its one leaf; another kind stores
// just the mask, because several leaves may share the annotation.
struct radix_mask* rn_new_radix_mask(node* tt, struct radix_mask* next) {
    struct radix_mask* m = mk_get();
    if (m == nullptr) {
        log(LOG_ERR, "Mask for route not entered\n");
        return nullptr;
    }
    // This also sets rm_refs to 0, which stands for one user: the count covers only the sharers
    // beyond the first.
    memset(m, 0, sizeof(*m));
    m->rm_bit = tt->rn_bit;
    m->rm_flags = tt->rn_flags;
    if ((tt->rn_flags & RNF_NORMAL) != 0)
        m->rm_leaf = tt;
    else
        m->rm_mask = tt->rn_mask;
    m->rm_next = next;
    tt->rn_mklist = m;
    return m;
}

// Sets up nodes[0] as the leaf for v and nodes[1] as the internal node testing bit b, and returns
// the latter. A negative rn_bit marks a leaf. For b = 35 the node tests byte 4 with mask 0x10. The
// right child, rn_mask and rn_dupedkey are not set here.
node* rn_newpair(const uint8_t* v, int b, node nodes[2]) {
    node* tt = &nodes[0];
    node* t = &nodes[1];
    t->rn_bit = static_cast<int16_t>(b);
    t->rn_bmask = static_cast<uint8_t>(0x80 >> (b & 7));
    t->rn_left = tt;
    t->rn_off = b >> 3;
    tt->rn_bit = -1;
    tt->rn_key = v;
    tt->rn_parent = t;
    tt->rn_flags = t->rn_flags = RNF_ACTIVE;
    tt->rn_mklist = t->rn_mklist = nullptr;
    return t;
}

inline bool bit_set(const uint8_t* v, const node* x) { return (kbyte(v, x->rn_off) & x->rn_bmask) != 0; }

// Adds v to the tree and returns its leaf, nodes[0]. If the key is already present, it sets
// *dupentry, returns the existing leaf and leaves nodes untouched. Bytes before the top node's
// rn_off are not compared.
node* rn_insert(const uint8_t* v, struct radix_head* head, int* dupentry, node nodes[2]) {
    node* top = head->rnh_treetop;
    const int head_off = top->rn_off;
    node* t = rn_search(v, top);
    int i = 0;
    if (keys_equal(v, t->rn_key, head_off, klen(v), &i)) {
        *dupentry = 1;
        return t;
    }
    *dupentry = 0;
    // b is the first bit in which v and the found leaf differ. With 0x0a against 0x0b in byte 4,
    // the XOR is 1, equal_bits gives 7 and b is 39.
    const int b = (i << 3) + equal_bits(static_cast<uint8_t>(kbyte(v, i) ^ kbyte(t->rn_key, i)));
    node* p;
    node* x = top;
    // Walks down again to the edge where bit b belongs, since bit numbers must grow along each
    // path. The unsigned casts turn a leaf's negative rn_bit into a huge value, so the walk also
    // stops at a leaf.
    do {
        p = x;
        x = bit_set(v, x) ? x->rn_right : x->rn_left;
    } while (static_cast<unsigned>(b) > static_cast<unsigned>(static_cast<int>(x->rn_bit)));
    t = rn_newpair(v, b, nodes);
    node* tt = t->rn_left;
    if (!bit_set(v, p))
        p->rn_left = t;
    else
        p->rn_right = t;
    x->rn_parent = t;
    t->rn_parent = p;
    // rn_newpair has put the new leaf on the left; it changes sides when v has the tested bit set.
    if (!bit_set(v, t)) {
        t->rn_right = x;
    } else {
        t->rn_right = tt;
        t->rn_left = x;
    }
    return tt;
}

}  // namespace

// Follows the tested bits only, so the leaf it returns need not equal the key. Callers have to
// compare the bytes in between.
node* rn_search(const void* key, node* head) {
    const uint8_t* v = kp(key);
    node* x = head;
    while (x->rn_bit >= 0) x = bit_set(v, x) ? x->rn_right : x->rn_left;
    return x;
}

// Goes right only where the mask covers the tested bit, treating uncovered bits as 0. It therefore
// ends at the leaf where the masked key would be stored.
node* rn_search_m(const void* key, node* head, const void* mask) {
    const uint8_t* v = kp(key);
    const uint8_t* m = kp(mask);
    node* x = head;
    while (x->rn_bit >= 0) {
        if ((kbyte(m, x->rn_off) & x->rn_bmask) != 0 && bit_set(v, x))
            x = x->rn_right;
        else
            x = x->rn_left;
    }
    return x;
}

// Returns 1 when m has all the bits of n and at least one more; equal masks give 0. The length
// byte is skipped, and the shorter mask counts as padded with zeros.
int rn_refines(const void* m_arg, const void* n_arg) {
    const uint8_t* m = kp(m_arg);
    const uint8_t* n = kp(n_arg);
    const int len = klen(m) > klen(n) ? klen(m) : klen(n);
    bool more = false;
    for (int i = 1; i < len; i++) {
        const uint8_t a = kbyte(m, i);
        const uint8_t b = kbyte(n, i);
        if ((b & ~a) != 0) return 0;
        if (a != b) more = true;
    }
    return more ? 1 : 0;
}

// Returns the one leaf that stands for this mask, adding it unless search is set, in which case an
// unknown mask gives null. Bytes 1 to skip - 1 are taken as all ones and trailing zeros are
// trimmed, so masks differing only there share a leaf. Null without search means no memory.
node* rn_addmask(const void* n_arg, int search, int skip) {
    const uint8_t* netmask = kp(n_arg);
    int mlen = netmask[0];
    if (mlen > max_keylen) mlen = max_keylen;
    if (skip == 0) skip = 1;
    // A mask with nothing set from skip on is represented by the mask tree's left end marker,
    // whose key is rn_zeros.
    if (mlen <= skip) return mask_rnhead->rnh_nodes;
    if (skip > 1) memcpy(addmask_key + 1, rn_ones + 1, static_cast<size_t>(skip - 1));
    const int m0 = mlen;
    memcpy(addmask_key + skip, netmask + skip, static_cast<size_t>(mlen - skip));
    while (mlen > 0 && addmask_key[mlen - 1] == 0) mlen--;
    if (mlen <= skip) {
        if (m0 >= last_zeroed) last_zeroed = mlen;
        return mask_rnhead->rnh_nodes;
    }
    if (m0 < last_zeroed) memset(addmask_key + m0, 0, static_cast<size_t>(last_zeroed - m0));
    addmask_key[0] = static_cast<uint8_t>(mlen);
    last_zeroed = mlen;
    node* x = rn_search(addmask_key, mask_top());
    // The comparison starts at byte 0, so the trimmed length stored there has to agree as well.
    if (!keys_equal(addmask_key, x->rn_key, 0, mlen, nullptr)) x = nullptr;
    if (x != nullptr || search != 0) return x;

    // The pair of nodes and the mask's bytes share one block, so the key lives as long as its
    // leaf. Deleting a route does not remove its mask from this tree.
    const size_t size = 2 * sizeof(node) + static_cast<size_t>(max_keylen);
    auto* block = static_cast<node*>(kern_malloc(size, M_NONBLOCK | M_ZEROFILL));
    if (block == nullptr) return nullptr;
    auto* cp = reinterpret_cast<uint8_t*>(block + 2);
    memcpy(cp, addmask_key, static_cast<size_t>(mlen));
    int dup = 0;
    x = rn_insert(cp, mask_rnhead, &dup, block);
    if (dup != 0) {
        log(LOG_ERR, "rn_addmask: mask impossibly already in tree\n");
        kern_free(block);
        return x;
    }
    // Classify: a normal mask is ones, then at most one partial byte, last.
    int i = skip;
    while (i < mlen && cp[i] == 0xff) i++;
    int b = 0;
    bool normal = true;
    if (i != mlen) {
        for (int j = 0x80; (j & cp[i]) != 0; j >>= 1) b++;
        if (cp[i] != normal_chars[b] || i != mlen - 1) normal = false;
    }
    // b is now the number of the first bit not covered, and the leaf keeps it as -1 - b. With skip
    // 4 and bytes 4 and 5 being ff f0, i stops at 5, b is 4 + 40 = 44 and rn_bit is -45. Longer
    // masks thus have smaller rn_bit values.
    b += i << 3;
    x->rn_bit = static_cast<int16_t>(-1 - b);
    if (normal) x->rn_flags |= RNF_NORMAL;
    return x;
}

// Enters a route using the caller's two nodes and returns its leaf, or null if the key and mask
// are already present or the mask could not be stored. The key is not copied, so it must outlive
// the route. The nodes must arrive zeroed: a route without a mask leaves rn_mask unset, and a
// duplicate key leaves treenodes[1] untouched, where rn_delete1 later tests RNF_ACTIVE.
node* rn_addroute(const void* key, const void* mask, struct radix_head* head, node treenodes[2]) {
    const uint8_t* v = kp(key);
    const uint8_t* netmask = kp(mask);
    node* top = head->rnh_treetop;
    node* x = nullptr;
    int b = 0;
    int b_leaf = 0;
    if (netmask != nullptr) {
        x = rn_addmask(netmask, 0, top->rn_off);
        if (x == nullptr) return nullptr;
        b_leaf = x->rn_bit;
        b = -1 - x->rn_bit;
        netmask = x->rn_key;
    }
    int keyduplicated = 0;
    node* saved_tt = rn_insert(v, head, &keyduplicated, treenodes);
    node* tt = saved_tt;
    node* t;
    if (keyduplicated != 0) {
        // Finds the place in the chain, which runs from specific to general: no mask first, then
        // longer masks. t trails one leaf behind tt, so after the loop the new leaf goes after t,
        // unless it stopped at the first leaf.
        for (t = tt; tt != nullptr; t = tt, tt = tt->rn_dupedkey) {
            if (tt->rn_mask == netmask) return nullptr;
            if (netmask == nullptr ||
                (tt->rn_mask != nullptr && (b_leaf < tt->rn_bit || rn_refines(netmask, tt->rn_mask) != 0 ||
                                            rn_lexobetter(netmask, tt->rn_mask))))
                break;
        }
        if (tt == saved_tt) {
            // In at the head of the chain, in the first leaf's place.
            tt = treenodes;
            tt->rn_dupedkey = t;
            node* p = t->rn_parent;
            tt->rn_parent = p;
            t->rn_parent = tt;
            if (p->rn_left == t)
                p->rn_left = tt;
            else
                p->rn_right = tt;
            saved_tt = tt;
        } else {
            // Within a chain, rn_parent of every leaf but the first points to the leaf before it;
            // only the first points to an internal node.
            tt = treenodes;
            tt->rn_dupedkey = t->rn_dupedkey;
            t->rn_dupedkey = tt;
            tt->rn_parent = t;
            if (tt->rn_dupedkey != nullptr) tt->rn_dupedkey->rn_parent = tt;
        }
        tt->rn_key = v;
        tt->rn_bit = -1;
        tt->rn_flags = RNF_ACTIVE;
        tt->rn_mklist = nullptr;
    }
    if (netmask != nullptr) {
        tt->rn_mask = netmask;
        tt->rn_bit = x->rn_bit;
        tt->rn_flags |= x->rn_flags & RNF_NORMAL;
    }
    t = saved_tt->rn_parent;
    struct radix_mask* m;
    struct radix_mask** mp;
    if (keyduplicated == 0) {
        // An annotation belongs on the highest ancestor whose bit number is not below the mask's
        // b. In negated form that is rm_bit >= b_leaf: if t tests bit 36, b_leaf is -37, so a
        // 32-bit mask (-33) moves up to t while a 38-bit one (-39) stays.
        b_leaf = -1 - t->rn_bit;
        x = t->rn_right == saved_tt ? t->rn_left : t->rn_right;
        // Annotations of the routes below move up to the new node.
        if (x->rn_bit < 0) {
            for (mp = &t->rn_mklist; x != nullptr; x = x->rn_dupedkey)
                if (x->rn_mask != nullptr && x->rn_bit >= b_leaf && x->rn_mklist == nullptr) {
                    *mp = m = rn_new_radix_mask(x, nullptr);
                    if (m != nullptr) mp = &m->rm_next;
                }
        } else if (x->rn_mklist != nullptr) {
            // The list ascends by rm_bit, so everything from the first match on moves to t and the
            // list is cut there.
            for (mp = &x->rn_mklist; (m = *mp) != nullptr; mp = &m->rm_next)
                if (m->rm_bit >= b_leaf) break;
            t->rn_mklist = m;
            *mp = nullptr;
        }
    }
    // Lift the new route's mask to the highest ancestor it covers.
    if (netmask == nullptr || b > t->rn_bit) return tt;
    b_leaf = tt->rn_bit;
    // x ends as the highest node still satisfying b <= rn_bit. With ancestors testing 45, 40 and
    // 30 and b = 35, x stops at the node for 40. The top is its own parent, so x == top ends the
    // climb there.
    do {
        x = t;
        t = t->rn_parent;
    } while (b <= t->rn_bit && x != top);
    for (mp = &x->rn_mklist; (m = *mp) != nullptr; mp = &m->rm_next) {
        if (m->rm_bit < b_leaf) continue;
        if (m->rm_bit > b_leaf) break;
        const uint8_t* mmask;
        if ((m->rm_flags & RNF_NORMAL) != 0) {
            mmask = m->rm_leaf->rn_mask;
            if ((tt->rn_flags & RNF_NORMAL) != 0) {
                log(LOG_ERR, "Non-unique normal route, mask not entered\n");
                return tt;
            }
        } else {
            mmask = m->rm_mask;
        }
        if (mmask == netmask) {
            // Another route with the same mask shares the annotation; rn_delete1 frees it only
            // after this count drops below zero.
            m->rm_refs++;
            tt->rn_mklist = m;
            return tt;
        }
        if (rn_refines(netmask, mmask) != 0 || rn_lexobetter(netmask, mmask)) break;
    }
    *mp = rn_new_radix_mask(tt, *mp);
    return tt;
}

// Tries the leaf that rn_search reaches, then that leaf's chain, then the annotations on each
// ancestor up to and including the top. Null means nothing covers the key.
node* rn_match(const void* key, struct radix_head* head) {
    const uint8_t* v = kp(key);
    node* top = head->rnh_treetop;
    node* t = rn_search(v, top);
    const int off = top->rn_off;
    const int vlen = t->rn_mask != nullptr ? klen(t->rn_mask) : klen(v);
    int matched_off = 0;
    if (keys_equal(v, t->rn_key, off, vlen, &matched_off)) {
        // An end marker is no route, so a real entry on its chain is preferred. Without one the
        // marker itself is returned, recognisable by RNF_ROOT.
        if ((t->rn_flags & RNF_ROOT) != 0 && t->rn_dupedkey != nullptr) return t->rn_dupedkey;
        return t;
    }
    const int bits =
        (matched_off << 3) + equal_bits(static_cast<uint8_t>(kbyte(v, matched_off) ^ kbyte(t->rn_key, matched_off)));
    // A normal mask matches if it ends at or before the first differing bit. With a difference at
    // bit 45, rn_b is -46: a 44-bit mask (-45) passes, a 48-bit one (-49) does not.
    const int rn_b = -1 - bits;
    node* saved_t = t;
    // A leaf without a mask needs the whole key to agree, which has just failed.
    if (t->rn_mask == nullptr) t = t->rn_dupedkey;
    for (; t != nullptr; t = t->rn_dupedkey) {
        if ((t->rn_flags & RNF_NORMAL) != 0) {
            if (rn_b <= t->rn_bit) return t;
        } else if (rn_satisfies_leaf(v, t, matched_off)) {
            return t;
        }
    }
    t = saved_t;
    do {
        t = t->rn_parent;
        for (struct radix_mask* m = t->rn_mklist; m != nullptr; m = m->rm_next) {
            if ((m->rm_flags & RNF_NORMAL) != 0) {
                if (rn_b <= m->rm_bit) return m->rm_leaf;
            } else {
                // The masked search may end at a leaf other than the first one, so the check has
                // to start no later than the byte t tests.
                const int skip = t->rn_off < matched_off ? t->rn_off : matched_off;
                node* x = rn_search_m(v, t, m->rm_mask);
                while (x != nullptr && x->rn_mask != m->rm_mask) x = x->rn_dupedkey;
                if (x != nullptr && rn_satisfies_leaf(v, x, skip)) return x;
            }
        }
    } while (t != top);
    return nullptr;
}

// With a mask, follows the chain from rn_match's result to the leaf holding that interned mask. A
// mask that was never interned gives null at once; without a mask the result is rn_match's own.
node* rn_lookup(const void* key, const void* mask, struct radix_head* head) {
    const uint8_t* netmask = nullptr;
    if (mask != nullptr) {
        node* x = rn_addmask(mask, 1, head->rnh_treetop->rn_off);
        if (x == nullptr) return nullptr;
        netmask = x->rn_key;
    }
    node* x = rn_match(key, head);
    if (x != nullptr && netmask != nullptr)
        while (x != nullptr && x->rn_mask != netmask) x = x->rn_dupedkey;
    return x;
}

namespace {

// Unhooks the route and returns its leaf, or null if it isn't there. It first removes the
// annotation, then the leaf, then frees the leaf's internal node from any use in the tree. A null
// netmask selects the first leaf of the chain.
node* rn_delete1(const uint8_t* v, const uint8_t* netmask, struct radix_head* head) {
    node* top = head->rnh_treetop;
    const int head_off = top->rn_off;
    node* tt = rn_search(v, top);
    node* saved_tt = tt;
    if (!keys_equal(v, tt->rn_key, head_off, klen(v), nullptr)) return nullptr;
    if (netmask != nullptr) {
        node* x = rn_addmask(netmask, 1, head_off);
        if (x == nullptr) return nullptr;
        netmask = x->rn_key;
        while (tt->rn_mask != netmask)
            if ((tt = tt->rn_dupedkey) == nullptr) return nullptr;
    }
    struct radix_mask* m;
    struct radix_mask* saved_m;
    node* t;
    node* x;
    if (tt->rn_mask != nullptr && (saved_m = m = tt->rn_mklist) != nullptr) {
        bool unlink = true;
        if ((tt->rn_flags & RNF_NORMAL) != 0) {
            if (m->rm_leaf != tt || m->rm_refs > 0) {
                log(LOG_ERR, "rn_delete: inconsistent annotation\n");
                return nullptr;
            }
        } else if (m->rm_mask != tt->rn_mask) {
            log(LOG_ERR, "rn_delete: inconsistent annotation\n");
            // Other routes still use this annotation, so it stays and only the count falls.
            unlink = false;
        } else if (--m->rm_refs >= 0) {
            unlink = false;
        }
        const int b = -1 - tt->rn_bit;
        t = saved_tt->rn_parent;
        if (unlink && b <= t->rn_bit) {
            // The same climb as in rn_addroute, so it ends at the node where the annotation was
            // hung.
            do {
                x = t;
                t = t->rn_parent;
            } while (b <= t->rn_bit && x != top);
            struct radix_mask** mp;
            for (mp = &x->rn_mklist; (m = *mp) != nullptr; mp = &m->rm_next)
                if (m == saved_m) {
                    *mp = m->rm_next;
                    mk_free(m);
                    break;
                }
            if (m == nullptr) {
                log(LOG_ERR, "rn_delete: couldn't find our annotation\n");
                if ((tt->rn_flags & RNF_NORMAL) != 0) return nullptr;
            }
        }
    }
    if ((tt->rn_flags & RNF_ROOT) != 0) return nullptr;
    t = tt->rn_parent;
    node* dupedkey = saved_tt->rn_dupedkey;
    node* p;
    if (dupedkey != nullptr) {
        // tt goes; saved_tt heads the chain.
        if (tt == saved_tt) {
            x = dupedkey;
            x->rn_parent = t;
            if (t->rn_left == tt)
                t->rn_left = x;
            else
                t->rn_right = x;
        } else {
            x = saved_tt;
            for (p = saved_tt; p != nullptr && p->rn_dupedkey != tt;) p = p->rn_dupedkey;
            if (p != nullptr) {
                p->rn_dupedkey = tt->rn_dupedkey;
                if (tt->rn_dupedkey != nullptr) tt->rn_dupedkey->rn_parent = p;
            } else {
                log(LOG_ERR, "rn_delete: couldn't find us\n");
            }
        }
        // The pair goes back to the caller, so tt[1] may not remain in the tree even when only a
        // duplicate is deleted.
        t = tt + 1;
        if ((t->rn_flags & RNF_ACTIVE) != 0) {
            // Our internal node moves into the surviving head's pair.
            node* xn = x + 1;
            *xn = *t;
            p = t->rn_parent;
            if (p->rn_left == t)
                p->rn_left = xn;
            else
                p->rn_right = xn;
            xn->rn_left->rn_parent = xn;
            xn->rn_right->rn_parent = xn;
        }
    } else {
        // With the only leaf for this key gone, t has nothing left to decide and the sibling x
        // takes its place.
        x = t->rn_left == tt ? t->rn_right : t->rn_left;
        p = t->rn_parent;
        if (p->rn_right == t)
            p->rn_right = x;
        else
            p->rn_left = x;
        x->rn_parent = p;
        // The annotations lifted to t move down to x.
        if (t->rn_mklist != nullptr) {
            if (x->rn_bit >= 0) {
                struct radix_mask** mp;
                // Appending keeps the order: masks annotated at t are no longer than t's bit
                // number, while those at x are longer.
                for (mp = &x->rn_mklist; (m = *mp) != nullptr;) mp = &m->rm_next;
                *mp = t->rn_mklist;
            } else {
                // A leaf needs no annotation for its own chain, since rn_match searches the chain
                // directly; each leaf lets go of its reference here.
                for (m = t->rn_mklist; m != nullptr && x != nullptr; x = x->rn_dupedkey)
                    if (m == x->rn_mklist) {
                        struct radix_mask* mm = m->rm_next;
                        x->rn_mklist = nullptr;
                        if (--m->rm_refs < 0) mk_free(m);
                        m = mm;
                    }
                if (m != nullptr)
                    log(LOG_ERR, "rn_delete: Orphaned Mask %p at %p\n", static_cast<void*>(m),
                        static_cast<void*>(x));
            }
        }
        // Our pair's internal node may be elsewhere in the tree: t is free
        // now and takes its place.
        x = tt + 1;
        if (t != x && (x->rn_flags & RNF_ACTIVE) != 0) {
            *t = *x;
            t->rn_left->rn_parent = t;
            t->rn_right->rn_parent = t;
            p = x->rn_parent;
            if (p->rn_left == x)
                p->rn_left = t;
            else
                p->rn_right = t;
        }
    }
    // From here the tree points to neither node, and the caller may reuse or free the pair.
    tt[0].rn_flags &= static_cast<uint8_t>(~RNF_ACTIVE);
    tt[1].rn_flags &= static_cast<uint8_t>(~RNF_ACTIVE);
    return tt;
}

}  // namespace

node* rn_delete(const void* key, const void* mask, struct radix_head* head) {
    return rn_delete1(kp(key), kp(mask), head);
}

// Calls f on every route from left to right, chains included, and stops with the first nonzero
// result. End markers are not passed to f, so an empty tree returns 0 without a call.
int rn_walktree(struct radix_head* h, int (*f)(node*, void*), void* w) {
    node* rn = h->rnh_treetop;
    while (rn->rn_bit >= 0) rn = rn->rn_left;
    for (;;) {
        node* base = rn;
        while (rn->rn_parent->rn_right == rn && (rn->rn_flags & RNF_ROOT) == 0) rn = rn->rn_parent;
        // The successor is found first: the visitor may delete base.
        for (rn = rn->rn_parent->rn_right; rn->rn_bit >= 0;) rn = rn->rn_left;
        // next is a leaf, and rn_delete1 relocates only internal nodes, so this pointer survives
        // the deletion of base.
        node* next = rn;
        while ((rn = base) != nullptr) {
            // The link is read before the call because f may delete rn and free it.
            base = rn->rn_dupedkey;
            if ((rn->rn_flags & RNF_ROOT) == 0) {
                const int error = f(rn, w);
                if (error != 0) return error;
            }
        }
        rn = next;
        if ((rn->rn_flags & RNF_ROOT) != 0) {
            // Keys equal to the right end marker hang on its chain.
            for (base = rn->rn_dupedkey; (rn = base) != nullptr;) {
                base = rn->rn_dupedkey;
                const int error = f(rn, w);
                if (error != 0) return error;
            }
            return 0;
        }
    }
}

// Builds an empty tree from the head's own three nodes: the left marker, the top and the right
// marker. off is a bit number; 32 makes the top test byte 4 and comparisons start there. It needs
// rn_zeros and rn_ones, hence rn_init first.
int rn_inithead0(struct radix_head* rnh, int off) {
    memset(rnh, 0, sizeof(*rnh));
    node* t = rn_newpair(rn_zeros, off, rnh->rnh_nodes);
    node* ttt = &rnh->rnh_nodes[2];
    t->rn_right = ttt;
    // Being its own parent gives every upward climb a fixed end.
    t->rn_parent = t;
    node* tt = t->rn_left;
    tt->rn_flags = t->rn_flags = RNF_ROOT | RNF_ACTIVE;
    tt->rn_bit = static_cast<int16_t>(-1 - off);
    *ttt = *tt;
    ttt->rn_key = rn_ones;
    rnh->rnh_addaddr = rn_addroute;
    rnh->rnh_deladdr = rn_delete;
    rnh->rnh_matchaddr = rn_match;
    rnh->rnh_lookup = rn_lookup;
    rnh->rnh_treetop = t;
    return 1;
}

// Returns 1 if the head exists or has been made, 0 if there is no memory. An existing tree is left
// as it is.
int rn_inithead(void** head, int off) {
    if (*head != nullptr) return 1;
    auto* rnh = static_cast<struct radix_head*>(kern_malloc(sizeof(struct radix_head), M_NONBLOCK));
    if (rnh == nullptr) return 0;
    *head = rnh;
    return rn_inithead0(rnh, off);
}

// Records a head to be created once rn_init has the marker keys; head must stay valid until then.
void rn_delayedinit(void** head, int off) {
    auto* d = static_cast<struct delayinit*>(kern_malloc(sizeof(struct delayinit), 0));
    d->head = head;
    d->off = off;
    d->next = delayinits;
    delayinits = d;
}

void rn_init(void) {
    if (radix_initialized) panic("radix already initialized");
    radix_initialized = true;
    for (struct domain* dp = domains; dp != nullptr; dp = dp->dom_next)
        if (dp->dom_maxrtkey > max_keylen) max_keylen = dp->dom_maxrtkey;
    if (max_keylen == 0) {
        log(LOG_ERR, "rn_init: radix functions require max_keylen be set\n");
        return;
    }
    // One block serves as three buffers of max_keylen bytes: zeros, ones and the scratch mask.
    // With max_keylen 28 that is 84 bytes, with the ones starting at 28 and the scratch at 56.
    auto* block = static_cast<uint8_t*>(kern_malloc(3 * static_cast<size_t>(max_keylen), M_NONBLOCK | M_ZEROFILL));
    if (block == nullptr) panic("rn_init");
    rn_zeros = block;
    rn_ones = block + max_keylen;
    addmask_key = rn_ones + max_keylen;
    memset(rn_ones, 0xff, static_cast<size_t>(max_keylen));
    // The mask tree comes before the queued heads, because adding a route with a mask relies on
    // it.
    if (rn_inithead(reinterpret_cast<void**>(&mask_rnhead), 0) == 0) panic("rn_init 2");
    while (delayinits != nullptr) {
        struct delayinit* d = delayinits;
        delayinits = d->next;
        // A head that already exists is skipped, so queuing the same one twice does no harm.
        if (*d->head == nullptr && rn_inithead(d->head, d->off) == 0) panic("delayed rn_inithead failed");
        kern_free(d);
    }
}
