// The address pools' radix tree.
//
// Every entry brings a leaf and an internal node; the tree holds one
// internal node per distinct key, and the entries of one key form a
// duplicate chain, longest mask first.  A mask record of each entry sits
// at the highest node on the entry's path that tests a bit at or beyond
// the end of its mask (at the chain's leaf when there is none): every key
// under the mask descends through that node, and records met further up
// are strictly shorter, so backing up finds the longest prefix.
#include "netinet/radix_ipf.h"

#include "lib/libkern/libkern.h"
#include "sys/kmem.h"

bool (*ipf_rx_alloc_fails)(size_t size);

void* ipf_rx_zalloc(size_t size) {
    if (ipf_rx_alloc_fails != nullptr && ipf_rx_alloc_fails(size)) return nullptr;
    return kmem_intr_zalloc(size, KM_NONBLOCK);
}

void ipf_rx_free(void* p, size_t size) {
    if (p != nullptr) kmem_intr_free(p, size);
}

namespace {

constexpr int kWords = 4;  // address words of a key

// Network-order word to host order and back (ARMv4 has no byte reverse).
uint32_t swap32(uint32_t v) { return (v >> 24) | ((v >> 8) & 0xff00u) | ((v << 8) & 0xff0000u) | (v << 24); }
uint32_t net_to_host(uint32_t v) {
    const uint32_t one = 1;
    return *reinterpret_cast<const uint8_t*>(&one) == 1 ? swap32(v) : v;
}
uint32_t host_to_net(uint32_t v) { return net_to_host(v); }

int leading_ones(uint32_t w) {
    int n = 0;
    while (n < 32 && (w & (0x80000000u >> n)) != 0) n++;
    return n;
}
int leading_zeros(uint32_t w) {
    int n = 0;
    while (n < 32 && (w & (0x80000000u >> n)) == 0) n++;
    return n;
}

// The key's word at a tree offset (1-4: the address words).
uint32_t word_at(const ipf_addr_key* k, int offset) { return k->adf_addr[offset - 1]; }

bool is_leaf(const ipf_rx_node* n) { return n->index < 0; }

ipf_rx_node* descend(ipf_rx_head* head, const ipf_addr_key* key) {
    ipf_rx_node* x = head->root;
    while (!is_leaf(x)) x = (word_at(key, x->offset) & x->bitmask) != 0 ? x->right : x->left;
    return x;
}

bool same_key(const ipf_addr_key* a, const ipf_addr_key* b) {
    for (int i = 0; i < kWords; i++)
        if (a->adf_addr[i] != b->adf_addr[i]) return false;
    return true;
}

// The key lies under the entry's prefix: the family and every masked word.
bool under(const ipf_addr_key* key, const ipf_addr_key* addr, const ipf_addr_key* mask) {
    if (key->adf_family != addr->adf_family) return false;
    for (int i = 0; i < kWords; i++)
        if ((key->adf_addr[i] & mask->adf_addr[i]) != addr->adf_addr[i]) return false;
    return true;
}

void set_child(ipf_rx_node* parent, ipf_rx_node* old, ipf_rx_node* neu) {
    if (parent->left == old)
        parent->left = neu;
    else
        parent->right = neu;
}

// Inserts a record before the first with a shorter mask.
void mask_insert(ipf_rx_mask** list, ipf_rx_mask* m) {
    ipf_rx_mask** pp = list;
    while (*pp != nullptr && (*pp)->maskbitcount >= m->maskbitcount) pp = &(*pp)->next;
    m->next = *pp;
    *pp = m;
}

bool mask_unlink(ipf_rx_mask** list, ipf_rx_mask* m) {
    for (ipf_rx_mask** pp = list; *pp != nullptr; pp = &(*pp)->next) {
        if (*pp == m) {
            *pp = m->next;
            m->next = nullptr;
            return true;
        }
    }
    return false;
}

// Moves every record of `from` (or those of at most `maxbits` bits) to `to`.
void mask_move(ipf_rx_mask** from, ipf_rx_mask** to, int maxbits) {
    ipf_rx_mask** pp = from;
    while (*pp != nullptr) {
        ipf_rx_mask* m = *pp;
        if (m->maskbitcount <= maxbits) {
            *pp = m->next;
            mask_insert(to, m);
        } else {
            pp = &m->next;
        }
    }
}

// The node that holds the record of an entry of `bits` bits whose key is
// `key`: the first node on the path testing a bit at or beyond the mask's
// end, else the leaf that heads the key's chain.
ipf_rx_node* record_holder(ipf_rx_head* head, const ipf_addr_key* key, int bits) {
    ipf_rx_node* x = head->root;
    while (!is_leaf(x)) {
        if (x->index >= 32 + bits) return x;
        x = (word_at(key, x->offset) & x->bitmask) != 0 ? x->right : x->left;
    }
    return x;
}

// Moves the tree position of internal node `old` to `neu` (an unused
// internal node of another entry), with its records.
void take_place(ipf_rx_head* head, ipf_rx_node* old, ipf_rx_node* neu) {
    neu->parent = old->parent;
    neu->left = old->left;
    neu->right = old->right;
    neu->index = old->index;
    neu->bitmask = old->bitmask;
    neu->offset = old->offset;
    neu->masks = old->masks;
    neu->left->parent = neu;
    neu->right->parent = neu;
    if (head->root == old)
        head->root = neu;
    else
        set_child(neu->parent, old, neu);
    old->parent = old->left = old->right = nullptr;
    old->masks = nullptr;
}

void init_builtin(ipf_rx_head* head, ipf_rx_support* ctx) {
    ipf_rx_node* left = &head->nodes[0];
    ipf_rx_node* root = &head->nodes[1];
    ipf_rx_node* right = &head->nodes[2];
    libkern::memset(head->nodes, 0, sizeof head->nodes);
    root->index = 32;
    root->offset = 1;
    root->bitmask = host_to_net(0x80000000u);
    root->left = left;
    root->right = right;
    for (ipf_rx_node& n : head->nodes) {
        n.root = 1;
        n.parent = root;
    }
    left->index = right->index = -33;
    left->addrkey = &ctx->zeros;
    right->addrkey = &ctx->ones;
    left->maskkey = &ctx->zeros;
    right->maskkey = &ctx->zeros;
    head->root = root;
}

}  // namespace

int count_mask_bits(const ipf_addr_key* mask, uint32_t* lastp) {
    int bits = 0;
    for (int i = 0; i < kWords; i++) {
        const uint32_t w = mask->adf_addr[i];
        if (w == 0) break;
        if (lastp != nullptr) *lastp = w;
        bits += leading_ones(net_to_host(w));
    }
    return bits;
}

ipf_rx_support* ipf_rx_create(void) {
    auto* ctx = static_cast<ipf_rx_support*>(ipf_rx_zalloc(sizeof(ipf_rx_support)));
    if (ctx == nullptr) return nullptr;
    libkern::memset(&ctx->ones, 0xff, sizeof ctx->ones);
    return ctx;
}

int ipf_rx_init(ipf_rx_support*) { return 0; }

void ipf_rx_destroy(ipf_rx_support* ctx) { ipf_rx_free(ctx, sizeof(ipf_rx_support)); }

int ipf_rx_inithead(ipf_rx_support* ctx, ipf_rx_head** headp) {
    auto* head = static_cast<ipf_rx_head*>(ipf_rx_zalloc(sizeof(ipf_rx_head)));
    *headp = head;
    if (head == nullptr) return -1;
    init_builtin(head, ctx);
    head->addaddr = ipf_rx_addroute;
    head->deladdr = ipf_rx_delete;
    head->lookup = ipf_rx_lookup;
    head->matchaddr = ipf_rx_match;
    head->walktree = ipf_rx_walktree;
    return 0;
}

void ipf_rx_freehead(ipf_rx_head* head) { ipf_rx_free(head, sizeof(ipf_rx_head)); }

ipf_rx_node* ipf_rx_match(ipf_rx_head* head, ipf_addr_key* key) {
    ipf_rx_node* leaf = descend(head, key);
    ipf_rx_node* best = nullptr;
    for (ipf_rx_node* m = leaf; m != nullptr; m = m->dupkey) {
        if (m->root == 0 && under(key, m->addrkey, m->maskkey)) {
            best = m;
            break;
        }
    }
    // Records further up are shorter than those below: the first that
    // covers the key is the longest one off this path.
    for (ipf_rx_node* x = leaf->parent; x != nullptr; x = x->parent) {
        for (ipf_rx_mask* r = x->masks; r != nullptr; r = r->next) {
            if (best != nullptr && r->maskbitcount <= best->maskbitcount) return best;
            if (under(key, r->node->addrkey, r->mask)) return r->node;
        }
        if (x->root != 0) break;
    }
    return best;
}

ipf_rx_node* ipf_rx_lookup(ipf_rx_head* head, ipf_addr_key* key, ipf_addr_key* mask) {
    ipf_rx_node* leaf = descend(head, key);
    const int bits = count_mask_bits(mask, nullptr);
    for (ipf_rx_node* m = leaf; m != nullptr; m = m->dupkey) {
        if (m->root != 0 || m->maskbitcount != bits) continue;
        if (m->addrkey->adf_family == key->adf_family && same_key(m->addrkey, key)) return m;
    }
    return nullptr;
}

ipf_rx_node* ipf_rx_addroute(ipf_rx_head* head, ipf_addr_key* addr, ipf_addr_key* mask, ipf_rx_node* nodes) {
    uint32_t last = 0;
    const int bits = count_mask_bits(mask, &last);
    // Only contiguous masks give a prefix.
    for (int i = 0, b = bits; i < kWords; i++, b = b > 32 ? b - 32 : 0) {
        const uint32_t want = b >= 32 ? 0xffffffffu : b == 0 ? 0 : ~(0xffffffffu >> b);
        if (net_to_host(mask->adf_addr[i]) != want) return nullptr;
    }
    int offset = 0;
    for (int i = 0; i < kWords; i++)
        if (mask->adf_addr[i] != 0) offset = i + 1;

    ipf_rx_node* leaf = &nodes[0];
    ipf_rx_node* inner = &nodes[1];
    libkern::memset(nodes, 0, 2 * sizeof(ipf_rx_node));
    leaf->maskbitcount = inner->maskbitcount = bits;
    leaf->offset = inner->offset = offset;
    leaf->lastmask = inner->lastmask = last;
    leaf->addrkey = inner->addrkey = addr;
    leaf->maskkey = inner->maskkey = mask;
    leaf->addroff = reinterpret_cast<uint32_t*>(addr) + offset;
    leaf->maskoff = reinterpret_cast<uint32_t*>(mask) + offset;
    leaf->index = -1 - (32 + bits);
    inner->left = leaf;

    auto* rec = static_cast<ipf_rx_mask*>(ipf_rx_zalloc(sizeof(ipf_rx_mask)));
    if (rec == nullptr) return nullptr;
    rec->node = leaf;
    rec->mask = mask;
    rec->maskbitcount = bits;
    leaf->mymask = rec;

    ipf_rx_node* found = descend(head, addr);
    if (same_key(found->addrkey, addr)) {
        // The key is in the tree: join its chain, longest mask first.
        ipf_rx_node* prev = nullptr;
        ipf_rx_node* cur = found;
        while (cur != nullptr && cur->maskbitcount > bits) {
            prev = cur;
            cur = cur->dupkey;
        }
        for (ipf_rx_node* m = cur; m != nullptr && m->maskbitcount == bits; m = m->dupkey) {
            if (m->root == 0 && m->addrkey->adf_family == addr->adf_family) {
                ipf_rx_free(rec, sizeof *rec);
                leaf->mymask = nullptr;
                return nullptr;
            }
        }
        if (prev == nullptr) {
            leaf->parent = found->parent;
            set_child(found->parent, found, leaf);
            leaf->masks = found->masks;
            found->masks = nullptr;
            found->parent = leaf;
            leaf->dupkey = found;
        } else {
            leaf->parent = prev;
            leaf->dupkey = cur;
            prev->dupkey = leaf;
            if (cur != nullptr) cur->parent = leaf;
        }
        ipf_rx_node* holder = record_holder(head, addr, bits);
        mask_insert(&holder->masks, rec);
        return leaf;
    }

    // First differing bit of the two keys.
    int b = 32;
    for (int i = 0; i < kWords; i++) {
        const uint32_t x = net_to_host(addr->adf_addr[i]) ^ net_to_host(found->addrkey->adf_addr[i]);
        if (x != 0) {
            b = 32 + 32 * i + leading_zeros(x);
            break;
        }
        b += 32;
    }
    inner->index = b;
    inner->offset = b / 32;
    inner->bitmask = host_to_net(0x80000000u >> (b % 32));
    inner->addroff = reinterpret_cast<uint32_t*>(addr) + inner->offset;
    inner->maskoff = reinterpret_cast<uint32_t*>(mask) + inner->offset;

    ipf_rx_node* p = head->root;
    ipf_rx_node* x = head->root;
    while (!is_leaf(x) && x->index < b) {
        p = x;
        x = (word_at(addr, x->offset) & x->bitmask) != 0 ? x->right : x->left;
    }
    const bool key_right = (word_at(addr, inner->offset) & inner->bitmask) != 0;
    inner->parent = p;
    set_child(p, x, inner);
    x->parent = inner;
    leaf->parent = inner;
    if (key_right) {
        inner->left = x;
        inner->right = leaf;
    } else {
        inner->left = leaf;
        inner->right = x;
    }
    // Records kept at the node now below the new one whose masks end at or
    // before the new bit belong to the new node.
    mask_move(&x->masks, &inner->masks, b - 32);
    ipf_rx_node* holder = record_holder(head, addr, bits);
    mask_insert(&holder->masks, rec);
    return leaf;
}

ipf_rx_node* ipf_rx_delete(ipf_rx_head* head, ipf_addr_key* addr, ipf_addr_key* mask) {
    ipf_rx_node* first = descend(head, addr);
    const int bits = count_mask_bits(mask, nullptr);
    ipf_rx_node* prev = nullptr;
    ipf_rx_node* e = first;
    while (e != nullptr && !(e->root == 0 && e->maskbitcount == bits &&
                             e->addrkey->adf_family == addr->adf_family && same_key(e->addrkey, addr))) {
        prev = e;
        e = e->dupkey;
    }
    if (e == nullptr) return nullptr;

    // The record first: it sits on the chain's path.
    if (e->mymask != nullptr) {
        for (ipf_rx_node* x = first; x != nullptr; x = x->parent) {
            if (mask_unlink(&x->masks, e->mymask)) break;
            if (x->root != 0 && x == head->root) break;
        }
        ipf_rx_free(e->mymask, sizeof(ipf_rx_mask));
        e->mymask = nullptr;
    }

    ipf_rx_node* own = e + 1;  // the entry's internal node
    const bool own_in_tree = own->parent != nullptr;
    ipf_rx_node* heir = nullptr;  // a chain member left behind
    if (prev != nullptr) {
        prev->dupkey = e->dupkey;
        if (e->dupkey != nullptr) e->dupkey->parent = prev;
        heir = first;
    } else if (e->dupkey != nullptr) {
        ipf_rx_node* next = e->dupkey;
        next->parent = e->parent;
        set_child(e->parent, e, next);
        mask_move(&e->masks, &next->masks, 1 << 30);
        heir = next;
    } else {
        // Alone: the leaf goes with one internal node.
        ipf_rx_node* p = e->parent;
        ipf_rx_node* sib = p->left == e ? p->right : p->left;
        ipf_rx_node* g = p->parent;
        sib->parent = g;
        set_child(g, p, sib);
        mask_move(&p->masks, &sib->masks, 1 << 30);
        p->parent = p->left = p->right = nullptr;
        if (p != own) take_place(head, own, p);
        e->parent = e->dupkey = nullptr;
        e->masks = nullptr;
        return e;
    }
    // The key stays in the tree: its internal node, when it was this
    // entry's, passes to a member that stays.
    if (own_in_tree && own->root == 0) {
        for (ipf_rx_node* m = heir; m != nullptr; m = m->dupkey) {
            if (m->root == 0 && m != e) {
                take_place(head, own, m + 1);
                break;
            }
        }
    }
    e->parent = e->dupkey = nullptr;
    e->masks = nullptr;
    return e;
}

void ipf_rx_walktree(ipf_rx_head* head, radix_walk_func_t fn, void* arg) {
    ipf_rx_node* x = head->root;
    while (!is_leaf(x)) x = x->left;
    while (x != nullptr) {
        // The next leaf before the visit: the visit may take this one away.
        ipf_rx_node* y = x;
        while (y != head->root && y->parent->right == y) y = y->parent;
        ipf_rx_node* next = nullptr;
        if (y != head->root) {
            next = y->parent->right;
            while (!is_leaf(next)) next = next->left;
        }
        for (ipf_rx_node* m = x; m != nullptr;) {
            ipf_rx_node* nm = m->dupkey;
            if (m->root == 0) fn(m, arg);
            m = nm;
        }
        x = next;
    }
}
