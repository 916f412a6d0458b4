#!/usr/bin/env python3
"""Writes the known answers of the uBsec board tests (ubsec_vectors.h).

The answers come from python3-cryptography (DES, 3DES, AES in CBC), hmac
with hashlib (HMAC-MD5 and HMAC-SHA1, cut to 96 bits) and python's own pow,
for inputs drawn from a seeded generator; nothing of the kernel's code is
involved.  With --check the header in the tree must equal what this script
writes (the CTest tools.ubsec_vectors).
"""
import argparse
import hashlib
import hmac
import random
import sys

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

try:  # newer releases keep 3DES apart
    from cryptography.hazmat.decrepit.ciphers.algorithms import TripleDES
except ImportError:  # pragma: no cover
    TripleDES = algorithms.TripleDES

# Algorithm numbers of the crypto framework.
ALG = {"des": 1, "3des": 2, "aes": 11, "md5": 19, "sha1": 20}
KEYLEN = {"des": 8, "3des": 24}


def cbc(cipher, key, iv, data, encrypt):
    """CBC over the whole blocks of data; a trailing partial block stays."""
    bs = 16 if cipher == "aes" else 8
    whole = len(data) - len(data) % bs
    algo = algorithms.AES(key) if cipher == "aes" else TripleDES(key * 3 if cipher == "des" else key)
    c = Cipher(algo, modes.CBC(iv))
    op = c.encryptor() if encrypt else c.decryptor()
    return op.update(data[:whole]) + op.finalize() + data[whole:]


def hmac96(mac, key, data):
    return hmac.new(key, data, hashlib.md5 if mac == "md5" else hashlib.sha1).digest()[:12]


# name, cipher, key bytes, mac, mac key bytes, buffer length, MAC region,
# cipher region, IV offset, encrypt, IV in the buffer already
PACKETS = [
    ("3des_sha1_out", "3des", 24, "sha1", 20, 80, (0, 80), (16, 64), 8, True, False),
    ("3des_sha1_in", "3des", 24, "sha1", 20, 80, (0, 80), (16, 64), 8, False, True),
    ("des_md5_out", "des", 8, "md5", 16, 72, (0, 72), (16, 56), 8, True, False),
    ("des_md5_in", "des", 8, "md5", 16, 72, (0, 72), (16, 56), 8, False, True),
    ("3des_only_out", "3des", 24, None, 0, 48, None, (8, 40), 0, True, False),
    ("3des_only_in", "3des", 24, None, 0, 48, None, (8, 40), 0, False, True),
    ("sha1_only", None, 0, "sha1", 20, 61, (3, 58), None, 0, True, False),
    ("md5_key64_only", None, 0, "md5", 64, 100, (0, 100), None, 0, True, False),
    ("sha1_key0_only", None, 0, "sha1", 0, 20, (0, 20), None, 0, True, False),
    # SHA1-96 over 0-99 with 3DES over 8-99: the cipher starts 2 words in.
    ("3des_sha1_offset2", "3des", 24, "sha1", 20, 100, (0, 100), (8, 92), 0, True, True),
    ("aes128_sha1_out", "aes", 16, "sha1", 20, 96, (0, 96), (32, 64), 16, True, False),
    ("aes128_sha1_in", "aes", 16, "sha1", 20, 96, (0, 96), (32, 64), 16, False, True),
    ("aes192_md5_out", "aes", 24, "md5", 16, 80, (0, 80), (16, 64), 0, True, False),
    ("aes256_sha1_out", "aes", 32, "sha1", 20, 96, (0, 96), (32, 64), 16, True, False),
    ("aes256_sha1_in", "aes", 32, "sha1", 20, 96, (0, 96), (32, 64), 16, False, True),
    ("aes256_only_out", "aes", 32, None, 0, 64, None, (16, 48), 0, True, False),
]

MODEXP_BITS = [512, 1000, 1024, 1600, 2048]


def packet_case(rng, case):
    name, cipher, klen, mac, mklen, buflen, mreg, creg, ivoff, encrypt, iv_present = case
    key = bytes(rng.getrandbits(8) for _ in range(klen))
    mkey = bytes(rng.getrandbits(8) for _ in range(mklen))
    ivlen = 16 if cipher == "aes" else 8
    iv = bytes(rng.getrandbits(8) for _ in range(ivlen)) if cipher else b""
    plain = bytearray(rng.getrandbits(8) for _ in range(buflen))
    inp = bytearray(plain)
    out = bytearray(plain)
    if cipher:
        # The IV travels at its offset: present in the input, or written
        # there by the driver when it encrypts.
        if iv_present:
            inp[ivoff:ivoff + ivlen] = iv
        if iv_present or encrypt:
            out[ivoff:ivoff + ivlen] = iv
    if cipher:
        s, n = creg
        ct = cbc(cipher, key, iv, bytes(plain[s:s + n]), True)
        if encrypt:
            out[s:s + n] = ct
        else:
            inp[s:s + n] = ct  # the request brings the ciphertext
    # The MAC covers the packet as it travels: ciphertext either way.
    mbytes = bytes(out if encrypt else inp)
    digest = hmac96(mac, mkey, mbytes[mreg[0]:mreg[0] + mreg[1]]) if mac else b""
    return dict(name=name, cipher=ALG[cipher] if cipher else 0, klen=klen * 8, mac=ALG[mac] if mac else 0,
                mklen=mklen * 8, key=key, mkey=mkey, iv=iv, input=bytes(inp), output=bytes(out), digest=digest,
                mreg=mreg or (0, 0), creg=creg or (0, 0), ivoff=ivoff, encrypt=encrypt, iv_present=iv_present)


def le(n, nbytes):
    return n.to_bytes(nbytes, "little")


def modexp_case(rng, bits):
    m = rng.getrandbits(bits) | (1 << (bits - 1)) | 1
    b = rng.getrandbits(bits) % m
    e = rng.getrandbits(bits) | (1 << (bits - 1))
    nb = (bits + 7) // 8
    return dict(bits=bits, base=le(b, nb), exp=le(e, nb), mod=le(m, nb), result=le(pow(b, e, m), nb))


def c_bytes(b):
    if not b:
        return "{}"
    rows = [", ".join(f"0x{x:02x}" for x in b[i:i + 16]) for i in range(0, len(b), 16)]
    if len(rows) == 1:
        return "{" + rows[0] + "}"
    return "{\n    " + ",\n    ".join(rows) + "}"


def render():
    rng = random.Random(20270101)
    packets = [packet_case(rng, c) for c in PACKETS]
    modexps = [modexp_case(rng, bits) for bits in MODEXP_BITS]
    out = ["// Generated by dev/pci/tests/ubsec_vectors.py: known answers from python3-cryptography,",
           "// hmac/hashlib and python's pow for seeded inputs.  Do not edit.",
           "#pragma once", "", "#include <stdint.h>", "", "namespace ubsec_vectors {", ""]
    out.append("struct packet {")
    out.append("    const char* name;")
    out.append("    int cipher, cipher_bits, mac, mac_bits;  // algorithm numbers, key lengths")
    out.append("    const uint8_t* key;")
    out.append("    const uint8_t* mac_key;")
    out.append("    const uint8_t* iv;")
    out.append("    int len;  // of input and output")
    out.append("    const uint8_t* input;")
    out.append("    const uint8_t* output;")
    out.append("    const uint8_t* digest;  // 12 bytes, or none")
    out.append("    int mac_skip, mac_len, cipher_skip, cipher_len, iv_offset;")
    out.append("    bool encrypt, iv_present;")
    out.append("};")
    out.append("")
    for i, p in enumerate(packets):
        for field in ("key", "mkey", "iv", "input", "output", "digest"):
            data = p[field]
            out.append(f"inline constexpr uint8_t p{i}_{field}[{max(len(data), 1)}] = {c_bytes(data)};")
    out.append("")
    out.append("inline constexpr packet packets[] = {")
    for i, p in enumerate(packets):
        out.append(
            f"    {{\"{p['name']}\", {p['cipher']}, {p['klen']}, {p['mac']}, {p['mklen']}, p{i}_key, p{i}_mkey, "
            f"p{i}_iv, {len(p['input'])}, p{i}_input, p{i}_output, {f'p{i}_digest' if p['digest'] else 'nullptr'}, "
            f"{p['mreg'][0]}, {p['mreg'][1]}, {p['creg'][0]}, {p['creg'][1]}, {p['ivoff']}, "
            f"{'true' if p['encrypt'] else 'false'}, {'true' if p['iv_present'] else 'false'}}},")
    out.append("};")
    out.append("")
    out.append("struct modexp {")
    out.append("    unsigned bits;  // of the modulus, its top bit set")
    out.append("    const uint8_t* base;  // little-endian, (bits + 7) / 8 bytes each")
    out.append("    const uint8_t* exp;")
    out.append("    const uint8_t* mod;")
    out.append("    const uint8_t* result;")
    out.append("};")
    out.append("")
    for i, m in enumerate(modexps):
        for field in ("base", "exp", "mod", "result"):
            out.append(f"inline constexpr uint8_t m{i}_{field}[{len(m[field])}] = {c_bytes(m[field])};")
    out.append("")
    out.append("inline constexpr modexp modexps[] = {")
    for i, m in enumerate(modexps):
        out.append(f"    {{{m['bits']}, m{i}_base, m{i}_exp, m{i}_mod, m{i}_result}},")
    out.append("};")
    out.append("")
    out.append("}  // namespace ubsec_vectors")
    return "\n".join(out) + "\n"


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--check", metavar="HEADER", help="fail unless HEADER equals the output")
    ap.add_argument("-o", "--output", help="write the header here (default: standard output)")
    args = ap.parse_args()
    text = render()
    if args.check:
        with open(args.check) as f:
            if f.read() != text:
                print(f"{args.check} differs from what {sys.argv[0]} writes", file=sys.stderr)
                return 1
        print("1 passed, 0 failed")
        return 0
    if args.output:
        with open(args.output, "w") as f:
            f.write(text)
    else:
        sys.stdout.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
