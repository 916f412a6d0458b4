# clang's thread-safety analysis (tools/check-thread-safety.py) over every
# kernel source the host tests compile: each compiles clean with
# -Werror=thread-safety.  The list comes from the host test programs'
# sources, so a new source is checked from the start.  The check's own test:
# a fixture with one fault of each kind must give each diagnostic.
# clang++ is installed by tools/setup.sh.
find_program(SORVIK_TSA_CXX NAMES clang++-14 clang++ REQUIRED)
# The kernel's sources: those of the board kernel's lists (the generated
# tables take no lock and are left out).
set(THREAD_SAFETY_KERNEL ${KERNEL_MD_SOURCES} ${KERNEL_MI_SOURCES} ${KERNEL_NIC_SOURCES}
  ${KERNEL_ADV_SOURCES} ${KERNEL_AHC_PCI_SOURCES} ${KERNEL_AHC_SOURCES} ${KERNEL_CD_SOURCES}
  ${KERNEL_ESIOP_SOURCES} ${KERNEL_OHCI_SOURCES} ${KERNEL_PCIIDE_SOURCES} ${KERNEL_PCSCP_SOURCES}
  ${KERNEL_SIOP_COMMON_SOURCES} ${KERNEL_SIOP_SOURCES} ${KERNEL_TLP_PCI_SOURCES}
  ${KERNEL_USB_SOURCES} ${CODA_SOURCES} kern/ktest.cpp)
list(APPEND THREAD_SAFETY_KERNEL ${PUTTER_SOURCES} ${PUFFS_SOURCES})
list(TRANSFORM THREAD_SAFETY_KERNEL REPLACE "^${CMAKE_SOURCE_DIR}/" "")
# Every one of them that a host program compiles, gathered once all the
# programs are defined (a test list may add its own sources).
function(thread_safety_sources out)
  get_property(targets DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} PROPERTY BUILDSYSTEM_TARGETS)
  set(found)
  foreach(t IN LISTS targets)
    get_target_property(srcs ${t} SOURCES)
    if(srcs)
      list(TRANSFORM srcs REPLACE "^${CMAKE_SOURCE_DIR}/" "")
      list(APPEND found ${srcs})
    endif()
  endforeach()
  set(kernel ${THREAD_SAFETY_KERNEL})
  list(FILTER kernel INCLUDE REGEX "\\.cpp$")
  set(unused ${kernel})
  list(REMOVE_ITEM unused ${found})
  list(REMOVE_ITEM kernel ${unused})
  list(REMOVE_DUPLICATES kernel)
  list(SORT kernel)
  set(${out} ${kernel} PARENT_SCOPE)
endfunction()
# No source is left out: where the analysis cannot follow a pattern, the
# one function says so (NO_THREAD_SAFETY_ANALYSIS, sys/lock_annotations.h).
set(THREAD_SAFETY_CHECK ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/check-thread-safety.py
  --cxx ${SORVIK_TSA_CXX} --source ${CMAKE_SOURCE_DIR} --gen ${CMAKE_CURRENT_BINARY_DIR}/host-gen --jobs 3)
function(thread_safety_test)
  thread_safety_sources(sources)
  add_test(NAME kernel.thread_safety COMMAND ${THREAD_SAFETY_CHECK} ${sources})
  # The check runs three compilers at once (--jobs 3).
  set_tests_properties(kernel.thread_safety PROPERTIES PROCESSORS 3)
endfunction()
cmake_language(DEFER CALL thread_safety_test)
add_test(NAME kernel.thread_safety_faults COMMAND ${THREAD_SAFETY_CHECK}
  --expect ":13:41: error: releasing mutex 'c->lock' that was not held"
  --expect ":19:1: error: mutex 'c->lock' is not held on every path through here"
  --expect ":21:46: error: writing variable 'value' requires holding mutex 'c->lock' exclusively"
  --expect ":28:8: error: writing variable 'value' requires holding mutex 'c->lock' exclusively"
  --expect ":31:5: error: releasing mutex 'rw' that was not held"
  tools/tests/thread_safety/unbalanced.cpp)
