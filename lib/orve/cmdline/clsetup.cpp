/* clsetup.cpp - the start-up of the mail system's utilities: their command line rebuilt from
 * the process arguments, loaded definitions, the parse, and the stop on a failure (see
 * clparse.h).
 *
 * Functions: cl_get_foreign, cl_qova_setup, cl_zaro_setup, cl_set_process_arguments.
 *
 * The arguments come from the vector a program set, else from /proc/self/cmdline. A line that
 * would be cut (an argument over 256 characters, or more than 4096 in all) is refused with
 * 201 "command line too long": a cut file name would name another file. A stop goes through
 * the library's fatal path (the program's handler, else exit with the reply value); when a
 * handler returns, so does the call.
 */
#include "cmdline/clparse.h"

#include "core/fatal.h"
#include "core/vstring.h"
#include "os/trace.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

const std::vector<std::string> *given_arguments = nullptr;

std::vector<std::string> system_arguments() {
    std::vector<std::string> out;
    std::ifstream f("/proc/self/cmdline", std::ios::binary);
    const std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    size_t start = 0;
    while (start < all.size()) {
        const size_t end = all.find('\0', start);
        out.push_back(all.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return out;
}

void stop(rp_replyval value, const char *text) {
    orve::fatal_error e{};
    e.code = value;
    std::snprintf(e.text, sizeof e.text, "%s", text);
    orve::deliver_fatal(e);
}

void setup(const char *definitions, const char *options, const char *image, const char *verb,
           int32_t eoe) {
    vstring f{}, o{}, i{};
    orve::cs_sets(&f, definitions);
    orve::cs_sets(&o, options);
    orve::cs_sets(&i, image);
    const rp_replyval r = cl_init(&f, &o, &i, 0);
    if ((r & 0xff) >= 128) {
        rp_bufstruct reply{};
        cl_rrply(&reply);
        debug_write_line("Internal error in cl_init -- %.*s\n", reply.rp_line.length, reply.rp_line.body);
        char text[vstring::capacity + 2];
        stop(reply.rp_val, orve::cs_cstr(&reply.rp_line, text, sizeof text));
        return;
    }
    if (eoe < 0) return;
    hugevstring line{};
    rp_replyval p;
    if (!cl_get_foreign(verb, &line)) {
        cl_global_reply.rp_val = 201;
        orve::cs_sets(&cl_global_reply.rp_line, "command line too long");
        p = 201;
    } else {
        p = cl_parse(&line, CL_STYLE_USAGE);
    }
    if ((p & 0xff) < 128 || eoe == 0) return;
    rp_bufstruct reply{};
    cl_rrply(&reply);
    std::fprintf(stderr, "%.*s\n", reply.rp_line.length, reply.rp_line.body);
    cl_usage(stderr);
    std::fflush(stderr);
    char text[vstring::capacity + 2];
    stop(reply.rp_val, orve::cs_cstr(&reply.rp_line, text, sizeof text));
}

} // namespace

void cl_set_process_arguments(const std::vector<std::string> *arguments) {
    given_arguments = arguments;
}

bool cl_get_foreign(const char *prefix, hugevstring *line) {
    orve::cs_sets(line, prefix != nullptr ? prefix : "");
    const std::vector<std::string> own = given_arguments ? std::vector<std::string>() : system_arguments();
    const std::vector<std::string> &args = given_arguments ? *given_arguments : own;
    std::string text(line->body, static_cast<size_t>(line->length));
    for (size_t k = 1; k < args.size(); ++k) {
        const std::string &a = args[k];
        if (a.size() > static_cast<size_t>(vstring::capacity)) return false;
        text += ' ';
        const bool blanks = a.find_first_of(" \t") != std::string::npos;
        if (blanks && a.find('"') == std::string::npos)
            text += '"' + a + '"';
        else
            text += a;
    }
    if (text.size() > static_cast<size_t>(hugevstring::capacity)) return false;
    orve::cs_set(line, text.data(), static_cast<int32_t>(text.size()));
    return true;
}

void cl_qova_setup(int32_t eoe) {
    setup("ORVE_BIN:qova.cld", "ORVE_BIN:qova.cop", "ORVE_COMMAND_DATA", "oqtorve", eoe);
}

void cl_zaro_setup(int32_t eoe) {
    setup("ORVE_BIN:zaro.cld", "ORVE_BIN:zaro.cop", "", "zaro", eoe);
}
