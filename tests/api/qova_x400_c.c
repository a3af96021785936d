/* qova_x400_c.c - a C11 caller of the X.400 entry calls that uses only the public headers. */
#include <orve/qova.h>

#include <string.h>

int orve_c_x400(void);

int orve_c_x400(void) {
    X400_entry_record e;
    memset(&e, 0, sizeof e);
    vstring a;
    const char *text = "\"/G=Ann/S=Lee/\"@x400.example";
    a.length = (int32_t)strlen(text);
    memcpy(a.body, text, strlen(text));
    if (X400_to_entry(&a, &e, x400_mode) != 1 || e.avpl == NULL) return 1;
    bigvstring out;
    X400_from_entry(&e, &out);
    if (out.length != (int32_t)strlen("/G=Ann/S=Lee/@x400.example") ||
        memcmp(out.body, "/G=Ann/S=Lee/@x400.example", (size_t)out.length) != 0)
        return 2;
    X400_clear_entry(&e, db_mode);
    if (e.avpl != NULL || e.domain.length != 0 || e.entry_mode != db_mode) return 3;
    return 0;
}
