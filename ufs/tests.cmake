# Registered beside the code; included from tests/host/tests.cmake.

# ufsdir: images for the directory tests, both entry layouts.
ffs_image(ufsdir2.img ufs2 ${CMAKE_SOURCE_DIR}/ufs/tests/ufs_dir.manifest
  --size 2M --bsize 4096 --fsize 512 --ncg 2 --seed 11 --fsmnt /)
ffs_image(ufsdir1old.img ufs1-old ${CMAKE_SOURCE_DIR}/ufs/tests/ufs_dir.manifest
  --size 2M --bsize 4096 --fsize 512 --ncg 2 --seed 12 --fsmnt /)
# ---- quota: charges, limits and the quota commands of both quota
# versions, on images with ordinary users' files (version-1 files at the
# top; in-file-system quota files with 16384-byte blocks and four chains).
ffs_image(quota1.img ufs1 ${CMAKE_SOURCE_DIR}/ufs/tests/ufs_quota.manifest
  --size 4M --bsize 4096 --fsize 512 --ncg 2 --seed 31 --fsmnt /)
ffs_image(quota2.img ufs2 ${CMAKE_SOURCE_DIR}/ufs/tests/ufs_quota.manifest
  --size 8M --bsize 16384 --fsize 2048 --ncg 2 --seed 32 --fsmnt / --quota2 both --quota2-hash-shift 2)
ffs_image(wapbllarge.img ufs2 ${CMAKE_SOURCE_DIR}/ufs/tests/ffs_wapbl.manifest
  --size 20M --bsize 8192 --fsize 1024 --ncg 5 --room 1048576 --seed 32 --fsmnt /)
