/* Header address rewriting: line splitting at max_addresses, groups split, emptied and with
 * their comments, personal-name and comment handling, message-id lines, unparsable lines, the
 * marks and flags of the reverse mapping, and RFC 2047 names and comments. Python's email
 * package (policy SMTP) reads the addresses and names back from the output lines. */
#include "core/lists.h"
#include "rewrite/header_rewrite.h"
#include "rewrite/mapping.h"
#include "rewrite/reverse.h"
#include "rewrite_fixture.h"
#include "../syntax/charset_double.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace orve_test {
namespace {

// Settings for one rewrite call. The default limits are far above what the short test lines need,
// so a line is split only where a test lowers one of them.
struct options {
    bool ids = false, reverse = false, backward = true;
    mm_commentplaces comments = atend;
    mm_personalplaces personal = atfront;
    int32_t max_addresses = 100, max_chars = 1000;
};

// Receives one finished output line; h is the vector to append to. A long line arrives as a first
// piece plus a chain of overflow pieces, joined here in order. The function owns the chain and
// disposes of it, so a caller must not use its own pointer to it afterwards.
void collect(void *h, bigvstring *line, bigvstringl *overflow) {
    auto *out = static_cast<std::vector<std::string> *>(h);
    std::string s(line->body, static_cast<size_t>(line->length));
    for (bigvstringl *p = overflow; p != nullptr; p = p->link) s.append(p->val.body, static_cast<size_t>(p->val.length));
    out->push_back(s);
    dispose_bigvstringl_list(&overflow);
}

// Fixture with a single channel, tcp_local, whose official host is gw.example. The "." rule sends
// hosts without a rule of their own there, so the addresses in these tests resolve without further
// setup.
class HeaderRewriteTest : public RewriteTest {
  protected:
    void SetUp() override {
        RewriteTest::SetUp();
        tcp_ = add_channel("tcp_local", "gw.example");
        add_rule(".", "$U%$H@tcp_local");
        add_host("tcp_local", tcp_, "gw.example", false);
    }
    void TearDown() override {
        // The mapping tables belong to the record but are created by the mapping reader, so they
        // are released here, before the base class takes down its own setup.
        mm_master_record &m = *rec_;
        for (void *p : {static_cast<void *>(m.map_names), static_cast<void *>(m.map_string_pool),
                        static_cast<void *>(m.map_wild_pool), static_cast<void *>(m.map_count),
                        static_cast<void *>(m.known_mapping), static_cast<void *>(m.known_mapping_map),
                        static_cast<void *>(m.wild_pool)})
            os_free(p);
        RewriteTest::TearDown();
    }
    // Loads a mapping file with the given text; call it before the first rewrite that depends on
    // it. The sizes must be set before the read. A failed ASSERT leaves only this helper, not the
    // calling test.
    void mappings(const std::string &text) {
        use_tailor({"ORVE_MAPPING_FILE=" + path("mappings")});
        write_file(path("mappings"), text);
        rec_->map_names_size = 32;
        rec_->wild_pool_size = 8000;
        ASSERT_TRUE(mm_read_mapping_file()) << str(mm_global_reply.rp_line);
    }
    // Every output line of one header line, the emitted ones first.
    std::vector<std::string> rewrite(const std::string &line, const options &o = {}, mm_context *ctx = nullptr) {
        std::vector<std::string> out;
        bigvstring vs{};
        orve::cs_set(&vs, line.data(), static_cast<int32_t>(line.size()));
        bigvstringl *vsl = nullptr;
        // Lines that fill up go to collect during the call, while the last one is left in vs and
        // vsl. It is collected afterwards, which keeps the output order and means the result has
        // at least one element, possibly an empty string.
        mmc_sender_rewrite(ctx, &vs, &vsl, o.ids, o.reverse, o.backward, sourceroute, o.comments, o.personal, 0, 0,
                           o.max_addresses, o.max_chars, &out, collect);
        bigvstring last = vs;
        collect(&out, &last, vsl);
        return out;
    }
    // "name|addr-spec" of every address of a To: line with these contents, as Python's email
    // package (policy SMTP) reads them; group members follow "group:NAME".
    std::vector<std::string> python_reads(const std::string &line) {
        const std::string in = path("line.txt"), py = path("read.py"), out = path("out.txt");
        // The line travels through a file rather than the command, so its quotes, angle brackets
        // and eight-bit bytes never meet the shell.
        write_file(in, line);
        // Bytes that are not valid UTF-8 survive the decoding as surrogates. An address outside a
        // group comes back in a group whose display name is None, so it gets no "group:" row.
        write_file(py, "import email, email.policy, sys\n"
                       "text = open(sys.argv[1], 'rb').read().decode('utf-8', 'surrogateescape')\n"
                       "m = email.message_from_string('To: ' + text + '\\n\\n', policy=email.policy.SMTP)\n"
                       "with open(sys.argv[2], 'w', encoding='utf-8') as f:\n"
                       "    for g in m['To'].groups:\n"
                       "        if g.display_name is not None: f.write('group:' + g.display_name + '\\n')\n"
                       "        for a in g.addresses: f.write(a.display_name + '|' + a.addr_spec + '\\n')\n");
        const std::string cmd = "python3 " + py + " " + in + " " + out;
        // The returned row matches no expected list, so a failed Python run shows up as a failed
        // comparison in the test.
        if (std::system(cmd.c_str()) != 0) return {"<python failed>"};
        std::vector<std::string> rows;
        std::string all = read_file(out);
        for (size_t a = 0, b; (b = all.find('\n', a)) != std::string::npos; a = b + 1) rows.push_back(all.substr(a, b - a));
        return rows;
    }
    int16_t tcp_ = 0;
};

using lines = std::vector<std::string>;

TEST_F(HeaderRewriteTest, LinesSplitAtMaxAddressesAndGroupsReopen) {
    options o;
    // Three addresses with a limit of two give lines of two and one. A group cut this way is
    // closed with ";" and opened again under its name, so that each line parses by itself, which
    // the Python readings confirm.
    o.max_addresses = 2;
    EXPECT_EQ(rewrite("a@gw.example, b@gw.example, c@gw.example", o),
              (lines{"a@gw.example, b@gw.example", "c@gw.example"}));
    const lines g = rewrite("team: a@gw.example, b@gw.example, c@gw.example;", o);
    ASSERT_EQ(g, (lines{"team: a@gw.example, b@gw.example ;", "team: c@gw.example ;"}));
    EXPECT_EQ(python_reads(g[0]), (lines{"group:team", "|a@gw.example", "|b@gw.example"}));
    EXPECT_EQ(python_reads(g[1]), (lines{"group:team", "|c@gw.example"}));
    // Room for the next address: a line is emitted once it cannot take 256 more characters.
    o.max_addresses = 100;
    // The first address takes 12 characters and leaves 253 of 265, fewer than 256, so the second
    // goes on a line of its own.
    o.max_chars = 265;
    EXPECT_EQ(rewrite("a@gw.example, b@gw.example", o).size(), 2u);
}

TEST_F(HeaderRewriteTest, NamesCommentsAndTheirPlaces) {
    struct row {
        mm_commentplaces comments;
        mm_personalplaces personal;
        const char *in, *out;
    } rows[] = {
        {atend, atfront, "\"Ann Example\" <a@gw.example> (work)", "Ann Example <a@gw.example> (work)"},
        {removed, atfront, "Ann <a@gw.example> (work)", "Ann <a@gw.example>"},
        {total, omit, "Ann <a@gw.example> (work)", "a@gw.example"},
        {clean, strip, "\"Ann, Q.\" <a@gw.example> (a<b>c)", "Ann Q <a@gw.example> (abc)"},
        {comapping, pemapping, "\"Ann, Q.\" <a@gw.example> (a<b>c)", "Ann Q <a@gw.example> (abc)"},
        {atend, returnpathomit, "Ann <a@gw.example>", "<a@gw.example>"},
        {atend, returnpathomit, "a@gw.example", "<a@gw.example>"},
    };
    // The clean and strip row and the comapping and pemapping row expect the same text: this test
    // loads no mapping, so the mapping modes fall back to removing the special characters.
    // returnpathomit drops the name but puts angle brackets even around a bare address.
    for (const row &r : rows) {
        options o;
        o.comments = r.comments;
        o.personal = r.personal;
        EXPECT_EQ(rewrite(r.in, o), lines{r.out}) << r.in;
    }
    // This reads the input form, not a rewritten line: Python drops the quotes from the name and
    // leaves the comment out.
    EXPECT_EQ(python_reads("\"Ann Example\" <a@gw.example> (work)"), lines{"Ann Example|a@gw.example"});
}

TEST_F(HeaderRewriteTest, MessageIdAndUnparsableLines) {
    options o;
    o.ids = true;
    o.personal = omit;
    EXPECT_EQ(rewrite("<id1@host.example> <id2@host.example>", o), lines{"<id1@host.example> <id2@host.example>"});
    o.max_addresses = 1;
    EXPECT_EQ(rewrite("<<bogus", o), lines{""}) << "a bogus id line is deleted";
    o.ids = false;
    // Each eight-bit byte of a line that cannot be parsed becomes one asterisk, here \xE9 and
    // \xF4; the rest of the line stays as it was.
    EXPECT_EQ(rewrite("J\xE9r\xF4me <<", o), lines{"J*r*me <<"});
    EXPECT_EQ(rewrite("plain <<", o), lines{"plain <<"});
}

TEST_F(HeaderRewriteTest, ReverseMappingMarksFlagsAndDroppedMailboxes) {
    mappings("REVERSE\n"
             "  drop*@*    $Y\n"
             "  mark@*     $:6$:8$:Rmarked@gw.example$Y\n"
             "  paren@*    new@gw.example$($Y\n"
             "  angle@*    <angle@$0>$Y\n");
    rec_->use_reverse_database = MM_REVERSE_AFTER;
    rec_->reverse_envelope = 1;
    options o;
    EXPECT_EQ(rewrite("mark@gw.example", o), lines{"mark@gw.example"}) << "without reverse no mark 6";
    // Only this setting differs between the two mark@ checks, so the changed result is due to it.
    o.reverse = true;
    EXPECT_EQ(rewrite("mark@gw.example", o), lines{"marked@gw.example"});
    EXPECT_EQ(rewrite("paren@gw.example", o), lines{"new@gw.example (paren@gw.example)"});
    // This place adds angle brackets itself, and the mapping result already has a pair.
    o.personal = returnpathomit;
    EXPECT_EQ(rewrite("angle@gw.example", o), lines{"<angle@gw.example>"}) << "no second angle bracket";
    o.personal = atfront;
    EXPECT_EQ(rewrite("drop1@gw.example, keep@gw.example", o), lines{"keep@gw.example"});
    // A group whose members are all dropped keeps its comment; two survivors lose it.
    const lines g = rewrite("team: drop1@gw.example, drop2@gw.example; (note)", o);
    EXPECT_EQ(g, lines{"team: ; (note)"});
    EXPECT_EQ(rewrite("team: a@gw.example, b@gw.example; (note)", o), lines{"team: a@gw.example, b@gw.example ;"});
    // One member is dropped and one survives, and the comment stays; drop@ matches "drop*@*"
    // because the star also matches nothing.
    EXPECT_EQ(rewrite("team: a@gw.example, drop@gw.example; (note)", o),
              lines{"team: a@gw.example ; (note)"});
}

TEST_F(HeaderRewriteTest, NameAndCommentMappingsSeeTheirProbes) {
    // Each table has one entry per probe form, with different results, so the output shows which
    // probe was made. "$ " stands for a blank inside a result, where a plain one would end it.
    mappings("PERSONAL_NAMES\n"
             "  Ann|a@gw.example               Anna$Y\n"
             "  src|tcp_local|Ann|a@gw.example  Channel$ Anna$Y\n"
             "COMMENT_STRINGS\n"
             "  (work)|a@gw.example              (office)$Y\n"
             "  src|tcp_local|(work)|a@gw.example (channel$ office)$Y\n");
    // The two channel names of the longer probe come from this context.
    auto ctx = new_context();
    ctx->mm_source_rules_channel = vs("src");
    ctx->mm_destination_rules_channel = vs("tcp_local");
    options o;
    o.comments = comapping;
    o.personal = pemapping;
    // Without the channel bit the probe is the name or comment, "|" and the address.
    EXPECT_EQ(rewrite("Ann <a@gw.example> (work)", o, ctx.get()), lines{"Anna <a@gw.example> (office)"});
    // The bit of value 2 puts both channel names in front; the bit of value 1 does not.
    rec_->use_personal_names = 1;
    rec_->use_comment_strings = 1;
    EXPECT_EQ(rewrite("Ann <a@gw.example> (work)", o, ctx.get()), lines{"Anna <a@gw.example> (office)"});
    rec_->use_personal_names = 3;
    rec_->use_comment_strings = 3;
    EXPECT_EQ(rewrite("Ann <a@gw.example> (work)", o, ctx.get()),
              lines{"Channel Anna <a@gw.example> (channel office)"});
    rec_->use_personal_names = rec_->use_comment_strings = 0;
}

TEST_F(HeaderRewriteTest, EightBitNamesAndCommentsBecomeEncodedWords) {
    rec_->use_reverse_database = MM_REVERSE_BEFORE;
    rec_->reverse_envelope = 1;
    // The routines are installed for the whole process, not for this fixture, which is why the
    // test ends by setting them back to null.
    charset_double::install();
    options o;
    o.reverse = true;
    const lines out = rewrite("J\xC3\xA9r\xC3\xB4me <j@gw.example> (caf\xC3\xA9)", o);
    ASSERT_EQ(out.size(), 1u);
    // \xC3 is the first byte of each accented letter in the input, so its absence shows that none
    // was left unencoded.
    EXPECT_EQ(out[0].find('\xC3'), std::string::npos) << out[0];
    EXPECT_EQ(python_reads(out[0]), lines{"J\xC3\xA9r\xC3\xB4me|j@gw.example"}) << out[0];
    // python_reads does not return comments, so the encoded comment has to be checked in the raw
    // line.
    EXPECT_NE(out[0].find("(=?UTF-8?"), std::string::npos) << out[0];
    he_set_charset_routines(nullptr);
}

// The winning argument stands second in the first check and first in the other two, so returning a
// fixed side would fail.
TEST(HeaderRewriteMax, LargerPlaceWins) {
    EXPECT_EQ(max_personalinc(atfront, omit), omit);
    EXPECT_EQ(max_personalinc(returnpathomit, strip), returnpathomit);
    EXPECT_EQ(max_commentinc(clean, removed), clean);
}

} // namespace
} // namespace orve_test
