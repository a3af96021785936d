/* access.cpp - pieces shared by the envelope and recipient access mappings (access.h). */
#include "submit/access.h"

#include "core/elements.h"
#include "core/lists.h"
#include "core/numbers.h"
#include "core/vstring.h"
#include "os/osmsg.h"
#include "os/trace.h"

#include <cctype>
#include <memory>

namespace orve::access {

namespace {
constexpr double MM_SPAM_ADJUST_MAX = 10000.0;
constexpr double NO_SPAM_LEVEL = -1e20;
} // namespace

bool has(const mm_char_set &f, char letter) {
    return mm_char_set_has(f, static_cast<unsigned char>(std::tolower(static_cast<unsigned char>(letter)))) ||
           mm_char_set_has(f, static_cast<unsigned char>(std::toupper(static_cast<unsigned char>(letter))));
}

bool integer_of(const vstring &v, int32_t *value) {
    if (v.length <= 0)
        return false;
    int32_t at = 1;
    return getnum(&v, &at, value, orve::byte_set{});
}

void send_operator(const vstring &text) {
    os_sndopr(&text, mm_master_table != nullptr ? mm_master_table->sndopr_priority : 0);
}

bool elements::take(vstring *out) {
    out->length = 0;
    return catelement(out, next++, '|', &text);
}

void push_capture(mm_context *c, mm_alias_arguments *a, const vstring &list, int32_t indent, const char *trace) {
    auto big = std::make_unique<bigvstring>();
    big->length = 0;
    catbigvstring(big.get(), &list);
    for (int32_t k = 0;; k++) {
        vstring adr{};
        // The list ends at its last item or at the first empty one: an empty capture address
        // would ask for a copy to nobody.
        if (!catbigquoteelement(&adr, k, ',', big.get(), nullptr) || adr.length == 0)
            break;
        if (c->mm_context_debug > 0)
            debug_write_line(trace, indent, "", &adr);
        vstringl *node = nullptr;
        new_vstringl_cache(&node);
        if (node == nullptr)
            return;
        copyvstring(&node->val, &adr);
        node->link = c->mm_last_main;
        c->mm_last_main = node;
        node->prev = static_cast<vstringl *>(a->capture_stack);
        a->capture_stack = node;
    }
}

void adjust_spam(mm_context *c, const vstring &v) {
    int32_t at = 0;
    while (at < v.length && !std::isdigit(static_cast<unsigned char>(v.body[at])) &&
           v.body[at] != '+' && v.body[at] != '-')
        at++;
    if (at >= v.length)
        return;
    vstring number{};
    catnchar(&number, v.body + at, v.length - at);
    int32_t pos = 1;
    double d = 0;
    orve::byte_set stop{};
    for (int ch = 0; ch < 256; ch++)
        if (!std::isdigit(ch) && ch != '.' && ch != '+' && ch != '-' && ch != 'e' && ch != 'E')
            stop.add(static_cast<unsigned char>(ch));
    if (!getreal(&number, &pos, &d, stop))
        return;
    if (d > MM_SPAM_ADJUST_MAX)
        d = MM_SPAM_ADJUST_MAX;
    if (d < -MM_SPAM_ADJUST_MAX)
        d = -MM_SPAM_ADJUST_MAX;
    if (c->mm_spamlevel == NO_SPAM_LEVEL)
        c->mm_spamlevel = 0;
    c->mm_spamlevel += d;
    if (c->mm_spamtext.length > 0)
        catvstrings(&c->mm_spamtext, " ");
    catvstring(&c->mm_spamtext, &v);
}

bool mapping_present(int32_t handle) {
    const mm_master_record *m = mm_master_table;
    return m != nullptr && handle > 0 && m->known_mapping_map != nullptr && handle < m->known_mapping_size &&
           m->known_mapping_map[handle] > 0;
}

const vstring *probe_return_address(const mm_context *c, int32_t bit) {
    const mm_master_record *m = mm_master_table;
    if (m != nullptr && (m->use_orig_return & bit) != 0)
        return &c->mm_return_address;
    if (m != nullptr && (m->use_canonical_return & bit) != 0)
        return &c->mm_canonical_return_address;
    return &c->mm_mapped_return_address;
}

} // namespace orve::access
