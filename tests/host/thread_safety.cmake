# clang's thread-safety analysis (tools/check-thread-safety.py) over the
# lock headers and the sources written to it: each compiles clean with
# -Werror=thread-safety.  A source joins the list once the analysis follows
# its locking (guards, or REQUIRES/ACQUIRE/RELEASE on the functions a lock
# crosses).  The check's own test: a fixture with one fault of each kind
# must give each diagnostic.  clang++ is installed by tools/setup.sh.
find_program(SORVIK_TSA_CXX NAMES clang++-14 clang++ REQUIRED)
set(THREAD_SAFETY_SOURCES
  arch/cats/cy82c693.cpp
  dev/ccd.cpp
  dev/dksubr.cpp
  dev/dkwedge/dk.cpp
  dev/fss.cpp
  dev/md.cpp
  kern/kern_mutex.cpp
  kern/kern_rwlock.cpp
  kern/subr_cpufreq.cpp
  kern/subr_devsw.cpp
  kern/subr_iostat.cpp
  kern/sys_aio.cpp
  kern/sys_select.cpp
  kern/sysv_msg.cpp
  kern/sysv_sem.cpp
  kern/tty_conf.cpp
  kern/tty_ioctl.cpp
  netinet/tcp_timer.cpp
  opencrypto/crypto.cpp
  uvm/uvm_object.cpp
  vfs/miscfs/specfs/spec_vnops.cpp
  vfs/vfs_bio.cpp
  vfs/vfs_init.cpp)
set(THREAD_SAFETY_CHECK ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/check-thread-safety.py
  --cxx ${SORVIK_TSA_CXX} --source ${CMAKE_SOURCE_DIR} --gen ${CMAKE_CURRENT_BINARY_DIR}/host-gen)
add_test(NAME kernel.thread_safety COMMAND ${THREAD_SAFETY_CHECK} ${THREAD_SAFETY_SOURCES})
add_test(NAME kernel.thread_safety_faults COMMAND ${THREAD_SAFETY_CHECK}
  --expect ":13:41: error: releasing mutex 'c->lock' that was not held"
  --expect ":19:1: error: mutex 'c->lock' is not held on every path through here"
  --expect ":21:46: error: writing variable 'value' requires holding mutex 'c->lock' exclusively"
  --expect ":28:8: error: writing variable 'value' requires holding mutex 'c->lock' exclusively"
  --expect ":31:5: error: releasing mutex 'rw' that was not held"
  tools/tests/thread_safety/unbalanced.cpp)
