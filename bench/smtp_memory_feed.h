/* smtp_memory_feed.h - SMTP transport routines over a text in memory, for the SMTP benches:
 * feed_read hands out the next bytes of the text (at most what the caller has room for; 201
 * once it is used up), no_write accepts and drops every write.
 */
#ifndef ORVE_BENCH_SMTP_MEMORY_FEED_H
#define ORVE_BENCH_SMTP_MEMORY_FEED_H

#include "smtp/smtp_io.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace smtp_bench {

struct memory_feed {
    const std::string *t;
    size_t at;
};

inline int32_t feed_read(void *scontext, char *line_ptr, int32_t *line_length, int32_t, read_type) {
    auto *f = static_cast<memory_feed *>(scontext);
    if (f->at >= f->t->size()) return 201;
    const size_t n = std::min(static_cast<size_t>(*line_length), f->t->size() - f->at);
    std::memcpy(line_ptr, f->t->data() + f->at, n);
    f->at += n;
    *line_length = static_cast<int32_t>(n);
    return 9;
}

inline int32_t no_write(void *, const char *, int32_t, int32_t, int32_t) { return 9; }

} // namespace smtp_bench

#endif
