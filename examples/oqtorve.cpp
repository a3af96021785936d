// oqtorve: the example utility. It loads its command definitions (examples/config/qova.cld),
// parses its command line in dash style and runs the one command there is:
//
//   oqtorve digest [-algorithm=md5|sha1|...] [-nonames] file[,file...]
//
// which prints each file's digest in lower-case hexadecimal, followed by two blanks and the
// file name unless -nonames is given (the form md5sum and sha1sum print). The digest name is
// read from the ALGORITHM label by the digest layer itself. A bad command line prints the
// reason and the usage text on the standard error stream and exits with the reply value: the
// parser's own usage text where it lists what would have been accepted, else the synopsis
// below. -help (or --help, -h) anywhere on the line prints the synopsis on the standard output
// and exits with 0.
//
// It uses ORVE_TAILOR when set; otherwise it writes a tailor file naming examples/config as
// ORVE_BIN in a fresh temporary directory, removed at the end.
#include <orve/cmdline.h>
#include <orve/digest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

const char synopsis[] =
    "Usage: oqtorve digest [-algorithm=md5|md2|md4|sha1|ripemd128|ripemd160] [-nonames] file[,file...]\n"
    "  Prints the digest of each file in lower-case hexadecimal, followed by two blanks and the\n"
    "  file name unless -nonames is given. The default algorithm is md5.\n";

std::string temporary_dir;

void remove_temporary() {
    if (temporary_dir.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(temporary_dir, ec);
}

bool use_own_tailor() {
    if (std::getenv("ORVE_TAILOR") != nullptr) return true;
    char tmpl[] = "/tmp/oqtorve.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return false;
    temporary_dir = tmpl;
    std::atexit(remove_temporary);
    const std::string tailor = temporary_dir + "/orve_tailor";
    FILE *f = std::fopen(tailor.c_str(), "w");
    if (f == nullptr) return false;
    std::fprintf(f, "ORVE_BIN=%s\nORVE_TABLE=%s\n", ORVE_EXAMPLE_CONFIG, temporary_dir.c_str());
    if (std::fclose(f) != 0) return false;
    setenv("ORVE_TAILOR", tailor.c_str(), 1);
    return true;
}

// The digest of one file in lower-case hexadecimal, or false when it cannot be read.
bool digest_file(const std::string &name, md_algorithms alg, std::string *hex) {
    FILE *f = std::fopen(name.c_str(), "rb");
    if (f == nullptr) return false;
    md_type md;
    md_init(&md, alg);
    std::vector<unsigned char> buf(1 << 16);
    size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), f)) > 0)
        md_buffer(&md, buf.data(), static_cast<int32_t>(n), false);
    const bool ok = !std::ferror(f);
    std::fclose(f);
    vstring line{};
    md_encode(&md, 10, false, &line);
    hex->clear();
    for (int32_t i = 0; i < line.length; ++i)
        *hex += static_cast<char>(std::tolower(static_cast<unsigned char>(line.body[i])));
    return ok;
}

bool asks_for_help(const std::vector<std::string> &args) {
    for (size_t k = 1; k < args.size(); ++k)
        if (args[k] == "-help" || args[k] == "--help" || args[k] == "-h") return true;
    return false;
}

// The parser's usage text of the last parse; empty when it kept none.
std::string parser_usage() {
    char *buf = nullptr;
    size_t len = 0;
    FILE *f = open_memstream(&buf, &len);
    if (f == nullptr) return {};
    cl_usage(f);
    std::fclose(f);
    std::string out(buf, len);
    std::free(buf);
    return out;
}

} // namespace

int main(int argc, char **argv) {
    const std::vector<std::string> args(argv, argv + argc);
    if (asks_for_help(args)) {
        std::fputs(synopsis, stdout);
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    if (!use_own_tailor()) {
        std::fprintf(stderr, "oqtorve: cannot write a tailor file\n");
        return 1;
    }
    cl_set_process_arguments(&args);
    cl_qova_setup(0); // definitions that cannot be loaded end the program here
    rp_bufstruct reply{};
    cl_rrply(&reply);
    if ((reply.rp_val & 0xff) >= 128) {
        std::fprintf(stderr, "%.*s\n", reply.rp_line.length, reply.rp_line.body);
        const std::string usage = parser_usage();
        std::fputs(usage.empty() ? synopsis : usage.c_str(), stderr);
        return static_cast<int>(reply.rp_val);
    }

    const md_algorithms alg = md_cl_get_hash("ALGORITHM");
    if (alg == mdnone) {
        std::fprintf(stderr, "oqtorve: no digest algorithm\n");
        return 201;
    }
    const bool names = (cl_present("NAMES") & 0xff) < 128;
    int status = 0;
    vstring file{};
    while ((cl_get_value("FILE", &file) & 0xff) < 128) {
        const std::string name(file.body, static_cast<size_t>(file.length));
        std::string hex;
        if (!digest_file(name, alg, &hex)) {
            std::fprintf(stderr, "oqtorve: %s: cannot be read\n", name.c_str());
            status = 1;
            continue;
        }
        if (names)
            std::printf("%s  %s\n", hex.c_str(), name.c_str());
        else
            std::printf("%s\n", hex.c_str());
    }
    return status;
}
