# Registered beside the code; included from cmake/kernel-sources.cmake.

# coda: the Coda client, in the kernel images (at the end); the host
# programs of coda/tests/ build CODA_SOURCES into programs of their own.
# Each file's owner adds its own lines.
list(APPEND CODA_SOURCES
  # the vcoda channel and the marshalling of every upcall
  coda/coda_psdev.cpp
  coda/coda_venus.cpp
  # the cnode table, the name cache, the file system, downcalls
  coda/coda_subr.cpp
  coda/coda_namecache.cpp
  coda/coda_vfsops.cpp
  coda/coda_downcall.cpp
  # the vnode operations
  coda/coda_vnops.cpp
  coda/coda_vnops_name.cpp
  coda/coda_vnops_attr.cpp)
# In the kernel images: the Coda client attaches at start-up ("vcoda",
# then "coda") and its device is vcoda_cdevsw (59).  Not in the host
# programs' shared kernel objects: those keep the weak module copies of
# tests/host/host_kobj.cpp, and the Coda programs list CODA_SOURCES.
list(APPEND KERNEL_MD_SOURCES ${CODA_SOURCES})
