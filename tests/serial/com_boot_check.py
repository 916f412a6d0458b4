#!/usr/bin/python3
"""Boots the kernel with the Plug-and-Play serial card and checks the
attach lines of the three serial ports."""
import subprocess
import sys

WANT = [
    "com0 at isa0 port 0x3f8-0x3ff irq 4: ns16550a, working fifo",
    "com1 at isa0 port 0x2f8-0x2ff irq 3: ns16550a, working fifo",
    "com2 at isapnp0 port 0x2e8/8 irq 5: ns16550a, working fifo",
]


def main():
    emu, kernel = sys.argv[1], sys.argv[2]
    # The boot waits for a root device once the ports are attached.
    p = subprocess.run([emu, "--budget", "2G", "--timeout", "60", "--rtc-time", "0", "--com", "pnp", "--com",
                        "1,chip=16450", kernel], stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
    out = p.stdout.decode("latin-1")
    want = WANT[:1] + ["com1 at isa0 port 0x2f8-0x2ff irq 3: ns8250 or ns16450, no fifo"] + WANT[2:]
    missing = [w for w in want if w not in out]
    if missing:
        sys.stderr.write("FAIL: missing %s\n--- console ---\n%s" % (missing, out))
        sys.exit(1)
    print("com_boot: the three ports attached")


if __name__ == "__main__":
    main()
