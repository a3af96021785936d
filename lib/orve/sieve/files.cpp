/* files.cpp - filter sources and the two filter caches (see sieve.h).
 *
 * Functions: mm_address_to_sieve_file, mmc_read_sieve_file, mmc_compile_sieve_chain,
 * mmc_process_sieve_file, mm_sieve_filter_name; the handle mm_system_eval_context.
 *
 * Reading: the source is opened through the URL layer (flags 786535, plus 16 for the system
 * filter, plus 8192 for a per-user one) in verbatim mode, so that text blocks and multi-line
 * strings reach the compiler exactly as written; each line gets its line feed back, and the
 * text is compiled as one unit (flags 1537 + 4 x debug, + 64 when sources are kept, + 256 with
 * STRICT_REQUIRE). Results: 1 compiled, 0 no filter (missing, empty, or nothing after its
 * requires), -8 the source could not be opened, -9 it could not be read or compiled.
 *
 * Caches: the key is the source itself up to 128 characters, else "sieve:" and the Base64 MD4
 * digest of the source ("spamfilterN:" and the digest for a spam-filter text). A submission
 * keeps its result records in 34 buckets (0 spam, 1 channel, 2..33 per-user by name hash), the
 * process keeps compiled filters in mm_expression_hash. Both compare keys exactly. A process
 * hit takes its reference (an atomic count) under the cache's mutex; each thread also keeps its
 * last few process hits in a front that answers them again without the mutex until the cache
 * lets any filter go, handing out references from a stock of its own (see process_front), and
 * keeps each one's per-user bucket with it, so that an attach the front answers hashes nothing.
 *
 * Traces go to debug_write_line: reading at `debug` > 0 (lines at > 1), attaching at the
 * submission's mm_context_debug > 1.
 */
#include "sieve/sieve.h"

#include "sieve/front.h"

#include "auth/digest.h"
#include "config/channel.h"
#include "config/image.h"
#include "config/master.h"
#include "core/format.h"
#include "core/lists.h"
#include "core/openhash.h"
#include "core/vstring.h"
#include "expr/rtvalues.h"
#include "os/trace.h"
#include "rewrite/caches.h"
#include "rewrite/urls.h"
#include "rewrite/urltemplate.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>

mm_eval_context mm_system_eval_context;

namespace {

constexpr int32_t max_debug = 7;
constexpr int32_t md_alg_md4 = 1;
constexpr int32_t vacation_file_max = 256;
constexpr uint32_t vacation_bits = (1u << mm_handle_vacation) | (1u << mm_handle_notify);

bool equal_names(const bigvstring &a, const bigvstring &b) {
    return orve::cs_len(&a) == orve::cs_len(&b) &&
           std::memcmp(a.body, b.body, static_cast<size_t>(orve::cs_len(&a))) == 0;
}

void set_reply(rp_bufstruct *valstr, rp_replyval value, const vstring &text, int32_t e1, int32_t e2) {
    if (valstr == nullptr) return;
    valstr->rp_val = value;
    valstr->rp_line = text;
    valstr->os_val1 = e1;
    valstr->os_val2 = e2;
}

void add_member(const char *name, int32_t length, int32_t stamp) {
    if (length < 1 || length > vstring::capacity) return;
    vstring v{};
    orve::cs_set(&v, name, length);
    mm_add_file_member(&v, stamp);
}

// Reads the open URL into `text`; below 0 on a read failure.
int32_t read_source(int32_t uind, bool system, int32_t debug, std::string &text) {
    bigvstring line{};
    for (;;) {
        const int32_t r = mmc_read_url(uind, &line);
        if (r <= 0) return r;
        if (r == 2) {
            const indirect_file_stack &st = mm_url_contexts[uind].u.file_data.file_stack;
            if (system && st.index >= 1)
                add_member(st.names[st.index - 1].body, st.names[st.index - 1].length, mm_url_contexts[uind].errno1);
            continue;
        }
        if (debug > 1) debug_write_line("  Read sieve file line: %.*s\n", line.length, line.body);
        text.append(line.body, static_cast<size_t>(line.length));
        if (r != MM_URL_READ_PIECE) text += '\n';
    }
}

mm_eval_context *compile_handle(mm_context *context) {
    if (context == nullptr) {
        mm_system_eval_context = mm_eval_context{};
        return &mm_system_eval_context;
    }
    if (context->mm_int_eval_context == nullptr) {
        auto *h = static_cast<mm_eval_context *>(std::calloc(1, sizeof(mm_eval_context)));
        if (h == nullptr) throw std::bad_alloc();
        h->mcontext = context;
        context->mm_int_eval_context = h;
    }
    return context->mm_int_eval_context;
}

int32_t trace_level(const mm_context *c) { return c != nullptr ? c->mm_context_debug : 0; }

template <typename... A> void attach_trace(const mm_context *c, const char *fmt, A... args) {
    if (trace_level(c) > 1) debug_write_line(fmt, args...);
}

// The submission-cache bucket of a per-user filter, from its key (a filter name is at most
// MM_SIEVE_KEY_MAX characters or a digest's few, so the key is all of it).
int32_t user_bucket(const vstring &key) {
    return 1 + static_cast<int32_t>(orve::sy_hash_text(key.body, key.length, MM_SIEVE_BUCKET_BITS));
}

vstring cache_key(const bigvstring &name) {
    vstring k; // cs_set writes the length and the bytes it counts, which is all a key is read for
    orve::cs_set(&k, name.body, std::min(orve::cs_len(&name), vstring::capacity));
    return k;
}

void hold_payload(void *f) { mm_hold_expression_cache(static_cast<mm_expression_cache *>(f)); }

// A thread's front of the process cache: the last few filters the thread found there, with the
// last second each cache entry is live and the cache epoch they were found in. Every thread of
// a busy server attaches the same few filters; answering those from the front counts a hit of
// the cache without taking its mutex, which 16 threads would otherwise queue on. Any removal
// from the cache raises the epoch, and the front then lets everything go, so it never answers
// with a filter the cache no longer has.
//
// Each entry keeps a stock of references to its filter: one of its own and spares, taken from
// the shared count a batch at a time. A hit hands a spare to the caller's result record, and a
// record given back on this thread returns its reference to the stock; so a hit and the end of
// its record change the filter's count (a cache line every thread would write) only once per
// batch. References are interchangeable: a record given back on another thread simply lowers
// the shared count, and the entry lets its whole stock go at once when it leaves.
constexpr int32_t front_batch = 64;

struct front_entry {
    vstring key;
    mm_expression_cache *f;
    int64_t expires;
    int32_t stock;       // references of f this entry holds, its own one included
    int32_t user_bucket; // user_bucket(key), so that an attach the front answers hashes nothing
};

struct process_front {
    static constexpr int size = 4;
    front_entry entry[size]{};
    int next = 0;
    uint64_t epoch = 0;
    bool gone = false; // the thread is ending: records given back now lower the shared count

    void drop(front_entry &e) {
        mm_expression_cache *f = e.f;
        const int32_t n = e.stock;
        e.f = nullptr;
        e.stock = 0;
        mm_release_expression_units(f, n);
    }
    void drop_all() {
        for (front_entry &e : entry)
            if (e.f != nullptr) drop(e);
    }
    ~process_front() {
        drop_all();
        gone = true;
    }

    // One reference of e's filter for the caller, from the stock (refilled when only the
    // entry's own is left; the entry holds a reference, so the count cannot be at zero).
    static mm_expression_cache *hand_out(front_entry &e) {
        if (e.stock <= 1) {
            e.f->refcount.fetch_add(front_batch, std::memory_order_relaxed);
            e.stock += front_batch;
        }
        --e.stock;
        return e.f;
    }

    // The entry that keeps `key`, or null; whether it may still answer is for take to say.
    // It stays valid until the front next changes.
    front_entry *entry_for(const vstring &key) {
        for (front_entry &e : entry)
            if (e.f != nullptr && e.key.length == key.length &&
                std::memcmp(e.key.body, key.body, static_cast<size_t>(key.length)) == 0)
                return &e;
        return nullptr;
    }

    // The filter of `known` (entry_for's answer for the caller's key) with one reference for
    // the caller, or null.
    mm_expression_cache *take(front_entry *known, uint64_t now_epoch, int64_t now) {
        if (now_epoch != epoch) {
            drop_all();
            epoch = now_epoch;
            return nullptr;
        }
        if (known == nullptr) return nullptr;
        if (now > known->expires) {
            drop(*known);
            return nullptr;
        }
        return hand_out(*known);
    }

    // Keeps f, which the caller found with a reference of its own, with a stock of the
    // entry's own. take has set the front's epoch to the one read before the lookup, so a
    // removal during the lookup is seen next time.
    void keep(const vstring &key, mm_expression_cache *f, int64_t expires, int32_t key_bucket) {
        front_entry &e = entry[next];
        next = (next + 1) % size;
        if (e.f != nullptr) drop(e);
        f->refcount.fetch_add(front_batch, std::memory_order_relaxed);
        e.key = key;
        e.f = f;
        e.expires = expires;
        e.stock = front_batch;
        e.user_bucket = key_bucket;
    }

    // A reference of f given back on this thread: into the stock of f's entry, if the front
    // keeps f; a stock grown past two batches gives one batch back to the shared count (the
    // entry still holds a batch, so that never frees f).
    bool take_back(mm_expression_cache *f) {
        if (gone) return false;
        for (front_entry &e : entry)
            if (e.f == f) {
                if (++e.stock > 2 * front_batch) {
                    e.stock -= front_batch;
                    // Release: what this thread did with f happens before whoever frees it.
                    f->refcount.fetch_sub(front_batch, std::memory_order_release);
                }
                return true;
            }
        return false;
    }

    int32_t stock_of(const mm_expression_cache *f) const {
        int32_t n = 0;
        for (const front_entry &e : entry)
            if (e.f == f) n += e.stock;
        return n;
    }
};

thread_local process_front front;

// The process cache's filter for `key` with a reference for the caller, or null; `known` is
// the front's entry for the key (front.entry_for).
mm_expression_cache *process_cache_find(const vstring &key, front_entry *known) {
    const int32_t now = static_cast<int32_t>(std::time(nullptr));
    // Read before the lookup: a removal in between leaves the front with an older epoch, so
    // the kept entry is dropped on the next look rather than trusted.
    const uint64_t epoch = mm_expression_cache_epoch();
    if (mm_expression_cache *f = front.take(known, epoch, now); f != nullptr) {
        sy_open_count_front_hit(&mm_expression_hash);
        return f;
    }
    void *found = nullptr;
    int64_t expires = 0;
    // The reference is taken under the cache's mutex, while the entry still keeps the filter.
    if (sy_find_open_hold(&key, &mm_expression_hash, hold_payload, &found, now, &expires) != sy_success)
        return nullptr;
    auto *f = static_cast<mm_expression_cache *>(found);
    front.keep(key, f, expires, user_bucket(key));
    return f;
}

// Adds a new filter to the process cache; false when it did not fit.
bool process_cache_add(mm_expression_cache *f) {
    const vstring key = cache_key(f->name);
    void *node = f;
    if (sy_find_open(&key, &mm_expression_hash, sy_newsym, &node, static_cast<int32_t>(std::time(nullptr))) !=
            sy_success ||
        node == nullptr)
        return false;
    mm_release_cache_use(&mm_expression_hash, node);
    return true;
}

void resolve_vacation_file(mm_context *c, mm_expression_eval *e, const vstring *address,
                           mm_alias_arguments *alias_arguments) {
    // A new record: its vacation file is empty until one is found.
    const mm_master_record *m = mm_master_table;
    if (m == nullptr) return;
    attach_trace(c, "    Vacation file template %.*s\n", m->vacation_template.length, m->vacation_template.body);
    if (alias_arguments != nullptr) {
        alias_arguments->program_name.length = 0;
        alias_arguments->delivery_file.length = 0;
        for (vstring *s : {&alias_arguments->spare1, &alias_arguments->spare2, &alias_arguments->spare3,
                           &alias_arguments->spare4, &alias_arguments->spare5})
            s->length = 0;
    }
    bigvstring url{};
    orve::cs_set(&url, m->vacation_template.body, orve::cs_len(&m->vacation_template));
    const vstring none{};
    vstring mbox{}, subaddress{};
    const vstring uid{};
    const int32_t r = mmc_determine_url(c, nullptr, MM_URL_LEVEL_CALLER, address != nullptr ? address : &none, &mbox,
                                        &subaddress, &url, vacation_file_max, nullptr, alias_arguments, &uid);
    if (r < 1 || url.length > vacation_file_max) {
        attach_trace(c, "    Error determining vacation file\n");
        return;
    }
    vstring &file = mm_result_texts_to_set(e).vacation_file;
    orve::cs_set(&file, url.body, url.length);
    attach_trace(c, "    Vacation file result %.*s\n", file.length, file.body);
}

} // namespace

bool mm_front_take_back(mm_expression_cache *f) { return front.take_back(f); }

int32_t mm_front_stock(const mm_expression_cache *f) { return front.stock_of(f); }

void mm_sieve_filter_name(const bigvstring *source, int32_t channel_level, bigvstring *name) {
    name->length = 0;
    const int32_t n = orve::cs_len(source);
    if (channel_level >= 0 && n <= MM_SIEVE_KEY_MAX) {
        orve::cs_set(name, source->body, n);
        return;
    }
    md_type md;
    md_init(&md, md_alg_md4);
    md_bigvstring(&md, source, false);
    vstring digest{};
    md_encode(&md, MD_ENCODING_BASE64, false, &digest);
    if (channel_level < 0) {
        strbigvprintf(name, "spamfilter%d:", -channel_level);
    } else {
        orve::cs_sets(name, "sieve:");
    }
    orve::cs_append(name, digest.body, orve::cs_len(&digest));
}

int32_t mm_address_to_sieve_file(mm_channel *channel, const vstring *xadr, vstring *mbox, vstring *sieve_file) {
    sieve_file->length = 0;
    const int32_t xn = orve::cs_len(xadr);
    if (xn == 1 && xadr->body[0] == '@') {
        orve::cs_sets(sieve_file, "ORVE_SYSTEM_FILTER_FILE");
        return 1;
    }
    if (channel == nullptr) return 0;
    bigvstring url{};
    const vstring subaddress{};
    vstring sub = subaddress;
    const int32_t level = xn > 0 && xadr->body[0] == '@' ? MM_URL_LEVEL_DESTINATION : MM_URL_LEVEL_SIEVE;
    const int32_t r = mmc_determine_url(nullptr, channel, level, xadr, mbox, &sub, &url, vstring::capacity, nullptr,
                                        nullptr, nullptr);
    if (r <= 0) return r;
    const char *u = url.body;
    const int32_t n = std::min(orve::cs_len(&url), vstring::capacity);
    auto starts = [&](const char *p) {
        const auto k = static_cast<int32_t>(std::strlen(p));
        if (n < k) return false;
        for (int32_t i = 0; i < k; ++i)
            if (lower_case(static_cast<unsigned char>(u[i])) != static_cast<unsigned char>(p[i])) return false;
        return true;
    };
    if (!starts("file:")) return -1;
    int32_t k = 5;
    if (n >= 8 && u[5] == '/' && u[6] == '/') {
        if (starts("file://localhost/"))
            k = 16;
        else if (u[7] != '/')
            k = 6;
        else if (n >= 9 && u[8] == '/')
            k = 8;
        else
            k = 7;
    }
    orve::cs_set(sieve_file, u + k, n - k);
    return 1;
}

bool mmc_compile_sieve_chain(mm_context *context, const bigvstring *script, const bigvstringl *chain, int32_t debug,
                             bool keep_text, sy_expression **exp, vstringl **str, uint32_t *required, vstring *reason) {
    *exp = nullptr;
    *str = nullptr;
    *required = 0;
    reason->length = 0;
    mm_eval_context *h = compile_handle(context);
    h->required = 0;
    const mm_master_record *m = mm_master_table;
    int32_t cflags = MM_FILTER_FILE_FLAGS + (std::clamp(debug, 0, max_debug) << SY_FLAG_DEBUG_SHIFT);
    if (keep_text) cflags += SY_FLAG_RELATIVE;
    if (m != nullptr && m->strict_require) cflags += SY_FLAG_NO_REQUIRE;
    if (sy_parse_expression(h, script, chain, true, cflags, exp, str, reason, mm_check_function)) {
        *required = h->required;
        return true;
    }
    sy_dispose_expression(exp);
    dispose_vstringl_list(str);
    return false;
}

int32_t mmc_read_sieve_file(mm_context *context, const bigvstring *sieve_filename, sy_expression **sieve_exp,
                            vstringl **sieve_str, rp_bufstruct *valstr, vstring *reason, int32_t system,
                            int32_t debug, int32_t *sieve_required) {
    *sieve_exp = nullptr;
    *sieve_str = nullptr;
    *sieve_required = 0;
    vstring local{};
    if (reason == nullptr) reason = &local;
    reason->length = 0;
    const bool is_system = system >= 1;
    int32_t flags = MM_SIEVE_URL_FLAGS;
    if (is_system) flags += MM_SIEVE_URL_SYSTEM;
    if (system == 0) flags += MM_SIEVE_URL_USER;
    int32_t uind = 0;
    const int32_t o = mmc_open_url(context, &uind, sieve_filename, flags);
    if (o < 0 || (o > 0 && uind < 1)) {
        if (debug > 0) debug_write_line("  Error opening filter file.\n");
        initstrings(reason, "Error opening filter file ");
        bigvstring r{};
        orve::cs_set(&r, reason->body, reason->length);
        orve::cs_append(&r, sieve_filename->body, orve::cs_len(sieve_filename));
        orve::cs_set(reason, r.body, std::min(r.length, vstring::capacity));
        const int32_t e1 = is_system && uind > 0 ? mm_url_contexts[uind].errno1 : 0;
        const int32_t e2 = is_system && uind > 0 ? mm_url_contexts[uind].errno2 : 0;
        set_reply(valstr, 170, *reason, e1, e2);
        return MM_SIEVE_ACCESS;
    }
    if (o == 0) {
        if (is_system) add_member(sieve_filename->body, orve::cs_len(sieve_filename), 0);
        if (debug > 0) debug_write_line("  Filter file not found.\n");
        return MM_SIEVE_NONE;
    }
    if (is_system) add_member(sieve_filename->body, orve::cs_len(sieve_filename), mm_url_contexts[uind].errno1);
    std::string text;
    const int32_t r = read_source(uind, is_system, debug, text);
    const int32_t e1 = mm_url_contexts[uind].errno1, e2 = mm_url_contexts[uind].errno2;
    mmc_close_url(context, uind, mm_url_same);
    if (r < 0) {
        if (debug > 0) debug_write_line("  Error reading filter file.\n");
        initstrings(reason, "Error reading filter file");
        set_reply(valstr, 170, *reason, is_system ? e1 : 0, is_system ? e2 : 0);
        return MM_SIEVE_SYNTAX;
    }
    if (text.empty()) return MM_SIEVE_NONE;
    // The compiler's form: the first 1024 characters, then 1024-character nodes.
    bigvstringl *src = orve::expr::chain_from(text.data(), text.size());
    uint32_t required = 0;
    const bool ok = mmc_compile_sieve_chain(context, &src->val, src->link, debug, mm_environment.store_sieve,
                                            sieve_exp, sieve_str, &required, reason);
    dispose_bigvstringl_list(&src);
    if (ok) {
        *sieve_required = static_cast<int32_t>(required);
        return MM_SIEVE_OK;
    }
    if (reason->length <= 0) return MM_SIEVE_NONE;
    if (debug > 0) debug_write_line("  Error parsing filter expression: %.*s\n", reason->length, reason->body);
    vstring text_reply{};
    strvprintf(&text_reply, "Error parsing filter expression: %v", reason);
    set_reply(valstr, 201, text_reply, 0, 0);
    return MM_SIEVE_SYNTAX;
}

int32_t mmc_process_sieve_file(mm_context *context, const bigvstring *sieve_url, const vstring *sieve_address,
                               const vstring *sieve_owner, mm_sieve **sieve_next, int32_t channel_level,
                               mm_channel *channel, vstring *reason, mm_alias_arguments *alias_arguments) {
    // Every attach runs this, most of them a cache hit: the large counted strings below are
    // not cleared first, since only their counted bytes are ever read.
    vstring local;
    if (reason == nullptr) {
        local.length = 0;
        reason = &local;
    }
    if (context == nullptr || sieve_next == nullptr) {
        initstrings(reason, "No submission for filter");
        return MM_SIEVE_SYNTAX;
    }
    mm_context *c = context;
    bigvstring name;
    mm_sieve_filter_name(sieve_url, channel_level, &name);
    const vstring key = cache_key(name);
    // A filter this thread's front keeps comes with its bucket.
    front_entry *known = front.entry_for(key);
    const int32_t bucket = channel_level < 0                       ? MM_SIEVE_BUCKET_SPAM
                           : channel_level != MM_FILTER_LEVEL_USER ? MM_SIEVE_BUCKET_CHANNEL
                           : known != nullptr                      ? known->user_bucket
                                                                   : user_bucket(key);
    mm_expression_eval *record = nullptr;
    if (channel_level != MM_FILTER_LEVEL_SOURCE) {
        attach_trace(c, "Checking for filter \"%.*s\" in context cache hash bucket %d\n", name.length, name.body,
                     bucket);
        for (mm_expression_eval *e = c->mm_last_expression[bucket]; e != nullptr; e = e->link)
            if (e->cache != nullptr && equal_names(e->cache->name, name)) {
                record = e;
                break;
            }
        attach_trace(c, record != nullptr ? "  Found in context cache; no need to reread\n"
                                          : "  Not found in context cache\n");
    }
    if (record == nullptr) {
        attach_trace(c, "  Not found in context cache; checking process cache\n");
        mm_expression_cache *f = process_cache_find(key, known);
        if (f != nullptr) {
            attach_trace(c, "  Found in process cache; no need to reread\n");
        } else {
            attach_trace(c, "  Not found in process cache; have to read\n");
            sy_expression *exp = nullptr;
            vstringl *str = nullptr;
            int32_t required = 0;
            const int32_t r = mmc_read_sieve_file(c, sieve_url, &exp, &str, nullptr, reason,
                                                  channel_level != MM_FILTER_LEVEL_USER ? -1 : 0,
                                                  c->mm_context_debug - 2, &required);
            if (r <= 0) {
                if (r == 0)
                    attach_trace(c, "File not found\n");
                else
                    attach_trace(c, "Filter error: %.*s\n", reason->length, reason->body);
                return r == 0 ? MM_SIEVE_OK : r;
            }
            attach_trace(c, " Filter successfully loaded\n");
            f = static_cast<mm_expression_cache *>(std::calloc(1, sizeof(mm_expression_cache)));
            if (f == nullptr) throw std::bad_alloc();
            f->refcount = 2;
            f->name = name;
            if (sieve_address != nullptr) f->addr = *sieve_address;
            f->exp = exp;
            f->str = str;
            f->required = static_cast<uint32_t>(required);
            if (sieve_owner != nullptr)
                f->owner = *sieve_owner;
            else if (mm_master_table != nullptr)
                f->owner = mm_master_table->return_address;
            attach_trace(c, "  Adding sieve to process cache\n");
            if (!process_cache_add(f)) {
                attach_trace(c, "    Didn't fit in process cache\n");
                f->refcount = 1;
            }
        }
        record = mm_new_expression_eval(f);
        record->system = channel_level != MM_FILTER_LEVEL_USER;
        if ((f->required & vacation_bits) != 0) resolve_vacation_file(c, record, sieve_address, alias_arguments);
        if (channel_level == MM_FILTER_LEVEL_SOURCE) {
            // The envelope drops the old source filter first; one still set stays reachable
            // (nodes may point at it) and goes with the submission's other records.
            if (mm_expression_eval *old = c->mm_source_expression; old != nullptr) {
                old->link = c->mm_last_expression[MM_SIEVE_BUCKET_CHANNEL];
                c->mm_last_expression[MM_SIEVE_BUCKET_CHANNEL] = old;
            }
            c->mm_source_expression = record;
        } else {
            record->link = c->mm_last_expression[bucket];
            c->mm_last_expression[bucket] = record;
        }
    }
    auto new_node = [&](mm_expression_eval *e) {
        // malloc, not calloc: the allocator's per-thread cache of small blocks serves malloc
        // only, and every attach makes and every submission frees one of these.
        auto *node = static_cast<mm_sieve *>(std::malloc(sizeof(mm_sieve)));
        if (node == nullptr) throw std::bad_alloc();
        *node = mm_sieve{};
        node->exp = e;
        if (channel_level == MM_FILTER_LEVEL_SOURCE) {
            // The envelope frees the source filter's nodes along `link` up to the system filter.
            node->link = *sieve_next;
        } else {
            node->link = c->mm_last_sieve;
            c->mm_last_sieve = node;
        }
        return node;
    };
    mm_sieve *node = new_node(record);
    mm_sieve *first = *sieve_next;
    const bool behind_user = (channel_level < 0 || (channel_level == MM_FILTER_LEVEL_CHANNEL && channel != nullptr)) &&
                             first != nullptr && first->exp != nullptr && !first->exp->system;
    if (behind_user) {
        mm_sieve *copy = new_node(first->exp);
        copy->next = node;
        node->next = first->next;
        *sieve_next = copy;
    } else {
        node->next = first;
        *sieve_next = node;
    }
    return MM_SIEVE_OK;
}
