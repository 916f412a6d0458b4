// The diskless boot against scripted BOOTP/DHCP, port-mapper and mount
// peers on the fixture's wire (nfsboot_host_env.h): the resend schedule,
// the exact requests, which answers are taken and which ignored, the
// record a complete boot leaves, and the failures with what they undo.

#include <gtest/gtest.h>

#include <string.h>

#include <map>
#include <string>
#include <vector>

#include <machine/cpu.h>

#include "net/if.h"
#include "net/route.h"
#include "netinet/in.h"
#include "nfs/krpc.h"
#include "nfs/nfsdiskless.h"
#include "nfs/nfsmount.h"
#include "nfs/tests/nfsboot_host_env.h"
#include "lib/libkern/libkern.h"
#include "sys/device.h"
#include "sys/errno.h"
#include "sys/mbuf.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/systm.h"
#include "sys/time.h"

using namespace nfsboot_host;

// A configuration method of the tests' own in place of BOOTP/DHCP, for
// the steps after it (set per test; null: the real exchange).
namespace {
// A plain function pointer, so a replacement must be a lambda without captures. It is handed no
// lwp and uses curlwp where it needs one.
int (*fake_dhcp)(struct nfs_bootinfo*, int*) = nullptr;
}
extern "C" int __real_nfs_bootdhcp(struct nfs_bootinfo* nd, struct lwp* l, int* flags);
// The __wrap_/__real_ pair follows the linker's --wrap convention: calls to nfs_bootdhcp from
// other objects, and those the tests make directly, arrive here. With fake_dhcp null the call goes
// on unchanged, so both routes run the real exchange.
extern "C" int __wrap_nfs_bootdhcp(struct nfs_bootinfo* nd, struct lwp* l, int* flags) {
    if (fake_dhcp != nullptr) return fake_dhcp(nd, flags);
    return __real_nfs_bootdhcp(nd, l, flags);
}

namespace {

// The kernel is told this port only by serve_portmap, and serve() dispatches on it, so the two
// must keep using the same constant.
constexpr uint16_t kMountdPort = 635;
constexpr uint16_t kNfsPort = 2049;
// Compared through text(), whose std::string conversion drops the terminating NUL: the option
// carries 24 bytes, not 25.
const char kVendorClass[] = "Sorvik:cats:kernel:7.0.1";

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }
Bytes addr(uint32_t a) {
    Bytes b;
    put32(b, 0, a);
    return b;
}

using Options = std::vector<std::pair<uint8_t, Bytes>>;

// A BOOTP reply to req: type < 0 sends no DHCP message type.
Bytes bootp_reply(const Bytes& req, uint32_t yiaddr, const std::string& sname, int type, const Options& opts) {
    // The fixed BOOTP part is 236 bytes; the cookie takes 236 to 239, and options start at 240,
    // where request_type() begins reading too.
    Bytes b(236, 0);
    b[0] = 2;
    b[1] = 1;
    b[2] = 6;
    memcpy(b.data() + 4, req.data() + 4, 4);  // the client's xid, as it sent it
    put32(b, 16, yiaddr);
    // This is the next-server address. The client falls back on it to name the root server when no
    // server name is usable.
    put32(b, 20, kServer);
    memcpy(b.data() + 28, kMac, 6);
    // The name field runs from 44 to 107, 64 bytes. The copy has no bound of its own, so names
    // must stay at 63 bytes or fewer to keep a terminating zero; the longest used here is 63.
    memcpy(b.data() + 44, sname.data(), sname.size());
    const uint8_t cookie[] = {99, 130, 83, 99};
    b.insert(b.end(), cookie, cookie + 4);
    if (type >= 0) b.insert(b.end(), {53, 1, static_cast<uint8_t>(type)});
    for (const auto& [tag, data] : opts) {
        b.push_back(tag);
        // The length is a single byte, so an option holds at most 255 bytes of data.
        b.push_back(static_cast<uint8_t>(data.size()));
        b.insert(b.end(), data.begin(), data.end());
    }
    b.push_back(255);
    // The client drops replies under 300 bytes, as the "299 bytes" case shows. An offer with only
    // a message type and a server identifier ends at 250 (240 + 3 + 6 + 1) and needs this padding
    // to be considered.
    if (b.size() < 300) b.resize(300, 0);
    return b;
}

// The DHCP message type of a request, or -1.
int request_type(const Bytes& p) {
    // Walks the tag/length/value list. Pad bytes (0) have no length byte and must be stepped over
    // singly, or the walk would lose its alignment. A message type at 240 has its value at 242,
    // and the next option starts at 240 + 2 + 1 = 243.
    for (size_t i = 240; i + 1 < p.size() && p[i] != 255;) {
        if (p[i] == 0) {
            i++;
            continue;
        }
        if (p[i] == 53) return p[i + 2];
        i += 2 + p[i + 1];
    }
    return -1;
}

// Builds an accepted reply: xid, message type 1 (reply), status 0 (accepted), an empty verifier of
// two zero words, then accept_stat. The results therefore start at byte 24, and a port-mapper
// answer is 28 bytes long. The xid must be the call's own for the client to match it.
Bytes rpc_reply(uint32_t xid, uint32_t accept_stat, const Bytes& results) {
    Bytes b;
    put32(b, 0, xid);
    put32(b, 4, 1);
    put32(b, 8, 0);
    put32(b, 12, 0);
    put32(b, 16, 0);
    put32(b, 20, accept_stat);
    b.insert(b.end(), results.begin(), results.end());
    return b;
}

// The peers of a diskless boot: a DHCP (or BOOTP) server, a port mapper
// and a mount daemon, all at kServer.
struct Site {
    // Peer cannot be copied, so neither can Site. The constructor depends on that, since the serve
    // callback keeps this Site's address.
    Peer peer;
    // The configuration server.
    bool dhcp = true;
    bool nak = false;
    std::string sname = "srv";
    std::string rootpath = "/export/root";
    Options extra;
    std::vector<Bytes> before_offer;  // ignored replies sent ahead of the offer
    // The RPC side.
    std::vector<uint32_t> mountd_versions = {3};
    // These three logs are filled as requests are served, so they show what the kernel asked even
    // when the answer was a refusal.
    std::vector<uint32_t> mount_calls;  // versions asked, in order
    std::vector<std::string> mount_paths;
    std::vector<uint32_t> nfs_port_versions;
    Bytes fh = Bytes(28, 0xab);
    std::function<Bytes(uint32_t vers)> mount_results;
    std::function<void(uint32_t xid, const Datagram&)> rpc_hook;  // answers ahead of the real one

    Site() {
        peer.serve = [this](const Datagram& d) { serve(d); };
    }
    Options options() const {
        // The order matters: extra goes last, so a test can follow a sound option with a second
        // one of the same tag and see which value the client keeps. The server identifier (54) is
        // sent only in DHCP mode, where the client's request has to repeat it.
        Options o = {{1, addr(kMask)}, {3, addr(kRouter)}};
        if (!rootpath.empty()) o.push_back({17, text(rootpath)});
        if (dhcp) o.push_back({54, addr(kServer)});
        o.insert(o.end(), extra.begin(), extra.end());
        return o;
    }
    void serve(const Datagram& d) {
        if (d.dport == 67) return serve_bootp(d);
        // RPC arguments start at byte 60: 24 bytes of call header, then 36 of credential and
        // verifier. The handlers below read at fixed offsets and so depend on the kernel sending a
        // credential of that size.
        if (d.dst != kServer || d.payload.size() < 60) return;
        const uint32_t xid = get32(d.payload, 0);
        if (rpc_hook) rpc_hook(xid, d);
        if (d.dport == 111) return serve_portmap(xid, d);
        if (d.dport == kMountdPort) return serve_mountd(xid, d);
    }
    void serve_bootp(const Datagram& d) {
        const int type = request_type(d.payload);
        for (const Bytes& b : before_offer) peer.answer(kServer, 67, 0xffffffff, 68, b);
        if (!dhcp) return peer.answer(kServer, 67, kClient, 68, bootp_reply(d.payload, kClient, sname, -1, options()));
        // A discover (1) gets an offer (2). Anything else is treated as the request and gets an
        // acknowledgement (5), or a refusal (6) when nak is set, so nak never affects the offer.
        const int answer = type == 1 ? 2 : (nak ? 6 : 5);
        peer.answer(kServer, 67, kClient, 68, bootp_reply(d.payload, kClient, sname, answer, options()));
    }
    void serve_portmap(uint32_t xid, const Datagram& d) {
        const uint32_t prog = get32(d.payload, 60), vers = get32(d.payload, 64);
        // Port 0 stays in place for a program not known here, which is how a port mapper says "not
        // registered".
        uint32_t port = 0;
        if (prog == RPCPROG_MNT) port = kMountdPort;
        if (prog == 100003) {
            nfs_port_versions.push_back(vers);
            port = kNfsPort;
        }
        Bytes r;
        put32(r, 0, port);
        peer.answer(kServer, 111, d.src, d.sport, rpc_reply(xid, 0, r));
    }
    void serve_mountd(uint32_t xid, const Datagram& d) {
        // The version comes from the call header, the path from the arguments: its length at 60
        // and its bytes from 64. Taking exactly len bytes leaves out the padding to a multiple of
        // four.
        const uint32_t vers = get32(d.payload, 16);
        mount_calls.push_back(vers);
        const uint32_t len = get32(d.payload, 60);
        mount_paths.emplace_back(d.payload.begin() + 64, d.payload.begin() + 64 + len);
        bool known = false;
        for (uint32_t v : mountd_versions) known = known || v == vers;
        if (!known) {
            Bytes r;
            // Accept status 2 is a version mismatch and carries the lowest and highest version
            // supported, so mountd_versions must be non-empty and in ascending order.
            put32(r, 0, mountd_versions.front());
            put32(r, 4, mountd_versions.back());
            return peer.answer(kServer, kMountdPort, d.src, d.sport, rpc_reply(xid, 2, r));
        }
        Bytes r;
        if (mount_results) {
            r = mount_results(vers);
        } else if (vers == 3) {
            // Version 3 sends a status, a length and the handle. No padding is added, which is
            // right for the lengths used here because they are multiples of four.
            put32(r, 0, 0);
            put32(r, 4, static_cast<uint32_t>(fh.size()));
            r.insert(r.end(), fh.begin(), fh.end());
        } else {
            put32(r, 0, 0);
            r.insert(r.end(), fh.begin(), fh.end());
            // Versions 1 and 2 have a fixed 32-byte handle without a length, so the result is
            // always 4 + 32 = 36 bytes; a 28-byte fh gets four zero bytes at its end.
            r.resize(36, 0);
        }
        peer.answer(kServer, kMountdPort, d.src, d.sport, rpc_reply(xid, 0, r));
    }
    std::vector<Datagram> to_port(uint16_t port) const {
        std::vector<Datagram> out;
        for (const Datagram& d : peer.sent)
            if (d.dport == port) out.push_back(d);
        return out;
    }
};

// The gateway of the default route (host order), 0 when there is none.
uint32_t default_gateway() {
    const struct sockaddr_in far = {16, AF_INET, 0, {htonl(0xcb007109)}, {}};  // 203.0.113.9
    struct rtentry* rt = rtalloc1(reinterpret_cast<const struct sockaddr*>(&far), 0);
    if (rt == nullptr) return 0;
    uint32_t gw = 0;
    // On a route to a directly attached network rt_gateway holds a link-level address, so the flag
    // is checked before it is read as a sockaddr_in.
    if ((rt->rt_flags & RTF_GATEWAY) != 0 && rt->rt_gateway != nullptr)
        gw = ntohl(reinterpret_cast<const struct sockaddr_in*>(rt->rt_gateway)->sin_addr.s_addr);
    // rtalloc1 returns the route with a reference held, which must be given back on this path
    // whether or not a gateway was found.
    rtfree(rt);
    return gw;
}

// Constructing one runs the whole boot, so the peer and any fake_dhcp or root_device change must
// be in place first. There is no cleanup on destruction: after a boot that succeeded,
// nfs_boot_cleanup is the caller's to make. The mount arguments point into nd itself, so a copy
// would refer to the original's storage.
struct Record {
    struct nfs_bootinfo nd = {};
    int error = -1;
    explicit Record(struct lwp* l = curlwp) { error = nfs_boot_init(&nd, l); }
};

class NfsbootBoot : public ::testing::Test {
protected:
    // The pointer is global and outlives a test; left set, it would make later tests skip the real
    // exchange.
    void TearDown() override { fake_dhcp = nullptr; }
};

// ---- The exchange's schedule.

TEST_F(NfsbootBoot, SilentNetworkSendsEightTimesAndTimesOut) {
    Peer peer;
    std::vector<int> timeouts_before;
    // Answers nothing, and notes how many timeout lines had been printed at the moment of each
    // send, which ties the messages to the schedule.
    peer.serve = [&](const Datagram&) { timeouts_before.push_back(peer.log_count("nfs_boot: timeout...\n")); };
    Record r;
    EXPECT_EQ(r.error, ETIMEDOUT);
    ASSERT_EQ(peer.sent.size(), 8u);
    // The waits grow by a second up to five: 1, 2, 3, 4, 5, 5, 5. The eighth send at 25 seconds is
    // followed by a last wait of five, which makes the 30 seconds after which the boot gives up.
    const int seconds[] = {0, 1, 3, 6, 10, 15, 20, 25};
    for (size_t i = 0; i < 8; i++) {
        EXPECT_EQ(peer.sent[i].tick - peer.sent[0].tick, seconds[i] * hz) << "send " << i + 1;
        // The seconds field says how long the client has waited.
        EXPECT_EQ(peer.sent[i].payload[8] << 8 | peer.sent[i].payload[9], seconds[i]) << "send " << i + 1;
    }
    // A line is printed when a five-second wait runs out and another send follows: before the
    // sends at 15, 20 and 25 seconds. The last wait ends in ETIMEDOUT without a line, so the total
    // stays at three.
    EXPECT_EQ(timeouts_before, (std::vector<int>{0, 0, 0, 0, 0, 1, 2, 3}));
    EXPECT_EQ(peer.log_count("nfs_boot: timeout...\n"), 3);
    EXPECT_EQ(peer.log_count("nfs_boot: trying DHCP/BOOTP\n"), 1);
    // The temporary address is gone and the interface down again.
    EXPECT_TRUE(addresses().empty());
    EXPECT_FALSE(interface_up());
}

// ---- The requests on the wire.

Bytes golden_request(const Bytes& sent, const Options& first) {
    // 548 bytes is a 576-byte IP datagram less 20 bytes of IP and 8 of UDP header. Bytes not set
    // below must be zero on the wire, the seconds field included, so this matches only requests
    // sent within the first second of their exchange.
    Bytes b(548, 0);
    b[0] = 1, b[1] = 1, b[2] = 6;
    // The xid is the one field the test cannot predict, so it is taken from a datagram that was
    // sent. Passing the discover's payload while checking the request proves that both carry the
    // same xid.
    memcpy(b.data() + 4, sent.data() + 4, 4);
    memcpy(b.data() + 28, kMac, 6);
    size_t p = 236;
    for (uint8_t c : {99, 130, 83, 99}) b[p++] = c;
    // The options particular to the message come first, then the two common ones. For a discover,
    // 53 sits at 240, 55 at 243, 60 at 252 and the end marker at 278.
    Options all = first;
    all.push_back({55, {1, 3, 12, 15, 17, 16, 26}});
    all.push_back({60, text(kVendorClass)});
    for (const auto& [tag, data] : all) {
        b[p++] = tag;
        b[p++] = static_cast<uint8_t>(data.size());
        for (uint8_t c : data) b[p++] = c;
    }
    b[p] = 255;
    return b;
}

TEST_F(NfsbootBoot, DhcpBootSendsTheExactRequestsAndFillsTheRecord) {
    Site site;
    site.extra = {{26, {0x05, 0xdc}}, {12, text("diskless")}, {15, text("example.org")}};
    Record r;
    ASSERT_EQ(r.error, 0) << site.peer.log();
    const std::vector<Datagram> dhcp = site.to_port(67);
    ASSERT_EQ(dhcp.size(), 2u);
    for (const Datagram& d : dhcp) {
        EXPECT_EQ(d.src, 0u);
        EXPECT_EQ(d.dst, 0xffffffffu);
        EXPECT_EQ(d.sport, 68);
        // The 548-byte message plus the 8-byte UDP header.
        EXPECT_EQ(d.udp_length, 556u);
    }
    EXPECT_EQ(dhcp[0].payload, golden_request(dhcp[0].payload, {{53, {1}}}));
    // The request names the offered address (50) and the offering server (54), and asks for a
    // lease (51) of 1 * 256 + 44 = 300 seconds.
    const Options request = {{53, {3}}, {50, addr(kClient)}, {54, addr(kServer)}, {51, {0, 0, 1, 44}}};
    EXPECT_EQ(dhcp[1].payload, golden_request(dhcp[0].payload, request)) << "same xid, the offer requested";

    const std::string log = site.peer.log();
    for (const char* line :
         {"nfs_boot: trying DHCP/BOOTP\n", "nfs_boot: DHCP next-server: 198.51.100.1\n", "nfs_boot: my_name=diskless\n",
          "nfs_boot: my_domain=example.org\n", "nfs_boot: my_addr=198.51.100.50\n",
          "nfs_boot: my_mask=255.255.255.0\n", "nfs_boot: gateway=198.51.100.254\n", "nfs_boot: mtu=1500\n"})
        EXPECT_NE(log.find(line), std::string::npos) << line << log;
    EXPECT_EQ(ntohl(r.nd.nd_myip.s_addr), kClient);
    EXPECT_EQ(ntohl(r.nd.nd_mask.s_addr), kMask);
    EXPECT_EQ(ntohl(r.nd.nd_gwip.s_addr), kRouter);
    EXPECT_EQ(r.nd.nd_ifp, site.peer.ifp());
    const struct nfs_bootmount& m = r.nd.nd_root;
    EXPECT_STREQ(m.ndm_host, "srv:/export/root");
    EXPECT_EQ(site.mount_paths, (std::vector<std::string>{"/export/root"}));
    EXPECT_EQ(m.ndm_args.flags, 0x8280);
    EXPECT_EQ(m.ndm_args.sotype, SOCK_DGRAM);
    EXPECT_EQ(m.ndm_args.fhsize, 28);
    EXPECT_EQ(Bytes(m.ndm_fh, m.ndm_fh + 28), site.fh);
    // The address and host name in the mount arguments must point at the record's own fields, not
    // at storage that ends with the boot.
    EXPECT_EQ(m.ndm_args.addr, reinterpret_cast<const struct sockaddr*>(&m.ndm_saddr));
    EXPECT_EQ(m.ndm_args.addrlen, 16);
    EXPECT_EQ(m.ndm_args.hostname, m.ndm_host);
    EXPECT_EQ(ntohl(m.ndm_saddr.sin_addr.s_addr), kServer);
    EXPECT_EQ(ntohs(m.ndm_saddr.sin_port), kNfsPort);
    // The port is looked up for the NFS version that goes with the mount: 3 here, and 2 when only
    // an older mount daemon answers.
    EXPECT_EQ(site.nfs_port_versions, (std::vector<uint32_t>{3}));
    EXPECT_EQ(addresses(), (std::vector<uint32_t>{kClient}));
    // The RPCs left from reserved ports, the first from the highest.
    const std::vector<Datagram> pmap = site.to_port(111);
    ASSERT_FALSE(pmap.empty());
    EXPECT_EQ(pmap[0].sport, 1023);
    EXPECT_EQ(pmap[0].src, kClient);
    // The default route leads through the router.
    EXPECT_EQ(default_gateway(), kRouter);
    nfs_boot_cleanup(&r.nd, curlwp);
    EXPECT_TRUE(addresses().empty());
    EXPECT_FALSE(interface_up());
    EXPECT_EQ(default_gateway(), 0u) << "the routes through the interface are gone";
}

// A reply without a message type is complete as it stands, so no request follows and one datagram
// to port 67 is expected where DHCP needs two.
TEST_F(NfsbootBoot, PlainBootpServerIsTakenAfterOneExchange) {
    Site site;
    site.dhcp = false;
    site.sname = "";
    Record r;
    ASSERT_EQ(r.error, 0) << site.peer.log();
    EXPECT_EQ(site.to_port(67).size(), 1u);
    EXPECT_EQ(site.peer.log_count("nfs_boot: BOOTP next-server: 198.51.100.1\n"), 1);
    // No server name: the dotted address names the server.
    EXPECT_STREQ(r.nd.nd_root.ndm_host, "198.51.100.1:/export/root");
}

TEST_F(NfsbootBoot, SwapServerOptionNamesTheRootServerByAddress) {
    Site site;
    site.extra = {{16, addr(0xc6336402)}};
    // Only the configuration server answers, since nfs_bootdhcp is called alone and the RPC steps
    // are not reached.
    site.peer.serve = [&](const Datagram& d) {
        if (d.dport == 67) site.serve(d);
    };
    struct nfs_bootinfo nd = {};
    // Calling nfs_bootdhcp directly bypasses nfs_boot_init, so the test must supply the interface
    // itself.
    nd.nd_ifp = site.peer.ifp();
    int flags = 0;
    ASSERT_EQ(nfs_bootdhcp(&nd, curlwp, &flags), 0);
    EXPECT_EQ(flags, NFS_BOOT_ALLINFO);
    // Option 16 outweighs both the reply's next-server address and its "srv" name: host and socket
    // address each become 198.51.100.2.
    EXPECT_STREQ(nd.nd_root.ndm_host, "198.51.100.2:/export/root");
    EXPECT_EQ(ntohl(nd.nd_root.ndm_saddr.sin_addr.s_addr), 0xc6336402u);
}

// What the options leave in the record, and option faults that are
// reported and skipped: each faulty option follows a sound one of its tag,
// whose value stays.
TEST_F(NfsbootBoot, OptionsIntoTheRecord) {
    const struct {
        const char* name;
        std::string sname;
        Options extra;
        int error;
        const char* host;     // "server:path" left, when error is 0
        const char* message;  // printed, or null
    } cases[] = {
        {"server name field", "srv", {}, 0, "srv:/export/root", nullptr},
        {"server name field overloaded", "srv", {{52, {2}}}, 0, "198.51.100.1:/export/root", nullptr},
        {"file field overloaded only", "srv", {{52, {1}}}, 0, "srv:/export/root", nullptr},
        {"short subnet mask", "srv", {{1, {255, 255, 255}}}, 0, "srv:/export/root", "nfs_boot: subnet mask < 4 bytes\n"},
        {"short router", "srv", {{3, {198, 51, 100}}}, 0, "srv:/export/root", "nfs_boot: routers < 4 bytes\n"},
        {"short swap server", "srv", {{16, {1, 2}}}, 0, "srv:/export/root", "nfs_boot: swap server < 4 bytes\n"},
        {"MTU of 3 bytes", "srv", {{26, {0, 5, 0xdc}}}, 0, "srv:/export/root", "nfs_boot: interface-mtu len != 2 (3)\n"},
        {"name and path past 90 bytes", std::string(63, 's'), {}, EADDRNOTAVAIL, nullptr,  // with a 40-byte path
         "nfs_boot: missing options (need IP, netmask, gateway, next-server, root-path)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Site site;
        site.sname = c.sname;
        site.extra = c.extra;
        // A 40-byte path is well under the 80-byte limit on its own. Joined to the 63-byte name it
        // gives 63 + 1 + 40 = 104 characters, so it is the combined "server:path" that does not
        // fit.
        if (c.error != 0) site.rootpath = "/" + std::string(39, 'p');
        struct nfs_bootinfo nd = {};
        nd.nd_ifp = site.peer.ifp();
        int flags = 0;
        EXPECT_EQ(nfs_bootdhcp(&nd, curlwp, &flags), c.error) << site.peer.log();
        if (c.host != nullptr) {
            EXPECT_STREQ(nd.nd_root.ndm_host, c.host);
            EXPECT_EQ(ntohl(nd.nd_mask.s_addr), kMask);
            EXPECT_EQ(ntohl(nd.nd_gwip.s_addr), kRouter);
            EXPECT_EQ(ntohl(nd.nd_root.ndm_saddr.sin_addr.s_addr), kServer);
            // No case carries a valid MTU, so the field stays zero; the 3-byte option must not be
            // stored in part.
            EXPECT_EQ(nd.nd_mtu, 0);
        }
        if (c.message != nullptr) {
            EXPECT_EQ(site.peer.log_count(c.message), 1) << site.peer.log();
        }
    }
}

// ---- Answers that are ignored.

TEST_F(NfsbootBoot, BadOffersAreIgnoredUntilASoundOne) {
    struct Case {
        const char* name;
        std::function<Bytes(const Bytes& req)> make;
        const char* message;  // printed for it, or null: silently
    };
    // A bare offer, valid but for what each case then changes. It carries no mask, router or path,
    // so the settings of a successful boot come from the later replies.
    auto offer = [](const Bytes& req, uint32_t yiaddr) {
        return bootp_reply(req, yiaddr, "srv", 2, {{54, addr(kServer)}});
    };
    const Case cases[] = {
        {"offers 0.0.0.0", [&](const Bytes& q) { return offer(q, 0); },
         "nfs_boot: wrong IP addr 0.0.0.0 (bad reply from 198.51.100.1)\n"},
        {"offers 255.255.255.255", [&](const Bytes& q) { return offer(q, 0xffffffff); },
         "nfs_boot: wrong IP addr 255.255.255.255 (bad reply from 198.51.100.1)\n"},
        {"no cookie", [&](const Bytes& q) { Bytes b = offer(q, kClient); b[236] = 0; return b; },
         "nfs_boot: reply missing options (bad reply from 198.51.100.1)\n"},
        {"option past the end", [&](const Bytes& q) {
             Bytes b = offer(q, kClient);
             b.resize(300);
             // The length of 7 would need bytes 295 to 301, but the message ends at 299.
             b[293] = 12, b[294] = 7;  // a host name longer than what is left
             // Turns the server identifier (243 to 248) and the end marker (249) into padding, so
             // that the parser walks on to the bad option at 293. The message type at 240 to 242
             // is kept.
             for (size_t i = 243; i < 293; i++) b[i] = 0;
             return b;
         }, "nfs_boot: option 12 too long (bad reply from 198.51.100.1)\n"},
        {"foreign xid", [&](const Bytes& q) { Bytes b = offer(q, kClient); b[4] ^= 1; return b; }, nullptr},
        {"another client", [&](const Bytes& q) { Bytes b = offer(q, kClient); b[33] ^= 1; return b; }, nullptr},
        {"a request", [&](const Bytes& q) { Bytes b = offer(q, kClient); b[0] = 1; return b; }, nullptr},
        {"299 bytes", [&](const Bytes& q) { Bytes b = offer(q, kClient); b.resize(299); return b; }, nullptr},
        {"an acknowledgement", [&](const Bytes& q) {
             return bootp_reply(q, kClient, "srv", 5, {{54, addr(kServer)}});
         }, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Site site;
        bool bad_sent = false;
        site.peer.serve = [&](const Datagram& d) {
            // Only the first discover gets the bad reply; the request that follows goes to the
            // ordinary server and can complete.
            if (d.dport == 67 && request_type(d.payload) == 1 && !bad_sent) {
                bad_sent = true;
                site.peer.answer(kServer, 67, 0xffffffff, 68, c.make(d.payload));
                // The sound offer only after the client has waited a while.
                Bytes good = bootp_reply(d.payload, kClient, "srv", 2, site.options());
                // Half a second falls before the first resend at one second. The discover is
                // therefore not repeated, and the count of two below shows that the bad reply did
                // not cause a fresh send either.
                site.peer.answer(kServer, 67, 0xffffffff, 68, good, hz / 2);
                return;
            }
            site.serve(d);
        };
        Record r;
        EXPECT_EQ(r.error, 0) << site.peer.log();
        EXPECT_EQ(site.to_port(67).size(), 2u) << "one discover, one request";
        if (c.message != nullptr) {
            EXPECT_EQ(site.peer.log_count(c.message), 1) << site.peer.log();
        } else {
            EXPECT_EQ(site.peer.log_count("bad reply"), 0) << site.peer.log();
        }
        // The boot succeeded, so its address and routes would otherwise stay in place for the next
        // case.
        nfs_boot_cleanup(&r.nd, curlwp);
    }
}

TEST_F(NfsbootBoot, NakToTheRequestIsIgnoredUntilTheExchangeTimesOut) {
    Site site;
    site.nak = true;
    Record r;
    EXPECT_EQ(r.error, ETIMEDOUT);
    const std::vector<Datagram> dhcp = site.to_port(67);
    // The offer ends the first exchange after one send; the request then runs a full schedule of
    // eight, because a refusal neither ends the wait nor restarts discovery.
    ASSERT_EQ(dhcp.size(), 9u) << "a discover, then eight requests";
    for (size_t i = 1; i < dhcp.size(); i++) EXPECT_EQ(request_type(dhcp[i].payload), 3);
    EXPECT_EQ(site.peer.log_count("next-server"), 0);
    EXPECT_TRUE(addresses().empty());
    EXPECT_FALSE(interface_up());
}

// ---- Options that stop the boot or change the interface.

TEST_F(NfsbootBoot, RootPathOfEightyBytesLeavesTheInterfaceConfigured) {
    Site site;
    // The slash makes it 80 bytes, the first length refused; the next test takes the longest
    // accepted, 79.
    site.rootpath = "/" + std::string(79, 'r');
    Record r;
    EXPECT_EQ(r.error, EADDRNOTAVAIL);
    EXPECT_EQ(site.peer.log_count("nfs_boot: rootpath >= 80 bytes\n"), 1);
    EXPECT_EQ(site.peer.log_count(
                  "nfs_boot: missing options (need IP, netmask, gateway, next-server, root-path)\n"),
              1);
    EXPECT_TRUE(site.to_port(111).empty()) << "no RPC after the missing options";
    // Unlike the mount failures below, this one comes back with the address still set and the
    // interface up, which callers of nfs_boot_init have to allow for.
    EXPECT_EQ(addresses(), (std::vector<uint32_t>{kClient}));
    EXPECT_TRUE(interface_up());
}

TEST_F(NfsbootBoot, RootPathOfSeventyNineBytesIsTaken) {
    Site site;
    site.rootpath = "/" + std::string(78, 'r');
    Record r;
    ASSERT_EQ(r.error, 0) << site.peer.log();
    EXPECT_EQ(std::string(r.nd.nd_root.ndm_host), "srv:" + site.rootpath);
}

TEST_F(NfsbootBoot, MtuOptionAppliedFrom576) {
    // An applied value of 1500 marks the case in which the option is ignored: 575 is below the
    // minimum, so the interface keeps its own MTU and no mtu line is printed.
    const struct {
        uint16_t mtu;
        int applied;
    } cases[] = {{575, 1500}, {576, 576}, {1400, 1400}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mtu);
        Site site;
        // The option is in network byte order: 1400 is 0x0578, sent as 0x05, 0x78.
        site.extra = {{26, {static_cast<uint8_t>(c.mtu >> 8), static_cast<uint8_t>(c.mtu)}}};
        Record r;
        ASSERT_EQ(r.error, 0) << site.peer.log();
        EXPECT_EQ(static_cast<int>(site.peer.ifp()->if_mtu), c.applied);
        EXPECT_EQ(site.peer.log_count("nfs_boot: mtu="), c.applied == 1500 ? 0 : 1);
    }
}

// ---- The mount daemon.

TEST_F(NfsbootBoot, MountDaemonOfVersionOneGivesAVersionTwoMount) {
    Site site;
    site.mountd_versions = {1};
    site.fh = Bytes(32, 0x5c);
    Record r;
    ASSERT_EQ(r.error, 0) << site.peer.log();
    // Each version is tried in turn, downwards. The mismatch reply to version 3 already says that
    // only 1 is supported, yet 2 is still asked.
    EXPECT_EQ(site.mount_calls, (std::vector<uint32_t>{3, 2, 1}));
    // Differs from the version 3 boot's 0x8280 only in the bit 0x0200.
    EXPECT_EQ(r.nd.nd_root.ndm_args.flags, 0x8080);
    EXPECT_EQ(r.nd.nd_root.ndm_args.fhsize, 32);
    EXPECT_EQ(Bytes(r.nd.nd_root.ndm_fh, r.nd.nd_root.ndm_fh + 32), site.fh);
    EXPECT_EQ(site.nfs_port_versions, (std::vector<uint32_t>{2}));
}

TEST_F(NfsbootBoot, MountDaemonRepliesThatFailTheBoot) {
    // Appends each word at the current end, then extra filler bytes. For example, {0, 28} with 27
    // gives status 0, a length of 28 and a handle one byte short.
    auto words = [](std::initializer_list<uint32_t> w, size_t extra) {
        Bytes b;
        for (uint32_t v : w) put32(b, b.size(), v);
        b.resize(b.size() + extra, 0x11);
        return b;
    };
    const struct {
        const char* name;
        uint32_t vers;
        Bytes results;
        int error;
    } cases[] = {
        {"no status", 3, {}, EBADRPC},
        {"status EACCES", 3, words({13}, 0), EACCES},
        {"v3 handle of 65", 3, words({0, 65}, 65), EBADRPC},
        {"v3 handle shorter than its length", 3, words({0, 28}, 27), EBADRPC},
        {"v3 no handle length", 3, words({0}, 0), EBADRPC},
        {"v2 handle of 31 bytes", 1, words({0}, 31), EBADRPC},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Site site;
        // With version 1 alone, the calls for 3 and 2 are refused as mismatches first, so the bad
        // result is the answer to the third call.
        site.mountd_versions = {c.vers};
        const Bytes results = c.results;
        site.mount_results = [&](uint32_t) { return results; };
        Record r;
        EXPECT_EQ(r.error, c.error);
        EXPECT_EQ(site.peer.log_count("nfs_boot: mountd `srv:/export/root', error=" + std::to_string(c.error) + "\n"),
                  1)
            << site.peer.log();
        // The handle is checked before the NFS port is looked up, so a failed mount call leaves no
        // such query.
        EXPECT_TRUE(site.nfs_port_versions.empty());
        EXPECT_TRUE(addresses().empty()) << "cleaned up";
        EXPECT_FALSE(interface_up());
    }
}

TEST_F(NfsbootBoot, NoMountDaemonRegisteredFailsEveryVersion) {
    // Port 0 is the port mapper's "not registered"; a refusal of the
    // lookup itself fails the same way.
    const struct {
        const char* name;
        uint32_t accept_stat;
        int error;
    } cases[] = {{"port 0", 0, EIO}, {"program unavailable", 1, EPROGUNAVAIL}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Site site;
        site.peer.serve = [&](const Datagram& d) {
            // Everything but the port mapper behaves normally, so the boot gets as far as its
            // first RPC.
            if (d.dport != 111) return site.serve(d);
            Bytes port0;
            put32(port0, 0, 0);
            site.peer.answer(kServer, 111, d.src, d.sport,
                             rpc_reply(get32(d.payload, 0), c.accept_stat, c.accept_stat == 0 ? port0 : Bytes{}));
        };
        Record r;
        EXPECT_EQ(r.error, c.error);
        // A failed lookup does not end the attempt; each version costs one query, and the error of
        // the failed lookups is what the boot returns.
        EXPECT_EQ(site.to_port(111).size(), 3u) << "versions 3, 2 and 1";
        EXPECT_TRUE(site.mount_calls.empty());
        EXPECT_EQ(site.peer.log_count("nfs_boot: mountd error=" + std::to_string(c.error) + "\n"), 1)
            << site.peer.log();
        EXPECT_TRUE(addresses().empty());
    }
}

TEST_F(NfsbootBoot, ServerNameWithoutColonIsEioAndCleansUp) {
    Site site;
    // Sets up the interface as a real exchange would, so the cleanup checked below has something
    // to undo. The missing colon in the host name is then the only thing wrong.
    fake_dhcp = [](struct nfs_bootinfo* nd, int* flags) {
        // As a configuration method that names no path would leave it.
        EXPECT_EQ(nfs_boot_setaddress(nd->nd_ifp, curlwp, htonl(kClient), htonl(kMask), 0), 0);
        nd->nd_myip.s_addr = htonl(kClient);
        nd->nd_root.ndm_saddr = {16, AF_INET, 0, {htonl(kServer)}, {}};
        strlcpy(nd->nd_root.ndm_host, "srv", sizeof nd->nd_root.ndm_host);
        *flags = NFS_BOOT_ALLINFO;
        return 0;
    };
    ASSERT_EQ(addresses().size(), 0u);
    Record r;
    EXPECT_EQ(r.error, EIO);
    EXPECT_EQ(site.peer.log_count("nfs_boot: getfh - no pathname\n"), 1);
    // The host name is examined before any RPC, so nothing reaches the wire.
    EXPECT_TRUE(site.peer.sent.empty());
    EXPECT_TRUE(addresses().empty());
    EXPECT_FALSE(interface_up());
}

TEST_F(NfsbootBoot, RootDeviceThatIsNoInterfaceIsEnxioBeforeAnySend) {
    Peer peer;
    struct device other = {};
    strlcpy(other.dv_xname, "wd0", sizeof other.dv_xname);
    device_t saved = root_device;
    root_device = &other;
    Record r;
    // Put back before the checks: world_up sets root_device only once per process, and other is a
    // local that ends with this test.
    root_device = saved;
    EXPECT_EQ(r.error, ENXIO);
    EXPECT_EQ(peer.log_count("nfs_boot: 'wd0' not found\n"), 1);
    EXPECT_TRUE(peer.sent.empty());
}

}  // namespace
