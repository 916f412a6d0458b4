// Built only by layout.warnings_fail_the_build, which expects the unused
// variable to stop the compile with each toolchain's own flags.
int warning_probe() {
    int unused_by_design = 1;
    return 0;
}
