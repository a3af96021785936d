/* user_routine.c - a user routine object for the X.400 rule tests: routines that the
 * templates call as $[[image,symbol,argument].
 */
#include <stdint.h>
#include <string.h>

/* Exported by name: the library builds with hidden visibility by default. */

/* Writes "/O=" + the argument + "/" into the result. */
__attribute__((visibility("default"))) int x400_test_org(const char *argument, int32_t *argument_length, char *result,
                  int32_t *result_length) {
    int32_t n = *argument_length;
    if (n < 0 || n > 250) return 0;
    memcpy(result, "/O=", 3);
    memcpy(result + 3, argument, (size_t)n);
    result[3 + n] = '/';
    *result_length = n + 4;
    return 1;
}

/* Refuses every argument. */
__attribute__((visibility("default"))) int x400_test_false(const char *argument, int32_t *argument_length, char *result,
                    int32_t *result_length) {
    (void)argument;
    (void)argument_length;
    (void)result;
    *result_length = 0;
    return 0;
}

/* Reports a result length past the 256-byte buffer. */
__attribute__((visibility("default"))) int x400_test_overlong(const char *argument, int32_t *argument_length, char *result,
                       int32_t *result_length) {
    (void)argument;
    (void)argument_length;
    memcpy(result, "/O=X/", 5);
    *result_length = 100000;
    return 1;
}
