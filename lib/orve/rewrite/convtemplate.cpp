/* convtemplate.cpp - expansion of conversion templates (mm_pumpvstring, see conversion.h).
 *
 * A backslash makes the next character literal; `symbolchar` opens a name that runs to the
 * next unescaped symbol character or the end of the text (at most 256 characters). A name is
 * resolved by the part's attributes (available ones only), then by the sources selected in
 * `flags`: a nested mapping call "mapping:argument" (its argument expanded first, without
 * that source), the option lists, the environment, or the name itself. The output is cut at
 * 256 characters; the result is false when any name stayed unresolved.
 */
#include "rewrite/conversion.h"

#include <cstring>

#include "core/elements.h"
#include "core/vstring.h"
#include "os/tailor.h"
#include "rewrite/mapping.h"

namespace {

struct attributes {
    const vstring *subject, *description, *language, *a1_format, *a1_function, *a1_type,
        *message_context, *disposition, *service, *tag;
};

bool is(const vstring &name, const char *word) {
    const size_t n = std::strlen(word);
    if (static_cast<size_t>(name.length) != n) return false;
    for (size_t i = 0; i < n; i++)
        if (lower_case(static_cast<unsigned char>(name.body[i])) !=
            lower_case(static_cast<unsigned char>(word[i])))
            return false;
    return true;
}

bool available(const vstring *v) { return v != nullptr && v->length >= 0; }

// The value of an attribute named `name`; false when no available attribute has that name.
bool attribute_value(const vstring &name, const attributes &a, vstring *value) {
    const struct {
        const char *word;
        const vstring *v;
    } rows[] = {{"SUBJECT", a.subject},         {"DESCRIPTION", a.description},
                {"LANGUAGE", a.language},       {"DISPOSITION", a.disposition},
                {"A1-TYPE", a.a1_type},         {"A1-FORMAT", a.a1_format},
                {"A1-FUNCTION", a.a1_function}, {"MESSAGE-CONTEXT", a.message_context},
                {"SERVICE", a.service}};
    for (const auto &r : rows)
        if (is(name, r.word) && available(r.v)) {
            *value = *r.v;
            return true;
        }
    if (is(name, "TAG") && available(a.tag)) {
        value->length = 0;
        catelement(value, 0, ',', a.tag);
        return true;
    }
    return false;
}

bool pump(vstring *out, const vstring &in, option **options, option **doptions, char symbol,
          int32_t flags, const attributes &a);

// Resolves one name; appends its value and returns true, or returns false.
bool resolve(const vstring &name, option **options, option **doptions, char symbol,
             int32_t flags, const attributes &a, vstring *out) {
    vstring value{};
    if (attribute_value(name, a, &value)) {
        orve::cs_append(out, value.body, orve::cs_len(&value));
        return true;
    }
    const void *colon = std::memchr(name.body, ':', static_cast<size_t>(name.length));
    if ((flags & MM_PUMP_MAPPING) && symbol != ':' && colon != nullptr) {
        const int32_t at = static_cast<int32_t>(static_cast<const char *>(colon) - name.body);
        vstring mapping{}, argument{};
        orve::cs_set(&mapping, name.body, at);
        const char *rest = name.body + at + 1;
        const int32_t rest_len = name.length - at - 1;
        const void *second = std::memchr(rest, ':', static_cast<size_t>(rest_len));
        orve::cs_set(&argument, rest,
                     second ? static_cast<int32_t>(static_cast<const char *>(second) - rest)
                            : rest_len);
        vstring expanded{};
        if (mapping.length == 0 ||
            !pump(&expanded, argument, options, doptions, symbol, flags & ~MM_PUMP_MAPPING, a))
            return false;
        bigvstring in{};
        orve::cs_set(&in, expanded.body, expanded.length);
        const mm_char_set none{};
        vstring result{};
        if (!mm_find_and_apply_mapping(&mapping, &in, &result, &none)) return false;
        orve::cs_append(out, result.body, result.length);
        return true;
    }
    vstring key = name;
    if ((flags & MM_PUMP_OPTIONS) && options != nullptr && get_option_string(options, &key, &value)) {
        orve::cs_append(out, value.body, orve::cs_len(&value));
        return true;
    }
    if ((flags & MM_PUMP_DOPTIONS) && doptions != nullptr &&
        get_option_string(doptions, &key, &value)) {
        orve::cs_append(out, value.body, orve::cs_len(&value));
        return true;
    }
    if ((flags & MM_PUMP_ENVIRONMENT) && os_get_env(&name, &value) == 1) {
        orve::cs_append(out, value.body, orve::cs_len(&value));
        return true;
    }
    if (flags & MM_PUMP_LITERAL) {
        orve::cs_append(out, name.body, name.length);
        return true;
    }
    return false;
}

bool pump(vstring *out, const vstring &in, option **options, option **doptions, char symbol,
          int32_t flags, const attributes &a) {
    vstring result{};
    bool ok = true;
    const int32_t n = in.length < 0 ? 0 : orve::cs_len(&in);
    for (int32_t i = 0; i < n;) {
        char c = in.body[i++];
        if (c == '\\') {
            if (i < n) orve::cs_catchar(&result, in.body[i++]);
            continue;
        }
        if (c != symbol) {
            orve::cs_catchar(&result, c);
            continue;
        }
        vstring name{};
        while (i < n && in.body[i] != symbol) {
            c = in.body[i++];
            if (c == '\\' && i < n) c = in.body[i++];
            orve::cs_catchar(&name, c);
        }
        if (i < n) i++; // the closing symbol character
        if (!resolve(name, options, doptions, symbol, flags, a, &result)) ok = false;
    }
    *out = result;
    return ok;
}

} // namespace

bool mm_pumpvstring(vstring *outstring, const vstring *instring, option **options,
                    option **doptions, char symbolchar, int32_t flags,
                    const vstring *outfile_subject, const vstring *outfile_description,
                    const vstring *outfile_language, const vstring *outfile_a1_format,
                    const vstring *outfile_a1_function, const vstring *outfile_a1_type,
                    const vstring *outfile_message_context, const vstring *outfile_disposition,
                    const vstring *service_option, const vstring *conversion_tag) {
    const attributes a{outfile_subject,     outfile_description,     outfile_language,
                       outfile_a1_format,   outfile_a1_function,     outfile_a1_type,
                       outfile_message_context, outfile_disposition, service_option,
                       conversion_tag};
    return pump(outstring, *instring, options, doptions, symbolchar, flags, a);
}
