// The IDENT reply parser and the connection access record on arbitrary texts: no overrun, a
// result within its bounds, and a record that is either filled with two IPv4 ends or empty.
#include "core/vstring.h"
#include "platform/wraprequest.h"
#include "smtp/smtp_options.h"

#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    vstring in;
    initstring(&in, reinterpret_cast<const char *>(data), static_cast<int32_t>(size > 256 ? 256 : size));
    char out[256];
    int32_t len = -1;
    rfc1413_parse(&in, out, &len);
    if (len < -1 || len > 256) std::abort();

    WrapRequest r;
    std::memset(&r, 0, sizeof r);
    const int rc = WrapRequest_FromTransportInfo(&r, reinterpret_cast<const char *>(data), static_cast<int>(size));
    const bool filled = r.hiServer.sinAddr.sin_family == AF_INET && r.hiClient.sinAddr.sin_family == AF_INET;
    if ((rc == 0) != filled) std::abort();
    if (std::strlen(r.hiServer.szAddr) >= sizeof r.hiServer.szAddr) std::abort();
    if (rc != 0 && (r.hiServer.szAddr[0] != '\0' || r.hiClient.pszName != nullptr)) std::abort();
    WrapRequest_Cleanup(&r);
    return 0;
}
