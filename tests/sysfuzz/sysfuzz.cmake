# Random system calls as an ordinary user (tests/user/sysfuzz.c as init of
# a root file system): a short seed set with the caches modelled and
# without, and the replays of faults the random runs found.  One root image
# per run, its /etc/sysfuzz.conf saying what to do; each run boots the real
# kernel on its image copy-on-write and tests/sysfuzz/sysfuzz_check.py
# judges the console.

set(SYSFUZZ_DIR ${CMAKE_BINARY_DIR}/ufs-images)
set(SYSFUZZ_MKFS $<TARGET_FILE:mkffsimage> --devsw ${CMAKE_SOURCE_DIR}/kern/subr_devsw.cpp)
set(SYSFUZZ_MKFS_OPTIONS --format ufs2 --label --size 16M --bsize 8192 --fsize 1024 --seed 31 --fsmnt /)
set(SYSFUZZ_IMAGES)
set(SYSFUZZ_CHECK ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/sysfuzz_check.py
    --emu $<TARGET_FILE:sorvik-emu> --kernel ${SORVIK_ARM_BINARY_DIR}/sorvik)

# sysfuzz_run(NAME CONF [checker options...]): CONF is the configuration's
# text with "\\n" between lines.
function(sysfuzz_run name conf)
  set(SYSFUZZ_CONF "${conf}")
  configure_file(${CMAKE_CURRENT_LIST_DIR}/root.manifest.in ${SYSFUZZ_DIR}/sysfuzz-${name}.manifest @ONLY)
  root_image(${SYSFUZZ_DIR}/sysfuzz-${name}.img ${SYSFUZZ_DIR}/sysfuzz-${name}.manifest ${SYSFUZZ_MKFS_OPTIONS})
  set(SYSFUZZ_IMAGES ${SYSFUZZ_IMAGES} ${SYSFUZZ_DIR}/sysfuzz-${name}.img PARENT_SCOPE)
  add_test(NAME sysfuzz.${name} COMMAND ${SYSFUZZ_CHECK} --image ${SYSFUZZ_DIR}/sysfuzz-${name}.img ${ARGN})
  set_tests_properties(sysfuzz.${name} PROPERTIES LABELS kernel TIMEOUT 300)
endfunction()

if(EXISTS ${CMAKE_SOURCE_DIR}/ufs/ffs/ffs_vfsops.cpp)
  # Four workers, 20,000 calls each a seed.
  sysfuzz_run(seeds_1_6 "workers 4\\ncalls 20000\\nseeds 1 6\\nstall 3\\n")
  # The caches modelled, a seed a run (each takes about twice as long);
  # the kernel must have turned the caches and the write buffer on.
  foreach(seed 3 4)
    sysfuzz_run(seed_${seed}_strict_caches "workers 4\\ncalls 20000\\nseeds ${seed}\\nstall 3\\n"
      --emu-option=--cache --emu-option=strict --expect "cpu0: DC enabled IC enabled WB enabled EABT")
  endforeach()

  # Seed 13 (a zero-length mlock inside an entry, then fork, panicked) and
  # one seed more that each run draws afresh, printed first in the log
  # with how to replay it (tests/sysfuzz/sysfuzz_check.py --rotate).  A
  # rotating seed that finds a fault joins the fixed ones here.
  set(SYSFUZZ_CONF "workers 4\\ncalls 20000\\nseeds 13\\nstall 3\\n")
  configure_file(${CMAKE_CURRENT_LIST_DIR}/root.manifest.in ${SYSFUZZ_DIR}/sysfuzz-rotating.manifest @ONLY)
  add_test(NAME sysfuzz.seed_13_and_rotating
    COMMAND ${SYSFUZZ_CHECK} --image ${SYSFUZZ_DIR}/sysfuzz-rotating.img --rotate 1
            --manifest ${SYSFUZZ_DIR}/sysfuzz-rotating.manifest --mkfs ${SYSFUZZ_MKFS} ${SYSFUZZ_MKFS_OPTIONS})
  set_tests_properties(sysfuzz.seed_13_and_rotating PROPERTIES LABELS kernel TIMEOUT 300)
  # Each run draws its own rotating seeds and logs how to replay them.
  add_test(NAME sysfuzz.rotating_seeds
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/sysfuzz_rotation_test.py)
  set_tests_properties(sysfuzz.rotating_seeds PROPERTIES LABELS kernel TIMEOUT 60)

  # A zero-length range call inside a map entry (the scratch pages, one
  # entry of two, named at the second), then fork and vfork as the
  # ordinary user: a wiring clipped the entry at one address on both sides,
  # and fork's amap copy of the empty entry asked for 0 slots.
  set(zero_range_calls
    "mlock|203 0x38001000 0|203(0x38001000, 0x0, 0x0, 0x0, 0x0, 0x0) -> 0x0"
    "munlock|204 0x38001000 0|204(0x38001000, 0x0, 0x0, 0x0, 0x0, 0x0) -> 0x0"
    "munmap|73 0x38001000 0|73(0x38001000, 0x0, 0x0, 0x0, 0x0, 0x0) -> 0x0"
    "madvise|75 0x38001000 0 1|75(0x38001000, 0x0, 0x1, 0x0, 0x0, 0x0) -> 0x0"
    "minherit|273 0x38001000 0 0|273(0x38001000, 0x0, 0x0, 0x0, 0x0, 0x0) -> 0x0"
    "mprotect|74 0x38001000 0 1|74(0x38001000, 0x0, 0x1, 0x0, 0x0, 0x0) -> 0x0"
    "msync|277 0x38001000 0 1|277(0x38001000, 0x0, 0x1, 0x0, 0x0, 0x0) -> 0x0"
    "mmap_fixed|197 0x38001000 0 3 0x1012 0xffffffff 0 0 0|197(0x38001000, 0x0, 0x3, 0x1012, 0xffffffff, 0x0) -> 0x38001000")
  foreach(entry ${zero_range_calls})
    string(REPLACE "|" ";" parts "${entry}")
    list(GET parts 0 what)
    list(GET parts 1 replay_call)
    list(GET parts 2 result)
    sysfuzz_run(replay_zero_length_${what}_then_fork "stall 2\\nreplay\\n${replay_call}\\n2\\n66\\n"
      --expect "sysfuzz: replay worker ended with status 0x0"
      --expect "sysfuzz:   call 0: ${result}")
  endforeach()

  # undelete(".") found its result to be its parent and left the directory
  # locked: the second call, or the stat after it, locked it again.
  sysfuzz_run(replay_undelete_dot "replay\\n205 s:.\\n205 s:.\\n439 s:. z:\\n"
    --expect "sysfuzz:   call 0: 205(0x38000200, 0x0, 0x0, 0x0, 0x0, 0x0) -> error 17"
    --expect "sysfuzz:   call 1: 205(0x38000202, 0x0, 0x0, 0x0, 0x0, 0x0) -> error 17"
    --expect "sysfuzz:   call 2: 439(0x38000204, 0x38000400, 0x0, 0x0, 0x0, 0x0) -> 0x0")
  # A refused lio_listio made the asynchronous-I/O worker (so LWP 2
  # existed), the worker could not be suspended (the caller waited for
  # ever), and the main thread's _lwp_exit left a process of the worker
  # alone that SIGKILL could not end.
  sysfuzz_run(replay_aio_worker
    "stall 3\\nreplay\\n406 0 0 1 0\\n313 2\\n401 0x80 z:\\n313 2\\n314 2\\n313 2\\n310\\n"
    --expect "sysfuzz: replay worker ended with status 0x0"
    --expect "sysfuzz:   call 0: 406(0x0, 0x0, 0x1, 0x0, 0x0, 0x0) -> error 14"
    --expect "sysfuzz:   call 1: 313(0x2, 0x0, 0x0, 0x0, 0x0, 0x0) -> error 3"
    --expect "sysfuzz:   call 2: 401(0x80, 0x38000400, 0x0, 0x0, 0x0, 0x0) -> 0x0"
    --expect "sysfuzz:   call 3: 313(0x2, 0x0, 0x0, 0x0, 0x0, 0x0) -> 0x0"
    --expect "sysfuzz:   call 4: 314(0x2, 0x0, 0x0, 0x0, 0x0, 0x0) -> 0x0"
    --expect "sysfuzz:   call 5: 313(0x2, 0x0, 0x0, 0x0, 0x0, 0x0) -> 0x0")
  # A process whose main thread exits with its other LWP suspended lives
  # on (the LWP may be continued), but SIGKILL must end it: a suspended
  # LWP took no kill signal, so nothing did, and it could never be reaped.
  sysfuzz_run(replay_suspended_last_lwp "stall 2\\nreplay\\n309 u: 0x80 0x38000600\\n310\\n"
    --expect "sysfuzz: replay worker ended with status 0x9"
    --expect "sysfuzz:   call 0: 309(0x38000500, 0x80, 0x38000600, 0x0, 0x0, 0x0) -> 0x0")
  # The clock's profiling tick of a profiled process read and wrote the
  # user's profile buffer on the interrupted thread's pcb and cleared its
  # recovery address: copyinstr interrupted between installing its own and
  # its first user load then took an unrecoverable fault.  The statistics
  # clock's interrupt (source 5) is raised at that load (copyinstr+0x30),
  # with the caches modelled as where it was seen.
  sysfuzz_run(replay_profiling_tick_in_copyinstr
    "stall 2\\nreplay\\n44 0x38001000 4096 0 1\\n205 0x11\\n205 0x11\\n205 0x11\\n"
    --emu-option=--irq-at --emu-option=copyinstr+0x30:5 --emu-option=--cache --emu-option=strict
    --expect "sysfuzz:   call 0: 44(0x38001000, 0x1000, 0x0, 0x1, 0x0, 0x0) -> 0x0"
    --expect "sysfuzz:   call 1: 205(0x11, 0x0, 0x0, 0x0, 0x0, 0x0) -> error 14"
    --expect "sysfuzz:   call 3: 205(0x11, 0x0, 0x0, 0x0, 0x0, 0x0) -> error 14")
endif()
add_custom_target(sysfuzz-images ALL DEPENDS ${SYSFUZZ_IMAGES})
