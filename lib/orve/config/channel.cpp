/* channel.cpp - the built-in defaults of a channel record (see channel.h). */
#include "config/channel.h"

#include <cstring>
#include <initializer_list>

// Builds the default channel record and converts between channel indexes and record addresses.
// mm_make_channel_base clears the whole record first and then writes only what must differ from
// zero or is worth stating, so a field it does not name ends up 0. It reads its
// configuration-dependent values from the record passed in, which must not be null, while the two
// converters work on the table of mm_master_table and accept its absence.
void mm_make_channel_base(mm_channel *cp, const mm_master_record *m) {
    std::memset(cp, 0, sizeof *cp);
    mm_channel &c = *cp;
    // Iterating over pointers to the arrays keeps their type, so sizeof *name is the full field
    // and every byte becomes a blank instead of the zeros left by the clearing.
    for (ch_chancode *name : {&c.chancode, &c.user, &c.port, &c.expandchannel, &c.saslchannel,
                              &c.tlschannel, &c.alternatechannel, &c.notificationchannel,
                              &c.dispositionchannel})
        std::memset(*name, ' ', sizeof *name);
    std::memset(c.ids, ' ', sizeof c.ids);
    c.period = 1;
    c.linelength = 1023;
    // A data line over the SMTP limit is wrapped, every byte kept, unless the channel asks to
    // cut (truncatesmtp) or to refuse (rejectsmtp) such a message.
    c.smtp_wrap = 1;
    c.maxlines = MM_NO_LIMIT;
    c.maxblocks = MM_NO_LIMIT;
    c.linelimit = MM_NO_LIMIT;
    c.blocklimit = MM_NO_LIMIT;
    c.urgent_blocklimit = MM_NO_LIMIT;
    c.normal_blocklimit = MM_NO_LIMIT;
    c.non_urgent_blocklimit = MM_NO_LIMIT;
    c.second_class_blocklimit = MM_NO_LIMIT;
    c.maxjobs = 100;
    c.maxfiles = MM_NO_LIMIT;
    c.expandlimit = MM_NO_LIMIT;
    c.holdlimit = MM_NO_LIMIT;
    c.maxheaderaddrs = MM_NO_LIMIT;
    c.maxheaderchars = MM_NO_LIMIT;
    c.subdirs = -1;
    c.addrsperfile = MM_NO_LIMIT;
    c.headerlinelength = 80;
    c.headerlineincrement = 20;
    c.threaddepth = 10;
    c.maxprocchars = MM_NO_LIMIT;
    c.subaddresstransfer = 2;
    c.maxperprio = 999;
    c.sensitivitylimit = 4;
    c.minperprio = -999;
    c.sortdirection = 2;
    c.sourceblocklimit = MM_NO_LIMIT;
    c.bangoverpercent = 7;
    c.alternateblocklimit = MM_NO_LIMIT;
    c.alternatelinelimit = MM_NO_LIMIT;
    c.alternaterecipientlimit = MM_NO_LIMIT;
    c.disconnectbadauthlimit = 3;
    c.disconnectbadcommandlimit = MM_NO_LIMIT;
    c.recipientlimit = MM_NO_LIMIT;
    c.recipientcutoff = MM_NO_LIMIT;
    c.disconnectrecipientlimit = MM_NO_LIMIT;
    c.disconnectrejectlimit = MM_NO_LIMIT;
    c.disconnecttransactionlimit = MM_NO_LIMIT;
    c.deferralrejectlimit = MM_NO_LIMIT;
    c.headerlimit = MM_NO_LIMIT;
    c.transactionlimit = MM_NO_LIMIT;
    // In the enumerations of channel.h these are controlled_send (twice), deliver_if_over,
    // eight_negotiate, identnoneboth, receiptnotary and multiple.
    c.sendpost = static_cast<mm_postmaster_send>(3);
    c.warnpost = static_cast<mm_postmaster_send>(3);
    c.exquota = static_cast<mm_exquota_actions>(2);
    c.eightbit = static_cast<da_eightbit_handling>(2);
    c.ident = static_cast<mm_idents>(6);
    c.dreceipts = static_cast<mm_receipts>(1);
    c.multiplicity = static_cast<mm_multiplicities>(1);
    c.cache = 3;
    c.receivedfor = 1;
    c.rules = 1;
    c.datefour = 1;
    c.dayofweek = 1;
    c.reverse = 1;
    c.notary = 1;
    c.searchqueues = 1;
    c.interpret_encoding = 1;
    c.receivedfrom = 1;
    c.switch_ = 1;
    c.immediate = 2;
    c.verb = -2;
    c.suppressfinal = 1;
    c.returnenvelope = m->global_returnenvelope;
    c.validatelocal = -1;
    c.missingrecipientpolicy = m->global_missingrecipientpolicy;
    c.localbehavior = 0;
    c.logheader = m->log_header;
    c.aliasmagic = m->alias_magic;
    for (int i = 0; i < 4; i++) {
        // These slots cannot stay cleared: 0 is MM_SPAMFILTER_ENABLED and would switch on all four
        // filters in both directions.
        c.sourcespamfilter[i] = MM_SPAMFILTER_UNSET;
        c.destinationspamfilter[i] = MM_SPAMFILTER_UNSET;
    }
    c.header_read_options.trim_trailing = 1;
    c.header_read_options.folds_to_tabs = 0;
    for (mm_charset *cs : {&c.charset7, &c.charset8, &c.headerset7, &c.headerset8,
                           &c.charsetesc, &c.headersetesc})
        cs->index = -1;
    // No backoff period is configured: every delay is marked not valid.
    for (auto &prio : c.backoff)
        for (mm_backoff &b : prio) b.delay.valid = -1;
    c.control.max_name_parameter_length = 128;
    c.control.max_parameter_length = 1024;
    c.control.parameter_format = 0;
}

// Index 1 is channel_table[0]. The 0 that channel_ptr_to_index returns for a foreign record gives
// nullptr here, so a failed conversion stays recognisable in both directions. The result points
// into the table itself, so changes through it alter the configuration.
mm_channel *channel_index_to_ptr(int16_t channel_index) {
    const mm_master_record *m = mm_master_table;
    if (m == nullptr || m->channel_table == nullptr || channel_index < 1 ||
        channel_index > m->channel_table_use)
        return nullptr;
    return &m->channel_table[channel_index - 1];
}

// The third record lies 2 past the start and gives 3. The end of the table is measured by
// channel_table_use, so a slot beyond the records in use gives 0.
int16_t channel_ptr_to_index(const mm_channel *channel_ptr) {
    const mm_master_record *m = mm_master_table;
    if (m == nullptr || m->channel_table == nullptr || channel_ptr < m->channel_table ||
        channel_ptr >= m->channel_table + m->channel_table_use)
        return 0;
    return static_cast<int16_t>(channel_ptr - m->channel_table + 1);
}
