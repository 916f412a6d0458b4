// The kernel's packet filter as a host program, for the peer checks.
//
// bpf_filter_driver PROGRAM CORPUS.pcap
//   PROGRAM: an instruction count, then "code jt jf k" per instruction, in
//   decimal (the form tcpdump -ddd prints).
// Prints "valid 0|1" (the kernel's validator), then one line per frame:
// "<frame number> <filter result>", the frame's captured bytes as the flat
// buffer and its original length as the wire length.
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <vector>

#include "net/bpf.h"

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
	std::printf("valid %d\n", bpf_validate(prog.data(), static_cast<int>(prog.size())) ? 1 : 0);
	unsigned char rec[16];
	for (unsigned n = 1; std::fread(rec, 1, sizeof rec, f) == sizeof rec; n++) {
		uint32_t caplen = le32(rec + 8), wirelen = le32(rec + 12);
		std::vector<unsigned char> pkt(caplen);
		if (caplen > 262144 || std::fread(pkt.data(), 1, caplen, f) != caplen) {
			std::fprintf(stderr, "bpf_filter_driver: %s: truncated record %u\n", argv[2], n);
			return 1;
		}
		// The exact size, so a load past the end can only be seen, never read.
		std::printf("%u %u\n", n, static_cast<unsigned>(bpf_filter(prog.data(), pkt.data(), wirelen, caplen)));
	}
	std::fclose(f);
	return 0;
}
