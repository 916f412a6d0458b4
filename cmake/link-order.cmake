# The link order of the lists as they stood when they were split per
# directory.  Link sets (in-kernel tests, sysctl set-up functions,
# protocol domains, event counters) run in link order, so it is kept: a
# list is put back in this order after every directory has registered its
# sources, and a source named nowhere here links after these, in the
# order the directories register it.  Generated once; an entry whose
# source is gone is ignored, and a new source needs no entry.
set(SORVIK_LINK_ORDER_FFSALLOC_SOURCES
  ufs/ffs/ffs_tables.cpp ufs/ffs/ffs_bitmap.cpp ufs/ffs/ffs_alloc.cpp)
set(SORVIK_LINK_ORDER_FFSMOUNT_SOURCES
  ufs/ffs/ffs_vfsops.cpp ufs/ufs/ufs_vfsops.cpp ufs/ufs/ufs_extattr.cpp)
set(SORVIK_LINK_ORDER_FFS_BMAP_SOURCES
  ufs/ufs/ufs_bmap.cpp ufs/ffs/ffs_balloc.cpp ufs/ffs/ffs_inode.cpp ufs/ufs/ufs_inode.cpp)
set(SORVIK_LINK_ORDER_FFS_SOURCES
  ufs/ffs/ffs_subr.cpp ufs/ffs/ffs_vnops.cpp ufs/ufs/ufs_vinit.cpp ufs/ffs/ffs_vfsops.cpp
  ufs/ufs/ufs_vfsops.cpp ufs/ufs/ufs_extattr.cpp ufs/ffs/ffs_wapbl.cpp ufs/ufs/ufs_bmap.cpp
  ufs/ffs/ffs_balloc.cpp ufs/ffs/ffs_inode.cpp ufs/ufs/ufs_inode.cpp ufs/ufs/ufs_readwrite.cpp
  ufs/ffs/ffs_fsync.cpp ufs/ufs/ufs_vnops.cpp ufs/ufs/ufs_lookup.cpp ufs/ufs/ufs_rename.cpp
  ufs/ffs/ffs_tables.cpp ufs/ffs/ffs_bitmap.cpp ufs/ffs/ffs_alloc.cpp ufs/ufs/ufs_quota.cpp
  ufs/ufs/ufs_quota1.cpp ufs/ufs/ufs_quota2.cpp vfs/vfs_wapbl.cpp ufs/ffs/ffs_snapshot.cpp)
set(SORVIK_LINK_ORDER_HOST_ONLY_TESTS
  sys/tests/ilist_host_test.cpp kern/tests/subr_prf_host_test.cpp kern/tests/subr_uio_host_test.cpp
  kern/tests/kern_physio_host_test.cpp kern/tests/cons_host_test.cpp kern/tests/msgbuf_host_test.cpp
  arch/cats/tests/fcom_host_test.cpp kern/tests/ktest_test.cpp kern/tests/kern_synch_test.cpp
  kern/tests/kern_timeout_host_test.cpp kern/tests/kern_clock_host_test.cpp
  kern/tests/kern_time_host_test.cpp kern/tests/kern_locks_host_test.cpp
  kern/tests/kern_locks_contention_test.cpp kern/tests/kern_sched_host_test.cpp
  kern/tests/kern_uidinfo_host_test.cpp kern/tests/kern_resource_host_test.cpp
  kern/tests/kern_resource_cred_host_test.cpp kern/tests/subr_pool_host_test.cpp
  lib/libprop/tests/prop_kern_host_test.cpp kern/tests/kern_sysctl_host_test.cpp
  kern/tests/init_sysctl_host_test.cpp lib/libkern/tests/rb_host_test.cpp
  lib/libkern/tests/host_support.cpp lib/libkern/tests/cdbr_host_test.cpp
  lib/libkern/tests/libkern_host_test.cpp kern/tests/subr_vmem_host_test.cpp
  uvm/tests/uvm_page_host_test.cpp uvm/tests/uvm_aobj_host_test.cpp
  uvm/tests/uvm_pager_host_test.cpp uvm/tests/uvm_map_host_test.cpp uvm/tests/uvm_amap_host_test.cpp
  uvm/tests/uvm_mmap_host_test.cpp uvm/tests/uvm_meter_host_test.cpp
  uvm/tests/uvm_vnode_host_test.cpp tests/host/host_cpufunc.cpp tests/host/host_pmap_env.cpp
  arch/arm/tests/pmap_host_test.cpp arch/arm/tests/bootconfig_test.cpp
  arch/arm/tests/kcore_dump_host_test.cpp arch/arm/tests/cpufunc_host_test.cpp
  arch/arm/tests/bus_space_host_test.cpp arch/arm/tests/bus_dma_host_test.cpp
  kern/tests/subr_extent_host_test.cpp kern/tests/subr_blist_host_test.cpp
  kern/tests/subr_kcpuset_host_test.cpp kern/tests/subr_kmem_host_test.cpp
  arch/arm/tests/undefined_host_test.cpp arch/arm/tests/trap_host_env.cpp arch/arm/fault.cpp
  arch/arm/vmapbuf.cpp arch/arm/tests/fault_host_test.cpp arch/arm/cpu_in_cksum.cpp
  arch/arm/tests/copy_cksum_host_test.cpp netinet/tests/in_cksum_host_test.cpp
  netinet/tests/ip_reass_host_test.cpp netinet/tests/ip_output_host_test.cpp
  net/tests/uipc_mbuf_host_test.cpp dev/mii/tests/mii_phys_host_test.cpp
  crypto/tests/digest_vectors_host_test.cpp crypto/tests/cipher_vectors_host_test.cpp
  kern/tests/subr_xcall_host_test.cpp kern/tests/subr_pserialize_host_test.cpp
  kern/tests/subr_workqueue_host_test.cpp kern/tests/subr_pcu_host_test.cpp
  kern/tests/rnd_host_test.cpp dev/tests/rnd_dev_host_test.cpp
  kern/tests/subr_autoconf_host_test.cpp kern/tests/subr_userconf_host_test.cpp
  kern/tests/kern_hook_host_test.cpp kern/tests/subr_cpufreq_host_test.cpp
  kern/tests/subr_pmf_host_test.cpp kern/tests/kern_ksyms_host_test.cpp
  kern/tests/kern_module_host_test.cpp dev/pci/tests/pci_subr_host_test.cpp
  dev/mii/tests/mii_host_test.cpp dev/isa/tests/isa_host_test.cpp dev/pci/tests/pci_host_test.cpp
  dev/isa/tests/isapnp_host_test.cpp kern/tests/kern_syscall_host_test.cpp
  kern/tests/kern_ptrace_host_test.cpp kern/tests/kern_sigacts_host_test.cpp
  kern/tests/sys_sig_host_test.cpp kern/tests/kern_proc_host_test.cpp
  kern/tests/kern_prot_host_test.cpp kern/tests/kern_uuid_host_test.cpp
  kern/tests/subr_prof_host_test.cpp kern/tests/kern_proc_sysctl_host_test.cpp
  kern/tests/kern_lwp_host_test.cpp kern/tests/kern_exit_host_test.cpp
  kern/tests/kern_acct_host_test.cpp kern/tests/kern_core_host_test.cpp
  kern/tests/kern_spawn_host_test.cpp kern/tests/kern_descrip_host_test.cpp
  vfs/tests/vfs_vnode_host_test.cpp vfs/tests/vfs_mount_host_test.cpp vfs/tests/genfs_host_test.cpp
  vfs/tests/vfs_vnops_host_test.cpp vfs/tests/vnops_stat_probe.cpp vfs/tests/vfs_lockf_host_test.cpp
  kern/tests/sys_generic_host_test.cpp kern/tests/sys_descrip_host_test.cpp
  vfs/tests/vfs_dirhash_host_test.cpp fs/tmpfs/tests/tmpfs_host_test.cpp
  vfs/tests/vfs_syscalls_names_host_test.cpp vfs/tests/vfs_xattr_host_test.cpp
  kern/tests/exec_host_test.cpp vfs/tests/vfs_getcwd_host_test.cpp
  vfs/tests/vfs_lookup_host_test.cpp vfs/tests/vfs_syscalls_host_test.cpp
  vfs/tests/syncer_testfs.cpp vfs/tests/vfs_syncer_host_test.cpp vfs/tests/vfs_trans_host_test.cpp
  vfs/tests/vfs_hooks_host_test.cpp kern/tests/sys_lwp_host_test.cpp
  kern/tests/kern_ras_host_test.cpp kern/tests/sys_sched_host_test.cpp
  kern/tests/sys_pset_host_test.cpp kern/tests/kern_ktrace_host_test.cpp
  kern/tests/kern_sleepq_ktrace_host_test.cpp dev/ic/tests/tulip_rig.cpp
  dev/ic/tests/tulip_host_test.cpp dev/ic/tests/elinkxl_host_test.cpp dev/ic/tests/tlp_fake_csr.cpp
  dev/ic/tests/tlp_srom_host_test.cpp dev/ic/tests/tlp_media_host_test.cpp
  dev/ic/tests/tlp_clone_host_test.cpp dev/ic/tests/elink3_host_test.cpp
  dev/isa/tests/if_ep_isapnp_host_test.cpp dev/ic/tests/mb86960_host_test.cpp
  dev/ic/tests/fxp_config_host_test.cpp dev/ic/tests/fxp_eeprom_host_test.cpp
  dev/ic/tests/fxp_rig.cpp dev/ic/tests/fxp_host_test.cpp dev/ic/tests/epic_host_test.cpp
  dev/ic/tests/dp8390_host_test.cpp dev/pci/tests/vr_host_test.cpp dev/ic/tests/com_host_test.cpp
  dev/ic/tests/rtk_host_test.cpp dev/pci/tests/sip_host_test.cpp
  dev/wscons/tests/wsevent_host_test.cpp dev/wsfont/tests/wsfont_host_test.cpp)
set(SORVIK_LINK_ORDER_KERNEL_ADV_SOURCES
  dev/ic/adv.cpp dev/ic/advlib.cpp dev/ic/advmcode_standin.cpp dev/pci/adv_pci.cpp)
set(SORVIK_LINK_ORDER_KERNEL_AHC_PCI_SOURCES
  dev/ic/smc93cx6.cpp dev/ic/aic7xxx_seeprom.cpp dev/pci/ahc_pci.cpp)
set(SORVIK_LINK_ORDER_KERNEL_AHC_SOURCES
  dev/ic/aic7xxx.cpp dev/ic/aic7xxx_osm.cpp dev/ic/aic7xxx_init.cpp dev/ic/aic7xxx_msg.cpp
  dev/ic/aic7xxx_seq.cpp dev/ic/aic7xxx_seeprom.cpp dev/pci/ahc_pci.cpp)
set(SORVIK_LINK_ORDER_KERNEL_BENCH_SOURCES
  net/tests/mbuf_bench.cpp net/tests/route_bench.cpp net/tests/bpf_bench.cpp
  kern/tests/ktest_vm_setup.cpp kern/tests/lock_bench.cpp vfs/tests/vnode_bench.cpp
  vfs/tests/ramdev.cpp vfs/tests/buf_bench.cpp vfs/tests/blkfs.cpp
  vfs/tests/genfs_io_test_support.cpp vfs/tests/genfs_io_bench.cpp vfs/tests/lookup_bench.cpp
  vfs/tests/lookup_testfs.cpp fs/tmpfs/tests/tmpfs_root_setup.cpp
  fs/tmpfs/tests/tmpfs_lookup_bench.cpp uvm/tests/ubc_bench.cpp arch/cats/tests/intr_bench.cpp
  arch/cats/tests/isa_bench.cpp arch/cats/tests/clock_bench.cpp crypto/tests/crypto_bench.cpp
  kern/tests/cprng_bench.cpp kern/tests/ksyms_bench.cpp kern/tests/ksyms_test_elf.S
  kern/tests/thread_bench.cpp lib/libprop/tests/prop_bench.cpp kern/tests/sysctl_bench.cpp
  uvm/tests/uvm_fault_bench.cpp kern/tests/autoconf_bench.cpp kern/tests/descrip_bench.cpp
  kern/tests/devsw_bench.cpp arch/arm/tests/bus_dma_bench.cpp dev/pci/tests/pci_bench.cpp
  tests/net/link_bench.cpp netinet/tests/inet_bench.cpp netinet/tests/tcp_bench.cpp
  netinet6/tests/nd6_bench.cpp netinet6/tests/icmp6_bench.cpp
  arch/arm/tests/exception_test_support.S arch/arm/tests/exception_test_env.cpp
  arch/arm/tests/syscall_bench.cpp netinet6/tests/ip6_bench.cpp kern/tests/select_bench.cpp
  kern/tests/pipe_bench.cpp kern/tests/tty_bench.cpp dev/tests/md_bench.cpp
  dev/wscons/tests/wsemul_bench.cpp dev/ic/tests/vga_bench.cpp ddb/tests/db_disasm_bench.cpp
  ddb/tests/db_sym_bench.cpp dev/pci/tests/hifn_bench.cpp dev/scsipi/tests/cd_bench.cpp
  dev/scsipi/tests/sd_bench.cpp dev/ata/tests/ide_board_test.cpp dev/scsipi/tests/scsipi_bench.cpp
  dev/usb/tests/usb_bulk_bench.cpp dev/ic/tests/adv_bench.cpp)
set(SORVIK_LINK_ORDER_KERNEL_CD_SOURCES
  dev/scsipi/cd.cpp dev/scsipi/cd_ioctl.cpp dev/scsipi/cd_mmc.cpp)
set(SORVIK_LINK_ORDER_KERNEL_ESIOP_SOURCES
  dev/ic/esiop.cpp dev/pci/esiop_pci.cpp)
set(SORVIK_LINK_ORDER_KERNEL_MD_SOURCES
  arch/arm/start.S arch/arm/cpu_reset.S arch/arm/atomic.S arch/arm/copy.S arch/arm/fusu.S
  arch/arm/ucas_ras_check.cpp arch/arm/bcopy_page.S arch/arm/copy_merge.S arch/arm/copy_words.S
  arch/arm/blockio.S arch/arm/setjmp.S arch/arm/in_cksum_arm.S arch/arm/cpu_in_cksum.cpp
  arch/arm/cpufunc_asm_sa1.S arch/arm/cpufunc.cpp arch/arm/arm_machdep.cpp
  arch/cats/cats_machdep.cpp arch/arm/arm32_machdep.cpp arch/arm/arm32_reboot.cpp
  arch/arm/setstack.S arch/arm/bus_md.cpp arch/cats/early_cons.cpp
  arch/cats/footbridge_irqhandler.cpp arch/cats/footbridge.cpp arch/cats/dc21285_clock.cpp
  arch/cats/isa_machdep.cpp dev/pci/pcib.cpp arch/cats/ds1687rtc.cpp arch/cats/cy82c693.cpp
  arch/cats/pciide_machdep.cpp kern/kern_stub.cpp kern/kern_rootconf.cpp arch/cats/cats_rootconf.cpp
  kern/subr_prf_cabi.cpp kern/cxxabi.cpp lib/libkern/string_cabi.cpp arch/arm/syscall.cpp
  arch/arm/cpuswitch.S arch/arm/vm_machdep.cpp arch/arm/vmapbuf.cpp kern/kern_physio_pageops.cpp
  arch/arm/sys_machdep.cpp kern/kern_kthread.cpp kern/subr_kobj.cpp kern/kern_cpu.cpp
  kern/kern_softint.cpp lib/libkern/inet_cabi.cpp uvm/uvm_fault.cpp uvm/uvm_km.cpp
  uvm/uvm_km_size.cpp uvm/uvm_init.cpp uvm/uvm_glue.cpp uvm/uvm_io.cpp uvm/uvm_coredump.cpp
  uvm/uvm_mmap_anon.cpp arch/arm/pmap_uvm.cpp arch/arm/pmap_md.cpp uvm/uvm_swap.cpp
  uvm/uvm_pdaemon.cpp uvm/uvm_pdpolicy_clock.cpp uvm/uvm_device.cpp uvm/uvm_bio.cpp vfs/vfs_bio.cpp
  vfs/miscfs/genfs/genfs_io.cpp arch/arm/vectors.S arch/arm/exception.S arch/arm/fault.cpp
  arch/arm/fiq.cpp arch/arm/fiq_subr.S arch/arm/sig_machdep.cpp arch/arm/process_machdep.cpp
  arch/arm/core_machdep.cpp arch/arm/sigcode.S dev/pci/pciide_common.cpp dev/pci/pciide.cpp
  dev/pci/cypide.cpp dev/pci/aceride.cpp dev/pci/optiide.cpp dev/pci/pdcide.cpp dev/pci/pdcsata.cpp
  dev/pci/satalink.cpp dev/pci/artsata.cpp dev/pci/cmdide.cpp dev/pci/hptide.cpp
  dev/pci/acardide.cpp dev/pci/siside.cpp dev/pci/slide.cpp kern/subr_disklabel.cpp
  kern/subr_disk_mbr.cpp dev/dkwedge/dk.cpp dev/dksubr.cpp dev/ata/wd.cpp dev/ata/wd_ioctl.cpp
  ufs/ffs/ffs_subr.cpp ufs/ffs/ffs_vnops.cpp ufs/ufs/ufs_vinit.cpp ufs/ffs/ffs_vfsops.cpp
  ufs/ufs/ufs_vfsops.cpp ufs/ufs/ufs_extattr.cpp ufs/ffs/ffs_wapbl.cpp ufs/ufs/ufs_bmap.cpp
  ufs/ffs/ffs_balloc.cpp ufs/ffs/ffs_inode.cpp ufs/ufs/ufs_inode.cpp ufs/ufs/ufs_readwrite.cpp
  ufs/ffs/ffs_fsync.cpp ufs/ufs/ufs_vnops.cpp ufs/ufs/ufs_lookup.cpp ufs/ufs/ufs_rename.cpp
  ufs/ffs/ffs_tables.cpp ufs/ffs/ffs_bitmap.cpp ufs/ffs/ffs_alloc.cpp ufs/ufs/ufs_quota.cpp
  ufs/ufs/ufs_quota1.cpp ufs/ufs/ufs_quota2.cpp vfs/vfs_wapbl.cpp dev/fss.cpp
  ufs/ffs/ffs_snapshot.cpp dev/md.cpp dev/pci/viaide.cpp dev/vnd.cpp dev/ccd.cpp
  arch/arm/db_interface.cpp arch/arm/db_trace.cpp arch/arm/db_entry.cpp dev/scsipi/cd.cpp
  dev/scsipi/cd_ioctl.cpp dev/scsipi/cd_mmc.cpp dev/ic/siop_common.cpp dev/pci/siop_pci_common.cpp
  dev/scsipi/sd.cpp dev/scsipi/sd_ioctl.cpp dev/ic/aic7xxx.cpp dev/ic/aic7xxx_osm.cpp
  dev/ic/aic7xxx_init.cpp dev/ic/aic7xxx_msg.cpp dev/ic/aic7xxx_seq.cpp dev/ic/aic7xxx_seeprom.cpp
  dev/pci/ahc_pci.cpp dev/ic/smc93cx6.cpp dev/ic/adv.cpp dev/ic/advlib.cpp
  dev/ic/advmcode_standin.cpp dev/pci/adv_pci.cpp dev/ic/iha.cpp dev/pci/iha_pci.cpp dev/ic/siop.cpp
  dev/pci/siop_pci.cpp dev/ic/esiop.cpp dev/pci/esiop_pci.cpp)
set(SORVIK_LINK_ORDER_KERNEL_MI_SOURCES
  kern/early_printf.cpp kern/subr_prf.cpp kern/kern_cons.cpp kern/subr_log.cpp arch/cats/fcom.cpp
  lib/libkern/string.cpp kern/kern_mutex.cpp kern/kern_turnstile.cpp kern/kern_condvar.cpp
  kern/kern_rwlock.cpp kern/kern_sleepq.cpp kern/kern_synch.cpp kern/kern_resource.cpp
  kern/kern_uidinfo.cpp kern/kern_fork.cpp kern/kern_exit.cpp kern/kern_acct.cpp kern/kern_spawn.cpp
  kern/kern_proc.cpp kern/kern_prot.cpp kern/kern_proc_sysctl.cpp kern/kern_lwp.cpp
  kern/kern_lwp_ctl.cpp kern/kern_ras.cpp kern/sys_lwp.cpp kern/sys_process.cpp kern/sys_ptrace.cpp
  kern/sys_sched.cpp kern/sys_pset.cpp kern/subr_specificdata.cpp kern/kern_runq.cpp
  kern/sched_4qel.cpp kern/kern_lock.cpp kern/subr_once.cpp kern/subr_pcq.cpp kern/subr_callback.cpp
  lib/libkern/rb.cpp lib/libkern/ptree.cpp lib/libkern/cdbr.cpp lib/libkern/hash.cpp
  lib/libkern/subr_hash.cpp lib/libkern/mtprng.cpp lib/libkern/format.cpp lib/libkern/strutil.cpp
  lib/libkern/inet.cpp lib/libkern/kern_assert.cpp lib/libkern/proc_compare.cpp
  lib/libkern/kheapsort.cpp kern/kern_ksyms.cpp kern/sys_select.cpp kern/kern_event.cpp
  kern/subr_pool.cpp kern/subr_vmem.cpp kern/subr_extent.cpp arch/arm/pmap.cpp
  arch/arm/pmap_page.cpp arch/arm/pmap_enter.cpp arch/arm/pmap_boot.cpp arch/arm/pmap_dump.cpp
  arch/arm/pmap_vm.cpp arch/cats/cats_devmap.cpp arch/arm/bootconfig.cpp arch/arm/kcore_dump.cpp
  arch/arm/cpu.cpp arch/cats/mainbus.cpp arch/cats/mainbus_io.cpp arch/cats/footbridge_io_space.cpp
  arch/arm/bus_space_generic.cpp arch/arm/bus_space_notimpl.cpp arch/arm/bus_dma.cpp
  kern/subr_cpu_model.cpp kern/subr_evcnt.cpp kern/subr_devsw.cpp kern/kern_hook.cpp
  kern/subr_cpufreq.cpp kern/subr_pmf_device.cpp kern/subr_pmf.cpp kern/subr_blist.cpp
  kern/subr_kcpuset.cpp kern/subr_percpu.cpp kern/subr_xcall.cpp kern/subr_ipi.cpp
  kern/subr_pserialize.cpp kern/subr_workqueue.cpp kern/subr_pcu.cpp kern/subr_uio.cpp
  kern/kern_physio.cpp uvm/uvm_page.cpp uvm/uvm_pglist.cpp uvm/uvm_object.cpp uvm/uvm_aobj.cpp
  uvm/uvm_pager.cpp uvm/uvm_mmap.cpp uvm/uvm_meter.cpp uvm/uvm_map.cpp uvm/uvm_map_enter.cpp
  uvm/uvm_map_range.cpp uvm/uvm_vmspace.cpp uvm/uvm_amap.cpp uvm/uvm_anon.cpp uvm/uvm_loan.cpp
  kern/subr_kmem.cpp kern/kern_malloc.cpp arch/arm/undefined.cpp kern/kern_timeout.cpp
  kern/kern_clock.cpp kern/kern_tc.cpp kern/kern_module.cpp kern/kern_module_set.cpp
  kern/kern_module_standin.cpp kern/sys_module.cpp kern/kern_ntptime.cpp kern/kern_time.cpp
  kern/kern_timer.cpp kern/kern_core.cpp kern/core_elf32.cpp kern/core_sorvik.cpp kern/sys_sig.cpp
  kern/kern_auth.cpp kern/secmodel.cpp kern/secmodel_suser.cpp kern/secmodel_securelevel.cpp
  kern/secmodel_extensions.cpp kern/secmodel_qel44.cpp kern/kern_syscall.cpp kern/kern_ktrace.cpp
  kern/kern_exec.cpp kern/kern_emul.cpp kern/kern_sigacts.cpp kern/kern_sig.cpp kern/subr_time.cpp
  kern/subr_clock.cpp kern/kern_todr.cpp kern/kern_pps.cpp kern/kern_sysctl.cpp
  kern/init_sysctl_base.cpp kern/init_sysctl.cpp kern/init_cache_size.cpp vfs/vnode_if.cpp
  vfs/vfs_init.cpp vfs/vfs_vnode.cpp vfs/vfs_mount.cpp vfs/vfs_subr.cpp vfs/vfs_syncer.cpp
  vfs/vfs_trans.cpp vfs/vfs_quotactl.cpp vfs/vfs_hooks.cpp vfs/vfs_vnops.cpp vfs/vfs_dirhash.cpp
  vfs/miscfs/genfs/genfs_vnops.cpp vfs/miscfs/genfs/genfs_node.cpp vfs/miscfs/genfs/genfs_rename.cpp
  vfs/miscfs/specfs/spec_vnops.cpp vfs/miscfs/specfs/spec_rawio.cpp vfs/vfs_secmodel.cpp
  vfs/miscfs/fifofs/fifo_vnops.cpp vfs/miscfs/deadfs/dead_vnops.cpp uvm/uvm_vnode.cpp
  uvm/uvm_readahead.cpp fs/tmpfs/tmpfs_mem.cpp fs/tmpfs/tmpfs_subr.cpp fs/tmpfs/tmpfs_dir.cpp
  fs/tmpfs/tmpfs_vnops.cpp fs/tmpfs/tmpfs_rename.cpp fs/tmpfs/tmpfs_vfsops.cpp vfs/vfs_lookup.cpp
  vfs/vfs_cache.cpp vfs/vfs_lockf.cpp vfs/vfs_cwd.cpp vfs/vfs_getcwd.cpp kern/kern_descrip.cpp
  vfs/vfs_syscalls_mount.cpp vfs/vfs_fh.cpp vfs/vfs_syscalls.cpp vfs/vfs_syscalls_names.cpp
  vfs/vfs_syscalls_attr.cpp vfs/vfs_xattr.cpp kern/sys_descrip.cpp kern/sys_generic.cpp
  kern/exec_subr.cpp kern/exec_aout.cpp kern/exec_script.cpp crypto/md4.cpp crypto/md5.cpp
  crypto/sha1.cpp crypto/sha2.cpp crypto/rmd160.cpp crypto/rijndael.cpp crypto/rijndael_api.cpp
  crypto/des.cpp crypto/blowfish.cpp crypto/camellia.cpp crypto/arc4.cpp crypto/aes_xcbc_mac.cpp
  crypto/gmac.cpp lib/libprop/prop_object.cpp lib/libprop/prop_dictionary.cpp
  lib/libprop/prop_array.cpp lib/libprop/prop_scalar.cpp lib/libprop/ppath.cpp
  lib/libprop/prop_kern.cpp crypto/nist_ctr_drbg.cpp crypto/chacha_core.cpp kern/kern_rndpool.cpp
  kern/subr_rngtest.cpp kern/kern_rndq.cpp kern/kern_rndsink.cpp kern/subr_cprng.cpp dev/rnd.cpp
  dev/rnd_standin.cpp kern/subr_cprng_fast.cpp kern/kern_uuid.cpp kern/subr_prof.cpp
  kern/subr_autoconf.cpp kern/subr_userconf.cpp dev/pci/pci_subr.cpp dev/pci/pci_verbose.cpp
  dev/isa/isa.cpp dev/isa/isapnp.cpp dev/isa/isapnpres.cpp dev/isa/isapnpdevs.cpp
  dev/isa/isapnp_map.cpp dev/isa/isadma.cpp dev/pci/pci.cpp dev/pci/pci_quirks.cpp
  dev/pci/pci_map.cpp dev/pci/ppb.cpp dev/pci/pci_usrreq.cpp arch/cats/footbridge_pci.cpp
  kern/exec_elf32.cpp arch/arm/elf_machdep.cpp kern/sysv_sem.cpp kern/sysv_shm.cpp
  kern/subr_disk.cpp kern/subr_iostat.cpp kern/bufq_disksort.cpp kern/bufq_fcfs.cpp
  kern/subr_bufq.cpp kern/sys_aio.cpp kern/tty_cons.cpp net/uipc_mbuf.cpp net/uipc_mbuf2.cpp
  net/uipc_domain.cpp net/uipc_socket.cpp net/uipc_socket2.cpp net/uipc_socket_cred.cpp
  net/uipc_sockopt.cpp net/uipc_usrreq.cpp net/sys_socket.cpp net/uipc_syscalls.cpp net/if.cpp
  net/if_ioctl.cpp net/link_proto.cpp net/pfil.cpp net/pktqueue.cpp net/if_compat_standin.cpp
  net/radix.cpp net/route.cpp net/rtcache.cpp netinet/in_proto.cpp netinet/ip_input.cpp
  net/raw_cb.cpp net/raw_usrreq.cpp net/rtsock.cpp net/rtsock_50.cpp net/if_ethersubr.cpp
  net/if_loop.cpp net/if_media.cpp netinet/in_pcb.cpp netinet/portalgo.cpp
  netinet/in_pcb_sysctl.cpp netinet/udp_usrreq.cpp netinet/raw_ip.cpp netinet/tcp_subr.cpp
  netinet/tcp_mss.cpp netinet/tcp_timer.cpp netinet/tcp_options.cpp netinet/tcp_input.cpp
  netinet/tcp_input_state.cpp netinet/tcp_reass.cpp netinet/tcp_sack.cpp netinet/tcp_syncache.cpp
  netinet/tcp_output.cpp netinet/tcp_congctl.cpp netinet/tcp_usrreq.cpp netinet/tcp_sysctl.cpp
  netinet/tcp_vtw.cpp netinet6/in6_src.cpp netinet6/in6_pcb.cpp netinet6/udp6_usrreq.cpp
  netinet6/nd6_rtr.cpp netinet6/nd6_ctl.cpp netinet6/icmp6_ni.cpp netinet/ip_icmp.cpp
  netinet/igmp.cpp netinet6/icmp6.cpp netinet6/mld6.cpp netinet6/raw_ip6.cpp netinet6/ip6_mroute.cpp
  netinet6/in6_proto.cpp netinet6/in6_addr.cpp netinet6/ip6_input.cpp netinet6/dest6.cpp
  netinet6/route6.cpp netinet6/frag6.cpp netinet6/ip6_sysctl.cpp netinet6/encap6_standin.cpp
  netinet/if_arp.cpp netinet6/nd6.cpp netinet6/nd6_nbr.cpp appletalk/at_control.cpp
  appletalk/aarp.cpp appletalk/ddp_input.cpp appletalk/ddp_output.cpp appletalk/ddp_usrreq.cpp
  appletalk/at_proto.cpp net/uipc_accf.cpp net/accf_data.cpp net/accf_http.cpp netinet/ip_output.cpp
  netinet/ip_reass.cpp netinet/ip_id.cpp netinet/in_cksum.cpp netinet/in4_cksum.cpp
  netinet/in_offload.cpp netinet6/ip6_output.cpp netinet6/ip6_pktopts.cpp netinet6/ip6_forward.cpp
  netinet6/ip6_flow.cpp netinet6/ip6_id.cpp netinet6/in6_cksum.cpp netinet6/in6_offload.cpp
  net/bpf_filter.cpp net/bpf_stub.cpp net/bpf.cpp netinet/in.cpp netinet/ip_sockopt.cpp
  netinet6/in6.cpp netinet6/scope6.cpp netinet6/in6_ifattach.cpp netinet6/in6_control.cpp
  dev/mii/mii.cpp dev/mii/mii_physubr.cpp dev/mii/mii_bitbang.cpp dev/mii/mii_ethersubr.cpp
  dev/mii/mii_verbose.cpp dev/ata/ata_subr.cpp dev/ata/ata.cpp dev/ata/sata_subr.cpp dev/ic/wdc.cpp
  dev/ata/ata_wdc.cpp dev/ata/atapi_wdc.cpp lib/libkern/random.cpp kern/sys_mqueue.cpp
  kern/uipc_sem.cpp kern/sysv_ipc.cpp kern/sysv_ipc_standin.cpp kern/sysv_msg.cpp kern/sys_pipe.cpp
  kern/tty_subr.cpp kern/tty.cpp kern/tty_conf.cpp kern/tty_output.cpp kern/tty_input.cpp dev/mm.cpp
  dev/clockctl.cpp dev/clockctl_standin.cpp kern/tty_ioctl.cpp kern/tty_ioctl_standin.cpp
  kern/tty_pty.cpp kern/tty_ptm.cpp kern/tty_tty.cpp kern/tty_ptm_standin.cpp
  dev/wscons/wsdisplay_switch.cpp dev/wscons/wsdisplay_compat_usl.cpp dev/ic/vga.cpp
  dev/ic/vga_subr.cpp dev/ic/pcdisplay_subr.cpp dev/ic/pcdisplay_chars.cpp dev/pci/vga_pci.cpp
  dev/wscons/wsemulconf.cpp dev/wscons/wsemul_dumb.cpp dev/wscons/wsemul_vt100.cpp
  dev/wscons/wsemul_vt100_subr.cpp dev/wscons/wsemul_vt100_chars.cpp
  dev/wscons/wsemul_vt100_keys.cpp dev/wscons/wsdisplay.cpp dev/wscons/wsdisplay_dev.cpp
  dev/wscons/wsevent.cpp dev/wsfont/wsfont.cpp dev/wsfont/wsfont_unimap.cpp dev/wsfont/bold8x16.cpp
  dev/pckbport/wskbdmap_mfii.cpp dev/pckbport/pckbd.cpp dev/pckbport/pckbd_scancode.cpp
  dev/pckbport/pms.cpp dev/wscons/wsmouse.cpp dev/wscons/wsmux.cpp dev/pckbport/pckbport.cpp
  dev/wscons/wskbd.cpp dev/wscons/wskbd_dev.cpp dev/wscons/wskbdutil.cpp ddb/db_lex.cpp
  ddb/db_expr.cpp ddb/db_input.cpp ddb/db_output.cpp ddb/db_disasm.cpp ddb/db_proc.cpp
  ddb/db_xxx.cpp ddb/db_command.cpp ddb/db_break.cpp ddb/db_watch.cpp ddb/db_run.cpp ddb/db_sym.cpp
  ddb/db_demangle.cpp ddb/db_access.cpp ddb/db_examine.cpp ddb/db_write_cmd.cpp ddb/db_variables.cpp
  arch/arm/db_machdep_vars.cpp crypto/cast128.cpp crypto/skipjack.cpp ${KERNEL_ZLIB_SOURCES}
  opencrypto/crypto.cpp opencrypto/criov.cpp opencrypto/cryptosoft.cpp
  opencrypto/cryptosoft_xform.cpp dev/pci/hifn7751.cpp dev/scsipi/scsipi_base.cpp
  dev/scsipi/scsipi_sense.cpp dev/scsipi/scsipi_verbose.cpp dev/scsipi/scsipi_cmds.cpp
  dev/scsipi/scsi_base.cpp dev/scsipi/atapi_base.cpp dev/scsipi/scsiconf.cpp
  dev/scsipi/atapiconf.cpp dev/scsipi/scsipi_ioctl.cpp dev/scsipi/st.cpp dev/scsipi/st_scsi.cpp
  dev/scsipi/uk.cpp dev/pci/ubsec.cpp dev/pci/ubsec_kmath.cpp opencrypto/cryptodev.cpp
  opencrypto/ocryptodev.cpp dev/usb/usb_verbose.cpp dev/usb/usbdevs_data.cpp)
set(SORVIK_LINK_ORDER_KERNEL_NIC_SOURCES
  dev/mii/ukphy.cpp dev/mii/ukphy_subr.cpp dev/mii/acphy.cpp dev/mii/amhphy.cpp dev/mii/bmtphy.cpp
  dev/mii/dmphy.cpp dev/mii/glxtphy.cpp dev/mii/gphyter.cpp dev/mii/icsphy.cpp dev/mii/inphy.cpp
  dev/mii/iophy.cpp dev/mii/nsphyter.cpp dev/mii/pnaphy.cpp dev/mii/qsphy.cpp dev/mii/sqphy.cpp
  dev/mii/tqphy.cpp dev/mii/brgphy.cpp dev/mii/brgphy_dsp_standin.cpp dev/mii/exphy.cpp
  dev/mii/lxtphy.cpp dev/mii/makphy.cpp dev/mii/nsphy.cpp dev/mii/tlphy.cpp dev/mii/urlphy.cpp
  dev/ic/epic.cpp dev/pci/if_epic_pci.cpp dev/ic/rtl81x9.cpp dev/pci/if_rtk_pci.cpp
  dev/pci/if_sip.cpp dev/ic/tulip.cpp dev/ic/fxp_config.cpp dev/ic/fxp.cpp
  dev/ic/fxp_ucode_standin.cpp dev/ic/fxp_eeprom.cpp dev/pci/if_fxp_pci.cpp dev/pci/if_tlp_pci.cpp
  dev/ic/tulip_nway.cpp dev/ic/elinkxl.cpp dev/ic/elinkxl_config.cpp dev/pci/if_ex_pci.cpp
  dev/ic/tulip_srom.cpp dev/ic/tulip_media.cpp dev/ic/tulip_clone.cpp dev/ic/elink3.cpp
  dev/pci/if_ep_pci.cpp dev/isa/if_ep_isapnp.cpp dev/pci/if_vr.cpp dev/ic/mb86960.cpp
  dev/isa/fmv.cpp dev/isa/if_fmv_isapnp.cpp dev/ic/dp8390.cpp dev/ic/ne2000.cpp dev/ic/rtl80x9.cpp
  dev/pci/if_ne_pci.cpp dev/isa/if_ne_isapnp.cpp dev/ic/lpt.cpp dev/isa/lpt_isa.cpp dev/ic/com.cpp
  dev/isa/com_isa.cpp dev/isa/com_isapnp.cpp dev/ic/pckbc.cpp dev/isa/pckbc_isa.cpp dev/usb/usb.cpp
  dev/usb/usbdi.cpp dev/usb/usbdi_util.cpp dev/usb/usb_subr.cpp dev/usb/uhub.cpp
  dev/usb/usb_task.cpp dev/usb/usb_mem.cpp dev/usb/usb_quirks.cpp dev/usb/ezload.cpp
  dev/usb/uyap.cpp dev/usb/uyap_firmware_standin.cpp dev/usb/ohci.cpp dev/usb/ohci_roothub.cpp
  dev/pci/ohci_pci.cpp dev/ic/ncr53c9x.cpp dev/pci/pcscp.cpp)
set(SORVIK_LINK_ORDER_KERNEL_OHCI_SOURCES
  dev/usb/ohci.cpp dev/usb/ohci_roothub.cpp dev/pci/ohci_pci.cpp)
set(SORVIK_LINK_ORDER_KERNEL_PCIIDE_SOURCES
  dev/pci/pciide_common.cpp dev/pci/pciide.cpp dev/pci/cypide.cpp dev/pci/aceride.cpp
  dev/pci/optiide.cpp dev/pci/pdcide.cpp dev/pci/pdcsata.cpp dev/pci/satalink.cpp
  dev/pci/artsata.cpp dev/pci/cmdide.cpp dev/pci/hptide.cpp dev/pci/acardide.cpp dev/pci/siside.cpp
  dev/pci/slide.cpp)
set(SORVIK_LINK_ORDER_KERNEL_PCSCP_SOURCES
  dev/ic/ncr53c9x.cpp dev/pci/pcscp.cpp)
set(SORVIK_LINK_ORDER_KERNEL_SHARED_TEST_SOURCES
  sys/tests/ilist_test.cpp vfs/tests/vnode_testfs.cpp vfs/tests/mount_testfs.cpp
  vfs/tests/genfs_testfs.cpp vfs/tests/lookup_testfs.cpp vfs/tests/vfs_lookup_test.cpp
  lib/libkern/tests/string_test.cpp kern/tests/early_printf_test.cpp kern/tests/subr_prf_test.cpp
  kern/tests/cons_test.cpp kern/tests/msgbuf_test.cpp arch/cats/tests/fcom_test.cpp
  kern/tests/sched_4qel_test.cpp kern/tests/kern_locks_test.cpp kern/tests/subr_pcq_test.cpp
  kern/tests/subr_specificdata_test.cpp kern/tests/init_main_steps_test.cpp
  lib/libkern/tests/rb_test.cpp lib/libkern/tests/ptree_test.cpp lib/libkern/tests/cdbr_test.cpp
  lib/libkern/tests/hash_test.cpp lib/libkern/tests/mtprng_test.cpp
  lib/libkern/tests/format_test.cpp lib/libkern/tests/strutil_test.cpp
  lib/libkern/tests/inet_test.cpp kern/tests/subr_pool_test.cpp kern/tests/subr_vmem_test.cpp
  kern/tests/subr_extent_test.cpp kern/tests/subr_blist_test.cpp kern/tests/subr_kcpuset_test.cpp
  kern/tests/subr_percpu_test.cpp kern/tests/subr_ipi_test.cpp uvm/tests/uvm_page_test.cpp
  uvm/tests/uvm_aobj_test.cpp kern/tests/subr_kmem_test.cpp arch/cats/tests/intr_masks_test.cpp
  arch/cats/tests/clock_arith_test.cpp kern/tests/kern_tc_test.cpp kern/tests/kern_ntptime_test.cpp
  kern/tests/subr_time_test.cpp kern/tests/subr_clock_test.cpp kern/tests/kern_pps_test.cpp
  kern/tests/kern_sysctl_test.cpp kern/tests/subr_devsw_test.cpp kern/tests/subr_evcnt_test.cpp
  crypto/tests/digest_test.cpp crypto/tests/rijndael_test.cpp crypto/tests/des_test.cpp
  crypto/tests/cipher_misc_test.cpp lib/libprop/tests/prop_object_test.cpp
  lib/libprop/tests/prop_xml_test.cpp lib/libprop/tests/ppath_test.cpp kern/tests/rnd_pool_test.cpp
  kern/tests/exec_subr_test.cpp kern/tests/exec_aout_test.cpp kern/tests/exec_script_test.cpp)
set(SORVIK_LINK_ORDER_KERNEL_SIOP_COMMON_SOURCES
  dev/ic/siop_common.cpp dev/pci/siop_pci_common.cpp)
set(SORVIK_LINK_ORDER_KERNEL_SIOP_SOURCES
  dev/ic/siop.cpp dev/pci/siop_pci.cpp)
set(SORVIK_LINK_ORDER_KERNEL_TARGET_TEST_SOURCES
  net/tests/mbuf_board_test.cpp kern/tests/kern_module_board_test.cpp kern/tests/ktest_vm_setup.cpp
  kern/tests/kern_kthread_board_test.cpp vfs/tests/vfs_vnode_board_test.cpp vfs/tests/ramdev.cpp
  vfs/tests/ramblk.cpp vfs/tests/vfs_bio_board_test.cpp vfs/miscfs/specfs/tests/spec_board_test.cpp
  vfs/tests/vfs_syncer_board_test.cpp kern/tests/kern_physio_board_test.cpp
  vfs/tests/vfs_mount_board_test.cpp vfs/tests/genfs_board_test.cpp vfs/tests/blkfs.cpp
  vfs/tests/genfs_io_test_support.cpp vfs/tests/genfs_io_board_test.cpp
  fs/tmpfs/tests/tmpfs_root_setup.cpp fs/tmpfs/tests/tmpfs_board_test.cpp
  fs/tmpfs/tests/tmpfs_lookup_board_test.cpp vfs/tests/vfs_lockf_board_test.cpp
  uvm/tests/uvm_km_board_test.cpp uvm/tests/uvm_pdaemon_board_test.cpp
  uvm/tests/uvm_fault_board_test.cpp uvm/tests/uvm_bio_board_test.cpp
  uvm/tests/uvm_pager_board_test.cpp arch/arm/tests/exception_test_support.S
  arch/arm/tests/exception_test_env.cpp arch/arm/tests/exception_test.cpp
  arch/arm/tests/exception_panic_test.cpp arch/arm/tests/exception_user_test.cpp
  arch/arm/tests/fault_vm_board_test.cpp arch/arm/tests/syscall_board_test.cpp
  kern/tests/user_launch.cpp kern/tests/user_programs.S kern/tests/user_launch_board_test.cpp
  kern/tests/sys_sig_board_test.cpp kern/tests/kern_descrip_board_test.cpp
  kern/tests/kern_ktrace_board_test.cpp kern/tests/exec_subr_board_test.cpp
  kern/tests/user_rows_board_test.cpp kern/tests/userfs_bench_board_test.cpp kern/tests/rnd_user_board_test.cpp
  kern/tests/kern_core_board_test.cpp kern/tests/kern_acct_board_test.cpp
  kern/tests/ras_user_program.S kern/tests/ras_restart_board_test.cpp
  arch/arm/tests/undefined_board_test.cpp arch/arm/tests/fiq_test.cpp
  arch/cats/tests/cats_machdep_test.cpp arch/arm/tests/machdep_board_test.cpp
  arch/arm/tests/reboot_board_test.cpp arch/cats/tests/boot_test.cpp arch/arm/tests/cpufunc_test.cpp
  arch/cats/tests/intr_board_test.cpp arch/cats/tests/isa_board_test.cpp
  arch/cats/tests/isa_panic_test.cpp arch/cats/tests/isa_dma_board_test.cpp
  arch/cats/tests/clock_board_test.cpp arch/cats/tests/fcom_board_test.cpp
  arch/arm/tests/bus_dma_board_test.cpp kern/tests/msgbuf_board_test.cpp
  arch/arm/tests/copy_test.cpp arch/arm/tests/atomic_test.cpp
  arch/arm/tests/atomic_lock_cas_restart_test.cpp arch/arm/tests/pmap_board_test.cpp
  kern/tests/alloc_panic_test.cpp arch/arm/tests/cpuswitch_test_support.S
  arch/arm/tests/cpuswitch_board_test.cpp kern/tests/kern_softint_board_test.cpp
  kern/tests/kern_cpu_board_test.cpp arch/arm/tests/pcu_board_test.cpp
  kern/tests/subr_xcall_board_test.cpp kern/tests/kern_sysctl_board_test.cpp
  kern/tests/kern_resource_board_test.cpp arch/cats/tests/rnd_board_test.cpp
  kern/tests/kern_time_board_test.cpp kern/tests/kern_time_clock_board_test.cpp
  kern/tests/subr_autoconf_board_test.cpp kern/tests/subr_evcnt_board_test.cpp
  uvm/tests/uvm_map_board_test.cpp uvm/tests/uvm_amap_board_test.cpp
  kern/tests/subr_uio_board_test.cpp kern/tests/kern_ksyms_board_test.cpp
  kern/tests/ksyms_test_elf.S dev/pci/tests/pci_board_test.cpp kern/tests/exec_elf32_board_test.cpp
  kern/tests/exec_script_board_test.cpp kern/tests/exec_board_test.cpp kern/tests/exec_programs.S
  kern/tests/kern_spawn_board_test.cpp arch/arm/tests/sig_frame_program.S
  arch/arm/tests/sig_machdep_board_test.cpp kern/tests/kern_core_signal_board_test.cpp
  kern/tests/kern_ktrace_user_board_test.cpp kern/tests/sys_lwp_board_test.cpp
  kern/tests/kern_ptrace_board_test.cpp kern/tests/kern_ptrace_lwp_board_test.cpp
  arch/arm/tests/bus_space_board_test.cpp kern/tests/subr_disk_board_test.cpp
  kern/tests/subr_vmem_board_test.cpp kern/tests/fstest_board_test.cpp kern/tests/fstest_programs.S
  kern/tests/sys_aio_board_test.cpp net/tests/rtsock_user_board_test.cpp net/tests/if_etest.cpp
  net/tests/if_clone_board_test.cpp net/tests/bpf_capture_board_test.cpp
  net/tests/bpf_user_board_test.cpp net/tests/bpf_loop_board_test.cpp
  net/tests/link_addr_board_test.cpp appletalk/tests/at_spl_board_test.cpp
  netinet/tests/inet_board_test.cpp netinet6/tests/in6_board_test.cpp
  netinet6/tests/nd6_board_test.cpp netinet6/tests/icmp6_reflect_board_test.cpp
  netinet/tests/tcp_script.cpp netinet/tests/tcp_board_test.cpp netinet/tests/tcp_lo0_board_test.cpp
  tests/net/link_board_test.cpp dev/ata/tests/atapi_board_test.cpp
  kern/tests/subr_disklabel_board_test.cpp dev/dkwedge/tests/dk_board_test.cpp
  dev/ata/tests/ata_board_test.cpp dev/ata/tests/ide_board_test.cpp
  dev/pci/tests/pciide_board_test.cpp dev/pci/tests/pdcsii_board_test.cpp
  dev/pci/tests/pciide_chips_board_test.cpp ufs/tests/ffs_wapbl_board_test.cpp
  ufs/tests/ufs_dir_board_test.cpp ufs/tests/ffs_format_board_test.cpp
  ufs/tests/ffs_alloc_board_test.cpp ufs/tests/ffs_bench_board_test.cpp
  kern/tests/select_board_test.cpp kern/tests/sys_pipe_board_test.cpp
  kern/tests/mqsem_board_test.cpp kern/tests/sysv_msg_board_test.cpp
  kern/tests/sysv_semshm_board_test.cpp kern/tests/sysv_semshm_programs.S
  kern/tests/ipc_fuzz_board_test.cpp kern/tests/kern_event_board_test.cpp
  kern/tests/itimer_board_test.cpp kern/tests/klog_board_test.cpp kern/tests/tty_board_test.cpp
  kern/tests/mm_board_test.cpp kern/tests/pty_board_test.cpp kern/tests/pty_board_support.cpp
  kern/tests/tty_input_board_test.cpp kern/tests/cons_redirect_board_test.cpp
  kern/tests/tty_fuzz_board_test.cpp ufs/tests/ufs_extattr_board_test.cpp
  dev/tests/fss_board_test.cpp ufs/tests/ffs_snapshot_board_test.cpp ufs/tests/ffs_board_support.cpp
  dev/tests/md_board_test.cpp dev/pci/tests/viaide_board_test.cpp uvm/tests/swap_board_test.cpp
  dev/tests/vnd_board_test.cpp dev/tests/ccd_board_test.cpp netinet6/tests/inet6_board_test.cpp
  netinet6/tests/in6link_board_test.cpp dev/wscons/tests/wscons_board_test.cpp
  dev/wscons/tests/wsdisplay_board_test.cpp dev/wscons/tests/wsemul_board_test.cpp
  dev/ic/tests/com_board_test.cpp ddb/tests/db_lex_board_test.cpp
  ddb/tests/db_command_board_test.cpp ddb/tests/db_sym_board_test.cpp
  arch/arm/tests/db_board_test.cpp opencrypto/tests/deflate_board_test.cpp
  opencrypto/tests/crypto_board_test.cpp dev/pci/tests/hifn_board_test.cpp
  dev/scsipi/tests/cd_board_test.cpp dev/scsipi/tests/sd_board_test.cpp
  dev/scsipi/tests/sd_scsi_board_test.cpp dev/ic/tests/sym_two_disks_board_test.cpp
  dev/scsipi/tests/uk_tape_board_test.cpp dev/scsipi/tests/scsi_periph_board_test.cpp
  dev/pci/tests/ubsec_board_test.cpp ddb/tests/db_session_board_test.cpp
  opencrypto/tests/cryptodev_user_board_test.cpp dev/usb/tests/usb_xfer_board_test.cpp
  dev/ic/tests/adv_board_test.cpp dev/pci/tests/iha_board_test.cpp)
set(SORVIK_LINK_ORDER_KERNEL_TLP_PCI_SOURCES
  dev/pci/if_tlp_pci.cpp dev/ic/tulip_nway.cpp)
set(SORVIK_LINK_ORDER_KERNEL_USB_SOURCES
  dev/usb/usb.cpp dev/usb/usbdi.cpp dev/usb/usbdi_util.cpp dev/usb/usb_subr.cpp dev/usb/uhub.cpp
  dev/usb/usb_task.cpp dev/usb/usb_mem.cpp dev/usb/usb_quirks.cpp dev/usb/ezload.cpp
  dev/usb/uyap.cpp dev/usb/uyap_firmware_standin.cpp)
set(SORVIK_LINK_ORDER_UFSDIR_SOURCES
  ufs/ufs/ufs_lookup.cpp ufs/ufs/ufs_rename.cpp)
set(SORVIK_LINK_ORDER_UFSVNOPS_SOURCES
  ufs/ufs/ufs_readwrite.cpp ufs/ffs/ffs_fsync.cpp ufs/ufs/ufs_vnops.cpp)
