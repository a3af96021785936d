/* digest_names.cpp - digest algorithm names (see digest_names.h). */
#include "auth/digest_names.h"

#include <atomic>
#include <cstring>

#include "core/blanks.h"
#include "core/reply.h"
#include "core/vstring.h"

namespace {

// Turns algorithm codes into names and names back into codes. The position in this table is the
// code that md_hash_name looks up, so its order must follow the numbering of md_algorithms.
// md_cl_get_hash takes its text from the name itself or from the registered routine, then tries
// exact names and abbreviations in turn.
constexpr const char *hash_names[] = {"md2",   "md4",       "md5",       "sha1",
                                      "haval", "ripemd128", "ripemd160", "tiger"};
constexpr int32_t hash_name_count = sizeof hash_names / sizeof hash_names[0];

std::atomic<md_command_line_routine> command_line_routine{nullptr};

bool equals(const vstring &t, const char *s) {
    return t.length == static_cast<int32_t>(std::strlen(s)) &&
           std::memcmp(t.body, s, static_cast<size_t>(t.length)) == 0;
}

} // namespace

void md_set_command_line_routine(md_command_line_routine routine) {
    command_line_routine.store(routine);
}

bool md_command_line_routine_registered() { return command_line_routine.load() != nullptr; }

const char *md_hash_name(int32_t alg) {
    return alg >= 0 && alg < hash_name_count ? hash_names[alg] : "";
}

// True when text is a leading part of probe of at least minlength characters. "MD12" matches
// "MD128", but "MD1" is too short at minimum 4, as it would fit "MD160" equally well.
bool check_unique(const char *probe, int32_t minlength, const vstring *text) {
    const int32_t n = static_cast<int32_t>(std::strlen(probe));
    return text->length >= minlength && text->length <= n &&
           std::memcmp(probe, text->body, static_cast<size_t>(text->length)) == 0;
}

md_algorithms md_cl_get_hash(const char *name) {
    if (name == nullptr || *name == '\0') return mdnone;
    vstring text{};
    int32_t status = RP_OK;
    if (*name == '.') {
        for (const char *p = name + 1; *p; p++)
            orve::cs_catchar(&text, static_cast<char>(upper_case(static_cast<unsigned char>(*p))));
    } else {
        vstring label{};
        orve::cs_sets(&label, name);
        // Loaded once, so the null test and the call use the same pointer even if another thread
        // registers a routine in between.
        const md_command_line_routine get = command_line_routine.load();
        status = get ? get(&label, &text) : RP_NOOP;
    }
    compress_blanks(&text, &text);
    // A low status byte of 128 or more counts as failure. The length test also catches a missing
    // routine, which leaves text empty.
    if ((status & 0xff) >= 128 || text.length == 0) return mdnone;
    // The long names have 9 characters, so they must be tested before the MD_NAME_MAX cut below.
    if (equals(text, "RIPEMD128")) return rmd128;
    if (equals(text, "RIPEMD160")) return rmd160;
    if (text.length > MD_NAME_MAX) return mdnone;
    if (equals(text, "MD2")) return md2;
    if (equals(text, "MD4")) return md4;
    if (equals(text, "MD5")) return md5;
    if (check_unique("SHA1", 1, &text)) return sha;
    if (check_unique("HAVAL", 1, &text)) return haval;
    if (check_unique("MD128", 4, &text)) return rmd128;
    if (check_unique("MD160", 4, &text)) return rmd160;
    if (check_unique("TIGER", 1, &text)) return tiger;
    return mdnone;
}
