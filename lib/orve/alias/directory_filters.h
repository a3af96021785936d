/* directory_filters.h - the filters a directory lookup attaches to a recipient (the domain's,
 * the user or group entry's, and the one of the entry a parental-control reference names) and
 * the automatic reply script written from an entry's reply attributes. Internal to the alias
 * area; directory.cpp calls it from its attribute loop.
 *
 * Keys: "domain:" + the domain of the address, "user:" + the address, "hoh:" + the DN of the
 * referenced entry (the address is mbox when it holds an "@" outside quotes, else xadr).
 * Each compiled filter is looked for in the submission's filter-record cache (bucket 1 for
 * domains, 1 + sy_hash(key, 5) for the others), then in the process cache mm_expression_hash,
 * then compiled. A script with the external reply text is neither looked for in nor added to
 * the process cache (the key does not say which text it holds). A key too long for the process
 * cache's 256 characters stays out of it, rather than sharing a cut key.
 *
 * Statuses: 0 done (attached, or nothing to attach), -9 the script does not compile, or compiles
 * only into code that fails with the compiler's message (trace
 * "    Error parsing user/group sieve: %.*s\n" or "    Error parsing domain sieve: %.*s\n"),
 * -10 the referenced entry cannot be searched (no free URL context, or a search error other
 * than 32).
 *
 * Reply script: the fixed opening, " vacation :hours ", the mode and time-out, the subject,
 * the addresses and the first text, with quotes and backslashes escaped, control bytes dropped
 * (in the text a line feed and "$" become the "\n" escape), and "$FROM" / "$SUBJECT" turned
 * into "${from}" / "${subject}". Nothing is ever cut: the script continues in new nodes.
 */
#ifndef ORVE_ALIAS_DIRECTORY_FILTERS_H
#define ORVE_ALIAS_DIRECTORY_FILTERS_H

#include <orve/orve_api.h>
#include <orve/orve_types.h>

#include "config/context.h"

#include <cstdint>
#include <string>
#include <string_view>

struct mm_domain_arguments;

// Modes of the automatic reply.
constexpr int32_t MM_AUTOREPLY_NONE = 0;
constexpr int32_t MM_AUTOREPLY_ECHO = 1;
constexpr int32_t MM_AUTOREPLY_REPLY = 2;
// The capability bits of a script that uses vacation or notify.
constexpr uint32_t MM_VACATION_REQUIRED = 0x400004;

// The reply script as text (the form appended to a filter's long value).
ORVE_API std::string mm_autoreply_script_text(int32_t mode, int32_t timeout, const std::string_view *subject,
                                              char **addresses, std::string_view text);
// The same appended to a long value and its chain.
ORVE_API void mm_autoreply_script(bigvstring *script, bigvstringl **chain, int32_t mode, int32_t timeout,
                                  const std::string_view *subject, char **addresses, std::string_view text);

namespace orve::dirfilter {

// The working values of one entry (reset for every entry; the lists are owned here).
struct values {
    int32_t autoreply_options = 0;
    bool internal = false;
    int32_t mode = MM_AUTOREPLY_NONE;
    bool subject_present = false;
    std::string subject;
    char **text = nullptr;
    char **addresses = nullptr;
    int32_t timeout = 0;
    char **filter_vals = nullptr;
    bool parental_controls = false;
    values() = default;
    values(const values &) = delete;
    values &operator=(const values &) = delete;
    ~values() { release(); }
    void reset(int32_t domain_timeout);
    void release();
};

// The lookup's view of the entry.
struct entry {
    mm_context *context;
    const vstring *xadr;
    const vstring *mbox;
    mm_alias_arguments *arguments;
    mm_sieve **sieve;
    bool user;
    char **uid_vals;
    const std::string *mail_address;
    int32_t expanding;
};

// The reply attributes (MM_LDAP_AUTOREPLY_MODE to MM_LDAP_AUTOREPLY_TIMEOUT); true when the
// handler kept the values.
bool reply_attribute(values &v, int32_t index, char **vals);
// Follow-up of MM_LDAP_AUTOREPLY_TEXT_INTERNAL: a reply without any text is dropped.
void reply_follow(values &v);
// Follow-ups of MM_LDAP_AUTOREPLY_TIMEOUT (the domain's filter) and MM_LDAP_FILTER, and the
// handler of MM_LDAP_FILTER_REFERENCE: statuses above.
int32_t domain_filter(const entry &e, values &v, char **domain_filter, const vstring &postmaster);
int32_t user_filter(const entry &e, values &v);
int32_t hoh_filter(const entry &e, values &v, char **vals);

} // namespace orve::dirfilter

#endif
