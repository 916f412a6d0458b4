// The ATAPI bus: the node on an ATAPI-capable channel that starts the
// channel's completion machinery and has the adapter probe each drive, and
// the attachment of an identified drive to its driver, with the quirks of
// drives known to misbehave.

#include "dev/scsipi/atapiconf.h"

#include "sys/device.h"
#include "sys/errno.h"
#include "sys/kmem.h"
#include "sys/pmf.h"
#include "sys/systm.h"

namespace {

// The controller's adapter record carries its per-target probe routine
// right after the midlayer's part.
struct atapi_adapter_head {
    // Must stay the first member: atapibusattach casts the channel's scsipi_adapter pointer to
    // this type, which works only while both start at the same address.
    struct scsipi_adapter _generic;
    void (*atapi_probe_device)(void* atapibus_sc, int target);
};

// Each row describes a removable device of type 5 (CD-ROM) with an empty product field, because
// the whole model string is matched as the vendor.
#define ATAPI_CD(vendor, rev, quirks) {{5, 1, vendor, "", rev}, quirks}

// The drive's model string stands for the vendor field here.
const struct scsi_quirk_inquiry_pattern atapi_quirk_patterns[] = {
    ATAPI_CD("ALPS ELECTRIC CO.,LTD. DC544C", "SW03D", PQ_NOTUR),
    ATAPI_CD("CR-2801TE", "1.07", PQ_NOSENSE),
    ATAPI_CD("CREATIVECD3630E", "AC101", PQ_NOSENSE),
    ATAPI_CD("FX320S", "q01", PQ_NOSENSE),
    ATAPI_CD("GCD-R580B", "1.00", PQ_LITTLETOC),
    ATAPI_CD("HITACHI CDR-7730", "0008a", PQ_NOSENSE),
    ATAPI_CD("MATSHITA CR-574", "1.02", PQ_NOCAPACITY),
    ATAPI_CD("MATSHITA CR-574", "1.06", PQ_NOCAPACITY),
    ATAPI_CD("Memorex CRW-2642", "1.0g", PQ_NOSENSE),
    ATAPI_CD("NEC                 CD-ROM DRIVE:273", "4.21", PQ_NOTUR),
    ATAPI_CD("SANYO CRD-256P", "1.02", PQ_NOCAPACITY),
    ATAPI_CD("SANYO CRD-254P", "1.02", PQ_NOCAPACITY),
    ATAPI_CD("SANYO CRD-S54P", "1.08", PQ_NOCAPACITY),
    ATAPI_CD("CD-ROM  CDR-S1", "1.70", PQ_NOCAPACITY),
    ATAPI_CD("CD-ROM  CDR-N16", "1.25", PQ_NOCAPACITY),
};
static_assert(sizeof atapi_quirk_patterns / sizeof atapi_quirk_patterns[0] == 15);
#if __SIZEOF_POINTER__ == 4
static_assert(sizeof(struct scsi_quirk_inquiry_pattern) == 24, "a quirk row is 24 bytes");
#endif

#undef ATAPI_CD

// The callout is destroyed before the memory that holds it goes away. The size given to kmem_free
// is that of a whole scsipi_periph, so the periph must have been allocated with exactly that size.
void free_periph(struct scsipi_periph* periph) {
    callout_destroy(&periph->periph_callout);
    kmem_free(periph, sizeof *periph);
}

// A channel of another bus type, or no channel at all, gives 0, so this bus does not attach to it.
int atapibusmatch(device_t, struct cfdata*, void* aux) {
    auto* chan = static_cast<struct scsipi_channel*>(aux);
    if (chan == nullptr) return 0;
    return SCSIPI_BUSTYPE_BUSTYPE(chan->chan_bustype->bustype_type) == SCSIPI_BUSTYPE_ATAPI ? 1 : 0;
}

int atapibussubmatch(device_t parent, struct cfdata* cf, const int*, void* aux) {
    auto* sa = static_cast<struct scsipibus_attach_args*>(aux);
    // A locator of -1, or no locators, accepts a drive at any target; otherwise the number must
    // equal the drive's target. With locator 1, a drive at target 0 is refused before its driver's
    // match function is asked.
    const int drive = cf->cf_loc != nullptr ? cf->cf_loc[0] : -1;
    if (drive != -1 && drive != sa->sa_periph->periph_target) return 0;
    return config_match(parent, cf, aux);
}

void atapibusattach(device_t, device_t self, void* aux) {
    auto* sc = static_cast<struct atapibus_softc*>(device_private(self));
    auto* chan = static_cast<struct scsipi_channel*>(aux);
    // The softc and the channel's name and unit count are filled in before scsipi_channel_init and
    // the probes, since atapi_probe_device reaches the channel and the bus device through sc.
    sc->sc_dev = self;
    sc->sc_channel = chan;
    chan->chan_name = device_xname(self);
    // One logical unit per target, which is why the lookups in this file use unit 0.
    chan->chan_nluns = 1;
    aprint_naive("\n");
    aprint_normal(": %d targets\n", chan->chan_ntargets);

    // Drives are probed here, not from the completion thread.
    chan->chan_init_cb = nullptr;
    chan->chan_init_cb_arg = nullptr;
    (void)scsipi_channel_init(chan);

    if (!pmf_device_register(self, nullptr, nullptr)) aprint_error_dev(self, "couldn't establish power handler\n");

    auto* adapt = reinterpret_cast<struct atapi_adapter_head*>(chan->chan_adapter);
    // The adapter is held by a reference for the length of the probes and released after them. If
    // it cannot be enabled, the bus stays attached with no drives probed.
    if (scsipi_adapter_addref(chan->chan_adapter) != 0) return;
    if (adapt->atapi_probe_device != nullptr)
        for (int target = 0; target < chan->chan_ntargets; target++) adapt->atapi_probe_device(sc, target);
    scsipi_adapter_delref(chan->chan_adapter);
}

int atapibusdetach(device_t self, int flags) {
    auto* sc = static_cast<struct atapibus_softc*>(device_private(self));
    struct scsipi_channel* chan = sc->sc_channel;
    // The channel is shut down before its children are detached. A child that refuses, as cddetach
    // does with EBUSY for an open unit without DETACH_FORCE, ends the loop with its error.
    scsipi_channel_shutdown(chan);
    for (int target = 0; target < chan->chan_ntargets; target++) {
        struct scsipi_periph* periph = scsipi_lookup_periph(chan, target, 0);
        if (periph == nullptr || periph->periph_dev == nullptr) continue;
        // The child's going away frees the periph (atapibuschilddet).
        const int error = config_detach(periph->periph_dev, flags);
        if (error != 0) return error;
    }
    return 0;
}

// Called when a child has gone, with only its device to go by, so the targets are searched for the
// periph that names it. The periph leaves the channel before it is freed, or a later lookup would
// return freed memory.
void atapibuschilddet(device_t self, device_t child) {
    auto* sc = static_cast<struct atapibus_softc*>(device_private(self));
    struct scsipi_channel* chan = sc->sc_channel;
    for (int target = 0; target < chan->chan_ntargets; target++) {
        struct scsipi_periph* periph = scsipi_lookup_periph(chan, target, 0);
        if (periph == nullptr || periph->periph_dev != child) continue;
        scsipi_remove_periph(chan, periph);
        free_periph(periph);
        break;
    }
}

}  // namespace

extern "C" {

struct cfattach atapibus_ca = {
    "atapibus", {},      sizeof(struct atapibus_softc), DEVF_DETACH_SHUTDOWN | DEVF_PRIV_ALLOC, atapibusmatch,
    atapibusattach, atapibusdetach, nullptr, nullptr, atapibuschilddet,
};

// Autoconfiguration passes a null pnp for a drive that attaches. For one without a driver,
// atapi_probe_device calls this itself with the bus's name, which then starts the line.
int atapibusprint(void* aux, const char* pnp) {
    auto* sa = static_cast<struct scsipibus_attach_args*>(aux);
    const struct scsipi_inqpattern& inq = sa->sa_inqbuf;
    if (pnp != nullptr) aprint_normal("%s", pnp);
    // The low five bits of the inquiry's type byte are the device type.
    aprint_normal(" drive %d: <%s, %s, %s> %s %s", sa->sa_periph->periph_target, inq.vendor, inq.product,
                  inq.revision, scsipi_dtype(inq.type & 0x1f), inq.removable ? "removable" : "fixed");
    return UNCONF;
}

device_t atapi_probe_device(struct atapibus_softc* sc, int target, struct scsipi_periph* periph,
                            struct scsipibus_attach_args* sa) {
    struct scsipi_channel* chan = sc->sc_channel;
    int priority;
    const auto* row = static_cast<const struct scsi_quirk_inquiry_pattern*>(
        scsipi_inqmatch(&sa->sa_inqbuf, atapi_quirk_patterns,
                        sizeof atapi_quirk_patterns / sizeof atapi_quirk_patterns[0], sizeof atapi_quirk_patterns[0],
                        &priority));
    // The quirks go in before any driver is searched for or attached, so that the driver's first
    // commands already respect them. They are added to those the periph came with.
    if (row != nullptr) periph->periph_quirks |= row->quirks;

    if (struct cfdata* cf = config_search_ia(atapibussubmatch, sc->sc_dev, "atapibus", sa)) {
        // The periph is put on the channel before the driver attaches, so lookups by target find
        // it from then on. From here atapibuschilddet frees it, when the driver's device goes
        // away.
        scsipi_insert_periph(chan, periph);
        const int locs[1] = {target};
        // The driver's attach sets the periph's device and switch.
        return config_attach_loc(sc->sc_dev, cf, locs, sa, atapibusprint);
    }
    (void)atapibusprint(sa, device_xname(sc->sc_dev));
    aprint_normal(" not configured\n");
    // No driver took the drive and the periph was not inserted in the channel, so nothing else
    // would free it; the caller must not use it after a null return.
    free_periph(periph);
    return nullptr;
}

}  // extern "C"
