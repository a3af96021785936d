/* Server-side rules: the rule order and the joined script, the long-value form, the time stamps,
 * the rules database (real Berkeley DB files, checked and damaged with db5.3_dump and
 * db5.3_load), the directory reads against the suite's slapd and the ssr:/ssrd: URLs that read
 * through them. */
#include "alias_fixture.h"

#include "alias/server_rules.h"
#include "config/master.h"
#include "core/lists.h"
#include "platform/ldpool.h"
#include "rewrite/urls.h"
#include "support/slapd_fixture.h"

#include <orve/qova_err.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <regex>

namespace {

using namespace alias_test;

std::string script_of(char **vals) {
    int32_t err = -1, len = -1;
    rule_list_t *list = rules_build(vals, &err);
    EXPECT_EQ(err, 0);
    char *s = filter_build(list, &len, &err);
    std::string out = s != nullptr ? std::string(s, static_cast<size_t>(len)) : "<null>";
    if (s != nullptr) {
        EXPECT_EQ(std::strlen(s), static_cast<size_t>(len));
    }
    filter_dispose(s);
    rules_dispose(list);
    return out;
}

struct values {
    std::vector<std::string> texts;
    std::vector<char *> ptrs;
    explicit values(std::vector<std::string> t) : texts(std::move(t)) {
        for (auto &s : texts) ptrs.push_back(s.data());
        ptrs.push_back(nullptr);
    }
    char **get() { return ptrs.data(); }
};

TEST(ServerRuleOrder, KeysOfTheRuleTexts) {
    const struct {
        const char *text;
        uint32_t key;
    } cases[] = {
        {"", 0},
        {"keep;", SSR_ORDER_NONE},
        {"#RULE", SSR_ORDER_NONE}, // shorter than the marker
        {"#RULE: ", SSR_ORDER_MARKED},
        {"#RULE: y", SSR_ORDER_MARKED},
        {"#RULE: $Order=3", 3},
        {"#RULE: x $Order= 12 rest", 12},
        {"#RULE: $Order=+4", 4},
        {"#RULE: $Order=0", 0},
        {"#RULE: $Order=-1", 0},
        {"#RULE: $Order=x", SSR_ORDER_MARKED},
        {"#RULE: $order=3", SSR_ORDER_MARKED},
        {"#RULE: Order=3", SSR_ORDER_MARKED},
        {"#RULE: \n$Order=3", SSR_ORDER_MARKED},     // the order on the next line is not seen
        {"#RULE: \r$Order=3", SSR_ORDER_MARKED},
        {"#RULE Info: $Order=1 ... #RULE: $Order=7", 7}, // "#RULE: " wins wherever it stands
        {"#RULE Info: $Order=5", 5},
        {"keep; #RULE: a=b $Order=9", 9},
        {"#RULE: $Order=99999999999999", SSR_ORDER_MARKED - 1},
    };
    for (const auto &c : cases) EXPECT_EQ(rule_order(c.text, std::strlen(c.text)), c.key) << c.text;
    EXPECT_EQ(rule_order(nullptr, 4), 0u);
    // Only `len` bytes count: the marker past them is not seen.
    EXPECT_EQ(rule_order("ab#RULE: $Order=2", 8), SSR_ORDER_NONE);
}

TEST(ServerRuleOrder, ScriptInOrderOfTheRules) {
    values v({"#RULE: x $Order=2", "#RULE: $Order=1", "C without marker", "#RULE: y"});
    EXPECT_EQ(script_of(v.get()), "#RULE: $Order=1\n#RULE: x $Order=2\n#RULE: y\nC without marker\n");

    values same({"#RULE: first $Order=5", "#RULE: $Order=1", "#RULE: second $Order=5", "#RULE: third $Order=5"});
    EXPECT_EQ(script_of(same.get()),
              "#RULE: $Order=1\n#RULE: first $Order=5\n#RULE: second $Order=5\n#RULE: third $Order=5\n");

    values off({"#RULE: $Order=0", "keep;", "#RULE: $Order=-1", "", "#RULE: \n$Order=3", "#RULE: $Order=9"});
    EXPECT_EQ(script_of(off.get()), "#RULE: $Order=9\n#RULE: \n$Order=3\nkeep;\n");

    // Descending values exercise insertion in front and in the middle.
    values down({"#RULE: $Order=3", "#RULE: $Order=2", "#RULE: $Order=1", "#RULE: $Order=2 b"});
    EXPECT_EQ(script_of(down.get()), "#RULE: $Order=1\n#RULE: $Order=2\n#RULE: $Order=2 b\n#RULE: $Order=3\n");

    for (std::vector<std::string> none : {std::vector<std::string>{}, {"#RULE: $Order=0", "#RULE: $Order=-1", ""}}) {
        values nv(none);
        int32_t err = -1;
        EXPECT_EQ(rules_build(nv.get(), &err), nullptr);
        EXPECT_EQ(err, 0);
    }
    int32_t len = 77, err = 5;
    EXPECT_EQ(filter_build(nullptr, &len, &err), nullptr);
    EXPECT_EQ(len, 77);
    rules_dispose(nullptr);
    filter_dispose(nullptr);
}

TEST(ServerRuleOrder, AnyNodeStandsForItsList) {
    values v({"#RULE: $Order=2", "#RULE: $Order=1", "keep;"});
    int32_t err = 0, len = 0;
    rule_list_t *head = rules_build(v.get(), &err);
    ASSERT_NE(head, nullptr);
    rule_list_t *tail = head->next->next;
    char *s = filter_build(tail, &len, &err);
    EXPECT_STREQ(s, "#RULE: $Order=1\n#RULE: $Order=2\nkeep;\n");
    filter_dispose(s);
    rules_dispose(tail->prev);
}

std::string chain_text(const bigvstring &first, bigvstringl *chain, std::vector<int> *sizes = nullptr) {
    std::string out(first.body, static_cast<size_t>(first.length));
    if (sizes) sizes->push_back(first.length);
    for (bigvstringl *n = chain; n != nullptr; n = n->link) {
        out.append(n->val.body, static_cast<size_t>(n->val.length));
        if (sizes) sizes->push_back(n->val.length);
    }
    return out;
}

TEST(ServerRuleOrder, LongValueForm) {
    // A text exactly filling the room left opens a node for its line feed.
    {
        bigvstring first{};
        biginitstrings(&first, "require;");
        bigvstringl *chain = nullptr;
        values v({std::string(bigvstring::capacity - 8, 'a')});
        int32_t err = 7;
        rule_list_t *list = rules_build(v.get(), &err);
        filter_build_bigvstring(list, &first, &chain, &err);
        EXPECT_EQ(err, 0);
        std::vector<int> sizes;
        EXPECT_EQ(chain_text(first, chain, &sizes), "require;" + v.texts[0] + "\n");
        EXPECT_EQ(sizes, (std::vector<int>{1024, 1}));
        dispose_bigvstringl_list(&chain);
        rules_dispose(list);
    }
    // An empty chain gets its head; texts go on across several nodes and behind a chain's end.
    {
        bigvstring first{};
        first.length = bigvstring::capacity;
        std::memset(first.body, 'h', bigvstring::capacity);
        bigvstringl *chain = nullptr;
        values v({"#RULE: $Order=2 " + std::string(3000, 'b'), "#RULE: $Order=1 " + std::string(500, 'c')});
        int32_t err = 0;
        rule_list_t *list = rules_build(v.get(), &err);
        filter_build_bigvstring(list, &first, &chain, &err);
        ASSERT_NE(chain, nullptr);
        EXPECT_EQ(chain_text(first, chain), std::string(1024, 'h') + v.texts[1] + "\n" + v.texts[0] + "\n");
        // Appending again continues in the last node.
        filter_build_bigvstring(list, &first, &chain, &err);
        EXPECT_EQ(chain_text(first, chain),
                  std::string(1024, 'h') + v.texts[1] + "\n" + v.texts[0] + "\n" + v.texts[1] + "\n" + v.texts[0] + "\n");
        for (bigvstringl *n = chain; n != nullptr; n = n->link) EXPECT_LE(n->val.length, bigvstring::capacity);
        dispose_bigvstringl_list(&chain);
        rules_dispose(list);
    }
    // A null list appends nothing.
    bigvstring first{};
    bigvstringl *chain = nullptr;
    int32_t err = 3;
    filter_build_bigvstring(nullptr, &first, &chain, &err);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(first.length, 0);
    EXPECT_EQ(chain, nullptr);
}

TEST(ServerRuleOrder, TimeStampsAreUtc) {
    EXPECT_EQ(zulu_time("20060403120000Z"), 1144065600);
    EXPECT_EQ(zulu_time("20060403120000.5Z"), 1144065600);
    EXPECT_EQ(zulu_time("20400101000000Z"), 2208988800); // after 2038
    EXPECT_EQ(zulu_time("20060431120000Z"), 1144065600 + 28 * 86400); // normalised: May 1st
    for (const char *now : {"2006040312000", "", static_cast<const char *>(nullptr)}) {
        const time_t before = time(nullptr);
        const time_t t = zulu_time(now);
        EXPECT_GE(t, before);
        EXPECT_LE(t, time(nullptr));
    }
}

// ---- the rules database ----

FILE *&trace_file() {
    static FILE *f = nullptr;
    return f;
}
FILE *trace_proc() {
    return trace_file();
}

class ServerRules : public AliasTest {
  protected:
    void SetUp() override {
        AliasTest::SetUp();
        use_tailor({"ORVE_TABLE=" + dir_, "ORVE_DB_TMP=" + path("dbtmp/"), "ORVE_SSR_DATABASE=" + path("ssr")});
        saved_output_ = os_environment.output_proc;
        ssr_register_routines();
    }
    void TearDown() override {
        os_environment.output_proc = saved_output_;
        if (trace_file() != nullptr) fclose(trace_file());
        trace_file() = nullptr;
        AliasTest::TearDown();
    }
    void capture() {
        trace_file() = fopen(path("trace.out").c_str(), "w+");
        ASSERT_NE(trace_file(), nullptr);
        setvbuf(trace_file(), nullptr, _IONBF, 0);
        os_environment.output_proc = trace_proc;
    }
    // The trace without the time stamps.
    std::string trace() {
        return std::regex_replace(orve_test::read_file(path("trace.out")), std::regex("[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{2}: "),
                                  "");
    }
    int32_t put(const std::string &id, const std::string &dn, std::vector<std::string> rules, time_t stamp) {
        values v(std::move(rules));
        return ssr_put(id.data(), static_cast<int32_t>(id.size()), dn.data(), static_cast<int32_t>(dn.size()), v.get(),
                       stamp);
    }
    struct got {
        int32_t status;
        std::string script;
        int32_t len;
        int32_t err;
    };
    got get(const std::string &id, time_t *cache_time = nullptr, int32_t debug = 0) {
        got g{};
        char *f = reinterpret_cast<char *>(1);
        g.len = -1;
        g.err = -1;
        g.status = filter_get_ssr(id.data(), static_cast<int32_t>(id.size()), &f, &g.len, cache_time, &g.err, debug);
        if (f != nullptr) g.script = f;
        filter_dispose(f);
        return g;
    }
    // The records of the file as db5.3_dump -p shows them: key text and value bytes.
    std::vector<std::pair<std::string, std::string>> dump() {
        os_close_database(ssr_database);
        const std::string out = path("dump.txt");
        EXPECT_EQ(std::system(("db5.3_dump -p " + path("ssr.db") + " > " + out).c_str()), 0);
        std::vector<std::pair<std::string, std::string>> recs;
        std::string text = orve_test::read_file(out), line;
        bool in_data = false, key = true;
        std::string k;
        size_t at = 0;
        while (at < text.size()) {
            const size_t nl = text.find('\n', at);
            line = text.substr(at, nl - at);
            at = nl == std::string::npos ? text.size() : nl + 1;
            if (line == "HEADER=END") {
                in_data = true;
                continue;
            }
            if (!in_data || line == "DATA=END" || line.empty() || line[0] != ' ') continue;
            std::string bytes;
            for (size_t i = 1; i < line.size(); ++i) {
                if (line[i] == '\\' && i + 1 < line.size() && line[i + 1] == '\\') {
                    bytes += '\\';
                    ++i;
                } else if (line[i] == '\\' && i + 2 < line.size()) {
                    bytes += static_cast<char>(std::stoi(line.substr(i + 1, 2), nullptr, 16));
                    i += 2;
                } else {
                    bytes += line[i];
                }
            }
            if (key)
                k = bytes;
            else
                recs.emplace_back(k, bytes);
            key = !key;
        }
        return recs;
    }
    // Writes one record with db5.3_load: the status word 0 and `value`.
    void load(const std::string &key, const std::string &value) {
        os_close_database(ssr_database);
        orve_test::write_file(path("load.txt"), hex_escaped(key + "00000000") + "\n" +
                                                    hex_escaped(std::string(4, '\0') + value) + "\n");
        std::remove(path("ssr.db").c_str());
        ASSERT_EQ(std::system(("db5.3_load -T -t btree -f " + path("load.txt") + " " + path("ssr.db")).c_str()), 0);
    }
    static std::string record(int32_t time, int16_t is_script, int16_t len, const std::string &data) {
        ssr_db_entry_t e{};
        e.last_mod_time = time;
        e.is_script = is_script;
        e.data_len = len;
        std::memcpy(e.data, data.data(), std::min(data.size(), sizeof e.data));
        return std::string(reinterpret_cast<const char *>(&e), sizeof e);
    }

    FILE *(*saved_output_)() = nullptr;
};

TEST_F(ServerRules, StoredScriptsAndTheirLimits) {
    if (!have_db_tools()) GTEST_SKIP() << "db5.3_load is not installed";
    // 1014 bytes of rule and its line feed: a script of 1015 characters is kept as a script.
    const std::string fits = "#RULE: $Order=1 " + std::string(1015 - 1 - 16, 'x');
    ASSERT_EQ(put("Bob", "cn=bob,ou=people,o=orve", {fits}, 1144065600), ORVE__OK);
    auto recs = dump();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].first, "bob00000000"); // the key is lower-cased
    const std::string &v = recs[0].second;
    ASSERT_EQ(v.size(), 4u + SSR_RECORD_SIZE);
    EXPECT_EQ(v.substr(0, 4), std::string(4, '\0'));
    EXPECT_EQ(v.substr(4, 8), record(1144065600, 1, 1015, "").substr(0, 8));
    EXPECT_EQ(v.substr(12, 1015), fits + "\n");
    EXPECT_EQ(v[12 + 1015], '\0');
    const got g = get("BOB");
    EXPECT_EQ(g.status, SSR_OK);
    EXPECT_EQ(g.script, fits + "\n");
    EXPECT_EQ(g.len, 1015);
    EXPECT_EQ(g.err, 0);

    // A DN record has zeros after its NUL (no leftovers of the script before it).
    const std::string dn = "cn=carol,ou=people,o=orve";
    ASSERT_EQ(put("carol", dn, {fits + "y"}, 1144065600), ORVE__OK);
    for (const auto &[k, val] : dump()) {
        if (k != "carol00000000") continue;
        EXPECT_EQ(val.substr(4, 8), record(1144065600, 0, static_cast<int16_t>(dn.size()), "").substr(0, 8));
        EXPECT_EQ(val.substr(12, dn.size()), dn);
        EXPECT_EQ(val.substr(12 + dn.size()), std::string(SSR_DATA_SIZE - dn.size(), '\0'));
    }

    // Refusals write nothing.
    const size_t before = dump().size();
    EXPECT_EQ(put(std::string(129, 'i'), dn, {"keep;"}, 1), ORVE__ENTWONFIT);
    EXPECT_EQ(put("", dn, {"keep;"}, 1), ORVE__ENTWONFIT);
    EXPECT_EQ(put("dave", std::string(1016, 'd'), {"keep;"}, 1), ORVE__ENTWONFIT);
    EXPECT_EQ(put("dave", "", {"keep;"}, 1), ORVE__ENTWONFIT);
    values v1({"keep;"});
    EXPECT_EQ(ssr_put(nullptr, 3, "cn=x", 4, v1.get(), 1), ORVE__BAD);
    EXPECT_EQ(ssr_put("dave", 4, nullptr, 4, v1.get(), 1), ORVE__BAD);
    EXPECT_EQ(ssr_put("dave", 4, "cn=x", 4, nullptr, 1), ORVE__BAD);
    EXPECT_EQ(dump().size(), before);

    // Every rule disabled removes the entry; removing what is not there is no error.
    EXPECT_EQ(put("bob", dn, {"#RULE: $Order=0"}, 1), ORVE__OK);
    EXPECT_EQ(dump().size(), before - 1);
    EXPECT_EQ(ssr_delete("bob", 3), ORVE__OK);
    EXPECT_EQ(ssr_delete(nullptr, 3), ORVE__BAD);
    EXPECT_EQ(ssr_delete("x", 0), ORVE__ENTWONFIT);
    EXPECT_EQ(ssr_delete(std::string(129, 'i').c_str(), 129), ORVE__ENTWONFIT);
    time_t t = 5;
    EXPECT_EQ(get("bob", &t).status, SSR_NO_FILTER);
    EXPECT_GE(t, time(nullptr) - 5);
}

TEST_F(ServerRules, CacheTimesAndEmptyEntries) {
    if (!have_db_tools()) GTEST_SKIP() << "db5.3_load is not installed";
    // No database at all, then no key: 138 with the time now.
    time_t t = 1;
    EXPECT_EQ(get("nobody", &t).status, SSR_NO_FILTER);
    EXPECT_GE(t, time(nullptr) - 5);
    ASSERT_EQ(put("ann", "cn=ann,o=orve", {"keep;"}, 2208988800), ORVE__OK); // after 2038
    t = 1;
    EXPECT_EQ(get("nobody", &t).status, SSR_NO_FILTER);
    EXPECT_GE(t, time(nullptr) - 5);

    t = 2208988800;
    EXPECT_EQ(get("ann", &t).status, SSR_CURRENT);
    t = 2208988800 + 60;
    EXPECT_EQ(get("ann", &t).status, SSR_CURRENT);
    t = 2208988800 - 1;
    const got g = get("ann", &t);
    EXPECT_EQ(g.status, SSR_OK);
    EXPECT_EQ(g.script, "keep;\n");
    EXPECT_EQ(t, 2208988800);

    load("emma", record(1000, 1, 0, ""));
    t = 999;
    capture();
    EXPECT_EQ(get("emma", &t, 1).status, SSR_NO_FILTER);
    EXPECT_NE(trace().find("  ssr_data.data_len      = 0\n  ssr_data.data          = \n"
                           "  No data for this user; returning RP_NOOP?\n"),
              std::string::npos)
        << trace();
    EXPECT_EQ(t, 1000);
    EXPECT_EQ(get("emma").status, SSR_NO_FILTER);
}

TEST_F(ServerRules, DamagedRecordsAreRefused) {
    if (!have_db_tools()) GTEST_SKIP() << "db5.3_load is not installed";
    const struct {
        const char *what;
        std::string value;
    } cases[] = {
        {"short value", record(1, 1, 5, "keep;").substr(0, 100)},
        {"empty value", ""},
        {"long data_len", record(1, 1, 2000, "keep;")},
        {"data_len 1016", record(1, 1, 1016, std::string(1016, 'k'))},
        {"negative data_len", record(1, 1, -5, "keep;")},
        {"DN without NUL", record(1, 0, 10, std::string(1016, 'c'))},
    };
    for (const auto &c : cases) {
        load("zed", c.value);
        const got g = get("zed");
        EXPECT_EQ(g.status, SSR_TRY_AGAIN) << c.what;
        EXPECT_EQ(g.err, 0) << c.what;
        EXPECT_EQ(g.script, "") << c.what;
    }
    // The largest sound record reads whole.
    load("zed", record(1, 1, 1015, std::string(1015, 'k')));
    EXPECT_EQ(get("zed").script, std::string(1015, 'k'));
}

TEST_F(ServerRules, TraceLines) {
    if (!have_db_tools()) GTEST_SKIP() << "db5.3_load is not installed";
    ASSERT_EQ(put("tom", "cn=tom,o=orve", {"keep;"}, 1000), ORVE__OK);
    capture();
    time_t t = 5;
    get("nobody", &t, 1);
    get("tom", nullptr, 1);
    t = 1000;
    get("tom", &t, 1);
    get("tom", nullptr, 0);
    EXPECT_EQ(trace(), "filter_get_ssr called: id=\"nobody\"\n"
                       "  os_bigsearch_database returned 0\n"
                       "  Either the user has no entry SSR database entry or there is no SSR database\n"
                       "  returning RP_NOOP\n"
                       "filter_get_ssr called: id=\"tom\"\n"
                       "  os_bigsearch_database returned 1\n"
                       "  ssr_data.last_mod_time = 1000\n"
                       "  ssr_data.is_script     = 1\n"
                       "  ssr_data.data_len      = 6\n"
                       "  ssr_data.data          = keep;\n\n"
                       "  Returning RP_OK and \"keep;\n\"\n"
                       "filter_get_ssr called: id=\"tom\"\n"
                       "  os_bigsearch_database returned 1\n"
                       "  ssr_data.last_mod_time = 1000\n"
                       "  ssr_data.is_script     = 1\n"
                       "  ssr_data.data_len      = 6\n"
                       "  ssr_data.data          = keep;\n\n"
                       "  server's cached data is current\n");
}

// ---- against the directory ----

std::string b64(const std::string &s) {
    static const char *a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < s.size(); i += 3) {
        const unsigned v = (unsigned char)s[i] << 16 | (unsigned char)s[i + 1] << 8 | (unsigned char)s[i + 2];
        out += a[v >> 18];
        out += a[(v >> 12) & 63];
        out += a[(v >> 6) & 63];
        out += a[v & 63];
    }
    if (i + 1 == s.size()) {
        const unsigned v = (unsigned char)s[i] << 16;
        out += std::string{a[v >> 18], a[(v >> 12) & 63], '=', '='};
    } else if (i + 2 == s.size()) {
        const unsigned v = (unsigned char)s[i] << 16 | (unsigned char)s[i + 1] << 8;
        out += std::string{a[v >> 18], a[(v >> 12) & 63], a[(v >> 6) & 63], '='};
    }
    return out;
}

std::string rule_user(const std::string &cn, const std::vector<std::string> &rules, const std::string &rdn_value = "") {
    std::string s = "dn: cn=" + (rdn_value.empty() ? cn : rdn_value) + ",ou=people,o=orve\nobjectClass: inetOrgPerson\n"
                    "objectClass: orveUser\ncn: " + (rdn_value.empty() ? cn : rdn_value) + "\nsn: " + cn + "\nuid: " + cn +
                    "\nmail: " + cn + "@example.com\n";
    for (const auto &r : rules) s += "mailSieveRuleSource:: " + b64(r) + "\n";
    return s + "\n";
}

std::string rules_ldif() {
    return rule_user("bob", {"#RULE: x $Order=2\nkeep;", "#RULE: $Order=1\nstop;"}) +
           rule_user("off", {"#RULE: $Order=0\ndiscard;"}) + rule_user("none", {}) +
           rule_user("big", {"#RULE: $Order=1 " + std::string(1100, 'z')}) +
           rule_user("odd", {"#RULE: odd\nkeep;"}, "odd?%20one") +
           rule_user("carl", {"#RULE: x $Order=2\nkeep;", "#RULE: $Order=1\nstop;"});
}

class ServerRulesDirectory : public ServerRules {
  protected:
    static void SetUpTestSuite() { ldap = orve_test::slapd_server::start(rules_ldif(), &why); }
    static void TearDownTestSuite() { ldap.reset(); }
    void SetUp() override {
        ServerRules::SetUp();
        if (!ldap) GTEST_SKIP() << why;
        rec_->ldap_timeout = 1000;
        ASSERT_EQ(LdPoolCtx_New(orve_test::slapd_server::admin_dn, orve_test::slapd_server::admin_password,
                                "127.0.0.1", orve_test::slapd_server::suffix, nullptr, ldap->port(), 1, 2, 0, 10, 0, 3,
                                3, 0, &mm_environment.ld_pool),
                  0);
    }
    void TearDown() override {
        if (mm_environment.ld_pool != nullptr) LdPoolCtx_Free(mm_environment.ld_pool);
        mm_environment.ld_pool = nullptr;
        ServerRules::TearDown();
    }
    // The entry's modifyTimestamp as the directory writes it.
    time_t stamp_of(const std::string &dn) {
        std::string out;
        ldap->search({"-b", dn, "-s", "base", "modifyTimestamp"}, &out);
        const size_t at = out.find("modifyTimestamp: ");
        return at == std::string::npos ? 0 : zulu_time(out.substr(at + 17, 15).c_str());
    }
    got direct(const std::string &dn, time_t *cache_time = nullptr) {
        got g{};
        char *f = nullptr;
        g.status = filter_get_ssr_direct(dn.c_str(), &f, &g.len, cache_time, &g.err);
        if (f != nullptr) g.script = f;
        filter_dispose(f);
        return g;
    }
    static std::unique_ptr<orve_test::slapd_server> ldap;
    static std::string why;
};
std::unique_ptr<orve_test::slapd_server> ServerRulesDirectory::ldap;
std::string ServerRulesDirectory::why;

const std::string BOB = "cn=bob,ou=people,o=orve";
const std::string BOB_SCRIPT = "#RULE: $Order=1\nstop;\n#RULE: x $Order=2\nkeep;\n";

TEST_F(ServerRulesDirectory, DirectRead) {
    got g = direct(BOB);
    EXPECT_EQ(g.status, SSR_OK);
    EXPECT_EQ(g.script, BOB_SCRIPT);
    EXPECT_EQ(g.len, static_cast<int32_t>(BOB_SCRIPT.size()));

    const time_t stamp = stamp_of(BOB);
    ASSERT_GT(stamp, 0);
    time_t t = stamp;
    EXPECT_EQ(direct(BOB, &t).status, SSR_CURRENT);
    t = stamp - 1;
    EXPECT_EQ(direct(BOB, &t).status, SSR_OK);
    EXPECT_EQ(t, stamp);

    const struct {
        std::string dn;
        int32_t status, err;
    } none[] = {
        {"cn=ghost,ou=people,o=orve", SSR_NO_FILTER, 32},
        {"cn=none,ou=people,o=orve", SSR_NO_FILTER, 0}, // modifyTimestamp only
        {"cn=off,ou=people,o=orve", SSR_NO_FILTER, 0},
    };
    for (const auto &c : none) {
        t = 0;
        g = direct(c.dn, &t);
        EXPECT_EQ(g.status, c.status) << c.dn;
        EXPECT_EQ(g.err, c.err) << c.dn;
        EXPECT_GT(t, 0) << c.dn;
    }
    // A DN holding "?" and "%" reaches its entry.
    EXPECT_EQ(direct("cn=odd?%20one,ou=people,o=orve").script, "#RULE: odd\nkeep;\n");
}

TEST_F(ServerRulesDirectory, ModifiedRulesAndAStoppedServer) {
    const std::string ldif = path("mod.ldif");
    orve_test::write_file(ldif, "dn: " + BOB + "\nchangetype: modify\nreplace: mailSieveRuleSource\n"
                                "mailSieveRuleSource: #RULE: $Order=4 discard;\n"
                                "mailSieveRuleSource: #RULE: $Order=3 fileinto \"a\";\n");
    ASSERT_EQ(std::system(("ldapmodify -x -H " + ldap->url() + " -D " + orve_test::slapd_server::admin_dn + " -w " +
                           orve_test::slapd_server::admin_password + " -f " + ldif + " >/dev/null")
                              .c_str()),
              0);
    EXPECT_EQ(direct(BOB).script, "#RULE: $Order=3 fileinto \"a\";\n#RULE: $Order=4 discard;\n");

    ASSERT_TRUE(ldap->stop());
    const got g = direct(BOB);
    EXPECT_EQ(g.status, SSR_TRY_AGAIN);
    EXPECT_NE(g.err, 0);
    EXPECT_NE(g.err, 32);
    ASSERT_TRUE(ldap->restart());
}

TEST_F(ServerRulesDirectory, StoredDistinguishedNames) {
    if (!have_db_tools()) GTEST_SKIP() << "db5.3_load is not installed";
    // A script too long for the record stores the DN; reading it searches the directory again.
    values big({"#RULE: $Order=1 " + std::string(1100, 'z')});
    const std::string dn = "cn=big,ou=people,o=orve";
    ASSERT_EQ(ssr_put("big", 3, dn.c_str(), static_cast<int32_t>(dn.size()), big.get(), 1000), ORVE__OK);
    time_t t = 5;
    got g = get("big", &t);
    EXPECT_EQ(g.status, SSR_OK);
    EXPECT_EQ(g.script, big.texts[0] + "\n");
    EXPECT_EQ(t, stamp_of(dn));
    // A DN whose entry has gone: no filter, the cache time untouched.
    values one({"#RULE: $Order=1 " + std::string(1100, 'y')});
    ASSERT_EQ(ssr_put("gone", 4, "cn=ghost,o=orve", 15, one.get(), 1000), ORVE__OK);
    t = 5;
    EXPECT_EQ(get("gone", &t).status, SSR_NO_FILTER);
    EXPECT_EQ(t, 5);
    ASSERT_EQ(ssr_put("offd", 4, "cn=off,ou=people,o=orve", 23, one.get(), 1000), ORVE__OK);
    capture();
    EXPECT_EQ(get("offd", nullptr, 1).status, SSR_NO_FILTER);
    // The directory down: 136 with its code.
    ASSERT_TRUE(ldap->stop());
    g = get("big", nullptr, 1);
    EXPECT_EQ(g.status, SSR_TRY_AGAIN);
    EXPECT_NE(g.err, 0);
    ASSERT_TRUE(ldap->restart());
    const std::string t_ = trace();
    EXPECT_NE(t_.find("  ssr_data.data          = cn=off,ou=people,o=orve\n  All rules are disabled; returning RP_NOOP\n"),
              std::string::npos)
        << t_;
    EXPECT_NE(t_.find("  LDAP lookup failed; err=" + std::to_string(g.err) + "; returning RP_AGN\n"), std::string::npos)
        << t_;
}

TEST_F(ServerRulesDirectory, UrlsReadTheScripts) {
    if (!have_db_tools()) GTEST_SKIP() << "db5.3_load is not installed";
    values v({"#RULE: $Order=2\nkeep;", "#RULE: $Order=1\nstop;"});
    ASSERT_EQ(ssr_put("bob", 3, BOB.c_str(), static_cast<int32_t>(BOB.size()), v.get(), 1000), ORVE__OK);
    for (const std::string &url : {std::string("ssrd:bob"), std::string("ssr:cn=carl,ou=people,o=orve")}) {
        bigvstring u{};
        biginitstrings(&u, url.c_str());
        int32_t index = 0;
        ASSERT_EQ(mmc_open_url(ctx_, &index, &u, 0), 1) << url;
        std::vector<std::string> lines;
        bigvstring line{};
        while (mmc_read_url(index, &line) > 0) lines.push_back(std::string(line.body, static_cast<size_t>(line.length)));
        mmc_close_url(ctx_, index, mm_url_none);
        const std::vector<std::string> want = url == "ssrd:bob"
                                                  ? std::vector<std::string>{"#RULE: $Order=1", "stop;", "#RULE: $Order=2", "keep;"}
                                                  : std::vector<std::string>{"#RULE: $Order=1", "stop;", "#RULE: x $Order=2", "keep;"};
        EXPECT_EQ(lines, want) << url;
    }
}

} // namespace
