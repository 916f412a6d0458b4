# Host tests of machine-independent kernel code: the kernel's own sources,
# compiled for x86-64 against the stand-in machine of tests/host/machine/,
# with their tests under GoogleTest.
#
# Include paths mirror the kernel build: <machine/...> resolves here to
# tests/host/machine/, and the source tree is on the quote path only, so
# the kernel's "sys/..." headers and the host's <sys/...> never meet.
# char is unsigned, as on ARM.  The kernel's string routines keep their
# names inside namespace libkern, beside the host C library's.
include(GoogleTest)

include(${CMAKE_SOURCE_DIR}/cmake/kernel-sources.cmake)
# The test runner itself is tested on the host.
set(HOST_KERNEL_SOURCES ${KERNEL_MI_SOURCES} kern/ktest.cpp)

# Host-only test sources: oracles from the host library, the thread stand-in,
# and the stand-ins of the machine these tests need.
set(HOST_ONLY_TESTS
  sys/tests/ilist_host_test.cpp
  kern/tests/subr_prf_host_test.cpp
  kern/tests/subr_uio_host_test.cpp
  kern/tests/kern_physio_host_test.cpp
  kern/tests/cons_host_test.cpp
  kern/tests/msgbuf_host_test.cpp
  arch/cats/tests/fcom_host_test.cpp
  kern/tests/ktest_test.cpp
  kern/tests/kern_synch_test.cpp
  kern/tests/kern_timeout_host_test.cpp
  kern/tests/kern_clock_host_test.cpp
  kern/tests/kern_time_host_test.cpp
  kern/tests/kern_locks_host_test.cpp
  kern/tests/kern_locks_contention_test.cpp
  kern/tests/kern_sched_host_test.cpp
  kern/tests/kern_uidinfo_host_test.cpp
  kern/tests/kern_resource_host_test.cpp
  kern/tests/kern_resource_cred_host_test.cpp
  kern/tests/subr_pool_host_test.cpp
  lib/libprop/tests/prop_kern_host_test.cpp
  kern/tests/kern_sysctl_host_test.cpp
  kern/tests/init_sysctl_host_test.cpp
  lib/libkern/tests/rb_host_test.cpp
  lib/libkern/tests/host_support.cpp
  lib/libkern/tests/cdbr_host_test.cpp
  lib/libkern/tests/libkern_host_test.cpp
  kern/tests/subr_vmem_host_test.cpp
  uvm/tests/uvm_page_host_test.cpp
  uvm/tests/uvm_aobj_host_test.cpp
  uvm/tests/uvm_pager_host_test.cpp
  uvm/tests/uvm_map_host_test.cpp
  uvm/tests/uvm_amap_host_test.cpp
  uvm/tests/uvm_mmap_host_test.cpp
  uvm/tests/uvm_meter_host_test.cpp
  uvm/tests/uvm_vnode_host_test.cpp
  tests/host/host_cpufunc.cpp
  tests/host/host_pmap_env.cpp
  arch/arm/tests/pmap_host_test.cpp
  arch/arm/tests/bootconfig_test.cpp
  arch/arm/tests/kcore_dump_host_test.cpp
  arch/arm/tests/cpufunc_host_test.cpp
  arch/arm/tests/bus_space_host_test.cpp
  arch/arm/tests/bus_dma_host_test.cpp
  kern/tests/subr_extent_host_test.cpp
  kern/tests/subr_blist_host_test.cpp
  kern/tests/subr_kcpuset_host_test.cpp
  kern/tests/subr_kmem_host_test.cpp
  arch/arm/tests/undefined_host_test.cpp
  arch/arm/tests/trap_host_env.cpp
  arch/arm/fault.cpp
  arch/arm/vmapbuf.cpp
  arch/arm/tests/fault_host_test.cpp
  arch/arm/cpu_in_cksum.cpp
  arch/arm/tests/copy_cksum_host_test.cpp
  netinet/tests/in_cksum_host_test.cpp
  netinet/tests/ip_reass_host_test.cpp
  netinet/tests/ip_output_host_test.cpp
  net/tests/uipc_mbuf_host_test.cpp
  dev/mii/tests/mii_phys_host_test.cpp
  crypto/tests/digest_vectors_host_test.cpp
  crypto/tests/cipher_vectors_host_test.cpp
  kern/tests/subr_xcall_host_test.cpp
  kern/tests/subr_pserialize_host_test.cpp
  kern/tests/subr_workqueue_host_test.cpp
  kern/tests/subr_pcu_host_test.cpp
  kern/tests/rnd_host_test.cpp
  dev/tests/rnd_dev_host_test.cpp
  kern/tests/subr_autoconf_host_test.cpp
  kern/tests/subr_userconf_host_test.cpp
  kern/tests/kern_hook_host_test.cpp
  kern/tests/subr_cpufreq_host_test.cpp
  kern/tests/subr_pmf_host_test.cpp
  kern/tests/kern_ksyms_host_test.cpp
  kern/tests/kern_module_host_test.cpp
  dev/pci/tests/pci_subr_host_test.cpp
  dev/mii/tests/mii_host_test.cpp
  dev/isa/tests/isa_host_test.cpp
  dev/pci/tests/pci_host_test.cpp

  dev/isa/tests/isapnp_host_test.cpp
  kern/tests/kern_syscall_host_test.cpp
  kern/tests/kern_ptrace_host_test.cpp
  kern/tests/kern_sigacts_host_test.cpp
  kern/tests/sys_sig_host_test.cpp
  kern/tests/kern_proc_host_test.cpp
  kern/tests/kern_prot_host_test.cpp
  kern/tests/kern_uuid_host_test.cpp
  kern/tests/subr_prof_host_test.cpp
  kern/tests/kern_proc_sysctl_host_test.cpp
  kern/tests/kern_lwp_host_test.cpp
  kern/tests/kern_exit_host_test.cpp
  kern/tests/kern_acct_host_test.cpp
  kern/tests/kern_core_host_test.cpp
  kern/tests/kern_spawn_host_test.cpp
  kern/tests/kern_descrip_host_test.cpp
  vfs/tests/vfs_vnode_host_test.cpp
  vfs/tests/vfs_mount_host_test.cpp
  vfs/tests/genfs_host_test.cpp
  vfs/tests/vfs_vnops_host_test.cpp
  vfs/tests/vnops_stat_probe.cpp
  vfs/tests/vfs_lockf_host_test.cpp
  kern/tests/sys_generic_host_test.cpp
  kern/tests/sys_descrip_host_test.cpp
  vfs/tests/vfs_dirhash_host_test.cpp
  fs/tmpfs/tests/tmpfs_host_test.cpp
  vfs/tests/vfs_syscalls_names_host_test.cpp
  vfs/tests/vfs_xattr_host_test.cpp
  kern/tests/exec_host_test.cpp
  vfs/tests/vfs_getcwd_host_test.cpp
  vfs/tests/vfs_lookup_host_test.cpp
  vfs/tests/vfs_syscalls_host_test.cpp
  vfs/tests/syncer_testfs.cpp
  vfs/tests/vfs_syncer_host_test.cpp
  vfs/tests/vfs_trans_host_test.cpp
  vfs/tests/vfs_hooks_host_test.cpp
  kern/tests/sys_lwp_host_test.cpp
  kern/tests/kern_ras_host_test.cpp
  kern/tests/sys_sched_host_test.cpp
  kern/tests/sys_pset_host_test.cpp
  kern/tests/kern_ktrace_host_test.cpp
  kern/tests/kern_sleepq_ktrace_host_test.cpp)
# The Tulip chip core over a host CSR file and a strict-cache DMA tag.
list(APPEND HOST_ONLY_TESTS
  dev/ic/tests/tulip_rig.cpp
  dev/ic/tests/tulip_host_test.cpp)
# The 3c90x core and its PCI front end over a register fake and the Tulip
# rig's DMA tag.
list(APPEND HOST_ONLY_TESTS dev/ic/tests/elinkxl_host_test.cpp)
# The Tulip serial ROM and media methods over a fake register file with a
# bit-level 93Cx6 ROM.
list(APPEND HOST_ONLY_TESTS dev/ic/tests/tlp_fake_csr.cpp dev/ic/tests/tlp_srom_host_test.cpp
  dev/ic/tests/tlp_media_host_test.cpp dev/ic/tests/tlp_clone_host_test.cpp)
# The EtherLink III data path over a scripted register file.
list(APPEND HOST_ONLY_TESTS dev/ic/tests/elink3_host_test.cpp)
# The EtherLink III Plug-and-Play front end over a register fake.
list(APPEND HOST_ONLY_TESTS dev/isa/tests/if_ep_isapnp_host_test.cpp)
# The MB86960 core and the FMV-18x board layer over a scripted register file.
list(APPEND HOST_ONLY_TESTS dev/ic/tests/mb86960_host_test.cpp)
# The i8255x configure bytes.
list(APPEND HOST_ONLY_TESTS dev/ic/tests/fxp_config_host_test.cpp)
# The i8255x EEPROM, MDI and media back ends over a fake register window.
list(APPEND HOST_ONLY_TESTS dev/ic/tests/fxp_eeprom_host_test.cpp)
# The i8255x chip core over a host SCB file and the Tulip rig's strict-cache DMA tag.
list(APPEND HOST_ONLY_TESTS dev/ic/tests/fxp_rig.cpp dev/ic/tests/fxp_host_test.cpp)
# The EPIC/100 core over a register file and the same strict-cache DMA tag.
list(APPEND HOST_ONLY_TESTS dev/ic/tests/epic_host_test.cpp)
# The DP8390 core, the NE2000 board layer and the Realtek media over a
# board fake with its remote DMA and data port.
list(APPEND HOST_ONLY_TESTS dev/ic/tests/dp8390_host_test.cpp)
# The VIA Rhine driver through its PCI attachment over a byte register file
# and the same strict-cache DMA tag.
list(APPEND HOST_ONLY_TESTS dev/pci/tests/vr_host_test.cpp)
# The NS16x50 serial driver over a register fake.
list(APPEND HOST_ONLY_TESTS dev/ic/tests/com_host_test.cpp)
# The RTL8129/RTL8139 core over a register file and the same strict-cache DMA tag.
list(APPEND HOST_ONLY_TESTS dev/ic/tests/rtk_host_test.cpp)
# The sip driver over a register file, its PCI function and the same DMA tag.
list(APPEND HOST_ONLY_TESTS dev/pci/tests/sip_host_test.cpp)
# The input event queue, and the font registry with its device; the
# registry's generated Unicode tables against their generator.
list(APPEND HOST_ONLY_TESTS dev/wscons/tests/wsevent_host_test.cpp dev/wsfont/tests/wsfont_host_test.cpp)
add_test(NAME tools.gen_wsfont_tables
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/gen-wsfont.py
          --check ${CMAKE_SOURCE_DIR}/dev/wsfont/wsfont_unimap.cpp)
set(HOST_KERNEL_TESTS ${KERNEL_SHARED_TEST_SOURCES} ${HOST_ONLY_TESTS})

list(TRANSFORM HOST_KERNEL_SOURCES PREPEND ${CMAKE_SOURCE_DIR}/)
set(HOST_NIC_SOURCES ${KERNEL_NIC_SOURCES})
list(TRANSFORM HOST_NIC_SOURCES PREPEND ${CMAKE_SOURCE_DIR}/)
# The host's GCC 12.2 still calls the serial driver's bitwise compound
# assignments to volatile registers deprecated; C++20 allows them again
# (the board's compiler agrees) and the board build keeps -Wvolatile.
set_source_files_properties(${CMAKE_SOURCE_DIR}/dev/ic/com.cpp PROPERTIES COMPILE_OPTIONS -Wno-volatile)
# The socket layer, which some programs replace with models of their own,
# with the accept filters built on it.
set(SOCKET_LAYER_SOURCES net/uipc_domain.cpp net/uipc_socket.cpp net/uipc_socket2.cpp net/uipc_sockopt.cpp
  net/uipc_usrreq.cpp net/uipc_socket_cred.cpp net/sys_socket.cpp net/uipc_syscalls.cpp
  net/uipc_accf.cpp net/accf_data.cpp net/accf_http.cpp)
list(TRANSFORM SOCKET_LAYER_SOURCES PREPEND ${CMAKE_SOURCE_DIR}/)
# The routing-message decoder the board checks read the kernel's messages with.
add_test(NAME tools.route_decode
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/tests/route_decode_test.py)
# The network checks' reader of the board's console.
add_test(NAME tools.link_check_console
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/net/link_check_test.py)
# The compiled device configuration, generated as for the kernel.
include(${CMAKE_SOURCE_DIR}/cmake/ioconf.cmake)
sorvik_ioconf(HOST_IOCONF ${CMAKE_CURRENT_BINARY_DIR}/host-gen)
list(APPEND HOST_KERNEL_SOURCES ${HOST_IOCONF})
# The PCI name tables, generated as for the kernel.
include(${CMAKE_SOURCE_DIR}/cmake/pcidevs.cmake)
sorvik_pcidevs(HOST_PCIDEVS ${CMAKE_CURRENT_BINARY_DIR}/host-gen)
list(APPEND HOST_KERNEL_SOURCES ${HOST_PCIDEVS})
add_test(NAME tools.gen_pcidevs
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/tests/gen_pcidevs_test.py
          --generator ${CMAKE_SOURCE_DIR}/tools/gen-pcidevs.py)
# The system-call table, and sys/syscall.h on the quote path.
include(${CMAKE_SOURCE_DIR}/cmake/syscalls.cmake)
sorvik_syscalls(HOST_SYSCALLS ${CMAKE_CURRENT_BINARY_DIR}/host-gen)
list(APPEND HOST_KERNEL_SOURCES ${HOST_SYSCALLS})
# Signal delivery runs in a program of its own (kern_sig_host_tests); the
# others keep the recording doubles of tests/host/host_lwp.cpp.
set(HOST_SIG_KERNEL_SOURCES ${HOST_KERNEL_SOURCES})
list(REMOVE_ITEM HOST_KERNEL_SOURCES ${CMAKE_SOURCE_DIR}/kern/kern_sig.cpp)
set(HOST_GEN_QUOTE -iquote${CMAKE_CURRENT_BINARY_DIR}/host-gen)
# The generator on small tables, one fault at a time.
add_test(NAME tools.gen_syscalls
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/tests/gen_syscalls_test.py
          --generator ${CMAKE_SOURCE_DIR}/tools/gen-syscalls.py --table ${CMAKE_SOURCE_DIR}/kern/syscalls.master)
# The generator on a small description, and one fault at a time.
add_test(NAME tools.gen_ioconf
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/tests/gen_ioconf_test.py
          --generator ${CMAKE_SOURCE_DIR}/tools/gen-ioconf.py)
# make boot's kernel arguments.
add_test(NAME tools.make_boot_args COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/tests/make_boot_test.py)
# The set-up scripts take the Debian mirror from apt's configuration only.
add_test(NAME tools.apt_mirror COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/tests/apt_mirror_test.py)
# The bench scripts' verdicts and summary on fixture scripts, without booting.
add_test(NAME tools.bench_verdicts COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/tests/bench_verdict_test.py)
# The bench scripts, which CI does not run, at least parse.
foreach(script bench-cpu bench-kernel)
  add_test(NAME tools.${script}_parses COMMAND bash -n ${CMAKE_SOURCE_DIR}/tools/${script}.sh)
endforeach()
# The trace and accounting decoder on records made by hand.
add_test(NAME tools.ktrace_decode
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/tests/ktrace_decode_test.py)
list(TRANSFORM HOST_KERNEL_TESTS PREPEND ${CMAKE_SOURCE_DIR}/)

# The host's stand-in machine: every host program over the kernel's
# sources links these.
set(HOST_MACHINE_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/host_machine.cpp
  ${CMAKE_CURRENT_LIST_DIR}/host_threads.cpp
  ${CMAKE_CURRENT_LIST_DIR}/host_kthread.cpp
  ${CMAKE_CURRENT_LIST_DIR}/host_lwp.cpp
  ${CMAKE_CURRENT_LIST_DIR}/host_signals.cpp
  ${CMAKE_SOURCE_DIR}/arch/arm/core_machdep.cpp
  ${CMAKE_CURRENT_LIST_DIR}/host_uvm_km.cpp
  ${CMAKE_CURRENT_LIST_DIR}/host_uvm.cpp
  ${CMAKE_CURRENT_LIST_DIR}/host_autoconf.cpp
  ${CMAKE_CURRENT_LIST_DIR}/host_devices.cpp
  ${CMAKE_CURRENT_LIST_DIR}/host_kobj.cpp
  ${CMAKE_CURRENT_LIST_DIR}/host_bus_md.cpp
  ${CMAKE_CURRENT_LIST_DIR}/host_isa.cpp
  ${CMAKE_CURRENT_LIST_DIR}/host_cksum.cpp)
# The board values the serial driver reads.
list(APPEND HOST_MACHINE_SOURCES ${CMAKE_SOURCE_DIR}/arch/cats/tests/fcom_host_env.cpp)
# Direct reads for the debugger code that host programs link without the
# machine layer.
list(APPEND HOST_MACHINE_SOURCES ${CMAKE_CURRENT_LIST_DIR}/host_ddb.cpp)
# The compression transform's entry points for the programs without zlib.
list(APPEND HOST_MACHINE_SOURCES ${CMAKE_CURRENT_LIST_DIR}/host_deflate.cpp)

add_executable(kernel_host_tests
  ${HOST_KERNEL_SOURCES} ${HOST_NIC_SOURCES} ${HOST_KERNEL_TESTS} ${HOST_MACHINE_SOURCES}
  ${CMAKE_CURRENT_LIST_DIR}/host_machine_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/public_headers_test.cpp)
target_include_directories(kernel_host_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR})
# The allocators check every free, as in sorvik-test (sys/pool.h).
target_compile_definitions(kernel_host_tests PRIVATE KERNEL_ALLOC_CHECK)
# The digest and cipher tests read the published vectors where Debian's
# python3-cryptography-vectors installs them (tools/setup.sh).
execute_process(
  COMMAND /usr/bin/python3 -c "import cryptography_vectors, os; print(os.path.dirname(cryptography_vectors.__file__))"
  OUTPUT_VARIABLE CRYPTO_VECTORS_DIR OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(NOT CRYPTO_VECTORS_DIR)
  set(CRYPTO_VECTORS_DIR /usr/lib/python3/dist-packages/cryptography_vectors)
endif()
target_compile_definitions(kernel_host_tests PRIVATE CRYPTO_VECTORS_DIR="${CRYPTO_VECTORS_DIR}")
# The symbol-table tests read the built kernel's own table.
target_compile_definitions(kernel_host_tests PRIVATE SORVIK_KERNEL_IMAGE="${SORVIK_ARM_BINARY_DIR}/sorvik")
target_compile_options(kernel_host_tests PRIVATE
  -iquote${CMAKE_SOURCE_DIR} ${HOST_GEN_QUOTE} -funsigned-char -fno-strict-aliasing
  -fmacro-prefix-map=${CMAKE_SOURCE_DIR}/=
  -O1 -g -Wall -Wextra -Wno-unused-parameter)
# As in the kernel: the routines must stay loops, not calls to the host's
# memcpy and memset, or these tests would test the host library.
set_source_files_properties(${CMAKE_SOURCE_DIR}/lib/libkern/string.cpp PROPERTIES
  COMPILE_OPTIONS -fno-tree-loop-distribute-patterns)
target_link_libraries(kernel_host_tests PRIVATE GTest::gtest GTest::gtest_main)
sorvik_sanitize(kernel_host_tests)
gtest_discover_tests(kernel_host_tests TEST_PREFIX kernel. DISCOVERY_MODE PRE_TEST)

# A program of its own over the kernel's sources and the host machine:
# NAME, the test prefix, the kernel sources, then the program's own sources
# (relative to the source tree).  What no test reaches (the serial
# console's clock, say) is dropped at link time.
#
# The kernel's sources and the machine are compiled once, into
# kernel_host_objs, for all these programs: seventy copies of the same
# objects would fill a build machine's disk.  A program whose kernel
# sources leave some out takes the others' objects; sources of its own
# beyond them are compiled in the program, with the same flags.
set(KERNEL_HOST_PROGRAM_DEFINITIONS KERNEL_ALLOC_CHECK
  CRYPTO_VECTORS_DIR="${CRYPTO_VECTORS_DIR}" SORVIK_KERNEL_IMAGE="${SORVIK_ARM_BINARY_DIR}/sorvik")
set(KERNEL_HOST_PROGRAM_OPTIONS
  -iquote${CMAKE_SOURCE_DIR} ${HOST_GEN_QUOTE} -funsigned-char -fno-strict-aliasing
  -fmacro-prefix-map=${CMAKE_SOURCE_DIR}/=
  -O1 -g -Wall -Wextra -Wno-unused-parameter -ffunction-sections -fdata-sections)
function(kernel_host_program name prefix kernel_sources)
  set(shared ${HOST_KERNEL_SOURCES} ${HOST_MACHINE_SOURCES})
  if(NOT TARGET kernel_host_objs)
    add_library(kernel_host_objs OBJECT ${shared})
    target_include_directories(kernel_host_objs PRIVATE ${CMAKE_CURRENT_FUNCTION_LIST_DIR})
    target_compile_definitions(kernel_host_objs PRIVATE ${KERNEL_HOST_PROGRAM_DEFINITIONS})
    target_compile_options(kernel_host_objs PRIVATE ${KERNEL_HOST_PROGRAM_OPTIONS})
    sorvik_sanitize(kernel_host_objs)
    set_property(GLOBAL PROPERTY KERNEL_HOST_OBJS_SOURCES "${shared}")
  endif()
  get_property(shared GLOBAL PROPERTY KERNEL_HOST_OBJS_SOURCES)
  set(wanted ${kernel_sources} ${HOST_MACHINE_SOURCES})
  set(dropped ${shared})
  list(REMOVE_ITEM dropped ${wanted})
  set(kept ${shared})
  list(REMOVE_ITEM kept ${dropped})
  set(own ${ARGN})
  list(TRANSFORM own PREPEND ${CMAKE_SOURCE_DIR}/)
  set(compiled ${wanted} ${own})
  list(REMOVE_DUPLICATES compiled)
  list(REMOVE_ITEM compiled ${kept})
  # An object's path ends in its source's path below this directory (or
  # its build directory, for generated sources), "../" written "__/".
  set(objects "$<TARGET_OBJECTS:kernel_host_objs>")
  foreach(src IN LISTS dropped)
    cmake_path(IS_PREFIX CMAKE_CURRENT_BINARY_DIR "${src}" NORMALIZE generated)
    if(generated)
      file(RELATIVE_PATH rel ${CMAKE_CURRENT_BINARY_DIR} ${src})
    else()
      file(RELATIVE_PATH rel ${CMAKE_CURRENT_SOURCE_DIR} ${src})
      string(REPLACE "../" "__/" rel "${rel}")
    endif()
    string(REGEX REPLACE "([.+])" "\\\\\\1" rel "${rel}")
    set(objects "$<FILTER:${objects},EXCLUDE,/kernel_host_objs\\.dir/(\\./)?${rel}\\.o$>")
  endforeach()
  add_executable(${name} ${compiled} ${objects})
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_FUNCTION_LIST_DIR})
  target_compile_definitions(${name} PRIVATE ${KERNEL_HOST_PROGRAM_DEFINITIONS})
  target_compile_options(${name} PRIVATE ${KERNEL_HOST_PROGRAM_OPTIONS})
  target_link_options(${name} PRIVATE -Wl,--gc-sections)
  target_link_libraries(${name} PRIVATE GTest::gtest GTest::gtest_main)
  sorvik_sanitize(${name})
  gtest_discover_tests(${name} TEST_PREFIX ${prefix}. DISCOVERY_MODE PRE_TEST)
endfunction()

# The machine side of signals, contexts, register transfers and core files
# alone, over the doubles in its test file (no other kernel source: the
# signal code's entry points are recorded there).
add_executable(sig_machdep_host_tests
  ${CMAKE_SOURCE_DIR}/arch/arm/sig_machdep.cpp
  ${CMAKE_SOURCE_DIR}/arch/arm/process_machdep.cpp
  ${CMAKE_SOURCE_DIR}/arch/arm/core_machdep.cpp
  ${CMAKE_SOURCE_DIR}/arch/arm/tests/sig_machdep_host_test.cpp)
target_include_directories(sig_machdep_host_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR})
target_compile_options(sig_machdep_host_tests PRIVATE
  -iquote${CMAKE_SOURCE_DIR} ${HOST_GEN_QUOTE} -funsigned-char -fno-strict-aliasing
  -O1 -g -Wall -Wextra -Wno-unused-parameter)
target_link_libraries(sig_machdep_host_tests PRIVATE GTest::gtest GTest::gtest_main)
sorvik_sanitize(sig_machdep_host_tests)
gtest_discover_tests(sig_machdep_host_tests TEST_PREFIX sig_machdep. DISCOVERY_MODE PRE_TEST)

# The page daemon, the replacement policy and the device pager over the
# kernel's sources and the host machine, whose weak doubles of them yield
# here (kernel_host_tests keeps the doubles).
kernel_host_program(uvm_pdaemon_host_tests uvm_pdaemon "${HOST_KERNEL_SOURCES}"
  uvm/uvm_pdaemon.cpp uvm/uvm_pdpolicy_clock.cpp uvm/uvm_device.cpp
  uvm/tests/uvm_pdaemon_host_test.cpp uvm/tests/uvm_device_host_test.cpp
  lib/libkern/tests/host_support.cpp tests/host/host_cpufunc.cpp tests/host/host_pmap_env.cpp
  arch/arm/tests/trap_host_env.cpp)

# The ELF loader over patched copies of one runtime image: the fixtures are
# made, and each is read back with readelf, by kern/tests/elf_fixtures.py
# before the loader's tests run.
set(ELF_FIXTURES_DIR ${CMAKE_BINARY_DIR}/elf-fixtures)
add_test(NAME kernel.elf_fixtures
  COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/kern/tests/elf_fixtures.py
          --image ${SORVIK_ARM_BINARY_DIR}/tests/user/user-fork-wait --out ${ELF_FIXTURES_DIR})
set_tests_properties(kernel.elf_fixtures PROPERTIES FIXTURES_SETUP elf_images)
set(ELF_HOST_OWN kern/tests/exec_elf32_host_test.cpp lib/libkern/tests/host_support.cpp
  tests/host/host_cpufunc.cpp tests/host/host_pmap_env.cpp arch/arm/tests/trap_host_env.cpp)
list(TRANSFORM ELF_HOST_OWN PREPEND ${CMAKE_SOURCE_DIR}/)
add_executable(elf32_host_tests ${HOST_KERNEL_SOURCES} ${HOST_MACHINE_SOURCES} ${ELF_HOST_OWN})
target_include_directories(elf32_host_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR})
target_compile_definitions(elf32_host_tests PRIVATE KERNEL_ALLOC_CHECK
  CRYPTO_VECTORS_DIR="${CRYPTO_VECTORS_DIR}" SORVIK_KERNEL_IMAGE="${SORVIK_ARM_BINARY_DIR}/sorvik")
set_source_files_properties(${CMAKE_SOURCE_DIR}/kern/tests/exec_elf32_host_test.cpp TARGET_DIRECTORY elf32_host_tests
  PROPERTIES COMPILE_DEFINITIONS ELF_FIXTURES_DIR="${ELF_FIXTURES_DIR}")
target_compile_options(elf32_host_tests PRIVATE
  -iquote${CMAKE_SOURCE_DIR} ${HOST_GEN_QUOTE} -funsigned-char -fno-strict-aliasing
  -fmacro-prefix-map=${CMAKE_SOURCE_DIR}/=
  -O1 -g -Wall -Wextra -Wno-unused-parameter -ffunction-sections -fdata-sections)
target_link_options(elf32_host_tests PRIVATE -Wl,--gc-sections)
target_link_libraries(elf32_host_tests PRIVATE GTest::gtest GTest::gtest_main)
sorvik_sanitize(elf32_host_tests)
gtest_discover_tests(elf32_host_tests TEST_PREFIX elf32. DISCOVERY_MODE PRE_TEST
  PROPERTIES FIXTURES_REQUIRED elf_images)

# The fault handler over the real maps, amaps, pages and the physical map
# in fake physical memory (a program of its own: the map tests put
# doubles of its wiring calls under the map code).
add_executable(uvm_fault_host_tests
  ${HOST_KERNEL_SOURCES}
  ${CMAKE_SOURCE_DIR}/uvm/uvm_fault.cpp
  ${CMAKE_SOURCE_DIR}/uvm/tests/uvm_fault_host_test.cpp
  ${CMAKE_SOURCE_DIR}/lib/libkern/tests/host_support.cpp
  ${CMAKE_SOURCE_DIR}/tests/host/host_cpufunc.cpp
  ${CMAKE_SOURCE_DIR}/tests/host/host_pmap_env.cpp
  ${CMAKE_SOURCE_DIR}/arch/arm/tests/trap_host_env.cpp
  ${HOST_MACHINE_SOURCES})
target_include_directories(uvm_fault_host_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR})
target_compile_definitions(uvm_fault_host_tests PRIVATE KERNEL_ALLOC_CHECK)
target_compile_options(uvm_fault_host_tests PRIVATE
  -iquote${CMAKE_SOURCE_DIR} ${HOST_GEN_QUOTE} -funsigned-char -fno-strict-aliasing
  -O1 -g -Wall -Wextra -Wno-unused-parameter -ffunction-sections -fdata-sections)
target_link_options(uvm_fault_host_tests PRIVATE -Wl,--gc-sections)
set_source_files_properties(${CMAKE_SOURCE_DIR}/lib/libkern/string.cpp TARGET_DIRECTORY uvm_fault_host_tests
  PROPERTIES COMPILE_OPTIONS -fno-tree-loop-distribute-patterns)
target_link_libraries(uvm_fault_host_tests PRIVATE GTest::gtest GTest::gtest_main)
sorvik_sanitize(uvm_fault_host_tests)
gtest_discover_tests(uvm_fault_host_tests TEST_PREFIX uvm_fault. DISCOVERY_MODE PRE_TEST)

# Random dates through the calendar conversions, checked both ways against
# Python's calendar (the seed is printed; --seed replays it).
add_executable(subr_clock_dates
  ${CMAKE_SOURCE_DIR}/kern/tests/subr_clock_dates.cpp ${CMAKE_SOURCE_DIR}/kern/subr_clock.cpp)
target_include_directories(subr_clock_dates PRIVATE ${CMAKE_CURRENT_LIST_DIR})
target_compile_options(subr_clock_dates PRIVATE -iquote${CMAKE_SOURCE_DIR} ${HOST_GEN_QUOTE} -funsigned-char -O1 -g -Wall -Wextra)
sorvik_sanitize(subr_clock_dates)
add_test(NAME kernel.calendar_random_dates
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/kern/tests/subr_clock_dates_check.py
          --program $<TARGET_FILE:subr_clock_dates>)
set_tests_properties(kernel.calendar_random_dates PROPERTIES LABELS kernel TIMEOUT 120)

# Random inputs through the kernel's digests and ciphers, compared with
# hashlib, openssl and python3-cryptography (crypto/tests/crypto_compare.py
# prints its seed; --seed replays it).
set(CRYPTO_ORACLE_SOURCES
  crypto/md4.cpp crypto/md5.cpp crypto/sha1.cpp crypto/sha2.cpp crypto/rmd160.cpp
  crypto/rijndael.cpp crypto/des.cpp crypto/blowfish.cpp crypto/cast128.cpp crypto/arc4.cpp
  crypto/aes_xcbc_mac.cpp crypto/gmac.cpp crypto/rijndael_api.cpp lib/libkern/string.cpp
  crypto/tests/crypto_oracle_host.cpp)
list(TRANSFORM CRYPTO_ORACLE_SOURCES PREPEND ${CMAKE_SOURCE_DIR}/)
add_executable(crypto_oracle ${CRYPTO_ORACLE_SOURCES})
target_include_directories(crypto_oracle PRIVATE ${CMAKE_CURRENT_LIST_DIR})
target_compile_options(crypto_oracle PRIVATE
  -iquote${CMAKE_SOURCE_DIR} ${HOST_GEN_QUOTE} -funsigned-char -fno-strict-aliasing -O1 -g -Wall -Wextra -Wno-unused-parameter)
set_source_files_properties(${CMAKE_SOURCE_DIR}/lib/libkern/string.cpp TARGET_DIRECTORY crypto_oracle PROPERTIES
  COMPILE_OPTIONS -fno-tree-loop-distribute-patterns)
sorvik_sanitize(crypto_oracle)
# Debian's own interpreter, whose python3-cryptography setup.sh installs.
find_program(DEBIAN_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(NOT DEBIAN_PYTHON3)
  set(DEBIAN_PYTHON3 ${Python3_EXECUTABLE})
endif()
add_test(NAME crypto.random_compare
  COMMAND ${DEBIAN_PYTHON3} ${CMAKE_SOURCE_DIR}/crypto/tests/crypto_compare.py
          --driver $<TARGET_FILE:crypto_oracle>)

# The kernel's property-list code as a host program for the peer test with
# Python's plistlib: both directions on a generated corpus, every kernel
# text checked by xmllint.
add_executable(prop_peer_tool
  ${HOST_KERNEL_SOURCES}
  ${CMAKE_SOURCE_DIR}/lib/libprop/tests/prop_peer_tool.cpp
  ${CMAKE_SOURCE_DIR}/lib/libkern/tests/host_support.cpp
  ${CMAKE_SOURCE_DIR}/tests/host/host_cpufunc.cpp
  ${CMAKE_SOURCE_DIR}/tests/host/host_pmap_env.cpp
  ${CMAKE_SOURCE_DIR}/arch/arm/tests/trap_host_env.cpp
  ${HOST_MACHINE_SOURCES})
target_include_directories(prop_peer_tool PRIVATE ${CMAKE_CURRENT_LIST_DIR})
target_compile_definitions(prop_peer_tool PRIVATE KERNEL_ALLOC_CHECK)
# It needs none of the machine code that the kernel's sources also hold,
# nor its test environments: unused sections go.
target_compile_options(prop_peer_tool PRIVATE
  -iquote${CMAKE_SOURCE_DIR} ${HOST_GEN_QUOTE} -funsigned-char -fno-strict-aliasing -O1 -g -ffunction-sections -fdata-sections)
target_link_options(prop_peer_tool PRIVATE -Wl,--gc-sections)
set_source_files_properties(${CMAKE_SOURCE_DIR}/lib/libkern/string.cpp TARGET_DIRECTORY prop_peer_tool
  PROPERTIES COMPILE_OPTIONS -fno-tree-loop-distribute-patterns)
target_link_libraries(prop_peer_tool PRIVATE GTest::gtest)
sorvik_sanitize(prop_peer_tool)
find_program(SORVIK_XMLLINT xmllint REQUIRED)
add_test(NAME prop.plistlib
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/lib/libprop/tests/prop_plistlib_test.py
          --tool $<TARGET_FILE:prop_peer_tool> --xmllint ${SORVIK_XMLLINT}
          --dir ${CMAKE_CURRENT_BINARY_DIR}/prop_plistlib)
set_tests_properties(prop.plistlib PROPERTIES TIMEOUT 300)

# Device property dictionaries as autoconfiguration makes them, read back
# with Python's plistlib.
add_executable(autoconf_props_tool
  ${HOST_KERNEL_SOURCES}
  ${CMAKE_SOURCE_DIR}/kern/tests/autoconf_props_tool.cpp
  ${CMAKE_SOURCE_DIR}/lib/libkern/tests/host_support.cpp
  ${CMAKE_SOURCE_DIR}/tests/host/host_cpufunc.cpp
  ${CMAKE_SOURCE_DIR}/tests/host/host_pmap_env.cpp
  ${CMAKE_SOURCE_DIR}/arch/arm/tests/trap_host_env.cpp
  ${HOST_MACHINE_SOURCES})
target_include_directories(autoconf_props_tool PRIVATE ${CMAKE_CURRENT_LIST_DIR})
target_compile_definitions(autoconf_props_tool PRIVATE KERNEL_ALLOC_CHECK)
target_compile_options(autoconf_props_tool PRIVATE
  -iquote${CMAKE_SOURCE_DIR} ${HOST_GEN_QUOTE} -funsigned-char -fno-strict-aliasing -O1 -g -ffunction-sections -fdata-sections)
target_link_options(autoconf_props_tool PRIVATE -Wl,--gc-sections)
set_source_files_properties(${CMAKE_SOURCE_DIR}/lib/libkern/string.cpp TARGET_DIRECTORY autoconf_props_tool
  PROPERTIES COMPILE_OPTIONS -fno-tree-loop-distribute-patterns)
target_link_libraries(autoconf_props_tool PRIVATE GTest::gtest)
sorvik_sanitize(autoconf_props_tool)
add_test(NAME kernel.autoconf_properties_plistlib
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/kern/tests/autoconf_props_check.py
          --tool $<TARGET_FILE:autoconf_props_tool>)
set_tests_properties(kernel.autoconf_properties_plistlib PROPERTIES LABELS kernel TIMEOUT 120)

# The PCI configuration printer over saved configuration images, against
# lspci's decoding of the same dumps (and of the emulator's functions).
add_executable(pci_conf_peer_tool
  ${HOST_KERNEL_SOURCES}
  ${CMAKE_SOURCE_DIR}/dev/pci/tests/pci_conf_peer_tool.cpp
  ${CMAKE_SOURCE_DIR}/lib/libkern/tests/host_support.cpp
  ${CMAKE_SOURCE_DIR}/tests/host/host_cpufunc.cpp
  ${CMAKE_SOURCE_DIR}/tests/host/host_pmap_env.cpp
  ${CMAKE_SOURCE_DIR}/arch/arm/tests/trap_host_env.cpp
  ${HOST_MACHINE_SOURCES})
target_include_directories(pci_conf_peer_tool PRIVATE ${CMAKE_CURRENT_LIST_DIR})
target_compile_options(pci_conf_peer_tool PRIVATE
  -iquote${CMAKE_SOURCE_DIR} ${HOST_GEN_QUOTE} -funsigned-char -fno-strict-aliasing -O1 -g -ffunction-sections -fdata-sections)
target_link_options(pci_conf_peer_tool PRIVATE -Wl,--gc-sections)
set_source_files_properties(${CMAKE_SOURCE_DIR}/lib/libkern/string.cpp TARGET_DIRECTORY pci_conf_peer_tool
  PROPERTIES COMPILE_OPTIONS -fno-tree-loop-distribute-patterns)
target_link_libraries(pci_conf_peer_tool PRIVATE GTest::gtest)
sorvik_sanitize(pci_conf_peer_tool)
add_test(NAME pci.lspci_peer
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/dev/pci/tests/pci_conf_peer_check.py
          --tool $<TARGET_FILE:pci_conf_peer_tool> --emu-dump $<TARGET_FILE:emu-pci-dump>
          ${CMAKE_SOURCE_DIR}/dev/pci/tests/dumps/endpoint.dump
          ${CMAKE_SOURCE_DIR}/dev/pci/tests/dumps/bridge.dump)
set_tests_properties(pci.lspci_peer PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 120)

# The kernel's CTR_DRBG, ChaCha block, entropy pool and FIPS tests against
# models from the standards on python3-cryptography and hashlib, and
# rng-tools5's rngtest (kern/tests/rnd_compare.py prints its seed).
set(RND_ORACLE_SOURCES
  crypto/rijndael.cpp crypto/sha1.cpp crypto/nist_ctr_drbg.cpp crypto/chacha_core.cpp
  kern/kern_rndpool.cpp kern/subr_rngtest.cpp lib/libkern/string.cpp kern/tests/rnd_oracle_host.cpp)
list(TRANSFORM RND_ORACLE_SOURCES PREPEND ${CMAKE_SOURCE_DIR}/)
add_executable(rnd_oracle ${RND_ORACLE_SOURCES})
target_include_directories(rnd_oracle PRIVATE ${CMAKE_CURRENT_LIST_DIR})
target_compile_options(rnd_oracle PRIVATE
  -iquote${CMAKE_SOURCE_DIR} ${HOST_GEN_QUOTE} -funsigned-char -fno-strict-aliasing -O1 -g -Wall -Wextra -Wno-unused-parameter)
set_source_files_properties(${CMAKE_SOURCE_DIR}/lib/libkern/string.cpp TARGET_DIRECTORY rnd_oracle PROPERTIES
  COMPILE_OPTIONS -fno-tree-loop-distribute-patterns)
sorvik_sanitize(rnd_oracle)
add_test(NAME crypto.rnd_compare
  COMMAND ${DEBIAN_PYTHON3} ${CMAKE_SOURCE_DIR}/kern/tests/rnd_compare.py
          --driver $<TARGET_FILE:rnd_oracle>)

# Kernel-memory sizing, cross-space copies and the core-dump walk, over
# doubles of the map
# operations (a program of their own, so the real maps never meet the
# doubles).
add_executable(uvm_glue_host_tests
  ${CMAKE_SOURCE_DIR}/uvm/uvm_io.cpp
  ${CMAKE_SOURCE_DIR}/uvm/uvm_km_size.cpp
  ${CMAKE_SOURCE_DIR}/uvm/uvm_coredump.cpp
  ${CMAKE_SOURCE_DIR}/uvm/tests/uvm_io_host_test.cpp
  ${CMAKE_SOURCE_DIR}/uvm/tests/uvm_coredump_host_test.cpp)
target_include_directories(uvm_glue_host_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR})
target_compile_options(uvm_glue_host_tests PRIVATE
  -iquote${CMAKE_SOURCE_DIR} ${HOST_GEN_QUOTE} -funsigned-char -fno-strict-aliasing -O1 -g -Wall -Wextra -Wno-unused-parameter)
target_link_libraries(uvm_glue_host_tests PRIVATE GTest::gtest GTest::gtest_main)
sorvik_sanitize(uvm_glue_host_tests)
gtest_discover_tests(uvm_glue_host_tests TEST_PREFIX uvm_glue. DISCOVERY_MODE PRE_TEST)

# Kernel memory over doubles of the maps, arenas, pages and kernel pmap.
add_executable(uvm_km_host_tests
  ${CMAKE_SOURCE_DIR}/uvm/uvm_km.cpp
  ${CMAKE_SOURCE_DIR}/uvm/uvm_km_size.cpp
  ${CMAKE_SOURCE_DIR}/uvm/tests/uvm_km_host_test.cpp)
target_include_directories(uvm_km_host_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR})
target_compile_options(uvm_km_host_tests PRIVATE
  -iquote${CMAKE_SOURCE_DIR} ${HOST_GEN_QUOTE} -funsigned-char -fno-strict-aliasing -O1 -g -Wall -Wextra -Wno-unused-parameter)
target_link_libraries(uvm_km_host_tests PRIVATE GTest::gtest GTest::gtest_main)
sorvik_sanitize(uvm_km_host_tests)
gtest_discover_tests(uvm_km_host_tests TEST_PREFIX uvm_km. DISCOVERY_MODE PRE_TEST)

# The buffer cache over the kernel's sources and the host machine, whose
# weak doubles of it (tests/host/host_uvm.cpp) yield here; kernel_host_tests
# keeps the doubles.
kernel_host_program(vfs_bio_host_tests vfs_bio "${HOST_KERNEL_SOURCES}"
  vfs/vfs_bio.cpp vfs/tests/wired_km_host.cpp vfs/tests/ramdev.cpp vfs/tests/vfs_bio_host_test.cpp vfs/tests/vfs_syncer_bio_host_test.cpp
  lib/libkern/tests/host_support.cpp tests/host/host_cpufunc.cpp tests/host/host_pmap_env.cpp
  arch/arm/tests/trap_host_env.cpp)

# The security models over doubles of the raw-device, mount and vnode
# questions they ask, which take the place of the real ones
# (vfs/miscfs/specfs/spec_rawio.cpp, vfs/vfs_secmodel.cpp).
set(KERN_AUTH_KERNEL_SOURCES ${HOST_KERNEL_SOURCES})
# The scope tests model the socket's credential themselves.
list(REMOVE_ITEM KERN_AUTH_KERNEL_SOURCES ${CMAKE_SOURCE_DIR}/net/uipc_socket_cred.cpp)
list(REMOVE_ITEM KERN_AUTH_KERNEL_SOURCES ${CMAKE_SOURCE_DIR}/vfs/miscfs/specfs/spec_rawio.cpp
  ${CMAKE_SOURCE_DIR}/vfs/vfs_secmodel.cpp)
kernel_host_program(kern_auth_host_tests kernel "${KERN_AUTH_KERNEL_SOURCES}"
  kern/tests/kern_auth_host_test.cpp kern/tests/kern_auth_console.cpp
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
  vfs/tests/ramdev.cpp vfs/tests/blkfs.cpp vfs/tests/genfs_io_host_test.cpp
  lib/libkern/tests/host_support.cpp tests/host/host_cpufunc.cpp tests/host/host_pmap_env.cpp
  arch/arm/tests/trap_host_env.cpp)

# Signal delivery over hand-made processes and LWPs: the real posting,
# choosing, stopping and exec reset in place of the recording doubles.
kernel_host_program(kern_sig_host_tests kernel "${HOST_SIG_KERNEL_SOURCES}"
  kern/tests/kern_sig_host_test.cpp kern/tests/sys_sig_pending_host_test.cpp
  lib/libkern/tests/host_support.cpp tests/host/host_cpufunc.cpp tests/host/host_pmap_env.cpp
  arch/arm/tests/trap_host_env.cpp)

# ktrace-sample OUT: a trace file written by the kernel's own record
# builders and writer (one record of each payload type in header versions
# 0, 1 and 2) and OUT.expect.json, the fields a decoder should report.
set(KTRACE_SAMPLE_OWN kern/tests/ktrace_sample.cpp lib/libkern/tests/host_support.cpp
  tests/host/host_cpufunc.cpp tests/host/host_pmap_env.cpp arch/arm/tests/trap_host_env.cpp)
list(TRANSFORM KTRACE_SAMPLE_OWN PREPEND ${CMAKE_SOURCE_DIR}/)
add_executable(ktrace-sample ${HOST_KERNEL_SOURCES} ${HOST_MACHINE_SOURCES} ${KTRACE_SAMPLE_OWN})
target_include_directories(ktrace-sample PRIVATE ${CMAKE_CURRENT_LIST_DIR})
target_compile_definitions(ktrace-sample PRIVATE KERNEL_ALLOC_CHECK
  CRYPTO_VECTORS_DIR="${CRYPTO_VECTORS_DIR}" SORVIK_KERNEL_IMAGE="${SORVIK_ARM_BINARY_DIR}/sorvik")
target_compile_options(ktrace-sample PRIVATE
  -iquote${CMAKE_SOURCE_DIR} ${HOST_GEN_QUOTE} -funsigned-char -fno-strict-aliasing
  -fmacro-prefix-map=${CMAKE_SOURCE_DIR}/=
  -O1 -g -Wall -Wextra -Wno-unused-parameter -ffunction-sections -fdata-sections)
target_link_options(ktrace-sample PRIVATE -Wl,--gc-sections)
target_link_libraries(ktrace-sample PRIVATE GTest::gtest)
sorvik_sanitize(ktrace-sample)
# The trace decoder against the kernel's own writer, field by field.
add_test(NAME tools.ktrace_decode_host_writer
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/tests/ktrace_decode_host_writer_test.py
          --sample $<TARGET_FILE:ktrace-sample>)

# The disk and ATA stack over the kernel's sources and the host machine: one
# block of test sources per part, one program.
# -- disk records, I/O statistics and buffer queues
list(APPEND DISK_HOST_TESTS
  kern/tests/subr_disk_host_test.cpp kern/tests/subr_iostat_host_test.cpp kern/tests/subr_bufq_host_test.cpp)
kernel_host_program(disk_host_tests disk "${HOST_KERNEL_SOURCES}" ${DISK_HOST_TESTS}
  lib/libkern/tests/host_support.cpp tests/host/host_cpufunc.cpp tests/host/host_pmap_env.cpp
  arch/arm/tests/trap_host_env.cpp)
# Opening disks and asking their vnodes over the RAM block driver, the
# buffer cache and special-device vnodes.
kernel_host_program(disk_open_host_tests disk_open "${HOST_KERNEL_SOURCES}"
  vfs/vfs_bio.cpp vfs/tests/wired_km_host.cpp vfs/tests/ramblk.cpp vfs/tests/spec_env_host.cpp kern/tests/subr_disk_open_host_test.cpp
  lib/libkern/tests/host_support.cpp tests/host/host_cpufunc.cpp tests/host/host_pmap_env.cpp
  arch/arm/tests/trap_host_env.cpp)
# Disk labels and partition tables over an in-memory disk and the buffer
# cache, with the partitioning tools as peers (tools/mkdiskimage.py makes
# their images).
kernel_host_program(disklabel_host_tests disklabel "${HOST_KERNEL_SOURCES}"
  vfs/vfs_bio.cpp vfs/tests/wired_km_host.cpp kern/subr_disklabel.cpp kern/subr_disk_mbr.cpp
  kern/tests/subr_disklabel_host_test.cpp
  lib/libkern/tests/host_support.cpp tests/host/host_cpufunc.cpp tests/host/host_pmap_env.cpp
  arch/arm/tests/trap_host_env.cpp)
target_compile_definitions(disklabel_host_tests PRIVATE
  SORVIK_SOURCE_DIR="${CMAKE_SOURCE_DIR}" PYTHON3="${Python3_EXECUTABLE}")
# Disk wedges and the common disk-driver routines over the RAM block
# driver, the label code and the buffer cache.
kernel_host_program(dkwedge_host_tests dkwedge "${HOST_KERNEL_SOURCES}"
  vfs/vfs_bio.cpp vfs/tests/wired_km_host.cpp vfs/tests/ramblk.cpp vfs/tests/spec_env_host.cpp kern/subr_disklabel.cpp kern/subr_disk_mbr.cpp
  dev/dkwedge/dk.cpp dev/dksubr.cpp dev/dkwedge/tests/dk_host_test.cpp dev/tests/dksubr_host_test.cpp
  kern/tests/kern_auth_console.cpp
  lib/libkern/tests/host_support.cpp tests/host/host_cpufunc.cpp tests/host/host_pmap_env.cpp
  arch/arm/tests/trap_host_env.cpp)
# The ATA transfer queue, drive probing and modes, the atabus device and
# the SATA PHY routines over fake controllers, drives and register files.
kernel_host_program(ata_host_tests ata "${HOST_KERNEL_SOURCES}"
  dev/ata/tests/ata_headers_host_test.cpp dev/ata/tests/ata_queue_host_test.cpp dev/ata/tests/ata_modes_host_test.cpp dev/ata/tests/sata_host_test.cpp
  dev/ata/tests/atabus_host_test.cpp
  kern/tests/kern_auth_console.cpp
  lib/libkern/tests/host_support.cpp tests/host/host_cpufunc.cpp tests/host/host_pmap_env.cpp
  arch/arm/tests/trap_host_env.cpp)
# The task-file controller core and the ATA disk commands over it, against
# the recording fake task file.
kernel_host_program(wdc_host_tests wdc "${HOST_KERNEL_SOURCES}"
  dev/ata/tests/fake_taskfile.cpp dev/ic/tests/wdc_host_test.cpp dev/ata/tests/ata_wdc_host_test.cpp
  lib/libkern/tests/host_support.cpp tests/host/host_cpufunc.cpp tests/host/host_pmap_env.cpp
  arch/arm/tests/trap_host_env.cpp)
# The ATA disk driver over a fake bus-method table and weak doubles of the
# label and wedge routines (dev/ata/tests).
kernel_host_program(wd_host_tests wd "${HOST_KERNEL_SOURCES}"
  dev/ata/wd.cpp dev/ata/wd_ioctl.cpp dev/ata/tests/wd_host_test.cpp dev/ata/tests/wd_host_doubles.cpp
  lib/libkern/tests/host_support.cpp tests/host/host_cpufunc.cpp tests/host/host_pmap_env.cpp
  arch/arm/tests/trap_host_env.cpp)
# ---- PCI IDE layer and chip drivers (dev/pci/pciide*), over fake
# configuration space, bus spaces and DMA tag.
# The task-file and ATA cores are left out: the program's doubles of them
# record what the layer asks of them.
set(PCIIDE_HOST_KERNEL_SOURCES ${HOST_KERNEL_SOURCES})
list(FILTER PCIIDE_HOST_KERNEL_SOURCES EXCLUDE REGEX "/dev/(ic|ata)/|/dev/pci/vga_pci")
kernel_host_program(pciide_host_tests pciide "${PCIIDE_HOST_KERNEL_SOURCES}"
  ${KERNEL_PCIIDE_SOURCES} arch/cats/pciide_machdep.cpp
  dev/pci/tests/pciide_host_doubles.cpp
  dev/pci/tests/pciide_host_test.cpp
  dev/pci/tests/pdcsii_host_test.cpp
  lib/libkern/tests/host_support.cpp tests/host/host_cpufunc.cpp tests/host/host_pmap_env.cpp
  arch/arm/tests/trap_host_env.cpp)
# ---- tlp: the Tulip PCI front end and the NWay/MII glue over fake
# configuration space and register files, with doubles of the chip core,
# its ROM and media code and the MII layer (dev/pci/tests/tlp_host_doubles).
set(TLP_HOST_KERNEL_SOURCES ${HOST_KERNEL_SOURCES})
list(FILTER TLP_HOST_KERNEL_SOURCES EXCLUDE REGEX "/dev/(ic|mii)/|/dev/pci/(if_tlp_pci|vga_pci)")
kernel_host_program(tlp_host_tests kernel "${TLP_HOST_KERNEL_SOURCES}"
  ${KERNEL_TLP_PCI_SOURCES}
  dev/pci/tests/tlp_host_doubles.cpp
  dev/pci/tests/tlp_pci_host_test.cpp
  dev/ic/tests/tulip_nway_host_test.cpp
  lib/libkern/tests/host_support.cpp tests/host/host_cpufunc.cpp tests/host/host_pmap_env.cpp
  arch/arm/tests/trap_host_env.cpp)
# Built with the kernel's host tests, whose ctest prefix (kernel.) it shares.
add_dependencies(kernel_host_tests tlp_host_tests)
# ---- fxp_pci: the i8255x PCI front end over a fake configuration space,
# with doubles of the chip core (dev/pci/tests/fxp_pci_host_doubles).
set(FXP_PCI_HOST_KERNEL_SOURCES ${HOST_KERNEL_SOURCES})
list(FILTER FXP_PCI_HOST_KERNEL_SOURCES EXCLUDE REGEX "/dev/(ic|mii)/|/dev/pci/(if_fxp_pci|vga_pci)")
kernel_host_program(fxp_pci_host_tests kernel "${FXP_PCI_HOST_KERNEL_SOURCES}"
  dev/pci/if_fxp_pci.cpp
  dev/pci/tests/fxp_pci_host_doubles.cpp
  dev/pci/tests/fxp_pci_host_test.cpp
  lib/libkern/tests/host_support.cpp tests/host/host_cpufunc.cpp tests/host/host_pmap_env.cpp
  arch/arm/tests/trap_host_env.cpp)
add_dependencies(kernel_host_tests fxp_pci_host_tests)
# ---- ffsbmap: truncation in journal-sized steps, with a journal engine of
# the test's own, so without the file system's journal stand-ins.
kernel_host_program(ufs_truncate_steps_host_tests ufs_truncate_steps "${HOST_KERNEL_SOURCES}"
  vfs/vfs_bio.cpp vfs/miscfs/genfs/genfs_io.cpp vfs/tests/wired_km_host.cpp
  ${FFS_BMAP_SOURCES} ufs/ffs/ffs_subr.cpp
  ufs/tests/ufs_truncate_steps_host_test.cpp
  lib/libkern/tests/host_support.cpp tests/host/host_cpufunc.cpp tests/host/host_pmap_env.cpp
  arch/arm/tests/trap_host_env.cpp)

# ufsdir: images for the directory tests, both entry layouts.
ffs_image(ufsdir2.img ufs2 ${CMAKE_SOURCE_DIR}/ufs/tests/ufs_dir.manifest
  --size 2M --bsize 4096 --fsize 512 --ncg 2 --seed 11 --fsmnt /)
ffs_image(ufsdir1old.img ufs1-old ${CMAKE_SOURCE_DIR}/ufs/tests/ufs_dir.manifest
  --size 2M --bsize 4096 --fsize 512 --ncg 2 --seed 12 --fsmnt /)

# ---- ffsmount: the fast file system over a RAM disk loaded from host-built
# images (ufs/tests/ffs_host_env.h), the real buffer cache, page layer and
# vnode layer, mounted through the mount system call's path.  Every part of
# the file system appends its test files to FFS_HOST_TESTS in its block
# below; the sources themselves come from FFS_SOURCES.
set(FFS_HOST_TESTS
  ufs/tests/ffs_vfsops_host_test.cpp)
# ---- ffshdr: tests
# The on-disk format, the builder's images, the vnode set-up, the page-layer
# hooks and the operation vectors.
list(APPEND FFS_HOST_TESTS ufs/tests/ffs_format_host_test.cpp)
# ---- ffsalloc: tests
list(APPEND FFS_HOST_TESTS ufs/tests/ffs_alloc_image_host_test.cpp)
# ---- ffsbmap: tests
list(APPEND FFS_HOST_TESTS ufs/tests/ffs_bmap_host_test.cpp)
# ---- ufsvnops: tests
list(APPEND FFS_HOST_TESTS ufs/tests/ufs_vnops_host_test.cpp)
# ---- ufsdir: tests
list(APPEND FFS_HOST_TESTS
  ufs/tests/ufs_dirblk_host_test.cpp ufs/tests/ufs_dir_host_test.cpp ufs/tests/ufs_rename_host_test.cpp)
# ---- ffsreview: tests
# Damaged builder images mounted and walked.
list(APPEND FFS_HOST_TESTS ufs/tests/ffs_review_host_test.cpp)
# ---- extattr: tests
# Extended attributes in backing files on the UFS1 image.
list(APPEND FFS_HOST_TESTS ufs/tests/ufs_extattr_host_test.cpp)
# ---- quota: charges, limits and the quota commands of both quota
# versions, on images with ordinary users' files (version-1 files at the
# top; in-file-system quota files with 16384-byte blocks and four chains).
ffs_image(quota1.img ufs1 ${CMAKE_SOURCE_DIR}/ufs/tests/ufs_quota.manifest
  --size 4M --bsize 4096 --fsize 512 --ncg 2 --seed 31 --fsmnt /)
ffs_image(quota2.img ufs2 ${CMAKE_SOURCE_DIR}/ufs/tests/ufs_quota.manifest
  --size 8M --bsize 16384 --fsize 2048 --ncg 2 --seed 32 --fsmnt / --quota2 both --quota2-hash-shift 2)
list(APPEND FFS_HOST_TESTS ufs/tests/ufs_quota_host_test.cpp)
# ---- ffswapbl: journaled mounts through the journal engine.
list(APPEND FFS_HOST_TESTS ufs/tests/ffs_wapbl_journal_host_test.cpp)
# ---- crash: tests
# Power cuts of a journaled mount after every logged write.
list(APPEND FFS_HOST_TESTS ufs/tests/ffs_crash_host_test.cpp)
# ---- wapbl: tests
# The journal over the RAM disk and the buffer cache.
list(APPEND FFS_HOST_TESTS vfs/tests/vfs_wapbl_host_test.cpp)
# ---- snapshot: tests
list(APPEND FFS_HOST_TESTS ufs/tests/ffs_snapshot_host_test.cpp)
# ---- fsyncfix: power cuts after an fsync on a mount without journal.
list(APPEND FFS_HOST_TESTS ufs/tests/ffs_fsync_host_test.cpp)
kernel_host_program(ffs_host_tests ffs "${HOST_KERNEL_SOURCES}"
  ${FFS_SOURCES} ${FFS_HOST_TESTS}
  ufs/tests/ramdisk.cpp ufs/tests/ffs_host_env.cpp ufs/tests/ffs_host_pager.cpp
  vfs/vfs_bio.cpp vfs/miscfs/genfs/genfs_io.cpp
  lib/libkern/tests/host_support.cpp tests/host/host_cpufunc.cpp tests/host/host_pmap_env.cpp
  arch/arm/tests/trap_host_env.cpp)
target_compile_definitions(ffs_host_tests PRIVATE
  FFS_IMAGE_DIR="${CMAKE_BINARY_DIR}/ufs-images" FFS_CHECKER="${CMAKE_SOURCE_DIR}/tools/ffs/ffscheck.py"
  PYTHON3="${Python3_EXECUTABLE}")
if(TARGET ffs-images)
  add_dependencies(ffs_host_tests ffs-images)
endif()
# ---- ffsalloc: the allocator over a small file system laid out by hand on
# the RAM disk (vfs/tests/ramdev.h), a program of its own because that
# fixture brings up the buffer cache itself.
kernel_host_program(ffsalloc_host_tests ffsalloc "${HOST_KERNEL_SOURCES}"
  ufs/tests/ffs_alloc_host_test.cpp
  vfs/vfs_bio.cpp vfs/miscfs/genfs/genfs_io.cpp vfs/tests/wired_km_host.cpp vfs/tests/ramdev.cpp ${FFS_SOURCES}
  lib/libkern/tests/host_support.cpp tests/host/host_cpufunc.cpp tests/host/host_pmap_env.cpp
  arch/arm/tests/trap_host_env.cpp)
# The host support files every select, kevent, pipe, aio and IPC program links.
set(IPC_HOST_SUPPORT lib/libkern/tests/host_support.cpp tests/host/host_cpufunc.cpp tests/host/host_pmap_env.cpp
  arch/arm/tests/trap_host_env.cpp)
# ---- socket: the socket layer over a protocol of the test's own, with
# sleeping waiters on host threads and the virtual clock.
kernel_host_program(socket_host_tests socket "${HOST_KERNEL_SOURCES}"
  net/tests/uipc_socket_host_test.cpp
  ${IPC_HOST_SUPPORT})
# ---- inpcb: Internet pcbs and ephemeral port selection over a protocol of
# the tests' own, with IPv4 addresses on interfaces of the tests' own.
kernel_host_program(inpcb_host_tests kernel "${HOST_KERNEL_SOURCES}"
  netinet/tests/inpcb_setup.cpp
  netinet/tests/in_pcb_host_test.cpp
  netinet/tests/portalgo_host_test.cpp
  ${IPC_HOST_SUPPORT})
# ---- socketcalls: the socket system calls and socket file operations
# through a test process, over a protocol of the test's own.
kernel_host_program(socketcalls_host_tests socketcalls "${HOST_KERNEL_SOURCES}"
  net/tests/uipc_syscalls_host_test.cpp
  ${IPC_HOST_SUPPORT})
# ---- unp: local-domain sockets through the socket layer on a test
# process's table, with the collector's passes run by the tests.
kernel_host_program(unp_host_tests unp "${HOST_KERNEL_SOURCES}"
  net/tests/uipc_usrreq_host_test.cpp
  ${IPC_HOST_SUPPORT})
# ---- rtsock: the routing socket over the socket layer, with the routing
# table replaced by the test's own small table.
set(RTSOCK_HOST_KERNEL_SOURCES ${HOST_KERNEL_SOURCES})
list(FILTER RTSOCK_HOST_KERNEL_SOURCES EXCLUDE REGEX "/net/(route|radix|rtcache|rtsock|rtsock_50|raw_cb|raw_usrreq)\\.cpp$")
# Nor the Internet domain, whose protocols need the routing table.
list(FILTER RTSOCK_HOST_KERNEL_SOURCES EXCLUDE REGEX "/netinet/in_proto\\.cpp$")
# Nor TCP, whose timers apply path-MTU reports to routes: the loopback's
# TCP checksum switch comes from the TCP row's doubles.
list(FILTER RTSOCK_HOST_KERNEL_SOURCES EXCLUDE REGEX "/netinet/tcp_[^/]*\\.cpp$")
# Nor IPv6, whose addresses and neighbours need the routing table.
list(FILTER RTSOCK_HOST_KERNEL_SOURCES EXCLUDE REGEX "/netinet6/[^/]*\\.cpp$")
kernel_host_program(rtsock_host_tests rtsock "${RTSOCK_HOST_KERNEL_SOURCES}"
  netinet/tests/tcp_row_doubles.cpp netinet6/tests/inet6_absent_doubles.cpp
  net/raw_cb.cpp net/raw_usrreq.cpp net/rtsock.cpp net/rtsock_50.cpp
  net/tests/rtsock_host_test.cpp
  ${IPC_HOST_SUPPORT})
# ---- ipin: IPv4 input and forwarding and the Internet switch, over
# interfaces, addresses and routes of the tests' own, with recording doubles
# of the other IPv4 code in place of its sources.
set(IPIN_HOST_KERNEL_SOURCES ${HOST_KERNEL_SOURCES})
list(FILTER IPIN_HOST_KERNEL_SOURCES EXCLUDE REGEX "/netinet/[^/]*\\.cpp$")
# IPv6 calls the IPv4 pcbs, UDP and ICMP this program replaces.
list(FILTER IPIN_HOST_KERNEL_SOURCES EXCLUDE REGEX "/netinet6/[^/]*\\.cpp$")
kernel_host_program(ipin_host_tests kernel "${IPIN_HOST_KERNEL_SOURCES}"
  netinet/in_proto.cpp netinet/ip_input.cpp netinet/tests/tcp_row_doubles.cpp netinet6/tests/inet6_absent_doubles.cpp
  netinet/in_offload.cpp netinet/in4_cksum.cpp
  netinet/tests/ip_input_host_test.cpp
  ${IPC_HOST_SUPPORT})
# ---- icmp6: ICMPv6 and the MLD host over interfaces, addresses, a family-24
# routing table and a protocol switch of the tests' own (the Internet6
# switch file is left out); the IPv6 routines around them are recorded
# (--wrap), whoever defines them.
set(ICMP6_HOST_KERNEL_SOURCES ${HOST_KERNEL_SOURCES})
list(FILTER ICMP6_HOST_KERNEL_SOURCES EXCLUDE REGEX "/netinet6/in6_proto\\.cpp$")
kernel_host_program(icmp6_host_tests kernel.icmp6 "${ICMP6_HOST_KERNEL_SOURCES}"
  netinet6/tests/icmp6_host_world.cpp netinet6/tests/icmp6_host_test.cpp netinet6/tests/mld6_host_test.cpp
  ${IPC_HOST_SUPPORT})
target_link_options(icmp6_host_tests PRIVATE
  -Wl,--wrap=ip6_output -Wl,--wrap=in6_cksum -Wl,--wrap=in6_setscope -Wl,--wrap=in6_clearscope
  -Wl,--wrap=sa6_recoverscope -Wl,--wrap=ip6_sprintf -Wl,--wrap=in6ifa_ifpforlinklocal -Wl,--wrap=in6_selectsrc
  -Wl,--wrap=ip6_getdstifaddr -Wl,--wrap=ip6_lasthdr -Wl,--wrap=ND_IFINFO -Wl,--wrap=nd6_ns_input
  -Wl,--wrap=nd6_na_input -Wl,--wrap=nd6_rs_input -Wl,--wrap=nd6_ra_input -Wl,--wrap=ni6_respond
  -Wl,--wrap=nd6_cache_lladdr -Wl,--wrap=nd6_is_addr_neighbor -Wl,--wrap=nd6_lookup -Wl,--wrap=nd6_option_init -Wl,--wrap=nd6_options -Wl,--wrap=sbappendaddr
  -Wl,--wrap=sorwakeup -Wl,--wrap=_Z7m_copymP4mbufiii -Wl,--wrap=microtime -Wl,--wrap=getmicrouptime)
add_dependencies(kernel_host_tests icmp6_host_tests)
# ---- tcpin: TCP input over the real pcb table and sockets of a stream
# protocol of the tests' own, with recording doubles of the other TCP
# parts (replies, output, close, SYN cache, reassembly, options, vestiges,
# congestion control) and the TCP row's slots in place of their sources.
set(TCPIN_HOST_KERNEL_SOURCES ${HOST_KERNEL_SOURCES})
list(FILTER TCPIN_HOST_KERNEL_SOURCES EXCLUDE REGEX "/netinet/tcp_[^/]*\\.cpp$")
kernel_host_program(tcpin_host_tests kernel "${TCPIN_HOST_KERNEL_SOURCES}"
  netinet/tcp_input.cpp netinet/tcp_input_state.cpp
  netinet/tests/tcpin_world.cpp netinet/tests/tcp_input_host_test.cpp
  netinet/tests/tcp6_row_doubles.cpp
  ${IPC_HOST_SUPPORT})
add_dependencies(kernel_host_tests tcpin_host_tests)
# ---- ether: Ethernet framing, the loopback and interface media on
# interfaces of the tests' own, their packet queues recorded.
kernel_host_program(ether_host_tests ether "${HOST_KERNEL_SOURCES}"
  net/tests/ether_host_test.cpp
  ${IPC_HOST_SUPPORT})
# ---- atalk: AppleTalk addresses, AARP and DDP over a recording Ethernet
# interface of the tests' own, with the routing table and lo0.
kernel_host_program(atalk_host_tests kernel "${HOST_KERNEL_SOURCES}"
  appletalk/tests/at_control_host_test.cpp
  appletalk/tests/aarp_ddp_host_test.cpp
  ${IPC_HOST_SUPPORT})
add_dependencies(kernel_host_tests atalk_host_tests)
# ---- ifnet: the interface layer over interfaces of the tests' own, with
# an ioctl in progress on a host thread; filter hooks and packet queues.
# IPv6's reactions go to the test's recorders, and a copy-out may run a
# test's action first (--wrap).
kernel_host_program(ifnet_host_tests ifnet "${HOST_KERNEL_SOURCES}"
  net/tests/if_host_test.cpp
  ${IPC_HOST_SUPPORT})
target_link_options(ifnet_host_tests PRIVATE
  -Wl,--wrap=in6_if_up -Wl,--wrap=in6_if_down -Wl,--wrap=in6_if_link_up -Wl,--wrap=in6_if_link_down
  -Wl,--wrap=nd6_setmtu -Wl,--wrap=copyout)
# ---- inaddr: IPv4 interface addresses, their routes and group records
# over interfaces of the tests' own; the IP-level socket options on pcbs
# of the tests' own.
kernel_host_program(inaddr_host_tests kernel.inaddr "${HOST_KERNEL_SOURCES}"
  netinet/tests/in_host_test.cpp netinet/tests/ip_sockopt_host_test.cpp
  ${IPC_HOST_SUPPORT})
add_dependencies(kernel_host_tests inaddr_host_tests)
# ---- in6addr: IPv6 interface addresses, scope zones, interface attach
# and the address ioctls over interfaces of the tests' own and an IPv6
# routing table of the test's domain; duplicate address detection's
# starts and stops are recorded and group joins fail on demand (--wrap)
# on their way to their owners.
kernel_host_program(in6addr_host_tests kernel.in6addr "${HOST_KERNEL_SOURCES}"
  netinet6/tests/in6_host_test.cpp
  ${IPC_HOST_SUPPORT})
target_link_options(in6addr_host_tests PRIVATE -Wl,--wrap=nd6_dad_start -Wl,--wrap=nd6_dad_stop
  -Wl,--wrap=in6_joingroup)
add_dependencies(kernel_host_tests in6addr_host_tests)
# ---- in6pcb: IPv6 pcbs, source selection and UDP over IPv6 through the
# socket layer, over a family-24 domain of the tests' own; IPv6 and IPv4
# output, ICMPv6 errors, path-MTU updates and IPv4 source selection go to
# the tests' recorders (--wrap), whoever defines them.
kernel_host_program(in6pcb_host_tests kernel.in6pcb "${HOST_KERNEL_SOURCES}"
  netinet6/tests/in6pcb_setup.cpp
  netinet6/tests/in6_pcb_host_test.cpp
  netinet6/tests/in6_src_host_test.cpp
  netinet6/tests/udp6_host_test.cpp
  ${IPC_HOST_SUPPORT})
target_link_options(in6pcb_host_tests PRIVATE
  -Wl,--wrap=ip6_output -Wl,--wrap=ip_output -Wl,--wrap=icmp6_error -Wl,--wrap=icmp6_mtudisc_update
  -Wl,--wrap=in_selectsrc -Wl,--wrap=icmp_error -Wl,--wrap=ip6_savecontrol
  -Wl,--wrap=in6_leavegroup)
add_dependencies(kernel_host_tests in6pcb_host_tests)
# ---- udpraw: UDP and raw IPv4 sockets through the socket layer, over
# doubles of the IPv4 layer around them (pcb table, IP output, ICMP
# errors, checksums), which take the place of those sources, under the
# Internet domain's own switch and IPv4 input.
set(UDPRAW_HOST_KERNEL_SOURCES ${HOST_KERNEL_SOURCES})
list(FILTER UDPRAW_HOST_KERNEL_SOURCES EXCLUDE REGEX "/netinet/(in_pcb|ip_output|ip_icmp|in4_cksum|ip_sockopt|in)\\.cpp$")
# IPv6 calls the IPv4 pcbs, UDP and ICMP this program replaces.
list(FILTER UDPRAW_HOST_KERNEL_SOURCES EXCLUDE REGEX "/netinet6/[^/]*\\.cpp$")
# TCP calls into the real pcbs, routes, ICMP and IPv4 output that the doubles
# replace: the switch's TCP row is doubles here.
list(FILTER UDPRAW_HOST_KERNEL_SOURCES EXCLUDE REGEX "/netinet/tcp_[^/]*\\.cpp$")
kernel_host_program(udpraw_host_tests kernel.udpraw "${UDPRAW_HOST_KERNEL_SOURCES}"
  netinet/tests/tcp_row_doubles.cpp netinet/tests/inet4_doubles.cpp netinet/tests/udp_host_test.cpp netinet/tests/raw_ip_host_test.cpp
  netinet6/tests/inet6_absent_doubles.cpp
  ${IPC_HOST_SUPPORT})
add_dependencies(kernel_host_tests udpraw_host_tests)
# ---- tcpcb: TCP connection blocks, replies, control input, segment
# sizes and initial sequence numbers over the real IPv4 layer, with an
# interface and a stream protocol of the tests' own; what TCP asks of
# IPv6's pcbs and ICMPv6 goes to the tests' recorders (--wrap).
kernel_host_program(tcpcb_host_tests kernel "${HOST_KERNEL_SOURCES}"
  netinet/tests/tcp_subr_host_test.cpp
  ${IPC_HOST_SUPPORT})
target_link_options(tcpcb_host_tests PRIVATE
  -Wl,--wrap=in6_pcbnotify -Wl,--wrap=icmp6_mtudisc_update -Wl,--wrap=in6_pcblookup_connect
  -Wl,--wrap=in6_pcbdetach)
add_dependencies(kernel_host_tests tcpcb_host_tests)
# ---- tcpreass: TCP's reassembly queue and SACK scoreboard over connection
# blocks and sockets of the tests' own; the statistics calls are linked to
# the tests' counters (--wrap), whoever defines them.
kernel_host_program(tcpreass_host_tests kernel "${HOST_KERNEL_SOURCES}"
  netinet/tests/tcp_host_stats.cpp netinet/tests/tcp_reass_host_test.cpp netinet/tests/tcp_sack_host_test.cpp
  ${IPC_HOST_SUPPORT})
target_link_options(tcpreass_host_tests PRIVATE -Wl,--wrap=tcp_statinc -Wl,--wrap=tcp_statadd)
add_dependencies(kernel_host_tests tcpreass_host_tests)
# ---- tcpsyn: the SYN cache under a listening stream socket whose requests
# are the test's, over the IPv4 doubles of udpraw and recording doubles of
# the other TCP services in place of their sources.
set(TCPSYN_HOST_KERNEL_SOURCES ${HOST_KERNEL_SOURCES})
list(FILTER TCPSYN_HOST_KERNEL_SOURCES EXCLUDE REGEX "/netinet/(in_pcb|ip_output|ip_icmp|in4_cksum|ip_sockopt|in)\\.cpp$")
# IPv6 calls the IPv4 pcbs, UDP and ICMP this program replaces.
list(FILTER TCPSYN_HOST_KERNEL_SOURCES EXCLUDE REGEX "/netinet6/[^/]*\\.cpp$")
list(FILTER TCPSYN_HOST_KERNEL_SOURCES EXCLUDE REGEX "/netinet/tcp_[^/]*\\.cpp$")
kernel_host_program(tcpsyn_host_tests kernel "${TCPSYN_HOST_KERNEL_SOURCES}"
  netinet/tcp_syncache.cpp
  netinet/tests/inet4_doubles.cpp netinet/tests/tcp_syncache_doubles.cpp netinet/tests/tcp_syncache_host_test.cpp
  netinet6/tests/inet6_absent_doubles.cpp
  ${IPC_HOST_SUPPORT})
add_dependencies(kernel_host_tests tcpsyn_host_tests)
# ---- nd6rtr: router advertisements into the router and prefix lists,
# autoconfigured and temporary addresses, the neighbour-discovery requests
# and lists, node-information replies; over interfaces of the tests' own,
# with the routing table, the neighbour cache, the address layer, the
# option parser and ICMPv6 output linked to the tests' doubles (--wrap).
kernel_host_program(nd6rtr_host_tests kernel.nd6rtr "${HOST_KERNEL_SOURCES}"
  netinet6/tests/nd6rtr_world.cpp netinet6/tests/nd6_rtr_host_test.cpp netinet6/tests/nd6_ctl_host_test.cpp
  netinet6/tests/icmp6_ni_host_test.cpp
  ${IPC_HOST_SUPPORT})
target_link_options(nd6rtr_host_tests PRIVATE
  -Wl,--wrap=kmem_alloc -Wl,--wrap=rtrequest -Wl,--wrap=rtalloc1 -Wl,--wrap=rt_walktree -Wl,--wrap=rt_missmsg
  -Wl,--wrap=nd6_lookup -Wl,--wrap=nd6_lookup1 -Wl,--wrap=ND_IFINFO -Wl,--wrap=nd6_linkmtu
  -Wl,--wrap=nd6_options -Wl,--wrap=icmp6_statinc -Wl,--wrap=icmp6_reflect -Wl,--wrap=in6_update_ifa
  -Wl,--wrap=in6_purgeaddr -Wl,--wrap=in6ifa_ifpwithaddr -Wl,--wrap=in6ifa_ifpforlinklocal
  -Wl,--wrap=in6_get_tmpifid -Wl,--wrap=nd6_cache_lladdr)
add_dependencies(kernel_host_tests nd6rtr_host_tests)
# ---- ip6in: the Internet6 switch, IPv6 input with its extension headers and
# reassembly, over interfaces, addresses and routes of the tests' own; what
# input hands to ICMPv6, the upper protocols, forwarding, zones, groups and
# neighbour discovery goes to the tests' recorders (--wrap), whoever
# defines them.
kernel_host_program(ip6in_host_tests kernel "${HOST_KERNEL_SOURCES}"
  netinet6/tests/ip6in_world.cpp
  netinet6/tests/in6_proto_host_test.cpp
  netinet6/tests/ip6_input_host_test.cpp
  netinet6/tests/frag6_host_test.cpp
  netinet6/tests/ip6_savecontrol_host_test.cpp
  ${IPC_HOST_SUPPORT})
target_link_options(ip6in_host_tests PRIVATE
  -Wl,--wrap=icmp6_error -Wl,--wrap=udp6_input -Wl,--wrap=rip6_input -Wl,--wrap=icmp6_input
  -Wl,--wrap=pim6_input -Wl,--wrap=ip6_forward -Wl,--wrap=in6_lookup_multi -Wl,--wrap=in6_ifawithifp
  -Wl,--wrap=ND_IFINFO -Wl,--wrap=ip6_mforward -Wl,--wrap=in6_setscope -Wl,--wrap=in6_clearscope)
add_dependencies(kernel_host_tests ip6in_host_tests)
# ---- tcpout: TCP output over the real IPv4 output to a fake interface,
# on connection blocks and pcbs of the tests' own; congestion control.
kernel_host_program(tcpout_host_tests kernel "${HOST_KERNEL_SOURCES}"
  netinet/tests/tcp_output_host_test.cpp
  ${IPC_HOST_SUPPORT})
add_dependencies(kernel_host_tests tcpout_host_tests)
# ---- ip6out: IPv6 output, fragmentation, packet and socket options,
# forwarding, the flow cache, identifiers, checksums and offload emulation
# to a fake interface with routes of the tests' own.
kernel_host_program(ip6out_host_tests kernel "${HOST_KERNEL_SOURCES}"
  netinet6/tests/ip6_output_host_test.cpp
  netinet6/tests/ip6_pktopts_host_test.cpp
  netinet6/tests/ip6_forward_host_test.cpp
  netinet6/tests/in6_cksum_host_test.cpp
  netinet6/tests/ip6out_wraps.cpp
  ${IPC_HOST_SUPPORT})
target_link_options(ip6out_host_tests PRIVATE
  -Wl,--wrap=nd6_output -Wl,--wrap=icmp6_error -Wl,--wrap=icmp6_redirect_output -Wl,--wrap=nd6_is_addr_neighbor
  -Wl,--wrap=looutput -Wl,--wrap=ip6_hopopts_input -Wl,--wrap=in6_setscope -Wl,--wrap=in6_clearscope
  -Wl,--wrap=sa6_recoverscope -Wl,--wrap=in6_lookup_multi -Wl,--wrap=in6_joingroup -Wl,--wrap=in6_leavegroup
  -Wl,--wrap=in6_ifawithifp)
add_dependencies(kernel_host_tests ip6out_host_tests)
# ---- tcpusr: TCP's user requests, socket options and sysctl tree through
# the socket layer and the Internet domain over lo0, with recording
# doubles of the rest of TCP in place of its sources.
set(TCPUSR_HOST_KERNEL_SOURCES ${HOST_KERNEL_SOURCES})
list(FILTER TCPUSR_HOST_KERNEL_SOURCES EXCLUDE REGEX "/netinet/tcp_[^/]*\\.cpp$")
kernel_host_program(tcpusr_host_tests kernel "${TCPUSR_HOST_KERNEL_SOURCES}"
  netinet/tcp_usrreq.cpp netinet/tcp_sysctl.cpp
  netinet/tests/tcp_usrreq_host_test.cpp
  netinet/tests/tcp6_row_doubles.cpp
  ${IPC_HOST_SUPPORT})
add_dependencies(kernel_host_tests tcpusr_host_tests)
# ---- tcpvtw: the vestigial TIME_WAIT store over connection blocks of the
# tests' own, with recording doubles of closing and of the TCP table in
# place of the other TCP sources and of the Internet switch that names
# them, the driven uptime and the callout clock.
set(TCPVTW_HOST_KERNEL_SOURCES ${HOST_KERNEL_SOURCES})
list(FILTER TCPVTW_HOST_KERNEL_SOURCES EXCLUDE REGEX "/netinet/(in_proto|tcp_[^/]*)\\.cpp$")
kernel_host_program(tcpvtw_host_tests kernel "${TCPVTW_HOST_KERNEL_SOURCES}"
  netinet/tcp_vtw.cpp
  netinet/tests/tcp_vtw_host_test.cpp
  netinet/tests/tcp6_row_doubles.cpp
  ${IPC_HOST_SUPPORT})
add_dependencies(kernel_host_tests tcpvtw_host_tests)
# ---- tcptimer: TCP's clock and timers on blocks of the tests' own, fired
# by the callout wheel in virtual time, and option parsing and RTT
# estimation; the routines they call in the rest of TCP, ICMP and the pcb
# layer are linked to the tests' recorders (--wrap), whoever defines them.
kernel_host_program(tcptimer_host_tests kernel "${HOST_KERNEL_SOURCES}"
  netinet/tests/tcp_host_record.cpp
  netinet/tests/tcp_timer_host_test.cpp
  netinet/tests/tcp_options_host_test.cpp
  ${IPC_HOST_SUPPORT})
target_link_options(tcptimer_host_tests PRIVATE
  -Wl,--wrap=tcp_output -Wl,--wrap=tcp_setpersist -Wl,--wrap=tcp_drop -Wl,--wrap=tcp_close
  -Wl,--wrap=tcp_respond -Wl,--wrap=tcp_free_sackholes -Wl,--wrap=tcp_sack_option -Wl,--wrap=tcp_statinc
  -Wl,--wrap=in_losing -Wl,--wrap=in6_losing -Wl,--wrap=icmp_mtudisc -Wl,--wrap=in_pcbnotifyall)
add_dependencies(kernel_host_tests tcptimer_host_tests)
# ---- arp: ARP over the routing table and an interface of the test's own
# whose output is recorded, the prune timer on the host clock; the routing
# socket's announcements are dropped by the test.
set(ARP_HOST_SOURCES ${HOST_KERNEL_SOURCES})
list(REMOVE_ITEM ARP_HOST_SOURCES ${CMAKE_SOURCE_DIR}/net/rtsock.cpp)
kernel_host_program(arp_host_tests kernel "${ARP_HOST_SOURCES}"
  netinet/tests/if_arp_host_test.cpp
  ${IPC_HOST_SUPPORT})
# ---- nd6: the neighbour cache, solicitations, advertisements and duplicate
# address detection over the real routing table, with doubles of the other
# IPv6 services in the test.
set(ND6_HOST_SOURCES ${HOST_KERNEL_SOURCES})
list(REMOVE_ITEM ND6_HOST_SOURCES ${CMAKE_SOURCE_DIR}/net/rtsock.cpp)
list(FILTER ND6_HOST_SOURCES EXCLUDE REGEX "/netinet6/[^/]*\\.cpp$")
kernel_host_program(nd6_host_tests kernel "${ND6_HOST_SOURCES}"
  netinet6/nd6.cpp netinet6/nd6_nbr.cpp
  netinet6/tests/nd6_host_doubles.cpp netinet6/tests/inet6_absent_doubles.cpp
  netinet6/tests/nd6_host_test.cpp
  ${IPC_HOST_SUPPORT})
add_dependencies(kernel_host_tests nd6_host_tests)
# ---- socket_loan: lent send pages over the host page layer and a user map.
kernel_host_program(socket_loan_host_tests socket_loan "${HOST_KERNEL_SOURCES}"
  net/tests/uipc_socket_loan_host_test.cpp
  ${IPC_HOST_SUPPORT})
# ---- bpf: the filter machine over flat buffers and chains, the
# capture-hook switch, and the capture device on a test interface with
# host threads.
kernel_host_program(bpf_host_tests bpf "${HOST_KERNEL_SOURCES}"
  net/tests/bpf_filter_host_test.cpp net/tests/bpf_dev_host_test.cpp
  ${IPC_HOST_SUPPORT})
# ---- kevent: knotes, filters, queues and the kevent body over a test
# process's table, fake objects and the virtual clock.
kernel_host_program(kevent_host_tests kevent "${HOST_KERNEL_SOURCES}"
  kern/tests/kern_event_host_test.cpp
  ${IPC_HOST_SUPPORT})
# ---- select: select and poll with sleeping pollers on host threads.
kernel_host_program(select_host_tests select "${HOST_KERNEL_SOURCES}"
  kern/tests/sys_select_host_test.cpp
  ${IPC_HOST_SUPPORT})
# ---- pipe: pipes through the descriptor calls of a test process, with
# real memory for their pageable buffers.
kernel_host_program(pipe_host_tests pipe "${HOST_KERNEL_SOURCES}"
  kern/tests/sys_pipe_host_test.cpp kern/tests/sys_pipe_stat_probe.cpp
  ${IPC_HOST_SUPPORT})
# ---- aio: the asynchronous I/O calls on a test process without a worker.
kernel_host_program(aio_host_tests aio "${HOST_KERNEL_SOURCES}"
  kern/tests/sys_aio_host_test.cpp
  ${IPC_HOST_SUPPORT})
# ---- mqsem: POSIX message queues and semaphores through their handlers,
# with a recording signal post (kern_sig.cpp is not in this program).
kernel_host_program(mqsem_host_tests mqsem "${HOST_KERNEL_SOURCES}"
  kern/tests/sys_mqueue_host_test.cpp kern/tests/uipc_sem_host_test.cpp
  ${IPC_HOST_SUPPORT})
# ---- sysvmsg: the System V access check, the table export and the
# message queues through their handlers.
kernel_host_program(sysvmsg_host_tests sysvmsg "${HOST_KERNEL_SOURCES}"
  kern/tests/sysv_ipc_host_test.cpp kern/tests/sysv_msg_host_test.cpp vfs/tests/wired_km_host.cpp
  ${IPC_HOST_SUPPORT})
# ---- sysvsemshm: System V semaphores and shared memory through their
# handlers, with threads of the host stand-in for the sleepers.
kernel_host_program(sysvsemshm_host_tests sysvsemshm "${HOST_KERNEL_SOURCES}"
  kern/tests/sysv_semshm_host_test.cpp
  ${IPC_HOST_SUPPORT})
# ---- tty: character queues, terminal lifecycle and signals, the
# discipline registry and output, over a loopback line with host threads.
kernel_host_program(tty_host_tests kernel.tty "${HOST_KERNEL_SOURCES}"
  kern/tests/tty_host_test.cpp kern/tests/tty_test_support.cpp
  ${IPC_HOST_SUPPORT})
# ---- ttyinput: terminal input, line editing, echo and reads over a
# loopback line, with host threads and a clock that follows the ticks.
kernel_host_program(ttyinput_host_tests kernel.ttyinput "${HOST_KERNEL_SOURCES}"
  kern/tests/tty_input_host_test.cpp kern/tests/tty_test_support.cpp
  ${IPC_HOST_SUPPORT})
# ---- mem: the memory and clock-control devices alone, over the doubles in
# their test file.
add_executable(mm_host_tests
  ${CMAKE_SOURCE_DIR}/dev/mm.cpp
  ${CMAKE_SOURCE_DIR}/dev/clockctl.cpp
  ${CMAKE_SOURCE_DIR}/dev/clockctl_standin.cpp
  ${CMAKE_SOURCE_DIR}/dev/tests/mm_host_test.cpp)
target_include_directories(mm_host_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR})
target_compile_options(mm_host_tests PRIVATE
  -iquote${CMAKE_SOURCE_DIR} ${HOST_GEN_QUOTE} -funsigned-char -fno-strict-aliasing
  -O1 -g -Wall -Wextra -Wno-unused-parameter)
target_link_libraries(mm_host_tests PRIVATE GTest::gtest GTest::gtest_main)
sorvik_sanitize(mm_host_tests)
gtest_discover_tests(mm_host_tests TEST_PREFIX kernel.mm. DISCOVERY_MODE PRE_TEST)
# ---- ttyioctl: terminal control requests, the status line and readiness,
# over the loopback line and hand-made sessions.
kernel_host_program(ttyioctl_host_tests kernel.ttyioctl "${HOST_KERNEL_SOURCES}"
  kern/tests/tty_ioctl_host_test.cpp kern/tests/tty_test_support.cpp
  ${IPC_HOST_SUPPORT})
# ---- pty: pseudo-terminals through their device entries, the table and
# the multiplexer's names.
kernel_host_program(pty_host_tests kernel.pty "${HOST_KERNEL_SOURCES}"
  kern/tests/tty_pty_host_test.cpp kern/tests/tty_test_support.cpp
  ${IPC_HOST_SUPPORT})
# ---- ttybench: the plain-text scan of terminal writes against ttyoutput.
kernel_host_program(tty_write_scan_host_tests kernel.tty_write_scan "${HOST_KERNEL_SOURCES}"
  kern/tests/tty_write_scan_host_test.cpp kern/tests/tty_test_support.cpp
  ${IPC_HOST_SUPPORT})
# ---- ffswapbl: the file system's side of the journal over the RAM disk,
# with a journal engine of the test's own (so without the engine's sources
# or their stand-ins' behaviour), and a five-group image for the search of
# an in-file-system log.
ffs_image(wapbl5.img ufs2 ${CMAKE_SOURCE_DIR}/tools/ffs/tests/standard.manifest
  --size 20M --bsize 8192 --fsize 1024 --ncg 5 --seed 31 --fsmnt /)
ffs_image(wapbllarge.img ufs2 ${CMAKE_SOURCE_DIR}/ufs/tests/ffs_wapbl.manifest
  --size 20M --bsize 8192 --fsize 1024 --ncg 5 --room 1048576 --seed 32 --fsmnt /)
set(FFSWAPBL_KERNEL_SOURCES ${HOST_KERNEL_SOURCES})
list(FILTER FFSWAPBL_KERNEL_SOURCES EXCLUDE REGEX "/vfs/vfs_wapbl[^/]*\\.cpp$")
set(FFSWAPBL_FFS_SOURCES ${FFS_SOURCES})
list(FILTER FFSWAPBL_FFS_SOURCES EXCLUDE REGEX "(^|/)vfs/vfs_wapbl[^/]*\\.cpp$")
kernel_host_program(ffs_wapbl_host_tests ffswapbl "${FFSWAPBL_KERNEL_SOURCES}"
  ${FFSWAPBL_FFS_SOURCES} ufs/tests/ffs_wapbl_host_test.cpp
  ufs/tests/ramdisk.cpp ufs/tests/ffs_host_env.cpp ufs/tests/ffs_host_pager.cpp
  vfs/vfs_bio.cpp vfs/miscfs/genfs/genfs_io.cpp
  lib/libkern/tests/host_support.cpp tests/host/host_cpufunc.cpp tests/host/host_pmap_env.cpp
  arch/arm/tests/trap_host_env.cpp)
target_compile_definitions(ffs_wapbl_host_tests PRIVATE
  FFS_IMAGE_DIR="${CMAKE_BINARY_DIR}/ufs-images" FFS_CHECKER="${CMAKE_SOURCE_DIR}/tools/ffs/ffscheck.py"
  PYTHON3="${Python3_EXECUTABLE}")
if(TARGET ffs-images)
  add_dependencies(ffs_wapbl_host_tests ffs-images)
endif()
# ---- fss: the file-system snapshot device over a fast file system on the
# RAM disk, its backing store on the tmpfs root.
kernel_host_program(fss_host_tests fss "${HOST_KERNEL_SOURCES}"
  dev/fss.cpp dev/tests/fss_host_test.cpp ${FFS_SOURCES}
  ufs/tests/ramdisk.cpp ufs/tests/ffs_host_env.cpp ufs/tests/ffs_host_pager.cpp
  vfs/vfs_bio.cpp vfs/miscfs/genfs/genfs_io.cpp
  lib/libkern/tests/host_support.cpp tests/host/host_cpufunc.cpp tests/host/host_pmap_env.cpp
  arch/arm/tests/trap_host_env.cpp)
target_compile_definitions(fss_host_tests PRIVATE
  FFS_IMAGE_DIR="${CMAKE_BINARY_DIR}/ufs-images" FFS_CHECKER="${CMAKE_SOURCE_DIR}/tools/ffs/ffscheck.py"
  PYTHON3="${Python3_EXECUTABLE}")
if(TARGET ffs-images)
  add_dependencies(fss_host_tests ffs-images)
endif()
# ---- viaide: the VIA, AMD and NVIDIA chip driver over the PCI IDE
# layer's fakes and doubles.
kernel_host_program(viaide_host_tests viaide "${PCIIDE_HOST_KERNEL_SOURCES}"
  ${KERNEL_PCIIDE_SOURCES} dev/pci/viaide.cpp arch/cats/pciide_machdep.cpp
  dev/pci/tests/pciide_host_doubles.cpp
  dev/pci/tests/viaide_host_test.cpp
  lib/libkern/tests/host_support.cpp tests/host/host_cpufunc.cpp tests/host/host_pmap_env.cpp
  arch/arm/tests/trap_host_env.cpp)
# ---- The CMD/Silicon Image, HighPoint, Acard, SiS and 82C105 chip drivers
# over the same fakes and task-file doubles as pciide_host_tests.
kernel_host_program(pciide_chips_host_tests pciide_chips "${PCIIDE_HOST_KERNEL_SOURCES}"
  ${KERNEL_PCIIDE_SOURCES} arch/cats/pciide_machdep.cpp
  dev/pci/tests/pciide_host_doubles.cpp
  dev/pci/tests/pciide_chips_host_test.cpp
  lib/libkern/tests/host_support.cpp tests/host/host_cpufunc.cpp tests/host/host_pmap_env.cpp
  arch/arm/tests/trap_host_env.cpp)
# ---- vnd: the vnode disk over a file of a fast file system on the RAM
# disk (the strategy path) and of the tmpfs root (the read/write path).
kernel_host_program(vnd_host_tests vnd "${HOST_KERNEL_SOURCES}"
  dev/vnd.cpp dev/tests/vnd_host_test.cpp ${FFS_SOURCES}
  kern/subr_disklabel.cpp kern/subr_disk_mbr.cpp dev/dkwedge/dk.cpp
  ufs/tests/ramdisk.cpp ufs/tests/ffs_host_env.cpp ufs/tests/ffs_host_pager.cpp
  vfs/vfs_bio.cpp vfs/miscfs/genfs/genfs_io.cpp
  lib/libkern/tests/host_support.cpp tests/host/host_cpufunc.cpp tests/host/host_pmap_env.cpp
  arch/arm/tests/trap_host_env.cpp)
target_compile_definitions(vnd_host_tests PRIVATE
  FFS_IMAGE_DIR="${CMAKE_BINARY_DIR}/ufs-images" FFS_CHECKER="${CMAKE_SOURCE_DIR}/tools/ffs/ffscheck.py"
  PYTHON3="${Python3_EXECUTABLE}")
if(TARGET ffs-images)
  add_dependencies(vnd_host_tests ffs-images)
endif()
# swap: areas over a test file system's files, slots, fullness, statistics
# and swap off (the host machine's swap doubles yield to the real code).
kernel_host_program(uvm_swap_host_tests uvm_swap "${HOST_KERNEL_SOURCES}"
  uvm/uvm_swap.cpp uvm/tests/swap_host_test.cpp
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
# atapi: the ATAPI adapter over a scripted packet device on the wdc rig.
kernel_host_program(atapi_host_tests atapi "${HOST_KERNEL_SOURCES}"
  dev/ata/tests/fake_taskfile.cpp dev/ata/tests/atapi_wdc_host_test.cpp
  lib/libkern/tests/host_support.cpp tests/host/host_cpufunc.cpp tests/host/host_pmap_env.cpp
  arch/arm/tests/trap_host_env.cpp)
# The pseudo-disks' shared disk routines (old-format labels, units made on
# first open).
target_sources(fss_host_tests PRIVATE ${CMAKE_SOURCE_DIR}/dev/dksubr.cpp)
target_sources(vnd_host_tests PRIVATE ${CMAKE_SOURCE_DIR}/dev/dksubr.cpp)
target_sources(ccd_host_tests PRIVATE ${CMAKE_SOURCE_DIR}/dev/dksubr.cpp)
# ccd's tests look components up without the name space.
target_link_options(ccd_host_tests PRIVATE -Wl,--wrap=dk_lookup)
# ---- route: the radix tree, the routing table, route caches and timers
# over an interface of the test's own, with the routing socket's
# announcements recorded by the test (so not the routing socket's code),
# and longest-prefix cases from python3's ipaddress module.
set(ROUTE_HOST_SOURCES ${HOST_KERNEL_SOURCES})
list(REMOVE_ITEM ROUTE_HOST_SOURCES ${CMAKE_SOURCE_DIR}/net/rtsock.cpp)
# The IPv4 domain with its table hooks alone (net/tests/route_inet_domain.cpp).
list(REMOVE_ITEM ROUTE_HOST_SOURCES ${CMAKE_SOURCE_DIR}/netinet/in_proto.cpp)
kernel_host_program(route_host_tests route "${ROUTE_HOST_SOURCES}"
  net/tests/route_host_test.cpp net/tests/route_inet_domain.cpp netinet/tests/tcp6_row_doubles.cpp
  ${IPC_HOST_SUPPORT})
target_compile_definitions(route_host_tests PRIVATE
  PYTHON3="/usr/bin/python3" ROUTE_ORACLE="${CMAKE_SOURCE_DIR}/net/tests/route_oracle.py")
# ---- icmp: ICMP and the IGMP host over an interface and addresses of the
# test's own and the routing table, with what they hand to IPv4 output,
# raw sockets and the address layer's choices recorded: those routines
# are linked to the test's doubles (--wrap), whoever defines them, and the
# checksum is always the platform's.
kernel_host_program(icmp_host_tests kernel "${HOST_KERNEL_SOURCES}"
  netinet/tests/icmp_host_world.cpp
  netinet/tests/ip_icmp_host_test.cpp
  netinet/tests/igmp_host_test.cpp
  arch/arm/cpu_in_cksum.cpp
  ${IPC_HOST_SUPPORT})
target_link_options(icmp_host_tests PRIVATE
  -Wl,--wrap=ip_output -Wl,--wrap=rip_input -Wl,--wrap=rip_ctlinput -Wl,--wrap=ip_srcroute
  -Wl,--wrap=in_canforward -Wl,--wrap=in_selectsrc
  -Wl,--wrap=in_first_multi -Wl,--wrap=in_next_multi -Wl,--wrap=in_lookup_multi -Wl,--wrap=in_cksum)
# ---- tcpusr_real: the user requests over the whole of TCP, IPv4 and lo0,
# nothing doubled: connections made through the socket layer.
kernel_host_program(tcpusr_real_host_tests kernel "${HOST_KERNEL_SOURCES}"
  netinet/tests/tcp_usrreq_real_host_test.cpp
  ${IPC_HOST_SUPPORT})
add_dependencies(kernel_host_tests tcpusr_real_host_tests)
# ---- mroute6: raw IPv6 sockets and IPv6 multicast routing through the
# socket layer, on sockets of a family-24 domain of the tests' own whose
# raw rows are the real ones, over two multicast interfaces of the tests'
# own; the IPv6 services around them are linked to the tests' recorders
# (--wrap), whoever defines them.
kernel_host_program(mroute6_host_tests kernel.mroute6 "${HOST_KERNEL_SOURCES}"
  netinet6/tests/mroute6_world.cpp
  netinet6/tests/raw_ip6_host_test.cpp
  netinet6/tests/ip6_mroute_host_test.cpp
  ${IPC_HOST_SUPPORT})
# The doubles of mroute6_world.cpp, shared with the PIM fuzzer.
set(MROUTE6_WRAPS in6_pcballoc in6_pcbdetach in6_cksum in6_selectsrc ip6_output icmp6_error nd6_output
  nd6_linkmtu ip6_mloopback looutput in6_ifstat_inc ip6_statinc ip6_get_prevhdr in6_lookup_multi in6_setscope
  ip6_ctloutput icmp6_mtudisc_update in6_pcbnotify in6_pcblookup_connect ip6_savecontrol
  in6_purgeif ip6_setpktopts)
list(TRANSFORM MROUTE6_WRAPS PREPEND -Wl,--wrap= OUTPUT_VARIABLE MROUTE6_WRAP_OPTIONS)
target_link_options(mroute6_host_tests PRIVATE ${MROUTE6_WRAP_OPTIONS})
add_dependencies(kernel_host_tests mroute6_host_tests)
# ---- wsswitch: screen switching, process-controlled screens and the
# virtual-terminal requests over a display of the test's own, whose
# doubles take the place of the display core's calls (so the core, and
# the display drivers that call it, are left out).
set(WSSWITCH_HOST_SOURCES ${HOST_KERNEL_SOURCES})
list(REMOVE_ITEM WSSWITCH_HOST_SOURCES ${CMAKE_SOURCE_DIR}/dev/wscons/wsdisplay.cpp
  ${CMAKE_SOURCE_DIR}/dev/wscons/wsdisplay_dev.cpp ${CMAKE_SOURCE_DIR}/dev/ic/vga.cpp
  ${CMAKE_SOURCE_DIR}/dev/pci/vga_pci.cpp)
# The keyboard layer calls into the display core; without the core it
# stays out too, and with it the multiplexer and the PC keyboard and mouse
# drivers that call it.
list(FILTER WSSWITCH_HOST_SOURCES EXCLUDE REGEX
  "/dev/wscons/(wskbd|wsmux|wsmouse)[^/]*\\.cpp$|/dev/pckbport/(pckbd|pms)[^/]*\\.cpp$")
kernel_host_program(wsswitch_host_tests kernel.wsdisplay "${WSSWITCH_HOST_SOURCES}"
  dev/wscons/tests/wsdisplay_switch_host_test.cpp
  ${IPC_HOST_SUPPORT})
add_dependencies(kernel_host_tests wsswitch_host_tests)
# ---- vga: the VGA text driver, the PC display helpers and the PCI
# attachment over a fake adapter (dev/ic/tests/vga_fake_bus.cpp); code
# page 437 checked against python3's codec.
kernel_host_program(vga_host_tests kernel.vga "${HOST_KERNEL_SOURCES}"
  dev/ic/tests/vga_fake_bus.cpp
  dev/ic/tests/vga_host_test.cpp
  dev/pci/tests/vga_pci_host_test.cpp
  lib/libkern/tests/host_support.cpp tests/host/host_cpufunc.cpp tests/host/host_pmap_env.cpp
  arch/arm/tests/trap_host_env.cpp)
target_compile_definitions(vga_host_tests PRIVATE PYTHON3="/usr/bin/python3")
add_dependencies(kernel_host_tests vga_host_tests)
# The same driver over the emulator's VGA model on a board of its own,
# reached through a bus-space adapter (dev/ic/tests/vga_model_bus.cpp, the
# one file that sees the emulator's headers).
kernel_host_program(vga_model_host_tests kernel.vga_model "${HOST_KERNEL_SOURCES}"
  dev/ic/tests/vga_model_bus.cpp
  dev/ic/tests/vga_model_host_test.cpp
  lib/libkern/tests/host_support.cpp tests/host/host_cpufunc.cpp tests/host/host_pmap_env.cpp
  arch/arm/tests/trap_host_env.cpp)
target_link_libraries(vga_model_host_tests PRIVATE emu_core_san)
add_dependencies(kernel_host_tests vga_model_host_tests)
# ---- wsemul: the terminal emulations alone over a recording screen
# (dev/wscons/tests/wsemul_grid.cpp), with the allocator, panic, the
# message buffer and the display layer's answer and bell recorded there.
set(WSEMUL_SOURCES
  ${CMAKE_SOURCE_DIR}/dev/wscons/wsemulconf.cpp
  ${CMAKE_SOURCE_DIR}/dev/wscons/wsemul_dumb.cpp
  ${CMAKE_SOURCE_DIR}/dev/wscons/wsemul_vt100.cpp
  ${CMAKE_SOURCE_DIR}/dev/wscons/wsemul_vt100_subr.cpp
  ${CMAKE_SOURCE_DIR}/dev/wscons/wsemul_vt100_chars.cpp
  ${CMAKE_SOURCE_DIR}/dev/wscons/wsemul_vt100_keys.cpp
  ${CMAKE_SOURCE_DIR}/lib/libkern/string.cpp
  ${CMAKE_SOURCE_DIR}/dev/wscons/tests/wsemul_grid.cpp
  ${CMAKE_SOURCE_DIR}/dev/wscons/tests/wsemul_host_env.cpp)
add_library(wsemul_host_objs OBJECT ${WSEMUL_SOURCES})
target_include_directories(wsemul_host_objs PRIVATE ${CMAKE_CURRENT_LIST_DIR})
target_compile_options(wsemul_host_objs PRIVATE
  -iquote${CMAKE_SOURCE_DIR} ${HOST_GEN_QUOTE} -funsigned-char -fno-strict-aliasing
  -O1 -g -Wall -Wextra -Wno-unused-parameter)
set_source_files_properties(${CMAKE_SOURCE_DIR}/lib/libkern/string.cpp TARGET_DIRECTORY wsemul_host_objs
  PROPERTIES COMPILE_OPTIONS -fno-tree-loop-distribute-patterns)
sorvik_sanitize(wsemul_host_objs)
add_executable(wsemul_host_tests
  $<TARGET_OBJECTS:wsemul_host_objs>
  ${CMAKE_SOURCE_DIR}/dev/wscons/tests/wsemul_host_test.cpp
  ${CMAKE_SOURCE_DIR}/dev/wscons/tests/wsemul_vt100_host_test.cpp)
target_include_directories(wsemul_host_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR})
target_compile_options(wsemul_host_tests PRIVATE
  -iquote${CMAKE_SOURCE_DIR} ${HOST_GEN_QUOTE} -funsigned-char -fno-strict-aliasing
  -O1 -g -Wall -Wextra -Wno-unused-parameter)
target_link_libraries(wsemul_host_tests PRIVATE GTest::gtest GTest::gtest_main)
sorvik_sanitize(wsemul_host_tests)
gtest_discover_tests(wsemul_host_tests TEST_PREFIX kernel. DISCOVERY_MODE PRE_TEST)
add_dependencies(kernel_host_tests wsemul_host_tests)
# The emulation's screens beside an independent terminal's (pyte, from
# Debian's python3-pyte), for the edge cases and seeded random streams.
add_executable(vt100_dump $<TARGET_OBJECTS:wsemul_host_objs> ${CMAKE_SOURCE_DIR}/dev/wscons/tests/vt100_dump.cpp)
target_include_directories(vt100_dump PRIVATE ${CMAKE_CURRENT_LIST_DIR})
target_compile_options(vt100_dump PRIVATE
  -iquote${CMAKE_SOURCE_DIR} ${HOST_GEN_QUOTE} -funsigned-char -fno-strict-aliasing -O1 -g -Wall -Wextra -Wno-unused-parameter)
sorvik_sanitize(vt100_dump)
add_dependencies(kernel_host_tests vt100_dump)
add_test(NAME kernel.vt100.pyte_peer
  COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/display/pyte_peer.py
          --dump $<TARGET_FILE:vt100_dump> --allow ${CMAKE_SOURCE_DIR}/tests/display/pyte_diff.txt)
# ---- wsdisplay: the display layer's screens, console screen, device and
# requests over a display driver double and an emulation double.
kernel_host_program(wsdisplay_host_tests kernel.wsdisplay "${HOST_KERNEL_SOURCES}"
  dev/wscons/tests/wsdisplay_host_test.cpp kern/tests/tty_test_support.cpp
  ${IPC_HOST_SUPPORT})
# vttest (Debian's vttest) on a pseudo-terminal against the emulation's
# host build: its screens recorded under the build directory, its reports
# answered and judged.
add_test(NAME kernel.vt100.vttest_relay
  COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/display/vttest_relay.py
          --dump $<TARGET_FILE:vt100_dump> --out ${CMAKE_CURRENT_BINARY_DIR}/vttest-screens)
set_tests_properties(kernel.vt100.vttest_relay PROPERTIES TIMEOUT 300 FIXTURES_SETUP vttest_screens)
# The bytes vttest wrote for those screens replayed through pyte as well,
# its screens compared with the emulation's where the relay stopped.
add_test(NAME kernel.vt100.pyte_vttest
  COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/display/pyte_peer.py
          --dump $<TARGET_FILE:vt100_dump> --allow ${CMAKE_SOURCE_DIR}/tests/display/pyte_diff.txt
          --vttest ${CMAKE_CURRENT_BINARY_DIR}/vttest-screens)
set_tests_properties(kernel.vt100.pyte_vttest PROPERTIES TIMEOUT 120 FIXTURES_REQUIRED vttest_screens)

# The parallel printer port driver and its ISA front end over a port fake
# with a printer behind it.
kernel_host_program(lpt_host_tests kernel "${HOST_KERNEL_SOURCES}"
  dev/ic/lpt.cpp dev/isa/lpt_isa.cpp dev/ic/tests/lpt_host_test.cpp
  lib/libkern/tests/host_support.cpp tests/host/host_cpufunc.cpp tests/host/host_pmap_env.cpp
  arch/arm/tests/trap_host_env.cpp)

# ---- wskbdmap: the PC keyboard's layout table alone (kernel.wskbdmap.*):
# rows, base chains and every definition read by the test's own reader.
add_executable(wskbdmap_host_tests
  ${CMAKE_SOURCE_DIR}/dev/pckbport/wskbdmap_mfii.cpp
  ${CMAKE_SOURCE_DIR}/dev/pckbport/tests/wskbdmap_host_test.cpp)
target_include_directories(wskbdmap_host_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR})
target_compile_options(wskbdmap_host_tests PRIVATE
  -iquote${CMAKE_SOURCE_DIR} ${HOST_GEN_QUOTE} -funsigned-char -fno-strict-aliasing
  -O1 -g -Wall -Wextra -Wno-unused-parameter)
target_link_libraries(wskbdmap_host_tests PRIVATE GTest::gtest GTest::gtest_main)
sorvik_sanitize(wskbdmap_host_tests)
gtest_discover_tests(wskbdmap_host_tests TEST_PREFIX kernel.wskbdmap. DISCOVERY_MODE PRE_TEST)
add_dependencies(kernel_host_tests wskbdmap_host_tests)
# ---- pckbd: the PC keyboard and PS/2 mouse drivers over a recording port
# layer with device models behind it, and recording keyboard and mouse
# layers (the real layers and port layer stay out of this program; the
# multiplexer stays for the display).
set(PCKBD_HOST_KERNEL_SOURCES ${HOST_KERNEL_SOURCES})
list(FILTER PCKBD_HOST_KERNEL_SOURCES EXCLUDE REGEX
  "/dev/pckbport/pckbport[^/]*\\.cpp$|/dev/wscons/ws(kbd|mouse)[^/]*\\.cpp$")
kernel_host_program(pckbd_host_tests kernel "${PCKBD_HOST_KERNEL_SOURCES}"
  dev/pckbport/tests/pckbport_fake.cpp dev/pckbport/tests/pckbd_host_test.cpp
  dev/pckbport/tests/pms_host_test.cpp
  lib/libkern/tests/host_support.cpp tests/host/host_cpufunc.cpp tests/host/host_pmap_env.cpp
  arch/arm/tests/trap_host_env.cpp)
# ---- wsmouse: the mouse layer and the input multiplexer over fake mouse
# drivers and fake event sources (kernel.wsmouse.*, kernel.wsmux.*).
kernel_host_program(wsmouse_host_tests kernel "${HOST_KERNEL_SOURCES}"
  dev/wscons/tests/wsmouse_host_test.cpp dev/wscons/tests/wsmux_host_test.cpp
  dev/wscons/tests/wsinput_test_support.cpp ${IPC_HOST_SUPPORT})
# ---- pckbc: the keyboard port layer and the i8042 controller with its ISA
# front end, over a controller double and a model of the controller's
# ports, with fixture slot drivers.
kernel_host_program(pckbc_host_tests kernel "${HOST_KERNEL_SOURCES}"
  dev/ic/pckbc.cpp dev/isa/pckbc_isa.cpp dev/pckbport/tests/pckbc_host_test.cpp
  lib/libkern/tests/host_support.cpp tests/host/host_cpufunc.cpp tests/host/host_pmap_env.cpp
  arch/arm/tests/trap_host_env.cpp)
# ---- wskbd: the keyboard layer and the keymap machinery over a keyboard
# driver double, with the display calls wrapped into a display double.
kernel_host_program(wskbd_host_tests kernel "${HOST_KERNEL_SOURCES}"
  dev/wscons/tests/wskbd_host_test.cpp
  ${IPC_HOST_SUPPORT})
set(WSKBD_WRAPS wsdisplay_kbdinput wsdisplay_switch wsdisplay_reset wsdisplay_kbdholdscreen wsdisplay_param
  wsdisplay_set_cons_kbd wsdisplay_unset_cons_kbd wsdisplay_set_console_kbd pmf_event_inject)
list(TRANSFORM WSKBD_WRAPS PREPEND -Wl,--wrap= OUTPUT_VARIABLE WSKBD_WRAP_OPTIONS)
target_link_options(wskbd_host_tests PRIVATE ${WSKBD_WRAP_OPTIONS})
add_dependencies(kernel_host_tests wskbd_host_tests)
# ---- ddb: the debugger's lexer, expressions, line editor and output over
# a scripted console (keys in, every character out recorded).
kernel_host_program(ddb_host_tests kernel.ddb "${HOST_KERNEL_SOURCES}"
  ddb/tests/db_lex_host_test.cpp
  ddb/tests/db_output_host_test.cpp
  ddb/tests/db_zero_memory_host.cpp
  lib/libkern/tests/host_support.cpp tests/host/host_cpufunc.cpp tests/host/host_pmap_env.cpp
  arch/arm/tests/trap_host_env.cpp)
# "*" in the lexer's expressions reads zeroes, never host memory.
target_link_options(ddb_host_tests PRIVATE -Wl,--wrap=_Z13db_read_bytesmmPc)
add_dependencies(kernel_host_tests ddb_host_tests)

# ---- ddb disassembler (kernel.ddb.disasm_*): the decoder alone over a
# recording printer and fake debugger services, and its differential
# against the toolchain's disassembler over seeded words and the ARM
# kernel's text (which the arm target builds; a missing image fails).
find_program(SORVIK_ARM_OBJDUMP arm-none-eabi-objdump)
if(NOT SORVIK_ARM_OBJDUMP)
  set(SORVIK_ARM_OBJDUMP arm-none-eabi-objdump-is-missing)
endif()
add_executable(ddb_disasm_host_tests
  ${CMAKE_SOURCE_DIR}/ddb/db_disasm.cpp
  ${CMAKE_SOURCE_DIR}/ddb/tests/db_disasm_host_test.cpp)
target_include_directories(ddb_disasm_host_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR})
target_compile_definitions(ddb_disasm_host_tests PRIVATE
  SORVIK_OBJDUMP="${SORVIK_ARM_OBJDUMP}"
  SORVIK_ARM_IMAGE="${SORVIK_ARM_BINARY_DIR}/sorvik"
  SORVIK_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
target_compile_options(ddb_disasm_host_tests PRIVATE
  -iquote${CMAKE_SOURCE_DIR} ${HOST_GEN_QUOTE} -funsigned-char -fno-strict-aliasing
  -O1 -g -Wall -Wextra -Wno-unused-parameter)
target_link_libraries(ddb_disasm_host_tests PRIVATE GTest::gtest GTest::gtest_main)
sorvik_sanitize(ddb_disasm_host_tests)
gtest_discover_tests(ddb_disasm_host_tests TEST_PREFIX kernel. DISCOVERY_MODE PRE_TEST)
add_dependencies(kernel_host_tests ddb_disasm_host_tests)
# ---- ddbinsp: the debugger's process walkers, listings and system
# inspection over fake kernel memory (its own checked reader and symbol
# words, so the real memory access stays out), the lookup, the signal
# delivery and two printers recorded.
set(DDB_INSP_KERNEL_SOURCES ${HOST_KERNEL_SOURCES})
list(REMOVE_ITEM DDB_INSP_KERNEL_SOURCES ${CMAKE_SOURCE_DIR}/ddb/db_access.cpp)
kernel_host_program(ddb_insp_host_tests kernel.ddb "${DDB_INSP_KERNEL_SOURCES}"
  ddb/tests/db_insp_memory.cpp
  ddb/tests/db_proc_host_test.cpp
  ddb/tests/db_xxx_host_test.cpp
  lib/libkern/tests/host_support.cpp tests/host/host_cpufunc.cpp tests/host/host_pmap_env.cpp
  arch/arm/tests/trap_host_env.cpp)
set(DDB_INSP_WRAPS proc_find kpsignal2 vfs_vnode_print uvm_map_printit)
list(TRANSFORM DDB_INSP_WRAPS PREPEND -Wl,--wrap= OUTPUT_VARIABLE DDB_INSP_WRAP_OPTIONS)
target_link_options(ddb_insp_host_tests PRIVATE ${DDB_INSP_WRAP_OPTIONS})
add_dependencies(kernel_host_tests ddb_insp_host_tests)

# ---- ddbcmd (kernel.ddb.Command.*): the command tables, loop, stop banner
# and panic hook over a scripted console; run control, the stop location
# and the stack trace wrapped, whichever definitions are linked.
kernel_host_program(ddb_cmd_host_tests kernel.ddb "${HOST_KERNEL_SOURCES}"
  ddb/tests/db_command_host_test.cpp
  lib/libkern/tests/host_support.cpp tests/host/host_cpufunc.cpp tests/host/host_pmap_env.cpp
  arch/arm/tests/trap_host_env.cpp)
set(DDB_CMD_WRAPS _Z13db_stop_at_pcP9trapframePb _Z16db_restart_at_pcP9trapframeb _Z21db_print_loc_and_instj
  _Z20db_stack_trace_printibiPKcPFvS0_zE)
list(TRANSFORM DDB_CMD_WRAPS PREPEND -Wl,--wrap= OUTPUT_VARIABLE DDB_CMD_WRAP_OPTIONS)
target_link_options(ddb_cmd_host_tests PRIVATE ${DDB_CMD_WRAP_OPTIONS})
add_dependencies(kernel_host_tests ddb_cmd_host_tests)
# ---- ddb run control (kernel.ddb.*): breakpoints, stepping and
# watchpoints over fake memory, a fake branch decoder and a recording
# pmap_protect, all reached by wrapping what run control calls, so the
# real memory access, machine layer and printers may be linked beside.
kernel_host_program(ddb_run_host_tests kernel.ddb "${HOST_KERNEL_SOURCES}"
  ddb/tests/db_run_host_test.cpp
  lib/libkern/tests/host_support.cpp tests/host/host_cpufunc.cpp tests/host/host_pmap_env.cpp
  arch/arm/tests/trap_host_env.cpp)
# The C++ names of db_get_value, db_put_value, branch_taken, pmap_protect,
# pmap_update, db_print_loc_and_inst and db_printsym.
set(DDB_RUN_WRAPS _Z12db_get_valuejmb _Z12db_put_valuejmi _Z12branch_takenjjP9trapframe
  _Z12pmap_protectP4pmapmmi _Z11pmap_updateP4pmap _Z21db_print_loc_and_instj _Z11db_printsymiiPFvPKczE)
list(TRANSFORM DDB_RUN_WRAPS PREPEND -Wl,--wrap= OUTPUT_VARIABLE DDB_RUN_WRAP_OPTIONS)
target_link_options(ddb_run_host_tests PRIVATE ${DDB_RUN_WRAP_OPTIONS})
add_dependencies(kernel_host_tests ddb_run_host_tests)

# ---- ddbsym: the debugger's symbol lookup and printing over the kernel
# symbol service, with a small kernel table and a module table
# (kernel.ddb.DbSym.*); and the images' own tables, which the post-link
# step writes into them, against nm of the images (needs the arm build; a
# missing image fails).
kernel_host_program(ddb_sym_host_tests kernel.ddb "${HOST_KERNEL_SOURCES}"
  ddb/tests/db_sym_host_test.cpp
  lib/libkern/tests/host_support.cpp tests/host/host_cpufunc.cpp tests/host/host_pmap_env.cpp
  arch/arm/tests/trap_host_env.cpp)
add_dependencies(kernel_host_tests ddb_sym_host_tests)
add_test(NAME tools.kernel_symtab
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/tests/kernel_symtab_test.py
          --tool ${CMAKE_SOURCE_DIR}/tools/kernel-symtab.py
          --images ${SORVIK_ARM_BINARY_DIR}/sorvik ${SORVIK_ARM_BINARY_DIR}/sorvik-test
                   ${SORVIK_ARM_BINARY_DIR}/sorvik-bench)
# ---- ddb memory commands and variables (kernel.ddb.*): examine, print,
# search, write, set and show registers over fake memory, registers and
# symbols.  The machine layer's copies and the symbol lookups are wrapped,
# so the fakes stand whether or not the real ones are linked.
kernel_host_program(ddb_mem_host_tests kernel.ddb "${HOST_KERNEL_SOURCES}"
  ddb/tests/db_examine_host_test.cpp
  ddb/tests/db_variables_host_test.cpp
  lib/libkern/tests/host_support.cpp tests/host/host_cpufunc.cpp tests/host/host_pmap_env.cpp
  arch/arm/tests/trap_host_env.cpp)
set(DDB_MEM_WRAPS _Z13db_read_bytesmmPc _Z14db_write_bytesmmPKc _Z19db_validate_addressm
  _Z16db_search_symboljiPi _Z16db_symbol_valuesjPPKcPi _Z11db_printsymiiPFvPKczE _Z16db_value_of_namePKcPi
  get_stackptr)
list(TRANSFORM DDB_MEM_WRAPS PREPEND -Wl,--wrap= OUTPUT_VARIABLE DDB_MEM_WRAP_OPTIONS)
target_link_options(ddb_mem_host_tests PRIVATE ${DDB_MEM_WRAP_OPTIONS})
add_dependencies(kernel_host_tests ddb_mem_host_tests)
# ---- ddbmd: the debugger's machine layer.  Memory access and the entry over
# fake page tables (the two lookups wrapped) and recorded cache operations;
# the register fetch, branch targets and stack walk over fake memory.
kernel_host_program(ddb_md_host_tests kernel.ddb "${HOST_KERNEL_SOURCES}"
  arch/arm/db_interface.cpp arch/arm/db_entry.cpp
  arch/arm/tests/db_interface_host_test.cpp arch/arm/tests/db_entry_host_test.cpp
  lib/libkern/tests/host_support.cpp tests/host/host_cpufunc.cpp tests/host/host_pmap_env.cpp
  arch/arm/tests/trap_host_env.cpp)
target_link_options(ddb_md_host_tests PRIVATE
  -Wl,--wrap=_Z12pmap_extractP4pmapmPm -Wl,--wrap=_Z16pmap_get_pde_pteP4pmapmPPjS2_ -Wl,--wrap=_Z7db_trapii)
add_dependencies(kernel_host_tests ddb_md_host_tests)
kernel_host_program(ddb_mdtrace_host_tests kernel.ddb "${HOST_KERNEL_SOURCES}"
  arch/arm/db_trace.cpp arch/arm/tests/db_trace_host_test.cpp
  lib/libkern/tests/host_support.cpp tests/host/host_cpufunc.cpp tests/host/host_pmap_env.cpp
  arch/arm/tests/trap_host_env.cpp)
target_link_options(ddb_mdtrace_host_tests PRIVATE -Wl,--wrap=_Z12db_proc_findi)
add_dependencies(kernel_host_tests ddb_mdtrace_host_tests)
# ---- crypto-xform: the compression transform (opencrypto.*) against
# python3's zlib and Debian's gzip, over a recording allocator (kern_malloc
# and kern_free wrapped).  zlib is the source the kernel builds
# (cmake/zlib.cmake), compiled for the host.
kernel_host_program(deflate_host_tests opencrypto "${HOST_KERNEL_SOURCES}"
  ${KERNEL_ZLIB_SOURCES} opencrypto/tests/deflate_host_test.cpp
  lib/libkern/tests/host_support.cpp tests/host/host_cpufunc.cpp tests/host/host_pmap_env.cpp
  arch/arm/tests/trap_host_env.cpp)
target_link_options(deflate_host_tests PRIVATE -Wl,--wrap=kern_malloc -Wl,--wrap=kern_free)
add_dependencies(kernel_host_tests deflate_host_tests)
# ---- opencrypto: the crypto framework with fake drivers, the uio request
# buffers, and the software driver against python3-cryptography and
# hashlib (opencrypto/tests/cryptosoft_oracle.py, run by the test); the
# compressors are wrapped, so the driver's handling of their results is
# tested whatever compressor is linked; the start-up's allocations and
# thread are wrapped too, to fail on request.
kernel_host_program(opencrypto_host_tests kernel.opencrypto "${HOST_KERNEL_SOURCES}"
  opencrypto/tests/crypto_host_test.cpp
  opencrypto/tests/criov_host_test.cpp
  opencrypto/tests/cryptosoft_host_test.cpp
  ${IPC_HOST_SUPPORT})
target_compile_definitions(opencrypto_host_tests PRIVATE
  CRYPTOSOFT_ORACLE="${CMAKE_SOURCE_DIR}/opencrypto/tests/cryptosoft_oracle.py"
  CRYPTOSOFT_PYTHON="${DEBIAN_PYTHON3}")
target_link_options(opencrypto_host_tests PRIVATE
  -Wl,--wrap=_Z14deflate_globalPhjiPS_j -Wl,--wrap=_Z11gzip_globalPhjiPS_j
  -Wl,--wrap=kmem_zalloc -Wl,--wrap=kthread_create)
add_dependencies(kernel_host_tests opencrypto_host_tests)
# ---- scsipi: the SCSI/ATAPI midlayer over a scripted host adapter, with
# host threads for the completion thread and sleeping issuers.
kernel_host_program(scsipi_host_tests kernel.scsipi "${HOST_KERNEL_SOURCES}"
  dev/scsipi/tests/scsipi_host_test.cpp
  kern/tests/kern_auth_console.cpp
  ${IPC_HOST_SUPPORT})
add_dependencies(kernel_host_tests scsipi_host_tests)
# ---- The SCSI target adapter (tests/host/scsi_target_adapter.h): the
# emulator's target core as a host adapter of the host-built midlayer, so
# the real buses probe and the real drivers attach.  A program lists
# ${SCSI_TARGET_ADAPTER_SOURCES} among its own sources and calls
# scsi_target_adapter_link(<program>).
set(SCSI_TARGET_ADAPTER_SOURCES tests/host/scsi_target_adapter.cpp)
function(scsi_target_adapter_link name)
  target_link_libraries(${name} PRIVATE emu_scsi_target_san)
endfunction()
# ---- scsibus, atapibus: the buses' probes, quirk tables and attach lines,
# the control device and the user pass-through, over the target adapter.
kernel_host_program(scsibus_host_tests kernel.scsipi "${HOST_KERNEL_SOURCES}"
  dev/scsipi/tests/scsibus_host_test.cpp
  kern/tests/kern_auth_console.cpp
  ${SCSI_TARGET_ADAPTER_SOURCES}
  ${IPC_HOST_SUPPORT})
scsi_target_adapter_link(scsibus_host_tests)
add_dependencies(kernel_host_tests scsibus_host_tests)
# ---- sd: the SCSI disk driver over the target adapter's disk units, with
# the label, wedge and buffer-cache code it reads labels through.
kernel_host_program(sd_host_tests kernel.sd "${HOST_KERNEL_SOURCES}"
  vfs/vfs_bio.cpp vfs/tests/wired_km_host.cpp kern/subr_disklabel.cpp kern/subr_disk_mbr.cpp
  dev/dkwedge/dk.cpp dev/dksubr.cpp dev/scsipi/sd.cpp dev/scsipi/sd_ioctl.cpp
  dev/scsipi/tests/sd_host_test.cpp
  kern/tests/kern_auth_console.cpp
  ${SCSI_TARGET_ADAPTER_SOURCES}
  ${IPC_HOST_SUPPORT})
scsi_target_adapter_link(sd_host_tests)
add_dependencies(kernel_host_tests sd_host_tests)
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
# ---- st, uk: the tape driver over the target adapter's tape unit, and the
# unknown-device driver.
kernel_host_program(st_host_tests kernel.st "${HOST_KERNEL_SOURCES}"
  dev/scsipi/tests/st_host_test.cpp
  kern/tests/kern_auth_console.cpp
  ${SCSI_TARGET_ADAPTER_SOURCES}
  ${IPC_HOST_SUPPORT})
scsi_target_adapter_link(st_host_tests)
add_dependencies(kernel_host_tests st_host_tests)
# ---- ubsec: the key unit's operand arithmetic, and the board tests' known
# answers held to their generator (python3-cryptography, hmac, pow).
add_executable(ubsec_kmath_host_tests
  ${CMAKE_SOURCE_DIR}/dev/pci/ubsec_kmath.cpp
  ${CMAKE_SOURCE_DIR}/dev/pci/tests/ubsec_kmath_host_test.cpp)
target_compile_options(ubsec_kmath_host_tests PRIVATE -iquote${CMAKE_SOURCE_DIR} -O1 -g -Wall -Wextra)
target_link_libraries(ubsec_kmath_host_tests PRIVATE GTest::gtest GTest::gtest_main)
sorvik_sanitize(ubsec_kmath_host_tests)
gtest_discover_tests(ubsec_kmath_host_tests TEST_PREFIX ubsec_kmath. DISCOVERY_MODE PRE_TEST)
add_dependencies(kernel_host_tests ubsec_kmath_host_tests)
add_test(NAME tools.ubsec_vectors
  COMMAND ${DEBIAN_PYTHON3} ${CMAKE_SOURCE_DIR}/dev/pci/tests/ubsec_vectors.py
          --check ${CMAKE_SOURCE_DIR}/dev/pci/tests/ubsec_vectors.h)
# ---- cryptodev: the crypto device through its file operations on a test
# process: the software driver against python3-cryptography, hashlib and
# zlib, and a driver of the test's own that holds requests (pending
# results, poll, close, completions under crypto_mtx, moved sessions);
# kmem_free and pool_put wrapped to find key bytes released uncleared.
kernel_host_program(cryptodev_host_tests kernel.cryptodev "${HOST_KERNEL_SOURCES}"
  ${KERNEL_ZLIB_SOURCES} opencrypto/tests/cryptodev_host_test.cpp
  ${IPC_HOST_SUPPORT})
target_compile_definitions(cryptodev_host_tests PRIVATE CRYPTODEV_PYTHON="${DEBIAN_PYTHON3}")
target_link_options(cryptodev_host_tests PRIVATE -Wl,--wrap=kmem_free -Wl,--wrap=pool_put)
add_dependencies(kernel_host_tests cryptodev_host_tests)
# The USB descriptor file tool (tools/usb-desc.py), written from the USB standard.
add_test(NAME tools.usb_desc COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/tests/usb_desc_test.py)
# ---- usbcore: the USB core (kernel.usb.*) on a fake host controller whose
# transfers complete from scripted device and hub models (dev/usb/tests/
# usb_fake_hc.*), over a DMA tag of host memory; the task threads' start
# is wrapped, so a test runs a queue's thread when it wants one.
set(USB_HOST_SOURCES ${KERNEL_USB_SOURCES})
list(TRANSFORM USB_HOST_SOURCES PREPEND ${CMAKE_SOURCE_DIR}/)
kernel_host_program(usb_host_tests kernel.usb "${HOST_KERNEL_SOURCES};${USB_HOST_SOURCES}"
  dev/usb/tests/usb_fake_hc.cpp dev/usb/tests/usb_host_dma.cpp dev/usb/tests/usb_test_tree.cpp
  dev/usb/tests/usb_xfer_host_test.cpp dev/usb/tests/usb_enum_host_test.cpp
  dev/usb/tests/usb_support_host_test.cpp dev/usb/tests/usb_bus_host_test.cpp
  dev/usb/tests/usb_ezload_host_test.cpp
  lib/libkern/tests/host_support.cpp tests/host/host_cpufunc.cpp tests/host/host_pmap_env.cpp
  arch/arm/tests/trap_host_env.cpp)
target_link_options(usb_host_tests PRIVATE -Wl,--wrap=kthread_create)
add_dependencies(kernel_host_tests usb_host_tests)
# ---- The 53c8xx common layer (kernel.siop.*) on a fake register file.
set(SIOP_COMMON_HOST_SOURCES ${KERNEL_SIOP_COMMON_SOURCES})
list(TRANSFORM SIOP_COMMON_HOST_SOURCES PREPEND ${CMAKE_SOURCE_DIR}/)
kernel_host_program(siop_host_tests kernel.siop "${HOST_KERNEL_SOURCES};${SIOP_COMMON_HOST_SOURCES}"
  dev/ic/tests/siop_common_host_test.cpp dev/usb/tests/usb_host_dma.cpp
  kern/tests/kern_auth_console.cpp
  ${IPC_HOST_SUPPORT})
add_dependencies(kernel_host_tests siop_host_tests)
# ---- ohcidrv: the OHCI driver and the USB core (kernel.ohci.*) over the
# emulator's OHCI controller and USB device models (dev/usb/tests/
# ohci_model.cpp, the one file that sees the emulator's headers); delay is
# wrapped to run the model, getmicrouptime to read its time, kthread_create
# to start the task threads anew in every test.
set(OHCI_HOST_SOURCES ${KERNEL_OHCI_SOURCES})
list(TRANSFORM OHCI_HOST_SOURCES PREPEND ${CMAKE_SOURCE_DIR}/)
kernel_host_program(ohci_model_harness kernel.ohci "${HOST_KERNEL_SOURCES};${USB_HOST_SOURCES};${OHCI_HOST_SOURCES}"
  dev/usb/tests/ohci_model.cpp dev/usb/tests/ohci_model_harness.cpp dev/usb/tests/usb_host_dma.cpp
  dev/usb/tests/ohci_host_test.cpp
  lib/libkern/tests/host_support.cpp tests/host/host_cpufunc.cpp tests/host/host_pmap_env.cpp
  arch/arm/tests/trap_host_env.cpp)
target_link_libraries(ohci_model_harness PRIVATE emu_core_san)
target_link_options(ohci_model_harness PRIVATE -Wl,--wrap=kthread_create -Wl,--wrap=delay -Wl,--wrap=getmicrouptime)
add_dependencies(kernel_host_tests ohci_model_harness)
# The name tables are what the generator makes of the id list and usb.ids.
add_test(NAME tools.gen_usbdevs
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/gen-usbdevs.py --check
          --ids ${CMAKE_SOURCE_DIR}/dev/usb/usbdevs.ids -o ${CMAKE_SOURCE_DIR}/dev/usb/usbdevs_data.cpp)

# The aic7xxx download of the built-in sequencer image for seven chip
# classes, as the fake chip's program RAM took it, recomputed and compared
# by a checker written apart from the driver (tools/ahc-seq-check.py); the
# checker's own test feeds it broken copies of those dumps.
set(AHC_DUMP_DIR ${CMAKE_BINARY_DIR}/ahc-prog-dump)
add_test(NAME kernel.ahc.download_dump
  COMMAND ${CMAKE_COMMAND} -E env AHC_PROG_DUMP_DIR=${AHC_DUMP_DIR}
          $<TARGET_FILE:ahc_init_host_tests> --gtest_filter=ahc_download.WritesProgramRamForTheChecker)
set_tests_properties(kernel.ahc.download_dump PROPERTIES FIXTURES_SETUP ahc_prog_dump)
add_test(NAME kernel.ahc.download_check
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/ahc-seq-check.py
          --image ${CMAKE_SOURCE_DIR}/dev/ic/aic7xxx_seq.cpp --manifest ${AHC_DUMP_DIR}/ahc_download.manifest
          --min-classes 7)
set_tests_properties(kernel.ahc.download_check PROPERTIES FIXTURES_REQUIRED ahc_prog_dump)
add_test(NAME tools.ahc_seq_check
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/tests/ahc_seq_check_test.py
          --checker ${CMAKE_SOURCE_DIR}/tools/ahc-seq-check.py --image ${CMAKE_SOURCE_DIR}/dev/ic/aic7xxx_seq.cpp
          --manifest ${AHC_DUMP_DIR}/ahc_download.manifest)
set_tests_properties(tools.ahc_seq_check PROPERTIES FIXTURES_REQUIRED ahc_prog_dump)
# ---- ahc: the aic7xxx core and midlayer glue over a fake chip, with
# doubles of the midlayer and of the initialisation and message routines
# (dev/ic/tests/ahc_core_doubles).
set(AHC_HOST_KERNEL_SOURCES ${HOST_KERNEL_SOURCES})
list(FILTER AHC_HOST_KERNEL_SOURCES EXCLUDE REGEX "/dev/(ic|scsipi)/|/dev/pci/vga_pci|/dev/ata/atapi")
kernel_host_program(ahc_host_tests kernel "${AHC_HOST_KERNEL_SOURCES}"
  dev/ic/aic7xxx.cpp dev/ic/aic7xxx_osm.cpp
  dev/ic/tests/ahc_fake_chip.cpp
  dev/ic/tests/ahc_core_doubles.cpp
  dev/ic/tests/ahc_core_host_test.cpp
  lib/libkern/tests/host_support.cpp tests/host/host_cpufunc.cpp tests/host/host_pmap_env.cpp
  arch/arm/tests/trap_host_env.cpp)
add_dependencies(kernel_host_tests ahc_host_tests)
# ---- ahc: initialisation, the download, stepping and negotiation over the
# fake chip, with the real core and glue under them and doubles of the
# midlayer only (dev/ic/tests/ahc_midlayer_doubles.cpp).
kernel_host_program(ahc_init_host_tests kernel "${AHC_HOST_KERNEL_SOURCES}"
  dev/ic/aic7xxx.cpp dev/ic/aic7xxx_osm.cpp
  dev/ic/aic7xxx_init.cpp dev/ic/aic7xxx_msg.cpp dev/ic/aic7xxx_seq.cpp
  dev/ic/tests/ahc_fake_chip.cpp
  dev/ic/tests/ahc_midlayer_doubles.cpp
  dev/ic/tests/ahc_init_host_test.cpp
  dev/ic/tests/ahc_msg_host_test.cpp
  lib/libkern/tests/host_support.cpp tests/host/host_cpufunc.cpp tests/host/host_pmap_env.cpp
  arch/arm/tests/trap_host_env.cpp)
add_dependencies(kernel_host_tests ahc_init_host_tests)
# ---- ahcpci: the 93Cx6 reader against the emulator's EEPROM model
# (kernel.seeprom.*).
kernel_host_program(seeprom_host_tests kernel "${HOST_KERNEL_SOURCES}"
  dev/ic/smc93cx6.cpp
  dev/ic/tests/smc93cx6_host_test.cpp
  lib/libkern/tests/host_support.cpp tests/host/host_cpufunc.cpp tests/host/host_pmap_env.cpp
  arch/arm/tests/trap_host_env.cpp)
add_dependencies(kernel_host_tests seeprom_host_tests)
# ---- ahc_pci: the aic7xxx PCI front end and the board settings from the
# EEPROM over a fake configuration space and the fake chip, with doubles of
# the chip core (dev/pci/tests/ahc_pci_host_doubles), and the EEPROM the
# emulator's 93Cx6 model (kernel.ahc.pci_*, kernel.seeprom.*).
set(AHC_PCI_HOST_KERNEL_SOURCES ${HOST_KERNEL_SOURCES})
list(FILTER AHC_PCI_HOST_KERNEL_SOURCES EXCLUDE REGEX "/dev/ic/(aic7xxx|smc93cx6)|/dev/pci/ahc_pci")
kernel_host_program(ahc_pci_host_tests kernel "${AHC_PCI_HOST_KERNEL_SOURCES}"
  ${KERNEL_AHC_PCI_SOURCES}
  dev/ic/tests/ahc_fake_chip.cpp
  dev/pci/tests/ahc_pci_host_doubles.cpp
  dev/pci/tests/ahc_pci_host_test.cpp
  dev/ic/tests/ahc_seeprom_host_test.cpp
  lib/libkern/tests/host_support.cpp tests/host/host_cpufunc.cpp tests/host/host_pmap_env.cpp
  arch/arm/tests/trap_host_env.cpp)
target_compile_definitions(ahc_pci_host_tests PRIVATE
  SORVIK_SOURCE_DIR="${CMAKE_SOURCE_DIR}" PYTHON3="${Python3_EXECUTABLE}")
add_dependencies(kernel_host_tests ahc_pci_host_tests)
# ---- ncr53c9x, pcscp: the 53C9x core over a scripted chip, and the
# Am53c974 front end's DMA engine over a register file and a DMA tag.
set(NCR53C9X_HOST_SOURCES ${KERNEL_PCSCP_SOURCES})
list(TRANSFORM NCR53C9X_HOST_SOURCES PREPEND ${CMAKE_SOURCE_DIR}/)
kernel_host_program(ncr53c9x_host_tests kernel.ncr53c9x "${HOST_KERNEL_SOURCES};${NCR53C9X_HOST_SOURCES}"
  dev/ic/tests/ncr53c9x_host_test.cpp dev/pci/tests/pcscp_host_test.cpp
  kern/tests/kern_auth_console.cpp
  ${IPC_HOST_SUPPORT})
add_dependencies(kernel_host_tests ncr53c9x_host_tests)
# ---- adv: the AdvanSys chip library against the emulator's chip and bus
# (kernel.adv): bring-up, EEPROM rules, clamps, queue blocks, completions,
# halts, abort and reset; the glue's completion of a CCB not in use.
kernel_host_program(adv_host_tests kernel.adv "${HOST_KERNEL_SOURCES}"
  dev/ic/adv.cpp dev/ic/advlib.cpp dev/ic/advmcode_standin.cpp dev/ic/tests/adv_host_test.cpp
  kern/tests/kern_auth_console.cpp ${IPC_HOST_SUPPORT})
target_link_libraries(adv_host_tests PRIVATE emu_adv_san)
add_dependencies(kernel_host_tests adv_host_tests)
# ---- iha: the Initio INIC-940/950 driver over the emulator's Initio model
# and its SCSI bus (dev/ic/tests/iha_model_bus.cpp, the one file that sees
# the emulator's headers), through a DMA tag that checks every sync.
kernel_host_program(iha_host_tests kernel.iha "${HOST_KERNEL_SOURCES}"
  dev/ic/iha.cpp
  dev/ic/tests/iha_model_bus.cpp
  dev/ic/tests/iha_host_test.cpp
  kern/tests/kern_auth_console.cpp
  ${IPC_HOST_SUPPORT})
target_link_libraries(iha_host_tests PRIVATE emu_core_san)
add_dependencies(kernel_host_tests iha_host_tests)
# ---- The 53c8xx SCRIPTS driver (kernel.siop.*) on a fake register file,
# the midlayer's entry points captured.
set(SIOP_HOST_SOURCES ${KERNEL_SIOP_COMMON_SOURCES} dev/ic/siop.cpp)
list(TRANSFORM SIOP_HOST_SOURCES PREPEND ${CMAKE_SOURCE_DIR}/)
kernel_host_program(siop_drv_host_tests kernel.siop "${HOST_KERNEL_SOURCES};${SIOP_HOST_SOURCES}"
  dev/ic/tests/siop_host_test.cpp dev/usb/tests/usb_host_dma.cpp
  kern/tests/kern_auth_console.cpp
  ${IPC_HOST_SUPPORT})
target_link_options(siop_drv_host_tests PRIVATE -Wl,--wrap=scsipi_done -Wl,--wrap=scsipi_channel_freeze
  -Wl,--wrap=scsipi_channel_thaw -Wl,--wrap=scsipi_async_event)
add_dependencies(kernel_host_tests siop_drv_host_tests)
# ---- esiop: the enhanced 53c8xx driver (kernel.esiop.*) on a fake chip
# whose script RAM the tests drive as the SCRIPTS program would; the
# midlayer's entry points are wrapped to record completions and freezes.
set(ESIOP_HOST_SOURCES ${KERNEL_SIOP_COMMON_SOURCES} ${KERNEL_ESIOP_SOURCES})
list(TRANSFORM ESIOP_HOST_SOURCES PREPEND ${CMAKE_SOURCE_DIR}/)
kernel_host_program(esiop_host_tests kernel.esiop "${HOST_KERNEL_SOURCES};${ESIOP_HOST_SOURCES}"
  dev/ic/tests/esiop_host_test.cpp dev/usb/tests/usb_host_dma.cpp
  kern/tests/kern_auth_console.cpp
  ${IPC_HOST_SUPPORT})
target_link_options(esiop_host_tests PRIVATE -Wl,--wrap=scsipi_done -Wl,--wrap=scsipi_channel_freeze
  -Wl,--wrap=scsipi_channel_thaw -Wl,--wrap=scsipi_async_event -Wl,--wrap=config_found
  -Wl,--wrap=scsi_print_addr -Wl,--wrap=scsipi_lookup_periph)
add_dependencies(kernel_host_tests esiop_host_tests)
# The committed SCRIPTS words are what the assembler makes of their source.
add_test(NAME kernel.esiop.script_matches_source
  COMMAND sh ${CMAKE_SOURCE_DIR}/dev/ic/tests/esiop_script_check.sh ${CMAKE_SOURCE_DIR} ${Python3_EXECUTABLE})
include(${CMAKE_CURRENT_LIST_DIR}/thread_safety.cmake)
