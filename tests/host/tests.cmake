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
# The synchronous PPP engine and PPPoE run in programs of their own
# (net/tests.cmake), which name the files they link; the others take
# Ethernet's PPPoE queues from net/tests/pppoe_absent.cpp.
set(HOST_PPP_KERNEL_SOURCES net/if_spppsubr.cpp net/if_sppp_lcp.cpp net/if_sppp_ipcp.cpp net/if_sppp_auth.cpp
  net/if_sppp_ioctl.cpp net/if_sppp_keepalive.cpp net/if_pppoe.cpp)
list(TRANSFORM HOST_PPP_KERNEL_SOURCES PREPEND ${CMAKE_SOURCE_DIR}/)
list(REMOVE_ITEM HOST_KERNEL_SOURCES ${HOST_PPP_KERNEL_SOURCES})
list(APPEND HOST_KERNEL_SOURCES ${CMAKE_SOURCE_DIR}/net/tests/pppoe_absent.cpp)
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

# The digest and cipher tests read the published vectors where Debian's
# python3-cryptography-vectors installs them (tools/setup.sh).
execute_process(
  COMMAND /usr/bin/python3 -c "import cryptography_vectors, os; print(os.path.dirname(cryptography_vectors.__file__))"
  OUTPUT_VARIABLE CRYPTO_VECTORS_DIR OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(NOT CRYPTO_VECTORS_DIR)
  set(CRYPTO_VECTORS_DIR /usr/lib/python3/dist-packages/cryptography_vectors)
endif()
# As in the kernel: the routines must stay loops, not calls to the host's
# memcpy and memset, or these tests would test the host library.
set_source_files_properties(${CMAKE_SOURCE_DIR}/lib/libkern/string.cpp PROPERTIES
  COMPILE_OPTIONS -fno-tree-loop-distribute-patterns)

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
# The allocators check every free, as in sorvik-test (sys/pool.h); the
# symbol-table tests read the built kernel's own table.
set(KERNEL_HOST_PROGRAM_DEFINITIONS KERNEL_ALLOC_CHECK
  CRYPTO_VECTORS_DIR="${CRYPTO_VECTORS_DIR}" SORVIK_KERNEL_IMAGE="${SORVIK_ARM_BINARY_DIR}/sorvik")
set(KERNEL_HOST_PROGRAM_OPTIONS
  -iquote${CMAKE_SOURCE_DIR} ${HOST_GEN_QUOTE} -funsigned-char -fno-strict-aliasing
  -fmacro-prefix-map=${CMAKE_SOURCE_DIR}/=
  -O1 -g -Wall -Wextra -Wno-unused-parameter -ffunction-sections -fdata-sections)
# The host stand-ins most programs add as their own sources (the CPU and
# physical-map environments, libkern's host support): shared like the
# kernel's sources, so a program naming one takes its object.
set(HOST_SUPPORT_SOURCES
  ${CMAKE_SOURCE_DIR}/lib/libkern/tests/host_support.cpp
  ${CMAKE_SOURCE_DIR}/tests/host/host_cpufunc.cpp
  ${CMAKE_SOURCE_DIR}/tests/host/host_pmap_env.cpp
  ${CMAKE_SOURCE_DIR}/arch/arm/tests/trap_host_env.cpp)
# kernel_host_executable NAME KERNEL_SOURCES OWN...: the program without
# its test runner (the tools below link GoogleTest's assertions only).
function(kernel_host_executable name kernel_sources)
  set(shared ${HOST_KERNEL_SOURCES} ${HOST_MACHINE_SOURCES} ${HOST_SUPPORT_SOURCES})
  if(NOT TARGET kernel_host_objs)
    add_library(kernel_host_objs OBJECT ${shared})
    target_include_directories(kernel_host_objs PRIVATE ${CMAKE_CURRENT_FUNCTION_LIST_DIR})
    target_compile_definitions(kernel_host_objs PRIVATE ${KERNEL_HOST_PROGRAM_DEFINITIONS})
    target_compile_options(kernel_host_objs PRIVATE ${KERNEL_HOST_PROGRAM_OPTIONS})
    # GoogleTest's usage requirements, as the programs have them.
    target_link_libraries(kernel_host_objs PRIVATE GTest::gtest)
    sorvik_sanitize(kernel_host_objs)
    set_property(GLOBAL PROPERTY KERNEL_HOST_OBJS_SOURCES "${shared}")
  endif()
  get_property(shared GLOBAL PROPERTY KERNEL_HOST_OBJS_SOURCES)
  set(own ${ARGN})
  list(TRANSFORM own PREPEND ${CMAKE_SOURCE_DIR}/ REGEX "^[^/]")
  set(support ${HOST_SUPPORT_SOURCES})
  set(unnamed ${HOST_SUPPORT_SOURCES})
  if(own)
    list(REMOVE_ITEM unnamed ${own})
  endif()
  if(unnamed)
    list(REMOVE_ITEM support ${unnamed})
  endif()
  set(wanted ${kernel_sources} ${HOST_MACHINE_SOURCES} ${support})
  set(dropped ${shared})
  list(REMOVE_ITEM dropped ${wanted})
  set(kept ${shared})
  list(REMOVE_ITEM kept ${dropped})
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
  target_link_libraries(${name} PRIVATE GTest::gtest)
  sorvik_sanitize(${name})
endfunction()
function(kernel_host_program name prefix kernel_sources)
  kernel_host_executable(${name} "${kernel_sources}" ${ARGN})
  target_link_libraries(${name} PRIVATE GTest::gtest_main)
  gtest_discover_tests(${name} TEST_PREFIX ${prefix}. DISCOVERY_MODE PRE_TEST)
endfunction()

# Every kernel source with the tests shared with the board's test kernel.
kernel_host_program(kernel_host_tests kernel "${HOST_KERNEL_SOURCES}"
  ${HOST_NIC_SOURCES} ${HOST_KERNEL_TESTS}
  ${CMAKE_CURRENT_LIST_DIR}/host_machine_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/public_headers_test.cpp)

# The ELF loader over patched copies of one runtime image: the fixtures are
# made, and each is read back with readelf, by kern/tests/elf_fixtures.py
# before the loader's tests run.
set(ELF_FIXTURES_DIR ${CMAKE_BINARY_DIR}/elf-fixtures)
set(ELF_HOST_OWN kern/tests/exec_elf32_host_test.cpp lib/libkern/tests/host_support.cpp
  tests/host/host_cpufunc.cpp tests/host/host_pmap_env.cpp arch/arm/tests/trap_host_env.cpp)
list(TRANSFORM ELF_HOST_OWN PREPEND ${CMAKE_SOURCE_DIR}/)
kernel_host_executable(elf32_host_tests "${HOST_KERNEL_SOURCES}" ${ELF_HOST_OWN})
set_source_files_properties(${CMAKE_SOURCE_DIR}/kern/tests/exec_elf32_host_test.cpp TARGET_DIRECTORY elf32_host_tests
  PROPERTIES COMPILE_DEFINITIONS ELF_FIXTURES_DIR="${ELF_FIXTURES_DIR}")
target_link_libraries(elf32_host_tests PRIVATE GTest::gtest_main)
gtest_discover_tests(elf32_host_tests TEST_PREFIX elf32. DISCOVERY_MODE PRE_TEST
  PROPERTIES FIXTURES_REQUIRED elf_images)

# The fault handler over the real maps, amaps, pages and the physical map
# in fake physical memory (a program of its own: the map tests put
# doubles of its wiring calls under the map code).
kernel_host_program(uvm_fault_host_tests uvm_fault "${HOST_KERNEL_SOURCES};${CMAKE_SOURCE_DIR}/uvm/uvm_fault.cpp"
  uvm/tests/uvm_fault_host_test.cpp ${HOST_SUPPORT_SOURCES})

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

# The kernel's property-list code as a host program for the peer test with
# Python's plistlib: both directions on a generated corpus, every kernel
# text checked by xmllint.
kernel_host_executable(prop_peer_tool "${HOST_KERNEL_SOURCES}" lib/libprop/tests/prop_peer_tool.cpp ${HOST_SUPPORT_SOURCES})
find_program(SORVIK_XMLLINT xmllint REQUIRED)

# Device property dictionaries as autoconfiguration makes them, read back
# with Python's plistlib.
kernel_host_executable(autoconf_props_tool "${HOST_KERNEL_SOURCES}" kern/tests/autoconf_props_tool.cpp ${HOST_SUPPORT_SOURCES})

# The PCI configuration printer over saved configuration images, against
# lspci's decoding of the same dumps (and of the emulator's functions).
kernel_host_executable(pci_conf_peer_tool "${HOST_KERNEL_SOURCES}" dev/pci/tests/pci_conf_peer_tool.cpp ${HOST_SUPPORT_SOURCES})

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

# The security models over doubles of the raw-device, mount and vnode
# questions they ask, which take the place of the real ones
# (vfs/miscfs/specfs/spec_rawio.cpp, vfs/vfs_secmodel.cpp).
set(KERN_AUTH_KERNEL_SOURCES ${HOST_KERNEL_SOURCES})
# The scope tests model the socket's credential themselves.
list(REMOVE_ITEM KERN_AUTH_KERNEL_SOURCES ${CMAKE_SOURCE_DIR}/net/uipc_socket_cred.cpp)
list(REMOVE_ITEM KERN_AUTH_KERNEL_SOURCES ${CMAKE_SOURCE_DIR}/vfs/miscfs/specfs/spec_rawio.cpp
  ${CMAKE_SOURCE_DIR}/vfs/vfs_secmodel.cpp)

# ktrace-sample OUT: a trace file written by the kernel's own record
# builders and writer (one record of each payload type in header versions
# 0, 1 and 2) and OUT.expect.json, the fields a decoder should report.
set(KTRACE_SAMPLE_OWN kern/tests/ktrace_sample.cpp lib/libkern/tests/host_support.cpp
  tests/host/host_cpufunc.cpp tests/host/host_pmap_env.cpp arch/arm/tests/trap_host_env.cpp)
list(TRANSFORM KTRACE_SAMPLE_OWN PREPEND ${CMAKE_SOURCE_DIR}/)
kernel_host_executable(ktrace-sample "${HOST_KERNEL_SOURCES}" ${KTRACE_SAMPLE_OWN})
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
# ---- PCI IDE layer and chip drivers (dev/pci/pciide*), over fake
# configuration space, bus spaces and DMA tag.
# The task-file and ATA cores are left out: the program's doubles of them
# record what the layer asks of them.
set(PCIIDE_HOST_KERNEL_SOURCES ${HOST_KERNEL_SOURCES})
list(FILTER PCIIDE_HOST_KERNEL_SOURCES EXCLUDE REGEX "/dev/(ic|ata)/|/dev/pci/vga_pci")
# ---- tlp: the Tulip PCI front end and the NWay/MII glue over fake
# configuration space and register files, with doubles of the chip core,
# its ROM and media code and the MII layer (dev/pci/tests/tlp_host_doubles).
set(TLP_HOST_KERNEL_SOURCES ${HOST_KERNEL_SOURCES})
list(FILTER TLP_HOST_KERNEL_SOURCES EXCLUDE REGEX "/dev/(ic|mii)/|/dev/pci/(if_tlp_pci|vga_pci)")
# ---- fxp_pci: the i8255x PCI front end over a fake configuration space,
# with doubles of the chip core (dev/pci/tests/fxp_pci_host_doubles).
set(FXP_PCI_HOST_KERNEL_SOURCES ${HOST_KERNEL_SOURCES})
list(FILTER FXP_PCI_HOST_KERNEL_SOURCES EXCLUDE REGEX "/dev/(ic|mii)/|/dev/pci/(if_fxp_pci|vga_pci)")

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
  ufs/tests/ramdisk.cpp ufs/tests/ffs_host_env.cpp ufs/tests/ffs_host_pager.cpp tests/host/host_km_heap.cpp
  vfs/vfs_bio.cpp vfs/miscfs/genfs/genfs_io.cpp
  lib/libkern/tests/host_support.cpp tests/host/host_cpufunc.cpp tests/host/host_pmap_env.cpp
  arch/arm/tests/trap_host_env.cpp)
target_compile_definitions(ffs_host_tests PRIVATE
  FFS_IMAGE_DIR="${CMAKE_BINARY_DIR}/ufs-images" FFS_CHECKER="${CMAKE_SOURCE_DIR}/tools/ffs/ffscheck.py"
  PYTHON3="${Python3_EXECUTABLE}")
if(TARGET ffs-images)
  add_dependencies(ffs_host_tests ffs-images)
endif()
# The host support files every select, kevent, pipe, aio and IPC program links.
set(IPC_HOST_SUPPORT lib/libkern/tests/host_support.cpp tests/host/host_cpufunc.cpp tests/host/host_pmap_env.cpp
  arch/arm/tests/trap_host_env.cpp)
# ---- rtsock: the routing socket over the socket layer, with the routing
# table replaced by the test's own small table.
set(RTSOCK_HOST_KERNEL_SOURCES ${HOST_KERNEL_SOURCES})
list(FILTER RTSOCK_HOST_KERNEL_SOURCES EXCLUDE REGEX "/net/(route|radix|rtcache|rtsock|rtsock_50|raw_cb|raw_usrreq)\\.cpp$")
# Nor the Internet domain, whose protocols need the routing table.
list(FILTER RTSOCK_HOST_KERNEL_SOURCES EXCLUDE REGEX "/netinet/in_proto\\.cpp$")
# Nor TCP, whose timers apply path-MTU reports to routes: the loopback's
# TCP checksum switch comes from the TCP row's doubles.
list(FILTER RTSOCK_HOST_KERNEL_SOURCES EXCLUDE REGEX "/netinet/tcp_[^/]*\\.cpp$")
# Nor the NFS server, whose export lists are radix trees.
list(FILTER RTSOCK_HOST_KERNEL_SOURCES EXCLUDE REGEX "/nfs/(nfs_export|nfs_srvsubs|nfs_syscalls|nfs_serv[a-z]*|nfsrv_[a-z]*|nfs_gather)\\.cpp$")
# Nor IPv6, whose addresses and neighbours need the routing table.
list(FILTER RTSOCK_HOST_KERNEL_SOURCES EXCLUDE REGEX "/netinet6/[^/]*\\.cpp$")
# The IP filter sits on the IPv4 and IPv6 layers left out here.
list(FILTER RTSOCK_HOST_KERNEL_SOURCES EXCLUDE REGEX "${IP_FILTER_SOURCE_REGEX}$")
# ---- ipin: IPv4 input and forwarding and the Internet switch, over
# interfaces, addresses and routes of the tests' own, with recording doubles
# of the other IPv4 code in place of its sources.
set(IPIN_HOST_KERNEL_SOURCES ${HOST_KERNEL_SOURCES})
list(FILTER IPIN_HOST_KERNEL_SOURCES EXCLUDE REGEX "/netinet/[^/]*\\.cpp$")
# IPv6 calls the IPv4 pcbs, UDP and ICMP this program replaces.
list(FILTER IPIN_HOST_KERNEL_SOURCES EXCLUDE REGEX "/netinet6/[^/]*\\.cpp$")
# The IP filter sits on the IPv4 and IPv6 layers left out here.
list(FILTER IPIN_HOST_KERNEL_SOURCES EXCLUDE REGEX "${IP_FILTER_SOURCE_REGEX}$")
# ---- icmp6: ICMPv6 and the MLD host over interfaces, addresses, a family-24
# routing table and a protocol switch of the tests' own (the Internet6
# switch file is left out); the IPv6 routines around them are recorded
# (--wrap), whoever defines them.
set(ICMP6_HOST_KERNEL_SOURCES ${HOST_KERNEL_SOURCES})
list(FILTER ICMP6_HOST_KERNEL_SOURCES EXCLUDE REGEX "/netinet6/in6_proto\\.cpp$")
# ---- tcpin: TCP input over the real pcb table and sockets of a stream
# protocol of the tests' own, with recording doubles of the other TCP
# parts (replies, output, close, SYN cache, reassembly, options, vestiges,
# congestion control) and the TCP row's slots in place of their sources.
set(TCPIN_HOST_KERNEL_SOURCES ${HOST_KERNEL_SOURCES})
list(FILTER TCPIN_HOST_KERNEL_SOURCES EXCLUDE REGEX "/netinet/tcp_[^/]*\\.cpp$")
# The IP filter's TCP tracking draws new sequence numbers from the TCP left
# out here.
list(FILTER TCPIN_HOST_KERNEL_SOURCES EXCLUDE REGEX "${IP_FILTER_SOURCE_REGEX}$")
# ---- udpraw: UDP and raw IPv4 sockets through the socket layer, over
# doubles of the IPv4 layer around them (pcb table, IP output, ICMP
# errors, checksums), which take the place of those sources, under the
# Internet domain's own switch and IPv4 input.
set(UDPRAW_HOST_KERNEL_SOURCES ${HOST_KERNEL_SOURCES})
list(FILTER UDPRAW_HOST_KERNEL_SOURCES EXCLUDE REGEX "/netinet/(in_pcb|ip_output|ip_icmp|in4_cksum|ip_sockopt|in)\\.cpp$")
# IPv6 calls the IPv4 pcbs, UDP and ICMP this program replaces.
list(FILTER UDPRAW_HOST_KERNEL_SOURCES EXCLUDE REGEX "/netinet6/[^/]*\\.cpp$")
# The IP filter sits on the IPv4 and IPv6 layers left out here.
list(FILTER UDPRAW_HOST_KERNEL_SOURCES EXCLUDE REGEX "${IP_FILTER_SOURCE_REGEX}$")
# TCP calls into the real pcbs, routes, ICMP and IPv4 output that the doubles
# replace: the switch's TCP row is doubles here.
list(FILTER UDPRAW_HOST_KERNEL_SOURCES EXCLUDE REGEX "/netinet/tcp_[^/]*\\.cpp$")
# ---- tcpsyn: the SYN cache under a listening stream socket whose requests
# are the test's, over the IPv4 doubles of udpraw and recording doubles of
# the other TCP services in place of their sources.
set(TCPSYN_HOST_KERNEL_SOURCES ${HOST_KERNEL_SOURCES})
list(FILTER TCPSYN_HOST_KERNEL_SOURCES EXCLUDE REGEX "/netinet/(in_pcb|ip_output|ip_icmp|in4_cksum|ip_sockopt|in)\\.cpp$")
# IPv6 calls the IPv4 pcbs, UDP and ICMP this program replaces.
list(FILTER TCPSYN_HOST_KERNEL_SOURCES EXCLUDE REGEX "/netinet6/[^/]*\\.cpp$")
# The IP filter sits on the IPv4 and IPv6 layers left out here.
list(FILTER TCPSYN_HOST_KERNEL_SOURCES EXCLUDE REGEX "${IP_FILTER_SOURCE_REGEX}$")
list(FILTER TCPSYN_HOST_KERNEL_SOURCES EXCLUDE REGEX "/netinet/tcp_[^/]*\\.cpp$")
# ---- tcpusr: TCP's user requests, socket options and sysctl tree through
# the socket layer and the Internet domain over lo0, with recording
# doubles of the rest of TCP in place of its sources.
set(TCPUSR_HOST_KERNEL_SOURCES ${HOST_KERNEL_SOURCES})
list(FILTER TCPUSR_HOST_KERNEL_SOURCES EXCLUDE REGEX "/netinet/tcp_[^/]*\\.cpp$")
# The IP filter's TCP tracking draws new sequence numbers from that TCP.
list(FILTER TCPUSR_HOST_KERNEL_SOURCES EXCLUDE REGEX "${IP_FILTER_SOURCE_REGEX}$")
# ---- tcpvtw: the vestigial TIME_WAIT store over connection blocks of the
# tests' own, with recording doubles of closing and of the TCP table in
# place of the other TCP sources and of the Internet switch that names
# them, the driven uptime and the callout clock.
set(TCPVTW_HOST_KERNEL_SOURCES ${HOST_KERNEL_SOURCES})
list(FILTER TCPVTW_HOST_KERNEL_SOURCES EXCLUDE REGEX "/netinet/(in_proto|tcp_[^/]*)\\.cpp$")
# The IP filter's TCP tracking draws new sequence numbers from that TCP.
list(FILTER TCPVTW_HOST_KERNEL_SOURCES EXCLUDE REGEX "${IP_FILTER_SOURCE_REGEX}$")
# ---- arp: ARP over the routing table and an interface of the test's own
# whose output is recorded, the prune timer on the host clock; the routing
# socket's announcements are dropped by the test.
set(ARP_HOST_SOURCES ${HOST_KERNEL_SOURCES})
list(REMOVE_ITEM ARP_HOST_SOURCES ${CMAKE_SOURCE_DIR}/net/rtsock.cpp)
# ---- nd6: the neighbour cache, solicitations, advertisements and duplicate
# address detection over the real routing table, with doubles of the other
# IPv6 services in the test.
set(ND6_HOST_SOURCES ${HOST_KERNEL_SOURCES})
list(REMOVE_ITEM ND6_HOST_SOURCES ${CMAKE_SOURCE_DIR}/net/rtsock.cpp)
list(FILTER ND6_HOST_SOURCES EXCLUDE REGEX "/netinet6/[^/]*\\.cpp$")
# The IP filter sits on the IPv4 and IPv6 layers left out here.
list(FILTER ND6_HOST_SOURCES EXCLUDE REGEX "${IP_FILTER_SOURCE_REGEX}$")
# ---- ffswapbl: the file system's side of the journal over the RAM disk,
# with a journal engine of the test's own (so without the engine's sources
# or their stand-ins' behaviour), and a five-group image for the search of
# an in-file-system log.
ffs_image(wapbl5.img ufs2 ${CMAKE_SOURCE_DIR}/tools/ffs/tests/standard.manifest
  --size 20M --bsize 8192 --fsize 1024 --ncg 5 --seed 31 --fsmnt /)
set(FFSWAPBL_KERNEL_SOURCES ${HOST_KERNEL_SOURCES})
list(FILTER FFSWAPBL_KERNEL_SOURCES EXCLUDE REGEX "/vfs/vfs_wapbl[^/]*\\.cpp$")
set(FFSWAPBL_FFS_SOURCES ${FFS_SOURCES})
list(FILTER FFSWAPBL_FFS_SOURCES EXCLUDE REGEX "(^|/)vfs/vfs_wapbl[^/]*\\.cpp$")
kernel_host_program(ffs_wapbl_host_tests ffswapbl "${FFSWAPBL_KERNEL_SOURCES}"
  ${FFSWAPBL_FFS_SOURCES} ufs/tests/ffs_wapbl_host_test.cpp
  ufs/tests/ramdisk.cpp ufs/tests/ffs_host_env.cpp ufs/tests/ffs_host_pager.cpp tests/host/host_km_heap.cpp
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
  ufs/tests/ramdisk.cpp ufs/tests/ffs_host_env.cpp ufs/tests/ffs_host_pager.cpp tests/host/host_km_heap.cpp
  vfs/vfs_bio.cpp vfs/miscfs/genfs/genfs_io.cpp
  lib/libkern/tests/host_support.cpp tests/host/host_cpufunc.cpp tests/host/host_pmap_env.cpp
  arch/arm/tests/trap_host_env.cpp)
target_compile_definitions(fss_host_tests PRIVATE
  FFS_IMAGE_DIR="${CMAKE_BINARY_DIR}/ufs-images" FFS_CHECKER="${CMAKE_SOURCE_DIR}/tools/ffs/ffscheck.py"
  PYTHON3="${Python3_EXECUTABLE}")
if(TARGET ffs-images)
  add_dependencies(fss_host_tests ffs-images)
endif()
# ---- vnd: the vnode disk over a file of a fast file system on the RAM
# disk (the strategy path) and of the tmpfs root (the read/write path).
kernel_host_program(vnd_host_tests vnd "${HOST_KERNEL_SOURCES}"
  dev/vnd.cpp dev/tests/vnd_host_test.cpp ${FFS_SOURCES}
  kern/subr_disklabel.cpp kern/subr_disk_mbr.cpp dev/dkwedge/dk.cpp
  ufs/tests/ramdisk.cpp ufs/tests/ffs_host_env.cpp ufs/tests/ffs_host_pager.cpp tests/host/host_km_heap.cpp
  vfs/vfs_bio.cpp vfs/miscfs/genfs/genfs_io.cpp
  lib/libkern/tests/host_support.cpp tests/host/host_cpufunc.cpp tests/host/host_pmap_env.cpp
  arch/arm/tests/trap_host_env.cpp)
target_compile_definitions(vnd_host_tests PRIVATE
  FFS_IMAGE_DIR="${CMAKE_BINARY_DIR}/ufs-images" FFS_CHECKER="${CMAKE_SOURCE_DIR}/tools/ffs/ffscheck.py"
  PYTHON3="${Python3_EXECUTABLE}")
if(TARGET ffs-images)
  add_dependencies(vnd_host_tests ffs-images)
endif()
# The pseudo-disks' shared disk routines (old-format labels, units made on
# first open).
target_sources(fss_host_tests PRIVATE ${CMAKE_SOURCE_DIR}/dev/dksubr.cpp)
target_sources(vnd_host_tests PRIVATE ${CMAKE_SOURCE_DIR}/dev/dksubr.cpp)
# ---- route: the radix tree, the routing table, route caches and timers
# over an interface of the test's own, with the routing socket's
# announcements recorded by the test (so not the routing socket's code),
# and longest-prefix cases from python3's ipaddress module.
set(ROUTE_HOST_SOURCES ${HOST_KERNEL_SOURCES})
list(REMOVE_ITEM ROUTE_HOST_SOURCES ${CMAKE_SOURCE_DIR}/net/rtsock.cpp)
# The IPv4 domain with its table hooks alone (net/tests/route_inet_domain.cpp).
list(REMOVE_ITEM ROUTE_HOST_SOURCES ${CMAKE_SOURCE_DIR}/netinet/in_proto.cpp)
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
# ---- pckbd: the PC keyboard and PS/2 mouse drivers over a recording port
# layer with device models behind it, and recording keyboard and mouse
# layers (the real layers and port layer stay out of this program; the
# multiplexer stays for the display).
set(PCKBD_HOST_KERNEL_SOURCES ${HOST_KERNEL_SOURCES})
list(FILTER PCKBD_HOST_KERNEL_SOURCES EXCLUDE REGEX
  "/dev/pckbport/pckbport[^/]*\\.cpp$|/dev/wscons/ws(kbd|mouse)[^/]*\\.cpp$")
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

# ---- ddb disassembler (kernel.ddb.disasm_*): the decoder alone over a
# recording printer and fake debugger services, and its differential
# against the toolchain's disassembler over seeded words and the ARM
# kernel's text (which the arm target builds; a missing image fails).
find_program(SORVIK_ARM_OBJDUMP arm-none-eabi-objdump)
if(NOT SORVIK_ARM_OBJDUMP)
  set(SORVIK_ARM_OBJDUMP arm-none-eabi-objdump-is-missing)
endif()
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
# ---- The SCSI target adapter (tests/host/scsi_target_adapter.h): the
# emulator's target core as a host adapter of the host-built midlayer, so
# the real buses probe and the real drivers attach.  A program lists
# ${SCSI_TARGET_ADAPTER_SOURCES} among its own sources and calls
# scsi_target_adapter_link(<program>).
set(SCSI_TARGET_ADAPTER_SOURCES tests/host/scsi_target_adapter.cpp)
function(scsi_target_adapter_link name)
  target_link_libraries(${name} PRIVATE emu_scsi_target_san)
endfunction()
add_test(NAME tools.ubsec_vectors
  COMMAND ${DEBIAN_PYTHON3} ${CMAKE_SOURCE_DIR}/dev/pci/tests/ubsec_vectors.py
          --check ${CMAKE_SOURCE_DIR}/dev/pci/tests/ubsec_vectors.h)
# The USB descriptor file tool (tools/usb-desc.py), written from the USB standard.
add_test(NAME tools.usb_desc COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/tests/usb_desc_test.py)
# ---- usbcore: the USB core (kernel.usb.*) on a fake host controller whose
# transfers complete from scripted device and hub models (dev/usb/tests/
# usb_fake_hc.*), over a DMA tag of host memory; the task threads' start
# is wrapped, so a test runs a queue's thread when it wants one.
set(USB_HOST_SOURCES ${KERNEL_USB_SOURCES})
list(TRANSFORM USB_HOST_SOURCES PREPEND ${CMAKE_SOURCE_DIR}/)
# ---- The 53c8xx common layer (kernel.siop.*) on a fake register file.
set(SIOP_COMMON_HOST_SOURCES ${KERNEL_SIOP_COMMON_SOURCES})
list(TRANSFORM SIOP_COMMON_HOST_SOURCES PREPEND ${CMAKE_SOURCE_DIR}/)
# ---- ohcidrv: the OHCI driver and the USB core (kernel.ohci.*) over the
# emulator's OHCI controller and USB device models (dev/usb/tests/
# ohci_model.cpp, the one file that sees the emulator's headers); delay is
# wrapped to run the model, getmicrouptime to read its time, kthread_create
# to start the task threads anew in every test.
set(OHCI_HOST_SOURCES ${KERNEL_OHCI_SOURCES})
list(TRANSFORM OHCI_HOST_SOURCES PREPEND ${CMAKE_SOURCE_DIR}/)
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
# ---- ahc_pci: the aic7xxx PCI front end and the board settings from the
# EEPROM over a fake configuration space and the fake chip, with doubles of
# the chip core (dev/pci/tests/ahc_pci_host_doubles), and the EEPROM the
# emulator's 93Cx6 model (kernel.ahc.pci_*, kernel.seeprom.*).
set(AHC_PCI_HOST_KERNEL_SOURCES ${HOST_KERNEL_SOURCES})
list(FILTER AHC_PCI_HOST_KERNEL_SOURCES EXCLUDE REGEX "/dev/ic/(aic7xxx|smc93cx6)|/dev/pci/ahc_pci")
# ---- ncr53c9x, pcscp: the 53C9x core over a scripted chip, and the
# Am53c974 front end's DMA engine over a register file and a DMA tag.
set(NCR53C9X_HOST_SOURCES ${KERNEL_PCSCP_SOURCES})
list(TRANSFORM NCR53C9X_HOST_SOURCES PREPEND ${CMAKE_SOURCE_DIR}/)
# ---- esiop: the enhanced 53c8xx driver (kernel.esiop.*) on a fake chip
# whose script RAM the tests drive as the SCRIPTS program would; the
# midlayer's entry points are wrapped to record completions and freezes.
set(ESIOP_HOST_SOURCES ${KERNEL_SIOP_COMMON_SOURCES} ${KERNEL_ESIOP_SOURCES})
list(TRANSFORM ESIOP_HOST_SOURCES PREPEND ${CMAKE_SOURCE_DIR}/)
include(${CMAKE_CURRENT_LIST_DIR}/thread_safety.cmake)

# Split per directory: each directory registers its own sources and tests.
include(${CMAKE_SOURCE_DIR}/net/tests.cmake)
include(${CMAKE_SOURCE_DIR}/arch/tests.cmake)
include(${CMAKE_SOURCE_DIR}/uvm/tests.cmake)
include(${CMAKE_SOURCE_DIR}/kern/tests.cmake)
include(${CMAKE_SOURCE_DIR}/crypto/tests.cmake)
include(${CMAKE_SOURCE_DIR}/lib/tests.cmake)
include(${CMAKE_SOURCE_DIR}/dev/tests.cmake)
include(${CMAKE_SOURCE_DIR}/vfs/tests.cmake)
include(${CMAKE_SOURCE_DIR}/ufs/tests.cmake)
include(${CMAKE_SOURCE_DIR}/fs/ext2fs/tests.cmake)
include(${CMAKE_SOURCE_DIR}/fs/msdosfs/tests.cmake)
include(${CMAKE_SOURCE_DIR}/fs/lfs/tests.cmake)
include(${CMAKE_SOURCE_DIR}/fs/putter/tests.cmake)
include(${CMAKE_SOURCE_DIR}/fs/cd9660/tests.cmake)
include(${CMAKE_SOURCE_DIR}/fs/adosfs/tests.cmake)
include(${CMAKE_SOURCE_DIR}/fs/layerfs/tests.cmake)
include(${CMAKE_SOURCE_DIR}/fs/ptyfs/tests.cmake)
include(${CMAKE_SOURCE_DIR}/fs/kernfs/tests.cmake)
include(${CMAKE_SOURCE_DIR}/fs/fdesc/tests.cmake)
include(${CMAKE_SOURCE_DIR}/fs/procfs/tests.cmake)
include(${CMAKE_SOURCE_DIR}/fs/union/tests.cmake)
include(${CMAKE_SOURCE_DIR}/ufs/mfs/tests.cmake)
include(${CMAKE_SOURCE_DIR}/netinet/tests.cmake)
include(${CMAKE_SOURCE_DIR}/netinet6/tests.cmake)
include(${CMAKE_SOURCE_DIR}/appletalk/tests.cmake)
include(${CMAKE_SOURCE_DIR}/tests/display/tests.cmake)
include(${CMAKE_SOURCE_DIR}/ddb/tests.cmake)
include(${CMAKE_SOURCE_DIR}/opencrypto/tests.cmake)
include(${CMAKE_SOURCE_DIR}/dev/scsipi/tests.cmake)
include(${CMAKE_SOURCE_DIR}/dev/usb/tests.cmake)
include(${CMAKE_SOURCE_DIR}/nfs/tests.cmake)
include(${CMAKE_SOURCE_DIR}/coda/tests.cmake)
include(${CMAKE_SOURCE_DIR}/compat/tests.cmake)

