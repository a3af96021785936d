/* qova_err_c.c - the public headers compiled as C: the codes are integer constants with the
 * values a C++ caller sees, and the calls link. */
#include <orve/qova.h>
#include <orve/qova_err.h>

_Static_assert(ORVE__OK == 0x0A9C801B, "ORVE__OK");
_Static_assert(ORVE__STRTRU == 0x0A9C8078, "ORVE__STRTRU");
_Static_assert(ORVE__NOCHANNEL == 0x0A9C82F2, "ORVE__NOCHANNEL");

int32_t orve_c_code_value(int which);
const char *orve_c_code_text(int which);
int orve_c_descriptor_size(void);

int32_t orve_c_code_value(int which) {
    switch (which) {
    case 0:
        return ORVE__OK;
    case 1:
        return ORVE__STRTRU;
    default:
        return ORVE__FORCEJETTISON;
    }
}

const char *orve_c_code_text(int which) {
    return QOVAerrorToText(orve_c_code_value(which));
}

int orve_c_descriptor_size(void) {
    api_descriptor d = {0, 0};
    return (int)sizeof d;
}

/* The header-type numbers that programs store, as a C program sees them. */
_Static_assert(QOVA_HDR_FROM == 63 && QOVA_HDR_TO == 153 && QOVA_HDR_CC == 17, "address fields");
_Static_assert(QOVA_HDR_SUBJECT == 151 && QOVA_HDR_RECEIVED == 114 && QOVA_HDR_DATE == 39,
               "subject, received, date");
_Static_assert(QOVA_HDR_OTHER == 183 && QOVA_HDR_XOTHER == 223 && QOVA_HDR_CONTENTOTHER == 343,
               "the catch-all types");
_Static_assert(QOVA_HDR_A1_FORMAT == 0 && QOVA_HDR_CONTENT_PRIVACY == 184 &&
                   QOVA_HDR_MESSAGE_HASH == 541 && QOVA_HDR_TYPES == 542,
               "the ends of the two groups");
