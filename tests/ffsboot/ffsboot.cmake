# Images of the real kernel's root file system: `make boot`'s, and one per
# layout for the board runs of the test init (tests/user/fstest_init.c).
# They are remade on every build (the user programs come from the ARM
# build, whose outputs this build cannot see change).

set(FFSBOOT_DIR ${CMAKE_BINARY_DIR}/ufs-images)
set(FFSBOOT_MKFS $<TARGET_FILE:mkffsimage> --devsw ${CMAKE_SOURCE_DIR}/kern/subr_devsw.cpp)
configure_file(${CMAKE_CURRENT_LIST_DIR}/boot.manifest.in ${FFSBOOT_DIR}/boot.manifest @ONLY)
set(FFSBOOT_COMMANDS
  COMMAND ${FFSBOOT_MKFS} -o ${FFSBOOT_DIR}/boot.img --format ufs2 --label --size 8M --bsize 8192
          --fsize 1024 --seed 11 --fsmnt / ${FFSBOOT_DIR}/boot.manifest)

# flavour: layout, options of the builder, and the test init's options.
set(FFSBOOT_FLAVOURS ufs2 ufs1 ufs1-old)
set(FFSBOOT_ufs2_ARGS --bsize 8192 --fsize 1024 --ncg 3 --clusters 8)
set(FFSBOOT_ufs1_ARGS --bsize 4096 --fsize 512 --ncg 4)
set(FFSBOOT_ufs1-old_ARGS --bsize 8192 --fsize 2048 --ncg 3)
set(FFSBOOT_discard_FORMAT ufs2)
foreach(flavour ${FFSBOOT_FLAVOURS} discard)
  if(flavour STREQUAL "discard")
    set(format ufs2)
    set(args ${FFSBOOT_ufs2_ARGS})
    set(FSTEST_CONF "seed=7 discard")
  else()
    set(format ${flavour})
    set(args ${FFSBOOT_${flavour}_ARGS})
    string(LENGTH "${flavour}" seed)
    set(FSTEST_CONF "seed=${seed}")
  endif()
  configure_file(${CMAKE_CURRENT_LIST_DIR}/fstest.manifest.in ${FFSBOOT_DIR}/fstest-${flavour}.manifest @ONLY)
  list(APPEND FFSBOOT_COMMANDS
    COMMAND ${FFSBOOT_MKFS} -o ${FFSBOOT_DIR}/fstest-${flavour}.img --format ${format} --label --size 8M
            ${args} --seed 5 --fsmnt / ${FFSBOOT_DIR}/fstest-${flavour}.manifest)
endforeach()
add_custom_target(ffsboot-images ALL ${FFSBOOT_COMMANDS} VERBATIM)
add_dependencies(ffsboot-images arm mkffsimage)
