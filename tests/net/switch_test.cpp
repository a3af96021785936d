// The name-service switch parser: sources, action bits, the eight-source limit, and the
// process-wide table's defaults while the file is missing.
#include "net/getsvc.h"

#include "own_process.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

std::vector<int32_t> hosts_of(const std::string &text) {
    svcinfo s;
    FILE *f = fmemopen(const_cast<char *>(text.data()), text.size(), "r");
    svc_parse(f, &s);
    fclose(f);
    std::vector<int32_t> out;
    for (int32_t e : s.svcpath[SVC_HOSTS]) {
        if (e == SVC_END) break;
        out.push_back(e);
    }
    return out;
}

using v = std::vector<int32_t>;
constexpr int32_t NOTFOUND = static_cast<int32_t>(SVC_NOTFOUND_RETURN);
constexpr int32_t UNAVAIL = static_cast<int32_t>(SVC_UNAVAIL_RETURN);
constexpr int32_t TRYAGAIN = static_cast<int32_t>(SVC_TRYAGAIN_RETURN);
constexpr int32_t SUCCESS = static_cast<int32_t>(SVC_SUCCESS_CONTINUE);

TEST(Switch, HostsLines) {
    struct {
        const char *text;
        v hosts;
    } cases[] = {
        {"", {SVC_FILES, SVC_DNS}},
        {"passwd: files\ngroup: files\n", {SVC_FILES, SVC_DNS}},
        {"hosts: files dns [NOTFOUND=return]\n", {SVC_FILES, SVC_DNS | NOTFOUND}},
        {"hosts: files [NOTFOUND=return] dns\n", {SVC_FILES | NOTFOUND, SVC_DNS}},
        {"HOSTS: FILES DNS\n", {SVC_FILES, SVC_DNS}},
        {"hosts: dns [SUCCESS=continue] files\n", {SVC_DNS | SUCCESS, SVC_FILES}},
        {"hosts: dns [SUCCESS=return NOTFOUND=continue] files\n", {SVC_DNS, SVC_FILES}},
        {"hosts: dns [UNAVAIL=return TRYAGAIN=return] files\n", {SVC_DNS | UNAVAIL | TRYAGAIN, SVC_FILES}},
        {"hosts: dns [ unavail = RETURN ]\n", {SVC_DNS | UNAVAIL}},
        {"hosts: files ldap dns\n", {SVC_FILES, SVC_DNS}},
        // Debian's line: the item follows an unknown source and belongs to none.
        {"hosts:          files mdns4_minimal [NOTFOUND=return] dns\n", {SVC_FILES, SVC_DNS}},
        {"hosts: [NOTFOUND=return] files dns\n", {SVC_FILES, SVC_DNS}},
        {"hosts: files dns # [NOTFOUND=return] nis\n", {SVC_FILES, SVC_DNS}},
        {"hosts: nis\nhosts: dns local bind\n", {SVC_DNS, SVC_FILES, SVC_DNS}},
        {"hosts: files\n  dns\nnetworks: files\n", {SVC_FILES, SVC_DNS}},
        {"hosts: nisplus compat xfn nds nis\n", {SVC_NISPLUS, SVC_COMPAT, SVC_COMPAT, SVC_COMPAT, SVC_NIS}},
        // Items after more than eight sources go to the eighth.
        {"hosts: files dns files dns files dns files dns nis [NOTFOUND=return]\n",
         {SVC_FILES, SVC_DNS, SVC_FILES, SVC_DNS, SVC_FILES, SVC_DNS, SVC_FILES, SVC_DNS | NOTFOUND}},
    };
    for (const auto &c : cases) EXPECT_EQ(hosts_of(c.text), c.hosts) << c.text;
}

TEST(Switch, OtherDatabasesAndTheirShapes) {
    const std::string text = "passwd: compat\nshadow: files\nethers: nis\nservices: db files\n"
                             "hosts: files dns files dns files dns files dns nis\n";
    svcinfo s;
    FILE *f = fmemopen(const_cast<char *>(text.data()), text.size(), "r");
    svc_parse(f, &s);
    fclose(f);
    EXPECT_EQ(s.svcpath[SVC_PASSWD][0], SVC_COMPAT);
    EXPECT_EQ(s.svcpath[SVC_PASSWD][1], SVC_END);
    // shadow and ethers share one list; the second line replaced the first.
    EXPECT_EQ(s.svcpath[SVC_OTHERS][0], SVC_NIS);
    EXPECT_EQ(s.svcpath[SVC_OTHERS][1], SVC_END);
    EXPECT_EQ(s.svcpath[SVC_SERVICES][0], SVC_FILES);
    EXPECT_EQ(s.svcpath[SVC_ALIASES][0], SVC_END);
    // Nine sources: eight kept, no end mark.
    for (int i = 0; i < SVC_SOURCES; ++i) EXPECT_NE(s.svcpath[SVC_HOSTS][i], SVC_END) << i;
    EXPECT_EQ(s.svcdate, 0);
    EXPECT_EQ(s.svcauth.seclevel, 0);
}

TEST(Switch, LongLinesAndOddBytesEndCleanly) {
    std::string text = "hosts: " + std::string(3000, 'x') + " dns\n" + std::string(2000, '[') + "\xff\x01 files\n";
    EXPECT_EQ(hosts_of(text), (v{SVC_DNS, SVC_FILES}));
}

TEST(SwitchProcess, DefaultsWhileTheFileIsMissingThenReadOnce) {
    ORVE_IN_OWN_PROCESS([] {
        net_test::checks c;
        const std::string path = net_test::default_files() + "/own-nsswitch.conf";
        remove(path.c_str());
        c.eq(yzk_set_svc_file(path.c_str()), 0, "seam before use");
        c.eq(yzk_init_svc(), 0, "init without a file");
        c.eq(yzk_getsvc()->svcpath[SVC_HOSTS][0], SVC_FILES, "default first");
        c.eq(yzk_getsvc()->svcpath[SVC_HOSTS][1], SVC_DNS, "default second");
        c.eq(yzk_getsvc()->svcpath[SVC_HOSTS][2], SVC_END, "default end");
        c.eq(yzk_getsvc()->svcpath[SVC_PASSWD][0], SVC_END, "other lists empty");
        net_test::write_file(path, "hosts: dns\n");
        yzk_init_svc();
        c.eq(yzk_getsvc()->svcpath[SVC_HOSTS][0], SVC_DNS, "read once it exists");
        c.eq(yzk_set_svc_file("/nowhere"), -1, "seam after use");
        net_test::write_file(path, "hosts: nis\n");
        yzk_init_svc();
        c.eq(yzk_getsvc()->svcpath[SVC_HOSTS][0], SVC_DNS, "never read again");
        return c.text;
    });
}

} // namespace
