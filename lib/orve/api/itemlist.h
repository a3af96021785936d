/* itemlist.h - answering the item lists of the keyword query and the queue-cache walk.
 *
 * walk_items(list, answer): goes through the items from the first while the code is not 0;
 * each item's status is first set to ORVE__OK, then answer(item) runs. Code 1 continues with
 * the list at item_address, from its first item. Returns ORVE__NO for a null list, for a null
 * continuation address and after ITEM_CONTINUATIONS_MAX continuations (a list that continues
 * back into an answered list would otherwise loop for ever); else ORVE__OK.
 *
 * Copiers (each sets item_length and item_status):
 *   item_int    a 32-bit value, length 4; null address ORVE__BADITEMADDR, capacity below 4
 *               ORVE__BADITEMSIZE, length 0 either way.
 *   item_flag   the same checks; a 32-bit 1 or 0, length 1.
 *   item_char   one byte, length 1 (length 0 with no capacity, still ORVE__OK); null address
 *               ORVE__BADITEMADDR.
 *   item_ints   n 32-bit values, length 4n; capacity below 4n ORVE__BADITEMSIZE.
 *   item_text   at most item_blength - 1 characters and a NUL, never a byte past the buffer;
 *               length the characters stored, ORVE__STRTRU when cut (also with no room).
 */
#ifndef ORVE_API_ITEMLIST_H
#define ORVE_API_ITEMLIST_H

#include <orve/qova.h>

#include <cstdint>

constexpr int32_t ITEM_CONTINUE = 1;
constexpr int32_t ITEM_CONTINUATIONS_MAX = 255;

void item_int(QOVA_keyword_item_list *it, int32_t value);
void item_flag(QOVA_keyword_item_list *it, int32_t value);
void item_char(QOVA_keyword_item_list *it, char value);
void item_ints(QOVA_keyword_item_list *it, const int32_t *values, int32_t n);
void item_text(QOVA_keyword_item_list *it, const char *text, int32_t n);

template <class F> int32_t walk_items(QOVA_keyword_item_list *list, F &&answer) {
    if (list == nullptr) return ORVE__NO;
    int32_t continuations = 0;
    for (QOVA_keyword_item_list *it = list; it->item_code != 0;) {
        it->item_status = ORVE__OK;
        if (it->item_code == ITEM_CONTINUE) {
            if (it->item_address == nullptr || ++continuations > ITEM_CONTINUATIONS_MAX) return ORVE__NO;
            it = static_cast<QOVA_keyword_item_list *>(it->item_address);
            continue;
        }
        answer(it);
        ++it;
    }
    return ORVE__OK;
}

#endif
