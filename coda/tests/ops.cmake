# ---- ops: the Coda vnode operations (containers, names, attributes, the
# control file) in the Coda host program, against its fake venus, with
# containers on the ufs2 image.
list(APPEND CODA_HOST_TESTS coda/tests/coda_vnops_host_test.cpp)
function(coda_ops_images)
  add_dependencies(coda_host_tests ffsimg-ufs2)
endfunction()
cmake_language(DEFER CALL coda_ops_images)
