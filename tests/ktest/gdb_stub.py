"""A board run under gdb-multiarch through the emulator's debugger stub,
for the checks that read what no console line shows."""
import os
import re
import subprocess
import tempfile


def start(emu, args):
    """The emulator waiting for the debugger on a free port: (process, port),
    the port None (the process ended) with the line that should have named it."""
    proc = subprocess.Popen([emu, "--gdb", "tcp:0", "--gdb-wait", *args], stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    line = proc.stderr.readline().decode()
    m = re.search(r"debugger stub on 127\.0\.0\.1:(\d+)", line)
    if not m:
        proc.kill()
        proc.communicate()
        return proc, None, line
    return proc, m.group(1), line


def run_script(gdb, kernel, port, lines, timeout=240):
    """gdb's batch run of LINES after attaching to the stub on PORT."""
    script = ["set architecture armv4", "set pagination off", "set confirm off",
              f"target remote 127.0.0.1:{port}", *lines]
    with tempfile.NamedTemporaryFile("w", suffix=".gdb", delete=False) as f:
        f.write("\n".join(script) + "\n")
        path = f.name
    try:
        return subprocess.run([gdb, "-batch", "-nx", "-x", path, kernel], capture_output=True, timeout=timeout,
                              stdin=subprocess.DEVNULL)
    finally:
        os.unlink(path)


def report(results, log):
    """Prints each (name, fault or None) and the tally; the log only on a fault."""
    failed = 0
    for name, why in results:
        print(f"{'ok' if why is None else 'FAIL'} {name}" + ("" if why is None else f": {why}"))
        failed += why is not None
    if failed and log:
        print("--- gdb output ---\n" + log)
    print(f"{len(results) - failed} passed, {failed} failed")
    return 1 if failed else 0
