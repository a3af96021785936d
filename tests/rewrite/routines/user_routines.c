/* User routines for the rewrite rule tests, loaded by the rules' "$[image,routine,arg]". */
#include <limits.h>
#include <stdint.h>
#include <string.h>

/* Succeeds with "user%" and the argument: a mailbox and a host for the template. */
int32_t orve_test_route(const char *arg, int32_t *arglen, char *result, int32_t *reslen) {
    memcpy(result, "user%", 5);
    memcpy(result + 5, arg, (size_t)*arglen);
    *reslen = 5 + *arglen;
    return 1;
}

/* Fails with an error text (negative result length) and an error number (negative
 * argument length). */
int32_t orve_test_refuse(const char *arg, int32_t *arglen, char *result, int32_t *reslen) {
    (void)arg;
    memcpy(result, "no such user", 12);
    *reslen = -12;
    *arglen = -42;
    return 0;
}

/* Fails with the most negative result length over a full buffer. */
int32_t orve_test_huge(const char *arg, int32_t *arglen, char *result, int32_t *reslen) {
    (void)arg;
    (void)arglen;
    memset(result, 'x', 256);
    *reslen = INT_MIN;
    return 0;
}

/* Succeeds over a full buffer but claims a result far longer than it. */
int32_t orve_test_overlong(const char *arg, int32_t *arglen, char *result, int32_t *reslen) {
    (void)arg;
    (void)arglen;
    memset(result, 'y', 256);
    *reslen = 100000;
    return 1;
}

/* Succeeds with a negative result length. */
int32_t orve_test_negative(const char *arg, int32_t *arglen, char *result, int32_t *reslen) {
    (void)arg;
    (void)arglen;
    memcpy(result, "zz", 2);
    *reslen = -2;
    return 1;
}
