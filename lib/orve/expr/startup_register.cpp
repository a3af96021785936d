/* startup_register.cpp - hands the expression routines that the configuration's start-up and
 * end call to its slots (config/startup.h), when the library is loaded.
 *
 * load_stored_filter turns the stored system filter of a mapped image into private code and
 * refuses a chain or a literal that lies outside the bytes the image holds for them.
 */
#include "config/startup.h"
#include "core/lists.h"
#include "expr/expr.h"
#include "expr/runtime.h"
#include "expr/stored.h"

namespace {

bool load_stored_filter(const void *code, size_t code_bytes, size_t literal_bytes,
                        sy_expression **exp) {
    *exp = nullptr;
    const size_t count = code_bytes / sizeof(sy_stored_chunk);
    if (code == nullptr || count < 1) return false;
    const int32_t n = count > INT32_MAX ? INT32_MAX : static_cast<int32_t>(count);
    if (!sy_load_expression(static_cast<const sy_stored_chunk *>(code), n, exp)) return false;
    if (!sy_literals_within(*exp, literal_bytes)) {
        sy_dispose_expression(exp);
        return false;
    }
    return true;
}

void dispose_filter_text(vstringl **text) { dispose_vstringl_list(text); }

[[maybe_unused]] const bool registered = [] {
    mm_startup_routines &r = mm_startup_hooks();
    r.sy_set_limits = sy_set_limits;
    r.sy_dispose_expression = sy_dispose_expression;
    r.load_stored_filter = load_stored_filter;
    r.dispose_filter_text = dispose_filter_text;
    return true;
}();

} // namespace
