/* alias_fixture.h - recipient entry with table doubles for the alias lookups: per source a
 * table of variant -> (result code, status bits, member list, display name), a record of every
 * lookup made ("personal:ann", "system:ann@local.example", "file:...", "url0:..."), and the
 * real member reader walking the member list. The local channel "l" expands aliases.
 */
#ifndef ORVE_TEST_ALIAS_FIXTURE_H
#define ORVE_TEST_ALIAS_FIXTURE_H

#include "recipient_fixture.h"

#include "config/master.h"
#include "os/database.h"

#include <map>
#include <string>
#include <vector>

namespace recipient_test {

// Answers alias lookups from tables in memory, so expansion can be tested without a database,
// alias file or directory server. A test fills the maps with an answer per variant; AliasTest puts
// the double routines in place in SetUp and restores the saved ones in TearDown. The doubles are
// static functions, so they reach their tables through one shared object, which SetUp empties
// before each test. Every lookup is noted in calls before it is answered, so a test can check the
// order of lookups and also those that found nothing.
struct alias_answer {
    // bits 0x20000000: the members take the alias's place in the header.
    alias_answer(int32_t c = 1, int32_t b = 0x20000000, std::string m = "", std::string n = "", std::string e = "")
        : code(c), bits(b), members(std::move(m)), name(std::move(n)), error_text(std::move(e)) {}
    int32_t code;
    int32_t bits;
    // Handed over as the alias line, unparsed; splitting it into members is left to the real
    // reader.
    std::string members;
    std::string name;
    std::string error_text;
};
inline std::string big(const bigvstring &b) { return std::string(b.body, static_cast<size_t>(b.length)); }

struct alias_doubles {
    static alias_doubles &get() {
        static alias_doubles d;
        return d;
    }
    // The URL sources share one table keyed by mailbox, so url0 and url1 give the same answer for
    // ann; only calls tells them apart.
    std::map<std::string, alias_answer> personal, system, file, url;
    std::vector<std::string> calls;
    int32_t missing_database = 0; // what a database without the key answers

    // Fills the outputs from the table entry and returns its code. When the variant is absent it
    // returns miss and leaves the outputs as the caller set them.
    static int32_t answer(std::map<std::string, alias_answer> &table, const vstring *variant, int32_t miss,
                          int32_t *bits, int32_t *using_, bigvstring *line, int32_t *lineptr, vstring *name,
                          mm_alias_arguments *args) {
        // The key must match exactly, letter case included, so a table has to name the variant
        // just as the lookup forms it.
        auto it = table.find(str(*variant));
        if (it == table.end())
            return miss;
        const alias_answer &a = it->second;
        *bits = a.bits;
        *using_ = 2; // the members are the items of alias_line
        biginitstring(line, a.members.data(), static_cast<int32_t>(a.members.size()));
        *lineptr = 1;
        *name = vs(a.name);
        // Set only when the answer has an error text; otherwise whatever the caller had there
        // stays.
        if (!a.error_text.empty())
            args->error_text = vs(a.error_text);
        return a.code;
    }
    static int32_t database(mm_context *, const vstring *adr, const vstring *, vstring *, int32_t db, int32_t *bits,
                            int32_t *, int32_t *using_, bigvstring *line, int32_t *lineptr, int32_t *, int32_t, bool,
                            vstring *name, bool *, bool *, int32_t *, mm_sieve **, mm_alias_arguments *args) {
        alias_doubles &d = get();
        // Any database other than the personal one is answered from the system table.
        const bool personal = db == personal_alias_database;
        d.calls.push_back((personal ? "personal:" : "system:") + str(*adr));
        return answer(personal ? d.personal : d.system, adr, d.missing_database, bits, using_, line, lineptr, name,
                      args);
    }
    static int32_t hash(mm_context *, const vstring *adr, const vstring *, vstring *, int32_t *bits, uint32_t *,
                        uint32_t *, int32_t *, int32_t *using_, bigvstring *line, int32_t *lineptr, int32_t *, int32_t,
                        bool, vstring *name, bool *, bool *, int32_t *, mm_sieve **, mm_alias_arguments *args) {
        alias_doubles &d = get();
        d.calls.push_back("file:" + str(*adr));
        // An absent key gives 0 here and for URLs; missing_database changes the miss code of the
        // databases alone.
        return answer(d.file, adr, 0, bits, using_, line, lineptr, name, args);
    }
    static int32_t url_lookup(mm_context *, mm_channel *, const vstring *, const vstring *mbox, vstring *,
                              const bigvstring *url, int32_t *bits, int32_t *, int32_t *using_, bigvstring *line,
                              int32_t *lineptr, int32_t *, int32_t, bool, vstring *name, bool *, bool *, int32_t *,
                              mm_sieve **, mm_alias_arguments *args) {
        alias_doubles &d = get();
        // Recorded as source and mailbox, for example url0:ann, with the source name SetUp put
        // into alias_urls.
        d.calls.push_back(std::string(url->body, static_cast<size_t>(url->length)) + ":" + str(*mbox));
        return answer(d.url, mbox, 0, bits, using_, line, lineptr, name, args);
    }
};

class AliasTest : public RecipientTest {
  protected:
    void SetUp() override {
        RecipientTest::SetUp();
        // Saved before anything is replaced, and also the starting point of r, so routines not
        // overridden below stay the real ones.
        saved_ = mm_get_alias_source_routines();
        // The shared object outlives a test, so tables and calls of the one before must be
        // dropped.
        alias_doubles::get() = alias_doubles{};
        mm_alias_source_routines r = saved_;
        r.lookup_database = alias_doubles::database;
        r.lookup_hash = alias_doubles::hash;
        r.lookup_url = alias_doubles::url_lookup;
        mm_set_alias_source_routines(&r);
        // Databases are enabled in the recipient entry, yet aliasmagic below still keeps them out
        // until a test changes it.
        rec_->use_alias_database = 1;
        rec_->use_personal_aliases = 1;
        rec_->alias_domains = 3; // local-part forms and forms with the host
        for (int k = 0; k < 4; k++)
            rec_->alias_urls[k] = vs("url" + std::to_string(k));
        chan(local_).aliasmagic = 4; // the alias file alone unless a test says otherwise
        ctx_->mm_aliases_allowed = 0xff;
    }
    // The routine table is not part of the fixture object, so without this the doubles would stay
    // in place for later tests.
    void TearDown() override {
        mm_set_alias_source_routines(&saved_);
        RecipientTest::TearDown();
    }
    static alias_doubles &doubles() { return alias_doubles::get(); }
    static std::string text(const rp_bufstruct &r) { return str(r.rp_line); }
    // Addresses that ended up on the local channel; remotes() does the same for the tcp channel,
    // so together they show where expanded members were sent.
    std::vector<std::string> locals() {
        std::vector<std::string> out;
        for (mm_address *a : recipients(local_))
            out.push_back(seg(a->val));
        return out;
    }
    std::vector<std::string> remotes() {
        std::vector<std::string> out;
        for (mm_address *a : recipients(tcp_))
            out.push_back(seg(a->val));
        return out;
    }

    mm_alias_source_routines saved_{};
};

} // namespace recipient_test

#endif
