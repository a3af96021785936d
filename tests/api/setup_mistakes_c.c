/* setup_mistakes_c.c - a program of nothing but the public start-up and submission calls, for
 * the tests of what a mistake in the set-up makes the library say. It keeps standard output
 * and standard error for the library: its own report goes to descriptor 3, so that a test sees
 * every byte the library writes to the other two.
 *
 *   orve_setup_mistakes init          QOVAinitialize
 *   orve_setup_mistakes enqueue N     QOVAinitialize, then N messages to bob@relay.example
 *
 * Report lines: "<call>: ok", or "<call>: <status text>: <the call's failure text>" (read
 * with the message handle where there is one) and the exit status 1; at the end
 * "text: <QOVAgetErrorText without a handle>". No fatal handler is set.
 */
#include "first_hour_common.h"

#include <orve/qova.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char **argv) {
    int done;
    report = fdopen(3, "w");
    if (report == NULL || argc < 2) return 2;
    if (strcmp(argv[1], "init") == 0) done = ok("initialize", QOVAinitialize(0), NULL);
    else if (strcmp(argv[1], "enqueue") == 0 && argc > 2)
        done = ok("initialize", QOVAinitialize(0), NULL) && enqueue_messages(atoi(argv[2]), 1);
    else return 2;
    fprintf(report, "text: %s\n", failure_text(NULL));
    fclose(report);
    QOVAdone();
    return done ? 0 : 1;
}
