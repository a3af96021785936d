/* describe.cpp - the description of a message: da_gmessage and its part loop, the rendering of
 * headers into header chunks (da_header_to_chunk, da_redo_header_chunk), the digest list and
 * the freeing of descriptions and merge lists.
 *
 * da_gmessage walks the message once (da_init, da_down / capture / da_up per part, da_end)
 * and appends one record per part in walk order (structured parts only when save_flags is
 * not zero). A failure ends the description at once with its value; the records made so far
 * stay in the caller's list and the merge list is discarded. 32 reports an exceeded negative
 * MIME limit (parts checked first).
 * Digests are MD5 in base64 over the contents as captured.
 * Records come from the describe cache; every field that the record owns starts nil and is
 * freed by da_dispose_describe_list.
 */
#include "mime/describe.h"

#include "core/blanks.h"
#include "core/compare.h"
#include "core/fatal.h"
#include "core/lists.h"
#include "core/vstring.h"
#include "mime/walk_internal.h"
#include "os/optionlist.h"
#include "syntax/datetime.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

namespace {

// The success value of the walk calls. Its low byte is below 128, so failed() is false for it.
constexpr int32_t OK = 9;
constexpr int32_t END = 139;

// Only the low byte decides, and values from 128 up are failures: 9 passes, 139 and 201 fail. The
// limit reply 32 also passes this test, so a caller has to look for it separately.
bool failed(int32_t v) {
    return (v & 0xff) >= 128;
}

// Accepts a null header array, so callers can ask for a field without testing first. The result is
// the first buffer of that type; repeated fields hang from it through lnext.
const he_line_buffer *field(he_line_buffer **h, he_line_types t) {
    return h ? h[t] : nullptr;
}

// Copies the first buffer of the field and does not follow its overflow chain (lover).
void copy_big(bigvstring *dst, const he_line_buffer *l) {
    orve::cs_set(dst, l->ltext.body, l->ltext.length);
}

// The text is cut to the capacity of a vstring before the copy, because a header buffer can hold
// more than the vstring that compress_comments works on.
void without_comments(vstring *dst, const he_line_buffer *l) {
    vstring v;
    orve::cs_set(&v, l->ltext.body, std::min(l->ltext.length, vstring::capacity));
    compress_comments(&v, dst);
}

// Compares without regard to case. A length of -1 turns into a huge size_t and so equals no
// literal. The casts to unsigned char are needed because tolower is undefined for negative char
// values.
bool ieq(const vstring &v, const char *s) {
    const size_t n = std::strlen(s);
    if (static_cast<size_t>(v.length) != n) return false;
    for (size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(v.body[i])) !=
            std::tolower(static_cast<unsigned char>(s[i])))
            return false;
    return true;
}

// Tests for presence; the value is fetched into a local and dropped, so an option with an empty
// value is treated like any other that get_option_string reports.
bool has_option(option **list, const char *name) {
    vstring n, v;
    orve::cs_sets(&n, name);
    return get_option_string(list, &n, &v);
}

// Returns false both when the option is missing and when its value does not decode, so the caller
// can go on to its next source for the date. The value is copied into a bigvstring because
// he_decode_datetime reads that type.
bool date_option(option **list, const char *name, time_vector *t) {
    vstring n, v;
    orve::cs_sets(&n, name);
    if (!get_option_string(list, &n, &v)) return false;
    bigvstring b;
    orve::cs_set(&b, v.body, v.length);
    return he_decode_datetime(&b, t);
}

// Values handed down the recursion by copy: a part can change its own set without touching its
// siblings, and the changed set goes on to its children.
struct inherited {
    bigvstring subject, a1_format, a1_function, a1_type;
    vstring message_context;
    time_vector creation;
};

// State shared by the whole recursive walk. da_gmessage fills it by position, so a member that is
// added or moved here needs the same change in that initializer; neighbours of equal type would
// otherwise swap without a compile error. The context and the part counter stay at the end because
// the initializer leaves them to their defaults.
struct gm {
    da_describe **first, **last;
    vstringl **digests;
    // Tail of the digest list, kept here because the caller receives just the head.
    vstringl *digests_last = nullptr;
    da_merge *merge = nullptr;
    bool read_into_chunks;
    int32_t save_flags;
    bool compute_statistics;
    int32_t digest_operation;
    int32_t line_length;
    const he_header_options *header_options;
    const vstring *bold_on, *bold_off, *underline_on, *underline_off, *reverse_on, *reverse_off,
        *charset_name_1, *charset_name_2;
    int32_t rotate;
    int32_t display_modes;
    void *rcontext1;
    da_read_line_routine read_line;
    da_context *context = nullptr;
    int32_t down = 0; // parts entered over the whole message
};

void init_record(da_describe *d) {
    std::memset(static_cast<void *>(d), 0, sizeof *d);
    // The zero fill above makes the pointers null and the lengths 0. The fields set from here on
    // take -1 instead, so that an unset value can be told from an empty string or from index or
    // encoding 0.
    d->new_charset_index = -1;
    d->new_cdisposition.length = -1;
    d->magic_ctype.length = -1;
    d->magic_csubtype.length = -1;
    d->new_cmessage_context.length = -1;
    d->new_ca1_format.length = -1;
    d->new_ca1_function.length = -1;
    d->new_ca1_type.length = -1;
    d->new_cdescription.length = -1;
    d->new_clanguage.length = -1;
    d->new_prefix_text.length = -1;
    d->new_suffix_text.length = -1;
    d->new_encoding = -1;
}

// Keeps the list in ascending order of part number. The sort is needed because an inner multipart
// ends, and is inserted, before the one around it. With 2 and 5 in the list, inserting 3 steps
// past 2, stops at 5 and links between them; an equal number goes after the one already there.
// Walking a pointer to the link makes the head no special case.
void insert_merge(da_merge **list, int32_t down) {
    auto *n = static_cast<da_merge *>(orve::xmalloc(sizeof(da_merge)));
    n->down = down;
    while (*list && (*list)->down <= down) list = &(*list)->next;
    n->next = *list;
    *list = n;
}

// Supplies the rendering options from the shared state. Leaf parts pass their digest and an empty
// list, structured parts pass no digest and the record's own chunk pointers.
int32_t render_header(gm &g, he_line_buffer **h, const vstring *digest, bool compare,
                      da_chunk **first, da_chunk **last) {
    return da_header_to_chunk(h, g.line_length, g.header_options, g.bold_on, g.bold_off,
                              g.underline_on, g.underline_off, g.reverse_on, g.reverse_off,
                              g.charset_name_1, g.charset_name_2, digest, compare, first, last);
}

// Puts the list (first, last) in front of the record's chunks.
void prepend_chunks(da_describe *d, da_chunk *first, da_chunk *last) {
    // An empty list leaves the record unchanged; beyond this test last must be the true tail of
    // the list, since its next link is overwritten.
    if (first == nullptr) return;
    if (d->first_chunk_ptr == nullptr) {
        d->first_chunk_ptr = first;
        d->last_chunk_ptr = last;
        return;
    }
    // The record's tail pointer stays valid here because the new chunks go in front of it.
    last->next = d->first_chunk_ptr;
    d->first_chunk_ptr->prev = last;
    d->first_chunk_ptr = first;
}

// Runs after a successful capture, when the record's digest is complete. For a plain comparison
// neither bit is set and nothing happens here; the check itself is made when the header is
// rendered.
void digest_tasks(gm &g, da_describe *d, he_line_buffer **h) {
    if (g.digest_operation & (1 << da_return_new_digest)) {
        vstringl *node = nullptr;
        new_vstringl_cache(&node);
        node->link = nullptr;
        node->prev = g.digests_last;
        // The index field carries a number in pointer form, not an address: line_offset 41 is
        // stored as 40. It must not be dereferenced or freed.
        node->index = reinterpret_cast<void *>(static_cast<intptr_t>(d->line_offset - 1));
        orve::cs_set(&node->val, d->digest.body, d->digest.length);
        if (g.digests_last)
            g.digests_last->link = node;
        else
            *g.digests = node;
        g.digests_last = node;
    }
    if ((g.digest_operation & (1 << da_insert_new_digest)) && h) {
        // The old field is unwoven first so that the header does not end up with both the old and
        // the new digest.
        he_unweave_header(he_content_md5, h);
        he_add_vstring_header(&d->digest, he_content_md5, he_content_md5, 0, h);
    }
}

// Reads the contents of a leaf part in one of three ways: as a dump, as binary into blobs, or as
// text into chunks. It then fills in a missing file name and puts the rendered header in front.
// The record is already in the caller's list, so a failure can return at once without freeing it.
int32_t capture(gm &g, da_describe *d, da_level *lv) {
    he_line_buffer **h = lv->headers;
    const bool has_md5 = field(h, he_content_md5) != nullptr;
    // A comparison needs a digest just when the header has one to compare with; a request to
    // compute one holds for parts without the field too.
    const bool want_digest = (g.digest_operation & (1 << da_compute_new_digest)) ||
                             ((g.digest_operation & (1 << da_compare_digest)) && has_md5);
    const int32_t alg = want_digest ? md5 : mdnone;
    vstring found;
    found.length = 0;
    int32_t v = OK;
    const bool read_any = g.read_into_chunks || g.compute_statistics;
    // Takes precedence over the content type. The dump mode is packed in save_flags above its two
    // lowest bits: 20 gives 20 / 4 = 5, and 5 % 8 leaves mode 5.
    if (g.save_flags & DA_SAVE_DUMP) {
        if (want_digest || read_any) {
            v = da_rdump_all(&g.context, (g.save_flags / 4) % 8, g.read_into_chunks, g.rotate, alg,
                             MD_ENCODING_BASE64, &d->low_char_count, &d->first_chunk_ptr,
                             &d->last_chunk_ptr, &d->digest, &found, &d->magic_ctype,
                             &d->magic_csubtype, &d->magic_cparameters, g.rcontext1, g.read_line);
            // The chunks now hold dump text, so the record's type is changed to match them rather
            // than the original contents.
            if (g.read_into_chunks) {
                orve::cs_sets(&d->ctype, "text");
                orve::cs_sets(&d->csubtype, "plain");
            }
            if (want_digest && !failed(v)) digest_tasks(g, d, h);
        }
    } else if (d->ctype.length > 0 && !ieq(d->ctype, "TEXT") && !ieq(d->ctype, "message") &&
               lv->encoding >= 0 && lv->encoding > 2) {
        // When neither a digest, chunks nor statistics are wanted, nothing is read here and v
        // keeps its success value.
        if (want_digest || read_any) {
            v = da_rbin_all(&g.context, g.read_into_chunks, alg, MD_ENCODING_BASE64,
                            &d->low_char_count, &d->first_blob_ptr, &d->last_blob_ptr, &d->digest,
                            &found, g.rcontext1, g.read_line);
            if (want_digest && !failed(v)) digest_tasks(g, d, h);
        }
    } else {
        const bool html = (g.display_modes & DA_DISPLAY_HTML) && ieq(d->ctype, "text") &&
                          ieq(d->csubtype, "html");
        // With an unknown (negative) encoding no digest is taken. The record's digest then stays
        // empty, so the rendering below writes no checksum note.
        const int32_t text_alg = want_digest && lv->encoding >= 0 ? alg : mdnone;
        // Unlike the two branches above, this one reads the contents even when neither chunks nor
        // statistics were asked for.
        v = da_rtxt_all(&g.context, g.read_into_chunks, html ? cm_html : -1, g.compute_statistics,
                        0, g.rotate, text_alg, MD_ENCODING_BASE64, &d->line_count,
                        &d->max_line_length, &d->low_char_count, &d->printable_char_count,
                        &d->high_char_count, &d->esc_char_count, &d->chars_used,
                        &d->first_chunk_ptr, &d->last_chunk_ptr, &d->digest, &found,
                        &d->detect_charset, g.rcontext1, g.read_line);
        // Must come before the header is rendered below and before the caller moves the headers to
        // the record, so that neither still carries the encoding of text that has been read out.
        if (h) he_unweave_header(he_content_transfer_encoding, h);
        if (text_alg != mdnone && !failed(v)) digest_tasks(g, d, h);
    }
    if (failed(v)) return v;
    // A name found inside the contents fills gaps only: an existing NAME, disposition or filename
    // from the header is kept.
    if (found.length > 0) {
        if (!has_option(&d->cparameters, "NAME")) {
            vstring n;
            orve::cs_sets(&n, "NAME");
            put_option_string(&d->cparameters, &n, &found);
        }
        if (d->cdisposition.length == 0) orve::cs_sets(&d->cdisposition, "attachment");
        if (!has_option(&d->cdparameters, "filename")) {
            vstring n;
            orve::cs_sets(&n, "filename");
            put_option_string(&d->cdparameters, &n, &found);
        }
    }
    if (g.read_into_chunks && (g.save_flags & DA_SAVE_STRUCTURE) && h) {
        // The header is rendered after the contents because the checksum note needs the finished
        // digest. It goes to a separate list, as the record's chunks already hold the contents,
        // and is joined in front afterwards.
        da_chunk *f = nullptr, *l = nullptr;
        v = render_header(g, h, &d->digest, (g.digest_operation & (1 << da_compare_digest)) != 0,
                          &f, &l);
        if (failed(v)) {
            da_dispose_chunk_list(&f);
            return v;
        }
        prepend_chunks(d, f, l);
    }
    return OK;
}

// The inherited text fields of a part: its own when the enclosing part is a message or a
// digest and its header has the field, else the outer value.
void inherit(inherited &mine, const inherited &outer, he_line_buffer **h, bool own) {
    mine = outer;
    if (!own) return;
    if (const auto *l = field(h, he_subject)) copy_big(&mine.subject, l);
    if (const auto *l = field(h, he_a1_format)) copy_big(&mine.a1_format, l);
    if (const auto *l = field(h, he_a1_function)) copy_big(&mine.a1_function, l);
    if (const auto *l = field(h, he_a1_type)) copy_big(&mine.a1_type, l);
    // The message context is not inherited across a message or digest boundary: it is cleared
    // first, so an inner message without the field gets an empty context instead of the outer one.
    mine.message_context.length = 0;
    if (const auto *l = field(h, he_message_context)) without_comments(&mine.message_context, l);
}

// Describes the children of one structured part and calls itself for those that are structured
// too. The outer arguments belong to the enclosing part: its kind, its number in the walk and the
// values it hands down. entered counts the children of this part, while g.down counts across the
// whole message.
int32_t inner_gmessage(gm &g, int32_t level, da_part outer_structured, int32_t outer_down,
                       const inherited &outer) {
    const bool own = outer_structured == da_part_message || outer_structured == da_part_digest;
    int32_t entered = 0;
    for (;;) {
        da_part kind = da_part_monolithic;
        const int32_t dv = da_down(&g.context, g.rcontext1, g.read_line, &kind);
        if (dv != OK) break; // 139, a leaf, or a failure: the loop ends
        ++g.down;
        ++entered;
        // Saved now because the recursion below advances g.down. In a message whose multipart
        // holds two leaves, the multipart is 1 and the leaves are 2 and 3; after them g.down is 3,
        // but the multipart must still be known as 1.
        const int32_t walk_number = g.down;
        da_level *lv = g.context->level_bottom;
        he_line_buffer **h = lv->headers;
        inherited mine;
        inherit(mine, outer, h, own);
        da_describe *d = nullptr;
        // d stays null for a structured part when save_flags is zero, so later uses of it need a
        // test. The part is still walked and numbered.
        if (kind == da_part_monolithic || g.save_flags != 0) {
            da_new_describe_cache(&d);
            init_record(d);
            d->line_offset = g.context->read_count;
            d->level_count = level;
            d->part_count = entered;
            d->is_structured = kind;
            d->prev = *g.last;
            if (*g.last)
                (*g.last)->next = d;
            else
                *g.first = d;
            *g.last = d;
            orve::cs_set(&d->ctype, lv->ctype.body, lv->ctype.length);
            orve::cs_set(&d->csubtype, lv->csubtype.body, lv->csubtype.length);
            orve::cs_set(&d->cdisposition, lv->cdisposition.body, lv->cdisposition.length);
            // Both option lists change owner: the record takes them and the level's pointers are
            // cleared, so that they are not freed twice.
            d->cparameters = lv->cparameters;
            lv->cparameters = nullptr;
            d->cdparameters = lv->cdparameters;
            lv->cdparameters = nullptr;
            d->csubject = mine.subject;
            d->ca1_format = mine.a1_format;
            d->ca1_function = mine.a1_function;
            d->ca1_type = mine.a1_type;
            d->cmessage_context = mine.message_context;
            time_vector t{};
            // The first source that decodes wins: the creation-date of the disposition, the DATE
            // parameter of the type, the Date header if the enclosing part is a message or digest,
            // and last the outer creation time.
            if (date_option(&d->cdparameters, "creation-date", &t) ||
                date_option(&d->cparameters, "DATE", &t)) {
                d->ccreation_time = t;
            } else if (const auto *l = own ? field(h, he_date) : nullptr;
                       l && he_decode_datetime(&l->ltext, &t)) {
                d->ccreation_time = t;
            } else {
                d->ccreation_time = outer.creation;
            }
            // Description and language come from the part's own header alone and are not handed
            // down.
            if (const auto *l = field(h, he_content_description)) copy_big(&d->cdescription, l);
            if (const auto *l = field(h, he_content_language)) copy_big(&d->clanguage, l);
            vstringl *tail = nullptr;
            // Makes one node per occurrence of the field, in header order, with text beyond the
            // capacity of a vstring cut off.
            for (const he_line_buffer *l = field(h, he_content_service); l; l = l->lnext) {
                vstringl *n = nullptr;
                new_vstringl_cache(&n);
                n->link = nullptr;
                n->prev = tail;
                n->index = nullptr;
                orve::cs_set(&n->val, l->ltext.body, std::min(l->ltext.length, vstring::capacity));
                if (tail)
                    tail->link = n;
                else
                    d->cservices = n;
                tail = n;
            }
        }
        int32_t v = OK;
        if (kind != da_part_monolithic) {
            // The record has no chunks yet, so the header can be rendered straight into its list.
            // If that fails, the partial chunks belong to the record and are freed with it.
            if (d && g.read_into_chunks && (g.save_flags & DA_SAVE_STRUCTURE) && h) {
                v = render_header(g, h, nullptr, false, &d->first_chunk_ptr, &d->last_chunk_ptr);
                if (failed(v)) return v;
            }
            // Children start from this part's values. A Date header replaces the creation time for
            // them; otherwise the outer time, copied in by inherit, goes on down.
            inherited inner = mine;
            time_vector t{};
            if (const auto *l = own ? field(h, he_date) : nullptr;
                l && he_decode_datetime(&l->ltext, &t))
                inner.creation = t;
            v = inner_gmessage(g, level + 1, kind, walk_number, inner);
            if (failed(v)) return v;
        } else if (d) {
            v = capture(g, d, lv);
            if (failed(v)) return v;
        }
        // Fetched again because the calls above were given the address of the context. The headers
        // can move only now: capture still used them through the level, and da_up is about to
        // leave it.
        lv = g.context->level_bottom;
        if (d && (g.save_flags & (DA_SAVE_STRUCTURE | DA_SAVE_HEADERS))) {
            d->headers = lv->headers;
            lv->headers = nullptr;
            d->is_message = lv->message;
        }
        v = da_up(&g.context, g.rcontext1, g.read_line);
        if (failed(v)) return v;
    }
    // A multipart with exactly one child is noted for merging when the structure is not saved. If
    // multipart number 2 holds a single text part, a node with down 2 is inserted. Messages and
    // digests are left out by the default case.
    if (!(g.save_flags & DA_SAVE_STRUCTURE) && entered == 1) {
        switch (outer_structured) {
        case da_part_mixed:
        case da_part_parallel:
        case da_part_alternative:
        case da_part_signed:
        case da_part_encrypted:
        case da_part_appledouble:
        case da_part_header_set:
        case da_part_unknown:
            insert_merge(&g.merge, outer_down);
            break;
        default:
            break;
        }
    }
    return OK;
}

} // namespace

// Sets up the shared state and the context, runs the recursive walk and settles who owns the merge
// list. The caller owns the records and digests afterwards, also when a failure is returned.
int32_t da_gmessage(da_describe **first_describe_ptr_, da_describe **last_describe_ptr_,
                    vstringl **first_digest_ptr_, bool read_into_chunks_, int32_t save_flags_,
                    bool compute_statistics_, int32_t digest_operation_, int32_t line_length_,
                    const he_header_options *header_options_, const vstring *bold_on_,
                    const vstring *bold_off_, const vstring *underline_on_,
                    const vstring *underline_off_, const vstring *reverse_on_,
                    const vstring *reverse_off_, const vstring *charset_name_1_,
                    const vstring *charset_name_2_, int32_t message_handling,
                    int32_t multipart_handling, int32_t max_mime_levels, int32_t max_mime_parts,
                    int32_t do_security, int32_t vostrel, int32_t rotate_, int32_t display_modes_,
                    bool interpret_encoding, const he_header_read_options *header_read_options,
                    void *rcontext1_, da_read_line_routine read_line_,
                    he_line_buffer **initial_header, da_find_display_service_routine,
                    da_pump_routine) {
    *first_describe_ptr_ = *last_describe_ptr_ = nullptr;
    *first_digest_ptr_ = nullptr;
    // A digest can be returned or inserted only if it was computed, so either request switches the
    // computation on.
    if (digest_operation_ & ((1 << da_return_new_digest) | (1 << da_insert_new_digest)))
        digest_operation_ |= 1 << da_compute_new_digest;
    gm g{first_describe_ptr_,
         last_describe_ptr_,
         first_digest_ptr_,
         nullptr,
         nullptr,
         read_into_chunks_,
         save_flags_,
         compute_statistics_,
         digest_operation_,
         line_length_,
         header_options_,
         bold_on_,
         bold_off_,
         underline_on_,
         underline_off_,
         reverse_on_,
         reverse_off_,
         charset_name_1_,
         charset_name_2_,
         rotate_,
         display_modes_,
         rcontext1_,
         read_line_};
    int32_t v = da_init(&g.context, initial_header, !(save_flags_ & DA_SAVE_HEADERS), 0);
    // If there is no context although da_init did not fail, 201 is returned, which failed()
    // recognises as a failure.
    if (failed(v) || g.context == nullptr) return failed(v) ? v : 201;
    da_context *c = g.context;
    // Two settings share one number: 258 gives handling 258 % 256 = 2 and strictness 258 / 256 =
    // 1.
    c->message_handling = static_cast<da_message_handling>(message_handling % 256);
    c->header_strictness = message_handling / 256;
    c->multipart_handling = static_cast<da_multipart_handling>(multipart_handling % 256);
    // Zero keeps the limit that the context already has. The sign does not change the limit
    // itself: -5 and 5 both set 5, but the negative form also has an overrun reported at the end.
    if (max_mime_levels != 0)
        c->max_levels = max_mime_levels < 0 ? -max_mime_levels : max_mime_levels;
    if (max_mime_parts != 0) c->max_parts = max_mime_parts < 0 ? -max_mime_parts : max_mime_parts;
    c->do_security = do_security;
    c->vostrel = vostrel;
    c->interpret_encoding = interpret_encoding;
    c->header_read_options = header_read_options;
    inherited top{};
    top.creation.valid = 0;
    // The top level is walked as the inside of a message, so the outermost header counts as the
    // part's own for subject, date and the like. The walk number 0 is never put on the merge list,
    // because a message is not one of the merged kinds.
    v = inner_gmessage(g, 0, da_part_message, 0, top);
    if (failed(v)) {
        da_dispose_merge_list(&g.merge);
    } else {
        // The merge list hangs on the first record and is freed along with it. Without any record
        // there is no owner, so it is freed here.
        if (g.merge) {
            if (*first_describe_ptr_)
                (*first_describe_ptr_)->merge = g.merge;
            else
                da_dispose_merge_list(&g.merge);
        }
        v = OK;
        // Bit 1 stands for the parts limit and bit 2 for the levels limit. The records stay in the
        // list in either case.
        const int32_t exceeded = g.context ? g.context->max_exceeded : 0;
        if ((max_mime_parts < 0 && (exceeded & 1)) || (max_mime_levels < 0 && (exceeded & 2)))
            v = DA_REPLY_LIMIT;
    }
    // Reached after success and after a failed walk alike. Headers and options taken by records
    // were cleared in their levels beforehand, so they outlive the context.
    da_end(&g.context);
    return v;
}

namespace {

// The note of the digest check after a rendered header.
bool digest_valid(he_line_buffer **header, const vstring *digest) {
    const he_line_buffer *l = header[he_content_md5];
    if (l->lover != nullptr) return false; // longer than one bigvstring
    bigvstring a, b;
    bigvstringl *over = nullptr;
    bigcompress_comments(&l->ltext, nullptr, &a, &over);
    dispose_bigvstringl_list(&over);
    int32_t n = 0;
    for (int32_t i = 0; i < a.length; ++i)
        if (a.body[i] != ' ' && a.body[i] != '\t') b.body[n++] = a.body[i];
    b.length = n;
    return n == digest->length && std::memcmp(b.body, digest->body, static_cast<size_t>(n)) == 0;
}

// Adapts the chunk writer to the callback type of he_write_decoded_header. The line arrives const,
// so a local copy is passed on.
rp_replyval chunk_writer(void *hcontext1, const bigvstring *line) {
    bigvstring copy = *line;
    return da_header_chunk_write_line(hcontext1, &copy);
}

} // namespace

// Appends one rendered header to a chunk list that may be empty, in a chunk of its own so that it
// does not mix with what is there. On failure the chunks made so far stay in the list, and freeing
// them is up to the caller.
int32_t da_header_to_chunk(he_line_buffer **header, int32_t line_length,
                           const he_header_options *header_options, const vstring *bold_on,
                           const vstring *bold_off, const vstring *underline_on,
                           const vstring *underline_off, const vstring *reverse_on,
                           const vstring *reverse_off, const vstring *charset_name_1,
                           const vstring *charset_name_2, const vstring *digest,
                           bool compare_digest, da_chunk **first_chunk_ptr,
                           da_chunk **last_chunk_ptr) {
    if (*first_chunk_ptr == nullptr) {
        da_header_new_chunk(nullptr, last_chunk_ptr);
        *first_chunk_ptr = *last_chunk_ptr;
    } else {
        da_chunk *l = *last_chunk_ptr;
        da_header_new_chunk(l, &l->next);
        *last_chunk_ptr = l->next;
    }
    // The address of the tail pointer is the writer's context, so lines go to the current last
    // chunk and the tail can move on when another chunk is added.
    int32_t v = he_write_decoded_header(
        header, line_length, header_options, bold_on, bold_off, underline_on, underline_off,
        reverse_on, reverse_off, charset_name_1, charset_name_2, last_chunk_ptr, chunk_writer);
    if (failed(v)) return v;
    bigvstring line;
    // No note is written unless there is both a computed digest and a field to hold it against;
    // structured parts pass a null digest.
    if (compare_digest && digest && digest->length > 0 && header[he_content_md5]) {
        orve::cs_sets(&line, digest_valid(header, digest)
                                 ? "Note: Content-MD5 checksum validated."
                                 : "Note: Content-MD5 checksum is NOT valid!");
        v = da_header_chunk_write_line(last_chunk_ptr, &line);
        if (failed(v)) return v;
    }
    // An empty line ends the header and separates it from the contents that follow.
    line.length = 0;
    return da_header_chunk_write_line(last_chunk_ptr, &line);
}

// Renders the saved headers again, for instance for another line length, without reading the
// message. It relies on records that kept their headers. After a failure the records before the
// failing one are already redone, and the failing one has lost its old header chunks.
int32_t da_redo_header_chunk(da_describe **first_describe_ptr, da_describe **, int32_t line_length,
                             const he_header_options *header_options, bool compare_digest,
                             const vstring *bold_on, const vstring *bold_off,
                             const vstring *underline_on, const vstring *underline_off,
                             const vstring *reverse_on, const vstring *reverse_off,
                             const vstring *charset_name_1, const vstring *charset_name_2) {
    for (da_describe *d = *first_describe_ptr; d; d = d->next) {
        if (d->headers == nullptr) continue; // nothing to render: its chunks stay as they are
        // Header chunks stand at the front of the list, so dropping them stops at the first chunk
        // of contents.
        while (d->first_chunk_ptr && d->first_chunk_ptr->hdrs) {
            da_chunk *c = d->first_chunk_ptr;
            d->first_chunk_ptr = c->next;
            // When the dropped chunk was also the last one, the tail must be cleared with it;
            // prepend_chunks then sets both ends from the new list.
            if (d->last_chunk_ptr == c) d->last_chunk_ptr = nullptr;
            da_dispose_chunk_cache(&c);
        }
        if (d->first_chunk_ptr) d->first_chunk_ptr->prev = nullptr;
        da_chunk *f = nullptr, *l = nullptr;
        const int32_t v =
            da_header_to_chunk(d->headers, line_length, header_options, bold_on, bold_off,
                               underline_on, underline_off, reverse_on, reverse_off, charset_name_1,
                               charset_name_2, &d->digest, compare_digest, &f, &l);
        if (failed(v)) {
            da_dispose_chunk_list(&f);
            return v;
        }
        prepend_chunks(d, f, l);
    }
    return OK;
}

// Nodes come from xmalloc in insert_merge and go back with free. An empty list is accepted, and
// the caller's pointer ends up null.
void da_dispose_merge_list(da_merge **merge_list) {
    da_merge *m = *merge_list;
    while (m) {
        da_merge *next = m->next;
        free(m);
        m = next;
    }
    *merge_list = nullptr;
}

// Frees the records with what they own, including nested lists under dnext by recursion. A null
// argument is accepted. The caller's head pointer is cleared, but a separate last pointer is not
// and must no longer be used.
void da_dispose_describe_list(da_describe **describe_ptr) {
    if (describe_ptr == nullptr) return;
    da_describe *d = *describe_ptr;
    *describe_ptr = nullptr;
    while (d) {
        // Read before the record goes back to the cache, since d must not be used after that.
        da_describe *next = d->next;
        if (d->dnext) da_dispose_describe_list(&d->dnext);
        da_dispose_chunk_list(&d->first_chunk_ptr);
        da_dispose_blob_list(&d->first_blob_ptr);
        da_dispose_merge_list(&d->merge);
        dispose_options(&d->cparameters);
        dispose_options(&d->cdparameters);
        dispose_vstringl_list(&d->cservices);
        dispose_options(&d->new_cparameters);
        dispose_options(&d->new_cdparameters);
        dispose_vstringl_list(&d->new_service_names);
        dispose_vstringl_list(&d->new_service_commands);
        dispose_options(&d->magic_cparameters);
        orve::da::free_header_store(&d->headers);
        da_dispose_describe_cache(&d);
        // A successor that marks itself as the head of another list is not ours.
        if (next && next->dprev == next) break;
        d = next;
    }
}
