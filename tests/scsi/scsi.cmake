# Board suites of the parallel SCSI adapters, one file per adapter.
include(${CMAKE_CURRENT_LIST_DIR}/periph.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/ahc.cmake OPTIONAL)
include(${CMAKE_CURRENT_LIST_DIR}/adv.cmake OPTIONAL)
include(${CMAKE_CURRENT_LIST_DIR}/iha.cmake OPTIONAL)
include(${CMAKE_CURRENT_LIST_DIR}/pcscp.cmake OPTIONAL)
include(${CMAKE_CURRENT_LIST_DIR}/siop.cmake OPTIONAL)
include(${CMAKE_CURRENT_LIST_DIR}/esiop.cmake OPTIONAL)
# The file-system test init (tests/user/fstest_init.c) with its root on sd0
# at target 0 of each adapter's bus, under strict caches, the disk letting
# the bus go right after its 60th command block and after the data of its
# 400th, before the status: the adapter shows each (the lines, once per
# fault), the command is retried, and the image the run leaves is checked
# (tests/ffsboot/ffs_board_check.py).  The Initio chip is still in its
# select-and-send sequence at the first: a selection time-out to it, shown
# by nothing, retried as well.
function(ffs_root_bus_free name model)
  set(lines)
  foreach(line ${ARGN})
    list(APPEND lines --expect-line ${line})
  endforeach()
  add_test(NAME ktest.ffs_root_${name}_bus_free
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/ffsboot/ffs_board_check.py
            --emu $<TARGET_FILE:sorvik-emu> --kernel ${SORVIK_ARM_BINARY_DIR}/sorvik
            --image ${CMAKE_BINARY_DIR}/ufs-images/fstest-ufs2.img
            --work ${CMAKE_BINARY_DIR}/ufs-images/fstest-${name}-bus-free-run.img
            --checker ${CMAKE_SOURCE_DIR}/tools/ffs/readers_check.py
            --scsi ${model} --disk-opts=,busfree@cmd60,busfree@cmd400:status ${lines})
  set_tests_properties(ktest.ffs_root_${name}_bus_free PROPERTIES LABELS ktest TIMEOUT 300)
endfunction()
ffs_root_bus_free(ahc "ahc,product=0x8178,wide=on" "ahc0:Unexpected busfree in Command phase"
  "ahc0:Unexpected busfree in Data-out phase")
ffs_root_bus_free(adv adv "adv0: unexpected bus free" "adv0: unexpected bus free")
ffs_root_bus_free(pcscp pcscp "pcscp0: unexpected disconnect" "pcscp0: unexpected disconnect")
ffs_root_bus_free(siop sym "sd0(siop0:0:0:0): unexpected disconnect" "sd0(siop0:0:0:0): unexpected disconnect")
ffs_root_bus_free(esiop "sym,product=0x0f" "sd0(esiop0:0:0:0): unexpected disconnect"
  "sd0(esiop0:0:0:0): unexpected disconnect")
ffs_root_bus_free(iha iha "iha0: unexpected bus free")
