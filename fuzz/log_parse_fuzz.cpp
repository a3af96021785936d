// Fuzzes the log line reader on arbitrary bytes under the four node/process settings (first
// byte). Checks: a parsed record's fields lie inside the record and never overlap the time
// stamp; an error always leaves a reason text; nothing overruns.
#include "core/vstring.h"
#include "log/logfile.h"
#include "log/parse.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0 || size > 1 << 16) return 0;
    log_node = (data[0] & 1) != 0;
    log_process = (data[0] & 2) != 0;
    const int32_t n = static_cast<int32_t>(size - 1);
    // A private copy, so that a read past the record's end is caught.
    char *text = static_cast<char *>(std::malloc(size));
    std::memcpy(text, data + 1, size - 1);
    log_parse_data out;
    std::memset(&out, 0, sizeof out);
    vstring reason;
    reason.length = 0;
    const int32_t rc = log_parse_entry(text, n, &out, &reason);
    if (rc == LOG_PARSE_OK) {
        for (const log_parse_desc &d : {out.node, out.pid}) {
            if (d.offset == -1) {
                if (d.length != 0) std::abort();
                continue;
            }
            if (d.offset < 18 || d.length < 0 || d.offset + d.length > n) std::abort();
        }
    } else if (rc != LOG_PARSE_ERROR || reason.length <= 0) {
        std::abort();
    }
    std::free(text);
    return 0;
}
