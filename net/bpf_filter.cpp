// The filter machine: the interpreter over flat buffers and mbuf chains,
// and the validator that vets programs before anyone runs them.
//
// Nothing here allocates, sleeps or locks: every run keeps its state in
// the arguments and the caller's scratch words, so the interpreter may run
// at any interrupt level and on any number of packets at once.  Whatever a
// program does, it reads only inside the packet and its scratch words:
// every access that would leave them ends the run with 0 (reject).
#include "net/bpf.h"

#include "sys/endian.h"
#include "sys/mbuf.h"

namespace {

// Mbuf lengths are never negative in a sound chain; treat a broken one as
// empty rather than read before its data.
inline uint32_t mlen(const struct mbuf* m) { return m->m_len > 0 ? static_cast<uint32_t>(m->m_len) : 0u; }

inline const uint8_t* mdata(const struct mbuf* m) { return reinterpret_cast<const uint8_t*>(m->m_data); }

// The mbuf holding byte k, with k made relative to it; NULL past the chain.
inline const struct mbuf* m_seek(const struct mbuf* m, uint32_t* k) {
    // Empty mbufs are stepped over because off < 0 is never true. With lengths 14, 0 and 40, k =
    // 20 leaves 6 after the first, passes the second and stops in the third with k = 6.
    uint32_t off = *k;
    while (m != nullptr) {
        const uint32_t len = mlen(m);
        if (off < len) break;
        off -= len;
        m = m->m_next;
    }
    *k = off;
    return m;
}

// A value may span this mbuf and the next one, never more.  Inlined into
// the interpreter; m_xword and the others are the same for other callers.
[[gnu::always_inline]] inline uint32_t xword(const struct mbuf* m, uint32_t k, int* err) {
    // From here k is relative to m and below its length, so len - k neither wraps nor reaches 0.
    // The switch further down relies on that: only 1, 2 or 3 bytes can be left there.
    m = m_seek(m, &k);
    if (m == nullptr) goto bad;
    {
        const uint32_t len = mlen(m);
        const uint8_t* cp = mdata(m) + k;
        if (len - k >= 4) {
            *err = 0;
            return be32dec(cp);
        }
        const struct mbuf* m0 = m->m_next;
        // Only the directly following mbuf is consulted, even if it is empty. With 2 bytes left
        // here and 1 in the next mbuf the sum is 3, so the load fails whatever comes later in the
        // chain.
        if (m0 == nullptr || mlen(m0) + (len - k) < 4) goto bad;
        const uint8_t* np = mdata(m0);
        *err = 0;
        // The number of bytes left in the first mbuf decides the split; the rest come from the
        // start of the next, joined in big-endian order.
        switch (len - k) {
        case 1:
            return (static_cast<uint32_t>(cp[0]) << 24) | (static_cast<uint32_t>(np[0]) << 16) |
                   (static_cast<uint32_t>(np[1]) << 8) | np[2];
        case 2:
            return (static_cast<uint32_t>(cp[0]) << 24) | (static_cast<uint32_t>(cp[1]) << 16) |
                   (static_cast<uint32_t>(np[0]) << 8) | np[1];
        default:
            return (static_cast<uint32_t>(cp[0]) << 24) | (static_cast<uint32_t>(cp[1]) << 16) |
                   (static_cast<uint32_t>(cp[2]) << 8) | np[0];
        }
    }
bad:
    *err = 1;
    return 0;
}

[[gnu::always_inline]] inline uint32_t xhalf(const struct mbuf* m, uint32_t k, int* err) {
    m = m_seek(m, &k);
    if (m == nullptr) goto bad;
    {
        const uint32_t len = mlen(m);
        const uint8_t* cp = mdata(m) + k;
        if (len - k >= 2) {
            *err = 0;
            return be16dec(cp);
        }
        const struct mbuf* m0 = m->m_next;
        // Exactly one byte is left in m at this point, so a single byte in the next mbuf completes
        // the value.
        if (m0 == nullptr || mlen(m0) == 0) goto bad;
        *err = 0;
        return (static_cast<uint32_t>(cp[0]) << 8) | mdata(m0)[0];
    }
bad:
    *err = 1;
    return 0;
}

[[gnu::always_inline]] inline uint32_t xbyte(const struct mbuf* m, uint32_t k, int* err) {
    m = m_seek(m, &k);
    if (m == nullptr) {
        *err = 1;
        return 0;
    }
    *err = 0;
    return mdata(m)[k];
}

}  // namespace

uint32_t m_xword(const struct mbuf* m, uint32_t k, int* err) { return xword(m, k, err); }
uint32_t m_xhalf(const struct mbuf* m, uint32_t k, int* err) { return xhalf(m, k, err); }
uint32_t m_xbyte(const struct mbuf* m, uint32_t k, int* err) { return xbyte(m, k, err); }

// The scratch words start undefined: a validated program writes each word
// on every path before reading it.
uint32_t bpf_filter(const struct bpf_instruction* pc, const uint8_t* pkt, uint32_t wirelen, uint32_t buflen) {
    // bpf_filter_ext assumes 16 words when it gets no context, so this array must hold
    // BPF_MEMWORDS entries. A program that names a higher word is rejected at run time.
    uint32_t mem[BPF_MEMWORDS];
    struct bpf_run_args args = {pkt, wirelen, buflen, mem, nullptr};
    return bpf_filter_ext(nullptr, pc, &args);
}

// Runs until a return instruction or a failed check. pc must point to a program ending in a
// return, since nothing here knows its length; args->mem must hold as many words as the context
// asks for, or 16. Validate with the same context that is used to run.
uint32_t bpf_filter_ext(const struct bpf_context* bc, const struct bpf_instruction* pc, struct bpf_run_args* args) {
    if (pc == nullptr) return BPF_ACCEPT_ALL;
    const uint8_t* const p = args->pkt;
    const uint32_t buflen = args->buflen;
    uint32_t* const mem = args->mem;
    const uint32_t nwords = (bc != nullptr && bc->extwords != 0) ? static_cast<uint32_t>(bc->extwords) : BPF_MEMWORDS;
    // A and X start at 0, so a program may use them before loading them. The validator tracks only
    // the scratch words and depends on this.
    uint32_t A = 0, X = 0, k;
    int merr;

    // Stepping back cancels the first ++pc. Each continue then moves on by one instruction, which
    // makes jump distances count from the instruction after the jump.
    --pc;
    for (;;) {
        ++pc;
        switch (pc->code) {
        // Unknown codes reject the packet. This also catches codes the validator lets through by
        // class and mode but which have no case here, such as BPF_LD | BPF_MSH.
        default:
            return 0;
        case BPF_RET | BPF_K:
            return pc->k;
        case BPF_RET | BPF_A:
            return A;

        case BPF_LD | BPF_W | BPF_ABS:
            k = pc->k;
        ld_w:
            // The same case serves both packet forms, and the indexed loads enter at the label
            // with k already computed. A flat packet of length 0 can't be expressed, as it would
            // be taken for a chain.
            if (buflen != 0) {
                // The first test keeps buflen - k from wrapping, and comparing what is left avoids
                // an overflow in k + 4. With buflen 60, k = 56 is the last offset that works; k =
                // 58 leaves 2 bytes and rejects.
                if (k > buflen || buflen - k < 4) return 0;
                A = be32dec(p + k);
            } else {
                A = xword(reinterpret_cast<const struct mbuf*>(p), k, &merr);
                if (merr != 0) return 0;
            }
            continue;
        case BPF_LD | BPF_H | BPF_ABS:
            k = pc->k;
        ld_h:
            if (buflen != 0) {
                if (k > buflen || buflen - k < 2) return 0;
                A = be16dec(p + k);
            } else {
                A = xhalf(reinterpret_cast<const struct mbuf*>(p), k, &merr);
                if (merr != 0) return 0;
            }
            continue;
        case BPF_LD | BPF_B | BPF_ABS:
            k = pc->k;
        ld_b:
            if (buflen != 0) {
                if (k >= buflen) return 0;
                A = p[k];
            } else {
                A = xbyte(reinterpret_cast<const struct mbuf*>(p), k, &merr);
                if (merr != 0) return 0;
            }
            continue;
        case BPF_LD | BPF_W | BPF_IND:
            k = X + pc->k;
            // A sum smaller than X has wrapped past 32 bits. X = 0x10 with a constant of
            // 0xfffffff0 gives 0, which would otherwise read the start of the packet; negative
            // displacements therefore reject.
            if (k < X) return 0;
            goto ld_w;
        case BPF_LD | BPF_H | BPF_IND:
            k = X + pc->k;
            if (k < X) return 0;
            goto ld_h;
        case BPF_LD | BPF_B | BPF_IND:
            k = X + pc->k;
            if (k < X) return 0;
            goto ld_b;
        case BPF_LDX | BPF_B | BPF_MSH:
            k = pc->k;
            if (buflen != 0) {
                if (k >= buflen) return 0;
                // Turns the low four bits, a count of 32-bit words, into bytes, as needed to step
                // over an IPv4 header: a first byte of 0x45 gives 5 words, so X = 20.
                X = (p[k] & 0x0fu) << 2;
            } else {
                X = (xbyte(reinterpret_cast<const struct mbuf*>(p), k, &merr) & 0x0fu) << 2;
                if (merr != 0) return 0;
            }
            continue;

        case BPF_LD | BPF_W | BPF_LEN:
            // This is the full packet length, which can exceed the bytes present in the buffer. A
            // program that compares lengths may pass and still be rejected by a later load.
            A = args->wirelen;
            continue;
        case BPF_LDX | BPF_W | BPF_LEN:
            X = args->wirelen;
            continue;
        case BPF_LD | BPF_IMM:
            A = pc->k;
            continue;
        case BPF_LDX | BPF_IMM:
            X = pc->k;
            continue;
        case BPF_LD | BPF_MEM:
            // Checked on each run as well, so an unvalidated program can't index outside the
            // scratch words.
            if (pc->k >= nwords) return 0;
            A = mem[pc->k];
            continue;
        case BPF_LDX | BPF_MEM:
            if (pc->k >= nwords) return 0;
            X = mem[pc->k];
            continue;
        case BPF_ST:
            if (pc->k >= nwords) return 0;
            mem[pc->k] = A;
            continue;
        case BPF_STX:
            if (pc->k >= nwords) return 0;
            mem[pc->k] = X;
            continue;

        case BPF_JMP | BPF_JA:
            // Unvalidated programs may jump anywhere; validated ones only
            // forward inside the program.
            pc += pc->k;
            continue;
        case BPF_JMP | BPF_JEQ | BPF_K:
            // Distances are relative to the next instruction: from instruction 3 with jt = 0 and
            // jf = 2, a match goes on at 4 and a mismatch at 6.
            pc += (A == pc->k) ? pc->jt : pc->jf;
            continue;
        case BPF_JMP | BPF_JGT | BPF_K:
            pc += (A > pc->k) ? pc->jt : pc->jf;
            continue;
        case BPF_JMP | BPF_JGE | BPF_K:
            pc += (A >= pc->k) ? pc->jt : pc->jf;
            continue;
        case BPF_JMP | BPF_JSET | BPF_K:
            pc += (A & pc->k) ? pc->jt : pc->jf;
            continue;
        case BPF_JMP | BPF_JEQ | BPF_X:
            pc += (A == X) ? pc->jt : pc->jf;
            continue;
        case BPF_JMP | BPF_JGT | BPF_X:
            pc += (A > X) ? pc->jt : pc->jf;
            continue;
        case BPF_JMP | BPF_JGE | BPF_X:
            pc += (A >= X) ? pc->jt : pc->jf;
            continue;
        case BPF_JMP | BPF_JSET | BPF_X:
            pc += (A & X) ? pc->jt : pc->jf;
            continue;

        case BPF_ALU | BPF_ADD | BPF_X:
            // Arithmetic is unsigned and wraps modulo 2^32, so subtracting 1 from 0 gives
            // 0xffffffff.
            A += X;
            continue;
        case BPF_ALU | BPF_SUB | BPF_X:
            A -= X;
            continue;
        case BPF_ALU | BPF_MUL | BPF_X:
            A *= X;
            continue;
        case BPF_ALU | BPF_DIV | BPF_X:
            // X is known only at run time, so the validator can't rule out this division by zero.
            if (X == 0) return 0;
            A /= X;
            continue;
        case BPF_ALU | BPF_OR | BPF_X:
            A |= X;
            continue;
        case BPF_ALU | BPF_AND | BPF_X:
            A &= X;
            continue;
        case BPF_ALU | BPF_LSH | BPF_X:
            // Only the low byte of the count is used, and 32 to 255 give 0. The test is needed
            // because C++ leaves a 32-bit shift by 32 or more undefined.
            A = (X & 0xffu) < 32 ? A << (X & 0xffu) : 0;
            continue;
        case BPF_ALU | BPF_RSH | BPF_X:
            A = (X & 0xffu) < 32 ? A >> (X & 0xffu) : 0;
            continue;
        case BPF_ALU | BPF_ADD | BPF_K:
            A += pc->k;
            continue;
        case BPF_ALU | BPF_SUB | BPF_K:
            A -= pc->k;
            continue;
        case BPF_ALU | BPF_MUL | BPF_K:
            A *= pc->k;
            continue;
        case BPF_ALU | BPF_DIV | BPF_K:
            // The validator refuses a constant 0; an unvalidated one rejects.
            if (pc->k == 0) return 0;
            A /= pc->k;
            continue;
        case BPF_ALU | BPF_OR | BPF_K:
            A |= pc->k;
            continue;
        case BPF_ALU | BPF_AND | BPF_K:
            A &= pc->k;
            continue;
        case BPF_ALU | BPF_LSH | BPF_K:
            A = (pc->k & 0xffu) < 32 ? A << (pc->k & 0xffu) : 0;
            continue;
        case BPF_ALU | BPF_RSH | BPF_K:
            A = (pc->k & 0xffu) < 32 ? A >> (pc->k & 0xffu) : 0;
            continue;
        case BPF_ALU | BPF_NEG:
            A = 0u - A;
            continue;

        case BPF_MISC | BPF_TAX:
            X = A;
            continue;
        case BPF_MISC | BPF_TXA:
            A = X;
            continue;
        case BPF_MISC | BPF_COP:
            k = pc->k;
            goto cop;
        case BPF_MISC | BPF_COPX:
            k = X;
        cop:
            // The function index comes from the program, or from X for the indexed form, so it is
            // checked before the table is read. The function gets the run's arguments, including
            // the scratch words, and its result replaces A.
            if (bc == nullptr || bc->copfuncs == nullptr || k >= bc->nfuncs) return 0;
            A = bc->copfuncs[k](bc, args, A);
            continue;
        }
    }
}

// The validator follows every path at once: since jumps only go forward,
// one pass in program order sees every edge into an instruction before the
// instruction itself.  uninit[i] holds the scratch words that may still be
// unwritten when instruction i runs along some path reaching it.
bool bpf_validate_ext(const struct bpf_context* bc, const struct bpf_instruction* f, int count) {
    // The upper limit also protects uninit, which has exactly BPF_MAXINSNS entries.
    if (f == nullptr || count < 1 || count > BPF_MAXINSNS) return false;
    const uint32_t n = (bc != nullptr && bc->extwords != 0) ? static_cast<uint32_t>(bc->extwords) : BPF_MEMWORDS;
    if (n > BPF_MAX_MEMWORDS) return false;
    // One bit per scratch word: 16 words give 0xffff. The limit of 30 tested above keeps the shift
    // defined.
    const uint32_t all = (1u << n) - 1u;
    const uint32_t preinited = bc != nullptr ? bc->preinited : 0;
    // With a return at the end and jumps that only go forward inside the program, no run can pass
    // the last instruction or loop; it ends after at most count instructions.
    if (BPF_CLASS(f[count - 1].code) != BPF_RET) return false;

    uint32_t uninit[BPF_MAXINSNS];
    // Entries collect bits by OR from each predecessor, so they must start at 0. An instruction
    // that nothing reaches keeps 0, and its scratch reads are accepted because it never runs.
    for (int i = 0; i < count; i++) uninit[i] = 0;
    uninit[0] = all & ~preinited;

    const uint32_t ucount = static_cast<uint32_t>(count);
    for (uint32_t i = 0; i < ucount; i++) {
        const struct bpf_instruction* p = &f[i];
        uint32_t cur = uninit[i];
        bool falls = true;  // control reaches i + 1 from here
        switch (BPF_CLASS(p->code)) {
        case BPF_LD:
        case BPF_LDX:
            // Packet offsets are not judged here, since the packet's length is known only when the
            // program runs; the interpreter checks them.
            switch (BPF_MODE(p->code)) {
            case BPF_IMM:
            case BPF_ABS:
            case BPF_IND:
            case BPF_LEN:
            case BPF_MSH:
                break;
            case BPF_MEM:
                // A word is refused if even one path leaves it unwritten. If one branch stores
                // word 3 and the other does not, bit 3 is still set where they join, and a load of
                // word 3 there fails.
                if (p->k >= n || (cur & (1u << p->k)) != 0) return false;
                break;
            default:
                return false;
            }
            break;
        case BPF_ST:
        case BPF_STX:
            if (p->k >= n) return false;
            // The store counts only for instructions after this one, through cur, which is passed
            // on to the successors.
            cur &= ~(1u << p->k);
            break;
        case BPF_ALU:
            switch (BPF_OP(p->code)) {
            case BPF_ADD:
            case BPF_SUB:
            case BPF_MUL:
            case BPF_OR:
            case BPF_AND:
            case BPF_LSH:
            case BPF_RSH:
            case BPF_NEG:
                break;
            case BPF_DIV:
                if (BPF_SRC(p->code) == BPF_K && p->k == 0) return false;
                break;
            default:
                return false;
            }
            break;
        case BPF_JMP: {
            const uint32_t left = ucount - i - 1;  // instructions after this one
            switch (BPF_OP(p->code)) {
            case BPF_JA:
                // With 5 instructions and i = 1, left is 3, so k may be 0 to 2 and the furthest
                // target is 4. Comparing k itself, before any addition, keeps a huge k from
                // wrapping into a backward jump.
                if (p->k >= left) return false;
                uninit[i + 1 + p->k] |= cur;
                break;
            case BPF_JEQ:
            case BPF_JGT:
            case BPF_JGE:
            case BPF_JSET:
                if (p->jt >= left || p->jf >= left) return false;
                uninit[i + 1 + p->jt] |= cur;
                uninit[i + 1 + p->jf] |= cur;
                break;
            default:
                return false;
            }
            // Both targets have already received cur. Passing it to i + 1 as well would add a path
            // that doesn't exist and could refuse a valid program.
            falls = false;
            break;
        }
        case BPF_RET:
            falls = false;
            break;
        case BPF_MISC:
            switch (BPF_MISCOP(p->code)) {
            case BPF_COP:
                if (bc == nullptr || bc->copfuncs == nullptr || p->k >= bc->nfuncs) return false;
                break;
            case BPF_COPX:
                // The index is in X and unknown until the run, so only the presence of a function
                // table is required; the interpreter checks the range.
                if (bc == nullptr || bc->copfuncs == nullptr) return false;
                break;
            default:
                break;
            }
            break;
        }
        if (falls && i + 1 < ucount) uninit[i + 1] |= cur;
    }
    return true;
}

bool bpf_validate(const struct bpf_instruction* f, int count) { return bpf_validate_ext(nullptr, f, count); }

// Keeps the pointer and does not copy the table, so funcs must stay valid for as long as programs
// run with this context.
int bpf_set_cop(struct bpf_context* bc, const bpf_copfunc_t* funcs, size_t count) {
    bc->copfuncs = funcs;
    bc->nfuncs = count;
    return 0;
}

// Sets both values or, on an error, neither. Programs must be validated after this call, because
// the validator takes the word count and the prefilled words from the context. A count of 0
// selects the 16 ordinary words.
int bpf_set_extmem(struct bpf_context* bc, size_t words, uint32_t preinited) {
    if (words > BPF_MAX_MEMWORDS) return 22;  // EINVAL
    // Each prefilled bit must name an existing word: with words = 4, 0x0f is accepted and 0x10
    // refused. With words = 0 only an empty mask passes.
    if (words < 32 && (preinited >> words) != 0) return 22;
    bc->extwords = words;
    bc->preinited = preinited;
    return 0;
}
