/* msgid_test.cpp - message identifiers between RFC 822 and X.400 in the forms of RFC 1327:
 * P2 identifiers both ways, MTS identifiers in the bracketed and Message-ID forms, the RFC 822
 * to X.400 rules for the global domain, cutting, limits and faked identifiers.
 */
#include "convert_fixture.h"

namespace x400_test {
namespace {

struct p2_id {
    std::vector<std::string> orname;
    std::string ps;
};

void collect(void *ctx, AVPL *orname, const vstring *ps) {
    auto *out = static_cast<std::vector<p2_id> *>(ctx);
    out->push_back({pairs(*orname), str(*ps)});
}

std::vector<p2_id> to_p2(const std::string &text, int32_t fake_it = 0, int32_t max_ids = 10) {
    bigvstring b;
    biginitstring(&b, text.data(), static_cast<int32_t>(text.size()));
    vstring gw = vs("gw.example");
    std::vector<p2_id> out;
    x400_msgid_822_to_p2(&b, nullptr, &gw, fake_it, max_ids, false, &out, collect);
    return out;
}

std::string from_p2(const std::string &orname, const std::string &ps, int32_t fake_it = 0) {
    AVPL l = orname.empty() ? nullptr : read(orname);
    vstring p = vs(ps), out;
    x400_msgid_p2_to_822(&l, &p, fake_it, false, &out);
    x400_disp_avpl(&l);
    return str(out);
}

struct p2_row {
    const char *rfc822, *orname, *ps;
};

// The RFC 1327 forms: a Message-ID held as an encoded PrintableString, and an X.400 identifier
// with an O/R name carried as text*O/R@MHS.
constexpr p2_row P2_ROWS[] = {
    {"<abc@host>", "", "abc(a)host"},
    {"<\"a b\"@host>", "", "(q)a b(q)(a)host"},
    {"<123*/C=US/@MHS>", "/C=US/", "123"},
    {"<1.2*/ADMD=BT/C=GB/@MHS>", "/ADMD=BT/C=GB/", "1.2"},
};

TEST(X400Msgid, P2IdentifiersBothWays) {
    for (const p2_row &r : P2_ROWS) {
        const std::vector<p2_id> ids = to_p2(r.rfc822);
        ASSERT_EQ(ids.size(), 1u) << r.rfc822;
        list_guard g;
        g.l = *r.orname ? read(r.orname) : nullptr;
        x400_sort_avpl(g.l, true);
        EXPECT_EQ(ids[0].orname, pairs(g.l)) << r.rfc822;
        EXPECT_EQ(ids[0].ps, r.ps) << r.rfc822;
        EXPECT_EQ(from_p2(r.orname, r.ps), r.rfc822) << r.ps;
    }
}

TEST(X400Msgid, P2LimitsAndFakes) {
    EXPECT_EQ(to_p2("<a@b> <c@d>", 0, 1).size(), 1u);
    EXPECT_EQ(to_p2("<a@b> <c@d>", 0, 2).size(), 2u);
    // Text that does not parse: with fake_it 1 a unique identifier at the gateway domain.
    const std::vector<p2_id> fake = to_p2("<<<", 1);
    ASSERT_EQ(fake.size(), 1u);
    EXPECT_NE(fake[0].ps.find("(a)gw.example"), std::string::npos) << fake[0].ps;
    EXPECT_TRUE(fake[0].orname.empty());
    // With fake_it 2 the text itself, without its quotes, as a PrintableString.
    const std::vector<p2_id> raw = to_p2("<<\"x y\"", 2);
    ASSERT_EQ(raw.size(), 1u);
    EXPECT_EQ(raw[0].ps, "(060)(060)x y");
    EXPECT_TRUE(to_p2("<<<").empty());
    // An empty PrintableString with fake_it 1 becomes a unique one; fake_it 2 quotes the text.
    EXPECT_NE(from_p2("/C=US/", "", 1).find("*/C=US/@MHS>"), std::string::npos);
    EXPECT_EQ(from_p2("/C=US/", "a b", 2), "\"a b\"");
}

struct mts_result {
    std::vector<row> nodes;
    std::string ia5;
};

std::vector<std::pair<int32_t, std::string>> coded(const std::vector<row> &rows) {
    std::vector<std::pair<int32_t, std::string>> out;
    for (const row &r : rows) out.emplace_back(r.keycode % X400_KEY_UNIT, r.value);
    return out;
}

class MtsIdTest : public ConvertTest {
  protected:
    mts_result to_mts(const std::string &text, bool p1_id, bool do_1327 = false) {
        bigvstring b;
        biginitstring(&b, text.data(), static_cast<int32_t>(text.size()));
        vstring gw = vs("gw.example"), ia5;
        AVPL l = nullptr;
        x400_msgid_822_to_mpduid(&b, nullptr, p1_id, do_1327, false, &gw, &l, &ia5,
                                 KEY_C, KEY_ADMD, KEY_PRMD, KEY_FIRST, KEY_LAST, KEYS,
                                 UNKNOWN_STEM, to_x400_database, false, nullptr);
        mts_result r{rows(l), str(ia5)};
        x400_disp_avpl(&l);
        return r;
    }
    static constexpr int32_t KEY_ADMD = 2, KEY_PRMD = 18;
};

TEST_F(MtsIdTest, BracketedAndMessageIdForms) {
    AVPL l = nullptr;
    add(&l, "", "Y", KEY_PRMD);
    add(&l, "", "X", KEY_ADMD);
    add(&l, "", "US", KEY_C);
    vstring ia5 = vs("L"), gw = vs("gw.example");
    bigvstring out;
    x400_msgid_mpduid_to_822(l, &ia5, &gw, true, &out, KEY_C, KEY_ADMD, KEY_PRMD);
    EXPECT_EQ(str(out), "[/P=Y/A=X/C=US/;L]");
    x400_msgid_mpduid_to_822(l, &ia5, &gw, false, &out, KEY_C, KEY_ADMD, KEY_PRMD);
    EXPECT_EQ(str(out), "<L@X.US>");
    x400_disp_avpl(&l);
    x400_msgid_mpduid_to_822(nullptr, &ia5, &gw, true, &out, KEY_C, KEY_ADMD, KEY_PRMD);
    EXPECT_EQ(str(out), "[;L]");
    x400_msgid_mpduid_to_822(nullptr, &ia5, &gw, false, &out, KEY_C, KEY_ADMD, KEY_PRMD);
    EXPECT_EQ(str(out), "<L@gw.example>");

    const mts_result p = to_mts("[/P=Y/A=X/C=US/;L]", true);
    EXPECT_EQ(coded(p.nodes), (std::vector<std::pair<int32_t, std::string>>{
                                  {KEY_PRMD, "Y"}, {KEY_ADMD, "X"}, {KEY_C, "US"}}));
    EXPECT_EQ(p.ia5, "L");
    const mts_result q = to_mts("[/C=US/A=X/;L] (a comment)", true);
    EXPECT_EQ(coded(q.nodes),
              (std::vector<std::pair<int32_t, std::string>>{{KEY_C, "US"}, {KEY_ADMD, "X"}}));
    EXPECT_EQ(q.ia5, "L");
    EXPECT_EQ(to_mts("[/C=US/;L", true).ia5, "");
    // A 40-character local identifier is cut to 32.
    EXPECT_EQ(to_mts("[/C=US/;" + std::string(40, 'i') + "]", true).ia5, std::string(32, 'i'));
}

TEST_F(MtsIdTest, MessageIdsThroughTheGatewayRules) {
    fixture(to_x400_database, "to_x400.rules");
    const mts_result r = to_mts("<abc@x.example>", false, true);
    EXPECT_EQ(coded(r.nodes), (std::vector<std::pair<int32_t, std::string>>{
                                  {KEY_C, "US"}, {KEY_ADMD, " "}, {KEY_PRMD, "Example"}}));
    EXPECT_EQ(r.ia5, "<abc@x.example>");
    // Without the rules: the local part and the domain as ADMD.
    const mts_result plain = to_mts("<abc@x.example>", false, false);
    EXPECT_EQ(coded(plain.nodes),
              (std::vector<std::pair<int32_t, std::string>>{{KEY_C, ""}, {KEY_ADMD, "x.example"}}));
    EXPECT_EQ(plain.ia5, "abc");
}

} // namespace
} // namespace x400_test
