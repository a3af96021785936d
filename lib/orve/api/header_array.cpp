/* header_array.cpp - header arrays of the public interface: building, trimming and freeing one,
 * reading the dequeued message's header into one, and writing one out, re-read and folded.
 *
 * Holds: QOVAaddHeaderLine, QOVAdeleteHeaderLine, QOVAdisposeHeader, QOVAreadHeader,
 * QOVAoutputHeader (each with its underscore form), api_store_to_array and api_array_to_store.
 *
 * Status codes: ORVE__OK; ORVE__HEANOTKNW for a type outside 0..541 (nothing changed);
 * ORVE__INSVIRMEM when memory runs out (a line is never linked without its text: an added line
 * is left out, a read gives no array at all); ORVE__BADCONTEXT for a dequeue handle without a
 * reading context; ORVE__INVARGPAS for a null address where the call stores its result;
 * ORVE__INVSTRDES for a bad descriptor; the converted failure of the header reader or writer.
 *
 * Limits: a line's text is at most INT32_MAX characters. The writer cuts a line into pieces of
 * API_OUTPUT_PIECE characters, each later piece preceded by one blank, before the header reader
 * takes it: the unfolded value carries a blank at each cut.
 */
#include "api/apistrings.h"
#include "api/headers.h"
#include "core/fatal.h"
#include "core/reply.h"
#include "syntax/header_output.h"
#include "syntax/header_read.h"

#include <orve/qova.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

// Characters of a line that QOVAoutputHeader hands to the header reader at a time.
constexpr int32_t API_OUTPUT_PIECE = 1023;
// Reply values of the line writer of QOVAoutputHeader.
constexpr rp_replyval WRITER_OK = 9, WRITER_FAILED = 201;

bool ok(int32_t status) { return (status & 1) != 0; }

// A line record with a text of `length` characters that `fill` writes, not linked; null when
// memory ran out (then nothing is kept).
template <class F> QOVA_hdr_line *new_line(size_t length, F &&fill) {
    if (length > INT32_MAX) return nullptr;
    char *text = static_cast<char *>(api_header_alloc(length + 1));
    auto *line = static_cast<QOVA_hdr_line *>(api_header_alloc(sizeof(QOVA_hdr_line)));
    if (text == nullptr || line == nullptr) {
        std::free(text);
        std::free(line);
        return nullptr;
    }
    fill(text);
    text[length] = '\0';
    line->line = text;
    line->line_length = static_cast<int32_t>(length);
    line->next_line = nullptr;
    return line;
}

char *put(char *at, std::string_view piece) {
    if (!piece.empty()) std::memcpy(at, piece.data(), piece.size());
    return at + piece.size();
}

void free_chain(QOVA_hdr_line **head) {
    for (QOVA_hdr_line *l = *head; l != nullptr;) {
        QOVA_hdr_line *next = l->next_line;
        std::free(l->line);
        std::free(l);
        l = next;
    }
    *head = nullptr;
}

void free_array(QOVA_hdr *array) {
    for (QOVA_hdr_line *&head : *array) free_chain(&head);
    std::free(array);
}

QOVA_hdr *new_array() {
    auto *a = static_cast<QOVA_hdr *>(api_header_alloc(sizeof(QOVA_hdr)));
    if (a != nullptr)
        for (QOVA_hdr_line *&head : *a) head = nullptr;
    return a;
}

std::string_view label_of(he_line_types t) {
    const headervstring &l = he_text_labels[t];
    return {l.body, static_cast<size_t>(l.length > 0 ? l.length : 0)};
}

std::string_view text_of(const bigvstring &b) {
    return {b.body, static_cast<size_t>(b.length > 0 ? b.length : 0)};
}

int32_t add_header_line(QOVA_hdr **header, int32_t type, const char *value, int32_t length) {
    if (header == nullptr) return ORVE__INVARGPAS;
    he_line_types t;
    if (!api_header_type(type, &t)) return ORVE__HEANOTKNW;
    if (*header == nullptr && (*header = new_array()) == nullptr) return ORVE__INSVIRMEM;
    const std::string_view label = label_of(t);
    const std::string_view text =
        length > 0 ? std::string_view(value, static_cast<size_t>(length)) : std::string_view();
    QOVA_hdr_line *line =
        new_line(label.size() + text.size(), [&](char *at) { put(put(at, label), text); });
    if (line == nullptr) return ORVE__INSVIRMEM;
    QOVA_hdr_line **end = &(**header)[type];
    while (*end != nullptr) end = &(*end)->next_line;
    *end = line;
    return ORVE__OK;
}

int32_t read_header(QOVA_dq *dq, QOVA_hdr **header) {
    if (header == nullptr) return ORVE__INVARGPAS;
    qu_context *c = api_open_message(dq);
    if (c == nullptr) return ORVE__BADCONTEXT;
    QOVA_header_store *store = nullptr;
    const int32_t status = api_read_store(c, &store);
    if (status != ORVE__OK) {
        *header = nullptr;
        return status;
    }
    QOVA_hdr *array = nullptr;
    const int32_t copied = api_store_to_array(store->store, &array);
    api_free_store(store);
    *header = array;
    return copied;
}

// The line writer of QOVAoutputHeader: the line without its line end to the caller's routine.
rp_replyval output_line(void *context, const bigvstring *line) {
    int32_t n = line->length;
    if (n > 0 && line->body[n - 1] == '\n') {
        --n;
        if (n > 0 && line->body[n - 1] == '\r') --n;
    }
    const QOVA_header_line_routine routine = *static_cast<const QOVA_header_line_routine *>(context);
    return ok(routine(line->body, n)) ? WRITER_OK : WRITER_FAILED;
}

int32_t output_header(QOVA_hdr *header, QOVA_header_line_routine routine) {
    if (header == nullptr) return ORVE__OK;
    if (routine == nullptr) return ORVE__INVARGPAS;
    QOVA_header_store *store = api_new_store();
    if (store == nullptr) return ORVE__INSVIRMEM;
    api_array_to_store(header, store->store, true);
    const rp_replyval reply =
        he_write_aligned_header(store->store, API_HEADER_LINE_LENGTH, API_HEADER_LINE_INCREMENT, 0,
                                nullptr, nullptr, &routine, output_line);
    api_free_store(store);
    return rpvaluetoerror(reply);
}

template <class F> int32_t guard(F &&body) { return orve::guarded<int32_t>(ORVE__FATERRLIB, body); }

} // namespace

// Every line of the store in a new array, by API type, each chain in the store's order.
int32_t api_store_to_array(he_line_buffer *const *store, QOVA_hdr **out) {
    QOVA_hdr *array = new_array();
    if (array == nullptr) return ORVE__INSVIRMEM;
    QOVA_hdr_line *last[QOVA_HDR_TYPES] = {};
    for (int32_t t = 0; t < HE_TYPE_COUNT; ++t) {
        const he_line_types type = static_cast<he_line_types>(t);
        const std::string_view label = label_of(type);
        const int32_t api = he_line_type_to_api[t];
        for (const he_line_buffer *l = store[t]; l != nullptr; l = l->lnext) {
            // The label, a blank after a label, the value, then the overflow pieces in order.
            const std::string_view blank = label.empty() ? "" : " ";
            size_t length = label.size() + blank.size() + text_of(l->ltext).size();
            for (const bigvstringl *o = l->lover; o != nullptr; o = o->link) length += text_of(o->val).size();
            QOVA_hdr_line *line = new_line(length, [&](char *at) {
                at = put(put(put(at, label), blank), text_of(l->ltext));
                for (const bigvstringl *o = l->lover; o != nullptr; o = o->link) at = put(at, text_of(o->val));
            });
            if (line == nullptr) {
                free_array(array);
                return ORVE__INSVIRMEM;
            }
            if (last[api] != nullptr)
                last[api]->next_line = line;
            else
                (*array)[api] = line;
            last[api] = line;
        }
    }
    *out = array;
    return ORVE__OK;
}

void api_array_to_store(const QOVA_hdr *header, he_header store, bool blank_at_cuts) {
    he_state *state = nullptr;
    for (const QOVA_hdr_line *head : *header) {
        for (const QOVA_hdr_line *l = head; l != nullptr; l = l->next_line) {
            if (l->line == nullptr || l->line_length <= 0) continue;
            if (!blank_at_cuts) {
                he_push_header(&state, store, l->line, l->line_length, nullptr);
            } else {
                for (int32_t at = 0; at < l->line_length; at += API_OUTPUT_PIECE) {
                    if (at > 0) he_push_header(&state, store, " ", 1, nullptr);
                    const int32_t n = l->line_length - at < API_OUTPUT_PIECE ? l->line_length - at
                                                                             : API_OUTPUT_PIECE;
                    he_push_header(&state, store, l->line + at, n, nullptr);
                    if (at + n < l->line_length) he_push_header(&state, store, "\n", 1, nullptr);
                }
            }
            he_push_header(&state, store, "\n", 1, nullptr);
        }
    }
    // The empty line completes the last field.
    he_push_header(&state, store, "\n", 1, nullptr);
    he_dispose_state(&state);
}

extern "C" {

int32_t QOVAaddHeaderLine(QOVA_hdr **header, int32_t header_line_type, const char *header_line,
                          int32_t header_line_len) {
    return guard([&] { return add_header_line(header, header_line_type, header_line, header_line_len); });
}
int32_t QOVA_add_header_line(QOVA_hdr **header, int32_t header_line_type,
                             const api_descriptor *header_line) {
    return guard([&] {
        char *text = nullptr;
        uint16_t length = 0;
        const int32_t status = LIB_ANALYZE_SDESC(header_line, &length, &text);
        if (status != ORVE__OK) return status;
        return add_header_line(header, header_line_type, text, length);
    });
}

int32_t QOVAdeleteHeaderLine(QOVA_hdr *header, int32_t header_line_type, int32_t reserved) {
    (void)reserved;
    return guard([&] {
        if (header_line_type < 0 || header_line_type >= QOVA_HDR_TYPES) return ORVE__HEANOTKNW;
        if (header != nullptr) free_chain(&(*header)[header_line_type]);
        return ORVE__OK;
    });
}
int32_t QOVA_delete_header_line(QOVA_hdr *header, int32_t header_line_type, int32_t reserved) {
    return QOVAdeleteHeaderLine(header, header_line_type, reserved);
}

int32_t QOVAdisposeHeader(QOVA_hdr **header) {
    return guard([&] {
        if (header != nullptr && *header != nullptr) {
            free_array(*header);
            *header = nullptr;
        }
        return ORVE__OK;
    });
}
int32_t QOVA_dispose_header(QOVA_hdr **header) { return QOVAdisposeHeader(header); }

int32_t QOVAreadHeader(QOVA_dq *dq_context, QOVA_hdr **header) {
    return guard([&] { return read_header(dq_context, header); });
}
int32_t QOVA_read_header(QOVA_dq *dq_context, QOVA_hdr **header) {
    return QOVAreadHeader(dq_context, header);
}

int32_t QOVAoutputHeader(QOVA_hdr *header, QOVA_header_line_routine output_line_adr) {
    return guard([&] { return output_header(header, output_line_adr); });
}
int32_t QOVA_output_header(QOVA_hdr *header, QOVA_header_line_routine output_line_adr) {
    return QOVAoutputHeader(header, output_line_adr);
}

} // extern "C"
