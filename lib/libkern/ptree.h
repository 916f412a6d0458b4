// PATRICIA (radix) trees over keys of any length, with prefix ("mask")
// entries for longest-prefix lookups.  Intrusive: an object embeds a
// struct ptree_node, its key sits at a fixed offset in the object, and the
// tree reads keys only through the caller's ptree_ops, so it knows nothing
// of their format.  No allocation, no recursion; every operation walks one
// path from the root.  The tree takes no lock: its owner serialises calls.
//
// Bits are numbered from 0 at the start of the key.  Slot 0 of a branch
// holds the keys whose bit there is 0, so iteration is in key order; a mask
// entry comes before the keys it covers.
#pragma once

#include <stddef.h>
#include <stdint.h>

typedef unsigned int pt_bitoff_t;  // a bit offset in a key
typedef unsigned int pt_bitlen_t;  // a number of bits
typedef unsigned int pt_slot_t;    // the value of a key's bit field: a slot index

// As a limit or a length: through the end of the key.
#define PT_WHOLE_KEY ((pt_bitoff_t)-1)

// The largest bit offset a branch, and the longest prefix a mask, can have.
#define PT_BITOFF_MAX 0x7fffu

typedef struct ptree_ops {
    // Compares keys a and b from bit *bitoff_p up to bit max_bitoff
    // (exclusive; PT_WHOLE_KEY: to the end).  True when they agree there;
    // otherwise stores the first differing bit in *bitoff_p and a's bit
    // there in *slot_p, and returns false.  With b NULL: whether a is an
    // acceptable key for a mask of max_bitoff bits.
    bool (*pto_compare_nodes)(const void* a, const void* b, pt_bitoff_t max_bitoff,
                              pt_bitoff_t* bitoff_p, pt_slot_t* slot_p, void* context);
    // True when the search key matches the node's key over bitlen bits from
    // bitoff (PT_WHOLE_KEY: to the end).
    bool (*pto_compare_key)(const void* key, const void* node_key, pt_bitoff_t bitoff,
                            pt_bitlen_t bitlen, void* context);
    // The bitlen-bit field at bitoff of a node's key, and of a search key.
    pt_slot_t (*pto_node_bits)(const void* node_key, pt_bitoff_t bitoff, pt_bitlen_t bitlen,
                               void* context);
    pt_slot_t (*pto_key_bits)(const void* key, pt_bitoff_t bitoff, pt_bitlen_t bitlen,
                              void* context);
} ptree_ops_t;

// Embedded in each object.  A slot holds a node's address, with bit 0 set
// when that node is meant as a branch, clear when as a leaf; 0 is empty.
// ptn_nodedata: bits 0-7 the slot this node occupies as a leaf in its
// parent branch, 8-15 the slot it occupies as a branch, 16-30 a mask's
// prefix length, 31 set for a mask.  ptn_branchdata: bits 0-14 the bit
// offset where this node branches, 16-23 the number of bits examined
// there (1: two slots; 0: a mask's single-slot prefix branch).
typedef struct ptree_node {
    uintptr_t ptn_slots[2];
    uint32_t ptn_nodedata;
    uint32_t ptn_branchdata;
} ptree_node_t;

typedef struct ptree_root {
    ptree_node_t pt_rootnode;  // slot 0 (mirrored in slot 1) leads to the tree
    const ptree_ops_t* pt_ops;
    size_t pt_node_offset;     // from an object to its node
    size_t pt_key_offset;      // from an object to its key
    void* pt_context;          // last argument of every operation
    uintptr_t pt_spare[3];
} pt_tree_t;

// Directions of ptree_iterate.
#define PT_ASCENDING 1
#define PT_DESCENDING (-1)

// The filter of ptree_find_filtered_node: true accepts the object.  flag is
// PT_FILTER_MASK when the object is a mask entry, else 0.
#define PT_FILTER_MASK 0x1
typedef bool (*pt_filter_t)(void* filter_arg, const void* object, int flag);

extern "C" {

void ptree_init(pt_tree_t* tree, const ptree_ops_t* ops, void* context, size_t node_offset,
                size_t key_offset);
// False when an equal key is present (the tree is then unchanged).
[[nodiscard]] bool ptree_insert_node(pt_tree_t* tree, void* object);
// A prefix entry of mask_len bits.  False when pto_compare_nodes rejects
// the key for that length, when an equal mask is present, or when mask_len
// exceeds PT_BITOFF_MAX.
[[nodiscard]] bool ptree_insert_mask_node(pt_tree_t* tree, void* object, pt_bitlen_t mask_len);
// The object whose key equals key, else the longest mask covering key;
// only objects the filter accepts (filter NULL: all).  NULL when none.
void* ptree_find_filtered_node(pt_tree_t* tree, const void* key, pt_filter_t filter,
                               void* filter_arg);
// The next object after object in the direction PT_ASCENDING or
// PT_DESCENDING; object NULL starts at the first (last) one.  NULL at the
// end, for an object not in the tree and for any other direction.
void* ptree_iterate(pt_tree_t* tree, const void* object, int direction);
// object must be in the tree.
void ptree_remove_node(pt_tree_t* tree, void* object);
// True for a mask entry, with its length in *mask_len when that is not NULL.
bool ptree_mask_node_p(pt_tree_t* tree, const void* object, pt_bitlen_t* mask_len);
bool ptree_check(const pt_tree_t* tree);

}  // extern "C"
