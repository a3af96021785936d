/* itemlist.cpp - the item copiers of the keyword query and the queue-cache walk (itemlist.h). */
#include "api/itemlist.h"

#include <cstring>

namespace {

// The address and capacity checks of the fixed-size forms; true when `bytes` fit.
bool fits(QOVA_keyword_item_list *it, int32_t bytes) {
    // The address is tested before the capacity, so a null address with zero capacity reports
    // ORVE__BADITEMADDR. On success the status is left alone: it keeps the ORVE__OK that
    // walk_items stored before calling the answer.
    if (it->item_address == nullptr) {
        it->item_length = 0;
        it->item_status = ORVE__BADITEMADDR;
        return false;
    }
    if (it->item_blength < bytes) {
        it->item_length = 0;
        it->item_status = ORVE__BADITEMSIZE;
        return false;
    }
    return true;
}

} // namespace

void item_int(QOVA_keyword_item_list *it, int32_t value) {
    if (!fits(it, sizeof value)) return;
    std::memcpy(it->item_address, &value, sizeof value);
    it->item_length = sizeof value;
}

void item_flag(QOVA_keyword_item_list *it, int32_t value) {
    // Any nonzero value is stored as 1, so -3 and 8 both give 1.
    const int32_t flag = value != 0 ? 1 : 0;
    if (!fits(it, sizeof flag)) return;
    std::memcpy(it->item_address, &flag, sizeof flag);
    it->item_length = 1;
}

void item_char(QOVA_keyword_item_list *it, char value) {
    if (it->item_address == nullptr) {
        it->item_length = 0;
        it->item_status = ORVE__BADITEMADDR;
        return;
    }
    if (it->item_blength < 1) {
        it->item_length = 0;
        return;
    }
    *static_cast<char *>(it->item_address) = value;
    it->item_length = 1;
}

void item_ints(QOVA_keyword_item_list *it, const int32_t *values, int32_t n) {
    // All or nothing: three values need 12 bytes, and a buffer of 8 receives none of them rather
    // than the first two.
    const int32_t bytes = n * static_cast<int32_t>(sizeof(int32_t));
    if (!fits(it, bytes)) return;
    std::memcpy(it->item_address, values, static_cast<size_t>(bytes));
    it->item_length = bytes;
}

void item_text(QOVA_keyword_item_list *it, const char *text, int32_t n) {
    if (it->item_address == nullptr) {
        it->item_length = 0;
        it->item_status = ORVE__BADITEMADDR;
        return;
    }
    // A negative length counts as empty text; k then stays 0 and text is never read.
    if (n < 0) n = 0;
    if (it->item_blength < 1) {
        it->item_length = 0;
        it->item_status = ORVE__STRTRU;
        return;
    }
    // One byte is kept for the NUL. With capacity 8 and n 10, room and k are 7, the NUL goes to
    // out[7], and the status becomes ORVE__STRTRU; n 7 fits uncut.
    const int32_t room = it->item_blength - 1;
    const int32_t k = n < room ? n : room;
    auto *out = static_cast<char *>(it->item_address);
    if (k > 0) std::memcpy(out, text, static_cast<size_t>(k));
    out[k] = '\0';
    it->item_length = k;
    if (k < n) it->item_status = ORVE__STRTRU;
}
