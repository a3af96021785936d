/* qova_headers_c.c - a C11 caller of the header, copy and return calls that uses only the public
 * headers: every call in both forms. Each step's failure has its own number. */
#include <orve/qova.h>

#include <stddef.h>
#include <string.h>

_Static_assert(sizeof(QOVA_hdr) == QOVA_HDR_TYPES * sizeof(QOVA_hdr_line *), "542 chains");
_Static_assert(offsetof(QOVA_item_list, item_address) == sizeof(void *), "item layout");
_Static_assert(sizeof(void *) != 8 || sizeof(QOVA_item_list) == 24, "24 bytes on LP64");

int orve_c_headers(void);
int orve_c_headers_dequeue(QOVA_dq *dq);

static int lines_seen;
static int32_t count_line(const char *line, int32_t line_len) {
    (void)line;
    if (line_len >= 0) ++lines_seen;
    return ORVE__OK;
}

/* Calls that need no queue: arrays and objects built by the caller. */
int orve_c_headers(void) {
    QOVA_hdr *h = NULL;
    char value[] = " c@local.example";
    api_descriptor d = {value, (int32_t)strlen(value)};
    if (QOVAaddHeaderLine(&h, 63, " a@local.example", 16) != ORVE__OK || h == NULL) return 1;
    if (QOVA_add_header_line(&h, 153, &d) != ORVE__OK) return 2;
    if (strcmp((*h)[153]->line, "To: c@local.example") != 0 || (*h)[153]->next_line != NULL) return 3;
    lines_seen = 0;
    if (QOVAoutputHeader(h, count_line) != ORVE__OK || lines_seen != 2) return 4;
    if (QOVA_output_header(h, count_line) != ORVE__OK || lines_seen != 4) return 5;
    if (QOVAdeleteHeaderLine(h, 153, 0) != ORVE__OK || (*h)[153] != NULL) return 6;
    if (QOVA_delete_header_line(h, 63, 0) != ORVE__OK || (*h)[63] != NULL) return 7;
    if (QOVAdisposeHeader(&h) != ORVE__OK || h != NULL) return 8;
    if (QOVAaddHeaderLine(&h, 542, "x", 1) != ORVE__HEANOTKNW) return 9;
    if (QOVA_dispose_header(&h) != ORVE__OK) return 10;

    QOVA_header_object o = NULL;
    char *line = NULL;
    int32_t len = 0;
    if (QOVAheaderAddLine(&o, 151, "from C", 6, 0) != ORVE__OK || o == NULL) return 11;
    if (QOVAheaderGetLine(o, 151, &line, &len) != ORVE__OK || len != 6 || strcmp(line, "from C") != 0)
        return 12;
    if (QOVAheaderGetLine(o, 151, &line, &len) != ORVE__EOF || line != NULL) return 13;
    if (QOVAheaderGetLine(o, 151, &line, &len) != ORVE__OK) return 14;
    if (QOVAheaderGetLineDispose(line) != ORVE__OK) return 15;
    if (QOVAheaderDeleteLine(o, 151) != ORVE__OK) return 16;
    if (QOVAheaderDispose(o) != ORVE__OK) return 17;
    return 0;
}

/* Calls on a dequeue handle with a message open: read the header both ways, copy the message
 * into a new one with a header written from an array and an object, then return it. */
int orve_c_headers_dequeue(QOVA_dq *dq) {
    QOVA_hdr *h = NULL;
    QOVA_header_object o = NULL;
    QOVA_nq nq = {0};
    if (QOVAreadHeader(dq, &h) != ORVE__OK || h == NULL || (*h)[151] == NULL) return 21;
    if (QOVArewindMessage(dq) != ORVE__OK || QOVAdisposeHeader(&h) != ORVE__OK) return 22;
    if (QOVA_read_header(dq, &h) != ORVE__OK) return 23;
    if (QOVArewindMessage(dq) != ORVE__OK) return 24;
    if (QOVAheaderRead(dq, &o) != ORVE__OK || o == NULL) return 25;
    if (QOVAstartMessageEnvelope(&nq, "", 0, "c@local.example", 15) != ORVE__OK) return 26;
    if (QOVAaddRecipient(&nq, "d@relay.example", 15, NULL, 0) != ORVE__OK) return 27;
    if (QOVAstartMessageHeader(&nq) != ORVE__OK) return 28;
    if (QOVAwriteHeader(&nq, h) != ORVE__OK || QOVA_write_header(&nq, NULL) != ORVE__OK) return 29;
    if (QOVAheaderWrite(&nq, o) != ORVE__OK) return 30;
    if (QOVAcopyMessage(dq, &nq) != ORVE__OK || QOVA_copy_message(dq, &nq) != ORVE__OK) return 31;
    if (QOVAabortMessage(&nq) != ORVE__OK) return 32;
    QOVAdisposeHeader(&h);
    QOVAheaderDispose(o);

    char addr[] = "x@relay.example";
    QOVA_item_list items[2] = {{0, addr, 0, (int32_t)strlen(addr)}, {0, NULL, 0, 0}};
    api_descriptor chan = {addr, 0}, from = {addr, 2};
    if (QOVAreturnMessage(dq, "", 0, "<>", 2, items) != ORVE__OK) return 33;
    from.dsc_a_pointer = (char *)"<>";
    if (QOVA_return_message(dq, &chan, &from, items) != ORVE__OK) return 34;
    return 0;
}
