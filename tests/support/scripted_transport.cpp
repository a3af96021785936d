// The scripted SMTP transport of the tests (see scripted_transport.h).
#include "support/scripted_transport.h"

#include <cstring>

namespace orve_test {

std::string scripted_transport::written() const {
    std::string all;
    for (const auto &w : writes) all += w.bytes;
    return all;
}

int32_t scripted_transport::read(void *scontext, char *line_ptr, int32_t *line_length, int32_t timeout,
                                 read_type what) {
    auto *t = static_cast<scripted_transport *>(scontext);
    if (t->on_read) t->on_read();
    t->read_types.push_back(what);
    t->read_timeouts.push_back(timeout);
    t->read_rooms.push_back(*line_length);
    if (t->input.empty()) return t->exhausted_status;
    packet &p = t->input.front();
    if ((p.status & 0xff) >= 128) {
        const int32_t status = p.status;
        t->input.pop_front();
        return status;
    }
    const size_t room = *line_length > 0 ? static_cast<size_t>(*line_length) : 0;
    const size_t n = p.bytes.size() < room ? p.bytes.size() : room;
    std::memcpy(line_ptr, p.bytes.data(), n);
    *line_length = static_cast<int32_t>(n);
    const int32_t status = p.status;
    if (n < p.bytes.size())
        p.bytes.erase(0, n);
    else
        t->input.pop_front();
    return status;
}

int32_t scripted_transport::write(void *scontext, const char *line_ptr, int32_t line_length, int32_t flush,
                                  int32_t timeout) {
    auto *t = static_cast<scripted_transport *>(scontext);
    const int index = static_cast<int>(t->writes.size());
    t->writes.push_back({std::string(line_ptr, line_length > 0 ? static_cast<size_t>(line_length) : 0), flush != 0,
                         timeout});
    if (t->fail_write_at >= 0 && index >= t->fail_write_at) return t->write_failure;
    return 9;
}

int32_t scripted_transport::close(void *scontext) {
    static_cast<scripted_transport *>(scontext)->closes++;
    return 9;
}

} // namespace orve_test
