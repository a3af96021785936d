// Fuzzes the text record reader on arbitrary file contents, then changes the file through the
// same handle. Checks: every walk ends; keys and values returned are NUL-terminated and fit
// the reader's buffer; deleting or modifying the records read never breaks a later walk (a
// change that would not fit a record is refused as too long); and
// on a fresh file a record added from the input reads back byte for byte.
#include "os/textdb.h"
#include "scratch_file.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

void require(bool ok) {
    if (!ok) std::abort();
}

const std::string &work_dir() {
    static std::string dir = [] {
        std::string tmpl = fuzz_temp_dir() + "/orve-textdb-fuzz-XXXXXX";
        require(mkdtemp(tmpl.data()) != nullptr);
        return tmpl;
    }();
    return dir;
}

// Walks the file; returns the number of live records read.
int walk(_TD_ *td) {
    TDrewind(td);
    int n = 0;
    char *k = nullptr;
    // Each read consumes at least one byte of the file, so the walk ends.
    while (char *v = TDread(td, &k)) {
        require(td->lastkeylen >= 0 && td->lastkeylen < TD_BUFFER_SIZE);
        require(td->lastvaluelen >= 0 && td->lastvaluelen < TD_BUFFER_SIZE);
        require(k[td->lastkeylen] == '\0' && v[td->lastvaluelen] == '\0');
        require(k >= td->buffer && v >= td->buffer &&
                v + td->lastvaluelen < td->buffer + TD_BUFFER_SIZE);
        ++n;
    }
    return n;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string file = work_dir() + "/db";
    FILE *f = std::fopen(file.c_str(), "wb");
    require(f != nullptr);
    if (size > 0) std::fwrite(data, 1, size, f);
    std::fclose(f);

    _TD_ *td = orve::td_open_path(file.c_str());
    require(td != nullptr);
    walk(td);
    // Delete every second record read and shorten the others, then walk again.
    TDrewind(td);
    char *k = nullptr;
    int i = 0;
    while (TDread(td, &k) != nullptr && i < 64) {
        if (i++ % 2 == 0) {
            require(TDdeletecurrent(td) == 0);
        } else {
            // A record read back may hold a key that, written out again with a value, no
            // longer fits a record: the change is refused and the record stays as it is.
            const int rc = TDmodify(td, "m");
            require(rc == 0 || rc == TD_TOO_LONG);
        }
    }
    walk(td);
    TDclose(td);

    // Round trip on a fresh file: the first half of the input is the key, the rest the value.
    unlink(file.c_str());
    td = orve::td_open_path(file.c_str());
    require(td != nullptr);
    const char *text = reinterpret_cast<const char *>(data);
    const int half = static_cast<int>(size / 2);
    const std::string key(text, strnlen(text, static_cast<size_t>(half)));
    const std::string value(text + half, strnlen(text + half, size - static_cast<size_t>(half)));
    const int rc = TDadd_len(td, key.data(), static_cast<int>(key.size()), value.data(),
                             static_cast<int>(value.size()));
    if (rc == 0) {
        TDrewind(td);
        char *v = TDread(td, &k);
        require(v != nullptr);
        require(std::string(k, static_cast<size_t>(td->lastkeylen)) == key);
        require(std::string(v, static_cast<size_t>(td->lastvaluelen)) == value);
        require(TDread(td, &k) == nullptr);
    } else {
        require(rc == TD_TOO_LONG);
    }
    TDclose(td);
    return 0;
}
