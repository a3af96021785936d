/* channel_keywords.h - the channel keyword table and the tokenizer of one channel line.
 *
 * mm_channel_keywords: the 486 keywords of a channel line, sorted in ascending byte order of
 * their blank-padded names (blank before digits before "_" before lower-case letters). Each
 * row holds the name (32 characters padded with blanks, NUL after) and an internal action
 * code; synonyms share one code. mm_find_channel_keyword is a halving search that compares
 * 31 characters, so only the exact keyword (any case, since words are lower-cased first)
 * matches and a word longer than 30 characters is never a keyword.
 *
 * mm_channel_line holds the state of one channel line: the record being built, the notice
 * and backoff counters (carried with the defaults), the identifier lists, and the argument
 * the tokenizer is waiting for. mm_tokenize_channel_line reads one compressed channel line
 * into it: the first word is the channel name, the others keywords, their arguments and
 * identifiers. Every error has reply 201 with the position suffix and sets the reader's error
 * flag; the rest of the line is still read, and a later error replaces the text of an earlier
 * one.
 *
 * Routines of higher areas reached through registered pointers:
 *   mm_set_charset_finder   the character-set index of a name; without one every name is
 *                           unknown (-1).
 *   mm_set_period_decoder   reads an ISO 8601 period (backoff values): the date module's
 *                           he_decode_iso_8601p unless another is registered; nil refuses
 *                           every backoff value as invalid.
 *   mm_set_period_encoder   writes an ISO 8601 period (the channel display):
 *                           he_encode_iso_8601p unless another is registered; nil writes no
 *                           backoff lines.
 * Traps: a keyword waiting for its argument at the end of the line changes nothing; list
 * keywords end at the first word that cannot continue them, which is then read as a keyword.
 */
#ifndef ORVE_CONFIG_CHANNEL_KEYWORDS_H
#define ORVE_CONFIG_CHANNEL_KEYWORDS_H

#include <orve/orve_api.h>
#include <orve/orve_types.h>
#include <orve/os_time.h>

#include <array>
#include <cstdint>

#include "config/channel.h"
#include "config/configfile.h"

constexpr int MM_CHANNEL_KEYWORD_COUNT = 486;
// Longest keyword, and the characters a lookup compares.
constexpr int MM_CHANNEL_KEYWORD_MAX = 30;
constexpr int MM_CHANNEL_KEYWORD_COMPARE = 31;
// Length of a blank-padded channel, keyword or identifier name.
constexpr int MM_CHANNEL_NAME_LENGTH = 32;
// Longest channel name, channel-name argument or short argument before it is refused.
constexpr int MM_SHORT_ARGUMENT_MAX = 40;
// Longest string argument.
constexpr int MM_STRING_ARGUMENT_MAX = 256;
// Identifier groups of a channel and names per group.
constexpr int MM_ID_GROUPS = 3;
constexpr int MM_IDS_PER_GROUP = 4;

// Stored values of the five bangoverpercent keywords (the address rewriting reads their bits;
// 8 and 16 of bangoverpercent stand for '%' and '@' tried after '!').
constexpr int32_t MM_BANG_NONE = 0;
constexpr int32_t MM_BANG_PERCENTONLY = 3;
constexpr int32_t MM_BANG_BANGONLY = 4;
constexpr int32_t MM_BANG_NOBANGOVERPERCENT = 7;
constexpr int32_t MM_BANG_BANGOVERPERCENT = 28;
// What the SMTP forms cap addrsperfile and linelength at.
constexpr int32_t MM_SMTP_ADDRSPERFILE_MAX = 99;
constexpr int32_t MM_SMTP_LINELENGTH_MAX = 998;

struct mm_channel_keyword {
    char name[MM_CHANNEL_NAME_LENGTH + 1];
    int16_t action;
};

ORVE_API extern const std::array<mm_channel_keyword, MM_CHANNEL_KEYWORD_COUNT> mm_channel_keywords;

// The action of the 32-character lower-cased, blank-padded `word`, or -1 for no keyword.
ORVE_API int16_t mm_find_channel_keyword(const char *word);

using mm_charset_finder = int32_t (*)(const vstring *name);
using mm_period_decoder = bool (*)(time_vector *t, vstring *st);
using mm_period_encoder = void (*)(vstring *st, const time_vector *t);
// Each returns the routine registered before; nil restores the built-in answer.
ORVE_API mm_charset_finder mm_set_charset_finder(mm_charset_finder f);
ORVE_API bool mm_charset_finder_registered();
ORVE_API mm_period_decoder mm_set_period_decoder(mm_period_decoder f);
ORVE_API mm_period_encoder mm_set_period_encoder(mm_period_encoder f);
int32_t mm_find_charset_index(const vstring *name);
bool mm_decode_period(time_vector *t, vstring *st);
// False, with `st` untouched, when no encoder is registered.
bool mm_encode_period(vstring *st, const time_vector *t);

// List counters that a "defaults" line carries to the blocks after it.
struct mm_channel_list_counts {
    int32_t notices[3];
    int32_t backoffs[3];
};

struct mm_channel_line {
    mm_config_state *config;
    mm_channel *chan; // the record being built
    mm_channel_list_counts counts;
    bool notices_inherited[3];
    bool backoffs_inherited[3];
    bool notices_used[3]; // a priority keyword of the list was used on this line
    bool backoffs_used[3];
    int32_t notices_selection; // 0..2 one priority, 3 all, -1 none
    int32_t backoffs_selection;
    ch_chancode ids[MM_ID_GROUPS][MM_IDS_PER_GROUP];
    int32_t id_counts[MM_ID_GROUPS];
    int32_t id_group;
    int16_t pending;   // action waiting for its argument, -1 none
    int16_t list;      // list action the next words may continue, -1 none
    bool named;        // the channel name has been read
};

// Starts a line for `chan`: the counters from `inherited` (nil: all 0), no selections, no
// identifiers, the channel name expected.
void mm_channel_line_start(mm_channel_line *l, mm_config_state *config, mm_channel *chan,
                           const mm_channel_list_counts *inherited);
// Reads the compressed channel line `line` into l->chan.
void mm_tokenize_channel_line(mm_channel_line *l, const bigvstring *line);

#endif
