/* scratch_file.h - a private temporary file, made once per fuzz process, whose name a
 * configuration reader finds through the environment variable `variable`. */
#ifndef ORVE_FUZZ_SCRATCH_FILE_H
#define ORVE_FUZZ_SCRATCH_FILE_H

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

inline const char *fuzz_scratch_file(const char *variable) {
    static std::string name;
    if (name.empty()) {
        char tmpl[] = "/tmp/orve-fuzz-XXXXXX";
        const int fd = mkstemp(tmpl);
        if (fd < 0) std::abort();
        close(fd);
        name = tmpl;
        setenv(variable, name.c_str(), 1);
    }
    return name.c_str();
}

// Writes the fuzz input as the whole file; false when it cannot be written.
inline bool fuzz_write_scratch(const char *variable, const uint8_t *data, size_t size) {
    FILE *f = std::fopen(fuzz_scratch_file(variable), "wb");
    if (f == nullptr) return false;
    const bool ok = std::fwrite(data, 1, size, f) == size;
    return std::fclose(f) == 0 && ok;
}

#endif
