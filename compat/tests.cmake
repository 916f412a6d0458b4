# Registered beside the code; included from tests/host/tests.cmake.
# Host tests of the older-release calls (CTest prefix kernel.compat).
# ---- vfs: old file status, statistics, directory reads and handles
kernel_host_program(compat_vfs_host_tests kernel.compat.vfs "${HOST_KERNEL_SOURCES}"
  compat/tests/vfs_compat_host_test.cpp compat/tests/vfs_compat_stat_support.cpp
  compat/common/vfs_compat_quota.cpp ufs/ufs/ufs_quota.cpp ${HOST_SUPPORT_SOURCES})
# ---- if: old interface requests, lists and data through the interface
# layer, on interfaces and a protocol of the tests' own.
kernel_host_program(compat_if_host_tests kernel.compat.if "${HOST_KERNEL_SOURCES}"
  compat/tests/if_compat_host_test.cpp
  ${IPC_HOST_SUPPORT})
target_compile_definitions(compat_if_host_tests PRIVATE PYTHON3="${Python3_EXECUTABLE}"
  ROUTE_DECODE="${CMAKE_SOURCE_DIR}/tools/route_decode.py")
# util: emulation roots, interpreter variants, flag tables and the offset
# report, alone over the lookup and log doubles of their test file.
add_executable(compat_util_host_tests
  ${CMAKE_SOURCE_DIR}/compat/common/compat_util.cpp
  ${CMAKE_SOURCE_DIR}/lib/libkern/string.cpp
  ${CMAKE_SOURCE_DIR}/compat/tests/compat_util_host_test.cpp)
target_include_directories(compat_util_host_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests/host)
target_compile_options(compat_util_host_tests PRIVATE
  -iquote${CMAKE_SOURCE_DIR} ${HOST_GEN_QUOTE} -funsigned-char -fno-strict-aliasing
  -O1 -g -Wall -Wextra -Wno-unused-parameter)
target_link_libraries(compat_util_host_tests PRIVATE GTest::gtest GTest::gtest_main)
sorvik_sanitize(compat_util_host_tests)
gtest_discover_tests(compat_util_host_tests TEST_PREFIX kernel.compat. DISCOVERY_MODE PRE_TEST)
# The System V control calls of releases 1.4 and 5.0 with the old IPC
# information node, and the old pseudo-terminal, random-source and
# clock-control requests.
kernel_host_program(compat_ipc_host_tests kernel.compat "${HOST_KERNEL_SOURCES}"
  compat/tests/sysv_ipc_compat_host_test.cpp vfs/tests/wired_km_host.cpp
  ${IPC_HOST_SUPPORT})
kernel_host_program(compat_dev_host_tests kernel.compat "${HOST_KERNEL_SOURCES}"
  compat/tests/dev_compat_host_test.cpp
  ${IPC_HOST_SUPPORT})
# ---- The old signal calls over hand-made processes (the real signal
# bodies, pending sets and dispatch, as kern_sig_host_tests has them).
kernel_host_program(compat_sig_host_tests kernel.compat.sig "${HOST_SIG_KERNEL_SOURCES}"
  compat/tests/kern_sig_compat_host_test.cpp
  lib/libkern/tests/host_support.cpp tests/host/host_cpufunc.cpp tests/host/host_pmap_env.cpp
  arch/arm/tests/trap_host_env.cpp)
# ---- time: the old time records and the calls that take them, with the
# current bodies they hand over to wrapped at link time.
kernel_host_program(compat_time_host_tests kernel.compat "${HOST_KERNEL_SOURCES}"
  compat/tests/kern_time_compat_host_test.cpp
  ${IPC_HOST_SUPPORT})
target_link_options(compat_time_host_tests PRIVATE
  -Wl,--wrap=do_sys_wait -Wl,--wrap=selcommon -Wl,--wrap=aio_suspend1 -Wl,--wrap=lwp_park -Wl,--wrap=lwp_unpark)
# ---- sorvik32: the IPC, select/poll/kevent, exec/spawn, sysctl overlay
# and older-form calls of 32-bit programs of the older ARM convention,
# over the real bodies with user memory in the low 4 GB.
kernel_host_program(sorvik32_s32ipc_host_tests sorvik32 "${HOST_KERNEL_SOURCES}"
  compat/sorvik32/tests/sorvik32_ipc_host_test.cpp compat/sorvik32/tests/sorvik32_select_host_test.cpp
  compat/sorvik32/tests/sorvik32_sysctl_host_test.cpp compat/sorvik32/tests/sorvik32_old_host_test.cpp
  vfs/tests/wired_km_host.cpp
  ${IPC_HOST_SUPPORT})
# ---- sorvik32: the signal, context, thread, time, limit and wait calls
# of old-convention programs over one hand-made process, with the bodies
# they hand over to wrapped at link time and every user copy recorded.
kernel_host_program(sorvik32_sig_host_tests sorvik32 "${HOST_SIG_KERNEL_SOURCES}"
  compat/sorvik32/tests/sorvik32_sig_host_test.cpp
  lib/libkern/tests/host_support.cpp tests/host/host_cpufunc.cpp tests/host/host_pmap_env.cpp
  arch/arm/tests/trap_host_env.cpp)
target_link_options(sorvik32_sig_host_tests PRIVATE
  -Wl,--wrap=copyin -Wl,--wrap=copyout -Wl,--wrap=clock_gettime1 -Wl,--wrap=microtime -Wl,--wrap=nanosleep1
  -Wl,--wrap=dogetitimer -Wl,--wrap=dosetitimer -Wl,--wrap=ntp_gettime -Wl,--wrap=dosetrlimit
  -Wl,--wrap=do_sys_wait -Wl,--wrap=getrusage1 -Wl,--wrap=do_lwp_create -Wl,--wrap=lwp_unpark
  -Wl,--wrap=lwp_park -Wl,--wrap=lwp_ctl_alloc -Wl,--wrap=lim_privatise -Wl,--wrap=dotimer_settime
  -Wl,--wrap=dotimer_gettime -Wl,--wrap=settimeofday1 -Wl,--wrap=clock_settime1)
# ---- sorvik32: the socket calls' message and control-data conversion and
# ioctl's command translation (CTest sorvik32.net).  The send and receive
# engines are wrapped: a test sees what a wrapper built, or hands it a
# control chain; unarmed, they run over local-domain sockets.
kernel_host_program(sorvik32_s32net_host_tests sorvik32.net "${HOST_KERNEL_SOURCES}"
  compat/sorvik32/tests/sorvik32_net_host_test.cpp
  ${IPC_HOST_SUPPORT})
target_link_options(sorvik32_s32net_host_tests PRIVATE
  -Wl,--wrap=do_sys_sendmsg -Wl,--wrap=do_sys_recvmsg)
# ---- sorvik32: the vector, file-status, file-system and mount calls of
# old-convention programs, with the common routines below the file
# wrappers scripted at link time.
kernel_host_program(sorvik32_s32fs_host_tests sorvik32 "${HOST_KERNEL_SOURCES}"
  compat/sorvik32/tests/sorvik32_fs_host_test.cpp compat/sorvik32/tests/sorvik32_fs_host_doubles.cpp
  ${IPC_HOST_SUPPORT})
target_link_options(sorvik32_s32fs_host_tests PRIVATE
  -Wl,--wrap=do_sys_statat -Wl,--wrap=do_sys_fstat -Wl,--wrap=do_sys_pstatvfs -Wl,--wrap=do_sys_getvfsstat
  -Wl,--wrap=getcwd_common -Wl,--wrap=kauth_authorize_system -Wl,--wrap=namei -Wl,--wrap=vput
  -Wl,--wrap=vfs_composefh_alloc -Wl,--wrap=vfs_composefh_free -Wl,--wrap=do_sys_utimes
  -Wl,--wrap=do_sys_mknod -Wl,--wrap=do_sys_quotactl -Wl,--wrap=do_sys_mount -Wl,--wrap=pathbuf_copyin
  -Wl,--wrap=pathbuf_destroy -Wl,--wrap=pipe1 -Wl,--wrap=sys_pread -Wl,--wrap=sys_lseek
  -Wl,--wrap=sys_fsync_range -Wl,--wrap=compat_40_sys_mount -Wl,--wrap=do_sys_utimensat)
# ---- sorvik32: the old-convention formats (a.out headers, layouts and
# sizes, the argument stacks, which ELF images they take) over the ELF
# loader's fixtures.
set(SORVIK32_EXEC_HOST_OWN compat/sorvik32/tests/sorvik32_exec_host_test.cpp
  lib/libkern/tests/host_support.cpp tests/host/host_cpufunc.cpp tests/host/host_pmap_env.cpp
  arch/arm/tests/trap_host_env.cpp)
list(TRANSFORM SORVIK32_EXEC_HOST_OWN PREPEND ${CMAKE_SOURCE_DIR}/)
kernel_host_executable(sorvik32_exec_host_tests "${HOST_KERNEL_SOURCES}" ${SORVIK32_EXEC_HOST_OWN})
set_source_files_properties(${CMAKE_SOURCE_DIR}/compat/sorvik32/tests/sorvik32_exec_host_test.cpp
  TARGET_DIRECTORY sorvik32_exec_host_tests PROPERTIES COMPILE_DEFINITIONS ELF_FIXTURES_DIR="${ELF_FIXTURES_DIR}")
target_link_libraries(sorvik32_exec_host_tests PRIVATE GTest::gtest_main)
target_link_options(sorvik32_exec_host_tests PRIVATE -Wl,--wrap=coredump_write -Wl,--wrap=cpu_coredump32
  -Wl,--wrap=uvm_coredump_count_segs -Wl,--wrap=uvm_coredump_walkmap)
gtest_discover_tests(sorvik32_exec_host_tests TEST_PREFIX sorvik32.exec. DISCOVERY_MODE PRE_TEST
  PROPERTIES FIXTURES_REQUIRED elf_images)
# ---- sorvik32: the old-convention runtime's integer helpers against the
# host's operators.
add_executable(sorvik32_arith_host_tests
  ${CMAKE_SOURCE_DIR}/tests/user32/tests/arith32_host.c
  ${CMAKE_SOURCE_DIR}/tests/user32/tests/arith32_host_test.cpp)
target_compile_options(sorvik32_arith_host_tests PRIVATE -iquote${CMAKE_SOURCE_DIR} -O1 -g -Wall -Wextra)
target_link_libraries(sorvik32_arith_host_tests PRIVATE GTest::gtest GTest::gtest_main)
sorvik_sanitize(sorvik32_arith_host_tests)
gtest_discover_tests(sorvik32_arith_host_tests TEST_PREFIX sorvik32.arith. DISCOVERY_MODE PRE_TEST)
# ---- sorvik32: the a.out images of the old-convention programs against
# objcopy's view of their links, and the faulty images' one change each.
add_test(NAME sorvik32.aout.images
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/user32/aout_check.py
          --dir ${SORVIK_ARM_BINARY_DIR}/tests/user32/aout --links ${SORVIK_ARM_BINARY_DIR}/tests/user32)
# ---- sorvik32: the environment's table against its transcribed rows, the
# ARM dispatcher over it on made-up frames (arch/arm/syscall.cpp under
# other names, beside the host's own machine: sorvik32_dispatch_host.cpp), the indirect calls, the
# module and the shared 32-bit records in user memory below 4 GiB.
kernel_host_program(sorvik32_host_tests sorvik32 "${HOST_KERNEL_SOURCES}"
  compat/sorvik32/tests/sorvik32_table_host_test.cpp
  compat/sorvik32/tests/sorvik32_frame_host_test.cpp
  compat/sorvik32/tests/sorvik32_conv_host_test.cpp
  compat/sorvik32/tests/sorvik32_plain_host_test.cpp
  compat/sorvik32/tests/sorvik32_dispatch_host.cpp
  ${IPC_HOST_SUPPORT})
target_link_options(sorvik32_host_tests PRIVATE
  -Wl,--wrap=trace_enter -Wl,--wrap=trace_exit -Wl,--wrap=sys_lseek -Wl,--wrap=uvm_swap_stats
  -Wl,--wrap=sorvik32_sysctl_init -Wl,--wrap=sorvik32_sysctl_fini
  -Wl,--wrap=sys_mmap -Wl,--wrap=sys_mknodat -Wl,--wrap=sys_kill -Wl,--wrap=sys_mincore)
# The table's generator on small tables, one fault at a time, and the
# checked-in argument records against the rows.
add_test(NAME sorvik32.gen_syscalls32
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/compat/sorvik32/tests/gen_syscalls32_test.py
          --generator ${CMAKE_SOURCE_DIR}/tools/gen-syscalls32.py
          --table ${CMAKE_SOURCE_DIR}/compat/sorvik32/syscalls32.master)
add_test(NAME sorvik32.args_current
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/gen-syscalls32.py
          ${CMAKE_SOURCE_DIR}/compat/sorvik32/syscalls32.master
          --check-args ${CMAKE_SOURCE_DIR}/compat/sorvik32/sorvik32_syscallargs.h)
# ---- sorvik32: which convention each test image says it is, as readelf
# reads the header.
set(user32_bin ${SORVIK_ARM_BINARY_DIR}/tests/user32)
add_test(NAME sorvik32.user32.flags
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/user32/flags_check.py
          --old ${user32_bin}/user32-abi32 ${user32_bin}/user32-hello ${user32_bin}/user32-core
                ${user32_bin}/user32-interp-main ${user32_bin}/user32-interp-oabi ${user32_bin}/user32-sigcode
          --native ${SORVIK_ARM_BINARY_DIR}/tests/user/user-hello ${SORVIK_ARM_BINARY_DIR}/tests/user/user-exec32)
# ---- sorvik32: the records the rows programs exchange, compiled for the
# older ARM convention and read back by pahole against the layouts the
# environment converts (kevent 28, msghdr 28, cmsghdr 12, the IPC records
# with the creator ids first, sembuf 6, timeval 12).
add_test(NAME sorvik32.records32
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/compat/records32_check.py
          --source-dir ${CMAKE_SOURCE_DIR} --gen-dir ${SORVIK_ARM_BINARY_DIR}/tests/user/gen)
