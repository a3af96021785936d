/* rewrite_lookups_bench.cpp - header address rewriting of a ten-address To line against
 * GMime 3's internet_address_list_parse of the same line (the reference: a parse without
 * rewriting), and the reverse lookup of an envelope address with a warm reverse cache
 * against the same lookup with the cache emptied first, so that the REVERSE_URL directory
 * (a private slapd) is asked every time.
 *
 * Each figure is items (addresses) per second. The configuration is the small in-memory one
 * of the header rewriting fuzz target.
 */
#include "core/lists.h"
#include "core/vstring.h"
#include "rewrite/caches.h"
#include "rewrite/header_rewrite.h"
#include "rewrite/reverse.h"
#include "rewrite/urls.h"
#include "config/ldaptables.h"
#include "platform/ldpool.h"
#ifdef ORVE_BENCH_SLAPD
#include "support/slapd_fixture.h"
#endif
#include "../tests/support/rewrite_config.h"

#include <benchmark/benchmark.h>
#include <gmime/gmime.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>

namespace {

constexpr int TO_ADDRESSES = 10;

std::string ten_addresses() {
    std::string s;
    char buf[128];
    for (int i = 0; i < TO_ADDRESSES; ++i) {
        // The format is picked at run time. The even one has a single %d and uses only the first
        // i; printf rules let the surplus arguments be ignored.
        std::snprintf(buf, sizeof buf, i % 2 ? "\"Person %d, Q.\" <person%d@mail%d.example.org>" : "user%d@gw.example",
                      i, i, i);
        if (i) s += ", ";
        s += buf;
    }
    return s;
}

// Passed to mmc_sender_rewrite as its overflow callback; it disposes of the list it is handed and
// keeps nothing.
void discard(void *, bigvstring *, bigvstringl *overflow) { dispose_bigvstringl_list(&overflow); }

// The configuration is a function static, so it is built on the first call, outside the timed
// loop. The copy of the line into a fresh vs is timed, because the rewriter gets vs by pointer and
// each pass must start from the original text.
void BM_sender_rewrite_to10(benchmark::State &state) {
    static orve_test::rewrite_configuration *config = orve_test::sender_rewrite_setup();
    benchmark::DoNotOptimize(config);
    const std::string line = ten_addresses();
    for (auto _ : state) {
        bigvstring vs{};
        orve::cs_set(&vs, line.data(), static_cast<int32_t>(line.size()));
        bigvstringl *vsl = nullptr;
        mmc_sender_rewrite(nullptr, &vs, &vsl, false, false, false, sourceroute, atend, atfront, 0, 0, 100, 1000,
                           nullptr, discard);
        benchmark::DoNotOptimize(vs);
        dispose_bigvstringl_list(&vsl);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * TO_ADDRESSES);
}

void BM_gmime_parse_to10(benchmark::State &state) {
    // The comma expression runs g_mime_init once, even though the library may call this function
    // several times while it settles the iteration count.
    static bool ready = (g_mime_init(), true);
    benchmark::DoNotOptimize(ready);
    const std::string line = ten_addresses();
    for (auto _ : state) {
        InternetAddressList *l = internet_address_list_parse(nullptr, line.c_str());
        benchmark::DoNotOptimize(l);
        // The parse can return null, which g_object_unref does not accept.
        if (l) g_object_unref(l);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * TO_ADDRESSES);
}

// The reverse lookup of one envelope address: REVERSE_URL asks a private slapd (when the
// test support with its slapd fixture is built) for the user whose alias address it is.
const char *const PEOPLE = "dn: uid=erin,ou=people,o=orve\nobjectClass: inetOrgPerson\nuid: erin\n"
                           "cn: Erin Example\nsn: Example\nmail: erin@example.com\n"
                           "description: erin.alias@gw.example\n";
const char *const LOOKED_UP = "erin.alias@gw.example";
constexpr int32_t ROLE_PRIMARY = 16, ROLE_ALIAS = 17;

// State shared by the warm and cold lookups. The constructor keeps an order: cache settings are in
// the record before the caches are created, and the attribute table is initialised before names
// are added to it.
struct reverse_setup {
    std::unique_ptr<mm_context> ctx;
#ifdef ORVE_BENCH_SLAPD
    std::unique_ptr<orve_test::slapd_server> ldap;
#endif
    std::string why = "the slapd fixture is not built";
    reverse_setup() {
        orve_test::rewrite_configuration *c = orve_test::sender_rewrite_setup();
        mm_master_record &m = c->rec;
        m.reverse_envelope = 1;
        m.reverse_address_cache_size = 1000;
        m.reverse_address_cache_timeout = 3600;
        m.ldap_timeout = 1000;
        mm_create_open_caches(&m);
        m.ldap_attr_name_hash_size = 16;
        // Both arrays must have as many elements as ldap_attr_name_hash_size says, here 16.
        m.ldap_attr_name_hash = static_cast<sy_tableentry *>(std::calloc(16, sizeof(sy_tableentry)));
        m.ldap_attr_name_reference = static_cast<int32_t *>(std::calloc(16, sizeof(int32_t)));
        sy_initialize(m.ldap_attr_name_hash, 16, sy_caseinsensitive);
        vstring mail{}, description{};
        initstrings(&mail, "mail");
        initstrings(&description, "description");
        mm_add_ldap_attr_name_hash(&mail, ROLE_PRIMARY, 1);
        mm_add_ldap_attr_name_hash(&description, ROLE_ALIAS, 1);
        initstrings(&m.reverse_url, "ldap:///ou=people,o=orve?mail,description?sub?(|(mail=$A)(description=$A))");
        mm_url_init_contexts(16);
        ctx = std::make_unique<mm_context>();
        // This wipes the whole context, so the hash initialisation and the destination channel
        // have to come after it.
        std::memset(static_cast<void *>(ctx.get()), 0, sizeof(mm_context));
        sy_initialize(ctx->mm_id_hash, MM_ID_HASH_SIZE, sy_caseinsensitive);
        mm_channel *tcp = &m.channel_table[1];
        tcp->reverse = 1;
        ctx->mm_destination_channel = tcp;
#ifdef ORVE_BENCH_SLAPD
        // The pool is attempted only if the server started. If the pool fails, ldap is reset, so
        // directory() turns false and both benchmarks take their no-directory branch.
        ldap = orve_test::slapd_server::start(PEOPLE, &why);
        if (ldap != nullptr &&
            LdPoolCtx_New(orve_test::slapd_server::admin_dn, orve_test::slapd_server::admin_password, "127.0.0.1",
                          orve_test::slapd_server::suffix, nullptr, ldap->port(), 1, 4, 0, 10, 0, 3, 3, 0,
                          &mm_environment.ld_pool) != 0)
            ldap.reset();
#endif
    }
    bool directory() const {
#ifdef ORVE_BENCH_SLAPD
        return ldap != nullptr;
#else
        return false;
#endif
    }
    // The address goes in and comes back through the same vstring; the result is copied by its
    // length, not up to a terminator.
    std::string lookup() {
        vstring a{};
        initstrings(&a, LOOKED_UP);
        mmc_reverse_address(ctx.get(), &a, 1, nullptr, false);
        return std::string(a.body, static_cast<size_t>(a.length));
    }
};

// Built on first use and then shared, so cache contents carry over from one benchmark to the next.
reverse_setup &reverse_config() {
    static reverse_setup s;
    return s;
}

void BM_reverse_address_warm(benchmark::State &state) {
    reverse_setup &s = reverse_config();
    if (!s.directory()) {
        // No directory: the cached answer is put in by hand.
        vstring key{}, equiv{}, empty{};
        initstrings(&key, LOOKED_UP);
        initstrings(&equiv, "erin@example.com");
        mm_add_reverse_url_cache_entry(&key, &equiv, &equiv, &empty, nullptr, 10, 10, 10, &empty, &empty, &empty,
                                       static_cast<int32_t>(std::time(nullptr)));
    }
    // Besides checking the answer, this untimed lookup fills the cache when a directory is there,
    // so the loop starts warm.
    if (s.lookup() != "erin@example.com") state.SkipWithError("the reverse lookup gave another address");
    for (auto _ : state) benchmark::DoNotOptimize(s.lookup());
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_reverse_address_cold(benchmark::State &state) {
    reverse_setup &s = reverse_config();
    if (!s.directory()) {
        state.SkipWithError(s.why.c_str());
        return;
    }
    for (auto _ : state) {
        // Each lookup can fill the cache again, so it is emptied before every iteration, with the
        // clock stopped to keep that work out of the figure.
        state.PauseTiming();
        mm_clear_open_caches();
        state.ResumeTiming();
        benchmark::DoNotOptimize(s.lookup());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// Benchmarks run in registration order by default. The warm one prepares its own entry at each
// start, so it does not depend on running before the cold one.
BENCHMARK(BM_sender_rewrite_to10);
BENCHMARK(BM_reverse_address_warm);
BENCHMARK(BM_reverse_address_cold);
BENCHMARK(BM_gmime_parse_to10);

} // namespace

BENCHMARK_MAIN();
