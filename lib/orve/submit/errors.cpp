/* errors.cpp - recipient error kinds into reply texts, values and status codes; the
 * case-blind presence check of an address in a chain of long texts.
 *
 * Functions: convert_error, mm_status_number, presence_check, mm_error_text_option.
 *
 * convert_error: the text is the configured one of the kind, replaced by the call's own
 * error_string for the "call text" kinds, by the built-in one when still empty (always for the
 * "always" kinds); bytes of 128 and above become "$". The value and status come from one table;
 * a use_permanent_error flag turns the temporary value of its kinds into the permanent one and
 * the status class into 5, so that the reply class and the status class agree.
 * temporary_failure / permanent_failure take the status the failing step returned.
 * The spare kinds have no built-in text and leave value and status as they were.
 *
 * presence_check: the entries of a ", "-separated list held over a chain of nodes, compared
 * whole with ASCII case ignored; one pass over the text.
 */
#include "submit/recipient.h"

#include "config/master.h"
#include "core/vstring.h"

#include <cstring>

namespace {

enum text_source : uint8_t { configured, call_text, always, spare };

constexpr rp_replyval V_TEMP = 136;
constexpr rp_replyval V_PERM_USER = 218;
constexpr rp_replyval V_PERM_HOST = 216;
constexpr rp_replyval V_PERM_POLICY = 217;
constexpr rp_replyval V_SYNTAX = 197;
constexpr int32_t PERMANENT_CLASS = 5;
constexpr int32_t POLICY_SUBJECT = 7;
constexpr unsigned char EIGHT_BIT = 128;

struct error_entry {
    const char *text;
    text_source source;
    rp_replyval value;
    int32_t perm_flag; // use_permanent_error flag that makes the reply permanent, 0 none
    int32_t status[3];
    const char *option;
    rp_replyval perm_value = V_PERM_USER; // the reply when perm_flag is set in use_permanent_error
};

const error_entry error_table[MM_ERROR_TYPES] = {
    {"no addressees", always, 138, 0, {5, 1, 0}, "MISSING_RECIPIENT_GROUP_TEXT"},
    {"bad address syntax", always, V_SYNTAX, 0, {5, 1, 3}, nullptr},
    {"unknown host or domain", call_text, V_PERM_HOST, 0, {5, 1, 2}, "ERROR_TEXT_UNKNOWN_HOST"},
    {"unknown or illegal user", configured, V_PERM_USER, 0, {5, 1, 1}, "ERROR_TEXT_UNKNOWN_USER"},
    {"unknown or illegal alias", configured, V_PERM_USER, 0, {5, 1, 1}, "ERROR_TEXT_UNKNOWN_ALIAS"},
    {"you are not allowed to use this address", configured, V_PERM_POLICY, 0, {5, 7, 1},
     "ERROR_TEXT_ACCESS_FAILURE"},
    {"list is currently reserved and locked", configured, V_TEMP, 0, {4, 2, 0}, "ERROR_TEXT_ALIAS_LOCKED"},
    {"you are not allowed to use this list", call_text, V_PERM_POLICY, 0, {5, 7, 1}, "ERROR_TEXT_ALIAS_AUTH"},
    {"error opening file/URL referenced by alias", configured, V_TEMP, MM_PERM_ALIAS_FILE, {4, 5, 0},
     "ERROR_TEXT_ALIAS_FILEERROR"},
    {"nonexistant file referenced by alias", configured, V_TEMP, MM_PERM_ALIAS_FILE, {4, 5, 0},
     "ERROR_TEXT_ALIAS_FILEEXIST"},
    {"temporary error returned by alias expansion", configured, V_TEMP, 0, {4, 0, 0}, "ERROR_TEXT_ALIAS_TEMP"},
    {"no protocol to SEND/SAML", configured, 210, 0, {5, 6, 1}, "ERROR_TEXT_SEND_REMOTE_ERROR"},
    {"do not know how to SEND/SAML", configured, 195, 0, {5, 5, 5}, "ERROR_TEXT_SEND_UNKNOWN_ERROR"},
    {"channel limit on message size exceeded", configured, V_PERM_HOST, 0, {5, 2, 3}, "ERROR_TEXT_BLOCK_OVER"},
    {"channel limit on message length exceeded", configured, V_PERM_HOST, 0, {5, 2, 3}, "ERROR_TEXT_LINE_OVER"},
    {"list limit on message size exceeded", configured, V_PERM_HOST, 0, {5, 2, 3}, "ERROR_TEXT_LIST_BLOCK_OVER"},
    {"list limit on message length exceeded", configured, V_PERM_HOST, 0, {5, 2, 3}, "ERROR_TEXT_LIST_LINE_OVER"},
    {"user limit on message size exceeded", configured, V_PERM_HOST, 0, {5, 2, 3}, "ERROR_TEXT_USER_BLOCK_OVER"},
    {"user limit on message length exceeded", configured, V_PERM_HOST, 0, {5, 2, 3}, "ERROR_TEXT_USER_LINE_OVER"},
    {"too many recipients specified", configured, V_TEMP, MM_PERM_RECIPIENT_OVER, {4, 2, 3},
     "ERROR_TEXT_RECIPIENT_OVER", V_PERM_HOST},
    {"filter access error", configured, V_TEMP, 0, {4, 7, 1}, "ERROR_TEXT_SIEVE_ACCESS"},
    {"filter syntax error", configured, V_TEMP, 0, {4, 7, 1}, "ERROR_TEXT_SIEVE_SYNTAX"},
    {"user disabled; cannot receive new mail", configured, V_PERM_USER, 0, {5, 2, 1}, "ERROR_TEXT_DISABLED_USER"},
    {"alias disabled; cannot receive new mail", configured, V_PERM_USER, 0, {5, 2, 1}, "ERROR_TEXT_DISABLED_ALIAS"},
    {"user over quota; cannot receive new mail", configured, V_TEMP, MM_PERM_OVER_QUOTA, {4, 2, 2},
     "ERROR_TEXT_OVER_QUOTA"},
    {"unknown host or domain", call_text, V_TEMP, 0, {0, 0, 0}, "ERROR_TEXT_TEMPORARY_FAILURE"},
    {"unknown host or domain", call_text, V_PERM_HOST, 0, {0, 0, 0}, "ERROR_TEXT_PERMANENT_FAILURE"},
    {"syntax error; address cannot contain 8bit characters", always, V_SYNTAX, 0, {5, 1, 3}, nullptr},
    {"invalid material in localpart of address", always, V_SYNTAX, 0, {5, 1, 3}, nullptr},
    {"message accepted for list expansion processing", configured, 96, 0, {2, 0, 0}, "ERROR_TEXT_RECEIPT_IT"},
    {"multiple addresses not allowed", always, V_SYNTAX, 0, {5, 1, 3}, nullptr},
    {"forced reprocess *** should never appear ***", always, V_TEMP, 0, {4, 0, 0}, nullptr},
    {"mailbox temporarily disabled", configured, V_TEMP, MM_PERM_INACTIVE_USER, {4, 2, 1},
     "ERROR_TEXT_INACTIVE_USER"},
    {"group temporarily disabled", configured, V_TEMP, MM_PERM_INACTIVE_GROUP, {4, 2, 1},
     "ERROR_TEXT_INACTIVE_GROUP"},
    {"group disabled; cannot receive new mail", configured, V_PERM_USER, 0, {5, 2, 1}, "ERROR_TEXT_DISABLED_GROUP"},
    {"recipient no longer on server", configured, V_PERM_USER, 0, {5, 1, 6}, "ERROR_TEXT_DELETED_USER"},
    {"group no longer on server", configured, V_PERM_USER, 0, {5, 1, 6}, "ERROR_TEXT_DELETED_GROUP"},
    {"duplicate/ambiguous directory match", configured, V_SYNTAX, 0, {5, 1, 4}, "ERROR_TEXT_DUPLICATE_ADDRS"},
    {"filtering/scanning error", call_text, V_TEMP, 0, {4, 7, 1}, "ERROR_TEXT_SPAMFILTER_ERROR"},
    {"cannot reenqueue while still held", configured, V_TEMP, 0, {4, 2, 1}, "ERROR_TEXT_STILL_HELD"},
    {"alias failed to expand to any valid addresses", configured, 138, 0, {5, 2, 4}, "ERROR_TEXT_EMPTY_ALIAS"},
    {"solicitations of this type are not allowed", call_text, V_PERM_HOST, 0, {5, 7, 1}, "ERROR_TEXT_NOSOLICIT"},
    {nullptr, spare, 0, 0, {0, 0, 0}, "ERROR_TEXT_SPARE1_ERROR"},
    {nullptr, spare, 0, 0, {0, 0, 0}, "ERROR_TEXT_SPARE2_ERROR"},
};

// Reads the text of a chain one character at a time.
struct chain_reader {
    const bigvstringl *node;
    int32_t pos;
    bool next(unsigned char *ch) {
        while (node != nullptr) {
            if (pos < node->val.length) {
                *ch = static_cast<unsigned char>(node->val.body[pos++]);
                return true;
            }
            node = node->link;
            pos = 0;
        }
        return false;
    }
};

} // namespace

const char *mm_error_text_option(int32_t kind) {
    return kind >= 0 && kind < MM_ERROR_TYPES ? error_table[kind].option : nullptr;
}

int32_t mm_status_number(const int32_t status[3]) {
    return (status[0] % 1000) * 1000000 + (status[1] % 1000) * 1000 + status[2] % 1000;
}

void convert_error(LOC_mmc_wadr *LINK, mm_error_types error_type, vstring *output_string,
                   rp_replyval *output_value) {
    const int32_t kind = error_type >= 0 && error_type < MM_ERROR_TYPES ? error_type : no_errors_yet;
    const error_entry &e = error_table[kind];
    output_string->length = 0;
    if (mm_master_table != nullptr)
        copyvstring(output_string, &mm_master_table->error_texts[kind]);
    if (e.source == call_text && LINK->error_string.length > 0)
        copyvstring(output_string, &LINK->error_string);
    if (e.text != nullptr && (output_string->length <= 0 || e.source == always))
        initstrings(output_string, e.text);
    if (e.source != spare) {
        const int32_t perm = mm_master_table != nullptr ? mm_master_table->use_permanent_error : 0;
        if (kind == temporary_failure || kind == permanent_failure) {
            for (int i = 0; i < 3; i++)
                LINK->error_status_value[i] = LINK->returned_status_value[i];
            *output_value = kind == temporary_failure ? V_TEMP
                            : LINK->returned_status_value[1] == POLICY_SUBJECT ? V_PERM_POLICY
                                                                                : V_PERM_HOST;
        } else {
            for (int i = 0; i < 3; i++)
                LINK->error_status_value[i] = e.status[i];
            *output_value = e.value;
            if (e.perm_flag != 0 && (perm & e.perm_flag) != 0) {
                *output_value = e.perm_value;
                LINK->error_status_value[0] = PERMANENT_CLASS;
            }
        }
    }
    for (int32_t i = 0; i < output_string->length; i++)
        if (static_cast<unsigned char>(output_string->body[i]) >= EIGHT_BIT)
            output_string->body[i] = '$';
}

bool presence_check(LOC_mmc_wadr *, const bigvstringl *over_, const vstring *addressp) {
    const int32_t n = addressp->length;
    if (over_ == nullptr || n <= 0)
        return false;
    // An entry starts the list or follows a "," and its blank, and ends at the end or a ",":
    // "ann@x" is neither found inside "jann@x" nor lost behind "ann@xy".
    const auto lower = [](unsigned char c) { return static_cast<unsigned char>(lower_case(c)); };
    chain_reader r{over_, 0};
    unsigned char ch = 0;
    bool more = r.next(&ch);
    for (;;) {
        if (more && ch == ' ')
            more = r.next(&ch);
        int32_t k = 0;
        while (more && k < n && lower(ch) == lower(static_cast<unsigned char>(addressp->body[k]))) {
            k++;
            more = r.next(&ch);
        }
        if (k == n && (!more || ch == ','))
            return true;
        while (more && ch != ',')
            more = r.next(&ch);
        if (!more)
            return false;
        more = r.next(&ch); // past the ","
    }
}
