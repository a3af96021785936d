/* cld_image_fuzz.cpp - libFuzzer target for the loader of compiled command definition images.
 *
 * The input is the image file. cl_init maps it through ORVE_COMMAND_DATA and answers 9 (then
 * every table entry that an index in the image leads to is read, so that a stored index the
 * checks let through shows under ASan) or 201; an empty file is no image (170, nothing to
 * compile). cl_image_is_sound on the same bytes agrees with the answer.
 */
#include "cmdline/cldefs.h"
#include "core/vstring.h"
#include "scratch_file.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

const std::string &image_file() {
    static std::string name;
    if (name.empty()) {
        std::string tmpl = fuzz_temp_dir() + "/orve-fuzz-XXXXXX";
        if (mkdtemp(tmpl.data()) == nullptr) std::abort();
        name = tmpl + "/commands.img";
        setenv("ORVE_COMMAND_DATA", name.c_str(), 1);
    }
    return name;
}

volatile uint32_t sink;

void touch_type(cl_master_record *m, int32_t k) {
    const cl_type_info *t = cl_type(m, k);
    sink = sink + t->cl_flags + static_cast<uint32_t>(std::strlen(t->cl_name)) +
           static_cast<uint32_t>(std::strlen(t->cl_value.cl_default));
    if (t->cl_syntax > 0) sink = sink + cl_syntax(m, t->cl_syntax)->cl_flags;
}

void walk(cl_master_record *m) {
    const int32_t vb = m->verb_base;
    const int32_t verbs = cl_type(m, vb)->cl_value.cl_count;
    for (int32_t v = vb + 1; v <= vb + verbs; ++v) {
        touch_type(m, v);
        const cl_syntax_info *x = cl_syntax(m, cl_type(m, v)->cl_value.cl_type);
        const int32_t h = x->cl_qualifiers;
        for (int32_t q = h; q <= h + cl_type(m, h)->cl_value.cl_count; ++q) {
            touch_type(m, q);
            const int32_t vt = cl_type(m, q)->cl_value.cl_type;
            if (vt > 0)
                for (int32_t k = vt; k <= vt + cl_type(m, vt)->cl_value.cl_count; ++k) touch_type(m, k);
        }
        for (const cl_parameter_info &p : x->cl_parameters) {
            sink = sink + static_cast<uint32_t>(std::strlen(p.cl_label) + std::strlen(p.cl_prompt));
            if (p.cl_value.cl_type > 0) touch_type(m, p.cl_value.cl_type);
        }
        if (x->cl_disallow > 0) {
            const int32_t d = x->cl_disallow;
            for (int32_t k = d; k <= d + cl_disallow(m, d)->u.cl_value; ++k)
                sink = sink + static_cast<uint32_t>(cl_disallow(m, k)->cl_op);
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string &file = image_file();
    FILE *f = std::fopen(file.c_str(), "wb");
    if (f == nullptr) std::abort();
    if (std::fwrite(data, 1, size, f) != size || std::fclose(f) != 0) std::abort();

    vstring name{}, option{}, image{};
    orve::cs_sets(&name, "/nonexistent/commands");
    orve::cs_sets(&image, "ORVE_COMMAND_DATA");
    const rp_replyval r = cl_init(&name, &option, &image, 0);
    const bool versioned =
        size >= CL_MASTER_RECORD_SIZE && std::memcmp(data, CL_VERSION_STRING, CL_VERSION_LENGTH) == 0;
    if (r == 9) {
        if (cl_config_read != config_mapped || !versioned || !cl_image_is_sound(data, size))
            std::abort();
        walk(cl_master_table);
    } else if (r == 201) {
        if (versioned && cl_image_is_sound(data, size)) std::abort();
    } else if (!(r == 170 && size == 0)) {
        std::abort();
    }
    cl_end();
    return 0;
}
