/* cl_fixture.h - a private directory, tailor file and clean module state for each test of the
 * command definitions, with helpers to write a definition file, load it and read the reply.
 */
#ifndef ORVE_TEST_CL_FIXTURE_H
#define ORVE_TEST_CL_FIXTURE_H

#include "support/cl_image.h"
#include "support/tailor_fixture.h"

#include "cmdline/cldefs.h"
#include "core/vstring.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace orve_test {

inline vstring vs(const std::string &s) {
    vstring v{};
    orve::cs_set(&v, s.data(), static_cast<int32_t>(s.size()));
    return v;
}

class ClTest : public TailorTest {
  protected:
    void SetUp() override {
        TailorTest::SetUp();
        cl_end();
        cl_environment = cl_environment_record{};
        unsetenv("ORVE_COMMAND_DATA");
    }
    void TearDown() override {
        cl_end();
        cl_environment = cl_environment_record{};
        unsetenv("ORVE_COMMAND_DATA");
        TailorTest::TearDown();
    }

    // Loads `file` (a path, or a path with "|names") with the option and image names given.
    rp_replyval init(const std::string &file, const std::string &option = "",
                     const std::string &image = "", int debug = 0) {
        vstring f = vs(file), o = vs(option), i = vs(image);
        return cl_init(&f, &o, &i, debug);
    }
    // Writes `text` as NAME.cld and compiles it.
    rp_replyval compile(const std::string &text, const std::string &name = "t") {
        write_file(path(name + ".cld"), text);
        return init(path(name + ".cld"));
    }
    static std::string reply_text() {
        return std::string(cl_global_reply.rp_line.body, cl_global_reply.rp_line.length);
    }
    static int reply_value() { return cl_global_reply.rp_val; }
    // The position that every compile error ends with.
    std::string at(int line, const std::string &name = "t.cld") const {
        return " -- line #" + std::to_string(line) + " in file " + path(name);
    }

    static cl_type_info *type(int32_t k) { return cl_type(cl_master_table, k); }
    static cl_syntax_info *syntax(int32_t k) { return cl_syntax(cl_master_table, k); }
    static cl_disallow_node *node(int32_t k) { return cl_disallow(cl_master_table, k); }
    // The type entry named `name` among the members of the header `h`, or 0.
    static int32_t member(int32_t h, const std::string &name) {
        const int32_t n = type(h)->cl_value.cl_count;
        for (int32_t k = h + 1; k <= h + n; ++k)
            if (name == type(k)->cl_name) return k;
        return 0;
    }
    // The syntax of verb `name`, or 0.
    static int32_t verb_syntax(const std::string &name) {
        const int32_t k = member(cl_master_table->verb_base, name);
        return k == 0 ? 0 : type(k)->cl_value.cl_type;
    }
};

inline void write_bytes(const std::string &path, const std::vector<char> &bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

} // namespace orve_test

#endif
