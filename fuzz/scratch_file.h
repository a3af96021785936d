/* scratch_file.h - private temporary files, one per environment variable, made once per fuzz
 * process; a configuration reader finds each through its variable. */
#ifndef ORVE_FUZZ_SCRATCH_FILE_H
#define ORVE_FUZZ_SCRATCH_FILE_H

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <unistd.h>

// The directory for a target's files: $TMPDIR when it is set, else /tmp. Targets that rewrite a
// file every run stay on the CPU when it is a memory file system.
inline std::string fuzz_temp_dir() {
    const char *dir = std::getenv("TMPDIR");
    return dir != nullptr && *dir != '\0' ? dir : "/tmp";
}

inline const char *fuzz_scratch_file(const char *variable) {
    // One file per variable, under fuzz_temp_dir(): a target that reads two files gets two.
    static std::map<std::string, std::string> names;
    std::string &name = names[variable];
    if (name.empty()) {
        std::string tmpl = fuzz_temp_dir() + "/orve-fuzz-XXXXXX";
        const int fd = mkstemp(tmpl.data());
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
