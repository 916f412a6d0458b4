# The ISO 9660 board runs.  Read-only walks (tests/user/fsimg_init.c,
# "readonly", on an FFS root; the volume a bare disk wd1 under strict
# caches), judged on the host by tests/fsimg/fsimg_board_check.py: the
# guest's listing of every file equals the tree the image was made to
# give, pycdlib reads that tree off the volume (tools/iso/
# iso_readers_check.py) and the volume is unchanged.  Level 1, Joliet
# levels 1 and 3, Rock Ridge with Joliet beside it, Rock Ridge relocating a directory ten
# levels deep (CL, PL, RE), and the second session of a two-session
# volume in a labelled disk's partition whose entry names that session;
# a Rock Ridge disc and the two-session one in the CD-ROM drive.
# Then an ISO 9660 root: the boot mounts it and runs its init.
include(${CMAKE_CURRENT_LIST_DIR}/cd9660_env.cmake)
set(CD9660_FSIMG_DIR ${CMAKE_BINARY_DIR}/fsimg-cd9660)
file(MAKE_DIRECTORY ${CD9660_FSIMG_DIR})
set(CD9660_FSIMG_CHECK ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/fsimg/fsimg_board_check.py
    --emu $<TARGET_FILE:sorvik-emu> --kernel ${SORVIK_ARM_BINARY_DIR}/sorvik --read-only)
set(CD9660_FSIMG_ROOTS)
function(cd9660_fsimg_root name device)
  set(FSIMG_CONF "device=${device} type=cd9660 readonly")
  configure_file(${CMAKE_CURRENT_FUNCTION_LIST_DIR}/cd9660_fsimg_root.manifest.in
                 ${CD9660_FSIMG_DIR}/root-${name}.manifest @ONLY)
  root_image(${CD9660_FSIMG_DIR}/root-${name}.img ${CD9660_FSIMG_DIR}/root-${name}.manifest --format ufs2 --label
             --size 2M --bsize 8192 --fsize 1024 --seed 51 --fsmnt /)
  set(CD9660_FSIMG_ROOTS ${CD9660_FSIMG_ROOTS} ${CD9660_FSIMG_DIR}/root-${name}.img PARENT_SCOPE)
endfunction()

# Joliet level 1 ("%/@", which the other makers do not write) of the
# Joliet tree, by pycdlib.
set(CD9660_JOLIET1 ${CD9660_FSIMG_DIR}/joliet1.img)
add_custom_command(OUTPUT ${CD9660_JOLIET1}
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/mkjoliet1.py -o ${CD9660_JOLIET1} ${CD9660_IMAGE_DIR}/joliet3.src
  DEPENDS ${CD9660_IMAGE_DIR}/joliet3.img ${CMAKE_CURRENT_LIST_DIR}/mkjoliet1.py
  COMMENT "ISO 9660 image joliet1"
  VERBATIM)

cd9660_fsimg_root(wd1c /dev/wd1c)
foreach(run level1:level1 joliet1:joliet3 joliet3:joliet3 rr-xorriso:rr-xorriso rr-deep:rr-deep)
  string(REPLACE ":" ";" parts ${run})
  list(GET parts 0 volume)
  list(GET parts 1 tree)
  set(image ${CD9660_IMAGE_DIR}/${volume}.img)
  if(volume STREQUAL "joliet1")
    set(image ${CD9660_JOLIET1})
  endif()
  string(REPLACE "-" "_" name ${volume})
  add_test(NAME ktest.cd9660.fsimg_${name}
    COMMAND ${CD9660_FSIMG_CHECK} --root ${CD9660_FSIMG_DIR}/root-wd1c.img
            --volume ${image} --work ${CD9660_FSIMG_DIR}/${volume}-run.img
            --source-tree ${CD9660_IMAGE_DIR}/${tree}.tree
            --checker ${CMAKE_SOURCE_DIR}/tools/iso/iso_readers_check.py
            --expect "fsimg: mount cd9660 /dev/wd1c on /mnt read-only (flags 0x1): 0 (error 0)")
  set_tests_properties(ktest.cd9660.fsimg_${name} PROPERTIES LABELS ktest TIMEOUT 300)
endforeach()

# The two-session volume at sector 64 of a labelled disk, partition d of
# type ISO 9660 with the second session's start in its entry.
cd9660_fsimg_root(wd1d /dev/wd1d)
set(CD9660_LABELLED ${CD9660_FSIMG_DIR}/two-sessions-label.img)
add_custom_command(OUTPUT ${CD9660_LABELLED}
  COMMAND ${Python3_EXECUTABLE} -c
          "import os, subprocess, sys; iso, out, tool = sys.argv[1:4]; s = int(open(iso[:-4] + '.session').read()); n = (os.path.getsize(iso) + 511) // 512; sys.exit(subprocess.call([sys.executable, tool, out, '--sectors', str(n + 128), '--label', '--part', 'd:64:%d:cd9660:%d:0:0' % (n, s), '--data', '64:' + iso]))"
          ${CD9660_IMAGE_DIR}/two-sessions.img ${CD9660_LABELLED} ${CMAKE_SOURCE_DIR}/tools/mkdiskimage.py
  DEPENDS ${CD9660_IMAGE_DIR}/two-sessions.img ${CD9660_IMAGE_DIR}/two-sessions.session
          ${CMAKE_SOURCE_DIR}/tools/mkdiskimage.py
  COMMENT "ISO 9660 two-session volume in a labelled disk"
  VERBATIM)
add_test(NAME ktest.cd9660.fsimg_two_sessions_label
  COMMAND ${CD9660_FSIMG_CHECK} --root ${CD9660_FSIMG_DIR}/root-wd1d.img
          --volume ${CD9660_LABELLED} --work ${CD9660_FSIMG_DIR}/two-sessions-label-run.img
          --source-tree ${CD9660_IMAGE_DIR}/two-sessions.tree
          --checker ${CMAKE_CURRENT_LIST_DIR}/cd9660_label_check.py
          --expect "fsimg: mount cd9660 /dev/wd1d on /mnt read-only (flags 0x1): 0 (error 0)")
set_tests_properties(ktest.cd9660.fsimg_two_sessions_label PROPERTIES LABELS ktest TIMEOUT 300)
add_custom_target(cd9660-fsimg-roots ALL DEPENDS ${CD9660_FSIMG_ROOTS} ${CD9660_LABELLED} ${CD9660_JOLIET1})

# The CD-ROM drive (ATAPI, second channel): a Rock Ridge disc, and the
# two-session disc, whose last session the drive reports.
cd9660_fsimg_root(cd0a /dev/cd0a)
set(CD9660_CD_CHECK ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/cd9660_cd_board_check.py
    --emu $<TARGET_FILE:sorvik-emu> --kernel ${SORVIK_ARM_BINARY_DIR}/sorvik --root ${CD9660_FSIMG_DIR}/root-cd0a.img
    --expect "fsimg: mount cd9660 /dev/cd0a on /mnt read-only (flags 0x1): 0 (error 0)")
add_test(NAME ktest.cd9660.fsimg_cd0_rr_deep
  COMMAND ${CD9660_CD_CHECK} --volume ${CD9660_IMAGE_DIR}/rr-deep.img --source-tree ${CD9660_IMAGE_DIR}/rr-deep.tree)
add_test(NAME ktest.cd9660.fsimg_cd0_two_sessions
  COMMAND ${CD9660_CD_CHECK} --volume ${CD9660_IMAGE_DIR}/two-sessions.img
          --session-file ${CD9660_IMAGE_DIR}/two-sessions.session --source-tree ${CD9660_IMAGE_DIR}/two-sessions.tree)
set_tests_properties(ktest.cd9660.fsimg_cd0_rr_deep ktest.cd9660.fsimg_cd0_two_sessions PROPERTIES
  LABELS ktest TIMEOUT 300)
add_custom_target(cd9660-cd-root ALL DEPENDS ${CD9660_FSIMG_ROOTS})

# An ISO 9660 root: Rock Ridge with the console device, made at test time
# as its device node needs root (a run that cannot make it fails); the
# boot reports the root's type and runs its init.
set(CD9660_ROOT ${CD9660_FSIMG_DIR}/isoroot.img)
add_test(NAME ktest.cd9660.root_image
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/mkisoroot.py -o ${CD9660_ROOT}
          --init ${SORVIK_ARM_BINARY_DIR}/tests/user/user-init --console 2,0 --tree ${CD9660_ROOT}.tree)
set_tests_properties(ktest.cd9660.root_image PROPERTIES LABELS ktest FIXTURES_SETUP cd9660_root)
set_property(GLOBAL APPEND PROPERTY SORVIK_ARM_OUTPUTS ${SORVIK_ARM_BINARY_DIR}/tests/user/user-init)
add_test(NAME ktest.cd9660.root_boot
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/fsimg/fsimg_board_check.py
          --emu $<TARGET_FILE:sorvik-emu> --kernel ${SORVIK_ARM_BINARY_DIR}/sorvik
          --root ${CD9660_ROOT} --work ${CD9660_FSIMG_DIR}/isoroot-run.img --source-tree ${CD9660_ROOT}.tree
          --checker ${CMAKE_SOURCE_DIR}/tools/iso/iso_readers_check.py
          --expect "root file system type: cd9660" --expect "init: running from the root file system"
          --expect "init: started as init")
set_tests_properties(ktest.cd9660.root_boot PROPERTIES LABELS ktest TIMEOUT 200 FIXTURES_REQUIRED cd9660_root)
