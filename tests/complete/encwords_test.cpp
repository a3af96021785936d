// Tests of the header rewriting for the destination channel: the encoded-word conversion
// through the charset-conversion mapping and the real charset tables, with Python's
// email.header as the oracle of the decoded text, and the per-code rewriting.
#include "complete_fixture.h"

#include "charset/charset.h"
#include "config/pools.h"
#include "config/image.h"
#include "rewrite/mapping.h"
#include "support/charset_tables.h"
#include "syntax/encoded_words.h"
#include "syntax/header_labels.h"
#include "syntax/header_options.h"

#include <cstdlib>

using namespace complete_test;

namespace {

std::string line_value(const he_line_buffer *l) {
    std::string out(l->ltext.body, static_cast<size_t>(l->ltext.length));
    for (const bigvstringl *o = l->lover; o != nullptr; o = o->link)
        out.append(o->val.body, static_cast<size_t>(o->val.length));
    return out;
}

class RewriteTest : public CompleteTest {
  protected:
    void SetUp() override {
        CompleteTest::SetUp();
        he_init_header(h_);
        ctx_->mm_destination_channel = &chan(TCP);
        ctx_->mm_real_channel = &chan(TCP);
    }
    void TearDown() override {
        he_dispose_header(h_);
        mm_master_record &m = *master_;
        for (void **p : {reinterpret_cast<void **>(&m.map_names), reinterpret_cast<void **>(&m.map_string_pool),
                         reinterpret_cast<void **>(&m.map_wild_pool), reinterpret_cast<void **>(&m.map_count),
                         reinterpret_cast<void **>(&m.known_mapping), reinterpret_cast<void **>(&m.known_mapping_map),
                         reinterpret_cast<void **>(&m.wild_pool)}) {
            os_free(*p);
            *p = nullptr;
        }
        for (char *&p : m.string_pool) {
            os_free(p);
            p = nullptr;
        }
        dispose_vstringl_list(&mm_file_member_list);
        ch_end();
        ch_environment = {};
        CompleteTest::TearDown();
    }
    // Loads the charset tables and a charset-conversion mapping.
    void load(const std::string &entries) {
        orve_test::write_file(path("mappings"), "CHARSET-CONVERSION\n" + entries);
        write_tailor({"ORVE_QUEUE=" + queue_, "ORVE_TMP=" + dir_ + "/", "ORVE_TABLE=" + dir_ + "/",
                      orve_test::copy_charset_tables(dir_), "ORVE_CHARSET_DATA=" + path("charset.img"),
                      "ORVE_MAPPING_FILE=" + path("mappings")});
        drop_tailor();
        ch_end();
        ch_environment = {};
        unsetenv("ORVE_CHARSET_DATA");
        ASSERT_EQ(ch_init(), 9);
        master_->map_names_size = 32;
        master_->wild_pool_size = 8000;
        ASSERT_TRUE(mm_read_mapping_file()) << vtext(mm_global_reply.rp_line);
        vstring name = vs("CHARSET-CONVERSION");
        master_->char_conversion_map_index = mm_find_mapping(&name, false);
        ASSERT_GT(master_->char_conversion_map_index, 0);
    }
    he_line_buffer *add(he_line_types t, const std::string &value) {
        vstring v = vs(value);
        he_add_vstring_header(&v, t, t, HE_ADD_LAST, h_);
        he_line_buffer *l = h_[t];
        while (l->lnext != nullptr)
            l = l->lnext;
        return l;
    }
    std::string convert(he_line_types t, const std::string &value) {
        he_dispose_header(h_);
        add(t, value);
        mmc_rewrite_header(ctx_, h_, true, true);
        return h_[t] != nullptr ? line_value(h_[t]) : "<gone>";
    }
    he_header h_;
};

constexpr const char *TO_UTF8 = "  IN-CHAN=*;OUT-CHAN=*;IN-CHARSET=ISO-8859-1  OUT-CHARSET=UTF-8\n"
                                "  IN-CHAN=*;OUT-CHAN=*;IN-CHARSET=US-ASCII  OUT-CHARSET=ISO-8859-1\n";

TEST_F(RewriteTest, EncodedWordsConverted) {
    load(TO_UTF8);
    struct c {
        const char *name;
        he_line_types type;
        std::string in, out;
    };
    const c cases[] = {
        {"Q to UTF-8", he_subject, "=?ISO-8859-1?Q?Caf=E9?=", "=?UTF-8?Q?Caf=C3=A9?="},
        {"B US-ASCII atom raw", he_subject, "=?US-ASCII?B?SGVsbG8=?=", "Hello"},
        {"text field blank raw", he_subject, "=?US-ASCII?Q?Hello_World?=", "Hello World"},
        {"phrase keeps the word", he_keywords, "=?US-ASCII?Q?Hello_World?=", "=?ISO-8859-1?Q?Hello_World?="},
        {"text between kept", he_subject, "a =?ISO-8859-1?Q?=E9?=  b =?ISO-8859-1?Q?=E8?= c",
         "a =?UTF-8?Q?=C3=A9?=  b =?UTF-8?Q?=C3=A8?= c"},
        {"abandoned word", he_subject, "=?ISO-8859-1?Q?a?b=", "=?ISO-8859-1?Q?a?b="},
        {"unknown charset", he_subject, "=?X-NONE?Q?a?=", "=?X-NONE?Q?a?="},
        {"no word", he_subject, "plain = ? text", "plain = ? text"},
        // A raw word between encoded words would lose its blanks on decoding: kept encoded.
        {"raw beside an encoded word", he_subject, "=?ISO-8859-1?Q?Caf=E9?= =?US-ASCII?Q?au?=",
         "=?UTF-8?Q?Caf=C3=A9?= =?ISO-8859-1?Q?au?="},
        // The closing "=" of a word left alone does not open the next one.
        {"closing = opens no word", he_subject, "=?X-NONE?Q?Q?=?ISO-8859-1?Q?Caf=E9?=",
         "=?X-NONE?Q?Q?=?ISO-8859-1?Q?Caf=E9?="},
        {"raw text holding =?", he_subject, "=?US-ASCII?Q?x=3D=3Fy?=", "=?ISO-8859-1?Q?x=3D=3Fy?="},
    };
    for (const c &k : cases) {
        SCOPED_TRACE(k.name);
        EXPECT_EQ(convert(k.type, k.in), k.out);
    }
}

TEST_F(RewriteTest, RelabelAndLanguage) {
    load("  IN-CHAN=*;OUT-CHAN=*;IN-CHARSET=ISO-8859-1  OUT-CHARSET=X-LATIN;RELABEL-ONLY=1\n"
         "  IN-CHAN=*;OUT-CHAN=*;IN-CHARSET=US-ASCII  OUT-CHARSET=ISO-8859-1;OUT-LANGUAGE=*de\n"
         "  IN-CHAN=*;OUT-CHAN=*;IN-CHARSET=UTF-8  OUT-CHARSET=ISO-8859-1;OUT-LANGUAGE=fr\n");
    EXPECT_EQ(convert(he_subject, "=?ISO-8859-1?Q?Caf=E9?="), "=?X-LATIN?Q?Caf=E9?=");
    EXPECT_EQ(convert(he_keywords, "=?US-ASCII?Q?a_b?="), "=?ISO-8859-1*de?Q?a_b?=");
    EXPECT_EQ(convert(he_keywords, "=?US-ASCII*en?Q?a_b?="), "=?ISO-8859-1*en?Q?a_b?=");
    EXPECT_EQ(convert(he_keywords, "=?UTF-8*en?Q?a_b?="), "=?ISO-8859-1*fr?Q?a_b?=");
}

TEST_F(RewriteTest, ManyWordsOneMap) {
    load(TO_UTF8);
    std::string in;
    for (int i = 0; i < 100; i++)
        in += (i ? " " : "") + std::string("=?ISO-8859-1?Q?=E9?=");
    const std::string out = convert(he_subject, in);
    EXPECT_EQ(out.find("ISO-8859-1"), std::string::npos);
    ASSERT_NE(ctx_->mm_charset_map, nullptr);
    EXPECT_GE(ctx_->mm_charset_map->srccs, 1);
    // A long UTF-8 text is split into several words, never inside a character.
    const std::string long_word = "=?ISO-8859-1?Q?" + [] {
        std::string s;
        for (int i = 0; i < 60; i++)
            s += "=E9";
        return s;
    }() + "?=";
    const std::string split = convert(he_subject, long_word);
    EXPECT_NE(split.find("?= =?UTF-8?Q?"), std::string::npos) << split;
    for (size_t p = 0; (p = split.find("?Q?", p)) != std::string::npos; p += 3)
        EXPECT_EQ(split.compare(p + 3, 4, "=C3="), 0) << split.substr(p);
}

// Python's email.header reads the same text before and after the conversion.
TEST_F(RewriteTest, PythonDecodesTheSameText) {
    load(TO_UTF8);
    const std::vector<std::string> lines = {
        "=?ISO-8859-1?Q?Caf=E9?=",
        "=?ISO-8859-1?Q?Caf=E9?= au lait",
        "Re: =?ISO-8859-1?Q?=C0_bient=F4t?=",
        "=?ISO-8859-1?B?w6k=?=",
        "=?US-ASCII?Q?Hello_World?=",
        "=?US-ASCII?B?SGVsbG8=?= there",
        "a =?ISO-8859-1?Q?=E9?= b",
        "=?ISO-8859-1?Q?a?= =?ISO-8859-1?Q?b?=",
        "=?ISO-8859-1?Q?=E9t=E9?= =?US-ASCII?Q?ok?=",
        "=?ISO-8859-1?Q?x_?= y",
        "=?ISO-8859-1?Q?=BFQu=E9_tal=3F?=",
        "=?ISO-8859-1?Q?under=5Fscore?=",
        "=?ISO-8859-1?Q?equals=3Dsign?=",
        "=?ISO-8859-1?Q?" + std::string(40, 'z') + "=E9" + std::string(40, 'z') + "?=",
        "plain text only",
        "=?US-ASCII?Q?a?= b =?US-ASCII?Q?c?=",
        "=?ISO-8859-1?Q?=FC=F6=E4?=",
        "=?ISO-8859-1?B?SGVsbG8gd29ybGQ=?=",
        "[tag] =?ISO-8859-1?Q?r=E9sum=E9?=",
        "=?ISO-8859-1?Q?question=3F?=",
    };
    std::string pairs;
    for (const std::string &in : lines) {
        const std::string out = convert(he_subject, in);
        pairs += in + "\t" + out + "\n";
    }
    const std::string file = path("pairs.txt");
    orve_test::write_file(file, pairs);
    const std::string script = path("check.py");
    orve_test::write_file(script, "import sys\n"
                                  "from email.header import decode_header\n"
                                  "def text(v):\n"
                                  "    parts = decode_header(v)\n"
                                  "    return ''.join(p if isinstance(p, str) else p.decode(c or 'ascii')\n"
                                  "                   for p, c in parts)\n"
                                  "bad = 0\n"
                                  "for line in open(sys.argv[1], encoding='latin-1'):\n"
                                  "    a, b = line.rstrip('\\n').split('\\t')\n"
                                  "    x = text(a)\n"
                                  "    y = text(b)\n"
                                  "    if x != y:\n"
                                  "        bad += 1\n"
                                  "        print(repr(a), repr(b), repr(x), repr(y))\n"
                                  "print('bad', bad)\n");
    FILE *p = popen(("/usr/bin/python3 " + script + " " + file).c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    pclose(p);
    EXPECT_EQ(out, "bad 0\n") << pairs;
}

TEST_F(RewriteTest, CodesOfTheTable) {
    master_->received_domain = vs("mx.example");
    chan(LOCAL).maxprocchars = 40;
    // A body-part header keeps From:/Date: text, 8-bit bytes starred.
    he_dispose_header(h_);
    add(he_from, "J\xe9 <j@x.example>");
    add(he_date, "never");
    mmc_rewrite_header(ctx_, h_, false, false);
    EXPECT_EQ(line_value(h_[he_from]), "J* <j@x.example>");
    EXPECT_EQ(line_value(h_[he_date]), "never");
    // An unreadable Date: becomes now with a warning; a bogus Resent-date: goes.
    he_dispose_header(h_);
    add(he_date, "never");
    add(he_resent_date, "bogus");
    mmc_rewrite_header(ctx_, h_, false, true);
    ASSERT_NE(h_[he_date_warning], nullptr);
    EXPECT_EQ(line_value(h_[he_date_warning]), "Invalid date header replaced by mx.example; original content: never");
    EXPECT_NE(line_value(h_[he_date]), "never");
    EXPECT_EQ(h_[he_resent_date], nullptr);
    // Received: kept as the hop that added it wrote it, whatever form its date has; only
    // 8-bit bytes become hex escapes.
    he_dispose_header(h_);
    const char *const kept[] = {"from a by b; 1 Feb 2024 10:00:00 +0000 (UTC)",
                                "from a (x; 1 Feb 2024 10:00:00 +0000) by b",
                                "from a by b; 15 Nov 2017 14:16:18 -0000",
                                "from a by b; Wed, 15 Nov 2017 14:16:18 GMT"};
    for (const char *r : kept)
        add(he_received, r);
    add(he_received, "from r\xe9 by b; 15 Nov 2017 14:16:18 -0000");
    mmc_rewrite_header(ctx_, h_, false, true);
    const he_line_buffer *r1 = h_[he_received];
    for (const char *r : kept) {
        ASSERT_NE(r1, nullptr);
        EXPECT_EQ(line_value(r1), r);
        r1 = r1->lnext;
    }
    ASSERT_NE(r1, nullptr);
    EXPECT_EQ(line_value(r1), "from r$E9 by b; 15 Nov 2017 14:16:18 -0000");
    // A date whose zone is -0000 (offset unknown) keeps it; +0000 stays +0000.
    struct date_row {
        he_line_types type;
        const char *in, *out;
    };
    const date_row date_rows[] = {
        {he_date, "15 Nov 2017 14:16:18 -0000", "Wed, 15 Nov 2017 14:16:18 -0000"},
        {he_date, "Wed, 15 Nov 2017 14:16:18 -0000 (unknown)", "Wed, 15 Nov 2017 14:16:18 -0000 (unknown)"},
        {he_date, "15 Nov 2017 14:16:18 +0000", "Wed, 15 Nov 2017 14:16:18 +0000"},
        {he_date, "15 Nov 2017 14:16:18 GMT", "Wed, 15 Nov 2017 14:16:18 +0000 (GMT)"},
        {he_resent_date, "15 Nov 2017 14:16:18 -0000", "Wed, 15 Nov 2017 14:16:18 -0000"},
    };
    for (const date_row &d : date_rows)
        EXPECT_EQ(convert(d.type, d.in), d.out) << d.in;
    // Final-recipient: type lower-cased; an other type keeps its blanks.
    he_dispose_header(h_);
    add(he_final_recipient, "X400; c=us");
    mmc_rewrite_header(ctx_, h_, false, true);
    EXPECT_EQ(line_value(h_[he_final_recipient]), "x400;      c=us");
    he_dispose_header(h_);
    add(he_final_recipient, "RFC822; A@B.example");
    mmc_rewrite_header(ctx_, h_, false, true);
    EXPECT_EQ(line_value(h_[he_final_recipient]), "rfc822;A@B.example");
    // Content fields are written anew from their parsed parts; one without a subtype is
    // handled as structured text.
    he_dispose_header(h_);
    add(he_content_type, "TEXT/Plain (body);   CHARSET=us-ascii");
    add(he_content_disposition, "attachment;filename=a.txt");
    mmc_rewrite_header(ctx_, h_, false, true);
    EXPECT_EQ(line_value(h_[he_content_type]), "TEXT/Plain; CHARSET=us-ascii");
    EXPECT_EQ(line_value(h_[he_content_disposition]), "attachment; filename=a.txt");
    // One character beyond maxprocchars: unchanged, 8-bit included.
    he_dispose_header(h_);
    const std::string longer = std::string(40, 'a') + "\xe9";
    add(he_subject, longer);
    mmc_rewrite_header(ctx_, h_, false, true);
    EXPECT_EQ(line_value(h_[he_subject]), longer);
}

TEST_F(RewriteTest, EmptyAddressLines) {
    he_dispose_header(h_);
    add(he_to, "");
    add(he_bcc, "");
    mmc_rewrite_header(ctx_, h_, false, true);
    EXPECT_NE(h_[he_to], nullptr);
    EXPECT_NE(h_[he_bcc], nullptr);
    chan(LOCAL).dropblank = 1;
    he_dispose_header(h_);
    add(he_to, "");
    add(he_bcc, "");
    mmc_rewrite_header(ctx_, h_, false, true);
    EXPECT_EQ(h_[he_to], nullptr);
    EXPECT_NE(h_[he_bcc], nullptr);
}

} // namespace

namespace {

// The converter's callback for inner headers: rewritten for 8-bit content, trimmed by the real
// channel's header options when it has innertrim.
TEST_F(RewriteTest, InnerHeaderRewrittenAndTrimmed) {
    load(TO_UTF8);
    orve_test::write_file(path("tcp_local_headers.opt"), "Keywords: MAXIMUM=0\n");
    ctx_->mm_8bit = true;
    ctx_->mm_header_charset8 = vs("ISO-8859-1");
    ctx_->mm_real_channel_index = TCP;
    chan(TCP).innertrim = 1;
    std::vector<he_header_options *> trims(8, nullptr);
    master_->channel_headertrim_options = trims.data();
    he_dispose_header(h_);
    add(he_subject, "caf\xe9");
    add(he_keywords, "hidden");
    mm_da_rewrite_header(ctx_, h_, false);
    ASSERT_NE(h_[he_subject], nullptr);
    EXPECT_EQ(line_value(h_[he_subject]), "=?ISO-8859-1?Q?caf=E9?=");
    EXPECT_EQ(h_[he_keywords], nullptr) << "trimmed by the channel's header options";
    ASSERT_NE(trims[TCP - 1], nullptr) << "loaded once, kept in the configuration";
    he_header_options *first = trims[TCP - 1];
    mm_da_rewrite_header(ctx_, h_, false);
    EXPECT_EQ(trims[TCP - 1], first);
    he_dispose_options(&trims[TCP - 1]);
    master_->channel_headertrim_options = nullptr;
}

} // namespace
