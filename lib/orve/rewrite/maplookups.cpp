/* maplookups.cpp - the lookups of mapping templates (see maplookups.h).
 *
 * Element texts are split at ',' (user routine, domain attribute, averages, character values)
 * or '|' (sequence numbers); a missing element fails the lookup with its trace.
 */
#include "rewrite/maplookups.h"

#include <orve/os_environment.h>

#include <climits>
#include <cstring>
#include <ctime>

#include "config/datafiles.h"
#include "config/master.h"
#include "charset/utf8out.h"
#include "core/numbers.h"
#include "core/random.h"
#include "core/vstring.h"
#include "os/database.h"
#include "os/filemap.h"
#include "os/ostime.h"
#include "os/sequence.h"
#include "os/trace.h"
#include "rewrite/caches.h"
#include "rewrite/lookups.h"
#include "rewrite/urlresult.h"

namespace orve::maplookup {
namespace {

#define VS(s) static_cast<int>(orve::cs_len(s)), (s)->body

constexpr int32_t RESULT_MAX = 256;
constexpr int32_t DEFAULT_RADIX = 10;

using user_routine = int32_t (*)(const char *, int32_t *, char *, int32_t *);

bool tracing(const LOC_mmc_apply_mapping *L) { return L->debug > MM_TEMPLATE_TRACE_LEVEL; }

// Element `number` (0-based) of `s` split at `delim`.
bool element(const vstring *s, int32_t number, char delim, vstring *out) {
    const int32_t n = orve::cs_len(s);
    int32_t k = 0, b = 0;
    for (int32_t i = 0; i <= n; ++i) {
        if (i == n || s->body[i] == delim) {
            if (k == number) {
                initstring(out, s->body + b, i - b);
                return true;
            }
            ++k;
            b = i + 1;
        }
    }
    return false;
}

bool general(LOC_mmc_apply_mapping *L) {
    if (tracing(L)) debug_write_line("  General database lookup for \"%.*s\" ->\n", VS(&L->general_lookup));
    os_status_bits bits = 0;
    os_search_context sctx{};
    L->general_result.length = 0;
    if (mm_search_database(general_database, &L->general_lookup, &L->general_result, &bits, 0, sctx) != 1) {
        L->general_result.length = 0;
        if (tracing(L)) debug_write_line("    Lookup failed.\n");
        return false;
    }
    if (tracing(L)) debug_write_line("    Lookup succeeded, result \"%.*s\".\n", VS(&L->general_result));
    return true;
}

bool expression(LOC_mmc_apply_mapping *L) {
    if (tracing(L)) debug_write_line("  Expression parse of \"%.*s\" ->\n", VS(&L->expression_lookup));
    vstring text = L->expression_lookup;
    const int32_t sieve = L->debug >= 2 && mm_master_table != nullptr ? mm_master_table->sieve_debug : 0;
    bool parse_failed = false;
    if (!orve::lookups::evaluate(&text, L->debug - 2, sieve, &L->expression_result,
                                 &L->expression_lookup, &parse_failed)) {
        if (tracing(L))
            debug_write_line(parse_failed ? "    Parse failed: %.*s\n" : "    Evaluation failed: %.*s\n",
                             VS(&L->expression_lookup));
        return false;
    }
    if (tracing(L))
        debug_write_line("    Evaluation succeeded, result \"%.*s\".\n", VS(&L->expression_result));
    return true;
}

// A routine's length word read back, made a length of 0..limit.
int32_t clamp_length(int32_t n, int32_t limit) {
    if (n < 0) return 0;
    return n > limit ? limit : n;
}

bool routine(LOC_mmc_apply_mapping *L) {
    const vstring &t = L->routine_lookup;
    if (!element(&t, 0, ',', &L->routine_filename)) {
        if (tracing(L)) debug_write_line("  Cannot extract filename from \"%.*s\", mapping failed.\n", VS(&t));
        return false;
    }
    if (!element(&t, 1, ',', &L->routine_symbol)) {
        if (tracing(L))
            debug_write_line("  Cannot extract symbol from \"%.*s\", mapping entry failed.\n", VS(&t));
        return false;
    }
    const int32_t at = orve::cs_len(&L->routine_filename) + orve::cs_len(&L->routine_symbol) + 2;
    if (at >= orve::cs_len(&t)) {
        if (tracing(L))
            debug_write_line("  Cannot extract argument from \"%.*s\", mapping entry failed.\n", VS(&t));
        return false;
    }
    initstring(&L->routine_argument, t.body + at, orve::cs_len(&t) - at);
    if (tracing(L))
        debug_write_line("  User routine call: %.*s\\%.*s(%.*s) ->\n", VS(&L->routine_filename),
                         VS(&L->routine_symbol), VS(&L->routine_argument));
    L->routine_value = nullptr;
    int stat = 0;
    if (os_find_image_symbol_v(&L->routine_filename, &L->routine_symbol, &L->routine_value, &stat) != 1 ||
        L->routine_value == nullptr) {
        L->errno_ = stat;
        if (tracing(L))
            debug_write_line("    Failed; routine not found: %s\n",
                             stat == OS_SYMBOL_NO_SYMBOL ? "symbol not found" : "image not loadable");
        return false;
    }
    char argument[RESULT_MAX + 1];
    int32_t arglen = orve::cs_len(&L->routine_argument);
    std::memcpy(argument, L->routine_argument.body, static_cast<size_t>(arglen));
    argument[arglen] = '\0';
    char result[RESULT_MAX + 1] = {};
    int32_t reslen = 0;
    const int32_t ok = reinterpret_cast<user_routine>(L->routine_value)(argument, &arglen, result, &reslen);
    initstring(&L->routine_result, result, clamp_length(reslen, RESULT_MAX));
    if (ok == 0) {
        L->routine_result.length = 0;
        if (tracing(L)) debug_write_line("    Failed, user routine returned FALSE\n");
        return false;
    }
    if (tracing(L)) debug_write_line("    Returned \"%.*s\".\n", VS(&L->routine_result));
    return true;
}

bool sequence(LOC_mmc_apply_mapping *L) {
    const vstring &t = L->sequence_lookup;
    vstring name{};
    if (!element(&t, 0, '|', &name) || name.length == 0) {
        if (tracing(L))
            debug_write_line("  Cannot extract sequence name from \"%.*s\", mapping failed.\n", VS(&t));
        return false;
    }
    if (tracing(L)) debug_write_line("  Sequence lookup for \"%.*s\" ->\n", VS(&name));
    int32_t number = os_get_sequence_number(&name, 1, true);
    if (number < 0) {
        if (tracing(L)) debug_write_line("    Lookup failed.\n");
        return false;
    }
    if (tracing(L)) debug_write_line("    Succeeded, result: %d\n", number);
    // 1 read, 0 absent, -1 unreadable.
    auto part = [&](int32_t index, int32_t *value, const char *what) -> int {
        vstring text{};
        if (!element(&t, index, '|', &text)) return 0;
        int32_t pos = 1;
        if (!getnum(&text, &pos, value, orve::byte_set_of(" "))) {
            if (tracing(L)) debug_write_line("  Cannot extract %s from \"%.*s\", seq # failed.\n", what, VS(&t));
            return -1;
        }
        return 1;
    };
    int32_t modulus = 0, radix = DEFAULT_RADIX, width = 0;
    if (part(3, &modulus, "modulus") < 0) return false;
    if (modulus != 0) number %= modulus;
    if (part(1, &radix, "radix") < 0 || part(2, &width, "width") < 0) return false;
    L->sequence_result.length = 0;
    catinteger(&L->sequence_result, number, radix, width);
    return true;
}

bool random_test(LOC_mmc_apply_mapping *L) {
    int32_t pos = 1;
    if (!getreal(&L->random_lookup, &pos, &L->percentage, orve::byte_set_of(" "))) {
        if (tracing(L))
            debug_write_line("  Cannot read real value from \"%.*s\", mapping failed.\n", VS(&L->random_lookup));
        return false;
    }
    int32_t seed = -1;
    L->randomvalue = 100.0 * (mm_rewrite_random_hook != nullptr ? mm_rewrite_random_hook() : simplerandom(&seed));
    if (tracing(L))
        debug_write_line("  Percentage: %e, random value generated: %e\n", L->percentage, L->randomvalue);
    if (L->randomvalue > L->percentage) {
        if (tracing(L)) debug_write_line("  Operation failed randomly.\n");
        return false;
    }
    if (tracing(L)) debug_write_line("  Operation succeeded randomly.\n");
    return true;
}

bool url(LOC_mmc_apply_mapping *L) {
    if (tracing(L)) debug_write_line("  URL lookup for \"%.*s\"\n", VS(&L->url_lookup));
    const int32_t debug = tracing(L) ? L->debug : 0;
    orve::urlresult::outcome o =
        orve::urlresult::lookup(L->context, &L->url_lookup, L->state == inurl2, &L->url_result, debug,
                                orve::urlresult::mapping_texts);
    if (o != orve::urlresult::success) {
        if (tracing(L)) debug_write_line("    URL resolution failed\n");
        return false;
    }
    if (tracing(L)) debug_write_line("    URL result: \"%.*s\"\n", VS(&L->url_result));
    return true;
}

bool averages(LOC_mmc_apply_mapping *L) {
    if (tracing(L)) debug_write_line("  Load average lookup of \"%.*s\" ->\n", VS(&L->average_lookup));
    vstring name{};
    if (!element(&L->average_lookup, 0, ',', &name) || name.length == 0) {
        if (tracing(L))
            debug_write_line("  Cannot extract average name from \"%.*s\", mapping failed.\n",
                             VS(&L->average_lookup));
        return false;
    }
    bool ok = true;
    os_lock_mutex(&mm_averages_mutex);
    void *node = nullptr;
    const sy_error e = sy_find_open(&L->average_lookup, &mm_averages_hash, sy_oldnewsym, &node,
                                    static_cast<int32_t>(std::time(nullptr)));
    if ((e != sy_success && e != sy_duplicate) || node == nullptr) {
        ok = false;
    } else {
        vstringl *entry = static_cast<vstringl *>(node);
        if (entry->index == nullptr) entry->index = new mm_averages{};
        mm_release_cache_use(&mm_averages_hash, node);
    }
    os_unlock_mutex(&mm_averages_mutex);
    if (!ok) {
        if (tracing(L)) debug_write_line("  Cannot create/access averages hash entry.\n");
        return false;
    }
    L->average_result.length = 0;
    if (tracing(L)) debug_write_line("    Load average result \"%.*s\".\n", VS(&L->average_result));
    return true;
}

bool charvals(LOC_mmc_apply_mapping *L) {
    L->charval_result.length = 0;
    vstring item{};
    for (int32_t i = 0; element(&L->charval_list, i, ',', &item); i++) {
        vstring text{};
        initstrings(&text, "16%");
        catvstring(&text, &item);
        int32_t pos = 1;
        int32_t code = 0;
        if (!getnum(&text, &pos, &code, orve::byte_set{})) continue;
        int32_t len = L->charval_result.length;
        util_catutf8(L->charval_result.body, &len, RESULT_MAX, code);
        L->charval_result.length = len;
    }
    return true;
}

} // namespace

bool run(LOC_mmc_apply_mapping *L) {
    switch (L->state) {
    case ingeneral: return general(L);
    case inexpression: return expression(L);
    case inroutine: return routine(L);
    case insequence: return sequence(L);
    case inrandom: return random_test(L);
    case inurl1:
    case inurl2: return url(L);
    case indomain: return orve::urlresult::domain_attribute(L);
    case inaverage: return averages(L);
    case incharval: return charvals(L);
    default: return false;
    }
}

} // namespace orve::maplookup
