// Declarations of pmap_standin.cpp's test seam for board tests: until
// processes own address spaces, one lwp may be given a pmap of its own,
// which pmap_md_lwp_pmap then reports for it (NULL: none).  Goes with the
// stand-in.
#pragma once

struct lwp;
struct pmap;

// stand-in: processes
void pmap_standin_give_lwp_pmap(struct lwp* l, struct pmap* pm);
