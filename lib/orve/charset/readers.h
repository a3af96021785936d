/* readers.h - what the character-set file readers share: a line source over one file, the
 * split of a blank-compressed line into its blank-separated fields, and numbers in the
 * library's integer syntax.
 *
 * ch_line_file: opens a tailor reference, counts every physical line, and hands back each
 * line as read (next) or only the lines with content, blanks compressed (next_content).
 * Lines longer than 255 characters are cut. A read that fails ends the lines like the end of
 * the file but sets reply 170 (ch_set_read_error): a reader checks ended() after its loop, so
 * that an unreadable file is never taken as an empty one. The file is closed by the destructor.
 * ch_fields: at most 64 fields of a line whose blanks are already compressed; `rest(i)` is the
 * text from field i to the end (the fields joined by single blanks).
 * ch_number: the whole text as an integer (signs, '_', radix prefixes); false when it does
 * not read as one. ch_hex_number puts the radix prefix "16%" in front.
 */
#ifndef ORVE_CHARSET_READERS_H
#define ORVE_CHARSET_READERS_H

#include "charset/charset.h"
#include "core/blanks.h"
#include "core/numbers.h"
#include "core/vstring.h"
#include "os/osfile.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace orve::charset {

struct ch_line_file {
    FILE *f = nullptr;
    int32_t count = 0;
    vstring name{};             // the tailor reference it was opened by
    int read_error = 0;         // errno of a read that failed, 0 while none did
    // 1 opened, 0 no such file, -1 another failure (error pair in e1, e2).
    int open(const char *name_, int *e1, int *e2) {
        orve::cs_sets(&name, name_);
        return ch_open(&f, name_, e1, e2);
    }
    // Opens a file that must exist: false with reply 170, the error pair and `missing`.
    bool open_required(const char *name_, const char *missing) {
        int e1 = 0, e2 = 0;
        if (open(name_, &e1, &e2) == 1) return true;
        ch_set_reply(170, missing, e1, e2);
        return false;
    }
    // False at the end of the file and when a read fails; a failed read sets reply 170 with
    // "error reading ", the file's name and the error pair, and ended() turns false.
    bool next(vstring *line) {
        if (f == nullptr || read_error != 0) return false;
        errno = 0;
        if (!readvstring(f, line, 0)) {
            if (std::ferror(f)) {
                read_error = errno != 0 ? errno : EIO;
                ch_set_read_error(&name, read_error);
            }
            return false;
        }
        ++count;
        return true;
    }
    // True when every line was read: the reader stops with false otherwise (reply set).
    bool ended() const { return read_error == 0; }
    // The next line that is not a comment (first character in `comments`) and not empty once
    // its blanks are compressed; false at the end of the file.
    bool next_content(vstring *line, const char *comments = "!") {
        while (next(line)) {
            if (line->length > 0 && std::strchr(comments, line->body[0]) != nullptr) continue;
            compress_blanks(line, line);
            if (line->length > 0) return true;
        }
        return false;
    }
    ~ch_line_file() {
        if (f) os_close_file(f);
    }
};

struct ch_fields {
    static constexpr int MAX = 64;
    std::string_view text;
    std::string_view field[MAX];
    int n = 0;
    explicit ch_fields(const vstring &line) : ch_fields(std::string_view(line.body, static_cast<size_t>(line.length))) {}
    explicit ch_fields(std::string_view t) : text(t) {
        size_t at = 0;
        while (at < t.size() && n < MAX) {
            while (at < t.size() && (t[at] == ' ' || t[at] == '\t')) ++at;
            if (at >= t.size()) break;
            size_t end = at;
            while (end < t.size() && t[end] != ' ' && t[end] != '\t') ++end;
            field[n++] = t.substr(at, end - at);
            at = end;
        }
    }
    std::string_view get(int i) const { return i < n ? field[i] : std::string_view(); }
    std::string_view rest(int i) const {
        if (i >= n) return {};
        return text.substr(static_cast<size_t>(field[i].data() - text.data()));
    }
};

inline void set_vs(vstring *v, std::string_view s) {
    orve::cs_set(v, s.data(), static_cast<int32_t>(s.size()));
}

inline bool ch_number(std::string_view s, int32_t *val, const char *prefix = "") {
    vstring v{};
    orve::cs_sets(&v, prefix);
    orve::cs_append(&v, s.data(), static_cast<int32_t>(s.size()));
    if (s.empty()) return false;
    int32_t pos = 1;
    static constexpr orve::byte_set blank = orve::byte_set_of(" ");
    return getnum(&v, &pos, val, blank) && pos > v.length;
}

inline bool ch_hex_number(std::string_view s, int32_t *val) { return ch_number(s, val, "16%"); }

// Compresses the blanks of `line` in place.
inline void ch_compress(vstring *line) { compress_blanks(line, line); }

} // namespace orve::charset

#endif
