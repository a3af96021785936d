/* plain_reader.h - the least plain C++ reading of configuration text, the reference of the
 * start-up benches: every line of each file read with std::getline and split at its first
 * '=', ':' or white space into a key and the rest, which go into one std::unordered_map per
 * file (comments and blank lines skipped). Nothing is checked or interpreted; what the
 * library adds on top of this is the price of its syntax and of its tables.
 *
 *   plain_read_files(paths)   the number of entries read from all the files (0 when none
 *                             opened).
 *   tailor_files(tailor)      the values of a tailor file that name regular files.
 */
#ifndef ORVE_BENCH_PLAIN_READER_H
#define ORVE_BENCH_PLAIN_READER_H

#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unordered_map>
#include <vector>

namespace bench_plain {

inline size_t plain_read_files(const std::vector<std::string> &paths) {
    size_t entries = 0;
    std::string line;
    for (const std::string &p : paths) {
        std::ifstream in(p);
        std::unordered_map<std::string, std::string> table;
        while (std::getline(in, line)) {
            if (line.empty() || line[0] == '!' || line[0] == '#') continue;
            const size_t cut = line.find_first_of("=: \t");
            if (cut == std::string::npos) {
                table.emplace(line, std::string());
                continue;
            }
            const size_t value = line.find_first_not_of(" \t", cut + 1);
            table.emplace(line.substr(0, cut), value == std::string::npos ? std::string() : line.substr(value));
        }
        entries += table.size();
    }
    return entries;
}

inline std::vector<std::string> tailor_files(const std::string &tailor) {
    std::vector<std::string> files;
    std::ifstream in(tailor);
    std::string line;
    while (std::getline(in, line)) {
        const size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        struct stat st {};
        const std::string path = line.substr(eq + 1);
        if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) files.push_back(path);
    }
    return files;
}

} // namespace bench_plain

#endif
