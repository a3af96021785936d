/*
 * Overwrites chosen slots of the table behind mm_startup_hooks() with lambdas that write what they
 * see into the global startup_seen and take their answers from it. The lambdas capture nothing, so
 * that global is the one channel between a test and the doubles. Installing restores the loaded
 * table and clears the record first, so a test sets the answers it wants after installing and
 * before it runs start-up. The copy kept by loaded() serves both to undo the changes and to
 * forward character-set calls to the real routines.
 */
#include "support/startup_doubles.h"

#include "config/master.h"
#include "core/lists.h"
#include "core/vstring.h"
#include "expr/expr.h"
#include "os/tailor.h"

#include <fstream>
#include <sstream>

namespace orve_test {

startup_record startup_seen;

namespace {

// The slots as the library's own registrations left them, taken on first use (after every
// static initialiser has run).
const mm_startup_routines &loaded() {
    // A copy by value, made once. The first call must come before a slot is changed, or the
    // changed slot would become part of what is later restored.
    static const mm_startup_routines at_load = mm_startup_hooks();
    return at_load;
}

std::string text_of(const char *s) { return s ? s : "<nil>"; }

} // namespace

void install_startup_doubles() {
    mm_startup_hooks() = loaded();
    // Clears the answers as well as the observations, so a failure set before the install is lost.
    startup_seen = startup_record{};
    mm_startup_routines &r = mm_startup_hooks();
    // Character sets: the real load (over the tables of copy_charset_tables), unless a test
    // makes it fail.
    r.ch_init = [] {
        startup_seen.calls.push_back("ch_init");
        // 9 selects the real load. With ch_result = 5 nothing is loaded and 5 is returned, and
        // ch_rrply then reports the same 5 in rp_val.
        if (startup_seen.ch_result != 9) return startup_seen.ch_result;
        return loaded().ch_init();
    };
    r.ch_rrply = [](rp_bufstruct *reply) {
        if (startup_seen.ch_result == 9) return loaded().ch_rrply(reply);
        reply->rp_val = startup_seen.ch_result;
        orve::cs_sets(&reply->rp_line, "no character set file");
        reply->os_val1 = 2;
        reply->os_val2 = 5;
        return 9;
    };
    r.ch_reply_file = [](vstring *name) {
        if (startup_seen.ch_result == 9) loaded().ch_reply_file(name);
        else name->length = 0;
    };
    r.log_init = [](bool, int32_t, int32_t *code) {
        startup_seen.calls.push_back("log_init");
        *code = startup_seen.log_error;
        return startup_seen.log_result;
    };
    r.log_format_control = [](int32_t format, int32_t, int32_t, bool, bool, bool, bool, int32_t,
                              bool, bool, bool, bool, int32_t, bool, bool, bool, const int32_t *,
                              const int32_t *, bool, int32_t, int32_t, int32_t, int32_t limit) {
        startup_seen.calls.push_back("log_format_control " + std::to_string(format) + " " +
                                     std::to_string(limit));
    };
    r.log_local_control = [](const vstring *host) {
        startup_seen.calls.push_back("log_local_control " +
                                     std::string(host->body, static_cast<size_t>(host->length)));
    };
    r.sy_set_limits = [](int32_t code, int32_t value) {
        startup_seen.list_limit_code = code;
        startup_seen.list_limit = value;
    };
    r.ldpool_new = [](const char *, const char *, const char *host, const char *, const char *,
                      int32_t port, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t a,
                      int32_t b, int32_t c, void **pool) {
        // The last three numbers are joined without blanks: port 389 with 1, 0, 2 is recorded as
        // "ldpool_new 389 102".
        startup_seen.calls.push_back("ldpool_new " + std::to_string(port) + " " +
                                     std::to_string(a) + std::to_string(b) + std::to_string(c));
        // Kept apart from the text, because text_of turns a null host into the ordinary string
        // "<nil>".
        startup_seen.pool_host_nil = host == nullptr;
        startup_seen.pool_host = text_of(host);
        // A failing pool leaves before the count and before *pool is written, but its call and
        // host are already on record.
        if (startup_seen.pool_result != 0) return startup_seen.pool_result;
        ++startup_seen.live_pools;
        *pool = &startup_seen;
        return 0;
    };
    r.ldpool_end = [](void *) {
        startup_seen.calls.push_back("ldpool_end");
        // There is no floor at 0: an end without a matching new shows as a negative count, and
        // balanced calls come back to 0.
        --startup_seen.live_pools;
    };
    r.dmap_new = [](const mm_dmap_settings *s) -> void * {
        startup_seen.calls.push_back("dmap_new");
        startup_seen.dmap_host = text_of(s->host);
        if (startup_seen.dmap_fails) return nullptr;
        ++startup_seen.live_maps;
        // The address serves as a non-null handle; dmap_end ignores its argument and just counts.
        return &startup_seen.live_maps;
    };
    r.dmap_end = [](void *) {
        startup_seen.calls.push_back("dmap_end");
        --startup_seen.live_maps;
    };
    // The stand-in map has no caches: all its figures are 0.
    r.dmap_domain_statistics = r.dmap_basedn_statistics =
        [](void *, int32_t *n, double *pf, double *pc, double *al, int32_t *mx, int32_t *h,
           int32_t *mi, int32_t *a, int32_t *d, int32_t *t) {
            *n = *mx = *h = *mi = *a = *d = *t = 0;
            *pf = *pc = *al = 0;
        };
    r.dmap_list_known_attribute = [](void *, const char *name, int32_t) {
        startup_seen.known_attributes.push_back(text_of(name));
    };
}

const mm_startup_routines &loaded_startup_routines() { return loaded(); }

void restore_startup_routines() { mm_startup_hooks() = loaded(); }

// Changes these five slots and leaves the others as they are, so doubles installed earlier for the
// log or the character sets stay in force.
void use_real_directory_startup() {
    const mm_startup_routines &d = mm_startup_defaults();
    mm_startup_routines &r = mm_startup_hooks();
    r.ldpool_new = d.ldpool_new;
    r.ldpool_end = d.ldpool_end;
    r.dmap_new = d.dmap_new;
    r.dmap_end = d.dmap_end;
    r.dmap_list_known_attribute = d.dmap_list_known_attribute;
}

} // namespace orve_test
