/* directory_filters.cpp - directory filters and the automatic reply script (see
 * directory_filters.h for the keys, the caches, the statuses and the script's form).
 *
 * Functions: mm_autoreply_script_text, mm_autoreply_script, mm_set_alias_sieve_routines, and in
 * orve::dirfilter the reply attribute handlers, the domain, user or group and HOH filters.
 *
 * Ownership: result records and mm_sieve nodes go on the submission's lists (mm_last_expression,
 * mm_last_sieve), which free them with the submission; a compiled filter is counted by its
 * holders (refcount: the process cache and each result record). Directory values read for a
 * filter are freed once its script is built.
 */
#include "alias/directory_filters.h"

#include "alias/alias.h"
#include "alias/server_rules.h"
#include "config/master.h"
#include "core/lists.h"
#include "core/openhash.h"
#include "core/symtab.h"
#include "core/vstring.h"
#include "expr/expr.h"
#include "os/trace.h"
#include "platform/ldpool.h"
#include "rewrite/caches.h"
#include "rewrite/urls.h"
#include "rewrite/urltemplate.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <strings.h>

namespace {

// Opening of every reply script. It captures the incoming subject and sender into the variables
// that translate refers to as ${subject} and ${from}, so it has to come before the vacation
// action. The text ends right after ":hours ", which means the next thing appended must be the
// number.
constexpr const char OPENING[] = "require [\"vacation\",  \"variables\"];"
                                 "if header :matches \"subject\" \"*\" {set \"subject\" \"${1}\";}else {set \"subject\" \"\";};"
                                 "if header :matches \"from\" \"*\" {set \"from\" \"${1}\";}else {set \"from\" \"\";};"
                                 " vacation :hours ";
// sizeof counts the terminating null, hence the minus one. Editing the opening stops the build
// until this length is changed with it.
static_assert(sizeof OPENING - 1 == 205, "the reply script's opening");

// Domain filters share this one fixed bucket of mm_last_expression; the other kinds are spread by
// a hash of their key.
constexpr int32_t DOMAIN_BUCKET = 1;
constexpr int32_t BUCKET_BITS = 5;
constexpr int32_t VACATION_FILE_MAX = 256;
constexpr int LDAP_CODE_NO_OBJECT = 32;

bool no_compile(mm_context *, const bigvstring *, const bigvstringl *, int32_t, bool, sy_expression **exp,
                vstringl **str, uint32_t *required, vstring *reason) {
    *exp = nullptr;
    *str = nullptr;
    *required = 0;
    reason->length = 0;
    return false;
}
// Returning null makes attach stop with 0 before any record or sieve node is linked.
mm_expression_eval *no_eval(mm_expression_cache *) {
    return nullptr;
}
// Shared by all contexts in the process; attach calls through it each time it compiles a filter or
// makes a record.
mm_alias_sieve_routines routines = {no_compile, no_eval};

bool tracing(const mm_context *c) {
    return c != nullptr && c->mm_context_debug > 1;
}

// The unsigned parameter matters: bytes from 0x80 up, such as those of UTF-8 text, do not count as
// controls and are kept.
bool is_control(unsigned char c) {
    return c < 0x20 || c == 0x7f;
}

// Two characters, a backslash and an n, not a newline byte.
const char *const LINE_BREAK = "\\n";

// One subject or text translated into the inside of a quoted Sieve string.
void translate(std::string &out, std::string_view in, bool text, bool *ends_in_break) {
    // Progress through the words $FROM and $SUBJECT: 0 is outside a word, 1 follows a "$", 10 to
    // 12 follow F, R, O, and 20 to 25 follow S through C. In state 25 only a T completes the word.
    int state = 0;
    bool literal = false;
    // Where the output stood before the latest "$" was written, so that a completed word can
    // replace everything written since.
    size_t mark = out.size();
    bool broke = false; // the last thing written was the line-break escape
    auto put = [&](std::string_view s, bool is_break = false) {
        out.append(s);
        broke = is_break;
    };
    for (const char ch : in) {
        const unsigned char c = static_cast<unsigned char>(ch);
        // The previous character was a backslash. Only printable, non-space characters survive it;
        // a blank, control or high byte is dropped along with the backslash. The state goes back
        // to 0, so "\$FROM" comes out as plain "$FROM" and starts no substitution.
        if (literal) {
            literal = false;
            state = 0;
            if (c >= '!' && c <= '~') {
                // A quote or backslash has to be escaped again, or it would end or alter the Sieve
                // string being written.
                if (c == '"' || c == '\\')
                    put(std::string{'\\', ch});
                else if (text && c == 'n')
                    put(LINE_BREAK, true);
                else
                    put(std::string(1, ch));
            }
            continue;
        }
        // Nothing is written yet, so a backslash at the very end of the input disappears.
        if (c == '\\') {
            literal = true;
            continue;
        }
        if (c == '"') {
            put("\\\"");
            state = 0;
            continue;
        }
        // Controls other than tab are dropped, but a newline in text becomes the escape. A CR LF
        // pair therefore gives one break. In a subject both vanish, which keeps it on one line.
        if (c != '\t' && is_control(c)) {
            if (text && c == '\n') put(LINE_BREAK, true);
            state = 0;
            continue;
        }
        // In text a "$" stands for a line break, while in a subject it stays as it is. Either may
        // turn out to begin a word, so the position is marked before writing.
        if (c == '$') {
            mark = out.size();
            if (text)
                put(LINE_BREAK, true);
            else
                put("$");
            state = 1;
            continue;
        }
        // Upper-cases ASCII by hand, independent of locale, for the comparison only; the output
        // keeps the letter as typed.
        const char u = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
        put(std::string(1, ch));
        const char *word = nullptr;
        // Letters are written as they are matched and taken back only if the word completes. In
        // text, "Hi $From" first becomes "Hi ", a break and "From"; at the final m the output is
        // cut back to "Hi " and "${from}" is added. "$Fred" fails at the e, so its break and
        // letters stay.
        if (state == 1 && u == 'F')
            state = 10;
        else if (state == 10 && u == 'R')
            state = 11;
        else if (state == 11 && u == 'O')
            state = 12;
        else if (state == 12 && u == 'M')
            word = "${from}";
        else if (state == 1 && u == 'S')
            state = 20;
        else if (state >= 20 && state <= 25 && u == "UBJECT"[state - 20])
            state = state == 25 ? (word = "${subject}", 0) : state + 1;
        else
            state = 0;
        if (word != nullptr) {
            // Removes the "$" or its line break together with the letters already copied.
            out.resize(mark);
            put(word);
            state = 0;
        }
    }
    *ends_in_break = broke;
}

// Unlike translate, this does no word substitution: controls are dropped, and quotes and
// backslashes are escaped so the address stays one Sieve string.
std::string quoted_address(const char *a) {
    std::string out = "\"";
    for (const char *p = a; *p != '\0'; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (is_control(c)) continue;
        if (c == '"' || c == '\\') out += '\\';
        out += *p;
    }
    return out + "\"";
}

// A negative length is taken as empty, which also avoids a huge size after the cast.
std::string text_of(const vstring &v) {
    return std::string(v.body, static_cast<size_t>(v.length > 0 ? v.length : 0));
}

// Tells a full address from a bare mailbox whose quoted name happens to contain an "@". The value
// "a@b" with its quotes gives false; the same value followed by @c gives true.
bool at_outside_quotes(const vstring &v) {
    bool quoted = false;
    for (int32_t i = 0; i < v.length; ++i) {
        // Inside quotes a backslash protects the next character, so an escaped quote does not end
        // the quoted part.
        if (v.body[i] == '\\' && quoted)
            ++i;
        else if (v.body[i] == '"')
            quoted = !quoted;
        else if (v.body[i] == '@' && !quoted)
            return true;
    }
    return false;
}

// Picks the text from which the domain and user cache keys are made: mbox when it is a full
// address, otherwise xadr.
const vstring &address_of(const orve::dirfilter::entry &e) {
    return at_outside_quotes(*e.mbox) ? *e.mbox : *e.xadr;
}

// Cuts silently at the capacity. Where a cut would matter, as with cache keys, the caller checks
// the size first.
void set_vstring(vstring *v, const std::string &s) {
    const size_t n = s.size() < static_cast<size_t>(vstring::capacity) ? s.size() : vstring::capacity;
    std::memcpy(v->body, s.data(), n);
    v->length = static_cast<int32_t>(n);
}

// Lengths are compared first, so a key that is only a prefix of another does not match; letter
// case is ignored.
bool same_name(const bigvstring &a, const std::string &key) {
    return a.length >= 0 && static_cast<size_t>(a.length) == key.size() &&
           strncasecmp(a.body, key.data(), key.size()) == 0;
}

// What differs between the three kinds of filter.
struct kind {
    // Names the filter in both the submission's records and the process cache. The prefixes
    // "domain:", "user:" and "hoh:" keep the kinds apart, since they share one process cache.
    std::string key;
    bool domain = false;
    // When false, the filter is still reused within the submission but is neither looked up in nor
    // added to the process cache.
    bool process_cache = true;
    vstring owner{};
    vstring personal{};
    bool resolve_vacation = false;
    bool vacation_done = true;
    bool fileintook = true;
    bool system = false;
    // Used as a format string with a length and a body, so a replacement must keep "%.*s" as its
    // only conversion.
    const char *parse_error = "    Error parsing user/group sieve: %.*s\n";
};

// Builds the script into the long value; 0 built, 1 nothing to attach, negative a status.
template <class Build> int32_t attach(const orve::dirfilter::entry &e, kind &k, Build build) {
    // Looks for the filter in three places, cheapest first: the submission's own records, the
    // process cache, and finally build followed by compile. Whichever supplies it, a new sieve
    // node is linked for this recipient at the end.
    mm_context *c = e.context;
    if (c == nullptr || e.sieve == nullptr) return 0;
    // A key too long for the name field is not looked up and not stored. The process cache has the
    // tighter vstring limit, so two long keys can't be cut to the same text and confused.
    const bool named = k.key.size() <= static_cast<size_t>(bigvstring::capacity);
    const bool shared = k.process_cache && k.key.size() <= static_cast<size_t>(vstring::capacity);
    // The 1 added to the hash keeps bucket 0 out of use here.
    const int32_t bucket =
        k.domain ? DOMAIN_BUCKET
                 : 1 + static_cast<int32_t>(orve::sy_hash_text(k.key.data(), static_cast<int32_t>(k.key.size()), BUCKET_BITS));
    mm_expression_eval *record = nullptr;
    if (named)
        for (mm_expression_eval *r = c->mm_last_expression[bucket]; r != nullptr && record == nullptr; r = r->link)
            if (r->cache != nullptr && same_name(r->cache->name, k.key)) record = r;
    if (record == nullptr) {
        mm_expression_cache *f = nullptr;
        vstring key{};
        if (shared) {
            set_vstring(&key, k.key);
            void *found = nullptr;
            // sy_oldsym only looks up. A hit gives a cache node whose index holds the compiled
            // filter.
            if (sy_find_open(&key, &mm_expression_hash, sy_oldsym, &found, static_cast<int32_t>(time(nullptr))) ==
                    sy_success &&
                found != nullptr) {
                auto *node = static_cast<vstringl *>(found);
                f = static_cast<mm_expression_cache *>(node->index);
                // The reference is taken while the entry's use still keeps it alive.
                f->refcount.fetch_add(1);
                mm_release_cache_use(&mm_expression_hash, node);
            }
        }
        if (f == nullptr) {
            bigvstring script{};
            bigvstringl *chain = nullptr;
            const int32_t b = build(&script, &chain);
            // A build result of 1 becomes 0, so the caller sees success with nothing attached,
            // while a negative status is passed on. The chain may already hold pieces and is freed
            // either way.
            if (b != 0) {
                dispose_bigvstringl_list(&chain);
                return b < 0 ? b : 0;
            }
            sy_expression *exp = nullptr;
            vstringl *str = nullptr;
            uint32_t required = 0;
            vstring reason{};
            const bool ok = routines.compile(c, &script, chain, c->mm_context_debug - 2, mm_environment.store_sieve, &exp, &str, &required,
                                             &reason);
            dispose_bigvstringl_list(&chain);
            // The compiler turns a syntax error into code that fails when it runs and still
            // reports the message: a directory filter with one is refused here instead.
            if (ok && reason.length > 0) {
                sy_dispose_expression(&exp);
                dispose_vstringl_list(&str);
            }
            if (!ok || reason.length > 0) {
                // A failure without a message is not an error for the recipient; only a reported
                // reason gives the syntax status.
                if (reason.length <= 0) return 0;
                if (tracing(c)) debug_write_line(k.parse_error, reason.length, reason.body);
                return MM_ALIAS_SIEVE_SYNTAX;
            }
            f = static_cast<mm_expression_cache *>(std::calloc(1, sizeof(mm_expression_cache)));
            if (f == nullptr) throw std::bad_alloc();
            if (named) biginitstring(&f->name, k.key.data(), static_cast<int32_t>(k.key.size()));
            f->addr = *e.xadr;
            f->owner = k.owner;
            f->personal = k.personal;
            f->exp = exp;
            f->str = str;
            f->required = required;
            // One reference for the result record made below.
            f->refcount = 1;
            if (shared) {
                // The cache's reference is counted before the filter is inserted, because once
                // inserted it can be found, used and released by others. If insertion fails, the
                // count returns to 1 and the filter belongs to this submission's record alone.
                f->refcount = 2;
                void *node = f;
                if (sy_find_open(&key, &mm_expression_hash, sy_newsym, &node, static_cast<int32_t>(time(nullptr))) ==
                        sy_success &&
                    node != nullptr) {
                    mm_release_cache_use(&mm_expression_hash, node);
                } else {
                    if (tracing(c)) debug_write_line("    Didn't fit in process cache\n");
                    f->refcount = 1;
                }
            }
        }
        record = routines.new_eval(f);
        if (record == nullptr) return 0;
        record->dup = false;
        // These flags go on the record and not on the compiled filter, which other submissions may
        // be sharing.
        record->vacation_done = k.vacation_done;
        record->fileintook = k.fileintook;
        record->system = k.system;
        mm_set_result_text(record, &mm_result_texts::vacation_file, nullptr);
        // Only a script that uses vacation needs the file name, so the template is not expanded
        // for others. The field was cleared just above and stays so if the expansion fails or is
        // too long.
        if (k.resolve_vacation && (f->required & MM_VACATION_REQUIRED) != 0 && mm_master_table != nullptr) {
            const mm_master_record *m = mm_master_table;
            bigvstring url{};
            biginitstring(&url, m->vacation_template.body, m->vacation_template.length > 0 ? m->vacation_template.length : 0);
            // The recipient's mail address is preferred, then mbox if it is a full address.
            // Failing both, xadr is the address and mbox is passed separately as the mailbox.
            vstring address{}, mailbox{}, subaddress{}, uid{};
            if (!e.mail_address->empty()) {
                set_vstring(&address, *e.mail_address);
            } else if (at_outside_quotes(*e.mbox)) {
                address = *e.mbox;
            } else {
                address = *e.xadr;
                mailbox = *e.mbox;
            }
            if (e.uid_vals != nullptr && e.uid_vals[0] != nullptr) initstrings(&uid, e.uid_vals[0]);
            const int32_t r = mmc_determine_url(c, nullptr, MM_URL_LEVEL_CALLER, &address, &mailbox, &subaddress, &url,
                                                VACATION_FILE_MAX, nullptr, e.arguments, &uid);
            if (r >= 1 && url.length <= VACATION_FILE_MAX) initstring(&mm_result_texts_to_set(record).vacation_file, url.body, url.length);
        }
        // Pushed at the head of its bucket, where the search at the top finds it for the next
        // recipient with the same key.
        record->link = c->mm_last_expression[bucket];
        c->mm_last_expression[bucket] = record;
    }
    // Made on every successful attach, even when the record was reused, so several recipients can
    // point to one record.
    auto *node = static_cast<mm_sieve *>(std::calloc(1, sizeof(mm_sieve)));
    if (node == nullptr) throw std::bad_alloc();
    node->exp = record;
    // next chains the filters of this entry, newest first; link chains all nodes of the
    // submission, which is how they are freed.
    node->next = *e.sieve;
    *e.sieve = node;
    node->link = c->mm_last_sieve;
    c->mm_last_sieve = node;
    return 0;
}

// Takes the address of the pointer and clears it, so calling it again on the same list does
// nothing.
void free_list(char ***list) {
    if (*list != nullptr) ldap_value_free(*list);
    *list = nullptr;
}

// Appends the rules of `vals` to the script.
void append_rules(bigvstring *script, bigvstringl **chain, char **vals) {
    int32_t err = 0;
    // The rules go after whatever the script already holds, which lets user_filter put a reply in
    // front of them.
    rule_list_t *list = rules_build(vals, &err);
    filter_build_bigvstring(list, script, chain, &err);
    rules_dispose(list);
}

} // namespace

// With mode reply, timeout 24, no subject, no addresses and the text "Away", the opening is
// followed by: 24 :reply "Away\n"; where \n is the two-character escape.
std::string mm_autoreply_script_text(int32_t mode, int32_t timeout, const std::string_view *subject, char **addresses,
                                     std::string_view text) {
    std::string s(OPENING);
    if (mode == MM_AUTOREPLY_ECHO) {
        // Echo mode ignores the configured timeout and writes zero hours.
        s += "0 :echo";
    } else {
        s += std::to_string(timeout);
        if (mode == MM_AUTOREPLY_REPLY) s += " :reply";
    }
    bool broke = false;
    // A null subject leaves the argument out, whereas an empty one still writes :subject "".
    if (subject != nullptr) {
        s += " :subject \"";
        translate(s, *subject, false, &broke);
        s += "\"";
    }
    if (addresses != nullptr && addresses[0] != nullptr) {
        s += " :addresses [";
        for (char **a = addresses; *a != nullptr; ++a) {
            if (a != addresses) s += ",";
            s += quoted_address(*a);
        }
        s += "]";
    }
    s += " \"";
    translate(s, text, true, &broke);
    // Ends the text with a line break unless the last thing written was one. The flag is from the
    // text, as the call above overwrote what the subject left in it.
    if (!broke) s += LINE_BREAK;
    s += "\";";
    return s;
}

void mm_autoreply_script(bigvstring *script, bigvstringl **chain, int32_t mode, int32_t timeout,
                         const std::string_view *subject, char **addresses, std::string_view text) {
    const std::string s = mm_autoreply_script_text(mode, timeout, subject, addresses, text);
    ssr_append_long(script, chain, s.data(), s.size());
}

void mm_set_alias_sieve_routines(const mm_alias_sieve_routines *r) {
    if (r == nullptr) {
        routines = {no_compile, no_eval};
        return;
    }
    if (r->compile != nullptr) routines.compile = r->compile;
    if (r->new_eval != nullptr) routines.new_eval = r->new_eval;
}

bool mm_alias_sieve_routines_registered() { return routines.compile != no_compile && routines.new_eval != no_eval; }

namespace orve::dirfilter {

// Frees the lists of the previous entry before setting the defaults. The reply options start at 0,
// and reply_attribute ignores everything until they are set.
void values::reset(int32_t domain_timeout) {
    release();
    autoreply_options = 0;
    internal = false;
    mode = MM_AUTOREPLY_NONE;
    subject_present = false;
    subject.clear();
    timeout = domain_timeout;
    parental_controls = false;
}

void values::release() {
    free_list(&text);
    free_list(&addresses);
    free_list(&filter_vals);
}

// The result tells who owns vals: true means v has kept the list and will free it, false leaves it
// with the caller. The first value is read without a check, so vals must hold at least one.
bool reply_attribute(values &v, int32_t index, char **vals) {
    if (v.autoreply_options == 0) return false;
    switch (index) {
    case MM_LDAP_AUTOREPLY_MODE:
        // An unknown word leaves the mode as it was.
        if (strcasecmp(vals[0], "echo") == 0)
            v.mode = MM_AUTOREPLY_ECHO;
        else if (strcasecmp(vals[0], "reply") == 0)
            v.mode = MM_AUTOREPLY_REPLY;
        return false;
    case MM_LDAP_AUTOREPLY_SUBJECT:
        // The subject is copied into a string, so the list itself is not kept.
        v.subject = vals[0];
        v.subject_present = true;
        return false;
    case MM_LDAP_AUTOREPLY_TEXT:
        free_list(&v.text);
        v.text = vals;
        return true;
    // Shares one slot with the ordinary text, and the attribute handled last is the one kept. For
    // a sender who is not internal it is ignored and the list stays with the caller.
    case MM_LDAP_AUTOREPLY_TEXT_INTERNAL:
        if (!v.internal) return false;
        free_list(&v.text);
        v.text = vals;
        return true;
    case MM_LDAP_AUTOREPLY_ADDRESSES:
        free_list(&v.addresses);
        v.addresses = vals;
        return true;
    case MM_LDAP_AUTOREPLY_TIMEOUT: {
        const char *p = vals[0];
        while (*p == ' ' || *p == '\t') ++p;
        // Insisting on a leading digit refuses signs, which strtol would accept. " 48 " gives 48,
        // while "-1", "2d" and an empty value leave the timeout from reset in place.
        if (*p < '0' || *p > '9') return false;
        char *end = nullptr;
        const long n = std::strtol(p, &end, 10);
        while (*end == ' ' || *end == '\t') ++end;
        if (*end == '\0' && n >= 0 && n <= INT32_MAX) v.timeout = static_cast<int32_t>(n);
        return false;
    }
    default:
        return false;
    }
}

// Meant for after the attributes have been handled: without a text there is nothing to send, so
// the reply is switched off as a whole.
void reply_follow(values &v) {
    if (v.text == nullptr || v.text[0] == nullptr) v.autoreply_options = 0;
}

int32_t domain_filter(const entry &e, values &, char **domain_filter, const vstring &postmaster) {
    if (domain_filter == nullptr || domain_filter[0] == nullptr || e.expanding != 0) return 0;
    const std::string address = text_of(address_of(e));
    // The last "@" is used because a quoted local part may contain one too. With no "@" at all,
    // the key is just "domain:".
    const size_t at = address.rfind('@');
    kind k;
    k.key = "domain:" + (at == std::string::npos ? std::string() : address.substr(at + 1));
    k.domain = true;
    k.owner = postmaster;
    k.fileintook = e.user;
    k.system = true;
    k.parse_error = "    Error parsing domain sieve: %.*s\n";
    return attach(e, k, [&](bigvstring *script, bigvstringl **chain) {
        append_rules(script, chain, domain_filter);
        return 0;
    });
}

// Builds one script from the automatic reply, the user's own rules, or both. The rule values are
// freed on each return, while text and addresses stay in v until its release.
int32_t user_filter(const entry &e, values &v) {
    const bool reply = v.autoreply_options != 0 && v.text != nullptr && v.text[0] != nullptr;
    const bool rules = v.filter_vals != nullptr && v.filter_vals[0] != nullptr;
    if (!reply && !rules) {
        free_list(&v.filter_vals);
        return 0;
    }
    kind k;
    k.key = "user:" + text_of(address_of(e));
    // The key holds only the address and does not tell an internal reply from an external one.
    // Keeping external replies out of the process cache stops one text from being found in place
    // of the other.
    k.process_cache = !reply || v.internal;
    k.owner = *e.xadr;
    if (e.arguments != nullptr) k.personal = e.arguments->personal_name;
    k.resolve_vacation = true;
    k.vacation_done = false;
    k.fileintook = e.user;
    const int32_t r = attach(e, k, [&](bigvstring *script, bigvstringl **chain) {
        if (reply) {
            const std::string_view subject(v.subject);
            mm_autoreply_script(script, chain, v.mode, v.timeout, v.subject_present ? &subject : nullptr, v.addresses,
                                v.text[0]);
        }
        // Rules follow the reply because the script's opening holds the require line, which Sieve
        // wants at the start.
        if (rules) append_rules(script, chain, v.filter_vals);
        return 0;
    });
    free_list(&v.filter_vals);
    return r;
}

// The key is the DN itself, so users who refer to the same entry share one compiled filter.
int32_t hoh_filter(const entry &e, values &v, char **vals) {
    if (!v.parental_controls || vals[0] == nullptr || e.context == nullptr) return 0;
    const mm_master_record *m = mm_master_table;
    if (m == nullptr) return 0;
    mm_context *c = e.context;
    kind k;
    k.key = std::string("hoh:") + vals[0];
    // Runs only when neither cache has the filter, so a hit costs no directory search and uses the
    // owner stored with the compiled filter.
    return attach(e, k, [&](bigvstring *script, bigvstringl **chain) -> int32_t {
        const int32_t uind = mmc_find_url(c, mm_url_ldap);
        if (uind == 0) return MM_ALIAS_NO_DATABASE;
        mmc_close_url(c, uind, mm_url_ldap); // cleared and held as an LDAP context
        const std::string filter_attr = text_of(m->ldap_attr_hoh_filter), owner_attr = text_of(m->ldap_attr_hoh_owner);
        // The DN is escaped for its place in the URL and never cut.
        const std::string url = "ldap:///" + ldpool_url_escape(vals[0]) + "?" + filter_attr + "," + owner_attr + "?base";
        timeval tv = url_ldap_timeout();
        LDAPMessage *res = nullptr;
        const int rc = LdPool_URL_Search_ST(mm_environment.ld_pool, url.c_str(), 0, &tv, &res);
        // The result is handed to the URL context before rc is examined. Every exit from here on
        // closes that context instead of freeing res itself.
        mm_url_ldap_data *d = &mm_url_contexts[uind].u.ldap_data;
        d->ld_result = res;
        // Returns 1, which attach turns into 0: a dangling or incomplete reference leaves the user
        // without this filter but does not fail the address.
        auto ignore = [&](const char *why) {
            if (tracing(c)) debug_write_line("%s", why);
            mmc_close_url(c, uind, mm_url_none);
            return 1;
        };
        if (rc != 0) {
            if (tracing(c)) debug_write_line("  Search failed: %s (%d)\n", ldap_err2string(rc), rc);
            // A missing entry is a fact about the data and is ignored; other search errors mean
            // the directory couldn't answer and are reported as such.
            if (rc == LDAP_CODE_NO_OBJECT) return ignore("  HOH entry not found; ignoring reference\n");
            mmc_close_url(c, uind, mm_url_none);
            return MM_ALIAS_NO_DATABASE;
        }
        LDAPMessage *entry = nullptr;
        if (LdPool_First_Entry(res, &entry) != 0 || entry == nullptr)
            return ignore("  HOH entry not found; ignoring reference\n");
        char **owner = nullptr, **filter = nullptr;
        if (LdPool_Get_Values(entry, owner_attr.c_str(), &owner) != 0 || owner == nullptr || owner[0] == nullptr ||
            owner[0][0] == '\0') {
            free_list(&owner);
            return ignore("  HOH owner not found; ignoring reference\n");
        }
        if (LdPool_Get_Values(entry, filter_attr.c_str(), &filter) != 0 || filter == nullptr || filter[0] == nullptr) {
            free_list(&owner);
            free_list(&filter);
            return ignore("  HOH sieve not found; ignoring reference\n");
        }
        // k is captured by reference and attach copies its owner only after this callback returns,
        // so the value set here reaches the compiled filter.
        initstrings(&k.owner, owner[0]);
        append_rules(script, chain, filter);
        free_list(&owner);
        free_list(&filter);
        mmc_close_url(c, uind, mm_url_none);
        return 0;
    });
}

} // namespace orve::dirfilter
