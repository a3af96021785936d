/* first_messages_c.c - a program of nothing but the public start-up, submission and queue calls,
 * as a new user's first programs are, for the tests of what the first messages make the library
 * say. Its own report goes to descriptor 3, so that its standard output and standard error hold
 * only what the library writes there.
 *
 *   orve_first_messages enqueue N [ADDRESS...]  QOVAinitialize, then N messages, each to the
 *                                               addresses (none: a message without recipient)
 *   orve_first_messages dequeue CHANNEL         QOVAsetChannelName, QOVAinitialize as the
 *                                               channel's program, QOVAdequeueInitialize, then
 *                                               every message: its recipients, each marked
 *                                               delivered, and the message ended
 *
 * Report lines: "<call>: ok", or "<call>: <status text>: <QOVAgetErrorText of the message
 * handle>" and the program exits 1; a dequeue adds "recipient: <address> (<original address>)"
 * per recipient and "messages: N" at the end. It sets no fatal handler.
 */
#define _POSIX_C_SOURCE 200809L

#include <orve/qova.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static FILE *report;

/* The text of the handle's failure (the last failure without a context when it has none). */
static const char *text_of(const QOVA_nq *nq) {
    static char text[257];
    int32_t len = (int32_t)sizeof text - 1;
    if (!(QOVAgetErrorText(nq, text, &len) & 1)) len = 0;
    text[len] = '\0';
    return text;
}

static int ok(const char *what, const QOVA_nq *nq, int32_t status) {
    if (status & 1) {
        fprintf(report, "%s: ok\n", what);
        return 1;
    }
    fprintf(report, "%s: %s: %s\n", what, QOVAerrorToText(status), text_of(nq));
    return 0;
}

static int enqueue(int count, char **to, int recipients) {
    const char *from = "amy@local.example", *body = "Hello Bob,\n";
    int i, r;
    for (i = 0; i < count; i++) {
        QOVA_nq nq = {0};
        int done =
            ok("envelope", &nq, QOVAstartMessageEnvelope(&nq, "", 0, from, (int32_t)strlen(from)));
        for (r = 0; done && r < recipients; r++)
            done =
                ok("recipient", &nq, QOVAaddRecipient(&nq, to[r], (int32_t)strlen(to[r]), NULL, 0));
        done = done && ok("header", &nq, QOVAstartMessageHeader(&nq)) &&
               ok("From", &nq, QOVAwriteFrom(&nq, from, (int32_t)strlen(from))) &&
               ok("body", &nq, QOVAstartMessageBody(&nq)) &&
               ok("text", &nq, QOVAwriteText(&nq, body, (int32_t)strlen(body))) &&
               ok("enqueue", &nq, QOVAenqueueMessage(&nq));
        if (nq.really_is_void != NULL) QOVAabortMessage(&nq);
        if (!done) return 0;
    }
    return 1;
}

static int dequeue(const char *channel) {
    QOVA_dq dq = {0};
    char file[257], from[257], to[257], orig[257];
    int messages = 0;
    if (!ok("channel", NULL, QOVAsetChannelName(channel, (int32_t)strlen(channel))) ||
        !ok("initialize", NULL, QOVAinitialize(1)) ||
        !ok("dequeue", NULL, QOVAdequeueInitialize(&dq)))
        return 0;
    for (;;) {
        int32_t file_len = (int32_t)sizeof file - 1, from_len = (int32_t)sizeof from - 1;
        int32_t to_len = (int32_t)sizeof to - 1, orig_len = (int32_t)sizeof orig - 1;
        if (!(QOVAgetMessage(&dq, file, &file_len, from, &from_len) & 1)) break;
        messages++;
        while (QOVAgetRecipient(&dq, to, &to_len, orig, &orig_len) == ORVE__OK) {
            to[to_len] = '\0';
            orig[orig_len] = '\0';
            fprintf(report, "recipient: %s (%s)\n", to, orig);
            QOVArecipientDisposition(&dq, 0, 2, to, to_len, orig, orig_len, "", 0);
            to_len = (int32_t)sizeof to - 1;
            orig_len = (int32_t)sizeof orig - 1;
        }
        ok("message end", NULL, QOVAdequeueMessageEnd(&dq, 0, "", 0));
    }
    fprintf(report, "messages: %d\n", messages);
    QOVAdequeueEnd(&dq);
    return 1;
}

int main(int argc, char **argv) {
    int done;
    report = fdopen(3, "w");
    if (report == NULL || argc < 3) return 2;
    setvbuf(report, NULL, _IOLBF, 0);
    if (strcmp(argv[1], "enqueue") == 0)
        done =
            ok("initialize", NULL, QOVAinitialize(0)) && enqueue(atoi(argv[2]), argv + 3, argc - 3);
    else if (strcmp(argv[1], "dequeue") == 0)
        done = dequeue(argv[2]);
    else
        return 2;
    QOVAdone();
    fclose(report);
    return done ? 0 : 1;
}
