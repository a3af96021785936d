// Test-side driver of the line conversion engine: one conversion of a message held in a
// string, with the caller's arguments (the SMTP client's by default), every status and line
// kept, and the caller's header as written at 96.
#ifndef ORVE_TESTS_MIME_LINE_SUPPORT_H
#define ORVE_TESTS_MIME_LINE_SUPPORT_H

#include "mime/line_convert.h"
#include "walk_support.h"

#include "core/lists.h"
#include "core/vstring.h"
#include "rewrite/conversion.h"
#include "syntax/header_output.h"

#include <functional>
#include <string>
#include <vector>

namespace linetest {

using walktest::source;

inline std::string str(const vstring &v) {
    return std::string(v.body, static_cast<size_t>(std::max(v.length, 0)));
}

struct engine_args {
    bool caller_header = false;
    bool describe = false;
    int32_t max_levels = 0;
    int32_t max_length = 0;
    int32_t eig = seven_only;
    std::string cs7, cs8;
    int32_t format = da_format_mime;
    int32_t oencoding = 0;
    uint32_t omodes = 0;
    int32_t dbg = 0;
    bool merge = false; // hand a description's merge list over, as completion does
    da_find_and_apply_routine mapping = nullptr;
    std::function<void(da_describe *)> edit; // the caller's conversion choices
};

// One conversion: every line with its status, the caller's header as written at 96.
struct run {
    source src;
    da_line_context lc{};
    da_describe *first = nullptr, *last = nullptr;
    da_merge *merge = nullptr;
    vstringl *digests = nullptr;
    he_line_buffer *header[HE_HEADER_ENTRIES];
    std::vector<int32_t> statuses;
    std::vector<std::string> lines;
    std::string header_text;
    int32_t init = 0;
    inline static int resets = 0;

    static rp_replyval header_writer(void *c, const bigvstring *l) {
        static_cast<std::string *>(c)->append(l->body, static_cast<size_t>(l->length));
        return 9;
    }

    run(std::string msg, const engine_args &a, int max_calls = 100000) : src(std::move(msg)) {
        he_init_header(header);
        vstring e;
        e.length = 0;
        // The engine steps through one describe record per part, structured parts included
        // (the description with its structure kept); the merge list comes from the description
        // without it, the only one that has merge nodes.
        auto describe = [&](int32_t save, da_describe **f, da_describe **l, vstringl **dg) {
            da_gmessage(f, l, dg, false, save, true, 0, 80, nullptr, &e, &e, &e, &e, &e, &e, &e,
                        &e, 0, 0, 0, 0, 0, 0, 0, 0, false, nullptr, &src, source::line, nullptr,
                        nullptr, nullptr);
            src.at = 0;
        };
        if (a.describe) {
            describe(DA_SAVE_STRUCTURE, &first, &last, &digests);
            if (a.edit && first) a.edit(first);
            if (a.merge) {
                da_describe *f = nullptr, *l = nullptr;
                vstringl *dg = nullptr;
                describe(0, &f, &l, &dg);
                if (f) std::swap(merge, f->merge);
                da_dispose_describe_list(&f);
                dispose_vstringl_list(&dg);
            }
        }
        he_line_buffer **hp = nullptr;
        if (a.caller_header) {
            he_read_legal_header(header, &src, source::line, nullptr);
            hp = header;
        }
        vstring c7, c8, ce;
        orve::cs_set(&c7, a.cs7.data(), static_cast<int32_t>(a.cs7.size()));
        orve::cs_set(&c8, a.cs8.data(), static_cast<int32_t>(a.cs8.size()));
        ce.length = 0;
        init = da_line_init(&lc, &src, reset_line, source::line, da_null_rewrite_header,
                            mm_pumpvstring, a.mapping, hp, first,
                            merge, a.max_levels, 0,
                            a.max_length, 80, a.eig, &c7, &c8, &ce, c7.length ? 1 : 0,
                            c8.length ? 2 : 0, 0, false, 0, 0, 0, true, a.format, a.oencoding,
                            a.omodes, nullptr, nullptr, a.dbg);
        bigvstring line;
        for (int i = 0; i < max_calls; ++i) {
            const int32_t v = da_line_convert(&lc, &src, source::line, da_null_rewrite_header,
                                              mm_pumpvstring, &line);
            statuses.push_back(v);
            if (v == 96) {
                he_write_aligned_header(header, 80, 20, 0, nullptr, nullptr, &header_text,
                                        header_writer);
                lines.emplace_back("<96>");
                continue;
            }
            if (v != 9) break;
            lines.emplace_back(line.body, static_cast<size_t>(line.length));
        }
    }
    static int32_t reset_line(void *ctx) {
        ++resets;
        static_cast<source *>(ctx)->at = 0;
        return 9;
    }
    ~run() {
        da_line_end(&lc);
        he_dispose_header(header);
        da_dispose_describe_list(&first);
        da_dispose_merge_list(&merge);
        dispose_vstringl_list(&digests);
    }
    std::string text() const {
        std::string s;
        for (const auto &l : lines)
            if (l != "<96>") s += l;
        return s;
    }
};

inline engine_args smtp_client() {
    return engine_args{};
}

} // namespace linetest

#endif
