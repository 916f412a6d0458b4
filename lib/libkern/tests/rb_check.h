// Test support: the red-black tree invariants, checked from the links.
#pragma once

#include "lib/libkern/rb.h"

namespace rbcheck {

// Walks the whole tree and returns the number of nodes, or -1 at the first
// broken invariant: parent link or position bit inconsistent with the
// child slot, a red root or a red node with a red child, unequal black
// heights, nodes out of order (by compare_nodes), or stale cached extremes.
inline long check(rb_tree* t) {
    const rb_tree_ops_t* ops = t->rbt_ops;
    rb_node* const top = reinterpret_cast<rb_node*>(t);
    auto obj = [&](rb_node* n) { return reinterpret_cast<char*>(n) - ops->rbto_node_offset; };
    if (t->rbt_root == nullptr)
        return t->rbt_minmax[0] == nullptr && t->rbt_minmax[1] == nullptr ? 0 : -1;
    if (rb_node_red(t->rbt_root) || rb_node_parent(t->rbt_root) != top || rb_node_position(t->rbt_root) != 0)
        return -1;

    // Iterative in-order walk by the links, counting black nodes on the
    // way down; every empty slot must see the same count.
    long count = 0;
    int black_height = -1;
    rb_node* prev = nullptr;
    rb_node* n = t->rbt_root;
    int blacks = 1;  // on the path to n, n included
    // Descend to the smallest.
    auto descend_left = [&](rb_node* x, int b) {
        for (;;) {
            if (x->rb_nodes[0] == nullptr) {
                if (black_height < 0) black_height = b;
                if (b != black_height) return static_cast<rb_node*>(nullptr);
                return x;
            }
            rb_node* c = x->rb_nodes[0];
            if (rb_node_parent(c) != x || rb_node_position(c) != 0) return static_cast<rb_node*>(nullptr);
            if (rb_node_red(x) && rb_node_red(c)) return static_cast<rb_node*>(nullptr);
            b += rb_node_red(c) ? 0 : 1;
            x = c;
        }
    };
    auto blacks_of = [&](rb_node* x) {
        int b = 0;
        for (; x != top; x = rb_node_parent(x)) b += rb_node_red(x) ? 0 : 1;
        return b;
    };
    n = descend_left(n, blacks);
    if (n == nullptr) return -1;
    if (t->rbt_minmax[0] != n) return -1;
    while (n != nullptr) {
        ++count;
        if (prev != nullptr && ops->rbto_compare_nodes(ops->rbto_context, obj(prev), obj(n)) >= 0) return -1;
        prev = n;
        rb_node* r = n->rb_nodes[1];
        if (r != nullptr) {
            if (rb_node_parent(r) != n || rb_node_position(r) != 1) return -1;
            if (rb_node_red(n) && rb_node_red(r)) return -1;
            n = descend_left(r, blacks_of(r));
            if (n == nullptr) return -1;
        } else {
            if (blacks_of(n) != black_height) return -1;  // n's empty right slot
            while (rb_node_parent(n) != top && rb_node_position(n) == 1) n = rb_node_parent(n);
            n = rb_node_parent(n) == top ? nullptr : rb_node_parent(n);
        }
    }
    if (t->rbt_minmax[1] != prev) return -1;
    return count;
}

}  // namespace rbcheck
