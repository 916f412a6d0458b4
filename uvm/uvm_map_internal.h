// Shared by the map sources only: tree navigation over the entries' nodes
// and the entry helpers the enter, range and address-space code use.
#pragma once

#include "lib/libkern/rb.h"
#include "uvm/uvm_map.h"

namespace uvm_map_detail {

inline struct vm_map_entry* entry_of(struct rb_node* n) { return reinterpret_cast<struct vm_map_entry*>(n); }
inline struct vm_map_entry* left_of(const struct vm_map_entry* e) { return entry_of(e->rb_node.rb_nodes[0]); }
inline struct vm_map_entry* right_of(const struct vm_map_entry* e) { return entry_of(e->rb_node.rb_nodes[1]); }
inline struct vm_map_entry* root_of(struct vm_map* map) { return entry_of(map->rb_tree.rbt_root); }
// The tree parent, or NULL at the root.
inline struct vm_map_entry* parent_of(struct vm_map* map, const struct vm_map_entry* e) {
    struct rb_node* p = rb_node_parent(&e->rb_node);
    return p == reinterpret_cast<struct rb_node*>(&map->rb_tree) ? nullptr : entry_of(p);
}

// The true gap after e: up to the next entry, or to the upper bound (the
// header's start) after the last one.
inline vsize_t true_gap(const struct vm_map_entry* e) { return e->next->start - e->end; }

inline vsize_t entry_size(const struct vm_map_entry* e) { return e->end - e->start; }

// Links entry after prev in the list and the tree.
void entry_link(struct vm_map* map, struct vm_map_entry* prev, struct vm_map_entry* entry);
// Takes entry out of the list and the tree.
void entry_unlink(struct vm_map* map, struct vm_map_entry* entry);
// Recomputes e's gap and the tree's maxgap values above it.
void gap_changed(struct vm_map* map, struct vm_map_entry* e);

// Clipping as range operations do it: only strictly inside, so neither
// piece can come out empty.
inline bool strictly_inside(const struct vm_map_entry* e, vaddr_t a) { return a > e->start && a < e->end; }
inline void clip_start_inside(struct vm_map* map, struct vm_map_entry* e, vaddr_t a) {
    if (strictly_inside(e, a)) uvm_map_clip_start(map, e, a);
}
inline void clip_end_inside(struct vm_map* map, struct vm_map_entry* e, vaddr_t a) {
    if (strictly_inside(e, a)) uvm_map_clip_end(map, e, a);
}
// Clamps [*start, *end) to the map's bounds.
inline void clamp_range(const struct vm_map* map, vaddr_t* start, vaddr_t* end) {
    if (*start < vm_map_min(map)) *start = vm_map_min(map);
    if (*end > vm_map_max(map)) *end = vm_map_max(map);
    if (*start > *end) *start = *end;
}

// Moves the hint and first_free off e (to its predecessor) before e goes.
inline void hint_off(struct vm_map* map, struct vm_map_entry* e) {
    if (map->hint == e) map->hint = e->prev;
    if (map->first_free == e) map->first_free = e->prev;
}

}  // namespace uvm_map_detail
