/* header_object.cpp - header objects of the public interface: the library's header store behind
 * an opaque pointer, read from a dequeued message, written into a message being enqueued, and
 * filled, fetched and trimmed by API header type.
 *
 * Holds: QOVAheaderRead, QOVAheaderWrite, QOVAheaderAddLine, QOVAheaderGetLine,
 * QOVAheaderGetLineDispose, QOVAheaderDeleteLine, QOVAheaderDispose (camel form only).
 *
 * Read positions: the lvalu word of a type's first line counts the lines of that type that
 * QOVAheaderGetLine has returned. Reading a header sets it to 0 for every type, adding a line
 * sets it to 0 for the line's type (the new line goes in front), and running out of lines sets
 * it back to 0, so successive fetches give the values in order, ORVE__EOF once, then start
 * again. A negative position counts as 0.
 *
 * Status codes: ORVE__OK; ORVE__HEANOTKNW for a type outside 0..541; ORVE__EOF; ORVE__INSVIRMEM;
 * ORVE__BADCONTEXT for a null or ended handle; ORVE__INVARGPAS for a null address where the
 * call stores its result; the converted failure of the header reader or writer.
 */
#include "api/apistrings.h"
#include "api/headers.h"
#include "core/fatal.h"
#include "core/lists.h"
#include "core/reply.h"
#include "syntax/header_output.h"

#include <orve/qova.h>

#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

he_line_buffer **heads(QOVA_header_object h) { return h->store; }

void reset_read_positions(QOVA_header_object h) {
    for (int32_t t = 0; t < HE_TYPE_COUNT; ++t)
        if (heads(h)[t] != nullptr) heads(h)[t]->lvalu = 0;
}

int32_t header_read(QOVA_dq *dq, QOVA_header_object *header) {
    if (header == nullptr) return ORVE__INVARGPAS;
    qu_context *c = api_open_message(dq);
    if (c == nullptr) return ORVE__BADCONTEXT;
    QOVA_header_store *store = nullptr;
    const int32_t status = api_read_store(c, &store);
    *header = store;
    if (status == ORVE__OK) reset_read_positions(store);
    return status;
}

int32_t header_write(QOVA_nq *nq, QOVA_header_object header) {
    void *c = nq != nullptr ? nq->really_is_void : nullptr;
    if (c == nullptr) return ORVE__BADCONTEXT;
    if (header == nullptr) return ORVE__OK;
    return rpvaluetoerror(he_write_aligned_header(header->store, API_HEADER_LINE_LENGTH,
                                                  API_HEADER_LINE_INCREMENT, 0, nullptr, nullptr, c,
                                                  api_write_to_submission));
}

int32_t add_line(QOVA_header_object *header, int32_t type, const char *text, int32_t length) {
    if (header == nullptr) return ORVE__INVARGPAS;
    he_line_types t;
    if (!api_header_type(type, &t)) return ORVE__HEANOTKNW;
    if (*header == nullptr && (*header = api_new_store()) == nullptr) return ORVE__INSVIRMEM;
    bigvstring value;
    bigvstringl *over = nullptr;
    string_tobigvstringl(text, length, &value, &over);
    he_add_bigvstring_header(&value, t, t, false, over, heads(*header));
    heads(*header)[t]->lvalu = 0;
    return ORVE__OK;
}

int32_t get_line(QOVA_header_object header, int32_t type, char **line, int32_t *line_len) {
    if (line == nullptr || line_len == nullptr) return ORVE__INVARGPAS;
    std::free(*line);
    *line = nullptr;
    *line_len = 0;
    he_line_types t;
    if (!api_header_type(type, &t)) return ORVE__HEANOTKNW;
    if (header == nullptr) return ORVE__EOF;
    he_line_buffer *first = heads(header)[t];
    if (first == nullptr) return ORVE__EOF;
    const int32_t n = first->lvalu > 0 ? first->lvalu : 0;
    const he_line_buffer *l = first;
    for (int32_t i = 0; i < n && l != nullptr; ++i) l = l->lnext;
    if (l == nullptr) {
        first->lvalu = 0;
        return ORVE__EOF;
    }
    size_t length = static_cast<size_t>(l->ltext.length > 0 ? l->ltext.length : 0);
    for (const bigvstringl *o = l->lover; o != nullptr; o = o->link)
        length += static_cast<size_t>(o->val.length > 0 ? o->val.length : 0);
    if (length > INT32_MAX) return ORVE__INSVIRMEM;
    char *text = static_cast<char *>(api_header_alloc(length + 1));
    if (text == nullptr) return ORVE__INSVIRMEM;
    size_t at = 0;
    auto put = [&](const bigvstring &b) {
        if (b.length > 0) std::memcpy(text + at, b.body, static_cast<size_t>(b.length));
        at += static_cast<size_t>(b.length > 0 ? b.length : 0);
    };
    put(l->ltext);
    for (const bigvstringl *o = l->lover; o != nullptr; o = o->link) put(o->val);
    text[at] = '\0';
    first->lvalu = n + 1;
    *line = text;
    *line_len = static_cast<int32_t>(length);
    return ORVE__OK;
}

template <class F> int32_t guard(F &&body) { return orve::guarded<int32_t>(ORVE__FATERRLIB, body); }

} // namespace

extern "C" {

int32_t QOVAheaderRead(QOVA_dq *dq_context, QOVA_header_object *header) {
    return guard([&] { return header_read(dq_context, header); });
}

int32_t QOVAheaderWrite(QOVA_nq *nq_context, QOVA_header_object header) {
    return guard([&] { return header_write(nq_context, header); });
}

int32_t QOVAheaderAddLine(QOVA_header_object *header, int32_t header_line_type, const char *hdr_line,
                          int32_t hdr_line_len, int32_t first) {
    (void)first;
    return guard([&] { return add_line(header, header_line_type, hdr_line, hdr_line_len); });
}

int32_t QOVAheaderGetLine(QOVA_header_object header, int32_t header_line_type, char **line,
                          int32_t *line_len) {
    return guard([&] { return get_line(header, header_line_type, line, line_len); });
}

int32_t QOVAheaderGetLineDispose(char *line) {
    std::free(line);
    return ORVE__OK;
}

int32_t QOVAheaderDeleteLine(QOVA_header_object header, int32_t header_line_type) {
    return guard([&] {
        he_line_types t;
        if (!api_header_type(header_line_type, &t)) return ORVE__HEANOTKNW;
        if (header != nullptr) he_unweave_header(t, heads(header));
        return ORVE__OK;
    });
}

int32_t QOVAheaderDispose(QOVA_header_object header) {
    return guard([&] {
        api_free_store(header);
        return ORVE__OK;
    });
}

} // extern "C"
