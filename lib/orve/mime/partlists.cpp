/* partlists.cpp - the part lists of three older formats, built from header lines (RFC 1154
 * "Encoding:", Microsoft Mail "X-MS-Attachment:" and Pegasus Mail "X-PMuue:", MailWorks
 * "X-DMW-Body-names:"), and the attachment dates of those formats (MM-DD-YYYY or YYYY-MM-DD
 * and HH:MM, local time).
 *
 * Functions: build_rfc1154_partlist (true when an entry was built), build_microsoft_mail_partlist
 * (false when a line has no file name; the list is then freed), build_dmw_partlist,
 * ff_encode_datetime and ff_decode_datetime (false on a date or time out of range), and their
 * digit writers ff_do_{year,month,day}_encode and number readers ff_do_{year,month,day}_decode
 * (0 on success, 1 on failure; blank, tab and "-" end a number).
 * Limits: an element of an Encoding value is collected into 256 characters; file names are cut
 * at 256, MailWorks descriptions at 1024. A list replaces any list the level held.
 */
#include "mime/walk_internal.h"

#include "core/blanks.h"
#include "core/fatal.h"
#include "core/vstring.h"
#include "os/ostime.h"
#include "syntax/datetime.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace orve::da;

std::vector<std::string_view> words_of(std::string_view s) {
    std::vector<std::string_view> w;
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && orve::is_white(s[i])) ++i;
        const size_t j = i;
        while (i < s.size() && !orve::is_white(s[i])) ++i;
        if (i > j) w.push_back(s.substr(j, i - j));
    }
    return w;
}

std::string_view word(const std::vector<std::string_view> &w, size_t k) {
    return k < w.size() ? w[k] : std::string_view();
}

void set_vs(vstring *v, std::string_view s) {
    orve::cs_set(v, s.data(), static_cast<int32_t>(s.size()));
    v->length = static_cast<int32_t>(std::min<size_t>(s.size(), 256));
}

// A number of digits terminated by one of `terms` or the end; the position moves past the
// terminator. False when there is no digit, another character follows, or it passes `max`.
bool read_number(std::string_view s, size_t *at, std::string_view terms, int32_t max, int32_t *v) {
    size_t i = *at;
    while (i < s.size() && s[i] == ' ') ++i;
    int64_t n = 0;
    const size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        n = n * 10 + (s[i] - '0');
        if (n > max) return false;
        ++i;
    }
    if (i == start) return false;
    if (i < s.size()) {
        if (terms.find(s[i]) == std::string_view::npos) return false;
        ++i;
    }
    *at = i;
    *v = static_cast<int32_t>(n);
    return true;
}

void start_list(da_context *c, da_level *l, uint8_t kind) {
    da_context *ctx = c;
    da_dispose_part(&ctx, l, true);
    l->partlist.ptype = kind;
    l->partlist.u.any = nullptr;
}

struct rfc1154_builder {
    da_context *c;
    da_level *level;
    const he_line_buffer *header_temp = nullptr;
    const he_line_buffer *header_list = nullptr;
    int32_t comment_level = 0;
    bool quoted = false;
    da_rfc1154_part *last_part = nullptr;
    vstring current_part{};
    int entries = 0;

    da_rfc1154_part *new_part() {
        auto *p = static_cast<da_rfc1154_part *>(orve::xcalloc(1, sizeof(da_rfc1154_part)));
        if (last_part)
            last_part->next = p;
        else
            level->partlist.u.rfc1154 = p;
        last_part = p;
        ++entries;
        return p;
    }

    void activate() {
        if (header_temp) {
            header_list = header_temp;
            header_temp = nullptr;
        }
    }

    void build_part() {
        vstring squeezed;
        compress_blanks(&current_part, &squeezed);
        if (squeezed.length == 0) return;
        const std::vector<std::string_view> w = words_of(text(squeezed));
        const std::string_view first = word(w, 0);
        if (first.empty()) {
            current_part.length = 0;
            activate();
            return;
        }
        da_rfc1154_part *p = new_part();
        size_t next;
        if (first[0] < '0' || first[0] > '9') {
            p->part_line_count = DA_NO_COUNT;
            set_vs(&p->keyword, first);
            next = 1;
        } else {
            size_t at = 0;
            int32_t n = 0;
            p->part_line_count =
                read_number(first, &at, " \t", DA_NO_COUNT, &n) && at == first.size() ? n : DA_NO_COUNT;
            set_vs(&p->keyword, word(w, 1));
            next = 2;
        }
        set_vs(&p->options, word(w, next));
        p->filename.length = 0;
        p->creation_date.valid = 0;
        const std::string_view opt = text(p->options);
        if (same(opt, "MESSAGE") || same(opt, "HEX") || same(opt, "UUENCODE") || same(opt, "TEXT")) {
            p->filename = p->keyword;
            p->keyword = p->options;
            set_vs(&p->options, word(w, next + 1));
        }
        // The X-MS-Attachment lines describe the attachments. The first body part is
        // normally the message text and takes none; when it is itself an attachment (the
        // converter writes a line for a first part it had to uuencode), it takes the first.
        if (entries == 1 && !same(text(p->keyword), "TEXT")) activate();
        if (header_list && p->filename.length == 0) {
            const std::vector<std::string_view> aw = words_of(text(header_list->ltext));
            if (aw.empty()) {
                header_list = nullptr;
            } else {
                set_vs(&p->filename, aw[0]);
                vstring d, t;
                set_vs(&d, word(aw, 2));
                set_vs(&t, word(aw, 3));
                p->creation_date.valid = ff_decode_datetime(&d, &t, &p->creation_date, true);
                header_list = header_list->lnext;
            }
        }
        current_part.length = 0;
        activate();
    }

    void part_char(char ch) {
        if (quoted) {
            quoted = false;
            return;
        }
        if (ch == '(') {
            ++comment_level;
            return;
        }
        if (comment_level > 0) {
            if (ch == '\\')
                quoted = true;
            else if (ch == ')')
                --comment_level;
            return;
        }
        if (ch == ',')
            build_part();
        else
            orve::cs_catchar(&current_part, ch);
    }
};

} // namespace

bool build_rfc1154_partlist(da_context *context, da_level *level) {
    rfc1154_builder b{context, level};
    he_line_buffer **h = level->headers;
    const he_line_buffer *xm = h[he_x_mailer];
    if (xm && !has_overflow(xm) && same(text(xm->ltext), "Microsoft Mail V3.0")) {
        trace(context, "  Microsoft Mail header *and* Encoding: detected.\n");
        b.header_temp = h[he_x_ms_attachment];
    }
    start_list(context, level, da_part_list_rfc1154);
    const he_line_buffer *enc = h[he_encoding];
    if (enc) {
        for (char ch : text(enc->ltext)) b.part_char(ch);
        for (const bigvstringl *o = enc->lover; o; o = o->link)
            for (char ch : text(o->val)) b.part_char(ch);
    }
    b.build_part();
    return b.entries > 0;
}

bool build_microsoft_mail_partlist(da_context *context, da_level *level, bool pmail) {
    start_list(context, level, da_part_list_microsoft_mail);
    da_microsoft_mail_part *last = nullptr;
    int entries = 0;
    for (const he_line_buffer *l = level->headers[pmail ? he_x_pmuue : he_x_ms_attachment]; l;
         l = l->lnext) {
        auto *p = static_cast<da_microsoft_mail_part *>(orve::xcalloc(1, sizeof(da_microsoft_mail_part)));
        if (last)
            last->next = p;
        else
            level->partlist.u.microsoft_mail = p;
        last = p;
        ++entries;
        const std::vector<std::string_view> w = words_of(text(l->ltext));
        if (w.empty()) {
            da_dispose_part(&context, level, true);
            level->partlist.ptype = da_part_list_none;
            return false;
        }
        set_vs(&p->filename, w[0]);
        vstring d, t;
        set_vs(&d, word(w, 2));
        set_vs(&t, word(w, 3));
        p->creation_date.valid = ff_decode_datetime(&d, &t, &p->creation_date, true);
    }
    return entries > 0;
}

void build_dmw_partlist(da_context *context, da_level *level) {
    start_list(context, level, da_part_list_dmw);
    da_dmw_part *last = nullptr;
    bool first = true;
    for (const he_line_buffer *l = level->headers[he_x_dmw_body_names]; l; l = l->lnext) {
        auto *p = static_cast<da_dmw_part *>(orve::xcalloc(1, sizeof(da_dmw_part)));
        if (last)
            last->next = p;
        else
            level->partlist.u.dmw = p;
        last = p;
        copybigvstring(&p->description, &l->ltext);
        if (!first) {
            const std::string_view v = text(l->ltext);
            const size_t sep = v.find_last_of("/\\");
            if (sep != std::string_view::npos && sep + 1 < v.size()) set_vs(&p->filename, v.substr(sep + 1));
        }
        first = false;
    }
}

namespace {
void digits(vstring *s, int32_t v, int width) {
    char buf[16];
    snprintf(buf, sizeof buf, "%0*d", width, v);
    catvstrings(s, buf);
}
} // namespace

void ff_do_year_encode(vstring *s, int32_t year) {
    digits(s, year, 4);
}
void ff_do_month_encode(vstring *s, int32_t month) {
    digits(s, month, 2);
}
void ff_do_day_encode(vstring *s, int32_t day) {
    digits(s, day, 2);
}

int32_t ff_do_year_decode(const vstring *s, int32_t *pos, int32_t *year) {
    size_t at = static_cast<size_t>(*pos);
    int32_t v = 0;
    if (!read_number(text(*s), &at, " \t-", 9999, &v)) return 1;
    *year = v < 50 ? v + 2000 : (v < 100 ? v + 1900 : v);
    *pos = static_cast<int32_t>(at);
    return 0;
}
int32_t ff_do_month_decode(const vstring *s, int32_t *pos, int32_t *month) {
    size_t at = static_cast<size_t>(*pos);
    int32_t v = 0;
    if (!read_number(text(*s), &at, " \t-", 9999, &v) || v < 1 || v > 12) return 1;
    *month = v;
    *pos = static_cast<int32_t>(at);
    return 0;
}
int32_t ff_do_day_decode(const vstring *s, int32_t *pos, int32_t *day) {
    size_t at = static_cast<size_t>(*pos);
    int32_t v = 0;
    if (!read_number(text(*s), &at, " \t-", 9999, &v) || v < 1 || v > 31) return 1;
    *day = v;
    *pos = static_cast<int32_t>(at);
    return 0;
}

bool ff_encode_datetime(time_vector *time_structure, vstring *date_string, vstring *time_string,
                        bool att) {
    time_vector &tv = *time_structure;
    if (tv.year < 1 || tv.year > 9999 || tv.month < 1 || tv.month > 12 || tv.day < 1 || tv.day > 31)
        return false;
    he_adjust_datetime(&tv, 6);
    he_shift_datetime(&tv);
    if (tv.hour >= 24 || tv.minute >= 60) return false;
    if (att) {
        ff_do_month_encode(date_string, tv.month);
        catchar(date_string, '-');
        ff_do_day_encode(date_string, tv.day);
        catchar(date_string, '-');
        ff_do_year_encode(date_string, tv.year);
    } else {
        ff_do_year_encode(date_string, tv.year);
        catchar(date_string, '-');
        ff_do_month_encode(date_string, tv.month);
        catchar(date_string, '-');
        ff_do_day_encode(date_string, tv.day);
    }
    digits(time_string, tv.hour, 2);
    catchar(time_string, ':');
    digits(time_string, tv.minute, 2);
    return true;
}

bool ff_decode_datetime(const vstring *date_string_, const vstring *time_string_,
                        time_vector *time_structure, bool att) {
    vstring ds, ts;
    compress_blanks(date_string_, &ds);
    compress_blanks(time_string_, &ts);
    const std::string_view t = text(ts);
    int32_t year = 0, month = 0, day = 0, pos = 0;
    const int32_t bad = att ? ff_do_month_decode(&ds, &pos, &month) + ff_do_day_decode(&ds, &pos, &day) +
                                  ff_do_year_decode(&ds, &pos, &year)
                            : ff_do_year_decode(&ds, &pos, &year) + ff_do_month_decode(&ds, &pos, &month) +
                                  ff_do_day_decode(&ds, &pos, &day);
    if (bad != 0) return false;
    int32_t hour = 0, minute = 0;
    size_t at = 0;
    if (!read_number(t, &at, " \t:", 23, &hour) || !read_number(t, &at, " \t:", 59, &minute))
        return false;
    time_vector &tv = *time_structure;
    tv.year = static_cast<uint16_t>(year);
    tv.month = static_cast<uint16_t>(month);
    tv.day = static_cast<uint16_t>(day);
    tv.hour = static_cast<uint16_t>(hour);
    tv.minute = static_cast<uint16_t>(minute);
    tv.second = 61;
    tv.hundredths = 100;
    tv.zone = 0;
    tv.zoneexp = false;
    tv.zonetext.length = 0;
    os_system_time when = 0;
    const bool converted = os_time_vector_to_time(&tv, &when) == 1;
    vstring zone;
    zone.length = 0;
    os_cattimezone(&zone, &when, 6, !converted);
    vstring plain, comments;
    extract_comments(&zone, &plain, &comments);
    vstring zone_plain;
    compress_blanks(&plain, &zone_plain);
    int32_t minutes = 0;
    vstring probe = zone_plain;
    if (he_decode_timezone(&probe, &minutes)) {
        tv.zoneexp = true;
        tv.zone = static_cast<int16_t>(minutes);
    } else {
        tv.zone = 0;
    }
    const std::string_view ctext = text(comments), ztext = text(zone_plain);
    if (!ctext.empty() && ctext.size() <= 40)
        orve::cs_set(&tv.zonetext, ctext.data(), static_cast<int32_t>(ctext.size()));
    else if (!ztext.empty() && ztext.size() <= 39 &&
             ((ztext[0] >= 'A' && ztext[0] <= 'Z') || (ztext[0] >= 'a' && ztext[0] <= 'z')))
        orve::cs_set(&tv.zonetext, ztext.data(), static_cast<int32_t>(ztext.size()));
    tv.valid = 1;
    return true;
}
