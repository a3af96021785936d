/* alias.h - alias values: the keyword items, the lookups in the alias file table and the alias
 * databases, the members of a found alias and the subaddress template.
 *
 * Modules: keywords.cpp (the keyword table, the item splitter, mm_alias_keyword and the setting
 * keywords), access_keywords.cpp (the access, moderation, time, hold and size keywords), lookups.cpp (mm_alias_lookup_hash, mm_alias_lookup_database,
 * mm_cat_canonicalize_domain), directory.cpp (mm_alias_lookup_url: the directory lookup through
 * an "ldap:" template, its result cache and the domain, user and group attribute handlers),
 * members.cpp (mmc_next_user, the subaddress template), expansion.cpp (mmc_expand_alias: the
 * expansion for VRFY, EXPN and mailto:),
 * ownership.cpp (the owner rule of files named by personal lists), directory_filters.cpp (the
 * directory's domain, user, group and parental-reference filters and the automatic reply script),
 * server_rules.cpp (server-side rules and their database, server_rules.h).
 *
 * Statuses of the lookups and of mm_alias_keyword: 1 found / applied, 0 not an alias or the
 * item cannot be applied, 2 a moderation check matched the sender, 3 the alias is expandable,
 * negative a refusal (-1 locked, -2 not authorized, -3 moderated, -4 list URL unresolvable,
 * -5 list file error while reprocessing or expanding, -6 / -7 block / line limit, -8 / -9 filter
 * refused, -10 the alias database does not exist, -11 leave it to the reprocessing pass,
 * -28 solicitation refused).
 *
 * Member source: mm_using_pool walks alias_entry..alias_last (1-based member numbers of the
 * alias file table, read unsigned); mm_using_line walks the items of alias_line from
 * alias_lineptr; mm_using_file reads the lines of URL context alias_index into alias_line and
 * closes it at the end; mm_using_ldap walks the directory state of URL context alias_index.
 * A member is at most MM_ALIAS_MEMBER_LENGTH characters: one that is longer as written, or
 * after the subaddress is put in, is skipped with a trace, never cut.
 *
 * Seams: the "filter" keyword attaches its filter through mm_set_alias_filter_routine (the
 * filter layer registers it; until then the keyword answers 1 and attaches nothing); the
 * directory filters compile through mm_set_alias_sieve_routines.
 * Personal lists (private_list): header addition and trimming files, list files and their
 * includes count only when the opened file belongs to the context's mm_username or is
 * readable by everyone (mm_alias_file_allowed); else they count as files that cannot be opened.
 */
#ifndef ORVE_ALIAS_ALIAS_H
#define ORVE_ALIAS_ALIAS_H

#include <orve/orve_api.h>
#include <orve/orve_types.h>

#include "config/context.h"

#include <cstdint>
#include <cstdio>

struct mm_channel;

enum mm_alias_using : int32_t {
    mm_using_file = 0,
    mm_using_pool = 1,
    mm_using_line = 2,
    mm_using_ldap = 3,
};

// Alias lookup and keyword statuses.
constexpr int32_t MM_ALIAS_FOUND = 1;
constexpr int32_t MM_ALIAS_NOT_FOUND = 0;
constexpr int32_t MM_ALIAS_MODERATION_OK = 2;
constexpr int32_t MM_ALIAS_EXPANDABLE = 3;
constexpr int32_t MM_ALIAS_LOCKED = -1;
constexpr int32_t MM_ALIAS_NOT_AUTHORIZED = -2;
constexpr int32_t MM_ALIAS_MODERATE = -3;
constexpr int32_t MM_ALIAS_URL_ERROR = -4;
constexpr int32_t MM_ALIAS_FILE_ERROR = -5;
constexpr int32_t MM_ALIAS_BLOCK_OVER = -6;
constexpr int32_t MM_ALIAS_LINE_OVER = -7;
constexpr int32_t MM_ALIAS_SIEVE_ACCESS = -8;
constexpr int32_t MM_ALIAS_SIEVE_SYNTAX = -9;
constexpr int32_t MM_ALIAS_NO_DATABASE = -10;
constexpr int32_t MM_ALIAS_REPROCESS = -11;
// The directory lookup's refusals of a user or group entry (the recipient error of each is
// named alike: deleted_user and so on).
constexpr int32_t MM_ALIAS_DISABLED_ALIAS = -12;
constexpr int32_t MM_ALIAS_DELETED_USER = -13; // user or domain deleted
constexpr int32_t MM_ALIAS_DELETED_GROUP = -14;
constexpr int32_t MM_ALIAS_INACTIVE_USER = -15; // user or domain inactive
constexpr int32_t MM_ALIAS_INACTIVE_GROUP = -16;
constexpr int32_t MM_ALIAS_DUPLICATE_ADDRS = -17; // several valid entries
constexpr int32_t MM_ALIAS_UNKNOWN_USER = -18;    // uid empty or holding a forbidden character
constexpr int32_t MM_ALIAS_DISABLED_USER = -19;
constexpr int32_t MM_ALIAS_DISABLED_GROUP = -20;
constexpr int32_t MM_ALIAS_STILL_HELD = -21; // a delivery option holds a message in reprocessing
constexpr int32_t MM_ALIAS_OVER_QUOTA = -22;
constexpr int32_t MM_ALIAS_USER_BLOCK_OVER = -26; // message larger than the user's limit
constexpr int32_t MM_ALIAS_USER_LINE_OVER = -27;
constexpr int32_t MM_ALIAS_NO_SOLICITING = -28;

// The attribute indexes of the directory lookup: one per attribute option of the option file
// (the option's name without MM_), each naming the directory attributes of one kind of
// information. The handlers run in index order: 0 to 40 and 50 read user and entry
// attributes, 41 to 49 the filters and automatic replies, 51 to 72 group attributes.
enum mm_ldap_attribute : int32_t {
    MM_LDAP_OBJECTCLASS = 0,
    MM_LDAP_USER_STATUS = 1,
    MM_LDAP_USER_MAIL_STATUS = 2,
    MM_LDAP_GROUP_STATUS = 3,
    MM_LDAP_GROUP_MAIL_STATUS = 4,
    MM_LDAP_UID = 5,
    MM_LDAP_CAPTURE = 6,
    MM_LDAP_RECIPIENTLIMIT = 7,
    MM_LDAP_RECIPIENTCUTOFF = 8,
    MM_LDAP_SOURCEBLOCKLIMIT = 9,
    MM_LDAP_PREFERRED_LANGUAGE = 10,
    MM_LDAP_NOSOLICIT = 11,
    MM_LDAP_ROUTING_ADDRESS = 12,
    MM_LDAP_DELIVERY_OPTION = 13,
    MM_LDAP_PERSONAL_NAME = 14,
    MM_LDAP_SOURCE_CONVERSION_TAG = 15,
    MM_LDAP_PRIMARY_ADDRESS = 16,
    MM_LDAP_ALIAS_ADDRESSES = 17,
    MM_LDAP_EQUIVALENCE_ADDRESSES = 18,
    MM_LDAP_OPTIN = 19,
    MM_LDAP_OPTIN1 = 20,
    MM_LDAP_OPTIN2 = 21,
    MM_LDAP_OPTIN3 = 22,
    MM_LDAP_OPTIN4 = 23,
    MM_LDAP_PRESENCE = 24,
    MM_LDAP_AUTOSECRETARY = 25,
    MM_LDAP_START_DATE = 26,
    MM_LDAP_END_DATE = 27,
    MM_LDAP_CONVERSION_TAG = 28,
    MM_LDAP_BLOCKLIMIT = 29,
    MM_LDAP_DETOURHOST_OPTIN = 30,
    MM_LDAP_MAILHOST = 31,
    MM_LDAP_DISK_QUOTA = 32,
    MM_LDAP_MESSAGE_QUOTA = 33,
    MM_LDAP_PROGRAM_INFO = 34,
    MM_LDAP_DELIVERY_FILE = 35,
    MM_LDAP_SPARE_1 = 36,
    MM_LDAP_SPARE_2 = 37,
    MM_LDAP_SPARE_3 = 38,
    MM_LDAP_SPARE_4 = 39,
    MM_LDAP_SPARE_5 = 40,
    MM_LDAP_AUTOREPLY_MODE = 41,
    MM_LDAP_AUTOREPLY_SUBJECT = 42,
    MM_LDAP_AUTOREPLY_TEXT = 43,
    MM_LDAP_AUTOREPLY_TEXT_INTERNAL = 44,
    MM_LDAP_AUTOREPLY_ADDRESSES = 45,
    MM_LDAP_AUTOREPLY_TIMEOUT = 46,
    MM_LDAP_FILTER = 47,
    MM_LDAP_PARENTAL_CONTROLS = 48,
    MM_LDAP_FILTER_REFERENCE = 49,
    MM_LDAP_FORWARDING_ADDRESS = 50,
    MM_LDAP_REPROCESS = 51,
    MM_LDAP_REJECT_ACTION = 52,
    MM_LDAP_REJECT_TEXT = 53,
    MM_LDAP_AUTH_POLICY = 54,
    MM_LDAP_CANT_URL = 55,
    MM_LDAP_AUTH_URL = 56,
    MM_LDAP_CANT_DOMAIN = 57,
    MM_LDAP_AUTH_DOMAIN = 58,
    MM_LDAP_MAXIMUM_MESSAGE_SIZE = 59,
    MM_LDAP_AUTH_PASSWORD = 60,
    MM_LDAP_MODERATOR_URL = 61,
    MM_LDAP_GROUP_URL1 = 62,
    MM_LDAP_GROUP_URL2 = 63,
    MM_LDAP_GROUP_DN = 64,
    MM_LDAP_GROUP_RFC822 = 65,
    MM_LDAP_ERRORS_TO = 66,
    MM_LDAP_ADD_HEADER = 67,
    MM_LDAP_REMOVE_HEADER = 68,
    MM_LDAP_ADD_TAG = 69,
    MM_LDAP_PREFIX_TEXT = 70,
    MM_LDAP_SUFFIX_TEXT = 71,
    MM_LDAP_EXPANDABLE = 72,
};

// Bits of the status word of an alias.
constexpr int32_t MM_ALIAS_SHOW_EXPANSION = 0x20000000;
constexpr int32_t MM_ALIAS_PUBLIC = 0x40000000;
// Bits of holdit.
constexpr int32_t MM_HOLDIT_HOLD = 1;
constexpr int32_t MM_HOLDIT_REPROCESS = 2;
constexpr int32_t MM_HOLDIT_SINGLE = 8;
// Bits of delivery_receipt touched here.
constexpr int32_t MM_RECEIPT_SUPPRESSED = 2;
constexpr int32_t MM_RECEIPT_SUCCESS = 8;
constexpr int32_t MM_RECEIPT_DELAY = 16;
constexpr int32_t MM_RECEIPT_SUCCESS_SUPPRESSED = 32;
constexpr int32_t MM_RECEIPT_LIST = 256;

// Values of `expanding`.
constexpr int32_t MM_EXPAND_DELIVER = 0;
constexpr int32_t MM_EXPAND_REQUEST = 1;
constexpr int32_t MM_EXPAND_FULL = 2;

constexpr int32_t MM_ALIAS_KEYWORDS = 82;
constexpr int32_t MM_ALIAS_KEYWORD_NAME = 32;
constexpr int32_t MM_ALIAS_MEMBER_LENGTH = 256;
// Sequence numbers are packed as sign * (k * MM_SEQUENCE_GROUP + n).
constexpr int32_t MM_SEQUENCE_GROUP = 10000000;

// The open flags of list files, and the LDAP_USE_ASYNC bits of the two sources.
constexpr int32_t MM_ALIAS_LIST_OPEN_FLAGS = 0x109;
constexpr int32_t MM_ASYNC_FILE_TABLE = 0x100;
constexpr int32_t MM_ASYNC_DATABASE = 0x200;
// Marks a URL context whose files (includes too) are held to the personal-list owner rule.
constexpr int32_t MM_ALIAS_OWNER_CHECK = 0x40000000;

// One keyword row: the name padded with blanks to 32 characters and NUL, the action code.
struct mm_alias_keyword_row {
    char name[MM_ALIAS_KEYWORD_NAME + 1];
    uint8_t code;
};
ORVE_API extern const mm_alias_keyword_row mm_alias_keywords[MM_ALIAS_KEYWORDS];

// The action code of a 32-character keyword name (0: unknown).
ORVE_API int32_t mm_alias_keyword_code(const char *keyword_name);

// Splits an alias value item into its keyword name (32 characters, lower case, blanks and tabs
// left out, padded with blanks) and its argument; false when the item is not a keyword item
// (fewer than 4 characters, no "[" first, no "]" after it).
ORVE_API bool mm_alias_split_item(const char *item, int32_t length, char *keyword_name,
                                  vstring *argument);

ORVE_API int32_t mm_alias_keyword(mm_context *context, const char *keyword_name_,
                                  vstring *keyword_argument, int32_t expanding, bool *receivedfor,
                                  bool *receivedfrom, vstring *sequence_file_name,
                                  bool *sequence_prefix, bool *sequence_strip, int32_t *status_bits,
                                  bool *originator_reply, int32_t *suppress_delivery,
                                  int32_t *suppress_read, vstring *private_name,
                                  vstring *moderator_address, int32_t *holdit, mm_sieve **sieve,
                                  bool private_list, const vstring *xadr,
                                  mm_alias_arguments *arguments);

ORVE_API int32_t mm_alias_lookup_hash(mm_context *context, const vstring *adr, const vstring *xadr,
                                      vstring *subaddress, int32_t *status_bits,
                                      uint32_t *alias_entry, uint32_t *alias_last,
                                      int32_t *alias_index, mm_alias_using *alias_using,
                                      bigvstring *alias_line, int32_t *alias_lineptr,
                                      int32_t *set_read_receipt, int32_t expanding,
                                      bool private_list, vstring *private_name, bool *receivedfor,
                                      bool *receivedfrom, int32_t *set_holdit, mm_sieve **sieve,
                                      mm_alias_arguments *set_arguments);

ORVE_API int32_t mm_alias_lookup_database(mm_context *context, const vstring *adr,
                                          const vstring *xadr, vstring *subaddress,
                                          int32_t the_database, int32_t *status_bits,
                                          int32_t *alias_index, mm_alias_using *alias_using,
                                          bigvstring *alias_line, int32_t *alias_lineptr,
                                          int32_t *set_read_receipt, int32_t expanding,
                                          bool private_list, vstring *private_name,
                                          bool *receivedfor, bool *receivedfrom,
                                          int32_t *set_holdit, mm_sieve **sieve,
                                          mm_alias_arguments *set_arguments);

ORVE_API bool mm_cat_canonicalize_domain(vstring *domain, const vstring *addr);

ORVE_API bool mmc_next_user(vstring *addr, vstring *pat_addr, uint32_t *alias_entry,
                            uint32_t *alias_last, mm_context *alias_context, int32_t *alias_index,
                            mm_alias_using *alias_using, bigvstring *alias_line,
                            int32_t *alias_lineptr, const vstring *mbox_subaddress,
                            mm_alias_arguments *alias_arguments, mm_sieve **sieve,
                            int32_t check_mail_off);

// mmc_next_user's file source for a caller that puts no subaddress in and skips no MAIL_OFF
// members: the next member as written, members over 256 characters skipped; false at the end,
// where the URL context is closed and *alias_index cleared. For the list checks of the library.
bool mm_alias_next_list_member(vstring *addr, mm_context *alias_context, int32_t *alias_index,
                               bigvstring *alias_line, int32_t *alias_lineptr);

// The same walk for a check that looks for one member: each member goes to `test` (with
// `arg` and `whole_line` false) until it answers matches, where the list stays open; false when
// the list ran out, where it is closed and *alias_index cleared. The member is the item as
// scanned: its body was stored in 16-byte blocks from its start, so a test that reads it in
// such blocks waits on no store. Before a line is scanned it may be offered whole (`whole_line`
// true: a fresh line as read, ending in no backslash, at most 256 characters). The test may
// decide it only where the scan would give the line itself as its one member, as it does for
// a plain mailbox (no blank, separator, quote, bracket, parenthesis, "!" or backslash); else
// it answers scan and gets the line's members one by one.
enum class mm_alias_member_verdict { matches, differs, scan };
using mm_alias_member_test = mm_alias_member_verdict (*)(const bigvstring &text, bool whole_line, const void *arg);
bool mm_alias_find_list_member(mm_context *alias_context, int32_t *alias_index, bigvstring *alias_line,
                               int32_t *alias_lineptr, mm_alias_member_test test, const void *arg);
// A member as mm_alias_find_list_member hands it, as a member text (at most 256 characters).
void mm_alias_take_member(vstring *member, const bigvstring &item);

// The subaddress template: appends `length` characters at `ptr` to `addrresult` with the
// subaddress put in where the text asks for it. What does not fit in 256 is dropped;
// mm_alias_catsubaddress_fits says instead whether the whole result fits (nothing is cut then:
// on false `addrresult` keeps what fitted, and the caller drops it).
ORVE_API void mm_alias_catsubaddress(vstring *addrresult, const char *ptr, int32_t length,
                                     const vstring *mbox_subaddress);
ORVE_API bool mm_alias_catsubaddress_fits(vstring *addrresult, const char *ptr, int32_t length,
                                          const vstring *mbox_subaddress);

// The filter attachment of the "filter" keyword: the status of the filter layer's
// mmc_process_sieve_file, registered by the filter layer at load. Nil (tests) puts back the
// stand-in, which attaches nothing and answers 1.
using mm_alias_filter_routine = int32_t (*)(mm_context *context, const vstring *url,
                                            const vstring *address, const vstring *owner,
                                            mm_sieve **sieve_next, bool channel_level,
                                            mm_channel *channel, vstring *reason,
                                            mm_alias_arguments *alias_arguments);
ORVE_API void mm_set_alias_filter_routine(mm_alias_filter_routine routine);
ORVE_API bool mm_alias_filter_routine_registered();

// The filter layer's part of the directory filters: compiling a script held in a long value for
// the submission (mmc_compile_sieve_chain) and making a result record for a compiled filter
// (mm_new_expression_eval), registered by the filter layer at load. With the stand-ins (nil
// puts them back, for tests) a directory filter compiles to nothing and is not attached.
struct mm_alias_sieve_routines {
    bool (*compile)(mm_context *context, const bigvstring *script, const bigvstringl *chain,
                    int32_t debug, bool keep_text, sy_expression **exp, vstringl **str,
                    uint32_t *required, vstring *reason);
    mm_expression_eval *(*new_eval)(mm_expression_cache *cache);
};
ORVE_API void mm_set_alias_sieve_routines(const mm_alias_sieve_routines *routines);
// True when both routines are the filter layer's (not the stand-ins).
ORVE_API bool mm_alias_sieve_routines_registered();

// A header addition record for the alias with `tag_text` appended to the current tag after a
// blank (the keyword "tag" and the directory's added-tag attribute); nothing for an empty text.
ORVE_API void mm_alias_add_tag(mm_context *context, const vstring *tag_text,
                               mm_alias_arguments *arguments);

// The personal-list owner rule for an open file: true when it belongs to the context's
// mm_username or everyone may read it.
ORVE_API bool mm_alias_file_allowed(const mm_context *context, int fd);
// mmc_open_url of a list, a personal list's file list held to the rule above (-1 when it fails
// it; its includes are then held to it too).
ORVE_API int32_t mm_alias_open_list(mm_context *context, int32_t *index, const bigvstring *url,
                                    int32_t flags, bool private_list);

// Keyword codes of the access, moderation, time, hold and size keywords: the dispatcher hands
// them to mm_alias_access_keyword with the same arguments.
ORVE_API bool mm_alias_access_code(int32_t code);
ORVE_API int32_t mm_alias_access_keyword(int32_t code, mm_context *context,
                                         vstring *keyword_argument, int32_t expanding,
                                         bool *originator_reply, int32_t *status_bits,
                                         vstring *moderator_address, int32_t *holdit,
                                         bool private_list, const vstring *xadr,
                                         mm_alias_arguments *arguments);

// The directory lookup through an "ldap:" alias URL template (statuses above; 2: the sender
// moderates the group; -13 to -22 and -26 refusals of the entry or its domain, -17 several
// valid entries). On a positive status with mm_using_ldap the URL context *alias_index holds
// the result (and the cache node) until the caller's mmc_close_url.
ORVE_API int32_t mm_alias_lookup_url(mm_context *context, mm_channel *channel, const vstring *xadr,
                                     const vstring *mbox, vstring *subaddress,
                                     const bigvstring *url_, int32_t *status_bits,
                                     int32_t *alias_index, mm_alias_using *alias_using,
                                     bigvstring *alias_line, int32_t *alias_lineptr,
                                     int32_t *set_read_receipt, int32_t expanding,
                                     bool private_list, vstring *private_name, bool *receivedfor,
                                     bool *receivedfrom, int32_t *set_holdit, mm_sieve **sieve,
                                     mm_alias_arguments *set_arguments);
// The expansion of one address through every alias source for VRFY, EXPN, mailto: and the
// return-address check: the number of addresses handed to process_expansion(pcontext1, address),
// else the lowest status met (0 nothing failed, -13 the address cannot be expanded). A length
// word of 512 or more in mbox asks for a full expansion; it is cut back to the true length.
using mm_expansion_routine = int32_t (*)(void *pcontext1, vstring *address);
ORVE_API int32_t mmc_expand_alias(mm_context *context, vstring *mbox, void *pcontext1,
                                  mm_expansion_routine process_expansion);
ORVE_API int32_t mm_expand_alias(vstring *mbox, void *pcontext1,
                                 mm_expansion_routine process_expansion);
// The callback that does nothing (the return-address check only asks whether anything expands).
ORVE_API int32_t mm_process_expansion(void *pcontext, vstring *expansion);
// Hands mmc_expand_alias to the URL layer (mailto: and the envelope's local-user check).
ORVE_API void mm_alias_register_expansion();

// Gives back the use a URL context held of an alias cache node (under the cache's mutex).
ORVE_API void mm_alias_release_result(void *node);
// Names the two routines above to the URL layer (release of a node's use) and to the alias
// cache (ldap_msgfree of a node's result); done when the library is loaded.
ORVE_API void mm_alias_register_routines();

#endif
