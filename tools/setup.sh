#!/usr/bin/env bash
# Installs the Debian packages the build and tests need. Idempotent: does
# nothing when everything is present. When not root, prints the apt command.
# Recommends are not installed, so every package a target or test uses is
# named here; .ci/fresh-debian.sh proves the list on a minimal Debian 12.
set -euo pipefail

packages=(
  cmake ninja-build g++ make python3 libgtest-dev libgmock-dev
  gcc-arm-none-eabi binutils-arm-none-eabi libstdc++-arm-none-eabi-dev
  qemu-user gdb-multiarch
  python3-cryptography python3-cryptography-vectors openssl  # the cipher and digest tests: vectors and a reference
  rng-tools5  # rngtest: the FIPS 140-2 verdicts the kernel's source tests are compared with
  clang libclang-rt-14-dev  # the libFuzzer targets: clang and its fuzzer and sanitizer runtimes
  libxml2-utils  # xmllint: the property-list texts are well-formed XML
  pciutils  # lspci: the peer of the kernel's PCI configuration printer
  elfutils python3-pyelftools  # eu-elflint, eu-readelf and an ELF reader: checks of program images and core files
  dwarves  # pahole: the 32-bit records of the older ARM convention read back from a -g object
  fdisk  # sfdisk, fdisk (and partx of util-linux): peers that make and list the partition tables the label code reads and writes
  hdparm  # hdparm --Istdin: the peer that decodes the emulated drives' IDENTIFY data
  sleuthkit grub-common  # fsstat/fls/istat/icat/blkls and grub-fstest: independent readers of the host-built FFS and ext2 images
  e2fsprogs  # mke2fs -d makes the ext2 test images; e2fsck -fn, debugfs and dumpe2fs -h check and spoil them
  expect  # drives the serial console of a booted kernel through a pseudo-terminal
  python3-serial  # the serial ports' peer on the emulator's pseudo-terminal ends
  xorriso  # makes the ISO 9660 image the emulated CD-ROM carries and reports its files' extents
  genisoimage  # isoinfo -d: the volume size the CD-ROM driver's capacity and label are held to
  dosfstools mtools  # mkfs.fat makes the FAT test images (GEMDOS ones too), fsck.fat -n checks them after writes and power cuts; mdir/mcopy/mtype read them as a peer
  libcdio-utils python3-pycdlib  # iso-info/iso-read and pycdlib: two further readers the ISO 9660, Rock Ridge and Joliet listings are held against
  unadf  # the peer reader of the Amiga images tools/adf/mkadfimage.py makes
  tcpdump tshark python3-scapy iproute2  # the packet filter's peers: expression compiler, capture reader, frame builder, namespaces and taps
  iputils-ping iputils-arping hping3 ncat socat rarpd traceroute  # IPv4's peers on the far side of the wire: echo, ARP, crafted ICMP/UDP, sockets, reverse ARP, routes
  ndisc6 radvd ipv6toolkit thc-ipv6  # IPv6's peers: neighbour and router solicitations, router advertisements, crafted ND, ICMPv6 and node-information probes
  nftables  # nft: a Linux peer's namespace that drops every datagram (TCP keepalive)
  util-linux  # unshare and mount: rarpd reads an ethers file of its own in a mount namespace
  procps python3-psutil  # free, uptime, top, pmap, pwdx and psutil: Linux readers of the process files the board copies out
  sigrok-cli libsigrokdecode4  # the MDIO, MicroWire and 93xx EEPROM decoders read the emulated NICs' management and ROM lines (vcd=)
  psf-unifont python3-pyte vttest  # the emulated VGA's firmware font (built from the console font), the display's terminal peers
  diffutils  # cmp: the printer runs compare the emulated printer's file with the pattern printed
  libssl-dev  # libcrypto: the emulated crypto accelerators' ciphers, hashes and modular exponentiation
  sg3-utils  # sg_decode_sense: the peer that decodes the sense buffers the SCSI midlayer reports
  sox python3-mido  # the USB audio and MIDI peers: WAV rates, lengths and statistics; MIDI streams read and made
  midicsv  # the MIDI parser's peer on running status: csvmidi writes Standard MIDI Files, midicsv reads them back
  usb.ids  # the USB id database the usbverbose name tables are made from and checked against
  strace  # counts the emulator's host calls while an idle board waits at real time
  libxbyak-dev  # the emulator's x86-64 code generator (--dispatch jit), header-only
  nfs-ganesha nfs-ganesha-vfs  # the NFS client's server peer, run by tests/net/nfs_peer.py in a namespace of its own
  dnsmasq-base isc-dhcp-server udhcpd  # the diskless boot's DHCP and BOOTP servers, run in a namespace by tests/net/boot_peers.py
  libnfs-utils  # nfs-ls, nfs-cat, nfs-cp: independent clients of the board's NFS server
  pppoe  # pppoe-server: the access concentrator the board's PPPoE client discovers and holds a session with, in a namespace
  wireshark-common nmap  # the filtering router's peers: text2pcap turns logged packets into a capture, nmap scans the ports the rules open
  vsftpd lftp atftpd atftp ngircd bind9-dnsutils  # the filter's proxies' peers through NAT: FTP, TFTP, IRC and DNS servers and clients (dnsmasq from dnsmasq-base)
)
optional=(ccache)

missing=()
for p in "${packages[@]}" "${optional[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

# The kernel's zlib is built from Debian's source package (cmake/zlib.cmake
# fetches it with apt-get source), so apt needs the source index of the
# release the packages come from.
src_list=/etc/apt/sources.list.d/sorvik-src.sources
need_src=0
apt-get source --print-uris -qq zlib >/dev/null 2>&1 || need_src=1

[ ${#missing[@]} -eq 0 ] && [ $need_src -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  [ ${#missing[@]} -eq 0 ] || echo "setup: missing packages: ${missing[*]}" >&2
  [ $need_src -eq 0 ] || echo "setup: apt has no source index (deb-src) for apt-get source zlib" >&2
  echo "setup: run tools/setup.sh as root" >&2
  exit 1
fi

if [ $need_src -eq 1 ]; then
  # The mirror the binary packages come from.
  . "$(dirname "$0")/apt-mirror.sh"
  site=$(apt_mirror bookworm) || { echo "setup: no mirror to take the source index from" >&2; exit 1; }
  echo "setup: adding the source index $src_list"
  keyring=/usr/share/keyrings/debian-archive-keyring.gpg
  {
    echo "Types: deb-src"
    echo "URIs: $site"
    echo "Suites: bookworm"
    echo "Components: main"
    [ ! -f "$keyring" ] || echo "Signed-By: $keyring"
  } >"$src_list"
  apt-get update -qq
  if ! apt-get source --print-uris -qq zlib >/dev/null; then
    echo "setup: apt-get source zlib still finds no source package" >&2
    exit 1
  fi
  [ ${#missing[@]} -eq 0 ] && exit 0
fi

echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
# wireshark-common asks whether non-root users may capture; answer no.
echo 'wireshark-common wireshark-common/install-setuid boolean false' | debconf-set-selections
[ $need_src -eq 1 ] || apt-get update -qq
# No service a package brings (the NFS and DHCP servers, the port mapper) starts
# while installing: the tests start their own peers where they need them.
policy=/usr/sbin/policy-rc.d
own_policy=0
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' >"$policy"
  chmod 755 "$policy"
  own_policy=1
  trap 'rm -f "$policy"' EXIT
fi
apt-get install -y -qq --no-install-recommends "${missing[@]}"
if [ $own_policy -eq 1 ]; then
  rm -f "$policy"
  trap - EXIT
fi
# The NFS server peer finds its export's file system in /etc/mtab, which a
# minimal root (a bare chroot) lacks; a machine's is this link.
[ -e /etc/mtab ] || ln -s ../proc/self/mounts /etc/mtab
