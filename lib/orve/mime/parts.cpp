/* parts.cpp - the line weave, part copying, the id-to-URL entry of a Message-ID, the HTML
 * header display and the receipt-request tests.
 *
 *   da_weave_init / da_weave_convert  line edits (insert before line n, delete line n) applied
 *                 to a line stream; 9 or the source's result (139 at its end).
 *   da_copy_part  a described part and the parts nested in it into a new, independent list.
 *   da_enter_header  the Message-ID's address as key, the URL as value; always 9.
 *   da_write_html_header  the header printed with HTML emphasis tags, its text HTML-escaped
 *                 (a Subject cannot carry markup or script into the page).
 *   da_dnr_present, da_rrr_present  0 (suppressed or absent), a positive value for a usable
 *                 request, its negative for "<>" or an unusable address.
 */
#include "mime/describe.h"

#include "core/blanks.h"
#include "core/fatal.h"
#include "core/lists.h"
#include "core/longvalue.h"
#include "core/vstring.h"
#include "mime/walk_internal.h"
#include "os/database.h"
#include "os/optionlist.h"
#include "syntax/address.h"
#include "syntax/headerstruct.h"

#include <cctype>
#include <cstring>

namespace {

constexpr int32_t OK = 9;

bool failed(int32_t v) {
    return (v & 0xff) >= 128;
}

} // namespace

// ---- weave

void da_weave_init(da_weave_context *context, vstringl *edit_list, bool wipe_list) {
    context->line_count = 0;
    context->line_list = edit_list;
    context->line_wipe = wipe_list;
}

namespace {

int32_t edit_line(const vstringl *e) {
    return static_cast<int32_t>(reinterpret_cast<intptr_t>(e->index));
}

void drop_edit(da_weave_context *w) {
    vstringl *e = w->line_list;
    w->line_list = e->link;
    if (w->line_list) w->line_list->prev = nullptr;
    if (w->line_wipe) {
        e->link = nullptr;
        dispose_vstringl_cache(&e);
    }
}

} // namespace

int32_t da_weave_convert(da_weave_context *w, bigvstring *line, void *wcontext1,
                         da_read_line_routine get_line) {
    for (;;) {
        if (w->line_list == nullptr) return get_line(wcontext1, line);
        while (w->line_list && edit_line(w->line_list) < w->line_count) drop_edit(w);
        if (w->line_list == nullptr) continue;
        vstringl *e = w->line_list;
        if (edit_line(e) > w->line_count) {
            const int32_t v = get_line(wcontext1, line);
            ++w->line_count;
            return v;
        }
        if (e->val.length >= 0) {
            orve::cs_set(line, e->val.body, e->val.length);
            drop_edit(w);
            return OK;
        }
        const int32_t v = get_line(wcontext1, line);
        if (failed(v) || v == DA_REPLY_EOF) {
            drop_edit(w);
            return v;
        }
        ++w->line_count; // the deleted line; its edit is dropped on the next round
    }
}

// ---- copying a described part

namespace {

void copy_chunks(da_describe *d, const da_describe *s) {
    d->first_chunk_ptr = d->last_chunk_ptr = nullptr;
    for (const da_chunk *c = s->first_chunk_ptr; c; c = c->next) {
        da_chunk *n = nullptr;
        da_new_chunk_cache(&n);
        std::memcpy(n->data, c->data, sizeof n->data);
        n->length = c->length;
        n->hdrs = c->hdrs;
        n->prev = d->last_chunk_ptr;
        n->next = nullptr;
        if (d->last_chunk_ptr)
            d->last_chunk_ptr->next = n;
        else
            d->first_chunk_ptr = n;
        d->last_chunk_ptr = n;
    }
}

void copy_blobs(da_describe *d, const da_describe *s) {
    d->first_blob_ptr = d->last_blob_ptr = nullptr;
    for (const da_blob *b = s->first_blob_ptr; b; b = b->next) {
        const size_t bytes = offsetof(da_blob, data) + static_cast<size_t>(b->size);
        auto *n = static_cast<da_blob *>(orve::xmalloc(bytes));
        n->size = b->size;
        n->length = b->length;
        std::memcpy(n->data, b->data, static_cast<size_t>(b->length));
        n->prev = d->last_blob_ptr;
        n->next = nullptr;
        if (d->last_blob_ptr)
            d->last_blob_ptr->next = n;
        else
            d->first_blob_ptr = n;
        d->last_blob_ptr = n;
    }
}

vstringl *copy_strings(const vstringl *s) {
    vstringl *first = nullptr, *last = nullptr;
    for (; s; s = s->link) {
        vstringl *n = nullptr;
        new_vstringl_cache(&n);
        n->val = s->val;
        n->index = s->index;
        n->link = nullptr;
        n->prev = last;
        if (last)
            last->link = n;
        else
            first = n;
        last = n;
    }
    return first;
}

int32_t copy_text(bigvstring *dss, const bigvstring *sss, bigvstringl **dst, const bigvstringl *src,
                  bool lower, void *context) {
    return copy_over(dss, sss, dst, src, lower, context);
}

void copy_part_inner(da_describe *d, const da_describe *s) {
    d->dprev = d->dnext = nullptr;
    copy_chunks(d, s);
    copy_blobs(d, s);
    if (s->headers) {
        d->headers = orve::da::new_header_store();
        he_copy_header(d->headers, s->headers, copy_text, nullptr);
    } else {
        d->headers = nullptr;
    }
    da_merge **tail = &d->merge;
    *tail = nullptr;
    for (const da_merge *m = s->merge; m; m = m->next) {
        auto *n = static_cast<da_merge *>(orve::xmalloc(sizeof(da_merge)));
        n->down = m->down;
        n->next = nullptr;
        *tail = n;
        tail = &n->next;
    }
    d->cparameters = nullptr;
    cat_options(&d->cparameters, s->cparameters);
    d->cdparameters = nullptr;
    cat_options(&d->cdparameters, s->cdparameters);
    d->cmparameters = nullptr;
    d->cservices = copy_strings(s->cservices);
    d->new_charset_name.length = 0;
    d->new_ctype.length = 0;
    d->new_csubtype.length = 0;
    d->new_charset_index = -1;
    d->new_encoding = -1;
    d->new_cparameters = d->new_cdparameters = nullptr;
    d->new_service_names = d->new_service_commands = nullptr;
    d->magic_cparameters = nullptr;
    d->new_ca1_format.length = d->new_ca1_function.length = d->new_ca1_type.length = -1;
    d->new_cmessage_context.length = -1;
    d->new_cdescription.length = d->new_clanguage.length = -1;
    d->new_cdisposition.length = -1;
    d->magic_ctype.length = d->magic_csubtype.length = -1;
}

} // namespace

void da_copy_part(da_describe **dst, const da_describe *src_, int32_t init_dst_level,
                  int32_t init_dst_part) {
    *dst = nullptr;
    if (src_ == nullptr) return;
    const int32_t depth = src_->level_count;
    const int32_t shift = init_dst_level - depth;
    da_describe *last = nullptr;
    for (const da_describe *s = src_; s && (s == src_ || s->level_count > depth); s = s->next) {
        da_describe *d = nullptr;
        da_new_describe_cache(&d);
        std::memcpy(static_cast<void *>(d), s, sizeof *d);
        copy_part_inner(d, s);
        d->level_count = s->level_count + shift;
        if (s == src_) d->part_count = init_dst_part;
        d->prev = last;
        d->next = nullptr;
        if (last)
            last->next = d;
        else
            *dst = d;
        last = d;
    }
}

// ---- Message-ID to URL

int32_t da_enter_header(he_line_buffer **header, const vstring *this_url) {
    const he_line_buffer *l = header ? header[he_message_id] : nullptr;
    if (l == nullptr) return OK;
    vstring none;
    none.length = 0;
    ap_address_list *list = ap_fixup_parse(&l->ltext, l->lover, 0, &none, &none, ap_null_fixup);
    if (list == nullptr) return OK;
    const ap_mailbox *mb = ap_addr_list_ref_to_mbox_ref(list);
    vstring key;
    key.length = 0;
    if (mb)
        ap_mailbox_ref_to_vstring(&key, mb, false,
                                  ap_part(ap_route_part) | ap_part(ap_local_part) |
                                      ap_part(ap_domain_part));
    ap_dispose_address_list(list);
    if (key.length > 0) {
        vstring value = *this_url;
        os_make_database_entry(id_to_url_database, &key, &value, false, 1, false, 0);
    }
    return OK;
}

// ---- HTML display

int32_t da_write_html_header(he_line_buffer **first, const he_header_options *options,
                             void *dcontext1, he_line_writer da_write_line) {
    vstring b_on, b_off, u_on, u_off, r_on, r_off, cs1, cs2;
    orve::cs_sets(&b_on, "<B>");
    orve::cs_sets(&b_off, "</B>");
    orve::cs_sets(&u_on, "<I>");
    orve::cs_sets(&u_off, "</I>");
    orve::cs_sets(&r_on, "<EM>");
    orve::cs_sets(&r_off, "</EM>");
    orve::cs_sets(&cs1, "US-ASCII");
    orve::cs_sets(&cs2, "ISO-8859-1");
    return he_write_decoded_header(first, 80, options, &b_on, &b_off, &u_on, &u_off, &r_on, &r_off,
                                   &cs1, &cs2, dcontext1, da_write_line, true);
}

// ---- receipt requests

namespace {

// The value with every blank removed is exactly "<>" (the value as one bigvstring: what lies
// beyond it cannot make it "<>").
bool is_null_address(const he_line_buffer *l) {
    bigvstring v;
    bigvstringl *over = nullptr;
    bigcompress_blanks_over(&l->ltext, l->lover, &v, &over);
    dispose_bigvstringl_list(&over);
    int32_t n = 0;
    char kept[3];
    for (int32_t i = 0; i < v.length && n < 3; ++i)
        if (v.body[i] != ' ' && v.body[i] != '\t') kept[n++] = v.body[i];
    return n == 2 && kept[0] == '<' && kept[1] == '>';
}

// The single mailbox of a value as local part and domain; false when the value does not parse
// (*single then tells nothing) or *single false when it holds not exactly one mailbox.
bool mailbox_text(const bigvstring *text, const bigvstringl *over, vstring *out, bool *single) {
    ap_address_list *list = ap_parse(text, over);
    if (list == nullptr) return false;
    const ap_mailbox *mb = ap_addr_list_ref_to_mbox_ref(list);
    *single = mb != nullptr;
    out->length = 0;
    if (mb)
        ap_mailbox_ref_to_vstring(out, mb, false, ap_part(ap_local_part) | ap_part(ap_domain_part));
    ap_dispose_address_list(list);
    return true;
}

bool same_ignoring_case(const vstring &a, const vstring &b) {
    if (a.length != b.length) return false;
    for (int32_t i = 0; i < a.length; ++i)
        if (std::tolower(static_cast<unsigned char>(a.body[i])) !=
            std::tolower(static_cast<unsigned char>(b.body[i])))
            return false;
    return true;
}

struct request_field {
    he_line_types type;
    int32_t value;
};

// Fields in table order: a later present field overrides an earlier one; "<>" answers at once.
int32_t requests(he_line_buffer **header, const request_field *fields, size_t n, int32_t *result) {
    for (size_t i = 0; i < n; ++i) {
        const he_line_buffer *l = header[fields[i].type];
        if (l == nullptr) continue;
        if (is_null_address(l)) return -fields[i].value;
        *result = fields[i].value;
    }
    return 0;
}

} // namespace

int32_t da_dnr_present(he_line_buffer **header, int32_t suppress) {
    if ((suppress & 1) || header == nullptr) return 0;
    static const request_field fields[] = {{he_delivery_receipt_to, 2}, {he_return_receipt_to, 1}};
    int32_t result = 0;
    const int32_t at_once = requests(header, fields, std::size(fields), &result);
    return at_once != 0 ? at_once : result;
}

int32_t da_rrr_present(he_line_buffer **header, int32_t suppress, const vstring *envelope_from) {
    if ((suppress & 1) || header == nullptr) return 0;
    static const request_field fields[] = {
        {he_registered_mail_rep_req_by, 3}, {he_read_receipt_to, 2}, {he_x_confirm_reading_to, 2}};
    int32_t result = 0;
    const int32_t at_once = requests(header, fields, std::size(fields), &result);
    if (at_once != 0) return at_once;
    const he_line_buffer *l = header[he_disposition_notification_to];
    if (l == nullptr) return result;
    vstring dnt, sender;
    bool single = false;
    if (!mailbox_text(&l->ltext, l->lover, &dnt, &single)) return result;
    if (!single) return -1;
    bigvstring from;
    orve::cs_set(&from, envelope_from ? envelope_from->body : "",
                 envelope_from ? envelope_from->length : 0);
    bool from_single = false;
    if (!mailbox_text(&from, nullptr, &sender, &from_single) || !from_single) return result;
    return same_ignoring_case(dnt, sender) ? 1 : -1;
}
