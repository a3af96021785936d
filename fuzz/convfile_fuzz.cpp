/* convfile_fuzz.cpp - libFuzzer target: the conversion file reader, then a search and a
 * relabelling with the entries it read.
 *
 * Input: the text of a conversion file (a private temporary file named through the
 * ORVE_CONVERSION_FILE variable). Checks: the reader ends, never overruns (ASan), fails only
 * with reply 170 or 201, keeps at most 2000 entries; a search returns 0 or an entry number in
 * the table, and applying it leaves labels of at most their capacity.
 */
#include "config/master.h"
#include "os/optionlist.h"
#include "rewrite/conversion.h"
#include "core/vstring.h"

#include <orve/os_environment.h>

#include "scratch_file.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (!fuzz_write_scratch("ORVE_CONVERSION_FILE", data, size)) return 0;
    auto rec = std::make_unique<mm_master_record>();
    mm_char_set_add(rec->comment_chars, '!');
    mm_master_table = rec.get();
    mm_global_reply = {};
    mm_master_record &m = *rec;
    const bool ok = mm_read_conversion_file(false, &m.conversion, &m.conversion_size, &m.conversion_use);
    if (!ok && mm_global_reply.rp_val != 170 && mm_global_reply.rp_val != 201) std::abort();
    if (m.conversion_use < 0 || m.conversion_use > MM_CONVERSION_MAX) std::abort();
    vstring type{}, subtype{}, disp{}, ctx{}, service{}, tag{};
    orve::cs_sets(&type, "text");
    orve::cs_sets(&subtype, "plain");
    orve::cs_sets(&tag, "a,b");
    bigvstring big{};
    option *params = nullptr, *dparams = nullptr;
    vstring pn{}, pv{};
    orve::cs_sets(&pn, "charset");
    orve::cs_sets(&pv, "utf-8");
    put_option_string(&params, &pn, &pv);
    const int32_t number[4] = {1, 2, 1, 1};
    for (int32_t actions : {0, 1, 2, 4, 16}) {
        const int32_t r = mm_find_conversion(&type, &subtype, &disp, &params, &dparams, &big, &big,
                                             &big, &big, &big, &big, &ctx, "local", "tcp_local",
                                             number, &service, &tag, actions, 0);
        if (r < -m.conversion_use || r > m.conversion_use) std::abort();
        vstring t{}, s{}, d{}, c{};
        bigvstring b1{}, b2{}, b3{}, b4{}, b5{};
        option *ip = nullptr, *idp = nullptr;
        mm_apply_conversion(r < 0 ? -r : r, &type, &subtype, &disp, &params, &dparams, &t, &s, &d,
                            &ip, &idp, &b1, &b2, &b3, &b4, &b5, &c, &big, &big, &big, &big, &big,
                            &big, &ctx, &service, &tag, 0);
        if (t.length > 256 || s.length > 256 || b1.length > 1024) std::abort();
        dispose_options(&ip);
        dispose_options(&idp);
    }
    dispose_options(&params);
    os_free(m.conversion);
    for (char *p : m.string_pool) os_free(p);
    mm_master_table = nullptr;
    return 0;
}
