# Registered beside the code; included from cmake/kernel-sources.cmake.
# ---- ddblex: the debugger's lexer and expression evaluator, its line
# editor with the history ring, and its output layer.
list(APPEND KERNEL_MI_SOURCES ddb/db_lex.cpp ddb/db_expr.cpp ddb/db_input.cpp ddb/db_output.cpp)
# The debugger's error return and nesting bound on the board (suite ddb).
list(APPEND KERNEL_TARGET_TEST_SOURCES ddb/tests/db_lex_board_test.cpp)
# ---- ddb: the ARM instruction disassembler.
list(APPEND KERNEL_MI_SOURCES ddb/db_disasm.cpp)
list(APPEND KERNEL_BENCH_SOURCES ddb/tests/db_disasm_bench.cpp)
# ---- ddbinsp: the debugger's process walkers and listings, kill, the
# message buffer, panic string, event counters, open files, address
# identification and the show words that call their subsystems' printers.
list(APPEND KERNEL_MI_SOURCES ddb/db_proc.cpp ddb/db_xxx.cpp)
# ---- ddbcmd: the debugger's command tables, command loop, stop handler and
# panic hook.
list(APPEND KERNEL_MI_SOURCES ddb/db_command.cpp)
# "call" on the board: eleven arguments through the calling convention.
list(APPEND KERNEL_TARGET_TEST_SOURCES ddb/tests/db_command_board_test.cpp)
# ---- ddbrun: the debugger's run control: breakpoints, watchpoints and
# software single-step.
list(APPEND KERNEL_MI_SOURCES ddb/db_break.cpp ddb/db_watch.cpp ddb/db_run.cpp)
# ---- ddbsym: the debugger's symbol lookup and printing over the kernel
# symbol service, and ddb_init, which registers the image's own table
# (written into it after the link by tools/kernel-symtab.py).
list(APPEND KERNEL_MI_SOURCES ddb/db_sym.cpp ddb/db_demangle.cpp)
# The image's own table through the debugger on the board (suite ddb_sym).
list(APPEND KERNEL_TARGET_TEST_SOURCES ddb/tests/db_sym_board_test.cpp)
list(APPEND KERNEL_BENCH_SOURCES ddb/tests/db_sym_bench.cpp)
# ---- ddbmem: the debugger's memory access, its examine, print, search,
# write and set commands, its variables with the "ddb" nodes, the register
# variables.
list(APPEND KERNEL_MI_SOURCES ddb/db_access.cpp ddb/db_examine.cpp ddb/db_write_cmd.cpp ddb/db_variables.cpp)
# ---- ddb: the stops the console sessions of tests/ddb/*.exp type at.
list(APPEND KERNEL_TARGET_TEST_SOURCES ddb/tests/db_session_board_test.cpp)
