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
#include <orve/qova.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* The text of the last failure, read without a message handle. */
static const char *last_text(void) {
    static char text[257];
    int32_t len = (int32_t)sizeof text - 1;
    if (!(QOVAgetErrorText(NULL, text, &len) & 1)) len = 0;
    text[len] = '\0';
    return text;
}

static int ok(const char *what, int32_t status) {
    if (status & 1) {
        printf("%s: ok\n", what);
        return 1;
    }
    printf("%s: %s: %s\n", what, QOVAerrorToText(status), last_text());
    return 0;
}

static int enqueue(int count) {
    const char *from = "amy@local.example", *to = "bob@relay.example";
    const char *body = "Hello Bob,\n";
    int i;
    for (i = 0; i < count; i++) {
        QOVA_nq nq = {0};
        int done = ok("envelope", QOVAstartMessageEnvelope(&nq, "", 0, from, (int32_t)strlen(from))) &&
                   ok("recipient", QOVAaddRecipient(&nq, to, (int32_t)strlen(to), NULL, 0)) &&
                   ok("header", QOVAstartMessageHeader(&nq)) &&
                   ok("From", QOVAwriteFrom(&nq, from, (int32_t)strlen(from))) &&
                   ok("body", QOVAstartMessageBody(&nq)) &&
                   ok("text", QOVAwriteText(&nq, body, (int32_t)strlen(body))) &&
                   ok("enqueue", QOVAenqueueMessage(&nq));
        if (nq.really_is_void != NULL) QOVAabortMessage(&nq);
        if (!done) return 0;
    }
    /* What the library says after the calls succeeded (a problem it met on the way). */
    printf("text: %s\n", last_text());
    return 1;
}

static int dequeue(const char *channel) {
    QOVA_dq dq = {0};
    char file[257], from[257];
    int messages = 0;
    int32_t status;
    if (!ok("channel", QOVAsetChannelName(channel, (int32_t)strlen(channel))) ||
        !ok("initialize", QOVAinitialize(1)) || !ok("dequeue", QOVAdequeueInitialize(&dq)))
        return 0;
    for (;;) {
        int32_t file_len = (int32_t)sizeof file - 1, from_len = (int32_t)sizeof from - 1;
        status = QOVAgetMessage(&dq, file, &file_len, from, &from_len);
        if (!(status & 1)) break;
        messages++;
        QOVAdequeueMessageEnd(&dq, 1, "", 0);
    }
    printf("messages: %d\n", messages);
    QOVAdequeueEnd(&dq);
    return 1;
}

int main(int argc, char **argv) {
    int done;
    if (argc < 2) return 2;
    if (strcmp(argv[1], "init") == 0) done = ok("initialize", QOVAinitialize(0));
    else if (strcmp(argv[1], "enqueue") == 0 && argc > 2)
        done = ok("initialize", QOVAinitialize(0)) && enqueue(atoi(argv[2]));
    else if (strcmp(argv[1], "dequeue") == 0 && argc > 2) done = dequeue(argv[2]);
    else return 2;
    QOVAdone();
    return done ? 0 : 1;
}
