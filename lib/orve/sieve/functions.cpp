/* functions.cpp - the table of the 39 Sieve functions and the parse-time check of every filter
 * compile (see sieve.h).
 *
 * Functions: mm_check_function, mm_find_sieve_function; the table mm_standard_functions.
 *
 * The check answers capabilities of `require` (exact names, in the order of the capability
 * table; "variables" only while MAX_VARIABLES is 1 or more, "regex" only with
 * ENABLE_SIEVE_REGEX), calls of mapping tables named "filter_" + the name, calls of Sieve
 * functions (bounds, and the capability each needs before use when the compile has a handle),
 * and hands every other name to the engine's own check. Nothing is allocated.
 */
#include "sieve/sieve.h"

#include "config/master.h"
#include "core/format.h"
#include "core/vstring.h"
#include "rewrite/mapping.h"

#include <array>
#include <cstring>
#include <iterator>
#include <string_view>

namespace {

constexpr int32_t unbounded = 2147483647;

constexpr uint32_t bit(mm_handling_options o) { return 1u << o; }
constexpr uint32_t no_bit = 0;

// Which configuration value a capability depends on.
enum class needs { nothing, variables, regex };

struct capability {
    const char *name;
    uint32_t bits;
    needs condition;
};

// In the order they are compared; the first match decides.
constexpr capability capabilities[] = {
    {"comparator-i;ascii-casemap", no_bit, needs::nothing},
    {"comparator-i;octet", no_bit, needs::nothing},
    {"comparator-i;ascii-numeric", no_bit, needs::nothing},
    {"comparator-i;utf8", no_bit, needs::nothing},
    {"comparator-i;ascii-collapse", no_bit, needs::nothing},
    {"comparator-i;ascii-casemap-collapse", no_bit, needs::nothing},
    {"imap4flags", bit(mm_handle_imap4flags), needs::nothing},
    {"addheader", no_bit, needs::nothing},
    {"addtag", no_bit, needs::nothing},
    {"copy", bit(mm_handle_cancelkeep), needs::nothing},
    {"subaddress", bit(mm_handle_subaddress), needs::nothing},
    {"variables", bit(mm_handle_variables), needs::variables},
    {"spamtest", bit(mm_handle_spamtest), needs::nothing},
    {"virustest", bit(mm_handle_virustest), needs::nothing},
    {"capture", bit(mm_handle_capture), needs::nothing},
    {"monitor", bit(mm_handle_capture), needs::nothing},
    {"envelope", bit(mm_handle_envelope), needs::nothing},
    {"fileinto", bit(mm_handle_fileinto), needs::nothing},
    {"refuse", bit(mm_handle_refuse), needs::nothing},
    {"regex", bit(mm_handle_regex), needs::regex},
    {"reject", bit(mm_handle_reject), needs::nothing},
    {"vacation", bit(mm_handle_vacation), needs::nothing},
    {"notify", bit(mm_handle_notify), needs::nothing},
    {"jettison", bit(mm_handle_jettison), needs::nothing},
    {"hold", bit(mm_handle_hold), needs::nothing},
    {"relational", bit(mm_handle_relational), needs::nothing},
    {"mime", bit(mm_handle_mime), needs::nothing},
};
static_assert(std::size(capabilities) == 27, "the capability table has 27 rows");

// What a function needs before use: the capability bit and the refusal.
struct requirement {
    const char *name;
    uint32_t bits;
    const char *refusal;
};

constexpr const char *variables_refusal = "Variables not listed in require clause prior to use";
constexpr const char *flags_refusal =
    "Imap4flags not listed in require clause prior to use of flag action";

constexpr requirement requirements[] = {
    {"envelope", bit(mm_handle_envelope), "Envelope not listed in require clause prior to use"},
    {"fileinto", bit(mm_handle_fileinto), "Fileinto not listed in require clause prior to use"},
    {"jettison", bit(mm_handle_jettison), "Jettison not listed in require clause prior to use"},
    {"mime", bit(mm_handle_mime), "Mime not listed in require clause prior to use"},
    {"notify", bit(mm_handle_notify), "Notify not listed in require clause prior to use"},
    {"refuse", bit(mm_handle_refuse), "Refuse not listed in require clause prior to use"},
    {"reject", bit(mm_handle_reject), "Reject not listed in require clause prior to use"},
    {"spamtest", bit(mm_handle_spamtest), "Spamtest not listed in require clause prior to use"},
    {"vacation", bit(mm_handle_vacation), "Vacation not listed in require clause prior to use"},
    {"virustest", bit(mm_handle_virustest), "Virustest not listed in require clause prior to use"},
    {"set", bit(mm_handle_variables), variables_refusal},
    {"setdate", bit(mm_handle_variables), variables_refusal},
    {"string", bit(mm_handle_variables), variables_refusal},
};

// One row per name, so that a function has at most one requirement.
constexpr bool requirement_names_unique() {
    for (size_t i = 0; i < std::size(requirements); ++i)
        for (size_t k = i + 1; k < std::size(requirements); ++k)
            if (std::string_view(requirements[i].name) == requirements[k].name) return false;
    return true;
}
static_assert(requirement_names_unique(), "a function name has one requirement row");

bool is_flag_action(const char *name) {
    return std::strcmp(name, "addflag") == 0 || std::strcmp(name, "hasflag") == 0 ||
           std::strcmp(name, "removeflag") == 0 || std::strcmp(name, "setflag") == 0;
}

bool exact(const vstring *s, const char *text) {
    const size_t n = std::strlen(text);
    return static_cast<size_t>(orve::cs_len(s)) == n && std::memcmp(s->body, text, n) == 0;
}

bool condition_holds(needs n) {
    const mm_master_record *m = mm_master_table;
    switch (n) {
    case needs::variables:
        return m != nullptr && m->max_variables >= 1;
    case needs::regex:
        return m != nullptr && m->enable_regex != 0;
    default:
        return true;
    }
}

bool refuse(vstring *reason, const char *text, const vstring *name = nullptr) {
    if (name != nullptr)
        strvprintf(reason, "%s%v", text, name);
    else
        initstrings(reason, text);
    return false;
}

sy_eval_context *engine_context(void *ccontext) {
    return ccontext != nullptr ? static_cast<mm_eval_context *>(ccontext)->scontext : nullptr;
}

// Case-blind order of a name against a row; the shorter sorts first on a common prefix.
int fold_order(const vstring *name, const char *row) {
    const int32_t n = orve::cs_len(name);
    const auto m = static_cast<int32_t>(std::strlen(row));
    for (int32_t k = 0; k < n && k < m; ++k) {
        const unsigned char a = lower_case(static_cast<unsigned char>(name->body[k]));
        const unsigned char b = static_cast<unsigned char>(row[k]);
        if (a != b) return a < b ? -1 : 1;
    }
    return n == m ? 0 : (n < m ? -1 : 1);
}

} // namespace

const sy_standard_function_info mm_standard_functions[MM_SIEVE_FUNCTIONS] = {
    {"addflag", 2, 2},        {"addheader", 1, unbounded}, {"address", 2, unbounded},
    {"addtag", 1, 1},         {"body", 1, unbounded},      {"bodycontains", 1, unbounded},
    {"capture", 1, 2},        {"date", 2, unbounded},      {"debug", 1, 1},
    {"discard", 0, 0},        {"envelope", 1, unbounded},  {"exists", 1, unbounded},
    {"fileinto", 1, unbounded}, {"hasflag", 2, unbounded}, {"header", 1, unbounded},
    {"hold", 0, 0},           {"jettison", 0, 0},          {"keep", 0, unbounded},
    {"mime", 1, unbounded},   {"monitor", 1, 2},           {"notify", 1, unbounded},
    {"novacation", 0, 0},     {"present", 1, 1},
    // The tag "copy" may come before the address (require "copy").
    {"redirect", 1, 2},
    {"refuse", 1, 1},         {"reject", 1, 1},            {"removeflag", 2, 2},
    {"reply", 1, 2},          {"set", 2, unbounded},       {"setdate", 0, 1},
    {"setflag", 2, 2},        {"size", 0, unbounded},      {"spamadjust", 1, 1},
    {"spamtest", 1, unbounded}, {"string", 2, unbounded},  {"translate", 3, 3},
    {"vacation", 1, unbounded}, {"virusset", 1, 1},        {"virustest", 1, unbounded},
};

namespace {

// What a function row needs before use, found by name once rather than at every call a
// compile checks: whether it is a flag action, and its requirement row (nil for none).
struct row_need {
    bool flag_action;
    const requirement *requirement_row;
};

const row_need &need_of(int32_t row) {
    static const std::array<row_need, MM_SIEVE_FUNCTIONS> table = [] {
        std::array<row_need, MM_SIEVE_FUNCTIONS> t{};
        for (int32_t i = 0; i < MM_SIEVE_FUNCTIONS; ++i) {
            const char *name = mm_standard_functions[i].name;
            t[i].flag_action = is_flag_action(name);
            for (const requirement &r : requirements)
                if (std::strcmp(name, r.name) == 0) t[i].requirement_row = &r;
        }
        return t;
    }();
    return table[static_cast<size_t>(row)];
}

} // namespace

int32_t mm_find_sieve_function(const vstring *name) {
    int32_t lo = 0, hi = MM_SIEVE_FUNCTIONS - 1;
    while (lo <= hi) {
        const int32_t mid = (lo + hi) / 2;
        const int c = fold_order(name, mm_standard_functions[mid].name);
        if (c == 0) return mid;
        if (c < 0)
            hi = mid - 1;
        else
            lo = mid + 1;
    }
    return -1;
}

bool mm_check_function(void *ccontext, const vstring *cname, int32_t cargs, int32_t *cref,
                       vstring *creason) {
    auto *handle = static_cast<mm_eval_context *>(ccontext);
    if (cargs == SY_CHECK_REQUIRE) {
        if (handle == nullptr)
            return refuse(creason, "Context is not initialized for require check ", cname);
        for (const capability &c : capabilities) {
            if (!exact(cname, c.name)) continue;
            if (!condition_holds(c.condition)) break;
            handle->required |= c.bits;
            return true;
        }
        return sy_check_function(engine_context(ccontext), cname, cargs, cref, creason);
    }
    if (cargs >= 0 && (cargs & SY_CHECK_VAR_ONLY) == 0) {
        // A mapping table "filter_" + name takes precedence over a Sieve function.
        vstring mapping; // set whole by initstrings below
        initstrings(&mapping, "filter_");
        catvstring(&mapping, cname);
        if (orve::cs_len(cname) + 7 <= vstring::capacity) {
            const int32_t h = mm_find_mapping(&mapping, false);
            if (h >= 1) {
                if (cargs < 1) return refuse(creason, "Insufficient arguments in call to mapping: ", cname);
                if (cargs > MM_MAPPING_MAX_ARGS)
                    return refuse(creason, "Excessive arguments in call to mapping: ", cname);
                *cref = MM_MAPPING_CODE_BASE + h;
                return true;
            }
        }
        const int32_t row = mm_find_sieve_function(cname);
        if (row >= 0) {
            const sy_standard_function_info &f = mm_standard_functions[row];
            *cref = MM_SIEVE_FIRST_CODE + row;
            if (cargs < f.minargs)
                return refuse(creason, "Insufficient arguments in call to function: ", cname);
            if (cargs > f.maxargs)
                return refuse(creason, "Excessive arguments in call to function: ", cname);
            if (handle == nullptr) return true;
            const row_need &need = need_of(row);
            if (need.flag_action) {
                if ((handle->required & bit(mm_handle_imap4flags)) == 0)
                    return refuse(creason, flags_refusal);
                if ((handle->required & bit(mm_handle_variables)) == 0)
                    return refuse(creason, variables_refusal);
                return true;
            }
            if (const requirement *r = need.requirement_row; r != nullptr && (handle->required & r->bits) == 0)
                return refuse(creason, r->refusal);
            return true;
        }
    }
    return sy_check_function(engine_context(ccontext), cname, cargs, cref, creason);
}
