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
#include <orve/qova.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static FILE *report;

/* The failure text of a message handle, or of the process when the handle is null. */
static const char *failure_text(const QOVA_nq *nq) {
    static char text[257];
    int32_t len = (int32_t)sizeof text - 1;
    if (!(QOVAgetErrorText(nq, text, &len) & 1)) len = 0;
    text[len] = '\0';
    return text;
}

static int ok(const char *what, int32_t status, const QOVA_nq *nq) {
    if (status & 1) {
        fprintf(report, "%s: ok\n", what);
        return 1;
    }
    fprintf(report, "%s: %s: %s\n", what, QOVAerrorToText(status),
            failure_text(nq != NULL && nq->really_is_void != NULL ? nq : NULL));
    return 0;
}

static int enqueue(int count) {
    const char *from = "amy@local.example", *to = "bob@relay.example";
    const char *body = "Hello Bob,\n";
    int i;
    for (i = 0; i < count; i++) {
        QOVA_nq nq = {0};
        int done =
            ok("envelope", QOVAstartMessageEnvelope(&nq, "", 0, from, (int32_t)strlen(from)), &nq) &&
            ok("recipient", QOVAaddRecipient(&nq, to, (int32_t)strlen(to), NULL, 0), &nq) &&
            ok("header", QOVAstartMessageHeader(&nq), &nq) &&
            ok("From", QOVAwriteFrom(&nq, from, (int32_t)strlen(from)), &nq) &&
            ok("body", QOVAstartMessageBody(&nq), &nq) &&
            ok("text", QOVAwriteText(&nq, body, (int32_t)strlen(body)), &nq) &&
            ok("enqueue", QOVAenqueueMessage(&nq), &nq);
        if (nq.really_is_void != NULL) QOVAabortMessage(&nq);
        if (!done) return 0;
    }
    return 1;
}

int main(int argc, char **argv) {
    int done;
    report = fdopen(3, "w");
    if (report == NULL || argc < 2) return 2;
    if (strcmp(argv[1], "init") == 0) done = ok("initialize", QOVAinitialize(0), NULL);
    else if (strcmp(argv[1], "enqueue") == 0 && argc > 2)
        done = ok("initialize", QOVAinitialize(0), NULL) && enqueue(atoi(argv[2]));
    else return 2;
    fprintf(report, "text: %s\n", failure_text(NULL));
    fclose(report);
    QOVAdone();
    return done ? 0 : 1;
}
