// Fuzzes the dispatcher configuration reader on arbitrary file contents: port lists,
// numbers, addresses and the host name substitution of log file names.
// Checks: counts stay within their arrays, texts stay terminated within their fields, and
// the listing has one node per service.
#include "net/dispatcher_config.h"

#include "scratch_file.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {
void require(bool ok) {
    if (!ok) std::abort();
}
void check(const app_struct &a) {
    require(a.num_ports >= 0 && a.num_ports <= DISP_MAX_PORTS);
    require(a.num_tls_ports >= 0 && a.num_tls_ports <= DISP_MAX_PORTS);
    require(a.max_conns <= DISP_MAX_CONNS);
    require(strnlen(a.logfile_name, 256) < 256 && strnlen(a.short_name, 16) < 16);
    require(strnlen(a.user, 16) < 16 && strnlen(a.group, 16) < 16);
    for (const auto &d : a.dns_verify_domains) require(strnlen(d, 256) < 256);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (!fuzz_write_scratch("ORVE_DISPATCHER_CONFIG", data, size)) return 0;
    std::strcpy(short_hostname, "mx?%s");
    app_struct app{};
    int services = 0;
    for (int i = 0; i < 64; ++i) {
        char name[16] = "*";
        const int r = config_load(name, i, &app);
        if (r != 1) break;
        check(app);
        ++services;
    }
    char name[16] = "SMTP";
    if (config_load(name, 0, &app) >= 0) check(app);
    dispatcher_svc_info_s *list = nullptr;
    const int n = dispatcher_svc_info_get("*", &list);
    int count = 0;
    for (auto *p = list; p != nullptr; p = p->next) ++count;
    require(n < 0 || n == count);
    require(services >= 64 || n < 0 || n == services);
    dispatcher_svc_info_free(list);
    return 0;
}
