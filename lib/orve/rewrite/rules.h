/* rules.h - rewrite rule lookup and templates: the frames of one address rewrite, the rule
 * search (rewrite_domain), the template reader with its sections and channel checks, and the
 * host lookup step of the driver (lookup_channel).
 *
 * Frames: LOC_mmc_tree_to_mailbox lives for one call of mmc_tree_to_mailbox;
 * LOC_inner_tree_to_mailbox for one (possibly nested) rewrite of one mailbox. rewrite_domain
 * reads and writes the two through its LINK argument; nothing here keeps state between calls.
 *
 * rewrite_domain: true when a rule succeeded, with the outputs set; false with every output
 * untouched when no rule matched, every matching rule failed, or a rule forced failure ("$~").
 * Rules are found by hashed lookups of exact keys in domain_hash (tag + key + one occurrence
 * byte), then in the domain database when use_domain_database is set. Occurrence bytes 97..122
 * are never looked up: the rule table folds keys case-blind, so they name the same entries as
 * 65..90 and would run those rules twice.
 *
 * Limits: texts are vstrings of 256 characters. A rule whose new mailbox, host, route or
 * channel system would pass 256 characters fails rather than hand on a cut text (another
 * address); other collected texts (error text, tag, lookup arguments) are cut silently.
 * An input domain of 256 characters or more matches nothing.
 *
 * Domain checks (V, Z) ask the domain map and DOMAIN_MATCH_URL and remember their answers in
 * mm_known_domain_hash; a temporary failure switches the run to the DOMAIN_FAILURE template
 * (once per run: a second temporary failure fails the rule). URL sections share
 * mm_url_result_hash with the mapping templates.
 * User routines: int32_t routine(const char *arg, int32_t *arglen, char *result,
 * int32_t *resultlen), true when non-zero; the result length read back is clamped to 0..256.
 * mm_rewrite_random_hook, when set, replaces simplerandom for the "$n?" test (tests fix it).
 */
#ifndef ORVE_REWRITE_RULES_H
#define ORVE_REWRITE_RULES_H

#include <orve/orve_api.h>
#include <orve/orve_types.h>

#include <cstdint>

#include "config/channel.h"
#include "config/context.h"

enum wildactions : int32_t { nowild, hostwild, hostwilddomain, hostliteral, hostwildliteral };
enum places : int32_t {
    inmbox, inhost, inroute, inchannel, inchannelmatch, inerrormessage, intag, innormal,
    ingeneral, inexpression, inroutine, inmapping, insequence, inrandom, inurl1, inurl2,
    indomain, inaverage, inuser, inhash, incharval
};
enum format_types : int32_t { asis, forcetoupper, forcetolower, ldapquote_format };
enum host_locations : int32_t {
    from_source_route, from_right_side, from_percent_hack, from_bang_path, from_at_hack
};
enum matches : int32_t { matchsource, matchlist, matchdomain, matchdestination };
enum channelchecktype : int32_t { checkformatch, checkfornomatch };
enum channelmatchstatustype : int32_t { notchecked, succeeded, failpending, failed };

// [check kind][match result][old state] -> new state.
ORVE_API extern const channelmatchstatustype mm_checktransitions[2][2][4];

// A set of mailbox flag numbers 0..255.
struct mm_mailbox_flags {
    uint32_t bits[8];
    bool has(int n) const { return (bits[n >> 5] >> (n & 31)) & 1u; }
    void add(int n) { bits[n >> 5] |= 1u << (n & 31); }
    void remove(int n) { bits[n >> 5] &= ~(1u << (n & 31)); }
    void clear() { for (uint32_t &w : bits) w = 0; }
};

struct LOC_mmc_tree_to_mailbox {
    mm_context *context;
    vstring *route1;
    vstring *route2;
    mm_mailbox_flags *mailbox_flags;
    bool envelope;
    bool backward;
    mm_address_types result_type;
    int32_t reparse_mailbox_level;
    int32_t debug;
    vstring charset8;
    vstring language;
    vstring parse_tag;
    vstring host;
    vstring error_message;
    host_locations host_location;
    bool add_route;
    vstringl *storage_list;
};

struct LOC_inner_tree_to_mailbox {
    LOC_mmc_tree_to_mailbox *LINK;
    int32_t grey;
    int32_t restricted_encoding;
    bool quoted_mbox;
    bool restrictflag;
    vstring route;
    vstring channel_system;
    vstring tag;
    vstring ufilename;
    vstring usymbol;
    int32_t mapping_index;
};

ORVE_API bool rewrite_domain(vstring *mbox, vstring *host, vstring *route,
                             vstring *channel_system, vstring *error_message,
                             const vstring *inputhost, const vstring *inputdomain,
                             const vstring *inputliteral, bool *rescan, bool *mbox_changed,
                             wildactions wildaction, LOC_inner_tree_to_mailbox *LINK);

// The channel serving the current channel system of the frame; fills route1 and route2.
ORVE_API mm_channel *lookup_channel(LOC_inner_tree_to_mailbox *LINK);

// A replacement for the random source of "$n?": a value in [0, 1).
using mm_random_routine = double (*)();
ORVE_API extern mm_random_routine mm_rewrite_random_hook;

#endif
