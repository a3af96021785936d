/* qova_road_c.c - a C11 caller of the public interface that uses only its headers: enqueue one
 * message, then deliver it through the dequeue calls. Each step's failure has its own number. */
#include <orve/qova.h>

#include <string.h>

_Static_assert(sizeof(QOVA_nq) == sizeof(void *), "a handle is one pointer-sized word");
_Static_assert(sizeof(QOVA_auth_info) == 264, "QOVA_auth_info layout");

int orve_c_road(const char *channel, const char *recipient);

int orve_c_road(const char *channel, const char *recipient) {
    /* The handle starts as a null word. QOVAstartMessageEnvelope fills it, and step 7 also checks
       that a successful enqueue has made it null again. */
    QOVA_nq nq = {0};
    const int32_t rlen = (int32_t)strlen(recipient);
    if (QOVAstartMessageEnvelope(&nq, "", 0, "c@local.example", 15) != ORVE__OK) return 1;
    if (QOVAaddRecipient(&nq, recipient, rlen, NULL, 0) != ORVE__OK) return 2;
    if (QOVAstartMessageHeader(&nq) != ORVE__OK) return 3;
    if (QOVAwriteSubject(&nq, "from C", 6) != ORVE__OK) return 4;
    if (QOVAstartMessageBody(&nq) != ORVE__OK) return 5;
    if (QOVAwriteLine(&nq, "plain C", 7) != ORVE__OK) return 6;
    if (QOVAenqueueMessage(&nq) != ORVE__OK || nq.really_is_void != NULL) return 7;

    QOVA_dq dq = {0};
    char file[300], from[300], adr[300], line[1025];
    /* Each length goes in as the room in its buffer less one byte for the NUL (299 of 300, 1024 of
       1025) and comes back as the length written, so it is set again before a buffer is reused. */
    int32_t flen = 299, frlen = 299, alen = 299, llen = 1024;
    if (QOVAsetChannelName(channel, (int32_t)strlen(channel)) != ORVE__OK) return 8;
    if (QOVAdequeueInitialize(&dq) != ORVE__OK) return 9;
    if (QOVAgetMessage(&dq, file, &flen, from, &frlen) != ORVE__OK) return 10;
    if (strcmp(from, "c@local.example") != 0) return 11;
    if (QOVAgetRecipient(&dq, adr, &alen, NULL, NULL) != ORVE__OK || strcmp(adr, recipient) != 0)
        return 12;
    alen = 299;
    if (QOVAgetRecipient(&dq, adr, &alen, NULL, NULL) != ORVE__EOF) return 13;
    int body = 0;
    int32_t status;
    while ((status = QOVAreadLine(&dq, line, &llen)) == ORVE__OK) {
        body = body || strcmp(line, "plain C") == 0;
        /* The call has replaced llen with the length of the line just read. Without this reset, a
           line after the 7 characters of "plain C" would be offered room for only 7. */
        llen = 1024;
    }
    if (status != ORVE__EOF || !body) return 14;
    if (QOVArecipientDisposition(&dq, 0, 2, recipient, rlen, recipient, rlen, NULL, 0) != ORVE__OK)
        return 15;
    if (QOVAdequeueMessageEnd(&dq, 0, NULL, 0) != ORVE__OK) return 16;
    flen = frlen = 299;
    /* The end status requires that the message above has left the queue and that no other one was
       waiting, so the caller must name a channel whose queue is otherwise empty. */
    if (QOVAgetMessage(&dq, file, &flen, from, &frlen) != ORVE__EOF) return 17;
    if (QOVAdequeueEnd(&dq) != ORVE__OK || dq.really_is_void != NULL) return 18;
    return 0;
}
