// ktrace-sample OUT: writes a trace file OUT through the kernel's own
// record builders and writer (the host build), one record of every payload
// type in each header version 0, 1 and 2, and OUT.expect.json beside it:
// a list with, per record in file order, every field a decoder should
// report (header and payload, named as the decoder names them; bytes as
// hex strings).

#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "kern/tests/ktrace_host_support.h"
#include "lib/libkern/libkern.h"
#include "sys/exec.h"
#include "sys/siginfo.h"
#include "sys/syscallvar.h"
#include "tests/host/host_kernel.h"

namespace {

using ktrace_host::memfile;
using ktrace_host::target;

// Gives two lowercase digits a byte, high half first, so 0x4f becomes "4f"; zero bytes give an
// empty string. The cast to unsigned char keeps a byte of 0x80 or more from becoming a negative
// index into digits.
std::string hex(const void* p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        const unsigned char c = static_cast<const unsigned char*>(p)[i];
        s += digits[c >> 4];
        s += digits[c & 15];
    }
    return s;
}

// Escapes only the quote and the backslash. Control characters pass through as they are, so
// callers must hand in plain text.
std::string quote(const std::string& s) {
    std::string o = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') o += '\\';
        o += c;
    }
    return o + "\"";
}

// The separator goes before each element but the first, so {1, 6, -3} gives [1, 6, -3] and an
// empty vector gives [].
std::string ints(const std::vector<long long>& v) {
    std::string s = "[";
    for (size_t i = 0; i < v.size(); ++i) s += (i ? ", " : "") + std::to_string(v[i]);
    return s + "]";
}

std::string strings(const std::vector<std::string>& v) {
    std::string s = "[";
    for (size_t i = 0; i < v.size(); ++i) s += (i ? ", " : "") + quote(v[i]);
    return s + "]";
}

// A type without a case here is still listed, under the name "?".
const char* type_name(int type) {
    switch (type) {
        case KTR_SYSCALL: return "syscall";
        case KTR_SYSRET: return "sysret";
        case KTR_NAMEI: return "namei";
        case KTR_GENIO: return "genio";
        case KTR_PSIG: return "psig";
        case KTR_CSW: return "csw";
        case KTR_EMUL: return "emul";
        case KTR_USER: return "user";
        case KTR_EXEC_ARG: return "execarg";
        case KTR_EXEC_ENV: return "execenv";
        case KTR_MIB: return "mib";
        case KTR_EXEC_FD: return "execfd";
        default: return "?";
    }
}

// The payload fields each record should decode to, in queue order.
std::vector<std::string> payload_fields;

// Each push must stand in the order its record is queued, because main pairs the two by index
// alone. The expected values are written out by hand rather than read back from the records, so a
// wrong builder shows up as a difference.
void produce_all() {
    const register_t args[3] = {3, 0x20001000, 17};
    ktr_syscall(4, args, 3);
    // 536875008 is 0x20001000 in decimal, and argsize counts bytes: three arguments of four bytes
    // make 12.
    payload_fields.push_back("\"code\": 4, \"argsize\": 12, \"args\": [3, 536875008, 17]");
    const register_t rv[2] = {17, 0};
    ktr_sysret(4, 0, rv);
    payload_fields.push_back("\"code\": 4, \"error\": 0, \"retval\": [17, 0]");
    ktr_sysret(5, 2, rv);  // a failed call: no result words
    // rv still holds 17 here, yet zeros are expected, because the error is not 0.
    payload_fields.push_back("\"code\": 5, \"error\": 2, \"retval\": [0, 0]");
    ktr_namei("/etc/motd", 9);
    payload_fields.push_back("\"path\": \"/etc/motd\"");
    // The two pieces are joined with no separator added; each length of 7 leaves out the
    // terminator.
    ktr_namei2("/emul/x", 7, "/bin/sh", 7);
    payload_fields.push_back("\"path\": \"/emul/x/bin/sh\"");
    static const char data[] = "hello, trace";
    ktr_genio(1, 1, data, 12, 0);
    payload_fields.push_back("\"fd\": 1, \"rw\": 1, \"data\": \"" + hex(data, 12) + "\"");
    // The mask is later printed from memory byte by byte, so its hex follows the machine's byte
    // order, not the way the words are written here.
    const uint32_t mask[4] = {0x4000, 0, 0, 0x80000000};
    ktr_psig(11, 0x8000, mask, nullptr);
    payload_fields.push_back("\"signo\": 11, \"handler\": 32768, \"mask\": \"" + hex(mask, 16) +
                             "\", \"code\": 0, \"info\": null");
    ksiginfo_t ksi{};
    ksi.ksi_flags = KSIF_TRAP;
    ksi.ksi_info._signo = 11;
    ksi.ksi_info._code = 1;
    ktr_psig(11, 0x8000, mask, &ksi);
    // The expected info is always KTR_PSIG_INFOSIZE bytes: the copied siginfo first, then zeros
    // for whatever it does not fill.
    unsigned char info[KTR_PSIG_INFOSIZE] = {};
    memcpy(info, &ksi.ksi_info, sizeof ksi.ksi_info);
    payload_fields.push_back("\"signo\": 11, \"handler\": 32768, \"mask\": \"" + hex(mask, 16) +
                             "\", \"code\": 1, \"info\": \"" + hex(info, sizeof info) + "\"");
    curlwp->l_syncobj = nullptr;
    ktr_csw(1, 1);  // out: held until the switch back
    ktr_csw(0, 0);  // in: the out record, then the in record
    payload_fields.push_back("\"out\": 1, \"user\": 1");
    payload_fields.push_back("\"out\": 0, \"user\": 0");
    ktr_emul();
    payload_fields.push_back("\"name\": \"sorvik\"");
    static const char udata[] = {1, 2, 3, 4, 5};
    (void)ktruser("an-identifier-longer-than-19", udata, sizeof udata, 0);
    // The identifier is expected cut to its first 19 characters, while the five data bytes stay
    // whole.
    payload_fields.push_back("\"id\": \"an-identifier-longe\", \"data\": \"" + hex(udata, sizeof udata) + "\"");
    // sizeof counts the literal's final NUL too, so 14 bytes are passed and the last string is
    // terminated like the others.
    static const char argv[] = "sh\0-c\0echo hi";
    ktr_execarg(argv, sizeof argv);
    payload_fields.push_back("\"strings\": " + strings({"sh", "-c", "echo hi"}));
    static const char envv[] = "HOME=/\0TERM=vt100";
    ktr_execenv(envv, sizeof envv);
    payload_fields.push_back("\"strings\": " + strings({"HOME=/", "TERM=vt100"}));
    const int mib[3] = {1, 6, -3};
    ktr_mib(mib, 3);
    payload_fields.push_back("\"name\": " + ints({1, 6, -3}));
    ktr_execfd(2, 1);
    payload_fields.push_back("\"fd\": 2, \"dtype\": 1");
}

}  // namespace

// Both outputs are built in memory and reach the disk only after all three versions have passed
// the count check. Returns 2 for wrong usage and 1 for a count mismatch or a file error.
int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: ktrace-sample OUT\n");
        return 2;
    }
    host::reset_machine_state();
    // Has to precede the first traced_lwp, whose constructor takes ktrace_lock.
    ktrace_host::tracing_up();

    memfile m;
    target t(&m);
    // Declared outside the loop because each traced_lwp points the process at the target and
    // releases it again in its destructor.
    struct proc tp {};
    tp.p_pid = 4321;
    strlcpy(tp.p_comm, "ktrace-sample", sizeof tp.p_comm);
    tp.p_emul = &emul_sorvik;

    std::string json = "[\n";
    bool first = true;
    for (int vers = 0; vers <= 2; ++vers) {
        // The header version travels in the trace flags, above the facility bits. The attachment
        // lasts one pass, so the next can start with another version.
        ktrace_host::traced_lwp tl(&tp, &t, KTRFAC_MASK | (vers << KTRFAC_VER_SHIFT));
        // Emptied each pass, since i restarts at 0 with the new queue.
        payload_fields.clear();
        produce_all();
        struct ktrace_entry* list = t.take();
        // The expected header fields, read before the writer converts them.
        size_t i = 0;
        for (struct ktrace_entry* kte = list; kte != nullptr; kte = kte->kte_next, ++i) {
            const struct ktr_header& h = kte->kte_kth;
            std::string rec = "  {\"version\": " + std::to_string(h.ktr_version) +
                              ", \"header_len\": " + std::to_string(h.ktr_version == 2 ? 56 : 44) +
                              ", \"len\": " + std::to_string(h.ktr_len) + ", \"type\": " + std::to_string(h.ktr_type) +
                              ", \"type_name\": " + quote(type_name(h.ktr_type)) +
                              ", \"pid\": " + std::to_string(h.ktr_pid) + ", \"comm\": " + quote(h.ktr_comm);
            // Before version 2 only the low 32 bits of the seconds are expected: 4294967301 would
            // be listed as 5.
            if (h.ktr_version == 2)
                rec += ", \"sec\": " + std::to_string(h.ktr_sec);
            else
                rec += ", \"sec\": " + std::to_string(static_cast<uint32_t>(h.ktr_sec));
            // Version 0 gives whole microseconds, rounded down (1999 ns becomes 1), and no thread
            // id.
            if (h.ktr_version == 0)
                rec += ", \"usec\": " + std::to_string(h.ktr_nsec / 1000);
            else
                rec += ", \"nsec\": " + std::to_string(h.ktr_nsec) + ", \"lid\": " + std::to_string(h.ktr_lid);
            rec += ", \"payload\": \"" + hex(kte->kte_buf, h.ktr_len) + "\"";
            // The bound matters when more records than expected were queued; the surplus ones are
            // still counted for the check below.
            if (i < payload_fields.size()) rec += ", " + payload_fields[i];
            json += (first ? "" : ",\n") + rec + "}";
            first = false;
        }
        if (i != payload_fields.size()) {
            fprintf(stderr, "ktrace-sample: %zu records queued for %zu expected\n", i, payload_fields.size());
            return 1;
        }
        // Comes last because the writer changes the headers read above. The memfile has its
        // default script, so it accepts every write whole, and the three versions follow one
        // another in m.data.
        ktrwrite(&t.ktd, list);
    }
    json += "\n]\n";

    FILE* out = fopen(argv[1], "wb");
    // fclose is checked as well, since buffered bytes may fail to reach the file only then.
    if (out == nullptr || fwrite(m.data.data(), 1, m.data.size(), out) != m.data.size() || fclose(out) != 0) {
        perror(argv[1]);
        return 1;
    }
    const std::string jpath = std::string(argv[1]) + ".expect.json";
    FILE* js = fopen(jpath.c_str(), "w");
    if (js == nullptr || fputs(json.c_str(), js) < 0 || fclose(js) != 0) {
        perror(jpath.c_str());
        return 1;
    }
    return 0;
}
