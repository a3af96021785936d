/* elements.cpp - element extraction over a vstring and over a long value.
 *
 * catelement works on index ranges of one body and appends the element with one block move.
 * The long-value forms walk the text a character at a time through walk_forward /
 * walk_backward, which visit the bigvstring and then each chain node by its own length (empty
 * nodes cost nothing). The chain is singly linked, so the backward walk first collects the
 * node pointers: on the stack for short chains, in one checked heap block for long ones.
 *
 * Delimiter counters are 64-bit so that negating any 32-bit selector is defined.
 */
#include "core/elements.h"

#include "core/fatal.h"
#include "core/vstring.h"

#include <cstdlib>

using namespace orve;

namespace {

// Calls step(c) for each character of the long value in text order until it returns false.
template <class Step>
void walk_forward(const bigvstring *text, const bigvstringl *over, Step &&step) {
    const int32_t n = cs_len(text);
    for (int32_t i = 0; i < n; ++i)
        if (!step(text->body[i])) return;
    for (const bigvstringl *node = over; node != nullptr; node = node->link) {
        const int32_t m = cs_len(&node->val);
        for (int32_t i = 0; i < m; ++i)
            if (!step(node->val.body[i])) return;
    }
}

// Nodes whose pointers fit on the stack during a backward walk.
constexpr size_t stack_nodes = 32;

// Calls step(c) for each character of the long value from the last one backwards (the chain
// nodes from the last to the first, then the bigvstring) until it returns false.
template <class Step>
void walk_backward(const bigvstring *text, const bigvstringl *over, Step &&step) {
    size_t count = 0;
    for (const bigvstringl *node = over; node != nullptr; node = node->link) ++count;

    const bigvstringl *local[stack_nodes];
    const bigvstringl **nodes = local;
    if (count > stack_nodes) {
        nodes = static_cast<const bigvstringl **>(xcalloc(count, sizeof *nodes));
    }
    size_t k = 0;
    for (const bigvstringl *node = over; node != nullptr; node = node->link) nodes[k++] = node;

    bool go = true;
    for (size_t j = count; go && j-- > 0;) {
        const bigvstring &val = nodes[j]->val;
        for (int32_t i = cs_len(&val); go && i-- > 0;) go = step(val.body[i]);
    }
    if (nodes != local) std::free(nodes);
    if (!go) return;
    for (int32_t i = cs_len(text); i-- > 0;)
        if (!step(text->body[i])) return;
}

// Delimiter counting shared by the long-value forms. `target` is the element index (from the
// front, or from the back with 0 for the last element).
struct element_counter {
    int64_t target;
    int64_t seen = 0;
    bool found;

    explicit element_counter(int64_t n) : target(n), found(n == 0) {}

    // Counts one delimiter; false once the selected element is over.
    bool delimiter() {
        ++seen;
        if (seen == target) found = true;
        return seen <= target;
    }
    bool selected() const { return seen == target; }
};

// Appends a buffer that was collected backwards, in text order.
void append_reversed(vstring *out, const vstring &buf) {
    for (int32_t i = buf.length; i-- > 0;) cs_catchar(out, buf.body[i]);
}

} // namespace

bool catelement(vstring *outputstring, int32_t number, char delimiter, const vstring *inputstring) {
    // The length is taken once, so that appending to the input itself reads only the old text.
    const int32_t len = cs_len(inputstring);
    const char *body = inputstring->body;

    if (number < 0) {
        // Skip |number| - 1 delimiters from the back; the element ends before the last one.
        const int64_t skip = -static_cast<int64_t>(number) - 1;
        int32_t end = len;
        for (int64_t found = 0; found < skip; ++found) {
            while (end > 0 && body[end - 1] != delimiter) --end;
            if (end == 0) return false;
            --end; // now the index of the delimiter
        }
        int32_t start = end;
        while (start > 0 && body[start - 1] != delimiter) --start;
        cs_append(outputstring, body + start, end - start);
        return true;
    }

    const int32_t k = number % ELEMENT_RUN_UNIT;
    const int32_t more = number / ELEMENT_RUN_UNIT;
    int32_t start = 0;
    if (k > 0) {
        int32_t found = 0;
        while (start < len && found < k) {
            if (body[start] == delimiter) ++found;
            ++start;
        }
        if (found < k) return false;
    }
    if (start >= len) return true;

    // Take delimiters while fewer than `more` have been passed; stop before the next one.
    int32_t end = start;
    int32_t passed = 0;
    for (; end < len; ++end) {
        if (body[end] != delimiter) continue;
        if (passed == more) break;
        ++passed;
    }
    cs_append(outputstring, body + start, end - start);
    return true;
}

bool catbigelement(vstring *outputstring_, int32_t number_, char delimiter_,
                   const bigvstring *inputstring, const bigvstringl *inputover) {
    if (number_ >= 0) {
        element_counter count(number_);
        walk_forward(inputstring, inputover, [&](char c) {
            if (c == delimiter_) return count.delimiter();
            if (count.selected()) cs_catchar(outputstring_, c);
            return true;
        });
        return count.found;
    }

    element_counter count(-static_cast<int64_t>(number_) - 1);
    vstring buf;
    buf.length = 0;
    walk_backward(inputstring, inputover, [&](char c) {
        if (c == delimiter_) return count.delimiter();
        if (count.selected()) cs_catchar(&buf, c);
        return true;
    });
    append_reversed(outputstring_, buf);
    return count.found;
}

bool catbigquoteelement(vstring *outputstring_, int32_t number_, char delimiter_,
                        const bigvstring *inputstring, const bigvstringl *inputover) {
    if (number_ >= 0) {
        element_counter count(number_);
        bool quoted = false;
        bool escaped = false;
        walk_forward(inputstring, inputover, [&](char c) {
            if (c == delimiter_ && !quoted) {
                if (!count.delimiter()) return false;
            } else if (count.selected()) {
                cs_catchar(outputstring_, c);
            }
            if (escaped) {
                escaped = false; // this character was escaped
            } else if (quoted) {
                if (c == '\\')
                    escaped = true;
                else if (c == '"')
                    quoted = false;
            } else if (c == '"') {
                quoted = true;
            }
            return true;
        });
        return count.found;
    }

    // Backwards a quote is met before the character that may escape it: `pending` holds a
    // quote met inside a quoted string until the next character (the one before it in the
    // text) shows whether it was escaped or was the opening quote.
    element_counter count(-static_cast<int64_t>(number_) - 1);
    vstring buf;
    buf.length = 0;
    bool quoted = false;
    bool pending = false;
    walk_backward(inputstring, inputover, [&](char c) {
        if (pending) {
            pending = false;
            if (c != '\\') quoted = false;
        }
        if (c == delimiter_ && !quoted) {
            if (!count.delimiter()) return false;
        } else if (count.selected()) {
            cs_catchar(&buf, c);
        }
        if (quoted) {
            if (c == '"') pending = true;
        } else if (c == '"') {
            quoted = true;
        }
        return true;
    });
    append_reversed(outputstring_, buf);
    return count.found;
}
