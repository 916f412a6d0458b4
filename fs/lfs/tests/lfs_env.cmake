# The log-structured test environment (fs/lfs/tests/lfs_host_env.h): host
# programs over the images cmake/lfs-images.cmake builds with
# tools/lfs/mklfsimage, which tests may also run themselves (env::build),
# and tools/lfs/lfscheck.py on copies of the disk.
#
# lfs_host_program(NAME SOURCES...) is a host test program (ctest prefix
# kernel.lfs) of those sources over the log-structured kernel sources, the
# RAM disk and the image environment, with the images built first.
include_guard(GLOBAL)
include(${CMAKE_SOURCE_DIR}/fs/tests/fsimg_env.cmake)
# Images the kernel wrote in host tests, kept for the checker's owner.
set(LFS_WRITTEN_DIR ${CMAKE_BINARY_DIR}/lfs-written)
file(MAKE_DIRECTORY ${LFS_WRITTEN_DIR})

function(lfs_host_program name)
  fsimg_host_program(${name} kernel.lfs ${LFS_SOURCES} ${ARGN} fs/lfs/tests/lfs_host_env.cpp)
  target_compile_definitions(${name} PRIVATE LFS_IMAGE_DIR="${LFS_IMAGE_DIR}"
    LFS_BUILDER="${LFS_IMAGE_TOOL}" LFS_CHECKER="${CMAKE_SOURCE_DIR}/tools/lfs/lfscheck.py"
    LFS_MANIFEST="${FFS_STANDARD_MANIFEST}" LFS_DEVSW="${CMAKE_SOURCE_DIR}/kern/subr_devsw.cpp"
    LFS_WRITTEN_DIR="${LFS_WRITTEN_DIR}")
  add_dependencies(${name} lfs-images)
endfunction()
