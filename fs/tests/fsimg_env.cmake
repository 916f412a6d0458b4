# fsimg_host_program(NAME PREFIX SOURCES...) is a host test program (ctest
# prefix PREFIX) of those sources, a file system's kernel sources and its
# environment among them, over the fast file system's kernel sources, the
# RAM disk and the image environment (fs/tests/fsimg_host_env.h).
include_guard(GLOBAL)

find_package(Python3 REQUIRED COMPONENTS Interpreter)

function(fsimg_host_program name prefix)
  kernel_host_program(${name} ${prefix} "${HOST_KERNEL_SOURCES}" ${FFS_SOURCES} ${ARGN}
    ufs/tests/ramdisk.cpp ufs/tests/ffs_host_env.cpp ufs/tests/ffs_host_pager.cpp tests/host/host_km_heap.cpp fs/tests/fsimg_host_env.cpp
    vfs/vfs_bio.cpp vfs/miscfs/genfs/genfs_io.cpp
    lib/libkern/tests/host_support.cpp tests/host/host_cpufunc.cpp tests/host/host_pmap_env.cpp
    arch/arm/tests/trap_host_env.cpp)
  target_compile_definitions(${name} PRIVATE
    FFS_IMAGE_DIR="${CMAKE_BINARY_DIR}/ufs-images" FFS_CHECKER="${CMAKE_SOURCE_DIR}/tools/ffs/ffscheck.py"
    PYTHON3="${Python3_EXECUTABLE}")
endfunction()
