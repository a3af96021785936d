/* queue_reader_fuzz.cpp - message-file bytes of any shape through the queue reader's line
 * readers and its recipient reader.
 *
 * The first byte picks the line source of a mapped file (1 to 5); the rest is the mapping,
 * held in a buffer of exactly its size so that a read past its end is caught. Every reader
 * must stop at the end of the bytes; the recipient reader (on the LF source) must end the list
 * with 139 or 201 within as many calls as there are lines. Operator notices are dropped and
 * no queue cache is configured, so the end-of-file rule touches nothing outside the process.
 */
#include "os/osmsg.h"
#include "queue/qu_context.h"

#include <orve/os_environment.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

void drop_notice(int, const char *) {}

void point_at(qu_context *c, int32_t type, const char *data, size_t size) {
    c->qu_file_type = type;
    c->qu_file_start = c->qu_char_ptr = data;
    c->qu_position = 0;
    c->qu_file_length = static_cast<int32_t>(size);
    c->qu_eof_flag = false;
    c->qu_message_boundary_string.length = 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size > (1u << 20)) return 0;
    os_set_syslog_routine(drop_notice);
    os_environment.queue_cache_mode = 0;
    const int32_t type = 1 + data[0] % 5;
    const size_t n = size - 1;
    std::unique_ptr<char[]> bytes(new char[n > 0 ? n : 1]);
    std::memcpy(bytes.get(), data + 1, n);
    qu_context *c = nullptr;
    quc_deinit_one(&c);

    point_at(c, type, bytes.get(), n);
    const char *p = nullptr;
    int32_t len = 0;
    size_t lines = 0;
    while (quc_next_line(c, &p, &len) == RP_OK) {
        if (len < 0 || p < bytes.get() || p + len > bytes.get() + n) std::abort();
        ++lines;
    }
    point_at(c, type, bytes.get(), n);
    vstring v;
    hugevstring h;
    for (int i = 0; quc_read_line(c, &v) && quc_hugeread_line(c, &h) && quc_bigread_linep(c, &p, &len); ++i)
        if (v.length > 256 || h.length > 4096 || len > 1024) std::abort();

    if (type == qu_type_mapped_lf) {
        point_at(c, type, bytes.get(), n);
        vstring orig, addr;
        size_t calls = 0;
        while (quc_radr(c, &orig, &addr) < 128)
            if (++calls > lines + 1) std::abort();
    }
    quc_deend(&c);
    return 0;
}
