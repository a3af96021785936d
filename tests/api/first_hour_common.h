/* first_hour_common.h - the part the first-hour programs (first_hour_c.c, setup_mistakes_c.c)
 * share: a line for each call on the program's report, and messages from amy@local.example to
 * bob@relay.example enqueued through the public submission calls. Included by one program each.
 */
#ifndef ORVE_TEST_API_FIRST_HOUR_COMMON_H
#define ORVE_TEST_API_FIRST_HOUR_COMMON_H

#include <orve/qova.h>

#include <stdio.h>
#include <string.h>

/* Where the program's own lines go; set by its main. */
static FILE *report;

/* The failure text of a message handle, or of the process when the handle is null. */
static const char *failure_text(const QOVA_nq *nq) {
    static char text[257];
    int32_t len = (int32_t)sizeof text - 1;
    if (!(QOVAgetErrorText(nq, text, &len) & 1)) len = 0;
    text[len] = '\0';
    return text;
}

/* Reports "<call>: ok", or "<call>: <status text>: <failure text>" with the text read through
 * `nq` where it is an open message handle (without a handle otherwise). */
static int ok(const char *what, int32_t status, const QOVA_nq *nq) {
    if (status & 1) {
        fprintf(report, "%s: ok\n", what);
        return 1;
    }
    fprintf(report, "%s: %s: %s\n", what, QOVAerrorToText(status),
            failure_text(nq != NULL && nq->really_is_void != NULL ? nq : NULL));
    return 0;
}

/* Enqueues `count` messages to bob@relay.example, stopping at the first failing call. A failure
 * text is read through the message handle when `handle_texts` is set, else without a handle. */
static int enqueue_messages(int count, int handle_texts) {
    const char *from = "amy@local.example", *to = "bob@relay.example";
    const char *body = "Hello Bob,\n";
    int i;
    for (i = 0; i < count; i++) {
        QOVA_nq nq = {0};
        const QOVA_nq *h = handle_texts ? &nq : NULL;
        int done =
            ok("envelope", QOVAstartMessageEnvelope(&nq, "", 0, from, (int32_t)strlen(from)), h) &&
            ok("recipient", QOVAaddRecipient(&nq, to, (int32_t)strlen(to), NULL, 0), h) &&
            ok("header", QOVAstartMessageHeader(&nq), h) &&
            ok("From", QOVAwriteFrom(&nq, from, (int32_t)strlen(from)), h) &&
            ok("body", QOVAstartMessageBody(&nq), h) &&
            ok("text", QOVAwriteText(&nq, body, (int32_t)strlen(body)), h) &&
            ok("enqueue", QOVAenqueueMessage(&nq), h);
        if (nq.really_is_void != NULL) QOVAabortMessage(&nq);
        if (!done) return 0;
    }
    return 1;
}

#endif
