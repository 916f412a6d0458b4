// A heap sort of fixed-size elements with a caller's scratch element: no
// allocation, no recursion, O(n log n) whatever the input order.

#include "lib/libkern/libkern.h"

namespace {

inline char* elem(char* base, size_t i, size_t size) { return base + i * size; }

inline void swap_elems(char* a, char* b, size_t size, char* tmp) {
    libkern::memcpy(tmp, a, size);
    libkern::memcpy(a, b, size);
    libkern::memcpy(b, tmp, size);
}

// Moves element i down until the heap of the first n holds again.
void sift_down(char* base, size_t i, size_t n, size_t size, int (*cmp)(const void*, const void*), char* tmp) {
    for (;;) {
        size_t child = 2 * i + 1;
        if (child >= n) return;
        if (child + 1 < n && cmp(elem(base, child + 1, size), elem(base, child, size)) > 0) ++child;
        if (cmp(elem(base, child, size), elem(base, i, size)) <= 0) return;
        swap_elems(elem(base, child, size), elem(base, i, size), size, tmp);
        i = child;
    }
}

}  // namespace

int kheapsort(void* a, size_t n, size_t size, int (*cmp)(const void*, const void*), void* scratch) {
    if (size == 0 || scratch == nullptr || cmp == nullptr) return -1;
    if (n < 2) return 0;
    char* base = static_cast<char*>(a);
    char* tmp = static_cast<char*>(scratch);
    for (size_t i = n / 2; i-- > 0;) sift_down(base, i, n, size, cmp, tmp);
    for (size_t end = n - 1; end > 0; --end) {
        swap_elems(base, elem(base, end, size), size, tmp);
        sift_down(base, 0, end, size, cmp, tmp);
    }
    return 0;
}
