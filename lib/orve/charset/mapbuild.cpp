/* mapbuild.cpp - the map builder: ch_build_map, ch_dispose_map, and the compilers of the
 * conversion state machines (converters 2 and 3).
 *
 * The pair of charset kinds (source kind * 100 + destination kind) chooses the converter from
 * one table. Three pairs compile a machine into the map's 4001 steps:
 *   - table set to another table set (converter 2, byte-keyed, byte output);
 *   - table set with private-use characters to UTF-8 (converter 2 with code-point output);
 *   - UTF-8 to a table set (converter 3, keyed by the code point's low byte, with a chain of
 *     value checks per slot ending in "write by name").
 * Level L of a byte-keyed machine is steps L*257 .. L*257+256 (the last is the end of input);
 * levels are taken upward from 1, spare steps (fallbacks, output chains, check chains) downward
 * from 4000. When they meet the build fails with "not enough spare states to build mapping",
 * naming the routine that ran out.
 *
 * Each source character is compiled, in this order, from: the substitution lists (groups of
 * equivalent mnemonic strings, used when either set has a &comb2 list), the destination's own
 * code for the mnemonic, the source's duplicate mnemonics of that position, and finally the
 * mnemonic spelt out in destination characters. A sequence of source characters that a group
 * joins into one destination character takes a further level, with a fallback step that writes
 * the first character and reads the rest again.
 *
 * Replies: 9, or 201 with the text in map->reason; a failed map has converter 0 and owns
 * nothing. The builder only reads the shared tables.
 */
#include "charset/convmap.h"

#include "charset/charset.h"
#include "charset/utf8out.h"
#include "core/vstring.h"

#include <cstring>
#include <new>
#include <string>
#include <string_view>

namespace {

constexpr rp_replyval OK = 9, FAILED = 201;
constexpr char UNABLE[] = "unable to build map between these two charsets";

// Empty exception that unwinds the nested do_sub and do_subu calls when the steps run out. It
// carries no data because fail() has already put the text in map->reason, and compile() catches
// it, so it never leaves this unit.
struct build_failure {};

void set_reason(ch_map *map, std::string_view text) {
    orve::cs_set(&map->reason, text.data(), static_cast<int32_t>(text.size()));
}

// Returns FAILED so that a caller can write "return refuse(...)". With an illegal charset index it
// runs before srccs, dstcs and csflags are set, so these keep whatever the map held before.
rp_replyval refuse(ch_map *map, std::string_view text) {
    map->out8bit = true;
    map->converter = ch_use_identity;
    set_reason(map, text);
    return FAILED;
}

// CJK tables a converter needs.
enum table_need : uint8_t { T_NONE, T_JIS, T_KSX, T_BIG5, T_GB2312, T_CNS, T_GB_AND_CNS, T_GB18030 };

// One row gives converter number, 8-bit flag and required table for a pair. {205, 16, true, T_JIS}
// reads: kind 2 to kind 5 uses converter 16, may write 8-bit bytes, and is refused until the JIS
// table is valid.
struct pair_row {
    int16_t pair;
    int8_t converter;
    bool out8bit;
    table_need need;
};

// The fixed converters; 0->0, 0->5, 5->0 and the ISO 2022 pairs are prepared in code.
constexpr pair_row PAIRS[] = {
    {101, 0, true, T_NONE},   {107, 0, true, T_NONE},    {102, 6, false, T_NONE},
    {201, 5, true, T_NONE},   {207, 5, true, T_NONE},    {202, 0, false, T_NONE},
    {205, 16, true, T_JIS},   {206, 13, true, T_NONE},   {303, 0, true, T_NONE},
    {304, 8, false, T_NONE},  {305, 24, true, T_KSX},    {403, 7, true, T_NONE},
    {404, 0, false, T_NONE},  {405, 18, true, T_KSX},    {502, 17, false, T_JIS},
    {503, 25, true, T_KSX},   {504, 19, true, T_KSX},    {505, 0, true, T_NONE},
    {506, 31, true, T_JIS},   {507, 23, true, T_JIS},    {508, 38, false, T_NONE},
    {511, 40, true, T_NONE},  {513, 27, true, T_BIG5},   {514, 21, true, T_GB2312},
    {517, 39, false, T_NONE}, {518, 29, true, T_CNS},    {519, 44, true, T_GB18030},
    {602, 12, true, T_NONE},  {605, 30, true, T_JIS},    {606, 0, true, T_NONE},
    {701, 10, true, T_NONE},  {702, 6, false, T_NONE},   {705, 22, true, T_JIS},
    {707, 0, true, T_NONE},   {805, 33, true, T_NONE},   {808, 0, false, T_NONE},
    {811, 34, true, T_NONE},  {817, 32, false, T_NONE},  {909, 0, false, T_NONE},
    {1010, 0, true, T_NONE},  {1105, 43, true, T_NONE},  {1108, 41, true, T_NONE},
    {1117, 42, true, T_NONE}, {1205, 14, true, T_GB_AND_CNS}, {1305, 26, true, T_BIG5},
    {1405, 20, true, T_GB2312}, {1705, 36, true, T_NONE}, {1708, 35, false, T_NONE},
    {1711, 37, true, T_NONE}, {1805, 28, true, T_CNS},   {1905, 45, true, T_GB18030},
};

// True when the table is loaded, else the text of its absence in *missing.
bool table_loaded(table_need need, const char **missing) {
    // A null master record makes all three table pointers null, so every need but T_NONE then
    // answers false with its own text instead of dereferencing. *missing is written even when the
    // answer is true; the caller reads it only on false.
    const ch_master_record *m = ch_master_table;
    const ch_jis_tables *jis = m ? m->jis_tables : nullptr;
    const ch_hangul_tables *ks = m ? m->hangul_tables : nullptr;
    const ch_cn_tables *cn = m ? m->cn_tables : nullptr;
    switch (need) {
    case T_NONE:
        return true;
    case T_JIS:
        *missing = "jis0208.txt not loaded into charset configuration";
        return jis && jis->jis0208_valid;
    case T_KSX:
        *missing = "ksx1001.txt not loaded into charset configuration";
        return ks && ks->ksx1001_valid;
    case T_BIG5:
        *missing = "big5.txt not loaded into charset configuration";
        return cn && cn->big5_valid;
    case T_GB2312:
        *missing = "gb2312.txt not loaded into charset configuration";
        return cn && cn->gb2312_valid;
    case T_CNS:
        *missing = "cns11643.txt not loaded into charset configuration";
        return cn && cn->cns11643_valid;
    case T_GB_AND_CNS:
        *missing = "gb2312.txt or cns11643.txt not loaded into charset configuration";
        return cn && cn->gb2312_valid && cn->cns11643_valid;
    case T_GB18030:
        *missing = "gb18030.txt not loaded into charset configuration";
        return cn && cn->gb18030_valid;
    }
    return false;
}

// Converters whose applier lives in this area.
bool applied_here(int32_t c) {
    // A converter outside these ranges must have a function in ch_cjk_hooks().apply, which
    // ch_build_map checks before it accepts the pair.
    return (c >= ch_use_identity && c <= ch_use_unicode_table) || c == ch_use_iso_2022_map ||
           (c >= ch_use_utf7_to_utf7_imap && c <= ch_use_utf16_to_utf8);
}

// ---------------------------------------------------------------------------------------------
// The compiler's state (one build).

struct compiler {
    ch_map *map;
    int32_t src_index, dst_index;
    const ch_charset_def *src, *dst;
    const ch_master_record *m;
    // Next free level. It starts at 1 because level 0, steps 0 to 256, is where the machine begins
    // each character.
    int32_t base_index = 1;
    // Next free spare step, counted down from the last one. do_result relies on two spares taken
    // in succession being neighbours.
    int32_t spare_index = CH_TRANS_LAST;
    ch_text src_mn[256]{}; // mnemonic of each source position
    ch_text dst_mn[256]{}; // mnemonic of each destination byte

    ch_trans &step(int32_t i) { return map->u.trans[i]; }

    // Never returns. The text must be set before the throw, since the handler for build_failure
    // leaves the reason as it finds it.
    void fail(const char *text) {
        set_reason(map, text);
        map->converter = ch_use_identity;
        throw build_failure{};
    }
    // base_index - 1 is the highest level taken, and its last step is that level times 257 plus
    // 256. With level 1 taken, base_index is 2 and the limit is 513: spare step 514 can still be
    // used, 513 cannot.
    bool met() const { return spare_index <= (base_index - 1) * CH_TRANS_LEVEL + 256; }
    int32_t take_spare(const char *text) {
        if (met()) fail(text);
        return spare_index--;
    }
    // The index is raised before the test so that met() already counts the new level. Tested the
    // other way round, a level could overlap spare steps that are in use.
    int32_t take_level(const char *text) {
        const int32_t level = base_index++;
        if (met()) fail(text);
        return level;
    }

    // Texts lie one behind another in the pool, so the next handle is length + 1 further on. By
    // position, text i goes to out[i]; by byte it goes to the code it stands for, so with d->code
    // 160 the first text lands in out[160]. Slots without a text keep length 0, and a handle past
    // chars_use ends the walk.
    static void table_texts(const ch_charset_def *d, ch_text *out, bool by_byte) {
        int32_t handle = d->offset;
        const int32_t first = by_byte ? (d->code < 0 ? 0 : d->code) : 0;
        for (int32_t i = 0; i < d->count && handle >= 1 && handle <= ch_master_table->chars_use; i++) {
            const ch_text t = ch_pool_text(handle);
            if (first + i < 256) out[first + i] = t;
            handle += t.length + 1;
        }
    }

    // Unit numbers count from 1, and 0 means none. A number out of range gives a null pointer,
    // which ends the walks in child() and string_codes().
    ch_charsub_unit *unit(int32_t n) const {
        return n >= 1 && n <= m->charsub_unit_use ? &m->charsub_unit[n - 1] : nullptr;
    }
    static bool same(ch_text t, std::string_view s) {
        return t.length == static_cast<int32_t>(s.size()) &&
               std::memcmp(t.body, s.data(), s.size()) == 0;
    }
    // The child of unit `parent` whose mnemonic is `s`, 0 when none.
    int32_t child(int32_t parent, std::string_view s) const {
        // A positive next is the first child, and link leads through its siblings. A negative next
        // marks the end of a string and holds its group number, so such a unit shows no children
        // here. Parent 0 gives 0, which is how a pair without a substitution list finds nothing.
        // The guard ends a chain that loops.
        const ch_charsub_unit *p = unit(parent);
        if (!p) return 0;
        int32_t guard = 0;
        for (int32_t c = p->next; c > 0 && guard < 32768; ++guard) {
            const ch_charsub_unit *u = unit(c);
            if (!u) return 0;
            if (same(ch_pool_text(u->offset), s)) return c;
            c = u->link;
        }
        return 0;
    }
    // Callers accept only 0 to 255 as a byte and treat any other result as "the destination does
    // not have it".
    int32_t dst_code(std::string_view s) const {
        vstring v;
        orve::cs_set(&v, s.data(), static_cast<int32_t>(s.size()));
        return ch_mnemonic_to_char(&v, dst_index);
    }
    // The other strings of the group ended by unit `u`: their last units, from the group list.
    template <typename F> void each_other(int32_t u, F f) const {
        // The group number is the 1-based place of the group's count in charsub_def; the last
        // units follow it. For group 5 with count 2, element [4] is the count and [5] and [6] are
        // the units. The string ended by u is skipped, and f returns true to stop the walk. Unit u
        // must exist, as it is dereferenced unchecked.
        const int32_t group = -unit(u)->next;
        if (group < 1 || group > m->charsub_def_use) return;
        const int32_t count = m->charsub_def[group - 1];
        for (int32_t k = 1; k <= count && group + k <= m->charsub_def_use; k++) {
            const int32_t last = m->charsub_def[group + k - 1];
            if (last != u && f(last)) return;
        }
    }
    // Destination codes of a string from its last unit up to its root, last first; false when
    // one mnemonic has no code.
    bool string_codes(int32_t last, std::string *codes) const {
        // Climbs the prev links and stops at the root, whose prev is 0 and which adds no byte. The
        // bytes therefore come out last first, the order do_result expects. After a false reply
        // *codes may hold part of the string, so it must not be used.
        codes->clear();
        int32_t guard = 0;
        for (const ch_charsub_unit *u = unit(last); u && u->prev != 0 && guard < 256; ++guard) {
            const ch_text t = ch_pool_text(u->offset);
            const int32_t code = dst_code(std::string_view(t.body, static_cast<size_t>(t.length)));
            if (code < 0 || code > 255) return false;
            codes->push_back(static_cast<char>(code));
            u = unit(u->prev);
        }
        return !codes->empty();
    }

    // --- outputs ---

    void mark8(unsigned char c) {
        if (c >= 0x80) map->out8bit = true;
    }
    // base1 is set to 0 although a plain ch_op_out1 stays in its level: do_sub turns this step
    // into ch_op_out1_base for its fallback and then needs the return to level 0.
    void out1(int32_t t, int32_t code) {
        step(t).op = ch_op_out1;
        step(t).u.U0.outb1 = static_cast<char>(code);
        step(t).u.U0.base1 = 0;
        mark8(static_cast<unsigned char>(code));
    }
    // `rev` holds the output bytes last first.
    void do_result(const std::string &rev, bool pop, bool zero, int32_t t) {
        // A step holds at most three bytes, so longer output is spread over spare steps. Eight
        // bytes become 1 + 3 + 3 + 1: step t and three spares. pop and zero apply to the last step
        // alone, because the machine must not leave the chain earlier.
        std::string out(rev.rbegin(), rev.rend());
        for (char c : out) mark8(static_cast<unsigned char>(c));
        size_t k = 0;
        bool first = true;
        while (out.size() - k > 3) {
            const int32_t next = take_spare("not enough spare states to build mapping (do_result)");
            ch_trans &s = step(t);
            if (first) {
                // The first step may lie anywhere, so it gives up two bytes of output to carry the
                // distance to its spare. From there on each spare is the neighbour below the one
                // before, and the three-byte form can do without a distance. Nothing else may take
                // a spare while this loop runs.
                s.op = ch_op_out1_cont;
                s.u.U7.outc1 = out[k];
                s.u.U7.cont1 = static_cast<int16_t>(next - t);
                k += 1;
                first = false;
            } else {
                s.op = ch_op_out3_cont; // continues at this entry - 1, the spare just taken
                std::memcpy(s.u.outc3, out.data() + k, 3);
                k += 3;
            }
            t = next;
        }
        const size_t n = out.size() - k;
        ch_trans &s = step(t);
        // The variant is added to the operation code, so the enumerators of each output family
        // must stay consecutive in the order plain, pop, base, base with pop. zero = true and pop
        // = true give 3.
        const int32_t variant = (zero ? 2 : 0) + (pop ? 1 : 0);
        s.u = {};
        if (n == 0) {
            // Empty output still needs a step: the character is swallowed, but the return to level
            // 0 and the pop must take place.
            s.op = zero ? (pop ? ch_op_base_pop : ch_op_base) : (pop ? ch_op_pop : ch_op_nop);
            s.u.U0.base1 = 0;
        } else if (n == 1) {
            s.op = static_cast<ch_op>(ch_op_out1 + variant);
            s.u.U0.outb1 = out[k];
            s.u.U0.base1 = 0;
        } else if (n == 2) {
            s.op = static_cast<ch_op>(ch_op_out2 + variant);
            s.u.U11.outb2[0] = out[k];
            s.u.U11.outb2[1] = out[k + 1];
            s.u.U11.base2 = 0;
        } else {
            s.op = static_cast<ch_op>(ch_op_out3 + variant);
            std::memcpy(s.u.outc3, out.data() + k, 3);
        }
    }
    // The code-point counterpart of do_result, with the same variant order. One value fits one
    // step, so no chain is needed. Values above 127 take several bytes in UTF-8, all of them
    // 8-bit, hence the flag.
    void do_resultu(uint16_t value, bool pop, bool zero, int32_t t) {
        ch_trans &s = step(t);
        s.u = {};
        s.op = static_cast<ch_op>(ch_op_outu1 + (zero ? 2 : 0) + (pop ? 1 : 0));
        s.u.U21.outub1 = value;
        s.u.U21.baseu1 = 0;
        if (value > 127) map->out8bit = true;
    }
    void do_fail(std::string_view pattern, int32_t t) {
        // With the short-mnemonic flag, a letter followed by one of these marks is cut to the
        // letter: "e'" is written as "e". Otherwise the mnemonic is spelt out whole.
        static constexpr std::string_view MARKS = "'?;:,.!-/><)(";
        if ((map->csflags & CH_FLAG_SHORT_MNEMONIC) && pattern.size() == 2 &&
            ((pattern[0] >= 'A' && pattern[0] <= 'Z') || (pattern[0] >= 'a' && pattern[0] <= 'z')) &&
            MARKS.find(pattern[1]) != std::string_view::npos)
            pattern = pattern.substr(0, 1);
        std::string rev;
        // Runs backwards because do_result wants the last byte first. Characters the destination
        // does not have are left out, so the output may be shorter than the mnemonic or empty.
        for (size_t k = pattern.size(); k-- > 0;) {
            const int32_t code = dst_code(pattern.substr(k, 1));
            if (code >= 0 && code <= 255) rev.push_back(static_cast<char>(code));
        }
        do_result(rev, false, true, t);
    }
    // cont1 is a distance, not a step number, so a step written here cannot be copied to another
    // place. On a path through the further levels the push happens once: in the jump out of the
    // first further level, or in the step that leads from it to a deeper one.
    void jump(int32_t entry, int32_t target, bool push) {
        ch_trans &s = step(entry);
        s.u = {};
        s.op = push ? ch_op_cont_push : ch_op_cont;
        s.u.U7.cont1 = static_cast<int16_t>(target - entry);
    }
    // Stores the level number, not a step: level 2 stands for steps 514 to 770.
    void level_step(int32_t t, int32_t level, bool push) {
        ch_trans &s = step(t);
        s.u = {};
        s.op = push ? ch_op_base_push : ch_op_base;
        s.u.U0.base1 = static_cast<int16_t>(level);
    }

    static std::string_view view(ch_text t) { return {t.body, static_cast<size_t>(t.length)}; }

    // One source mnemonic at step t, byte output.
    bool do_sub(std::string_view pattern, int32_t t, int32_t fail_index, int32_t sub_index,
                int32_t opti, int32_t sub_base1, int32_t sub_base2) {
        // True means step t is written; false leaves it to the caller, who must fill it. A call is
        // at the root when sub_index equals sub_base1, that is, when t belongs to the first
        // character of a sequence. The recursive calls pass the unit found as sub_index and 0 as
        // sub_base2, so a sequence stays in the list where it began.
        int32_t root = sub_base1;
        const bool at_root = sub_index == sub_base1;
        int32_t found = child(sub_index, pattern);
        if (!found && sub_base2 >= 1) {
            root = sub_base2;
            found = child(sub_base2, pattern);
        }
        // When the destination has the same mnemonic at the same byte, that byte is kept without a
        // lookup. A character with the same place in both tables thus maps to itself, even if the
        // lookup would find another byte for it.
        auto own_code = [&]() {
            if (opti > 0 && t >= 0 && t < 256 && same(dst_mn[t], pattern)) return t;
            return dst_code(pattern);
        };
        // Below the root a character that does not continue the sequence must not be written here:
        // the false reply makes the calling loop jump to the fallback, which writes the first
        // character before it.
        if (!found) {
            if (!at_root) return false;
            const int32_t code = own_code();
            if (code < 0 || code > 255) return false;
            out1(t, code);
            return true;
        }
        const ch_charsub_unit *u = unit(found);
        // The unit ends a string, so the whole sequence read so far is matched. The first other
        // string of the group that the destination can spell completely replaces it. Below the
        // root the step also pops and returns to level 0.
        if (u->next < 0) {
            bool done = false;
            std::string codes;
            each_other(found, [&](int32_t last) {
                if (!string_codes(last, &codes)) return false;
                do_result(codes, !at_root, !at_root, t);
                done = true;
                return true;
            });
            if (done) return true;
            if (!at_root) return false;
            const int32_t code = own_code();
            if (code < 0 || code > 255) return false;
            out1(t, code);
            return true;
        }
        // Kept so that a level which turns out useless can be given back. Step t is not written
        // until the level is known to be needed, so nothing points into the steps that are
        // released.
        const int32_t saved_base = base_index, saved_spare = spare_index;
        int32_t fallback = fail_index;
        if (at_root) {
            // One fallback serves the whole sequence, deeper levels included. If "x y z" is wanted
            // and z does not come, it writes x and the machine reads on from y.
            fallback = take_spare("not enough spare states to build mapping (do_sub 1)");
            const int32_t code = own_code();
            if (code >= 0 && code <= 255) {
                out1(fallback, code);
                step(fallback).op = ch_op_out1_base;
            } else {
                do_fail(pattern, fallback);
            }
        }
        const int32_t level = take_level("not enough spare states to build mapping (do_sub 2)");
        bool any = false;
        // Fills an entry for each possible next byte; at level 2, byte 65 is step 579. Entries
        // that do not continue a string jump to the fallback, so no step of the level is left
        // unset.
        for (int32_t k = 0; k < 256; k++) {
            const int32_t entry = level * CH_TRANS_LEVEL + k;
            const ch_text mn = src_mn[k];
            if (k >= src->count || mn.length == 0 || view(mn) == "??" ||
                !do_sub(view(mn), entry, fallback, found, 0, root, 0))
                jump(entry, fallback, at_root);
            else
                any = true;
        }
        // No source character continues the string, so the level and the fallback are released and
        // the character is compiled as if it stood alone. Without this, each dead start of a
        // string would cost 257 steps.
        if (!any) {
            base_index = saved_base;
            spare_index = saved_spare;
            if (!at_root) return false;
            const int32_t code = own_code();
            if (code < 0 || code > 255) return false;
            out1(t, code);
            return true;
        }
        // When the input ends inside a sequence, the characters held back still have to be
        // written. No push is needed here: the first further level has nothing left to read again,
        // and deeper ones pushed on entry.
        jump(level * CH_TRANS_LEVEL + 256, fallback, false);
        level_step(t, level, !at_root);
        return true;
    }

    // One source character at step t, code-point output.
    bool do_subu(std::string_view pattern, uint16_t value, int32_t t, int32_t fail_index,
                 int32_t sub_index, int32_t sub_base1, int32_t sub_base2) {
        // Only values from 0xE000 to 0xE800 are looked up in the lists; others are written as
        // their own code point. A sequence therefore consists of private-use characters
        // throughout, and any other character in it leads to the fallback.
        const bool private_use = value >= 0xE000 && value <= 0xE800;
        int32_t root = sub_base1;
        const bool at_root = sub_index == sub_base1;
        int32_t found = private_use ? child(sub_index, pattern) : 0;
        if (private_use && !found && sub_base2 >= 1) {
            root = sub_base2;
            found = child(sub_base2, pattern);
        }
        if (!found) {
            if (!at_root) return false;
            do_resultu(value, false, false, t);
            return true;
        }
        const ch_charsub_unit *u = unit(found);
        if (u->next < 0) {
            bool done = false;
            // A result step holds one code point, so only a string of one character qualifies: its
            // last unit must hang directly on a root. Strings that are themselves private-use are
            // passed over, as they would replace one private value by another.
            each_other(found, [&](int32_t last) {
                const ch_charsub_unit *l = unit(last);
                if (!l || l->prev < 1 || !unit(l->prev) || unit(l->prev)->prev != 0) return false;
                if (l->unicode_value >= 0xE000 && l->unicode_value <= 0xE800) return false;
                do_resultu(l->unicode_value, !at_root, !at_root, t);
                done = true;
                return true;
            });
            if (done) return true;
            if (!at_root) return false;
            do_resultu(value, false, false, t);
            return true;
        }
        const int32_t saved_base = base_index, saved_spare = spare_index;
        int32_t fallback = fail_index;
        if (at_root) {
            fallback = take_spare("not enough spare states to build mapping (do_subu 1)");
            do_resultu(value, false, true, fallback);
        }
        const int32_t level = take_level("not enough spare states to build mapping (do_subu 2)");
        bool any = false;
        for (int32_t k = 0; k < 256; k++) {
            const int32_t entry = level * CH_TRANS_LEVEL + k;
            const ch_text mn = src_mn[k];
            if (k >= src->count || mn.length == 0 || view(mn) == "??" ||
                !do_subu(view(mn), src->unicode_values[k], entry, fallback, found, root, 0))
                jump(entry, fallback, at_root);
            else
                any = true;
        }
        if (!any) {
            base_index = saved_base;
            spare_index = saved_spare;
            if (!at_root) return false;
            do_resultu(value, false, false, t);
            return true;
        }
        jump(level * CH_TRANS_LEVEL + 256, fallback, false);
        level_step(t, level, !at_root);
        return true;
    }

    // The substitution list of a pair: {sub_index, sub_base1, sub_base2}, all 0 without one.
    void list_of(int32_t list, int32_t *sub_index, int32_t *base1, int32_t *base2) const {
        // Unit 1 is the root of the common list, and list is the root of the charset's own, tried
        // second. List 40 gives {1, 1, 40}. Without a list all three are 0; sub_index still equals
        // base1, so do_sub takes the root path and uses the character's own code.
        const bool use = list >= 1 && m->charsub_unit_use >= 1;
        *sub_index = use ? 1 : 0;
        *base1 = use ? 1 : 0;
        *base2 = use ? list : 0;
    }

    // At level 0 no character is held back, so the end of input has nothing to write.
    void end_entry() {
        step(256) = ch_trans{};
        step(256).op = ch_op_nop;
    }

    void table_to_table() {
        map->converter = ch_use_trans_map;
        map->out8bit = false;
        table_texts(src, src_mn, false);
        table_texts(dst, dst_mn, true);
        // The destination's list takes precedence; the source's is used only when the destination
        // has none.
        const int32_t list = dst->sub_base >= 1 ? dst->sub_base : src->sub_base;
        int32_t sub_index, base1, base2;
        list_of(list, &sub_index, &base1, &base2);
        for (int32_t i = 0; i < 256; i++) {
            const std::string_view pattern = i < src->count ? view(src_mn[i]) : "??";
            if (pattern == "??") {
                do_fail(pattern, i);
                continue;
            }
            if (pattern == "__") {
                do_fail("", i);
                continue;
            }
            const int32_t opti = i < dst->count ? 1 : 0;
            if (do_sub(pattern, i, 0, sub_index, opti, base1, base2)) continue;
            bool done = false;
            // Tries the other mnemonics recorded for this position until one compiles. opti is 0
            // here, as the shortcut for an equal byte was already tested with the main mnemonic.
            // The sum is formed in 64 bits so that a large offset cannot overflow.
            for (int32_t k = 0; k < src->duplicate_count && !done; k++) {
                const int64_t e = static_cast<int64_t>(src->duplicate_offset) + k;
                if (e < 1 || e > m->chardup_def_use) break;
                const ch_chardup_def &dup = m->chardup_def[e - 1];
                if (dup.position != i) continue;
                done = do_sub(view(ch_pool_text(dup.cvalue)), i, 0, sub_index, 0, base1, base2);
            }
            if (!done) do_fail(pattern, i);
        }
        end_entry();
    }

    void table_to_utf8() {
        map->converter = ch_use_trans_map;
        map->out8bit = false;
        table_texts(src, src_mn, false);
        int32_t sub_index, base1, base2;
        // Only the source's list counts here, since the private-use values to be replaced are the
        // source's.
        list_of(src->sub_base, &sub_index, &base1, &base2);
        for (int32_t i = 0; i < 256; i++) {
            const std::string_view pattern = i < src->count ? view(src_mn[i]) : "??";
            const uint16_t value = i < src->count ? src->unicode_values[i] : 0xFFFF;
            if (pattern == "??" || i >= src->count) {
                do_fail("??", i);
                continue;
            }
            if (pattern == "__") {
                do_fail("", i);
                continue;
            }
            if (!do_subu(pattern, value, i, 0, sub_index, base1, base2)) do_fail(pattern, i);
        }
        end_entry();
    }

    // Adds a check for `value` at the head of its slot's chain, ending in `out`.
    void insert_check(uint16_t value, const ch_trans &out) {
        // Two spares are used: s takes the output and s - 1 the former head of the slot. For
        // 0x0041 and then 0x0141, both in slot 0x41, the head tests 0x0141 and, on failure, goes
        // to the moved test for 0x0041. The move works because contt1 and contf1 are step numbers,
        // not distances. The newest check is met first, so a later insertion for the same value
        // wins.
        const int32_t slot = value & 0xFF;
        const int32_t s = spare_index;
        step(s) = out;
        step(s - 1) = step(slot);
        ch_trans &head = step(slot);
        head = ch_trans{};
        head.op = ch_op_check_value;
        head.u.U25.valc = value;
        head.u.U25.contt1 = static_cast<int16_t>(s);
        head.u.U25.contf1 = static_cast<int16_t>(s - 1);
        spare_index -= 2;
        // Steps 0 to 256 must stay free of spares. From 4000 downward, two at a time, 1871 checks
        // fit; the next one fails the build.
        if (spare_index < CH_TRANS_LEVEL) fail("not enough spare states to build mapping");
    }

    void utf8_to_table() {
        map->converter = ch_use_utf8_trans_map;
        map->out8bit = false;
        // Each chain ends in this step, moved down by insert_check, so a code point that matches
        // no check is written by name.
        for (int32_t i = 0; i < 256; i++) {
            step(i) = ch_trans{};
            step(i).op = ch_op_out_name;
        }
        const int32_t first = dst->code < 0 ? 0 : dst->code;
        for (int32_t i = 0; i < dst->count && i < 256 && first + i < 256; i++) {
            const uint16_t u = dst->unicode_values[i];
            // 0xFFFF marks a position without a character; a check for it would turn an undefined
            // value into a real byte.
            if (u >= 0xFFFF) continue;
            ch_trans out{};
            out.op = ch_op_out1;
            out.u.U0.outb1 = static_cast<char>(first + i);
            mark8(static_cast<unsigned char>(first + i));
            insert_check(u, out);
        }
        if (dst->sub_base < 1) return;
        // The order sets precedence, as later checks are met first: the destination's own list
        // prevails over the common one, and both over the table's direct codes.
        substitutions(1, 1);
        substitutions(dst->def_base, dst->sub_base);
    }

    void substitutions(int32_t first_group, int32_t root) {
        // Groups follow one another: with e = 1 and count 3, the units are entries 2 to 4 and the
        // next group starts at 5. A negative count ends the list.
        int32_t e = first_group;
        for (int32_t guard = 0; e >= 1 && e <= m->charsub_def_use && guard < 65536; ++guard) {
            const int32_t count = m->charsub_def[e - 1];
            if (count < 0) return;
            int32_t value = -1;
            std::string best;
            bool have = false;
            for (int32_t k = 1; k <= count && e + k <= m->charsub_def_use; k++) {
                const int32_t last = m->charsub_def[e + k - 1];
                const ch_charsub_unit *l = unit(last);
                if (!l) continue;
                // The code point to be replaced comes from the first string of a single character,
                // recognised by its last unit hanging on the root. A group without one gives no
                // check, since converter 3 tests one code point at a time.
                if (l->prev == root && value < 0) value = l->unicode_value;
                std::string codes;
                // Each string that can be spelt overwrites the one before, so the last in the
                // group is used, whereas do_sub takes the first.
                if (string_codes(last, &codes)) {
                    best.assign(codes.rbegin(), codes.rend());
                    have = true;
                }
            }
            // insert_check stores one output step, which holds three bytes at most. Groups with
            // longer replacements are skipped, and the character keeps its earlier check or is
            // written by name.
            if (value >= 0 && have && !best.empty() && best.size() <= 3) {
                ch_trans out{};
                if (best.size() == 1) {
                    out.op = ch_op_out1;
                    out.u.U0.outb1 = best[0];
                } else if (best.size() == 2) {
                    out.op = ch_op_out2;
                    out.u.U11.outb2[0] = best[0];
                    out.u.U11.outb2[1] = best[1];
                } else {
                    out.op = ch_op_out3;
                    std::memcpy(out.u.outc3, best.data(), 3);
                }
                for (char c : best) mark8(static_cast<unsigned char>(c));
                insert_check(static_cast<uint16_t>(value), out);
            }
            e += count + 1;
        }
    }
};

// Runs one of the three compilers and keeps all exceptions inside, so that callers see only a
// reply. Both charset indexes must have been checked, as src and dst are used without a null test.
// The state lives on the heap because of its two tables of 256 texts.
rp_replyval compile(ch_map *map, void (compiler::*what)()) {
    compiler *c = new (std::nothrow) compiler;
    if (!c) return refuse(map, "not enough memory to build mapping");
    c->map = map;
    c->src_index = map->srccs;
    c->dst_index = map->dstcs;
    c->src = ch_charset(map->srccs);
    c->dst = ch_charset(map->dstcs);
    c->m = ch_master_table;
    rp_replyval r = OK;
    try {
        (c->*what)();
    } catch (const build_failure &) {
        map->converter = ch_use_identity;
        r = FAILED;
    } catch (const std::bad_alloc &) {
        r = refuse(map, "not enough memory to build mapping");
    }
    delete c;
    return r;
}

rp_replyval build_iso2022(ch_map *map, const ch_charset_def *dst) {
    map->converter = ch_use_iso_2022_map;
    // a UTF-8 destination writes every character beyond ASCII with 8-bit bytes
    map->out8bit = dst->count > 128 || dst->special == ch_kind_utf8;
    ch_iso2022_state &s = map->u.iso;
    s = ch_iso2022_state{};
    // -1 marks a region with no charset designated. Only region 0 is set up here, with ASCII and
    // its own map to the destination.
    for (int i = 0; i < 4; i++) s.regions[i] = -1;
    s.leftset = ch_g0;
    s.rightset = ch_g1;
    const int32_t ascii = ch_master_table->us_ascii_index;
    s.regions[0] = ascii;
    ch_map *sub = new (std::nothrow) ch_map;
    if (!sub) return refuse(map, "not enough memory to build mapping");
    const rp_replyval r = ch_build_map(ascii, map->dstcs, sub, map->csflags);
    // only a table set serves as a region: a region map never holds sub-maps of its own
    if (r != OK || sub->converter == ch_use_iso_2022_map) {
        // The text is copied before sub is deleted, as it lives inside sub.
        const std::string why(sub->reason.body, static_cast<size_t>(orve::cs_len(&sub->reason)));
        ch_dispose_map(sub);
        delete sub;
        set_reason(map, why.empty() ? UNABLE : why);
        catvstrings(&map->reason, " - in recursive ch_build_map call");
        // The converter must not stay ch_use_iso_2022_map after a failure, or ch_dispose_map would
        // look for sub-maps to free.
        map->converter = ch_use_identity;
        map->u.iso.maps[0] = nullptr;
        return FAILED;
    }
    // From here on the map owns sub, and ch_dispose_map deletes it.
    s.maps[0] = sub;
    return OK;
}

// The UTF-8 form of every byte of a table set for converter 4; a byte outside the table is
// undefined (U+FFFF).
void unicode_table_forms(const ch_charset_def *src, ch_map *map) {
    const int32_t first = src->code < 0 ? 0 : src->code;
    for (int32_t b = 0; b < 256; b++) {
        // Turns the byte into a table position: with first 160, byte 200 is position 40. Three
        // bytes hold the UTF-8 form of any 16-bit value, and the fourth byte of the row stores the
        // length.
        const int32_t pos = b - first;
        const int32_t v = pos >= 0 && pos < src->count && pos < 256 ? src->unicode_values[pos] : 0xFFFF;
        char form[4] = {};
        int32_t len = 0;
        util_catutf8(form, &len, 3, v);
        std::memcpy(map->u.utf8[b], form, 3);
        map->u.utf8[b][3] = static_cast<uint8_t>(len);
    }
}

} // namespace

rp_replyval ch_build_map(int32_t src_index_, int32_t dst_index_, ch_map *map_, uint32_t flags_) {
    // A map that still owns sub-maps must be disposed before it is built again: the build
    // overwrites the converter by which ch_dispose_map finds them. A null map gets the reply
    // alone, as there is no place for a reason.
    if (!map_) return FAILED;
    const ch_charset_def *src = ch_charset(src_index_);
    const ch_charset_def *dst = ch_charset(dst_index_);
    if (src_index_ < 1 || !src) return refuse(map_, "illegal source character set");
    if (dst_index_ < 1 || !dst) return refuse(map_, "illegal destination character set");
    map_->reason.length = 0;
    map_->srccs = src_index_;
    map_->dstcs = dst_index_;
    map_->csflags = flags_;
    const int32_t pair = src->special * 100 + dst->special;
    switch (pair) {
    case 0:
        // A table mapped to itself needs no machine. A table of more than 128 positions is taken
        // to give 8-bit output.
        if (src_index_ == dst_index_) {
            map_->converter = ch_use_restricted_identity;
            map_->out8bit = src->count > 128;
            return OK;
        }
        return compile(map_, &compiler::table_to_table);
    case 5:
        // Private-use characters may have to be replaced or joined, which takes a machine; without
        // them one stored UTF-8 form per byte is enough.
        if (src->private_use) return compile(map_, &compiler::table_to_utf8);
        map_->converter = ch_use_unicode_table;
        map_->out8bit = false;
        for (int32_t i = 0; i < src->count && i < 256; i++)
            if (src->unicode_values[i] > 127) map_->out8bit = true;
        unicode_table_forms(src, map_);
        return OK;
    case 500:
        return compile(map_, &compiler::utf8_to_table);
    case 900:
    case 905:
    case 1000:
    case 1005:
        return build_iso2022(map_, dst);
    default:
        break;
    }
    for (const pair_row &row : PAIRS) {
        if (row.pair != pair) continue;
        const char *missing = UNABLE;
        if (!table_loaded(row.need, &missing)) return refuse(map_, missing);
        // Checked at build time so that a map with no function to apply it is never handed out.
        // The hooks must therefore be installed before such a map is built.
        if (!applied_here(row.converter) && !ch_cjk_hooks().apply[row.converter])
            return refuse(map_, UNABLE);
        map_->converter = static_cast<ch_converters>(row.converter);
        map_->out8bit = row.out8bit;
        return OK;
    }
    return refuse(map_, UNABLE);
}

// Frees the sub-maps but not the ch_map itself, which stays with the caller. The converter is
// reset at the end, so a second call finds nothing to free.
void ch_dispose_map(ch_map *map) {
    if (!map) return;
    if (map->converter == ch_use_iso_2022_map) {
        for (ch_map *&sub : map->u.iso.maps) {
            if (!sub) continue;
            ch_dispose_map(sub);
            delete sub;
            sub = nullptr;
        }
    }
    map->converter = ch_use_identity;
}

bool ch_irfound(const ch_map *map, int32_t irnum) {
    if (!map || map->converter != ch_use_iso_2022_map || irnum < 1 || irnum > 999) return false;
    // One bit per number, 64 to a word: number 165 is bit 37 of word 2. The range test above keeps
    // the word index at 15 or less.
    return (map->u.iso.irfound[irnum / 64] >> (irnum % 64)) & 1;
}

ch_cjk_converters &ch_cjk_hooks() {
    // Value-initialised, so every hook is null until one is installed. As a local static it is
    // created at the first call, so it can be used while other units are still initialising.
    static ch_cjk_converters hooks{};
    return hooks;
}
