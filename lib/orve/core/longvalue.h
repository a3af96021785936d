/* longvalue.h - long values: a bigvstring followed by an overflow chain of bigvstringl nodes.
 *
 * A long value is a pair owned by its holder: the bigvstring (first part of the text) and the
 * head pointer of a chain of bigvstringl nodes (nil when the text fits). Its text is the
 * string's characters followed by each node's `val` in `link` order; its length is the sum.
 * Values built by the appends here have every part but the last full (1024 characters), but
 * readers never rely on that: other producers leave short or empty nodes, so every reader walks
 * the parts by their own (clamped) lengths.
 *
 * Functions:
 *   append_vstring     appends a vstring item, joined by ", " (comma) or " " (no comma; no
 *                      blank when the value already ends in a blank or TAB); nothing before
 *                      the first item.
 *   append_bigvstring  the same with a long value as the item.
 *   copy_over          copies a long value (optionally folded to lower case) into new nodes;
 *                      returns the copied length. It does NOT dispose the old target chain.
 * Nodes come from orve::new_clear_bigvstringl and go back to the bigvstringl lookaside list; a node
 * made here has link, prev, index and ptr nil and its text set. The holder disposes the chain with
 * dispose_bigvstringl_list. Nothing here reports a status; node allocation that fails takes the
 * fatal-error path. No NUL terminators are written.
 *
 * Internal helpers for the other long-value operations (search, blanks and comments):
 *   orve::for_each_part      calls a function on every part's text, in order.
 *   orve::long_value_builder builds an output long value one character at a time and swaps
 *                            it in at the end, so input and output may be the same value.
 *   orve::long_text          the whole text of a long value as one std::string.
 *   orve::store_long         replaces a long value by a text (the old chain is disposed).
 *
 * Traps: the item of an append must not be the target itself (the walk of the item would
 * follow the nodes being added). Length words outside 0..1024 are read as clamped.
 */
#ifndef ORVE_CORE_LONGVALUE_H
#define ORVE_CORE_LONGVALUE_H

#include <orve/orve_api.h>
#include <orve/orve_types.h>

#include "core/lists.h"
#include "core/vstring.h"

#include <cstring>
#include <string>
#include <string_view>

// Characters one part of a long value holds.
constexpr int32_t LONG_VALUE_PART = 1024;

ORVE_API void append_vstring(const vstring *line_buffer, bigvstring *ltext, bigvstringl **lover,
                             bool comma);
ORVE_API void append_bigvstring(const bigvstring *line_buffer, const bigvstringl *line_over,
                                bigvstring *ltext, bigvstringl **lover, bool comma);
ORVE_API int32_t copy_over(bigvstring *dss, const bigvstring *sss, bigvstringl **dst,
                           const bigvstringl *src, bool lower, void *context);

namespace orve {

// Calls f(body, n) for the string part and then every node of the chain, n clamped to
// 0..1024. Empty parts are passed too; callers that care skip them.
template <class F> void for_each_part(const bigvstring *text, const bigvstringl *over, F &&f) {
    if (text) f(static_cast<const char *>(text->body), cs_len(text));
    for (const bigvstringl *n = over; n; n = n->link)
        f(static_cast<const char *>(n->val.body), cs_len(&n->val));
}

// Builds an output long value: the first 1024 characters in a private bigvstring, the rest in a
// new chain grown at its tail. finish() stores the string, disposes the old output chain and
// hands over the new one; a builder destroyed without finish() disposes what it built.
class long_value_builder {
  public:
    long_value_builder() { text_.length = 0; }
    ~long_value_builder() { dispose_bigvstringl_list(&head_); }
    long_value_builder(const long_value_builder &) = delete;
    long_value_builder &operator=(const long_value_builder &) = delete;

    void put(char c) {
        if (text_.length < LONG_VALUE_PART) {
            text_.body[text_.length++] = c;
            return;
        }
        if (tail_ == nullptr || tail_->val.length >= LONG_VALUE_PART) grow();
        tail_->val.body[tail_->val.length++] = c;
    }
    // The same for n characters, copied a part at a time.
    void put(const char *p, int32_t n) {
        while (n > 0) {
            bigvstring *part = &text_;
            if (text_.length >= LONG_VALUE_PART) {
                if (tail_ == nullptr || tail_->val.length >= LONG_VALUE_PART) grow();
                part = &tail_->val;
            }
            const int32_t k = n < LONG_VALUE_PART - part->length ? n : LONG_VALUE_PART - part->length;
            std::memcpy(part->body + part->length, p, static_cast<size_t>(k));
            part->length += k;
            p += k;
            n -= k;
        }
    }

    void finish(bigvstring *out, bigvstringl **out_chain) {
        copybigvstring(out, &text_);
        dispose_bigvstringl_list(out_chain);
        *out_chain = head_;
        head_ = tail_ = nullptr;
    }

  private:
    void grow() {
        bigvstringl *n = new_clear_bigvstringl();
        if (tail_)
            tail_->link = n;
        else
            head_ = n;
        tail_ = n;
    }

    bigvstring text_;
    bigvstringl *head_ = nullptr;
    bigvstringl *tail_ = nullptr;
};

inline std::string long_text(const bigvstring *text, const bigvstringl *over) {
    std::string out;
    for_each_part(text, over, [&](const char *p, int32_t n) { out.append(p, static_cast<size_t>(n)); });
    return out;
}

inline void store_long(std::string_view s, bigvstring *text, bigvstringl **over) {
    long_value_builder b;
    b.put(s.data(), static_cast<int32_t>(s.size()));
    b.finish(text, over);
}

} // namespace orve

#endif
