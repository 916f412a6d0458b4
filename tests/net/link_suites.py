"""The board suites of tests/net/link_check.py: one per row of the card
table, each a few boots of grouped cases (every boot costs a start of the
test image with the caches modelled, so cases share boots).

A row: the emulator's --nic text (the card, its PHYs), the chip's filter
hash (see HASHES in link_check.py) and the media the card offers.
"""

IF = "tlp0"

# name: (--nic, filter hash, media offered, hash-only filtering)
ROWS = {
    "tlp_21143_ukphy": ("tulip,chip=21143,phy=ukphy", "dec512", "mii", False),
    "tlp_21140a_inphy": ("tulip,chip=21140a,phy=i82555", "dec512", "mii", False),
    "tlp_21041": ("tulip,chip=21041", "dec512", "sia", False),
    "tlp_21040": ("tulip,chip=21040", "dec512", "sia", False),
    "tlp_pnic_phy": ("tulip,chip=82c168,phy=ukphy", "dec512", "mii", False),
    "tlp_pnic_nway": ("tulip,chip=82c168,phy=none", "dec512", "nway", False),
    "tlp_mx98715a": ("tulip,chip=mx98715a", "dec512", "nway", False),
    "tlp_winbond": ("tulip,chip=89c840f,phy=ukphy", "winbond", "mii", False),
    "tlp_dm9102a": ("tulip,chip=dm9102a", "dec512", "mii", False),
    "tlp_an985": ("tulip,chip=an985", "admtek", "mii", False),
    "tlp_ax88140": ("tulip,chip=ax88140,phy=ukphy", "asix", "mii", False),
    "tlp_rs7112": ("tulip,chip=rs7112,phy=ukphy", "dec512", "mii", False),
}

# The 3c90x rows (interface ex0): name: (--nic, filter hash, media).
EX_ROWS = {
    "ex_3c905c_bmtphy": ("3c90x,product=0x9200,phy=bcm3c905c@24", "xl256", "mii"),
    # A PHY at address 1 as well, which this part must not read.
    "ex_3c905b_phy24": ("3c90x,product=0x9055,phy=ukphy@1+bcm3c905b@24", "xl256", "mii"),
    "ex_3c900_combo": ("3c90x,product=0x9001", "allmulti", "native"),
    "ex_3c556b": ("3c90x,product=0x6056", "xl256", "mii"),
}

# The media words a card's rows set, and what it offers for auto.
MII_MEDIA = ("10baseT", "10baseT-FDX", "100baseTX", "100baseTX-FDX")
SIA_MEDIA = ("10baseT",)


def _common(lc, row):
    nic, filt, media, hash_only = ROWS[row]
    ours = SIA_MEDIA if media == "sia" else MII_MEDIA
    words = ["10baseT"] if media == "sia" else ["auto", "10baseT", "100baseTX-FDX"]
    return nic, filt, media, hash_only, ours, words


def ex_suite(name, lc):
    nic, filt, media = EX_ROWS[name]
    if media == "native":
        # The default medium first, then the coaxial one, whose transceiver
        # the driver must start, and back.
        words, ours = ["10base2", "10baseT"], ("10baseT", "10baseT-FDX", "10base5", "10base2")
        offered = "10baseT"
    else:
        words, ours = ["auto", "10baseT", "100baseTX-FDX"], MII_MEDIA
        offered = "10baseT+10baseT-FDX+100baseTX+100baseTX-FDX"
    boots = [{"name": "frames", "cases": [
        lc.LinkUp("up"),
        lc.Exchange("x", 1, 64, 2, 64),
        # Sixteen groups: hashed (predicted with zlib), or all multicast.
        lc.Multicast("m", filt, 16),
        lc.Media("a", words, offered, ours),
    ]}]
    if media == "mii":
        # The cable out and back: the PHY's tick reports both.
        boots[0]["cases"].append(lc.LinkToggle("lk", nheld=0))
    boots += [
        # The underrun at the fourth frame downloaded: the batch is sent
        # again from its head with the threshold raised.
        {"name": "underrun", "nic": ["tx-underrun@4"], "cases": [
            lc.ConsoleLines("ur", [r"ex0 transmit underrun \(\w+\) @20, new threshold is 40"], into_fault=16)]},
        # The adapter fails at the tenth: a reset and a fresh start.
        {"name": "adapter-failure", "nic": ["adapter-failure@10"], "cases": [
            lc.ConsoleLines("af", [r"ex0: adapter failure \(\w+\)"], into_fault=16, lost_ok=16)]},
        # Frames back to back, more than the upload list holds: some are
        # missed, those read are whole and in order, the list runs out and
        # the driver starts it again, and frames pass after.
        {"name": "overrun", "nic": ["pace=off"], "cases": [
            lc.ConsoleLines("ov", [r"ex0: uplistptr was 0"] if media == "mii" else [], flood=200)]},
    ]
    return {"nic": nic, "if": "ex0", "emu": [], "boots": boots}


def suite(name, lc):
    """The suite `name` built with link_check's case classes (`lc`)."""
    if name in EX_ROWS:
        return ex_suite(name, lc)
    if name == "tlp_two_port":
        # Two functions of one board sharing the interrupt and the ROM (the
        # emulator wires only the first to the tap): both attach, the
        # second with the first's address plus the device-number
        # difference, on the same interrupt, and the first carries frames.
        return {"nic": "tulip,chip=21143,ports=2", "emu": [], "boots": [
            {"name": "frames", "cases": [
                lc.ConsoleLines("tp", [r"tlp0 at pci0 dev (\d+) function 0",
                                       r"tlp0: .*Ethernet address 00:00:5e:00:53:01",
                                       r"tlp1 at pci0 dev (\d+) function 0",
                                       r"tlp1: .*Ethernet address 00:00:5e:00:53:02"], exchange=False),
                lc.Exchange("x", 1, 40, 2, 40), lc.Multicast("m", "dec512", 16)]}]}
    if name not in ROWS:
        raise SystemExit("no suite %s (rows: %s, tlp_two_port)" % (name, " ".join(sorted(ROWS) + sorted(EX_ROWS))))
    nic, filt, media, hash_only, ours, words = _common(lc, name)
    boots = [{"name": "frames", "cases": [
        # The link first: the 64 frames go out at once.
        lc.LinkUp("up"),
        lc.Exchange("x", 1, 64, 2, 64),
        # Three groups (a setup-frame chip filters them perfectly), then
        # sixteen (it hashes).
        lc.Multicast("n", filt, 3, hash_only=hash_only),
        lc.Multicast("m", filt, 16, hash_only=hash_only),
        lc.Media("a", words, "10baseT+10baseT-FDX+100baseTX+100baseTX-FDX", ours),
    ]}]
    if name == "tlp_21143_ukphy":
        # Auto against other partners, and the error paths.
        boots += [
            # The underrun at the fourth frame sent: the first frames are
            # the ones sent into it.
            {"name": "partner-10", "nic": ["partner=10baseT"], "cases": [
                lc.ConsoleLines("ur", [r"tlp0: transmit underrun; new threshold: \S+"], into_fault=16),
                lc.Media("p10", ["auto"], "10baseT", ours)],
             "fault": "tx-underrun@4"},
            {"name": "partner-100", "nic": ["partner=100baseTX"], "mtu": 3000, "cases": [
                lc.Media("p100", ["auto"], "100baseTX", ours),
                lc.ConsoleLines("sp", [r"tlp0: incoming packet spilled, resetting"], flood=1, flood_len=2200)]},
            {"name": "partner-no-aneg", "nic": ["partner=100baseTX-FDX", "partner-aneg=no"], "cases": [
                lc.Media("pna", ["auto"], "100baseTX-FDX", ours, aneg=False),
                lc.LinkToggle("lk", nheld=0)]},
            {"name": "overrun", "nic": ["pace=off"], "cases": [
                lc.ConsoleLines("ov", [r"tlp0: receive ring overrun"], flood=200)]},
            {"name": "master-abort", "fault": "master-abort@40", "cases": [
                lc.ConsoleLines("ma", [r"tlp0: fatal system error: master abort"], into_fault=40, lost_ok=17)]},
        ]
        # The 2114x's own negotiation, no PHY: frames written while the
        # link is down are held and go out once it is up.  Negotiation
        # starts with the interface, so the exchange waits for its result:
        # the driver holds at most nine frames without link, and the rest
        # would go out onto a link still negotiating.
        boots.append({"name": "nway-link", "nic": ["phy=none"],
                      "srom": ["isv", "--chip", "21143", "--block", "sia:0", "--block", "sia:4",
                               "--block", "sia:3", "--block", "sia:5"], "cases": [
            lc.Media("na", ["auto"], "10baseT+10baseT-FDX+100baseTX+100baseTX-FDX", ours),
            lc.Exchange("nx", 3, 20, 4, 20), lc.LinkToggle("lk", nheld=8)]})
    for b in boots:
        if "fault" in b:
            b.setdefault("nic", []).append(b.pop("fault"))
    return {"nic": nic, "emu": [], "boots": boots}
