// The user test programs' ELF images, carried as data for the launcher.
    .section .rodata
    .balign 4
    .global user_syscall_abi_elf
    .global user_syscall_abi_elf_end
user_syscall_abi_elf:
    .incbin USER_SYSCALL_ABI_ELF
user_syscall_abi_elf_end:
    .balign 4
    .global user_fork_wait_elf
    .global user_fork_wait_elf_end
user_fork_wait_elf:
    .incbin USER_FORK_WAIT_ELF
user_fork_wait_elf_end:
    .balign 4
    .global user_fork_bench_elf
    .global user_fork_bench_elf_end
user_fork_bench_elf:
    .incbin USER_FORK_BENCH_ELF
user_fork_bench_elf_end:
    .global user_mmap_calls_elf
    .global user_mmap_calls_elf_end
user_mmap_calls_elf:
    .incbin USER_MMAP_CALLS_ELF
user_mmap_calls_elf_end:
    .balign 4
    .global user_identity_elf
    .global user_identity_elf_end
user_identity_elf:
    .incbin USER_IDENTITY_ELF
user_identity_elf_end:
    .balign 4
    .global user_vm_fault_elf
    .global user_vm_fault_elf_end
user_vm_fault_elf:
    .incbin USER_VM_FAULT_ELF
user_vm_fault_elf_end:
    .balign 4
    .global user_vm_pressure_elf
    .global user_vm_pressure_elf_end
user_vm_pressure_elf:
    .incbin USER_VM_PRESSURE_ELF
user_vm_pressure_elf_end:
    .balign 4
    .global user_rnd_urandom_elf
    .global user_rnd_urandom_elf_end
user_rnd_urandom_elf:
    .incbin USER_RND_URANDOM_ELF
user_rnd_urandom_elf_end:
    .balign 4
    .global user_if_clone_calls_elf
    .global user_if_clone_calls_elf_end
user_if_clone_calls_elf:
    .incbin USER_IF_CLONE_CALLS_ELF
user_if_clone_calls_elf_end:
    .balign 4
    .global user_l2_fixture_elf
    .global user_l2_fixture_elf_end
user_l2_fixture_elf:
    .incbin USER_L2_FIXTURE_ELF
user_l2_fixture_elf_end:
    .balign 4
    .global user_tuntap_calls_elf
    .global user_tuntap_calls_elf_end
user_tuntap_calls_elf:
    .incbin USER_TUNTAP_CALLS_ELF
user_tuntap_calls_elf_end:
    .balign 4
    .global user_tun_echo_elf
    .global user_tun_echo_elf_end
user_tun_echo_elf:
    .incbin USER_TUN_ECHO_ELF
user_tun_echo_elf_end:
    .balign 4
    .global user_tap_host_elf
    .global user_tap_host_elf_end
user_tap_host_elf:
    .incbin USER_TAP_HOST_ELF
user_tap_host_elf_end:
    .balign 4
    .global user_bpf_capture_elf
    .global user_bpf_capture_elf_end
user_bpf_capture_elf:
    .incbin USER_BPF_CAPTURE_ELF
user_bpf_capture_elf_end:
    .balign 4
    .global user_pread_bench_elf
    .global user_pread_bench_elf_end
user_pread_bench_elf:
    .incbin USER_PREAD_BENCH_ELF
user_pread_bench_elf_end:
    .balign 4
    .global user_core_dump_elf
    .global user_core_dump_elf_end
user_core_dump_elf:
    .incbin USER_CORE_DUMP_ELF
user_core_dump_elf_end:
    .balign 4
    .global user_spawn_parent_elf
    .global user_spawn_parent_elf_end
user_spawn_parent_elf:
    .incbin USER_SPAWN_PARENT_ELF
user_spawn_parent_elf_end:
    .balign 4
    .global user_spawn_child_elf
    .global user_spawn_child_elf_end
user_spawn_child_elf:
    .incbin USER_SPAWN_CHILD_ELF
user_spawn_child_elf_end:
    .balign 4
    .global user_sig_bench_elf
    .global user_sig_bench_elf_end
user_sig_bench_elf:
    .incbin USER_SIG_BENCH_ELF
user_sig_bench_elf_end:
    .balign 4
    .global user_ktrace_self_elf
    .global user_ktrace_self_elf_end
user_ktrace_self_elf:
    .incbin USER_KTRACE_SELF_ELF
user_ktrace_self_elf_end:
    .balign 4
    .global user_lwp_create_elf
    .global user_lwp_create_elf_end
user_lwp_create_elf:
    .incbin USER_LWP_CREATE_ELF
user_lwp_create_elf_end:
    .balign 4
    .global user_lwp_kill_elf
    .global user_lwp_kill_elf_end
user_lwp_kill_elf:
    .incbin USER_LWP_KILL_ELF
user_lwp_kill_elf_end:
    .balign 4
    .global user_syscall_bench_elf
    .global user_syscall_bench_elf_end
user_syscall_bench_elf:
    .incbin USER_SYSCALL_BENCH_ELF
user_syscall_bench_elf_end:
    .balign 4
    .global user_ptrace_calls_elf
    .global user_ptrace_calls_elf_end
user_ptrace_calls_elf:
    .incbin USER_PTRACE_CALLS_ELF
user_ptrace_calls_elf_end:
    .balign 4
    .global user_ptrace_lwpinfo_elf
    .global user_ptrace_lwpinfo_elf_end
user_ptrace_lwpinfo_elf:
    .incbin USER_PTRACE_LWPINFO_ELF
user_ptrace_lwpinfo_elf_end:
    .balign 4
    .global user_acct_child_elf
    .global user_acct_child_elf_end
user_acct_child_elf:
    .incbin USER_ACCT_CHILD_ELF
user_acct_child_elf_end:
    .balign 4
    .global user_select_calls_elf
    .global user_select_calls_elf_end
user_select_calls_elf:
    .incbin USER_SELECT_CALLS_ELF
user_select_calls_elf_end:
    .balign 4
    .global user_select_bench_elf
    .global user_select_bench_elf_end
user_select_bench_elf:
    .incbin USER_SELECT_BENCH_ELF
user_select_bench_elf_end:
    .global user_pipe_calls_elf
    .global user_pipe_calls_elf_end
user_pipe_calls_elf:
    .incbin USER_PIPE_CALLS_ELF
user_pipe_calls_elf_end:
    .global user_aio_calls_elf
    .global user_aio_calls_elf_end
user_aio_calls_elf:
    .incbin USER_AIO_CALLS_ELF
user_aio_calls_elf_end:
    .global user_mqsem_calls_elf
    .global user_mqsem_calls_elf_end
user_mqsem_calls_elf:
    .incbin USER_MQSEM_CALLS_ELF
user_mqsem_calls_elf_end:
    .global user_sysv_calls_elf
    .global user_sysv_calls_elf_end
user_sysv_calls_elf:
    .incbin USER_SYSV_CALLS_ELF
user_sysv_calls_elf_end:
    .global user_ipc_fuzz_elf
    .global user_ipc_fuzz_elf_end
user_ipc_fuzz_elf:
    .incbin USER_IPC_FUZZ_ELF
user_ipc_fuzz_elf_end:
    .balign 4
    .global user_kevent_calls_elf
    .global user_kevent_calls_elf_end
user_kevent_calls_elf:
    .incbin USER_KEVENT_CALLS_ELF
user_kevent_calls_elf_end:
    .balign 4
    .global user_kevent_bench_elf
    .global user_kevent_bench_elf_end
user_kevent_bench_elf:
    .incbin USER_KEVENT_BENCH_ELF
user_kevent_bench_elf_end:
    .balign 4
    .global user_pipe_bench_elf
    .global user_pipe_bench_elf_end
user_pipe_bench_elf:
    .incbin USER_PIPE_BENCH_ELF
user_pipe_bench_elf_end:
    .balign 4
    .global user_itimer_calls_elf
    .global user_itimer_calls_elf_end
user_itimer_calls_elf:
    .incbin USER_ITIMER_CALLS_ELF
user_itimer_calls_elf_end:
    .balign 4
    .global user_memdev_calls_elf
    .global user_memdev_calls_elf_end
user_memdev_calls_elf:
    .incbin USER_MEMDEV_CALLS_ELF
user_memdev_calls_elf_end:
    .global user_klog_calls_elf
    .global user_klog_calls_elf_end
user_klog_calls_elf:
    .incbin USER_KLOG_CALLS_ELF
user_klog_calls_elf_end:
    .balign 4
    .global user_kernfs_calls_elf
    .global user_kernfs_calls_elf_end
user_kernfs_calls_elf:
    .incbin USER_KERNFS_CALLS_ELF
user_kernfs_calls_elf_end:
    .balign 4
    .global user_pty_calls_elf
    .global user_pty_calls_elf_end
user_pty_calls_elf:
    .incbin USER_PTY_CALLS_ELF
user_pty_calls_elf_end:
    .balign 4
    .global user_ptyfs_calls_elf
    .global user_ptyfs_calls_elf_end
user_ptyfs_calls_elf:
    .incbin USER_PTYFS_CALLS_ELF
user_ptyfs_calls_elf_end:
    .balign 4
    .global user_tty_fuzz_elf
    .global user_tty_fuzz_elf_end
user_tty_fuzz_elf:
    .incbin USER_TTY_FUZZ_ELF
user_tty_fuzz_elf_end:
    .balign 4
    .global user_extattr_calls_elf
    .global user_extattr_calls_elf_end
user_extattr_calls_elf:
    .incbin USER_EXTATTR_CALLS_ELF
user_extattr_calls_elf_end:
    .balign 4
    .global user_md_serve_elf
    .global user_md_serve_elf_end
user_md_serve_elf:
    .incbin USER_MD_SERVE_ELF
user_md_serve_elf_end:
    .balign 4
    .global user_puffs_serve_elf
    .global user_puffs_serve_elf_end
user_puffs_serve_elf:
    .incbin USER_PUFFS_SERVE_ELF
user_puffs_serve_elf_end:
    .balign 4
    .global user_coda_venus_elf
    .global user_coda_venus_elf_end
user_coda_venus_elf:
    .incbin USER_CODA_VENUS_ELF
user_coda_venus_elf_end:
    .balign 4
    .global user_puffs_cases_elf
    .global user_puffs_cases_elf_end
user_puffs_cases_elf:
    .incbin USER_PUFFS_CASES_ELF
user_puffs_cases_elf_end:
    .balign 4
    .global user_coda_cases_elf
    .global user_coda_cases_elf_end
user_coda_cases_elf:
    .incbin USER_CODA_CASES_ELF
user_coda_cases_elf_end:
    .balign 4
    .global user_vnd_calls_elf
    .global user_vnd_calls_elf_end
user_vnd_calls_elf:
    .incbin USER_VND_CALLS_ELF
user_vnd_calls_elf_end:
    .global user_swap_calls_elf
    .global user_swap_calls_elf_end
user_swap_calls_elf:
    .incbin USER_SWAP_CALLS_ELF
user_swap_calls_elf_end:
    .balign 4
    .global user_bpf_calls_elf
    .global user_bpf_calls_elf_end
user_bpf_calls_elf:
    .incbin USER_BPF_CALLS_ELF
user_bpf_calls_elf_end:
    .balign 4
    .global user_route_calls_elf
    .global user_route_calls_elf_end
user_route_calls_elf:
    .incbin USER_ROUTE_CALLS_ELF
user_route_calls_elf_end:
    .balign 4
    .global user_link_addr_calls_elf
    .global user_link_addr_calls_elf_end
user_link_addr_calls_elf:
    .incbin USER_LINK_ADDR_CALLS_ELF
user_link_addr_calls_elf_end:
    .balign 4
    .global user_link_frames_elf
    .global user_link_frames_elf_end
user_link_frames_elf:
    .incbin USER_LINK_FRAMES_ELF
user_link_frames_elf_end:
    .balign 4
    .global user_inet_peer_elf
    .global user_inet_peer_elf_end
user_inet_peer_elf:
    .incbin USER_INET_PEER_ELF
user_inet_peer_elf_end:
    .balign 4
    .global user_vlan_fixture_elf
    .global user_vlan_fixture_elf_end
user_vlan_fixture_elf:
    .incbin USER_VLAN_FIXTURE_ELF
user_vlan_fixture_elf_end:
    .balign 4
    .global user_atalk_peer_elf
    .global user_atalk_peer_elf_end
user_atalk_peer_elf:
    .incbin USER_ATALK_PEER_ELF
user_atalk_peer_elf_end:
    .balign 4
    .global user_tcp_peer_elf
    .global user_tcp_peer_elf_end
user_tcp_peer_elf:
    .incbin USER_TCP_PEER_ELF
user_tcp_peer_elf_end:
    .balign 4
    .global user_nfs_mount_elf
    .global user_nfs_mount_elf_end
user_nfs_mount_elf:
    .incbin USER_NFS_MOUNT_ELF
user_nfs_mount_elf_end:
    .balign 4
    .global user_nfs_exports_elf
    .global user_nfs_exports_elf_end
user_nfs_exports_elf:
    .incbin USER_NFS_EXPORTS_ELF
user_nfs_exports_elf_end:
    .balign 4
    .global user_nfs_serve_elf
    .global user_nfs_serve_elf_end
user_nfs_serve_elf:
    .incbin USER_NFS_SERVE_ELF
user_nfs_serve_elf_end:
    .balign 4
    .global user_ddb_nodes_elf
    .global user_ddb_nodes_elf_end
user_ddb_nodes_elf:
    .incbin USER_DDB_NODES_ELF
user_ddb_nodes_elf_end:
    .global user_cryptodev_calls_elf
    .global user_cryptodev_calls_elf_end
user_cryptodev_calls_elf:
    .incbin USER_CRYPTODEV_CALLS_ELF
user_cryptodev_calls_elf_end:
    .balign 4
    .global user_usb_calls_elf
    .global user_usb_calls_elf_end
user_usb_calls_elf:
    .incbin USER_USB_CALLS_ELF
user_usb_calls_elf_end:
    .balign 4
    .global user_wss_play_elf
    .global user_wss_play_elf_end
user_wss_play_elf:
    .incbin USER_WSS_PLAY_ELF
user_wss_play_elf_end:
    .balign 4
    .global user_uk_tape_tar_elf
    .global user_uk_tape_tar_elf_end
user_uk_tape_tar_elf:
    .incbin USER_UK_TAPE_TAR_ELF
user_uk_tape_tar_elf_end:
    .balign 4
    .global user_st_tape_tar_elf
    .global user_st_tape_tar_elf_end
user_st_tape_tar_elf:
    .incbin USER_ST_TAPE_TAR_ELF
user_st_tape_tar_elf_end:
    .balign 4
    .global user_uk_scsi_calls_elf
    .global user_uk_scsi_calls_elf_end
user_uk_scsi_calls_elf:
    .incbin USER_UK_SCSI_CALLS_ELF
user_uk_scsi_calls_elf_end:
    .balign 4
    .global user_userfs_bench_elf
    .global user_userfs_bench_elf_end
user_userfs_bench_elf:
    .incbin USER_USERFS_BENCH_ELF
user_userfs_bench_elf_end:
    .balign 4
    .global user_procfs_calls_elf
    .global user_procfs_calls_elf_end
user_procfs_calls_elf:
    .incbin USER_PROCFS_CALLS_ELF
user_procfs_calls_elf_end:
    .balign 4
    .global user_stp_bridge_elf
    .global user_stp_bridge_elf_end
user_stp_bridge_elf:
    .incbin USER_STP_BRIDGE_ELF
user_stp_bridge_elf_end:
    .balign 4
    .global user_midi_sense_elf
    .global user_midi_sense_elf_end
user_midi_sense_elf:
    .incbin USER_MIDI_SENSE_ELF
user_midi_sense_elf_end:
    .balign 4
    .global user_oldfs_bench_elf
    .global user_oldfs_bench_elf_end
user_oldfs_bench_elf:
    .incbin USER_OLDFS_BENCH_ELF
user_oldfs_bench_elf_end:
    .balign 4
    .global user_exec32_elf
    .global user_exec32_elf_end
user_exec32_elf:
    .incbin USER_EXEC32_ELF
user_exec32_elf_end:
    .balign 4
    .global user_abi_bench_elf
    .global user_abi_bench_elf_end
user_abi_bench_elf:
    .incbin USER_ABI_BENCH_ELF
user_abi_bench_elf_end:
