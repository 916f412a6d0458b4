// The public headers of the physical map and the page layer carry none of
// the hooks that the host environment defines in their place: those are
// declared in arch/arm/pmap_internal.h and uvm/uvm_pmap_ops.h, for the
// pmap, the page layer, their tests and tests/host only.  Here the hooks'
// names are this file's own variables; were a public header to declare one
// of them again, this file would not compile.

#include <gtest/gtest.h>

#include <machine/cpufunc.h>
#include <machine/memmap.h>
#include <machine/pmap.h>

#include "uvm/uvm_extern.h"
#include "uvm/uvm_page.h"

[[maybe_unused]] static int pmap_md_page, pmap_md_direct, pmap_md_kva_of, pmap_md_curpmap, pmap_md_maxproc,
    pmap_md_contig_alloc, uvm_pmap_ops;

// The check is the compilation of this file.
TEST(PublicHeaders, LeaveTheHostHooksNamesFree) { SUCCEED(); }
