/* mapping_test.cpp - the mapping callback of the conversions over the system's own mapping
 * engine: a gateway's callback turns the direction letters into the engine's flag set and
 * asks a mapping of a mapping file; the result is scanned as template text.
 */
#include "convert_fixture.h"

#include "config/master.h"
#include "rewrite/mapping.h"

#include <memory>

namespace x400_test {
namespace {

// The gateway's callback: the engine's flags hold the letters the conversion passes.
int engine_mapping(const vstring *name, const vstring *input, vstring *result, const char *mflags) {
    mm_char_set flags{};
    for (const char *c = mflags; *c; ++c) mm_char_set_add(flags, static_cast<unsigned char>(*c));
    bigvstring in;
    biginitstring(&in, input->body, input->length);
    return mm_find_and_apply_mapping(name, &in, result, &flags) ? 1 : 0;
}

class EngineMappingTest : public ConvertTest {
  protected:
    void SetUp() override {
        ConvertTest::SetUp();
        if (IsSkipped()) return;
        rec_ = std::make_unique<mm_master_record>();
        saved_ = mm_master_table;
        mm_master_table = rec_.get();
        rec_->map_names_size = 32;
        rec_->wild_pool_size = 8000;
    }
    void TearDown() override {
        if (rec_) {
            mm_master_record &m = *rec_;
            for (void *p : {static_cast<void *>(m.map_names), static_cast<void *>(m.map_string_pool),
                            static_cast<void *>(m.map_wild_pool), static_cast<void *>(m.map_count),
                            static_cast<void *>(m.known_mapping),
                            static_cast<void *>(m.known_mapping_map),
                            static_cast<void *>(m.wild_pool)})
                os_free(p);
            for (char *&p : m.string_pool) {
                os_free(p);
                p = nullptr;
            }
            mm_master_table = saved_;
        }
        ConvertTest::TearDown();
    }
    std::unique_ptr<mm_master_record> rec_;
    mm_master_record *saved_ = nullptr;
};

TEST_F(EngineMappingTest, MappingFileEntriesBecomeTemplateText) {
    write_tailor({"ORVE_DB_TMP=" + path("dbtmp/"), "ORVE_TO_X400_DATABASE=" + path("to"),
                  "ORVE_MAPPING_FILE=" + path("mappings")});
    drop_tailor();
    orve_test::write_file(path("mappings"), "X400-ORG\n"
                                            "  smith   /O=Y/$Y\n"
                                            "  nobody  $N\n"
                                            "  r-*     $:R/O=$0/$Y\n");
    ASSERT_TRUE(mm_read_mapping_file());
    rules(to_x400_database, {{"$I", "$Y"},
                             {"m.example", "${X400-ORG,$U}"},
                             {"r.example", "${X400-ORG,r-$U}"},
                             {"$U", "$S"}});
    options o;
    o.mapping = engine_mapping;
    EXPECT_EQ(to_x400("smith@m.example", o).pairs, std::vector<std::string>{"O=Y"});
    EXPECT_FALSE(to_x400("nobody@m.example", o).ok);
    // The entry for r- asks for the backward letter.
    EXPECT_FALSE(to_x400("jones@r.example", o).ok);
    o.backward = true;
    EXPECT_EQ(to_x400("jones@r.example", o).pairs, std::vector<std::string>{"O=jones"});
}

} // namespace
} // namespace x400_test
