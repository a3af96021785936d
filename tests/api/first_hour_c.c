/* first_hour_c.c - a program that uses only the public start-up and queue calls, as a new user's
 * first program does, for the tests of what a wrong configuration makes the library say.
 *
 *   orve_first_hour init               QOVAinitialize
 *   orve_first_hour enqueue N          QOVAinitialize, then N messages to bob@relay.example
 *   orve_first_hour dequeue CHANNEL    QOVAsetChannelName, QOVAinitialize as a channel program,
 *                                      QOVAdequeueInitialize, QOVAgetMessage until it ends
 *
 * Each failing call prints "<call>: <status text>: <QOVAgetErrorText of no handle>" on standard
 * output, and the program exits 1; on success it prints "<call>: ok" lines and exits 0. It sets
 * no fatal handler: what the library says on its own goes to standard error.
 */
#include "first_hour_common.h"

#include <orve/qova.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* The messages, then what the library says after the calls succeeded (a problem it met on the
 * way). */
static int enqueue(int count) {
    if (!enqueue_messages(count, 0)) return 0;
    fprintf(report, "text: %s\n", failure_text(NULL));
    return 1;
}

static int dequeue(const char *channel) {
    QOVA_dq dq = {0};
    char file[257], from[257];
    int messages = 0;
    int32_t status;
    if (!ok("channel", QOVAsetChannelName(channel, (int32_t)strlen(channel)), NULL) ||
        !ok("initialize", QOVAinitialize(1), NULL) ||
        !ok("dequeue", QOVAdequeueInitialize(&dq), NULL))
        return 0;
    for (;;) {
        int32_t file_len = (int32_t)sizeof file - 1, from_len = (int32_t)sizeof from - 1;
        status = QOVAgetMessage(&dq, file, &file_len, from, &from_len);
        if (!(status & 1)) break;
        messages++;
        QOVAdequeueMessageEnd(&dq, 1, "", 0);
    }
    fprintf(report, "messages: %d\n", messages);
    QOVAdequeueEnd(&dq);
    return 1;
}

int main(int argc, char **argv) {
    int done;
    report = stdout;
    if (argc < 2) return 2;
    if (strcmp(argv[1], "init") == 0) done = ok("initialize", QOVAinitialize(0), NULL);
    else if (strcmp(argv[1], "enqueue") == 0 && argc > 2)
        done = ok("initialize", QOVAinitialize(0), NULL) && enqueue(atoi(argv[2]));
    else if (strcmp(argv[1], "dequeue") == 0 && argc > 2) done = dequeue(argv[2]);
    else return 2;
    QOVAdone();
    return done ? 0 : 1;
}
