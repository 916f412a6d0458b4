#!/usr/bin/env python3
"""Longest-prefix cases for the radix tree, answered by the ipaddress module.

Writes one line per step to the output file:
  add <prefix>            a route for prefix
  del <prefix>            the route for prefix goes
  get <address> <prefix>  the longest installed prefix holding address,
                          or "none"
Prefixes are the documentation networks and prefixes inside them.
"""
import ipaddress
import random
import sys

BASES = [ipaddress.ip_network(n) for n in
         ("192.0.2.0/24", "198.51.100.0/24", "203.0.113.0/24", "2001:db8::/32")]


def random_prefix(rng):
    base = rng.choice(BASES)
    plen = rng.randint(base.prefixlen, base.max_prefixlen)
    span = base.max_prefixlen - base.prefixlen
    host = rng.getrandbits(span) if span else 0
    addr = int(base.network_address) | host
    return ipaddress.ip_network((addr, plen), strict=False)


def random_address(rng, installed):
    if installed and rng.random() < 0.6:
        net = rng.choice(sorted(installed, key=str))
        span = net.max_prefixlen - net.prefixlen
        return net.network_address + (rng.getrandbits(span) if span else 0)
    base = rng.choice(BASES)
    span = base.max_prefixlen - base.prefixlen
    return base.network_address + rng.getrandbits(span)


def main():
    out, seed, steps = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    rng = random.Random(seed)
    installed = set()
    lines = []
    for _ in range(steps):
        r = rng.random()
        if r < 0.45 or not installed:
            p = random_prefix(rng)
            if p not in installed:
                installed.add(p)
                lines.append(f"add {p}")
        elif r < 0.65:
            p = rng.choice(sorted(installed, key=str))
            installed.discard(p)
            lines.append(f"del {p}")
        else:
            a = random_address(rng, installed)
            best = None
            for p in installed:
                if p.version == a.version and a in p and (best is None or p.prefixlen > best.prefixlen):
                    best = p
            lines.append(f"get {a} {best if best is not None else 'none'}")
    with open(out, "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
