/* reply.h - reply values, the internal status codes of every module, and their texts.
 *
 * rp_replyval: a 32-bit value; every defined value lies in 8..224. Below 128 is a success
 * (9 is RP_OK; 11 and 112 carry a nuance), 128 and above a failure; testing the low byte
 * gives the same answer for every defined value. 136 means try again later, 138 no operation,
 * 139 end of data, 170 a configuration file that cannot be opened or read, 201 a general
 * failure. The full text of a failure travels in a reply record, rp_bufstruct.
 *
 * reply_rows: the one table of defined values, in ascending order, with the short text that
 * catqovamessage appends and the condition value (qova_err.h) that rpvaluetoerror returns.
 * A value without a row has the text "Unknown ORVE error code " and its decimal value, and the
 * condition ORVE__RPUNKNOWN (with success severity below 128). Nothing here fails or allocates.
 *
 * Traps: 201 and 202 share the text "Basic no" but not their condition; 178..180 map to
 * warnings, which are even and so not successes. Texts are NUL-terminated constants.
 */
#ifndef ORVE_CORE_REPLY_H
#define ORVE_CORE_REPLY_H

#include <orve/orve_api.h>
#include <orve/orve_types.h>
#include <orve/qova_err.h>

#include <cstdint>

constexpr rp_replyval RP_OK = 9;
constexpr rp_replyval RP_AGN = 136;
constexpr rp_replyval RP_NOOP = 138;

namespace orve {

struct reply_row {
    rp_replyval value;
    const char *text;
    int32_t condition;
};

inline constexpr reply_row reply_rows[] = {
    {8, "Done", ORVE__DONE},
    {9, "OK", ORVE__OK},
    {11, "OK but delayed", ORVE__OK},
    {32, "Message OK", ORVE__OK},
    {96, "Address OK", ORVE__OK},
    {97, "Host processing OK", ORVE__OK},
    {112, "Value defaulted", ORVE__DEFAULT},
    {113, "Value concatenated", ORVE__CONCAT},
    {136, "Try again later", ORVE__AGN},
    {137, "Timeout", ORVE__TIME},
    {138, "No operation performed", ORVE__NOOP},
    {139, "End of file", ORVE__EOF},
    {140, "Operation incomplete", ORVE__INCOMPLETE},
    {144, "Network error", ORVE__NET},
    {145, "Foreign host error", ORVE__BHST},
    {146, "Dead (unresponsive) host", ORVE__DHST},
    {148, "Temporary network I/O problem", ORVE__NIO},
    {149, "Temporary nameserver problem", ORVE__NS},
    {152, "Conflicting values", ORVE__CONFLICT},
    {153, "Invalid qualifier", ORVE__IVQUAL},
    {154, "Invalid keyword", ORVE__IVKEYW},
    {155, "Invalid qualifier location", ORVE__IVQLOC},
    {156, "Invalid value", ORVE__IVVALU},
    {157, "Too many parameters", ORVE__MAXPARM},
    {168, "File I/O error", ORVE__FIO},
    {169, "File create error", ORVE__FCRT},
    {170, "File open error", ORVE__FOPN},
    {176, "Local I/O error", ORVE__LIO},
    {177, "Resource currently locked", ORVE__LOCK},
    {178, "Value is absent", ORVE__ABSENT},
    {179, "Value is negated", ORVE__NEGATED},
    {180, "Value is negated locally", ORVE__LOCNEG},
    {192, "Cannot parse request", ORVE__HUH},
    {193, "No such command", ORVE__NCMD},
    {194, "Bad parameter", ORVE__PARM},
    {195, "Command not implemented", ORVE__UCMD},
    {197, "Address parse error", ORVE__PARSE},
    {200, "Bad mechanism or path", ORVE__MECH},
    {201, "Basic no", ORVE__NO},
    {202, "Basic no", ORVE__BAD},
    {210, "Protocol error", ORVE__PROT},
    {211, "Bad reply code", ORVE__RPLY},
    {216, "No such host/domain", ORVE__HOST},
    {217, "Not authorized", ORVE__NAUTH},
    {218, "No such user", ORVE__USER},
    {220, "Exceeded storage allocation", ORVE__SIZE},
    {221, "User not local", ORVE__LOCAL},
    {224, "Couldn't deliver", ORVE__NDEL},
};

// The condition of an unknown reply value below 128: ORVE__RPUNKNOWN with success severity.
constexpr int32_t rp_unknown_success = ORVE__RPUNKNOWN | 1;

} // namespace orve

ORVE_API bool rp_isgood(rp_replyval replyval);
ORVE_API bool rp_isbad(rp_replyval replyval);
// Appends the text of `rp` to `str`, cut at the capacity.
ORVE_API void catqovamessage(vstring *str, rp_replyval rp);
ORVE_API int32_t rpvaluetoerror(rp_replyval replyval);

#endif
