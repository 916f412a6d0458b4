# Registered beside the code; included from tests/ktest/tests.cmake.
# The old numbers the module installs: each handler in the slot of its
# name, its record the size of the slot (compat/tests/compat_mod_board_test.cpp).
add_test(NAME ktest.compat_rows
  COMMAND ${Python3_EXECUTABLE} ${KTEST_DIR}/run_ktest.py
          --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE} --pattern "compat_rows.*")
set_tests_properties(ktest.compat_rows PROPERTIES LABELS ktest TIMEOUT 120)
# The old file-call rows straight on the fast file system of wd0 (the
# test image's "userfs=ffs"), and the disk they leave read back by
# sleuthkit and the quota file decoder (compat/tests/oldfs_check.py).
ffs_image(oldfs.img ufs1 ${CMAKE_CURRENT_LIST_DIR}/tests/oldfs.manifest --size 8M --bsize 4096 --fsize 512
  --seed 101 --fsmnt /ffs)
add_test(NAME ktest.compat_oldfs
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/tests/oldfs_check.py
          --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE} --run-ktest ${KTEST_DIR}/run_ktest.py
          --native-dir ${CMAKE_BINARY_DIR}/tests --image ${FFS_IMAGE_DIR}/oldfs.img
          --dir ${CMAKE_BINARY_DIR}/compat/oldfs)
set_tests_properties(ktest.compat_oldfs PROPERTIES LABELS ktest TIMEOUT 900)
# The old interface requests on the Tulip against Linux in a namespace:
# an address set the old way answers ping, and the old interface data
# matches the current data and Linux's counts (compat/tests/compat_if_check.py).
add_test(NAME net.compat_if
  COMMAND ${NET_DEBIAN_PYTHON3} ${CMAKE_SOURCE_DIR}/compat/tests/compat_if_check.py
          --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE} --dir ${CMAKE_CURRENT_BINARY_DIR}/compat_if)
set_tests_properties(net.compat_if PROPERTIES LABELS net TIMEOUT 180)
# An emulation's root and interpreters on the tmpfs root
# (compat/tests/compat_util_board_test.cpp).
add_test(NAME ktest.compat_util
  COMMAND ${Python3_EXECUTABLE} ${KTEST_DIR}/run_ktest.py
          --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE} --pattern "compat_util.*")
set_tests_properties(ktest.compat_util PROPERTIES LABELS ktest TIMEOUT 120)
# The module "compat": installed at boot, a second start refused, kern.oboottime,
# finalisation refused while old frames or a call are in use (the frame hook
# stays), taken out and put back, and an old-frame handler of an exec'ed
# program returning through the trampoline (compat/tests/compat_mod_board_test.cpp).
add_test(NAME ktest.compat_mod
  COMMAND ${Python3_EXECUTABLE} ${KTEST_DIR}/run_ktest.py
          --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE} --pattern "compat_mod.*")
set_tests_properties(ktest.compat_mod PROPERTIES LABELS ktest TIMEOUT 120)
