/* options_fuzz.cpp - libFuzzer target for the option-file reader and the tailor file.
 *
 * Input layout: byte 0 holds the read flags; the rest is cut at NUL bytes into a
 * main file and up to MAX_INCLUDES include files, written as main, inc1, inc2, ... in a private
 * directory. The tailor file of the run is "F=<that directory>" followed by the main file, so
 * include lines such as "<F:inc1" and references such as "&/F/" reach the other files.
 * Each run loads the tailor file afresh (a syntax error there is a fatal error, which is an
 * accepted outcome), then reads F:main with the read flags, with continuations, groups and
 * includes as the flags allow.
 * Checks: every name outside groups in the list read, and in the tailor list, is found again;
 * the look-up of the list before and after its index was built gives the same value; a value
 * is never longer than its capacity. Lists are freed every run (leaks show under ASan).
 */
#include "core/fatal.h"
#include "os/options.h"
#include "core/vstring.h"
#include "os/tailor.h"
#include "platform/zqlog.h"
#include "scratch_file.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr size_t MAX_INCLUDES = 3;
constexpr int32_t READ_FLAG_MASK = 0xFF;

std::string directory;

void require(bool ok) {
    if (!ok) std::abort();
}

void quiet_log(int, const char *) {}

void write_file(const std::string &name, const std::string &text) {
    const std::string path = directory + "/" + name;
    FILE *f = std::fopen(path.c_str(), "w");
    require(f != nullptr);
    require(std::fwrite(text.data(), 1, text.size(), f) == text.size());
    require(std::fclose(f) == 0);
}

// The value the list answers for `name` (first of namesakes, outside groups).
bool lookup(option *head, const optionvstring &name, vstring *value) {
    vstring key;
    orve::cs_set(&key, name.body, name.length);
    return get_option_string(&head, &key, value);
}

// Every live record outside groups is found, with a value within capacity; the answers are
// collected so that the indexed look-up can be compared with the walk.
std::vector<std::string> answers(option *head) {
    std::vector<std::string> out;
    bool in_group = false;
    for (option *r = head; r != nullptr; r = r->link) {
        if (r->groupname) {
            in_group = r->optname.length > 0;
            continue;
        }
        if (in_group || r->optname.length == 0) continue;
        require(r->optname.length <= OPTION_NAME_MAX);
        vstring value;
        require(lookup(head, r->optname, &value));
        require(value.length >= 0 && value.length <= vstring::capacity);
        out.emplace_back(value.body, static_cast<size_t>(value.length));
    }
    return out;
}

// Removes the run's files and the directory when the fuzzer exits.
void remove_directory() {
    for (const char *name : {"main", "tailor"}) std::remove((directory + "/" + name).c_str());
    for (size_t i = 1; i <= MAX_INCLUDES; ++i)
        std::remove((directory + "/inc" + std::to_string(i)).c_str());
    std::remove(directory.c_str());
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    std::string templ = fuzz_temp_dir() + "/orve_options_fuzz.XXXXXX";
    require(mkdtemp(templ.data()) != nullptr);
    directory = templ;
    setenv("ORVE_TAILOR", (directory + "/tailor").c_str(), 1);
    zqlog_set_writer(quiet_log);
    std::atexit(remove_directory);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const int32_t flags = data[0] & READ_FLAG_MASK;
    std::vector<std::string> files(1);
    for (size_t i = 1; i < size; ++i) {
        if (data[i] == 0 && files.size() <= MAX_INCLUDES) {
            files.emplace_back();
            continue;
        }
        files.back().push_back(static_cast<char>(data[i]));
    }
    files.resize(MAX_INCLUDES + 1); // stale include files of earlier runs are emptied
    write_file("main", files[0]);
    for (size_t i = 1; i < files.size(); ++i) write_file("inc" + std::to_string(i), files[i]);
    write_file("tailor", "F=" + directory + "\n" + files[0]);

    option *old = os_tailor_options_set(nullptr);
    dispose_options(&old);
    try {
        os_init_startup();
    } catch (const orve::fatal_error &) {
        return 0; // a tailor file the reader refuses
    }
    (void)answers(os_tailor_options);
    vstring f_name;
    orve::cs_sets(&f_name, "F");
    vstring resolved;
    require(os_get_tailor(&f_name, &resolved) == 1); // the entry in front of the input

    vstring name;
    orve::cs_sets(&name, "F:main");
    option *list = nullptr;
    try {
        (void)read_options_file(&name, &list, flags);
    } catch (const orve::fatal_error &) {
        dispose_options(&list);
        return 0;
    }
    const std::vector<std::string> walked = answers(list);
    hash_options(list);
    require(answers(list) == walked);
    dispose_options(&list);
    return 0;
}
