/* addrinfo.cpp - the address information file, and the small entry points: address-list
 * parsing, the channel name and the node pool's mutex.
 */
#include "x400/addrinfo.h"

#include "core/blanks.h"
#include "core/fatal.h"
#include "core/numbers.h"
#include "core/vstring.h"
#include "syntax/address.h"

#include <orve/os_environment.h>

#include <cstdlib>
#include <cstring>
#include <string>

// Reads and writes a text file that holds an envelope sender and a chain of records, and adds
// small wrappers for address parsing, the channel name and the pool mutex. Reading turns each line
// into a sender, a new record or an entry of the latest record, so the order of lines decides
// ownership. Entries lie in linked blocks whose texts share one string, each behind a length byte;
// writer and reader must agree on that packing. Records are allocated zeroed and released by the
// two dispose routines.
vstring current_channel_name;

namespace {

enum class line_kind { line, too_long, end };

// Reads one line (line feed dropped) of at most X400_ADDR_INFO_LINE_MAX characters; a longer
// line is read to its end and reported too long.
line_kind next_line(FILE *f, std::string &line) {
    line.clear();
    bool any = false, too_long = false;
    int c;
    while ((c = std::getc(f)) != EOF) {
        any = true;
        if (c == '\n') break;
        // A line of exactly 1024 characters still passes; the 1025th sets too_long, and reading
        // goes on so that the next call starts on a fresh line.
        if (line.size() < static_cast<size_t>(X400_ADDR_INFO_LINE_MAX)) line += static_cast<char>(c);
        else too_long = true;
    }
    // A last line without a line feed still counts as a line, but a read error drops whatever was
    // collected before it.
    if (c == EOF && (!any || std::ferror(f))) return line_kind::end;
    return too_long ? line_kind::too_long : line_kind::line;
}

// Turns each run of white characters into one blank and drops those at both ends: a gap is noted
// only once out has text and written only before a further character. "  12  a   b " becomes "12 a
// b".
std::string compressed(const std::string &s) {
    std::string out;
    bool gap = false;
    for (char c : s) {
        if (orve::is_white(c)) {
            gap = !out.empty();
        } else {
            if (gap) out += ' ';
            gap = false;
            out += c;
        }
    }
    return out;
}

// Zeroing makes links nil and counts and lengths 0, which the append code relies on. The storage
// is released with std::free, not delete.
template <class T> T *new_record() {
    T *r = static_cast<T *>(orve::xmalloc(sizeof(T)));
    std::memset(static_cast<void *>(r), 0, sizeof(T));
    return r;
}

void add_entry(x400_addr_info *rec, int32_t number, const std::string &text) {
    x400_addr_bytes **at = &rec->bytes;
    while (*at && (*at)->link) at = &(*at)->link;
    // The walk stops at the last block. When that one is full, at moves to its nil link, so the
    // next line allocates there just as for a record without blocks.
    if (*at && (*at)->listsize >= X400_ADDR_BLOCK) at = &(*at)->link;
    if (*at == nullptr) *at = new_record<x400_addr_bytes>();
    x400_addr_bytes *b = *at;
    b->bytelist[b->listsize++] = number;
    // The text goes in behind one byte with its length, so "ab" is stored as 2, 'a', 'b' and an
    // empty text as a single 0. The caller must keep texts to 255 bytes.
    hugecatchar(&b->addrlist, static_cast<char>(text.size()));
    for (char c : text) hugecatchar(&b->addrlist, c);
}

void entry_line(x400_addr_info *last, const std::string &line) {
    if (last == nullptr) return;
    const std::string s = compressed(line);
    const size_t blank = s.find(' ');
    const std::string token = s.substr(0, blank);
    // A line with only a number has no blank left after compression and gives an empty text; "  12
    // Doe  John" gives 12 and "Doe John".
    const std::string text = blank == std::string::npos ? std::string() : s.substr(blank + 1);
    if (token.size() > 256 || text.size() > static_cast<size_t>(X400_ADDR_ENTRY_MAX)) return;
    vstring tok;
    initstring(&tok, token.data(), static_cast<int32_t>(token.size()));
    int32_t pos = 1, number = 0;
    if (tok.length == 0 || !getnum(&tok, &pos, &number, orve::byte_set{})) return;
    add_entry(last, number, text);
}

} // namespace

void x400_write_addr_info(FILE *info_file, const x400_addr_info *addr_info,
                          const vstring *envelope_from) {
    // Texts go out with fwrite, so that a NUL inside one does not cut it.
    auto put = [info_file](const char *p, int32_t n) {
        if (n > 0) std::fwrite(p, 1, static_cast<size_t>(n), info_file);
    };
    if (orve::cs_len(envelope_from) > 0) {
        put("m;", 2);
        put(envelope_from->body, orve::cs_len(envelope_from));
        put("\n\n", 2);
    }
    for (; addr_info; addr_info = addr_info->link) {
        put(addr_info->mtaid.body, orve::cs_len(&addr_info->mtaid));
        put("\n", 1);
        for (const x400_addr_bytes *b = addr_info->bytes; b; b = b->link) {
            const int32_t total = orve::cs_len(&b->addrlist);
            int32_t at = 0;
            for (int32_t i = 0; i < b->listsize && i < X400_ADDR_BLOCK; ++i) {
                // The length byte is read as unsigned, or lengths above 127 would come out
                // negative. Once the string is used up the length counts as 0 and only the number
                // is written.
                int32_t n = at < total ? static_cast<unsigned char>(b->addrlist.body[at]) : 0;
                ++at;
                // A length that points past the stored bytes is cut to what remains, so the write
                // stays inside addrlist.
                if (at + n > total) n = total > at ? total - at : 0;
                std::fprintf(info_file, "  %d", b->bytelist[i]);
                if (n > 0) {
                    put(" ", 1);
                    put(b->addrlist.body + at, n);
                }
                put("\n", 1);
                at += n;
            }
        }
    }
}

void x400_read_addr_info(FILE *info_file, x400_addr_info **addr_info_first,
                         vstring *envelope_from) {
    *addr_info_first = nullptr;
    envelope_from->length = 0;
    x400_addr_info **tail = addr_info_first;
    x400_addr_info *last = nullptr;
    std::string line;
    for (;;) {
        const line_kind k = next_line(info_file, line);
        if (k == line_kind::end) break;
        if (k == line_kind::too_long) continue;
        while (!line.empty() && orve::is_white(line.back())) line.pop_back();
        if (line.empty() || line[0] == '!') continue;
        // Only trailing blanks were removed above, because a leading one is what tells an entry
        // from an identifier.
        if (orve::is_white(line[0])) {
            entry_line(last, line);
        } else if (line.size() >= 2 && line[1] == ';') {
            if ((line[0] == 'm' || line[0] == 'M') && line.size() - 2 <= 256)
                initstring(envelope_from, line.data() + 2, static_cast<int32_t>(line.size() - 2));
        } else {
            const std::string id = compressed(line);
            if (id.empty() || id.size() > 256) continue;
            x400_addr_info *rec = new_record<x400_addr_info>();
            initstring(&rec->mtaid, id.data(), static_cast<int32_t>(id.size()));
            *tail = rec;
            // Keeping the address of the last link appends each record in file order, the first
            // one through the caller's pointer.
            tail = &rec->link;
            last = rec;
        }
    }
}

void x400_dispose_addr_bytes(x400_addr_bytes **byte_info) {
    x400_addr_bytes *b = *byte_info;
    *byte_info = nullptr;
    while (b) {
        x400_addr_bytes *next = b->link;
        std::free(b);
        b = next;
    }
}

void x400_dispose_addr_info(x400_addr_info **addr_info) {
    x400_addr_info *r = *addr_info;
    *addr_info = nullptr;
    while (r) {
        x400_addr_info *next = r->link;
        // The blocks go first, since the record holds the only pointer to them here.
        x400_dispose_addr_bytes(&r->bytes);
        std::free(r);
        r = next;
    }
}

ap_address_list *x400_ap_parse(const bigvstring *addressx) {
    vstring none;
    none.length = 0;
    return ap_fixup_parse(addressx, nullptr, 0, &none, &none, ap_null_fixup);
}

void x400_set_channel_name(const char *channel_name) {
    // The length is cleared first so that the new name does not follow the old one.
    current_channel_name.length = 0;
    catchancode(&current_channel_name, 256, channel_name);
}

void x400_init_lookaside_caches() {
    // The node pool in avpl.cpp is built with this mutex's address, so create it before nodes are
    // taken or returned.
    os_create_mutex(&avpl_cache_mutex);
}
