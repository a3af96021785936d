/* hosts_fuzz.cpp - hosts files of any shape: the loader cleans and builds a table, then every
 * name and address of it is looked up again and must be found.
 */
#include "net/getht.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FILE *errors = fopen("/dev/null", "w");
    ht_table t;
    ht_build(&t, std::string(reinterpret_cast<const char *>(data), size) + "\n", errors);
    if (errors != nullptr) fclose(errors);
    for (const hostent &h : t.htents) {
        if (h.h_name == nullptr) continue;
        if (ht_byname(&t, h.h_name) == nullptr) __builtin_trap();
        for (char **a = h.h_aliases; *a != nullptr; ++a)
            if (ht_byname(&t, *a) == nullptr) __builtin_trap();
        if (ht_byaddr(&t, h.h_addr_list[0], 4, h.h_addrtype) == nullptr) __builtin_trap();
    }
    return 0;
}
