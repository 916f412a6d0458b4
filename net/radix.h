// Two-way radix (PATRICIA) trees over variable-length byte keys with
// masks, answering longest-prefix queries (net/radix.cpp).  Keys and masks
// are socket addresses: byte 0 is the key's length, bits are numbered from
// the most significant bit of byte 0.  Each tree starts testing at a bit
// offset of its creator's choice.
//
// Every distinct mask is kept once in a private mask tree, so two leaves
// have the same mask exactly when their mask pointers are equal.
//
// No locking: callers serialise (the routing table runs at the
// soft-network level); mask normalisation shares one scratch key.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct radix_mask;

#define RNF_NORMAL 0x1  // the leaf's mask is contiguous
#define RNF_ROOT 0x2    // one of the three nodes embedded in a head
#define RNF_ACTIVE 0x4  // the node is part of a tree

// A leaf (bit < 0) or an internal node (bit >= 0).
struct radix_treenode {
    // Leaf: the annotation that stands for its mask in an ancestor.
    // Internal node: the annotations lifted to it, sorted by bit.
    struct radix_mask* rn_mklist;
    // For a duplicate-key leaf not first in its chain: the previous leaf.
    struct radix_treenode* rn_parent;
    // Internal: the bit tested.  Leaf: -1, or -1 minus the index of the
    // mask's first bit that is not 1.
    int16_t rn_bit;
    uint8_t rn_bmask;  // internal: 0x80 >> (bit % 8)
    uint8_t rn_flags;
    union {
        const uint8_t* rn_key;  // leaf
        int rn_off;             // internal: bit / 8
    };
    union {
        const uint8_t* rn_mask;         // leaf: the shared mask, or none
        struct radix_treenode* rn_left;  // internal: the bit is 0
    };
    union {
        struct radix_treenode* rn_dupedkey;  // leaf: next leaf, same key
        struct radix_treenode* rn_right;     // internal: the bit is 1
    };
};

// An annotation: a leaf's mask lifted to an ancestor.
struct radix_mask {
    int16_t rm_bit;
    uint8_t rm_flags;
    struct radix_mask* rm_next;
    union {
        struct radix_treenode* rm_leaf;  // normal masks
        const uint8_t* rm_mask;          // others
    };
    int rm_refs;  // non-normal: extra users of a shared annotation
};

struct radix_head {
    struct radix_treenode* rnh_treetop;
    struct radix_treenode* (*rnh_addaddr)(const void* key, const void* mask, struct radix_head* head,
                                          struct radix_treenode nodes[2]);
    struct radix_treenode* (*rnh_deladdr)(const void* key, const void* mask, struct radix_head* head);
    struct radix_treenode* (*rnh_matchaddr)(const void* key, struct radix_head* head);
    struct radix_treenode* (*rnh_lookup)(const void* key, const void* mask, struct radix_head* head);
    struct radix_treenode rnh_nodes[3];  // left end, top, right end
};

extern "C" {

extern int max_keylen;
extern struct radix_mask* rn_mkfreelist;

void rn_init(void);
// 1 once the slot holds a tree; 0 when no memory.
int rn_inithead(void** head, int off);
int rn_inithead0(struct radix_head* rnh, int off);
// A tree to be made by rn_init, once the largest key length is known.
void rn_delayedinit(void** head, int off);

int rn_refines(const void* m, const void* n);
struct radix_treenode* rn_search(const void* key, struct radix_treenode* head);
struct radix_treenode* rn_search_m(const void* key, struct radix_treenode* head, const void* mask);
struct radix_treenode* rn_addmask(const void* mask, int search, int skip);
struct radix_treenode* rn_addroute(const void* key, const void* mask, struct radix_head* head,
                                   struct radix_treenode nodes[2]);
struct radix_treenode* rn_delete(const void* key, const void* mask, struct radix_head* head);
struct radix_treenode* rn_match(const void* key, struct radix_head* head);
struct radix_treenode* rn_lookup(const void* key, const void* mask, struct radix_head* head);
int rn_walktree(struct radix_head* head, int (*f)(struct radix_treenode*, void*), void* w);

}  // extern "C"
