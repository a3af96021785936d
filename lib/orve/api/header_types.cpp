/* header_types.cpp - the API header-type map and what the header calls share (headers.h).
 *
 * he_line_type_to_api comes from header_types.def, whose rows are checked against the store's
 * enumeration at compile time; its inverse is filled once per process under std::call_once.
 */
#include "api/headers.h"

#include "api/outcomes.h"
#include "core/reply.h"
#include "queue/qu_reader.h"
#include "submit/msgtext.h"
#include "syntax/header_read.h"

#include <cstdlib>
#include <mutex>

namespace {

struct api_row {
    he_line_types type;
    uint16_t api;
};

constexpr api_row API_ROWS[] = {
#define API_HEADER_TYPE(e, n) {e, n},
#include "api/header_types.def"
#undef API_HEADER_TYPE
};
static_assert(sizeof API_ROWS / sizeof API_ROWS[0] == HE_TYPE_COUNT, "one row per store type");

constexpr bool rows_in_store_order() {
    for (int32_t t = 0; t < HE_TYPE_COUNT; ++t)
        if (API_ROWS[t].type != t) return false;
    return true;
}
static_assert(rows_in_store_order(), "header_types.def rows follow he_line_types");

struct api_table {
    uint16_t v[HE_TYPE_COUNT];
};
constexpr api_table make_table() {
    api_table t{};
    for (int32_t i = 0; i < HE_TYPE_COUNT; ++i) t.v[i] = API_ROWS[i].api;
    return t;
}
constexpr api_table TABLE = make_table();

std::once_flag api_map_filled;
api_header_allocator allocator = nullptr;

// The numbering is a permutation: every number below QOVA_HDR_TYPES exactly once.
constexpr bool is_permutation() {
    bool seen[QOVA_HDR_TYPES] = {};
    for (uint16_t a : TABLE.v) {
        if (a >= QOVA_HDR_TYPES || seen[a]) return false;
        seen[a] = true;
    }
    return true;
}
static_assert(is_permutation(), "API header numbers are a permutation of 0..541");

} // namespace

const uint16_t he_line_type_to_api[HE_TYPE_COUNT] = {
#define API_HEADER_TYPE(e, n) n,
#include "api/header_types.def"
#undef API_HEADER_TYPE
};

int32_t api_to_he_line_type[QOVA_HDR_TYPES];

void make_api_to_he_line_type() {
    std::call_once(api_map_filled, [] {
        for (int32_t t = 0; t < HE_TYPE_COUNT; ++t) api_to_he_line_type[TABLE.v[t]] = t;
    });
}

bool api_header_type(int32_t api_type, he_line_types *store_type) {
    if (api_type < 0 || api_type >= QOVA_HDR_TYPES) return false;
    make_api_to_he_line_type();
    *store_type = static_cast<he_line_types>(api_to_he_line_type[api_type]);
    return true;
}

api_header_allocator api_set_header_allocator(api_header_allocator a) {
    const api_header_allocator old = allocator;
    allocator = a;
    return old;
}

void *api_header_alloc(size_t size) {
    return allocator != nullptr ? allocator(size) : std::malloc(size);
}

qu_context *api_open_message(const QOVA_dq *dq) {
    const auto *r = dq != nullptr ? static_cast<const api_qu_context *>(dq->really_is_void) : nullptr;
    qu_context *c = r != nullptr ? r->qova_dq_context : nullptr;
    // Before the first message and after each end the reader has no text to give: its
    // mapping or file is gone, so it is not asked.
    if (c == nullptr || (c->qu_flowthru_context == nullptr && c->qu_entry_info.filename.length <= 0))
        return nullptr;
    return c;
}

QOVA_header_store *api_new_store() {
    auto *s = static_cast<QOVA_header_store *>(api_header_alloc(sizeof(QOVA_header_store)));
    if (s != nullptr) he_init_header(s->store);
    return s;
}

void api_free_store(QOVA_header_store *s) {
    if (s == nullptr) return;
    he_dispose_header(s->store);
    std::free(s);
}

int32_t api_read_store(qu_context *context, QOVA_header_store **store) {
    *store = api_new_store();
    if (*store == nullptr) return ORVE__INSVIRMEM;
    const int32_t status =
        rpvaluetoerror(he_read_legal_header((*store)->store, context, orve::qu_rheader_line, nullptr));
    if ((status & 1) != 0) return ORVE__OK;
    api_free_store(*store);
    *store = nullptr;
    return status;
}

rp_replyval api_write_to_submission(void *context, const bigvstring *line) {
    bigvstring copy = *line;
    return mmci_bigwtxt(context, &copy);
}
