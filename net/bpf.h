// Packet filter programs (the classic instruction set), their interpreter
// and validator, and the capture-hook switch through which drivers offer
// packets to packet capture.  Also the records the capture device
// exchanges with user programs.
//
// The interpreter and validator (net/bpf_filter.cpp) use nothing of the
// kernel but the mbuf layout: they build on a host compiler with this tree
// on the quote path and a <machine/types.h> (tests/host/machine/).
//
// Every record a user program sees is laid out for the 32-bit board: user
// addresses are 32-bit words, and the sizes are checked below.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct mbuf;
struct ifnet;

// ---- Instructions.

struct bpf_instruction {
    uint16_t code;
    uint8_t jt;  // instructions skipped when the condition holds
    uint8_t jf;  // instructions skipped when it does not
    uint32_t k;
};
static_assert(sizeof(struct bpf_instruction) == 8, "an instruction is 8 bytes");

// The program record of the set-filter request.
struct bpf_filter_program {
    uint32_t bf_len;    // instructions
    uint32_t bf_insns;  // user address of the first one
};
static_assert(sizeof(struct bpf_filter_program) == 8, "the program record is 8 bytes");

// Class, bits 0-2.
#define BPF_CLASS(code) ((code) & 0x07)
#define BPF_LD 0x00
#define BPF_LDX 0x01
#define BPF_ST 0x02
#define BPF_STX 0x03
#define BPF_ALU 0x04
#define BPF_JMP 0x05
#define BPF_RET 0x06
#define BPF_MISC 0x07

// Load size, bits 3-4.
#define BPF_SIZE(code) ((code) & 0x18)
#define BPF_W 0x00
#define BPF_H 0x08
#define BPF_B 0x10

// Load mode, bits 5-7.
#define BPF_MODE(code) ((code) & 0xe0)
#define BPF_IMM 0x00
#define BPF_ABS 0x20
#define BPF_IND 0x40
#define BPF_MEM 0x60
#define BPF_LEN 0x80
#define BPF_MSH 0xa0

// Arithmetic and jump operation, bits 4-7.
#define BPF_OP(code) ((code) & 0xf0)
#define BPF_ADD 0x00
#define BPF_SUB 0x10
#define BPF_MUL 0x20
#define BPF_DIV 0x30
#define BPF_OR 0x40
#define BPF_AND 0x50
#define BPF_LSH 0x60
#define BPF_RSH 0x70
#define BPF_NEG 0x80
#define BPF_JA 0x00
#define BPF_JEQ 0x10
#define BPF_JGT 0x20
#define BPF_JGE 0x30
#define BPF_JSET 0x40

// Operand source, bit 3 (arithmetic and jumps).
#define BPF_SRC(code) ((code) & 0x08)
#define BPF_K 0x00
#define BPF_X 0x08

// Return value, bit 4.
#define BPF_RVAL(code) ((code) & 0x18)
#define BPF_A 0x10

// Miscellaneous operation, bits 3-7.
#define BPF_MISCOP(code) ((code) & 0xf8)
#define BPF_TAX 0x00
#define BPF_COP 0x20
#define BPF_COPX 0x40
#define BPF_TXA 0x80

#define BPF_STMT(code, k) {static_cast<uint16_t>(code), 0, 0, static_cast<uint32_t>(k)}
#define BPF_JUMP(code, k, jt, jf) \
    {static_cast<uint16_t>(code), static_cast<uint8_t>(jt), static_cast<uint8_t>(jf), static_cast<uint32_t>(k)}

#define BPF_MAXINSNS 512      // longest program accepted
#define BPF_MEMWORDS 16       // scratch words of an ordinary program
#define BPF_MAX_MEMWORDS 30   // scratch words a context may ask for
#define BPF_ACCEPT_ALL 0xffffffffu  // "keep the whole packet"

// ---- Running programs.

struct bpf_context;

// One run of a program.  A buffer length of 0 means pkt is the first mbuf
// of a chain; otherwise pkt holds buflen flat bytes.
struct bpf_run_args {
    const uint8_t* pkt;
    uint32_t wirelen;  // the packet's full length
    uint32_t buflen;
    uint32_t* mem;     // scratch words
    void* arg;         // for the co-processor functions
};

typedef uint32_t (*bpf_copfunc_t)(const struct bpf_context* bc, struct bpf_run_args* args, uint32_t A);

// Co-processor functions and external scratch memory for kernel users.
struct bpf_context {
    const bpf_copfunc_t* copfuncs;
    size_t nfuncs;
    size_t extwords;   // 0: the 16 ordinary words
    uint32_t preinited;  // words the caller fills before each run
};

// Bytes of the packet to keep (0 rejects).  No program accepts everything.
uint32_t bpf_filter(const struct bpf_instruction* pc, const uint8_t* pkt, uint32_t wirelen, uint32_t buflen);
uint32_t bpf_filter_ext(const struct bpf_context* bc, const struct bpf_instruction* pc, struct bpf_run_args* args);

// True when the program is acceptable (without context, or with bc).
bool bpf_validate(const struct bpf_instruction* f, int count);
bool bpf_validate_ext(const struct bpf_context* bc, const struct bpf_instruction* f, int count);

// Contexts (bpf_create may sleep).
struct bpf_context* bpf_create(void);
void bpf_destroy(struct bpf_context* bc);
int bpf_set_cop(struct bpf_context* bc, const bpf_copfunc_t* funcs, size_t count);
int bpf_set_extmem(struct bpf_context* bc, size_t words, uint32_t preinited);

// The big-endian word, half word or byte at offset k of a chain; *err is
// set non-zero (and 0 returned) when the chain is too short.
uint32_t m_xword(const struct mbuf* m, uint32_t k, int* err);
uint32_t m_xhalf(const struct mbuf* m, uint32_t k, int* err);
uint32_t m_xbyte(const struct mbuf* m, uint32_t k, int* err);

// ---- Compiled-filter hooks.  No compiler is part of this system: bpf_jit
// stays 0 and programs are always interpreted.
typedef uint32_t (*bpfjit_func_t)(const struct bpf_context* bc, struct bpf_run_args* args);
struct bpfjit_ops {
    bpfjit_func_t (*bj_generate_code)(const struct bpf_context*, const struct bpf_instruction*, size_t);
    void (*bj_free_code)(bpfjit_func_t);
};
extern uint8_t bpf_jit;
extern struct bpfjit_ops bpfjit_module_ops;
bpfjit_func_t bpf_jit_generate(const struct bpf_context* bc, const struct bpf_instruction* insns, size_t count);
void bpf_jit_freecode(bpfjit_func_t func);

// ---- The capture-hook switch.  Callers use the tap operations only while
// the interface's capture handle is non-NULL (someone listens).
struct bpf_ops {
    void (*bpf_attach)(struct ifnet* ifp, unsigned int dlt, unsigned int hdrlen, void** driverp);
    void (*bpf_detach)(struct ifnet* ifp);
    void (*bpf_change_type)(struct ifnet* ifp, unsigned int dlt, unsigned int hdrlen);
    void (*bpf_tap)(void* arg, const uint8_t* pkt, unsigned int len);
    void (*bpf_mtap)(void* arg, struct mbuf* m);
    void (*bpf_mtap2)(void* arg, const void* data, unsigned int dlen, struct mbuf* m);
    void (*bpf_mtap_af)(void* arg, uint32_t af, struct mbuf* m);
    void (*bpf_mtap_sl_in)(void* arg, const uint8_t* chdr, struct mbuf** mp);
    void (*bpf_mtap_sl_out)(void* arg, const uint8_t* chdr, struct mbuf* m);
};

extern struct bpf_ops* volatile bpf_ops;
extern struct bpf_ops bpf_ops_stub;
extern struct bpf_ops bpf_ops_kernel;  // the capture device's (net/bpf.cpp)

// Start-up, before any driver attaches: the stub operations.
void bpf_setops(void);
// The capture device's initialisation replays the stub's pending
// attachments into its own operations between these two.
void bpf_ops_handover_enter(struct bpf_ops* ops);
void bpf_ops_handover_exit(void);

static inline void bpf_attach(struct ifnet* ifp, unsigned int dlt, unsigned int hdrlen, void** driverp) {
    bpf_ops->bpf_attach(ifp, dlt, hdrlen, driverp);
}
static inline void bpf_detach(struct ifnet* ifp) { bpf_ops->bpf_detach(ifp); }
static inline void bpf_change_type(struct ifnet* ifp, unsigned int dlt, unsigned int hdrlen) {
    bpf_ops->bpf_change_type(ifp, dlt, hdrlen);
}
static inline void bpf_tap(void* arg, const uint8_t* pkt, unsigned int len) { bpf_ops->bpf_tap(arg, pkt, len); }
static inline void bpf_mtap(void* arg, struct mbuf* m) { bpf_ops->bpf_mtap(arg, m); }
static inline void bpf_mtap2(void* arg, const void* data, unsigned int dlen, struct mbuf* m) {
    bpf_ops->bpf_mtap2(arg, data, dlen, m);
}
static inline void bpf_mtap_af(void* arg, uint32_t af, struct mbuf* m) { bpf_ops->bpf_mtap_af(arg, af, m); }
static inline void bpf_mtap_sl_in(void* arg, const uint8_t* chdr, struct mbuf** mp) {
    bpf_ops->bpf_mtap_sl_in(arg, chdr, mp);
}
static inline void bpf_mtap_sl_out(void* arg, const uint8_t* chdr, struct mbuf* m) {
    bpf_ops->bpf_mtap_sl_out(arg, chdr, m);
}

// ---- Link types.
#define DLT_NULL 0
#define DLT_EN10MB 1
#define DLT_ARCNET 7
#define DLT_SLIP 8
#define DLT_PPP 9
#define DLT_FDDI 10
#define DLT_RAW 12  // bare IP packets, no link header
#define DLT_IEEE802_11 105
#define DLT_ECONET 115
#define DLT_PPP_SERIAL 50  // PPP in HDLC-like framing: address, control, protocol

// ---- Records of the capture device.

// In front of every captured packet in a read buffer; records start at
// 4-byte offsets.  Host byte order.
struct bpf_capture_header {
    uint32_t bh_sec;
    uint32_t bh_usec;
    uint32_t bh_caplen;  // bytes of packet data that follow
    uint32_t bh_datalen;  // the packet's length on the wire
    uint16_t bh_hdrlen;  // record start to packet data
    uint8_t bh_pad[2];
};
static_assert(sizeof(struct bpf_capture_header) == 20, "the capture header is 20 bytes");
#define BPF_WORDALIGN(x) (((x) + 3u) & ~3u)

struct bpf_capture_stats {
    uint64_t bs_recv;
    uint64_t bs_drop;
    uint64_t bs_capt;
    uint64_t bs_padding[13];
};
static_assert(sizeof(struct bpf_capture_stats) == 128, "the statistics record is 128 bytes");

struct bpf_capture_stats_old {
    uint32_t bs_recv;
    uint32_t bs_drop;
};
static_assert(sizeof(struct bpf_capture_stats_old) == 8, "the older statistics record is 8 bytes");

struct bpf_peer_record {
    int32_t bde_bufsize;
    uint8_t bde_promisc;
    uint8_t bde_state;
    uint8_t bde_immediate;
    uint8_t bde_pad0;
    int32_t bde_hdrcmplt;
    int32_t bde_seesent;
    int32_t bde_pid;
    uint32_t bde_pad1;
    uint64_t bde_rcount;
    uint64_t bde_dcount;
    uint64_t bde_ccount;
    char bde_ifname[16];
};
static_assert(sizeof(struct bpf_peer_record) == 64, "the peer record is 64 bytes");
static_assert(offsetof(struct bpf_peer_record, bde_rcount) == 24, "the counts start at 24");
static_assert(offsetof(struct bpf_peer_record, bde_ifname) == 48, "the name starts at 48");

struct bpf_version_record {
    uint16_t bv_major;
    uint16_t bv_minor;
};
#define BPF_MAJOR_VERSION 1
#define BPF_MINOR_VERSION 1

struct bpf_link_type_list {
    uint32_t bfl_len;   // in: capacity; out: link types found
    uint32_t bfl_list;  // user address of an array of unsigned ints; 0: count only
};
static_assert(sizeof(struct bpf_link_type_list) == 8, "the link-type list record is 8 bytes");

struct bpf_timeout {
    int64_t tv_sec;
    int32_t tv_usec;
    uint32_t tv_pad;
};
static_assert(sizeof(struct bpf_timeout) == 16, "the time-out record is 16 bytes");

struct bpf_timeout_old {
    int32_t tv_sec;
    int32_t tv_usec;
};
static_assert(sizeof(struct bpf_timeout_old) == 8, "the older time-out record is 8 bytes");

// The older interface request: the name and 16 bytes.
struct bpf_ifreq_old {
    char ifr_name[16];
    uint8_t ifr_data[16];
};
static_assert(sizeof(struct bpf_ifreq_old) == 32, "the older interface request is 32 bytes");
#define BPF_IFREQ_SIZE 144

// ---- Control requests ('B').
#define BIOCGBLEN 0x40044266u
#define BIOCSBLEN 0xc0044266u
#define BIOCSETF 0x80084267u
#define BIOCFLUSH 0x20004268u
#define BIOCPROMISC 0x20004269u
#define BIOCGDLT 0x4004426au
#define BIOCGETIF 0x4090426bu
#define OBIOCGETIF 0x4020426bu
#define BIOCSETIF 0x8090426cu
#define OBIOCSETIF 0x8020426cu
#define OBIOCSRTIMEOUT 0x8008426du
#define OBIOCGRTIMEOUT 0x4008426eu
#define OBIOCGSTATS 0x4008426fu
#define BIOCGSTATS 0x4080426fu
#define BIOCIMMEDIATE 0x80044270u
#define BIOCVERSION 0x40044271u
#define BIOCGHDRCMPLT 0x40044274u
#define BIOCSHDRCMPLT 0x80044275u
#define BIOCSDLT 0x80044276u
#define BIOCGDLTLIST 0xc0084277u
#define BIOCGSEESENT 0x40044278u
#define BIOCSSEESENT 0x80044279u
#define BIOCSRTIMEOUT 0x8010427au
#define BIOCGRTIMEOUT 0x4010427bu
#define BIOCGFEEDBACK 0x4004427cu
#define BIOCSFEEDBACK 0x8004427du
