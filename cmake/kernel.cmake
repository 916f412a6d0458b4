# Kernel images (filled in with the kernel tree).
