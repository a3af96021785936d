/* wraprequest.cpp - filling and releasing the connection access record (see wraprequest.h).
 *
 * Status: 0 understood / released, -1 a transport text that is not "TCP" with two IPv4 ends.
 * Limits: the text is read within its given length only; address texts are copied from the
 * parsed address (inet_ntop), never from the input, so they always fit their 20 bytes.
 */
#include "platform/wraprequest.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <string>
#include <string_view>

namespace {

void clear_end(WrapRequest *r, HostInfo *h) {
    std::memset(&h->sinAddr, 0, sizeof h->sinAddr);
    h->szAddr[0] = '\0';
    h->pszName = nullptr;
    h->pwr = r;
}

bool parse_port(std::string_view t, uint16_t *port) {
    if (t.empty() || t.size() > 5) return false;
    unsigned v = 0;
    for (char c : t) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (v > 65535) return false;
    *port = static_cast<uint16_t>(v);
    return true;
}

bool parse_end(std::string_view addr, std::string_view port, sockaddr_in *sin) {
    if (addr.empty() || addr.size() >= INET_ADDRSTRLEN) return false;
    const std::string a(addr);
    in_addr in{};
    uint16_t p = 0;
    if (inet_pton(AF_INET, a.c_str(), &in) != 1 || !parse_port(port, &p)) return false;
    std::memset(sin, 0, sizeof *sin);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(p);
    sin->sin_addr = in;
    return true;
}

void fill_end(WrapRequest *r, HostInfo *h, const sockaddr_in &sin) {
    h->sinAddr = sin;
    inet_ntop(AF_INET, &sin.sin_addr, h->szAddr, sizeof h->szAddr);
    h->pszName = strdup(h->szAddr);
    h->pwr = r;
}

} // namespace

int WrapRequest_FromTransportInfo(WrapRequest *record, const char *text, int length) {
    if (record == nullptr) return -1;
    clear_end(record, &record->hiServer);
    clear_end(record, &record->hiClient);
    if (text == nullptr || length <= 0) return -1;
    const std::string_view t(text, static_cast<size_t>(length));
    std::string_view field[5];
    size_t start = 0;
    for (int i = 0; i < 5; ++i) {
        const size_t bar = t.find('|', start);
        if (i < 4 && bar == std::string_view::npos) return -1;
        if (i == 4 && bar != std::string_view::npos) return -1;
        field[i] = t.substr(start, (i == 4 ? t.size() : bar) - start);
        start = bar + 1;
    }
    if (field[0].size() != 3 || strncasecmp(field[0].data(), "TCP", 3) != 0) return -1;
    sockaddr_in local{}, remote{};
    if (!parse_end(field[1], field[2], &local) || !parse_end(field[3], field[4], &remote)) return -1;
    fill_end(record, &record->hiServer, local);
    fill_end(record, &record->hiClient, remote);
    return 0;
}

int WrapRequest_Cleanup(WrapRequest *record) {
    if (record == nullptr) return 0;
    for (HostInfo *h : {&record->hiServer, &record->hiClient}) {
        std::free(h->pszName);
        clear_end(record, h);
    }
    return 0;
}
