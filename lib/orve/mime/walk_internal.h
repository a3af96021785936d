/* walk_internal.h - what the modules of the MIME walk share among themselves: the state of one
 * descent step, the reader's inner entries, header analysis and small helpers.
 *
 * A descent step ends early through da_exit (thrown by get_header on a failed read other than
 * the end of data, and by the preamble and header writers); da_down_preamble catches it and
 * returns its status. Nothing else throws it, and it never leaves the module.
 */
#ifndef ORVE_MIME_WALK_INTERNAL_H
#define ORVE_MIME_WALK_INTERNAL_H

#include "core/fatal.h"
#include "mime/walk.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

struct da_descent {
    da_context *context;
    void *rcontext1;
    da_read_line_routine read_line;
    void *wcontext1;
    da_write_line_routine write_line;
    da_part *structured;
    da_structure our_structure;
};

namespace orve::da {

struct da_exit {
    int32_t status;
};

inline bool failed(int32_t status) {
    return (status & 0xFF) >= 128;
}

inline std::string_view text(const bigvstring &s) {
    return {s.body, static_cast<size_t>(s.length < 0 ? 0 : s.length)};
}
inline std::string_view text(const vstring &s) {
    return {s.body, static_cast<size_t>(s.length < 0 ? 0 : s.length)};
}

// A line buffer on the heap (the readers and the descent recurse; their frames stay small).
struct heap_line {
    bigvstring *p;
    heap_line() : p(static_cast<bigvstring *>(orve::xmalloc(sizeof(bigvstring)))) { p->length = 0; }
    ~heap_line() { std::free(p); }
    heap_line(const heap_line &) = delete;
    heap_line &operator=(const heap_line &) = delete;
};

// ASCII case-blind equality and prefix tests.
bool same(std::string_view a, std::string_view b);
bool starts(std::string_view s, std::string_view prefix);
bool contains_nocase(std::string_view s, std::string_view what);

// Structure classes.
bool is_mime_multipart(da_structure s); // 4-19, 22-27
bool is_legacy(da_structure s);         // 2, 3, 30-33, 38-66
inline bool identity_encoding(content_encodings e) {
    return e == 0 || e == 1 || e == 2 || e == 23;
}

void trace(const da_context *c, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// Pending lists: a node per line, `index` the status word, `ptr` non-nil for a piece that
// continues a longer line.
bigvstringl *make_node(const char *p, int32_t n, int32_t status, bool cont);
void append_node(bigvstringl **list, bigvstringl *node);
void push_front(bigvstringl **list, bigvstringl *node);
int32_t node_status(const bigvstringl *node);
void drop_one_lf(bigvstring *line);

// Reader entries (walk_reader.cpp).
int32_t rtxt_inner(da_descent *w, bigvstring *line, da_level *level, int32_t *indent);
// A binary part starts: lines its containers read ahead in line mode go back to the raw input.
void raw_restore(da_context *c);
// A NeXT tar container starts: its decoder must hand on bytes (encdec_term_NONE), and the
// splitter then expects the first header block.
void tar_begin(da_level *level);

// The descent's sub-steps (walk_descent.cpp). prepare_decoding sets up the container's decoder
// for its transfer encoding; push opens the child; preamble hands the child's lines to the
// preamble writer and answers 9 (go on with the child's header) or 139 (no child: disposed);
// header reads and analyses the child's header.
void prepare_decoding(da_level *container);
void push(da_descent *w, bool is_message);
int32_t preamble(da_descent *w);
void header(da_descent *w, bool skip, bool bogon, bool is_message);

// Header analysis (walk_header.cpp).
void get_header(da_descent *w, bool skip_blanks, bool stop_on_bogon);
void analyze_header(da_descent *w, bool is_message, bool remove_headers);
void set_message(da_descent *w);
void set_tunnel(da_descent *w);
void analyze_rfc1154_encoding(da_descent *w, da_level *level);
void add_type_line(da_context *c, da_level *l, he_line_types type);
void add_encoding_line(da_level *l);
void set_file_name(da_level *l, const vstring &name);
// A valid date becomes the disposition parameter "creation-date" (disposition "attachment"
// when none is set yet).
void add_creation_date(da_level *l, const time_vector &when);
void put_option(option **list, const char *name, std::string_view value);
bool has_overflow(const he_line_buffer *line);

// Header stores owned by the walk.
he_line_buffer **new_header_store();
void free_header_store(he_line_buffer ***store);

} // namespace orve::da

#endif
