// Fuzzes the O/R text readers and the string conversions of the X.400 area.
// Checks: a list read in any psencode writes out and reads back equal; a failed read leaves
// the caller's list as it was; the presentation and personal-name readers keep their nodes
// within the limits; a personal name that encodes decodes back to a list that encodes the same;
// PrintableString decoding of an encoding gives the input; brace-form decoding of an encoding
// gives the input whenever nothing was dropped; global identifiers give two or three nodes.
#include "core/vstring.h"
#include "x400/avpl.h"
#include "x400/ortext.h"
#include "x400/strings.h"
#include "x400/trace.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

void require(bool ok) {
    if (!ok) std::abort();
}

bool same_lists(const ORattrvalue *a, const ORattrvalue *b) {
    for (; a && b; a = a->link, b = b->link) {
        if (a->keycode != b->keycode || a->precedence != b->precedence) return false;
        if (a->attrnam.length != b->attrnam.length || a->attrval.length != b->attrval.length)
            return false;
        if (std::memcmp(a->attrnam.body, b->attrnam.body, static_cast<size_t>(a->attrnam.length)) ||
            std::memcmp(a->attrval.body, b->attrval.body, static_cast<size_t>(a->attrval.length)))
            return false;
    }
    return a == nullptr && b == nullptr;
}

void check_limits(const ORattrvalue *l) {
    require(x400_avpl_length(l, X400_MAX_AVPL_NODES) <= X400_MAX_AVPL_NODES);
    for (; l; l = l->link)
        require(l->attrnam.length >= 0 && l->attrnam.length <= 40 && l->attrval.length >= 0 &&
                l->attrval.length <= 256);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string_view text(reinterpret_cast<const char *>(data), size);

    for (int32_t psencode = 0; psencode <= 3; ++psencode) {
        AVPL base = nullptr;
        require(x400_mbx_to_avpl(std::string_view("/C=US/"), &base, false, 1, X400_PS_NONE));
        const bool ok = x400_mbx_to_avpl(text, &base, psencode & 1, 2, psencode);
        check_limits(base);
        if (!ok) {
            require(base->link == nullptr && base->attrval.length == 2);
        } else {
            bigvstring out;
            out.length = 0;
            if (x400_avpl_to_mbx(base, &out, false, false, 0, 0, nullptr)) {
                AVPL back = nullptr;
                require(x400_mbx_to_avpl(std::string_view(out.body, static_cast<size_t>(out.length)),
                                         &back, false, 0, X400_PS_NONE));
                // Precedences are not written: compare with them set as the reads set them.
                int i = 0;
                for (ORattrvalue *n = back; n; n = n->link, ++i) n->precedence = i == 0 ? 1 : 2;
                require(same_lists(base, back));
                x400_disp_avpl(&back);
            }
        }
        x400_disp_avpl(&base);
    }

    AVPL p = nullptr;
    if (x400_presentation_to_avpl(text, &p, 0, size & 1)) check_limits(p);
    else require(p == nullptr);
    x400_disp_avpl(&p);

    vstring v;
    initstring(&v, text.data(), static_cast<int32_t>(size > 256 ? 256 : size));
    AVPL pn = nullptr;
    if (x400_pn_decode(&v, &pn, 0, 0, 0, 0, 0, static_cast<int32_t>(size % 2))) {
        check_limits(pn);
        vstring name, ffn, tn;
        const int32_t r = x400_pn_encode(pn, &name, &ffn, &tn, 1 | 2);
        if (r >= 1) {
            AVPL again = nullptr;
            require(x400_pn_decode(&name, &again, 0, 0, 0, 0, 0, 1));
            vstring name2;
            require(x400_pn_encode(again, &name2, &ffn, &tn, 1 | 2) >= 1);
            require(name2.length == name.length &&
                    std::memcmp(name2.body, name.body, static_cast<size_t>(name.length)) == 0);
            x400_disp_avpl(&again);
        }
    } else {
        require(pn == nullptr);
    }
    x400_disp_avpl(&pn);

    vstring enc, dec;
    const int32_t r = x400_ascii_to_printablestring(&enc, &v);
    require(enc.length <= 256 && x400_is_printablestring(&enc));
    if (r == 1) {
        require(x400_printablestring_to_ascii(&dec, &enc));
        require(dec.length == v.length && std::memcmp(dec.body, v.body, static_cast<size_t>(v.length)) == 0);
    }
    x400_printablestring_to_ascii(&dec, &v);
    require(dec.length <= 256);

    vstring brace;
    brace.length = 0;
    if (x400_teletexstring_to_ascii(&brace, &v, X400_TELETEX_REPLACE)) {
        require(x400_ascii_to_teletexstring(&dec, &brace, 1));
        require(dec.length == v.length && std::memcmp(dec.body, v.body, static_cast<size_t>(v.length)) == 0);
    }
    x400_ascii_to_teletexstring(&dec, &v, static_cast<int32_t>(size % 5));
    require(dec.length <= 256);

    AVPL g = nullptr;
    if (x400_gblid_to_avpl(&v, &g, 0, size & 1)) {
        const int32_t n = x400_avpl_length(g, 10);
        require(n == 2 || n == 3);
    } else {
        require(g == nullptr);
    }
    x400_disp_avpl(&g);
    return 0;
}
