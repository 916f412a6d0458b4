# The ARM test programs that tests/cpu-diff runs under both emulators.  Read
# by the ARM build (to build them) and by the host build (to register tests).
set(CPU_ARM_GROUPS dp-alu dp-shift mul mem block psr)
# Random instruction sequences, one program per seed.
set(CPU_ARM_RANDOM_SEEDS 1 2 3 4 20260101)
set(CPU_ARM_RANDOM_COUNT 4000)
# Small programs checking how a run ends (exit status, faults).
set(CPU_ARM_EXIT_PROGRAMS sys fault-udf fault-segv fault-null)
