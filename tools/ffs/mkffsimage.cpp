// mkffsimage: builds a fast-file-system image on the host from a manifest.
//
// The tool is written on its own from the on-disk format; it shares nothing
// with the kernel, so an image it makes is an independent witness of what
// the kernel must read.
//
// Usage:
//   mkffsimage -o OUT [options] [MANIFEST]
//
// Options (sizes take K, M or G suffixes):
//   --format ufs2|ufs1|ufs1-old  layout (default ufs2). ufs1 is the 32-bit
//                         layout with the 64-bit fields in use; ufs1-old is
//                         the old 32-bit layout whose directories have no
//                         type byte.
//   --sblock N            superblock byte offset: 8192, 65536 or 262144
//                         (default 65536 for ufs2, 8192 for the others)
//   --size N              file-system size in bytes (default 4M)
//   --bsize N --fsize N   block and fragment size (default 8192 / 1024)
//   --ncg N | --fpg N     number of cylinder groups or fragments per group
//   --ipg N | --density N inodes per group, or bytes of data per inode
//   --minfree P --optim time|space --maxbpg N --avgfilesize N --avgfpdir N
//   --clusters N          cluster summary size (0: no cluster accounting)
//   --clean / --dirty     fs_clean 1 or 0; --clean-byte N sets it raw
//   --fs-flags N          raw fs_flags; --journal-flag and --doquota2 add
//                         their bits (superblock fixtures only)
//   --snapinum A,B,...    inode numbers for the snapshot list
//   --seed N --time T     generation numbers, nanoseconds; base time
//   --fsmnt PATH --volname NAME
//   --inodefmt N          UFS1 inode format (ufs1-old defaults to -1)
//   --initediblk N        UFS2: initialised inodes per group (a multiple of
//                         the inodes per block; never below the used ones)
//   --old-cg              ufs1-old: group headers in the old fixed layout
//   --cpg N --nrpos N --interleave N --trackskew N   ufs1-old rotation
//   --room N              N more bytes after the file system: the bare image
//                         (or, with --label, the partition) is that much
//                         larger, leaving space for an end-of-partition journal
//   --journal-request N   ask the kernel for an in-file-system journal of N
//                         bytes (journal flag 0x1, location 2, N in word 1)
//   --journal-remove      ask the kernel to remove the recorded journal (0x2)
//   --journal-file N      a recorded in-file-system journal: a hidden,
//                         contiguous journal file of N bytes (a multiple of the
//                         block size)
//   --journal-end N       a recorded end-of-partition journal of N bytes just
//                         after the file system (needs --room N or more)
//   --quota2 user|group|both  in-file-system quotas: a hidden quota file per
//                         type with the usage of every id the image holds
//   --quota2-hash-shift N log2 of the quota files' hash chains (default 6)
//   --label               wrap the file system in a PC boot record with one
//                         0xA9 partition and a native label in its second
//                         sector; --part-start S (sector, default 63) and
//                         --slack N (bytes after the file system)
//   --cgoffset N --cgmask M  32-bit layouts: stagger group c's metadata by
//                         N * (c & ~M) fragments (default none)
//   --define NAME=VALUE   ${NAME} in manifest values becomes VALUE
//   --devsw FILE          driver table to resolve driver= names (the
//                         kernel's device-switch source)
//
// Manifest: one entry per line, '#' starts a comment, fields are
// KEY=VALUE; paths and values may be double-quoted with \n \t \\ \" \xHH
// escapes.
// Parent directories are created implicitly (0755, owner 0).
//   dir     PATH [mode=0755] [uid=N] [gid=N]
// A relative src= is taken from the manifest's directory.
//   file    PATH [mode=0644] [uid] [gid] one of: src=HOSTPATH | data=TEXT |
//           pattern=N [pseed=N]; optional holes=OFF:LEN,... (zeroed, and
//           unallocated where a whole block lies inside) and size=N (the
//           file is cut or zero-extended; with holes the extension is a hole)
//   link    PATH target=EXISTING      (hard link)
//   symlink PATH target=TEXT [mode=0755]
//   bdev|cdev PATH (major=N | driver=NAME) minor=N [mode=0600]
//   fifo    PATH [mode=0644]
//   whiteout PATH                     a whiteout entry (inode 1, type 14);
//           not in ufs1-old, whose directories have no type byte
// Every entry with an owner also takes flags=N (di_flags; 0x8 is UF_OPAQUE,
// the mark of an opaque directory).
//   quota   user|group id=N|default [bhard=N] [bsoft=N] [bgrace=S] [fhard=N]
//           [fsoft=N] [fgrace=S]   limits for --quota2 (blocks in 512-byte
//           units; omitted limits stay those of the default entry)
//   quota1  PATH type=user|group [mode=0600] [uid] [gid]  a version-1
//           quota file: a 32-byte record per id up to the largest id with
//           usage or limits (the quota entries above; id=default sets the
//           grace periods in id 0's record); not charged itself
//   attribute user.NAME|system.NAME [slot=1024] [mode=0600] [uid] [gid]
//           an extended-attribute backing file /.attribute/user/NAME (or
//           system/NAME) with its header and no values
//   attrval PATH attr=user.NAME data=TEXT|hex=HEX [gen=N]  a value of PATH's
//           inode in that backing file; gen= stores another generation
//
// The device number stored is this system's: major in bits 8-19, minor's
// low byte in bits 0-7 and its remaining bits from bit 20 on.

#include <algorithm>
#include <array>
#include <cerrno>
#include <cinttypes>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Turns the options and a text manifest into a complete image in memory and writes it out at the
// end. From main, Builder::layout fixes the geometry, parse_manifest fills a Tree of Node objects,
// and Builder::build numbers the inodes, places the data and writes the headers before
// Builder::write saves the result. Nodes and attributes live in global owning lists, so plain
// pointers to them stay good. used_ and iused_ must be final when write_groups counts them. Bad
// input ends the run here with status 1, so callers have no errors to pass on.
[[noreturn]] void die(const std::string& msg) {
    std::fprintf(stderr, "mkffsimage: %s\n", msg.c_str());
    std::exit(1);
}

constexpr uint32_t UFS1_MAGIC = 0x00011954;
constexpr uint32_t UFS2_MAGIC = 0x19540119;
constexpr uint32_t CGMAGIC = 0x00090255;
constexpr uint32_t SBSIZE_MAX = 8192;
// The furthest field written is the magic at byte 1372, which ends at 1376, so a superblock copy
// has to cover at least this much.
constexpr uint32_t SB_DEFINED = 1376;
constexpr int NDADDR = 12;
constexpr int NIADDR = 3;
constexpr uint32_t QUOTA2_MAGIC = 0xB746915E;

enum class Flavour { ufs2, ufs1, ufs1old };

// Scrambles a value with shifts and odd multipliers. Each step can be undone, so different inputs
// give different outputs, and a plain counter is enough as generator state.
uint64_t mix64(uint64_t x) {
    x += 0x9e3779b97f4a7c15ull;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}

struct Rng {
    // Only a counter. The same seed and the same number of earlier calls give the same value, so
    // adding or dropping a call changes the generation numbers and nanoseconds drawn after it.
    uint64_t s;
    uint64_t next() { return mix64(s++); }
};

// Reads in base 0, so 0x10 is 16 and 010 is 8, and takes one K, M or G suffix: 4M is 4 << 20, or
// 4194304. Nothing else may follow the digits; 4MB is refused.
uint64_t parse_num(const std::string& t, const char* what) {
    if (t.empty()) die(std::string("empty number for ") + what);
    char* end = nullptr;
    // strtoull leaves errno alone on success, so an older error would otherwise be taken for an
    // overflow.
    errno = 0;
    uint64_t v = std::strtoull(t.c_str(), &end, 0);
    if (errno) die(std::string("bad number for ") + what + ": " + t);
    std::string suf(end);
    if (suf == "K" || suf == "k") v <<= 10;
    else if (suf == "M" || suf == "m") v <<= 20;
    else if (suf == "G" || suf == "g") v <<= 30;
    else if (!suf.empty()) die(std::string("bad number for ") + what + ": " + t);
    return v;
}

// Negates after parsing, so suffixes work for negative values as well: -1K is -1024.
int64_t parse_snum(const std::string& t, const char* what) {
    if (!t.empty() && t[0] == '-') return -static_cast<int64_t>(parse_num(t.substr(1), what));
    return static_cast<int64_t>(parse_num(t, what));
}

bool pow2(uint64_t v) { return v && !(v & (v - 1)); }
// Smallest n with 2^n at least v. For the powers of two that layout passes in, this is the exact
// logarithm, such as 13 for 8192.
int log2i(uint64_t v) {
    int n = 0;
    while ((1ull << n) < v) n++;
    return n;
}
// Division rounded up, for b above 0: 2500 bytes need 3 fragments of 1024. roundup turns the same
// pair into 3072.
uint64_t howmany(uint64_t a, uint64_t b) { return (a + b - 1) / b; }
uint64_t roundup(uint64_t a, uint64_t b) { return howmany(a, b) * b; }

// What the command line can set. Builder keeps a reference, so the object must outlive it. Zero in
// sbloc, ncg, fpg, ipg, density, cpg or maxbpg leaves the choice to the builder.
struct Options {
    Flavour fmt = Flavour::ufs2;
    std::string out, manifest, devsw, fsmnt, volname;
    uint64_t size = 4 << 20;
    uint32_t bsize = 8192, fsize = 1024;
    uint32_t ncg = 0, fpg = 0, ipg = 0, density = 0;
    uint32_t minfree = 5, optim = 0, maxbpg = 0, avgfilesize = 16384, avgfpdir = 64;
    uint32_t clusters = 0;
    int clean = 1;
    uint32_t fs_flags = 0;
    std::vector<uint32_t> snapinum;
    uint64_t seed = 1;
    int64_t time = 1700000000;
    // Tells a given --inodefmt from an absent one, as the default depends on the format: 2 for
    // ufs1 and -1 for ufs1-old.
    bool inodefmt_set = false;
    int32_t inodefmt = 2;
    bool old_cg = false;
    uint32_t cpg = 0, nrpos = 8, interleave = 1, trackskew = 0;
    bool label = false;
    uint32_t part_start = 63;
    uint64_t slack = 0;
    // Set by --doquota2, which marks only the superblock. Quota files are made according to
    // quota2_types.
    bool quota2 = false;
    uint64_t sbloc = 0;
    uint32_t cgoffset = 0, cgmask = 0xffffffffu;
    // Negative means not given. Zero is a usable request, which write_groups raises to cover the
    // inodes in use.
    int64_t initediblk = -1;
    std::map<std::string, std::string> defines;
    uint64_t room = 0;
    uint64_t journal_request = 0, journal_file = 0, journal_end = 0;
    bool journal_remove = false;
    uint32_t quota2_types = 0;  // bit 0 users, bit 1 groups
    uint32_t quota2_hash_shift = 6;
};

// ---------------------------------------------------------------- manifest

enum class Kind { dir, reg, lnk, blk, chr, fifo, wht };

// One inode of the image. Several directory entries may point at the same Node, which is how hard
// links are held. An ino of 0 means that no number has been given yet, and it stays 0 for
// whiteouts.
struct Node {
    Kind kind = Kind::reg;
    uint16_t perm = 0644;
    uint32_t uid = 0, gid = 0;
    uint32_t ino = 0;
    int nlink = 0;
    // Contents of a regular file.
    std::vector<uint8_t> data;
    // The bytes are computed by pattern_byte while the file is written, and data stays empty.
    bool pattern = false;
    uint64_t pseed = 0;
    uint64_t size = 0;
    // Offset and length in bytes, in any order and free to overlap; write_file sorts and merges
    // them.
    std::vector<std::pair<uint64_t, uint64_t>> holes;
    std::string target;  // symlink
    uint64_t rdev = 0;
    std::vector<std::pair<std::string, Node*>> entries;  // directory, in order
    // Set for directories only. The root is its own parent, which gives it the right ".." entry.
    Node* parent = nullptr;
    // Direct subdirectories. The ".." of each is a link to this directory, so build adds the count
    // to nlink.
    int ndirs = 0;
    uint32_t mode_override = 0;  // hidden files: the whole mode word
    uint32_t flags = 0;          // di_flags
    uint32_t gen = 0;            // set when the inode is written
    uint64_t blocks = 0;         // di_blocks, set when the inode is written
    struct Attr* backing = nullptr;  // this file backs an attribute
    int quota1 = -1;                 // this file is a version-1 quota file of that type
};

// An extended-attribute backing file and the values it is to hold.
struct Attr {
    int ns = 1;  // 1 user, 2 system
    std::string name;
    // Room for one value. A record in the backing file is 12 bytes longer than this.
    uint32_t slot = 1024;
    Node* file = nullptr;
    struct Value {
        Node* node;
        std::vector<uint8_t> data;
        bool gen_set;
        uint32_t gen;
    };
    std::vector<Value> values;
};
// Owns the attributes. Nodes point at them through backing, and moving a unique_ptr into the list
// does not move the object.
std::vector<std::unique_ptr<Attr>> g_attrs;

// Limits of one quota entry; all ones is "no limit" as on disk.
struct QuotaLimits {
    // Marks the values that the manifest named, so the others can keep those of the default entry.
    // Indexes 0 to 2 are for blocks and 3 to 5 for files, hence the 3 * obj + k in the writers.
    bool set[6] = {};
    uint64_t v[6] = {};  // bhard bsoft bgrace fhard fsoft fgrace
};
std::map<std::pair<int, int64_t>, QuotaLimits> g_quota_limits;  // (type, id or -1)

// Owns the nodes in order of creation. Growth moves the unique_ptrs but not the nodes, so the raw
// pointers in entries and parent stay valid.
std::vector<std::unique_ptr<Node>> g_nodes;

Node* new_node(Kind k) {
    g_nodes.push_back(std::make_unique<Node>());
    g_nodes.back()->kind = k;
    return g_nodes.back().get();
}

// A value that does not begin with a quote is returned as it stands. Otherwise the quotes go and
// the escapes are resolved: "a\tb" gives three characters.
std::string unquote(const std::string& v, size_t line) {
    if (v.size() < 2 || v.front() != '"') return v;
    std::string r;
    for (size_t i = 1; i + 1 < v.size(); i++) {
        char c = v[i];
        if (c != '\\') {
            r += c;
            continue;
        }
        if (++i + 1 > v.size() - 1) die("line " + std::to_string(line) + ": dangling escape");
        char e = v[i];
        if (e == 'n') r += '\n';
        else if (e == 't') r += '\t';
        else if (e == '\\') r += '\\';
        else if (e == '"') r += '"';
        else if (e == 'x' && i + 2 < v.size()) {
            r += static_cast<char>(std::strtoul(v.substr(i + 1, 2).c_str(), nullptr, 16));
            i += 2;
        } else die("line " + std::to_string(line) + ": bad escape");
    }
    return r;
}

// ${NAME} in a value is replaced by a --define, so a manifest can name
// build outputs.
std::string expand(const std::string& v, const std::map<std::string, std::string>& defs, size_t line) {
    std::string r;
    for (size_t i = 0; i < v.size(); i++) {
        if (v[i] == '$' && i + 1 < v.size() && v[i + 1] == '{') {
            size_t e = v.find('}', i);
            if (e == std::string::npos) die("line " + std::to_string(line) + ": unterminated ${");
            auto it = defs.find(v.substr(i + 2, e - i - 2));
            if (it == defs.end()) die("line " + std::to_string(line) + ": undefined " + v.substr(i, e - i + 1));
            // The inserted text is not scanned again, since i jumps to the closing brace. A value
            // that itself holds ${...} is taken literally and cannot loop.
            r += it->second;
            i = e;
        } else {
            r += v[i];
        }
    }
    return r;
}

// Cuts a line at blanks outside quotes. Quotes and escapes stay in the field because unquote needs
// them later: data="a b" is one field of ten characters.
std::vector<std::string> split_fields(const std::string& s, size_t line) {
    std::vector<std::string> out;
    std::string cur;
    bool q = false, any = false;
    for (size_t i = 0; i < s.size(); i++) {
        char c = s[i];
        if (q) {
            cur += c;
            // An escaped character is copied along with its backslash, so \" does not end the
            // quoted part.
            if (c == '\\' && i + 1 < s.size()) cur += s[++i];
            else if (c == '"') q = false;
        } else if (c == '"') {
            q = true;
            cur += c;
            any = true;
        } else if (c == '#' && !any && cur.empty()) {
            // A comment can start only where a field could start; in data=a#b the sign is ordinary
            // text.
            break;
        } else if (c == ' ' || c == '\t') {
            if (!cur.empty()) out.push_back(cur), cur.clear();
        } else {
            cur += c;
        }
    }
    if (q) die("line " + std::to_string(line) + ": unterminated quote");
    if (!cur.empty()) out.push_back(cur);
    return out;
}

// Finds the names and their two majors, block first, by matching text in a C source, one row per
// line. Lines of another shape are passed over. An empty path gives an empty table, so driver=
// then finds no match.
std::map<std::string, std::pair<int, int>> load_devsw(const std::string& path) {
    std::map<std::string, std::pair<int, int>> t;
    if (path.empty()) return t;
    std::ifstream in(path);
    if (!in) die("cannot read " + path);
    std::string l;
    while (std::getline(in, l)) {
        // Rows of the name table look like {"name", bmajor, cmajor, ...}.
        size_t a = l.find("{\"");
        if (a == std::string::npos) continue;
        size_t b = l.find('"', a + 2);
        if (b == std::string::npos) continue;
        std::string name = l.substr(a + 2, b - a - 2);
        int bm = 0, cm = 0;
        if (std::sscanf(l.c_str() + b + 1, " , %d , %d", &bm, &cm) == 2) t[name] = {bm, cm};
    }
    return t;
}

// The names of the image. It starts with a root alone and grows as manifest lines arrive; the
// nodes belong to g_nodes.
class Tree {
public:
    Node* root;
    Tree() {
        root = new_node(Kind::dir);
        root->perm = 0755;
        root->parent = root;
    }

    // Empty parts are dropped, so /a//b/ and a/b are the same path and / has no components. The
    // limit of 255 follows from the directory entry, which keeps a name's length in one byte.
    static std::vector<std::string> components(const std::string& p, size_t line) {
        std::vector<std::string> c;
        std::string cur;
        for (char ch : p) {
            if (ch == '/') {
                if (!cur.empty()) c.push_back(cur), cur.clear();
            } else cur += ch;
        }
        if (!cur.empty()) c.push_back(cur);
        for (auto& x : c) {
            if (x == "." || x == ".." || x.size() > 255)
                die("line " + std::to_string(line) + ": bad path component '" + x + "'");
        }
        return c;
    }

    Node* lookup(Node* d, const std::string& n) {
        for (auto& e : d->entries)
            if (e.first == n) return e.second;
        return nullptr;
    }

    // Walks the first upto components and creates the missing ones, owned by 0 with mode 0755. A
    // later dir line for such a path finds the directory and only changes its attributes.
    Node* dir_of(const std::vector<std::string>& c, size_t upto, size_t line) {
        Node* d = root;
        for (size_t i = 0; i < upto; i++) {
            Node* n = lookup(d, c[i]);
            if (!n) {
                n = new_node(Kind::dir);
                n->perm = 0755;
                n->parent = d;
                d->entries.push_back({c[i], n});
            } else if (n->kind != Kind::dir) {
                die("line " + std::to_string(line) + ": '" + c[i] + "' is not a directory");
            }
            d = n;
        }
        return d;
    }

    // Gives null when a component is missing or something other than a directory stands in the
    // middle. Unlike dir_of it creates nothing.
    Node* find(const std::string& p, size_t line) {
        auto c = components(p, line);
        Node* d = root;
        for (auto& x : c) {
            if (d->kind != Kind::dir || !(d = lookup(d, x))) return nullptr;
        }
        return d;
    }

    // Enters n under the last component. For a link line n has a name already; directories are
    // refused there, so a directory gets its parent set once.
    void add(const std::string& path, Node* n, size_t line) {
        auto c = components(path, line);
        if (c.empty()) die("line " + std::to_string(line) + ": the root exists already");
        Node* d = dir_of(c, c.size() - 1, line);
        if (lookup(d, c.back())) die("line " + std::to_string(line) + ": '" + path + "' exists");
        if (n->kind == Kind::dir) n->parent = d;
        d->entries.push_back({c.back(), n});
    }
};

// One scrambled word serves 8 bytes of the file: off >> 3 picks the word and off & 7 the byte, so
// offset 13 is byte 5 of word 1. A byte depends only on seed and offset and can be checked without
// the ones before it.
uint8_t pattern_byte(uint64_t seed, uint64_t off) {
    return static_cast<uint8_t>(mix64(seed * 0x100000001b3ull ^ (off >> 3)) >> (8 * (off & 7)));
}

// Handles one line at a time. take() removes the keys that an entry understands, and a key still
// in kv at the end of the line is an error. Lines act in order, so a link target, an attribute or
// a file that gets a value must come earlier.
void parse_manifest(const Options& o, Tree& t) {
    if (o.manifest.empty()) return;
    std::ifstream in(o.manifest);
    if (!in) die("cannot read " + o.manifest);
    auto devsw = load_devsw(o.devsw);
    std::string l;
    size_t line = 0;
    while (std::getline(in, l)) {
        line++;
        auto f = split_fields(l, line);
        if (f.empty()) continue;
        if (f.size() < 2) die("line " + std::to_string(line) + ": entry without a path");
        const std::string& kw = f[0];
        const std::string path = unquote(f[1], line);
        std::map<std::string, std::string> kv;
        // Quotes are resolved first and ${NAME} is replaced after that, in a line already cut into
        // fields. A define may therefore hold blanks, quotes or backslashes and is not
        // interpreted. If a key is repeated, the last one counts.
        for (size_t i = 2; i < f.size(); i++) {
            size_t eq = f[i].find('=');
            if (eq == std::string::npos) die("line " + std::to_string(line) + ": expected KEY=VALUE: " + f[i]);
            kv[f[i].substr(0, eq)] = expand(unquote(f[i].substr(eq + 1), line), o.defines, line);
        }
        // Reads a key and removes it, which marks it as known. An absent key and an empty value
        // both give an empty string.
        auto take = [&](const char* k) -> std::string {
            auto it = kv.find(k);
            if (it == kv.end()) return "";
            std::string v = it->second;
            kv.erase(it);
            return v;
        };
        // The mode is read as octal with or without a leading 0 and cut to the twelve permission
        // bits. Without uid, gid or flags the node keeps what it has.
        auto owner = [&](Node* n, uint16_t defmode) {
            std::string m = take("mode");
            n->perm = m.empty() ? defmode : static_cast<uint16_t>(std::strtoul(m.c_str(), nullptr, 8) & 07777);
            std::string u = take("uid"), g = take("gid");
            if (!u.empty()) n->uid = static_cast<uint32_t>(parse_num(u, "uid"));
            if (!g.empty()) n->gid = static_cast<uint32_t>(parse_num(g, "gid"));
            std::string fl = take("flags");
            if (!fl.empty()) n->flags = static_cast<uint32_t>(parse_num(fl, "flags"));
        };
        if (kw == "dir") {
            // A directory that exists, made implicitly or as the root, is changed in place, with
            // its present mode as the default. If the path names something else, add reports the
            // clash.
            Node* existing = t.find(path, line);
            if (existing && existing->kind == Kind::dir) owner(existing, existing->perm);
            else {
                Node* n = new_node(Kind::dir);
                owner(n, 0755);
                t.add(path, n, line);
            }
        } else if (kw == "file") {
            Node* n = new_node(Kind::reg);
            owner(n, 0644);
            // Has to be counted before take() removes the keys. With none of the three the file is
            // empty, or all zeros if size= is given.
            int sources = static_cast<int>(kv.count("src") + kv.count("data") + kv.count("pattern"));
            if (sources > 1) die("line " + std::to_string(line) + ": give one of src, data and pattern");
            std::string src = take("src"), data = take("data"), pat = take("pattern");
            std::string ps = take("pseed"), holes = take("holes"), sz = take("size");
            if (!src.empty()) {
                if (src[0] != '/') {
                    size_t slash = o.manifest.rfind('/');
                    if (slash != std::string::npos) src = o.manifest.substr(0, slash + 1) + src;
                }
                std::ifstream h(src, std::ios::binary);
                if (!h) die("line " + std::to_string(line) + ": cannot read " + src);
                n->data.assign(std::istreambuf_iterator<char>(h), {});
                n->size = n->data.size();
            } else if (!pat.empty()) {
                n->pattern = true;
                n->size = parse_num(pat, "pattern");
                n->pseed = ps.empty() ? 1 : parse_num(ps, "pseed");
            } else {
                n->data.assign(data.begin(), data.end());
                n->size = n->data.size();
            }
            if (!holes.empty()) {
                std::stringstream ss(holes);
                std::string h;
                while (std::getline(ss, h, ',')) {
                    size_t c = h.find(':');
                    if (c == std::string::npos) die("line " + std::to_string(line) + ": holes are OFF:LEN");
                    n->holes.push_back({parse_num(h.substr(0, c), "hole"), parse_num(h.substr(c + 1), "hole")});
                }
            }
            if (!sz.empty()) {
                // Stored data is cut or filled up with zeros. A pattern has no stored data, so
                // growth becomes a hole from the old end: pattern=1000 with size=5000 adds
                // 1000:4000. Shrinking needs only the new size.
                uint64_t s = parse_num(sz, "size");
                if (!n->pattern) n->data.resize(s, 0);
                else if (s > n->size) n->holes.push_back({n->size, s - n->size});
                n->size = s;
            }
            t.add(path, n, line);
        } else if (kw == "link") {
            std::string tg = take("target");
            Node* n = t.find(tg, line);
            if (!n) die("line " + std::to_string(line) + ": no such link target " + tg);
            if (n->kind == Kind::dir) die("line " + std::to_string(line) + ": hard link to a directory");
            t.add(path, n, line);
        } else if (kw == "symlink") {
            Node* n = new_node(Kind::lnk);
            owner(n, 0755);
            n->target = take("target");
            if (n->target.empty()) die("line " + std::to_string(line) + ": symlink without target");
            n->size = n->target.size();
            t.add(path, n, line);
        } else if (kw == "bdev" || kw == "cdev") {
            Node* n = new_node(kw == "bdev" ? Kind::blk : Kind::chr);
            owner(n, 0600);
            std::string mj = take("major"), drv = take("driver"), mn = take("minor");
            int64_t major = -1;
            if (!mj.empty()) major = static_cast<int64_t>(parse_num(mj, "major"));
            else if (!drv.empty()) {
                auto it = devsw.find(drv);
                if (it == devsw.end()) die("line " + std::to_string(line) + ": unknown driver " + drv + " (give --devsw)");
                major = kw == "bdev" ? it->second.first : it->second.second;
                if (major < 0) die("line " + std::to_string(line) + ": driver " + drv + " has no such major");
            } else die("line " + std::to_string(line) + ": device without major or driver");
            if (major > 0xfff) die("line " + std::to_string(line) + ": major above 4095");
            uint64_t minor = mn.empty() ? 0 : parse_num(mn, "minor");
            if (minor > 0xfffff) die("line " + std::to_string(line) + ": minor above 20 bits");
            // Minor bits 8 to 19 move up by 12 to make room for the major. Major 4 and minor 0x123
            // give 0x400 | 0x23 | 0x100000, which is 0x100423.
            n->rdev = (static_cast<uint64_t>(major) << 8) | (minor & 0xff) | ((minor & ~0xffull) << 12);
            t.add(path, n, line);
        } else if (kw == "whiteout") {
            if (o.fmt == Flavour::ufs1old) die("line " + std::to_string(line) + ": ufs1-old directories hold no whiteouts");
            // Takes no attributes, so a mode= or uid= on this line stays in kv and is refused
            // below.
            t.add(path, new_node(Kind::wht), line);
        } else if (kw == "fifo") {
            Node* n = new_node(Kind::fifo);
            owner(n, 0644);
            t.add(path, n, line);
        } else if (kw == "quota") {
            int type = path == "user" ? 0 : path == "group" ? 1 : -1;
            if (type < 0) die("line " + std::to_string(line) + ": quota type is user or group");
            std::string id = take("id");
            if (id.empty()) die("line " + std::to_string(line) + ": quota without id=");
            // -1 stands for the default entry. Real ids lie in 0..2^32 - 1, so the two cannot meet
            // in the map.
            int64_t key = id == "default" ? -1 : static_cast<int64_t>(parse_num(id, "id"));
            if (key > 0xffffffffll) die("line " + std::to_string(line) + ": id above 32 bits");
            // Lines for the same type and id fill one entry, and a limit that is named again
            // replaces the earlier one.
            QuotaLimits& q = g_quota_limits[{type, key}];
            const char* names[6] = {"bhard", "bsoft", "bgrace", "fhard", "fsoft", "fgrace"};
            for (int i = 0; i < 6; i++) {
                std::string v = take(names[i]);
                if (v.empty()) continue;
                q.set[i] = true;
                // "none" becomes all ones, and the signed parse gives the same for -1.
                q.v[i] = v == "none" ? ~0ull : static_cast<uint64_t>(parse_snum(v, names[i]));
            }
        } else if (kw == "quota1") {
            Node* n = new_node(Kind::reg);
            owner(n, 0600);
            std::string ty = take("type");
            n->quota1 = ty == "user" ? 0 : ty == "group" ? 1 : -1;
            if (n->quota1 < 0) die("line " + std::to_string(line) + ": quota1 needs type=user or type=group");
            t.add(path, n, line);
        } else if (kw == "attribute") {
            size_t dot = path.find('.');
            std::string nsname = path.substr(0, dot == std::string::npos ? 0 : dot);
            auto a = std::make_unique<Attr>();
            a->ns = nsname == "user" ? 1 : nsname == "system" ? 2 : 0;
            // Without a dot nsname is empty and ns is 0, so the test succeeds before dot + 1 is
            // looked at. A slash is refused because the name becomes the last component of a path.
            if (!a->ns || dot + 1 >= path.size() || path.find('/') != std::string::npos)
                die("line " + std::to_string(line) + ": attribute is user.NAME or system.NAME");
            a->name = path.substr(dot + 1);
            for (auto& x : g_attrs)
                if (x->ns == a->ns && x->name == a->name) die("line " + std::to_string(line) + ": attribute given twice");
            std::string sl = take("slot");
            if (!sl.empty()) a->slot = static_cast<uint32_t>(parse_num(sl, "slot"));
            if (a->slot == 0 || a->slot > (1u << 20)) die("line " + std::to_string(line) + ": slot size is 1..1M");
            Node* n = new_node(Kind::reg);
            owner(n, 0600);
            n->backing = a.get();
            a->file = n;
            // Creates /.attribute and the namespace directory where needed. With backing set, the
            // node is left out of the ordinary pass in build and written by write_backing_file.
            t.add("/.attribute/" + nsname + "/" + a->name, n, line);
            g_attrs.push_back(std::move(a));
        } else if (kw == "attrval") {
            Node* n = t.find(path, line);
            if (!n) die("line " + std::to_string(line) + ": no such file " + path);
            if (n->backing) die("line " + std::to_string(line) + ": a backing file holds no values");
            std::string an = take("attr"), data = take("data"), hex = take("hex"), gen = take("gen");
            Attr* a = nullptr;
            for (auto& x : g_attrs)
                if ((x->ns == 1 ? "user." : "system.") + x->name == an) a = x.get();
            if (!a) die("line " + std::to_string(line) + ": attribute " + an + " is not declared before");
            // Keeps gen=0 apart from no gen= at all; in the second case write_backing_file uses
            // the generation of the file's own inode.
            Attr::Value v{n, {}, !gen.empty(), gen.empty() ? 0u : static_cast<uint32_t>(parse_num(gen, "gen"))};
            if (!hex.empty()) {
                if (hex.size() % 2) die("line " + std::to_string(line) + ": odd hex length");
                for (size_t i = 0; i < hex.size(); i += 2) {
                    char* end = nullptr;
                    std::string b = hex.substr(i, 2);
                    unsigned long x = std::strtoul(b.c_str(), &end, 16);
                    if (*end) die("line " + std::to_string(line) + ": bad hex");
                    v.data.push_back(static_cast<uint8_t>(x));
                }
            } else {
                v.data.assign(data.begin(), data.end());
            }
            if (v.data.size() > a->slot) die("line " + std::to_string(line) + ": value larger than the slot");
            for (auto& x : a->values)
                if (x.node == n) die("line " + std::to_string(line) + ": value given twice");
            a->values.push_back(std::move(v));
        } else {
            die("line " + std::to_string(line) + ": unknown entry kind " + kw);
        }
        if (!kv.empty()) die("line " + std::to_string(line) + ": unknown key " + kv.begin()->first);
    }
}

// ---------------------------------------------------------------- builder

void put16(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 2; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
// Like its 2- and 8-byte companions, stores the low byte first whatever the host's byte order is,
// and drops the bits that do not fit.
void put32(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void put64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Computed by layout and fixed from then on. Names ending in blkno are fragments from the start of
// a group's metadata, csaddr is a fragment of the whole file system, and names ending in off are
// bytes inside a group header.
struct Geometry {
    bool ufs1 = false, old = false;
    uint64_t sbloc = 0;
    uint32_t sbsize = 0;
    uint32_t bsize = 0, fsize = 0, frag = 0, bshift = 0, fshift = 0, fragshift = 0;
    uint32_t nindir = 0, inopb = 0, dinsize = 0;
    uint32_t ncg = 0, fpg = 0, ipg = 0;
    uint64_t size = 0, dsize = 0;  // fragments
    uint32_t sblkno = 0, cblkno = 0, iblkno = 0, dblkno = 0;
    uint64_t csaddr = 0;
    uint32_t cssize = 0, cgsize = 0;
    // Offsets inside a group header.
    uint32_t btotoff = 0, boff = 0, iusedoff = 0, freeoff = 0, clustersumoff = 0, clusteroff = 0,
             nextfreeoff = 0;
    // Rotational layout (UFS1).
    uint32_t nspf = 0, spc = 0, nsect = 0, ntrak = 0, cpg = 0, nrpos = 0;
    uint32_t maxsymlinklen = 0;
};

// Holds the image and the state of its allocation. layout, build and write must be called in this
// order: build sizes its arrays from the geometry, and write needs the finished image.
class Builder {
public:
    explicit Builder(const Options& o) : o_(o), rng_{o.seed * 0x2545F4914F6CDD1Dull + 7} {}

    void layout();
    void build(Tree& t);
    void write(const std::string& path);

private:
    const Options& o_;
    Geometry g_;
    Rng rng_;
    std::vector<uint8_t> img_;
    // With iused_ this is the only record of what is taken while files are placed; write_groups
    // makes the bit maps on disk from the two.
    std::vector<uint8_t> used_;   // one byte per fragment: 1 = allocated
    std::vector<uint8_t> iused_;  // one byte per inode
    std::vector<uint32_t> ndir_;  // directories per group
    // Per group, the block after the one that was last taken from a free block. Searches start
    // there and do not pass over the filled part each time.
    std::vector<uint64_t> cursor_;
    uint32_t next_dir_cg_ = 0;
    Node* journal_ = nullptr;
    uint64_t journal_data_ = 0;  // fragment of the journal's first data block
    Node* quota_[2] = {nullptr, nullptr};

    uint64_t cgbase(uint32_t c) const { return static_cast<uint64_t>(c) * g_.fpg; }
    // The point from which the group's metadata is counted. With a cgmask of 0xfffffff0, group 5
    // moves by 5 * cgoffset and group 17 by 1 * cgoffset. The range of fragments that the group
    // owns still starts at cgbase.
    uint64_t cgstart(uint32_t c) const {
        return cgbase(c) + (g_.ufs1 ? static_cast<uint64_t>(o_.cgoffset) * (c & ~o_.cgmask) : 0);
    }
    // The last group may be shorter than fpg.
    uint64_t group_frags(uint32_t c) const { return std::min<uint64_t>(g_.fpg, g_.size - cgbase(c)); }
    // In later groups the fragments before the superblock copy hold data too, so a search begins
    // at the group's base and steps over the metadata with the help of used_.
    uint64_t group_data_start(uint32_t c) const { return cgbase(c) + (c == 0 ? g_.dblkno : 0); }
    uint8_t* frag_ptr(uint64_t f) { return &img_[f * g_.fsize]; }
    // With 1024 inodes per group and 32 per block, inode 1100 is index 76 of group 1, which is the
    // third inode block, slot 12.
    uint8_t* dinode_ptr(uint32_t ino) {
        uint32_t c = ino / g_.ipg, i = ino % g_.ipg;
        uint64_t fsba = cgstart(c) + g_.iblkno + static_cast<uint64_t>(i / g_.inopb) * g_.frag;
        return frag_ptr(fsba) + (i % g_.inopb) * g_.dinsize;
    }

    uint32_t alloc_inode(uint32_t pref_cg, bool dir);
    uint64_t alloc_frags(uint32_t pref_cg, uint32_t n);
    void mark(uint64_t f, uint32_t n) {
        for (uint32_t i = 0; i < n; i++) {
            if (used_[f + i]) die("internal: fragment allocated twice");
            used_[f + i] = 1;
        }
    }
    void assign_inodes(Node* d, uint32_t cg);
    std::vector<uint8_t> dir_contents(Node* d);
    void write_file(Node* n, uint32_t cg);
    uint64_t make_indir(int level, uint64_t base, const std::vector<uint64_t>& addr, uint32_t cg,
                        uint64_t& frags);
    void write_dinode(Node* n, uint64_t size, const std::vector<uint64_t>& db, const uint64_t* ib,
                      uint64_t frags, const uint8_t* inline_data, size_t inline_len);
    void write_journal_file();
    void write_backing_file(Attr* a);
    void write_quota_file(int type);
    void write_quota1_file(Node* n);
    std::map<uint32_t, std::pair<uint64_t, uint64_t>> usage_of(int type);
    void write_groups();
    void write_superblock(const std::vector<std::array<int64_t, 4>>& cs);
};

// Works out the geometry and refuses what cannot be laid out. Later values build on earlier ones:
// fragment size, group size, inodes per group, number of groups, header offsets, then the
// rotational figures. With the defaults, 4 MiB make one group of 4096 fragments with 1024 inodes.
void Builder::layout() {
    Geometry& g = g_;
    g.ufs1 = o_.fmt != Flavour::ufs2;
    g.old = o_.fmt == Flavour::ufs1old;
    if (!pow2(o_.bsize) || o_.bsize < 4096 || o_.bsize > 65536) die("block size must be a power of two in 4096..65536");
    // The limit of 8 fragments per block is also the size of the run counters in write_groups.
    if (!pow2(o_.fsize) || o_.fsize < 512 || o_.fsize > o_.bsize || o_.bsize / o_.fsize > 8)
        die("fragment size must be a power of two, at least 512 and 1/1..1/8 of the block");
    g.bsize = o_.bsize;
    g.fsize = o_.fsize;
    g.frag = g.bsize / g.fsize;
    g.bshift = log2i(g.bsize);
    g.fshift = log2i(g.fsize);
    g.fragshift = log2i(g.frag);
    g.dinsize = g.ufs1 ? 128 : 256;
    // Block pointers take 4 bytes in the 32-bit layouts and 8 in ufs2, so a block of 8192 bytes
    // holds 2048 or 1024 of them.
    g.nindir = g.bsize / (g.ufs1 ? 4 : 8);
    g.inopb = g.bsize / g.dinsize;
    g.sbloc = o_.sbloc ? o_.sbloc : (g.ufs1 ? 8192 : 65536);
    if (g.sbloc != 8192 && g.sbloc != 65536 && g.sbloc != 262144) die("--sblock is 8192, 65536 or 262144");
    if (g.fsize > g.sbloc) die("fragment size above the superblock offset");
    // Covers the fields in use in whole fragments: 1376 bytes become 2048 with 1024-byte fragments
    // and 1536 with 512-byte ones.
    g.sbsize = static_cast<uint32_t>(std::min<uint64_t>(SBSIZE_MAX, roundup(SB_DEFINED, g.fsize)));
    // With the ufs2 defaults the superblock is at fragment 65536 / 1024 = 64. After 8 KiB for it
    // the group header is at 72 and the inodes at 80, and 1024 inodes take 256 fragments, so the
    // data starts at 336.
    g.sblkno = static_cast<uint32_t>(g.sbloc / g.fsize);
    g.cblkno = static_cast<uint32_t>(roundup(howmany(g.sbloc + SBSIZE_MAX, g.fsize), g.frag));
    g.iblkno = g.cblkno + g.frag;
    // The size of the 15 block pointers, 15 * 4 or 15 * 8 bytes. Zero in the old layout sends
    // symlinks to data blocks and also tells dir_contents to write the old entry form.
    g.maxsymlinklen = g.old ? 0 : (g.ufs1 ? 60 : 120);
    g.nspf = g.fsize / 512;
    g.nrpos = o_.nrpos;
    if (o_.old_cg && !g.old) die("--old-cg needs --format ufs1-old");
    if (o_.old_cg && o_.clusters) die("old group headers have no cluster maps");
    if (o_.old_cg && (g.nrpos != 8 || o_.interleave != 1 || o_.trackskew != 0))
        die("old group headers have 8 rotational positions, interleave 1 and no track skew");
    if ((o_.cgoffset || o_.cgmask != 0xffffffffu) && !g.ufs1) die("only the 32-bit layouts stagger their groups");
    // Keeps the shifted headers and inode blocks on block boundaries.
    if (o_.cgoffset % g.frag) die("--cgoffset must be a multiple of the fragments per block");
    if (g.nrpos == 0 || g.nrpos > 8) die("--nrpos must be 1..8");

    // A tail too short for a block is given up: 4098 fragments at 8 per block become 4096. Loops
    // that go block by block depend on this.
    uint64_t total = (o_.size / g.fsize) / g.frag * g.frag;
    if (g.ufs1 && total >= (1ull << 31)) die("too large for 32-bit block addresses");
    // Largest group the header block can map: free map, cluster map and an
    // inode map of a quarter of the fragments, plus the fixed part.
    uint64_t maxfpg = (g.bsize - 700) * 32 * g.frag / (4 * g.frag + 4 + g.frag) / g.frag * g.frag;
    // The old header has its free map from byte 984 to the end of the block, one bit per fragment.
    if (o_.old_cg) maxfpg = (g.bsize - 984) * 8 / g.frag * g.frag;
    uint64_t fpg;
    // --fpg wins over --ncg, which is only a target, as the quotient is rounded up to whole
    // blocks. With neither, the group is as large as its header can map, 43584 fragments for
    // 8192-byte blocks of 8 fragments, or the whole file system if that is smaller.
    if (o_.fpg) fpg = o_.fpg;
    else if (o_.ncg) fpg = roundup(howmany(total, o_.ncg), g.frag);
    else fpg = std::min<uint64_t>(maxfpg, total);
    if (g.old) {
        // Whole cylinders per group for the rotational tables.
        uint64_t c = o_.cpg ? o_.cpg : 16;
        fpg = roundup(fpg, std::max<uint64_t>(g.frag, c));
    }
    if (fpg % g.frag) die("fragments per group must be a multiple of the fragments per block");
    if (fpg > maxfpg) die("too many fragments per group for one header block (" + std::to_string(maxfpg) + " at most)");
    g.fpg = static_cast<uint32_t>(fpg);
    g.ncg = static_cast<uint32_t>(howmany(total, fpg));
    if (g.ncg == 0) die("file system too small");

    uint64_t ipg = o_.ipg;
    // Without --ipg and --density there is one inode per four fragments of space. The count is
    // then rounded up to fill whole inode blocks, and it is at least one block.
    if (!ipg) {
        uint64_t density = o_.density ? o_.density : 4 * g.fsize;
        ipg = fpg * g.fsize / density;
    }
    ipg = std::max<uint64_t>(roundup(ipg, g.inopb), g.inopb);
    if (o_.old_cg && ipg > 2048) die("old group headers hold at most 2048 inodes");
    g.ipg = static_cast<uint32_t>(ipg);
    g.dblkno = g.iblkno + static_cast<uint32_t>(ipg / g.inopb * g.frag);
    if (g.dblkno >= fpg) die("inodes do not fit in a group");
    g.size = total;
    // A last group must have room for its metadata and a data block.
    while (g.ncg > 1 && total < cgstart(g.ncg - 1) + g.dblkno + g.frag) {
        // Its fragments are given up with it. For 4096 fragments at 1360 per group, the fourth
        // group would have just 16, so three groups and 4080 fragments remain.
        g.ncg--;
        g.size = cgbase(g.ncg);
    }
    if (g.size < g.dblkno + 2 * g.frag) die("file system too small");
    for (uint32_t c = 0; c < g.ncg; c++)
        if (cgstart(c) + g.dblkno > cgbase(c) + std::min<uint64_t>(g.fpg, g.size - cgbase(c)))
            die("the stagger moves group " + std::to_string(c) + "'s metadata past its end");
    // Whole fragments: readers fetch the summary area in fragment units.
    g.cssize = static_cast<uint32_t>(roundup(16ull * g.ncg, g.fsize));
    // The summary area takes the first fragments after the inodes of group 0, and build marks them
    // as used.
    g.csaddr = g.dblkno;

    // Group-header areas.
    if (o_.old_cg) {
        g.btotoff = 84;
        g.boff = 212;
        g.iusedoff = 724;
        g.freeoff = 984;
        g.nextfreeoff = g.freeoff + static_cast<uint32_t>(howmany(g.fpg, 8));
    } else {
        // The fixed fields end at byte 168, and each table starts where the one before it ends.
        // With 1024 inodes, 4096 fragments and no cluster tables in ufs2, the inode map is at 168,
        // the free map at 296 and the end at 808.
        uint32_t off = 168;
        // Uses the requested count because g.cpg is settled only further down, where a count that
        // differs is refused.
        uint32_t cpg_tab = g.old ? (o_.cpg ? o_.cpg : 16) : 0;
        if (g.old) {
            g.btotoff = off;
            off += 4 * cpg_tab;
            g.boff = off;
            off += 2 * cpg_tab * g.nrpos;
        }
        g.iusedoff = off;
        off += static_cast<uint32_t>(howmany(g.ipg, 8));
        g.freeoff = off;
        off += static_cast<uint32_t>(howmany(g.fpg, 8));
        if (o_.clusters) {
            // The cluster counts are 32-bit words and need a boundary of 4. There is one more than
            // asked for, so that slot i can stand for runs of i blocks.
            off = static_cast<uint32_t>(roundup(off, 4));
            g.clustersumoff = off;
            off += 4 * (o_.clusters + 1);
            g.clusteroff = off;
            off += static_cast<uint32_t>(howmany(g.fpg / g.frag, 8));
        }
        g.nextfreeoff = off;
    }
    g.cgsize = static_cast<uint32_t>(roundup(g.nextfreeoff, g.fsize));
    if (g.cgsize > g.bsize) die("group header larger than a block; use fewer fragments or inodes per group");

    // Rotational geometry: whole cylinders per group, whole tracks per cylinder.
    g.cpg = o_.cpg ? o_.cpg : 16;
    if (g.cpg > 32 && o_.old_cg) die("old group headers hold 32 cylinders");
    if (static_cast<uint64_t>(g.fpg) * g.nspf % g.cpg) {
        // A count that was asked for is not changed. The default of 16 is halved until it divides
        // the sectors of a group, at the latest when it reaches 1.
        if (o_.cpg) die("--cpg must divide the sectors of a group");
        while (static_cast<uint64_t>(g.fpg) * g.nspf % g.cpg) g.cpg /= 2;
    }
    if (g.old && !o_.old_cg) {
        // Tables were laid out for the requested count; keep them consistent.
        uint32_t want = o_.cpg ? o_.cpg : 16;
        if (want != g.cpg) die("cylinders per group do not divide the group; give --cpg");
    }
    g.spc = static_cast<uint32_t>(static_cast<uint64_t>(g.fpg) * g.nspf / g.cpg);
    g.nsect = 1;
    // Takes the largest divisor up to 64 as sectors per track, so a cylinder is a whole number of
    // tracks: 512 sectors become 8 tracks of 64.
    for (uint32_t d = std::min<uint32_t>(g.spc, 64); d >= 1; d--)
        if (g.spc % d == 0) {
            g.nsect = d;
            break;
        }
    g.ntrak = g.spc / g.nsect;

    // Group 0 loses what lies before its data; a later group loses only the part from its
    // superblock copy to the end of its inodes. With the defaults that is 336 and one fragment of
    // summary, which leaves 3759 of 4096.
    uint64_t meta = g.dblkno + static_cast<uint64_t>(g.ncg - 1) * (g.dblkno - g.sblkno) +
                    howmany(g.cssize, g.fsize);
    g.dsize = g.size - meta;
}

// Gives the lowest free number of the preferred group, or of the next group with one, going round
// past the last. Directories are counted here for the group headers; build counts the root itself.
uint32_t Builder::alloc_inode(uint32_t pref_cg, bool dir) {
    for (uint32_t k = 0; k < g_.ncg; k++) {
        uint32_t c = (pref_cg + k) % g_.ncg;
        for (uint32_t i = 0; i < g_.ipg; i++) {
            uint32_t ino = c * g_.ipg + i;
            if (!iused_[ino]) {
                iused_[ino] = 1;
                if (dir) ndir_[c]++;
                return ino;
            }
        }
    }
    die("out of inodes");
}

// First fit inside the group, preferring a partly used block for a
// fragment run so that tails share blocks as the kernel's allocator would.
uint64_t Builder::alloc_frags(uint32_t pref_cg, uint32_t n) {
    // The preferred group is only where the search starts. If nothing fits there, the next groups
    // are tried in turn.
    for (uint32_t k = 0; k < g_.ncg; k++) {
        uint32_t c = (pref_cg + k) % g_.ncg;
        uint64_t start = group_data_start(c), end = cgbase(c) + group_frags(c);
        // Only a tail shorter than a block looks for a partly used block. Whole blocks must be
        // aligned, so they skip this step.
        if (n < g_.frag) {
            for (uint64_t b = start; b + g_.frag <= end; b += g_.frag) {
                uint32_t nused = 0;
                for (uint32_t i = 0; i < g_.frag; i++) nused += used_[b + i];
                if (nused == 0 || nused == g_.frag) continue;
                uint32_t run = 0;
                for (uint32_t i = 0; i < g_.frag; i++) {
                    // Counts free neighbours and starts again at a used fragment. With n 3 and
                    // fragments 0, 1 and 4 of 8 in use, the run is complete at 7 and f is b + 5.
                    run = used_[b + i] ? 0 : run + 1;
                    if (run == n) {
                        uint64_t f = b + i + 1 - n;
                        mark(f, n);
                        return f;
                    }
                }
            }
        }
        uint64_t& cur = cursor_[c];
        if (cur < start) cur = start;
        // The first pass goes from the cursor to the end of the group. The second starts at the
        // beginning, so a group is left only after a full look.
        for (int pass = 0; pass < 2; pass++) {
            for (uint64_t b = pass ? start : cur; b + g_.frag <= end; b += g_.frag) {
                bool free = true;
                for (uint32_t i = 0; i < g_.frag && free; i++) free = !used_[b + i];
                if (!free) continue;
                // Takes just n fragments; the rest of the block stays free for later tails.
                mark(b, n);
                cur = b + g_.frag;
                return b;
            }
        }
    }
    die("file system full");
}

// Numbers the entries of a directory before going down, so its files get neighbouring inodes, by
// preference in its own group, while subdirectories are spread over the groups in turn. nlink gets
// one per name and one for a directory's "."; the ".." links are added in build.
void Builder::assign_inodes(Node* d, uint32_t cg) {
    for (auto& e : d->entries) {
        Node* n = e.second;
        if (n->kind == Kind::wht) continue;  // names no inode
        n->nlink++;
        if (n->ino) continue;  // a further hard link
        if (n->kind == Kind::dir) {
            uint32_t c = next_dir_cg_++ % g_.ncg;
            n->ino = alloc_inode(c, true);
            n->nlink++;  // its "."
            d->ndirs++;
        } else {
            n->ino = alloc_inode(cg, false);
        }
    }
    for (auto& e : d->entries) {
        Node* n = e.second;
        if (n->kind == Kind::dir && n->parent == d) assign_inodes(n, n->ino / g_.ipg);
    }
}

// Type codes as directory entries hold them. ifmt shifts the same code up by 12 to get the type
// bits of a mode: 8 for a regular file becomes 0x8000.
uint8_t dtype(Kind k) {
    switch (k) {
    case Kind::dir: return 4;
    case Kind::reg: return 8;
    case Kind::lnk: return 10;
    case Kind::blk: return 6;
    case Kind::chr: return 2;
    case Kind::fifo: return 1;
    case Kind::wht: return 14;
    }
    return 0;
}

uint16_t ifmt(Kind k) { return static_cast<uint16_t>(dtype(k)) << 12; }

// Packs ".", ".." and the entries into blocks of 512 bytes. An entry does not cross a block
// boundary, and the last one in a block is stretched to its end, so the record lengths in a block
// add up to 512. The inode numbers must be final by now.
std::vector<uint8_t> Builder::dir_contents(Node* d) {
    std::vector<std::pair<std::string, Node*>> all;
    all.push_back({".", d});
    all.push_back({"..", d->parent});
    for (auto& e : d->entries) all.push_back(e);
    std::vector<uint8_t> out;
    size_t blk_start = 0, last = 0;
    out.resize(512, 0);
    size_t pos = 0;
    for (auto& e : all) {
        // 8 bytes of header and the name with at least one zero byte, padded to 4. A name of 3
        // letters takes 12 bytes, one of 4 letters 16.
        uint32_t need = static_cast<uint32_t>(((e.first.size() + 4) & ~3u) + 8);
        if (pos + need > blk_start + 512) {
            // Let the previous entry cover the rest of its block.
            put16(&out[last + 4], blk_start + 512 - last);
            blk_start += 512;
            out.resize(blk_start + 512, 0);
            pos = blk_start;
        }
        uint8_t* p = &out[pos];
        put32(p, e.second->kind == Kind::wht ? 1 : e.second->ino);
        put16(p + 4, need);
        // The old form has a 16-bit name length where the newer one has a type and a length byte.
        // Stored low byte first, its upper byte is 0 for names up to 255.
        if (g_.maxsymlinklen == 0) {
            p[6] = static_cast<uint8_t>(e.first.size());
            p[7] = 0;
        } else {
            p[6] = dtype(e.second->kind);
            p[7] = static_cast<uint8_t>(e.first.size());
        }
        std::memcpy(p + 8, e.first.data(), e.first.size());
        last = pos;
        pos += need;
    }
    put16(&out[last + 4], blk_start + 512 - last);
    return out;
}

// Fills the inode in either layout. frags counts data and pointer blocks together and is stored in
// 512-byte units, so 11 fragments of 1024 bytes become 22. For a short symlink, inline_data takes
// the place of the pointers.
void Builder::write_dinode(Node* n, uint64_t size, const std::vector<uint64_t>& db, const uint64_t* ib,
                           uint64_t frags, const uint8_t* inline_data, size_t inline_len) {
    uint8_t* p = dinode_ptr(n->ino);
    uint16_t mode = static_cast<uint16_t>(n->mode_override ? n->mode_override : ifmt(n->kind) | n->perm);
    // The low bit is set so that a generation cannot be 0.
    uint32_t gen = static_cast<uint32_t>(rng_.next()) | 1u;
    uint64_t blocks = frags * (g_.fsize / 512);
    // Kept for steps that run later: backing files store the generation, and usage_of adds up the
    // blocks.
    n->gen = gen;
    n->blocks = blocks;
    int64_t t = o_.time;
    uint32_t ns[4];
    // Four values are drawn in both layouts, though the 32-bit inode stores three, so the random
    // sequence moves on equally in either.
    for (auto& x : ns) x = static_cast<uint32_t>(rng_.next() % 1000000000u);
    put16(p + 0, mode);
    put16(p + 2, static_cast<uint16_t>(n->nlink));
    if (g_.ufs1) {
        // The 16-bit owner fields get the low halves; the full ids are at bytes 112 and 116.
        put16(p + 4, n->uid & 0xffff);
        put16(p + 6, n->gid & 0xffff);
        put64(p + 8, size);
        put32(p + 16, t), put32(p + 20, ns[0]);
        put32(p + 24, t), put32(p + 28, ns[1]);
        put32(p + 32, t), put32(p + 36, ns[2]);
        for (size_t i = 0; i < db.size() && i < NDADDR; i++) put32(p + 40 + 4 * i, db[i]);
        for (int i = 0; ib && i < NIADDR; i++) put32(p + 88 + 4 * i, ib[i]);
        // Overlays the 60 bytes of pointers. write_file lets at most 59 bytes through here and 119
        // in ufs2.
        if (inline_data) std::memcpy(p + 40, inline_data, inline_len);
        put32(p + 100, n->flags);
        put32(p + 104, blocks);
        put32(p + 108, gen);
        put32(p + 112, n->uid);
        put32(p + 116, n->gid);
    } else {
        put32(p + 4, n->uid);
        put32(p + 8, n->gid);
        put64(p + 16, size);
        put64(p + 24, blocks);
        put64(p + 32, t), put64(p + 40, t), put64(p + 48, t), put64(p + 56, t);
        put32(p + 64, ns[1]), put32(p + 68, ns[0]), put32(p + 72, ns[2]), put32(p + 76, ns[3]);
        put32(p + 80, gen);
        put32(p + 88, n->flags);
        for (size_t i = 0; i < db.size() && i < NDADDR; i++) put64(p + 112 + 8 * i, db[i]);
        for (int i = 0; ib && i < NIADDR; i++) put64(p + 208 + 8 * i, ib[i]);
        if (inline_data) std::memcpy(p + 112, inline_data, inline_len);
    }
}

// Builds the pointer blocks for the file blocks from base on and returns the top one, or 0 if
// there is nothing below it. span is how many file blocks one pointer covers: 1 at level 1, nindir
// at level 2, nindir squared at level 3. Children come before their parent, which is allocated
// only if one of them exists.
uint64_t Builder::make_indir(int level, uint64_t base, const std::vector<uint64_t>& addr, uint32_t cg,
                             uint64_t& frags) {
    if (base >= addr.size()) return 0;
    uint64_t span = 1;
    for (int i = 1; i < level; i++) span *= g_.nindir;
    std::vector<uint64_t> ptr(g_.nindir, 0);
    bool any = false;
    for (uint32_t i = 0; i < g_.nindir; i++) {
        uint64_t b = base + i * span;
        if (b >= addr.size()) break;
        ptr[i] = level == 1 ? addr[b] : make_indir(level - 1, b, addr, cg, frags);
        any |= ptr[i] != 0;
    }
    // A range made only of holes takes no pointer block, and the 0 is a hole in the parent too.
    if (!any) return 0;
    uint64_t a = alloc_frags(cg, g_.frag);
    frags += g_.frag;
    uint8_t* p = frag_ptr(a);
    for (uint32_t i = 0; i < g_.nindir; i++) {
        if (g_.ufs1) put32(p + 4 * i, ptr[i]);
        else put64(p + 8 * i, ptr[i]);
    }
    return a;
}

// Writes one node's content and its inode. Devices, fifos and short symlinks need only the inode.
// For the rest, the block loop fills addr, with 0 for a hole, and make_indir covers what the 12
// direct pointers do not reach. The inode comes last, as it needs the addresses and the number of
// fragments.
void Builder::write_file(Node* n, uint32_t cg) {
    std::vector<uint8_t> content;
    uint64_t size = n->size;
    if (n->kind == Kind::dir) {
        content = dir_contents(n);
        size = content.size();
    } else if (n->kind == Kind::lnk) {
        // Strictly less, so a zero byte remains after the text. A limit of 0 sends every target to
        // a data block.
        if (n->target.size() < g_.maxsymlinklen) {
            write_dinode(n, size, {}, nullptr, 0, reinterpret_cast<const uint8_t*>(n->target.data()),
                         n->target.size());
            return;
        }
        content.assign(n->target.begin(), n->target.end());
    } else if (n->kind == Kind::blk || n->kind == Kind::chr) {
        write_dinode(n, 0, {n->rdev}, nullptr, 0, nullptr, 0);
        return;
    } else if (n->kind == Kind::fifo) {
        write_dinode(n, 0, {}, nullptr, 0, nullptr, 0);
        return;
    }
    // Holes merged and sorted, so a block is tested against one interval.
    std::vector<std::pair<uint64_t, uint64_t>> holes;
    for (auto& h : n->holes) holes.push_back({h.first, h.first + h.second});
    std::sort(holes.begin(), holes.end());
    std::vector<std::pair<uint64_t, uint64_t>> merged;
    for (auto& h : holes) {
        // Intervals that only touch are joined too: 0:4096 and 4096:4096 become one from 0 to
        // 8192, so a block covering both counts as inside a hole.
        if (!merged.empty() && h.first <= merged.back().second) merged.back().second = std::max(merged.back().second, h.second);
        else merged.push_back(h);
    }
    auto inside_hole = [&](uint64_t a, uint64_t b) {
        // The large second value puts the search behind an interval that starts exactly at a. One
        // step back is then the last interval starting at or before a, and after merging no other
        // can contain it.
        auto it = std::upper_bound(merged.begin(), merged.end(), std::make_pair(a, UINT64_MAX));
        if (it == merged.begin()) return false;
        --it;
        return it->first <= a && b <= it->second;
    };
    const std::vector<uint8_t>& src = content.empty() ? n->data : content;
    uint64_t nblocks = howmany(size, g_.bsize);
    std::vector<uint64_t> addr(nblocks, 0);
    uint64_t frags = 0;
    std::vector<uint8_t> buf(g_.bsize);
    for (uint64_t lbn = 0; lbn < nblocks; lbn++) {
        uint64_t off = lbn * g_.bsize;
        uint64_t len = std::min<uint64_t>(g_.bsize, size - off);
        uint32_t nfr = g_.frag;
        // Only a short last block among the first 12 is cut to fragments. With 8192-byte blocks,
        // 9000 bytes take 8 fragments of 1024 and then 1 for the last 808; a block reached through
        // a pointer block is whole.
        if (lbn < NDADDR && size < (lbn + 1) * g_.bsize)
            nfr = static_cast<uint32_t>(howmany(size - off, g_.fsize));
        // The last block always has storage, so the size is backed.
        if (lbn + 1 < nblocks && inside_hole(off, off + len)) continue;
        for (uint64_t i = 0; i < len; i++) buf[i] = n->pattern ? pattern_byte(n->pseed, off + i) : src[off + i];
        // A block that lies only partly in a hole is stored, with zeros in that part.
        for (auto& h : merged) {
            uint64_t a = std::max(h.first, off), e = std::min(h.second, off + len);
            if (a < e) std::memset(&buf[a - off], 0, e - a);
        }
        uint64_t a = alloc_frags(cg, nfr);
        frags += nfr;
        // Copies len bytes and no more, because buf may still hold an earlier block behind them.
        // The rest of the storage is zero from build.
        std::memcpy(frag_ptr(a), buf.data(), len);
        addr[lbn] = a;
    }
    uint64_t ib[NIADDR] = {0, 0, 0};
    uint64_t base = NDADDR;
    uint64_t span = g_.nindir;
    // Ends once the levels built so far reach the end of the file. With 1024 pointers per block
    // the first reaches 12 + 1024 blocks, and the second adds 1048576.
    for (int lvl = 1; lvl <= NIADDR; lvl++) {
        ib[lvl - 1] = make_indir(lvl, base, addr, cg, frags);
        base += span;
        span *= g_.nindir;
        if (base >= nblocks) break;
    }
    if (base < nblocks) die("file too large for triple indirection");
    std::vector<uint64_t> db(addr.begin(), addr.begin() + std::min<uint64_t>(NDADDR, nblocks));
    write_dinode(n, size, db, ib, frags, nullptr, 0);
}

// Puts the image together. The metadata is marked first so that no file lands on it. Inodes are
// numbered before files are written, because directories store the numbers. Groups and superblock
// come last, since they count what the earlier steps have used.
void Builder::build(Tree& t) {
    img_.assign(g_.size * g_.fsize, 0);
    used_.assign(g_.size, 0);
    iused_.assign(static_cast<uint64_t>(g_.ncg) * g_.ipg, 0);
    ndir_.assign(g_.ncg, 0);
    cursor_.assign(g_.ncg, 0);
    for (uint32_t c = 0; c < g_.ncg; c++) {
        uint64_t b = cgbase(c);
        // In group 0 the space in front of the superblock is taken as well; in the others it is
        // left for data.
        if (c == 0) mark(b, g_.dblkno);
        else mark(cgstart(c) + g_.sblkno, g_.dblkno - g_.sblkno);
    }
    mark(g_.csaddr, static_cast<uint32_t>(howmany(g_.cssize, g_.fsize)));
    // Numbers 0 and 1 are not given to files and the root gets 2, so in group 0 alloc_inode starts
    // at 3.
    iused_[0] = iused_[1] = 1;
    Node* root = t.root;
    root->ino = 2;
    iused_[2] = 1;
    ndir_[0]++;
    root->nlink = 2;
    // The root's first subdirectory goes to group 1 if there is one.
    next_dir_cg_ = 1;
    assign_inodes(root, 0);
    for (auto& up : g_nodes) {
        Node* n = up.get();
        // A directory with 3 subdirectories ends with its name, its "." and three "..", which is
        // 5.
        if (n->kind == Kind::dir) n->nlink += n->ndirs;
    }
    // Files no directory names: the journal near the root, the quota files.
    auto hidden = [&]() {
        Node* n = new_node(Kind::reg);
        // A regular file without permission bits. The link count is 1 although no directory names
        // it.
        n->mode_override = 0x8000;
        n->nlink = 1;
        n->ino = alloc_inode(0, false);
        return n;
    };
    if (o_.journal_file) {
        journal_ = hidden();
        journal_->flags = 0x400000;
    }
    for (int t = 0; t < 2; t++)
        if (o_.quota2_types & (1u << t)) quota_[t] = hidden();
    // The journal first, so that its long run is found; backing files
    // after the inodes whose generations they hold; quota files last, as
    // they count every other file's blocks.
    if (journal_) write_journal_file();
    std::vector<Node*> order;
    for (auto& up : g_nodes)
        if (up->ino && !up->backing && up->quota1 < 0 && up.get() != journal_ && up.get() != quota_[0] &&
            up.get() != quota_[1])
            order.push_back(up.get());
    // Inode order goes through the groups one after another. It also fixes the order of random
    // draws, so the same input gives the same image.
    std::sort(order.begin(), order.end(), [](Node* a, Node* b) { return a->ino < b->ino; });
    for (Node* n : order) write_file(n, n->ino / g_.ipg);
    for (auto& a : g_attrs) write_backing_file(a.get());
    for (int t = 0; t < 2; t++)
        if (quota_[t]) write_quota_file(t);
    for (auto& up : g_nodes)
        if (up->quota1 >= 0) write_quota1_file(up.get());
    write_groups();
}

// Lays the journal out as one run, pointer blocks first and then the data without a gap.
// alloc_frags works one block at a time and cannot promise that, so the run is searched for here
// and its pointers are written directly. It must fit in a single group.
void Builder::write_journal_file() {
    uint64_t nblk = o_.journal_file / g_.bsize;
    uint64_t nind = 0, n1 = g_.nindir;
    if (nblk > NDADDR + n1 + n1 * n1) die("--journal-file too large for double indirection");
    if (nblk > NDADDR) nind = 1;
    // The double-indirect block and one child for each n1 blocks it has to cover. With n1 1024, a
    // journal of 2048 blocks leaves 1012 for it, so nind is 1 + 1 + 1 = 3.
    if (nblk > NDADDR + n1) nind += 1 + howmany(nblk - NDADDR - n1, n1);
    uint64_t total = nind + nblk;
    // Middle group first, then alternating outwards.
    uint64_t run = 0;
    bool found = false;
    int64_t mid = g_.ncg / 2;
    for (int64_t k = 0; !found && k <= static_cast<int64_t>(g_.ncg); k++) {
        // k of 0, 1, 2, 3 gives mid, mid - 1, mid + 1, mid - 2. Numbers past either end are
        // skipped.
        int64_t c = mid + ((k & 1) ? -(k + 1) / 2 : k / 2);
        if (c < 0 || c >= static_cast<int64_t>(g_.ncg)) continue;
        {
            uint64_t start = group_data_start(static_cast<uint32_t>(c));
            uint64_t end = cgbase(static_cast<uint32_t>(c)) + group_frags(static_cast<uint32_t>(c));
            uint64_t len = 0;
            for (uint64_t b = start; b + g_.frag <= end && !found; b += g_.frag) {
                bool free = true;
                for (uint32_t i = 0; i < g_.frag && free; i++) free = !used_[b + i];
                // Counts free blocks in a row. When it reaches total, the run ends with block b,
                // so its start is total blocks before the end of b.
                len = free ? len + 1 : 0;
                if (len == total) run = b + g_.frag - total * g_.frag, found = true;
            }
        }
    }
    if (!found) die("no contiguous run of " + std::to_string(total) + " free blocks for the journal");
    mark(run, static_cast<uint32_t>(total * g_.frag));
    // The first data block, which write_superblock records as the place of the journal.
    journal_data_ = run + nind * g_.frag;
    auto data = [&](uint64_t lbn) { return journal_data_ + lbn * g_.frag; };
    auto put_ptr = [&](uint64_t blk, uint64_t i, uint64_t v) {
        uint8_t* p = frag_ptr(blk);
        if (g_.ufs1) put32(p + 4 * i, v);
        else put64(p + 8 * i, v);
    };
    uint64_t ib[NIADDR] = {0, 0, 0};
    uint64_t next_ind = run;
    if (nblk > NDADDR) {
        ib[0] = next_ind;
        next_ind += g_.frag;
        for (uint64_t i = 0; i < n1 && NDADDR + i < nblk; i++) put_ptr(ib[0], i, data(NDADDR + i));
    }
    if (nblk > NDADDR + n1) {
        ib[1] = next_ind;
        next_ind += g_.frag;
        // Each child takes the next block of the reserved run. As nind counted the same blocks,
        // next_ind ends at journal_data_ and does not run into the data.
        for (uint64_t k = 0; NDADDR + n1 + k * n1 < nblk; k++) {
            uint64_t child = next_ind;
            next_ind += g_.frag;
            put_ptr(ib[1], k, child);
            for (uint64_t i = 0; i < n1 && NDADDR + n1 + k * n1 + i < nblk; i++)
                put_ptr(child, i, data(NDADDR + n1 + k * n1 + i));
        }
    }
    std::vector<uint64_t> db;
    for (uint64_t l = 0; l < nblk && l < NDADDR; l++) db.push_back(data(l));
    write_dinode(journal_, nblk * g_.bsize, db, ib, total * g_.frag, nullptr, 0);
}

// A table indexed by inode number: a 12-byte head, then for each inode a 12-byte record header and
// its slot. With slots of 1024 bytes, inode 3 is at 12 + 3 * 1036 = 3120. The file ends after the
// highest inode that has a value.
void Builder::write_backing_file(Attr* a) {
    Node* n = a->file;
    const uint64_t stride = 12 + static_cast<uint64_t>(a->slot);
    std::vector<uint8_t> d(12, 0);
    put32(&d[0], 0x00B5D5EC);
    put32(&d[4], 3);
    put32(&d[8], a->slot);
    for (auto& v : a->values) {
        uint64_t off = 12 + v.node->ino * stride;
        if (d.size() < off + stride) d.resize(off + stride, 0);
        put32(&d[off], 1);
        put32(&d[off + 4], v.data.size());
        put32(&d[off + 8], v.gen_set ? v.gen : v.node->gen);
        std::copy(v.data.begin(), v.data.end(), d.begin() + static_cast<std::ptrdiff_t>(off + 12));
    }
    // Unwritten slots stay holes where they fill whole blocks.
    for (uint64_t b = 0; (b + 1) * g_.bsize < d.size(); b++)
        if (std::all_of(d.begin() + static_cast<std::ptrdiff_t>(b * g_.bsize),
                        d.begin() + static_cast<std::ptrdiff_t>((b + 1) * g_.bsize), [](uint8_t x) { return !x; }))
            n->holes.push_back({b * g_.bsize, g_.bsize});
    n->data = std::move(d);
    n->size = n->data.size();
    write_file(n, n->ino / g_.ipg);
}

// Blocks (512-byte units) and files per id.  Quota files are never
// charged, snapshots neither; the journal's inode is allocated without a
// charge, its blocks with one.
std::map<uint32_t, std::pair<uint64_t, uint64_t>> Builder::usage_of(int type) {
    std::map<uint32_t, std::pair<uint64_t, uint64_t>> usage;
    for (auto& up : g_nodes) {
        Node* n = up.get();
        if (!n->ino || n == quota_[0] || n == quota_[1] || n->quota1 >= 0 || (n->flags & 0x200000)) continue;
        auto& u = usage[type == 0 ? n->uid : n->gid];
        // Filled in by write_dinode, so the sum is right only once the files have been written.
        u.first += n->blocks;
        u.second += n != journal_;
    }
    return usage;
}

// Version 1: a 32-byte record per id, limits stored plus one (0 = none);
// the record of id 0 carries the grace periods in its time words.
void Builder::write_quota1_file(Node* n) {
    int type = n->quota1;
    auto usage = usage_of(type);
    // The bare index adds ids that have limits but no files, with a usage of 0. usage[0] does the
    // same for id 0, so the map is not empty and the record for the grace periods exists.
    for (auto& q : g_quota_limits)
        if (q.first.first == type && q.first.second >= 0) usage[static_cast<uint32_t>(q.first.second)];
    usage[0];
    uint64_t maxid = usage.rbegin()->first;
    // The file has 32 bytes for each id up to the largest, which is 32 MiB at this limit.
    if (maxid > (1u << 20)) die("version-1 quota file: id " + std::to_string(maxid) + " makes it too large");
    std::vector<uint8_t> d(32 * (maxid + 1), 0);
    // Seven days in seconds. Timers use it when the default entry gives no grace, and the words in
    // the record of id 0 then stay 0.
    uint64_t grace[2] = {604800, 604800};
    auto def = g_quota_limits.find({type, -1});
    // A limit of 100 is stored as 101. No limit, or one too large for the field, is stored as 0,
    // so a limit of 0, stored as 1, remains different from none.
    auto stored = [](uint64_t limit) { return limit >= 0xffffffffull ? 0 : limit + 1; };
    if (def != g_quota_limits.end()) {
        for (int obj = 0; obj < 2; obj++)
            if (def->second.set[3 * obj + 2]) {
                grace[obj] = def->second.v[3 * obj + 2];
                put32(&d[24 + 4 * obj], grace[obj]);
            }
    }
    for (auto& iu : usage) {
        uint8_t* r = &d[32 * static_cast<uint64_t>(iu.first)];
        auto lim = g_quota_limits.find({type, iu.first});
        uint64_t cur[2] = {iu.second.first, iu.second.second};
        for (int obj = 0; obj < 2; obj++) {
            if (cur[obj] > 0xffffffffull) die("version-1 quota file: usage above 32 bits");
            uint32_t hard = 0, soft = 0;
            if (lim != g_quota_limits.end()) {
                if (lim->second.set[3 * obj]) hard = static_cast<uint32_t>(stored(lim->second.v[3 * obj]));
                if (lim->second.set[3 * obj + 1]) soft = static_cast<uint32_t>(stored(lim->second.v[3 * obj + 1]));
            }
            put32(r + 12 * obj, hard);
            put32(r + 12 * obj + 4, soft);
            put32(r + 12 * obj + 8, cur[obj]);
            // soft is the stored value, one above the limit, so with a limit of 100 a usage of 100
            // starts no timer and 101 does. Id 0 is left out because its time words hold the grace
            // periods.
            if (iu.first != 0 && soft != 0 && cur[obj] >= soft)
                put32(r + 24 + 4 * obj, static_cast<uint64_t>(o_.time) + grace[obj]);
        }
    }
    n->data = std::move(d);
    n->size = n->data.size();
    write_file(n, n->ino / g_.ipg);
}

// Builds the file as lists linked by byte offsets. The first block has the default entry at 8, the
// head of the free list at 104 and the hash table at 112, then entries of 96 bytes; later blocks
// have entries only. For an id, an entry is taken from the free list, copied from the default and
// put at the front of its chain.
void Builder::write_quota_file(int type) {
    constexpr uint64_t ESIZE = 96;
    const uint64_t bs = g_.bsize;
    const uint32_t hsize = 1u << o_.quota2_hash_shift;
    // Head, table and one entry must fit in the first block. With 64 chains the entries start at
    // 624, and 78 of them fit in 8192 bytes.
    if (112 + 8ull * hsize + ESIZE > bs) die("--quota2-hash-shift too large for the block size");
    std::vector<uint8_t> f(bs, 0);
    // Takes an offset and not a pointer, because f may move when a block is added.
    auto r64 = [&](uint64_t off) {
        uint64_t v = 0;
        for (int i = 0; i < 8; i++) v |= static_cast<uint64_t>(f[off + i]) << (8 * i);
        return v;
    };
    put32(&f[0], QUOTA2_MAGIC);
    f[4] = static_cast<uint8_t>(type);
    f[5] = static_cast<uint8_t>(o_.quota2_hash_shift);
    put16(&f[6], hsize);
    // Values of an entry at e: blocks at e, files at e + 40; each hard,
    // soft, cur, time, grace.
    auto set_limits = [&](uint64_t e, const QuotaLimits& q) {
        for (int obj = 0; obj < 2; obj++) {
            uint64_t v = e + 40 * obj;
            if (q.set[3 * obj]) put64(&f[v], q.v[3 * obj]);
            if (q.set[3 * obj + 1]) put64(&f[v + 8], q.v[3 * obj + 1]);
            if (q.set[3 * obj + 2]) put64(&f[v + 32], q.v[3 * obj + 2]);
        }
    };
    for (int obj = 0; obj < 2; obj++) {
        put64(&f[8 + 40 * obj], ~0ull);
        put64(&f[8 + 40 * obj + 8], ~0ull);
        put64(&f[8 + 40 * obj + 32], 604800);
    }
    auto def = g_quota_limits.find({type, -1});
    if (def != g_quota_limits.end()) set_limits(8, def->second);
    // Puts the entries of one block on the free list, so the last of them is used first. A later
    // block of 8192 bytes has 85.
    auto add_free = [&](uint64_t base) {
        uint64_t start = base % bs, n = (bs - start) / ESIZE;
        for (uint64_t i = 0; i < n; i++) {
            put64(&f[base + ESIZE * i + 80], r64(104));
            put64(&f[104], base + ESIZE * i);
        }
    };
    add_free(112 + 8ull * hsize);

    auto usage = usage_of(type);
    for (auto& q : g_quota_limits)
        if (q.first.first == type && q.first.second >= 0) usage[static_cast<uint32_t>(q.first.second)];
    for (auto& iu : usage) {
        // Offset 0 can mark an empty list because it lies in the head of the file, where no entry
        // can be.
        if (r64(104) == 0) {
            uint64_t base = f.size();
            f.resize(base + bs, 0);
            add_free(base);
        }
        uint64_t e = r64(104);
        // The next free offset must be read before the copy of the default entry overwrites the
        // link.
        put64(&f[104], r64(e + 80));
        std::memcpy(&f[e], &f[8], ESIZE);
        put32(&f[e + 88], iu.first);
        // The low bits of the id choose the chain: 1000 with 64 chains is chain 40, whose head is
        // at 112 + 320 = 432.
        uint64_t head = 112 + 8ull * (iu.first & (hsize - 1));
        put64(&f[e + 80], r64(head));
        put64(&f[head], e);
        auto lim = g_quota_limits.find({type, iu.first});
        if (lim != g_quota_limits.end()) set_limits(e, lim->second);
        put64(&f[e + 16], iu.second.first);
        put64(&f[e + 40 + 16], iu.second.second);
        for (int obj = 0; obj < 2; obj++) {
            uint64_t v = e + 40 * obj, soft = r64(v + 8), cur = r64(v + 16);
            // Uses the grace period of this entry, which is the default's unless the manifest gave
            // another. A limit of all ones is out of reach and starts no timer.
            if (soft != 0 && cur >= soft) put64(&f[v + 24], static_cast<uint64_t>(o_.time) + r64(v + 32));
        }
    }
    Node* n = quota_[type];
    n->size = f.size();
    n->data = std::move(f);
    write_file(n, 0);
}

// Makes the header, bit maps and counters of each group from used_ and iused_ and gathers the
// counts for the superblock. Nothing may be allocated after this, or the maps on disk would be out
// of date.
void Builder::write_groups() {
    std::vector<std::array<int64_t, 4>> cs(g_.ncg);
    uint32_t frag = g_.frag;
    for (uint32_t c = 0; c < g_.ncg; c++) {
        uint64_t base = cgbase(c), nfr = group_frags(c);
        uint8_t* p = frag_ptr(cgstart(c) + g_.cblkno);
        std::memset(p, 0, g_.cgsize);
        put32(p + 8, static_cast<uint32_t>(o_.time));
        put32(p + 12, c);
        uint32_t ncyl = static_cast<uint32_t>(howmany(nfr * g_.nspf, g_.spc));
        if (g_.ufs1) {
            put16(p + 16, ncyl);
            put16(p + 18, g_.ipg);
        }
        // The old header has its magic at byte 980 and gets no offset fields, because its tables
        // have fixed places.
        if (o_.old_cg) {
            put32(p + 980, CGMAGIC);
        } else {
            put32(p + 4, CGMAGIC);
            put32(p + 20, nfr);
            put32(p + 84, g_.btotoff);
            put32(p + 88, g_.boff);
            put32(p + 92, g_.iusedoff);
            put32(p + 96, g_.freeoff);
            put32(p + 100, g_.nextfreeoff);
            put32(p + 104, g_.clustersumoff);
            put32(p + 108, g_.clusteroff);
            put32(p + 112, o_.clusters ? nfr / frag : 0);
            put32(p + 116, g_.ipg);
            if (!g_.old) put64(p + 136, o_.time);
        }
        uint32_t nifree = 0, hi = 0;
        uint8_t* imap = p + g_.iusedoff;
        for (uint32_t i = 0; i < g_.ipg; i++) {
            if (iused_[static_cast<uint64_t>(c) * g_.ipg + i]) {
                imap[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
                hi = i + 1;
            } else nifree++;
        }
        if (!g_.ufs1) {
            // Inode blocks past this count are initialised by the kernel when
            // allocation reaches them; those holding used inodes always count.
            uint32_t floor = o_.initediblk >= 0 ? static_cast<uint32_t>(o_.initediblk) : 2 * g_.inopb;
            // Rounds the highest used inode up to whole inode blocks: with 32 per block, hi 70
            // gives 96, which is more than the default floor of 64. The number of inodes in the
            // group is the upper bound.
            uint32_t ini = std::min<uint32_t>(g_.ipg, std::max<uint32_t>(floor, static_cast<uint32_t>(roundup(hi, g_.inopb))));
            put32(p + 120, ini);
        }
        uint8_t* fmap = p + g_.freeoff;
        int64_t nbfree = 0, nffree = 0;
        uint32_t frsum[8] = {};
        for (uint64_t b = 0; b < nfr; b += frag) {
            uint32_t nfree = 0, run = 0, runs[8] = {};
            // Goes one step past the block, where fr is false, so a run that reaches the last
            // fragment is counted too.
            for (uint32_t i = 0; i <= frag; i++) {
                bool fr = i < frag && !used_[base + b + i];
                if (fr) {
                    fmap[(b + i) / 8] |= static_cast<uint8_t>(1u << ((b + i) % 8));
                    nfree++;
                    run++;
                } else if (run) {
                    // A wholly free block counts in nbfree and not as a run. With fragments 0 and
                    // 5 of 8 in use, there is one run of 4 and one of 2.
                    if (run < frag) runs[run]++;
                    run = 0;
                }
            }
            for (uint32_t i = 1; i < frag; i++) frsum[i] += runs[i];
            if (nfree == frag) {
                nbfree++;
                if (o_.clusters) p[g_.clusteroff + b / frag / 8] |= static_cast<uint8_t>(1u << ((b / frag) % 8));
                if (g_.old) {
                    // Finds the cylinder of the block's first sector and its position on the
                    // track. With 64 sectors per track, 8 positions and no skew, sector 80 of a
                    // cylinder is the 16th place on its track and so position 2.
                    uint64_t s = b * g_.nspf;
                    uint32_t cyl = static_cast<uint32_t>(s / g_.spc);
                    uint32_t pos = 0;
                    if (g_.nrpos > 1) {
                        uint64_t r = s % g_.spc;
                        pos = static_cast<uint32_t>((r / g_.nsect * o_.trackskew + r % g_.nsect * o_.interleave) %
                                                    g_.nsect * g_.nrpos / g_.nsect);
                    }
                    uint8_t* bt = p + g_.btotoff + 4 * cyl;
                    uint8_t* bp = p + g_.boff + 2 * (cyl * g_.nrpos + pos);
                    put32(bt, (bt[0] | bt[1] << 8 | bt[2] << 16 | static_cast<uint32_t>(bt[3]) << 24) + 1);
                    put16(bp, (bp[0] | bp[1] << 8) + 1);
                }
            } else {
                nffree += nfree;
            }
        }
        for (uint32_t i = 1; i < 8; i++) put32(p + 52 + 4 * i, frsum[i]);
        if (o_.clusters) {
            uint32_t nb = static_cast<uint32_t>(nfr / frag), run = 0;
            std::vector<uint32_t> sum(o_.clusters + 1, 0);
            // Again one step past the end to close the last run. Runs longer than the table share
            // its last slot: with 8 slots, 20 free blocks in a row count once in slot 8.
            for (uint32_t b = 0; b <= nb; b++) {
                bool fr = b < nb && (p[g_.clusteroff + b / 8] >> (b % 8) & 1);
                if (fr) run++;
                else if (run) {
                    sum[std::min(run, o_.clusters)]++;
                    run = 0;
                }
            }
            for (uint32_t i = 1; i <= o_.clusters; i++) put32(p + g_.clustersumoff + 4 * i, sum[i]);
        }
        cs[c] = {ndir_[c], nbfree, nifree, nffree};
        put32(p + 24, ndir_[c]);
        put32(p + 28, nbfree);
        put32(p + 32, nifree);
        put32(p + 36, nffree);
        // The same four counts go a second time into the summary area, 16 bytes per group.
        uint8_t* s = frag_ptr(g_.csaddr) + 16 * c;
        put32(s, ndir_[c]);
        put32(s + 4, nbfree);
        put32(s + 8, nifree);
        put32(s + 12, nffree);
    }
    write_superblock(cs);
}

// Fills one superblock and copies it to the groups. The 32-bit layouts have times, sizes and
// totals in narrow fields near the front, while the wide ones start at byte 1000; ufs1 fills both
// sets, ufs1-old only the narrow and ufs2 only the wide.
void Builder::write_superblock(const std::vector<std::array<int64_t, 4>>& cs) {
    std::vector<uint8_t> sb(g_.sbsize, 0);
    uint8_t* p = sb.data();
    int64_t tot[4] = {0, 0, 0, 0};
    for (auto& c : cs)
        for (int i = 0; i < 4; i++) tot[i] += c[i];
    const Geometry& g = g_;
    put32(p + 8, g.sblkno);
    put32(p + 12, g.cblkno);
    put32(p + 16, g.iblkno);
    put32(p + 20, g.dblkno);
    if (g.ufs1) {
        put32(p + 24, o_.cgoffset);
        put32(p + 28, o_.cgmask);
        put32(p + 32, static_cast<uint32_t>(o_.time));
        put32(p + 36, g.size);
        put32(p + 40, g.dsize);
    }
    put32(p + 44, g.ncg);
    put32(p + 48, g.bsize);
    put32(p + 52, g.fsize);
    put32(p + 56, g.frag);
    put32(p + 60, o_.minfree);
    put32(p + 64, 0);
    put32(p + 68, 60);
    put32(p + 72, ~(g.bsize - 1));
    put32(p + 76, ~(g.fsize - 1));
    put32(p + 80, g.bshift);
    put32(p + 84, g.fshift);
    put32(p + 88, std::max<uint32_t>(1, o_.clusters));
    // Without --maxbpg this is a quarter of the group's blocks, but at most what one pointer block
    // can address and at least 1. A group of 4096 fragments at 8 per block gives 128.
    put32(p + 92, o_.maxbpg ? o_.maxbpg : std::max<uint32_t>(1, std::min(g.nindir, g.fpg / g.frag / 4)));
    put32(p + 96, g.fragshift);
    put32(p + 100, g.fshift - 9);
    put32(p + 104, g.sbsize);
    put32(p + 116, g.nindir);
    put32(p + 120, g.inopb);
    put32(p + 124, g.nspf);
    put32(p + 128, o_.optim);
    if (g.ufs1) {
        put32(p + 132, g.nsect);
        put32(p + 136, o_.interleave);
        put32(p + 140, o_.trackskew);
    }
    uint64_t id = mix64(o_.seed ^ 0x5eed);
    put32(p + 144, static_cast<uint32_t>(id));
    put32(p + 148, static_cast<uint32_t>(id >> 32));
    if (g.ufs1) put32(p + 152, g.csaddr);
    put32(p + 156, g.cssize);
    put32(p + 160, g.cgsize);
    if (g.ufs1) {
        put32(p + 168, g.nsect);
        put32(p + 172, g.spc);
        put32(p + 176, static_cast<uint32_t>(howmany(g.size * g.nspf, g.spc)));
        put32(p + 180, g.cpg);
    }
    put32(p + 184, g.ipg);
    put32(p + 188, g.fpg);
    if (g.ufs1)
        for (int i = 0; i < 4; i++) put32(p + 192 + 4 * i, tot[i]);
    p[209] = static_cast<uint8_t>(o_.clean);
    uint32_t flags = o_.fs_flags;
    // ufs1-old keeps seven flag bits in this byte; ufs1 has 0x80 here and the whole flag word at
    // 1312.
    if (g.ufs1) p[211] = g.old ? static_cast<uint8_t>(flags & 0x7f) : 0x80;
    // One byte less than the 468 up to the next field, so the zeroed buffer still ends the string
    // when the path is cut.
    std::strncpy(reinterpret_cast<char*>(p + 212), o_.fsmnt.c_str(), 467);
    std::strncpy(reinterpret_cast<char*>(p + 680), o_.volname.c_str(), 31);
    if (o_.quota2 || o_.quota2_types) {
        put32(p + 904, QUOTA2_MAGIC);
    }
    if (o_.quota2_types) {
        flags |= 0x200;
        p[908] = static_cast<uint8_t>(o_.quota2_types);
        for (int t = 0; t < 2; t++)
            if (quota_[t]) put64(p + 912 + 8 * t, quota_[t]->ino);
    }
    // Journal: a request for the kernel, or a recorded place.
    uint32_t jflags = (o_.journal_request ? 0x1u : 0u) | (o_.journal_remove ? 0x2u : 0u);
    if (o_.journal_request) {
        p[865] = 2;
        put64(p + 872 + 8, o_.journal_request);
    }
    if (o_.journal_file) {
        p[864] = 1;
        p[865] = 2;
        // Addresses and sizes of the journal are in units of 512 bytes, so a fragment number is
        // doubled for 1024-byte fragments.
        put64(p + 872, journal_data_ * (g.fsize / 512));
        put64(p + 880, o_.journal_file / 512);
        put64(p + 888, 512);
        put64(p + 896, journal_->ino);
    } else if (o_.journal_end) {
        p[864] = 1;
        p[865] = 1;
        // The first sector after the file system, for example 8192 for 4096 fragments of 1024
        // bytes.
        put64(p + 872, g.size * (g.fsize / 512));
        put64(p + 880, o_.journal_end / 512);
        put64(p + 888, 512);
    }
    put32(p + 868, jflags);
    int64_t maxfile = 0;
    {
        // Direct plus single, double and triple indirect, capped at 2^63 - 1.
        __int128 blocks = NDADDR, span = 1;
        for (int i = 0; i < NIADDR; i++) span *= g.nindir, blocks += span;
        // The largest size in bytes. With 8192-byte blocks and 1024 pointers per block it is (12 +
        // 1024 + 1048576 + 1073741824) * 8192 - 1 = 8804691443711.
        __int128 bytes = blocks * g.bsize - 1;
        __int128 cap = (static_cast<__int128>(1) << 63) - 1;
        if (g.ufs1) cap = std::min<__int128>(cap, static_cast<__int128>(g.bsize) * (1ll << 31) - 1);
        maxfile = static_cast<int64_t>(std::min(bytes, cap));
    }
    if (!g.old) {
        put32(p + 860, g.bsize);
        put64(p + 1000, g.sbloc);
        for (int i = 0; i < 4; i++) put64(p + 1008 + 8 * i, tot[i]);
        put64(p + 1072, o_.time);
        put64(p + 1080, g.size);
        put64(p + 1088, g.dsize);
        put64(p + 1096, g.csaddr);
        for (size_t i = 0; i < o_.snapinum.size() && i < 20; i++) put32(p + 1116 + 4 * i, o_.snapinum[i]);
        put32(p + 1196, o_.avgfilesize);
        put32(p + 1200, o_.avgfpdir);
        put32(p + 1204, g.cgsize);
        put32(p + 1312, flags);
    } else {
        // The old form gets none of the fields above, and its flag byte has room for seven bits,
        // so these values would be lost without a word.
        if (!o_.snapinum.empty() || (flags & ~0x7fu)) die("old superblocks carry neither snapshots nor high flags");
    }
    put32(p + 1316, o_.clusters);
    put32(p + 1320, g.maxsymlinklen);
    int32_t ifmt = 2;
    if (g.old) ifmt = o_.inodefmt_set ? o_.inodefmt : -1;
    else if (g.ufs1) ifmt = o_.inodefmt_set ? o_.inodefmt : 2;
    if (g.ufs1) put32(p + 1324, static_cast<uint32_t>(ifmt));
    put64(p + 1328, maxfile);
    put64(p + 1336, g.bsize - 1);
    put64(p + 1344, g.fsize - 1);
    if (g.ufs1) {
        put32(p + 1356, o_.old_cg ? 0xffffffffu : 1u);
        put32(p + 1360, g.nrpos);
    }
    put32(p + 1372, g.ufs1 ? UFS1_MAGIC : UFS2_MAGIC);
    // The primary and a copy in each group's superblock slot, except where a
    // copy would lie at a place the superblock is searched for: a test that
    // spoils the primary must not find a copy instead.
    for (uint32_t c = 0; c < g.ncg; c++) {
        // With 1024-byte fragments, a superblock at 8192 and 56 fragments per group, the copy of
        // group 1 would be at (56 + 8) * 1024 = 65536 and is left out.
        uint64_t at = (cgstart(c) + g.sblkno) * g.fsize;
        if (c && (at == 0 || at == 8192 || at == 65536 || at == 262144)) continue;
        std::memcpy(frag_ptr(cgstart(c) + g.sblkno), sb.data(), sb.size());
    }
}

// Writes the image bare, or inside a disk with a boot record and a label. The bare case moves the
// bytes out of img_, so the function is good for one call.
void Builder::write(const std::string& path) {
    std::vector<uint8_t> out;
    if (!o_.label) {
        out.swap(img_);
        out.resize(roundup(out.size() + o_.room, 512), 0);
    } else {
        const uint32_t spt = 63, heads = 16;
        uint64_t part_secs = (img_.size() + o_.slack + o_.room + 511) / 512;
        uint64_t start = o_.part_start;
        uint64_t total = start + part_secs;
        // Padded to whole cylinders of 63 * 16 = 1008 sectors, because the label states the disk's
        // size in cylinders as well.
        total = roundup(total, spt * heads);
        if (total >= (1ull << 32)) die("image too large for a boot record");
        out.assign(total * 512, 0);
        std::memcpy(&out[start * 512], img_.data(), img_.size());
        uint8_t* m = out.data();
        uint8_t* e = m + 446;
        // Packs a sector number as head, sector and cylinder. Sectors count from 1, and cylinder
        // bits 8 and 9 go into the top of the sector byte. Cylinders above 1023 do not fit and are
        // held there. Sector 63 becomes head 1, sector 1, cylinder 0.
        auto chs = [&](uint64_t lba, uint8_t* x) {
            uint64_t cyl = std::min<uint64_t>(lba / (spt * heads), 1023);
            x[0] = static_cast<uint8_t>((lba / spt) % heads);
            x[1] = static_cast<uint8_t>((lba % spt + 1) | ((cyl >> 2) & 0xc0));
            x[2] = static_cast<uint8_t>(cyl);
        };
        chs(start, e + 1);
        e[4] = 0xa9;
        chs(start + part_secs - 1, e + 5);
        put32(e + 8, start);
        put32(e + 12, part_secs);
        m[510] = 0x55, m[511] = 0xaa;
        uint8_t* l = m + (start + 1) * 512;
        if (g_.sbloc < 1024) die("label overlaps the superblock");
        const uint32_t magic = 0x82564557, npart = 3;
        put32(l + 0, magic);
        std::memcpy(l + 8, "mkffsimage", 10);
        put32(l + 40, 512);
        put32(l + 44, spt);
        put32(l + 48, heads);
        put32(l + 52, total / (spt * heads));
        put32(l + 56, spt * heads);
        put32(l + 60, total);
        put16(l + 72, 3600);
        put16(l + 74, 1);
        put32(l + 132, magic);
        put16(l + 138, npart);
        put32(l + 140, 8192);
        put32(l + 144, SBSIZE_MAX);
        // The first of three 16-byte entries is the file system. The second stays zero, and the
        // third, 32 bytes on, covers the whole disk.
        uint8_t* pa = l + 148;
        put32(pa + 0, part_secs);
        put32(pa + 4, start);
        put32(pa + 8, g_.fsize);
        pa[12] = 7;  // ffs
        pa[13] = static_cast<uint8_t>(g_.frag);
        put16(pa + 14, g_.cpg);
        uint8_t* pc = l + 148 + 32;
        put32(pc + 0, total);
        put32(pc + 4, 0);
        uint16_t sum = 0;
        // XOR of the 16-bit words of label and entries, taken while the checksum field is still 0.
        // Once it is stored, the XOR over the same bytes is 0, so a field changed after this point
        // would break the label.
        for (uint32_t i = 0; i < 148 + 16 * npart; i += 2) sum ^= static_cast<uint16_t>(l[i] | l[i + 1] << 8);
        put16(l + 136, sum);
    }
    for (size_t i = 3072; i < 3584 && i < out.size(); i++)
        if (out[i]) die("internal: bytes 3072..3583 are not zero");
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) die("cannot write " + path);
    // fclose is tested too, since buffered data may fail to reach the disk only then.
    if (std::fwrite(out.data(), 1, out.size(), f) != out.size() || std::fclose(f) != 0) die("write failed: " + path);
}

}  // namespace

// Reads the options, checks the combinations that no single option can show to be wrong, and runs
// the steps in order. layout comes before the manifest is read, so a geometry that cannot work is
// reported first.
int main(int argc, char** argv) {
    Options o;
    std::vector<std::string> args(argv + 1, argv + argc);
    for (size_t i = 0; i < args.size(); i++) {
        const std::string& a = args[i];
        // Moves on to the next argument, while a still refers to the option itself and names it in
        // messages.
        auto val = [&]() -> std::string {
            if (i + 1 >= args.size()) die("missing value for " + a);
            return args[++i];
        };
        auto num32 = [&]() { return static_cast<uint32_t>(parse_num(val(), a.c_str())); };
        if (a == "-o") o.out = val();
        else if (a == "--format") {
            std::string v = val();
            if (v == "ufs2") o.fmt = Flavour::ufs2;
            else if (v == "ufs1") o.fmt = Flavour::ufs1;
            else if (v == "ufs1-old") o.fmt = Flavour::ufs1old;
            else die("unknown format " + v);
        } else if (a == "--size") o.size = parse_num(val(), "size");
        else if (a == "--bsize") o.bsize = num32();
        else if (a == "--fsize") o.fsize = num32();
        else if (a == "--ncg") o.ncg = num32();
        else if (a == "--fpg") o.fpg = num32();
        else if (a == "--ipg") o.ipg = num32();
        else if (a == "--density") o.density = num32();
        else if (a == "--minfree") o.minfree = num32();
        else if (a == "--optim") {
            std::string v = val();
            if (v == "time") o.optim = 0;
            else if (v == "space") o.optim = 1;
            else die("--optim is time or space");
        } else if (a == "--maxbpg") o.maxbpg = num32();
        else if (a == "--avgfilesize") o.avgfilesize = num32();
        else if (a == "--avgfpdir") o.avgfpdir = num32();
        else if (a == "--clusters") o.clusters = num32();
        else if (a == "--clean") o.clean = 1;
        else if (a == "--dirty") o.clean = 0;
        else if (a == "--clean-byte") o.clean = static_cast<int>(num32() & 0xff);
        else if (a == "--fs-flags") o.fs_flags = num32();
        else if (a == "--journal-flag") o.fs_flags |= 0x100;
        else if (a == "--doquota2") o.fs_flags |= 0x200, o.quota2 = true;
        else if (a == "--snapinum") {
            std::stringstream ss(val());
            std::string x;
            while (std::getline(ss, x, ',')) o.snapinum.push_back(static_cast<uint32_t>(parse_num(x, "snapinum")));
            if (o.snapinum.size() > 20) die("at most 20 snapshots");
        } else if (a == "--seed") o.seed = parse_num(val(), "seed");
        else if (a == "--time") o.time = parse_snum(val(), "time");
        else if (a == "--fsmnt") o.fsmnt = val();
        else if (a == "--volname") o.volname = val();
        else if (a == "--inodefmt") o.inodefmt = static_cast<int32_t>(parse_snum(val(), "inodefmt")), o.inodefmt_set = true;
        else if (a == "--old-cg") o.old_cg = true;
        else if (a == "--cpg") o.cpg = num32();
        else if (a == "--nrpos") o.nrpos = num32();
        else if (a == "--interleave") o.interleave = num32();
        else if (a == "--trackskew") o.trackskew = num32();
        else if (a == "--label") o.label = true;
        else if (a == "--part-start") o.part_start = num32();
        else if (a == "--slack") o.slack = parse_num(val(), "slack");
        else if (a == "--devsw") o.devsw = val();
        else if (a == "--sblock") o.sbloc = parse_num(val(), "sblock");
        else if (a == "--cgoffset") o.cgoffset = num32();
        else if (a == "--initediblk") o.initediblk = num32();
        else if (a == "--cgmask") o.cgmask = num32();
        else if (a == "--room") o.room = parse_num(val(), "room");
        else if (a == "--journal-request") o.journal_request = parse_num(val(), "journal-request");
        else if (a == "--journal-remove") o.journal_remove = true;
        else if (a == "--journal-file") o.journal_file = parse_num(val(), "journal-file");
        else if (a == "--journal-end") o.journal_end = parse_num(val(), "journal-end");
        else if (a == "--quota2") {
            std::string v = val();
            if (v == "user") o.quota2_types = 1;
            else if (v == "group") o.quota2_types = 2;
            else if (v == "both") o.quota2_types = 3;
            else die("--quota2 is user, group or both");
        } else if (a == "--quota2-hash-shift") o.quota2_hash_shift = num32();
        else if (a == "--define" || a == "-D") {
            std::string d = val();
            size_t eq = d.find('=');
            if (eq == std::string::npos) die("--define NAME=VALUE");
            // Splits at the first '=', so the value may contain others.
            o.defines[d.substr(0, eq)] = d.substr(eq + 1);
        }
        else if (a == "-h" || a == "--help") {
            std::printf("usage: mkffsimage -o OUT [options] [MANIFEST]; see the head of mkffsimage.cpp\n");
            return 0;
        } else if (!a.empty() && a[0] == '-') die("unknown option " + a);
        else if (o.manifest.empty()) o.manifest = a;
        else die("more than one manifest");
    }
    if (o.out.empty()) die("no output (-o OUT)");
    if (o.minfree > 99) die("--minfree is a percentage");
    if (o.interleave == 0) die("--interleave must be positive");
    if (o.initediblk >= 0 && o.fmt != Flavour::ufs2) die("--initediblk is a UFS2 field");
    if (o.label && o.part_start < 1) die("--part-start must leave room for the boot record");
    bool journal_opts = o.journal_request || o.journal_remove || o.journal_file || o.journal_end;
    if (o.fmt == Flavour::ufs1old && (journal_opts || o.quota2_types))
        die("old superblocks carry neither journal nor quota fields");
    if (o.journal_file && o.journal_end) die("one recorded journal: --journal-file or --journal-end");
    if (o.journal_file && (o.journal_file % o.bsize)) die("--journal-file must be a multiple of the block size");
    if (o.journal_end && (o.journal_end % 512)) die("--journal-end must be a multiple of 512");
    // The journal lies in the bytes after the file system. --room provides them, and with a label
    // --slack does as well.
    if (o.journal_end > o.room + (o.label ? o.slack : 0)) die("--journal-end needs at least that much --room");
    if (o.quota2_hash_shift > 15) die("--quota2-hash-shift is 0..15");
    Builder b(o);
    b.layout();
    Tree t;
    parse_manifest(o, t);
    b.build(t);
    b.write(o.out);
    return 0;
}
