/* channel_display.cpp - the lines of a channel definition (see channel_display.h).
 *
 * Line numbers 0..49 each have a condition and a text; a call writes the first line from
 * *state on whose condition holds. Flag lines (5..14) append one keyword per field, chosen by
 * the field's value; a value without a keyword appends nothing. Texts: string handles as
 * their pool strings, channel names up to their first blank or NUL, numbers in decimal.
 * bangoverpercent is shown by its stored values (0, 3, 4, 7, 28). Backoff lines need the
 * period writer registered with mm_set_period_encoder; without it they are not written.
 */
#include "config/channel_display.h"

#include <cstdio>
#include <initializer_list>
#include <utility>

#include "config/channel_keywords.h"
#include "config/pools.h"
#include "core/numbers.h"
#include "core/vstring.h"

namespace {

// Appends the word of `value` from a list of one word per value from `first` on (nil where
// the value has none).
void pick(vstring *b, int32_t value, std::initializer_list<const char *> list, int32_t first = 0) {
    // The subtraction turns a stored value into a list position. With `first` at -2, the values
    // -2, 0 and 2 become positions 0, 2 and 4; with `first` at 1, a value of 0 becomes -1 and
    // falls out. The order of the words must follow the stored numbers, and a nil holds the place
    // of a number without a word.
    const int32_t i = value - first;
    // The range test comes before the indexing, so a stored value beyond the list adds nothing
    // instead of reading past its end. An opertype of 4, set by conditional_passthrough, meets a
    // list of four words and is dropped here.
    if (i < 0 || i >= static_cast<int32_t>(list.size())) return;
    const char *w = list.begin()[i];
    if (w) catvstrings(b, w);
}

// A nonzero value counts as yes, not just 1. No separator is added here; a word brings its own
// trailing blank where another word may follow.
void yesno(vstring *b, int32_t value, const char *yes, const char *no) {
    catvstrings(b, value ? yes : no);
}

void number(vstring *b, int32_t v) { catinteger(b, v, 10, 0); }

// Zero is what the clearing keywords store in a handle field, and a negative number is what the
// pool returns when it has no room, so both count as not set.
bool handle_set(int32_t h) { return h > 0; }

void pool_text(vstring *b, int32_t h) {
    vstring v{};
    mm_get_pool_string(&v, h);
    catvstring(b, &v);
}

// Channel names are padded with blanks, so a blank in the first position stands for an empty
// field. The keyword nosaslswitchchannel produces this state by filling the name with blanks.
bool name_set(const ch_chancode name) { return name[0] != ' '; }

void name_text(vstring *b, const ch_chancode name) { catchancode(b, 256, name); }

// Appends the notices of one list, up to its first 0.
void notices(vstring *b, const int32_t (&list)[MM_NOTICE_ENTRIES]) {
    for (int32_t v : list) {
        // Notices values must be positive, so 0 can mark the end: {1, 3, 7, 0} gives "1 3 7 " with
        // its trailing blank. A list that is full has no 0 and ends with the array.
        if (v == 0) break;
        number(b, v);
        catchar(b, ' ');
    }
}

// A delay.valid of 0 marks a configured period, while cleared entries hold -1. The backoff lines
// ask this before they write their label, so a channel without periods shows no bare label.
bool has_backoff(const mm_backoff (&list)[MM_BACKOFF_ENTRIES]) {
    for (const mm_backoff &e : list)
        if (e.delay.valid == 0) return true;
    return false;
}

// Appends the configured periods of one list; false when no period writer is registered.
bool backoffs(vstring *b, const mm_backoff (&list)[MM_BACKOFF_ENTRIES]) {
    bool first = true;
    for (const mm_backoff &e : list) {
        // An unset entry is skipped and does not end the list. For that reason `first`, and not
        // the position in the array, decides whether a separating blank is due.
        if (e.delay.valid != 0) continue;
        vstring p{};
        // The label is already in `b` when this gives up. That leaves no trace, because the false
        // travels up through write_line and the half-built line is a local of mm_display_channel,
        // dropped before the next number is tried.
        if (!mm_encode_period(&p, &e.delay)) return false;
        if (!first) catchar(b, ' ');
        catvstring(b, &p);
        first = false;
    }
    return true;
}

// The position of a word is the stored address type, so this order is tied to the enum values that
// the sourceroute, percents and bangstyle keywords store.
constexpr const char *kAddressTypes[] = {"SOURCEROUTE ", "PERCENTS ", "BANGSTYLE "};

void address_type(vstring *b, int32_t v) {
    pick(b, v, {kAddressTypes[0], kAddressTypes[1], kAddressTypes[2]});
}

void flag_line(vstring *b, int line, const mm_channel &c) {
    char label[48];
    std::snprintf(label, sizeof label, "channel flags #%d       = ", line - 5);
    catvstrings(b, label);
    switch (line) {
    case 5:
        pick(b, c.direction, {"BIDIRECTIONAL ", "MASTER_ONLY ", "SLAVE_ONLY "});
        pick(b, c.multiplicity, {"SINGLE ", "MULTIPLE ", "SINGLE_SYSTEM "});
        pick(b, c.immediate, {"IMMEDIATE ", "IMMNONURGENT ", "IMMNORMAL ", "IMMURGENT ", "PERIODIC "});
        yesno(b, c.service_all, "SERVICEALL", "NOSERVICEALL");
        break;
    case 6:
        // Without SMTP the MX, ident and EHLO words are left out, whatever those fields hold. The
        // opertype word below is written in both cases.
        if (c.smtp == smtp_none) {
            catvstrings(b, "NOSMTP ");
        } else {
            // The list starts at 1 because smtp_none took the other branch: 1 gives SMTP_CRLF, 4
            // gives SMTP and 5 gives LMTP_CRLF.
            pick(b, c.smtp, {"SMTP_CRLF ", "SMTP_CR ", "SMTP_LF ", "SMTP ", "LMTP_CRLF ", "LMTP_CR ",
                             "LMTP_LF ", "LMTP "}, 1);
            pick(b, c.mx, {"DEFAULTMX ", "MX ", "NOMX ", "RANDOMMX ", "NODNS "});
            pick(b, c.ident, {"IDENTNONESYMBOLIC ", "IDENTTCPSYMBOLIC ", "IDENTMIBSYMBOLIC ",
                              "IDENTNONENUMERIC ", "IDENTTCPNUMERIC ", "IDENTMIBNUMERIC ",
                              "IDENTNONE ", "IDENTTCP ", "IDENTMIB ", "IDENTNONELIMITED ",
                              "IDENTTCPLIMITED ", "IDENTMIBLIMITED ", "IDENTNONEHELO ",
                              "IDENTTCPHELO ", "IDENTMIBHELO "});
            // The EHLO keywords store -2, -1, 1 and 2, hence the start at -2. The nil keeps the
            // place of 0, so that 1 still lands on "EHLO ".
            pick(b, c.ehlo, {"REFUSEEHLO ", "NOEHLO ", nullptr, "EHLO ", "CHECKEHLO "}, -2);
        }
        pick(b, c.opertype, {"DEFAULT", "SUBMIT", "RELAY", "PASSTHROUGH"});
        break;
    case 7:
        pick(b, c.sendpost, {"NOSENDPOST ", "ERRSENDPOST ", "COPYSENDPOST ", nullptr, "SENDPOST "});
        pick(b, c.warnpost, {"NOWARNPOST ", "ERRWARNPOST ", "COPYWARNPOST ", nullptr, "WARNPOST "});
        yesno(b, c.sendhead, "POSTHEADONLY ", "POSTHEADBODY ");
        pick(b, c.headerinc, {"HEADERINC ", "HEADERBOTTOM ", "HEADEROMIT "});
        yesno(b, c.exproute, "EXPROUTE ", "NOEXPROUTE ");
        break;
    case 8:
        yesno(b, c.logging, "LOGGING ", "NOLOGGING ");
        yesno(b, c.grey, "GREY ", "NOGREY ");
        pick(b, c.restricted_encoding, {"NORESTRICTED ", "RESTRICTED ", "UNRESTRICTED "});
        pick(b, c.do_security, {"RETAINSECURITYMULTIPARTS ", "PROCESSSECURITYMULTIPARTS ",
                                "CONDITIONALSECURITYMULTIPARTS "});
        break;
    case 9:
        pick(b, c.eightbit, {"SEVENBIT ", "EIGHTBIT ", "EIGHTNEGOTIATE ", "EIGHTSTRICT ",
                             "UTF8HEADER ", "UTF8NEGOTIATE ", "UTF8STRICT "});
        yesno(b, c.headertrim, "HEADERTRIM ", "NOHEADERTRIM ");
        yesno(b, c.headerread, "HEADERREAD ", "NOHEADERREAD ");
        yesno(b, c.rules, "RULES ", "NORULES ");
        break;
    case 10:
        if (c.multigate) catvstrings(b, "MULTIGATE ");
        if (c.master_debug) catvstrings(b, "MASTER_DEBUG ");
        if (c.slave_debug) catvstrings(b, "SLAVE_DEBUG ");
        // A period of 1 is taken as the plain case and not shown; 2 gives "PERIOD 2".
        if (c.period != 1) {
            catvstrings(b, "PERIOD ");
            number(b, c.period);
        }
        break;
    case 11:
        yesno(b, c.nolocaluser, "NOLOCALUSER ", "LOCALUSER ");
        if (c.x_env_to) catvstrings(b, "X_ENV_TO ");
        // The stored values are sparse, so a word list indexed by value would need 29 places for
        // five words; the switch names the values instead.
        switch (c.bangoverpercent) {
        case MM_BANG_NONE:
            catvstrings(b, "NOBANGORPERCENT ");
            break;
        case MM_BANG_PERCENTONLY:
            catvstrings(b, "PERCENTONLY ");
            break;
        case MM_BANG_BANGONLY:
            catvstrings(b, "BANGONLY ");
            break;
        case MM_BANG_NOBANGOVERPERCENT:
            catvstrings(b, "NOBANGOVERPERCENT ");
            break;
        case MM_BANG_BANGOVERPERCENT:
            catvstrings(b, "BANGOVERPERCENT ");
            break;
        default:
            break;
        }
        pick(b, c.dreceipts, {"REPORTHEADER ", "REPORTNOTARY ", "REPORTSUPPRESS ", "REPORTBOTH "});
        for (const auto &[v, w] : {std::pair{c.expandlimit, "EXPANDLIMIT "},
                                   std::pair{c.recipientlimit, "RECIPIENTLIMIT "},
                                   std::pair{c.recipientcutoff, "RECIPIENTCUTOFF "}}) {
            // MM_NO_LIMIT marks an unlimited field and is passed over, while a limit of 0 is a
            // real limit and is shown.
            if (v == MM_NO_LIMIT) continue;
            catvstrings(b, w);
            number(b, v);
            catchar(b, ' ');
        }
        break;
    case 12:
        pick(b, c.switch_, {"NOSWITCHCHANNEL ", "ALLOWSWITCHCHANNEL ", "SWITCHCHANNEL "});
        yesno(b, c.remotehost, "REMOTEHOST ", "NOREMOTEHOST ");
        yesno(b, c.datefour, "DATEFOUR ", "DATETWO ");
        yesno(b, c.dayofweek, "DAYOFWEEK ", "NODAYOFWEEK ");
        break;
    case 13:
        yesno(b, c.defragment, "DEFRAGMENT ", "NODEFRAGMENT ");
        pick(b, c.exquota, {"NOEXQUOTA ", "HOLDEXQUOTA ", "EXQUOTA "});
        yesno(b, c.reverse, "REVERSE ", "NOREVERSE ");
        yesno(b, c.convert_octet_stream, "CONVERT_OCTET_STREAM ", "NOCONVERT_OCTET_STREAM ");
        break;
    default:
        yesno(b, c.vostrel, "VOSTREL ", "NOVOSTREL ");
        yesno(b, c.interpret_encoding, "INTERPRETENCODING ", "IGNOREENCODING ");
        pick(b, c.suppressfinal, {"INCLUDEFINAL ", "USEINTERMEDIATE ", "SUPPRESSFINAL "});
        yesno(b, c.receivedfrom, "RECEIVEDFROM ", "NORECEIVEDFROM ");
        if (c.logicaldisk != 0) {
            catvstrings(b, "LOGICALDISK ");
            number(b, c.logicaldisk);
            catchar(b, ' ');
        }
        pick(b, c.validatelocal, {"VALIDATELOCALNONE ", "VALIDATELOCALSYSTEM ",
                                  "VALIDATELOCALPROFILE ", "VALIDATELOCALDROVEBOX ",
                                  "VALIDATELOCALMSGSTORE ", "VALIDATELOCALEXTERNAL "});
        pick(b, c.etrn, {"BLOCKETRN ", "SILENTETRN ", "ALLOWETRN ", "DOMAINETRN ", "DISABLEETRN "}, 1);
        pick(b, c.turn, {"NOTURN", "TURN_IN", "TURN_OUT", "TURN"});
        break;
    }
}

// Appends the label of a line.
void labelled(vstring *b, const char *label) { catvstrings(b, label); }

// Lines 0..14: the channel name, its description and filters, and the flag lines.
bool head_line(int n, const mm_channel &c, int32_t format, vstring *b) {
    switch (n) {
    case 0: {
        const int32_t f = format & 3;
        if (f == 3) return false;
        catvstrings(b, f == 0 ? "channel                = "
                       : f == 1 ? "forward channel        = "
                                : "backward channel       = ");
        name_text(b, c.chancode);
        return true;
    }
    case 1:
        labelled(b, "channel description    = ");
        pool_text(b, c.description);
        return true;
    case 2:
        labelled(b, "channel user filter    = ");
        pool_text(b, c.sieve);
        return true;
    case 3:
        labelled(b, "dest channel filter    = ");
        pool_text(b, c.destinationsieve);
        return true;
    case 4:
        labelled(b, "source channel filter  = ");
        pool_text(b, c.sourcesieve);
        return true;
    case 5: case 6: case 7: case 8: case 9: case 10: case 11: case 12: case 13: case 14:
        flag_line(b, n, c);
        return true;
    default:
        return false;
    }
}

// Lines 15..28: host names, character sets, sizes, address types and the official host.
bool host_and_size_line(int n, const mm_channel &c, vstring *b) {
    switch (n) {
    case 15:
        if (orve::cs_len(&c.sendetrn) == 0) return false;
        labelled(b, "etrn to send           = ");
        catshortvstring(b, &c.sendetrn);
        return true;
    case 16:
        if (!handle_set(c.defaulthost[0])) return false;
        labelled(b, "defaulthost            = ");
        pool_text(b, c.defaulthost[0]);
        // A second default host is shown just along with a first one; a value in the second slot
        // alone is never reached.
        if (handle_set(c.defaulthost[1])) {
            catchar(b, ' ');
            pool_text(b, c.defaulthost[1]);
        }
        return true;
    case 17:
        if (!handle_set(c.returnaddress)) return false;
        labelled(b, "returnaddress          = ");
        pool_text(b, c.returnaddress);
        return true;
    case 18:
        if (!handle_set(c.returnpersonal)) return false;
        labelled(b, "returnpersonal         = ");
        pool_text(b, c.returnpersonal);
        return true;
    case 19: {
        const std::pair<const mm_charset *, const char *> sets[] = {
            {&c.charset7, "(7) "}, {&c.charset8, "(8) "}, {&c.charsetesc, "(esc) "}};
        // The label waits for the first set that has a name. If none of the three has one, nothing
        // was written and the false makes the walk go on.
        bool any = false;
        for (const auto &[cs, tag] : sets) {
            if (!handle_set(cs->name)) continue;
            if (!any) labelled(b, "text/plain charset def = ");
            any = true;
            catvstrings(b, tag);
            pool_text(b, cs->name);
            catchar(b, ' ');
            // The index is the one looked up when the charset keyword was read, which is -1 if no
            // finder was registered at that time.
            number(b, cs->index);
            catchar(b, ' ');
        }
        return any;
    }
    case 20:
        if (!handle_set(c.lastresort)) return false;
        labelled(b, "last resort host       = ");
        pool_text(b, c.lastresort);
        return true;
    case 21:
        if (c.linelength <= 0) return false;
        labelled(b, "linelength             = ");
        number(b, c.linelength);
        return true;
    case 22:
        if (c.addrsperjob <= 0) return false;
        labelled(b, "addrsperjob            = ");
        number(b, c.addrsperjob);
        return true;
    case 23:
        if (c.filesperjob <= 0) return false;
        labelled(b, "filesperjob            = ");
        number(b, c.filesperjob);
        return true;
    case 24:
        // Unlike the three sizes above, where zero or less hides the line, this field is hidden by
        // the no-limit value.
        if (c.addrsperfile == MM_NO_LIMIT) return false;
        labelled(b, "addrsperfile           = ");
        number(b, c.addrsperfile);
        return true;
    case 25:
        labelled(b, "channel env addr type  = ");
        address_type(b, c.envelope_address_type);
        return true;
    case 26:
        labelled(b, "channel hdr addr type  = ");
        address_type(b, c.header_address_type);
        return true;
    case 27:
        labelled(b, "channel official host  = ");
        // The name is copied by its counted length, so it does not need a NUL at its end.
        catnchar(b, c.official_hostname.body, orve::cs_len(&c.official_hostname));
        return true;
    case 28:
        if (!handle_set(c.local_alias)) return false;
        labelled(b, "channel local alias    = ");
        pool_text(b, c.local_alias);
        return true;
    default:
        return false;
    }
}

// Lines 29..43: queues, after parameters, daemon and user, notices, identifiers, backoffs.
bool queue_and_list_line(int n, const mm_channel &c, vstring *b) {
    switch (n) {
    case 29: case 30: case 31: case 32: {
        const int i = n - 29;
        if (c.queue[i] == 0) return false;
        catvstrings(b, "channel queue ");
        number(b, i);
        catvstrings(b, " name   = ");
        pool_text(b, c.queue[i]);
        return true;
    }
    case 33:
        labelled(b, "channel after params    = ");
        for (int i = 0; i < 5; i++) {
            // An empty slot is skipped but the others keep their numbers: if slot 2 alone holds X,
            // the text is "[2] X ". The line is written even when all five are empty.
            if (orve::cs_len(&c.afters[i]) == 0) continue;
            catchar(b, '[');
            number(b, i);
            catvstrings(b, "] ");
            catshortvstring(b, &c.afters[i]);
            catchar(b, ' ');
        }
        return true;
    case 34:
        if (!handle_set(c.daemon)) return false;
        labelled(b, "channel daemon name    = ");
        pool_text(b, c.daemon);
        return true;
    case 35:
        labelled(b, "channel user name      = ");
        name_text(b, c.user);
        return true;
    case 36:
        labelled(b, "urgentnotices          = ");
        notices(b, c.notices[MM_URGENT]);
        return true;
    case 37:
        labelled(b, "normalnotices          = ");
        notices(b, c.notices[MM_NORMAL]);
        return true;
    case 38:
        labelled(b, "nonurgentnotices       = ");
        notices(b, c.notices[MM_NONURGENT]);
        return true;
    case 39:
        labelled(b, "channel rightslist ids = ");
        for (const ch_chancode &id : c.ids[required_list]) {
            // An unused slot begins with a blank and is stepped over, so a name after a gap is
            // still shown.
            if (id[0] == ' ') continue;
            name_text(b, id);
            catchar(b, ' ');
        }
        return true;
    case 40:
        if (!handle_set(c.interfaceaddress)) return false;
        labelled(b, "interface address      = ");
        pool_text(b, c.interfaceaddress);
        return true;
    case 41: case 42: case 43: {
        const int p = n == 41 ? MM_NONURGENT : n == 42 ? MM_NORMAL : MM_URGENT;
        if (!has_backoff(c.backoff[p])) return false;
        labelled(b, n == 41 ? "nonurgentbackoff       = "
                    : n == 42 ? "normalbackoff          = "
                              : "urgentbackoff          = ");
        return backoffs(b, c.backoff[p]);
    }
    default:
        return false;
    }
}

// Lines 44..49: the local behavior flags and the channels a message may move to.
bool flag_and_channel_line(int n, const mm_channel &c, vstring *b) {
    switch (n) {
    case 44: {
        labelled(b, "local behavior flags   = %x");
        char hex[16];
        // The cast gives %x the unsigned value it expects; 32 bits need at most eight digits and a
        // NUL, which fit in the buffer.
        std::snprintf(hex, sizeof hex, "%x", static_cast<unsigned>(c.localbehavior));
        catvstrings(b, hex);
        return true;
    }
    case 45:
        if (!name_set(c.expandchannel)) return false;
        labelled(b, "expandchannel          = ");
        name_text(b, c.expandchannel);
        return true;
    case 46:
        if (!name_set(c.notificationchannel)) return false;
        labelled(b, "notificationchannel    = ");
        name_text(b, c.notificationchannel);
        return true;
    case 47:
        if (!name_set(c.dispositionchannel)) return false;
        labelled(b, "dispositionchannel     = ");
        name_text(b, c.dispositionchannel);
        return true;
    case 48:
        if (!name_set(c.saslchannel)) return false;
        labelled(b, "saslswitchchannel      = ");
        name_text(b, c.saslchannel);
        return true;
    case 49:
        if (!name_set(c.tlschannel)) return false;
        labelled(b, "tlsswitchchannel       = ");
        name_text(b, c.tlschannel);
        return true;
    default:
        return false;
    }
}

// Writes line `n` into `b` when its condition holds.
bool write_line(int n, const mm_channel &c, int32_t format, vstring *b) {
    // The caller declares its line without a value and the functions below only append, so the
    // length has to be reset first.
    b->length = 0;
    // These bounds must match the case labels of the four functions. A number sent to the wrong
    // one would meet its default case and the line would silently disappear from the walk.
    if (n < 15) return head_line(n, c, format, b);
    if (n < 29) return host_and_size_line(n, c, b);
    if (n < 44) return queue_and_list_line(n, c, b);
    return flag_and_channel_line(n, c, b);
}

} // namespace

void mm_display_channel(int32_t *state, const mm_channel *chan, int32_t format, vstring *buffer) {
    if (chan == nullptr) {
        *state = 0;
        return;
    }
    for (int32_t n = *state; n >= 0 && n <= MM_DISPLAY_LAST_LINE; n++) {
        vstring line;
        if (write_line(n, *chan, format, &line)) {
            // The buffer is touched just here, after a line is complete, so the call that ends the
            // walk leaves the caller's last line in place.
            orve::cs_set(buffer, line.body, line.length);
            *state = n + 1;
            return;
        }
    }
    *state = 0;
}
