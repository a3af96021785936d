/* comments_fuzz.cpp - libFuzzer target for comment removal over long values and for comment
 * extraction.
 *
 * Input layout: byte 0 holds the keep flags (low two bits) and byte 1 seeds the split of the
 * rest into a long value (the string part and chain nodes of 0 to 1024 characters, empty ones
 * included). Each run checks bigcompress_comments, to a separate output and in place, against a
 * plain std::string reference of the same rules, checks the layout of the output long value
 * (every part but the last full), and checks extract_comments / bigextract_comments and
 * compress_comments against references on the first 256 / 1024 bytes. Any mismatch aborts.
 */
#include "core/blanks.h"
#include "core/lists.h"
#include "core/longvalue.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Comment removal with optional keeping, written directly over std::string.
std::string ref_compress(const std::string &in, int flags) {
    std::string out, buf;
    int depth = 0;
    bool quoted = false, escaped = false;
    for (char c : in) {
        bool closed = false;
        if (escaped) {
            escaped = false;
            if (depth == 0) out += c;
        } else if (c == '"') {
            if (depth == 0) {
                quoted = !quoted;
                out += c;
            }
        } else if (c == '(') {
            if (quoted)
                out += c;
            else
                ++depth;
        } else if (c == ')') {
            if (depth > 0) {
                --depth;
                closed = depth == 0;
            } else {
                out += c;
            }
        } else if (c == '\\') {
            escaped = true;
            if (depth == 0) out += c;
        } else if (depth == 0) {
            out += c;
        }
        if (flags != 0 && depth >= 1 && buf.size() < 256) buf += c;
        if (closed && !buf.empty()) {
            if (buf.size() < 256) {
                bool is_short = buf.size() <= 40 && buf.find_first_of(" \t@") == std::string::npos;
                if ((is_short && (flags & 1)) || (!is_short && (flags & 2))) out += buf + ")";
            }
            buf.clear();
        }
    }
    return out;
}

// Text and comments apart, each cut at `cap`.
void ref_extract(const std::string &in, size_t cap, std::string *text, std::string *com) {
    text->clear();
    com->clear();
    int depth = 0;
    bool quoted = false, escaped = false;
    auto add = [cap](std::string *s, char c) {
        if (s->size() < cap) *s += c;
    };
    for (char c : in) {
        std::string *here = depth > 0 ? com : text;
        if (escaped) {
            escaped = false;
            add(here, c);
        } else if (c == '"') {
            if (depth == 0) quoted = !quoted;
            add(here, c);
        } else if (c == '(') {
            if (quoted) {
                add(text, c);
            } else {
                if (depth > 0)
                    add(com, '(');
                else if (!com->empty())
                    add(com, ' ');
                ++depth;
            }
        } else if (c == ')') {
            if (depth == 0) {
                add(text, c);
            } else {
                if (depth >= 2) add(com, ')');
                --depth;
            }
        } else if (c == '\\') {
            escaped = true;
            add(here, c);
        } else {
            add(here, c);
        }
    }
    for (int k = depth - 1; k > 0; --k) add(com, ')');
}

void check(bool ok) {
    if (!ok) std::abort();
}

template <int C> std::string str(const orve_counted_string<C> &v) {
    return std::string(v.body, static_cast<size_t>(v.length));
}

std::string flatten(const bigvstring &t, const bigvstringl *over, bool full_parts) {
    std::string s = str(t);
    check(t.length >= 0 && t.length <= 1024);
    bool last_was_full = t.length == 1024;
    for (const bigvstringl *n = over; n; n = n->link) {
        if (full_parts) check(last_was_full); // only the last part may be short
        check(n->val.length >= 0 && n->val.length <= 1024);
        last_was_full = n->val.length == 1024;
        s += str(n->val);
    }
    return s;
}

// Builds a long value from `text`, splitting it by lengths drawn from `seed`.
void build(const std::string &text, uint8_t seed, bigvstring *t, bigvstringl **over) {
    uint32_t x = seed * 2654435761u + 1;
    auto next_len = [&]() -> size_t {
        x = x * 1103515245u + 12345u;
        uint32_t r = (x >> 16) % 8;
        return r == 0 ? 0 : r == 1 ? 1024 : (x >> 8) % 300;
    };
    size_t pos = std::min(text.size(), next_len());
    biginitstring(t, text.data(), static_cast<int32_t>(pos));
    *over = nullptr;
    bigvstringl **tail = over;
    while (pos < text.size()) {
        size_t n = std::min(text.size() - pos, next_len());
        bigvstringl *node = orve::new_clear_bigvstringl();
        biginitstring(&node->val, text.data() + pos, static_cast<int32_t>(n));
        *tail = node;
        tail = &node->link;
        pos += n;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2 || size > 16384) return 0;
    const int flags = data[0] & 3;
    const uint8_t seed = data[1];
    const std::string text(reinterpret_cast<const char *>(data) + 2, size - 2);

    // Long value to a separate output (which already holds a chain to be replaced).
    bigvstring in, out;
    bigvstringl *in_over, *out_over;
    build(text, seed, &in, &in_over);
    build(std::string(1500, 'o'), 1, &out, &out_over);
    const std::string want = ref_compress(text, flags);
    const int32_t raw = in.length + flags * COMMENT_FLAGS_UNIT;
    in.length = raw;
    bigcompress_comments(&in, in_over, &out, &out_over);
    check(in.length == raw);
    check(flatten(out, out_over, true) == want);

    // In place.
    bigcompress_comments(&in, in_over, &in, &in_over);
    check(flatten(in, in_over, true) == want);
    dispose_bigvstringl_list(&in_over);
    dispose_bigvstringl_list(&out_over);

    // Strings.
    std::string t, c;
    vstring v, vt, vc;
    initstring(&v, text.data(), static_cast<int32_t>(std::min<size_t>(text.size(), 256)));
    ref_extract(str(v), 256, &t, &c);
    extract_comments(&v, &vt, &vc);
    check(str(vt) == t && str(vc) == c);
    compress_comments(&v, &vt);
    check(str(vt) == ref_compress(str(v), 0));

    bigvstring b, bt, bc;
    biginitstring(&b, text.data(), static_cast<int32_t>(std::min<size_t>(text.size(), 1024)));
    ref_extract(str(b), 1024, &t, &c);
    bigextract_comments(&b, &bt, &bc);
    check(str(bt) == t && str(bc) == c);
    bigextract_comments(&b, &b, nullptr);
    check(str(b) == t);

    flush_lookaside_caches();
    return 0;
}
