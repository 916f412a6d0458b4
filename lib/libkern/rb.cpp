// Red-black trees (declared in rb.h).
//
// Invariants: the root is black; a red node has no red child; every path
// from a node down to an empty child slot passes the same number of black
// nodes.  The root's parent is the tree structure itself, read as a node
// whose rb_nodes[0] is rbt_root: relinking the root is then the same store
// as relinking any child.  That pseudo-node has no rb_info of its own (the
// word there is rbt_minmax[0]), so nothing ever reads its colour: every
// climb stops on reaching it.

#include "lib/libkern/rb.h"

static_assert(offsetof(rb_tree, rbt_root) == offsetof(rb_node, rb_nodes[0]),
              "the tree's root slot must overlay a node's first child slot");

namespace {

constexpr unsigned kOther = 1;  // direction ^ kOther is the other direction

inline rb_node* node_of(const rb_tree* t, const void* obj) {
    return reinterpret_cast<rb_node*>(const_cast<char*>(static_cast<const char*>(obj)) +
                                      t->rbt_ops->rbto_node_offset);
}
inline void* object_of(const rb_tree* t, const rb_node* n) {
    return n == nullptr ? nullptr
                        : const_cast<char*>(reinterpret_cast<const char*>(n)) - t->rbt_ops->rbto_node_offset;
}
inline rb_node* tree_node(rb_tree* t) { return reinterpret_cast<rb_node*>(t); }

inline rb_node* parent(const rb_node* n) { return rb_node_parent(n); }
inline unsigned position(const rb_node* n) { return rb_node_position(n); }
inline bool is_red(const rb_node* n) { return n != nullptr && rb_node_red(n); }
inline bool is_black(const rb_node* n) { return !is_red(n); }
inline void set_red(rb_node* n) { n->rb_info |= RB_INFO_RED; }
inline void set_black(rb_node* n) { n->rb_info &= ~RB_INFO_RED; }
inline void copy_colour(rb_node* to, const rb_node* from) {
    to->rb_info = (to->rb_info & ~RB_INFO_RED) | (from->rb_info & RB_INFO_RED);
}
inline void set_parent(rb_node* n, rb_node* p, unsigned pos) {
    n->rb_info = reinterpret_cast<uintptr_t>(p) | (pos ? RB_INFO_POSITION : 0) | (n->rb_info & RB_INFO_RED);
}
inline void set_info(rb_node* n, rb_node* p, unsigned pos, bool red) {
    n->rb_info = reinterpret_cast<uintptr_t>(p) | (pos ? RB_INFO_POSITION : 0) | (red ? RB_INFO_RED : 0);
}
// Links child (may be null) into p's slot pos.
inline void link(rb_node* p, unsigned pos, rb_node* child) {
    p->rb_nodes[pos] = child;
    if (child != nullptr) set_parent(child, p, pos);
}

// Moves x's child on side `which` up into x's place; x becomes that node's
// child on the other side.  The subtree between them changes sides.
void rotate(rb_node* x, unsigned which) {
    rb_node* p = parent(x);
    const unsigned xpos = position(x);
    rb_node* y = x->rb_nodes[which];
    link(x, which, y->rb_nodes[which ^ kOther]);
    link(y, which ^ kOther, x);
    link(p, xpos, y);
}

// The in-order neighbour of n in direction dir, or null.
rb_node* neighbour(rb_tree* t, rb_node* n, unsigned dir) {
    if (n->rb_nodes[dir] != nullptr) {
        n = n->rb_nodes[dir];
        while (n->rb_nodes[dir ^ kOther] != nullptr) n = n->rb_nodes[dir ^ kOther];
        return n;
    }
    rb_node* const top = tree_node(t);
    // Climb while n is a child on the side we are stepping towards.
    while (parent(n) != top && position(n) == dir) n = parent(n);
    return parent(n) == top ? nullptr : parent(n);
}

void insert_fixup(rb_tree* t, rb_node* z) {
    rb_node* const top = tree_node(t);
    // z is red.  Its parent, being red, is never the root, so the
    // grandparent is a real node.
    while (parent(z) != top && is_red(parent(z))) {
        rb_node* p = parent(z);
        rb_node* g = parent(p);
        const unsigned side = position(p);
        rb_node* uncle = g->rb_nodes[side ^ kOther];
        if (is_red(uncle)) {
            set_black(p);
            set_black(uncle);
            set_red(g);
            z = g;
            continue;
        }
        if (position(z) != side) {
            rotate(p, side ^ kOther);
            z = p;
            p = parent(z);
        }
        set_black(p);
        set_red(g);
        rotate(g, side);
        break;
    }
    set_black(t->rbt_root);
}

// A black node was taken out of p's slot pos (which may now be empty):
// that side is one black short.
void remove_fixup(rb_tree* t, rb_node* p, unsigned pos) {
    rb_node* const top = tree_node(t);
    while (p != top) {
        rb_node* n = p->rb_nodes[pos];
        if (is_red(n)) {
            set_black(n);
            return;
        }
        // The short side had at least one black node before, so the
        // sibling exists.
        rb_node* s = p->rb_nodes[pos ^ kOther];
        if (is_red(s)) {
            set_black(s);
            set_red(p);
            rotate(p, pos ^ kOther);
            s = p->rb_nodes[pos ^ kOther];
        }
        if (is_black(s->rb_nodes[0]) && is_black(s->rb_nodes[1])) {
            set_red(s);
            pos = position(p);
            rb_node* up = parent(p);
            if (is_red(p)) {
                set_black(p);
                return;
            }
            p = up;
            continue;
        }
        if (is_black(s->rb_nodes[pos ^ kOther])) {
            set_black(s->rb_nodes[pos]);
            set_red(s);
            rotate(s, pos);
            s = p->rb_nodes[pos ^ kOther];
        }
        copy_colour(s, p);
        set_black(p);
        set_black(s->rb_nodes[pos ^ kOther]);
        rotate(p, pos ^ kOther);
        return;
    }
    // Reached the root: it absorbs the missing black.
    if (t->rbt_root != nullptr) set_black(t->rbt_root);
}

// x has two children; y is its neighbour in direction dir (the extreme of
// x's subtree on that side, so y has no child towards x).  Exchanges their
// places in the tree, colours and positions included.
void swap_places(rb_node* x, rb_node* y, unsigned dir) {
    rb_node* const xp = parent(x);
    const unsigned xpos = position(x);
    const bool xred = rb_node_red(x);
    rb_node* const xnear = x->rb_nodes[dir ^ kOther];
    rb_node* const xfar = x->rb_nodes[dir];
    rb_node* const yp = parent(y);
    const unsigned ypos = position(y);
    const bool yred = rb_node_red(y);
    rb_node* const ychild = y->rb_nodes[dir];

    xp->rb_nodes[xpos] = y;
    set_info(y, xp, xpos, xred);
    link(y, dir ^ kOther, xnear);
    if (yp == x) {
        y->rb_nodes[dir] = x;
        set_info(x, y, dir, yred);
    } else {
        link(y, dir, xfar);
        yp->rb_nodes[ypos] = x;
        set_info(x, yp, ypos, yred);
    }
    x->rb_nodes[dir ^ kOther] = nullptr;
    link(x, dir, ychild);
}

}  // namespace

extern "C" {

void rb_tree_init(rb_tree* rbt, const rb_tree_ops_t* ops) {
    rbt->rbt_root = nullptr;
    rbt->rbt_ops = ops;
    rbt->rbt_minmax[0] = rbt->rbt_minmax[1] = nullptr;
}

namespace {

// Walks from the root towards key: the node that compares equal, or else
// the nearest one passed on the wanted side (side > 0: greater than key,
// side < 0: less than key, 0: none).
void* rb_tree_search(rb_tree* rbt, const void* key, int side) {
    const rb_tree_ops_t* ops = rbt->rbt_ops;
    void* best = nullptr;
    for (rb_node* n = rbt->rbt_root; n != nullptr;) {
        void* obj = object_of(rbt, n);
        int c = ops->rbto_compare_key(ops->rbto_context, obj, key);
        if (c == 0) return obj;
        if ((side > 0 && c > 0) || (side < 0 && c < 0)) best = obj;
        n = n->rb_nodes[c < 0 ? 1 : 0];
    }
    return best;
}

}  // namespace

void* rb_tree_find_node(rb_tree* rbt, const void* key) { return rb_tree_search(rbt, key, 0); }

void* rb_tree_find_node_geq(rb_tree* rbt, const void* key) { return rb_tree_search(rbt, key, 1); }

void* rb_tree_find_node_leq(rb_tree* rbt, const void* key) { return rb_tree_search(rbt, key, -1); }

void* rb_tree_insert_node(rb_tree* rbt, void* object) {
    const rb_tree_ops_t* ops = rbt->rbt_ops;
    rb_node* p = tree_node(rbt);
    unsigned pos = 0;
    for (rb_node* n = rbt->rbt_root; n != nullptr;) {
        void* obj = object_of(rbt, n);
        int c = ops->rbto_compare_nodes(ops->rbto_context, obj, object);
        if (c == 0) return obj;
        p = n;
        pos = c < 0 ? 1 : 0;
        n = n->rb_nodes[pos];
    }

    rb_node* z = node_of(rbt, object);
    z->rb_nodes[0] = z->rb_nodes[1] = nullptr;
    if (p == tree_node(rbt)) {
        set_info(z, p, 0, false);
        rbt->rbt_root = z;
        rbt->rbt_minmax[0] = rbt->rbt_minmax[1] = z;
        return object;
    }
    set_info(z, p, pos, true);
    p->rb_nodes[pos] = z;
    // A new extreme can only hang off the old one, on the outer side.
    if (pos == 0 && p == rbt->rbt_minmax[0]) rbt->rbt_minmax[0] = z;
    if (pos == 1 && p == rbt->rbt_minmax[1]) rbt->rbt_minmax[1] = z;
    if (is_red(p)) insert_fixup(rbt, z);
    return object;
}

void rb_tree_remove_node(rb_tree* rbt, void* object) {
    rb_node* x = node_of(rbt, object);

    if (x == rbt->rbt_minmax[0]) rbt->rbt_minmax[0] = neighbour(rbt, x, 1);
    if (x == rbt->rbt_minmax[1]) rbt->rbt_minmax[1] = neighbour(rbt, x, 0);

    if (x->rb_nodes[0] != nullptr && x->rb_nodes[1] != nullptr) {
        // Trade places with the neighbour on the far side of x's parent
        // link: the next larger when x is a left child or the root, the
        // next smaller when it is a right child.
        const unsigned dir = position(x) == 0 ? 1 : 0;
        rb_node* y = x->rb_nodes[dir];
        while (y->rb_nodes[dir ^ kOther] != nullptr) y = y->rb_nodes[dir ^ kOther];
        swap_places(x, y, dir);
    }

    rb_node* child = x->rb_nodes[0] != nullptr ? x->rb_nodes[0] : x->rb_nodes[1];
    rb_node* p = parent(x);
    const unsigned pos = position(x);
    link(p, pos, child);
    if (!rb_node_red(x)) remove_fixup(rbt, p, pos);
    x->rb_nodes[0] = x->rb_nodes[1] = nullptr;
    x->rb_info = 0;
}

void* rb_tree_iterate(rb_tree* rbt, void* object, unsigned int direction) {
    const unsigned dir = direction != 0 ? 1 : 0;
    if (object == nullptr) return object_of(rbt, rbt->rbt_minmax[dir]);
    return object_of(rbt, neighbour(rbt, node_of(rbt, object), dir));
}

}  // extern "C"
