// Property lists in and out of the calling process as XML text.  May
// sleep; every kernel buffer is freed on every path, and a region mapped
// for a copy-out that then fails is unmapped again.
#include <machine/param.h>

#include "lib/libkern/libkern.h"
#include "lib/libprop/prop_object_impl.h"
#include "sys/errno.h"
#include "sys/lwp.h"
#include "sys/malloc.h"
#include "sys/systm.h"
#include "uvm/uvm_extern.h"

// Moves property lists between kernel objects and XML text in the calling process. On the way in,
// the public copy-in calls go through copyin_object, which bounds the length, fetches and
// terminates the text, and hands it to the parser for the wanted type. On the way out,
// copyout_object picks the writer from the object's own type, maps new anonymous memory in the
// current process and records its address in the proplist_buf. The ioctl forms first test the
// direction bits of the command.
unsigned int prop_object_copyin_limit = 65536;

namespace {

int copyin_object(const struct proplist_buf* ref, prop_type_t type, prop_object_t* objp) {
    // Checked before allocating, so the request stays bounded and the added terminator byte cannot
    // overflow. With the limit at 65536, a length of 65535 passes and allocates 65536 bytes, while
    // 65536 is refused.
    if (ref->plb_len >= prop_object_copyin_limit) return EINVAL;
    auto* buf = static_cast<char*>(kern_malloc(ref->plb_len + 1, 0));
    if (buf == nullptr) return ENOMEM;
    int error = copyin(ref->plb_addr, buf, ref->plb_len);
    if (error != 0) {
        kern_free(buf);
        return error;
    }
    // The parser scans to a NUL and is given no length, so the text must be terminated here.
    buf[ref->plb_len] = '\0';
    prop_object_t obj;
    switch (type) {
    case PROP_TYPE_DICTIONARY: obj = prop_dictionary_internalize(buf); break;
    case PROP_TYPE_ARRAY: obj = prop_array_internalize(buf); break;
    default: kern_free(buf); return ENOTSUP;
    }
    kern_free(buf);
    if (obj == nullptr) return EIO;
    *objp = obj;
    return 0;
}

int copyout_object(struct proplist_buf* ref, prop_object_t obj) {
    char* text;
    switch (prop_object_type(obj)) {
    case PROP_TYPE_DICTIONARY: text = prop_dictionary_externalize(static_cast<prop_dictionary_t>(obj)); break;
    case PROP_TYPE_ARRAY: text = prop_array_externalize(static_cast<prop_array_t>(obj)); break;
    default: return ENOTSUP;
    }
    if (text == nullptr) return ENOMEM;
    size_t len = libkern::strlen(text) + 1;
    // Mappings come in whole pages. With 4096-byte pages, a text of 5000 bytes gives 9095 masked
    // down to 8192.
    vsize_t size = (len + PAGE_MASK) & ~static_cast<vsize_t>(PAGE_MASK);
    struct proc* p = curlwp->l_proc;
    vaddr_t uaddr = 0;
    int error = uvm_mmap_anon(p, &uaddr, size);
    if (error == 0) {
        error = copyout(text, reinterpret_cast<void*>(uaddr), len);
        if (error == 0) {
            // Set only after the copy succeeded, so a failure leaves ref as it was. The length
            // counts the NUL but not the page padding.
            ref->plb_addr = reinterpret_cast<void*>(uaddr);
            ref->plb_len = len;
        } else {
            // Nothing the caller can find: do not leave it mapped.
            (void)uvm_munmap_anon(p, uaddr, size);
        }
    }
    kern_free(text);
    return error;
}

}  // namespace

int prop_dictionary_copyin(const struct proplist_buf* ref, prop_dictionary_t* dp) {
    prop_object_t o;
    int error = copyin_object(ref, PROP_TYPE_DICTIONARY, &o);
    if (error == 0) *dp = static_cast<prop_dictionary_t>(o);
    return error;
}

int prop_array_copyin(const struct proplist_buf* ref, prop_array_t* ap) {
    prop_object_t o;
    int error = copyin_object(ref, PROP_TYPE_ARRAY, &o);
    if (error == 0) *ap = static_cast<prop_array_t>(o);
    return error;
}

int prop_dictionary_copyin_ioctl(const struct proplist_buf* ref, unsigned long cmd, prop_dictionary_t* dp) {
    // Tested before ref is read; a command without the input bit leaves *dp untouched.
    if (!(cmd & PROP_IOC_IN)) return EFAULT;
    return prop_dictionary_copyin(ref, dp);
}

int prop_array_copyin_ioctl(const struct proplist_buf* ref, unsigned long cmd, prop_array_t* ap) {
    if (!(cmd & PROP_IOC_IN)) return EFAULT;
    return prop_array_copyin(ref, ap);
}

int prop_dictionary_copyout(struct proplist_buf* ref, prop_dictionary_t d) { return copyout_object(ref, d); }

int prop_array_copyout(struct proplist_buf* ref, prop_array_t a) { return copyout_object(ref, a); }

int prop_dictionary_copyout_ioctl(struct proplist_buf* ref, unsigned long cmd, prop_dictionary_t d) {
    if (!(cmd & PROP_IOC_OUT)) return EFAULT;
    return copyout_object(ref, d);
}

int prop_array_copyout_ioctl(struct proplist_buf* ref, unsigned long cmd, prop_array_t a) {
    if (!(cmd & PROP_IOC_OUT)) return EFAULT;
    return copyout_object(ref, a);
}
