// Start-up and end of the configuration layer: the text files, the compiled image, the
// completion of the start, the end, and the failures in between.
#include "config/init.h"

#include "config/channel.h"
#include "config/context.h"
#include "config/image.h"
#include "config/master.h"
#include "config/optionfile.h"
#include "config/pools.h"
#include "config/startup.h"
#include "core/vstring.h"
#include "core/openhash.h"
#include "expr/stored.h"
#include "log/logentry.h"
#include "log/logfile.h"
#include "rewrite/caches.h"
#include "rewrite/urls.h"
#include "rewrite/mapping.h"
#include "support/charset_tables.h"
#include "support/config_image.h"
#include "support/slapd_fixture.h"
#include "support/startup_doubles.h"
#include "support/tailor_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sys/stat.h>
#include <utime.h>

namespace {

using orve_test::startup_seen;

std::string text(const vstring &v) {
    return std::string(v.body, static_cast<size_t>(v.length < 0 ? -v.length : v.length));
}

constexpr const char *MAIN_CNF = "! rules\n"
                                 "local.example $U@local.example\n"
                                 ".relay.example $U%$D@tcp_relay\n"
                                 "\n"
                                 "l\n"
                                 "local.example\n"
                                 "\n"
                                 "tcp_relay smtp\n"
                                 "relay.example\n";

class InitTest : public orve_test::TailorTest {
  protected:
    void SetUp() override {
        TailorTest::SetUp();
        orve_test::install_startup_doubles();
        mm_environment = {};
        mm_environment.force_config_read = 1;
        mm_debug_level = 0;
        unsetenv("ORVE_CONFIG_DATA");
        file("main.cnf", MAIN_CNF);
        file("aliases", "");
        file("mappings", "");
        options("");
        tailor();
    }
    void TearDown() override {
        mm_end(MM_QUIET_END);
        unsetenv("ORVE_CONFIG_DATA");
        orve_test::restore_startup_routines();
        mm_environment = {};
        mm_debug_level = 0;
        TailorTest::TearDown();
    }
    void file(const std::string &name, const std::string &content) {
        orve_test::write_file(path(name), content);
    }
    void options(const std::string &lines) { file("option.dat", lines); }
    void tailor(const std::vector<std::string> &extra = {}) {
        std::vector<std::string> t = {"ORVE_CONFIG_FILE=" + path("main.cnf"),
                                      "ORVE_OPTION_FILE=" + path("option.dat"),
                                      "ORVE_MAPPING_FILE=" + path("mappings"),
                                      "ORVE_ALIAS_FILE=" + path("aliases"),
                                      "ORVE_CONVERSION_FILE=" + path("conversions"),
                                      "ORVE_SYSTEM_FILTER_FILE=" + path("system.filter"),
                                      "ORVE_GENERAL_DATA=" + path("general.txt"),
                                      "ORVE_REVERSE_DATA=" + path("reverse.txt"),
                                      "ORVE_FORWARD_DATA=" + path("forward.txt"),
                                      "ORVE_FRUITS_LIST=" + path("fruits"),
                                      "ORVE_SECURITY_CONFIG_FILE=" + path("security.dat"),
                                      "ORVE_TABLE=" + dir_ + "/", "ORVE_DB_TMP=" + dir_ + "/dbtmp/",
                                      orve_test::copy_charset_tables(dir_)};
        t.insert(t.end(), extra.begin(), extra.end());
        write_tailor(t);
        drop_tailor();
    }
    // Starts from text, writes the loaded record as an image and ends again.
    std::string make_image(const std::string &name = "config.img") {
        EXPECT_EQ(mm_init(), 9) << text(mm_global_reply.rp_line);
        const std::string p = path(name);
        orve_test::write_config_image(p, *mm_master_table);
        EXPECT_EQ(mm_end(0), 9);
        return p;
    }
    void use_image(const std::string &p) {
        mm_environment.force_config_read = 0;
        tailor({"ORVE_CONFIG_DATA=" + p});
    }
};

TEST_F(InitTest, TextStartFillsTheRecordAndEndsCleanly) {
    options("LOG_LOCAL=1\nLOG_FRUSTRATION_LIMIT=77\n");
    mm_debug_level = 3;
    ASSERT_EQ(mm_init(), 9) << text(mm_global_reply.rp_line);
    EXPECT_EQ(mm_config_read, config_read);
    EXPECT_EQ(mm_environment.config_status, config_read);
    const mm_master_record &m = *mm_master_table;
    EXPECT_EQ(std::string(m.version_string, MM_VERSION_LENGTH), "6.2-04   ");
    EXPECT_EQ(text(m.return_personal), "Internet Mail Delivery");
    EXPECT_EQ(text(m.return_address), "postmaster@local.example");
    const std::string missing = text(m.missing_address);
    EXPECT_EQ(missing.substr(missing.size() - 8), ".invalid");
    // An unset directory host takes the local host name and still counts as unset.
    EXPECT_LT(m.ldap_host_default.length, 0);
    EXPECT_EQ(text(m.ldap_host_default), "local.example");
    EXPECT_TRUE(startup_seen.pool_host_nil);
    EXPECT_EQ(startup_seen.dmap_host, "local.example");
    ASSERT_NE(mm_local_channel, nullptr);
    EXPECT_EQ(text(mm_local_channel->official_hostname), "local.example");
    EXPECT_EQ(startup_seen.list_limit_code, 2);
    EXPECT_EQ(startup_seen.list_limit, m.max_list_size);
    const std::vector<std::string> order = {"ch_init", "log_init", "log_format_control 1 77",
                                            "log_local_control local.example", "ldpool_new 389 330",
                                            "dmap_new"};
    EXPECT_EQ(startup_seen.calls, order);
    EXPECT_EQ(mm_environment.debug, 3);

    // A second call changes nothing, not even the trace level.
    mm_debug_level = 7;
    EXPECT_EQ(mm_init(), 9);
    EXPECT_EQ(mm_environment.debug, 3);
    EXPECT_EQ(startup_seen.calls.size(), order.size());

    EXPECT_EQ(mm_end(0), 9);
    EXPECT_EQ(mm_config_read, config_unread);
    EXPECT_EQ(mm_master_table, nullptr);
    EXPECT_EQ(mm_debug_level, 0);
    EXPECT_EQ(mm_end(0), 9); // nothing loaded any more
    // Start, end, start, end: everything read is freed again (LeakSanitizer checks the rest).
    ASSERT_EQ(mm_init(), 9);
    EXPECT_EQ(mm_end(0), 9);
}

TEST_F(InitTest, EndBeforeStartDoesNothing) {
    capture_trace();
    EXPECT_EQ(mm_end(0), 9);
    EXPECT_EQ(trace_text(), "");
}

TEST_F(InitTest, PoolFingerprintIsFixed) {
    // Hand-computed: start with the length, XOR each little-endian word and rotate left 5,
    // then each remaining byte and rotate left 3.
    EXPECT_EQ(mm_pool_fingerprint("", 0), 0u);
    EXPECT_EQ(mm_pool_fingerprint("abcd", 4), 0x8C6C4CACu);
    EXPECT_EQ(mm_pool_fingerprint("abcdef", 6), 0x1B132153u);
    ASSERT_EQ(mm_init(), 9);
    const uint32_t here = static_cast<uint32_t>(mm_master_table->pool_hash);
    EXPECT_EQ(here, mm_pool_fingerprint(mm_master_table->string_pool[0],
                                        mm_master_table->string_pool_use[0]));
    mm_end(0);
    // A second process computes the same value from the same files.
    const int child = orve_test::run_in_child([&] {
        drop_tailor();
        if (mm_init() != 9) return 2;
        const int same = static_cast<uint32_t>(mm_master_table->pool_hash) == here ? 0 : 1;
        mm_end(0);
        return same;
    });
    EXPECT_EQ(child, 0);
    // And the image carries it.
    use_image(make_image());
    ASSERT_EQ(mm_init(), 9);
    EXPECT_EQ(static_cast<uint32_t>(mm_master_table->pool_hash), here);
}

TEST_F(InitTest, ReaderFailureLeavesTheConfigurationUnread) {
    file("main.cnf", "pattern\n\nl\nlocal.example\n");
    EXPECT_EQ(mm_init(), 170);
    EXPECT_EQ(text(mm_global_reply.rp_line),
              "rewrite rule with one part illegal -- pattern -- line #1 in file ORVE_CONFIG_FILE");
    EXPECT_EQ(mm_config_read, config_unread);
    EXPECT_EQ(mm_master_table, nullptr);
    // The next call reads again.
    file("main.cnf", MAIN_CNF);
    EXPECT_EQ(mm_init(), 9);
}

TEST_F(InitTest, CharacterSetAndLogFailures) {
    startup_seen.ch_result = 200;
    EXPECT_EQ(mm_init(), 201);
    EXPECT_EQ(mm_global_reply.rp_val, 200);
    // the error pair's first value gives the reason (the module named no file)
    EXPECT_EQ(text(mm_global_reply.rp_line),
              std::string("error initializing ch_ facility: no character set file: ") + std::strerror(2));
    EXPECT_EQ(mm_global_reply.os_val1, 2);
    EXPECT_EQ(mm_global_reply.os_val2, 5);
    EXPECT_EQ(mm_config_read, config_unread);
    startup_seen.ch_result = 9;

    // A missing log counts only with LOG_STATISTICS=2.
    startup_seen.log_result = 0;
    startup_seen.log_error = 13;
    EXPECT_EQ(mm_init(), 9);
    mm_end(0);
    options("LOG_STATISTICS=2\n");
    EXPECT_EQ(mm_init(), 201);
    EXPECT_EQ(text(mm_global_reply.rp_line), "error initializing log_ facility");
    EXPECT_EQ(mm_global_reply.os_val1, 13);
    EXPECT_EQ(mm_global_reply.os_val2, 0);
    EXPECT_EQ(mm_config_read, config_unread);
}

TEST_F(InitTest, CaseSettingsAreDividedTowardZero) {
    const struct {
        int value, expect;
    } cases[] = {{12, 1}, {-12, -1}, {7, 0}, {16, 2}};
    for (const auto &c : cases) {
        options("ALIAS_CASE=" + std::to_string(c.value) + "\n");
        ASSERT_EQ(mm_init(), 9);
        EXPECT_EQ(os_environment.alias_case, c.expect) << c.value;
        mm_end(0);
    }
}

TEST_F(InitTest, DirectoryFailuresStopTheStart) {
    startup_seen.pool_result = 7;
    EXPECT_EQ(mm_init(), 201);
    EXPECT_EQ(text(mm_global_reply.rp_line), "LDAP pool initialization error 7");
    EXPECT_EQ(mm_config_read, config_unread);
    startup_seen.pool_result = 0;
    startup_seen.dmap_fails = true;
    EXPECT_EQ(mm_init(), 201);
    EXPECT_EQ(text(mm_global_reply.rp_line), "Domainmap initialization error");
    EXPECT_EQ(mm_config_read, config_unread);
    EXPECT_EQ(startup_seen.live_pools, 0); // the pool of the failed start was ended
    startup_seen.dmap_fails = false;
    EXPECT_EQ(mm_init(), 9);
}

TEST_F(InitTest, RestartEndsTheOldPoolAndMapFirst) {
    ASSERT_EQ(mm_init(), 9);
    mm_end(0);
    ASSERT_EQ(mm_init(), 9);
    mm_end(0);
    ASSERT_EQ(mm_init(), 9);
    EXPECT_EQ(startup_seen.live_pools, 1);
    EXPECT_EQ(startup_seen.live_maps, 1);
}

TEST_F(InitTest, KnownAttributesAnnouncedInOrder) {
    ASSERT_EQ(mm_init(), 9);
    EXPECT_TRUE(startup_seen.known_attributes.empty());
    mm_end(0);
    options("LDAP_DOMAIN_KNOWN_ATTRIBUTES=1\nLDAP_DOMAIN_ATTR_ALIAS=a1\n"
            "LDAP_DOMAIN_ATTR_CANONICAL=a2\nLDAP_DOMAIN_ATTR_UID_SEPARATOR=a3\n");
    ASSERT_EQ(mm_init(), 9);
    const auto &k = startup_seen.known_attributes;
    ASSERT_EQ(k.size(), 26u);
    EXPECT_EQ(k[0], "a1");
    EXPECT_EQ(k[1], "a2");
    EXPECT_EQ(k[2], "a3");
}

TEST_F(InitTest, KeywordTablesInOrderTraceNothing) {
    capture_trace();
    ASSERT_EQ(mm_init(), 9);
    EXPECT_EQ(trace_text().find("out of order"), std::string::npos);
}

TEST_F(InitTest, SpamFilterSlotsAreShutDown) {
    static void *handles[4];
    static std::vector<void *> freed;
    static int marker;
    handles[0] = nullptr;
    handles[1] = reinterpret_cast<void *>(-1);
    handles[2] = &marker;
    handles[3] = &freed;
    freed.clear();
    mm_startup_hooks().spamfilter_system = [](int32_t slot) -> void ** { return &handles[slot]; };
    mm_startup_hooks().spamfilter_free_system = [](int32_t) -> void (*)(void *) {
        return [](void *h) { freed.push_back(h); };
    };
    ASSERT_EQ(mm_init(), 9);
    EXPECT_EQ(mm_end(0), 9);
    EXPECT_EQ(freed, (std::vector<void *>{&marker, &freed}));
    for (void *h : handles) EXPECT_EQ(h, nullptr);
}

TEST_F(InitTest, CacheStatisticsWrittenForBusyCachesOnly) {
    mm_startup_hooks().domain_statistics = [](int32_t *n, double *pf, double *pc, double *al,
                                              int32_t *mx, int32_t *h, int32_t *mi, int32_t *a,
                                              int32_t *d, int32_t *t) {
        *n = 4, *pf = 1.5, *pc = 0.25, *al = 1.0, *mx = 2, *h = 3, *mi = 1, *a = 4, *d = 0, *t = 9;
    };
    // Only time-outs: no block.
    mm_startup_hooks().reverse_statistics = [](int32_t *n, double *pf, double *pc, double *al,
                                               int32_t *mx, int32_t *h, int32_t *mi, int32_t *a,
                                               int32_t *d, int32_t *t) {
        *n = *mx = *h = *mi = *a = *d = 0, *pf = *pc = *al = 0, *t = 5;
    };
    mm_startup_hooks().dmap_basedn_statistics = [](void *, int32_t *n, double *pf, double *pc,
                                                   double *al, int32_t *mx, int32_t *h,
                                                   int32_t *mi, int32_t *a, int32_t *d,
                                                   int32_t *t) {
        *n = *mx = *h = *mi = *a = *t = 0, *pf = *pc = *al = 0, *d = 1;
    };
    options("CACHE_DEBUG=1\n");
    ASSERT_EQ(mm_init(), 9);
    capture_trace();
    EXPECT_EQ(mm_end(MM_QUIET_END), 9);
    EXPECT_EQ(trace_text(), "");
    ASSERT_EQ(mm_init(), 9);
    EXPECT_EQ(mm_end(0), 9);
    std::string t = trace_text();
    // Drop the time stamps.
    std::string lines;
    for (size_t at = 0; at < t.size();) {
        size_t e = t.find('\n', at);
        std::string l = t.substr(at, e - at);
        size_t c = l.find(": ");
        lines += (c == std::string::npos ? l : l.substr(c + 2)) + "\n";
        at = e == std::string::npos ? t.size() : e + 1;
    }
    EXPECT_EQ(lines, "Domain cache statistics:\n"
                     "  Hits                3\n"
                     "  Misses              1\n"
                     "  Adds                4\n"
                     "  Deletes             0\n"
                     "  Timeouts            9\n"
                     "  Entries             4\n"
                     "  Percent used        1.500000e+00\n"
                     "  Percent chains used 2.500000e-01\n"
                     "  Ave chain length    1.000000e+00\n"
                     "  Max chain length    2\n"
                     "Domain map basedn statistics:\n"
                     "  Hits                0\n"
                     "  Misses              0\n"
                     "  Adds                0\n"
                     "  Deletes             1\n"
                     "  Timeouts            0\n"
                     "  Entries             0\n"
                     "  Percent used        0.000000e+00\n"
                     "  Percent chains used 0.000000e+00\n"
                     "  Ave chain length    0.000000e+00\n"
                     "  Max chain length    0\n");
}

// --- the compiled image --------------------------------------------------------------------

TEST_F(InitTest, ImageStartCopiesWhatIsWrittenAtRunTime) {
    options("MAX_URLS=100\n");
    const std::string img = make_image();
    struct stat st;
    ASSERT_EQ(stat(img.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_GT(st.st_size, static_cast<off_t>(MM_MASTER_RECORD_SIZE));
    use_image(img);
    ASSERT_EQ(mm_init(), 9) << text(mm_global_reply.rp_line);
    EXPECT_EQ(mm_config_read, config_mapped);
    EXPECT_EQ(mm_environment.config_status, config_mapped);
    const mm_master_record &m = *mm_master_table;
    EXPECT_EQ(m.max_urls, 100);
    EXPECT_EQ(text(m.return_address), "postmaster@local.example");
    ASSERT_NE(mm_local_channel, nullptr);
    EXPECT_EQ(text(mm_local_channel->official_hostname), "local.example");
    // The known-mapping table is private: a new name can be written into it.
    ASSERT_GT(m.known_mapping_size, 0);
    ASSERT_NE(mm_compiled_configurations[0], nullptr);
    const char *base = static_cast<const char *>(mm_compiled_configurations[0]->base);
    const size_t size = mm_compiled_configurations[0]->size;
    auto inside = [&](const void *p) {
        const char *c = static_cast<const char *>(p);
        return c >= base && c < base + size;
    };
    EXPECT_TRUE(inside(m.host_hash)); // used in place
    EXPECT_FALSE(inside(m.known_mapping));
    EXPECT_FALSE(inside(m.known_mapping_map));
    // A new name can be cached: the mapping lookup writes the table and its map.
    vstring name;
    orve::cs_sets(&name, "NOT_A_MAPPING_YET");
    const int32_t handle = mm_find_mapping(&name, true);
    EXPECT_EQ(mm_find_mapping(&name, false), handle) << "remembered in the private table";
}

TEST_F(InitTest, ImageNameFromTheEnvironmentBeforeTheTailorFile) {
    const std::string img = make_image();
    mm_environment.force_config_read = 0;
    tailor({"ORVE_CONFIG_DATA=" + path("absent.img")});
    setenv("ORVE_CONFIG_DATA", img.c_str(), 1);
    ASSERT_EQ(mm_init(), 9);
    EXPECT_EQ(mm_config_read, config_mapped);
    mm_end(MM_QUIET_END);
    // Under force_config_read the image is not looked at.
    mm_environment.force_config_read = 1;
    ASSERT_EQ(mm_init(), 9);
    EXPECT_EQ(mm_config_read, config_read);
}

TEST_F(InitTest, UnmappableImageFallsBackToText) {
    file("empty.img", "");
    use_image(path("empty.img"));
    ASSERT_EQ(mm_init(), 9);
    EXPECT_EQ(mm_config_read, config_read);
}

TEST_F(InitTest, BadImagesAreRefusedLikeAVersionMismatch) {
    const std::string good = orve_test::read_file(make_image());
    struct Case {
        const char *what;
        std::string bytes;
    };
    std::string version = good;
    version[4] = '5';
    std::string table_past_end = good;
    // host_hash's offset (at 16) pointed past the end of the file.
    const uint32_t far = static_cast<uint32_t>(good.size() + 4096);
    std::memcpy(&table_past_end[16], &far, 4);
    const Case cases[] = {
        {"one changed version byte", version},
        {"only the record", good.substr(0, MM_MASTER_RECORD_SIZE)},
        {"cut in the tables", good.substr(0, MM_MASTER_RECORD_SIZE + (good.size() - MM_MASTER_RECORD_SIZE) / 2)},
        {"table offset past the end", table_past_end},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        file("bad.img", c.bytes);
        use_image(path("bad.img"));
        startup_seen.calls.clear();
        EXPECT_EQ(mm_init(), 201);
        EXPECT_EQ(text(mm_global_reply.rp_line), MM_IMAGE_MISMATCH_TEXT);
        EXPECT_EQ(startup_seen.calls, (std::vector<std::string>{"ch_init", "log_init"}));
        EXPECT_EQ(mm_config_read, config_unread);
        EXPECT_EQ(mm_master_table, nullptr);
    }
    // A good image afterwards starts normally.
    file("good.img", good);
    use_image(path("good.img"));
    EXPECT_EQ(mm_init(), 9);
}

TEST_F(InitTest, ChangedConfigurationFilesAreReported) {
    const std::string img = make_image();
    ASSERT_EQ(mm_init(), 9);
    std::vector<std::string> names;
    for (int32_t i = 0; i < mm_master_table->file_member_use; i++) {
        vstring n;
        mm_get_pool_string(&n, mm_master_table->file_member[i].file_name);
        names.push_back(text(n));
    }
    mm_end(0);
    ASSERT_GE(names.size(), 3u) << "file members were collected";
    use_image(img);
    mm_environment.check_modtimes = 1;
    ASSERT_EQ(mm_init(), 9);
    mm_end(MM_QUIET_END);
    // Change every file but one, which is deleted instead.
    auto touch = [&](const std::string &logical) {
        vstring n, p;
        orve::cs_sets(&n, logical.c_str());
        resolve(&p, &n, false, false);
        struct utimbuf t{1000000000, 1000000000};
        return utime(text(p).c_str(), &t) == 0 ? text(p) : std::string();
    };
    std::string last;
    for (size_t i = 0; i + 1 < names.size(); i++) {
        const std::string p = touch(names[i]);
        if (!p.empty()) last = p;
    }
    vstring n, p;
    orve::cs_sets(&n, names.back().c_str());
    resolve(&p, &n, false, false);
    ASSERT_EQ(std::remove(text(p).c_str()), 0);
    EXPECT_EQ(mm_init(), 32);
    EXPECT_EQ(mm_config_read, config_mapped);
    EXPECT_EQ(text(mm_global_reply.rp_line), "Modification time mismatch for configuration file " + last);
}

TEST_F(InitTest, SystemFilterIsCompiledWithItsCapabilitiesAndKeptByTheImage) {
    file("system.filter", "require [\"fileinto\", \"vacation\"];\nif true { fileinto \"spam\"; }\n");
    mm_environment.store_sieve = 1;
    ASSERT_EQ(mm_init(), 9) << text(mm_global_reply.rp_line);
    ASSERT_NE(mm_master_table->sieve_exp, nullptr);
    const int32_t bits = (1 << 4) | (1 << 2);
    EXPECT_EQ(mm_master_table->sieve_required, bits);
    orve_test::write_config_image(path("f.img"), *mm_master_table);
    mm_end(0);
    use_image(path("f.img"));
    ASSERT_EQ(mm_init(), 9) << text(mm_global_reply.rp_line);
    EXPECT_EQ(mm_config_read, config_mapped);
    EXPECT_NE(mm_master_table->sieve_exp, nullptr);
    EXPECT_EQ(mm_master_table->sieve_required, bits);
}

TEST_F(InitTest, UnreadableSystemFilterStopsTheStart) {
    ASSERT_EQ(mkdir(path("system.filter").c_str(), 0700), 0);
    EXPECT_NE(mm_init(), 9);
    EXPECT_EQ(text(mm_global_reply.rp_line), "Error reading filter file");
}

TEST_F(InitTest, SystemFilterSurvivesAnOrdinaryEndOfAnImage) {
    file("system.filter", "if header :contains \"subject\" \"offer\" { discard; stop; }\n");
    mm_environment.store_sieve = 1;
    ASSERT_EQ(mm_init(), 9) << text(mm_global_reply.rp_line);
    ASSERT_NE(mm_master_table->sieve_exp, nullptr);
    orve_test::write_config_image(path("f.img"), *mm_master_table);
    mm_end(0);
    use_image(path("f.img"));
    ASSERT_EQ(mm_init(), 9) << text(mm_global_reply.rp_line);
    ASSERT_NE(mm_master_table->sieve_exp, nullptr);
    ASSERT_NE(mm_master_table->sieve_base, nullptr);
    mm_end(0);
    // The image stays loaded, and so does its filter.
    EXPECT_EQ(mm_config_read, config_mapped);
    EXPECT_EQ(mm_init(), 9);
    EXPECT_NE(mm_master_table->sieve_exp, nullptr);
    // A quiet end clears it; the next start maps the image again.
    mm_end(MM_QUIET_END);
    EXPECT_EQ(mm_config_read, config_unread);
    ASSERT_EQ(mm_init(), 9);
    EXPECT_EQ(mm_config_read, config_mapped);
}

TEST_F(InitTest, BrokenFilterChainInTheImageIsRefused) {
    file("system.filter", "if header :contains \"subject\" \"offer\" { discard; stop; }\n");
    mm_environment.store_sieve = 1;
    ASSERT_EQ(mm_init(), 9) << text(mm_global_reply.rp_line);
    std::string bytes = orve_test::build_config_image(*mm_master_table);
    mm_end(0);
    uint32_t exp_at = 0, str_at = 0;
    std::memcpy(&exp_at, bytes.data() + offsetof(mm_master_image, sieve_exp), 4);
    std::memcpy(&str_at, bytes.data() + offsetof(mm_master_image, sieve_str), 4);
    ASSERT_GT(exp_at, 0u);
    ASSERT_GT(str_at, exp_at);
    struct Case {
        const char *what;
        size_t at;
        int32_t value;
    };
    const Case cases[] = {
        {"next link past the stored chunks", exp_at + offsetof(sy_stored_chunk, next), 2},
        {"chunk length above 256", exp_at + offsetof(sy_stored_chunk, length), 257},
        {"literal slot past the end of the file", exp_at + offsetof(sy_stored_chunk, body) + 4,
         static_cast<int32_t>((bytes.size() - str_at + SY_RELATIVE_STEP) / SY_RELATIVE_STEP *
                              SY_RELATIVE_STEP)},
        {"filter offset past the end", offsetof(mm_master_image, sieve_exp),
         static_cast<int32_t>(bytes.size() + 64)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string bad = bytes;
        std::memcpy(&bad[c.at], &c.value, 4);
        file("bad.img", bad);
        use_image(path("bad.img"));
        EXPECT_EQ(mm_init(), 201);
        EXPECT_EQ(text(mm_global_reply.rp_line), MM_IMAGE_MISMATCH_TEXT);
        EXPECT_EQ(mm_config_read, config_unread);
    }
}

TEST_F(InitTest, TextDatabasesReadOnlyWhenSelected) {
    file("general.txt", "g1 value1\n");
    file("reverse.txt", "r1@example value2\n");
    file("forward.txt", "f1 value3\n");
    ASSERT_EQ(mm_init(), 9);
    EXPECT_EQ(mm_master_table->general_data, nullptr);
    EXPECT_EQ(mm_master_table->reverse_data, nullptr);
    EXPECT_EQ(mm_master_table->forward_data, nullptr);
    mm_end(0);
    options("USE_TEXT_DATABASES=2\n");
    ASSERT_EQ(mm_init(), 9);
    EXPECT_EQ(mm_master_table->general_data, nullptr);
    EXPECT_NE(mm_master_table->reverse_data, nullptr);
    EXPECT_EQ(mm_master_table->forward_data, nullptr);
    EXPECT_EQ(mm_end(0), 9); // and only the reverse tables are freed
}

TEST_F(InitTest, ChannelProgramHasNoPersonalConversions) {
    os_environment.jacket_access = 1;
    ASSERT_EQ(mm_init(), 9);
    EXPECT_EQ(mm_master_table->personal_conversion, nullptr);
    EXPECT_EQ(mm_master_table->string_pool[4], nullptr);
    EXPECT_TRUE(mm_security_options_valid); // read during start-up
    mm_end(0);
    os_environment.jacket_access = 0;
    ASSERT_EQ(mm_init(), 9);
    EXPECT_NE(mm_master_table->string_pool[4], nullptr);
    EXPECT_FALSE(mm_security_options_valid); // read on first use
}

TEST_F(InitTest, DomainMapDebugLinesEndWithALineFeed) {
    capture_trace();
    int context = 0;
    EXPECT_EQ(mm_dmap_debug_output(&context, "Domain %s", "x.example"), &context);
    EXPECT_EQ(mm_dmap_debug_output(&context, "done\n"), &context);
    EXPECT_EQ(mm_dmap_debug_output(&context, "%s", ""), &context);
    const std::string t = trace_text();
    EXPECT_NE(t.find(": Domain x.example\n"), std::string::npos) << t;
    EXPECT_NE(t.find(": done\n"), std::string::npos) << t;
    EXPECT_EQ(std::count(t.begin(), t.end(), '\n'), 2) << t;
    // A long line is cut so that its line feed still fits in one trace line.
    capture_trace();
    mm_dmap_debug_output(&context, "%s", std::string(1100, 'x').c_str());
    const std::string l = trace_text();
    EXPECT_NE(l.find(": " + std::string(1022, 'x') + "\n"), std::string::npos) << l.size();
}

} // namespace

// --- against a real directory --------------------------------------------------------------

namespace {

class InitDirectoryTest : public InitTest {
  protected:
    static void SetUpTestSuite() { ldap = orve_test::slapd_server::start("", &why); }
    static void TearDownTestSuite() { ldap.reset(); }
    void SetUp() override {
        InitTest::SetUp();
        if (!ldap) GTEST_SKIP() << why;
        // The platform's own pool and domain map.
        orve_test::use_real_directory_startup();
    }
    std::string directory_options(const std::string &password) {
        return "LDAP_HOST=127.0.0.1\nLDAP_PORT=" + std::to_string(ldap->port()) +
               "\nLDAP_USERNAME=" + orve_test::slapd_server::admin_dn + "\nLDAP_PASSWORD=" +
               password + "\nLDAP_DOMAIN_ROOT=" + orve_test::slapd_server::domain_root +
               "\nLDAP_DOMAIN_KNOWN_ATTRIBUTES=1\n";
    }
    static std::unique_ptr<orve_test::slapd_server> ldap;
    static std::string why;
};
std::unique_ptr<orve_test::slapd_server> InitDirectoryTest::ldap;
std::string InitDirectoryTest::why;

TEST_F(InitDirectoryTest, PoolAndDomainMapStartAgainstTheServer) {
    options(directory_options(orve_test::slapd_server::admin_password));
    ASSERT_EQ(mm_init(), 9) << text(mm_global_reply.rp_line);
    EXPECT_NE(mm_environment.ld_pool, nullptr);
    EXPECT_NE(mm_environment.dmap, nullptr);
    mm_end(0);
    // A second start ends the first pool and map before making new ones.
    ASSERT_EQ(mm_init(), 9);
    EXPECT_NE(mm_environment.dmap, nullptr);
    mm_end(0);
    // The pool and map outlive an end; the fixture's last quiet end leaves them for the
    // process, so end them here.
    mm_startup_hooks().dmap_end(mm_environment.dmap);
    mm_startup_hooks().ldpool_end(mm_environment.ld_pool);
    mm_environment.dmap = mm_environment.ld_pool = nullptr;
}

TEST_F(InitDirectoryTest, WrongPasswordStopsTheStart) {
    options(directory_options("not-the-password"));
    EXPECT_EQ(mm_init(), 201);
    EXPECT_EQ(text(mm_global_reply.rp_line), "LDAP pool initialization error 49");
    EXPECT_EQ(mm_config_read, config_unread);
    EXPECT_EQ(mm_environment.ld_pool, nullptr);
}

} // namespace

// --- with the routines of the areas on hand -----------------------------------------------

namespace {

// The log's own settings calls, the URL contexts and the six caches as the library wires them.
class InitWiredTest : public InitTest {
  protected:
    void SetUp() override {
        InitTest::SetUp();
        const mm_startup_routines &d = orve_test::loaded_startup_routines();
        mm_startup_routines &r = mm_startup_hooks();
        r.log_format_control = d.log_format_control;
        r.log_local_control = d.log_local_control;
        r.domain_statistics = d.domain_statistics;
        r.reverse_statistics = d.reverse_statistics;
        r.alias_statistics = d.alias_statistics;
        r.url_result_statistics = d.url_result_statistics;
        r.expression_statistics = d.expression_statistics;
    }
    // Hands out URL contexts until none is left; the indexes seen.
    static std::vector<int32_t> take_all_urls() {
        std::vector<int32_t> got;
        for (int32_t i; (i = mmc_find_url(nullptr, mm_url_none)) != 0;) got.push_back(i);
        for (int32_t i : got) mmc_close_url(nullptr, i, mm_url_none);
        return got;
    }
};

TEST_F(InitWiredTest, LogReceivesEverySettingInOrder) {
    options("LOG_FORMAT=3\nLOG_DEQ=11\nLOG_ALQ=12\nLOG_SNDOPR=1\nLOG_NODE=1\nLOG_PROCESS=1\n"
            "LOG_FILENAME=1\nLOG_INTERMEDIATE=3\nLOG_NOTARY=1\nLOG_MESSAGE_ID=1\n"
            "LOG_ENVELOPE_ID=1\nLOG_USERNAME=1\nLOG_CONNECTION=97\nLOG_SENSITIVITY=1\n"
            "LOG_PRIORITY=1\nLOG_FILTER=1\nLOG_SIZE_BINS=1,2,3,4,5\nLOG_DELAY_BINS=6,7,8,9,10\n"
            "SEPARATE_CONNECTION_LOG=1\nLOG_MESSAGES_SYSLOG=4\nLOG_CONNECTIONS_SYSLOG=5\n"
            "SNDOPR_PRIORITY=6\nLOG_FRUSTRATION_LIMIT=77\nLOG_LOCAL=1\n");
    for (bool image : {false, true}) {
        SCOPED_TRACE(image ? "image" : "text");
        if (image) use_image(make_image());
        log_format_control(1, 0, 0, false, false, false, false, 0, false, false, false, false, 0,
                           false, false, false, nullptr, nullptr, false, 0, 0, 0, 0);
        vstring none{};
        log_local_control(&none);
        ASSERT_EQ(mm_init(), 9) << text(mm_global_reply.rp_line);
        EXPECT_EQ(log_format, 3);
        EXPECT_EQ(log_deq, 11);
        EXPECT_EQ(log_alq, 12);
        EXPECT_EQ(log_intermediate, 3);
        EXPECT_EQ(log_connection, 97);
        for (bool b : {log_sndopr, log_node, log_process, log_filename, log_notary,
                       log_message_id, log_envelope_id, log_username, log_sensitivity,
                       log_priority, log_filter})
            EXPECT_TRUE(b);
        EXPECT_EQ(std::vector<int32_t>(log_sizes, log_sizes + LOG_BIN_COUNT),
                  (std::vector<int32_t>{1, 2, 3, 4, 5}));
        EXPECT_EQ(std::vector<int32_t>(log_delays, log_delays + LOG_BIN_COUNT),
                  (std::vector<int32_t>{6, 7, 8, 9, 10}));
        EXPECT_EQ(log_connections_separately, LOG_CONNECTION_FILE);
        EXPECT_EQ(log_messages_syslog, 4);
        EXPECT_EQ(log_connections_syslog, 5);
        EXPECT_EQ(log_sndopr_priority, 6);
        EXPECT_EQ(log_frustration_limit, 77);
        EXPECT_EQ(text(log_local_host), "local.example");
        mm_end(MM_QUIET_END);
    }
}

TEST_F(InitWiredTest, OnlyContextsUpToMaxUrlsAreHandedOut) {
    options("MAX_URLS=100\n");
    ASSERT_EQ(mm_init(), 9);
    std::vector<int32_t> got = take_all_urls();
    ASSERT_EQ(got.size(), 100u);
    EXPECT_EQ(*std::max_element(got.begin(), got.end()), 100);
    EXPECT_EQ(got.front(), 1) << "handed out in index order";
    mm_end(0);
    use_image(make_image());
    ASSERT_EQ(mm_init(), 9);
    got = take_all_urls();
    ASSERT_EQ(got.size(), 100u);
    EXPECT_EQ(*std::max_element(got.begin(), got.end()), 100);
}

TEST_F(InitWiredTest, StatisticsOfTheBusyCacheOnlyAndImageEndEmptiesTheCaches) {
    options("CACHE_DEBUG=1\n");
    use_image(make_image());
    ASSERT_EQ(mm_init(), 9);
    // One miss and one add in the domain cache; the others see nothing.
    vstring key;
    orve::cs_sets(&key, "x.example");
    static int payload;
    void *entry = nullptr;
    EXPECT_EQ(sy_find_open(&key, &mm_known_domain_hash, sy_oldsym, &entry, 1), sy_notfound);
    entry = &payload;
    ASSERT_EQ(sy_find_open(&key, &mm_known_domain_hash, sy_newsym, &entry, 1), sy_success);
    capture_trace();
    EXPECT_EQ(mm_end(0), 9);
    const std::string t = trace_text();
    EXPECT_NE(t.find("Domain cache statistics:\n"), std::string::npos) << t;
    EXPECT_NE(t.find("  Misses              1\n"), std::string::npos) << t;
    EXPECT_NE(t.find("  Adds                1\n"), std::string::npos) << t;
    EXPECT_EQ(std::count(t.begin(), t.end(), '\n'), 11) << t;
    // The image stays loaded with empty caches.
    EXPECT_EQ(mm_config_read, config_mapped);
    entry = nullptr;
    EXPECT_EQ(sy_find_open(&key, &mm_known_domain_hash, sy_oldsym, &entry, 1), sy_notfound);
}

} // namespace

namespace {

TEST_F(InitTest, CircuitCheckPathsTravelInTheImageAndAreBounded) {
    file("circuitcheck.cnf", "NAME=first; DESTINATION=a@example.com; RECURRENCE=H2\n"
                             "NAME=second; DESTINATION=b@example.com; RECURRENCE=H1\n");
    ASSERT_EQ(mm_init(), 9) << text(mm_global_reply.rp_line);
    ASSERT_EQ(mm_master_table->monitor_paths_use, 2);
    const size_t each = mm_startup_hooks().monitor_path_bytes;
    ASSERT_GT(each, 0u);
    const std::string paths(reinterpret_cast<const char *>(mm_master_table->monitor_paths),
                            2 * each);
    std::string bytes = orve_test::build_config_image(*mm_master_table);
    mm_end(0);
    file("c.img", bytes);
    use_image(path("c.img"));
    ASSERT_EQ(mm_init(), 9) << text(mm_global_reply.rp_line);
    ASSERT_EQ(mm_master_table->monitor_paths_use, 2);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(mm_master_table->monitor_paths),
                          2 * each),
              paths);
    mm_end(MM_QUIET_END);
    // A path count that runs past the end of the file refuses the image.
    const int32_t too_many = static_cast<int32_t>(bytes.size() / each + 1);
    std::memcpy(&bytes[offsetof(mm_master_image, monitor_paths_use)], &too_many, 4);
    file("c.img", bytes);
    EXPECT_EQ(mm_init(), 201);
    EXPECT_EQ(text(mm_global_reply.rp_line), MM_IMAGE_MISMATCH_TEXT);
    EXPECT_EQ(mm_config_read, config_unread);
}

} // namespace

namespace {

TEST_F(InitTest, EveryKnownAttributeAnnouncedInTheDomainMapsOrder) {
    const char *keys[] = {"ALIAS",          "CANONICAL",        "UID_SEPARATOR",
                          "SMARTHOST",      "BLOCKLIMIT",       "REPORT_ADDRESS",
                          "ROUTING_HOSTS",  "CONVERSION_TAG",   "SOURCE_CONVERSION_TAG",
                          "STATUS",         "FILTER",           "CATCHALL_ADDRESS",
                          "MAIL_STATUS",    "OPTIN1",           "OPTIN2",
                          "OPTIN3",         "OPTIN4",           "PRESENCE",
                          "AUTOSECRETARY",  "NOSOLICIT",        "AUTOREPLY_TIMEOUT",
                          "DISK_QUOTA",     "MESSAGE_QUOTA",    "SOURCEBLOCKLIMIT",
                          "RECIPIENTLIMIT", "RECIPIENTCUTOFF"};
    std::string opts = "LDAP_DOMAIN_KNOWN_ATTRIBUTES=1\n";
    std::vector<std::string> expect;
    for (size_t i = 0; i < std::size(keys); i++) {
        expect.push_back("attr" + std::to_string(i));
        opts += std::string("LDAP_DOMAIN_ATTR_") + keys[i] + "=" + expect.back() + "\n";
    }
    options(opts);
    ASSERT_EQ(mm_init(), 9) << text(mm_global_reply.rp_line);
    EXPECT_EQ(startup_seen.known_attributes, expect);
}

} // namespace

namespace {

TEST_F(InitTest, ReadersRunInOrderAndTheFirstRefusalStops) {
    // The main file, the alias file and the circuit check all refuse; each repair lets the
    // next reader in order report.
    file("main.cnf", "pattern\n\nl\nlocal.example\n");
    file("aliases", "no colon here\n");
    file("circuitcheck.cnf", "BOGUS=1\n");
    const struct {
        const char *repair, *content, *expect;
    } steps[] = {
        {nullptr, nullptr, "rewrite rule with one part illegal"},
        {"main.cnf", MAIN_CNF, "no equivalence addresses for alias "},
        {"aliases", "", "Circuitcheck paths must be named"},
    };
    for (const auto &s : steps) {
        if (s.repair) file(s.repair, s.content);
        EXPECT_EQ(mm_init(), 170);
        EXPECT_EQ(text(mm_global_reply.rp_line).rfind(s.expect, 0), 0u)
            << text(mm_global_reply.rp_line);
        EXPECT_EQ(mm_config_read, config_unread);
    }
    file("circuitcheck.cnf", "");
    EXPECT_EQ(mm_init(), 9) << text(mm_global_reply.rp_line);
}

} // namespace
