/* orve_test_plugin.c - a small shared object for the image-symbol and name-lookup tests.
 *
 * orve_test_lookup upper-cases its argument into the result and returns 7; the argument
 * "overlong" makes it report a result length of 9999, "negative" one of -5, and "failing"
 * makes it fail with -3.
 * orve_test_lookup_close counts its calls in orve_test_close_calls.
 */
#include <stdint.h>

int orve_test_close_calls = 0;
const char orve_test_marker[] = "orve test plugin";

int orve_test_lookup(const char *arg, int32_t *arglen, char *result, int32_t *resultlen) {
    int32_t n = *arglen;
    if (n == 8 && __builtin_memcmp(arg, "overlong", 8) == 0) {
        *resultlen = 9999;
        return 1;
    }
    if (n == 8 && __builtin_memcmp(arg, "negative", 8) == 0) {
        *resultlen = -5;
        return 1;
    }
    if (n == 7 && __builtin_memcmp(arg, "failing", 7) == 0)
        return -3;
    if (n > 256) n = 256;
    for (int32_t i = 0; i < n; ++i) {
        char c = arg[i];
        result[i] = (c >= 'a' && c <= 'z') ? (char)(c - 'a' + 'A') : c;
    }
    *resultlen = n;
    return 7;
}

void orve_test_lookup_close(void) {
    ++orve_test_close_calls;
}
