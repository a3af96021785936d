/* qova_decode_c.c - a C11 caller of the decode calls that uses only the public headers: both
 * calls in both forms over a small multipart message from a line source. */
#include <orve/qova.h>

#include <string.h>

int orve_c_decode(void);

/* One line per call of input(). The outer header and the two part headers make three header calls,
   the text part has one line, and the base64 text AAEC decodes to the three bytes 00 01 02. */
static const char *const message[] = {
    "MIME-Version: 1.0\n",
    "Content-Type: multipart/mixed; boundary=\"b\"\n",
    "\n",
    "--b\n",
    "Content-Type: text/plain\n",
    "\n",
    "hello\n",
    "--b\n",
    "Content-Type: application/octet-stream\n",
    "Content-Transfer-Encoding: base64\n",
    "\n",
    "AAEC\n",
    "--b--\n",
};

/* The context handed to every callback: the read position, the counts, and in objects which kind
   of header the current form delivers. */
struct seen {
    size_t next;
    int headers, lines, bytes;
    int objects;
};

static int32_t input(void *ctx, char *line, int32_t *line_len) {
    struct seen *s = ctx;
    /* ORVE__EOF ends the message; the line buffer and its length are left alone then. */
    if (s->next >= sizeof message / sizeof message[0]) return ORVE__EOF;
    const char *l = message[s->next++];
    memcpy(line, l, strlen(l));
    *line_len = (int32_t)strlen(l);
    return ORVE__OK;
}

static int32_t header(void *ctx, void *hdr, int32_t mode, int32_t level, int32_t index) {
    struct seen *s = ctx;
    (void)mode;
    (void)level;
    (void)index;
    ++s->headers;
    /* The hdr argument is untyped, and its real type depends on which call is running, so objects
       must match the form. */
    if (s->objects) {
        char *v = NULL;
        int32_t n = 0;
        (void)QOVAheaderGetLine((QOVA_header_object)hdr, 28, &v, &n);
        /* v is still null when the header has no line of type 28, and it is passed on all the
           same. */
        QOVAheaderGetLineDispose(v);
    } else {
        /* The dispose call wants the address of the pointer, so a local variable is used. The
           callback releases the array itself. */
        QOVA_hdr *a = hdr;
        QOVAdisposeHeader(&a);
    }
    return ORVE__OK;
}

static int32_t line(void *ctx, const char *text, int32_t n) {
    (void)text;
    ((struct seen *)ctx)->lines += n > 0;
    return ORVE__OK;
}

static int32_t block(void *ctx, const char *data, int32_t n) {
    (void)data;
    ((struct seen *)ctx)->bytes += n;
    return ORVE__OK;
}

int orve_c_decode(void) {
    for (int form = 0; form < 4; ++form) {
        /* The counts start afresh for each form, and forms 2 and 3 are the ones that deliver
           header objects. */
        struct seen s = {0, 0, 0, 0, form >= 2};
        int32_t status;
        switch (form) {
        case 0: status = QOVAdecodeMessage(NULL, &s, 0, input, header, line, block); break;
        case 1: status = QOVA_decode_message(NULL, &s, 0, input, header, line, block); break;
        case 2: status = QOVAheaderDecodeMessage(NULL, &s, 0, input, header, line, block); break;
        default: status = QOVA_header_decode_message(NULL, &s, 0, input, header, line, block); break;
        }
        /* The tens digit names the form and the last digit the check: 22 means form 2 returned the
           wrong counts. */
        if (status != ORVE__OK) return 10 * form + 1;
        if (s.headers != 3 || s.lines != 1 || s.bytes != 3) return 10 * form + 2;
    }
    /* Without an input routine there is nothing to read. Its code, 50, lies above the highest one
       the loop can return, 32. */
    if (QOVAdecodeMessage(NULL, NULL, 0, NULL, header, line, block) != ORVE__BAD) return 50;
    return 0;
}
