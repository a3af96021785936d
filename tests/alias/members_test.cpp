/* Members of a found alias: the subaddress template, the member rules of mmc_next_user, members
 * that would not fit, and the directory state machine over a hand-filled URL context. */
#include "alias_fixture.h"

#include <lber.h>

namespace {

using namespace alias_test;

TEST(Subaddress, TemplateCases) {
    mm_master_record m{};
    mm_master_record *saved = mm_master_table;
    mm_master_table = &m;
    m.mailer_configuration.subaddress_char[0] = '+';
    struct {
        const char *member, *sub, *out;
    } cases[] = {
        {"user+*@host", "sub", "user+sub@host"},
        {"user+*@host", "", "user@host"},
        {"user+@host", "sub", "user+@host"},
        {"*@host", "sub", "sub@host"},
        {"*@host", "", "@host"},
        {"user+*2@host", "a+b+c", "user+c@host"},
        {"user+*0@host", "a+b+c", "user+a@host"},
        {"user+*1@host", "a+b+c", "user+b@host"},
        {"user+*@host", "a+b+c", "user+a+b+c@host"},
        {"user+**@host", "sub", "user+*@host"},
        {"user/*@host", "sub", "user/sub@host"},
        {"user=*@host", "sub", "user=sub@host"},
        {"plain@host", "sub", "plain@host"},
        {"user+*7@host", "sub", "user+@host"},
        {"user+*@host", "x y", "\"user+x y\"@host"},
        {"a+*@h, b+*@h", "s", "a+s@h, b+s@h"},
        {"<x+*@h>", "s", "<x+s@h>"},
        {"@r:u+*@h", "s", "@r:u+s@h"},
        {"\"q\\\"+*\"@h", "s", "\"q\\\"+s\"@h"},
    };
    for (const auto &c : cases) {
        vstring out{}, sub = vs(c.sub);
        mm_alias_catsubaddress(&out, c.member, static_cast<int32_t>(std::strlen(c.member)), &sub);
        EXPECT_EQ(str(out), c.out) << c.member << " / " << c.sub;
    }
    // The whole result must fit: nothing is cut silently by the checked form.
    const std::string big(250, 'u');
    vstring out{}, sub = vs("0123456789");
    const std::string member = big + "+*@h";
    EXPECT_FALSE(mm_alias_catsubaddress_fits(&out, member.data(), static_cast<int32_t>(member.size()), &sub));
    out.length = 0;
    EXPECT_TRUE(mm_alias_catsubaddress_fits(&out, member.data(), static_cast<int32_t>(member.size()), nullptr));
    mm_master_table = saved;
}

class Members : public AliasTest {
  protected:
    // The members of a comma line.
    V line_members(const std::string &line, const std::string &sub = "", int32_t check_mail_off = 0) {
        outcome o;
        o.using_ = mm_using_line;
        biginitstring(&line_, line.data(), static_cast<int32_t>(line.size()));
        lineptr_ = 1;
        return members(o, sub, check_mail_off);
    }
};

TEST_F(Members, MemberRules) {
    vstring addr{}, pat{};
    mm_alias_using u = mm_using_line;
    int32_t index = 0;
    vstring sub = vs("s");
    biginitstrings(&line_, ":user+*@host, other@host");
    lineptr_ = 1;
    ASSERT_TRUE(mmc_next_user(&addr, &pat, &entry_, &last_, ctx_, &index, &u, &line_, &lineptr_, &sub,
                              &ctx_->mm_arguments, &sieve_, 0));
    EXPECT_EQ(str(addr), "user+s@host");
    EXPECT_EQ(str(pat), ":user+*@host");
    EXPECT_EQ(ctx_->mm_arguments.must_mod_pending, 1);
    ASSERT_TRUE(mmc_next_user(&addr, &pat, &entry_, &last_, ctx_, &index, &u, &line_, &lineptr_, &sub,
                              &ctx_->mm_arguments, &sieve_, 0));
    EXPECT_EQ(str(addr), "other@host");
    EXPECT_EQ(ctx_->mm_arguments.must_mod_pending, 0);
    EXPECT_FALSE(mmc_next_user(&addr, &pat, &entry_, &last_, ctx_, &index, &u, &line_, &lineptr_, &sub,
                               &ctx_->mm_arguments, &sieve_, 0));

    EXPECT_EQ(line_members(":", "s"), (V{":"})) << "a lone colon stays";
    EXPECT_EQ(line_members("a+*@h, b@h", "-"), (V{"a+*@h", "b@h"})) << "no template for a negative length";

    rec_->mail_off = vs("(NOMAIL)");
    rec_->post_off = vs("(NOPOST)");
    const std::string list = "Joe (NoMail) <joe@h>, ann@h (nopost), bob@h";
    EXPECT_EQ(line_members(list, "", 1), (V{"ann@h (nopost)", "bob@h"}));
    EXPECT_EQ(line_members(list, "", -1), (V{"Joe (NoMail) <joe@h>", "bob@h"}));
    EXPECT_EQ(line_members(list, "", 0), (V{"Joe (NoMail) <joe@h>", "ann@h (nopost)", "bob@h"}));
}

TEST_F(Members, MembersAreNeverCut) {
    const std::string long_member = std::string(300, 'x') + "@h";
    const std::string near_limit = std::string(250, 'y') + "+*@h";
    ctx_->mm_context_debug = 2;
    start_trace(2);
    EXPECT_EQ(line_members("a@h, " + long_member + ", " + near_limit + ", b+*@h", "0123456789"),
              (V{"a@h", "b+0123456789@h"}));
    const std::string t = stop_trace();
    EXPECT_NE(t.find("Member longer than 256 characters skipped"), std::string::npos) << t;
    ctx_->mm_context_debug = 0;
    // Files and pool members follow the same rule.
    orve_test::write_file(path("list.txt"), long_member + "\nok@h\n");
    load_aliases("l: <file:" + path("list.txt") + "\n");
    outcome o = hash("l");
    EXPECT_EQ(o.members, (V{"ok@h"}));
}

// Fills a value list the way the directory layer does (freed with the URL context).
char **values(const std::vector<std::string> &v) {
    auto **out = static_cast<char **>(ber_memcalloc(v.size() + 1, sizeof(char *)));
    for (size_t i = 0; i < v.size(); ++i) out[i] = ber_strdup(v[i].c_str());
    return out;
}

TEST_F(Members, DirectoryEntryListsAndDeliveryOptions) {
    orve_test::write_file(path("u1.txt"), "u1@x.example\n");
    orve_test::write_file(path("u2.txt"), "u2@x.example\n");
    orve_test::write_file(path("cn=g1"), "g1@x.example\n");
    rec_->group_dn_template = vs("file:" + dir_ + "/$A");
    shortinitstrings(&rec_->delivery_options[0].dtemplate, "*");
    shortinitstrings(&rec_->delivery_options[1].dtemplate, "fixed@store.example");

    const int32_t index = mmc_find_url(ctx_, mm_url_ldap);
    ASSERT_GT(index, 0);
    mmc_close_url(ctx_, index, mm_url_ldap);
    mm_url_ldap_data &d = mm_url_contexts[index].u.ldap_data;
    d.ld_list_url1_vals = values({"file:" + path("u1.txt")});
    d.ld_list_url2_vals = values({"file:" + path("missing.txt"), "file:" + path("u2.txt")});
    d.ld_list_dn_vals = values({"O=Internet", "cn=g1"});
    d.ld_list_rfc822_vals = values({"r1@x.example", "r2+*@x.example"});
    d.ld_i = -1;
    d.ld_j = 0;
    d.ld_k = 1 | 2;
    d.ld_h = 2;
    d.ld_l = 0;

    outcome o;
    o.using_ = mm_using_ldap;
    o.index = index;
    lineptr_ = -1;
    vstring sub = vs("s");
    V got;
    std::vector<int32_t> mod, hold;
    for (int guard = 0; guard < 20; ++guard) {
        vstring addr{}, pat{};
        if (!mmc_next_user(&addr, &pat, &entry_, &last_, ctx_, &o.index, &o.using_, &line_, &lineptr_, &sub,
                           &ctx_->mm_arguments, &sieve_, 0))
            break;
        got.push_back(str(addr));
        mod.push_back(ctx_->mm_arguments.must_mod_pending);
        hold.push_back(ctx_->mm_arguments.holdit_overlay);
        EXPECT_EQ(pat.length, 0);
    }
    EXPECT_EQ(got, (V{"u1@x.example", "u2@x.example", "g1@x.example", "r1@x.example", "r2+s@x.example",
                      "fixed@store.example"}));
    EXPECT_EQ(mod, (std::vector<int32_t>{0, 0, 0, 0, 0, 1})) << "a delivery-option member";
    EXPECT_EQ(hold.back(), 1);
    EXPECT_EQ(ctx_->mm_via_alias, 1);
    EXPECT_FALSE(mm_url_contexts[index].url_inuse) << "the directory source closes its context";
    EXPECT_EQ(held_contexts(), 0);
}

TEST_F(Members, ForwardingAddressesLeaveTheUsersFilters) {
    rec_->sieve_user_carryover = 1;
    shortinitstrings(&rec_->delivery_options[0].dtemplate, "*forward");
    const int32_t index = mmc_find_url(ctx_, mm_url_ldap);
    ASSERT_GT(index, 0);
    mmc_close_url(ctx_, index, mm_url_ldap);
    mm_url_ldap_data &d = mm_url_contexts[index].u.ldap_data;
    d.ld_forw_rfc822_vals = values({"f1@x.example", "f2@x.example"});
    d.ld_i = -1;
    d.ld_k = 1;
    mm_sieve user{}, before{};
    ctx_->mm_arguments.sieve_last = &before;
    sieve_ = &user;
    outcome o;
    o.using_ = mm_using_ldap;
    o.index = index;
    lineptr_ = -1;
    V got;
    std::vector<mm_sieve *> chains;
    vstring addr{}, pat{}, sub{};
    while (mmc_next_user(&addr, &pat, &entry_, &last_, ctx_, &o.index, &o.using_, &line_, &lineptr_, &sub,
                         &ctx_->mm_arguments, &sieve_, 0)) {
        got.push_back(str(addr));
        chains.push_back(sieve_);
    }
    EXPECT_EQ(got, (V{"f1@x.example", "f2@x.example"}));
    EXPECT_EQ(chains, (std::vector<mm_sieve *>{&before, &before}));
    EXPECT_EQ(sieve_, &user) << "the user's own chain is back after the forwarding addresses";
    EXPECT_EQ(held_contexts(), 0);
}

TEST_F(Members, EnvelopeSenderTemplateRunsTheRealTemplate) {
    // The subaddress is the xtext form of the address; "*" alone takes it whole, which the
    // recipient layer's stand-in left as it was.
    vstring result{}, templ = vs("**@lists.example"), xadr = vs("a@b.example");
    mm_recipient_envelope_from(&result, &templ, &xadr);
    EXPECT_EQ(str(result), "*a+40b+2Eexample@lists.example");
    templ = vs("&owner+*0@lists.example");
    mm_recipient_envelope_from(&result, &templ, &xadr);
    EXPECT_EQ(str(result), "&owner+a@lists.example");
}

} // namespace
