// What the lookup hash tables and destination lists let their tests
// reach: each allocation asks the hook first, and a hook answering true
// makes it fail as an exhausted allocator would.
#pragma once

#include <stddef.h>

extern bool (*ipf_htable_alloc_fails)(size_t size);
extern bool (*ipf_dstlist_alloc_fails)(size_t size);
