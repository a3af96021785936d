/* passwords.cpp - password records and the clear, APOP and CRAM checks (see passwords.h).
 *
 * Functions: md_insert_password_data, md_extract_password_data, md_clear_validate,
 * md_apop_validate, md_cram_validate, md_probe_validate.
 * Lookups go to the password database (os_search_database, database 21): 1 found, 0 not
 * found, -1 no database file, -2 the file cannot be opened.
 * Keystream of entry 1: block k (k = 0, 1, ...) is MD4 over the upper-cased entry name, the
 * fixed material below and the byte k; the blocks follow each other. Writer and reader are
 * both here, so only records written by this library are readable.
 * Traps: entry_value may be the record itself, so the record is copied before it is walked.
 * Every buffer that held a record, a password or a key is wiped before returning.
 */
#include "auth/passwords.h"

#include "auth/digest.h"
#include "auth/digest_names.h"
#include "auth/hmac.h"
#include "core/vstring.h"
#include "os/database.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

// Mixed with the entry name into the keystream of obscured passwords. Changing it makes every
// stored password unreadable.
constexpr char KEYSTREAM_MATERIAL[] = "orve password record keystream 1";
constexpr int32_t KEYSTREAM_BLOCK = 16; // one MD4 digest
constexpr int32_t KEY_MAX = 255;        // longest database key

// Wipes a counted string (text and spare bytes) when it goes out of scope.
template <int C> struct wiped {
    orve_counted_string<C> s;
    wiped() { s.length = 0; }
    ~wiped() { orve::wipe(&s, sizeof s); }
    wiped(const wiped &) = delete;
    wiped &operator=(const wiped &) = delete;
};

// Combines n bytes at p with the keystream of the entry name.
void apply_keystream(const vstring *entry_name, unsigned char *p, int32_t n) {
    vstring upper;
    upper.length = 0;
    uppercatvstring(&upper, entry_name);
    unsigned char block[KEYSTREAM_BLOCK];
    for (int32_t done = 0, k = 0; done < n; ++k) {
        md_type md;
        md_init(&md, md4);
        md_vstring(&md, &upper, false);
        md_buffer(&md, KEYSTREAM_MATERIAL, static_cast<int32_t>(sizeof KEYSTREAM_MATERIAL - 1),
                  false);
        md_char(&md, static_cast<unsigned char>(k));
        md_final_raw(&md, block);
        for (int32_t i = 0; i < KEYSTREAM_BLOCK && done < n; ++i) p[done++] ^= block[i];
    }
    orve::wipe(block, sizeof block);
}

// Formats a database key; false when it does not fit (it is then not looked up).
bool format_key(vstring *key, const char *format, ...) __attribute__((format(printf, 2, 3)));
bool format_key(vstring *key, const char *format, ...) {
    char buf[2 * vstring::capacity];
    va_list ap;
    va_start(ap, format);
    const int n = std::vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    if (n < 0 || n > KEY_MAX) {
        key->length = 0;
        return false;
    }
    orve::cs_set(key, buf, n);
    return true;
}

// One lookup of a key in the password database: 1 found (record in `record`), 0 not found
// (also for a key that did not fit), -1 no database file, -2 open error.
int lookup(bool key_ok, vstring *key, vstring *record) {
    if (!key_ok) return 0;
    os_status_bits bits = 0;
    os_search_context context;
    record->length = 0;
    return os_search_database(password_database, key, record, &bits, search_first, context);
}

// The lookup result of a failed search as a check's result.
int32_t failure_of(int r) {
    return r < -1 ? MD_DATABASE_ERROR : MD_NO_RECORD;
}

const char *text_or_empty(const char *s) {
    return s != nullptr ? s : "";
}

} // namespace

bool md_insert_password_data(const vstring *file_entry_name, vstring *file_data,
                             int32_t entry_code, const vstring *entry_value) {
    wiped<vstring::capacity> value;
    const int32_t given = orve::cs_len(entry_value);
    if (entry_code == MD_PASSWORD_ENTRY) {
        // The stored form: length byte, password, zero filler to 16 bytes, all obscured.
        const int32_t stored = (given > MD_PASSWORD_MIN_STORED ? given : MD_PASSWORD_MIN_STORED) + 1;
        if (stored > vstring::capacity) return false;
        std::memset(value.s.body, 0, static_cast<size_t>(stored));
        value.s.body[0] = static_cast<char>(given);
        std::memcpy(value.s.body + 1, entry_value->body, static_cast<size_t>(given));
        apply_keystream(file_entry_name, reinterpret_cast<unsigned char *>(value.s.body), stored);
        value.s.length = stored;
    } else {
        orve::cs_set(&value.s, entry_value->body, given);
    }
    const int32_t have = orve::cs_len(file_data);
    if (have + value.s.length + 2 >= MD_RECORD_LIMIT) return false;
    file_data->body[have] = static_cast<char>(entry_code);
    file_data->body[have + 1] = static_cast<char>(value.s.length);
    std::memcpy(file_data->body + have + 2, value.s.body, static_cast<size_t>(value.s.length));
    file_data->length = have + 2 + value.s.length;
    return true;
}

bool md_extract_password_data(const vstring *file_entry_name, const vstring *file_data,
                              int32_t entry_code, vstring *entry_value) {
    wiped<vstring::capacity> record;
    orve::cs_set(&record.s, file_data->body, orve::cs_len(file_data));
    const auto *p = reinterpret_cast<const unsigned char *>(record.s.body);
    const int32_t n = record.s.length;
    int32_t at = 0;
    while (at + 2 <= n) {
        const int32_t code = p[at];
        const int32_t len = p[at + 1];
        if (code == (entry_code & 0xff) && at + 2 + len <= n) {
            if (entry_code != MD_PASSWORD_ENTRY) {
                orve::cs_set(entry_value, record.s.body + at + 2, len);
                return true;
            }
            wiped<vstring::capacity> plain;
            std::memcpy(plain.s.body, p + at + 2, static_cast<size_t>(len));
            apply_keystream(file_entry_name, reinterpret_cast<unsigned char *>(plain.s.body), len);
            int32_t pwlen = len > 0 ? static_cast<unsigned char>(plain.s.body[0]) : 0;
            if (pwlen > len - 1) pwlen = len > 0 ? len - 1 : 0;
            orve::cs_set(entry_value, plain.s.body + 1, pwlen);
            return true;
        }
        at += 2 + len;
    }
    return false;
}

int32_t md_clear_validate(const char *username, const char *password, const char *protocol) {
    const char *user = text_or_empty(username);
    vstring key;
    wiped<vstring::capacity> record;
    int r = lookup(format_key(&key, "%s.%s.clear", user, text_or_empty(protocol)), &key, &record.s);
    if (r == 0) r = lookup(format_key(&key, "%s.default.clear", user), &key, &record.s);
    if (r < 1) return failure_of(r);
    wiped<vstring::capacity> stored;
    if (!md_extract_password_data(&key, &record.s, MD_PASSWORD_ENTRY, &stored.s))
        return MD_NO_RECORD;
    const char *given = text_or_empty(password);
    return orve::equal_constant_time(reinterpret_cast<const unsigned char *>(stored.s.body),
                                     static_cast<size_t>(stored.s.length),
                                     reinterpret_cast<const unsigned char *>(given),
                                     std::strlen(given))
               ? MD_VALID
               : MD_INVALID;
}

int32_t md_apop_validate(const char *username, const char *challenge, const char *response) {
    if (challenge == nullptr || *challenge == '\0' || response == nullptr || *response == '\0')
        return MD_BAD_ARGUMENTS;
    const size_t response_length = strnlen(response, MD_RECORD_LIMIT);
    if (response_length >= static_cast<size_t>(MD_RECORD_LIMIT)) return MD_BAD_ARGUMENTS;
    const char *user = text_or_empty(username);
    const char *const formats[] = {"%.*s.pop3.clear", "%.*s.default.clear"};
    vstring key;
    wiped<vstring::capacity> record, password;
    bool found = false;
    for (const char *format : formats) {
        const int r = lookup(format_key(&key, format, MD_APOP_USER_MAX, user), &key, &record.s);
        if (r < 0) return failure_of(r);
        if (r == 1 && md_extract_password_data(&key, &record.s, MD_PASSWORD_ENTRY, &password.s)) {
            found = true;
            break;
        }
    }
    if (!found) return MD_NO_RECORD;
    md_type md;
    md_init(&md, md5);
    md_buffer(&md, challenge, static_cast<int32_t>(std::strlen(challenge)), false);
    md_vstring(&md, &password.s, false);
    orve::wipe(&password.s, sizeof password.s);
    vstring digest;
    md_encode(&md, MD_ENCODING_HEX, false, &digest);
    unsigned char folded[MD_RECORD_LIMIT];
    for (size_t i = 0; i < response_length; ++i)
        folded[i] = upper_case(static_cast<unsigned char>(response[i]));
    const bool same = orve::equal_constant_time(reinterpret_cast<const unsigned char *>(digest.body),
                                                static_cast<size_t>(digest.length), folded,
                                                response_length);
    return same ? MD_VALID : MD_INVALID;
}

int32_t md_cram_validate(const char *challenge, int32_t challenge_length, const char *response,
                         int32_t response_len, const char *user, const char *protocol,
                         int32_t algorithm) {
    if (challenge == nullptr) return MD_BAD_ARGUMENTS;
    if (challenge_length < 1) challenge_length = static_cast<int32_t>(std::strlen(challenge));
    vstring text;
    text.length = 0;
    if (response != nullptr) {
        if (response_len < 1) response_len = static_cast<int32_t>(strnlen(response, vstring::capacity));
        orve::cs_set(&text, response, response_len);
    }
    // User name before the last blank, digest after it.
    int32_t blank = text.length - 1;
    while (blank >= 0 && text.body[blank] != ' ') --blank;
    const int32_t name_length = blank >= 0 ? blank : text.length;
    const char *digest_part = blank >= 0 ? text.body + blank + 1 : text.body + text.length;
    const int32_t digest_length = blank >= 0 ? text.length - blank - 1 : 0;
    if (challenge_length == 0 || name_length == 0) return MD_BAD_ARGUMENTS;
    const int32_t l = md_state_length(algorithm);
    // An algorithm without a chaining state has no HMAC to check.
    if (l == 0) return MD_BAD_ARGUMENTS;

    char name[vstring::capacity + 1];
    if (user != nullptr && *user != '\0')
        std::snprintf(name, sizeof name, "%s", user);
    else
        std::snprintf(name, sizeof name, "%.*s", static_cast<int>(name_length), text.body);
    char proto[MD_PROTOCOL_PART_MAX + 1];
    std::snprintf(proto, sizeof proto, ".%s", text_or_empty(protocol));
    const char *alg_name = md_hash_name(algorithm);

    vstring key;
    wiped<vstring::capacity> record, conditioned;
    bool have_key = false;
    const char *const scopes[] = {proto, ".default"};
    for (const char *scope : scopes) {
        const int r =
            lookup(format_key(&key, "%s%s.cram-%s", name, scope, alg_name), &key, &record.s);
        if (r < 0) return failure_of(r);
        if (r == 1) {
            // A conditioned key of any other length would leave zero bytes in the states.
            if (!md_extract_password_data(&key, &record.s, MD_PASSWORD_ENTRY, &conditioned.s) ||
                conditioned.s.length != 2 * l)
                return MD_NO_RECORD;
            have_key = true;
            break;
        }
    }
    for (size_t k = 0; !have_key && k < 2; ++k) {
        const int r = lookup(format_key(&key, "%s%s.clear", name, scopes[k]), &key, &record.s);
        if (r < 0) return failure_of(r);
        if (r == 1) {
            if (!md_extract_password_data(&key, &record.s, MD_PASSWORD_ENTRY, &conditioned.s))
                return MD_NO_RECORD;
            md_hmac_condition_key(&conditioned.s, algorithm, &conditioned.s);
            have_key = true;
        }
    }
    if (!have_key) return MD_NO_RECORD;
    if (digest_length == 0) return MD_INVALID;

    md_type md;
    md_hmac_init(&md, algorithm, &conditioned.s);
    md_buffer(&md, challenge, challenge_length, false);
    vstring expected;
    md_hmac_encode(&md, &conditioned.s, MD_ENCODING_HEX, false, &expected);
    orve::wipe(&md, sizeof md);
    unsigned char folded[vstring::capacity];
    for (int32_t i = 0; i < digest_length; ++i)
        folded[i] = lower_case(static_cast<unsigned char>(digest_part[i]));
    return orve::equal_constant_time(reinterpret_cast<const unsigned char *>(expected.body),
                                     static_cast<size_t>(expected.length), folded,
                                     static_cast<size_t>(digest_length))
               ? MD_VALID
               : MD_INVALID;
}

bool md_probe_validate(const char *, const char *, vstring *, int32_t) {
    return false;
}
