# Registered beside the code; included from fs/sources.cmake.

# The union file system: nodes, cache, locking and copy-up
# (union_subr.cpp), mount (union_vfsops.cpp), vnode operations
# (union_vnops.cpp for names and the vector, union_fileops.cpp for
# files).  Host programs build UNION_SOURCES into programs of
# their own.
list(APPEND UNION_SOURCES
  fs/union/union_subr.cpp
  fs/union/union_vnops.cpp
  fs/union/union_fileops.cpp
  fs/union/union_vfsops.cpp)
