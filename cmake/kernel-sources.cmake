# The kernel's sources, listed once for both builds of kernel code: the ARM
# kernel images (cmake/kernel.cmake) and the host test build of its
# machine-independent part (tests/host/tests.cmake).  Paths are relative to
# the source tree.

# The network controllers and the MII layer with its PHY drivers: built into
# the kernel and into kernel_host_tests only, so the other host programs,
# whose configuration rows for them stay weak, need none of the interface
# code these drivers reach.
set(KERNEL_NIC_SOURCES)

# Machine-independent code (and machine code written against the machine
# interfaces only), built into the kernel and into the host tests.
set(KERNEL_MI_SOURCES
  kern/early_printf.cpp
  kern/subr_prf.cpp
  kern/kern_cons.cpp
  kern/subr_log.cpp
  arch/cats/fcom.cpp
  lib/libkern/string.cpp
  kern/kern_mutex.cpp
  kern/kern_turnstile.cpp
  kern/kern_condvar.cpp
  kern/kern_rwlock.cpp
  kern/kern_sleepq.cpp
  kern/kern_synch.cpp
  kern/kern_resource.cpp
  kern/kern_uidinfo.cpp
  kern/kern_fork.cpp
  kern/kern_exit.cpp
  kern/kern_acct.cpp
  kern/kern_spawn.cpp
  kern/kern_proc.cpp
  kern/kern_prot.cpp
  kern/kern_proc_sysctl.cpp
  kern/kern_lwp.cpp
  kern/kern_lwp_ctl.cpp
  kern/kern_ras.cpp
  kern/sys_lwp.cpp
  kern/sys_process.cpp
  kern/sys_ptrace.cpp
  kern/sys_sched.cpp
  kern/sys_pset.cpp
  kern/subr_specificdata.cpp
  kern/kern_runq.cpp
  kern/sched_4qel.cpp
  kern/kern_lock.cpp
  kern/subr_once.cpp
  kern/subr_pcq.cpp
  kern/subr_callback.cpp
  lib/libkern/rb.cpp
  lib/libkern/ptree.cpp
  lib/libkern/cdbr.cpp
  lib/libkern/hash.cpp
  lib/libkern/subr_hash.cpp
  lib/libkern/mtprng.cpp
  lib/libkern/format.cpp
  lib/libkern/strutil.cpp
  lib/libkern/inet.cpp
  lib/libkern/kern_assert.cpp
  lib/libkern/proc_compare.cpp
  lib/libkern/kheapsort.cpp
  kern/kern_ksyms.cpp
  kern/sys_select.cpp
  kern/kern_event.cpp
  kern/subr_pool.cpp
  kern/subr_vmem.cpp
  kern/subr_extent.cpp
  arch/arm/pmap.cpp
  arch/arm/pmap_page.cpp
  arch/arm/pmap_enter.cpp
  arch/arm/pmap_boot.cpp
  arch/arm/pmap_dump.cpp
  arch/arm/pmap_vm.cpp
  arch/cats/cats_devmap.cpp
  arch/arm/bootconfig.cpp
  arch/arm/kcore_dump.cpp
  arch/arm/cpu.cpp
  arch/cats/mainbus.cpp
  arch/cats/mainbus_io.cpp
  arch/cats/footbridge_io_space.cpp
  arch/arm/bus_space_generic.cpp
  arch/arm/bus_space_notimpl.cpp
  arch/arm/bus_dma.cpp
  kern/subr_cpu_model.cpp
  kern/subr_evcnt.cpp
  kern/subr_devsw.cpp
  kern/kern_hook.cpp
  kern/subr_cpufreq.cpp
  kern/subr_pmf_device.cpp
  kern/subr_pmf.cpp
  kern/subr_blist.cpp
  kern/subr_kcpuset.cpp
  kern/subr_percpu.cpp
  kern/subr_xcall.cpp
  kern/subr_ipi.cpp
  kern/subr_pserialize.cpp
  kern/subr_workqueue.cpp
  kern/subr_pcu.cpp
  kern/subr_uio.cpp
  kern/kern_physio.cpp
  uvm/uvm_page.cpp
  uvm/uvm_pglist.cpp
  uvm/uvm_object.cpp
  uvm/uvm_aobj.cpp
  uvm/uvm_pager.cpp
  uvm/uvm_mmap.cpp
  uvm/uvm_meter.cpp
  uvm/uvm_map.cpp
  uvm/uvm_map_enter.cpp
  uvm/uvm_map_range.cpp
  uvm/uvm_vmspace.cpp
  uvm/uvm_amap.cpp
  uvm/uvm_anon.cpp
  uvm/uvm_loan.cpp
  kern/subr_kmem.cpp
  kern/kern_malloc.cpp
  arch/arm/undefined.cpp
  kern/kern_timeout.cpp
  kern/kern_clock.cpp
  kern/kern_tc.cpp
  kern/kern_module.cpp
  kern/kern_module_set.cpp
  kern/kern_module_standin.cpp
  kern/sys_module.cpp
  kern/kern_ntptime.cpp
  kern/kern_time.cpp
  kern/kern_timer.cpp
  kern/kern_core.cpp kern/core_elf32.cpp kern/core_sorvik.cpp
  kern/sys_sig.cpp
  kern/kern_auth.cpp
  kern/secmodel.cpp
  kern/secmodel_suser.cpp
  kern/secmodel_securelevel.cpp
  kern/secmodel_extensions.cpp
  kern/secmodel_qel44.cpp
  kern/kern_syscall.cpp
  kern/kern_ktrace.cpp
  kern/kern_exec.cpp
  kern/kern_emul.cpp
  kern/kern_sigacts.cpp
  kern/kern_sig.cpp
  kern/subr_time.cpp
  kern/subr_clock.cpp
  kern/kern_todr.cpp
  kern/kern_pps.cpp
  kern/kern_sysctl.cpp
  kern/init_sysctl_base.cpp
  kern/init_sysctl.cpp
  kern/init_cache_size.cpp
  vfs/vnode_if.cpp
  vfs/vfs_init.cpp
  vfs/vfs_vnode.cpp
  vfs/vfs_mount.cpp
  vfs/vfs_subr.cpp
  vfs/vfs_syncer.cpp
  vfs/vfs_trans.cpp
  vfs/vfs_quotactl.cpp
  vfs/vfs_hooks.cpp
  vfs/vfs_vnops.cpp
  vfs/vfs_dirhash.cpp
  vfs/miscfs/genfs/genfs_vnops.cpp
  vfs/miscfs/genfs/genfs_node.cpp
  vfs/miscfs/genfs/genfs_rename.cpp
  vfs/miscfs/specfs/spec_vnops.cpp
  vfs/miscfs/specfs/spec_rawio.cpp
  vfs/vfs_secmodel.cpp
  vfs/miscfs/fifofs/fifo_vnops.cpp
  vfs/miscfs/deadfs/dead_vnops.cpp
  uvm/uvm_vnode.cpp
  uvm/uvm_readahead.cpp
  fs/tmpfs/tmpfs_mem.cpp
  fs/tmpfs/tmpfs_subr.cpp
  fs/tmpfs/tmpfs_dir.cpp
  fs/tmpfs/tmpfs_vnops.cpp
  fs/tmpfs/tmpfs_rename.cpp
  fs/tmpfs/tmpfs_vfsops.cpp
  vfs/vfs_lookup.cpp
  vfs/vfs_cache.cpp
  vfs/vfs_lockf.cpp
  vfs/vfs_cwd.cpp
  vfs/vfs_getcwd.cpp
  kern/kern_descrip.cpp
  vfs/vfs_syscalls_mount.cpp
  vfs/vfs_fh.cpp
  vfs/vfs_syscalls.cpp
  vfs/vfs_syscalls_names.cpp
  vfs/vfs_syscalls_attr.cpp
  vfs/vfs_xattr.cpp
  kern/sys_descrip.cpp
  kern/sys_generic.cpp
  kern/exec_subr.cpp
  kern/exec_aout.cpp
  kern/exec_script.cpp
  crypto/md4.cpp
  crypto/md5.cpp
  crypto/sha1.cpp
  crypto/sha2.cpp
  crypto/rmd160.cpp
  crypto/rijndael.cpp
  crypto/rijndael_api.cpp
  crypto/des.cpp
  crypto/blowfish.cpp
  crypto/camellia.cpp
  crypto/arc4.cpp
  crypto/aes_xcbc_mac.cpp
  crypto/gmac.cpp
  lib/libprop/prop_object.cpp
  lib/libprop/prop_dictionary.cpp
  lib/libprop/prop_array.cpp
  lib/libprop/prop_scalar.cpp
  lib/libprop/ppath.cpp
  lib/libprop/prop_kern.cpp
  crypto/nist_ctr_drbg.cpp
  crypto/chacha_core.cpp
  kern/kern_rndpool.cpp
  kern/subr_rngtest.cpp
  kern/kern_rndq.cpp
  kern/kern_rndsink.cpp
  kern/subr_cprng.cpp
  dev/rnd.cpp
  dev/rnd_standin.cpp
  kern/subr_cprng_fast.cpp
  kern/kern_uuid.cpp
  kern/subr_prof.cpp
  kern/subr_autoconf.cpp
  kern/subr_userconf.cpp
  dev/pci/pci_subr.cpp
  dev/pci/pci_verbose.cpp
  dev/isa/isa.cpp
  dev/isa/isapnp.cpp
  dev/isa/isapnpres.cpp
  dev/isa/isapnpdevs.cpp
  dev/isa/isapnp_map.cpp
  dev/isa/isadma.cpp
  dev/pci/pci.cpp
  dev/pci/pci_quirks.cpp
  dev/pci/pci_map.cpp
  dev/pci/ppb.cpp
  dev/pci/pci_usrreq.cpp
  arch/cats/footbridge_pci.cpp
  kern/exec_elf32.cpp
  arch/arm/elf_machdep.cpp)

# System V semaphores and shared memory.
list(APPEND KERNEL_MI_SOURCES
  kern/sysv_sem.cpp
  kern/sysv_shm.cpp)

# Disk records, I/O statistics and buffer queues.  The strategies' link-set
# order (disksort, then fcfs) is their order here.
list(APPEND KERNEL_MI_SOURCES
  kern/subr_disk.cpp
  kern/subr_iostat.cpp
  kern/bufq_disksort.cpp
  kern/bufq_fcfs.cpp
  kern/subr_bufq.cpp)

# -- asynchronous I/O (the built-in module "aio")
list(APPEND KERNEL_MI_SOURCES kern/sys_aio.cpp)

# -- the kernel printf's view of terminals and sessions
list(APPEND KERNEL_MI_SOURCES kern/tty_cons.cpp)

# -- mbufs, clusters, packet tags
list(APPEND KERNEL_MI_SOURCES
  net/uipc_mbuf.cpp
  net/uipc_mbuf2.cpp)

# -- sockets: domains, the socket layer, socket buffers, options
list(APPEND KERNEL_MI_SOURCES
  net/uipc_domain.cpp
  net/uipc_socket.cpp
  net/uipc_socket2.cpp
  net/uipc_socket_cred.cpp
  net/uipc_sockopt.cpp
  net/uipc_usrreq.cpp
  net/sys_socket.cpp
  net/uipc_syscalls.cpp)

# -- network interfaces: attach, detach, addresses, queues, ioctls and
# cloners; filter hooks and packet queues; the link domain
list(APPEND KERNEL_MI_SOURCES
  net/if.cpp
  net/if_ioctl.cpp
  net/link_proto.cpp
  net/pfil.cpp
  net/pktqueue.cpp
  net/if_compat_standin.cpp)

# -- routing: radix trees, the routing table, route caches and timers; the
# IPv4 domain's table hooks held by a stand-in until IPv4 lands
list(APPEND KERNEL_MI_SOURCES
  net/radix.cpp
  net/route.cpp
  net/rtcache.cpp)

# -- the Internet domain and IPv4 input and forwarding
list(APPEND KERNEL_MI_SOURCES
  netinet/in_proto.cpp
  netinet/ip_input.cpp)

# -- raw sockets and the routing socket, with the release-5.0 routing
# domain compiled from the same source
list(APPEND KERNEL_MI_SOURCES
  net/raw_cb.cpp
  net/raw_usrreq.cpp
  net/rtsock.cpp
  net/rtsock_50.cpp)

# -- Ethernet framing, the loopback interfaces and interface media, with
# the stand-ins of the pseudo-interfaces they hand packets to
list(APPEND KERNEL_MI_SOURCES
  net/if_ethersubr.cpp
  net/if_loop.cpp
  net/if_media.cpp
  net/if_pseudo_standin.cpp)

# -- Internet protocol control blocks: the pcb tables, bind, connect and
# the lookups; ephemeral port selection; the connection-list and
# port-range sysctl handlers
list(APPEND KERNEL_MI_SOURCES
  netinet/in_pcb.cpp
  netinet/portalgo.cpp
  netinet/in_pcb_sysctl.cpp)

# -- UDP over IPv4 and raw IPv4 sockets
list(APPEND KERNEL_MI_SOURCES
  netinet/udp_usrreq.cpp
  netinet/raw_ip.cpp)

# -- TCP: connection blocks and control input, segment sizes and initial
# sequence numbers, the clock and timers, options and the RTT estimator,
# input and the connection state machine, the reassembly queue, the SACK
# scoreboard, the SYN cache, output and congestion control, user requests
# and socket options, the net.inet.tcp and net.inet6.tcp6 trees, and the
# vestigial TIME_WAIT store
list(APPEND KERNEL_MI_SOURCES
  netinet/tcp_subr.cpp
  netinet/tcp_mss.cpp
  netinet/tcp_timer.cpp
  netinet/tcp_options.cpp
  netinet/tcp_input.cpp
  netinet/tcp_input_state.cpp
  netinet/tcp_reass.cpp
  netinet/tcp_sack.cpp
  netinet/tcp_syncache.cpp
  netinet/tcp_output.cpp
  netinet/tcp_congctl.cpp
  netinet/tcp_usrreq.cpp
  netinet/tcp_sysctl.cpp
  netinet/tcp_vtw.cpp)

# -- IPv6 source and route selection with the address-selection policy
# table, IPv6 pcbs, UDP over IPv6
list(APPEND KERNEL_MI_SOURCES
  netinet6/in6_src.cpp
  netinet6/in6_pcb.cpp
  netinet6/udp6_usrreq.cpp)
# -- IPv6 routers, prefixes and address autoconfiguration; the
# neighbour-discovery requests and lists; the node-information responder
list(APPEND KERNEL_MI_SOURCES
  netinet6/nd6_rtr.cpp
  netinet6/nd6_ctl.cpp
  netinet6/icmp6_ni.cpp)

# -- ICMP and the IGMP host
list(APPEND KERNEL_MI_SOURCES
  netinet/ip_icmp.cpp
  netinet/igmp.cpp)

# -- ICMPv6: input, errors, replies, redirects and path MTU; the IPv6 group
# records and the MLD host
list(APPEND KERNEL_MI_SOURCES
  netinet6/icmp6.cpp
  netinet6/mld6.cpp)
# -- raw IPv6 sockets and IPv6 multicast routing with PIM input
list(APPEND KERNEL_MI_SOURCES
  netinet6/raw_ip6.cpp
  netinet6/ip6_mroute.cpp)
# -- the Internet6 domain, IPv6 input with its extension headers,
# fragment reassembly and the net.inet6.ip6 tree
list(APPEND KERNEL_MI_SOURCES
  netinet6/in6_proto.cpp
  netinet6/in6_addr.cpp
  netinet6/ip6_input.cpp
  netinet6/dest6.cpp
  netinet6/route6.cpp
  netinet6/frag6.cpp
  netinet6/ip6_sysctl.cpp
  netinet6/encap6_standin.cpp)

# -- ARP and reverse ARP for IPv4, and the arp domain
list(APPEND KERNEL_MI_SOURCES netinet/if_arp.cpp)
# -- IPv6 neighbour discovery: the neighbour cache, address resolution and
# the option parser; solicitations, advertisements and duplicate address
# detection
list(APPEND KERNEL_MI_SOURCES
  netinet6/nd6.cpp
  netinet6/nd6_nbr.cpp)
# -- AppleTalk: interface addresses, AARP, DDP input, output, sockets and
# the appletalk domain
list(APPEND KERNEL_MI_SOURCES
  appletalk/at_control.cpp
  appletalk/aarp.cpp
  appletalk/ddp_input.cpp
  appletalk/ddp_output.cpp
  appletalk/ddp_usrreq.cpp
  appletalk/at_proto.cpp)

# -- accept filters: the registry and the built-in modules "accf_dataready"
# and "accf_httpready"
list(APPEND KERNEL_MI_SOURCES
  net/uipc_accf.cpp
  net/accf_data.cpp
  net/accf_http.cpp)

# -- IPv4 output and fragmentation, fragment reassembly, random
# identifications, the Internet checksums and the offload emulation
list(APPEND KERNEL_MI_SOURCES
  netinet/ip_output.cpp
  netinet/ip_reass.cpp
  netinet/ip_id.cpp
  netinet/in_cksum.cpp
  netinet/in4_cksum.cpp
  netinet/in_offload.cpp)

# -- IPv6 output and fragmentation, packet and socket options, forwarding
# and the standalone flow cache, identifiers and flow labels, the
# checksum and the offload emulation
list(APPEND KERNEL_MI_SOURCES
  netinet6/ip6_output.cpp
  netinet6/ip6_pktopts.cpp
  netinet6/ip6_forward.cpp
  netinet6/ip6_flow.cpp
  netinet6/ip6_id.cpp
  netinet6/in6_cksum.cpp
  netinet6/in6_offload.cpp)

# -- packet capture: the filter machine, the capture-hook switch and its
# stub, and the capture device (the built-in module "bpf")
list(APPEND KERNEL_MI_SOURCES net/bpf_filter.cpp net/bpf_stub.cpp net/bpf.cpp)

# -- IPv4 interface addresses, their ioctls and routes, the group records;
# the IP-level socket options
list(APPEND KERNEL_MI_SOURCES
  netinet/in.cpp
  netinet/ip_sockopt.cpp)

# -- IPv6 interface addresses, their ioctls and routes, scope zones,
# interface attach with identifiers and temporary identifiers
list(APPEND KERNEL_MI_SOURCES
  netinet6/in6.cpp
  netinet6/scope6.cpp
  netinet6/in6_ifattach.cpp
  netinet6/in6_control.cpp)

# -- the MII layer: the PHY probe and the request fan-out, the PHY support
# routines, bit-banged management frames, the Ethernet media callbacks and
# the built-in module "miiverbose" (in every host program, as the built-in
# module set names it)
list(APPEND KERNEL_MI_SOURCES
  dev/mii/mii.cpp
  dev/mii/mii_physubr.cpp
  dev/mii/mii_bitbang.cpp
  dev/mii/mii_ethersubr.cpp
  dev/mii/mii_verbose.cpp)

# -- PHY drivers: the generic one with the routines the others share, the
# vendor drivers, the Broadcom gigabit driver and the drivers with service
# routines of their own (the rows "<name>* at mii" of the configuration)
list(APPEND KERNEL_NIC_SOURCES
  dev/mii/ukphy.cpp
  dev/mii/ukphy_subr.cpp
  dev/mii/acphy.cpp
  dev/mii/amhphy.cpp
  dev/mii/bmtphy.cpp
  dev/mii/dmphy.cpp
  dev/mii/glxtphy.cpp
  dev/mii/gphyter.cpp
  dev/mii/icsphy.cpp
  dev/mii/inphy.cpp
  dev/mii/iophy.cpp
  dev/mii/nsphyter.cpp
  dev/mii/pnaphy.cpp
  dev/mii/qsphy.cpp
  dev/mii/sqphy.cpp
  dev/mii/tqphy.cpp
  dev/mii/brgphy.cpp
  dev/mii/brgphy_dsp_standin.cpp
  dev/mii/exphy.cpp
  dev/mii/lxtphy.cpp
  dev/mii/makphy.cpp
  dev/mii/nsphy.cpp
  dev/mii/tlphy.cpp
  dev/mii/urlphy.cpp)

# Built into the kernel images only: entry and machine-level code, the C
# entry points of routines the host C library also has, the marked
# stand-ins for services later work provides, and the kernel's anonymous
# mappings into processes (the host machine hands out host memory instead,
# tests/host/host_uvm.h).
set(KERNEL_MD_SOURCES
  arch/arm/start.S
  arch/arm/cpu_reset.S
  arch/arm/atomic.S
  arch/arm/copy.S
  arch/arm/fusu.S
  arch/arm/ucas_ras_check.cpp
  arch/arm/bcopy_page.S
  arch/arm/copy_merge.S
  arch/arm/copy_words.S
  arch/arm/blockio.S
  arch/arm/setjmp.S
  arch/arm/in_cksum_arm.S
  arch/arm/cpu_in_cksum.cpp
  arch/arm/cpufunc_asm_sa1.S
  arch/arm/cpufunc.cpp
  arch/arm/arm_machdep.cpp
  arch/cats/cats_machdep.cpp
  arch/arm/arm32_machdep.cpp
  arch/arm/arm32_reboot.cpp
  arch/arm/setstack.S
  arch/arm/bus_md.cpp
  arch/cats/early_cons.cpp
  arch/cats/footbridge_irqhandler.cpp
  arch/cats/footbridge.cpp
  arch/cats/dc21285_clock.cpp
  arch/cats/isa_machdep.cpp
  dev/pci/pcib.cpp
  arch/cats/ds1687rtc.cpp
  arch/cats/cy82c693.cpp
  arch/cats/pciide_machdep.cpp
  kern/kern_stub.cpp
  # rootinit: the root's choice and the board's boot device
  kern/kern_rootconf.cpp
  arch/cats/cats_rootconf.cpp
  kern/subr_prf_cabi.cpp
  kern/cxxabi.cpp
  lib/libkern/string_cabi.cpp
  arch/arm/syscall.cpp
  arch/arm/cpuswitch.S
  arch/arm/vm_machdep.cpp
  arch/arm/vmapbuf.cpp
  kern/kern_physio_pageops.cpp
  arch/arm/sys_machdep.cpp
  kern/kern_kthread.cpp
  kern/subr_kobj.cpp
  kern/kern_cpu.cpp
  kern/kern_softint.cpp
  lib/libkern/inet_cabi.cpp
  uvm/uvm_fault.cpp
  uvm/uvm_km.cpp
  uvm/uvm_km_size.cpp
  uvm/uvm_init.cpp
  uvm/uvm_glue.cpp
  uvm/uvm_io.cpp
  uvm/uvm_coredump.cpp
  uvm/uvm_mmap_anon.cpp
  arch/arm/pmap_uvm.cpp
  arch/arm/pmap_md.cpp
  uvm/uvm_swap.cpp
  uvm/uvm_pdaemon.cpp
  uvm/uvm_pdpolicy_clock.cpp
  uvm/uvm_device.cpp
  # The page-cache windows copy through the MMU; the host tests give them
  # a program of their own (tests/host/tests.cmake).
  uvm/uvm_bio.cpp
  # The buffer cache; the host tests give it a program of its own
  # (tests/host/tests.cmake), kernel_host_tests keeping its doubles.
  vfs/vfs_bio.cpp
  # The generic page I/O, over the buffer cache's nested buffers; its host
  # tests share that program's way.
  vfs/miscfs/genfs/genfs_io.cpp
  arch/arm/vectors.S
  arch/arm/exception.S
  arch/arm/fault.cpp
  arch/arm/fiq.cpp
  arch/arm/fiq_subr.S
  arch/arm/sig_machdep.cpp
  arch/arm/process_machdep.cpp
  arch/arm/core_machdep.cpp
  arch/arm/sigcode.S)

# ---- PCI IDE layer and chip drivers (kernel images; the host tests build
# them in a program of their own, tests/host/tests.cmake).
set(KERNEL_PCIIDE_SOURCES
  dev/pci/pciide_common.cpp
  dev/pci/pciide.cpp
  dev/pci/cypide.cpp
  dev/pci/aceride.cpp
  dev/pci/optiide.cpp
  dev/pci/pdcide.cpp
  dev/pci/pdcsata.cpp
  dev/pci/satalink.cpp
  dev/pci/artsata.cpp)
# CMD/Silicon Image 0680, HighPoint, Acard, SiS, Symphony Labs/Winbond.
list(APPEND KERNEL_PCIIDE_SOURCES dev/pci/cmdide.cpp dev/pci/hptide.cpp dev/pci/acardide.cpp dev/pci/siside.cpp
  dev/pci/slide.cpp)
list(APPEND KERNEL_MD_SOURCES ${KERNEL_PCIIDE_SOURCES})

# Test cases written once, run in-kernel (sorvik-test) and on the host.
set(KERNEL_SHARED_TEST_SOURCES
  sys/tests/ilist_test.cpp
  vfs/tests/vnode_testfs.cpp
  vfs/tests/mount_testfs.cpp
  vfs/tests/genfs_testfs.cpp
  vfs/tests/lookup_testfs.cpp
  vfs/tests/vfs_lookup_test.cpp
  lib/libkern/tests/string_test.cpp
  kern/tests/early_printf_test.cpp
  kern/tests/subr_prf_test.cpp
  kern/tests/cons_test.cpp
  kern/tests/msgbuf_test.cpp
  arch/cats/tests/fcom_test.cpp
  kern/tests/sched_4qel_test.cpp
  kern/tests/kern_locks_test.cpp
  kern/tests/subr_pcq_test.cpp
  kern/tests/subr_specificdata_test.cpp
  kern/tests/init_main_steps_test.cpp
  lib/libkern/tests/rb_test.cpp
  lib/libkern/tests/ptree_test.cpp
  lib/libkern/tests/cdbr_test.cpp
  lib/libkern/tests/hash_test.cpp
  lib/libkern/tests/mtprng_test.cpp
  lib/libkern/tests/format_test.cpp
  lib/libkern/tests/strutil_test.cpp
  lib/libkern/tests/inet_test.cpp
  kern/tests/subr_pool_test.cpp
  kern/tests/subr_vmem_test.cpp
  kern/tests/subr_extent_test.cpp
  kern/tests/subr_blist_test.cpp
  kern/tests/subr_kcpuset_test.cpp
  kern/tests/subr_percpu_test.cpp
  kern/tests/subr_ipi_test.cpp
  uvm/tests/uvm_page_test.cpp
  uvm/tests/uvm_aobj_test.cpp
  kern/tests/subr_kmem_test.cpp
  arch/cats/tests/intr_masks_test.cpp
  arch/cats/tests/clock_arith_test.cpp
  kern/tests/kern_tc_test.cpp
  kern/tests/kern_ntptime_test.cpp
  kern/tests/subr_time_test.cpp
  kern/tests/subr_clock_test.cpp
  kern/tests/kern_pps_test.cpp
  kern/tests/kern_sysctl_test.cpp
  kern/tests/subr_devsw_test.cpp
  kern/tests/subr_evcnt_test.cpp
  crypto/tests/digest_test.cpp
  crypto/tests/rijndael_test.cpp
  crypto/tests/des_test.cpp
  crypto/tests/cipher_misc_test.cpp
  lib/libprop/tests/prop_object_test.cpp
  lib/libprop/tests/prop_xml_test.cpp
  lib/libprop/tests/ppath_test.cpp
  kern/tests/rnd_pool_test.cpp
  kern/tests/exec_subr_test.cpp
  kern/tests/exec_aout_test.cpp
  kern/tests/exec_script_test.cpp)

# Test cases checked on the board only.
set(KERNEL_TARGET_TEST_SOURCES
  net/tests/mbuf_board_test.cpp
  kern/tests/kern_module_board_test.cpp
  kern/tests/ktest_vm_setup.cpp
  kern/tests/kern_kthread_board_test.cpp
  vfs/tests/vfs_vnode_board_test.cpp
  vfs/tests/ramdev.cpp
  vfs/tests/ramblk.cpp
  vfs/tests/vfs_bio_board_test.cpp
  vfs/miscfs/specfs/tests/spec_board_test.cpp
  vfs/tests/vfs_syncer_board_test.cpp
  kern/tests/kern_physio_board_test.cpp
  vfs/tests/vfs_mount_board_test.cpp
  vfs/tests/genfs_board_test.cpp
  vfs/tests/blkfs.cpp
  vfs/tests/genfs_io_test_support.cpp
  vfs/tests/genfs_io_board_test.cpp
  fs/tmpfs/tests/tmpfs_root_setup.cpp
  fs/tmpfs/tests/tmpfs_board_test.cpp
  fs/tmpfs/tests/tmpfs_lookup_board_test.cpp
  vfs/tests/vfs_lockf_board_test.cpp
  uvm/tests/uvm_km_board_test.cpp
  uvm/tests/uvm_pdaemon_board_test.cpp
  uvm/tests/uvm_fault_board_test.cpp
  uvm/tests/uvm_bio_board_test.cpp
  uvm/tests/uvm_pager_board_test.cpp
  arch/arm/tests/exception_test_support.S
  arch/arm/tests/exception_test_env.cpp
  arch/arm/tests/exception_test.cpp
  arch/arm/tests/exception_panic_test.cpp
  arch/arm/tests/exception_user_test.cpp
  arch/arm/tests/fault_vm_board_test.cpp
  arch/arm/tests/syscall_board_test.cpp
  kern/tests/user_launch.cpp
  kern/tests/user_programs.S
  kern/tests/user_launch_board_test.cpp
  kern/tests/sys_sig_board_test.cpp
  kern/tests/kern_descrip_board_test.cpp
  kern/tests/kern_ktrace_board_test.cpp
  kern/tests/exec_subr_board_test.cpp
  kern/tests/user_rows_board_test.cpp
  kern/tests/rnd_user_board_test.cpp
  kern/tests/kern_core_board_test.cpp
  kern/tests/kern_acct_board_test.cpp
  kern/tests/ras_user_program.S
  kern/tests/ras_restart_board_test.cpp
  arch/arm/tests/undefined_board_test.cpp
  arch/arm/tests/fiq_test.cpp
  arch/cats/tests/cats_machdep_test.cpp
  arch/arm/tests/machdep_board_test.cpp
  arch/arm/tests/reboot_board_test.cpp
  arch/cats/tests/boot_test.cpp
  arch/arm/tests/cpufunc_test.cpp
  arch/cats/tests/intr_board_test.cpp
  arch/cats/tests/isa_board_test.cpp
  arch/cats/tests/isa_panic_test.cpp
  arch/cats/tests/isa_dma_board_test.cpp
  arch/cats/tests/clock_board_test.cpp
  arch/cats/tests/fcom_board_test.cpp
  arch/arm/tests/bus_dma_board_test.cpp
  kern/tests/msgbuf_board_test.cpp
  arch/arm/tests/copy_test.cpp
  arch/arm/tests/atomic_test.cpp
  arch/arm/tests/atomic_lock_cas_restart_test.cpp
  arch/arm/tests/pmap_board_test.cpp
  kern/tests/alloc_panic_test.cpp
  arch/arm/tests/cpuswitch_test_support.S
  arch/arm/tests/cpuswitch_board_test.cpp
  kern/tests/kern_softint_board_test.cpp
  kern/tests/kern_cpu_board_test.cpp
  arch/arm/tests/pcu_board_test.cpp
  kern/tests/subr_xcall_board_test.cpp
  kern/tests/kern_sysctl_board_test.cpp
  kern/tests/kern_resource_board_test.cpp
  arch/cats/tests/rnd_board_test.cpp
  kern/tests/kern_time_board_test.cpp
  kern/tests/kern_time_clock_board_test.cpp
  kern/tests/subr_autoconf_board_test.cpp
  kern/tests/subr_evcnt_board_test.cpp
  uvm/tests/uvm_map_board_test.cpp
  uvm/tests/uvm_amap_board_test.cpp
  kern/tests/subr_uio_board_test.cpp
  kern/tests/kern_ksyms_board_test.cpp
  kern/tests/ksyms_test_elf.S
  dev/pci/tests/pci_board_test.cpp
  kern/tests/exec_elf32_board_test.cpp
  kern/tests/exec_script_board_test.cpp
  kern/tests/exec_board_test.cpp
  kern/tests/exec_programs.S
  kern/tests/kern_spawn_board_test.cpp
  arch/arm/tests/sig_frame_program.S
  arch/arm/tests/sig_machdep_board_test.cpp
  kern/tests/kern_core_signal_board_test.cpp
  kern/tests/kern_ktrace_user_board_test.cpp
  kern/tests/sys_lwp_board_test.cpp
  kern/tests/kern_ptrace_board_test.cpp
  kern/tests/kern_ptrace_lwp_board_test.cpp)
# -- disk records, I/O statistics and buffer queues
# -- the generic bus space's repeated 32-bit accesses (their block moves)
list(APPEND KERNEL_TARGET_TEST_SOURCES arch/arm/tests/bus_space_board_test.cpp)
list(APPEND KERNEL_TARGET_TEST_SOURCES kern/tests/subr_disk_board_test.cpp)
list(APPEND KERNEL_TARGET_TEST_SOURCES kern/tests/subr_vmem_board_test.cpp)
# -- rootinit: the file-system test init on the test root
list(APPEND KERNEL_TARGET_TEST_SOURCES kern/tests/fstest_board_test.cpp kern/tests/fstest_programs.S)
# -- asynchronous I/O
list(APPEND KERNEL_TARGET_TEST_SOURCES kern/tests/sys_aio_board_test.cpp)
# -- networking from the board: the routing socket from a user program; the
# test image's Ethernet cloner "etest" and the cloner rows
# (tests/user/if_clone_calls.c); the capture device's records over etest0
# for the host's peer check (tests/user/bpf_capture.c,
# tests/peers/bpf_board_check.py), from a user program on etest
# (tests/user/bpf_calls.c) and on lo0, read back by tshark
# (tests/peers/bpf_loop_check.py); link addresses from a user program on
# etest (tests/user/link_addr_calls.c)
list(APPEND KERNEL_TARGET_TEST_SOURCES
  net/tests/rtsock_user_board_test.cpp
  net/tests/if_etest.cpp
  net/tests/if_clone_board_test.cpp
  net/tests/bpf_capture_board_test.cpp
  net/tests/bpf_user_board_test.cpp
  net/tests/bpf_loop_board_test.cpp
  net/tests/link_addr_board_test.cpp)
# -- AppleTalk: a thread sleeping at the network level, as node acquisition
# does, keeps that level to itself
list(APPEND KERNEL_TARGET_TEST_SOURCES appletalk/tests/at_spl_board_test.cpp)
# -- IPv4, ARP, IGMP and AppleTalk over etest with the clock running, and
# UDP and raw sockets over lo0
list(APPEND KERNEL_TARGET_TEST_SOURCES netinet/tests/inet_board_test.cpp)
# -- IPv6 addresses over etest0 and etest1 with the clock running: zones,
# link events, temporary identifiers
list(APPEND KERNEL_TARGET_TEST_SOURCES netinet6/tests/in6_board_test.cpp)
# -- neighbour discovery, detection, advertisements and MLD over etest6
list(APPEND KERNEL_TARGET_TEST_SOURCES netinet6/tests/nd6_board_test.cpp)
# -- ICMPv6 replies over etest8 and etest9 as the peer's route moves
list(APPEND KERNEL_TARGET_TEST_SOURCES netinet6/tests/icmp6_reflect_board_test.cpp)
# -- TCP's board cases over etest1 through the segment-script harness
list(APPEND KERNEL_TARGET_TEST_SOURCES netinet/tests/tcp_script.cpp netinet/tests/tcp_board_test.cpp)
# -- TCP between kernel sockets over lo0 with the clock running
list(APPEND KERNEL_TARGET_TEST_SOURCES netinet/tests/tcp_lo0_board_test.cpp)
# -- a real Ethernet interface for the host's peers (tests/net/link_check.py):
# tests/user/link_frames.c and tests/user/bpf_capture.c on it
list(APPEND KERNEL_TARGET_TEST_SOURCES tests/net/link_board_test.cpp)

# Benchmarks (suite "bench"), in sorvik-bench only: the production kernel
# with the test framework, measured by tools/bench-kernel.sh.
set(KERNEL_BENCH_SOURCES
  net/tests/mbuf_bench.cpp
  net/tests/route_bench.cpp
  net/tests/bpf_bench.cpp
  kern/tests/ktest_vm_setup.cpp
  kern/tests/lock_bench.cpp
  vfs/tests/vnode_bench.cpp
  vfs/tests/ramdev.cpp
  vfs/tests/buf_bench.cpp
  vfs/tests/blkfs.cpp
  vfs/tests/genfs_io_test_support.cpp
  vfs/tests/genfs_io_bench.cpp
  vfs/tests/lookup_bench.cpp
  vfs/tests/lookup_testfs.cpp
  fs/tmpfs/tests/tmpfs_root_setup.cpp
  fs/tmpfs/tests/tmpfs_lookup_bench.cpp
  uvm/tests/ubc_bench.cpp
  arch/cats/tests/intr_bench.cpp
  arch/cats/tests/isa_bench.cpp
  arch/cats/tests/clock_bench.cpp
  crypto/tests/crypto_bench.cpp
  kern/tests/cprng_bench.cpp
  kern/tests/ksyms_bench.cpp
  kern/tests/ksyms_test_elf.S
  kern/tests/thread_bench.cpp
  lib/libprop/tests/prop_bench.cpp
  kern/tests/sysctl_bench.cpp
  uvm/tests/uvm_fault_bench.cpp
  kern/tests/autoconf_bench.cpp
  kern/tests/descrip_bench.cpp
  kern/tests/devsw_bench.cpp
  arch/arm/tests/bus_dma_bench.cpp
  dev/pci/tests/pci_bench.cpp
  tests/net/link_bench.cpp
  netinet/tests/inet_bench.cpp
  netinet/tests/tcp_bench.cpp
  netinet6/tests/nd6_bench.cpp
  netinet6/tests/icmp6_bench.cpp

  arch/arm/tests/exception_test_support.S
  arch/arm/tests/exception_test_env.cpp
  arch/arm/tests/syscall_bench.cpp
  netinet6/tests/ip6_bench.cpp)

# The disk stack.  Labels, wedges, the common disk-driver routines and the
# ATA disk driver go through the buffer cache, so like it they are built
# into the kernel images only; their host tests have programs of their own.
# The disk records, buffer queues, the ATA core and the task-file core are
# machine-independent.
list(APPEND KERNEL_MD_SOURCES
  kern/subr_disklabel.cpp
  kern/subr_disk_mbr.cpp
  dev/dkwedge/dk.cpp
  dev/dksubr.cpp
  dev/ata/wd.cpp
  dev/ata/wd_ioctl.cpp)
list(APPEND KERNEL_MI_SOURCES
  dev/ata/ata_subr.cpp
  dev/ata/ata.cpp
  dev/ata/sata_subr.cpp
  dev/ic/wdc.cpp
  dev/ata/ata_wdc.cpp)
# epic: the EPIC/100 Ethernet chip core.
list(APPEND KERNEL_NIC_SOURCES dev/ic/epic.cpp)
# epic_pci: its PCI front end (the row "epic* at pci").
list(APPEND KERNEL_NIC_SOURCES dev/pci/if_epic_pci.cpp)
# rtk: the Realtek 8129/8139 Ethernet chip core.
list(APPEND KERNEL_NIC_SOURCES dev/ic/rtl81x9.cpp)
# rtk_pci: its PCI front end (the row "rtk* at pci").
list(APPEND KERNEL_NIC_SOURCES dev/pci/if_rtk_pci.cpp)
# sip: the SiS 900/7016 and DP83815/DP83820 driver and its two PCI
# attachments (the rows "sip* at pci" and, in the test image, gsip).
list(APPEND KERNEL_NIC_SOURCES dev/pci/if_sip.cpp)
# tlp: the Tulip Ethernet chip core.
list(APPEND KERNEL_NIC_SOURCES
  dev/ic/tulip.cpp)
# fxp: the i8255x chip core.
list(APPEND KERNEL_NIC_SOURCES dev/ic/fxp_config.cpp dev/ic/fxp.cpp dev/ic/fxp_ucode_standin.cpp)
# fxpeeprom: the i8255x serial EEPROM, MDI access and the MII and 80c24
# media back ends.
list(APPEND KERNEL_NIC_SOURCES dev/ic/fxp_eeprom.cpp)
# fxp_pci: the i8255x PCI front end (the row "fxp* at pci").
list(APPEND KERNEL_NIC_SOURCES dev/pci/if_fxp_pci.cpp)
# atapi: the ATAPI host-adapter side of task-file channels.
list(APPEND KERNEL_MI_SOURCES dev/ata/atapi_wdc.cpp)
list(APPEND KERNEL_TARGET_TEST_SOURCES dev/ata/tests/atapi_board_test.cpp)
list(APPEND KERNEL_TARGET_TEST_SOURCES
  kern/tests/subr_disklabel_board_test.cpp
  dev/dkwedge/tests/dk_board_test.cpp
  dev/ata/tests/ata_board_test.cpp
  dev/ata/tests/ide_board_test.cpp
  dev/pci/tests/pciide_board_test.cpp
  dev/pci/tests/pdcsii_board_test.cpp)
list(APPEND KERNEL_TARGET_TEST_SOURCES dev/pci/tests/pciide_chips_board_test.cpp)

# ffs
# The fast file system and the UFS layer.  They go through the buffer cache,
# so like the disk stack they are built into the kernel images only; the
# host tests build FFS_SOURCES into programs of their own.
set(FFS_SOURCES
  ufs/ffs/ffs_subr.cpp
  ufs/ffs/ffs_vnops.cpp
  ufs/ufs/ufs_vinit.cpp)
list(APPEND KERNEL_MD_SOURCES ${FFS_SOURCES})

# ffsmount: mounting and file-system operations, the UFS layer's
# file-system operations.
set(FFSMOUNT_SOURCES
  ufs/ffs/ffs_vfsops.cpp
  ufs/ufs/ufs_vfsops.cpp)
list(APPEND FFSMOUNT_SOURCES ufs/ufs/ufs_extattr.cpp)
list(APPEND FFS_SOURCES ${FFSMOUNT_SOURCES})
list(APPEND KERNEL_MD_SOURCES ${FFSMOUNT_SOURCES})
# ffswapbl: the journal's place on the disk, its start, stop and replay
# clean-up, and the commit callbacks that apply deferred frees.
list(APPEND FFS_SOURCES ufs/ffs/ffs_wapbl.cpp)
list(APPEND KERNEL_MD_SOURCES ufs/ffs/ffs_wapbl.cpp)
list(APPEND KERNEL_TARGET_TEST_SOURCES ufs/tests/ffs_wapbl_board_test.cpp)
# ffs: ffsbmap
# Block mapping, logical block allocation, inode update and truncation,
# inactivation and reclaim.
set(FFS_BMAP_SOURCES
  ufs/ufs/ufs_bmap.cpp
  ufs/ffs/ffs_balloc.cpp
  ufs/ffs/ffs_inode.cpp
  ufs/ufs/ufs_inode.cpp)
list(APPEND FFS_SOURCES ${FFS_BMAP_SOURCES})
list(APPEND KERNEL_MD_SOURCES ${FFS_BMAP_SOURCES})
# ---- ufsvnops: file read, write and sync, the UFS vnode operations.
set(UFSVNOPS_SOURCES
  ufs/ufs/ufs_readwrite.cpp
  ufs/ffs/ffs_fsync.cpp
  ufs/ufs/ufs_vnops.cpp)
list(APPEND FFS_SOURCES ${UFSVNOPS_SOURCES})
list(APPEND KERNEL_MD_SOURCES ${UFSVNOPS_SOURCES})
# ufsdir: directories, lookup and rename.
set(UFSDIR_SOURCES
  ufs/ufs/ufs_lookup.cpp
  ufs/ufs/ufs_rename.cpp)
list(APPEND FFS_SOURCES ${UFSDIR_SOURCES})
list(APPEND KERNEL_MD_SOURCES ${UFSDIR_SOURCES})
list(APPEND KERNEL_TARGET_TEST_SOURCES ufs/tests/ufs_dir_board_test.cpp)
list(APPEND KERNEL_TARGET_TEST_SOURCES
  ufs/tests/ffs_format_board_test.cpp)
# ffs: ffsalloc (maps, allocation, freeing, discard, inodes), and the
# pseudo-random sequence its directory placement spreads with.
set(FFSALLOC_SOURCES
  ufs/ffs/ffs_tables.cpp
  ufs/ffs/ffs_bitmap.cpp
  ufs/ffs/ffs_alloc.cpp)
list(APPEND FFS_SOURCES ${FFSALLOC_SOURCES})
list(APPEND KERNEL_MD_SOURCES ${FFSALLOC_SOURCES})
list(APPEND KERNEL_MI_SOURCES lib/libkern/random.cpp)
list(APPEND KERNEL_TARGET_TEST_SOURCES ufs/tests/ffs_alloc_board_test.cpp)
# ffsperf: the file-system throughput case the benchmark script profiles.
list(APPEND KERNEL_TARGET_TEST_SOURCES ufs/tests/ffs_bench_board_test.cpp)
# mqsem: POSIX message queues and semaphores (built-in modules).
list(APPEND KERNEL_MI_SOURCES kern/sys_mqueue.cpp kern/uipc_sem.cpp)
# ---- sysvmsg: System V IPC common part and message queues.
# ---- sysvmsg: System V permissions, ids and table export; message queues.
list(APPEND KERNEL_MI_SOURCES
  kern/sysv_ipc.cpp
  kern/sysv_ipc_standin.cpp
  kern/sysv_msg.cpp)
# select: select and poll from user programs; the cost of an idle notification.
list(APPEND KERNEL_TARGET_TEST_SOURCES kern/tests/select_board_test.cpp)
list(APPEND KERNEL_BENCH_SOURCES kern/tests/select_bench.cpp)
# ---- pipe: anonymous pipes.
list(APPEND KERNEL_MI_SOURCES kern/sys_pipe.cpp)
list(APPEND KERNEL_TARGET_TEST_SOURCES kern/tests/sys_pipe_board_test.cpp)
list(APPEND KERNEL_TARGET_TEST_SOURCES kern/tests/mqsem_board_test.cpp)
list(APPEND KERNEL_TARGET_TEST_SOURCES kern/tests/sysv_msg_board_test.cpp)
# sysvsemshm: the System V program's runs.
list(APPEND KERNEL_TARGET_TEST_SOURCES kern/tests/sysv_semshm_board_test.cpp kern/tests/sysv_semshm_programs.S)
# ipcfuzz: hostile arguments for the IPC and waiting calls from a program.
list(APPEND KERNEL_TARGET_TEST_SOURCES kern/tests/ipc_fuzz_board_test.cpp)
# ---- kevent: the event-queue calls from a user program.
list(APPEND KERNEL_TARGET_TEST_SOURCES kern/tests/kern_event_board_test.cpp)
list(APPEND KERNEL_BENCH_SOURCES kern/tests/pipe_bench.cpp)
# itimer: the interval timers from a user program.
list(APPEND KERNEL_TARGET_TEST_SOURCES kern/tests/itimer_board_test.cpp)
# ---- tty: character queues, the terminal record, output and the discipline switch.
list(APPEND KERNEL_MI_SOURCES
  kern/tty_subr.cpp
  kern/tty.cpp
  kern/tty_conf.cpp
  kern/tty_output.cpp)
# klog: the log device from a user program.
list(APPEND KERNEL_TARGET_TEST_SOURCES kern/tests/klog_board_test.cpp)
list(APPEND KERNEL_TARGET_TEST_SOURCES kern/tests/tty_board_test.cpp)
# ---- tty input: received characters, line editing, echo and reading.
list(APPEND KERNEL_MI_SOURCES kern/tty_input.cpp)
# mem: the memory device and the clock-control device.
list(APPEND KERNEL_MI_SOURCES
  dev/mm.cpp
  dev/clockctl.cpp
  dev/clockctl_standin.cpp)
list(APPEND KERNEL_TARGET_TEST_SOURCES kern/tests/mm_board_test.cpp)
# ---- ttyioctl: terminal control requests, job control, the status line, readiness.
list(APPEND KERNEL_MI_SOURCES kern/tty_ioctl.cpp kern/tty_ioctl_standin.cpp)
# ---- pty: pseudo-terminals, the pty multiplexer and the controlling-terminal device.
list(APPEND KERNEL_MI_SOURCES
  kern/tty_pty.cpp
  kern/tty_ptm.cpp
  kern/tty_tty.cpp
  kern/tty_ptm_standin.cpp)
list(APPEND KERNEL_TARGET_TEST_SOURCES kern/tests/pty_board_test.cpp kern/tests/pty_board_support.cpp)
list(APPEND KERNEL_TARGET_TEST_SOURCES kern/tests/tty_input_board_test.cpp)
# ---- ttybench: the terminal input and write paths, for tools/bench-kernel.sh.
list(APPEND KERNEL_BENCH_SOURCES kern/tests/tty_bench.cpp)
list(APPEND KERNEL_TARGET_TEST_SOURCES kern/tests/cons_redirect_board_test.cpp)
list(APPEND KERNEL_TARGET_TEST_SOURCES kern/tests/tty_fuzz_board_test.cpp)
# ---- extattr: extended attributes through the calls on a UFS1 image on wd0.
list(APPEND KERNEL_TARGET_TEST_SOURCES ufs/tests/ufs_extattr_board_test.cpp)
# ---- quota: disk quotas (shared layer, version-1 files, in-file-system files)
list(APPEND FFS_SOURCES ufs/ufs/ufs_quota.cpp ufs/ufs/ufs_quota1.cpp ufs/ufs/ufs_quota2.cpp)
list(APPEND KERNEL_MD_SOURCES ufs/ufs/ufs_quota.cpp ufs/ufs/ufs_quota1.cpp ufs/ufs/ufs_quota2.cpp)
# ---- wapbl: the metadata journal (log records, replay, transactions,
# flush and commit).  Over the buffer cache, so like it in the kernel
# images only; the file system's host tests link it with the cache.
list(APPEND KERNEL_MD_SOURCES vfs/vfs_wapbl.cpp)
list(APPEND FFS_SOURCES vfs/vfs_wapbl.cpp)
# ---- fss: the file-system snapshot device.  It goes through the buffer
# cache and the file system's copy-on-write hook, so it is built into the
# kernel images only; its host tests have a program of their own.
list(APPEND KERNEL_MD_SOURCES dev/fss.cpp)
list(APPEND KERNEL_TARGET_TEST_SOURCES dev/tests/fss_board_test.cpp)
# ---- snapshot: file-system snapshots (creation, copy-on-write, block
# claims, the per-mount list, mount and unmount).
list(APPEND FFS_SOURCES ufs/ffs/ffs_snapshot.cpp)
list(APPEND KERNEL_MD_SOURCES ufs/ffs/ffs_snapshot.cpp)
list(APPEND KERNEL_TARGET_TEST_SOURCES ufs/tests/ffs_snapshot_board_test.cpp)
list(APPEND KERNEL_TARGET_TEST_SOURCES ufs/tests/ffs_board_support.cpp)
# ---- md: the memory disk (kernel memory, or a user process's memory that
# the process serves itself).  Kernel images only: it allocates wired
# kernel memory and takes raw I/O through physio.
list(APPEND KERNEL_MD_SOURCES dev/md.cpp)
list(APPEND KERNEL_TARGET_TEST_SOURCES dev/tests/md_board_test.cpp)
list(APPEND KERNEL_BENCH_SOURCES dev/tests/md_bench.cpp)
# ---- viaide: the VIA, AMD and NVIDIA IDE and SATA functions.  Apart from
# the layer's other drivers: it needs the SATA probe of the task-file core.
list(APPEND KERNEL_MD_SOURCES dev/pci/viaide.cpp)
list(APPEND KERNEL_TARGET_TEST_SOURCES dev/pci/tests/viaide_board_test.cpp)
# swap: the board cases over wd0's swap partition and a wedge.
list(APPEND KERNEL_TARGET_TEST_SOURCES uvm/tests/swap_board_test.cpp)
# ---- vnd: the vnode disk.  It goes through the buffer cache and the file
# systems' block maps, so it is built into the kernel images only; its
# host tests have a program of their own.
list(APPEND KERNEL_MD_SOURCES dev/vnd.cpp)
list(APPEND KERNEL_TARGET_TEST_SOURCES dev/tests/vnd_board_test.cpp)
# ---- ccd: the concatenated disk.  Its pieces go through the buffer cache
# and the component vnodes, so it is built into the kernel images only;
# its host tests have a program of their own.
list(APPEND KERNEL_MD_SOURCES dev/ccd.cpp)
list(APPEND KERNEL_TARGET_TEST_SOURCES dev/tests/ccd_board_test.cpp)
# ---- tlp_pci: the Tulip PCI front end (the row "tlp* at pci") with the
# 2114x NWay and MII-over-CSR9 glue.
set(KERNEL_TLP_PCI_SOURCES dev/pci/if_tlp_pci.cpp dev/ic/tulip_nway.cpp)
list(APPEND KERNEL_NIC_SOURCES ${KERNEL_TLP_PCI_SOURCES})
# ---- ex: the 3Com EtherLink XL core and its PCI front end (the row
# "ex* at pci").
list(APPEND KERNEL_NIC_SOURCES dev/ic/elinkxl.cpp dev/ic/elinkxl_config.cpp dev/pci/if_ex_pci.cpp)
# ---- tlpmedia: the Tulip serial ROM and the media methods of the DEC and
# clone chips.
list(APPEND KERNEL_NIC_SOURCES
  dev/ic/tulip_srom.cpp
  dev/ic/tulip_media.cpp
  dev/ic/tulip_clone.cpp)
# ---- ep: the EtherLink III chip core and its PCI front end (the row
# "ep* at pci").
list(APPEND KERNEL_NIC_SOURCES dev/ic/elink3.cpp dev/pci/if_ep_pci.cpp)
# ---- ep_isapnp: the EtherLink III ISA Plug-and-Play front end (the row
# "ep* at isapnp").
list(APPEND KERNEL_NIC_SOURCES dev/isa/if_ep_isapnp.cpp)
# vr: the VIA Rhine driver, its PCI attachment included (the row "vr* at pci").
list(APPEND KERNEL_NIC_SOURCES dev/pci/if_vr.cpp)
# ---- fmv: the MB86960 chip core, the FMV-18x board layer and its ISA
# Plug-and-Play front end (the row "fmv* at isapnp").
list(APPEND KERNEL_NIC_SOURCES dev/ic/mb86960.cpp dev/isa/fmv.cpp dev/isa/if_fmv_isapnp.cpp)
# -- UDP, TCP and raw IPv6 sockets over lo0 with the clock running
list(APPEND KERNEL_TARGET_TEST_SOURCES netinet6/tests/inet6_board_test.cpp)
# -- IPv6 addresses on the emulator's Tulip as its cable is pulled and put
# back (runs only when named)
list(APPEND KERNEL_TARGET_TEST_SOURCES netinet6/tests/in6link_board_test.cpp)
# ---- ne: the DP8390 core, the NE2000 board layer, the Realtek 80x9 media
# and the front ends (the rows "ne* at pci" and "ne* at isapnp").
list(APPEND KERNEL_NIC_SOURCES dev/ic/dp8390.cpp dev/ic/ne2000.cpp dev/ic/rtl80x9.cpp dev/pci/if_ne_pci.cpp
  dev/isa/if_ne_isapnp.cpp)
# ---- wsswitch: screen switching, the processes' part in it and the
# virtual-terminal requests of the display layer.
list(APPEND KERNEL_MI_SOURCES dev/wscons/wsdisplay_switch.cpp dev/wscons/wsdisplay_compat_usl.cpp)
# ---- vga: the VGA text display, the PC display register and cell
# routines, and the PCI attachment (the row "vga* at pci").
list(APPEND KERNEL_MI_SOURCES
  dev/ic/vga.cpp
  dev/ic/vga_subr.cpp
  dev/ic/pcdisplay_subr.cpp
  dev/ic/pcdisplay_chars.cpp
  dev/pci/vga_pci.cpp)
# ---- wsemul: the terminal emulations (vt100, dumb) and their registry.
list(APPEND KERNEL_MI_SOURCES
  dev/wscons/wsemulconf.cpp
  dev/wscons/wsemul_dumb.cpp
  dev/wscons/wsemul_vt100.cpp
  dev/wscons/wsemul_vt100_subr.cpp
  dev/wscons/wsemul_vt100_chars.cpp
  dev/wscons/wsemul_vt100_keys.cpp)
# ---- wsdisplay: the display layer's screens, console screen and device
# (the row "wsdisplay* at wsemuldisplaydev").
list(APPEND KERNEL_MI_SOURCES
  dev/wscons/wsdisplay.cpp
  dev/wscons/wsdisplay_dev.cpp)
# ---- wsev: the input event queue, and the font registry with the font
# device (pseudo-device wsfont) and the built-in font.
list(APPEND KERNEL_MI_SOURCES
  dev/wscons/wsevent.cpp
  dev/wsfont/wsfont.cpp
  dev/wsfont/wsfont_unimap.cpp
  dev/wsfont/bold8x16.cpp)
# -- the event queue and the font registry on the board
list(APPEND KERNEL_TARGET_TEST_SOURCES dev/wscons/tests/wscons_board_test.cpp)
# -- the display layer on the board over a driver double
list(APPEND KERNEL_TARGET_TEST_SOURCES dev/wscons/tests/wsdisplay_board_test.cpp)
# ---- wsemul: the vt100 emulation's output costs (bench.vt100_*).
list(APPEND KERNEL_BENCH_SOURCES dev/wscons/tests/wsemul_bench.cpp)
# ---- wsemul: the vt100 emulation on the board (suite vt100).
list(APPEND KERNEL_TARGET_TEST_SOURCES dev/wscons/tests/wsemul_board_test.cpp)
# ---- lpt: the parallel printer port and its ISA front end (the rows
# "lpt0/lpt1 at isa").  Kept with the network drivers' sources for the same
# reason: the other host programs leave its rows weak, and some of them
# take dev/ic out of their sources.
list(APPEND KERNEL_NIC_SOURCES dev/ic/lpt.cpp dev/isa/lpt_isa.cpp)
# ---- vtboard: a line feed on the last row through the VGA driver, with the
# display start moving and with copying (bench.vga_lf*).
list(APPEND KERNEL_BENCH_SOURCES dev/ic/tests/vga_bench.cpp)

# The NS16x50 serial driver, its console and its ISA and Plug-and-Play
# front ends: like the network controllers, in the kernel and in
# kernel_host_tests only (the other host programs keep their rows weak).
list(APPEND KERNEL_NIC_SOURCES dev/ic/com.cpp dev/isa/com_isa.cpp dev/isa/com_isapnp.cpp)
# ---- wskbdmap: the PC keyboard's layouts, us and the national layouts
# with their variants (pckbd_keydesctab, pckbd_keymapdata).
list(APPEND KERNEL_MI_SOURCES dev/pckbport/wskbdmap_mfii.cpp)
# ---- pckbd: the PC keyboard and the PS/2 mouse on the keyboard port
# layer's slots (the rows "pckbd*/pms* at pckbport").
list(APPEND KERNEL_MI_SOURCES
  dev/pckbport/pckbd.cpp
  dev/pckbport/pckbd_scancode.cpp
  dev/pckbport/pms.cpp)

# ---- wsmouse: the mouse layer (the rows "wsmouse* at wsmousedev") and the
# input multiplexer (the pseudo-device wsmux).
list(APPEND KERNEL_MI_SOURCES dev/wscons/wsmouse.cpp dev/wscons/wsmux.cpp)
# The serial console's break on the board (suite com_console, with the
# emulator's script on com0).
list(APPEND KERNEL_TARGET_TEST_SOURCES dev/ic/tests/com_board_test.cpp)

# ---- pckbc: the keyboard and auxiliary port layer (with the slot drivers
# it serves) and the i8042 controller with its ISA front end (the row
# "pckbc0 at isa").  The controller goes with the network drivers'
# sources, like lpt: the other host programs keep its row weak.
list(APPEND KERNEL_MI_SOURCES dev/pckbport/pckbport.cpp)
list(APPEND KERNEL_NIC_SOURCES dev/ic/pckbc.cpp dev/isa/pckbc_isa.cpp)
# ---- wskbd: the keyboard layer, its device (major 61, the rows "wskbd*
# at wskbddev") and the keymap machinery with compose.
list(APPEND KERNEL_MI_SOURCES
  dev/wscons/wskbd.cpp
  dev/wscons/wskbd_dev.cpp
  dev/wscons/wskbdutil.cpp)
# ---- ddblex: the debugger's lexer and expression evaluator, its line
# editor with the history ring, and its output layer.
list(APPEND KERNEL_MI_SOURCES
  ddb/db_lex.cpp
  ddb/db_expr.cpp
  ddb/db_input.cpp
  ddb/db_output.cpp)
# The debugger's error return and nesting bound on the board (suite ddb).
list(APPEND KERNEL_TARGET_TEST_SOURCES ddb/tests/db_lex_board_test.cpp)
# ---- ddb: the ARM instruction disassembler.
list(APPEND KERNEL_MI_SOURCES
  ddb/db_disasm.cpp)
list(APPEND KERNEL_BENCH_SOURCES ddb/tests/db_disasm_bench.cpp)
# ---- ddbinsp: the debugger's process walkers and listings, kill, the
# message buffer, panic string, event counters, open files, address
# identification and the show words that call their subsystems' printers.
list(APPEND KERNEL_MI_SOURCES
  ddb/db_proc.cpp
  ddb/db_xxx.cpp)
# ---- ddbcmd: the debugger's command tables, command loop, stop handler and
# panic hook.
list(APPEND KERNEL_MI_SOURCES
  ddb/db_command.cpp)
# "call" on the board: eleven arguments through the calling convention.
list(APPEND KERNEL_TARGET_TEST_SOURCES ddb/tests/db_command_board_test.cpp)
# ---- ddbrun: the debugger's run control: breakpoints, watchpoints and
# software single-step.
list(APPEND KERNEL_MI_SOURCES
  ddb/db_break.cpp
  ddb/db_watch.cpp
  ddb/db_run.cpp)
# ---- ddbsym: the debugger's symbol lookup and printing over the kernel
# symbol service, and ddb_init, which registers the image's own table
# (written into it after the link by tools/kernel-symtab.py).
list(APPEND KERNEL_MI_SOURCES ddb/db_sym.cpp ddb/db_demangle.cpp)
# The image's own table through the debugger on the board (suite ddb_sym).
list(APPEND KERNEL_TARGET_TEST_SOURCES ddb/tests/db_sym_board_test.cpp)
list(APPEND KERNEL_BENCH_SOURCES ddb/tests/db_sym_bench.cpp)
# ---- ddbmem: the debugger's memory access, its examine, print, search,
# write and set commands, its variables with the "ddb" nodes, the register
# variables.
list(APPEND KERNEL_MI_SOURCES
  ddb/db_access.cpp
  ddb/db_examine.cpp
  ddb/db_write_cmd.cpp
  ddb/db_variables.cpp
  arch/arm/db_machdep_vars.cpp)
# ---- ddbmd: the debugger's machine layer: checked memory access, text
# writes, register fetch, branch targets, the stack trace and the entry
# (the trap entry, the breakpoint handler, cpu_Debugger).
list(APPEND KERNEL_MD_SOURCES
  arch/arm/db_interface.cpp
  arch/arm/db_trace.cpp
  arch/arm/db_entry.cpp)
# Text writes under the strict cache model, reads of unmapped memory and a
# trace over real frames (suite ddb_md).
list(APPEND KERNEL_TARGET_TEST_SOURCES arch/arm/tests/db_board_test.cpp)
# ---- crypto-xform: CAST-128 and Skipjack.
list(APPEND KERNEL_MI_SOURCES
  crypto/cast128.cpp
  crypto/skipjack.cpp)
# ---- crypto-xform: the compression transform over zlib (cmake/zlib.cmake).
# KERNEL_ZLIB_SOURCES: opencrypto/deflate.cpp and zlib's files, relative to
# the source tree.  The kernel images compile them with the other kernel
# sources; on the host they stay out of the shared sources (the fuzzers
# compile those in one command, which cannot give zlib its flags), and
# the programs that need them list them (tests/host/tests.cmake).
include(${CMAKE_CURRENT_LIST_DIR}/zlib.cmake)
set(KERNEL_ZLIB_SOURCES opencrypto/deflate.cpp)
foreach(zlib_src IN LISTS SORVIK_ZLIB_SOURCES)
  file(RELATIVE_PATH zlib_rel ${CMAKE_SOURCE_DIR} ${zlib_src})
  list(APPEND KERNEL_ZLIB_SOURCES ${zlib_rel})
endforeach()
if(SORVIK_ARM)
  list(APPEND KERNEL_MI_SOURCES ${KERNEL_ZLIB_SOURCES})
  # The transform on the board, over the kernel's allocator (suite deflate).
  list(APPEND KERNEL_TARGET_TEST_SOURCES opencrypto/tests/deflate_board_test.cpp)
endif()
# zlib's own code is a dependency: built as it is, quietly, and never
# failed by the project's -Werror.
set_source_files_properties(${SORVIK_ZLIB_SOURCES} PROPERTIES
  COMPILE_DEFINITIONS Z_SOLO COMPILE_OPTIONS "-w;-Wno-error")
set_source_files_properties(${CMAKE_SOURCE_DIR}/opencrypto/deflate.cpp PROPERTIES
  COMPILE_DEFINITIONS Z_SOLO INCLUDE_DIRECTORIES ${SORVIK_ZLIB_DIR})
# ---- opencrypto: the crypto framework (drivers, sessions, the request
# queues, "cryptoret"), its uio buffers, and the software driver with the
# transform tables.
list(APPEND KERNEL_MI_SOURCES
  opencrypto/crypto.cpp
  opencrypto/criov.cpp
  opencrypto/cryptosoft.cpp
  opencrypto/cryptosoft_xform.cpp)
# A request through the software driver completing through "cryptoret",
# and a driver that answers ERESTART (suite opencrypto).
list(APPEND KERNEL_TARGET_TEST_SOURCES opencrypto/tests/crypto_board_test.cpp)
# ---- hifn: the Hifn 7751-family crypto accelerator (the row "hifn* at
# pci"), and its suite on the emulator's chip (suite hifn).
list(APPEND KERNEL_MI_SOURCES dev/pci/hifn7751.cpp)
list(APPEND KERNEL_TARGET_TEST_SOURCES dev/pci/tests/hifn_board_test.cpp)
# The driver's work per 4 KiB 3DES + HMAC-SHA1-96 request (bench.hifn_3des).
list(APPEND KERNEL_BENCH_SOURCES dev/pci/tests/hifn_bench.cpp)
# scsipi: the SCSI/ATAPI midlayer: transfers, queues, completion and error
# decisions; sense interpretation and the built-in module "scsiverbose"; the
# common commands and the SCSI and ATAPI bus types' routines.
list(APPEND KERNEL_MI_SOURCES
  dev/scsipi/scsipi_base.cpp
  dev/scsipi/scsipi_sense.cpp
  dev/scsipi/scsipi_verbose.cpp
  dev/scsipi/scsipi_cmds.cpp
  dev/scsipi/scsi_base.cpp
  dev/scsipi/atapi_base.cpp)
# cd: the CD-ROM driver (rows "cd* at scsibus" and "cd* at atapibus"):
# block I/O with bounce passes, labels, control, MMC and DVD requests.  It
# reads labels through the buffer cache, so like the disk stack it is built
# into the kernel images only; its host tests have a program of their own.
set(KERNEL_CD_SOURCES dev/scsipi/cd.cpp dev/scsipi/cd_ioctl.cpp dev/scsipi/cd_mmc.cpp)
list(APPEND KERNEL_MD_SOURCES ${KERNEL_CD_SOURCES})
# The driver on the emulated ATAPI drive (suite cd_board; runs only when
# named, with its image: tests/ktest/tests.cmake).
list(APPEND KERNEL_TARGET_TEST_SOURCES dev/scsipi/tests/cd_board_test.cpp)
# The work per 4 KiB raw read by Ultra-DMA (bench.cd_raw_read).
list(APPEND KERNEL_BENCH_SOURCES dev/scsipi/tests/cd_bench.cpp)
# The work per 4 KiB raw read of sd0 behind an adapter (bench.sd_raw_read).
list(APPEND KERNEL_BENCH_SOURCES dev/scsipi/tests/sd_bench.cpp)
# The IDE disk rows measure the ide_board cases' reads (ktest=ide_board.bench_*)
# on the kernel as shipped, without the test image's allocator checks.
list(APPEND KERNEL_BENCH_SOURCES dev/ata/tests/ide_board_test.cpp)
# The 53c8xx layer the two SCRIPTS drivers share, with their PCI attachment.
set(KERNEL_SIOP_COMMON_SOURCES dev/ic/siop_common.cpp dev/pci/siop_pci_common.cpp)
list(APPEND KERNEL_MD_SOURCES ${KERNEL_SIOP_COMMON_SOURCES})
# scsiconf, atapiconf: probing shared by the buses (quirk tables, type
# names, printable identification) and the ATAPI bus (the row "atapibus*
# at atapi") with the attachment of its drives.
list(APPEND KERNEL_MI_SOURCES
  dev/scsipi/scsiconf.cpp
  dev/scsipi/atapiconf.cpp)
# scsipi_ioctl: the user pass-through of every peripheral (group 'Q').
list(APPEND KERNEL_MI_SOURCES dev/scsipi/scsipi_ioctl.cpp)
# sd: the SCSI disk driver (the rows "sd* at scsibus" and "sd* at atapibus"):
# block I/O, sizing, labels, sense, ioctls and cache flushes.  Like the
# rest of the disk stack it is built into the kernel images only; its host
# tests have a program of their own.
list(APPEND KERNEL_MD_SOURCES dev/scsipi/sd.cpp dev/scsipi/sd_ioctl.cpp)
# sd_board: a packet drive of type disk as sd0 (suite sd_board).
list(APPEND KERNEL_TARGET_TEST_SOURCES dev/scsipi/tests/sd_board_test.cpp)
# sd_board on a parallel SCSI bus: 16 tagged commands at once and a crash dump.
list(APPEND KERNEL_TARGET_TEST_SOURCES dev/scsipi/tests/sd_scsi_board_test.cpp)
# -- two disks read at once on one 53c8xx bus (tests/scsi/sym_two_disks_check.py)
list(APPEND KERNEL_TARGET_TEST_SOURCES dev/ic/tests/sym_two_disks_board_test.cpp)
# st: the tape driver (majors 25) and its SCSI bus front end (the row "st*
# at scsibus"); uk: the unknown-device driver (major 28, the rows "uk* at
# atapibus" and "uk* at scsibus").
list(APPEND KERNEL_MI_SOURCES
  dev/scsipi/st.cpp
  dev/scsipi/st_scsi.cpp
  dev/scsipi/uk.cpp)
# An ATAPI tape as uk0, written by a user program (tests/user/uk_tape_tar.c).
list(APPEND KERNEL_TARGET_TEST_SOURCES dev/scsipi/tests/uk_tape_board_test.cpp)
# st, uk and scsibus on a parallel SCSI bus, through user programs
# (tests/user/st_tape_tar.c, uk_scsi_calls.c).
list(APPEND KERNEL_TARGET_TEST_SOURCES dev/scsipi/tests/scsi_periph_board_test.cpp)
# scsipi_bench: the completion of an error-free asynchronous command.
list(APPEND KERNEL_BENCH_SOURCES dev/scsipi/tests/scsipi_bench.cpp)
# ---- ubsec: the Broadcom uBsec crypto accelerators (the row "ubsec* at
# pci"), module "ubsec", and their key unit's operand arithmetic.
list(APPEND KERNEL_MI_SOURCES dev/pci/ubsec.cpp dev/pci/ubsec_kmath.cpp)
# The uBsec driver on the emulator's chips (suite ubsec_board; runs only
# when named, with the chip given: tests/ktest/tests.cmake).
list(APPEND KERNEL_TARGET_TEST_SOURCES dev/pci/tests/ubsec_board_test.cpp)
# ---- ddb: the stops the console sessions of tests/ddb/*.exp type at.
list(APPEND KERNEL_TARGET_TEST_SOURCES ddb/tests/db_session_board_test.cpp)
# ---- cryptodev: the crypto device (/dev/crypto, major 160), its current
# and old request forms.
list(APPEND KERNEL_MI_SOURCES
  opencrypto/cryptodev.cpp
  opencrypto/ocryptodev.cpp)
# The device from a user program on the board (tests/user/cryptodev_calls.c).
list(APPEND KERNEL_TARGET_TEST_SOURCES opencrypto/tests/cryptodev_user_board_test.cpp)
# ---- usbcore: the USB core: the bus attachment with its event thread and
# the control device (the rows "usb* at usbus", major 64), pipes and
# transfers, standard requests and descriptors, enumeration and driver
# matching, the hub driver (the rows "uhub* at usbroothubif/usbdevif"), the
# task threads and the event queue, DMA memory and the quirk table, the
# EZ-USB loader and the YAP handset's driver (the row "uyap* at usbdevif").
# With the network drivers' sources,
# so the other host programs keep the hub rows weak; the USB host tests
# list them (tests/host/tests.cmake).
set(KERNEL_USB_SOURCES
  dev/usb/usb.cpp
  dev/usb/usbdi.cpp
  dev/usb/usbdi_util.cpp
  dev/usb/usb_subr.cpp
  dev/usb/uhub.cpp
  dev/usb/usb_task.cpp
  dev/usb/usb_mem.cpp
  dev/usb/usb_quirks.cpp
  dev/usb/ezload.cpp
  dev/usb/uyap.cpp
  dev/usb/uyap_firmware_standin.cpp)
list(APPEND KERNEL_NIC_SOURCES ${KERNEL_USB_SOURCES})
# The names module is in the built-in module list every program links.
list(APPEND KERNEL_MI_SOURCES dev/usb/usb_verbose.cpp dev/usb/usbdevs_data.cpp)
# ---- ohcidrv: the OHCI host controller (the row "ohci* at pci", its
# emulated root hub) and its PCI front end.
set(KERNEL_OHCI_SOURCES
  dev/usb/ohci.cpp
  dev/usb/ohci_roothub.cpp
  dev/pci/ohci_pci.cpp)
list(APPEND KERNEL_NIC_SOURCES ${KERNEL_OHCI_SOURCES})
# ---- usbxfer: transfers on the emulator's OHCI and test device (ktest.usb_xfer)
list(APPEND KERNEL_TARGET_TEST_SOURCES dev/usb/tests/usb_xfer_board_test.cpp)
# The work per 4 KiB bulk transfer on the test device (bench.usb_bulk_4k_loopback).
list(APPEND KERNEL_BENCH_SOURCES dev/usb/tests/usb_bulk_bench.cpp)
# ---- ahc: the aic7xxx driver: its core (SCBs, queues, interrupts,
# recovery), midlayer glue, reset, initialisation and sequencer download
# (with the image aic7xxx_seq, which tools/ahc-seq.py writes), transfer
# negotiation and host message loop, the board settings from its serial
# EEPROM (read by the 93Cx6 reader the SCSI adapters share) and the PCI
# front end (the row "ahc* at pci"); host tests in programs of their own.
set(KERNEL_AHC_SOURCES dev/ic/aic7xxx.cpp dev/ic/aic7xxx_osm.cpp dev/ic/aic7xxx_init.cpp dev/ic/aic7xxx_msg.cpp
    dev/ic/aic7xxx_seq.cpp dev/ic/aic7xxx_seeprom.cpp dev/pci/ahc_pci.cpp)
set(KERNEL_AHC_PCI_SOURCES dev/ic/smc93cx6.cpp dev/ic/aic7xxx_seeprom.cpp dev/pci/ahc_pci.cpp)
list(APPEND KERNEL_MD_SOURCES ${KERNEL_AHC_SOURCES} dev/ic/smc93cx6.cpp)
# ---- pcscp: the NCR 53C9x core and the Am53c974 PCI front end (the rows
# "pcscp* at pci" and "scsibus* at scsi/pcscp"); its host tests list them.
set(KERNEL_PCSCP_SOURCES
  dev/ic/ncr53c9x.cpp
  dev/pci/pcscp.cpp)
list(APPEND KERNEL_NIC_SOURCES ${KERNEL_PCSCP_SOURCES})
# ---- adv: the AdvanSys narrow SCSI adapters (the row "adv* at pci"): the
# transfer glue, the chip library, the stand-in microcode image and the PCI
# front end.  Kernel images only; its host tests list them (kernel.adv).
set(KERNEL_ADV_SOURCES dev/ic/adv.cpp dev/ic/advlib.cpp dev/ic/advmcode_standin.cpp dev/pci/adv_pci.cpp)
list(APPEND KERNEL_MD_SOURCES ${KERNEL_ADV_SOURCES})
# adv_board: sd0 on the emulator's AdvanSys chip (suite adv_board; runs only
# when named: tests/scsi/adv.cmake).
list(APPEND KERNEL_TARGET_TEST_SOURCES dev/ic/tests/adv_board_test.cpp)
# The work per 4 KiB read of sd0 on the adapter, eight deep (bench.adv_read).
list(APPEND KERNEL_BENCH_SOURCES dev/ic/tests/adv_bench.cpp)
# ---- iha: the Initio INIC-940/950 SCSI adapter (the row "iha* at pci"):
# the chip core with its host-driven bus state machine and the PCI front end,
# in the kernel images only (iha_host_tests builds the core on its own).
list(APPEND KERNEL_MD_SOURCES dev/ic/iha.cpp dev/pci/iha_pci.cpp)
# sd0 on the Initio adapter, eight 4 KiB reads at a time (suite iha_board,
# with "iha_board" on the command line).
list(APPEND KERNEL_TARGET_TEST_SOURCES dev/pci/tests/iha_board_test.cpp)
# ---- siop: the 53c8xx SCRIPTS driver and its PCI attachment (the rows
# "siop* at pci" and "scsibus* at scsi/siop"); its SCRIPTS program is
# dev/ic/siop_script.ss, assembled into dev/ic/siop_script.h (the test
# kernel.siop.script_matches_source checks the two agree).
set(KERNEL_SIOP_SOURCES dev/ic/siop.cpp dev/pci/siop_pci.cpp)
list(APPEND KERNEL_MD_SOURCES ${KERNEL_SIOP_SOURCES})
# ---- esiop: the enhanced 53c8xx driver with its SCRIPTS program (the rows
# "esiop* at pci" and "scsibus* at scsi/esiop"); host tests kernel.esiop.
set(KERNEL_ESIOP_SOURCES dev/ic/esiop.cpp dev/pci/esiop_pci.cpp)
list(APPEND KERNEL_MD_SOURCES ${KERNEL_ESIOP_SOURCES})
