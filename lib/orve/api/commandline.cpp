/* commandline.cpp - the command-line calls of the public interface: the utilities' start-up,
 * loading definitions from a named file, parsing a line and asking for its labels, in the two
 * forms of the interface.
 *
 * Functions: QOVA_command_setup / QOVAcommandSetup, QOVAcommandInitialize, QOVA_command_parse /
 * QOVAcommandParse, QOVA_command_present / QOVAcommandPresent, QOVAcommandGetInteger,
 * QOVA_command_get_value / QOVAcommandGetValue.
 *
 * Status codes: the parser's reply values as condition values (rpvaluetoerror); ORVE__STRTRUERR
 * for a name or (underscore form) a line too long; ORVE__STRTRU for a result cut to the
 * caller's buffer. The QOVA_cl handle is neither read nor written: the parser keeps one
 * process-wide state, and its calls belong to one thread. Label names are handed to the parser
 * as NUL-terminated texts (at most 256 characters). The camel parse takes at most 4096
 * characters of the line, as the parser's line holds.
 */
#include "api/apistrings.h"
#include "cmdline/clparse.h"
#include "core/fatal.h"
#include "core/reply.h"
#include "core/vstring.h"

#include <orve/qova.h>

#include <cstring>

namespace {

template <class F> int32_t guard(F &&body) {
    return orve::guarded<int32_t>(ORVE__FATERRLIB, body);
}

// A label name as the parser takes it: the converted text and a NUL.
struct label_name {
    char text[vstring::capacity + 2];
};

int32_t name_from_string(const char *thing, int32_t thing_len, label_name *out) {
    vstring v;
    const int32_t status = promote_strtru(string_tovstring(thing, thing_len, &v));
    orve::cs_cstr(&v, out->text, sizeof out->text);
    return status;
}
int32_t name_from_desc(const api_descriptor *thing, label_name *out) {
    vstring v;
    const int32_t status = promote_strtru(desc_tovstring(thing, &v));
    orve::cs_cstr(&v, out->text, sizeof out->text);
    return status;
}

// The parse and its result text: empty after success, the parser's reply text otherwise.
int32_t parse(hugevstring *line, int32_t style, bigvstring *text) {
    const int32_t status = rpvaluetoerror(cl_parse(line, style));
    text->length = 0;
    if (!(status & 1)) {
        rp_bufstruct reply{};
        cl_rrply(&reply);
        orve::cs_set(text, reply.rp_line.body, orve::cs_len(&reply.rp_line));
    }
    return status;
}

// The parse status, or the copy's when the parse succeeded and the copy did not.
int32_t combine(int32_t parsed, int32_t copied) {
    return (parsed & 1) && copied != ORVE__OK ? copied : parsed;
}

} // namespace

ORVE_BEGIN_C

int32_t QOVA_command_setup(QOVA_cl /*cl_context_*/, int32_t mode) {
    return guard([&] {
        cl_qova_setup(mode);
        return ORVE__OK;
    });
}
int32_t QOVAcommandSetup(QOVA_cl cl_context_, int32_t mode) {
    return QOVA_command_setup(cl_context_, mode);
}

int32_t QOVAcommandInitialize(QOVA_cl /*cl_context_*/, const char *cld, int32_t cld_len, char *result,
                              int32_t *result_len) {
    return guard([&] {
        vstring file;
        const int32_t converted = promote_strtru(string_tovstring(cld, cld_len, &file));
        if (converted != ORVE__OK) return converted;
        const int32_t capacity = result_len != nullptr ? *result_len : 0;
        if (result_len != nullptr) *result_len = 0;
        vstring option{}, image{};
        const rp_replyval r = cl_init(&file, &option, &image, 0);
        if ((r & 0xff) >= 128 && result != nullptr && result_len != nullptr) {
            rp_bufstruct reply{};
            if ((cl_rrply(&reply) & 0xff) < 128) {
                int32_t len = capacity;
                vstring_tostring(&reply.rp_line, result, &len);
                *result_len = len;
            }
        }
        return rpvaluetoerror(r);
    });
}

int32_t QOVA_command_parse(QOVA_cl /*cl_context_*/, const api_descriptor *line, int32_t style,
                           const api_descriptor *result, uint16_t *result_len) {
    return guard([&] {
        hugevstring l;
        const int32_t converted = promote_strtru(desc_tohugevstring(line, &l));
        if (converted != ORVE__OK) return converted;
        bigvstring text;
        const int32_t status = parse(&l, style, &text);
        return combine(status, bigvstring_todesc(&text, result, result_len));
    });
}
int32_t QOVAcommandParse(QOVA_cl /*cl_context_*/, const char *line, int32_t line_len, int32_t style,
                         char *result, int32_t *result_len) {
    return guard([&] {
        hugevstring l{};
        if (line != nullptr && line_len > 0)
            orve::cs_set(&l, line, line_len > hugevstring::capacity ? hugevstring::capacity : line_len);
        bigvstring text;
        const int32_t status = parse(&l, style, &text);
        if (result == nullptr || result_len == nullptr) return status;
        return combine(status, bigvstring_tostring(&text, result, result_len));
    });
}

int32_t QOVA_command_present(QOVA_cl /*cl_context_*/, const api_descriptor *thing) {
    return guard([&] {
        label_name name;
        const int32_t converted = name_from_desc(thing, &name);
        if (converted != ORVE__OK) return converted;
        return rpvaluetoerror(cl_present(name.text));
    });
}
int32_t QOVAcommandPresent(QOVA_cl /*cl_context_*/, const char *thing, int32_t thing_len) {
    return guard([&] {
        label_name name;
        const int32_t converted = name_from_string(thing, thing_len, &name);
        if (converted != ORVE__OK) return converted;
        return rpvaluetoerror(cl_present(name.text));
    });
}

int32_t QOVAcommandGetInteger(QOVA_cl /*cl_context_*/, const char *thing, int32_t thing_len,
                              int32_t *tvalue) {
    return guard([&] {
        label_name name;
        const int32_t converted = name_from_string(thing, thing_len, &name);
        if (converted != ORVE__OK) return converted;
        int32_t v = 0;
        const int32_t status = rpvaluetoerror(cl_get_int(name.text, &v));
        if ((status & 1) && tvalue != nullptr) *tvalue = v;
        return status;
    });
}

int32_t QOVA_command_get_value(QOVA_cl /*cl_context_*/, const api_descriptor *thing,
                               const api_descriptor *tvalue, uint16_t *tvalue_len) {
    return guard([&] {
        label_name name;
        const int32_t converted = name_from_desc(thing, &name);
        if (converted != ORVE__OK) return converted;
        bigvstring v{};
        const int32_t status = rpvaluetoerror(cl_bigget_value(name.text, &v));
        if (!(status & 1)) return status;
        return combine(status, bigvstring_todesc(&v, tvalue, tvalue_len));
    });
}
int32_t QOVAcommandGetValue(QOVA_cl /*cl_context_*/, const char *thing, int32_t thing_len, char *tvalue,
                            int32_t *tvalue_len) {
    return guard([&] {
        label_name name;
        const int32_t converted = name_from_string(thing, thing_len, &name);
        if (converted != ORVE__OK) return converted;
        bigvstring v{};
        const int32_t status = rpvaluetoerror(cl_bigget_value(name.text, &v));
        if (!(status & 1)) return status;
        if (tvalue == nullptr || tvalue_len == nullptr) return status;
        return combine(status, bigvstring_tostring(&v, tvalue, tvalue_len));
    });
}

ORVE_END_C
