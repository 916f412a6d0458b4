// Downcalls: venus's invalidations of the cnode table and the name cache.
