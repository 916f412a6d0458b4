// Red-black trees: intrusive and balanced.  An object embeds a struct
// rb_node; the tree knows the node's offset within the object and two
// comparison functions, and never allocates.  Objects go in and come out by
// their own address.
//
// Every operation is O(log n); the smallest and largest objects are cached.
// The tree takes no lock: its owner serialises all calls on one tree.
//
// C++ code should use the typed view rb_tree_of (RB_TREE_OF below), which
// takes and returns T* only, so an object cannot be put into a tree of
// another type, and whose comparisons take T and the key type by reference.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Both comparisons return < 0 when the first object is the smaller, 0 when
// equal, > 0 when larger.  compare_key compares an object with a key.
typedef int (*rbto_compare_nodes_fn)(void* context, const void* a, const void* b);
typedef int (*rbto_compare_key_fn)(void* context, const void* object, const void* key);

typedef struct rb_tree_ops {
    rbto_compare_nodes_fn rbto_compare_nodes;
    rbto_compare_key_fn rbto_compare_key;
    size_t rbto_node_offset;  // of the struct rb_node within each object
    void* rbto_context;       // first argument of both comparisons
} rb_tree_ops_t;

// rb_nodes[0] leads to the smaller objects, rb_nodes[1] to the larger.
// rb_info: the parent's address with the position (RB_INFO_POSITION: 1 when
// this node is its parent's rb_nodes[1]) and the colour (RB_INFO_RED) in
// the two low bits.  The root's parent is the tree itself, at position 0.
struct rb_node {
    struct rb_node* rb_nodes[2];
    uintptr_t rb_info;
};

#define RB_INFO_RED ((uintptr_t)0x1)
#define RB_INFO_POSITION ((uintptr_t)0x2)
#define RB_INFO_FLAGS ((uintptr_t)0x3)

// Directions of rb_tree_iterate and indices of rb_nodes and rbt_minmax.
#define RB_DIR_SMALLER 0
#define RB_DIR_LARGER 1

struct rb_tree {
    struct rb_node* rbt_root;       // must stay first: it is the root's parent slot
    const rb_tree_ops_t* rbt_ops;
    struct rb_node* rbt_minmax[2];  // [0] the smallest object's node, [1] the largest's
};

// For code that walks the links itself (the VM map code does).
static inline struct rb_node* rb_node_parent(const struct rb_node* n) {
    return (struct rb_node*)(n->rb_info & ~RB_INFO_FLAGS);
}
static inline unsigned rb_node_position(const struct rb_node* n) {
    return (unsigned)((n->rb_info & RB_INFO_POSITION) >> 1);
}
static inline bool rb_node_red(const struct rb_node* n) { return (n->rb_info & RB_INFO_RED) != 0; }

extern "C" {

void rb_tree_init(struct rb_tree* rbt, const rb_tree_ops_t* ops);
// The object equal to key, or NULL.
void* rb_tree_find_node(struct rb_tree* rbt, const void* key);
// The object equal to key, else the smallest one greater than key, or NULL.
void* rb_tree_find_node_geq(struct rb_tree* rbt, const void* key);
// The object equal to key, else the largest one smaller than key, or NULL.
void* rb_tree_find_node_leq(struct rb_tree* rbt, const void* key);
// Returns object once inserted, or the object already in the tree that
// compares equal to it (object is then not inserted).
void* rb_tree_insert_node(struct rb_tree* rbt, void* object);
// object must be in the tree.
void rb_tree_remove_node(struct rb_tree* rbt, void* object);
// The next smaller (direction 0) or larger (1) object than object, NULL past
// the end.  With object NULL: the smallest object for direction 0, the
// largest for 1 (NULL for an empty tree).
void* rb_tree_iterate(struct rb_tree* rbt, void* object, unsigned int direction);

}  // extern "C"

namespace libkern {

// The typed view of a tree of T linked through one rb_node member.  Traits
// supplies
//   using key_type = ...;
//   static int compare_nodes(const T& a, const T& b);
//   static int compare_key(const T& object, const key_type& key);
// Instantiate it through RB_TREE_OF (T, member, Traits), which derives the
// node offset from the member and checks that the member is an rb_node.
template <class T, size_t NodeOffset, class Traits, class Member>
class rb_tree_of {
    static_assert(__is_same(Member, rb_node), "the link member must be a struct rb_node");
    static_assert(NodeOffset + sizeof(rb_node) <= sizeof(T), "node offset outside the object");

public:
    using key_type = typename Traits::key_type;

    void init() { rb_tree_init(&tree_, &ops_); }
    bool empty() const { return tree_.rbt_root == nullptr; }

    T* find(const key_type& key) { return cast(rb_tree_find_node(&tree_, &key)); }
    T* find_geq(const key_type& key) { return cast(rb_tree_find_node_geq(&tree_, &key)); }
    T* find_leq(const key_type& key) { return cast(rb_tree_find_node_leq(&tree_, &key)); }
    // The object in the tree afterwards: obj, or the equal one already there.
    T* insert(T* obj) { return cast(rb_tree_insert_node(&tree_, obj)); }
    void remove(T* obj) { rb_tree_remove_node(&tree_, obj); }

    T* first() { return cast(rb_tree_iterate(&tree_, nullptr, RB_DIR_SMALLER)); }
    T* last() { return cast(rb_tree_iterate(&tree_, nullptr, RB_DIR_LARGER)); }
    T* next(T* obj) { return cast(rb_tree_iterate(&tree_, obj, RB_DIR_LARGER)); }
    T* prev(T* obj) { return cast(rb_tree_iterate(&tree_, obj, RB_DIR_SMALLER)); }

    // The C tree, for code that takes one.
    rb_tree* c_tree() { return &tree_; }

private:
    static T* cast(void* p) { return static_cast<T*>(p); }
    static int compare_nodes(void*, const void* a, const void* b) {
        return Traits::compare_nodes(*static_cast<const T*>(a), *static_cast<const T*>(b));
    }
    static int compare_key(void*, const void* obj, const void* key) {
        return Traits::compare_key(*static_cast<const T*>(obj), *static_cast<const key_type*>(key));
    }
    static constexpr rb_tree_ops_t ops_ = {compare_nodes, compare_key, NodeOffset, nullptr};

    rb_tree tree_;
};

}  // namespace libkern

#define RB_TREE_OF(T, member, Traits) \
    ::libkern::rb_tree_of<T, offsetof(T, member), Traits, decltype(T::member)>
