/* orve_example.c - a small caller of liborve, written against the public headers only.
 *
 * It loads the sample configuration of examples/config (a tailor file and an option file written
 * at run time put the queue and the logs in a fresh temporary directory, the one given as the
 * first argument or a new one; the sample uses no directory, so the directory server named
 * there, port ORVE_EXAMPLE_LDAP_PORT or 389 on the loopback address, need not run), enqueues one message to a recipient
 * that the rules route to the delivery channel tcp_relay, then works as that channel's program:
 * it dequeues the message, prints its envelope From, its recipients and its header and body
 * lines, marks each recipient delivered and ends the message. Last it prints the enqueue (E)
 * and dequeue (D) records of the message log and checks that the queue is empty.
 * Exit status 0 when everything worked, 1 otherwise (with the failing call's text).
 */
#define _POSIX_C_SOURCE 200809L

#include "example_common.h"

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#ifndef ORVE_EXAMPLE_CONFIG
#define ORVE_EXAMPLE_CONFIG "examples/config"
#endif

static int dequeue(void) {
    QOVA_dq dq = {0};
    char file[PATH_MAX_ + 1], from[LINE_MAX_ + 1], line[LINE_MAX_ + 1];
    int32_t file_len = PATH_MAX_, from_len = LINE_MAX_, len;
    int32_t status;
    QOVAsetChannelName(CHANNEL, (int32_t)strlen(CHANNEL));
    if (!check("dequeue start", QOVAdequeueInitialize(&dq), NULL)) return 0;
    if (!check("message", QOVAgetMessage(&dq, file, &file_len, from, &from_len), NULL)) {
        QOVAdequeueEnd(&dq);
        return 0;
    }
    printf("From: %s\n", from);
    int count = 0;
    char to[16][LINE_MAX_ + 1];
    for (len = LINE_MAX_; count < 16 && QOVAgetRecipient(&dq, to[count], &len, NULL, NULL) == ORVE__OK;
         len = LINE_MAX_)
        printf("To:   %s\n", to[count++]);
    printf("----\n");
    for (len = LINE_MAX_; (status = QOVAreadLine(&dq, line, &len)) == ORVE__OK; len = LINE_MAX_)
        printf("| %s\n", line);
    printf("----\n");
    int ok = status == ORVE__EOF;
    for (int i = 0; ok && i < count; ++i)
        ok = check("disposition",
                   QOVArecipientDisposition(&dq, 0, 2, to[i], (int32_t)strlen(to[i]), to[i],
                                            (int32_t)strlen(to[i]), NULL, 0),
                   NULL);
    if (ok) ok = check("message end", QOVAdequeueMessageEnd(&dq, 0, NULL, 0), NULL);
    QOVAdequeueEnd(&dq);
    return ok;
}

int main(int argc, char **argv) {
    char made[] = "/tmp/orve_example_XXXXXX";
    const char *dir = argc > 1 ? argv[1] : mkdtemp(made);
    if (dir == NULL || !write_tailor(dir)) {
        fprintf(stderr, "orve_example: cannot make the temporary directory\n");
        return 1;
    }
    int ok = check("initialize", QOVAinitialize(0), NULL) && enqueue() &&
             check("initialize as a channel program", QOVAinitialize(1), NULL) && dequeue();
    QOVAdone();
    ok = ok && print_log(dir) && queue_empty(dir);
    if (argc <= 1) remove_tree(dir);
    printf(ok ? "example: done\n" : "example: FAILED\n");
    return ok ? 0 : 1;
}
