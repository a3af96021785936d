/* qova_cmdline_c.c - a C11 caller of the command-line calls that uses only the public headers:
 * every call in both forms, over definitions the test loads from `cld`. Returns 0, or the
 * number of the first check that did not hold. */
#include <orve/qova.h>

#include <string.h>

int orve_c_cmdline(const char *cld);

#define CHECK(cond)                                                                                \
    do {                                                                                           \
        ++check;                                                                                   \
        if (!(cond)) return check;                                                                 \
    } while (0)

int orve_c_cmdline(const char *cld) {
    int check = 0;
    QOVA_cl cl = {NULL};
    char result[300];
    int32_t result_len = (int32_t)sizeof result - 1;
    char value[64];
    int32_t value_len = (int32_t)sizeof value - 1;
    int32_t number = 0;
    uint16_t dlen = 0;
    api_descriptor line = {"COPY a,b /COUNT=12", 18}, out = {result, 299};
    api_descriptor count = {"COUNT", 5}, p1 = {"P1", 2}, vout = {value, 63};

    CHECK(QOVAcommandInitialize(cl, cld, (int32_t)strlen(cld), result, &result_len) == ORVE__OK);
    CHECK(result_len == 0);
    result_len = (int32_t)sizeof result - 1;
    CHECK(QOVAcommandParse(cl, "COPY a /COUNT=7", 15, 1, result, &result_len) == ORVE__OK);
    CHECK(result_len == 0);
    CHECK(QOVAcommandPresent(cl, "COUNT", 5) == ORVE__OK);
    CHECK(QOVAcommandGetInteger(cl, "COUNT", 5, &number) == ORVE__OK && number == 7);
    CHECK(QOVAcommandGetValue(cl, "P1", 2, value, &value_len) == ORVE__OK && value_len == 1 &&
          value[0] == 'a');
    CHECK(QOVAcommandPresent(cl, "NAME", 4) == ORVE__ABSENT);
    CHECK(QOVA_command_parse(cl, &line, 1, &out, &dlen) == ORVE__OK && dlen == 0);
    CHECK(QOVA_command_present(cl, &count) == ORVE__OK);
    CHECK(QOVA_command_get_value(cl, &p1, &vout, &dlen) == ORVE__OK && dlen == 1 && value[0] == 'a');
    result_len = (int32_t)sizeof result - 1;
    CHECK(QOVAcommandParse(cl, "NOSUCH", 6, 1, result, &result_len) != ORVE__OK);
    CHECK(result_len == (int32_t)strlen("Unrecognized command verb: NOSUCH"));
    CHECK(QOVA_command_setup(cl, -1) == ORVE__OK); /* loaded already: nothing changes */
    return 0;
}
