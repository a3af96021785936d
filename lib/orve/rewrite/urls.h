/* urls.h - URL lookup contexts: open a URL, read its content line by line, close it.
 *
 * Every open URL lives in one of MM_URL_CONTEXTS contexts shared by the process (indexes
 * 1..2048; start-up hands out 1..max_urls with mm_url_init_contexts). Free contexts sit on
 * seven lists, one per type they last had, under mm_url_mutex; a context found in use on a
 * free list means the lists are corrupt and takes the fatal path.
 *
 *   mmc_find_url(context, type)        a free context, preferring one of `type`; 0 if none.
 *   mmc_close_url(context, uind, type) releases the content; type 0 or mm_url_same frees
 *                                      the context, any other keeps it held, empty, of type.
 *   mmc_open_url(context, &uind, url, flags)
 *       1 opened; 0 nothing there (no context held); -1 error or unknown URL; -2 directory
 *       or connection failure; -3 no free context (uind 0); -4 the file is locked.
 *   mmc_read_url(uind, line)           1 a line; 0 end; -1 not held or a read failed; -2 a
 *                                      result fetch failed; 2 an include was opened; 3 (only
 *                                      for a file opened MM_URL_FILE_VERBATIM) a piece of a
 *                                      line longer than 1024 characters that the next read
 *                                      continues.
 * A file opened with MM_URL_FILE_VERBATIM reads every line as written: no trimming, no
 * comment lines, empty lines kept, long lines whole (in pieces, see status 3), a trailing CR
 * dropped; tailor references and include lines are followed only when the open allowed
 * includes (not with MM_URL_FILE_NO_INCLUDES).
 *   mmc_bigget_url_string(...)         the next item of a URL line (alias list syntax).
 *   mmc_open_url_add_line(uind, line)  appends a line to a mailto context; returns uind.
 *   mm_ldap_address_to_entry(template, xadr, &uind, dn)
 *       1 with the LDAP context held on the address's only entry; 0 none or several;
 *       negative on failure (-10 no context or a directory error).
 *   mm_is_DN(text)                     whether the text has the form of a DN.
 *   mm_url_percent_decode(s)           %XX (either case, two hex digits) to bytes, in place.
 *   mm_url_strip_file(s, &start, &len) the file name part of a "file:" text.
 *
 * Schemes: ssrd:, ssr:, ldap: (or a DN with MM_URL_DN_AS_LDAP), http: (connects, sends
 * nothing, gives -1), mailto: (or an address with MM_URL_ADDRESS_AS_MAILTO), data:, file:.
 * File names holding a ".." element open nothing (0): substituted address text must not
 * walk out of the directory the template names.
 * Traces go to debug_write_line when the owner context's mm_context_debug is high enough.
 */
#ifndef ORVE_REWRITE_URLS_H
#define ORVE_REWRITE_URLS_H

#include <orve/orve_api.h>
#include <orve/orve_types.h>

#include "mime/chunks.h"
#include "os/linereader.h"
#include "platform/ldpool.h"

#include <cstdint>
#include <sys/time.h>

struct mm_context;

enum mm_url_types : int32_t {
    mm_url_none = 0,
    mm_url_file = 1,
    mm_url_ldap = 2,
    mm_url_ssr = 3,
    mm_url_mailto = 4,
    mm_url_data = 5,
    mm_url_http = 6,
    mm_url_same = 7,
};
constexpr int32_t MM_URL_TYPES = 7;
constexpr int32_t MM_URL_CONTEXTS = 2048;

// Open flags.
constexpr int32_t MM_URL_FILE_DEFAULT = 0x1;
constexpr int32_t MM_URL_FILE_CONFIG_INCLUDES = 0x2;
constexpr int32_t MM_URL_FILE_REPORT = 0x4;
constexpr int32_t MM_URL_FILE_LOCK_CHECK = 0x8;
constexpr int32_t MM_URL_FILE_REPORT_NAMES = 0x10;
constexpr int32_t MM_URL_FILE_SEMICOLON = 0x20;
constexpr int32_t MM_URL_FILE_READCONFIG = 0x40;
constexpr int32_t MM_URL_LDAP_DN_MODE = 0x80;
constexpr int32_t MM_URL_LDAP_DEFAULT_ATTR = 0x100;
constexpr int32_t MM_URL_MAILTO_NO_EXPAND = 0x200;
constexpr int32_t MM_URL_ADDRESS_AS_MAILTO = 0x400;
constexpr int32_t MM_URL_FILE_NO_COMMENTS = 0x800;
constexpr int32_t MM_URL_LDAP_ALIAS_ATTRS = 0x1000;
constexpr int32_t MM_URL_FILE_NO_INCLUDES = 0x2000;
constexpr int32_t MM_URL_DN_AS_LDAP = 0x4000;
constexpr int32_t MM_URL_TEXT_AS_DATA = 0x8000;
constexpr int32_t MM_URL_LDAP_ASYNC = 0x10000;
constexpr int32_t MM_URL_TEXT_AS_HTTP = 0x20000;
constexpr int32_t MM_URL_TAILOR_NAME = 0x40000;
constexpr int32_t MM_URL_FILE_VERBATIM = 0x80000;

// mmc_read_url: a piece of a long line of a verbatim file; the line goes on.
constexpr int32_t MM_URL_READ_PIECE = 3;

// The file opener's lock twin: the name followed by this text and 33 blanks.
constexpr const char *MM_URL_LOCK_SUFFIX = "-LOCKED";
constexpr int32_t MM_URL_LOCK_BLANKS = 33;
constexpr int32_t MM_URL_HTTP_TIMEOUT = 60;
constexpr int32_t MM_URL_HTTP_PORT = 80;
constexpr int32_t MM_URL_ITEM_MAX = 256; // identifiers, addresses, file names
constexpr int32_t MM_URL_SSR_LINE = 256; // script lines longer than this may split

struct mm_url_ldap_data {
    LdPoolOp *ld_op;
    LDAPMessage *ld_result;
    void *ld_duplicate; // the alias cache entry (a vstringl node) that owns ld_result
    LDAPMessage *ld_e;
    BerElement *ld_ber;
    char *ld_attr;
    char **ld_vals;
    char **ld_list_url1_vals, **ld_list_url2_vals, **ld_list_dn_vals, **ld_list_rfc822_vals,
        **ld_uid_vals, **ld_forw_rfc822_vals;
    int32_t ld_i, ld_j, ld_k, ld_h, ld_l;
};
struct mm_url_ssr_data {
    char *filter;
    char *filter_position;
    int32_t filter_len;
};
struct mm_url_mailto_data {
    da_chunk *first, *last, *middle;
    int32_t middle_position;
};
struct mm_url_data_data {
    bigvstringl *data;
    int32_t data_position;
};
struct mm_url_http_data {
    bigvstringl *hbuf;
    int32_t hpos, hlen;
    int hsd;
};
struct mm_url_file_data {
    indirect_file_stack file_stack;
    bool verbatim_continues; // the last verbatim read ended inside a line
};

struct mm_url_context_type {
    bool url_inuse;
    ::mm_context *mm_context;
    int32_t url_flags;
    int32_t url_next;
    int32_t errno1, errno2;
    mm_url_types url_type;
    union {
        mm_url_file_data file_data;
        mm_url_ldap_data ldap_data;
        mm_url_ssr_data ssr_data;
        mm_url_mailto_data mailto_data;
        mm_url_data_data data_data;
        mm_url_http_data http_data;
    } u;
};

ORVE_API extern mm_url_context_type mm_url_contexts[MM_URL_CONTEXTS + 1];
ORVE_API extern int32_t mm_url_lists[MM_URL_TYPES];
ORVE_API extern OS_MUTEX mm_url_mutex;

// Start-up: creates the mutex once and puts contexts 1..max_urls (at most 2048) on list 0.
ORVE_API void mm_url_init_contexts(int32_t max_urls);
// Library end: closes every held context.
ORVE_API void mm_url_close_all();

ORVE_API int32_t mmc_find_url(mm_context *context, mm_url_types new_type);
ORVE_API void mmc_close_url(mm_context *context, int32_t uind, mm_url_types new_type);
ORVE_API int32_t mmc_open_url(mm_context *context, int32_t *uind, const bigvstring *url,
                              int32_t flags);
ORVE_API int32_t mmc_read_url(int32_t uind, bigvstring *line);
ORVE_API bool mmc_bigget_url_string(mm_context *context, int32_t index, bool cont,
                                    bigvstring *s, int32_t maxlen, char c, bigvstring *line,
                                    int32_t *lineptr, bool blank_ignore);
ORVE_API int32_t mmc_open_url_add_line(int32_t uind, vstring *line);
ORVE_API int32_t mm_ldap_address_to_entry(const bigvstring *url_template, const vstring *xadr,
                                          int32_t *uind, vstring *dn);
ORVE_API bool mm_is_DN(const vstring *text);

bool mm_is_DN_text(const char *text, int32_t length);
// The search time-out: ldap_timeout hundredths as seconds and microseconds (0: none).
timeval url_ldap_timeout();
void mm_url_percent_decode(bigvstring *s);
void mm_url_strip_file(const char *text, int32_t length, int32_t *start, int32_t *rest);

#endif
