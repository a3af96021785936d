/* log_priv_image.c - a privileged image for the log tests: LOG_PRIV_OPEN_LOG opens the file
 * named by LOG_PRIV_TEST_FILE for appending and answers 1 (odd: done), or answers 2 (even: not
 * done) when the variable is not set; LOG_PRIV_CLOSE_LOG closes the stream and answers 1.
 * Each routine counts its calls in LOG_PRIV_CALLS. */
#include <stdio.h>
#include <stdlib.h>

int LOG_PRIV_CALLS = 0;

int LOG_PRIV_OPEN_LOG(FILE **fptr) {
    LOG_PRIV_CALLS++;
    const char *name = getenv("LOG_PRIV_TEST_FILE");
    if (name == NULL) return 2;
    *fptr = fopen(name, "a");
    return *fptr != NULL ? 1 : 2;
}

int LOG_PRIV_CLOSE_LOG(FILE **fptr) {
    LOG_PRIV_CALLS++;
    if (*fptr != NULL) fclose(*fptr);
    *fptr = NULL;
    return 1;
}
