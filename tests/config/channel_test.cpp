/* The channel record: its stored layout and the built-in defaults of every field, the four
 * taken from the configuration record, and the named enumeration and flag values. */
#include "config/channel.h"
#include "config_fixture.h"

#include <cstring>
#include <string>

namespace {

// Describes a field by its place in the record instead of by its type, so one loop can check
// fields of different types. The name is used for the failure message, and value is 64 bits wide
// so that it can hold any of the defaults listed.
struct FieldDefault {
    const char *name;
    size_t offset;
    size_t size;
    int64_t value;
};

// Takes the name, offset and size from the member itself, so a table entry follows the record when
// a field is moved or changes its width. The expected value is the one part written by hand.
#define CH(f, v) {#f, offsetof(mm_channel, f), sizeof(mm_channel::f), v}

// Every numeric field with a fixed default, in declaration order.
const FieldDefault numeric_defaults[] = {
        CH(period, 1),
        CH(contposition, 0),
        CH(linelength, 1023),
        CH(maxlines, 2147483647),
        CH(maxblocks, 2147483647),
        CH(linelimit, 2147483647),
        CH(blocklimit, 2147483647),
        CH(urgent_blocklimit, 2147483647),
        CH(normal_blocklimit, 2147483647),
        CH(non_urgent_blocklimit, 2147483647),
        CH(second_class_blocklimit, 2147483647),
        CH(maxjobs, 100),
        CH(maxfiles, 2147483647),
        CH(streaming, 0),
        CH(filesperjob, 0),
        CH(addrsperjob, 0),
        CH(expandlimit, 2147483647),
        CH(holdlimit, 2147483647),
        CH(maxheaderaddrs, 2147483647),
        CH(maxheaderchars, 2147483647),
        CH(flowthru, 0),
        CH(subdirs, -1),
        CH(addrsperfile, 2147483647),
        CH(headerlinelength, 80),
        CH(headerlineincrement, 20),
        CH(headerlabelalignment, 0),
        CH(threaddepth, 10),
        CH(useresent, 0),
        CH(usereplyto, 0),
        CH(maxprocchars, 2147483647),
        CH(lastresort, 0),
        CH(pendingignore, 0),
        CH(subaddresstransfer, 2),
        CH(maxperprio, 999),
        CH(sensitivitylimit, 4),
        CH(minperprio, -999),
        CH(sortdirection, 2),
        CH(logicaldisk, 0),
        CH(headerstrictness, 0),
        CH(sieve, 0),
        CH(destinationsieve, 0),
        CH(sourcesieve, 0),
        CH(sourceblocklimit, 2147483647),
        CH(description, 0),
        CH(returnaddress, 0),
        CH(returnpersonal, 0),
        CH(local_alias, 0),
        CH(daemon, 0),
        CH(fileinto, 0),
        CH(saslruleset, 0),
        CH(language, 0),
        CH(nameservers, 0),
        CH(authrewrite, 0),
        CH(queuepriority, 0),
        CH(bangoverpercent, 7),
        CH(interfaceaddress, 0),
        CH(deliveryflags, 0),
        CH(socks, 0),
        CH(do_security, 0),
        CH(alternateblocklimit, 2147483647),
        CH(alternatelinelimit, 2147483647),
        CH(alternaterecipientlimit, 2147483647),
        CH(disconnectbadauthlimit, 3),
        CH(disconnectbadcommandlimit, 2147483647),
        CH(smtp_wrap, 1),
        CH(presence, 0),
        CH(autosecretary, 0),
        CH(recipientlimit, 2147483647),
        CH(recipientcutoff, 2147483647),
        CH(disconnectrecipientlimit, 2147483647),
        CH(disconnectrejectlimit, 2147483647),
        CH(disconnecttransactionlimit, 2147483647),
        CH(deferralrejectlimit, 2147483647),
        CH(headerlimit, 2147483647),
        CH(transactionlimit, 2147483647),
        CH(sourcenosolicit, 0),
        CH(destinationnosolicit, 0),
        CH(aliasdetourhost, 0),
        CH(aliasoptindetourhost, 0),
        CH(envelope_address_type, 0),
        CH(header_address_type, 0),
        CH(direction, 0),
        CH(headerinc, 0),
        CH(commentinc, 0),
        CH(sourcecommentinc, 0),
        CH(personalinc, 0),
        CH(sourcepersonalinc, 0),
        CH(sendpost, 3),
        CH(warnpost, 3),
        CH(exquota, 2),
        CH(eightbit, 2),
        CH(mx, 0),
        CH(ident, 6),
        CH(forwardcheck, 0),
        CH(dreceipts, 1),
        CH(multiplicity, 1),
        CH(turn, 0),
        CH(smtp, 0),
        CH(cache, 3),
        CH(sigactions, 0),
        CH(opertype, 0),
        CH(etrn, 0),
        CH(exproute, 0),
        CH(improute, 0),
        CH(logging, 0),
        CH(grey, 0),
        CH(receivedfor, 1),
        CH(multigate, 0),
        CH(master_debug, 0),
        CH(slave_debug, 0),
        CH(vostrel, 0),
        CH(nolocaluser, 0),
        CH(x_env_to, 0),
        CH(msexchange, 0),
        CH(rules, 1),
        CH(headertrim, 0),
        CH(foreign, 0),
        CH(convert_octet_stream, 0),
        CH(headerread, 0),
        CH(sendhead, 0),
        CH(datefour, 1),
        CH(dayofweek, 1),
        CH(defragment, 0),
        CH(service_all, 0),
        CH(remotehost, 0),
        CH(generatemessagehash, 0),
        CH(add_line_addrs, 0),
        CH(connect_canonical, 0),
        CH(reverse, 1),
        CH(rewriteinner, 0),
        CH(deferred, 0),
        CH(notary, 1),
        CH(searchqueues, 1),
        CH(interpret_encoding, 1),
        CH(service_activate, 0),
        CH(innertrim, 0),
        CH(receivedfrom, 1),
        CH(via_alias, 0),
        CH(notaryseparate, 0),
        CH(uma, 0),
        CH(dropblank, 0),
        CH(loopcheck, 0),
        CH(addreturnpath, 0),
        CH(acceptall, 0),
        CH(goldmail, 0),
        CH(iexpn, 0),
        CH(restricted_encoding, 0),
        CH(switch_, 1),
        CH(immediate, 2),
        CH(tick, 0),
        CH(verb, -2),
        CH(ehlo, 0),
        CH(ivrfy, 0),
        CH(ovrfy, 0),
        CH(contchar, 0),
        CH(tls, 0),
        CH(sasl, 0),
        CH(suppressfinal, 1),
};

// Reads the field from its byte offset as a signed number of its own width, so negative defaults
// such as -2 for verb or -999 for minperprio compare correctly.
int64_t read_field(const mm_channel &c, const FieldDefault &f) {
    const char *p = reinterpret_cast<const char *>(&c) + f.offset;
    switch (f.size) {
    case 1: return *reinterpret_cast<const int8_t *>(p);
    case 4: return *reinterpret_cast<const int32_t *>(p);
    // One and four bytes are the widths handled. Another width gives a value that appears nowhere
    // in the table, so a field that changes to two or eight bytes fails its comparison instead of
    // being read wrongly.
    default: return INT64_MIN;
    }
}

// Adds nothing to the base fixture; it gives these tests their own suite name and access to rec().
class ChannelBaseTest : public orve_test::ConfigRecordTest {};

TEST_F(ChannelBaseTest, EveryNumericFieldHasItsDefault) {
    mm_channel c;
    // Fills the record with a pattern before it is built. A field the builder skips then reads as
    // 90 in one byte or 1515870810 in four, and neither is an expected default, so the omission
    // shows. Zeroed memory would hide it for the many fields whose default is 0.
    std::memset(&c, 0x5a, sizeof c);
    mm_make_channel_base(&c, &rec());
    for (const auto &f : numeric_defaults) EXPECT_EQ(read_field(c, f), f.value) << f.name;
}

// Handles what the numeric table can't express: blank-filled names, strings, arrays and nested
// records.
TEST_F(ChannelBaseTest, NamesListsAndSubRecords) {
    mm_channel c;
    // The pattern matters here as well, since an array only partly initialised would keep it in
    // the remaining entries.
    std::memset(&c, 0x5a, sizeof c);
    mm_make_channel_base(&c, &rec());
    const std::string blanks(32, ' ');
    // Each name is compared over its full 32 characters, so an unset name is blanks throughout and
    // not an empty string. The two identifiers are taken from different rows and columns, which
    // catches a fill that stops after the first.
    for (const ch_chancode *n : {&c.chancode, &c.user, &c.port, &c.expandchannel, &c.saslchannel,
                                 &c.tlschannel, &c.alternatechannel, &c.notificationchannel,
                                 &c.dispositionchannel, &c.ids[0][0], &c.ids[2][3]})
        EXPECT_EQ(std::string(*n, 32), blanks);
    for (const auto &a : c.afters) EXPECT_EQ(a.length, 0);
    EXPECT_EQ(c.sendetrn.length, 0);
    for (int i = 0; i < 4; i++) {
        // Unset is a value of its own, because a keyword such as brightmail stores 0 in its slot;
        // a default of 0 would make the two look the same.
        EXPECT_EQ(c.sourcespamfilter[i], MM_SPAMFILTER_UNSET);
        EXPECT_EQ(c.destinationspamfilter[i], MM_SPAMFILTER_UNSET);
    }
    EXPECT_EQ(c.defaulthost[0], 0);
    EXPECT_EQ(c.defaulthost[1], 0);
    EXPECT_EQ(c.header_read_options.trim_trailing, 1);
    EXPECT_EQ(c.header_read_options.folds_to_tabs, 0);
    EXPECT_EQ(c.channel_options.ostart, 0);
    for (const mm_charset *cs : {&c.charset7, &c.charset8, &c.headerset7, &c.headerset8,
                                 &c.charsetesc, &c.headersetesc}) {
        EXPECT_EQ(cs->name, 0);
        // The index of a charset without a name is -1, the same value a name that isn't found
        // gets, so 0 can't be mistaken for "none".
        EXPECT_EQ(cs->index, -1);
    }
    for (int q : c.queue) EXPECT_EQ(q, 0);
    for (auto &row : c.notices)
        for (int n : row) EXPECT_EQ(n, 0);
    for (auto &prio : c.backoff)
        for (const mm_backoff &b : prio) {
            // An entry is recognised as empty by valid being -1, the mark that also ends a shorter
            // backoff list. A zeroed entry would look like a configured period of no length.
            EXPECT_EQ(b.delay.valid, -1) << "no period configured";
            EXPECT_EQ(b.recurrence.rinterval, 0);
        }
    EXPECT_EQ(c.control.max_name_parameter_length, 128);
    EXPECT_EQ(c.control.max_parameter_length, 1024);
    EXPECT_EQ(c.control.parameter_format, 0);
    EXPECT_EQ(c.localbehavior, 0);
    EXPECT_EQ(c.validatelocal, -1);
}

// These fields are copied from the configuration record, so they are missing from the fixed table.
// The four values differ from one another, which makes a copy into the wrong field visible.
TEST_F(ChannelBaseTest, FourDefaultsComeFromTheConfiguration) {
    rec().global_returnenvelope = 8;
    rec().global_missingrecipientpolicy = 4;
    rec().log_header = 3;
    rec().alias_magic = 7642;
    mm_channel c;
    // The configuration values have to be in place before this call, since the builder reads them
    // once and the channel keeps its own copies.
    mm_make_channel_base(&c, &rec());
    EXPECT_EQ(c.returnenvelope, 8);
    EXPECT_EQ(c.missingrecipientpolicy, 4);
    EXPECT_EQ(c.logheader, 3);
    EXPECT_EQ(c.aliasmagic, 7642);
    rec().alias_magic = 1; // taken as they stood when the base was built
    EXPECT_EQ(c.aliasmagic, 7642);
}

// Indexes count from 1, which leaves 0 free to mean "no channel" in both directions.
TEST_F(ChannelBaseTest, IndexesAndRecordsConvertBothWays) {
    mm_channel table[3];
    // Points the configuration at a local array, so the conversions can be tested by address
    // without loading anything. The contents of the records aren't read.
    rec().channel_table = table;
    rec().channel_table_use = 3;
    for (int16_t n = 1; n <= 3; n++) {
        // Index 2, for instance, gives &table[1], and converting that address back gives 2.
        EXPECT_EQ(channel_index_to_ptr(n), &table[n - 1]);
        EXPECT_EQ(channel_ptr_to_index(channel_index_to_ptr(n)), n);
    }
    EXPECT_EQ(channel_index_to_ptr(0), nullptr);
    // Four is one past the entries in use, so the upper bound is tested right at its edge.
    EXPECT_EQ(channel_index_to_ptr(4), nullptr);
    mm_channel outside;
    // A record that isn't in the table has no index and gives 0, the same index that converts to a
    // null pointer above.
    EXPECT_EQ(channel_ptr_to_index(&outside), 0);
    // The array ends with this test, so the configuration must not go on holding its address.
    rec().channel_table = nullptr;
}

// Pins the numbers behind the names, since other checks and the stored record depend on the
// numbers themselves.
TEST(ChannelRecord, EnumerationsAndFlagsHaveTheirValues) {
    // Enumerations have to be four bytes wide to keep their place in the stored record and to be
    // read by the four-byte case of read_field.
    static_assert(sizeof(mm_address_types) == 4 && sizeof(mm_idents) == 4 &&
                  sizeof(da_eightbit_handling) == 4);
    // These numbers also explain entries in numeric_defaults: ident 6 is identnoneboth, cache 3 is
    // cache_everything and exquota 2 is deliver_if_over. Inserting an enumerator in the middle
    // would shift the later ones and change what a stored number means.
    EXPECT_EQ(bangstyle, 2);
    EXPECT_EQ(slave_only, 2);
    EXPECT_EQ(nowhere, 2);
    EXPECT_EQ(total, 4);
    EXPECT_EQ(returnpathomit, 4);
    EXPECT_EQ(always_send, 4);
    EXPECT_EQ(deliver_if_over, 2);
    EXPECT_EQ(utf8_strict, 6);
    EXPECT_EQ(nodns, 4);
    EXPECT_EQ(identnoneboth, 6);
    EXPECT_EQ(identmibhelo, 14);
    EXPECT_EQ(mm_forwardcheckdelete, 2);
    EXPECT_EQ(receiptboth, 3);
    EXPECT_EQ(single_system, 2);
    EXPECT_EQ(turn_both, 3);
    EXPECT_EQ(lmtp_crorlf, 8);
    EXPECT_EQ(cache_everything, 3);
    EXPECT_EQ(mm_disable_etrn, 5);
    EXPECT_EQ(signature_verify, 3);
    EXPECT_EQ(revoked_list, 2);
    // Flags are single bits so that they can be combined and cleared one by one; a value that
    // shared a bit with another flag would switch both.
    EXPECT_EQ(MM_LOCAL_ENQUEUE_REMOVEROUTE, 64);
    EXPECT_EQ(MM_SASL_TRUSTAUTH, 32);
    EXPECT_EQ(MM_TLS_SERVER_MUST, 8);
    // Stored layout: no pointers, and the backoff table where the stored record has it.
    EXPECT_EQ(sizeof(mm_channel), MM_CHANNEL_RECORD_SIZE);
    // Nine members of 32 bytes and six of 48 make 288 + 288 = 576, so padding or a new member
    // ahead of official_hostname shows up here.
    EXPECT_EQ(offsetof(mm_channel, official_hostname), 9 * 32 + 6 * 48);
    // A change in this size would move whatever follows such a record in the stored layout, even
    // if the channel's own members stayed the same.
    EXPECT_EQ(sizeof(he_recurrence), 152u);
}

} // namespace
