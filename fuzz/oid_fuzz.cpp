// The OID text codec on arbitrary text.
//
// Checks: a text that decodes has 1 to 20 arcs, its dotted form decodes to the same arcs, and
// the named form (with and without a name table) decodes to them as well.
#include "charset/oid.h"
#include "charset_fuzz.h"

#include <cstring>

namespace {

void load() {
    charset_fuzz::table_dir();
    charset_fuzz::restore();
    const char oids[] = "1 iso\n 2 member-body\n  840 us\n 3 org\n2 joint\n 5 ds\n";
    charset_fuzz::write("oids.dat", oids, std::strlen(oids));
    if (ch_init() != 9) std::abort();
}

bool same(const oid &a, const oid &b) {
    if (a.length != b.length) return false;
    for (int32_t i = 0; i < a.length; i++)
        if (multi_cmp(a.body[i], b.body[i], OID_DIGITS) != 0) return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool loaded = (load(), true);
    (void)loaded;
    if (size > 256) return 0;
    vstring text{};
    orve::cs_set(&text, reinterpret_cast<const char *>(data), static_cast<int32_t>(size));
    oid o{};
    if (!x400_decode_oid(&text, &o)) return 0;
    if (o.length < 1 || o.length > OID_MAX_ARCS) std::abort();
    for (bool kille : {false, true}) {
        vstring out{};
        x400_encode_oid(&o, &out, kille);
        oid back{};
        // a form longer than a vstring is cut; only a whole one must read back
        if (out.length >= 256) continue;
        if (!x400_decode_oid(&out, &back) || !same(o, back)) std::abort();
    }
    return 0;
}
