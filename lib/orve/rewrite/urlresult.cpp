/* urlresult.cpp - URL results through mm_url_result_hash, the hosted-domain attribute of
 * mapping templates (see urlresult.h).
 */
#include "rewrite/urlresult.h"

#include <ctime>

#include "core/lists.h"
#include "core/openhash.h"
#include "core/vstring.h"
#include "os/trace.h"
#include "rewrite/caches.h"
#include "rewrite/lookups.h"
#include "rewrite/urlcalls.h"
#include "config/master.h"

namespace orve::urlresult {
namespace {

// Expands to two printf arguments, the length as an int and then the text pointer, to go with
// "%.*s". The macro argument is evaluated twice, so it must have no side effects.
#define VS(s) static_cast<int>(orve::cs_len(s)), (s)->body

int32_t now() { return static_cast<int32_t>(std::time(nullptr)); }

} // namespace

outcome lookup(mm_context *context, const vstring *url, bool single, bigvstring *result, int32_t debug,
               text_style texts) {
    result->length = 0;
    const int32_t t = now();
    void *node = nullptr;
    if (sy_find_open(url, &mm_url_result_hash, sy_oldsym, &node, t) == sy_success && node != nullptr) {
        const bigvstringl *stored = static_cast<const bigvstringl *>(static_cast<vstringl *>(node)->index);
        // The value is copied out before the node's use is given back; after the release only the
        // null test of `stored` is still made. A hit on a remembered failure returns here without
        // opening the URL.
        if (stored != nullptr) *result = stored->val;
        else if (debug > 0) debug_write_line("  Cached URL resolution of %.*s failed.\n", VS(url));
        mm_release_cache_use(&mm_url_result_hash, node);
        return stored != nullptr ? success : failure;
    }
    // rn doubles as the outcome: it stays null when the open fails, is created once the URL is
    // open, and is dropped again when the single-value form meets a second value.
    bigvstringl *rn = nullptr;
    int32_t index = 0;
    const int32_t opened = orve::urlcalls::open(context, &index, url, URL_OPEN_CONFIG_FILE);
    if (opened <= 0) {
        if (debug > 0) {
            if (texts == mapping_texts) debug_write_line("  URL resolution of %.*s failed.\n", VS(url));
            else debug_write_line("    URL resolution failed.\n");
        }
    } else {
        new_bigvstringl_cache(&rn);
        // A URL that opens but gives no line keeps rn, so it counts as a success with empty text
        // and is cached as one.
        if (orve::urlcalls::read(index, result) <= 0) result->length = 0;
        if (single) {
            bigvstring second{};
            if (orve::urlcalls::read(index, &second) > 0) {
                dispose_bigvstringl_cache(&rn);
                rn = nullptr;
                if (debug > 0) {
                    if (texts == mapping_texts)
                        debug_write_line("  URL resolution of %.*s produced multiple results.\n", VS(url));
                    else debug_write_line("    URL resolution produced multiple values.\n");
                }
            }
        }
        orve::urlcalls::close(context, index, URL_CLOSE_ALL);
        if (rn != nullptr) rn->val = *result;
    }
    const outcome o = rn != nullptr ? success : failure;
    if (o == failure) result->length = 0;
    // The pointer goes in holding the value to store, null for a failure, and whatever it holds
    // after a successful call is given back to the cache at once. No use of the node outlives this
    // function.
    void *payload = rn;
    if (sy_find_open(url, &mm_url_result_hash, sy_newsym, &payload, t) == sy_success && payload != nullptr) {
        mm_release_cache_use(&mm_url_result_hash, payload);
    } else {
        if (debug > 0) debug_write_line("    No room in cache for result\n");
        // The cache did not take rn, so it is still owned here. The caller already has its own
        // copy in *result, so the outcome is unchanged.
        if (rn != nullptr) dispose_bigvstringl_cache(&rn);
    }
    return o;
}

} // namespace orve::urlresult

namespace orve::urlresult {
namespace {

bool tracing(const LOC_mmc_apply_mapping *L) { return L->debug > MM_TEMPLATE_TRACE_LEVEL; }

// Element `number` of `s` split at ','.
bool comma_element(const vstring *s, int32_t number, vstring *out) {
    // The loop runs one step past the text so that the last element, which has no comma after it,
    // is closed too. For "a.com,mail" element 0 ends at i = 5 and gives "a.com", b becomes 6, and
    // element 1 ends at i = n = 10 with "mail". Asking for element 1 of "a.com" gives false.
    const int32_t n = orve::cs_len(s);
    int32_t k = 0, b = 0;
    for (int32_t i = 0; i <= n; ++i)
        if (i == n || s->body[i] == ',') {
            if (k++ == number) {
                initstring(out, s->body + b, i - b);
                return true;
            }
            b = i + 1;
        }
    return false;
}

// Compares without regard to case and succeeds only when both texts end together, so "_base_dn"
// does not match "_base_dn_".
bool same_name(const vstring *a, const char *b) {
    const int32_t n = orve::cs_len(a);
    int32_t i = 0;
    for (; i < n && b[i] != '\0'; i++)
        if (lower_case(static_cast<unsigned char>(a->body[i])) != lower_case(static_cast<unsigned char>(b[i])))
            return false;
    return i == n && b[i] == '\0';
}

constexpr int32_t MAPPING_VALUES_SELECTOR = 3;

} // namespace

bool domain_attribute(LOC_mmc_apply_mapping *L) {
    vstring domain{}, attribute{};
    if (!comma_element(&L->domain_lookup, 0, &domain)) {
        if (tracing(L))
            debug_write_line("  Cannot extract domain from \"%.*s\", mapping failed.\n", VS(&L->domain_lookup));
        return false;
    }
    if (!comma_element(&L->domain_lookup, 1, &attribute)) {
        if (tracing(L))
            debug_write_line("  Cannot extract attribute from \"%.*s\", mapping entry failed.\n",
                             VS(&L->domain_lookup));
        return false;
    }
    if (mm_master_table != nullptr && mm_master_table->ldap_domain_known_attr > 0)
        orve::urlcalls::list_known_attribute(&attribute);
    int32_t status = 0;
    void *entry = orve::urlcalls::locate(&domain, &status);
    if (status != 0 || entry == nullptr) {
        if (tracing(L)) debug_write_line("  Lookup of %.*s domain failed.\n", VS(&domain));
        return false;
    }
    const char *text = nullptr;
    if (same_name(&attribute, "_base_dn_")) text = orve::urlcalls::base_dn(entry);
    else if (same_name(&attribute, "_domain_dn_")) text = orve::urlcalls::domain_dn(entry);
    else if (same_name(&attribute, "_canonical_name_")) text = orve::urlcalls::canonical_name(entry);
    else if (same_name(&attribute, "_domain_name_")) text = orve::urlcalls::domain_name(entry);
    else {
        char **v = orve::urlcalls::values(entry, &attribute, MAPPING_VALUES_SELECTOR);
        if (v == nullptr || v[0] == nullptr) {
            // From the successful locate on, the entry is held, so each way out has to release it,
            // this failure included.
            orve::urlcalls::release(entry);
            if (tracing(L)) debug_write_line("  Lookup of %.*s attribute failed.\n", VS(&attribute));
            return false;
        }
        text = v[0];
    }
    // The text was obtained through the entry, so it is copied before the release below. It is cut
    // at MM_LOOKUP_RESULT_MAX characters, and a null text leaves an empty result that still counts
    // as success.
    L->domain_result.length = 0;
    if (text != nullptr) {
        int32_t n = 0;
        while (n < MM_LOOKUP_RESULT_MAX && text[n] != '\0') n++;
        initstring(&L->domain_result, text, n);
    }
    orve::urlcalls::release(entry);
    return true;
}

} // namespace orve::urlresult
