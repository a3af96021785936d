/* addrsplit.cpp - address list splitting, one pass over the text.
 *
 * The array is sized before the scan: every stored address but the last ends at a separator,
 * so 1 + the number of separator characters is always enough and it never has to grow.
 * A separator ends the line start like any character other than blanks and line ends, but it
 * never counts as text of the address it ends: ",," or ", ," gives no empty address.
 */
#include "core/addrsplit.h"

#include "core/fatal.h"
#include "core/vstring.h"

#include <cstddef>

namespace {

bool separator(char c) {
    return c == ',' || c == '\n' || c == '\r';
}
bool white(char c) {
    return orve::is_white(c) || c == '\n' || c == '\r';
}

} // namespace

int32_t addr_parse(char *addrs, char ***addrlist) {
    size_t slots = 1;
    if (addrs != nullptr)
        for (const char *p = addrs; *p; ++p)
            if (separator(*p)) ++slots;
    char **list = static_cast<char **>(orve::xcalloc(slots, sizeof(char *)));
    *addrlist = list;
    if (addrs == nullptr) return 0;

    size_t count = 0;
    char *start = addrs; // the current address; moves with the scan until it has text
    bool line_start = true, seen = false, quoted = false, escaped = false;
    auto store = [&](char *end) {
        while (end > start && orve::is_white(end[-1])) *--end = '\0';
        list[count++] = start;
    };

    char *p = addrs;
    for (; *p; ++p) {
        const char c = *p;
        const bool had_text = seen; // a separator itself is no address text
        if (line_start && !seen && (c == '#' || c == '!')) {
            while (p[1] != '\0' && p[1] != '\n') ++p; // the line feed ends the comment
            start = p + 1;
            continue;
        }
        if (!white(c)) {
            seen = true;
            line_start = false;
        }
        if (escaped) {
            escaped = false;
        } else if (c == '\\') {
            escaped = true;
        } else if (c == '"') {
            quoted = !quoted;
        } else if (!quoted && separator(c)) {
            if (c == '\n') line_start = true;
            *p = '\0';
            if (had_text) store(p);
            seen = false;
            start = p + 1;
            continue;
        }
        if (!seen) start = p + 1;
    }
    if (seen) store(p);
    return static_cast<int32_t>(count);
}
