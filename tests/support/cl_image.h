/* cl_image.h - the writer of compiled command definition images for tests and benchmarks; it
 * stands in for the utility that writes them. No test framework is needed here.
 */
#ifndef ORVE_TEST_CL_IMAGE_H
#define ORVE_TEST_CL_IMAGE_H

#include "cmdline/cldefs.h"

#include <cstring>
#include <vector>

namespace orve_test {

// Writes the loaded (compiled) definitions as an image: the master record at offset 0, then
// the syntax, type and disallow tables, each at a 4-byte boundary. An image is never added to,
// so each table is stored at the size it uses.
inline std::vector<char> cl_image_bytes(const cl_master_record *m) {
    cl_master_image img{};
    std::memcpy(img.version_string, m->version_string, CL_VERSION_LENGTH);
    img.syntax_size = m->syntax_use;
    img.syntax_use = m->syntax_use;
    img.type_size = m->type_use;
    img.type_use = m->type_use;
    img.disallow_size = m->disallow_use;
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
    const size_t syn = sizeof(cl_syntax_info) * static_cast<size_t>(m->syntax_use);
    const size_t typ = sizeof(cl_type_info) * static_cast<size_t>(m->type_use);
    const size_t dis = sizeof(cl_disallow_node) * static_cast<size_t>(m->disallow_use);
    img.syntax_def = static_cast<uint32_t>(sizeof img);
    img.type_def = static_cast<uint32_t>(img.syntax_def + syn);
    img.disallow_def = static_cast<uint32_t>(img.type_def + typ);
    std::vector<char> out(sizeof img + syn + typ + dis, '\0');
    std::memcpy(out.data(), &img, sizeof img);
    std::memcpy(out.data() + img.syntax_def, m->syntax_def,
                sizeof(cl_syntax_info) * static_cast<size_t>(m->syntax_use));
    std::memcpy(out.data() + img.type_def, m->type_def,
                sizeof(cl_type_info) * static_cast<size_t>(m->type_use));
    std::memcpy(out.data() + img.disallow_def, m->disallow_def,
                sizeof(cl_disallow_node) * static_cast<size_t>(m->disallow_use));
    return out;
}

} // namespace orve_test

#endif
