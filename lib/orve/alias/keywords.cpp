/* keywords.cpp - the keyword items of alias values: the table of 82 keywords, the item
 * splitter, the dispatcher mm_alias_keyword and the keywords that only record a setting.
 *
 * The table is sorted in ascending byte order over the first 31 characters of the blank-padded
 * names (checked at compile time); the lookup is a binary search over it. Codes 74 and 79
 * name no keyword; optin and optin1 share 80. The access, moderation, time, hold and size
 * codes go to mm_alias_access_keyword (access_keywords.cpp).
 *
 * Statuses: see alias.h. Every record allocated here (tag, header_addition, header_trim,
 * capture) goes on a list of the submission context, which frees it at its end.
 * Traps: the trace of the arguments never shows the argument of "password". The lookups pass a
 * nil context for an expansion request made without a submission: the keywords that record into
 * the context (tag, capture, nosolicit) then do nothing, and no file keyword acts. A header addition
 * or trimming file named by a personal list must pass the owner rule (ownership.cpp).
 */
#include "alias/alias.h"

#include "config/channel.h"
#include "config/master.h"
#include "core/blanks.h"
#include "core/compare.h"
#include "core/fatal.h"
#include "core/lists.h"
#include "core/longvalue.h"
#include "core/vstring.h"
#include "os/osfile.h"
#include "os/trace.h"
#include "rewrite/urltemplate.h"
#include "submit/recipient.h"
#include "submit/solicit.h"
#include "syntax/header_options.h"
#include "syntax/header_read.h"
#include "syntax/headerstruct.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// One less than the stored width of a name, so the last stored character takes no part in a
// lookup. Two names that differ just there would count as duplicates in table_ascends.
constexpr int32_t COMPARED = MM_ALIAS_KEYWORD_NAME - 1; // characters the lookup compares

// Builds a table row at compile time, filling the name with blanks to its full width. That is the
// shape mm_alias_split_item gives a parsed keyword, so the two can be compared character by
// character: "tag" is stored as t, a, g and then blanks. A longer literal would be cut at the
// width.
constexpr mm_alias_keyword_row row(const char *name, uint8_t code) {
    mm_alias_keyword_row r{};
    int32_t i = 0;
    for (; name[i] != '\0' && i < MM_ALIAS_KEYWORD_NAME; ++i) r.name[i] = name[i];
    for (; i < MM_ALIAS_KEYWORD_NAME; ++i) r.name[i] = ' ';
    r.name[MM_ALIAS_KEYWORD_NAME] = '\0';
    r.code = code;
    return r;
}

// Orders names as unsigned bytes and stops at a shared terminator, which is how strncmp orders
// them in mm_alias_keyword_code. The table check and the search must agree on this order, or the
// search could miss a row that is present. It is written out because strncmp cannot be used in a
// constant expression.
constexpr int compare31(const char *a, const char *b) {
    for (int32_t i = 0; i < COMPARED; ++i) {
        const auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (x != y) return x < y ? -1 : 1;
        if (x == '\0') return 0;
    }
    return 0;
}

// Keyword codes.
enum : uint8_t {
    // These values repeat the numbers written in the table rows, so a code has to be changed in
    // both places. Codes 81 and 82 have no name here because the default branch of
    // mm_alias_keyword handles K_OPTIN to K_OPTIN4 as a range.
    K_EXPANDABLE = 5, K_NONEXPANDABLE = 6, K_SEQUENCE_PREFIX = 7, K_SEQUENCE_SUFFIX = 8,
    K_HEADER_EXPANSION = 9, K_HEADER_ALIAS = 10, K_PUBLIC = 11, K_PRIVATE = 12,
    K_NOORIGINATOR_REPLY = 14, K_KEEP_DELIVERY = 15, K_KEEP_READ = 16, K_MODERATOR_ADDRESS = 19,
    K_USERNAME = 20, K_PRIORITY = 21, K_SENSITIVITY = 22, K_IMPORTANCE = 23, K_PRECEDENCE = 24,
    K_SEQUENCE_STRIP = 26, K_LIST_NAME = 27, K_RECEIVEDFOR = 31, K_NORECEIVEDFOR = 32,
    K_RECEIVEDFROM = 33, K_NORECEIVEDFROM = 34, K_ENVELOPE_FROM = 44, K_DELAY_NOTIFICATIONS = 45,
    K_NODELAY_NOTIFICATIONS = 46, K_TAG = 47, K_FILTER = 48, K_HEADER_ADDITION = 49,
    K_CONVERSION_TAG = 57, K_REPROCESS = 58, K_HEADER_TRIM = 59, K_SINGLE = 60, K_TO = 69,
    K_PREFIX_TEXT = 70, K_SUFFIX_TEXT = 71, K_ERROR_TEXT = 72, K_PASSWORD = 73, K_UNUSED_74 = 74,
    K_PRESENCE = 75, K_AUTOSECRETARY = 76, K_NOSOLICIT = 77, K_CAPTURE = 78, K_UNUSED_79 = 79,
    K_OPTIN = 80, K_OPTIN4 = 83, K_LAST = 83
};

} // namespace

// A new row must go in at its byte position, where a blank sorts before digits, the underscore and
// lower case letters: "optin" comes before "optin1", and "or" before "originator_reply". Several
// names may share a code, but a name may appear once. If MM_ALIAS_KEYWORDS is larger than the
// number of rows, the rest are zero-filled, and their empty names make table_ascends fail.
constexpr mm_alias_keyword_row mm_alias_keywords[MM_ALIAS_KEYWORDS] = {
    row("and", 67), row("auth_channel", 50), row("auth_list", 1), row("auth_mapping", 3),
    row("auth_username", 55), row("autosecretary", 76), row("blocklimit", 29),
    row("cant_channel", 51), row("cant_list", 2), row("cant_mapping", 4),
    row("cant_username", 56), row("capture", 78), row("conversion_tag", 57),
    row("deferred", 35), row("deferred_list", 36), row("deferred_mapping", 37),
    row("delay_notifications", 45), row("digest_recurrence", 28), row("direct_list", 38),
    row("direct_mapping", 39), row("envelope_from", 44), row("error_text", 72),
    row("expandable", 5), row("expiry", 25), row("filter", 48), row("header_addition", 49),
    row("header_alias", 10), row("header_expansion", 9), row("header_trim", 59),
    row("hold_list", 40), row("hold_mapping", 41), row("importance", 23),
    row("keep_delivery", 15), row("keep_read", 16), row("linelimit", 30), row("list_name", 27),
    row("moderator_address", 19), row("moderator_list", 17), row("moderator_mapping", 18),
    row("nodelay_notifications", 46), row("nohold_list", 42), row("nohold_mapping", 43),
    row("nonexpandable", 6), row("nooriginator_reply", 14), row("noreceivedfor", 32),
    row("noreceivedfrom", 34), row("nosolicit", 77), row("optin", 80), row("optin1", 80),
    row("optin2", 81), row("optin3", 82), row("optin4", 83), row("or", 68),
    row("originator_reply", 13), row("password", 73), row("precedence", 24),
    row("prefix_text", 70), row("presence", 75), row("priority", 21), row("private", 12),
    row("public", 11), row("receivedfor", 31), row("receivedfrom", 33), row("reprocess", 58),
    row("sasl_auth_list", 61), row("sasl_auth_mapping", 64), row("sasl_cant_list", 62),
    row("sasl_cant_mapping", 65), row("sasl_moderator_list", 63),
    row("sasl_moderator_mapping", 66), row("sensitivity", 22), row("sequence_prefix", 7),
    row("sequence_strip", 26), row("sequence_suffix", 8), row("single", 60),
    row("suffix_text", 71), row("tag", 47), row("to", 69), row("username", 20),
    row("username_auth_list", 52), row("username_cant_list", 54),
    row("username_moderator_list", 53),
};

namespace {

// Comparing neighbours is enough because the order is transitive. Equal neighbours are refused
// too, since with two equal names the search would return whichever row it happened to probe
// first.
constexpr bool table_ascends() {
    for (int32_t i = 1; i < MM_ALIAS_KEYWORDS; ++i)
        if (compare31(mm_alias_keywords[i - 1].name, mm_alias_keywords[i].name) >= 0) return false;
    return true;
}
static_assert(table_ascends(), "alias keywords ascend strictly over 31 characters");

// Code 0 must stay out of the table because mm_alias_keyword_code returns 0 for an unknown name.
constexpr bool codes_in_range() {
    for (const auto &r : mm_alias_keywords)
        if (r.code < 1 || r.code > K_LAST || r.code == K_UNUSED_74 || r.code == K_UNUSED_79)
            return false;
    return true;
}
static_assert(codes_in_range(), "alias keyword codes run 1..83 without 74 and 79");

// Keyword traces need a debug level of at least 2, while the lookups in lookups.cpp trace from
// level 1. The null test lets callers ask without checking the context first.
bool tracing(const mm_context *c) {
    return c != nullptr && c->mm_context_debug > 1;
}

// Space and tab are the blanks dropped from a keyword name and skipped before its argument.
// Another control character stays in the name and so makes it unknown.
bool is_blank(char ch) {
    return ch == ' ' || ch == '\t';
}

// Shared by the whole process and null until a routine is registered; filter() tests it before
// each call.
mm_alias_filter_routine filter_routine = nullptr;

// Puts a zeroed record at the head of the context's list before the caller fills it, so it is
// already owned there if a later step fails. The zeroing gives an empty addtag, while the header
// needs its own initialisation.
mm_header_addition_record *new_addition(mm_context *c) {
    auto *h = static_cast<mm_header_addition_record *>(std::calloc(1, sizeof(mm_header_addition_record)));
    if (h == nullptr) orve::raise_fatal(1, "no memory for a header addition record");
    he_init_header(h->header);
    h->link = c->mm_last_header_addition;
    c->mm_last_header_addition = h;
    return h;
}

// Opens a header addition or trimming file into the context's option file stream: 1 opened,
// 0 no such file, -1 otherwise (the error pair in e1, e2). A personal list's file that fails
// the owner rule counts as one that cannot be opened.
int open_header_file(mm_context *c, vstring *name, bool private_list, int *e1, int *e2) {
    *e1 = *e2 = 0;
    // The stream is a member of the context and is reused by each header file, so a pointer from
    // an earlier file is cleared first.
    c->mm_option_file = nullptr;
    const int r = os_open_file(&c->mm_option_file, name, private_list ? read_only : readconfig, 0, e1, e2);
    if (r != 1) return r == 0 ? 0 : -1;
    // The owner rule is tested on the open descriptor and not on the name, so the file that is
    // judged is the very file that will be read.
    if (private_list && !mm_alias_file_allowed(c, fileno(c->mm_option_file))) {
        os_close_file(c->mm_option_file);
        c->mm_option_file = nullptr;
        *e1 = EACCES;
        *e2 = 0;
        return -1;
    }
    return 1;
}

// Clears the pointer along with the close, so the context does not keep a stream that is no longer
// open.
void close_header_file(mm_context *c) {
    os_close_file(c->mm_option_file);
    c->mm_option_file = nullptr;
}

// Reads the file into a new record and joins the additions gathered so far to it. A missing file
// returns 1 and the alias goes on without it. A file that cannot be opened or read returns 0,
// which ends the value walk in lookups.cpp.
int32_t header_addition(mm_context *c, vstring *arg, bool private_list, mm_alias_arguments *a) {
    if (tracing(c)) debug_write_line("  Opening header addition file \"%.*s\".\n", arg->length, arg->body);
    int e1 = 0, e2 = 0;
    const int r = open_header_file(c, arg, private_list, &e1, &e2);
    if (r == 0) {
        if (tracing(c)) debug_write_line("     File not found.\n");
        return 1;
    }
    if (r < 0) {
        if (tracing(c))
            debug_write_line("    Header addition file cannot be opened, statuses (%d, %d)\n", e1, e2);
        return 0;
    }
    if (tracing(c)) debug_write_line("     File opened.\n");
    // The record is made after the open succeeded, so a missing or refused file leaves the earlier
    // additions as they were.
    mm_header_addition_record *h = new_addition(c);
    const he_header_read_options *opts =
        c->mm_source_channel != nullptr ? &c->mm_source_channel->header_read_options : nullptr;
    int32_t status = 1;
    // Results from 128 upwards count as a failed read. The function still closes the file and
    // installs the record before it returns 0.
    if (he_read_legal_header(h->header, c, mm_he_read_line, opts) >= 128) {
        if (tracing(c)) debug_write_line("    Header addition file cannot be read\n");
        status = 0;
    }
    close_header_file(c);
    // Earlier additions are appended to the new record from a copy, and the earlier record itself
    // is not changed. This matters because restore() in lookups.cpp may put the old pointer back
    // and then expects the old contents. The collected tags are carried over as well, or a "tag"
    // placed before this keyword would be lost.
    if (a->header_addition != nullptr) {
        he_header copy;
        he_init_header(copy);
        he_copy_header(copy, a->header_addition->header, copy_over, nullptr);
        he_append_header(h->header, copy);
        copyvstring(&h->addtag, &a->header_addition->addtag);
    }
    a->header_addition = h;
    return status;
}

// Follows the status rules of header_addition, but does not merge: the record of the last trimming
// file replaces the one in the arguments. The replaced record stays on the context's list.
int32_t header_trim(mm_context *c, vstring *arg, bool private_list, mm_alias_arguments *a) {
    if (tracing(c)) debug_write_line("  Opening header trimming file \"%.*s\".\n", arg->length, arg->body);
    int e1 = 0, e2 = 0;
    const int r = open_header_file(c, arg, private_list, &e1, &e2);
    if (r == 0) {
        if (tracing(c)) debug_write_line("     File not found.\n");
        return 1;
    }
    if (r < 0) {
        if (tracing(c))
            debug_write_line("    Header trimming file cannot be opened, statuses (%d, %d)\n", e1, e2);
        return 0;
    }
    if (tracing(c)) debug_write_line("     File opened.\n");
    auto *t = static_cast<mm_header_trim_record *>(std::calloc(1, sizeof(mm_header_trim_record)));
    if (t == nullptr) orve::raise_fatal(1, "no memory for a header trimming record");
    t->link = c->mm_last_header_trim;
    c->mm_last_header_trim = t;
    // Installed before the file is read, so after a failed read the arguments already point to
    // this record and the returned 0 tells of the failure.
    a->header_trim = t;
    int32_t status = 1;
    if (he_read_options(c->mm_option_file, &t->trim) >= 128) {
        if (tracing(c)) debug_write_line("    Header trimming file cannot be read\n");
        status = 0;
    }
    close_header_file(c);
    return status;
}

// Makes a new record holding the current headers and tags and adds the new tag to that, instead of
// changing the current record. As in header_addition, this keeps a pointer saved earlier by save()
// valid with its old contents. An empty argument makes no record.
void tag(mm_context *c, const vstring *arg, mm_alias_arguments *a) {
    if (arg->length <= 0) return;
    mm_header_addition_record *current = a->header_addition;
    mm_header_addition_record *h = new_addition(c);
    if (current != nullptr) {
        he_copy_header(h->header, current->header, copy_over, nullptr);
        copyvstring(&h->addtag, &current->addtag);
    }
    // Tags are separated by one blank: "A" followed by "B" gives "A B".
    if (h->addtag.length > 0) catchar(&h->addtag, ' ');
    catvstring(&h->addtag, arg);
    a->header_addition = h;
}

// Passes the filter URL to the registered routine and returns that routine's status. If the URL
// cannot be fixed up, or no routine is registered, the keyword has no effect and the walk goes on
// with 1. The reason text is local and is dropped on return.
int32_t filter(mm_context *c, const vstring *arg, mm_sieve **sieve, bool private_list,
               const vstring *xadr, mm_alias_arguments *a) {
    bigvstring url{};
    biginitstring(&url, arg->body, arg->length);
    if (!mm_fixup_url(&url, MM_ALIAS_MEMBER_LENGTH, nullptr)) return 1;
    if (filter_routine == nullptr) return 1;
    vstring u{}, reason{};
    initstring(&u, url.body, url.length);
    return filter_routine(c, &u, xadr, nullptr, sieve, !private_list, nullptr, &reason, a);
}

// The node sits on two chains at once: link ties it to the context's list, which owns it, and prev
// ties it to the capture stack in the arguments, newest first. Popping the stack must therefore
// not free a node.
void capture(mm_context *c, const vstring *arg, bool private_list, mm_alias_arguments *a) {
    if (private_list) {
        if (tracing(c)) debug_write_line("Capture attribute on private list ignored\n");
        return;
    }
    vstringl *node = nullptr;
    new_vstringl_cache(&node);
    copyvstring(&node->val, arg);
    node->link = c->mm_last_main;
    c->mm_last_main = node;
    node->prev = static_cast<vstringl *>(a->capture_stack);
    a->capture_stack = node;
    if (tracing(c)) debug_write_line("Adding address %.*s to capture stack\n", arg->length, arg->body);
}

// Adds a value to the comma list of slot n, which runs from 0 to 3. With carryover bit 8 set, the
// text beyond the saved length is cut off first, so a new value replaces what was added since the
// save. For example, "a,b" with a saved length of 1 and the argument "c" gives "a,c"; without the
// bit it gives "a,b,c".
void optin(int32_t n, const vstring *arg, mm_alias_arguments *a) {
    const mm_master_record *m = mm_master_table;
    vstring &v = a->optin[n];
    if (m != nullptr && (m->optin_user_carryover & 8) != 0 && a->optin_save[n] < v.length)
        v.length = a->optin_save[n];
    // The null value of a slot adds nothing. Since the cut above has already happened, it still
    // drops the values added since the save.
    if (m != nullptr && vstringequal(arg, 0, &m->spamfilter_null_optin[n], 0)) return;
    // A negative saved length can arrive through the cut above and has to become zero before
    // anything is appended.
    if (v.length < 0) v.length = 0;
    if (v.length > 0) catchar(&v, ',');
    catvstring(&v, arg);
}

// Turns each '|' into the byte 1 and ends the text with one, so every piece has its own
// terminator: "one|two" becomes one, byte 1, two, byte 1. Repeated keywords simply add further
// pieces.
void append_pieces(bigvstring *to, const vstring *arg) {
    for (int32_t i = 0; i < arg->length; ++i) bigcatchar(to, arg->body[i] == '|' ? '\001' : arg->body[i]);
    bigcatchar(to, '\001');
}

} // namespace

// Lets other modules add a tag by the same steps as the keyword. A null pointer makes it do
// nothing, since tag() uses all three without a test.
void mm_alias_add_tag(mm_context *context, const vstring *tag_text, mm_alias_arguments *arguments) {
    if (context != nullptr && tag_text != nullptr && arguments != nullptr) tag(context, tag_text, arguments);
}


// Binary search with bounds counted from 1, hence the "middle - 1" in the indexing. Looking for
// "tag" among 82 rows probes rows 41, 62, 72 and 77 and returns 47. The name must be padded with
// blanks: a bare "tag" with a terminator after it differs from the stored blank and gives 0.
int32_t mm_alias_keyword_code(const char *name) {
    int32_t left = 1, right = MM_ALIAS_KEYWORDS, cmp = 1;
    do {
        const int32_t middle = (left + right) / 2;
        cmp = std::strncmp(name, mm_alias_keywords[middle - 1].name, COMPARED);
        if (cmp < 0) right = middle - 1;
        else if (cmp > 0) left = middle + 1;
        else return mm_alias_keywords[middle - 1].code;
    } while (left <= right);
    return 0;
}

// Splits "[keyword] argument". Blanks inside the brackets are dropped and letters lowered, so
// "[Keep_ Read] x" gives keep_read and "x". The name is written at full width with no terminator,
// so the caller's buffer needs MM_ALIAS_KEYWORD_NAME characters. False means that the item is an
// ordinary member.
bool mm_alias_split_item(const char *item, int32_t length, char *keyword_name, vstring *argument) {
    argument->length = 0;
    if (length < 4 || item[0] != '[') return false;
    // The first ']' ends the keyword, so the argument may contain further brackets. The search is
    // bounded by the length because the item need not be terminated.
    const void *close = std::memchr(item + 1, ']', static_cast<size_t>(length - 1));
    if (close == nullptr) return false;
    const int32_t end = static_cast<int32_t>(static_cast<const char *>(close) - item);
    int32_t n = 0;
    for (int32_t i = 1; i < end; ++i) {
        const char ch = item[i];
        if (is_blank(ch)) continue;
        // Characters beyond the width are dropped instead of making the item invalid.
        if (n < MM_ALIAS_KEYWORD_NAME) keyword_name[n++] = lower_case(static_cast<unsigned char>(ch));
    }
    for (; n < MM_ALIAS_KEYWORD_NAME; ++n) keyword_name[n] = ' ';
    int32_t p = end + 1;
    while (p < length && is_blank(item[p])) ++p;
    initstring(argument, item + p, length - p);
    return true;
}

// Passing null removes the routine, after which the filter keyword has no effect.
void mm_set_alias_filter_routine(mm_alias_filter_routine routine) {
    filter_routine = routine;
}

bool mm_alias_filter_routine_registered() { return filter_routine != nullptr; }

// Looks up one keyword and applies it to the caller's variables or to the arguments. A result of 1
// lets the caller go on to the next item; other results are statuses for the caller to judge.
// Keywords are applied in the order they are met, so for plain settings the last one wins:
// "header_alias" after "header_expansion" hides the expansion again.
int32_t mm_alias_keyword(mm_context *context, const char *keyword_name_, vstring *arg,
                         int32_t expanding, bool *receivedfor, bool *receivedfrom,
                         vstring *sequence_file_name, bool *sequence_prefix, bool *sequence_strip,
                         int32_t *status_bits, bool *originator_reply, int32_t *suppress_delivery,
                         int32_t *suppress_read, vstring *private_name, vstring *moderator_address,
                         int32_t *holdit, mm_sieve **sieve, bool private_list, const vstring *xadr,
                         mm_alias_arguments *a) {
    mm_context *c = context;
    char name[MM_ALIAS_KEYWORD_NAME + 1];
    // The name arrives without a terminator, so it is copied to a buffer one character larger.
    std::memcpy(name, keyword_name_, MM_ALIAS_KEYWORD_NAME);
    name[MM_ALIAS_KEYWORD_NAME] = '\0';
    const int32_t code = mm_alias_keyword_code(name);
    if (tracing(c)) {
        // A password is never shown.
        if (code == K_PASSWORD)
            debug_write_line("Alias keyword processing: Argument \"%s\", Keyword %.*s\n", "********",
                             MM_ALIAS_KEYWORD_NAME, name);
        else
            debug_write_line("Alias keyword processing: Argument \"%.*s\", Keyword %.*s\n", arg->length,
                             arg->body, MM_ALIAS_KEYWORD_NAME, name);
    }
    if (code == 0) {
        if (tracing(c)) debug_write_line("  Unknown keyword ignored.\n");
        return 1;
    }
    if (tracing(c)) debug_write_line("  Keyword dispatch: %d\n", code);
    // The three text keywords keep their blanks, which are part of the text. For the others the
    // argument is compressed in place, so the caller's string changes.
    if (code != K_PREFIX_TEXT && code != K_SUFFIX_TEXT && code != K_ERROR_TEXT) compress_blanks(arg, arg);
    // True implies a context. The sequence, filter, header file and reprocess branches rely on
    // this, since the helpers they call use the context without a test.
    const bool delivering = expanding == MM_EXPAND_DELIVER && c != nullptr;
    // Without a context (an expansion request made without a submission) nothing can be
    // recorded that the context would own.
    if (c == nullptr && (code == K_TAG || code == K_CAPTURE || code == K_NOSOLICIT)) return 1;
    // Tested before the switch, because the default branch there would quietly return 1 for an
    // access code.
    if (mm_alias_access_code(code))
        return mm_alias_access_keyword(code, c, arg, expanding, originator_reply, status_bits,
                                       moderator_address, holdit, private_list, xadr, a);
    switch (code) {
    case K_EXPANDABLE:
        // Sets nothing here. The lookup turns this status into expand_ok, which it judges after
        // the last keyword.
        return MM_ALIAS_EXPANDABLE;
    case K_NONEXPANDABLE:
        // A request ends at this keyword, even if an "expandable" follows it.
        return expanding == MM_EXPAND_REQUEST ? MM_ALIAS_NOT_AUTHORIZED : 1;
    case K_SEQUENCE_PREFIX:
    case K_SEQUENCE_SUFFIX:
        if (delivering) {
            copyvstring(sequence_file_name, arg);
            *sequence_prefix = code == K_SEQUENCE_PREFIX;
        }
        return 1;
    case K_SEQUENCE_STRIP:
        if (delivering) *sequence_strip = true;
        return 1;
    case K_HEADER_EXPANSION:
    case K_PUBLIC:
        *status_bits |= MM_ALIAS_SHOW_EXPANSION;
        return 1;
    case K_HEADER_ALIAS:
        *status_bits &= ~MM_ALIAS_SHOW_EXPANSION;
        return 1;
    case K_PRIVATE:
        *status_bits &= ~MM_ALIAS_PUBLIC;
        // Without an argument the keyword still makes the alias private, and an earlier private
        // name stays.
        if (arg->length > 0) copyvstring(private_name, arg);
        return 1;
    case K_NOORIGINATOR_REPLY:
        *originator_reply = false;
        return 1;
    case K_KEEP_DELIVERY:
        *suppress_delivery = -1;
        return 1;
    case K_KEEP_READ:
        *suppress_read = -1;
        return 1;
    case K_MODERATOR_ADDRESS:
        if (arg->length > 0) copyvstring(moderator_address, arg);
        return 1;
    case K_USERNAME:
        copyvstring(&a->username, arg);
        return 1;
    case K_PRIORITY:
        copyvstring(&a->priority, arg);
        return 1;
    case K_SENSITIVITY:
        copyvstring(&a->sensitivity, arg);
        return 1;
    case K_IMPORTANCE:
        copyvstring(&a->importance, arg);
        return 1;
    case K_PRECEDENCE:
        copyvstring(&a->precedence, arg);
        return 1;
    case K_LIST_NAME:
        copyvstring(&a->list_name, arg);
        return 1;
    case K_RECEIVEDFOR:
    case K_NORECEIVEDFOR:
        *receivedfor = code == K_RECEIVEDFOR;
        return 1;
    case K_RECEIVEDFROM:
    case K_NORECEIVEDFROM:
        *receivedfrom = code == K_RECEIVEDFROM;
        return 1;
    case K_ENVELOPE_FROM:
        // Suppression is raised from 0 alone, so the -1 of "keep_delivery" or "keep_read" survives
        // whichever keyword comes first.
        if (*suppress_delivery == 0) *suppress_delivery = 1;
        if (*suppress_read == 0) *suppress_read = 1;
        copyvstring(&a->envelope_from, arg);
        a->new_envelope_from = 1;
        return 1;
    case K_DELAY_NOTIFICATIONS:
        a->delivery_receipt |= MM_RECEIPT_DELAY;
        return 1;
    case K_NODELAY_NOTIFICATIONS:
        a->delivery_receipt &= ~MM_RECEIPT_DELAY;
        return 1;
    case K_TAG:
        tag(c, arg, a);
        return 1;
    case K_FILTER:
        return delivering ? filter(c, arg, sieve, private_list, xadr, a) : 1;
    case K_HEADER_ADDITION:
        return delivering ? header_addition(c, arg, private_list, a) : 1;
    case K_HEADER_TRIM:
        return delivering ? header_trim(c, arg, private_list, a) : 1;
    case K_CONVERSION_TAG:
        // Conversion tags form a comma list: "a" and then "b" gives "a,b".
        if (a->conversion_tag.length > 0) catchar(&a->conversion_tag, ',');
        catvstring(&a->conversion_tag, arg);
        return 1;
    case K_REPROCESS:
        *holdit |= MM_HOLDIT_REPROCESS;
        // The status is returned in the first delivery pass alone. In the reprocessing pass the
        // result is 1, so the alias is then expanded instead of being put off again.
        return delivering && c->mm_reprocessing == 0 ? MM_ALIAS_REPROCESS : 1;
    case K_SINGLE:
        *holdit |= MM_HOLDIT_SINGLE;
        return 1;
    case K_TO:
        copyvstring(&a->header_to, arg);
        return 1;
    case K_PREFIX_TEXT:
        append_pieces(&a->prefix_text, arg);
        return 1;
    case K_SUFFIX_TEXT:
        append_pieces(&a->suffix_text, arg);
        return 1;
    case K_ERROR_TEXT:
        copyvstring(&a->error_text, arg);
        return 1;
    case K_PRESENCE:
        copyvstring(&a->presence, arg);
        return 1;
    case K_AUTOSECRETARY:
        copyvstring(&a->autosecretary, arg);
        return 1;
    case K_NOSOLICIT:
        // The context cannot be null here, because the test ahead of the switch has already
        // returned for this code.
        c->mm_nosolicit = true;
        return mm_check_nosolicit_vstring(&c->mm_solicit, arg, &a->error_text) == 0 ? MM_ALIAS_NO_SOLICITING : 1;
    case K_CAPTURE:
        capture(c, arg, private_list, a);
        return 1;
    default:
        // Slots count from 0, so code 80 ("optin" and "optin1") is slot 0 and code 83 is slot 3.
        // Other codes without a branch are accepted and change nothing.
        if (code >= K_OPTIN && code <= K_OPTIN4) optin(code - K_OPTIN, arg, a);
        return 1;
    }
}
