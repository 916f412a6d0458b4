// The kernel's packet filter as a host program, for the peer checks.
//
// bpf_filter_driver PROGRAM CORPUS.pcap
//   PROGRAM: an instruction count, then "code jt jf k" per instruction, in
//   decimal (the form tcpdump -ddd prints).
// Prints "valid 0|1" (the kernel's validator), then, for a valid program,
// one line per frame:
// "<frame number> <flat result> <chain results...>": the frame's bytes as
// the flat buffer, then as mbuf chains of each layout below, always with
// the frame's original length as the wire length.
#include <algorithm>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "net/bpf.h"
#include "sys/mbuf.h"

namespace {

int usage()
{
	std::fprintf(stderr, "usage: bpf_filter_driver PROGRAM CORPUS.pcap\n");
	return 2;
}

bool read_program(const char *path, std::vector<bpf_instruction> &prog)
{
	std::FILE *f = std::fopen(path, "r");
	if (f == nullptr)
		return false;
	unsigned n;
	bool ok = std::fscanf(f, "%u", &n) == 1;
	for (unsigned i = 0; ok && i < n; i++) {
		unsigned code, jt, jf;
		unsigned long k;
		ok = std::fscanf(f, "%u %u %u %lu", &code, &jt, &jf, &k) == 4 &&
		     code <= 0xffff && jt <= 0xff && jf <= 0xff && k <= 0xffffffffUL;
		if (ok) {
			bpf_instruction ins{};
			ins.code = static_cast<uint16_t>(code);
			ins.jt = static_cast<uint8_t>(jt);
			ins.jf = static_cast<uint8_t>(jf);
			ins.k = static_cast<uint32_t>(k);
			prog.push_back(ins);
		}
	}
	std::fclose(f);
	return ok;
}

uint32_t le32(const unsigned char *p)
{
	return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// Chain layouts: the sizes of the leading mbufs (the rest in one more
// mbuf, or in pieces cycling through the sizes when `cycle`).  Every mbuf
// but the last holds at least 4 bytes, so a value never spans more than
// two of them.
struct layout {
	std::vector<uint32_t> sizes;
	bool cycle;
};
const layout layouts[] = {
	{{14}, false},          // the link header alone, as drivers give it
	{{4, 5, 6, 7}, true},   // values across many boundaries
	{{13, 4, 9}, false},    // boundaries inside the type and IPv4 fields
};

// Runs the program over the frame as a chain of `l`; each mbuf's data in
// its own exact-size allocation, so a read past one is seen.
uint32_t run_chain(const std::vector<bpf_instruction> &prog, const std::vector<unsigned char> &pkt,
		   uint32_t wirelen, const layout &l)
{
	std::vector<mbuf *> chain;
	std::vector<char *> data;
	for (uint32_t off = 0, i = 0; off < pkt.size(); i++) {
		uint32_t len = static_cast<uint32_t>(pkt.size()) - off;
		if (i < l.sizes.size() || l.cycle)
			len = std::min(len, l.sizes[i % l.sizes.size()]);
		auto *m = static_cast<mbuf *>(std::calloc(1, sizeof(mbuf)));
		auto *d = static_cast<char *>(std::malloc(len));
		std::memcpy(d, pkt.data() + off, len);
		m->m_data = d;
		m->m_len = static_cast<int>(len);
		if (!chain.empty())
			chain.back()->m_next = m;
		chain.push_back(m);
		data.push_back(d);
		off += len;
	}
	const uint32_t r = chain.empty() ? 0 :
		bpf_filter(prog.data(), reinterpret_cast<const uint8_t *>(chain[0]), wirelen, 0);
	for (auto *m : chain)
		std::free(m);
	for (auto *d : data)
		std::free(d);
	return r;
}

} // namespace

int main(int argc, char **argv)
{
	if (argc != 3)
		return usage();
	std::vector<bpf_instruction> prog;
	if (!read_program(argv[1], prog)) {
		std::fprintf(stderr, "bpf_filter_driver: %s: malformed program\n", argv[1]);
		return 1;
	}
	std::FILE *f = std::fopen(argv[2], "rb");
	if (f == nullptr) {
		std::perror(argv[2]);
		return 1;
	}
	unsigned char hdr[24];
	if (std::fread(hdr, 1, sizeof hdr, f) != sizeof hdr || le32(hdr) != 0xa1b2c3d4) {
		std::fprintf(stderr, "bpf_filter_driver: %s: not a little-endian pcap\n", argv[2]);
		return 1;
	}
	const bool valid = bpf_validate(prog.data(), static_cast<int>(prog.size()));
	std::printf("valid %d\n", valid ? 1 : 0);
	if (!valid)
		return 0;  // users never run what the validator refuses
	unsigned char rec[16];
	for (unsigned n = 1; std::fread(rec, 1, sizeof rec, f) == sizeof rec; n++) {
		uint32_t caplen = le32(rec + 8), wirelen = le32(rec + 12);
		std::vector<unsigned char> pkt(caplen);
		if (caplen > 262144 || std::fread(pkt.data(), 1, caplen, f) != caplen) {
			std::fprintf(stderr, "bpf_filter_driver: %s: truncated record %u\n", argv[2], n);
			return 1;
		}
		// The exact size, so a load past the end can only be seen, never read.
		std::printf("%u %u", n, static_cast<unsigned>(bpf_filter(prog.data(), pkt.data(), wirelen, caplen)));
		for (const layout &l : layouts)
			std::printf(" %u", static_cast<unsigned>(run_chain(prog, pkt, wirelen, l)));
		std::printf("\n");
	}
	std::fclose(f);
	return 0;
}
