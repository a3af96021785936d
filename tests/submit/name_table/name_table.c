/* name_table.c - a name-table plug-in for the alias-source tests: "nt" has the equivalent
 * "bob@x.example", "ntloop" names itself, looking "ntfail" up fails (-1); every other name is
 * unknown. Calls are counted in orve_name_table_calls.
 */
#include <stdint.h>
#include <string.h>

int orve_name_table_calls = 0;

static int answer(const char *value, char *result, int32_t *resultlen) {
    int32_t n = (int32_t)strlen(value);
    memcpy(result, value, (size_t)n);
    *resultlen = n;
    return 1;
}

int orve_name_table(const char *arg, int32_t *arglen, char *result, int32_t *resultlen) {
    ++orve_name_table_calls;
    if (*arglen == 2 && memcmp(arg, "nt", 2) == 0) return answer("bob@x.example", result, resultlen);
    if (*arglen == 6 && memcmp(arg, "ntloop", 6) == 0) return answer("ntloop", result, resultlen);
    if (*arglen == 6 && memcmp(arg, "ntfail", 6) == 0) return -1;
    *resultlen = 0;
    return 0;
}
