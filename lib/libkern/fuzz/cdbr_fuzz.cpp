// libFuzzer target: the constant database reader on arbitrary images.  An
// image the reader accepts must yield only records inside it, for every
// index and for any key; the sanitizers catch any read outside.

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <map>

#include "lib/libkern/cdbr.h"
#include "sys/kmem.h"

// The allocator the reader uses, with the size checked on free.
namespace {
std::map<void*, size_t> live;
}
extern "C" void* kmem_alloc(size_t size, int) {
    void* p = malloc(size);
    live[p] = size;
    return p;
}
extern "C" void kmem_free(void* p, size_t size) {
    auto it = live.find(p);
    if (it == live.end() || it->second != size) abort();
    live.erase(it);
    free(p);
}

namespace {

const uint8_t* image_lo;
const uint8_t* image_hi;

void check_record(int r, const void* data, size_t len) {
    if (r != 0) return;
    const uint8_t* d = static_cast<const uint8_t*>(data);
    if (d < image_lo || d > image_hi || len > static_cast<size_t>(image_hi - d)) abort();
    volatile uint8_t sink = 0;
    for (size_t i = 0; i < len; ++i) sink = sink + d[i];  // read it all
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // The first byte picks the image's alignment; the image ends where
    // the allocation does, so a read past it is caught.
    const size_t shift = data[0] & 3;
    const size_t n = size - 1;
    uint8_t* block = static_cast<uint8_t*>(malloc(shift + n + 1));
    uint8_t* image = block + shift;
    memcpy(image, data + 1, n);
    image_lo = image;
    image_hi = image + n;

    int unmapped = 0;
    struct cdbr* db = cdbr_open_mem(image, n, 0, [](void* c, void*, size_t) { ++*static_cast<int*>(c); }, &unmapped);
    if (db != nullptr) {
        const uint32_t entries = cdbr_entries(db);
        const void* rec;
        size_t len;
        const uint32_t probes[] = {0, 1, 2, entries / 2, entries - 1, entries, entries + 1, 0xffffffffu};
        for (uint32_t i : probes) check_record(cdbr_get(db, i, &rec, &len), rec, len);
        for (uint32_t i = 0; i < entries && i < 64; ++i) check_record(cdbr_get(db, i, &rec, &len), rec, len);
        // Keys: empty, pieces of the input, and fixed ones.
        check_record(cdbr_find(db, "", 0, &rec, &len), rec, len);
        for (size_t k = 1; k <= 24 && k <= n; k += 7) check_record(cdbr_find(db, image + n - k, k, &rec, &len), rec, len);
        static const char* const kKeys[] = {"key-0", "key-1", "a", "hello world"};
        for (const char* k : kKeys) check_record(cdbr_find(db, k, strlen(k), &rec, &len), rec, len);
        cdbr_close(db);
        if (unmapped != 1) abort();
    }
    free(block);
    return 0;
}
