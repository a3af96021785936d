/* service_routine.c - conversion-service routines that the line conversion tests load from a
 * shared object: they read the part file, write a result file of their own (a header block
 * naming the envelope recipients they were given, then the part), and return 0; the failing
 * one writes nothing and returns 1. */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

int orve_test_service(const char *in, int32_t inlen, const char *out, int32_t outlen,
                      const char *info, int32_t infolen, const char **addresses, int32_t count) {
    (void)inlen;
    (void)outlen;
    (void)info;
    (void)infolen;
    FILE *src = fopen(in, "r");
    if (src == NULL) return 2;
    FILE *dst = fopen(out, "w");
    if (dst == NULL) {
        fclose(src);
        return 3;
    }
    int32_t seen = 0;
    for (const char **a = addresses; *a != NULL; ++a) ++seen;
    fprintf(dst, "X-Service-Count: %d %d\n", (int)count, (int)seen);
    if (count > 0) fprintf(dst, "X-Service-First: %s\nX-Service-Last: %s\n", addresses[0], addresses[count - 1]);
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, src)) > 0) fwrite(buf, 1, n, dst);
    fclose(src);
    return fclose(dst) == 0 ? 0 : 4;
}

int orve_test_service_fail(const char *in, int32_t inlen, const char *out, int32_t outlen,
                           const char *info, int32_t infolen, const char **addresses,
                           int32_t count) {
    (void)in, (void)inlen, (void)out, (void)outlen, (void)info, (void)infolen, (void)addresses,
        (void)count;
    return 1;
}
