// The public headers carry none of the hooks that tests use: the pmap's
// and the page layer's, which the host environment defines in their place
// (arch/arm/pmap_internal.h, uvm/uvm_pmap_ops.h), and the traces the
// console and cache tests read (kern/kern_cons_internal.h,
// arch/arm/cpufunc_internal.h) and kern_malloc's failure injection
// (kern/kern_malloc_fault.h), the bus code's VM seam (arch/arm/bus_md.h) and
// the limit and per-user count seams (kern/kern_resource_internal.h,
// kern/kern_uidinfo_internal.h), and the trap-signal, PHY DSP, crypto reset
// and AST seams (kern/kern_sig_seam.h, dev/mii/brgphy_seam.h,
// opencrypto/crypto_seam.h, arch/arm/syscall_seam.h)
// are for their modules, tests and tests/host only.  Here the hooks' names are this file's own variables; were a
// public header to declare one of them again, this file would not compile.

#include <gtest/gtest.h>

#include <machine/cpufunc.h>
#include <machine/memmap.h>
#include <machine/pmap.h>

#include "arch/arm/syscall.h"
#include "dev/mii/brgphyreg.h"
#include "opencrypto/cryptodev.h"
#include "sys/bus.h"
#include "sys/cons.h"
#include "sys/kauth.h"
#include "sys/malloc.h"
#include "sys/proplib.h"
#include "sys/resourcevar.h"
#include "sys/signalvar.h"
#include "sys/uidinfo.h"
#include "uvm/uvm_extern.h"
#include "uvm/uvm_aobj.h"
#include "uvm/uvm_object.h"
#include "uvm/uvm_page.h"
#include "uvm/uvm_pager.h"

[[maybe_unused]] static int pmap_md_page, pmap_md_direct, pmap_md_kva_of, pmap_md_curpmap, pmap_md_maxproc,
    pmap_md_contig_alloc, uvm_pmap_ops, cn_pollc_depth, sa1_cache_whole_cleans, kern_malloc_fail_after,
    bus_md, lim_privatise_nowait, corename_acceptable, uid_find_from, trapsignal_test_hook, brgphy_dsp_test_hook,
    crypto_test_reset, ast_test_hook;

// The check is the compilation of this file.
TEST(PublicHeaders, LeaveTheTestHooksNamesFree) { SUCCEED(); }
