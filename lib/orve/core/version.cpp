/* version.cpp - version constants, image information and the banner template expander.
 * The build date and time are the compiler's __DATE__ ("Mmm dd yyyy", day blank-padded) and
 * __TIME__ ("hh:mm:ss") of this file.
 * version() fills its static text once (std::call_once) and hands out that same text to every
 * thread afterwards; nothing rewrites it later, so concurrent callers never see it half-written.
 */
#include <orve/orve_version.h>

#include "core/fatal.h"
#include "core/vstring.h"

#include <cstdio>
#include <cstring>
#include <mutex>

namespace {
constexpr const char build_date[] = __DATE__;
constexpr const char build_time[] = __TIME__;
constexpr size_t VERSION_TEXT_SIZE = 128;
char version_buffer[VERSION_TEXT_SIZE];
std::once_flag version_filled;

void fill_version(char *buf, size_t size) {
    const char *patch = ORVE_PATCH_LEVEL;
    std::snprintf(buf, size, "%s%s%s (built %s)", ORVE_VERSION_NUMBER, patch[0] ? "-" : "", patch,
                  build_date);
}

void set_short(shortvstring *s, const char *text) {
    size_t n = strnlen(text, 39);
    std::memcpy(s->body, text, n);
    s->body[n] = '\0';
    s->length = static_cast<int32_t>(n);
}
} // namespace

extern "C" {

const char *version(void) {
    std::call_once(version_filled, [] { fill_version(version_buffer, sizeof version_buffer); });
    return version_buffer;
}

void get_version(vstring *vstr, int32_t maxlen) {
    char buf[VERSION_TEXT_SIZE];
    fill_version(buf, sizeof buf);
    if (maxlen > 256) maxlen = 256;
    int32_t n = static_cast<int32_t>(std::strlen(buf));
    initstring(vstr, buf, n < maxlen ? n : maxlen);
}

void image_info(shortvstring *image_ident, shortvstring *image_date) {
    char buf[128];
    const char *patch = ORVE_PATCH_LEVEL;
    std::snprintf(buf, sizeof buf, "%s%s%s", ORVE_VERSION_NUMBER, patch[0] ? "-" : "", patch);
    set_short(image_ident, buf);
    std::snprintf(buf, sizeof buf, "%s, %s", build_time, build_date);
    set_short(image_date, buf);
}

char *generate_banner(char *buf, const char *template_text, const char *hostname,
                      const char *protocol) {
    if (template_text == nullptr || template_text[0] == '\0') template_text = ORVE_DEFAULT_BANNER;
    char vbuf[128];
    fill_version(vbuf, sizeof vbuf);
    size_t len = 0;
    auto insert = [&](const char *text) {
        if (text == nullptr) return;
        size_t n = std::strlen(text);
        if (len + n < ORVE_BANNER_MAX) {
            std::memcpy(buf + len, text, n);
            len += n;
        }
    };
    for (const char *p = template_text; *p && len < ORVE_BANNER_MAX; ++p) {
        if (*p != '%') {
            buf[len++] = *p;
            continue;
        }
        ++p;
        switch (*p) {
        case '\0':
            goto done; // a '%' at the end ends the walk
        case '%':
            insert("%");
            break;
        case 'P':
            insert(ORVE_PRODUCT_NAME);
            break;
        case 'V':
            insert(vbuf);
            break;
        case 'v':
            insert(ORVE_VERSION_NUMBER);
            break;
        case 'h':
            insert(hostname);
            break;
        case 'p':
            insert(protocol);
            break;
        default:
            break; // unknown directives are dropped with their '%'
        }
    }
done:
    buf[len] = '\0';
    return buf;
}

} // extern "C"
