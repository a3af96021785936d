// vacation, notify and novacation: when a reply is recorded and with what, over list and
// auto-reply headers shaped like real ones; the digest checked against libcrypto's MD4.
#include "action_fixture.h"

#include "config/master.h"

#include <fstream>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <sstream>

namespace {

using orve_test::ActionTest;

// Reads the file in binary, so CRLF line ends reach the tests unchanged. A file that cannot be
// opened gives an empty string, not an error, so a test that would pass for the wrong reason on
// empty input asserts non-empty content first.
std::string fixture(const std::string &name) {
    std::ifstream in(std::string(ORVE_FIXTURES) + "/sieve/" + name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Base64 of libcrypto's MD4 (legacy provider, private context); empty when it is not there.
std::string md4_base64(const std::string &text) {
    // A context of its own keeps the legacy provider out of the process-wide default context, so
    // computing the expected digest does not change what other libcrypto users in this process
    // see.
    OSSL_LIB_CTX *ctx = OSSL_LIB_CTX_new();
    OSSL_PROVIDER *legacy = OSSL_PROVIDER_load(ctx, "legacy");
    // A missing provider or algorithm leaves md4 null. The digest step is then skipped, out stays
    // empty, and the callers take that as "no oracle".
    EVP_MD *md4 = legacy != nullptr ? EVP_MD_fetch(ctx, "MD4", nullptr) : nullptr;
    std::string out;
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (md4 != nullptr && EVP_Digest(text.data(), text.size(), d, &n, md4, nullptr) == 1) {
        // MD4 gives 16 bytes, which encode to 24 characters plus the NUL that EVP_EncodeBlock adds
        // but does not count in its result. The buffer holds digests of up to 45 bytes (60
        // characters and the NUL); a longer digest needs a larger one.
        unsigned char b[64];
        const int k = EVP_EncodeBlock(b, d, static_cast<int>(n));
        out.assign(reinterpret_cast<char *>(b), static_cast<size_t>(k));
    }
    // The fetched digest goes before its provider, and the provider before the context that holds
    // both. EVP_MD_free accepts null, so only the unload needs a guard.
    EVP_MD_free(md4);
    if (legacy != nullptr) OSSL_PROVIDER_unload(legacy);
    OSSL_LIB_CTX_free(ctx);
    return out;
}

// A text as a quoted Sieve string.
std::string quoted(const std::string &s) {
    // Only the quote and the backslash need escaping, so a"b becomes "a\"b". Line breaks go in as
    // they are, and so does "${", which a script that requires variables would still expand.
    std::string q = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') q += '\\';
        q += c;
    }
    return q + "\"";
}

// Starts each test from a message that a plain vacation answers, so a test can change one
// condition and put the change in result down to it. The helpers turn a run into a short string
// that tables can compare.
class VacationTest : public ActionTest {
  protected:
    // The base class goes first because the lines after it use quick_ and ctx_. Together the three
    // settings meet the conditions for a reply: a filter address, a non-empty return address, and
    // a To field that names the filter address.
    void SetUp() override {
        ActionTest::SetUp();
        orve::cs_sets(&quick_->econtext->cache->addr, "me@local.example");
        orve::cs_sets(&ctx_->mm_return_address, "friend@else.example");
        message("From: friend@else.example\r\nTo: me@local.example\r\nSubject: Hello\r\n\r\n");
    }
    void TearDown() override {
        // A test may have pointed this at an object on its own stack, which is gone by now, so it
        // is cleared before the base class tears the contexts down.
        quick_->econtext->relatedaddress = nullptr;
        ActionTest::TearDown();
    }
    // The records of the last run, newest first.
    std::vector<const mm_vacation *> records() {
        // The pointers are borrowed from the list that hangs off rec(). Tests call this again
        // after each run instead of keeping pointers from an earlier one.
        std::vector<const mm_vacation *> out;
        for (const mm_vacation *v = rec().vacation; v != nullptr; v = v->link) out.push_back(v);
        return out;
    }
    // Runs a vacation script; "reply", "none" or the error.
    std::string replies(const std::string &script = R"(require "vacation"; vacation "away";)") {
        // An error is passed through as text, so one table can mix "reply", "none" and error
        // messages. "none" means that the script succeeded but left no record, which is how
        // suppression shows.
        const std::string r = outcome(script);
        if (r != "ok") return r;
        return records().empty() ? "none" : "reply";
    }
    // The text is a chain of counted pieces, so each is appended by its length and not up to a
    // NUL. A null chain gives an empty string.
    static std::string text_of(const bigvstringl *c) {
        std::string s;
        for (; c != nullptr; c = c->link) s.append(c->val.body, static_cast<size_t>(orve::cs_len(&c->val)));
        return s;
    }
    // The trace of one run at level 3.
    std::string traced(const std::string &script) {
        // Tracing starts before the level is raised, and the level drops to 0 before tracing
        // stops, so later runs in the same test stay quiet. The script really runs again here, and
        // its outcome is dropped, so callers check the result separately with replies().
        start_trace(0);
        ctx_->mm_context_debug = 3;
        outcome(script);
        ctx_->mm_context_debug = 0;
        return stop_trace();
    }
};

TEST_F(VacationTest, ListAndAutoReplyMessagesGetNoReply) {
    const std::string list = fixture("list_message.hdr");
    ASSERT_FALSE(list.empty());
    // The fixture supplies the header fields, and the added CRLF is the empty line that ends them.
    message(list + "\r\n");
    EXPECT_EQ(replies(), "none");
    EXPECT_NE(traced(R"(require "vacation"; vacation "away";)").find("  List-* field disables vacation"),
              std::string::npos);
    // Each of the seven fields on its own is enough.
    std::istringstream lines(list);
    std::string line;
    int fields = 0;
    while (std::getline(lines, line)) {
        // Lines that do not begin a List- field are passed over, including folded continuation
        // lines, so a folded field would be tried with its first line only.
        if (line.rfind("List-", 0) != 0) continue;
        ++fields;
        // The To field names the filter address, so the List- field is the only reason left for
        // "none". getline removes just the LF; a CR from the fixture is still on the line, and
        // adding "\n" restores the CRLF.
        message("To: me@local.example\r\n" + line + "\n\r\n");
        EXPECT_EQ(replies(), "none") << line;
    }
    // The count keeps the loop from passing without having tested anything, for example if the
    // fixture lost some of its fields.
    EXPECT_EQ(fields, 7);

    message(fixture("auto_replied.hdr") + "\r\n");
    EXPECT_EQ(replies(), "none");
    EXPECT_NE(traced(R"(require "vacation"; vacation "away";)").find("  Auto-submitted field disables vacation"),
              std::string::npos);
    // The value "no" is the one that still allows a reply, whatever its case and with a trailing
    // space ignored.
    for (const char *value : {"No", "no", "NO "}) {
        message(std::string("To: me@local.example\r\nAuto-Submitted: ") + value + "\r\n\r\n");
        EXPECT_EQ(replies(), "reply") << value;
    }
    message("To: me@local.example\r\nAuto-Submitted: auto-generated\r\n\r\n");
    EXPECT_EQ(replies(), "none");
}

// Each step switches on one reason for silence, checks the result and mostly the trace line, then
// switches it off again. The order matters: a condition left on would hide whether the next one
// works.
TEST_F(VacationTest, SuppressionRulesAndTheirTraces) {
    const std::string script = R"(require "vacation"; vacation "away";)";
    EXPECT_EQ(replies(script), "reply");

    mm_address related{};
    // With this value alone the trace reports NOTIFY=NEVER. The combination 2 | 4 tried further
    // down does not block the reply.
    related.delivery_receipt = 64;
    quick_->econtext->relatedaddress = &related;
    EXPECT_EQ(replies(script), "none");
    EXPECT_NE(traced(script).find("  NOTIFY=NEVER disables vacation"), std::string::npos);
    related.delivery_receipt = 2 | 4;
    EXPECT_EQ(replies(script), "reply");
    // The recipient's own envelope sender comes before the return address.
    vstringl from{};
    orve::cs_sets(&from.val, "<>");
    related.envelope_from = &from;
    EXPECT_EQ(replies(script), "none");
    quick_->econtext->relatedaddress = nullptr;

    // relatedaddress is null again, so the return address of the context now decides.
    orve::cs_sets(&ctx_->mm_return_address, "<>");
    EXPECT_EQ(replies(script), "none");
    EXPECT_NE(traced(script).find("  Empty return address disables vacation"), std::string::npos);
    // The text must still be a string.
    EXPECT_EQ(replies(R"(require "vacation"; vacation 5;)"), "error: Text argument to vacation must be a string");
    // A return address of length zero counts as empty, just as "<>" does.
    ctx_->mm_return_address.length = 0;
    EXPECT_EQ(replies(script), "none");
    // :noaddresses replies whatever the sender.
    EXPECT_EQ(replies(R"(require "vacation"; vacation :noaddresses "away";)"), "reply");
    orve::cs_sets(&ctx_->mm_return_address, "friend@else.example");

    // The flag is set from outside and survives into the run, so even the first vacation of the
    // script stays silent.
    rec().vacation_done = true;
    EXPECT_EQ(replies(script), "none");
    EXPECT_NE(traced(script).find("  Vacation done flag disables vacation"), std::string::npos);
    rec().vacation_done = false;

    ctx_->mm_no_vacation = true;
    EXPECT_EQ(replies(script), "none");
    EXPECT_NE(traced(script).find("  No vacation flag disables vacation"), std::string::npos);
    ctx_->mm_no_vacation = false;

    // An empty filter address is an error and not a silent "none". This comes last because the
    // address is not put back.
    orve::cs_sets(&quick_->econtext->cache->addr, "");
    EXPECT_EQ(replies(script), "error: No associated address for vacation");
}

TEST_F(VacationTest, TheFilterAddressMustBeARecipient) {
    struct field_case {
        const char *header;
        const char *expected;
    };
    // The rows show that the address is compared without regard to case, that display names and
    // group syntax are seen through, and that a later address in a field counts. The same local
    // part at another domain does not match, and neither From nor Reply-To makes the owner a
    // recipient.
    const field_case cases[] = {
        {"To: me@local.example\r\n", "reply"},
        {"To: other@local.example\r\nCc: Me <ME@Local.Example>\r\n", "reply"},
        {"Bcc: me@local.example\r\n", "reply"},
        {"Resent-To: a@x.example, me@local.example\r\n", "reply"},
        {"Resent-Cc: me@local.example\r\n", "reply"},
        {"Resent-Bcc: me@local.example\r\n", "reply"},
        {"To: friends: a@x.example, me@local.example;\r\n", "reply"},
        {"To: other@local.example\r\nCc: me@elsewhere.example\r\n", "none"},
        {"From: me@local.example\r\nReply-To: me@local.example\r\n", "none"},
        {"To: me\r\n", "reply"}, // the local host completes a bare local part
    };
    for (const field_case &c : cases) {
        message(std::string(c.header) + "Subject: x\r\n\r\n");
        EXPECT_EQ(replies(), c.expected) << c.header;
    }
    message("To: other@local.example\r\n\r\n");
    const std::string t = traced(R"(require "vacation"; vacation "away";)");
    // The Resent-Bcc line shows that the search goes on past To when nothing has matched, and the
    // last line shows that the missing match is what stopped the reply.
    for (const char *line : {"  Vacation recipient match address me@local.example", "  Checking To: fields",
                             "  Checking Resent-Bcc: fields", "  No address match; vacation disabled"})
        EXPECT_NE(t.find(line), std::string::npos) << line << "\n" << t;
    message("Cc: me@local.example\r\n\r\n");
    EXPECT_NE(traced(R"(require "vacation"; vacation "away";)").find("    Address match"), std::string::npos);
    // :addresses adds addresses of the owner.
    message("To: alias@other.example\r\n\r\n");
    EXPECT_EQ(replies(R"(require "vacation"; vacation :addresses "alias@other.example" "away";)"), "reply");
}

TEST_F(VacationTest, TagErrors) {
    struct tag_case {
        const char *args;
        const char *expected;
    };
    // Tags that exclude each other share one slot, and the error names the one that came second:
    // ":days 1 :hours 2" complains about :hours, ":echo :reply" about :reply. A zero interval with
    // :noaddresses is refused in either order. The final row is a valid call, which shows that the
    // common script text is not what fails.
    const tag_case cases[] = {
        {R"(:days 1 :days 2 "t")", "error: Multiple :days arguments given to vacation"},
        {R"(:days 1 :hours 2 "t")", "error: Multiple :hours arguments given to vacation"},
        {R"(:days "7" "t")", "error: :days argument to vacation must be an integer"},
        {R"(:hours "7" "t")", "error: :hours argument to vacation must be an integer"},
        {R"(:days (0 - 1) "t")", "error: Negative :days argument given to vacation"},
        {R"(:hours (0 - 1) "t")", "error: Negative :hours argument given to vacation"},
        {R"(:noaddresses :days 0 "t")", "error: Zero :days and :noaddresses given to vacation"},
        {R"(:noaddresses :hours 0 "t")", "error: Zero :hours and :noaddresses given to vacation"},
        {R"(:days 0 :noaddresses "t")", "error: Zero :days and :noaddresses given to vacation"},
        {R"(:mime :mime "t")", "error: Multiple :mime arguments given to vacation"},
        {R"(:reply :headers "t")", "error: Multiple :headers arguments given to vacation"},
        {R"(:echo :reply "t")", "error: Multiple :reply arguments given to vacation"},
        {R"(:headers :echo "t")", "error: Multiple :echo arguments given to vacation"},
        {R"(:subject "a" :subject "b" "t")", "error: Multiple :subject arguments given to vacation"},
        {R"(:subject 5 "t")", "error: :subject argument to vacation must be a string"},
        {R"(:noaddresses :noaddresses "t")", "error: :noaddresses argument already given to vacation"},
        {R"(:addresses "a@b.example" :noaddresses "t")", "error: Both :addresses and :noaddresses given to vacation"},
        {R"(:noaddresses :addresses "a@b.example" "t")", "error: Both :addresses and :noaddresses given to vacation"},
        {R"(:addresses "a@b.example" :addresses "c@d.example" "t")",
         "error: Multiple :addresses arguments given to vacation"},
        {R"(:addresses 5 "t")", "error: :addresses argument to vacation must be a string or list"},
        {R"(:from "x@y.example" "t")", "error: Unknown tag from given to vacation"},
        {R"(:days 1)", "error: Too few arguments given to vacation"},
        {R"(:mime)", "error: Too few arguments given to vacation"},
        {R"(5)", "error: Text argument to vacation must be a string"},
        {R"(:days 2 :reply "t")", "reply"},
    };
    for (const tag_case &c : cases)
        EXPECT_EQ(replies(std::string("require \"vacation\"; vacation ") + c.args + ";"), c.expected) << c.args;
}

TEST_F(VacationTest, IntervalsSubjectsAndForms) {
    ASSERT_EQ(replies(), "reply");
    const mm_vacation *v = records().at(0);
    // Without :days or :hours the interval is 7 days, stored as 7 * 24 = 168 hours.
    EXPECT_EQ(v->hours, 168);
    EXPECT_EQ(orve_test::str(v->stext), "Re: Hello");
    EXPECT_EQ(text_of(v->atext), "away");
    EXPECT_EQ(v->echo, 0);
    EXPECT_FALSE(v->mime);
    EXPECT_FALSE(v->notify);
    EXPECT_EQ(orve_test::str(v->recip), "");
    EXPECT_TRUE(has(mm_handle_vacation));

    struct form_case {
        const char *args;
        int32_t hours;
        int32_t echo;
    };
    // Days are multiplied by 24 and hours are stored as given, so ":days 2" gives 48 and ":hours
    // 5" gives 5. Zero is accepted when :noaddresses is absent. echo is 0 for :reply or no tag, 1
    // for :headers and 2 for :echo.
    const form_case forms[] = {
        {R"(:days 2 "t")", 48, 0},     {R"(:hours 5 "t")", 5, 0},   {R"(:days 0 "t")", 0, 0},
        {R"(:headers "t")", 168, 1}, {R"(:echo "t")", 168, 2}, {R"(:reply :days 1 "t")", 24, 0},
    };
    for (const form_case &f : forms) {
        ASSERT_EQ(replies(std::string("require \"vacation\"; vacation ") + f.args + ";"), "reply") << f.args;
        EXPECT_EQ(records().at(0)->hours, f.hours) << f.args;
        EXPECT_EQ(records().at(0)->echo, f.echo) << f.args;
    }
    // The default interval comes from this setting, in hours, and applies when the script gives
    // none. It stays at 24 for the rest of the test, where only subjects are checked.
    rec_->autoreply_timeout_default = 24;
    ASSERT_EQ(replies(), "reply");
    EXPECT_EQ(records().at(0)->hours, 24);

    struct subject_case {
        const char *header;
        const char *expected;
    };
    // "Re: " is added unless the subject already starts with exactly those four characters. Case
    // and the space both count, so "RE: x" and "Re:x" get a second prefix. A message with no
    // Subject gives an empty subject, not a bare "Re: ".
    const subject_case subjects[] = {
        {"Subject: Hello\r\n", "Re: Hello"},
        {"Subject: Re: x\r\n", "Re: x"},
        {"Subject: RE: x\r\n", "Re: RE: x"},
        {"Subject: Re:x\r\n", "Re: Re:x"},
        {"", ""},
    };
    for (const subject_case &s : subjects) {
        message(std::string("To: me@local.example\r\n") + s.header + "\r\n");
        ASSERT_EQ(replies(), "reply") << s.header;
        EXPECT_EQ(orve_test::str(records().at(0)->stext), s.expected) << s.header;
    }
    ASSERT_EQ(replies(R"(require "vacation"; vacation :subject "Gone fishing" "t";)"), "reply");
    EXPECT_EQ(orve_test::str(records().at(0)->stext), "Gone fishing");
}

TEST_F(VacationTest, HashIsTheDigestOfTheTextAsWritten) {
    const std::string oracle = md4_base64("I am away");
    // Without MD4 there is nothing to compare with, so the test is skipped and not failed.
    if (oracle.empty()) GTEST_SKIP() << "libcrypto's legacy provider (MD4) is not available";
    ASSERT_EQ(replies(R"(require "vacation"; vacation "I am away";)"), "reply");
    EXPECT_EQ(orve_test::str(records().at(0)->hash), oracle);

    // Before substitution: two values of ${who} give one digest.
    const std::string with_var = R"(require ["vacation", "variables"]; set "who" "%s"; vacation "${who} is away";)";
    // The lambda returns a value, so it has to use EXPECT: the ASSERT macros return from the
    // function without one. If a run left no record, at(0) throws and still ends the test.
    auto hash_with = [&](const std::string &who) {
        std::string s = with_var;
        s.replace(s.find("%s"), 2, who);
        EXPECT_EQ(replies(s), "reply");
        return std::make_pair(orve_test::str(records().at(0)->hash), text_of(records().at(0)->atext));
    };
    const auto ann = hash_with("Ann"), bob = hash_with("Bob");
    EXPECT_EQ(ann.second, "Ann is away");
    EXPECT_EQ(bob.second, "Bob is away");
    // Equal digests for different texts mean that a change in a variable's value does not make the
    // reply look like a new one. The next check pins down the digested text, which still has
    // "${who}" in it.
    EXPECT_EQ(ann.first, bob.first);
    EXPECT_EQ(ann.first, md4_base64("${who} is away"));

    ASSERT_EQ(replies(R"(require "vacation"; vacation :mime "I am away";)"), "reply");
    // With :mime a byte of value 3 follows the text in the digest, so the same words with and
    // without :mime have different digests.
    EXPECT_EQ(orve_test::str(records().at(0)->hash), md4_base64("I am away\x03"));
    EXPECT_TRUE(records().at(0)->mime);
    ASSERT_EQ(replies(R"(require "vacation"; vacation :subject "Out" "I am away";)"), "reply");
    // An explicit subject goes in front of the text, with CRLF between them. A subject derived
    // from the message is left out, as the first digest in this test shows.
    EXPECT_EQ(orve_test::str(records().at(0)->hash), md4_base64("Out\r\nI am away"));
}

TEST_F(VacationTest, TheThirdVacationFails) {
    EXPECT_EQ(replies(R"(require "vacation"; vacation "a"; vacation "b"; vacation "c";)"),
              "error: Too many vacations specified");
    // The error comes from the third call; the records of the first two are still there
    // afterwards.
    EXPECT_EQ(records().size(), 2u);
    // Calls that record nothing count too.
    message("To: other@local.example\r\n\r\n");
    EXPECT_EQ(replies(R"(require "vacation"; vacation "a"; vacation "b"; vacation "c";)"),
              "error: Too many vacations specified");
    // The message still names another recipient, so an allowed vacation would give "none" here.
    // The error shows that the system check does not depend on the message.
    rec().system = true;
    EXPECT_EQ(replies(), "error: Vacation specified in a system sieve script");
    rec().system = false;
}

// RFC 5230's examples that use the tags built here.
TEST_F(VacationTest, Rfc5230Examples) {
    // Section 4.1.
    const std::string days = R"(require "vacation";
vacation
  :days 23
  :addresses ["tjs@example.edu", "ts4z@landru.example.edu"]
  "I'm away until October 19.
  If it's an emergency, call 911, I guess." ;)";
    // The third address is not in the script: :addresses adds to the filter address and does not
    // replace it.
    for (const char *to : {"tjs@example.edu", "ts4z@landru.example.edu", "me@local.example"}) {
        message(std::string("To: ") + to + "\r\nSubject: Hi\r\n\r\n");
        ASSERT_EQ(replies(days), "reply") << to;
        // 23 days * 24 = 552 hours.
        EXPECT_EQ(records().at(0)->hours, 552);
        // The line break inside the quoted string is a plain LF, because the script has one there,
        // and the two spaces that indent the second line belong to the text.
        EXPECT_EQ(text_of(records().at(0)->atext), "I'm away until October 19.\n  If it's an emergency, call 911, I guess.");
    }
    message("To: someone@example.edu\r\n\r\n");
    EXPECT_EQ(replies(days), "none");

    // Section 4.5.
    message("To: me@local.example\r\nSubject: Lunch On Friday\r\n\r\n");
    ASSERT_EQ(replies(R"(require ["vacation", "variables"];
if header :matches "subject" "*" {
  vacation :subject "Automatic response to: ${1}"
           "I'm away -- send mail to foo in my absence";
})"),
              "reply");
    // The captured text is expected in lower case although the header has mixed case, so a change
    // in how match variables are filled shows up here.
    EXPECT_EQ(orve_test::str(records().at(0)->stext), "Automatic response to: lunch on friday");

    // Section 4.8: a MIME entity as the reply, kept byte for byte.
    const std::string entity = fixture("beach_reply.mime");
    ASSERT_FALSE(entity.empty());
    // Escaping is needed because a quote in the entity would end the Sieve string early and a
    // backslash would be dropped. The comparison below then covers the unescaping too.
    ASSERT_EQ(replies("require \"vacation\";\nvacation :mime " + quoted(entity) + ";"), "reply");
    EXPECT_TRUE(records().at(0)->mime);
    EXPECT_EQ(text_of(records().at(0)->atext), entity);
}

// ---- notify and novacation ----

TEST_F(VacationTest, NotifyRecordsItsRecipientAndDigest) {
    const std::string script = R"(require "notify"; notify :method "email" :options "a@b" "x" "text";)";
    // The limit the fixture starts with lets no notify through, so even the first one fails until
    // max_notifyops is raised.
    EXPECT_EQ(outcome(script), "error: Too many notifys specified");
    rec_->max_notifyops = 1;
    ASSERT_EQ(outcome(script), "ok");
    ASSERT_EQ(records().size(), 1u);
    // notify puts its record on the same list as vacation, and the notify flag tells them apart.
    // Of two plain strings the first is the subject and the second the text; a single string is
    // the text.
    const mm_vacation *v = records().at(0);
    EXPECT_TRUE(v->notify);
    EXPECT_EQ(orve_test::str(v->recip), "a@b");
    EXPECT_EQ(orve_test::str(v->stext), "x");
    EXPECT_EQ(v->hours, 1);
    EXPECT_EQ(v->echo, 0);
    EXPECT_EQ(text_of(v->atext), "text");
    EXPECT_TRUE(has(mm_handle_vacation));
    // The digested text is subject, CRLF, recipient and message text, with nothing between the
    // last two. Only this check depends on MD4, so a missing provider skips it and not the whole
    // test.
    const std::string oracle = md4_base64("x\r\na@btext");
    if (!oracle.empty()) {
        EXPECT_EQ(orve_test::str(v->hash), oracle);
    }

    ASSERT_EQ(outcome(R"(require "notify"; notify :echo :mime :low :options "a@b" "text";)"), "ok");
    v = records().at(0);
    // :low gives 0 hours, where the call without a priority tag gave 1.
    EXPECT_EQ(v->hours, 0);
    EXPECT_EQ(v->echo, 5);
    EXPECT_TRUE(v->mime);
    // Without a subject argument the field stays empty; unlike vacation, notify does not build
    // "Re: Hello" from the message.
    EXPECT_EQ(orve_test::str(v->stext), "");
    EXPECT_EQ(text_of(v->atext), "text");
    EXPECT_EQ(outcome(R"(require "notify"; notify "a"; notify "b";)"), "error: Too many notifys specified");

    struct notify_case {
        const char *args;
        const char *expected;
    };
    // The limit is still 1, so each row holds a single call. The priority tags share one slot,
    // which is why ":low :high" is refused as a repeat, and "email" is accepted as a method where
    // "mailto" is not.
    const notify_case cases[] = {
        {R"(:method "mailto" "t")", "error: Unrecognized notify :method argument"},
        {R"(:method "email" :method "email" "t")", "error: Multiple :method arguments given to notify"},
        {R"(:method 5 "t")", "error: :method argument to notify must be a string"},
        {R"(:id "a" :id "b" "t")", "error: Multiple :id arguments given to notify"},
        {R"(:id 5 "t")", "error: :id argument to notify must be a string"},
        {R"(:options "a" :options "b" "t")", "error: Multiple :options arguments given to notify"},
        {R"(:options 5 "t")", "error: :options argument to notify must be a string"},
        {R"(:low :high "t")", "error: Multiple priority arguments given to notify"},
        {R"(:echo :echo "t")", "error: Multiple :echo arguments given to notify"},
        {R"(:mime :mime "t")", "error: Multiple :mime arguments given to notify"},
        {R"(:urgent "t")", "error: Unknown tag urgent given to notify"},
        {R"(:method "email")", "error: Too few arguments given to notify"},
        {R"(5)", "error: Message argument to notify must be a string"},
        {R"(:id "n1" :normal "t")", "ok"},
    };
    for (const notify_case &c : cases)
        EXPECT_EQ(outcome(std::string("require \"notify\"; notify ") + c.args + ";"), c.expected) << c.args;
    rec().system = true;
    EXPECT_EQ(outcome(R"(require "notify"; notify "t";)"), "error: Notify specified in a system sieve script");
}

TEST_F(VacationTest, NovacationOnlyInSystemFilters) {
    EXPECT_EQ(outcome("novacation;"), "error: Novacation specified in a non-system sieve script");
    // The refused call must leave no trace: the flag is set only when the script is a system one.
    EXPECT_FALSE(ctx_->mm_no_vacation);
    rec().system = true;
    ASSERT_EQ(outcome("novacation;"), "ok");
    EXPECT_TRUE(ctx_->mm_no_vacation);
    // The system flag has to go off first, since vacation in a system script is an error and would
    // hide the effect. The flag set by novacation lives in ctx_, so it outlasts its own script and
    // silences this later one.
    rec().system = false;
    EXPECT_EQ(replies(), "none");
}

} // namespace
