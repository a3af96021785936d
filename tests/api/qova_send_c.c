/* qova_send_c.c - a C11 caller of QOVA_send that uses only the public headers: a message with
 * a reader routine of each kind and a prompt routine, and the item checks. */
#include <orve/qova.h>

#include <string.h>

int orve_c_send(void);

static int first_done;
static int32_t first_kind(char *buffer, int32_t *length) {
    if (first_done++) return ORVE__EOF;
    memcpy(buffer, "from C\n", 7);
    *length = 7;
    return ORVE__OK;
}
static char second_text[] = "second part\n";
static int second_done;
static int32_t second_kind(char **data) {
    if (second_done++) return -1;
    *data = second_text;
    return (int32_t)strlen(second_text);
}
static int32_t prompt(const char *question, char *answer) {
    (void)question;
    strcpy(answer, "answered");
    return 1;
}

/* A routine item carries the routine in item_address; ISO C has no cast between function and
 * object pointers, so its bytes are copied. */
typedef void (*any_routine)(void);
static void *routine_address(any_routine f) {
    void *p;
    memcpy(&p, &f, sizeof p);
    return p;
}

int orve_c_send(void) {
    QOVA_item_list empty[1] = {{0, NULL, 0, 0}};
    if (QOVA_send(empty) != ORVE__NOADDRESSES) return 1;
    QOVA_item_list bad[2] = {{142, NULL, 0, 0}, {0, NULL, 0, 0}};
    if (QOVA_send(bad) != ORVE__BADITEMCODE) return 2;
    char to[] = "bob@relay.example", subject[] = "?Subject|none?";
    QOVA_item_list items[] = {
        {4, to, 0, (int32_t)strlen(to)},
        {85, NULL, 0, 0},
        {53, subject, 0, (int32_t)strlen(subject)},
        {56, NULL, 0, 0},
        {140, NULL, 0, 0},
        {0, NULL, 0, 0},
    };
    items[1].item_address = routine_address((any_routine)prompt);
    items[3].item_address = routine_address((any_routine)first_kind);
    items[4].item_address = routine_address((any_routine)second_kind);
    first_done = second_done = 0;
    if (QOVA_send(items) != ORVE__OK) return 3;
    return 0;
}
