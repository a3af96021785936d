/* cl_fixture.h - a private directory, tailor file and clean module state for each test of the
 * command definitions, with helpers to write a definition file, load it and read the reply;
 * and the image writer that stands in for the utility that writes compiled images.
 */
#ifndef ORVE_TEST_CL_FIXTURE_H
#define ORVE_TEST_CL_FIXTURE_H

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

// Writes the loaded (compiled) definitions as an image: the master record at offset 0, then
// the syntax, type and disallow tables at their capacities, each at a 4-byte boundary.
inline std::vector<char> cl_image_bytes(const cl_master_record *m) {
    cl_master_image img{};
    std::memcpy(img.version_string, m->version_string, CL_VERSION_LENGTH);
    img.syntax_size = m->syntax_size;
    img.syntax_use = m->syntax_use;
    img.type_size = m->type_size;
    img.type_use = m->type_use;
    img.disallow_size = m->disallow_size;
    img.disallow_use = m->disallow_use;
    img.label_size = m->label_size;
    std::memcpy(img.local_prefix, m->local_prefix, sizeof img.local_prefix);
    std::memcpy(img.qualifier_list_name, m->qualifier_list_name, sizeof img.qualifier_list_name);
    img.qualifier_list_suffix = m->qualifier_list_suffix;
    std::memcpy(img.parameter_list_name, m->parameter_list_name, sizeof img.parameter_list_name);
    img.parameter_list_suffix = m->parameter_list_suffix;
    img.verb_base = m->verb_base;
    std::memcpy(img.cl_ident, m->cl_ident, sizeof img.cl_ident);
    std::memcpy(img.cl_module, m->cl_module, sizeof img.cl_module);
    img.line_copy = m->line_copy;
    img.casesensitive = m->casesensitive;
    const size_t syn = sizeof(cl_syntax_info) * static_cast<size_t>(m->syntax_size);
    const size_t typ = sizeof(cl_type_info) * static_cast<size_t>(m->type_size);
    const size_t dis = sizeof(cl_disallow_node) * static_cast<size_t>(m->disallow_size);
    img.syntax_def = static_cast<uint32_t>(sizeof img);
    img.type_def = static_cast<uint32_t>(img.syntax_def + syn);
    img.disallow_def = static_cast<uint32_t>(img.type_def + typ);
    std::vector<char> out(sizeof img + syn + typ + dis);
    std::memcpy(out.data(), &img, sizeof img);
    std::memcpy(out.data() + img.syntax_def, m->syntax_def, syn);
    std::memcpy(out.data() + img.type_def, m->type_def, typ);
    std::memcpy(out.data() + img.disallow_def, m->disallow_def, dis);
    return out;
}

inline void write_bytes(const std::string &path, const std::vector<char> &bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

} // namespace orve_test

#endif
