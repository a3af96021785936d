/* conversion_setup.h - the charset conversion of encoded words, set up for real once per
 * process, for the fuzz target and the benchmark of the header rewriting (header only: they
 * link no test support library beyond tests/support/charset_tables.cpp).
 *
 * conversion_setup(): a private directory under $TMPDIR (or /tmp) with the tests' charset
 * tables and a "CHARSET-CONVERSION" mapping (ISO-8859-1 to UTF-8, US-ASCII to ISO-8859-1,
 * UTF-8 relabelled X-UTF with the default language "de"), named by its own tailor file; the
 * charset module loaded with ch_init; the configuration of the header rewriting fuzz target
 * (channels "l" and "tcp_local") with the mapping read; one submission context from "l" to
 * "tcp_local". Any failure aborts. Everything is kept for the life of the process.
 */
#ifndef ORVE_TEST_COMPLETE_CONVERSION_SETUP_H
#define ORVE_TEST_COMPLETE_CONVERSION_SETUP_H

#include "charset/charset.h"
#include "config/master.h"
#include "os/options.h"
#include "os/tailor.h"
#include "rewrite/mapping.h"
#include "submit/context.h"
#include "support/charset_tables.h"
#include "support/rewrite_config.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace orve_test {

inline constexpr const char *CONVERSION_MAPPING =
    "CHARSET-CONVERSION\n"
    "  IN-CHAN=*;OUT-CHAN=*;IN-CHARSET=ISO-8859-1  OUT-CHARSET=UTF-8\n"
    "  IN-CHAN=*;OUT-CHAN=*;IN-CHARSET=US-ASCII  OUT-CHARSET=ISO-8859-1\n"
    "  IN-CHAN=*;OUT-CHAN=*;IN-CHARSET=UTF-8  OUT-CHARSET=X-UTF;RELABEL-ONLY=1;OUT-LANGUAGE=*de\n";

inline mm_context *conversion_setup() {
    static mm_context *context = [] {
        rewrite_configuration *config = sender_rewrite_setup();
        const char *base = std::getenv("TMPDIR");
        std::string tmpl = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/orve-conversion-XXXXXX";
        if (mkdtemp(tmpl.data()) == nullptr) std::abort();
        const std::string dir = tmpl;
        const std::string names = copy_charset_tables(dir);
        FILE *m = std::fopen((dir + "/mappings").c_str(), "w");
        if (m == nullptr) std::abort();
        std::fputs(CONVERSION_MAPPING, m);
        std::fclose(m);
        FILE *t = std::fopen((dir + "/orve_tailor").c_str(), "w");
        if (t == nullptr) std::abort();
        std::fprintf(t, "ORVE_TABLE=%s/\n%s\nORVE_CHARSET_DATA=%s/charset.img\nORVE_MAPPING_FILE=%s/mappings\n",
                     dir.c_str(), names.c_str(), dir.c_str(), dir.c_str());
        std::fclose(t);
        setenv("ORVE_TAILOR", (dir + "/orve_tailor").c_str(), 1);
        unsetenv("ORVE_CHARSET_DATA");
        option *old = os_tailor_options_set(nullptr);
        dispose_options(&old);
        if (ch_init() != 9) std::abort();
        config->rec.map_names_size = 32;
        config->rec.wild_pool_size = 8000;
        if (!mm_read_mapping_file()) std::abort();
        vstring name;
        initstrings(&name, "CHARSET-CONVERSION");
        config->rec.char_conversion_map_index = mm_find_mapping(&name, false);
        if (config->rec.char_conversion_map_index <= 0) std::abort();
        mm_context *c = nullptr;
        if (mmc_sbinit(&c) != 9) std::abort();
        c->mm_source_channel = &config->channel(1);
        c->mm_destination_channel = &config->channel(2);
        return c;
    }();
    return context;
}

} // namespace orve_test

#endif
