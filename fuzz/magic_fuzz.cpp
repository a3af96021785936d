/* magic_fuzz.cpp - libFuzzer target: the reader of the magic numbers (magic.dat).
 *
 * Input: the whole file; the other character-set tables are small valid ones. Checks (see
 * charset_fuzz.h): the load ends with 9 or with 170 and a reply of 170 or 201, leaves nothing
 * loaded after a failure, and the lookups over a loaded table stay in bounds (ASan).
 */
#include "charset_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    return charset_fuzz::run("magic.dat", data, size);
}
