// URL contexts and schemes: free lists, file, ldap (with slapd), ssr/ssrd and mailto through
// doubles of the higher layers, data, http against loopback sockets, items and DNs.
#include "url_fixture.h"

#include "core/fatal.h"
#include "support/dnsmasq_fixture.h"
#include "support/orve_test.h"

#include <algorithm>
#include <arpa/inet.h>
#include <set>
#include <cstdlib>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

using orve_test::counted;
using orve_test::text_of;
using UrlScheme = orve_test::UrlTest;

TEST_F(UrlScheme, ContextsAndFreeLists) {
    // Only 1..max_urls are handed out; all held gives -3 and index 0.
    std::vector<int32_t> taken;
    for (int i = 0; i < 100; ++i) {
        const int32_t u = mmc_find_url(nullptr, mm_url_data);
        ASSERT_GE(u, 1);
        ASSERT_LE(u, 100);
        mmc_close_url(nullptr, u, mm_url_data);
        taken.push_back(u);
    }
    EXPECT_EQ(mmc_find_url(nullptr, mm_url_data), 0);
    std::vector<std::string> lines;
    EXPECT_EQ(read_all("data:,x", 0, &lines), -3);
    // A freed context goes on its type's list and is preferred for that type.
    mmc_close_url(nullptr, taken[5], mm_url_same);
    mmc_close_url(nullptr, taken[6], mm_url_none);
    EXPECT_EQ(mmc_find_url(nullptr, mm_url_data), taken[5]);
    EXPECT_EQ(mmc_find_url(nullptr, mm_url_ldap), taken[6]);
    for (int32_t u : taken) mmc_close_url(nullptr, u, mm_url_none);
    // A context in use on a free list is a broken invariant.
    mm_url_contexts[mm_url_lists[mm_url_none]].url_inuse = true;
    EXPECT_THROW(mmc_find_url(nullptr, mm_url_none), orve::fatal_error);
}

TEST_F(UrlScheme, FileNamesLocksAndTraversal) {
    orve_test::write_file(path("list.txt"), "one\n! a comment\n\ntwo  \n");
    std::vector<std::string> lines;
    rec_->comment_chars = mm_char_set{};
    mm_char_set_add(rec_->comment_chars, '!');
    const std::string p = path("list.txt");
    for (const std::string &url : {p, "file:" + p, "file://localhost" + p, "file://" + p, "\"file:" + p + "\"",
                                   "file:" + std::string(p).replace(p.find("list"), 1, "%6C")}) {
        EXPECT_EQ(read_all(url, MM_URL_FILE_DEFAULT, &lines), 1) << url;
        EXPECT_EQ(lines, (std::vector<std::string>{"one", "two"})) << url;
    }
    EXPECT_EQ(read_all("file:" + path("missing"), 0, &lines), 0);
    // ".." brought in by the URL opens nothing and takes no context.
    const int32_t head = mm_url_lists[mm_url_none];
    EXPECT_EQ(read_all("file:" + dir_ + "/../" + dir_.substr(dir_.rfind('/') + 1) + "/list.txt", 0, &lines), 0);
    EXPECT_EQ(read_all("file:" + dir_ + "/%2E%2E/x", 0, &lines), 0);
    EXPECT_EQ(mm_url_lists[mm_url_none], head);
    // The lock twin: the name, "-LOCKED" and 33 blanks.
    orve_test::write_file(p + "-LOCKED" + std::string(33, ' '), "");
    EXPECT_EQ(read_all("file:" + p, MM_URL_FILE_LOCK_CHECK, &lines), -4);
    EXPECT_EQ(read_all("file:" + p, 0, &lines), 1);
    // Without a scheme and without the file flag the URL is not recognised.
    EXPECT_EQ(read_all(p, 0, &lines), -1);
}

TEST_F(UrlScheme, LdapSearchesAndValueLines) {
    need_ldap();
    std::vector<std::string> lines;
    // A bare DN (flag 0x4000) is searched with "?*?base" appended.
    EXPECT_EQ(read_all("uid=alice,ou=people,o=orve", MM_URL_DN_AS_LDAP | MM_URL_LDAP_DEFAULT_ATTR, &lines), 1);
    EXPECT_EQ(lines, (std::vector<std::string>{"alice@example.com"}));
    rec_->ldap_mailaliaslist[2] = counted<vstring>("uid");
    EXPECT_EQ(read_all("ldap:///uid=carol,ou=people,o=orve", MM_URL_LDAP_ALIAS_ATTRS, &lines), 1);
    EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()),
              (std::set<std::string>{"carol@example.com", "shared@example.com", "carol"}));
    // DN mode: the entry's DN first, then bracketed attribute names.
    EXPECT_EQ(read_all("ldap:///ou=people,o=orve?mail?one?(mail=shared@example.com)", MM_URL_LDAP_DN_MODE, &lines), 1);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0].front(), '[');
    EXPECT_EQ(lines[0].find("] "), std::string::npos);
    EXPECT_EQ(lines[1].substr(0, 7), "[mail] ");
    // Asynchronous reads across messages give the same lines.
    std::vector<std::string> async;
    EXPECT_EQ(read_all("ldap:///ou=people,o=orve?mail?one?(mail=shared@example.com)",
                       MM_URL_LDAP_ASYNC | MM_URL_LDAP_DN_MODE, &async), 1);
    EXPECT_EQ(async, lines);
    // No such object gives 0; a bad filter -2; an empty result 0.
    EXPECT_EQ(read_all("ldap:///ou=nowhere,o=orve", 0, &lines), 0);
    EXPECT_EQ(read_all("ldap:///o=orve?mail?sub?(((", 0, &lines), -2);
    EXPECT_EQ(read_all("ldap:///o=orve?mail?sub?(mail=nobody@x)", 0, &lines), 0);
}

// An LDAP URL that fills the whole buffer and names no "?" is searched, not overrun.
TEST_F(UrlScheme, LdapUrlAtTheLengthLimit) {
    std::vector<std::string> lines;
    const std::string url = "ldap:///cn=" + std::string(1024 - 11, 'x');
    EXPECT_LE(read_all(url, 0, &lines), 0);
    EXPECT_LE(read_all(std::string(1024, 'y').replace(0, 3, "cn="), MM_URL_DN_AS_LDAP, &lines), 0);
    EXPECT_TRUE(lines.empty());
}

// A search URL that its added attribute list would take past 1,024 characters is refused
// (-1), never searched cut short: here the cut would drop the end of the filter.
TEST_F(UrlScheme, LdapUrlTooLongForItsAttributesIsRefused) {
    need_ldap();
    std::vector<std::string> lines;
    const std::string head = "ldap:///ou=people,o=orve??one?(|(mail=shared@example.com)(cn=", tail = "))";
    // With "mail" put in after the first "?" the URL is exactly 1,024 characters.
    const std::string fits = head + std::string(1024 - 4 - head.size() - tail.size(), 'x') + tail;
    EXPECT_EQ(read_all(fits, MM_URL_LDAP_DEFAULT_ATTR, &lines), 1);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "shared@example.com"), lines.end());
    const std::string over = head + std::string(1024 - 3 - head.size() - tail.size(), 'x') + tail;
    EXPECT_EQ(read_all(over, MM_URL_LDAP_DEFAULT_ATTR, &lines), -1);
    EXPECT_TRUE(lines.empty());
    // A bare DN that "ldap:///" and "?mail?base" would take one character past the limit.
    const std::string dn_head = "uid=alice,ou=", dn_tail = ",o=orve";
    const std::string dn = dn_head + std::string(1025 - 8 - 10 - dn_head.size() - dn_tail.size(), 'o') + dn_tail;
    EXPECT_EQ(read_all(dn, MM_URL_DN_AS_LDAP | MM_URL_LDAP_DEFAULT_ATTR, &lines), -1);
}

TEST_F(UrlScheme, LdapAddressToEntry) {
    need_ldap();
    int32_t uind = -1;
    vstring dn{};
    vstring one = counted<vstring>("carol@example.com"), two = counted<vstring>("shared@example.com");
    ASSERT_EQ(mm_ldap_address_to_entry(nullptr, &one, &uind, &dn), 1);
    ASSERT_GT(uind, 0);
    EXPECT_TRUE(mm_url_contexts[uind].url_inuse);
    EXPECT_NE(mm_url_contexts[uind].u.ldap_data.ld_e, nullptr);
    mmc_close_url(nullptr, uind, mm_url_none);
    EXPECT_EQ(mm_ldap_address_to_entry(nullptr, &two, &uind, &dn), 0);
    EXPECT_EQ(uind, 0);
}

std::string ssr_id;
int32_t ssr_double(const char *id, int32_t len, char **filter, int32_t *flen, time_t *, int32_t *err, int32_t) {
    ssr_id.assign(id, static_cast<size_t>(len));
    *err = 0;
    if (ssr_id == "none") return URL_SSR_NO_FILTER;
    if (ssr_id == "broken") {
        *err = 81;
        return 136;
    }
    *filter = strdup("require \"x\";\nkeep;");
    *flen = static_cast<int32_t>(strlen(*filter));
    return 9;
}
int32_t ssr_direct_double(const char *dn, char **filter, int32_t *flen, time_t *, int32_t *err) {
    return ssr_double(dn, static_cast<int32_t>(strlen(dn)), filter, flen, nullptr, err, 0);
}
int32_t expand_double(mm_context *, vstring *mbox, void *p, mm_expansion_callback cb) {
    EXPECT_GE(mbox->length, URL_FULL_EXPANSION);
    const std::string a(mbox->body, static_cast<size_t>(mbox->length - URL_FULL_EXPANSION));
    if (a == "nobody@x") return 0;
    if (a == "bad@x") return -3;
    for (const char *m : {"m1@x", "m2@x"}) {
        vstring v = counted<vstring>(m);
        cb(p, &v);
    }
    return 2;
}

TEST_F(UrlScheme, FilterScriptsAndExpansions) {
    url_routines r{};
    r.get_ssr = ssr_double;
    r.get_ssr_direct = ssr_direct_double;
    r.expand_alias = expand_double;
    url_set_routines(&r);
    std::vector<std::string> lines;
    struct {
        const char *url, *id;
    } ids[] = {{"ssrd:u1", "u1"}, {"ssrd:///u1", "u1"}, {"ssrd://localhost/u1", "u1"}, {"ssrd://u1", "u1"},
               {"ssr:uid=a,o=b", "uid=a,o=b"}, {"SSR://LOCALHOST/uid=a", "uid=a"}};
    for (const auto &c : ids) {
        EXPECT_EQ(read_all(c.url, 0, &lines), 1) << c.url;
        EXPECT_EQ(ssr_id, c.id) << c.url;
        EXPECT_EQ(lines, (std::vector<std::string>{"require \"x\";", "keep;"}));
    }
    EXPECT_EQ(read_all("ssrd:none", 0, &lines), 0);
    EXPECT_EQ(read_all("ssrd:broken", 0, &lines), -1);

    EXPECT_EQ(read_all("mailto:list@x", 0, &lines), 1);
    EXPECT_EQ(lines, (std::vector<std::string>{"m1@x", "m2@x"}));
    EXPECT_EQ(read_all("mailto:list@x", MM_URL_MAILTO_NO_EXPAND, &lines), 1);
    EXPECT_EQ(lines, (std::vector<std::string>{"list@x"}));
    EXPECT_EQ(read_all("list@x", MM_URL_ADDRESS_AS_MAILTO | MM_URL_MAILTO_NO_EXPAND, &lines), 1);
    EXPECT_EQ(read_all("mailto:nobody@x", 0, &lines), 0);
    EXPECT_EQ(read_all("mailto:bad@x", 0, &lines), -1);
    EXPECT_EQ(read_all("mailto:", 0, &lines), -1);
}

// Every trace text of an open is a line of its own.
TEST_F(UrlScheme, TraceLinesOfAnOpen) {
    orve_test::trace_capture trace(path("trace.out"));
    auto ctx = std::make_unique<mm_context>();
    ctx->mm_context_debug = 3;
    bigvstring u = counted<bigvstring>("data:,x");
    int32_t uind = 0;
    ASSERT_EQ(mmc_open_url(ctx.get(), &uind, &u, 0), 1);
    mmc_close_url(ctx.get(), uind, mm_url_none);
    const std::string out = trace.text();
    for (const char *line : {"mmc_open_url called to open data:,x, flags = 0\n", "  URL with quotes stripped: data:,x\n",
                             "  DATA URL identified\n", "Closing URL context "}) {
        const size_t at = out.find(line);
        ASSERT_NE(at, std::string::npos) << line << "\n" << out;
        // Each one starts a line (after the time stamp).
        const size_t start = out.rfind('\n', at);
        EXPECT_EQ(out.substr(start == std::string::npos ? 0 : start + 1, at - (start == std::string::npos ? 0 : start + 1)).size(),
                  13u)
            << line;
    }
}

TEST_F(UrlScheme, DataUrls) {
    std::vector<std::string> lines;
    EXPECT_EQ(read_all("data:text/plain;base64,b25lCnR3bw0K", 0, &lines), 1);
    EXPECT_EQ(lines, (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(read_all("data:,a%0Ab", 0, &lines), 1);
    EXPECT_EQ(lines, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(read_all("data:\"x,y\",z%00q", 0, &lines), 1);
    EXPECT_EQ(lines, (std::vector<std::string>{"zq"}));
    EXPECT_EQ(read_all("plain text", MM_URL_TEXT_AS_DATA, &lines), 1);
    EXPECT_EQ(lines, (std::vector<std::string>{"plain text"}));
}

TEST_F(UrlScheme, HttpConnectsAndSendsNothing) {
    const int l = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    ASSERT_EQ(bind(l, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(listen(l, 4), 0);
    getsockname(l, reinterpret_cast<sockaddr *>(&a), &n);
    const int port = ntohs(a.sin_port);
    std::vector<std::string> lines;
    const int32_t free_before = mm_url_lists[mm_url_none];
    EXPECT_EQ(read_all("http://127.0.0.1:" + std::to_string(port) + "/x", 0, &lines), -1);
    const int s = accept(l, nullptr, nullptr);
    ASSERT_GE(s, 0);
    char buf[16];
    EXPECT_EQ(read(s, buf, sizeof buf), 0); // the context was freed: closed, no byte sent
    close(s);
    EXPECT_NE(mm_url_lists[mm_url_http] + mm_url_lists[mm_url_none], 0);
    (void)free_before;
    close(l);
    // A closed port gives -2; bad syntax and ports -1.
    EXPECT_EQ(read_all("http://127.0.0.1:" + std::to_string(port) + "/", 0, &lines), -2);
    EXPECT_EQ(read_all("http:/x", 0, &lines), -1);
    EXPECT_EQ(read_all("http://:80/", 0, &lines), -1);
    EXPECT_EQ(read_all("http://h:8x/", 0, &lines), -1);
}

// A server named in the URL is resolved through DNS; a name DNS does not know gives -1.
TEST_F(UrlScheme, HttpServerNameThroughDns) {
    std::string why;
    auto dns = orve_test::dnsmasq_server::start(
        {"--host-record=web.example.test,127.0.0.1", "--server=127.0.0.1#1"}, &why);
    if (!dns) GTEST_SKIP() << why;
    dns->point_resolver();
    const int l = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    ASSERT_EQ(bind(l, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(listen(l, 4), 0);
    getsockname(l, reinterpret_cast<sockaddr *>(&a), &n);
    std::vector<std::string> lines;
    EXPECT_EQ(read_all("http://web.example.test:" + std::to_string(ntohs(a.sin_port)) + "/", 0, &lines), -1);
    const int s = accept(l, nullptr, nullptr);
    ASSERT_GE(s, 0);
    char buf[16];
    EXPECT_EQ(read(s, buf, sizeof buf), 0);
    close(s);
    close(l);
    const int32_t head = mm_url_lists[mm_url_none];
    EXPECT_EQ(read_all("http://nowhere.example.test/", 0, &lines), -1);
    EXPECT_EQ(mm_url_lists[mm_url_none], head); // no context taken
}

TEST(UrlItems, ItemsAndDistinguishedNames) {
    bigvstring line = counted<bigvstring>("  word , \"quoted, text\" ,  Name <a@x,y> (c,d) ");
    int32_t p = 1;
    bigvstring s{};
    std::vector<std::string> items;
    while (mmc_bigget_url_string(nullptr, 0, false, &s, 1024, ',', &line, &p, false)) items.push_back(text_of(s));
    EXPECT_EQ(items, (std::vector<std::string>{"word", "\"quoted, text\"", "Name <a@x,y> (c,d)"}));
    // A position before the line's start reads from its first character.
    p = 0;
    ASSERT_TRUE(mmc_bigget_url_string(nullptr, 0, false, &s, 1024, ',', &line, &p, false));
    EXPECT_EQ(text_of(s), "word");

    struct {
        const char *text;
        bool dn;
    } cases[] = {{"uid=a,o=b", true}, {" cn = x + sn=y", true}, {"cn=a\\,b", true}, {"cn=#4142", true},
                 {"cn=#4", false},     {"=x", false},          {"", false},         {"plain", false},
                 {"cn x=y", false},    {"a@b.c", false}};
    for (const auto &c : cases) {
        vstring v = counted<vstring>(c.text);
        EXPECT_EQ(mm_is_DN(&v), c.dn) << c.text;
    }
}

// Items of plain text (no brackets, quotes, comments or escapes before their separator) and the
// items around them: blanks, empty items, the length limit, other separators.
TEST(UrlItems, PlainItemsAndTheirNeighbours) {
    struct Case {
        const char *line;
        bool cont, blank_ignore;
        char sep;
        int32_t maxlen;
        std::vector<std::string> items;
    } cases[] = {
        {"a@x.example, b@y.example", true, true, ',', 1024, {"a@x.example", "b@y.example"}},
        {"  a b  ,c\t", true, true, ',', 1024, {"a b", "c"}},
        {"a,,b", true, true, ',', 1024, {"a", "b"}},
        {"a,,b", false, false, ',', 1024, {"a"}},                // an empty item ends the walk
        {"a, ,  b", true, true, ',', 1024, {"a", "  b"}},       // blanks after a skipped item stay
        {"abcd efgh", true, true, ',', 5, {"abcd"}},            // cut at the limit, then trimmed
        {"abcdefgh,ij", true, true, ',', 3, {"abc", "ij"}},
        {"a;b,c", true, true, ';', 1024, {"a", "b,c"}},
        {"Name <a@x>, b", true, true, ',', 1024, {"Name <a@x>", "b"}},
        {"a !comment, b", true, true, ',', 1024, {"a"}},         // "!" after a blank: a comment
        {"a !comment, b", false, true, ',', 1024, {"a !comment", "b"}},
        {"x(y),z", true, true, ',', 1024, {"x(y)", "z"}},
        {"a b c", true, true, ' ', 1024, {"a", "b", "c"}},
        {"  \t ", true, true, ',', 1024, {}},
        {"0123456789012345678901234567890123456789,tail", true, true, ',', 1024,
         {"0123456789012345678901234567890123456789", "tail"}},
    };
    for (const Case &k : cases) {
        bigvstring line = counted<bigvstring>(k.line);
        int32_t p = 1;
        bigvstring s{};
        std::vector<std::string> items;
        while (mmc_bigget_url_string(nullptr, 0, k.cont, &s, k.maxlen, k.sep, &line, &p, k.blank_ignore))
            items.push_back(text_of(s));
        EXPECT_EQ(items, k.items) << k.line;
        // The walk ends past the line, except where an empty item stopped it.
        if (k.blank_ignore) { EXPECT_EQ(p, line.length + 1) << k.line; }
    }
}

} // namespace
