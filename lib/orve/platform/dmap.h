/* dmap.h - the domain map: which mail domains the site hosts, and their directory entries.
 *
 * A hosted domain is a directory entry below the domain root that the domain filter finds
 * for the domain's name (every "%s" of the filter becomes the name, escaped as an RFC 4515
 * filter value). An entry that carries the alias attribute (a DN) or the canonical-name
 * attribute (a domain name other than its own) is an alias: the entry it names stands in for
 * it (one step; an alias of an alias is not followed further). The base DN of a domain's
 * users is its base-DN attribute, or the domain entry's own DN when it has none.
 *
 * Located entries are kept for |domain_timeout| seconds (0: not kept), negative answers too;
 * the domain cache is keyed by the name asked for (case-blind), the base-DN cache by the DN
 * of the canonical entry. Entries are counted: each locate takes one use, each release gives
 * it back, and a timed-out entry is freed after its last release.
 *
 *   dmap_initialize_parameters()        a parameter record with defaults (filter
 *                                       "(associatedDomain=%s)", attributes
 *                                       inetDomainBaseDn, aliasedObjectName, and no
 *                                       canonical-name attribute), owned by the caller
 *                                       until dmap_initialize_domain_map takes it.
 *   dmap_initialize_domain_map(p, 0)    the map, or null without a pool or domain root. The
 *                                       parameter record is freed.
 *   dmap_list_known_attribute(m, a, 0)  records an attribute name that callers read (kept
 *                                       for the debug output; all attributes are fetched).
 *   dmap_locate_domain(m, name, len, &entry, 0, 0, 0, 0, 0)
 *       0 and the entry; -1 when the domain is not hosted (also an empty or over-long name);
 *       another value (an LDAP code, never -1) when the directory failed: nothing is cached.
 *   dmap_locate_basedn(m, dn, len, &entry, 0, 0, 0, 0, 0)
 *       the same answers for the hosted domain whose base DN is the DN or one of its parents
 *       at an RDN boundary (deepest first, case-blind); kept by DN like the domain answers.
 *   dmap_get_values(entry, attr, &values, selector, 0)
 *       0 and the nil-terminated values (owned by the entry), or -1 and null. Selector 2
 *       reads the entry the name matched before the alias step; the others the canonical
 *       entry (the same entry for a domain that is no alias).
 *   dmap_get_values_copy(entry, attr, &values, 0, 1, 0) / dmap_free_values(values)
 *       the same as a copy owned by the caller.
 *   dmap_get_canonical_name / dmap_get_domain_name / dmap_get_domain_dn (entry, 0)
 *   dmap_get_base_dn(entry, &length)    texts owned by the entry, or null.
 *   dmap_release_domain(entry, 0)       gives the entry back (null allowed).
 *   dmap_domain_statistics / dmap_basedn_statistics(map, count, %table, %chains, average
 *       chain, longest chain, hits, misses, adds, deletes, time-outs)
 *   dmap_free_domain_map(map)           frees the map (no entry may still be held).
 *   dmap_entries_held(map)              located entries not yet released.
 *   dmap_set_clock(routine)             the seconds clock of the caches (tests); null: time().
 *
 * The debug routine, when set, receives one line per lookup and the map's settings at
 * start; the bind password is never among them.
 */
#ifndef ORVE_PLATFORM_DMAP_H
#define ORVE_PLATFORM_DMAP_H

#include <orve/orve_api.h>

#include <cstdint>
#include <ctime>

// The longest domain name the map looks up.
constexpr int DMAP_MAX_NAME = 255;

using dmap_debug_routine = void *(*)(void *context, const char *format, ...);

struct dmap_parameters {
    dmap_debug_routine debug_output;
    void *debug_context;
    void *ld_pool;
    int port;
    int timeout;        // hundredths of a second for one directory search; 0: the pool's
    int domain_timeout; // seconds an answer is kept
    const char *host;
    int schema_level;
    const char *bind_dn;
    const char *bind_password;
    const char *domain_root;
    const char *filter_schema1;
    const char *filter_schema2;
    const char *attr_domain1_schema2;
    const char *attr_domain2_schema2;
    const char *global_config_templates;
    const char *domain_search_filter;
    const char *attr_basedn;
    const char *attr_canonical;
    const char *attr_alias;
};

struct dmap_map;
struct dmap_entry;

ORVE_API dmap_parameters *dmap_initialize_parameters();
ORVE_API dmap_map *dmap_initialize_domain_map(dmap_parameters *parameters, int flags);
ORVE_API void dmap_free_domain_map(dmap_map *map);
ORVE_API int dmap_list_known_attribute(dmap_map *map, const char *attribute, int flags);
// The hosted domain whose base DN is `dn` or a parent of it at an RDN boundary (case-blind,
// deepest first); the same answers and caching as dmap_locate_domain.
ORVE_API int dmap_locate_basedn(dmap_map *map, const char *dn, int length, dmap_entry **entry,
                                int a, int b, int c, int d, int e);
ORVE_API int dmap_locate_domain(dmap_map *map, const char *name, int length, dmap_entry **entry,
                                int a, int b, int c, int d, int e);
ORVE_API int dmap_get_values(dmap_entry *entry, const char *attribute, char ***values,
                             int selector, int flags);
ORVE_API int dmap_get_values_copy(dmap_entry *entry, const char *attribute, char ***values,
                                  int a, int b, int c);
ORVE_API void dmap_free_values(char **values);
ORVE_API const char *dmap_get_canonical_name(dmap_entry *entry, int flags);
ORVE_API const char *dmap_get_domain_name(dmap_entry *entry, int flags);
ORVE_API const char *dmap_get_domain_dn(dmap_entry *entry, int flags);
ORVE_API const char *dmap_get_base_dn(dmap_entry *entry, int *length);
ORVE_API void dmap_release_domain(dmap_entry *entry, int flags);
ORVE_API void dmap_domain_statistics(dmap_map *map, int32_t *count, double *percentfull,
                                     double *percentchain, double *avelength, int32_t *maxlength,
                                     int32_t *hits, int32_t *misses, int32_t *adds,
                                     int32_t *deletes, int32_t *timeouts);
ORVE_API void dmap_basedn_statistics(dmap_map *map, int32_t *count, double *percentfull,
                                     double *percentchain, double *avelength, int32_t *maxlength,
                                     int32_t *hits, int32_t *misses, int32_t *adds,
                                     int32_t *deletes, int32_t *timeouts);
ORVE_API void dmap_set_clock(time_t (*clock)());
// Entries located and not yet released (tests).
ORVE_API int dmap_entries_held(dmap_map *map);

#endif
