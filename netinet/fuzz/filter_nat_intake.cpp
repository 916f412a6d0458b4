// NAT records for the filter objects fuzzer: a record of type 5 goes
// through the NAT device's rule commands (add, remove, add again and
// purge), and the same bytes, when long enough, through session restore
// as a save record.  Every rule and session goes again afterwards.  A
// call with no record sets the NAT tables up once (before the fuzzer
// counts allocations).
#include <stdint.h>
#include <string.h>

#include "netinet/ip_fil.h"
#include "netinet/ip_fil_obj.h"
#include "netinet/ip_nat.h"
#include "netinet/ip_nat_rec.h"
#include "sys/file.h"
#include "sys/rwlock.h"

int ipf_nat_rule_intake(ipf_main_soft* softc, const void* rec, uint32_t len)
{
	auto* softn = static_cast<ipf_nat_soft*>(softc->nat_soft);
	if (softn == nullptr) return -1;
	if (rec == nullptr) {
		if (!softn->ipf_nat_inited && ipf_nat_soft_init(softc, softn) != 0) return -1;
		softc->running = 1;
		return 0;
	}
	// The host's copyin cannot fail softly past the fuzzer's user memory
	// (64 KB): records claiming more are left to the size checks' tests.
	constexpr uint32_t kReach = 60000;
	uint32_t claim = 0;
	if (len >= 124) memcpy(&claim, static_cast<const uint8_t*>(rec) + 120, 4);
	const bool rule_ok = claim <= kReach;
	uint32_t dsize = 0;
	if (len >= NAT_SAVE_FIXED_SZ) memcpy(&dsize, static_cast<const uint8_t*>(rec) + 1352, 4);
	static int caller;
	ipf_obj o{};
	o.ipfo_rev = IPFILTER_VERSION;
	o.ipfo_size = len;
	o.ipfo_ptr = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(rec));
	o.ipfo_type = IPFOBJ_NATRULE;
	const unsigned long cmds[] = {IPFC_NAT_ADD, IPFC_NAT_DEL, IPFC_NAT_ADD, IPFC_NAT_PURGE};
	for (unsigned long cmd : cmds) {
		if (!rule_ok) break;
		ipf_obj io = o;
		(void)ipf_nat_ioctl(softc, &io, cmd, FREAD | FWRITE, 0, &caller);
	}
	if (len >= NAT_SAVE_FIXED_SZ && dsize <= kReach) {
		ipf_obj so = o;
		so.ipfo_type = IPFOBJ_NATSAVE;
		(void)ipf_nat_ioctl(softc, &so, IPFC_NAT_RESTORE, FREAD | FWRITE, 0, &caller);
	}
	rw_enter(&softc->nat_table_lock, RW_WRITER);
	(void)ipf_nat_clearlist(softc, softn);
	(void)ipf_nat_flushtable(softc, softn);
	rw_exit(&softc->nat_table_lock);
	ipf_nat_expire(softc);  // frees the user queues whose rules went
	return 0;
}
