#!/bin/sh
# A 53c8xx whose script processor never runs: every probe command of the
# bus scan must time out, reset the bus and come back, so the scan ends
# and the boot reaches the root-device question instead of hanging.
# Usage: esiop_stuck_check.sh EMU KERNEL WORKDIR
set -u
emu=$1 kernel=$2 work=$3
mkdir -p "$work"
truncate -s 0 "$work/disk.img"
truncate -s 4M "$work/disk.img"
"$emu" --rtc-time 1700000000 --budget 40G --timeout 120 --scsi sym,product=0x0f,scripts=stuck \
    --disk "$work/disk.img,scsi=0,target=1" "$kernel" </dev/null >"$work/console" 2>&1 &
pid=$!
# At the root-device question the scan is over and the kernel waits for an
# answer that never comes: the boot is stopped there, not at the time-out.
while kill -0 $pid 2>/dev/null; do
    if grep -qF "root device:" "$work/console"; then
        kill $pid
        break
    fi
    sleep 0.2
done
wait $pid
fail=0
need() {
    if grep -qF -- "$1" "$work/console"; then echo "ok: $1"; else echo "FAIL: no \"$1\""; fail=1; fi
}
need "probe(esiop0:0:1:0): command timeout, CDB: 0x12 00 00 00 24 00"
need "probe(esiop0:0:1:0): command with tag id -1 reset"
need "probe(esiop0:0:15:0): command with tag id -1 reset"
need "root device:"
if grep -q "panic" "$work/console"; then echo "FAIL: panic"; fail=1; fi
[ $fail = 0 ] || tail -20 "$work/console"
exit $fail
