/* envelope_fixture.h - a configuration with rewrite rules, channels and (optionally) a mapping
 * file, a submission context, and doubles for the seams of envelope start (queue space, channel
 * filter URL, filter compilation).
 */
#ifndef ORVE_TEST_ENVELOPE_FIXTURE_H
#define ORVE_TEST_ENVELOPE_FIXTURE_H

#include "../rewrite/rewrite_fixture.h"

#include "config/image.h"
#include "core/lists.h"
#include "rewrite/mapping.h"
#include "rewrite/urlseams.h"
#include "submit/context.h"
#include "submit/envelope.h"
#include "submit/solicit.h"
#include "submit/spamslots.h"

#include <cstdlib>
#include <string>

namespace orve_test {

struct envelope_doubles {
    static envelope_doubles &get() {
        static envelope_doubles d;
        return d;
    }
    // A value of -1 reports that the free space is not known, which leaves the envelope without a
    // disk limit.
    int queue = -1, tmp = -1;
    // Zero means the channel has no filter, a positive value that there is a URL to compile, and a
    // negative value an error that ends envelope start.
    int32_t url_result = 0;
    int32_t sieve_result = 1;
    std::string sieve_reason;
    int url_calls = 0, sieve_calls = 0;
    // Filter nodes point at this record but do not own it, so it lives in the static instance and
    // outlasts them.
    mm_expression_eval record{};

    static void space(int *q, int *t) {
        *q = get().queue;
        *t = get().tmp;
    }
    static int32_t url(mm_context *, mm_channel *, int32_t, vstring *u) {
        get().url_calls++;
        // catvstrings appends, so the caller's string is emptied first.
        u->length = 0;
        catvstrings(u, "file:///filters/channel.sieve");
        return get().url_result;
    }
    // Puts a result record in front of the list and answers the chosen result.
    static int32_t sieve(mm_context *, const vstring *, const vstring *, const vstring *,
                         mm_sieve **next, int32_t, mm_channel *, vstring *reason) {
        envelope_doubles &d = get();
        d.sieve_calls++;
        if (d.sieve_result > 0) {
            // The context takes over the node and releases it when it ends or the channel changes.
            // The zero fill leaves the other fields empty.
            auto *node = static_cast<mm_sieve *>(std::calloc(1, sizeof(mm_sieve)));
            node->exp = &d.record;
            node->link = *next;
            *next = node;
        } else {
            reason->length = 0;
            catvstrings(reason, d.sieve_reason.c_str());
        }
        return d.sieve_result;
    }
    // Starts from the default answers and zero counts, so that nothing set by one test reaches the
    // next, then puts the table in place. The table is static because its address is handed over.
    void install() {
        *this = envelope_doubles{};
        static const mm_envelope_routines r = {url, sieve, nullptr, nullptr, space, nullptr};
        mm_set_envelope_routines(&r);
    }
};

class EnvelopeTest : public RewriteTest {
  protected:
    // The base set-up comes first because it provides rec_ and the tables for channels and rules.
    // The doubles are in place before the context is made, so no envelope can start without them.
    void SetUp() override {
        RewriteTest::SetUp();
        mm_master_record &m = *rec_;
        // Without limits on size or header, a refusal in these tests comes from the condition
        // under test.
        m.global_blocklimit = m.global_headerlimit = m.global_linelimit = MM_NO_LIMIT;
        m.max_header_lines = m.max_header_blocks = MM_NO_LIMIT;
        m.block_size = 1024;
        m.map_names_size = 32;
        m.wild_pool_size = 8000;
        mm_char_set_add(m.comment_chars, '!');
        tcp_ = add_channel("tcp_local", "gw.example");
        add_host("h", tcp_, "h", false);
        // This domain fails to rewrite with a plain text and no status of its own. The "." rule
        // catches the domains without a rule and routes them through host h to tcp_local.
        add_rule("unroutable.example", "$?no route to that domain");
        add_rule(".", "$U%$H@h");
        doubles().install();
        ASSERT_EQ(mmc_sbinit(&ctx_), 9);
    }
    void TearDown() override {
        // The context ends while the doubles and the configuration are still there; the base takes
        // the configuration down last.
        mmc_sbend(&ctx_);
        mm_set_envelope_routines(nullptr);
        RewriteTest::TearDown();
    }
    static envelope_doubles &doubles() { return envelope_doubles::get(); }

    // Channel names and identifiers are fixed-width fields filled with blanks, and copies of
    // sizeof(ch_chancode) bytes are made from this result, so it has exactly that length.
    static std::string padded(const std::string &name) {
        std::string s = name;
        s.resize(sizeof(ch_chancode), ' ');
        return s;
    }
    // Starts an envelope on ctx_. The identifier goes both ways: the caller's string is passed in
    // and overwritten with what mmc_winit leaves there; without one, an empty identifier is passed
    // and the outcome dropped. The returned value is the verdict, which can differ from the value
    // in the reply record: a refused address returns 96 while reply_value() gives the kind of
    // refusal.
    rp_replyval winit(const std::string &channel, const std::string &ret, std::string *id = nullptr) {
        vstring r = vs(ret);
        vstring e = vs(id != nullptr ? *id : "");
        const std::string name = padded(channel);
        rp_replyval v = mmc_winit(ctx_, name.c_str(), &r, &e);
        if (id != nullptr) *id = str(e);
        return v;
    }
    std::string reply_text() const { return str(ctx_->mm_local_reply.rp_line); }
    int32_t reply_status() const { return ctx_->mm_local_reply.os_val1; }
    rp_replyval reply_value() const { return ctx_->mm_local_reply.rp_val; }
    mm_channel &tcp() { return chan(tcp_); }

    int16_t tcp_ = 0;
    mm_context *ctx_ = nullptr;
};

} // namespace orve_test

#endif
