/* mapapply.cpp - mapping handles, application of a mapping, the nested mapping lookup.
 *
 * Table layout (built by mapfile.cpp or taken from an image): map_string_pool, map_wild_pool
 * and map_count are indexed by the mapping index itself (1 .. map_names_size - 1; entry 0 is
 * unused), known_mapping_map by the handle. An entry at 1-based pool-1 position p is one
 * count byte, then the pattern and the template as pool strings. Positions and counts that
 * lie outside the pools (a damaged image) end the pass instead of being read.
 *
 * Nesting: calls made from templates carry MM_NESTED_MARK in the input's length word; they
 * take no read hold. Template recursion is bounded by MM_NESTING_MAX calls per thread: a
 * deeper nested mapping call fails its template instead of exhausting the stack.
 */
#include "rewrite/mapping.h"

#include <cstring>
#include <memory>

#include "config/image.h"
#include "config/pools.h"
#include "config/rwcontrol.h"
#include "core/lists.h"
#include "core/symtab.h"
#include "core/vstring.h"
#include "core/wild.h"
#include "os/trace.h"
#include "rewrite/maptemplate.h"
#include "rewrite/maplookups.h"

#include <orve/os_environment.h>

OS_MUTEX mm_find_mapping_mutex;

namespace {

constexpr int32_t MM_NESTING_MAX = 16;
thread_local int32_t nesting_depth = 0;

struct mutex_hold {
    explicit mutex_hold(OS_MUTEX *m) : m_(m) { os_lock_mutex(m_); }
    ~mutex_hold() { os_unlock_mutex(m_); }
    OS_MUTEX *m_;
};

// One entry of pool 1 read in place.
struct map_entry {
    int32_t wild_count;
    const char *pattern;
    int32_t pattern_length;
    const char *templ;
    int32_t template_length;
    int32_t next; // 1-based position of the following entry
};

// Reads the pool string whose length byte is at 0-based `at`; false when outside `used`.
bool pool_string(const unsigned char *p, int32_t used, int32_t at, const char **text,
                 int32_t *len, int32_t *after) {
    if (at < 0 || at >= used) return false;
    int32_t n = p[at];
    int32_t start = at + 1;
    if (n == MM_POOL_LENGTH_ESCAPE) {
        if (at + 3 > used) return false;
        n = p[at + 1] * 256 + p[at + 2];
        start = at + 3;
    }
    if (static_cast<int64_t>(start) + n > used) return false;
    *text = reinterpret_cast<const char *>(p + start);
    *len = n;
    *after = start + n;
    return true;
}

bool read_entry(const mm_master_record &m, int32_t pos, map_entry *e) {
    const unsigned char *p = reinterpret_cast<const unsigned char *>(m.string_pool[MM_MAPPING_POOL]);
    const int32_t used = m.string_pool_use[MM_MAPPING_POOL];
    if (p == nullptr || pos < 1 || pos > used) return false;
    e->wild_count = p[pos - 1];
    int32_t after;
    if (!pool_string(p, used, pos, &e->pattern, &e->pattern_length, &after)) return false;
    if (!pool_string(p, used, after, &e->templ, &e->template_length, &after)) return false;
    e->next = after + 1;
    return true;
}

void set_lower(bigvstring *ltarget, const bigvstring &target) {
    const int32_t n = orve::cs_len(&target);
    for (int32_t i = 0; i < n; i++)
        ltarget->body[i] = static_cast<char>(lower_case(static_cast<unsigned char>(target.body[i])));
    ltarget->length = n;
}

// The state of one application besides the template record.
struct application {
    const mm_master_record &m;
    LOC_mmc_apply_mapping &L;
    int32_t index;
    bigvstring target;
    bigvstring ltarget;
    int32_t loops = 0;
    int32_t loop_length = 0;
    bool loop_at_end = false;
};

enum class step { next_entry, same_entry, restart, finish };

bool trace_on(const LOC_mmc_apply_mapping &L) { return L.debug > MM_TEMPLATE_TRACE_LEVEL; }

// Runs the template of a matched entry and carries out its after-action.
step run_entry(application &a, const map_entry &e, int32_t number) {
    LOC_mmc_apply_mapping &L = a.L;
    orve::cs_set(&L.itemplate, e.templ, e.template_length);
    if (trace_on(L))
        debug_write_line("  Entry #%d matched, pattern \"%.*s\", template \"%.*s\", match #%d.\n",
                         number, e.pattern_length, e.pattern, e.template_length, e.templ,
                         L.match_count);
    L.new_target.length = 0;
    L.after_action = after_exit;
    L.mode = modenormal;
    L.format = asis;
    L.state = L.previous_state = L.out_state = L.previous_out_state = innormal;
    process_pattern(&L);
    dispose_vstringl_list(&L.wild_array_1);
    const int32_t before = orve::cs_len(&a.target);
    const bool ok = L.new_target.length >= 0;
    if (ok) {
        a.target = L.new_target;
        set_lower(&a.ltarget, a.target);
        if (trace_on(L))
            debug_write_line("  New target \"%.*s\"\n", a.target.length, a.target.body);
    }
    const bool shortened = ok && orve::cs_len(&a.target) < before;
    switch (L.after_action) {
    case after_exit:
        if (trace_on(L)) debug_write_line("  Exiting...\n");
        return step::finish;
    case after_continue:
        a.loop_at_end = false;
        if (trace_on(L)) debug_write_line("  Continuing...\n");
        return step::next_entry;
    case after_loop:
        a.loop_at_end = true;
        if (trace_on(L)) debug_write_line("  Continuing...\n");
        return step::next_entry;
    case after_skip: return step::next_entry;
    case after_restart:
        if (!shortened) a.loops++;
        if (a.loops <= MM_LOOP_LIMIT) {
            if (trace_on(L)) debug_write_line("  Restarting...\n");
            return step::restart;
        }
        if (trace_on(L)) debug_write_line("  Restart blocked, loop count exceeded.\n");
        return step::next_entry;
    case after_repeat:
        if (!shortened) a.loops++;
        if (a.loops <= MM_LOOP_LIMIT) {
            if (trace_on(L)) debug_write_line("  Repeating...\n");
            a.loop_at_end = false;
            a.loop_length = orve::cs_len(&a.target);
            return step::same_entry;
        }
        if (trace_on(L)) debug_write_line("  Repeat blocked, loop count exceeded.\n");
        return step::next_entry;
    }
    return step::finish;
}

// Runs passes over the mapping's entries until the application is done.
void run_passes(application &a) {
    const mm_master_record &m = a.m;
    LOC_mmc_apply_mapping &L = a.L;
    const int32_t count = m.map_count[a.index];
    for (;;) {
        a.loop_at_end = false;
        a.loop_length = orve::cs_len(&a.target);
        int32_t pos = m.map_string_pool[a.index];
        int32_t wpos = m.map_wild_pool[a.index];
        bool restart = false;
        for (int32_t number = 1; number <= count && !restart;) {
            map_entry e;
            if (!read_entry(m, pos, &e) || wpos < 1 ||
                static_cast<int64_t>(wpos) + e.wild_count - 1 > m.wild_pool_use)
                return;
            L.wild_array_1 = nullptr;
            const bool matched = pattern_match_wild(m.wild_pool, wpos, wpos + e.wild_count - 1,
                                                    a.ltarget.body, orve::cs_len(&a.ltarget),
                                                    a.target.body, 0, true, &L.wild_array_1);
            step next = step::next_entry;
            if (matched) next = run_entry(a, e, number);
            switch (next) {
            case step::finish: return;
            case step::restart: restart = true; break;
            case step::same_entry: break;
            case step::next_entry:
                pos = e.next;
                wpos += e.wild_count;
                number++;
                break;
            }
        }
        if (restart) continue;
        if (!a.loop_at_end) return;
        if (orve::cs_len(&a.target) >= a.loop_length) a.loops++;
        if (a.loops > MM_LOOP_LIMIT) {
            if (trace_on(L)) debug_write_line("  Loop blocked, loop count exceeded.\n");
            return;
        }
        if (trace_on(L)) debug_write_line("  Looping...\n");
    }
}

// The mapping index behind a handle, 0 when there is none.
int32_t mapping_index(const mm_master_record &m, int32_t mapping) {
    int32_t index = mapping;
    if (mapping > 0) {
        if (m.known_mapping_map == nullptr || mapping >= m.known_mapping_size) return 0;
        index = m.known_mapping_map[mapping];
    }
    if (index <= 0 || index >= m.map_names_size || m.map_count == nullptr ||
        m.map_string_pool == nullptr || m.map_wild_pool == nullptr)
        return 0;
    return index;
}

void apply(mm_context *context, const bigvstring &in, int32_t mapping, vstring *outstring,
           mm_char_set *flags) {
    auto L = std::make_unique<LOC_mmc_apply_mapping>();
    L->context = context;
    L->flags = flags;
    L->original_flags = *flags;
    *flags = mm_char_set{};
    L->debug = context != nullptr ? context->mm_context_debug : mm_environment.debug;
    const mm_master_record *m = mm_master_table;
    const int32_t index = m != nullptr ? mapping_index(*m, mapping) : 0;
    const int32_t n = orve::cs_len(&in);
    if (trace_on(*L)) debug_write_line("Mapping %d applied to %.*s\n", index, n, in.body);
    if (index <= 0) {
        if (trace_on(*L)) debug_write_line("  No such mapping; performing simple copy.\n");
        orve::cs_set(outstring, in.body, n);
        return;
    }
    application a{*m, *L, index, {}, {}};
    orve::cs_set(&a.target, in.body, n);
    set_lower(&a.ltarget, a.target);
    run_passes(a);
    dispose_vstringl_list(&L->wild_array_1);
    orve::cs_set(outstring, a.target.body, orve::cs_len(&a.target));
    if (trace_on(*L)) debug_write_line("  Final result \"%.*s\"\n", outstring->length, outstring->body);
}

} // namespace

bool mm_mapping_said_yes(const mm_char_set &f) {
    return mm_char_set_has(f, 'Y') || mm_char_set_has(f, 'y') || mm_char_set_has(f, 'T') ||
           mm_char_set_has(f, 't');
}

int32_t mm_find_mapping(const vstring *mapping_name, bool cache_negative) {
    mm_master_record *m = mm_master_table;
    if (m == nullptr || m->known_mapping == nullptr || m->known_mapping_map == nullptr) return -1;
    mutex_hold hold(&mm_find_mapping_mutex);
    sy_tableindex at = 0;
    if (sy_find(mapping_name, m->known_mapping, m->known_mapping_size, sy_oldsym, &at,
                m->known_mapping_size) == sy_success)
        return static_cast<int32_t>(at);
    int32_t index = -1;
    at = 0;
    if (m->map_names != nullptr &&
        sy_find(mapping_name, m->map_names, m->map_names_size, sy_oldsym, &at,
                m->map_names_size) == sy_success)
        index = static_cast<int32_t>(at);
    if (index == -1 && !cache_negative) return -1;
    const int32_t handle = m->known_mapping_use + 1;
    if (handle >= m->known_mapping_size) return -1;
    at = static_cast<sy_tableindex>(handle);
    if (sy_find(mapping_name, m->known_mapping, m->known_mapping_size, sy_newsym, &at,
                static_cast<sy_tableindex>(handle)) != sy_success)
        return -1;
    m->known_mapping_map[handle] = index;
    m->known_mapping_use = handle;
    return handle;
}

void mmc_apply_mapping(mm_context *context_, bigvstring *instring, int32_t mapping,
                       vstring *outstring, mm_char_set *flags_) {
    const bool lock_and_load = instring->length < MM_NESTED_MARK;
    if (!lock_and_load) {
        instring->length &= MM_NESTED_LENGTH_MASK;
        apply(context_, *instring, mapping, outstring, flags_);
        return;
    }
    if (mm_environment.reload_needed) mm_reload_configuration();
    orve::read_guard hold(&mm_mapping_control);
    apply(context_, *instring, mapping, outstring, flags_);
}

void mm_apply_mapping(bigvstring *instring, int32_t mapping, vstring *outstring,
                      mm_char_set *flags) {
    mmc_apply_mapping(mm_context_default, instring, mapping, outstring, flags);
}

bool mm_find_and_apply_mapping(const vstring *mapping_name, const bigvstring *instring,
                               vstring *outstring, const mm_char_set *orig_flags) {
    const int32_t handle = mm_find_mapping(mapping_name, false);
    if (handle <= 0) return false;
    bigvstring in{};
    orve::cs_set(&in, instring->body, orve::cs_len(instring));
    mm_char_set flags = orig_flags != nullptr ? *orig_flags : mm_char_set{};
    mmc_apply_mapping(nullptr, &in, handle, outstring, &flags);
    return mm_mapping_said_yes(flags);
}

void mm_dispose_url_result(void *uentry) {
    bigvstringl *node = static_cast<bigvstringl *>(uentry);
    dispose_bigvstringl_cache(&node);
}

namespace {

bool nested_mapping(LOC_mmc_apply_mapping *L) {
    const vstring &t = L->mapping_lookup;
    const int32_t n = orve::cs_len(&t);
    const void *semi = std::memchr(t.body, ';', static_cast<size_t>(n));
    const int32_t name_len = semi ? static_cast<int32_t>(static_cast<const char *>(semi) - t.body) : n;
    if (name_len == 0) {
        if (trace_on(*L))
            debug_write_line("  Cannot extract mapping name from \"%.*s\", mapping failed.\n", n, t.body);
        return false;
    }
    if (semi == nullptr) {
        if (trace_on(*L))
            debug_write_line("  Cannot extract symbol from \"%.*s\", mapping entry failed.\n", n,
                             t.body);
        return false;
    }
    orve::cs_set(&L->routine_filename, t.body, name_len);
    orve::cs_set(&L->routine_symbol, t.body + name_len + 1, n - name_len - 1);
    if (trace_on(*L))
        debug_write_line("  Recursive mapping call: %.*s(%.*s) ->\n", L->routine_filename.length,
                         L->routine_filename.body, L->routine_symbol.length, L->routine_symbol.body);
    const int32_t handle = mm_find_mapping(&L->routine_filename, false);
    if (handle <= 0) {
        if (trace_on(*L)) debug_write_line("    Failed; mapping not found\n");
        return false;
    }
    if (nesting_depth >= MM_NESTING_MAX) {
        if (trace_on(*L)) debug_write_line("    Failed; mapping calls nested too deeply\n");
        return false;
    }
    L->mapping_flags = L->original_flags;
    bigvstring arg{};
    orve::cs_set(&arg, L->routine_symbol.body, L->routine_symbol.length);
    arg.length += MM_NESTED_MARK;
    nesting_depth++;
    mmc_apply_mapping(L->context, &arg, handle, &L->mapping_result, &L->mapping_flags);
    nesting_depth--;
    if (!mm_mapping_said_yes(L->mapping_flags)) {
        if (trace_on(*L)) debug_write_line("    Mapping applied and failed\n");
        return false;
    }
    if (trace_on(*L))
        debug_write_line("    Succeeded and returned \"%.*s\".\n", L->mapping_result.length,
                         L->mapping_result.body);
    return true;
}

} // namespace

bool mm_run_template_lookup(LOC_mmc_apply_mapping *LINK) {
    if (LINK->state == inmapping) return nested_mapping(LINK);
    return orve::maplookup::run(LINK);
}
