// Physical map: the debugger's picture of an address space.
#include <machine/pmap.h>

#include "arch/arm/pmap_internal.h"
#include "sys/systm.h"

// Prints an address space as a character map with one character per page, for the debugger.
// pmap_dump walks the directory of L2 tables and prints rows of 64 pages, using pte_char to show a
// dot for an empty slot and otherwise a letter chosen by the cache bits. Below a row it lists the
// pv entries of managed pages mapped with neither cache bit. pmap_dump_all repeats this for the
// user pmaps on the global list. No lock is taken, so tables and lists must hold still meanwhile.
static char pte_char(pt_entry_t pte) {
    if (pte == 0) return '.';
    char c;
    switch (pte & (L2_B | L2_C)) {
    case 0: c = 'D'; break;
    case L2_B: c = 'B'; break;
    case L2_C: c = (pte & 0x40) ? 'm' : 'C'; break;
    default: c = 'F'; break;
    }
    if ((pte & pte_l2_s_prot_u) == pte_l2_s_prot_u) c = (char)(c - 'A' + 'a');
    return c;
}

void pmap_dump(struct pmap* pm) {
    if (pm == pmap_kernel())
        kern::printf("pmap_kernel (%p): ", (void*)pm);
    else
        kern::printf("user pmap (%p): ", (void*)pm);
    kern::printf("domain %d, l1 at %p\n", pm->pm_domain, pm->pm_l1 ? (void*)pm->pm_l1->l1t_va : nullptr);
    for (u_int di = 0; di < L2_SIZE; di++) {
        struct l2_dtable* l2 = pm->pm_l2[di];
        if (l2 == NULL) continue;
        for (u_int bi = 0; bi < L2_BUCKET_PER_DTABLE; bi++) {
            struct l2_bucket* l2b = &l2->l2d_bucket[bi];
            if (l2b->l2b_va == NULL || l2b->l2b_count == 0) continue;
            // Directory slot 0x12 and bucket 3 give 0x12300000, the start of the megabyte this
            // table maps.
            vaddr_t base = ((vaddr_t)di << 24) | ((vaddr_t)bi << 20);
            u_int first = 0;
            while (first < L2_ENTRIES && l2b->l2b_va[first] == 0) first++;
            u_int shown = 0, lines = 0;
            // Rows start at a multiple of 64, so a first entry at 70 starts the row at 64. The
            // walk ends once it has seen as many entries as the bucket counts, which drops empty
            // rows at the tail.
            for (u_int line = first & ~63u; line < L2_ENTRIES && shown < l2b->l2b_count; line += 64, lines++) {
                if (lines % 8 == 0)
                    kern::printf("          |0000   |8000   |10000  |18000  |20000  |28000  |30000  |38000\n");
                kern::printf("%08lx: ", (u_long)(base + (vaddr_t)line * PAGE_SIZE));
                for (u_int i = 0; i < 64; i++) {
                    pt_entry_t pte = l2b->l2b_va[line + i];
                    if (pte != 0) shown++;
                    if (i < 63) kern::printf("%c", pte_char(pte));
                    else kern::printf("%c\n", pte_char(pte));
                }
                for (u_int i = 0; i < 64; i++) {
                    pt_entry_t pte = l2b->l2b_va[line + i];
                    if (pte == 0 || (pte & (L2_B | L2_C)) != 0) continue;
                    struct pmap_page_info* md = pmap_md_page(pte & L2_S_FRAME);
                    if (md == NULL) continue;
                    kern::printf(" pa 0x%08lx: krw %d kro %d urw %d uro %d\n", (u_long)(pte & L2_S_FRAME),
                                 md->ppi_krw, md->ppi_kro, (int)md->ppi_urw, (int)md->ppi_uro);
                    // The star marks the mapping being dumped; other lines are further mappings of
                    // the same page.
                    for (struct pv_entry* pv : islist<&pv_entry::pve_next>(md->ppi_pvlist))
                        kern::printf("   %c va 0x%08lx, flags 0x%x\n",
                                     pv->pve_pmap == pm && pv->pve_va == base + (vaddr_t)(line + i) * PAGE_SIZE ? '*' : ' ',
                                     (u_long)pv->pve_va, pv->pve_flags);
                }
            }
        }
    }
}

void pmap_dump_all(void) {
    for (struct pmap* pm : pmap_list(pmap_pmaps)) {
        if (pm == pmap_kernel()) continue;
        pmap_dump(pm);
        kern::printf("\n");
    }
}
