/* startup_register.cpp - hands the alias layer's subaddress template to the recipient layer and
 * its expansion to the URL layer when the library is loaded, so that every mm_catsubaddress call
 * (the list envelope sender template among them) runs it, and mailto: URLs and the envelope's
 * local-user check expand through the aliases; and its lookups and member reader to the
 * recipient expansion's alias sources.
 */
#include "alias/alias.h"
#include "submit/recipient.h"

namespace {

// The recipient layer speaks of the member source as a plain number.
struct using_word {
    int32_t *outer;
    mm_alias_using value;
    explicit using_word(int32_t *o) : outer(o), value(static_cast<mm_alias_using>(*o)) {}
    ~using_word() { *outer = static_cast<int32_t>(value); }
};

int32_t lookup_database(mm_context *c, const vstring *adr, const vstring *xadr, vstring *sub, int32_t db,
                        int32_t *bits, int32_t *index, int32_t *using_, bigvstring *line, int32_t *lineptr,
                        int32_t *receipt, int32_t expanding, bool private_list, vstring *name, bool *rfor,
                        bool *rfrom, int32_t *holdit, mm_sieve **sieve, mm_alias_arguments *args) {
    using_word u(using_);
    return mm_alias_lookup_database(c, adr, xadr, sub, db, bits, index, &u.value, line, lineptr, receipt, expanding,
                                    private_list, name, rfor, rfrom, holdit, sieve, args);
}

int32_t lookup_hash(mm_context *c, const vstring *adr, const vstring *xadr, vstring *sub, int32_t *bits,
                    uint32_t *entry, uint32_t *last, int32_t *index, int32_t *using_, bigvstring *line,
                    int32_t *lineptr, int32_t *receipt, int32_t expanding, bool private_list, vstring *name,
                    bool *rfor, bool *rfrom, int32_t *holdit, mm_sieve **sieve, mm_alias_arguments *args) {
    using_word u(using_);
    return mm_alias_lookup_hash(c, adr, xadr, sub, bits, entry, last, index, &u.value, line, lineptr, receipt,
                                expanding, private_list, name, rfor, rfrom, holdit, sieve, args);
}

int32_t lookup_url(mm_context *c, mm_channel *channel, const vstring *xadr, const vstring *mbox, vstring *sub,
                   const bigvstring *url, int32_t *bits, int32_t *index, int32_t *using_, bigvstring *line,
                   int32_t *lineptr, int32_t *receipt, int32_t expanding, bool private_list, vstring *name,
                   bool *rfor, bool *rfrom, int32_t *holdit, mm_sieve **sieve, mm_alias_arguments *args) {
    using_word u(using_);
    return mm_alias_lookup_url(c, channel, xadr, mbox, sub, url, bits, index, &u.value, line, lineptr, receipt,
                               expanding, private_list, name, rfor, rfrom, holdit, sieve, args);
}

bool next_user(vstring *addr, vstring *pat, uint32_t *entry, uint32_t *last, mm_context *c, int32_t *index,
               int32_t *using_, bigvstring *line, int32_t *lineptr, const vstring *sub, mm_alias_arguments *args,
               mm_sieve **sieve, int32_t check_mail_off) {
    using_word u(using_);
    return mmc_next_user(addr, pat, entry, last, c, index, &u.value, line, lineptr, sub, args, sieve, check_mail_off);
}

[[maybe_unused]] const bool registered = [] {
    mm_set_catsubaddress_routine(mm_alias_catsubaddress);
    mm_alias_register_expansion();
    mm_alias_source_routines r = mm_get_alias_source_routines();
    r.lookup_database = lookup_database;
    r.lookup_hash = lookup_hash;
    r.lookup_url = lookup_url;
    r.next_user = next_user;
    mm_set_alias_source_routines(&r);
    return true;
}();

} // namespace
