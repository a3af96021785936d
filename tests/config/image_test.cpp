/* Compiled configuration images: relocation with its checks, reload of a newer image (only the
 * mapping and data tables and pools 1 and 3 change; the previous reload's image is unmapped),
 * the operator messages of a failed reload, and the file-member table. */
#include "config/image.h"
#include "config/pools.h"
#include "config/rwcontrol.h"
#include "config_fixture.h"
#include "os/osmsg.h"
#include "support/config_image.h"
#include "support/cs_fixtures.h"

#include <fstream>
#include <string>
#include <vector>

namespace {

using orve_test::ConfigRecordTest;

// Filled by capture_syslog, a plain function with no place for test state, so the list is global
// and SetUp has to empty it.
std::vector<std::string> syslog_lines;
void capture_syslog(int, const char *format) { syslog_lines.push_back(format); }

// A small configuration: one general data key whose value lives in pool 3, one alias name.
struct SmallConfig {
    // These vectors own the tables and rec only points into them, so they must not be resized
    // after the constructor. Their 8 elements match the sizes set in rec.
    std::vector<sy_tableentry> general, alias;
    std::vector<int32_t> general_member;
    mm_master_record rec{};

    SmallConfig(const std::string &value, const std::string &alias_name) : general(8), alias(8),
                                                                           general_member(8) {
        mm_master_record *saved = mm_master_table;
        // mm_put_pool_string has no record argument and fills the pools of mm_master_table, so rec
        // has to be installed while the value is stored.
        mm_master_table = &rec;
        std::memcpy(rec.version_string, MM_VERSION_STRING, MM_VERSION_LENGTH);
        rec.general_data_size = 8;
        rec.alias_hash_size = 8;
        sy_initialize(general.data(), 8, sy_caseinsensitive);
        sy_initialize(alias.data(), 8, sy_caseinsensitive);
        rec.general_data = general.data();
        rec.general_member = general_member.data();
        rec.alias_hash = alias.data();
        rec.string_pool_size[3] = 100;
        rec.sndopr_priority = 3;
        vstring k = orve_test::vs("key"), v = orve_test::vs(value), a = orve_test::vs(alias_name);
        sy_tableindex i = 0;
        EXPECT_EQ(sy_find(&k, general.data(), 8, sy_newsym, &i, 8), sy_success);
        // sy_find gives an index counted from 1; the value's pool reference goes to the same place
        // in the parallel member array.
        general_member[i - 1] = mm_put_pool_string(&v, 3, false);
        sy_tableindex j = 0;
        EXPECT_EQ(sy_find(&a, alias.data(), 8, sy_newsym, &j, 8), sy_success);
        mm_master_table = saved;
    }
    ~SmallConfig() {
        for (char *p : rec.string_pool) os_free(p);
    }
};

// Maps a start-up image into the live record and then reloads others over it, with the operator
// messages captured in syslog_lines. Slot 0 of mm_compiled_configurations holds the start-up
// mapping. A test that calls start_from has to end with forget_mapped_pools(), because the base
// TearDown passes the pool pointers to os_free.
class ImageTest : public ConfigRecordTest {
  protected:
    void SetUp() override {
        ConfigRecordTest::SetUp();
        syslog_lines.clear();
        saved_syslog_ = os_set_syslog_routine(capture_syslog);
        mm_create_read_write(&mm_mapping_control);
        mm_create_read_write(&mm_general_control);
        mm_create_read_write(&mm_option_control);
    }
    void TearDown() override {
        // A handle that is still set belongs to a mapping this test left; it is unmapped and
        // cleared so that the next test starts with empty slots.
        int err;
        for (auto *&h : mm_compiled_configurations)
            if (h) os_unmap_file(&h, false, false, &err), h = nullptr;
        os_set_syslog_routine(saved_syslog_);
        unsetenv("ORVE_CONFIG_DATA");
        mm_environment = {};
        ConfigRecordTest::TearDown();
    }

    // Maps `file` as the start-up image into the live record.
    void start_from(const std::string &file) {
        vstring p = orve_test::vs(file);
        void *base;
        size_t len;
        int err;
        ASSERT_EQ(os_map_file(&mm_compiled_configurations[0], 0, &p, 0, &base, &len, false, &err), 1);
        ASSERT_TRUE(mm_adjust_loaded_table(&rec(), base, len));
    }
    void reload_from(const std::string &file) {
        setenv("ORVE_CONFIG_DATA", file.c_str(), 1);
        // The reload acts only when this flag is set, and it clears the flag even when it fails:
        // the tests of bad files go through here too.
        mm_environment.reload_needed = 1;
        mm_reload_configuration();
        EXPECT_EQ(mm_environment.reload_needed, 0);
    }
    std::string general_value() {
        vstring k = orve_test::vs("key");
        sy_tableindex i = 0;
        if (sy_find(&k, rec().general_data, rec().general_data_size, sy_oldsym, &i,
                    rec().general_data_size) != sy_success)
            return "<none>";
        vstring v{};
        mm_get_pool_string(&v, rec().general_member[i - 1]);
        return std::string(v.body, v.length);
    }
    // The kernel lists one line per mapped region and a file can have several, so the tests only
    // compare the count with 0.
    static int mappings_of(const std::string &file) {
        std::ifstream maps("/proc/self/maps");
        std::string line;
        int n = 0;
        while (std::getline(maps, line)) n += line.find(file) != std::string::npos;
        return n;
    }
    void forget_mapped_pools() {
        // The live record's pools point into mappings; the fixture must not free them.
        for (char *&q : rec().string_pool) q = nullptr;
    }
    os_syslog_routine saved_syslog_ = nullptr;
};

// An image holds offsets from its own start, and loading turns them into addresses within the
// given bytes. The bytes therefore have to outlive the record r, which owns nothing and is never
// freed.
TEST_F(ImageTest, RelocatesTablesAndPoolsIntoTheImage) {
    SmallConfig a("alpha", "postmaster");
    const std::string bytes = orve_test::build_config_image(a.rec);
    mm_master_record r{};
    ASSERT_TRUE(mm_adjust_loaded_table(&r, bytes.data(), bytes.size()));
    const char *base = bytes.data();
    EXPECT_GE(reinterpret_cast<const char *>(r.general_data), base + MM_MASTER_RECORD_SIZE);
    EXPECT_EQ(std::memcmp(r.general_data, a.general.data(), 8 * sizeof(sy_tableentry)), 0);
    EXPECT_EQ(std::memcmp(r.string_pool[3], a.rec.string_pool[3], a.rec.string_pool_use[3]), 0);
    EXPECT_EQ(r.general_data_size, 8);
    EXPECT_EQ(r.sndopr_priority, 3);
    // Pointers that start-up fills, and tables the image does not have, are nil.
    EXPECT_EQ(r.host_hash, nullptr);
    EXPECT_EQ(r.sieve_exp, nullptr);
    EXPECT_EQ(r.string_pool[4], nullptr);
    EXPECT_EQ(r.security_options, nullptr);
}

TEST_F(ImageTest, RefusesWrongVersionShortFilesAndBadOffsets) {
    SmallConfig a("alpha", "postmaster");
    const std::string good = orve_test::build_config_image(a.rec);
    mm_master_record r{};
    r.mm_debug = 77;
    // The image begins with the version string; a change of one bit in any of its first nine bytes
    // has to be enough for a refusal.
    for (int i = 0; i < 9; i++) {
        std::string bad = good;
        bad[i] ^= 1;
        EXPECT_FALSE(mm_adjust_loaded_table(&r, bad.data(), bad.size())) << i;
    }
    // A truncated image: the tables that the record names are no longer inside it.
    EXPECT_FALSE(mm_adjust_loaded_table(&r, good.data(), good.size() - 8));
    EXPECT_FALSE(mm_adjust_loaded_table(&r, good.data(), MM_MASTER_RECORD_SIZE - 1));
    // An offset that points into the record itself, or past the end.
    for (uint32_t off : {uint32_t(12), uint32_t(good.size()), uint32_t(0xfffffff0)}) {
        std::string bad = good;
        // Replaces one stored 32-bit offset. 12 lies inside the record and the image size is just
        // past the last byte. 0xfffffff0 plus the 32 bytes of 8 members would wrap round to 16 in
        // 32-bit arithmetic and seem to lie within the image.
        std::memcpy(&bad[offsetof(mm_master_image, general_member)], &off, 4);
        EXPECT_FALSE(mm_adjust_loaded_table(&r, bad.data(), bad.size())) << off;
    }
    EXPECT_EQ(r.mm_debug, 77) << "a refused image changes nothing";
}

// It takes two reloads to see an image unmapped. After the first, a.dat is still needed, as the
// aliases point into it; the second replaces the tables taken from b.dat, and that mapping can go.
TEST_F(ImageTest, ReloadExchangesOnlyMappingAndDataTables) {
    SmallConfig a("alpha", "postmaster"), b("beta", "abuse"), c("gamma", "x");
    const std::string fa = path("a.dat"), fb = path("b.dat"), fc = path("c.dat");
    orve_test::write_config_image(fa, a.rec);
    orve_test::write_config_image(fb, b.rec);
    orve_test::write_config_image(fc, c.rec);
    start_from(fa);
    EXPECT_EQ(general_value(), "alpha");
    const sy_tableentry *aliases = rec().alias_hash;

    reload_from(fb);
    EXPECT_EQ(general_value(), "beta");
    EXPECT_EQ(rec().alias_hash, aliases) << "aliases stay those of the start-up image";
    EXPECT_GT(mappings_of(fb), 0);

    reload_from(fc);
    EXPECT_EQ(general_value(), "gamma");
    EXPECT_EQ(mappings_of(fb), 0) << "the second reload unmaps the first one's image";
    EXPECT_GT(mappings_of(fa), 0) << "the start-up image stays mapped";
    EXPECT_TRUE(syslog_lines.empty());
    forget_mapped_pools();
}

// The three files fail at different points: short.dat is mapped but refused, missing.dat cannot be
// mapped, and v.dat is complete but carries another version. v.dat holds "beta", so a lookup that
// still gives "alpha" shows that nothing was taken from it.
TEST_F(ImageTest, FailedReloadsKeepTheOldConfiguration) {
    SmallConfig a("alpha", "postmaster");
    const std::string fa = path("a.dat");
    orve_test::write_config_image(fa, a.rec);
    start_from(fa);
    // The record alone, 79,360 bytes, is no image.
    const std::string head = orve_test::build_config_image(a.rec).substr(0, MM_MASTER_RECORD_SIZE);
    orve_test::write_file(path("short.dat"), head);
    reload_from(path("short.dat"));
    reload_from(path("missing.dat"));
    SmallConfig v("beta", "abuse");
    orve_test::write_config_image(path("v.dat"), v.rec, "6.2-05   ");
    reload_from(path("v.dat"));
    ASSERT_EQ(syslog_lines.size(), 3u);
    EXPECT_NE(syslog_lines[0].find("BADCONFIGLOAD, Attempt to load new configuration failed."),
              std::string::npos);
    EXPECT_NE(syslog_lines[1].find("BADCONFIG, Attempt to map new configuration failed."),
              std::string::npos);
    EXPECT_NE(syslog_lines[2].find("BADCONFIGLOAD"), std::string::npos);
    EXPECT_EQ(general_value(), "alpha");
    // A refused image must not stay behind in a slot.
    EXPECT_EQ(mm_compiled_configurations[1], nullptr);
    EXPECT_EQ(mm_compiled_configurations[2], nullptr);
    forget_mapped_pools();
}

// The file named here does not exist, so an attempted reload would log a BADCONFIG message; the
// empty list shows that none was tried.
TEST_F(ImageTest, ReloadWithoutTheFlagDoesNothing) {
    mm_environment.reload_needed = 0;
    setenv("ORVE_CONFIG_DATA", path("none.dat").c_str(), 1);
    mm_reload_configuration();
    EXPECT_TRUE(syslog_lines.empty());
}

// Names are collected with mm_add_file_member and moved by mm_dump_file_members into the record's
// table, which is freed here because the base fixture leaves it alone.
class FileMemberTest : public ConfigRecordTest {
  protected:
    void TearDown() override {
        dispose_vstringl_list(&mm_file_member_list);
        os_free(rec().file_member);
        rec().file_member = nullptr;
        mm_environment = {};
        ConfigRecordTest::TearDown();
    }
};

TEST_F(FileMemberTest, CollectedOnceAndOnlyWhenForced) {
    vstring a = orve_test::vs("ORVE_CONFIG_FILE"), a2 = orve_test::vs("orve_config_file"),
            b = orve_test::vs("/etc/x.cnf");
    // Without force_config_read the name is ignored, so the dump finds nothing to move and returns
    // RP_OK.
    mm_add_file_member(&a, 5);
    EXPECT_EQ(mm_dump_file_members(), RP_OK);
    mm_environment.force_config_read = 1;
    mm_add_file_member(&a, 5);
    // The same name in other letters adds no second entry, and neither does the empty name below:
    // four calls give two entries.
    mm_add_file_member(&a2, 6);
    mm_add_file_member(&b, 7);
    vstring empty{};
    mm_add_file_member(&empty, 8);
    rec().file_member_size = 32;
    EXPECT_EQ(mm_dump_file_members(), 96);
    ASSERT_EQ(rec().file_member_use, 2);
    vstring name{};
    mm_get_pool_string(&name, rec().file_member[0].file_name);
    EXPECT_EQ(orve_test::str(name), "/etc/x.cnf"); // the newest first
    EXPECT_EQ(rec().file_member[0].file_time, 7);
    mm_get_pool_string(&name, rec().file_member[1].file_name);
    EXPECT_EQ(orve_test::str(name), "ORVE_CONFIG_FILE");
    EXPECT_EQ(mm_file_member_list, nullptr);
}

TEST_F(FileMemberTest, TableLimitGivesItsText) {
    mm_environment.force_config_read = 1;
    // Size and use are both at the maximum, so the table can neither take one more entry nor grow,
    // and the dump fails with 201.
    rec().file_member_size = MM_FILE_MEMBER_MAX;
    rec().file_member_use = MM_FILE_MEMBER_MAX;
    rec().file_member = static_cast<mm_file_member_type *>(
        os_malloc(MM_FILE_MEMBER_MAX * sizeof(mm_file_member_type)));
    vstring a = orve_test::vs("one.cnf");
    mm_add_file_member(&a, 1);
    EXPECT_EQ(mm_dump_file_members(), 201);
    EXPECT_EQ(orve_test::str(mm_global_reply.rp_line),
              "no room in file member table for file string one.cnf");
}

} // namespace
