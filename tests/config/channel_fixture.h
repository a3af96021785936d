/* A configuration record with the tables the channel section fills, a tailor naming main.cnf,
 * and small stand-ins for the period reader and writer of the date code, for the channel
 * keyword, block and display tests. */
#ifndef ORVE_TESTS_CHANNEL_FIXTURE_H
#define ORVE_TESTS_CHANNEL_FIXTURE_H

#include "config/channel.h"
#include "config/channel_keywords.h"
#include "config/configfile.h"
#include "config/image.h"
#include "config/pools.h"
#include "core/lists.h"
#include "config_fixture.h"
#include "support/cs_fixtures.h"

#include <orve/os_environment.h>

#include <cctype>
#include <string>

// Gives the channel tests a master record with small tables, a way to load a text as main.cnf, and
// lookups by channel and host name. SetUp registers the channel section reader declared here
// together with simple period functions, and TearDown puts the former ones back. A test calls load
// first; channel and host then search the hash tables which that read has filled. Both searches
// yield 1-based positions, which the helpers turn into array subscripts.
ORVE_API bool mm_read_channel_section(mm_config_state *state);

namespace orve_test {

// Reads the periods P[nD][T[nH][nM][nS]] (any case) into days, hours, minutes, seconds.
inline bool test_period_decode(time_vector *t, vstring *st) {
    *t = {};
    // Stays -1 on each early return, so valid tells a failed parse apart from a good one even when
    // some fields are already filled.
    t->valid = -1;
    const std::string s = str(*st);
    if (s.size() < 2 || (s[0] != 'P' && s[0] != 'p')) return false;
    bool time = false, any = false;
    for (size_t i = 1; i < s.size();) {
        const char c = static_cast<char>(std::toupper(static_cast<unsigned char>(s[i])));
        // After T the letters mean units of time. M is therefore accepted only behind it, as
        // minutes, and D only before it.
        if (c == 'T') {
            time = true;
            i++;
            continue;
        }
        size_t j = i;
        while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j]))) j++;
        // A unit without digits and digits without a unit both fail. For "pt30m" the digits run
        // from position 2 to 4 and the letter at 4 selects the minutes.
        if (j == i || j == s.size()) return false;
        const int n = std::stoi(s.substr(i, j - i));
        switch (std::toupper(static_cast<unsigned char>(s[j]))) {
        case 'D': if (time) return false; t->day = static_cast<uint16_t>(n); break;
        case 'H': if (!time) return false; t->hour = static_cast<uint16_t>(n); break;
        case 'M': if (!time) return false; t->minute = static_cast<uint16_t>(n); break;
        case 'S': if (!time) return false; t->second = static_cast<uint16_t>(n); break;
        default: return false;
        }
        any = true;
        i = j + 1;
    }
    // Catches "PT", which passes the length check and the loop without giving a single number.
    if (!any) return false;
    t->valid = 0;
    return true;
}

inline void test_period_encode(vstring *st, const time_vector *t) {
    std::string s = "P";
    if (t->day) s += std::to_string(t->day) + "D";
    // The T is also added when there were no days, so a zero period goes on to the seconds rule
    // below and becomes "PT0S". One day alone stays "P1D".
    if (t->hour || t->minute || t->second || s == "P") s += "T";
    if (t->hour) s += std::to_string(t->hour) + "H";
    if (t->minute) s += std::to_string(t->minute) + "M";
    if (t->second || s == "PT") s += std::to_string(t->second) + "S";
    *st = vs(s);
}

class ChannelConfigTest : public ConfigRecordTest {
  protected:
    // The base SetUp creates the record and must come first. The sizes set here are starting
    // values only; the tables themselves are allocated by the read.
    void SetUp() override {
        ConfigRecordTest::SetUp();
        write_tailor({"ORVE_CONFIG_FILE=" + path("main.cnf"), "INC_DIR=" + dir_});
        mm_char_set_add(rec().comment_chars, '!');
        rec().domain_hash_size = 64;
        rec().string_pool_size[0] = 32000;
        rec().channel_table_size = 256;
        rec().host_hash_size = 512;
        rec().min_channel_blocklimit = MM_NO_LIMIT;
        // Each setter returns the function it replaces. Keeping these values lets the tests change
        // the hooks freely and still leave them as found.
        saved_reader_ = mm_set_channel_section_reader(mm_read_channel_section);
        saved_decoder_ = mm_set_period_decoder(test_period_decode);
        saved_encoder_ = mm_set_period_encoder(test_period_encode);
    }
    // Frees the tables the read allocated while the record still exists, so the base TearDown
    // comes last. A test that frees some of them itself must set their pointers to nil.
    void TearDown() override {
        mm_master_record &m = rec();
        for (void *p : {static_cast<void *>(m.domain_hash), static_cast<void *>(m.domain_template),
                        static_cast<void *>(m.channel_table), static_cast<void *>(m.channame_hash),
                        static_cast<void *>(m.host_hash), static_cast<void *>(m.host_channel),
                        static_cast<void *>(m.host_official), static_cast<void *>(m.host_main_entry)})
            os_free(p);
        dispose_vstringl_list(&mm_file_member_list);
        mm_environment = {};
        mm_set_channel_section_reader(saved_reader_);
        mm_set_period_decoder(saved_decoder_);
        mm_set_period_encoder(saved_encoder_);
        ConfigRecordTest::TearDown();
    }
    // Loads `text` as main.cnf; the reply text on failure, "" on success.
    std::string load(const std::string &text) {
        write_file(path("main.cnf"), text);
        // Cleared before each read, so the returned text belongs to this load and not to an
        // earlier one in the same test.
        mm_global_reply = {};
        return mm_read_config_file() ? std::string() : str(mm_global_reply.rp_line);
    }
    // The record of channel `name`, or nil.
    const mm_channel *channel(const std::string &name) const {
        // Works before a first load as well: without a hash table there are no channels, and the
        // answer is nil. The position found in the name hash is also the channel's place in
        // channel_table.
        const mm_master_record &m = *record_;
        vstring key = vs(name);
        sy_tableindex at = 0;
        if (m.channame_hash == nullptr ||
            sy_find(&key, m.channame_hash, m.channel_table_size, sy_oldsym, &at,
                    static_cast<sy_tableindex>(m.channel_table_size)) != sy_success)
            return nullptr;
        return &m.channel_table[at - 1];
    }
    // The channel index and the official name a host routes to; index 0 when unknown.
    std::pair<int, std::string> host(const mm_master_record &m, const std::string &name) const {
        // The record is a parameter so that a mapped record can be asked in the same way. One
        // position serves host_hash, host_official and host_channel, which run in parallel.
        vstring key = vs(name);
        sy_tableindex at = 0;
        if (sy_find(&key, m.host_hash, m.host_hash_size, sy_oldsym, &at,
                    static_cast<sy_tableindex>(m.host_hash_size)) != sy_success)
            return {0, ""};
        const sy_vstring &o = m.host_official[at - 1];
        return {m.host_channel[at - 1], std::string(o.body, static_cast<size_t>(o.length))};
    }
    // Takes a handle but no record: the string comes from the pools of the current master table.
    static std::string pool(int32_t handle) {
        vstring v{};
        mm_get_pool_string(&v, handle);
        return str(v);
    }
    // Returns the full 32 characters with their trailing blanks, so expected names have to go
    // through padded.
    static std::string name32(const ch_chancode c) { return std::string(c, 32); }
    // The name may have at most 32 characters; with a longer one the unsigned subtraction would
    // wrap round.
    static std::string padded(const std::string &s) { return s + std::string(32 - s.size(), ' '); }

    mm_channel_section_reader saved_reader_ = nullptr;
    mm_period_decoder saved_decoder_ = nullptr;
    mm_period_encoder saved_encoder_ = nullptr;
};

// Drops the position suffix of a reply text.
inline std::string without_position(const std::string &s) {
    // A text without a position comes back unchanged, which lets one comparison serve both sorts
    // of error.
    const size_t at = s.find(" -- line #");
    return at == std::string::npos ? s : s.substr(0, at);
}

} // namespace orve_test

#endif
