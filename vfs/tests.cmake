# Registered beside the code; included from tests/host/tests.cmake.

# The buffer cache over the kernel's sources and the host machine, whose
# weak doubles of it (tests/host/host_uvm.cpp) yield here; kernel_host_tests
# keeps the doubles.
kernel_host_program(vfs_bio_host_tests vfs_bio "${HOST_KERNEL_SOURCES}"
  vfs/vfs_bio.cpp vfs/tests/wired_km_host.cpp vfs/tests/ramdev.cpp vfs/tests/vfs_bio_host_test.cpp vfs/tests/vfs_syncer_bio_host_test.cpp
  lib/libkern/tests/host_support.cpp tests/host/host_cpufunc.cpp tests/host/host_pmap_env.cpp
  arch/arm/tests/trap_host_env.cpp)

# Special-device, FIFO and dead vnodes over the buffer cache and the RAM
# block driver, attached through the device switches.
# The FIFO tests run over the socket layer's local-domain pair.
kernel_host_program(specfs_host_tests specfs "${HOST_KERNEL_SOURCES}"
  vfs/vfs_bio.cpp vfs/tests/wired_km_host.cpp vfs/tests/ramblk.cpp vfs/tests/spec_env_host.cpp vfs/miscfs/specfs/tests/spec_host_test.cpp
  vfs/miscfs/deadfs/tests/dead_host_test.cpp vfs/miscfs/fifofs/tests/fifo_host_test.cpp
  lib/libkern/tests/host_support.cpp tests/host/host_cpufunc.cpp tests/host/host_pmap_env.cpp
  arch/arm/tests/trap_host_env.cpp)
# The generic page I/O over the block-mapped test file system, the RAM
# block device and the buffer cache (a program of its own, as the buffer
# cache's; the same flags, so the shared objects come from the cache).
kernel_host_program(genfs_io_host_tests genfs_io "${HOST_KERNEL_SOURCES}"
  vfs/vfs_bio.cpp vfs/miscfs/genfs/genfs_io.cpp
  vfs/tests/ramdev.cpp vfs/tests/blkfs.cpp vfs/tests/genfs_io_host_test.cpp tests/host/host_km_heap.cpp
  lib/libkern/tests/host_support.cpp tests/host/host_cpufunc.cpp tests/host/host_pmap_env.cpp
  arch/arm/tests/trap_host_env.cpp)
# Opening disks and asking their vnodes over the RAM block driver, the
# buffer cache and special-device vnodes.
kernel_host_program(disk_open_host_tests disk_open "${HOST_KERNEL_SOURCES}"
  vfs/vfs_bio.cpp vfs/tests/wired_km_host.cpp vfs/tests/ramblk.cpp vfs/tests/spec_env_host.cpp kern/tests/subr_disk_open_host_test.cpp
  lib/libkern/tests/host_support.cpp tests/host/host_cpufunc.cpp tests/host/host_pmap_env.cpp
  arch/arm/tests/trap_host_env.cpp)
# Disk wedges and the common disk-driver routines over the RAM block
# driver, the label code and the buffer cache.
kernel_host_program(dkwedge_host_tests dkwedge "${HOST_KERNEL_SOURCES}"
  vfs/vfs_bio.cpp vfs/tests/wired_km_host.cpp vfs/tests/ramblk.cpp vfs/tests/spec_env_host.cpp kern/subr_disklabel.cpp kern/subr_disk_mbr.cpp
  dev/dkwedge/dk.cpp dev/dksubr.cpp dev/dkwedge/tests/dk_host_test.cpp dev/tests/dksubr_host_test.cpp
  kern/tests/kern_auth_console.cpp
  lib/libkern/tests/host_support.cpp tests/host/host_cpufunc.cpp tests/host/host_pmap_env.cpp
  arch/arm/tests/trap_host_env.cpp)
# ---- ffsbmap: truncation in journal-sized steps, with a journal engine of
# the test's own, so without the file system's journal stand-ins.
kernel_host_program(ufs_truncate_steps_host_tests ufs_truncate_steps "${HOST_KERNEL_SOURCES}"
  vfs/vfs_bio.cpp vfs/miscfs/genfs/genfs_io.cpp vfs/tests/wired_km_host.cpp
  ${FFS_BMAP_SOURCES} ufs/ffs/ffs_subr.cpp
  ufs/tests/ufs_truncate_steps_host_test.cpp
  lib/libkern/tests/host_support.cpp tests/host/host_cpufunc.cpp tests/host/host_pmap_env.cpp
  arch/arm/tests/trap_host_env.cpp)
# ---- ffsalloc: the allocator over a small file system laid out by hand on
# the RAM disk (vfs/tests/ramdev.h), a program of its own because that
# fixture brings up the buffer cache itself.
kernel_host_program(ffsalloc_host_tests ffsalloc "${HOST_KERNEL_SOURCES}"
  ufs/tests/ffs_alloc_host_test.cpp
  vfs/vfs_bio.cpp vfs/miscfs/genfs/genfs_io.cpp vfs/tests/wired_km_host.cpp vfs/tests/ramdev.cpp ${FFS_SOURCES}
  lib/libkern/tests/host_support.cpp tests/host/host_cpufunc.cpp tests/host/host_pmap_env.cpp
  arch/arm/tests/trap_host_env.cpp)
# ---- ccd: the concatenated disk over partitions of the RAM block driver,
# with the label code and the buffer cache.
kernel_host_program(ccd_host_tests ccd "${HOST_KERNEL_SOURCES}"
  vfs/vfs_bio.cpp vfs/tests/wired_km_host.cpp vfs/tests/ramblk.cpp vfs/tests/spec_env_host.cpp
  kern/subr_disklabel.cpp kern/subr_disk_mbr.cpp dev/ccd.cpp dev/tests/ccd_host_test.cpp
  kern/tests/kern_auth_console.cpp
  lib/libkern/tests/host_support.cpp tests/host/host_cpufunc.cpp tests/host/host_pmap_env.cpp
  arch/arm/tests/trap_host_env.cpp)
target_sources(ccd_host_tests PRIVATE ${CMAKE_SOURCE_DIR}/dev/dksubr.cpp)
# ccd's tests look components up without the name space.
target_link_options(ccd_host_tests PRIVATE -Wl,--wrap=dk_lookup)
# ---- cd: the CD-ROM driver over the target adapter's CD-ROM units.
kernel_host_program(cd_host_tests kernel.cd "${HOST_KERNEL_SOURCES}"
  ${KERNEL_CD_SOURCES} dev/scsipi/tests/cd_host_test.cpp
  vfs/vfs_bio.cpp vfs/tests/wired_km_host.cpp vfs/tests/ramblk.cpp vfs/tests/spec_env_host.cpp
  kern/subr_disklabel.cpp kern/subr_disk_mbr.cpp
  kern/tests/kern_auth_console.cpp
  ${SCSI_TARGET_ADAPTER_SOURCES}
  ${IPC_HOST_SUPPORT})
scsi_target_adapter_link(cd_host_tests)
add_dependencies(kernel_host_tests cd_host_tests)
