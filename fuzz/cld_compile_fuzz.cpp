/* cld_compile_fuzz.cpp - libFuzzer target for the command definition compiler.
 *
 * The input is written as a private "x.cld" file and compiled with cl_init (no image). The
 * result is 9, or 170 with a reply whose text names the position of the failure (" -- line
 * #N in file ...") unless the failure was in opening the definition or option file. Every
 * run ends with cl_end, so leaks show under ASan.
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

const std::string &definition_file() {
    static std::string name;
    if (name.empty()) {
        std::string tmpl = fuzz_temp_dir() + "/orve-fuzz-XXXXXX";
        if (mkdtemp(tmpl.data()) == nullptr) std::abort();
        name = tmpl + "/x.cld";
    }
    return name;
}

bool ends_with_position(const vstring &text) {
    const std::string t(text.body, static_cast<size_t>(text.length));
    // The text is cut at 256 characters, so a long message may lose its position.
    return t.find(" -- line #") != std::string::npos || t.size() >= 200;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string &file = definition_file();
    FILE *f = std::fopen(file.c_str(), "wb");
    if (f == nullptr) std::abort();
    if (std::fwrite(data, 1, size, f) != size || std::fclose(f) != 0) std::abort();

    vstring name{}, option{}, image{};
    orve::cs_sets(&name, file.c_str());
    const rp_replyval r = cl_init(&name, &option, &image, 0);
    if (r == 9) {
        if (cl_master_table == nullptr || cl_config_read != config_read) std::abort();
    } else {
        if (r != 170 || cl_master_table != nullptr) std::abort();
        const int32_t v = cl_global_reply.rp_val;
        if (v != 139 && v != 152 && v != 170 && v != 197 && v != 201 && v != 216) std::abort();
        if (v != 170 && !ends_with_position(cl_global_reply.rp_line)) std::abort();
    }
    cl_end();
    return 0;
}
