/* optionlist.cpp - putting, deleting and copying option records; writing lists in option-file
 * form; parsing 'name=value; name=value' parameter strings.
 *
 * Holds no state. Functions: put_option_string, put_option_bigstring, delete_option,
 * cat_options, write_options, write_options_func, vstring_options, bigvstring_options and the
 * masked writer used by option traces.
 * Status: write_options_func returns 9 or the first callback result of 128 or more.
 * Limits: names 80 characters (longer names are ignored by the put forms and cut by the
 * parameter parser); written lines at most 256 characters. Every loop walks a finite list,
 * a finite chain or the characters of one input string.
 * Ownership: every new text either continues the chunk the list is filling or starts a chain
 * of its own (base 0), so dispose_options frees each chain once; copies never point into the
 * source's chunks.
 */
#include "os/optionlist.h"

#include "core/compare.h"
#include "core/lists.h"
#include "core/vstring.h"

#include <cstring>

namespace {

using orve::chunk_writer;

constexpr int32_t RP_OK_VALUE = 9;
constexpr int32_t RP_FAILURE_FLOOR = 128;
// Leaves room for one more character: a full line of 254 takes a continuation backslash, a doubled
// backslash or a closing ']' and ends at 255, within the 256 a written line may hold.
constexpr int32_t LINE_SPLIT = 254;
constexpr int32_t NEW_CHAIN_ROOM = 20;

option *tail_of(option *r) {
    while (r != nullptr && r->link != nullptr) r = r->link;
    return r;
}

// Places a new record: in front (deleting later namesakes) or at the end.
void place_record(option **options, option *r, const vstring *opt) {
    // A negative length on an empty list also comes here, because there is no tail to link to; the
    // loop below then finds no records.
    if (opt->length > 0 || *options == nullptr) {
        r->link = *options;
        *options = r;
        // Namesakes are only blanked, not unlinked or freed. A record whose value base is 0 owns
        // its chunk chain, and other records may have text in that same chain, so it must stay in
        // the list until dispose_options.
        for (option *q = r->link; q != nullptr; q = q->link)
            if (!q->groupname && streqopt(opt, &q->optname)) q->optname.length = 0;
        return;
    }
    tail_of(*options)->link = r;
}

// The writer for a put: the head's chunk when it has room enough, else a new chain.
void choose_chunk(chunk_writer *w, option *head, bool share) {
    w->cur = nullptr;
    // resume moves on to the last chunk of the head's chain, so the new text is added behind what
    // is already there and gets a base above 0, which marks it as not owning the chain.
    if (share) w->resume(head->optvalptr);
}

// Gives -1 when there is no chunk to share, which the callers' test for room >= 0 turns into a new
// chain.
int32_t head_room(const option *head) {
    if (head == nullptr || head->optvalptr == nullptr) return -1;
    return OPTION_CHUNK_SIZE - head->optvalptr->val.length;
}

} // namespace

void put_option_string(option **options, const vstring *opt, const vstring *val) {
    // The sign of the length only selects the placement in place_record; the name itself has the
    // absolute length.
    const int32_t n = opt->length < 0 ? -opt->length : opt->length;
    if (n < 1 || n > OPTION_NAME_MAX) return;
    option *r = orve::new_option_record();
    orve::cs_set(&r->optname, opt->body, n);
    const int32_t len = orve::cs_len(val);
    r->optvallen = len;
    const int32_t room = head_room(*options);
    chunk_writer w;
    // Sharing needs more than 20 free characters, or enough for the whole value with one to spare.
    // With 15 free, a value of 10 shares the chunk and one of 15 starts a new chain; with 21 free,
    // a value of 200 shares it and runs on into a linked chunk.
    choose_chunk(&w, *options, room >= 0 && (room > NEW_CHAIN_ROOM || room > len));
    if (len > 0) {
        w.begin(&r->optvalbase, &r->optvalptr);
        w.put(val->body, len);
    } else {
        // Base -1 says that there is no text here, so dispose_options frees nothing for this
        // record. The pointer still names the chunk in use, if there is one, so that a later put
        // finding this record at the head can go on filling it.
        r->optvalbase = -1;
        r->optvalptr = w.cur;
    }
    place_record(options, r, opt);
}

void put_option_bigstring(option **options, const vstring *opt, const bigvstring *val,
                          const bigvstringl *valover) {
    const int32_t n = opt->length < 0 ? -opt->length : opt->length;
    if (n < 1 || n > OPTION_NAME_MAX) return;
    option *r = orve::new_option_record();
    orve::cs_set(&r->optname, opt->body, n);
    const int32_t len = orve::cs_len(val);
    int32_t total = len;
    // The value is the text of val followed by each element of valover in list order, and the
    // recorded length must cover them all because readers stop at it.
    for (const bigvstringl *p = valover; p != nullptr; p = p->link) total += orve::cs_len(&p->val);
    r->optvallen = total;
    const int32_t room = head_room(*options);
    chunk_writer w;
    // The weaker test, room > len, counts only val, so it applies only when no further pieces
    // follow; otherwise more than 20 free characters are required.
    choose_chunk(&w, *options,
                 room >= 0 && (room > NEW_CHAIN_ROOM || (room > len && valover == nullptr)));
    if (len > 0 || valover != nullptr) {
        w.begin(&r->optvalbase, &r->optvalptr);
        w.put(val->body, len);
        for (const bigvstringl *p = valover; p != nullptr; p = p->link)
            w.put(p->val.body, orve::cs_len(&p->val));
    } else {
        r->optvalbase = -1;
        r->optvalptr = w.cur;
    }
    place_record(options, r, opt);
}

// Blanks the name and leaves the record linked, since its chunk chain may hold the values of other
// records. Group headers are passed over, but members inside groups are deleted too.
void delete_option(option *first, const vstring *opt) {
    for (option *r = first; r != nullptr; r = r->link)
        if (!r->groupname && streqopt(opt, &r->optname)) r->optname.length = 0;
}

namespace {

// Copies one text of a source record into the destination's chunks.
void copy_text(chunk_writer *w, const bigvstringl *ptr, int32_t base, int32_t len,
               int32_t *out_base, bigvstringl **out_ptr, int32_t *out_len) {
    // An empty text gets base -1 and so owns nothing, yet keeps the current chunk pointer so that
    // a later append through this record can continue there.
    if (len <= 0 || base < 0 || ptr == nullptr) {
        *out_len = 0;
        *out_base = -1;
        *out_ptr = w->cur;
        return;
    }
    w->begin(out_base, out_ptr);
    int32_t left = len;
    int32_t offset = base;
    int32_t copied = 0;
    while (ptr != nullptr && left > 0) {
        // This can be 0 at the start: a text begun when its chunk was exactly full has a base
        // equal to the chunk length, and its first character is in the next chunk.
        const int32_t have = orve::cs_len(&ptr->val) - offset;
        if (have > 0) {
            const int32_t k = left < have ? left : have;
            w->put(ptr->val.body + offset, k);
            left -= k;
            copied += k;
        }
        ptr = ptr->link;
        offset = 0;
    }
    *out_len = copied;
    // Lets go of a chunk filled beyond OPTION_CHUNK_CLOSE, so the next text starts a chain of its
    // own with base 0 instead of being split across the boundary.
    w->end();
}

} // namespace

void cat_options(option **dst, const option *src) {
    option *last = tail_of(*dst);
    chunk_writer w;
    // Copies continue in the chunk of the destination's last record. With an empty list the writer
    // starts with no chunk, and the first text copied creates one and owns it.
    w.resume(last != nullptr ? last->optvalptr : nullptr);
    for (const option *s = src; s != nullptr; s = s->link) {
        if (s->optname.length <= 0) continue;
        // The new record comes zeroed, and the hash fields are not copied, so an index on the
        // source does not carry over to the destination.
        option *r = orve::new_option_record();
        r->groupname = s->groupname;
        r->optname = s->optname;
        r->optpart = s->optpart;
        copy_text(&w, s->optvalptr, s->optvalbase, s->optvallen, &r->optvalbase, &r->optvalptr,
                  &r->optvallen);
        copy_text(&w, s->charvalptr, s->charvalbase, s->charvallen, &r->charvalbase, &r->charvalptr,
                  &r->charvallen);
        copy_text(&w, s->langvalptr, s->langvalbase, s->langvallen, &r->langvalbase, &r->langvalptr,
                  &r->langvallen);
        if (last == nullptr)
            *dst = r;
        else
            last->link = r;
        last = r;
    }
}

namespace {

// Produces the lines of a list; `emit(line, line_feed)` writes one and returns a reply value.
template <class Emit>
int32_t write_lines(option *first, int32_t flags, bool mask, bool line_feeds, Emit emit) {
    const bool split = (flags & OPT_NO_CONTINUATION) == 0;
    for (option *r = first; r != nullptr; r = r->link) {
        // Skips deleted records. A header with an empty name is still written, because look-ups
        // treat it as the end of the preceding group.
        if (r->optname.length == 0 && !r->groupname) continue;
        vstring line;
        line.length = 0;
        if (r->groupname) orve::cs_catchar(&line, '[');
        orve::cs_append(&line, r->optname.body, orve::cs_len(&r->optname));
        orve::cs_catchar(&line, '=');
        const bool hidden =
            mask && orve::option_name_is_secret(r->optname.body, orve::cs_len(&r->optname));
        if (hidden) {
            // The real value is never put into the line, so neither its text nor its length shows.
            orve::cs_append(&line, "********", 8);
        } else if (r->optvalbase >= 0) {
            const bigvstringl *p = r->optvalptr;
            int32_t offset = r->optvalbase;
            int32_t left = r->optvallen;
            while (p != nullptr && left > 0) {
                const int32_t have = orve::cs_len(&p->val);
                for (; offset < have && left > 0; ++offset, --left) {
                    const char c = p->val.body[offset];
                    if (!split || line.length < LINE_SPLIT) {
                        orve::cs_catchar(&line, c);
                    } else if (!r->groupname) {
                        // The character that no longer fits opens the next line. If the line
                        // already ended in a backslash from the value, that one survives, as the
                        // reader removes just the last. Headers do not come here, because
                        // parse_lines accepts no continuation for them; their value characters
                        // past the limit are left out.
                        orve::cs_catchar(&line, '\\');
                        const int32_t rc = emit(&line, line_feeds);
                        if (rc >= RP_FAILURE_FLOOR) return rc;
                        line.length = 0;
                        orve::cs_catchar(&line, c);
                    }
                }
                p = p->link;
                offset = 0;
            }
        }
        if (r->groupname) orve::cs_catchar(&line, ']');
        if (split && line.length > 0 && line.body[line.length - 1] == '\\')
            orve::cs_catchar(&line, '\\');
        int32_t rc = emit(&line, line_feeds);
        if (rc >= RP_FAILURE_FLOOR) return rc;
        if (line.length > 0 && line.body[line.length - 1] == '\\') {
            vstring empty;
            empty.length = 0;
            rc = emit(&empty, line_feeds);
            if (rc >= RP_FAILURE_FLOOR) return rc;
        }
    }
    return RP_OK_VALUE;
}

} // namespace

namespace orve {

void write_options_masked(FILE *f, option *first, int32_t flags, bool mask) {
    // This callback returns 9 for every line, so the walk is not cut short and the result of
    // write_lines carries no news.
    write_lines(first, flags, mask, true, [f](vstring *line, bool) -> int32_t {
        if (line->length > 0) fwrite(line->body, 1, static_cast<size_t>(line->length), f);
        fputc('\n', f);
        return RP_OK_VALUE;
    });
}

} // namespace orve

void write_options(FILE *f, option *first, int32_t flags) {
    orve::write_options_masked(f, first, flags, false);
}

int32_t write_options_func(option *first, void *icontext1, option_write_line_routine write_line) {
    return write_lines(first, 0, false, false, [icontext1, write_line](vstring *line, bool) {
        return write_line(icontext1, line);
    });
}

namespace orve {

int32_t write_options_func_masked(option *first, void *icontext1, option_write_line_routine write_line) {
    return write_lines(first, 0, true, false, [icontext1, write_line](vstring *line, bool) {
        return write_line(icontext1, line);
    });
}

} // namespace orve

namespace {

void reset_state(vstring_option_state *state) {
    state->quoted = false;
    state->literal = false;
    state->place = einname;
    state->sptr = nullptr;
    state->comment_index = 0;
    state->option_current = nullptr;
    state->option_last = nullptr;
}

// Records are created at the first character that belongs to a pair, not at the ';', so
// "a=1;;b=2;" gives two records and no empty ones. Keeping option_last saves walking the list for
// each new pair.
option *current_record(option **option_first, vstring_option_state *state) {
    if (state->option_current != nullptr) return state->option_current;
    option *r = orve::new_option_record();
    option *last = state->option_last != nullptr ? state->option_last : tail_of(*option_first);
    if (last == nullptr)
        *option_first = r;
    else
        last->link = r;
    state->option_last = r;
    state->option_current = r;
    return r;
}

void add_character(char c, option **option_first, vstring_option_state *state) {
    option *r = current_record(option_first, state);
    if (state->place == einname) {
        if (r->optname.length < OPTION_NAME_MAX) orve::cs_catchar(&r->optname, c);
        return;
    }
    chunk_writer w;
    w.cur = state->sptr;
    // Base and pointer are set once, at the first character of a value; later characters only
    // extend it. The chunk reached is kept in the state, so a value can go on in the next piece of
    // input.
    if (r->optvallen == 0 || r->optvalbase < 0) w.begin(&r->optvalbase, &r->optvalptr);
    ++r->optvallen;
    w.put(c);
    state->sptr = w.cur;
}

template <int C>
void parse_parameters(const orve_counted_string<C> *line, bool first, option **option_first,
                      vstring_option_state *state) {
    // The old list pointer is overwritten without freeing, so a caller that still owns a list
    // there has to dispose of it first.
    if (first) {
        *option_first = nullptr;
        reset_state(state);
    }
    const int32_t n = orve::cs_len(line);
    for (int32_t i = 0; i < n; ++i) {
        const char c = line->body[i];
        // Tested before quotes and comments, so a backslash works in both: \" does not end a
        // quoted part, and \) inside a comment is dropped without closing it. A backslash at the
        // end of a piece applies to the first character of the next.
        if (state->literal) {
            if (state->comment_index < 1) add_character(c, option_first, state);
            state->literal = false;
        } else if (c == '\\') {
            state->literal = true;
        } else if (state->quoted) {
            if (c == '"')
                state->quoted = false;
            else
                add_character(c, option_first, state);
        } else if (state->comment_index >= 1) {
            // Comments nest: in "(a(b)c)" the depth goes 1, 2, 1, 0, and only then is text taken
            // again. Quotes have no meaning inside a comment.
            if (c == '(')
                ++state->comment_index;
            else if (c == ')')
                --state->comment_index;
        } else {
            switch (c) {
            case ' ':
            case '\t':
            case ')':
            case ':':
            case '<':
            case '>':
            case ',':
                break;
            case '(':
                state->comment_index = 1;
                break;
            case '"':
                state->quoted = true;
                break;
            case ';':
                state->place = einname;
                state->option_current = nullptr;
                // The chunk may be given up only here, between values. Dropped in the middle of
                // one, the rest would go into a chunk that is not linked to its beginning.
                if (state->sptr != nullptr && state->sptr->val.length > OPTION_CHUNK_CLOSE)
                    state->sptr = nullptr;
                break;
            case '=':
                // Only the first '=' separates name and value, so "a=b=c" gives a the value b=c.
                if (state->place == invalue)
                    add_character(c, option_first, state);
                else
                    state->place = invalue;
                break;
            default:
                add_character(c, option_first, state);
                break;
            }
        }
    }
}

} // namespace

// A pair may be split over calls: "ab" with first set, then "c=1" without it, gives abc the value
// 1. The same list and state must be passed each time.
void vstring_options(const vstring *line, bool first, option **option_first,
                     vstring_option_state *state) {
    parse_parameters(line, first, option_first, state);
}

void bigvstring_options(const bigvstring *line, bool first, option **option_first,
                        vstring_option_state *state) {
    parse_parameters(line, first, option_first, state);
}
