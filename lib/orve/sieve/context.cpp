/* context.cpp - evaluation handles, result records and the quick compile and run (see sieve.h).
 *
 * Functions: mm_init_eval_context, mm_wipe_eval_context, mm_dispose_eval_context,
 * mm_parse_quick, mm_eval_quick, mm_new_expression_eval, mm_clear_expression_eval,
 * mm_dispose_expression_eval, mm_hold_expression_cache, mm_release_expression_cache.
 *
 * Ownership: a handle owns its engine context, its result record and the "*CONTEXT*"
 * compiled-filter record that mm_init_eval_context made for it (the handle's record holds no
 * reference count: nothing else holds it). A result record owns its redirect, capture and
 * fileinto lists, its match values, its vacation records and its texts (freed with the record,
 * kept by mm_clear_expression_eval); the header-addition records
 * belong to the submission, so a record only drops its pointers to them, and the flag and
 * conversion-tag nodes of a keep are left to the code that sets them. Compiled filters are counted
 * (refcount, atomic) and freed at zero; a reference given back on a thread whose front of the
 * process cache keeps the filter goes back into that front's stock (files.cpp).
 */
#include "sieve/sieve.h"

#include "sieve/front.h"

#include "config/init.h"
#include "core/lists.h"
#include "core/vstring.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace {

constexpr double no_spam_level = -1e20;
constexpr const char *context_name = "*CONTEXT*";

template <typename T> T *zeroed() {
    void *p = std::calloc(1, sizeof(T));
    if (p == nullptr) throw std::bad_alloc();
    return static_cast<T *>(p);
}

void free_vacations(mm_vacation **list) {
    while (*list != nullptr) {
        mm_vacation *v = *list;
        *list = v->link;
        dispose_bigvstringl_list(&v->atext);
        std::free(v);
    }
}

bool is_handle_record(const mm_expression_cache *f) {
    return f != nullptr && orve::cs_len(&f->name) == 9 && std::memcmp(f->name.body, context_name, 9) == 0;
}

void free_compiled(mm_expression_cache *f) {
    sy_dispose_expression(&f->exp);
    dispose_vstringl_list(&f->str);
    std::free(f);
}

} // namespace

mm_expression_eval *mm_new_expression_eval(mm_expression_cache *cache) {
    // malloc and a cleared record rather than calloc: the allocator's per-thread cache of
    // small blocks serves malloc only, and every attach makes one of these. The size is read
    // through a volatile so that the clear is a call of memset (a few vector stores) and not
    // the `rep stos` the compiler makes of a clear of known size, which costs more here than
    // the allocation itself.
    auto *e = static_cast<mm_expression_eval *>(std::malloc(sizeof(mm_expression_eval)));
    if (e == nullptr) throw std::bad_alloc();
    const volatile std::size_t size = sizeof(mm_expression_eval);
    std::memset(static_cast<void *>(e), 0, size);
    e->cache = cache;
    e->spamlevel = no_spam_level;
    e->viruslevel = -1;
    e->fileintook = true;
    e->addheaderrecreate = true;
    return e;
}

void mm_clear_expression_eval(mm_expression_eval *e) {
    if (e == nullptr) return;
    dispose_vstringl_list(&e->redirectlist);
    dispose_vstringl_list(&e->capturelist);
    dispose_vstringl_list(&e->fileintolist);
    dispose_bigvstringl_list(&e->wildarray);
    free_vacations(&e->vacation);
}

void mm_hold_expression_cache(mm_expression_cache *f) {
    if (f != nullptr) f->refcount.fetch_add(1, std::memory_order_relaxed);
}

void mm_release_expression_units(mm_expression_cache *f, int32_t n) {
    if (f == nullptr || n <= 0) return;
    if (f->refcount.fetch_sub(n, std::memory_order_acq_rel) <= n) free_compiled(f);
}

void mm_release_expression_cache(mm_expression_cache *f) {
    if (f == nullptr) return;
    // The thread's front of the process cache takes it back without touching the shared count.
    if (mm_front_take_back(f)) return;
    mm_release_expression_units(f, 1);
}

void mm_dispose_expression_eval(mm_expression_eval *e) {
    if (e == nullptr) return;
    mm_clear_expression_eval(e);
    if (!e->dup && !is_handle_record(e->cache)) mm_release_expression_cache(e->cache);
    mm_drop_result_texts(e);
    std::free(e);
}

mm_eval_context *mm_init_eval_context(int32_t varsize, int32_t uav, sy_extvars_routine evr,
                                      mm_context *mctx) {
    auto *h = zeroed<mm_eval_context>();
    h->mcontext = mctx;
    h->scontext = sy_init_eval_context(varsize, uav, evr);
    auto *f = zeroed<mm_expression_cache>();
    orve::cs_sets(&f->name, context_name);
    orve::cs_sets(&f->addr, context_name);
    h->econtext = mm_new_expression_eval(f);
    return h;
}

void mm_wipe_eval_context(mm_eval_context *h) {
    if (h == nullptr) return;
    sy_wipe_eval_context(h->scontext);
    h->required = 0;
    mm_expression_eval *e = h->econtext;
    if (e == nullptr) return;
    e->handling = 0;
    e->redirectcount = e->capturecount = e->fileintocount = 0;
    e->vacationcount = e->notifycount = 0;
    dispose_vstringl_list(&e->redirectlist);
    dispose_vstringl_list(&e->capturelist);
    dispose_vstringl_list(&e->fileintolist);
    e->addheaderlist = e->addheaderkeep = e->addheaderdiscard = nullptr;
    e->addheadercount = 0;
    e->addheaderrecreate = true;
    e->current_time_vector.valid = 0;
    free_vacations(&e->vacation);
}

void mm_dispose_eval_context(mm_eval_context **handle) {
    if (handle == nullptr || *handle == nullptr) return;
    mm_eval_context *h = *handle;
    sy_dispose_eval_context(&h->scontext);
    if (mm_expression_eval *e = h->econtext; e != nullptr) {
        mm_clear_expression_eval(e);
        // The handle's own compiled-filter record goes with it; a cached filter stays with
        // its holders.
        if (is_handle_record(e->cache)) free_compiled(e->cache);
        mm_drop_result_texts(e);
        std::free(e);
    }
    std::free(h);
}

bool mm_parse_quick(mm_eval_context **context, const bigvstringl *expover, sy_expression **exp,
                    vstringl **list, vstring *reason) {
    if (*context == nullptr)
        *context = mm_init_eval_context(MM_QUICK_VARIABLES, MM_QUICK_UNDEFINED_MODE, nullptr, nullptr);
    mm_eval_context *h = *context;
    h->required = 0;
    bool ok;
    if (expover == nullptr) {
        initstrings(reason, "Empty expression string is illegal");
        ok = false;
    } else {
        ok = sy_parse_expression(h, &expover->val, expover->link, true, MM_FILTER_QUICK_FLAGS, exp,
                                 list, reason, mm_check_function);
    }
    if (h->econtext != nullptr && h->econtext->cache != nullptr) h->econtext->cache->required = h->required;
    return ok;
}

bool mm_eval_quick(mm_eval_context *context, const sy_expression *exp, sy_value *result,
                   vstring *reason) {
    return sy_eval_expression(context, exp, mm_eval_function, 0, result, reason, 0);
}
