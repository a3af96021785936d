/* Channel blocks: the channel-line tokenizer, defaults, the channel and host tables, kinds of
 * channel, the built-in channels and the section's errors; a realistic configuration through
 * a compiled image gives the same records and host lookups as the text. */
#include "channel_fixture.h"
#include "support/config_image.h"

#include <cstring>
#include <memory>
#include <vector>

namespace {

using orve_test::without_position;

// Loads small configurations as main.cnf and checks what the channel section leaves in the master
// record: the channel table, the host tables and the reply text. The tests build a text, pass it
// to load, then read the result through channel, host and the helpers here, which see the record
// of the latest load. A load that fails can still have entered channels, and several tests rely on
// this to look at a channel after an error. The larger tests grow the tables from small sizes, or
// compare the record with one mapped from an image of it.
class ChannelBlockTest : public orve_test::ChannelConfigTest {
  protected:
    // Turns a record's place in channel_table into the 1-based index that host_channel and the
    // *_channel_index fields use. The first record gives 1, so 0 is free to mean that the name is
    // unknown.
    int index_of(const std::string &name) const {
        const mm_channel *c = channel(name);
        return c ? static_cast<int>(c - rec_const().channel_table) + 1 : 0;
    }
    const mm_master_record &rec_const() const { return *record_; }
    // The name must belong to an entered channel, because the result of channel is used without a
    // nil check.
    std::string official(const std::string &name) const {
        return orve_test::text(channel(name)->official_hostname);
    }
};

constexpr const char *LOCAL = "\nl\nlocal.example\n\n";

// Setting a reader returns the one before it, so the second call must hand back the nil set by the
// first. saved_reader_ holds what was registered before SetUp put in its own, which makes it the
// proof of the registration at load time; TearDown restores it.
TEST_F(ChannelBlockTest, ReaderIsRegistered) {
    mm_set_channel_section_reader(nullptr);
    EXPECT_EQ(mm_set_channel_section_reader(nullptr), nullptr);
    // The library registered its reader at load time.
    EXPECT_EQ(saved_reader_, mm_read_channel_section);
}

// Each error case sits next to an accepted one that marks the limit: four identifiers pass and a
// fifth fails, in the plain list as in the grantid list, and a word of 36 characters passes where
// 41 fails. Quotes are accepted after description, daemon and returnpersonal but not after filter.
TEST_F(ChannelBlockTest, ChannelLineErrors) {
    struct Case {
        std::string line;
        std::string error;
    } cases[] = {
        {"x mx@", "illegal character \"@\" in channel name or channel keyword -- line #5 in file ORVE_CONFIG_FILE"},
        {"x.y", "illegal character \".\" in channel name or channel keyword -- line #5 in file ORVE_CONFIG_FILE"},
        {"x filter \"a b\"", "illegal character \"\"\" in channel name or channel keyword -- line #5 in file ORVE_CONFIG_FILE"},
        {"x description \"a b\" daemon \"Q R\" returnpersonal \"J D\"", ""},
        {"x a b c d e", "too many identifiers on x -- line #5 in file ORVE_CONFIG_FILE"},
        {"x a b c d grantid e f g h revokeid i", ""},
        {"x grantid a b c d e", "too many identifiers on x -- line #5 in file ORVE_CONFIG_FILE"},
        {std::string(36, 'n'), ""},
        {std::string(41, 'n'), "keyword arguments are limited to 40 characters -- line #5 in file ORVE_CONFIG_FILE"},
    };
    // The last case, the one with 41 characters, leaves its record in place for the lookup after
    // the loop. That lookup uses a shorter run of n, because the entered name is cut.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(load(std::string(LOCAL) + c.line + "\nx.example\n"), c.error);
    }
    // The channel of a failing line is still entered, with its official host.
    ASSERT_NE(channel("nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn"), nullptr);
    // The bare word after the quoted value is an identifier of the channel and must not replace or
    // extend the description.
    load(std::string(LOCAL) + "x description \"a b\" a\nx.example\n");
    EXPECT_EQ(pool(channel("x")->description), "a b");
    load(std::string(LOCAL) + "x a b c d grantid e f g h revokeid i\nx.example\n");
    const mm_channel *x = channel("x");
    // The first subscript of ids picks the list: 0 for bare words, 1 for grantid, 2 for revokeid.
    // In this line d fills the last of the four plain slots, and e starts the grantid list at slot
    // 0 again.
    EXPECT_EQ(name32(x->ids[0][3]), padded("d"));
    EXPECT_EQ(name32(x->ids[1][0]), padded("e"));
    EXPECT_EQ(name32(x->ids[2][0]), padded("i"));
    // A slot that was not given starts with a blank, not with a NUL.
    EXPECT_EQ(x->ids[2][1][0], ' ');
    load(std::string(LOCAL) + "x mx@\nx.example\n");
    // The bad keyword makes the load fail, yet the host line below it is still read and routes to
    // the channel.
    EXPECT_EQ(host(rec(), "x.example").first, index_of("x"));
}

// Two defaults lines add up for l and x, so x has maxjobs from the first and period from the
// second. The nodefaults line drops both, and y starts from the base.
TEST_F(ChannelBlockTest, DefaultsAccumulateAndNodefaultsReturnToTheBase) {
    ASSERT_EQ(load("\ndefaults maxjobs 5 localbehavior requireid q\nignored line\n\n"
                   "defaults period 3\n\nl\nlocal.example\n\nx\nx.example\n\n"
                   "nodefaults period 9\n! comment\nstill ignored\n\ny\ny.example\n"), "");
    const mm_channel *x = channel("x");
    EXPECT_EQ(x->maxjobs, 5);
    EXPECT_EQ(x->period, 3);
    // The localbehavior of the defaults line reaches x too, but it takes effect on the local
    // channel, not on this one.
    EXPECT_EQ(x->localbehavior, 0);
    EXPECT_EQ(channel("l")->localbehavior, 1 | 2 | 4);
    const mm_channel *y = channel("y");
    // Both are base values. The "period 9" on the nodefaults line itself is not taken over, or y
    // would show 9.
    EXPECT_EQ(y->maxjobs, 100);
    EXPECT_EQ(y->period, 1);
    EXPECT_EQ(channel("nodefaults"), nullptr);
    // Lines below a defaults line, up to the empty line, are skipped and do not become hosts. The
    // pair of 0 and an empty name is the helper's answer for an unknown host.
    EXPECT_EQ(host(rec(), "ignored"), (std::pair<int, std::string>{0, ""}));
}

// The blocks are in a different order from the expected indexes. Entries 1 and 2 are kept for
// bitbucket and filter_discard, the other channels of the file follow from 3 in file order, and
// reprocess and process are added after them because the text does not define them.
TEST_F(ChannelBlockTest, TablesAndHostLines) {
    ASSERT_EQ(load("\ntcp_local\nrelay.example\na.example\nb.example B.Official\n! comment\n\n"
                   "l\nlocal.example alias-word\nc.example\n\nbitbucket\ntrash.example\n"), "");
    const mm_master_record &m = rec();
    EXPECT_EQ(index_of("bitbucket"), 1);
    EXPECT_EQ(index_of("filter_discard"), 2);
    EXPECT_EQ(index_of("tcp_local"), 3);
    EXPECT_EQ(index_of("l"), 4);
    EXPECT_EQ(index_of("reprocess"), 5);
    EXPECT_EQ(index_of("process"), 6);
    EXPECT_EQ(m.channel_table_use, 6);
    EXPECT_EQ(m.local_channel_index, 4);
    EXPECT_EQ(m.reprocess_channel_index, 5);
    EXPECT_EQ(m.process_channel_index, 6);
    // Although bitbucket is the last block of the file, it takes its reserved entry 1, and its own
    // host replaces the built-in garbage name.
    EXPECT_EQ(official("bitbucket"), "trash.example");
    // Host lookup ignores case. A host line with one word answers with the channel's official
    // host, while a second word, as on the b.example line, becomes the official name for that host
    // with its case kept.
    EXPECT_EQ(host(m, "A.EXAMPLE"), (std::pair<int, std::string>{3, "relay.example"}));
    EXPECT_EQ(host(m, "b.example"), (std::pair<int, std::string>{3, "B.Official"}));
    EXPECT_EQ(host(m, "c.example"), (std::pair<int, std::string>{4, "local.example"}));
    // On the official host line the second word has another meaning than on later host lines: it
    // becomes the channel's local alias.
    EXPECT_EQ(pool(channel("l")->local_alias), "alias-word");
    // Host entries of a channel are contiguous from its official host.
    for (const char *name : {"tcp_local", "l", "bitbucket", "reprocess"}) {
        SCOPED_TRACE(name);
        const mm_channel *c = channel(name);
        const int index = index_of(name);
        // official_first and official_last are 1-based and inclusive, so each access to the host
        // arrays below subtracts 1.
        ASSERT_LE(c->official_first, c->official_last);
        // The main entry flag marks the official host alone; the further hosts of the range carry
        // 0.
        EXPECT_EQ(m.host_main_entry[c->official_first - 1], 1);
        for (sy_tableindex i = c->official_first; i <= c->official_last; i++) {
            EXPECT_EQ(m.host_channel[i - 1], index);
            if (i > c->official_first) {
                EXPECT_EQ(m.host_main_entry[i - 1], 0);
            }
        }
        // The official name has a length, but a NUL must also follow it in the body.
        EXPECT_EQ(c->official_hostname.body[c->official_hostname.length], '\0');
    }
    // The difference is 2 for three hosts, relay, a and b. The comment line between the hosts
    // takes no entry.
    EXPECT_EQ(channel("tcp_local")->official_last - channel("tcp_local")->official_first, 2u);
}

// Covers errors found at a line and errors found once the whole text is read. Lengths are tried
// just past what is accepted: 129 characters for a host name, 41 for an alias. A comment line does
// not count as the official host line, so a block holding nothing else fails like an empty one.
TEST_F(ChannelBlockTest, SectionErrors) {
    const std::string long_host(129, 'h');
    struct Case {
        std::string text;
        std::string error;
    } cases[] = {
        {"", "no local channel found in config file"},
        {"\nx\nx.example\n", "no local channel found in config file"},
        {std::string(LOCAL) + "l\nother.example\n", "duplicate channel in channel table: l"},
        {std::string(LOCAL) + "x\nlocal.example\n", "duplicate host in channel table -- local.example"},
        {std::string(LOCAL) + "x\nx.example\nlocal.example\n", "duplicate host in channel table -- local.example"},
        {std::string(LOCAL) + "x\nx.example\n" + long_host + "\n", "host name in channel table too long -- " + long_host},
        {std::string(LOCAL) + "x\n" + long_host + "\n", "official host is too long -- x"},
        {std::string(LOCAL) + "x\nx.example\nh.example " + std::string(41, 'w') + "\n", "local host alias or proper name too long for system h.example"},
        {std::string(LOCAL) + "x\n\n", "no official host name for channel x"},
        {std::string(LOCAL) + "x\n! only a comment\n", "no official host name for channel x"},
    };
    // The position is cut off here so that one table can hold both sorts of error; the exact texts
    // follow below.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(without_position(load(c.text)), c.error);
    }
    // The end checks carry no position; the others do.
    EXPECT_EQ(load(""), "no local channel found in config file");
    EXPECT_EQ(load(std::string(LOCAL) + "l\nother.example\n"),
              "duplicate channel in channel table: l -- line #5 in file ORVE_CONFIG_FILE");
    // A channel line that is the very last line is ignored.
    EXPECT_EQ(load(std::string(LOCAL) + "x maxjobs 3"), "");
    // The line has valid keywords and the load succeeds, so the missing record is the only trace
    // of the line being ignored.
    EXPECT_EQ(channel("x"), nullptr);
}

// The kind of a channel comes from its name and sets fields without a keyword. The cases show
// where a prefix counts: tcp_out speaks SMTP but plain tcp does not, and l_x is not a local
// channel although it begins like l.
TEST_F(ChannelBlockTest, KindsOfChannel) {
    struct Case {
        const char *name;
        bool local;
        int32_t smtp;
        int32_t sortdirection;
    } cases[] = {
        {"tcp", false, smtp_none, -3},        {"tcp_out", false, smtp_crorlf, 2},
        {"l_x", false, smtp_none, -3},        {"oqt-ms_store", true, smtp_none, 2},
        {"pipe", false, smtp_none, -3},       {"pipe_x", false, smtp_none, -3},
        {"pager_x", false, smtp_none, 2},     {"native", false, smtp_none, 2},
    };
    // Each text has one channel, so the load fails for the names that are not local. That check
    // comes at the end of the section, when the channel is already entered, and its fields can be
    // read in either case.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string err = load("\n" + std::string(c.name) + "\nhost.example\n");
        EXPECT_EQ(err, c.local ? "" : "no local channel found in config file");
        const mm_channel *ch = channel(c.name);
        ASSERT_NE(ch, nullptr);
        EXPECT_EQ(ch->smtp, c.smtp);
        EXPECT_EQ(ch->sortdirection, c.sortdirection);
    }
    ASSERT_EQ(load("\ntcp_out\nout.example\n"), "no local channel found in config file");
    EXPECT_EQ(channel("tcp_out")->multiplicity, single_system);
    // The l channel is the local one whatever the order; else the first oqt-ms channel.
    ASSERT_EQ(load("\noqt-ms\nstore.example\n\nl eightnegotiate\nlocal.example\n\noqt-ms_2\ns2.example\n"), "");
    // oqt-ms comes first in the text, yet l is chosen. The first oqt-ms channel becomes the local
    // one only when there is no l, as the next load shows.
    EXPECT_EQ(rec().local_channel_index, index_of("l"));
    const mm_channel *l = channel("l");
    // The l line asks for eightnegotiate, but the kind of the channel wins and eightbit stays
    // eight_always.
    EXPECT_EQ(l->eightbit, eight_always);
    EXPECT_EQ(l->validatelocal, 1);
    EXPECT_EQ(l->sortdirection, 1);
    const mm_channel *o = channel("oqt-ms");
    EXPECT_EQ(o->addreturnpath, 1);
    EXPECT_EQ(o->eightbit, eight_always);
    EXPECT_EQ(o->validatelocal, 0);
    ASSERT_EQ(load("\noqt-ms_1 localbehavior\nstore.example\n\noqt-ms_2\ns2.example\n"), "");
    EXPECT_EQ(rec().local_channel_index, index_of("oqt-ms_1"));
    // The bits differ by kind for the same keyword: 1, 2 and 128 for an oqt-ms channel, against 1,
    // 2 and 4 for l in the defaults test.
    EXPECT_EQ(channel("oqt-ms_1")->localbehavior, 1 | 2 | 128);
    ASSERT_EQ(load(std::string(LOCAL) + "reprocess\nr.example\n\nconversion\nc.example\n\ndefragment\nd.example\n\n"
                   "process\np.example\n\nfilter_discard master localbehavior\nf.example\n"), "");
    const mm_master_record &m = rec();
    EXPECT_EQ(m.reprocess_channel_index, index_of("reprocess"));
    EXPECT_EQ(m.conversion_channel_index, index_of("conversion"));
    EXPECT_EQ(m.defragment_channel_index, index_of("defragment"));
    EXPECT_EQ(m.process_channel_index, index_of("process"));
    EXPECT_EQ(index_of("filter_discard"), 2);
    // The master keyword on the filter_discard line does not win over the channel's fixed
    // direction, and its localbehavior has no effect either.
    EXPECT_EQ(channel("filter_discard")->direction, slave_only);
    EXPECT_EQ(channel("filter_discard")->localbehavior, 0);
    // The seven are bitbucket and filter_discard in entries 1 and 2, then l, reprocess,
    // conversion, defragment and process in 3 to 7.
    EXPECT_EQ(m.channel_table_use, 7); // no built-in was added but bitbucket, in entry 1
    EXPECT_EQ(official("bitbucket"), "bitbucket-garbage.local.example");
}

// Compares a whole record instead of chosen fields, so a byte changed by the reader without cause
// shows up even in a field that no test names.
TEST_F(ChannelBlockTest, ChannelWithoutKeywordsEqualsTheBase) {
    // Set before the load because the channel base takes values from the record: zz must show the
    // 3 as its returnenvelope although its line has no keyword.
    rec().global_returnenvelope = 3;
    rec().alias_magic = 9;
    ASSERT_EQ(load("\nl\nlocal.example\n\nzz\nzz.example\n"), "");
    mm_channel base;
    // base has no initial value, so mm_make_channel_base must write every byte of it for the
    // comparison at the end to hold.
    mm_make_channel_base(&base, &rec());
    mm_channel c = *channel("zz");
    EXPECT_EQ(name32(c.chancode), padded("zz"));
    EXPECT_EQ(c.validatelocal, 0);
    EXPECT_EQ(c.sortdirection, -3);
    EXPECT_EQ(c.returnenvelope, 3);
    // Apart from the fields the reader sets at entry, every byte is the base's.
    std::memcpy(c.chancode, base.chancode, sizeof c.chancode);
    c.official_hostname = base.official_hostname;
    c.official_first = base.official_first;
    c.official_last = base.official_last;
    c.validatelocal = base.validatelocal;
    c.sortdirection = base.sortdirection;
    // memcmp covers each byte of the struct, so a new field that the reader sets at entry has to
    // be copied from base above, like the others.
    EXPECT_EQ(std::memcmp(&c, &base, sizeof c), 0);
}

// Built-in channels take their official host from a fixed prefix and the local channel's official
// host. The loads then go through the cut for long names and the replacement for names already
// taken.
TEST_F(ChannelBlockTest, BuiltinChannels) {
    ASSERT_EQ(load("\nl\nlocal.example\n"), "");
    const mm_master_record &m = rec();
    EXPECT_EQ(official("reprocess"), "reprocessing.local.example");
    EXPECT_EQ(official("process"), "processing.local.example");
    EXPECT_EQ(official("bitbucket"), "bitbucket-garbage.local.example");
    EXPECT_EQ(official("filter_discard"), "filter-discard-garbage.local.example");
    EXPECT_EQ(channel("filter_discard")->direction, slave_only);
    EXPECT_EQ(host(m, "processing.local.example").first, m.process_channel_index);
    EXPECT_EQ(m.host_main_entry[channel("process")->official_first - 1], 1);
    // Cut at 40, or at 39 when the 40th character is a dot.
    ASSERT_EQ(load("\nl\nabcdefghijklmnopqrstuvwxyz.example\n"), "");
    // "reprocessing." has 13 characters and the alphabet 26, which makes 39; the 40th would be the
    // dot before "example", so it is dropped.
    EXPECT_EQ(official("reprocess"), "reprocessing.abcdefghijklmnopqrstuvwxyz");
    // Here 11 for "processing." and 26 for the alphabet leave room for ".ex", which gives 40
    // exactly.
    EXPECT_EQ(official("process"), "processing.abcdefghijklmnopqrstuvwxyz.ex");
    EXPECT_EQ(official("filter_discard"), "filter-discard-garbage.abcdefghijklmnopq");
    // A taken name gets 0000 over the four characters ending at P = 39 - 13, clamped to 12.
    ASSERT_EQ(load("\nl\nlocal.example\nreprocessing.local.example\n"), "");
    // The local host has 13 characters, so 39 - 13 = 26 is clamped to 12. Characters 9 to 12 of
    // "reprocessing", the "sing", become 0000.
    EXPECT_EQ(official("reprocess"), "reproces0000.local.example");
    // With the first replacement taken as well, the number is counted up until a name is free,
    // which gives 0001.
    ASSERT_EQ(load("\nl\nlocal.example\nreprocessing.local.example\nreproces0000.local.example\n"), "");
    EXPECT_EQ(official("reprocess"), "reproces0001.local.example");
    // A long local host name: P = 39 - 30 = 9.
    const std::string h30 = "abcdefghijklmnopqrstuvwxy.test";
    // The extra host is the name that process would get: 11 characters of prefix and the first 29
    // of the local host make 40. With P at 9, characters 6 to 9 are replaced, "processing" turns
    // into "proce0000g", and the cut end stays as it was.
    ASSERT_EQ(load("\nl\n" + h30 + "\nprocessing." + h30.substr(0, 29) + "\n"), "");
    EXPECT_EQ(official("process"), "proce0000g." + h30.substr(0, 29));
}

// l takes index 3 and the 8,188 channels take 4 to 8191, so the file itself fits and the failure
// comes from adding reprocess afterwards.
TEST_F(ChannelBlockTest, ChannelTableLimit) {
    // 8,191 channel indexes exist: 1 and 2 reserved, 3 to 8191 for the file's channels.
    rec().channel_table_size = 8000;
    std::string text = "\nl\nlocal.example\n";
    for (int i = 1; i <= 8188; i++) text += "\nc" + std::to_string(i) + "\nh" + std::to_string(i) + "\n";
    // The text is compared without cutting a position, because a built-in channel belongs to no
    // line of the file.
    ASSERT_EQ(load(text), "no room in channel table for reprocess");
    EXPECT_EQ(rec().channel_table_size, 8192);
    EXPECT_EQ(rec().channel_table_use, 8191);
    EXPECT_EQ(index_of("c8188"), 8191);
    text += "\nc8189\nh8189\n";
    // One channel more and the file's own line fails before the built-ins are reached, now with a
    // position to remove.
    EXPECT_EQ(without_position(load(text)), "no room in channel table for c8189");
}

// The channel table grows from 8 records to hold 40 channels: the records past the last channel
// are clear, whatever the allocator left in the grown memory (here the fill of a checked
// os_malloc, in a child process that allocates and frees everything in that mode), and the
// channels are whole.
TEST_F(ChannelBlockTest, GrownChannelTableKeepsItsUnusedRecordsClear) {
    rec().channel_table_size = 8;
    std::string text = "\nl\nlocal.example\n";
    for (int i = 1; i <= 40; i++) text += "\nc" + std::to_string(i) + " maxjobs 7\nh" + std::to_string(i) + "\n";
    // The file is only written here, not loaded. The read has to happen in the child after the
    // checked mode is on, or the tables would come from unfilled memory.
    orve_test::write_file(path("main.cnf"), text);
    const int rc = orve_test::run_in_child([this] {
        mm_master_record &m = rec();
        if (m.channel_table != nullptr) return 3; // the read allocates it, in the checked mode
        // Set in the child, so the allocation mode of the parent's other tests stays as it was.
        // The fill puts known non-zero content into new memory, which a record left uncleared
        // would show.
        os_environment.malloc_check = OS_MALLOC_CHECK_FILL | OS_MALLOC_CHECK_SIZEWORD;
        if (!mm_read_config_file()) return 4;
        const std::string zero(sizeof(mm_channel), '\0');
        // channel_table_use counts records from 1, so as a 0-based subscript it already names the
        // first unused one.
        for (int32_t i = m.channel_table_use; i < m.channel_table_size; i++)
            if (std::memcmp(&m.channel_table[i], zero.data(), zero.size()) != 0) return 1;
        const mm_channel *c40 = channel("c40");
        // A size above 40 proves that the table did grow from 8, and the last channel proves that
        // records were carried over with their keywords and hosts.
        if (m.channel_table_size <= 40 || c40 == nullptr || c40->maxjobs != 7 || official("c40") != "h40")
            return 2;
        return 0;
    });
    EXPECT_EQ(rc, 0) << "1: an unused record is not clear; 2: a channel is not whole; 3, 4: set-up";
}

// Tables sized up front from the file's lines end at the sizes growing one host or channel at
// a time reaches (8 -> 13 -> ... -> 178 records, 512 -> 769 -> 1155 -> 1734 hosts), whether
// the hosts are in the main file, behind comment lines, or in an included file the count
// cannot see; every host routes to its channel.
TEST_F(ChannelBlockTest, TablesSizedAsGrowthWouldSizeThem) {
    enum where { main_file, behind_comments, included };
    // The three layouts give the line count a right, a too large and a too small picture of the
    // hosts, and the final sizes must not depend on it.
    for (const where w : {main_file, behind_comments, included}) {
        SCOPED_TRACE(w);
        rec().channel_table_size = 8;
        rec().host_hash_size = 512;
        // 150 channels of an official and 9 further hosts: with l and the built-ins, 1,505
        // hosts and channel indexes up to 155. Included, channel c0 reads all 1,350 further
        // hosts from one line.
        std::string text = "\nl\nlocal.example\n", inc;
        for (int c = 0; c < 150; c++) {
            const std::string cs = std::to_string(c);
            text += "\nc" + cs + "\nofficial" + cs + ".example\n";
            // The include line stands in the block of c0, so the hosts of every other channel land
            // there too. These channels keep only their official host.
            if (w == included && c == 0) text += "<" + path("hosts.cnf") + "\n";
            for (int h = 0; h < 9; h++) {
                const std::string line = "h" + std::to_string(h) + ".c" + cs + ".example\n";
                (w == included ? inc : text) += line;
                // Two comment lines for each further host push the number of lines far above the
                // number of hosts. Counting them would size the host table past 1,734.
                if (w == behind_comments) text += "! note\n; note\n";
            }
        }
        if (w == included) orve_test::write_file(path("hosts.cnf"), inc);
        ASSERT_EQ(load(text), "");
        const mm_master_record &m = rec();
        // The steps fit one and a half times the size, with a half rounded up, plus one: 769 gives
        // 1,153.5, then 1,154, then 1,155. That is too small for 1,505 hosts, so one more step
        // leads to 1,734.
        EXPECT_EQ(m.host_hash_size, 1734);
        // The same steps from 8 are 13, 21, 33, 51, 78, 118 and 178; 118 cannot hold index 155.
        EXPECT_EQ(m.channel_table_size, 178);
        EXPECT_EQ(m.channel_table_use, 155);
        for (int c = 0; c < 150; c += 37) {
            const std::string cs = std::to_string(c);
            EXPECT_EQ(host(m, "official" + cs + ".example").first, index_of("c" + cs));
            EXPECT_EQ(host(m, "h8.c" + cs + ".example").first, index_of(w == included ? "c0" : "c" + cs));
        }
        EXPECT_EQ(official("process"), "processing.local.example");
        // Each round must allocate its tables anew at the sizes set at the top of the loop.
        // Setting the pointers to nil makes the next load do so, and keeps TearDown from freeing
        // the tables of the last round again.
        for (void **p : {reinterpret_cast<void **>(&rec().channel_table), reinterpret_cast<void **>(&rec().channame_hash),
                         reinterpret_cast<void **>(&rec().host_hash), reinterpret_cast<void **>(&rec().host_channel),
                         reinterpret_cast<void **>(&rec().host_official), reinterpret_cast<void **>(&rec().host_main_entry)}) {
            os_free(*p);
            *p = nullptr;
        }
    }
}

// Follows one configuration with included files, defaults and 200 relay channels from text to
// record to image and back. The record read from text is the reference, and the mapped record has
// to agree with it in channel bytes and host answers.
TEST_F(ChannelBlockTest, RealisticConfigurationThroughAnImage) {
    std::string rules, main;
    for (int i = 0; i < 300; i++) rules += "d" + std::to_string(i) + ".example $U@rule" + std::to_string(i) + "\n";
    orve_test::write_file(path("rules.cnf"), rules);
    std::string more;
    for (int i = 0; i < 200; i++) {
        // The values vary with the index, so a record that ends up in the wrong place is noticed.
        // maxjobs starts at 1, and the ids repeat after seven channels.
        more += "\ntcp_c" + std::to_string(i) + " smtp mx description \"Relay " + std::to_string(i) +
                "\" backoff \"pt30m\" P1D maxjobs " + std::to_string(i + 1) + " daemon r" +
                std::to_string(i) + ".example requireid id" + std::to_string(i % 7) + "\n";
        more += "relay" + std::to_string(i) + ".example\n";
        for (int h = 0; h < 5; h++)
            more += "h" + std::to_string(h) + ".c" + std::to_string(i) + ".example" +
                    (h % 2 ? " alias" + std::to_string(h) + ".example" : "") + "\n";
    }
    orve_test::write_file(path("channels.cnf"), more);
    // channels.cnf begins with an empty line, which closes the oqt-ms_store block it is included
    // in. nodefaults stands before pipe, so pipe is the one channel of the file without the
    // notices and logging defaults.
    main = "! the rules\n<INC_DIR:rules.cnf\n\ndefaults notices 1 3 5 logging\n\n"
           "l localbehavior\nlocal.example\nlocalhost\n\n"
           "oqt-ms_store\nstore.example\n<INC_DIR:channels.cnf\n\nnodefaults\n\npipe\npipe.example\n";
    std::memcpy(rec().version_string, MM_VERSION_STRING, MM_VERSION_LENGTH);
    ASSERT_EQ(load(main), "");
    const mm_master_record &m = rec();
    // The sum is the two reserved entries, l, oqt-ms_store, the 200 relays, pipe, and the added
    // reprocess and process.
    EXPECT_EQ(m.channel_table_use, 2 + 1 + 1 + 200 + 1 + 2);
    EXPECT_EQ(channel("tcp_c199")->notices[1][2], 5);
    EXPECT_EQ(channel("pipe")->notices[1][0], 0);

    const std::string image = orve_test::build_config_image(m);
    auto mapped = std::make_unique<mm_master_record>();
    ASSERT_TRUE(mm_adjust_loaded_table(mapped.get(), image.data(), image.size()));
    // Stops the test on a difference, because the loop below uses one count to index both tables.
    ASSERT_EQ(mapped->channel_table_use, m.channel_table_use);
    // Strings such as the description are kept as pool handles, not pointers, so the records can
    // match byte for byte although the two tables lie at different addresses.
    for (int i = 0; i < m.channel_table_use; i++)
        EXPECT_EQ(std::memcmp(&mapped->channel_table[i], &m.channel_table[i], sizeof(mm_channel)), 0);
    // One name in capitals and one unknown name are included: the mapped tables must ignore case
    // and report a miss as the text record does.
    std::vector<std::string> hosts = {"local.example", "LOCALHOST", "store.example", "pipe.example",
                                      "reprocessing.local.example", "nowhere.example"};
    for (int i = 0; i < 200; i++)
        for (int h = 0; h < 5; h++) hosts.push_back("h" + std::to_string(h) + ".c" + std::to_string(i) + ".example");
    for (const std::string &h : hosts) {
        SCOPED_TRACE(h);
        EXPECT_EQ(host(*mapped, h), host(m, h));
    }
    // Only h1 and h3 of each relay have a second word, so this host answers with its alias and not
    // with relay7.example.
    EXPECT_EQ(host(*mapped, "h1.c7.example"), (std::pair<int, std::string>{index_of("tcp_c7"), "alias1.example"}));
    // The mapped record's strings are read through its pools.
    mm_master_record *text_record = mm_master_table;
    // pool passes nothing but a handle, so the lookup follows the global table pointer. It is put
    // back right after the check, before mapped goes out of scope; the check is an EXPECT, so a
    // failure does not skip that step.
    mm_master_table = mapped.get();
    EXPECT_EQ(pool(mapped->channel_table[index_of("tcp_c7") - 1].description), "Relay 7");
    mm_master_table = text_record;
}

} // namespace
