// The miniroot of the kernel variant that boots from memory: a fast file
// system image (MFS_MINIROOT_IMAGE, made at build time) linked into the
// kernel's data, where the memory file system serves it as the root and
// writes to it.  The board's early code finds it by these symbols.
    .section .data
    .balign 4096
    .global mfs_miniroot_start
    .global mfs_miniroot_end
mfs_miniroot_start:
    .incbin MFS_MINIROOT_IMAGE
mfs_miniroot_end:
    .balign 4
