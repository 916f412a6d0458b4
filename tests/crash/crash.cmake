# Power-cut runs of the journaled fast file system: a root image per mode
# of the crash init (tests/user/crash_init.c), the scratch disks it works
# on (a journal's room after the file system, one layout with the journal
# already recorded there), and the harness that cuts the power at every
# write command of the workload (tests/crash/crash_check.py).
set(CRASH_DIR ${CMAKE_BINARY_DIR}/ufs-images)
set(CRASH_IMAGES)
foreach(mode run verify bench run-plain verify-plain bench-plain)
  string(REPLACE "-" " " CRASH_CONF "mode=${mode}")
  configure_file(${CMAKE_CURRENT_LIST_DIR}/root.manifest.in ${CRASH_DIR}/crash-root-${mode}.manifest @ONLY)
  root_image(${CRASH_DIR}/crash-root-${mode}.img ${CRASH_DIR}/crash-root-${mode}.manifest --format ufs2 --label
             --size 2M --bsize 8192 --fsize 1024 --seed 21 --fsmnt /)
  list(APPEND CRASH_IMAGES ${CRASH_DIR}/crash-root-${mode}.img)
endforeach()
set(CRASH_SCRATCH ${CMAKE_CURRENT_LIST_DIR}/scratch.manifest)
root_image(${CRASH_DIR}/crash-ufs2.img ${CRASH_SCRATCH} --format ufs2 --label --size 3M --room 1048576
           --bsize 8192 --fsize 1024 --ncg 2 --seed 22 --fsmnt /mnt)
root_image(${CRASH_DIR}/crash-ufs1.img ${CRASH_SCRATCH} --format ufs1 --label --size 3M --room 1048576
           --journal-end 1048576 --bsize 4096 --fsize 512 --ncg 3 --seed 23 --fsmnt /mnt)
root_image(${CRASH_DIR}/crash-bench.img ${CRASH_SCRATCH} --format ufs2 --label --size 6M --room 1048576
           --bsize 8192 --fsize 1024 --density 2048 --seed 24 --fsmnt /mnt)
# The ext2 runs: roots whose init mounts a bare ext2 volume (the whole
# disk, wd1c), one of them marking after fsync_range with the disk's
# cache, and that volume as mke2fs makes it.
foreach(mode run verify run-cache)
  string(REPLACE "-" " " CRASH_CONF "mode=${mode} fs=ext2fs")
  configure_file(${CMAKE_CURRENT_LIST_DIR}/root.manifest.in ${CRASH_DIR}/crash-root-ext2-${mode}.manifest @ONLY)
  root_image(${CRASH_DIR}/crash-root-ext2-${mode}.img ${CRASH_DIR}/crash-root-ext2-${mode}.manifest --format ufs2
             --label --size 2M --bsize 8192 --fsize 1024 --seed 25 --fsmnt /)
  list(APPEND CRASH_IMAGES ${CRASH_DIR}/crash-root-ext2-${mode}.img)
endforeach()
find_program(CRASH_MKE2FS mke2fs PATHS /sbin /usr/sbin)
if(CRASH_MKE2FS)
  foreach(rev ext2 ext2-rev0)
    set(flavour)
    if(rev STREQUAL ext2-rev0)
      set(flavour --rev0)
    endif()
    add_custom_command(OUTPUT ${CRASH_DIR}/crash-${rev}.img
      COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/ext2_scratch.py ${CRASH_DIR}/crash-${rev}.img ${flavour}
      DEPENDS ${CMAKE_CURRENT_LIST_DIR}/ext2_scratch.py
      COMMENT "ext2 scratch image crash-${rev}.img"
      VERBATIM)
    list(APPEND CRASH_IMAGES ${CRASH_DIR}/crash-${rev}.img)
  endforeach()
endif()
# The FAT runs: roots whose init mounts a bare FAT16 volume (512-byte
# clusters: many FAT writes) with FAT's own record, and that volume as
# mkfs.fat and mcopy make it (tools/fat/mkfatimage.py).
foreach(mode run verify)
  set(CRASH_CONF "mode=${mode} fs=msdos")
  configure_file(${CMAKE_CURRENT_LIST_DIR}/root.manifest.in ${CRASH_DIR}/crash-root-msdos-${mode}.manifest @ONLY)
  root_image(${CRASH_DIR}/crash-root-msdos-${mode}.img ${CRASH_DIR}/crash-root-msdos-${mode}.manifest --format ufs2
             --label --size 2M --bsize 8192 --fsize 1024 --seed 26 --fsmnt /)
  list(APPEND CRASH_IMAGES ${CRASH_DIR}/crash-root-msdos-${mode}.img)
endforeach()
add_custom_command(OUTPUT ${CRASH_DIR}/crash-msdos.img
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/fat/mkfatimage.py -o ${CRASH_DIR}/crash-msdos.img --size 8M
          ${CMAKE_CURRENT_LIST_DIR}/fat_scratch.manifest -- -F 16 -s 1
  DEPENDS ${CMAKE_SOURCE_DIR}/tools/fat/mkfatimage.py ${CMAKE_CURRENT_LIST_DIR}/fat_scratch.manifest
  COMMENT "FAT scratch image crash-msdos.img"
  VERBATIM)
list(APPEND CRASH_IMAGES ${CRASH_DIR}/crash-msdos.img)
# The log-structured runs: roots whose init mounts a bare log-structured
# volume (cmake/lfs-images.cmake's crash-lfs), one marking after
# fsync_range asking for the disk's cache.
foreach(mode run verify run-cache)
  string(REPLACE "-" " " CRASH_CONF "mode=${mode} fs=lfs")
  configure_file(${CMAKE_CURRENT_LIST_DIR}/root.manifest.in ${CRASH_DIR}/crash-root-lfs-${mode}.manifest @ONLY)
  root_image(${CRASH_DIR}/crash-root-lfs-${mode}.img ${CRASH_DIR}/crash-root-lfs-${mode}.manifest --format ufs2
             --label --size 2M --bsize 8192 --fsize 1024 --seed 27 --fsmnt /)
  list(APPEND CRASH_IMAGES ${CRASH_DIR}/crash-root-lfs-${mode}.img)
endforeach()
add_custom_target(crash-images ALL DEPENDS ${CRASH_IMAGES} ${CRASH_DIR}/crash-ufs2.img ${CRASH_DIR}/crash-ufs1.img
                  ${CRASH_DIR}/crash-bench.img)

# The verdict on ext2 images, on volumes made and spoiled on the host.
add_test(NAME crash.ext2_verdict_table COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/ext2_table_test.py)
set_tests_properties(crash.ext2_verdict_table PROPERTIES LABELS crash TIMEOUT 120)
# The verdict on log-structured images, with the consoles a run would print.
add_test(NAME crash.lfs_verdict_table
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/lfs_verdict_test.py --builder ${LFS_IMAGE_TOOL}
          --devsw ${CMAKE_SOURCE_DIR}/kern/subr_devsw.cpp)
set_tests_properties(crash.lfs_verdict_table PROPERTIES LABELS crash TIMEOUT 120)

if(EXISTS ${CMAKE_SOURCE_DIR}/ufs/ffs/ffs_vfsops.cpp)
  # crash_sweep(NAME WORK PARTS TIMEOUT [crash_check options...]): the
  # sweep as PARTS tests crash.NAME_partI that run side by side, each one
  # job (part I takes cases I, I+PARTS, ...): a test asking for more than
  # one processor waits in ctest -j until that many are free at once, so
  # it ends up last.
  function(crash_sweep name work parts timeout)
    foreach(part RANGE 1 ${parts})
      add_test(NAME crash.${name}_part${part}
        COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/crash_check.py
                --emu $<TARGET_FILE:sorvik-emu> --kernel ${SORVIK_ARM_BINARY_DIR}/sorvik
                --work ${CMAKE_BINARY_DIR}/${work}-part${part} --tools ${CMAKE_SOURCE_DIR}/tools/ffs
                --jobs 1 --part ${part}/${parts} ${ARGN})
      set_tests_properties(crash.${name}_part${part} PROPERTIES LABELS crash TIMEOUT ${timeout}
                           SKIP_RETURN_CODE 77)
    endforeach()
  endfunction()
  set(CRASH_ROOTS --run-root ${CRASH_DIR}/crash-root-run.img --verify-root ${CRASH_DIR}/crash-root-verify.img)
  # Every write command of the workload.
  foreach(layout ufs2 ufs1)
    crash_sweep(power_cut_${layout} crash-${layout} 8 600 ${CRASH_ROOTS} --scratch ${CRASH_DIR}/crash-${layout}.img)
  endforeach()
  # A drive that fails commands instead of losing power: a failed cache
  # flush (not found, uncorrectable) at each flush of the workload, and a
  # drive that keeps failing from a few of them on.
  foreach(layout ufs2 ufs1)
    crash_sweep(fault_sweep_${layout} crash-fault-${layout} 3 600 ${CRASH_ROOTS}
                --scratch ${CRASH_DIR}/crash-${layout}.img --fault-sweep --fault-kinds idnf,media/4 --onward 3)
  endforeach()
  # Sectors that keep failing every read and write, and single failed
  # commands other than flushes, a fixed sample spread over the workload:
  # calls may fail, the kernel must not panic and the image must check
  # clean.  Sector 3775 of the UFS2 disk held an indirect block whose
  # failed read made a truncation free it and leak its children.
  foreach(layout ufs2 ufs1)
    set(fixed_sectors)
    if(layout STREQUAL ufs2)
      set(fixed_sectors --lba 3775)
    endif()
    crash_sweep(fault_sweep_sectors_${layout} crash-sectors-${layout} 3 300 ${CRASH_ROOTS}
                --scratch ${CRASH_DIR}/crash-${layout}.img --fault-sweep --fault-kinds= --onward 0
                --lba-points 24 --command-points 16 ${fixed_sectors})
  endforeach()
  # The drive's volatile cache: each cut also loses a seeded subset of the
  # writes since the last cache flush (every third write command).
  crash_sweep(power_cut_ufs2_volatile_cache crash-ufs2-volatile 2 600 ${CRASH_ROOTS}
              --scratch ${CRASH_DIR}/crash-ufs2.img --stride 3 --cut-seed 1000)
  # ext2: every write command of the workload (on both revisions), and the
  # disk's volatile cache with marks after fsync_range asking for it.  The
  # file system orders its writes but flushes the cache only when asked:
  # with the cache losing any of the writes since the last flush, a cut may
  # leave entries naming inodes that never reached the disk, so those
  # images are only repaired, and the marks must hold.  Without mke2fs
  # there is no scratch volume, and the sweeps fail.
  set(CRASH_EXT2 --fs ext2fs --scratch ${CRASH_DIR}/crash-ext2.img --cache strict)
  foreach(rev ext2 ext2-rev0)
    string(REPLACE "-" "_" name ${rev})
    crash_sweep(power_cut_${name} crash-${rev} 4 600 --run-root ${CRASH_DIR}/crash-root-ext2-run.img
                --verify-root ${CRASH_DIR}/crash-root-ext2-verify.img --fs ext2fs --cache strict
                --scratch ${CRASH_DIR}/crash-${rev}.img)
  endforeach()
  crash_sweep(power_cut_ext2_volatile_cache crash-ext2-volatile 2 600
              --run-root ${CRASH_DIR}/crash-root-ext2-run-cache.img --verify-root ${CRASH_DIR}/crash-root-ext2-verify.img
              ${CRASH_EXT2} --stride 3 --cut-seed 2000 --unordered)
  # FAT: every write command of the workload; fsck.fat -n and the mtools
  # find every file made durable whole (tests/crash/fat_verdict.py).
  crash_sweep(power_cut_msdos crash-msdos 4 600 --run-root ${CRASH_DIR}/crash-root-msdos-run.img
              --verify-root ${CRASH_DIR}/crash-root-msdos-verify.img --fs msdos --cache strict
              --scratch ${CRASH_DIR}/crash-msdos.img)
  # The log-structured file system: every write command of the workload,
  # and the disk's volatile cache with marks after fsync_range asking for
  # it; the checker finds the checkpoint the mount takes consistent with
  # the verify boot's tree and the marks held (tests/crash/lfs_verdict.py).
  # The harness's twin: the last summary of every cut image spoiled, each
  # caught.
  if(LFS_IN_KERNEL)
    set(CRASH_LFS --verify-root ${CRASH_DIR}/crash-root-lfs-verify.img --fs lfs --cache strict
        --scratch ${LFS_IMAGE_DIR}/crash-lfs.img)
    crash_sweep(power_cut_lfs crash-lfs 4 600 --run-root ${CRASH_DIR}/crash-root-lfs-run.img ${CRASH_LFS})
    crash_sweep(power_cut_lfs_volatile_cache crash-lfs-volatile 2 600
                --run-root ${CRASH_DIR}/crash-root-lfs-run-cache.img ${CRASH_LFS} --stride 3 --cut-seed 3000)
    add_test(NAME crash.lfs_harness_sees_spoiled_summaries
      COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/crash_check.py
              --emu $<TARGET_FILE:sorvik-emu> --kernel ${SORVIK_ARM_BINARY_DIR}/sorvik
              --run-root ${CRASH_DIR}/crash-root-lfs-run.img ${CRASH_LFS} --work ${CMAKE_BINARY_DIR}/crash-lfs-spoiled
              --jobs 1 --cuts 10,30,60 --expect-faults --spoil-summaries)
    set_tests_properties(crash.lfs_harness_sees_spoiled_summaries PROPERTIES LABELS crash TIMEOUT 300)
  endif()
  # The ext2 harness itself: cut images whose untouched file's block
  # pointer debugfs makes shared or out of range must all be caught.
  foreach(spoil "shared;sif /old/keep block[1] @/lost+found" "out_of_range;sif /old/keep block[1] 99999")
    list(GET spoil 0 kind)
    list(GET spoil 1 cmd)
    add_test(NAME crash.ext2_harness_sees_${kind}_blocks
      COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/crash_check.py
              --emu $<TARGET_FILE:sorvik-emu> --kernel ${SORVIK_ARM_BINARY_DIR}/sorvik
              --run-root ${CRASH_DIR}/crash-root-ext2-run.img --verify-root ${CRASH_DIR}/crash-root-ext2-verify.img
              ${CRASH_EXT2} --work ${CMAKE_BINARY_DIR}/crash-ext2-${kind} --jobs 1 --cuts 10,60 --expect-faults
              --spoil ${cmd})
    set_tests_properties(crash.ext2_harness_sees_${kind}_blocks PROPERTIES LABELS crash TIMEOUT 300)
  endforeach()
  # The harness itself: without the journal the same cuts leave faults,
  # and it must see them.
  add_test(NAME crash.harness_sees_unjournaled_faults
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/crash_check.py
            --emu $<TARGET_FILE:sorvik-emu> --kernel ${SORVIK_ARM_BINARY_DIR}/sorvik
            --run-root ${CRASH_DIR}/crash-root-run-plain.img --verify-root ${CRASH_DIR}/crash-root-verify-plain.img
            --scratch ${CRASH_DIR}/crash-ufs2.img --work ${CMAKE_BINARY_DIR}/crash-plain
            --tools ${CMAKE_SOURCE_DIR}/tools/ffs --jobs 2 --cuts 10,40,80,110 --expect-faults)
  set_tests_properties(crash.harness_sees_unjournaled_faults PROPERTIES LABELS crash TIMEOUT 300 PROCESSORS 2)
endif()
