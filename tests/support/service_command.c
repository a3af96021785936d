/* service_command.c - a conversion-service command for the line conversion tests, run without
 * an interpreter: it finds its three files only in its environment (INPUT_FILE, OUTPUT_FILE,
 * INFO_FILE), writes a result of a header block (the information file's first line, and the
 * argument given) followed by the part, and exits 0; exit 3 when a name is missing. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char **argv) {
    const char *in = getenv("INPUT_FILE"), *out = getenv("OUTPUT_FILE"), *info = getenv("INFO_FILE");
    if (in == NULL || out == NULL || info == NULL) return 3;
    char first[1024] = "";
    FILE *f = fopen(info, "r");
    if (f == NULL || fgets(first, sizeof first, f) == NULL) return 4;
    fclose(f);
    first[strcspn(first, "\n")] = '\0';
    FILE *src = fopen(in, "r"), *dst = fopen(out, "w");
    if (src == NULL || dst == NULL) return 5;
    fprintf(dst, "X-Info-First: %s\nX-Argument: %s\n", first, argc > 1 ? argv[1] : "");
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, src)) > 0) fwrite(buf, 1, n, dst);
    fclose(src);
    return fclose(dst) == 0 ? 0 : 6;
}
