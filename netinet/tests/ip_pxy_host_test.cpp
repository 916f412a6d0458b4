// The application proxies for remote shell, NetBIOS, IRC DCC, RealAudio,
// PPTP, IKE, DNS and the RPC binder, over doubles of the NAT and state
// modules that record the probes they are given.  Packets of the remote
// shell, NetBIOS, RealAudio, PPTP/GRE and IKE/ESP cases come from scapy
// (pxy_fixtures.py); rewritten packets are checked by scapy (pxy_check.py).
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "netinet/ip_proxy_apps.h"
#include "netinet/ip_proxy_common.h"
#include "netinet/tests/inet_host_setup.h"
#include "netinet/tests/ip_pxy_world.h"
#include "sys/errno.h"
#include "kern/kern_malloc_fault.h"
#include "sys/malloc.h"

using namespace pxy_test;

namespace {

// Fixture packets by name, filled by SetUpTestSuite from the script's output and read through
// fx(). If setting up failed the map stays without them and g_fx_error holds the reason, which
// fx() adds to its failure message.
std::map<std::string, Bytes> g_fx;
std::string g_fx_error;

// Appends in network byte order, most significant byte first: the shifts run 24, 16, 8, 0, so
// 0x01020304 goes in as 01 02 03 04.
void put32(Bytes& b, uint32_t v) {
    for (int i = 3; i >= 0; i--) b.push_back(static_cast<uint8_t>(v >> (i * 8)));
}

// Base of the fixtures below. Derived fixtures inherit the suite setup, so the loads and the
// fixture script run again for each suite; filling g_fx a second time just overwrites entries of
// the same name. The IKE and DNS proxies are not loaded here, because their fixtures create an
// instance per test.
class Pxy : public inet_test::MbufCount {
protected:
    World w;

    // The proxies are loaded before the first point that can return early, so TearDownTestSuite
    // can unload them all whatever happened to the fixtures. A failure here is stored rather than
    // reported; the tests that ask for a packet then fail through fx().
    static void SetUpTestSuite() {
        net_host_setup();
        inet_test::setup();
        ipf_p_rcmd_main_load();
        ipf_p_netbios_main_load();
        ipf_p_irc_main_load();
        ipf_p_raudio_main_load();
        ipf_p_pptp_main_load();
        ipf_p_rpcb_main_load();
        char path[] = "/tmp/pxy_fixtures_XXXXXX";
        const int fd = mkstemp(path);
        if (fd < 0) {
            g_fx_error = "no temporary file";
            return;
        }
        // mkstemp is used for a unique name. The script is given the path, and the file is opened
        // again by name once the script has finished.
        close(fd);
        std::string out;
        if (run_python(PXY_FIXTURES, {path}, &out) != 0) {
            g_fx_error = "fixture script failed: " + out;
            unlink(path);
            return;
        }
        FILE* f = fopen(path, "r");
        // The widths in the fscanf format are one less than these arrays, leaving room for the
        // terminating zero. 8191 hex digits hold a packet of at most 4095 bytes; longer text would
        // be split and its remainder taken for the next name.
        char name[64], hex[8192];
        while (f != nullptr && fscanf(f, "%63s %8191s", name, hex) == 2) {
            Bytes b;
            // Two digits make one byte, so "4500" becomes 0x45, 0x00. Testing both characters ends
            // the loop at the terminator and leaves out an unpaired last digit.
            for (size_t i = 0; hex[i] && hex[i + 1]; i += 2) {
                unsigned v;
                sscanf(hex + i, "%2x", &v);
                b.push_back(static_cast<uint8_t>(v));
            }
            g_fx[name] = b;
        }
        if (f != nullptr) fclose(f);
        unlink(path);
    }
    static void TearDownTestSuite() {
        ipf_p_rcmd_main_unload();
        ipf_p_netbios_main_unload();
        ipf_p_irc_main_unload();
        ipf_p_raudio_main_unload();
        ipf_p_pptp_main_unload();
        ipf_p_rpcb_main_unload();
    }
    // The base class is set up first and the world after it; TearDown goes back in the opposite
    // order. Overriding fixtures must call this first, since they use w.
    void SetUp() override {
        net_host_setup();
        MbufCount::SetUp();
        world_up(&w);
        // The packet path holds the NAT table lock for reading.
        rw_enter(&w.softc->nat_table_lock, RW_READER);
    }
    // The lock lives in w.softc, so it has to be released while the world is still up. The proxies
    // must therefore return with the lock held for reading, even if they changed it to writing in
    // between.
    void TearDown() override {
        rw_exit(&w.softc->nat_table_lock);
        world_down(&w);
        MbufCount::TearDown();
    }
    // A missing fixture marks the test as failed but does not stop it: the caller gets an empty
    // packet. The static none keeps the returned reference valid in that case.
    static const Bytes& fx(const char* name) {
        static const Bytes none;
        auto it = g_fx.find(name);
        if (it == g_fx.end()) {
            ADD_FAILURE() << "fixture " << name << " missing " << g_fx_error;
            return none;
        }
        return it->second;
    }
    // Frees the record that a proxy's new function attached, using the size it left in aps_psize.
    // The delete functions of the proxies it is used with release what the record refers to but
    // leave the record itself, so call this after them.
    void free_record(ipf_proxy_session* aps) {
        ipf_proxy_kfree(aps->aps_data, static_cast<size_t>(aps->aps_psize));
        aps->aps_data = nullptr;
    }
};

// ---------------------------------------------------------------------------
// remote shell

TEST_F(Pxy, RcmdPortOpensTheConnectionBackAndItsRetransmissionPasses) {
    ipf_nat_session* nat =
        nat_session(NAT_OUTBOUND, IPPROTO_TCP, "10.1.1.1", "198.51.100.20", "203.0.113.1", "198.51.100.20", 1022, 514,
                40000, 514);
    ipf_proxy_session aps{};
    {
        // The inner scope ends this packet before the retransmission is built further down.
        Pkt p(fx("rcmd_port"), 1);
        ASSERT_EQ(ipf_p_rcmd_new(nullptr, &p.fin, &aps, nat), 0);
        const Bytes before = p.bytes();
        EXPECT_EQ(ipf_p_rcmd_out(nullptr, &p.fin, &aps, nat), 0);
        EXPECT_EQ(p.bytes(), before) << "the IP header is put back after the calls";
    }
    auto* rc = static_cast<rcmd_info*>(aps.aps_data);
    ASSERT_EQ(w.count(Call::NAT_ADD), 1u);
    const Call* add = w.last(Call::NAT_ADD);
    EXPECT_EQ(add->np, rc->rcmd_rule);
    EXPECT_EQ(add->flags, 0x121u);
    // The control session is outbound, but here the server connects to the client, so the probe
    // runs the other way: from the server to the client's translated address.
    EXPECT_EQ(add->dir, NAT_INBOUND);
    // Zero because the server's own port for this connection is not yet known; the announced port
    // 1023 is the destination.
    EXPECT_EQ(add->fi.pi_data[0], 0u);
    EXPECT_EQ(add->fi.pi_data[1], 1023u);
    EXPECT_EQ(add->l4[13], TH_SYN);
    // Five 32-bit words make a TCP header of 20 bytes without options. With the 20-byte IP header
    // that gives the length of 40 expected below.
    EXPECT_EQ(add->l4[12] >> 4, 5);
    EXPECT_EQ(add->fi.pi_src.i6[0], nat->nat_ndst.i6[0]);
    EXPECT_EQ(add->fi.pi_dst.i6[0], nat->nat_nsrc.i6[0]);
    EXPECT_TRUE(add->fi.pi_flx & IPF_PROXY_PI_IGNORE);
    EXPECT_EQ(add->ip_len, 40) << "the header says a bare SYN during the call";
    const Call* st = w.last(Call::STATE_ADD);
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(st->flags, 0x100u);
    // The NAT probe is addressed to the translated client, the state probe to the untranslated
    // one, 10.1.1.1.
    EXPECT_EQ(st->fi.pi_dst.i6[0], nat->nat_osrc.i6[0]);
    EXPECT_EQ(rc->rcmd_port, 1023u);

    // The retransmission finds the NAT session for port 1023 and passes.
    Pkt again(fx("rcmd_port"), 1);
    EXPECT_EQ(ipf_p_rcmd_out(nullptr, &again.fin, &aps, nat), 0);
    EXPECT_EQ(w.count(Call::NAT_ADD), 1u);

    // The rule is dereferenced and its pointer cleared, but the record stays allocated. That is
    // why rc may still be read until free_record.
    ipf_p_rcmd_del(w.softc, &aps);
    const Call* deref = w.last(Call::RULE_DEREF);
    ASSERT_NE(deref, nullptr);
    EXPECT_TRUE(deref->flags & IPN_DELETE);
    EXPECT_EQ(rc->rcmd_rule, nullptr);
    free_record(&aps);
}

// Runs a table of first segments through the handler for their direction. At most seven digits are
// read: "123456789" gives 1234567, and keeping 16 bits leaves 1234567 - 18 * 65536 = 54919. In the
// last row the first seven digits are all zero, so the value is 0 and no session is made.
TEST_F(Pxy, RcmdLooksOnlyAtTheClientsFirstNumber) {
    struct Case {
        const char* name;
        int dir;        // of the NAT session
        int out;        // of the packet
        const char* payload;
        // Given explicitly because some payloads contain a zero byte, which the handler has to see
        // and strlen would stop at.
        size_t len;
        uint32_t seq;
        size_t adds;
        // Compared only when adds is not zero; otherwise there is no probe to look at.
        uint32_t port;
    } cases[] = {
        {"no digits", NAT_OUTBOUND, 1, "ruser\0", 6, 5000, 0, 0},
        {"zero", NAT_OUTBOUND, 1, "0\0", 2, 5000, 0, 0},
        {"server's direction", NAT_OUTBOUND, 0, "1023\0", 5, 5000, 0, 0},
        {"inbound session, client inbound", NAT_INBOUND, 0, "1023\0", 5, 5000, 1, 1023},
        {"seven digits read, 16-bit wrap", NAT_OUTBOUND, 1, "123456789", 9, 5000, 1, 54919},
        {"eight zeros before the number", NAT_OUTBOUND, 1, "00000001023", 11, 5000, 0, 0},
    };
    for (const Case& c : cases) {
        // The world is shared by the rows, so the recorded calls are cleared to make the counts
        // belong to one row.
        w.calls.clear();
        ipf_nat_session* nat = nat_session(c.dir, IPPROTO_TCP, "10.1.1.1", "198.51.100.20", "203.0.113.1",
                                       "198.51.100.20", 1022, 514, 40000, 514);
        Pkt p(tcp_packet("10.1.1.1", "198.51.100.20", 1022, 514, c.seq, 1, TH_ACK | TH_PUSH,
                         Bytes(c.payload, c.payload + c.len)),
              c.out);
        ipf_proxy_session aps{};
        ASSERT_EQ(ipf_p_rcmd_new(nullptr, &p.fin, &aps, nat), 0);
        // Whether a segment comes from the client depends on both the session and the packet: in
        // on an inbound session counts as the client, in on an outbound session is the server and
        // is ignored.
        const int r = c.out ? ipf_p_rcmd_out(nullptr, &p.fin, &aps, nat) : ipf_p_rcmd_in(nullptr, &p.fin, &aps, nat);
        EXPECT_EQ(r, 0) << c.name;
        EXPECT_EQ(w.count(Call::NAT_ADD), c.adds) << c.name;
        if (c.adds) {
            EXPECT_EQ(w.last(Call::NAT_ADD)->fi.pi_data[1], c.port) << c.name;
        }
        ipf_p_rcmd_del(w.softc, &aps);
        free_record(&aps);
    }
}

// If the way back cannot be made, the segment that announces the port is dropped, so that TCP
// sends it again and the proxy gets another try. Letting it through would have the server connect
// to a port that leads nowhere.
TEST_F(Pxy, RcmdSecondNumberAndFailedSessionCreation) {
    ipf_nat_session* nat = nat_session(NAT_OUTBOUND, IPPROTO_TCP, "10.1.1.1", "198.51.100.20", "203.0.113.1",
                                   "198.51.100.20", 1022, 514, 40000, 514);
    ipf_proxy_session aps{};
    Pkt p(fx("rcmd_port"), 1);
    ASSERT_EQ(ipf_p_rcmd_new(nullptr, &p.fin, &aps, nat), 0);
    // Makes the NAT double refuse the new session; it is switched off again before the next
    // segment.
    w.fail_nat_add = true;
    EXPECT_EQ(ipf_p_rcmd_out(nullptr, &p.fin, &aps, nat), ipf_pxy::EXIT_DROP) << "no way back: the segment waits";
    w.fail_nat_add = false;
    // Another number on a later segment is not a port announcement.
    Pkt later(tcp_packet("10.1.1.1", "198.51.100.20", 1022, 514, 5005, 9000, TH_ACK, text("2000")), 1);
    // Sequence number 5005 follows a five-byte "1023" with its zero sent at 5000, as in the table
    // above. The state count of zero then covers both segments: neither the refused session nor
    // the later number made an entry.
    EXPECT_EQ(ipf_p_rcmd_out(nullptr, &later.fin, &aps, nat), 0);
    EXPECT_EQ(w.count(Call::STATE_ADD), 0u);
    ipf_p_rcmd_del(w.softc, &aps);
    free_record(&aps);
}

// With 0 the first allocation fails; with 1 the first succeeds and the second fails, so what was
// already allocated has to be given back. In both cases the session must be left without a record,
// as nobody would call the delete function for it.
TEST_F(Pxy, RcmdNewFailsCleanlyWithoutMemory) {
    ipf_nat_session* nat = nat_session(NAT_OUTBOUND, IPPROTO_TCP, "10.1.1.1", "198.51.100.20", "203.0.113.1",
                                   "198.51.100.20", 1022, 514, 40000, 514);
    for (int after = 0; after < 2; after++) {
        Pkt p(fx("rcmd_port"), 1);
        ipf_proxy_session aps{};
        kern_malloc_fail_after = after;
        EXPECT_EQ(ipf_p_rcmd_new(nullptr, &p.fin, &aps, nat), -1) << after;
        // Back to -1 straight after the call, so that allocations made by the rest of the test are
        // not affected.
        kern_malloc_fail_after = -1;
        EXPECT_EQ(aps.aps_data, nullptr);
    }
}

// ---------------------------------------------------------------------------
// NetBIOS

TEST_F(Pxy, NetbiosCarriesTheTranslatedSourceFromElevenBytes) {
    // The two packets sit on either side of the limit: the shorter must come out untouched, the
    // longer with address and port replaced.
    for (const char* name : {"netbios_10", "netbios_11"}) {
        Pkt p(fx(name), 1);
        const Bytes before = p.bytes();
        // Stops here if the fixture is missing, because the ranges below reach 38 bytes into the
        // packet.
        ASSERT_FALSE(before.empty());
        // Session and NAT pointers are null, so what the proxy writes into the payload has to come
        // from the packet itself.
        EXPECT_EQ(ipf_p_netbios_out(nullptr, &p.fin, nullptr, nullptr), 0);
        const Bytes after = p.bytes();
        ASSERT_EQ(after.size(), before.size()) << name;
        if (std::string(name) == "netbios_10") {
            EXPECT_EQ(after, before) << "ten bytes do not hold the source port";
            continue;
        }
        // The payload starts at 28, after 20 bytes of IP and 8 of UDP header. The address is thus
        // at payload bytes 4 to 7 and the port at 8 and 9; everything before 32 and from 38 on has
        // to stay as it was.
        EXPECT_EQ(get32(after, 32), ntohl(addr("203.0.113.1")));
        EXPECT_EQ(get16(after, 36), 138);
        Bytes rest_b(before.begin() + 38, before.end()), rest_a(after.begin() + 38, after.end());
        EXPECT_EQ(rest_a, rest_b);
        EXPECT_EQ(Bytes(after.begin(), after.begin() + 32), Bytes(before.begin(), before.begin() + 32));
    }
}

// ---------------------------------------------------------------------------
// IRC DCC

std::string dcc(const char* type, const char* arg, const char* ip, const char* port, const char* prefix = ":alice ") {
    return std::string(prefix) + "PRIVMSG bob :\001DCC " + type + " " + arg + " " + ip + " " + port + "\001\r\n";
}

TEST_F(Pxy, IrcRewritesOffersOfTheClientOnly) {
    struct Case {
        const char* name;
        const char* client;      // untranslated source
        const char* translated;  // the packet's source after translation
        std::string msg;
        std::string tail;  // text after the offer in the same segment
        std::string want;  // the payload afterwards
        // The change in length that the handler returns, as a 16-bit value. From 167772161 to
        // 3221225991 is one digit more, so 1; from 3405803777 to 167772161 is one less, so 0xffff.
        int inc;
        size_t adds;
    } cases[] = {
        {"same length", "198.51.100.10", "203.0.113.1", dcc("SEND", "file.txt", "3325256714", "5000"), "",
         dcc("SEND", "file.txt", "3405803777", "5000"), 0, 1},
        {"one longer", "10.0.0.1", "192.0.2.7", dcc("SEND", "f", "167772161", "5000"), "",
         dcc("SEND", "f", "3221225991", "5000"), 1, 1},
        {"shorter, text behind kept", "203.0.113.1", "10.0.0.1", dcc("CHAT", "chat", "3405803777", "6000"),
         "PING :x\r\n", dcc("CHAT", "chat", "167772161", "6000") + "PING :x\r\n", 0xffff, 1},
        {"no prefix", "10.0.0.1", "192.0.2.7", dcc("CHAT", "chat", "167772161", "5001", ""), "",
         dcc("CHAT", "chat", "3221225991", "5001", ""), 1, 1},
        {"another host's address", "10.0.0.1", "192.0.2.7", dcc("SEND", "f", "167772162", "5000"), "",
         dcc("SEND", "f", "167772162", "5000"), 0, 0},
        {"port below 1024", "10.0.0.1", "192.0.2.7", dcc("SEND", "f", "167772161", "1000"), "",
         dcc("SEND", "f", "3221225991", "1000"), 1, 0},
        {"marker in the argument", "10.0.0.1", "192.0.2.7", dcc("SEND", "f\001g", "167772161", "5000"), "",
         dcc("SEND", "f\001g", "167772161", "5000"), 0, 0},
        {"unknown type", "10.0.0.1", "192.0.2.7", dcc("FOO", "f", "167772161", "5000"), "",
         dcc("FOO", "f", "167772161", "5000"), 0, 0},
        {"thirty characters", "10.0.0.1", "192.0.2.7", "PRIVMSG b :\001DCC CHAT c 1 2\001\r\n", "",
         "PRIVMSG b :\001DCC CHAT c 1 2\001\r\n", 0, 0},
        {"no CR LF", "10.0.0.1", "192.0.2.7", dcc("SEND", "f", "167772161", "5000").substr(0, 40) + "xxxxxxxx", "",
         dcc("SEND", "f", "167772161", "5000").substr(0, 40) + "xxxxxxxx", 0, 0},
    };
    // Collects the packets of all rows, changed or not, so that one run of the scapy script at the
    // end can check them together.
    std::vector<Bytes> rewritten;
    for (const Case& c : cases) {
        w.calls.clear();
        ipf_nat_session* nat = nat_session(NAT_OUTBOUND, IPPROTO_TCP, c.client, "198.51.100.20", c.translated,
                                       "198.51.100.20", 40001, 6667, 40001, 6667);
        // The packet already carries the translated source, as the proxy sees it after NAT; the
        // client's own address is known only from the session.
        Pkt p(tcp_packet(c.translated, "198.51.100.20", 40001, 6667, 100, 200, TH_ACK | TH_PUSH, text(c.msg + c.tail)),
              1, 50);
        ipf_proxy_session aps{};
        ASSERT_EQ(ipf_p_irc_new(nullptr, &p.fin, &aps, nat), 0);
        EXPECT_EQ(ipf_p_irc_out(nullptr, &p.fin, &aps, nat), c.inc) << c.name;
        const Bytes b = p.bytes();
        // The payload begins at 40, after 20 bytes each of IP and TCP header. Comparing all of it
        // also shows that text behind the offer moved with the change in length.
        EXPECT_EQ(std::string(b.begin() + 40, b.end()), c.want) << c.name;
        // Bytes 2 and 3 are the total length in the IP header. It and the packet description must
        // both follow the new size, or later code would work with the old one.
        EXPECT_EQ(get16(b, 2), b.size()) << c.name;
        EXPECT_EQ(p.fin.pi_plen, b.size()) << c.name;
        EXPECT_EQ(w.count(Call::NAT_ADD), c.adds) << c.name;
        if (c.adds) {
            const Call* add = w.last(Call::NAT_ADD);
            EXPECT_EQ(add->flags, 0x221u);
            EXPECT_EQ(add->dir, NAT_OUTBOUND);
            // The new session uses the rule of the control connection instead of one made for the
            // purpose.
            EXPECT_EQ(add->np, nat->nat_ptr);
            // The offered port has to be the same in the TCP header and in the description. The
            // peer's port stays 0, as it is unknown until the peer connects.
            EXPECT_EQ(get16(Bytes(add->l4, add->l4 + 20), 0), add->fi.pi_data[0]);
            EXPECT_EQ(add->fi.pi_data[1], 0u);
            // Mapped from the client, so that the peer's connection to the
            // translated address and port reaches it.
            EXPECT_EQ(add->ip_src, nat->nat_osrc.i6[0]);
            EXPECT_EQ(add->fi.pi_src.i6[0], nat->nat_osrc.i6[0]);
            EXPECT_EQ(w.last(Call::STATE_ADD)->flags, 0x200u);
        }
        // During the call the header carried the client's untranslated address, as the ip_src
        // check above shows. If it were not put back, the IRC segment would leave with the inside
        // address.
        EXPECT_EQ(p.fin.pi_ip->ip_src.s_addr, addr(c.translated)) << "source put back";
        rewritten.push_back(b);
        free_record(&aps);
    }
    EXPECT_EQ(scapy_check(rewritten), "");
}

TEST_F(Pxy, IrcExistingSessionForThePortMakesNoOther) {
    ipf_nat_session* nat = nat_session(NAT_OUTBOUND, IPPROTO_TCP, "10.0.0.1", "198.51.100.20", "192.0.2.7",
                                   "198.51.100.20", 40001, 6667, 40001, 6667);
    // Makes the lookup double report a session; the control session merely serves as something
    // that is not null.
    w.lookup_result = nat;
    Pkt p(tcp_packet("192.0.2.7", "198.51.100.20", 40001, 6667, 1, 1, TH_ACK,
                     text(dcc("SEND", "f", "167772161", "5000"))),
          1);
    ipf_proxy_session aps{};
    ASSERT_EQ(ipf_p_irc_new(nullptr, &p.fin, &aps, nat), 0);
    // The payload is rewritten even though a session exists, so the length still grows by one.
    // Skipping the rewrite here would leave the inside address in a repeated offer.
    EXPECT_EQ(ipf_p_irc_out(nullptr, &p.fin, &aps, nat), 1);
    EXPECT_EQ(w.count(Call::NAT_ADD), 0u);
    const Call* look = w.last(Call::OUTLOOKUP);
    ASSERT_NE(look, nullptr);
    // The lookup asks for the offered port 5000 from the client's untranslated address. A search
    // by the translated address would look for something else than what the proxy creates.
    EXPECT_EQ(look->fi.pi_data[0], 5000u);
    EXPECT_EQ(look->fi.pi_data[1], 6667u);
    EXPECT_EQ(look->a1, nat->nat_osrc.i6[0]);
    EXPECT_TRUE(look->flags & NAT_SEARCH);
    free_record(&aps);
}

// ---------------------------------------------------------------------------
// RealAudio

TEST_F(Pxy, RaudioOpensBothChannelsOnceBothSidesAreKnown) {
    // The client's segment gives the modes and its two ports, the server's reply gives the
    // server's port. The reply arrives in two segments, and sessions may be made only when it is
    // complete.
    ipf_nat_session* nat = nat_session(NAT_OUTBOUND, IPPROTO_TCP, "10.1.1.1", "198.51.100.20", "203.0.113.1",
                                   "198.51.100.20", 3000, 7070, 3000, 7070);
    ipf_proxy_session aps{};
    Pkt c(fx("raudio_client"), 1);
    ASSERT_EQ(ipf_p_raudio_new(nullptr, &c.fin, &aps, nat), 0);
    const Bytes before = c.bytes();
    EXPECT_EQ(ipf_p_raudio_out(nullptr, &c.fin, &aps, nat), 0);
    EXPECT_EQ(c.bytes(), before);
    auto* rap = static_cast<raudio_info*>(aps.aps_data);
    EXPECT_TRUE(rap->rap_eos);
    // Both modes are set, so two channels are expected: 6970 for the plain one and 6971 for the
    // robust one.
    EXPECT_EQ(rap->rap_mode, RAP_M_UDP | RAP_M_ROBUST);
    EXPECT_EQ(rap->rap_plport, 6970);
    EXPECT_EQ(rap->rap_prport, 6971);
    {
        Pkt s1(fx("raudio_server1"), 0);
        EXPECT_EQ(ipf_p_raudio_in(nullptr, &s1.fin, &aps, nat), 0);
    }
    EXPECT_EQ(w.count(Call::NAT_ADD), 0u) << "ten of nineteen bytes";
    Pkt s2(fx("raudio_server2"), 0);
    const Bytes s2b = s2.bytes();
    EXPECT_EQ(ipf_p_raudio_in(nullptr, &s2.fin, &aps, nat), 0);
    EXPECT_EQ(s2.bytes(), s2b) << "header restored";
    EXPECT_EQ(rap->rap_srport, 7000);
    ASSERT_EQ(w.count(Call::NAT_ADD), 2u);
    ASSERT_EQ(w.count(Call::STATE_ADD), 2u);
    const Call* robust = nullptr;
    const Call* udp = nullptr;
    // Relies on the order of the calls: the first NAT probe recorded is taken as the robust
    // channel and the second as the plain one. Changing the order in the proxy would swap the
    // expectations below.
    for (const Call& k : w.calls)
        if (k.kind == Call::NAT_ADD) {
            (robust == nullptr ? robust : udp) = &k;
        }
    const Bytes rl4(robust->l4, robust->l4 + 20), ul4(udp->l4, udp->l4 + 20);
    EXPECT_EQ(get16(rl4, 0), 6971);
    EXPECT_EQ(get16(rl4, 2), 7000);
    EXPECT_EQ(robust->flags, SI_SLAVE | IPN_UDP);
    EXPECT_EQ(robust->dir, NAT_OUTBOUND);
    EXPECT_EQ(robust->ip_p, IPPROTO_UDP);
    EXPECT_EQ(robust->fi.pi_p, IPPROTO_UDP);
    EXPECT_EQ(get16(ul4, 0), 6970);
    // For the plain channel the server's port is not known, so it is 0 and SI_W_DPORT marks it as
    // open. The robust channel knows both ports, 6971 and 7000, and has no such flag.
    EXPECT_EQ(get16(ul4, 2), 0);
    EXPECT_EQ(udp->flags, SI_SLAVE | IPN_UDP | SI_W_DPORT);
    // Both mapped from the client to the server, as the control connection
    // is, so that what the server sends to the translated ports comes back.
    for (const Call* k : {robust, udp}) {
        EXPECT_EQ(k->fi.pi_src.i6[0], nat->nat_osrc.i6[0]);
        EXPECT_EQ(k->fi.pi_dst.i6[0], nat->nat_odst.i6[0]);
        EXPECT_EQ(k->ip_src, nat->nat_osrc.i6[0]);
        // The reply that sets this off came in, yet the probes are described as going out, since
        // the sessions are mapped from the client's side.
        EXPECT_EQ(k->fi.pi_out, 1);
    }
    EXPECT_EQ(robust->fi.pi_data[0], 6971u);
    EXPECT_EQ(robust->fi.pi_data[1], 7000u);
    int states = 0;
    for (const Call& k : w.calls)
        if (k.kind == Call::STATE_ADD) {
            // The counter is raised inside the comparison: the first state entry, for the robust
            // channel, must have flags 0, and the second 0x200. The messages below therefore
            // number the channels from 1.
            EXPECT_EQ(k.flags, states++ == 0 ? 0u : 0x200u);
            // Each channel's entry from a description of its own.
            EXPECT_FALSE(k.fi.pi_flx & PI_STATE) << "channel " << states;
            EXPECT_NE(k.obj, nullptr) << "channel " << states;
        }
    // Done: later replies change nothing.
    Pkt s3(fx("raudio_server1"), 0);
    EXPECT_EQ(ipf_p_raudio_in(nullptr, &s3.fin, &aps, nat), 0);
    EXPECT_EQ(w.count(Call::NAT_ADD), 2u);
    free_record(&aps);
}

// A segment whose sequence number lies far past the reply must not be counted as part of it, nor
// complete it.
TEST_F(Pxy, RaudioIgnoresAServerSegmentFarBeyondTheReply) {
    ipf_nat_session* nat = nat_session(NAT_OUTBOUND, IPPROTO_TCP, "10.1.1.1", "198.51.100.20", "203.0.113.1",
                                   "198.51.100.20", 3000, 7070, 3000, 7070);
    ipf_proxy_session aps{};
    Pkt c(fx("raudio_client"), 1);
    ASSERT_EQ(ipf_p_raudio_new(nullptr, &c.fin, &aps, nat), 0);
    ipf_p_raudio_out(nullptr, &c.fin, &aps, nat);
    Pkt s1(fx("raudio_server1"), 0);
    ipf_p_raudio_in(nullptr, &s1.fin, &aps, nat);
    Pkt far(fx("raudio_far"), 0);
    ipf_p_raudio_in(nullptr, &far.fin, &aps, nat);
    auto* rap = static_cast<raudio_info*>(aps.aps_data);
    // One bit for each byte of the reply received: 0x3ff is ten bits, the ten bytes of the first
    // segment. The far segment added none.
    EXPECT_EQ(rap->rap_sbf, 0x3ffu);
    EXPECT_EQ(w.count(Call::NAT_ADD), 0u);
    free_record(&aps);
}

// ---------------------------------------------------------------------------
// PPTP

class PptpTest : public Pxy {
protected:
    // The session and its NAT entry are members so that TearDown can release the record even when
    // an assertion ends a test early.
    ipf_nat_session* nat = nullptr;
    ipf_proxy_session aps{};
    // Brings a session to the point where both sides have shown their sequence numbers, first the
    // client's SYN, then the server's answer. A failed ASSERT in here leaves start() only; the
    // test itself goes on.
    void start() {
        nat = nat_session(NAT_OUTBOUND, IPPROTO_TCP, "10.1.1.1", "198.51.100.20", "203.0.113.1", "198.51.100.20", 1200,
                      1723, 1200, 1723);
        Pkt syn(fx("pptp_syn"), 1);
        ASSERT_EQ(ipf_p_pptp_new(nullptr, &syn.fin, &aps, nat), 0);
        Pkt synack(fx("pptp_synack"), 0);
        ASSERT_EQ(ipf_p_pptp_inout(nullptr, &synack.fin, &aps, nat), 0);
    }
    int seg(const Bytes& b, int out) {
        Pkt p(b, out);
        return ipf_p_pptp_inout(nullptr, &p.fin, &aps, nat);
    }
    int seg(const char* name, int out) { return seg(fx(name), out); }
    // What follows the 40 bytes of IP and TCP header, for building segments with other sequence
    // numbers. The fixture must be present and at least that long.
    Bytes payload(const char* name) {
        const Bytes& b = fx(name);
        return Bytes(b.begin() + 40, b.end());
    }
    // Tests that delete the session themselves leave aps_data null and are skipped here. Otherwise
    // the delete comes first, as it needs the record, and all of it before the world goes down.
    void TearDown() override {
        if (aps.aps_data != nullptr) {
            ipf_p_pptp_del(w.softc, &aps);
            free_record(&aps);
        }
        Pxy::TearDown();
    }
    pptp_info* info() { return static_cast<pptp_info*>(aps.aps_data); }
};

// The request alone makes nothing; the server's reply opens one GRE session and one state entry. A
// later reply for the same call must find them through the record and renew them instead of making
// more.
TEST_F(PptpTest, CallReplyOpensGreOnceAndLaterRepliesRenew) {
    start();
    EXPECT_EQ(seg("pptp_req", 1), 0);
    EXPECT_EQ(seg("pptp_rep", 0), 0);
    ASSERT_EQ(w.count(Call::NAT_ADD), 1u);
    ASSERT_EQ(w.count(Call::STATE_ADD), 1u);
    const Call* add = w.last(Call::NAT_ADD);
    EXPECT_EQ(add->fi.pi_p, IPPROTO_GRE);
    EXPECT_EQ(add->ip_p, IPPROTO_GRE);
    EXPECT_EQ(add->flags, SI_SLAVE);
    EXPECT_EQ(add->dir, NAT_OUTBOUND);
    EXPECT_EQ(add->np, info()->pptp_rule);
    EXPECT_EQ(get16(Bytes(add->l4, add->l4 + 2), 0), 0x2000);
    // The reply came in on an outbound session: the call id first.
    EXPECT_EQ(add->fi.pi_data[0], 0x1234u);
    EXPECT_EQ(add->fi.pi_data[1], 0x5678u);
    const Bytes& gre = fx("pptp_gre");
    // The call id is at byte 6 of the GRE header used by PPTP, hence 20 + 6 behind the IP header.
    // The check ties the probe to real traffic: the two ids in the wrong order would match no
    // packet.
    EXPECT_EQ(get16(gre, 20 + 6), add->fi.pi_data[1]) << "the client's GRE carries the peer's call id";
    EXPECT_EQ(info()->pptp_rule->in_pr[0], IPPROTO_GRE);
    EXPECT_TRUE(info()->pptp_rule->in_flags & IPN_PROXYRULE);
    ASSERT_NE(info()->pptp_nat, nullptr);
    ASSERT_NE(info()->pptp_state, nullptr);

    // Time is moved on first, so that equal touch times can only come from the second reply and
    // not from the creation.
    w.softc->ticks += 100;
    EXPECT_EQ(seg("pptp_rep2", 0), 0);
    EXPECT_EQ(w.count(Call::NAT_ADD), 1u);
    EXPECT_EQ(w.count(Call::STATE_ADD), 1u);
    EXPECT_EQ(info()->pptp_nat->nat_tqe.qe_touched, w.softc->ticks);
    EXPECT_EQ(info()->pptp_state->is_sti.qe_touched, w.softc->ticks);

    // Kept in a local variable because the delete may change the record, while the session's back
    // pointer is to be examined afterwards.
    ipf_nat_session* gnat = info()->pptp_nat;
    ipf_p_pptp_del(w.softc, &aps);
    EXPECT_EQ(w.count(Call::NAT_PENDING), 1u);
    EXPECT_EQ(w.count(Call::STATE_PENDING), 1u);
    // The session outlives the record for a while. A back pointer left in place would refer to
    // freed memory after free_record.
    EXPECT_EQ(gnat->nat_me, nullptr);
    free_record(&aps);
}

// The control connection is a byte stream, so messages may be split, joined, repeated or longer
// than what is kept. Each row feeds segments to a new session; whether a request was understood
// shows in the reply opening a GRE session.
TEST_F(PptpTest, StreamEdges) {
    const Bytes req = payload("pptp_req"), rep = payload("pptp_rep");
    auto msg = [](uint16_t len, uint16_t ctype, uint32_t magic = PPTP_MAGIC) {
        // At least 16 bytes are built even when the length field says less, so msg(4, 7) is a full
        // header that claims to be 4 bytes long.
        Bytes m(len < 16 ? 16 : len, 0);
        // Length in bytes 0 and 1, for example 600 as 02 58; the message type in byte 3, the
        // cookie in 4 to 7 and the control type in 8 and 9, of which only the low byte is set.
        m[0] = static_cast<uint8_t>(len >> 8);
        m[1] = static_cast<uint8_t>(len);
        m[3] = 1;
        for (int i = 0; i < 4; i++) m[4 + i] = static_cast<uint8_t>(magic >> (24 - 8 * i));
        m[9] = static_cast<uint8_t>(ctype);
        return m;
    };
    struct Step {
        Bytes data;
        int out;
        int want;
        bool resend = false;  // the direction's previous sequence number again
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        size_t adds;
    };
    auto cat = [](Bytes a, const Bytes& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const Case cases[] = {
        {"reply without request", {{rep, 0, 0}}, 0},
        {"600-byte message skipped, the next parsed", {{cat(msg(600, 5), req), 1, 0}, {rep, 0, 0}}, 1},
        {"600-byte message alone, the next in its own segment", {{msg(600, 5), 1, 0}, {req, 1, 0}, {rep, 0, 0}}, 1},
        {"header split over two segments",
         {{Bytes(req.begin(), req.begin() + 5), 1, 0}, {Bytes(req.begin() + 5, req.end()), 1, 0}, {rep, 0, 0}},
         1},
        {"old segment again", {{req, 1, 0}, {req, 1, 0, true}, {rep, 0, 0}}, 1},
        {"bad cookie", {{msg(16, 7, 0x1a2b3c4e), 1, APR_ERROR_RESULT}}, 0},
        {"length below the header", {{msg(4, 7), 1, APR_ERROR_RESULT}}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Releases the record of the row before. The last row's record is left to TearDown.
        if (aps.aps_data != nullptr) {
            ipf_p_pptp_del(w.softc, &aps);
            free_record(&aps);
        }
        aps = ipf_proxy_session{};
        // Cleared before start(), so that the count at the end covers the whole row and nothing
        // else.
        w.calls.clear();
        start();
        // Index 0 is the server's stream, starting at 8000, and index 1 the client's, starting at
        // 2000. A header split after 5 bytes is sent at 2000 and then at 2005, each acknowledging
        // the other side's next number.
        uint32_t next[2] = {8000, 2000}, prev[2] = {8000, 2000};  // [out]
        for (const Step& s : c.steps) {
            const uint32_t seq = s.resend ? prev[s.out] : next[s.out];
            const Bytes pk = s.out ? tcp_packet("10.1.1.1", "198.51.100.20", 1200, 1723, seq, next[0], TH_ACK, s.data)
                                   : tcp_packet("198.51.100.20", "203.0.113.1", 1723, 1200, seq, next[1], TH_ACK, s.data);
            EXPECT_EQ(seg(pk, s.out), s.want);
            // A repeated segment takes the earlier number and does not move the stream on;
            // otherwise the segment after it would appear to leave a gap.
            if (!s.resend) {
                prev[s.out] = seq;
                next[s.out] = seq + static_cast<uint32_t>(s.data.size());
            }
            // After an error the read position, byte count and header flag must be back at their
            // start, or later data would be added to the broken message. Both rows that expect an
            // error send from the client.
            if (s.want == APR_ERROR_RESULT) {
                const pptp_side_rec& side = info()->pptp_side[0];
                EXPECT_EQ(side.pptps_gothdr, 0) << "the side starts over";
                EXPECT_EQ(side.pptps_bytes, 0);
                EXPECT_EQ(side.pptps_wptr, side.pptps_buffer);
            }
        }
        EXPECT_EQ(w.count(Call::NAT_ADD), c.adds);
    }
}

TEST_F(PptpTest, SegmentAheadOfTheStreamIsAnError) {
    start();
    const Bytes req = payload("pptp_req");
    // The client's stream stands at 2000, so 2100 leaves a gap of 100 bytes. The parser cannot
    // find message boundaries past missing data and has to refuse the segment.
    Pkt p(tcp_packet("10.1.1.1", "198.51.100.20", 1200, 1723, 2100, 8000, TH_ACK, req), 1);
    EXPECT_EQ(ipf_p_pptp_inout(nullptr, &p.fin, &aps, nat), APR_ERROR_RESULT);
}

// GRE has no ports to tell two tunnels between the same hosts apart by, so an existing GRE session
// makes the new function refuse. It must do so without leaving a record, which also lets TearDown
// skip the delete.
TEST_F(PptpTest, SecondTunnelToTheSameServerIsRefused) {
    nat = nat_session(NAT_OUTBOUND, IPPROTO_TCP, "10.1.1.1", "198.51.100.20", "203.0.113.1", "198.51.100.20", 1200,
                  1723, 1200, 1723);
    w.lookup_result = nat;
    Pkt syn(fx("pptp_syn"), 1);
    EXPECT_EQ(ipf_p_pptp_new(nullptr, &syn.fin, &aps, nat), -1);
    EXPECT_EQ(w.last(Call::OUTLOOKUP)->p, static_cast<uint32_t>(IPPROTO_GRE));
    EXPECT_EQ(aps.aps_data, nullptr);
}

// ---------------------------------------------------------------------------
// IKE

class IpsecTest : public Pxy {
protected:
    ipsec_pxy* softi = nullptr;
    // The proxy keeps its timeout queues in an instance of its own, created and initialised after
    // the world because it takes w.softc.
    void SetUp() override {
        Pxy::SetUp();
        softi = static_cast<ipsec_pxy*>(ipf_p_ipsec_soft_create(w.softc));
        ASSERT_NE(softi, nullptr);
        ASSERT_EQ(ipf_p_ipsec_soft_init(w.softc, softi), 0);
    }
    // The reverse of SetUp: finish, destroy, and only then take the world down.
    void TearDown() override {
        ipf_p_ipsec_soft_fini(w.softc, softi);
        ipf_p_ipsec_soft_destroy(w.softc, softi);
        Pxy::TearDown();
    }
};

// Follows one exchange from its first packet to the delete. Unlike the TCP proxies above, this one
// opens the second session already in its new function, before any answer is seen.
TEST_F(IpsecTest, FirstPacketOpensEspAndBindsTheCookies) {
    EXPECT_EQ(softi->ipsec_state_tq->tq_ttl, 60u);
    EXPECT_EQ(softi->ipsec_nat_tq->tq_ttl, 60u);
    ipf_nat_session* nat = nat_session(NAT_OUTBOUND, IPPROTO_UDP, "10.1.1.1", "198.51.100.20", "203.0.113.1",
                                   "198.51.100.20", 500, 500, 500, 500);
    ipf_proxy_session aps{};
    Pkt p(fx("ike_init"), 1);
    const Bytes before = p.bytes();
    ASSERT_EQ(ipf_p_ipsec_new(softi, &p.fin, &aps, nat), 0);
    EXPECT_EQ(p.bytes(), before);
    auto* ipsec = static_cast<ipsec_info*>(aps.aps_data);
    ASSERT_NE(ipsec, nullptr);
    // The first packet gives the initiator's cookie only; the responder's is bound later, by the
    // first answer that matches.
    EXPECT_FALSE(ipsec->ipsc_rckset);
    const Call* add = w.last(Call::NAT_ADD);
    ASSERT_NE(add, nullptr);
    EXPECT_EQ(add->fi.pi_p, IPPROTO_ESP);
    EXPECT_EQ(add->ip_p, IPPROTO_ESP) << "the header says ESP during the call";
    EXPECT_EQ(add->flags, 0x320u);
    EXPECT_EQ(add->dir, NAT_OUTBOUND);
    EXPECT_EQ(add->np, ipsec->ipsc_rule);
    EXPECT_EQ(ipsec->ipsc_rule->in_pr[1], IPPROTO_ESP);
    EXPECT_EQ(ipsec->ipsc_rule->in_redir, NAT_MAP);
    ASSERT_NE(ipsec->ipsc_rule->in_tqehead[0], nullptr);
    EXPECT_EQ(ipsec->ipsc_rule->in_tqehead[0]->tq_ttl, 120u) << "twice the state queue's";
    EXPECT_EQ(w.last(Call::STATE_ADD)->flags, 0x300u);
    // The record must keep the very session the NAT double made, because renewal and delete work
    // through this pointer.
    EXPECT_EQ(ipsec->ipsc_nat, add->obj);
    const Bytes& esp = fx("esp");
    EXPECT_EQ(esp[9], add->fi.pi_p) << "the probe describes the ESP packets";

    // The order of the rows matters, as they share one session. The first packet matches while no
    // responder cookie is bound; ike_resp then binds one and matches again. After that a different
    // cookie is refused, and so is ike_init itself, which matched at the start.
    struct Case {
        const char* name;
        int want;
    } cases[] = {{"ike_init", 0}, {"ike_resp", 0}, {"ike_resp", 0}, {"ike_third", -1}, {"ike_other", -1}, {"ike_init", -1}};
    for (const Case& c : cases) {
        Pkt m(fx(c.name), 0);
        EXPECT_EQ(ipf_p_ipsec_match(&m.fin, &aps, nat), c.want) << c.name;
    }
    EXPECT_TRUE(ipsec->ipsc_rckset);
    // An IKE header begins with two cookies of 8 bytes each, so 15 bytes are one short of holding
    // both.
    Pkt shortp(udp_packet("198.51.100.20", "203.0.113.1", 500, 500, Bytes(15, 1)), 0);
    EXPECT_EQ(ipf_p_ipsec_match(&shortp.fin, &aps, nat), -1);

    // IKE in the session's direction renews the ESP entries.
    w.softc->ticks += 40;
    Pkt again(fx("ike_init"), 1);
    EXPECT_EQ(ipf_p_ipsec_inout(softi, &again.fin, &aps, nat), 0);
    EXPECT_EQ(ipsec->ipsc_nat->nat_tqe.qe_touched, w.softc->ticks);
    // The ESP state entry takes over the expiry time of the IKE session, so that it does not run
    // out while IKE is still active.
    EXPECT_EQ(ipsec->ipsc_state->is_sti.qe_die, nat->nat_tqe.qe_die);
    EXPECT_EQ(w.count(Call::NAT_ADD), 1u);

    // Both pointers are taken out before the delete, since the entries are examined after the
    // record has let go of them.
    ipf_state_entry* is = ipsec->ipsc_state;
    ipf_nat_session* espnat = ipsec->ipsc_nat;
    ipf_p_ipsec_del(w.softc, &aps);
    EXPECT_EQ(is->is_sti.qe_die, w.softc->ticks + 1) << "expires at the next tick";
    EXPECT_EQ(is->is_me, nullptr);
    EXPECT_EQ(espnat->nat_me, nullptr) << "the ESP session no longer points into the record";
    EXPECT_TRUE(w.last(Call::RULE_DEREF)->flags & IPN_DELETE);
    free_record(&aps);
}

// Two refusals: a payload one byte short of the two cookies, and a host pair that already has an
// ESP session. Neither may leave a record or make a session, so there is nothing to delete at the
// end.
TEST_F(IpsecTest, RefusedForShortPacketsAndASecondExchange) {
    ipf_nat_session* nat = nat_session(NAT_OUTBOUND, IPPROTO_UDP, "10.1.1.1", "198.51.100.20", "203.0.113.1",
                                   "198.51.100.20", 500, 500, 500, 500);
    ipf_proxy_session aps{};
    Pkt shortp(udp_packet("10.1.1.1", "198.51.100.20", 500, 500, Bytes(15, 1)), 1);
    EXPECT_EQ(ipf_p_ipsec_new(softi, &shortp.fin, &aps, nat), -1);
    w.lookup_result = nat;
    Pkt p(fx("ike_init"), 1);
    EXPECT_EQ(ipf_p_ipsec_new(softi, &p.fin, &aps, nat), -1);
    EXPECT_EQ(w.last(Call::OUTLOOKUP)->p, static_cast<uint32_t>(IPPROTO_ESP));
    EXPECT_EQ(aps.aps_data, nullptr);
    EXPECT_EQ(w.count(Call::NAT_ADD), 0u);
}

// ---------------------------------------------------------------------------
// DNS

Bytes dns_query(uint16_t id, const std::vector<std::string>& labels, bool compress = false) {
    // The 12-byte DNS header: the id, the flags, then four counts of which the question count is
    // 1. Names therefore begin at byte 12.
    Bytes q = {static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), 1, 0, 0, 1, 0, 0, 0, 0, 0, 0};
    for (const std::string& l : labels) {
        q.push_back(static_cast<uint8_t>(l.size()));
        q.insert(q.end(), l.begin(), l.end());
    }
    // Ends the name with a compression pointer in place of the zero byte. 0xc0 0x0c points to
    // offset 12, the first label of the same name.
    if (compress) {
        q.push_back(0xc0);
        q.push_back(0x0c);
    } else {
        q.push_back(0);
    }
    // Query type A and class IN, two bytes each.
    q.insert(q.end(), {0, 1, 0, 1});
    return q;
}

// Cuts a name at its dots: "a.b" gives "a" and "b". The last part is taken up to the end, after
// which a is one past the size and the loop stops. An empty name gives one empty label.
std::vector<std::string> split(const std::string& name) {
    std::vector<std::string> v;
    size_t a = 0;
    while (a <= name.size()) {
        size_t b = name.find('.', a);
        if (b == std::string::npos) b = name.size();
        v.push_back(name.substr(a, b - a));
        a = b + 1;
    }
    return v;
}

class DnsTest : public Pxy {
protected:
    dns_pxy* softd = nullptr;
    void SetUp() override {
        Pxy::SetUp();
        softd = static_cast<dns_pxy*>(ipf_p_dns_soft_create(w.softc));
        ASSERT_NE(softd, nullptr);
    }
    void TearDown() override {
        ipf_p_dns_soft_destroy(w.softc, softd);
        Pxy::TearDown();
    }
    // Sends a pattern the way a control request would. The data is exactly pattern.size() bytes
    // with no terminating zero, so the proxy has to go by apc_dsize.
    int ctl(int cmd, const std::string& pattern, int arg) {
        ipf_proxy_ctl_request r{};
        strcpy(r.apc_label, "dns");
        r.apc_p = IPPROTO_UDP;
        r.apc_cmd = cmd;
        r.apc_arg = arg;
        r.apc_dsize = pattern.size();
        r.apc_data = ipf_proxy_zalloc(pattern.size());
        memcpy(r.apc_data, pattern.data(), pattern.size());
        const int e = ipf_p_dns_ctl(w.softc, softd, &r);
        // Since the buffer is freed right after the call, a stored pattern has to be the proxy's
        // own copy.
        ipf_proxy_kfree(r.apc_data, pattern.size());  // what the control frame does
        return e;
    }
};

// The result is the pattern's argument shifted left by 16, so 1 gives 65536 and 2 gives 131072; a
// name without a pattern gives 0. ".example.com" needs something before the dot and does not cover
// example.com itself. "*example.org" takes wwexample.org but not xexample.org, where just one
// character stands in front. Upper and lower case are the same.
TEST_F(DnsTest, PatternsArriveByControlAndFilterQueries) {
    ASSERT_EQ(ctl(IPF_DNS_ADD, ".example.com", 1), 0);
    ASSERT_EQ(ctl(IPF_DNS_ADD, "*example.org", 1), 0);
    ASSERT_EQ(ctl(IPF_DNS_ADD, "detach.test", 2), 0);
    // The return value is a general errno; last_error holds the proxy's own, more exact code. Both
    // are checked for a duplicate, an unknown pattern and an unknown command.
    EXPECT_EQ(ctl(IPF_DNS_ADD, ".example.com", 1), EEXIST);
    EXPECT_EQ(w.softc->last_error, IPF_DNS_ERR_EXISTS);
    EXPECT_EQ(ctl(IPF_DNS_REMOVE, ".example.net", 0), ESRCH);
    EXPECT_EQ(w.softc->last_error, IPF_DNS_ERR_NOTFOUND);
    EXPECT_EQ(ctl(7, "x", 0), EINVAL);
    EXPECT_EQ(w.softc->last_error, IPF_DNS_ERR_CMD);

    struct Case {
        const char* name;
        int want;
    } cases[] = {
        {"www.example.com", 1 << 16},  {"WWW.Example.COM", 1 << 16}, {"example.com", 0},
        {"a.b.example.com", 1 << 16},  {"wwexample.org", 1 << 16},   {"www.example.org", 1 << 16},
        {"xexample.org", 0},           {"example.org", 0},           {"other.net", 0},
        {"detach.test", 2 << 16},      {"DETACH.test", 2 << 16},
    };
    for (const Case& c : cases) {
        ipf_nat_session* nat = nat_session(NAT_OUTBOUND, IPPROTO_UDP, "10.1.1.1", "198.51.100.53", "203.0.113.1",
                                       "198.51.100.53", 3333, 53, 3333, 53);
        Pkt p(udp_packet("203.0.113.1", "198.51.100.53", 3333, 53, dns_query(0x4242, split(c.name))), 1);
        ipf_proxy_session aps{};
        ASSERT_EQ(ipf_p_dns_new(softd, &p.fin, &aps, nat), 0);
        EXPECT_EQ(ipf_p_dns_inout(softd, &p.fin, &aps, nat), c.want) << c.name;
        ipf_p_dns_del(w.softc, &aps);
        // This delete function frees the record and clears the pointer itself, so free_record is
        // not called for DNS sessions.
        EXPECT_EQ(aps.aps_data, nullptr);
    }
    // The same kind of query that matched in the table must pass with 0 once its pattern is gone.
    ASSERT_EQ(ctl(IPF_DNS_REMOVE, ".example.com", 0), 0);
    ipf_nat_session* nat = nat_session(NAT_OUTBOUND, IPPROTO_UDP, "10.1.1.1", "198.51.100.53", "203.0.113.1",
                                   "198.51.100.53", 3333, 53, 3333, 53);
    Pkt p(udp_packet("203.0.113.1", "198.51.100.53", 3333, 53, dns_query(1, split("www.example.com"))), 1);
    ipf_proxy_session aps{};
    ASSERT_EQ(ipf_p_dns_new(softd, &p.fin, &aps, nat), 0);
    EXPECT_EQ(ipf_p_dns_inout(softd, &p.fin, &aps, nat), 0) << "removed";
    ipf_p_dns_del(w.softc, &aps);
}

TEST_F(DnsTest, UndecodableNamesAreDroppedAndCounted) {
    struct Case {
        const char* name;
        Bytes payload;
        // Which counter has to rise by one. Null for the root name, which is dropped without a
        // counter being checked.
        unsigned long dns_pxy::* counter;
    };
    Bytes toolong = dns_query(7, {"abc"});
    // Byte 12 is the length of the first label. It now claims 40 bytes, while the whole query has
    // 21.
    toolong[12] = 40;  // a label running past the data
    Bytes unended = dns_query(7, {"abc"});
    // 12 bytes of header, one length byte and "abc" make 16, so the cut falls just before the zero
    // byte.
    unended.resize(16);  // no terminating zero byte
    Bytes big = {0, 7, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0};
    // Nine labels of 64 bytes with their length byte make 576, more than 512, although each label
    // has a permitted length.
    for (int i = 0; i < 9; i++) {
        big.push_back(63);
        big.insert(big.end(), 63, 'a');
    }
    big.insert(big.end(), {0, 0, 1, 0, 1});
    const Case cases[] = {
        {"compression pointer", dns_query(7, {"www"}, true), &dns_pxy::dns_compress},
        {"label past the data", toolong, &dns_pxy::dns_toolong},
        {"no end of name", unended, &dns_pxy::dns_toolong},
        {"a name longer than the 512 bytes looked at", big, &dns_pxy::dns_toolong},
        {"the root name alone", dns_query(7, {}), nullptr},
    };
    for (const Case& c : cases) {
        const unsigned long before = c.counter ? softd->*c.counter : 0;
        ipf_nat_session* nat = nat_session(NAT_OUTBOUND, IPPROTO_UDP, "10.1.1.1", "198.51.100.53", "203.0.113.1",
                                       "198.51.100.53", 3333, 53, 3333, 53);
        Pkt p(udp_packet("203.0.113.1", "198.51.100.53", 3333, 53, c.payload), 1);
        ipf_proxy_session aps{};
        // The new function accepts these packets, because it does not decode the name; the drop
        // comes from the handler called next.
        ASSERT_EQ(ipf_p_dns_new(softd, &p.fin, &aps, nat), 0) << c.name;
        EXPECT_EQ(ipf_p_dns_inout(softd, &p.fin, &aps, nat), 1 << 16) << c.name;
        if (c.counter) {
            EXPECT_EQ(softd->*c.counter, before + 1) << c.name;
        }
        ipf_p_dns_del(w.softc, &aps);
    }
}

// The id of the first query is stored, and a reply must carry the same one: 0xbeee differs from
// 0xbeef in its last bit and is refused.
TEST_F(DnsTest, SessionIsTiedToTheQueryId) {
    ipf_nat_session* nat = nat_session(NAT_OUTBOUND, IPPROTO_UDP, "10.1.1.1", "198.51.100.53", "203.0.113.1",
                                   "198.51.100.53", 3333, 53, 3333, 53);
    Pkt q(udp_packet("203.0.113.1", "198.51.100.53", 3333, 53, dns_query(0xbeef, {"a", "test"})), 1);
    ipf_proxy_session aps{};
    ASSERT_EQ(ipf_p_dns_new(softd, &q.fin, &aps, nat), 0);
    Pkt same(udp_packet("198.51.100.53", "203.0.113.1", 53, 3333, dns_query(0xbeef, {"a", "test"})), 0);
    Pkt other(udp_packet("198.51.100.53", "203.0.113.1", 53, 3333, dns_query(0xbeee, {"a", "test"})), 0);
    EXPECT_EQ(ipf_p_dns_match(&same.fin, &aps, nat), 0);
    EXPECT_EQ(ipf_p_dns_match(&other.fin, &aps, nat), -1);
    // One byte less than the DNS header. The new function refuses it, and on an existing session
    // the handler drops it.
    Pkt tiny(udp_packet("203.0.113.1", "198.51.100.53", 3333, 53, Bytes(11, 0)), 1);
    ipf_proxy_session aps2{};
    EXPECT_EQ(ipf_p_dns_new(softd, &tiny.fin, &aps2, nat), -1);
    EXPECT_EQ(ipf_p_dns_inout(softd, &tiny.fin, &aps, nat), 1 << 16);
    ipf_p_dns_del(w.softc, &aps);
}

// ---------------------------------------------------------------------------
// RPC binder

struct Rpc {
    // Builds RPC messages in their wire form, where everything takes whole 4-byte units. The
    // methods return the object, so that a message can be written as one chain.
    Bytes b;
    Rpc& w(uint32_t v) {
        put32(b, v);
        return *this;
    }
    // A length word, the bytes, then zeros up to the next multiple of 4: "udp" takes 4 + 4 bytes.
    // The padding goes by the size of the whole buffer, which works because it is a multiple of 4
    // before each call.
    Rpc& str(const std::string& s) {
        put32(b, static_cast<uint32_t>(s.size()));
        b.insert(b.end(), s.begin(), s.end());
        while (b.size() % 4) b.push_back(0);
        return *this;
    }
    // Flavour, length and body of a credential or verifier. With length 0 it is just two zero
    // words; otherwise the body is rounded up, so 5 would take 8 bytes.
    Rpc& auth(uint32_t len = 0) {
        w(len ? 1 : 0).w(len);
        b.insert(b.end(), (len + 3) & ~3u, 0x55);
        return *this;
    }
};

// A call header: xid, 0 for a call, RPC version 2, program 100000 (the binder), its version and
// the procedure, then credentials and an empty verifier. Without credentials it is 40 bytes; the
// arguments are added by the caller.
Rpc call(uint32_t xid, uint32_t vers, uint32_t proc, uint32_t credlen = 0) {
    Rpc r;
    r.w(xid).w(0).w(2).w(100000).w(vers).w(proc).auth(credlen).auth();
    return r;
}
// Procedure 3 of version 2 with its four arguments: program, version, protocol and a port that is
// 0 in a request.
Rpc getport(uint32_t xid, uint32_t proto, uint32_t credlen = 0) {
    Rpc r = call(xid, 2, 3, credlen);
    r.w(100003).w(3).w(proto).w(0);
    return r;
}
// An accepted, successful reply up to the point where the result begins: xid, 1 for a reply, 0 for
// accepted, an empty verifier and status 0.
Rpc reply(uint32_t xid) {
    Rpc r;
    r.w(xid).w(1).w(0).auth().w(0);
    return r;
}

class RpcbTest : public Pxy {
protected:
    ipf_nat_session* nat = nullptr;
    // Every lookup misses: each reply's entries are made anew.
    std::vector<ipf_proxy_session> sessions = std::vector<ipf_proxy_session>(3);
    void SetUp() override {
        Pxy::SetUp();
        // A client outside reaches the binder behind a redirect.
        nat = nat_session(NAT_INBOUND, IPPROTO_UDP, "198.51.100.9", "203.0.113.1", "198.51.100.9", "10.1.1.5", 700, 111,
                      700, 111);
    }
    // Deletes every session before counting. The number of outstanding requests is kept outside
    // the sessions, so requests left unanswered by a test must be given back by the delete
    // function.
    void TearDown() override {
        for (ipf_proxy_session& aps : sessions) {
            ipf_p_rpcb_del(w.softc, &aps);
            free_record(&aps);
        }
        EXPECT_EQ(ipf_p_rpcb_outstanding(), 0);
        Pxy::TearDown();
    }
    // Makes session i at its first use and returns the same one afterwards; i must be below 3, the
    // size of the vector.
    ipf_proxy_session* aps(int i = 0) {
        if (sessions[i].aps_data == nullptr) {
            Pkt p(udp_packet("198.51.100.9", "10.1.1.5", 700, 111, Bytes(40, 0)), 0);
            EXPECT_EQ(ipf_p_rpcb_new(nullptr, &p.fin, &sessions[i], nat), 0);
        }
        return &sessions[i];
    }
    // A packet from the client, already redirected to the binder's inside address. The bytes
    // stored in after include 28 bytes of IP and UDP header.
    int request(const Rpc& r, int i = 0, Bytes* after = nullptr) {
        Pkt p(udp_packet("198.51.100.9", "10.1.1.5", 700, 111, r.b), 0);
        const int rv = ipf_p_rpcb_in(nullptr, &p.fin, aps(i), nat);
        if (after) *after = p.bytes();
        return rv;
    }
    int answer(const Rpc& r, int i = 0, Bytes* after = nullptr) {
        Pkt p(udp_packet("10.1.1.5", "198.51.100.9", 111, 700, r.b), 1);
        const int rv = ipf_p_rpcb_out(nullptr, &p.fin, aps(i), nat);
        if (after) *after = p.bytes();
        return rv;
    }
};

// A request is remembered by its xid, and the reply with that xid opens the port it names. For
// this the proxy borrows the redirect's own rule and changes it during the call, so its fields are
// compared afterwards.
TEST_F(RpcbTest, GetportReplyOpensTheServicePort) {
    const uint32_t flags_before = nat->nat_ptr->in_flags;
    ASSERT_EQ(request(getport(0x1001, IPPROTO_UDP)), 0);
    EXPECT_EQ(ipf_p_rpcb_outstanding(), 1);
    EXPECT_EQ(answer(reply(0x1001).w(2049)), 0);
    EXPECT_EQ(ipf_p_rpcb_outstanding(), 0);
    const Call* add = w.last(Call::NAT_ADD);
    ASSERT_NE(add, nullptr);
    EXPECT_EQ(add->np, nat->nat_ptr);
    // SI_W_SPORT leaves the client's port open, since it will reach the service from a port not
    // yet known.
    EXPECT_EQ(add->flags, IPN_UDP | SI_CLONE | SI_W_SPORT | SI_SLAVE);
    EXPECT_EQ(add->dir, NAT_INBOUND);
    EXPECT_EQ(add->fi.pi_p, IPPROTO_UDP);
    EXPECT_EQ(add->fi.pi_data[1], 2049u);
    EXPECT_EQ(get16(Bytes(add->l4, add->l4 + 4), 2), 2049);
    EXPECT_EQ(add->fi.pi_src.i6[0], nat->nat_osrc.i6[0]);
    EXPECT_EQ(add->fi.pi_dst.i6[0], nat->nat_odst.i6[0]);
    EXPECT_FALSE(add->fi.pi_flx & IPF_PROXY_PI_IGNORE);
    EXPECT_EQ(nat->nat_ptr->in_flags, flags_before) << "the rule is itself again";
    EXPECT_EQ(nat->nat_ptr->in_pr[0], IPPROTO_UDP);
    EXPECT_EQ(nat->nat_ptr->in_dpmin, 0);
    EXPECT_NE(nat->nat_ptr->in_apr, nullptr);
    // One reference from the control session and one from the new session. Without the second the
    // rule could go away while still in use.
    EXPECT_EQ(nat->nat_ptr->in_use, 2) << "the new session refers to it";
    const Call* st = w.last(Call::STATE_ADD);
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(st->flags, IPN_UDP | SI_CLONE | SI_W_SPORT);
    EXPECT_TRUE(st->fi.pi_flx & PI_NATED);
    // SetUp took the lock for reading and TearDown releases it, so the proxy has to hand it back
    // in that mode after changing the rule.
    EXPECT_TRUE(rw_read_held(&w.softc->nat_table_lock)) << "back to reading";

    // A TCP service gets a SYN probe.
    ASSERT_EQ(request(getport(0x1002, IPPROTO_TCP)), 0);
    EXPECT_EQ(answer(reply(0x1002).w(2049)), 0);
    EXPECT_EQ(w.last(Call::NAT_ADD)->flags, IPN_TCP | SI_CLONE | SI_W_SPORT | SI_SLAVE);
    EXPECT_EQ(w.last(Call::NAT_ADD)->l4[13], TH_SYN);
}

// Whatever is not a plain lookup the proxy understands is dropped. The rows share one session, and
// at the end the first request is answered, which shows that the refusals after it did not disturb
// it.
TEST_F(RpcbTest, OnlySupportedMessagesPass) {
    struct Case {
        const char* name;
        Rpc req;
        int want;
    } cases[] = {
        {"credentials of 20 bytes", getport(1, IPPROTO_UDP, 20), 0},
        {"credentials running past the data", [] {
             Rpc r = call(2, 2, 3);
             r.b.resize(24);
             // The message is cut after its six header words, and credentials of 400 bytes are
             // announced. With a total of 44 bytes, only 12 follow the length word.
             r.w(1).w(400);
             r.b.resize(44, 0);
             return r;
         }(), ipf_pxy::EXIT_DROP},
        {"SET is not a lookup", [] {
             Rpc r = call(3, 2, 1);
             r.w(100003).w(3).w(17).w(2049);
             return r;
         }(), ipf_pxy::EXIT_DROP},
        {"another program", [] {
             // Written out word by word because call() always uses program 100000.
             Rpc r;
             r.w(4).w(0).w(2).w(100003).w(2).w(3).auth().auth().w(1).w(2).w(17).w(0);
             return r;
         }(), ipf_pxy::EXIT_DROP},
        {"GETPORT for protocol 1", getport(5, 1), ipf_pxy::EXIT_DROP},
        {"GETADDRLIST is version 4 only", [] {
             // The same procedure number passes with version 4 in the address string test below.
             Rpc r = call(6, 3, 11);
             r.w(100003).w(3).str("udp").str("10.1.1.5.0.111").w(0);
             return r;
         }(), ipf_pxy::EXIT_DROP},
        {"a reply sent as a request", reply(7).w(2049), ipf_pxy::EXIT_DROP},
        {"GETADDR naming another host", [] {
             Rpc r = call(8, 3, 3);
             r.w(100003).w(3).str("udp").str("10.1.1.6.0.111").w(0);
             return r;
         }(), ipf_pxy::EXIT_DROP},
        {"GETADDR with an owner", [] {
             // The last argument is the owner. The other requests send an empty string there,
             // which is the single zero word.
             Rpc r = call(9, 3, 3);
             r.w(100003).w(3).str("udp").str("10.1.1.5.0.111").str("root");
             return r;
         }(), ipf_pxy::EXIT_DROP},
        {"address with a number above 255", [] {
             Rpc r = call(10, 3, 3);
             r.w(100003).w(3).str("udp").str("10.1.1.256.0.111").w(0);
             return r;
         }(), ipf_pxy::EXIT_DROP},
        {"netid of four characters", [] {
             Rpc r = call(11, 3, 3);
             r.w(100003).w(3).str("udp6").str("10.1.1.5.0.111").w(0);
             return r;
         }(), ipf_pxy::EXIT_DROP},
    };
    for (const Case& c : cases) EXPECT_EQ(request(c.req), c.want) << c.name;
    EXPECT_EQ(answer(reply(0x7777).w(2049)), ipf_pxy::EXIT_DROP) << "unknown xid";
    EXPECT_EQ(answer(reply(1).w(2049)), 0);
}

// The limit of 32 is shared by all sessions: the requests are spread over sessions 0 and 1, yet
// session 2 is refused its first. A repeated xid adds nothing to the count, so it passes even when
// the table is full.
TEST_F(RpcbTest, ThirtyThirdOutstandingRequestIsDropped) {
    for (uint32_t i = 0; i < 32; i++) ASSERT_EQ(request(getport(100 + i, IPPROTO_UDP), static_cast<int>(i % 2)), 0) << i;
    EXPECT_EQ(request(getport(200, IPPROTO_UDP), 2), ipf_pxy::EXIT_DROP);
    EXPECT_EQ(request(getport(100, IPPROTO_UDP), 0), 0) << "a repeated xid shares its transaction";
    EXPECT_EQ(ipf_p_rpcb_outstanding(), 32);
    // Port 0 means there is nothing to open, but the request is still answered and its place
    // becomes free. Request 101 had an odd index and so belongs to session 1.
    EXPECT_EQ(answer(reply(101).w(0), 1), 0) << "service not registered";
    EXPECT_EQ(w.count(Call::NAT_ADD), 0u);
    EXPECT_EQ(request(getport(200, IPPROTO_UDP), 2), 0) << "room again";
}

TEST_F(RpcbTest, AddressStringsFollowTheTranslation) {
    // Version 3 GETADDR naming the binder's inside address: rewritten to the
    // one the client sees (a longer string).
    w.lookup_finds_made = false;
    Rpc req = call(0x3003, 3, 3);
    req.w(100003).w(3).str("udp").str("10.1.1.5.0.111").w(0);
    Bytes after;
    // The address string grows from 14 to 17 characters, and with padding from 16 to 20 bytes,
    // hence a result of 4.
    ASSERT_EQ(request(req, 0, &after), 4);
    Rpc want = call(0x3003, 3, 3);
    want.w(100003).w(3).str("udp").str("203.0.113.1.0.111").w(0);
    EXPECT_EQ(Bytes(after.begin() + 28, after.end()), want.b);
    std::vector<Bytes> checked = {after};

    // Its reply names 203.0.113.1 port 2049: rewritten to the inside address.
    Bytes rep;
    // The reply's string shrinks from 15 to 12 characters, which is 16 to 12 bytes with padding.
    // The result is -4 in 16 bits, 0xfffc. The last two numbers are the port: 8 * 256 + 1 = 2049.
    EXPECT_EQ(answer(reply(0x3003).str("203.0.113.1.8.1"), 0, &rep), 0xfffc) << "four bytes shorter";
    Rpc rwant = reply(0x3003).str("10.1.1.5.8.1");
    EXPECT_EQ(Bytes(rep.begin() + 28, rep.end()), rwant.b);
    EXPECT_EQ(w.last(Call::NAT_ADD)->fi.pi_data[1], 2049u);
    checked.push_back(rep);
    EXPECT_EQ(scapy_check(checked), "");

    // An empty address string: the service is not there; nothing is made.
    Rpc empty = call(0x3004, 3, 3);
    empty.w(100003).w(3).str("udp").str("10.1.1.5.0.111").w(0);
    ASSERT_EQ(request(empty), 4);
    const size_t adds = w.count(Call::NAT_ADD);
    EXPECT_EQ(answer(reply(0x3004).str("")), 0);
    EXPECT_EQ(w.count(Call::NAT_ADD), adds);

    // GETADDRLIST: two entries pass, three are refused.
    auto list = [](uint32_t xid, int n) {
        // The word 1 says that an entry follows. Each entry ends with such a word as well, 1
        // before another entry and 0 after the last. The first entry is for UDP, those after it
        // for TCP.
        Rpc r = reply(xid).w(1);
        for (int i = 0; i < n; i++)
            r.str("203.0.113.1.8.1").str(i ? "tcp" : "udp").w(1).str("inet").str(i ? "tcp" : "udp").w(i + 1 < n);
        return r;
    };
    for (int n : {2, 3}) {
        Rpc q = call(0x4000 + n, 4, 11);
        q.w(100003).w(3).str("udp").str("10.1.1.5.0.111").w(0);
        ASSERT_EQ(request(q), 4);
        // Each of the two addresses loses 4 bytes, together -8 or 0xfff8 in 16 bits.
        EXPECT_EQ(answer(list(0x4000 + n, n)), n == 2 ? 0xfff8 : ipf_pxy::EXIT_DROP) << n << ": both addresses rewritten";
    }
    // The refused list of three must not have opened anything, not even for its first two entries.
    EXPECT_EQ(w.count(Call::NAT_ADD), adds + 2) << "UDP and TCP for the two entries";
    // The refused reply's transaction still waits for a reply.
    EXPECT_EQ(answer(reply(0x4003).w(1).w(0)), ipf_pxy::EXIT_DROP) << "a list entry must follow";
    // An empty list is a complete answer: it passes unchanged and ends the request.
    EXPECT_EQ(answer(reply(0x4003).w(0)), 0);
}

}  // namespace
