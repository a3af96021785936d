/* header_options_fuzz.cpp - libFuzzer target for the header option file reader and writer.
 *
 * Input: the text of an option file. Include lines ("<" or "@" at a line start) are turned
 * into comments first, so that a run reads no other file (a tailor reference that yields an
 * include line may still fail the read; such runs end there). The text is read with
 * he_read_options, written with he_write_options, and the written text read again: both
 * readings must give equal displays (every number and every FILL, ADD and RELABEL text) and
 * the same lowest and highest precedence. Runs whose texts the file form cannot carry are not
 * compared: a text holding "&" (a tailor reference of the line reader), NUL, CR or LF, and a
 * written file of more lines than a header may have. Records are freed every run (leaks and
 * double frees of the shared DEFAULTS lists show under ASan).
 */
#include "syntax/header_options.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Written files longer than this are not read back (the header reader stops at 1501 lines).
constexpr size_t MAX_WRITTEN_LINES = 1400;

void require(bool ok) {
    if (!ok) std::abort();
}

std::vector<std::string> texts(const vstringl *l) {
    std::vector<std::string> out;
    for (; l; l = l->link) out.emplace_back(l->val.body, static_cast<size_t>(l->val.length));
    return out;
}

bool carried(const vstringl *l) {
    for (; l; l = l->link)
        for (int32_t i = 0; i < l->val.length; i++) {
            const char c = l->val.body[i];
            if (c == '&' || c == '\0' || c == '\r' || c == '\n') return false;
        }
    return true;
}

bool same(const he_header_display &a, const he_header_display &b) {
    return a.precedence == b.precedence && a.maximum == b.maximum && a.maxlines == b.maxlines &&
           a.maxchars == b.maxchars && a.cutlines == b.cutlines && a.emphasis == b.emphasis &&
           a.folditems == b.folditems && a.group == b.group && a.eudora == b.eudora &&
           a.linelength == b.linelength && texts(a.fillin) == texts(b.fillin) &&
           texts(a.addin) == texts(b.addin) && texts(a.relabel) == texts(b.relabel);
}

he_header_options *read_text(const std::string &text, rp_replyval *r) {
    he_header_options *o = nullptr;
    FILE *f = fmemopen(const_cast<char *>(text.data()), text.size(), "r");
    require(f != nullptr);
    *r = he_read_options(f, &o);
    std::fclose(f);
    return o;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    std::string text(reinterpret_cast<const char *>(data), size);
    for (size_t i = 0; i < text.size(); i++)
        if ((i == 0 || text[i - 1] == '\n') && (text[i] == '<' || text[i] == '@')) text[i] = '!';

    rp_replyval r = 0;
    he_header_options *first = read_text(text, &r);
    // A tailor reference ("&name") is replaced before a line is looked at, so it can make an
    // include line of its own; an include that cannot be opened fails the read.
    if (r != RP_OK && text.find('&') != std::string::npos) {
        he_dispose_options(&first);
        return 0;
    }
    require(r == RP_OK && first != nullptr);

    char *buf = nullptr;
    size_t len = 0;
    FILE *out = open_memstream(&buf, &len);
    require(out != nullptr);
    const bool wrote = he_write_options(out, first);
    std::fclose(out);
    const std::string written(buf, len);
    std::free(buf);
    require(wrote == !written.empty());

    bool comparable = true;
    size_t lines = 0;
    for (char c : written) lines += c == '\n';
    if (lines > MAX_WRITTEN_LINES) comparable = false;
    for (const auto &d : first->headers)
        if (!carried(d.fillin) || !carried(d.addin) || !carried(d.relabel)) comparable = false;

    if (comparable) {
        he_header_options *again = read_text(written, &r);
        require(r == RP_OK);
        for (int32_t t = 0; t < HE_TYPE_COUNT; t++) require(same(first->headers[t], again->headers[t]));
        require(first->minprec == again->minprec && first->maxprec == again->maxprec);
        he_dispose_options(&again);
    }
    he_dispose_options(&first);
    return 0;
}
