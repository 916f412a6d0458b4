// The page-replacement policy: two queues (active, inactive) swept like a
// clock hand, with minimum and maximum shares of memory for anonymous,
// file and program-text pages so that one kind cannot push the others
// out.  The physical map keeps the referenced bits (it emulates them with
// faults); the queues hold every unwired managed page that is in use.
//
// Locks: uvm_pageqlock guards the queues, their counts, the inactive
// target and the scan state; the owners' locks are only tried (the normal
// order is owner, then the page queues).

#include <stdint.h>

#include <machine/pmap.h>

#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/evcnt.h"
#include "sys/ilist.h"
#include "sys/systm.h"
#include "uvm/uvm_anon.h"
#include "uvm/uvm_extern.h"
#include "uvm/uvm_object.h"
#include "uvm/uvm_page.h"
#include "uvm/uvm_pdaemon.h"
#include "uvm/uvm_pdpolicy.h"
#include "uvm/uvm_swap.h"

namespace {

// A tail queue of pages through their pageq link.
using page_queue = itailq<&vm_page::pageq>;

void pq_init(struct pglist* q) { page_queue(*q).init(); }

void pq_insert_tail(struct pglist* q, struct vm_page* pg) { page_queue(*q).insert_tail(pg); }

void pq_remove(struct pglist* q, struct vm_page* pg) { page_queue(*q).remove(pg); }

// The lists, the counts and each page's PQ_ACTIVE or PQ_INACTIVE flag describe the same thing
// three times, so code that moves a page must change all three under one hold of uvm_pageqlock.
struct pdpol_state {
    struct pglist s_activeq;    // PQ_PRIVATE2
    struct pglist s_inactiveq;  // PQ_PRIVATE1
    int s_active;
    int s_inactive;
    // Zero until the first uvmpdpol_tune; until then uvmpdpol_needsscan_p finds no shortage.
    int s_inactarg;
    // A kind at or below its minimum is protected from reclaim for the pass.
    struct vm_pct_setting s_anonmin;
    struct vm_pct_setting s_filemin;
    struct vm_pct_setting s_execmin;
    // The maxima are soft: nothing here stops a kind from growing past one. Exceeding it only
    // makes the kinds that are not over theirs protected, so reclaim falls on the one that is.
    struct vm_pct_setting s_anonmax;
    struct vm_pct_setting s_filemax;
    struct vm_pct_setting s_execmax;
    struct vm_pct_setting s_inactivepct;
};

// Carried from one uvmpdpol_selectvictim call to the next, because the daemon works on each victim
// between calls. uvmpdpol_scaninit rewrites it for each pass.
struct pdpol_scanstate {
    // Tells the start of a pass from its end, since ss_nextpg is null in both cases.
    bool ss_first;
    bool ss_anonreact;
    bool ss_filereact;
    bool ss_execreact;
    // Only a hint: the page may leave the inactive queue while the daemon has uvm_pageqlock
    // dropped, so its flag is checked before it is used.
    struct vm_page* ss_nextpg;
};

pdpol_state pdpol_st;
pdpol_scanstate pdpol_ss;

// A page has at most one of these two flags. It names the list that the page's single pageq link
// is on.
constexpr uint16_t PQ_INACTIVE = PQ_PRIVATE1;
constexpr uint16_t PQ_ACTIVE = PQ_PRIVATE2;

// The three minima together must leave room for the kernel and the rest.
int min_check(struct vm_pct_setting* pct, int value) {
    pdpol_state& s = pdpol_st;
    // The setting being changed counts with its proposed value, the other two with their current
    // ones. With filemin 10 and execmin 5, an anonmin of 80 totals 95 and passes, while 81 totals
    // 96 and gets EINVAL.
    int total = value;
    if (pct != &s.s_anonmin) total += uvm_pctparam_get(&s.s_anonmin);
    if (pct != &s.s_filemin) total += uvm_pctparam_get(&s.s_filemin);
    if (pct != &s.s_execmin) total += uvm_pctparam_get(&s.s_execmin);
    return total > 95 ? EINVAL : 0;
}

struct evcnt pdpol_reactexec = EVCNT_INITIALIZER(EVCNT_KIND_MISC, nullptr, "pdpolicy", "reactexec");
struct evcnt pdpol_reactfile = EVCNT_INITIALIZER(EVCNT_KIND_MISC, nullptr, "pdpolicy", "reactfile");
struct evcnt pdpol_reactanon = EVCNT_INITIALIZER(EVCNT_KIND_MISC, nullptr, "pdpolicy", "reactanon");

// Reads the bit without clearing it; uvmpdpol_pagedeactivate is where it is reset.
bool page_referenced(struct vm_page* pg) { return (VM_PAGE_TO_PPI(pg)->ppi_attrs & PVF_REF) != 0; }

// The node names, for the sysctl set-up and uvmpdpol_param.
struct pdpol_param {
    const char* name;
    // A pointer to member, so the table stays constant and is applied to pdpol_st at the point of
    // use.
    struct vm_pct_setting pdpol_state::*field;
    const char* desc;
};
constexpr pdpol_param pdpol_params[] = {
    {"anonmin", &pdpol_state::s_anonmin, "Percentage of physical memory reserved for anonymous application data"},
    {"filemin", &pdpol_state::s_filemin, "Percentage of physical memory reserved for cached file data"},
    {"execmin", &pdpol_state::s_execmin, "Percentage of physical memory reserved for cached executable data"},
    {"anonmax", &pdpol_state::s_anonmax,
     "Percentage of physical memory which will be reclaimed from other usage for anonymous application data"},
    {"filemax", &pdpol_state::s_filemax,
     "Percentage of physical memory which will be reclaimed from other usage for cached file data"},
    {"execmax", &pdpol_state::s_execmax,
     "Percentage of physical memory which will be reclaimed from other usage for cached executable data"},
    {"inactivepct", &pdpol_state::s_inactivepct, "Percentage of inactive queue of the entire (active + inactive) queue"},
};

}  // namespace

EVCNT_ATTACH_STATIC(pdpol_reactexec);
EVCNT_ATTACH_STATIC(pdpol_reactfile);
EVCNT_ATTACH_STATIC(pdpol_reactanon);

// Returns the live setting inside pdpol_st, not a copy, or null for a name that is not in the
// table.
struct vm_pct_setting* uvmpdpol_param(const char* name) {
    for (const pdpol_param& p : pdpol_params)
        if (strcmp(p.name, name) == 0) return &(pdpol_st.*p.field);
    return nullptr;
}

extern "C" {

void uvmpdpol_init(void) {
    pdpol_state& s = pdpol_st;
    pq_init(&s.s_activeq);
    pq_init(&s.s_inactiveq);
    s.s_active = 0;
    s.s_inactive = 0;
    s.s_inactarg = 0;
    uvm_pctparam_init(&s.s_inactivepct, 33, nullptr);
    uvm_pctparam_init(&s.s_anonmin, 10, min_check);
    uvm_pctparam_init(&s.s_filemin, 10, min_check);
    uvm_pctparam_init(&s.s_execmin, 5, min_check);
    // The maxima are thresholds rather than shares to divide up, so they may add up to more than
    // 100 and need no joint check.
    uvm_pctparam_init(&s.s_anonmax, 80, nullptr);
    uvm_pctparam_init(&s.s_filemax, 50, nullptr);
    uvm_pctparam_init(&s.s_execmax, 30, nullptr);
    pdpol_ss = {};
}

void uvmpdpol_reinit(void) {}

void uvmpdpol_estimatepageable(int* active, int* inactive) {
    if (active != nullptr) *active = pdpol_st.s_active;
    if (inactive != nullptr) *inactive = pdpol_st.s_inactive;
}

// Does nothing for a page on neither queue, so callers need not test first.
void uvmpdpol_pagedequeue(struct vm_page* pg) {
    pdpol_state& s = pdpol_st;
    if (pg->pqflags & PQ_ACTIVE) {
        pq_remove(&s.s_activeq, pg);
        pg->pqflags &= static_cast<uint16_t>(~PQ_ACTIVE);
        s.s_active--;
    }
    if (pg->pqflags & PQ_INACTIVE) {
        pq_remove(&s.s_inactiveq, pg);
        pg->pqflags &= static_cast<uint16_t>(~PQ_INACTIVE);
        s.s_inactive--;
    }
}

// A page that is already active moves to the tail, the end that uvmpdpol_balancequeue reaches
// last.
void uvmpdpol_pageactivate(struct vm_page* pg) {
    uvmpdpol_pagedequeue(pg);
    pq_insert_tail(&pdpol_st.s_activeq, pg);
    pg->pqflags |= PQ_ACTIVE;
    pdpol_st.s_active++;
}

void uvmpdpol_pagedeactivate(struct vm_page* pg) {
    pdpol_state& s = pdpol_st;
    if (pg->pqflags & PQ_ACTIVE) {
        pq_remove(&s.s_activeq, pg);
        pg->pqflags &= static_cast<uint16_t>(~PQ_ACTIVE);
        s.s_active--;
    }
    // A page that is already inactive keeps both its place and its reference bit, so repeated
    // calls neither delay its turn nor hide a use.
    if ((pg->pqflags & PQ_INACTIVE) == 0) {
        // A fresh start on the inactive queue: only a use from now on
        // counts as a reference.
        (void)pmap_clear_reference(VM_PAGE_TO_PPI(pg));
        pq_insert_tail(&s.s_inactiveq, pg);
        pg->pqflags |= PQ_INACTIVE;
        s.s_inactive++;
    }
}

void uvmpdpol_pageenqueue(struct vm_page* pg) { uvmpdpol_pageactivate(pg); }

bool uvmpdpol_pageisqueued_p(struct vm_page* pg) { return (pg->pqflags & (PQ_ACTIVE | PQ_INACTIVE)) != 0; }

void uvmpdpol_anfree(struct vm_anon*) {}

void uvmpdpol_tune(void) {
    pdpol_state& s = pdpol_st;
    s.s_inactarg = uvm_pctparam_apply(&s.s_inactivepct, s.s_active + s.s_inactive);
    // Keeps the target above free_target however short the queues are. With 900 queued pages, 33
    // percent is a little under 300; a free_target of 400 raises that to 401.
    if (s.s_inactarg <= uvmexp.free_target) s.s_inactarg = uvmexp.free_target + 1;
}

bool uvmpdpol_needsscan_p(void) { return pdpol_st.s_inactive < pdpol_st.s_inactarg; }

void uvmpdpol_scaninit(void) {
    pdpol_state& s = pdpol_st;
    pdpol_scanstate& ss = pdpol_ss;
    // Shares are taken of the queued and free pages together; wired pages, being on neither queue,
    // do not count.
    const int t = s.s_active + s.s_inactive + uvmexp.free;
    const int anon = static_cast<int>(uvmexp.anon_pages);
    const int file = static_cast<int>(uvmexp.file_pages);
    const int exec = static_cast<int>(uvmexp.exec_pages);
    const bool anonunder = anon <= uvm_pctparam_apply(&s.s_anonmin, t);
    const bool fileunder = file <= uvm_pctparam_apply(&s.s_filemin, t);
    const bool execunder = exec <= uvm_pctparam_apply(&s.s_execmin, t);
    const bool anonover = anon > uvm_pctparam_apply(&s.s_anonmax, t);
    const bool fileover = file > uvm_pctparam_apply(&s.s_filemax, t);
    const bool execover = exec > uvm_pctparam_apply(&s.s_execmax, t);
    // A kind is protected when it is at or under its minimum, or when another kind is over its
    // maximum and it is not. With the default settings, t = 1000, 300 anonymous, 550 file and 100
    // text pages, only file is over (550 > 500), so anonymous and text pages are protected and
    // file pages are reclaimed.
    bool anonreact = anonunder || (!anonover && (fileover || execover));
    bool filereact = fileunder || (!fileover && (anonover || execover));
    bool execreact = execunder || (!execover && (anonover || fileover));
    // Protecting every kind protects nothing: reclaim as if no share held.
    if (filereact && execreact && (anonreact || uvm_swapisfull())) anonreact = filereact = execreact = false;
    // With swap full, protecting both file and text would leave only anonymous pages, whose dirty
    // data has nowhere to go; that case has cleared all three flags too.
    ss.ss_anonreact = anonreact;
    ss.ss_filereact = filereact;
    ss.ss_execreact = execreact;
    ss.ss_first = true;
    ss.ss_nextpg = nullptr;
}

// uvmpd_trylockowner returns the lock it took, which the analysis cannot name.
struct vm_page* uvmpdpol_selectvictim(void) NO_THREAD_SAFETY_ANALYSIS {
    pdpol_state& s = pdpol_st;
    pdpol_scanstate& ss = pdpol_ss;
    for (;;) {
        struct vm_page* pg;
        if (ss.ss_first) {
            pg = page_queue(s.s_inactiveq).first();
            ss.ss_first = false;
        } else {
            pg = ss.ss_nextpg;
            // The remembered page may have been activated or freed since, and its link then no
            // longer leads along this queue. The sweep restarts at the head, so a pass can meet a
            // page twice. A null hint stays null and ends the pass.
            if (pg != nullptr && (pg->pqflags & PQ_INACTIVE) == 0) pg = page_queue(s.s_inactiveq).first();
        }
        if (pg == nullptr) return nullptr;
        // Read before pg can be activated below, which relinks it into the other queue.
        ss.ss_nextpg = page_queue::next(pg);
        uvmexp.scans++;

        // If the owner is busy the reference test is skipped, and the page may still be returned;
        // the daemon then tries the lock itself.
        if (kmutex_t* lock = uvmpd_trylockowner(pg); lock != nullptr) {
            const bool referenced = page_referenced(pg);
            if (referenced) {
                uvmpdpol_pageactivate(pg);
                uvmexp.reactivate++;
            }
            mutex_exit(lock);
            if (referenced) continue;
        }

        struct uvm_object* uobj = pg->uobject;
        if (uobj != nullptr && UVM_OBJ_IS_VNODE(uobj)) {
            const bool text = uvn_text_p(uobj);
            if (text ? ss.ss_execreact : ss.ss_filereact) {
                uvmpdpol_pageactivate(pg);
                (text ? pdpol_reactexec : pdpol_reactfile).ev_count++;
                continue;
            }
        } else if (uobj == nullptr ? pg->uanon != nullptr : UVM_OBJ_IS_AOBJ(uobj)) {
            // Reached for pages of an anon without an object and for aobj pages. Pages of other
            // objects belong to no share and go straight to the caller.
            if (ss.ss_anonreact) {
                uvmpdpol_pageactivate(pg);
                pdpol_reactanon.ev_count++;
                continue;
            }
        }
        // No owner lock is held on return. If the caller leaves the page queued, the next call
        // still moves on through ss_nextpg.
        return pg;
    }
}

// uvmpd_trylockowner returns the lock it took, which the analysis cannot name.
void uvmpdpol_balancequeue(int swap_shortage) NO_THREAD_SAFETY_ANALYSIS {
    pdpol_state& s = pdpol_st;
    // Zero or negative when the inactive queue is long enough; the walk then runs only for
    // swap_shortage.
    int inactive_shortage = s.s_inactarg - s.s_inactive;
    // Deactivating moves the page: the walk has read its next already.
    for (struct vm_page* pg : page_queue(s.s_activeq).safe()) {
        if (inactive_shortage <= 0 && swap_shortage <= 0) break;
        // The two needs are counted separately, and one page can serve both. This call takes and
        // releases the owner's lock itself, so it comes before the lock is taken below.
        if (swap_shortage > 0 && (pg->pqflags & (PQ_ANON | PQ_AOBJ)) != 0 && uvmpd_trydropswap(pg)) swap_shortage--;
        if (inactive_shortage > 0) {
            // A page whose owner is locked stays active and is not counted, so the walk can reach
            // the end of the queue with a shortage left.
            if (kmutex_t* lock = uvmpd_trylockowner(pg); lock != nullptr) {
                uvmpdpol_pagedeactivate(pg);
                uvmexp.deactivate++;
                inactive_shortage--;
                mutex_exit(lock);
            }
        }
    }
}

void uvmpdpol_sysctlsetup(void) {
    for (const pdpol_param& p : pdpol_params)
        uvm_pctparam_createsysctlnode(&(pdpol_st.*p.field), p.name, p.desc);
}

}  // extern "C"
