/* passwords.h - password records of the password database and the clear, APOP and CRAM checks.
 *
 * Record: at most 255 bytes of entries {code byte, length byte n, n value bytes}, back to back.
 * Entry code 1 holds a password obscured: max(L, 16) + 1 bytes (the length L, the password,
 * zero filler up to 16 bytes), combined with a keystream of MD4 digests over the upper-cased
 * entry name (the database key of the record) and fixed material of this library. In a record
 * under a ".clear" key entry 1 is the password; under ".cram-" + algorithm name it is the
 * conditioned key of that algorithm (hmac.h). Other codes hold their values unchanged.
 *
 * md_insert_password_data: false (record unchanged) when length + value length + 2 >= 256.
 * md_extract_password_data: false when there is no complete entry of that code; the output
 * may be the record itself.
 * Checks (md_clear_validate, md_apop_validate, md_cram_validate): 1 match, 0 mismatch, -1 no
 * record / no database file / no entry 1, -2 the database cannot be opened, -3 unusable
 * arguments (APOP and CRAM). Keys tried, in order:
 *   clear  "user.protocol.clear", "user.default.clear"
 *   APOP   "user.pop3.clear", "user.default.clear" (user cut at 64 characters)
 *   CRAM   "user.protocol.cram-ALG", "user.default.cram-ALG", then the two clear keys
 * A key that would not fit in 255 characters is not looked up (another key would be found).
 * A CRAM record's entry 1 must be a whole conditioned key (2 x L bytes), else -1.
 * Compares take a time that depends on the lengths only; every copy of a password, a record
 * or a conditioned key is wiped before the call returns, and nothing is traced or logged.
 * md_probe_validate always answers false.
 */
#ifndef ORVE_AUTH_PASSWORDS_H
#define ORVE_AUTH_PASSWORDS_H

#include <orve/orve_api.h>
#include <orve/orve_types.h>

#include <cstdint>

constexpr int32_t MD_PASSWORD_ENTRY = 1;     // entry code of the obscured password
constexpr int32_t MD_RECORD_LIMIT = 256;     // a record stays below this
constexpr int32_t MD_PASSWORD_MIN_STORED = 16;
constexpr int32_t MD_APOP_USER_MAX = 64;
constexpr int32_t MD_PROTOCOL_PART_MAX = 64; // ".protocol" in CRAM keys

constexpr int32_t MD_VALID = 1;
constexpr int32_t MD_INVALID = 0;
constexpr int32_t MD_NO_RECORD = -1;
constexpr int32_t MD_DATABASE_ERROR = -2;
constexpr int32_t MD_BAD_ARGUMENTS = -3;

ORVE_API bool md_insert_password_data(const vstring *file_entry_name, vstring *file_data,
                                      int32_t entry_code, const vstring *entry_value);
ORVE_API bool md_extract_password_data(const vstring *file_entry_name, const vstring *file_data,
                                       int32_t entry_code, vstring *entry_value);
ORVE_API int32_t md_clear_validate(const char *username, const char *password,
                                   const char *protocol);
ORVE_API int32_t md_apop_validate(const char *username, const char *challenge,
                                  const char *response);
ORVE_API int32_t md_cram_validate(const char *challenge, int32_t challenge_length,
                                  const char *response, int32_t response_len, const char *user,
                                  const char *protocol, int32_t algorithm);
ORVE_API bool md_probe_validate(const char *username, const char *password,
                                vstring *mapping_result, int32_t mapping_flags);

#endif
