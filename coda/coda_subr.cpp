// The cnode table: fids to cnodes, and the free list of cnode records.
