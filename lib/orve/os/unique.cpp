/* unique.cpp - the two unique-string builders and their counters.
 *
 * Holds: the file-name counter (unsigned, wraps to 0 after 0x0FFFFFFF, so 0 is then used
 * twice in a row) and os_catuniquestring_counter (signed; past 2^31 - 1 it wraps through the
 * unsigned form rather than overflowing). Both under os_catuniquestring_mutex.
 * Functions: catuniquefilestring (11 characters), catuniquestring (16 characters).
 * Uniqueness: within a process the counter part differs; between processes in the same four
 * seconds the process-id part, unless two ids agree in their low 18 bits. Nothing is
 * NUL-terminated; appends are cut at the string's capacity.
 */
#include "os/unique.h"

#include "core/vstring.h"
#include "os/os_mutexes.h"
#include "os/ostime.h"

#include <ctime>
#include <unistd.h>

int32_t os_catuniquestring_counter = 0;

namespace {

uint32_t file_name_counter = 0;
constexpr uint32_t FILE_COUNTER_LIMIT = 0x0FFFFFFF;
constexpr char BASE36[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";

char alpha(uint32_t value, int shift) {
    return OS_FILENAME_ALPHABET[(value >> shift) & 0x3F];
}

char digit36(uint32_t value, int k) {
    for (int i = 0; i < k; ++i) value /= 36;
    return BASE36[value % 36];
}

} // namespace

void catuniquefilestring(vstring *ustring) {
    const uint32_t p = static_cast<uint32_t>(getpid());
    uint32_t c;
    {
        orve::mutex_guard g(&os_catuniquestring_mutex);
        if (file_name_counter < FILE_COUNTER_LIMIT) {
            c = file_name_counter++;
        } else {
            file_name_counter = 0;
            c = 0;
        }
    }
    const uint32_t t = static_cast<uint32_t>(os_get_time_since_epoch()) / 4;
    const char text[UNIQUE_FILE_STRING_LENGTH] = {
        alpha(t, 24), alpha(c, 12), alpha(t, 18), alpha(p, 12), alpha(t, 12), alpha(c, 6),
        alpha(t, 6),  alpha(p, 6),  alpha(t, 0),  alpha(p, 0),  alpha(c, 0)};
    orve::cs_append(ustring, text, UNIQUE_FILE_STRING_LENGTH);
}

void catuniquestring(vstring *ustring) {
    const uint32_t p = static_cast<uint32_t>(getpid());
    uint32_t c;
    {
        orve::mutex_guard g(&os_catuniquestring_mutex);
        c = static_cast<uint32_t>(os_catuniquestring_counter) + 1u;
        os_catuniquestring_counter = static_cast<int32_t>(c);
    }
    const uint32_t t = static_cast<uint32_t>(os_get_time_since_epoch());
    const char text[UNIQUE_STRING_LENGTH] = {
        digit36(t, 6), digit36(t, 5), digit36(t, 4), digit36(t, 3), digit36(p, 4), digit36(p, 3),
        digit36(p, 2), digit36(c, 1), digit36(c, 0), digit36(t, 2), digit36(t, 1), digit36(t, 0),
        digit36(p, 1), digit36(p, 0), digit36(c, 2), digit36(c, 3)};
    orve::cs_append(ustring, text, UNIQUE_STRING_LENGTH);
}
