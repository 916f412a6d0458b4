#pragma once

// Nonzero: every allocation that may not wait fails.
extern int g_kmem_fail_nonblock;
// Allocations not yet freed.
extern long g_kmem_outstanding;
