/* The automatic reply script of the directory filters: exact texts of its parts, the
 * translation of subjects, texts and addresses, long values across node boundaries, and every
 * script compiling with the filter layer's compiler. */
#include "alias_fixture.h"

#include "alias/directory_filters.h"
#include "alias/server_rules.h"
#include "core/lists.h"
#include "expr/expr.h"
#include "sieve/sieve.h"

#include <cstring>

namespace {

using namespace alias_test;

const std::string OPENING = "require [\"vacation\",  \"variables\"];"
                            "if header :matches \"subject\" \"*\" {set \"subject\" \"${1}\";}else {set \"subject\" \"\";};"
                            "if header :matches \"from\" \"*\" {set \"from\" \"${1}\";}else {set \"from\" \"\";};"
                            " vacation :hours ";

struct address_list {
    std::vector<std::string> texts;
    std::vector<char *> ptrs;
    explicit address_list(std::vector<std::string> t) : texts(std::move(t)) {
        for (auto &s : texts) ptrs.push_back(s.data());
        ptrs.push_back(nullptr);
    }
    char **get() { return texts.empty() ? nullptr : ptrs.data(); }
};

class ReplyScript : public AliasTest {
  protected:
    void SetUp() override {
        AliasTest::SetUp();
        rec_->max_variables = 128; // as the option file's default leaves it
    }
    // Compiles a script held in a long value; the compiler's message when it fails.
    bool compiles(const bigvstring &first, const bigvstringl *chain, std::string *why) {
        sy_expression *exp = nullptr;
        vstringl *kept = nullptr;
        uint32_t required = 0;
        vstring reason{};
        const bool ok = mmc_compile_sieve_chain(ctx_, &first, chain, 0, false, &exp, &kept, &required, &reason);
        *why = str(reason);
        // A syntax error compiles into code that fails at run time, with the message kept.
        if (ok && reason.length == 0) { EXPECT_NE(required & MM_VACATION_REQUIRED, 0u); }
        sy_dispose_expression(&exp);
        dispose_vstringl_list(&kept);
        return ok && reason.length == 0;
    }
    bool compiles(const std::string &text, std::string *why) {
        bigvstring first{};
        bigvstringl *chain = nullptr;
        ssr_append_long(&first, &chain, text.data(), text.size());
        const bool ok = compiles(first, chain, why);
        dispose_bigvstringl_list(&chain);
        return ok;
    }
};

TEST_F(ReplyScript, PartsAndTranslations) {
    EXPECT_EQ(OPENING.size(), 205u);
    struct row {
        const char *what;
        int32_t mode, timeout;
        const char *subject; // null: none
        std::vector<std::string> addresses;
        std::string text;
        std::string want; // after the opening
    };
    const row rows[] = {
        {"echo", MM_AUTOREPLY_ECHO, 24, nullptr, {}, "away", "0 :echo \"away\\n\";"},
        {"reply", MM_AUTOREPLY_REPLY, 24, nullptr, {}, "away", "24 :reply \"away\\n\";"},
        {"no mode", MM_AUTOREPLY_NONE, 168, nullptr, {}, "away", "168 \"away\\n\";"},
        {"subject word", 0, 1, "Re: $SUBJECT", {}, "x", "1 :subject \"Re: ${subject}\" \"x\\n\";"},
        {"letter after", 0, 1, "$SUBJECTs", {}, "x", "1 :subject \"${subject}s\" \"x\\n\";"},
        {"lower case word", 0, 1, "$subject", {}, "x", "1 :subject \"${subject}\" \"x\\n\";"},
        {"broken word", 0, 1, "$SUBJ-ECT $FRO", {}, "x", "1 :subject \"$SUBJ-ECT $FRO\" \"x\\n\";"},
        {"from word", 0, 1, nullptr, {}, "Hi $FROM", "1 \"Hi ${from}\\n\";"},
        {"dollar line", 0, 1, nullptr, {}, "a$b", "1 \"a\\nb\\n\";"},
        {"final line feed", 0, 1, nullptr, {}, "line one\nline two\n", "1 \"line one\\nline two\\n\";"},
        {"final dollar", 0, 1, nullptr, {}, "end$", "1 \"end\\n\";"},
        {"quotes", 0, 1, "say \"hi\"", {}, "a\"b", "1 :subject \"say \\\"hi\\\"\" \"a\\\"b\\n\";"},
        {"escaped", 0, 1, "\\\"q\\\\ \\n\\x01", {}, "\\n\\\\\\\"", "1 :subject \"\\\"q\\\\ nx01\" \"\\n\\\\\\\"\\n\";"},
        {"backslash ends", 0, 1, "s\\", {}, "t\\", "1 :subject \"s\" \"t\\n\";"},
        {"controls", 0, 1, "a\x01\tb\r\n", {}, "c\x7f\x02\td\r\ne", "1 :subject \"a\tb\" \"c\td\\ne\\n\";"},
        {"eight bit", 0, 1, "R\xc3\xa9", {}, "\xe2\x82\xac", "1 :subject \"R\xc3\xa9\" \"\xe2\x82\xac\\n\";"},
        {"addresses",
         0,
         2,
         nullptr,
         {"a@x.example", "q\"b@x.example", "back\\slash@x.example", "c\x01tl@x.example"},
         "x",
         "2 :addresses [\"a@x.example\",\"q\\\"b@x.example\",\"back\\\\slash@x.example\",\"ctl@x.example\"] \"x\\n\";"},
    };
    for (const row &r : rows) {
        address_list a(r.addresses);
        const std::string_view subject = r.subject != nullptr ? std::string_view(r.subject) : std::string_view();
        const std::string s =
            mm_autoreply_script_text(r.mode, r.timeout, r.subject != nullptr ? &subject : nullptr, a.get(), r.text);
        EXPECT_EQ(s, OPENING + r.want) << r.what;
        std::string why;
        EXPECT_TRUE(compiles(s, &why)) << r.what << ": " << why;
    }
}

TEST_F(ReplyScript, LongPartsAreKeptWhole) {
    // 300 characters of addresses and 3,000 of text, behind a script that already fills most of
    // its first part, cross node boundaries without losing a byte.
    address_list a({std::string(140, 'a') + "@x.example", std::string(140, 'b') + "@y.example"});
    std::string text;
    for (int i = 0; text.size() < 3000; ++i) text += "line " + std::to_string(i) + " $FROM \"quoted\" ";
    const std::string_view subject("Re: $SUBJECT");
    bigvstring first{};
    bigvstringl *chain = nullptr;
    const std::string before = "# " + std::string(1000, 'p') + "\n";
    ssr_append_long(&first, &chain, before.data(), before.size());
    mm_autoreply_script(&first, &chain, MM_AUTOREPLY_REPLY, 24, &subject, a.get(), text);
    std::string all(first.body, static_cast<size_t>(first.length));
    int nodes = 0;
    for (bigvstringl *n = chain; n != nullptr; n = n->link, ++nodes) {
        EXPECT_LE(n->val.length, bigvstring::capacity);
        all.append(n->val.body, static_cast<size_t>(n->val.length));
    }
    EXPECT_GE(nodes, 3);
    EXPECT_EQ(all, before + mm_autoreply_script_text(MM_AUTOREPLY_REPLY, 24, &subject, a.get(), text));
    EXPECT_NE(all.find("\"" + a.texts[0] + "\",\"" + a.texts[1] + "\""), std::string::npos);
    EXPECT_NE(all.find("line 99 ${from} \\\"quoted\\\" "), std::string::npos);
    std::string why;
    EXPECT_TRUE(compiles(first, chain, &why)) << why;
    dispose_bigvstringl_list(&chain);
}

} // namespace
