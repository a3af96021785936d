/* channel_keywords.cpp - the channel keyword table, the effect of every keyword, and the
 * tokenizer of one channel line (see channel_keywords.h).
 *
 * Every keyword's effect is one descriptor: the kind of effect, the form of its argument, the
 * field it sets (an offset into mm_channel) and its values and messages. Most kinds are
 * generic (set a field, add and remove flags, read a number with its range check, store a
 * string in pool 0); the rest (lists, SMTP forms, queues, afters, identifiers) have their own
 * case. Arguments: string arguments are cut at 256, lose enclosing quotes, and are lower-cased
 * for daemon and user unless quoted; short arguments are cut at 40 and upper-cased (sendetrn
 * keeps its case); channel-name arguments are the word's 32-character lower-cased form.
 * Numbers are read with getnum, blank as the only terminator.
 */
#include "config/channel_keywords.h"
#include "syntax/iso8601.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <string_view>

#include "config/pools.h"
#include "core/numbers.h"
#include "core/vstring.h"

namespace {

// Action codes: one per distinct effect, synonyms share one.
enum kw_action : int16_t {
    // A code is an index into kDescs and is carried in the keyword table as a 16-bit number. Code
    // 0 is a real action, kw_percents, so "no action" has to be written as -1 in the line state
    // and in the result of the search.
    kw_percents, kw_sourceroute, kw_acceptalladdresses, kw_acceptvalidaddresses, kw_addlineaddrs,
    kw_addreturnpath, kw_addrsperfile, kw_addrsperjob, kw_after, kw_aliasdetourhost, kw_aliaslocal,
    kw_aliasmagic, kw_aliasoptindetourhost, kw_aliaspostmaster, kw_aliaswild, kw_allowetrn,
    kw_allowswitchchannel, kw_alternateblocklimit, kw_alternatechannel, kw_alternatelinelimit,
    kw_alternaterecipientlimit, kw_authrewrite, kw_autosecretary, kw_backoff, kw_bangonly,
    kw_bangoverpercent, kw_bangstyle, kw_bidirectional, kw_blocketrn, kw_blocklimit,
    kw_sourcespamfilter, kw_cacheeverything, kw_cachefailures, kw_cachesuccesses, kw_channelfilter,
    kw_charset7, kw_charset8, kw_charsetesc, kw_checkehlo, kw_commentinc, kw_commentmap,
    kw_commentomit, kw_commentstrip, kw_commenttotal, kw_conditional_passthrough,
    kw_conditional_relay, kw_conditionalsecuritymultiparts, kw_connectalias, kw_connectcanonical,
    kw_contchar, kw_contposition, kw_convert_octet_stream, kw_copysendpost, kw_copywarnpost,
    kw_daemon, kw_datefour, kw_datetwo, kw_dayofweek, kw_defaulthost, kw_defaultmx,
    kw_defaultnameservers, kw_deferralrejectlimit, kw_deferred, kw_defragment, kw_deliveryflags,
    kw_dequeue_removeroute, kw_description, kw_destinationspamfilter,
    kw_destinationspamfilteroptin, kw_destinationflowthrough, kw_destinationnosolicit,
    kw_destinationspamfilter2, kw_destinationspamfilter2optin, kw_destinationspamfilter3,
    kw_destinationspamfilter3optin, kw_destinationspamfilter4, kw_destinationspamfilter4optin,
    kw_disabledestinationspamfilter, kw_disabledestinationspamfilter2,
    kw_disabledestinationspamfilter3, kw_disabledestinationspamfilter4, kw_disableetrn,
    kw_disablesourcespamfilter, kw_disablesourcespamfilter2, kw_disablesourcespamfilter3,
    kw_disablesourcespamfilter4, kw_disconnectbadauthlimit, kw_disconnectbadcommandlimit,
    kw_disconnectrecipientlimit, kw_disconnectrejectlimit, kw_disconnecttransactionlimit,
    kw_dispositionchannel, kw_domainetrn, kw_domainvrfy, kw_dropblank, kw_ehlo, kw_eightbit,
    kw_eightnegotiate, kw_eightstrict, kw_enqueue_removeroute, kw_errsendpost, kw_errwarnpost,
    kw_expandchannel, kw_expandlimit, kw_expnallow, kw_expndefault, kw_expndisable, kw_exproute,
    kw_exquota, kw_fileinto, kw_filesperjob, kw_filter, kw_flagtransfer, kw_flowthrough,
    kw_foreign, kw_forwardcheckdelete, kw_forwardchecknone, kw_forwardchecktag,
    kw_generatemessagehash, kw_goldmail, kw_grantid, kw_grey, kw_header_733, kw_header_822,
    kw_header_uucp, kw_headerbottom, kw_headerfoldpreserve, kw_headerfoldremove, kw_headerinc,
    kw_headerlabelalignment, kw_headerlimit, kw_headerlineincrement, kw_headerlinelength,
    kw_headeromit, kw_headerread, kw_headerset7, kw_headerset8, kw_headersetesc,
    kw_headertrailingpreserve, kw_headertrailingremove, kw_headertrim, kw_holdexquota,
    kw_holdlimit, kw_identmib, kw_identmibhelo, kw_identmiblimited, kw_identmibnumeric,
    kw_identmibsymbolic, kw_identnone, kw_identnonehelo, kw_identnonelimited, kw_identnonenumeric,
    kw_identnonesymbolic, kw_identtcp, kw_identtcphelo, kw_identtcplimited, kw_identtcpnumeric,
    kw_identtcpsymbolic, kw_ignoreencoding, kw_immediate, kw_immnonurgent, kw_immnormal,
    kw_immurgent, kw_improute, kw_includefinal, kw_inner, kw_innertrim, kw_interfaceaddress,
    kw_interpretencoding, kw_kanji_dec, kw_kanji_jis, kw_language, kw_lastresort, kw_linelength,
    kw_linelimit, kw_lmtp_crorlf, kw_lmtp_cr, kw_lmtp_crlf, kw_lmtp_lf, kw_localbehavior,
    kw_localuser, kw_localvrfy, kw_logging, kw_logheader, kw_logicaldisk, kw_loopcheck,
    kw_mailfromdnsverify, kw_master, kw_master_debug, kw_maxblocks, kw_maxfiles, kw_maxheaderaddrs,
    kw_maxheaderchars, kw_maxjobs, kw_maxlines, kw_maxperiodicnonurgent, kw_maxperiodicnormal,
    kw_maxperiodicurgent, kw_maxprocchars, kw_maysasl, kw_maysaslclient, kw_maysaslserver,
    kw_maytls, kw_maytlsclient, kw_maytlsserver, kw_minperiodicnonurgent, kw_minperiodicnormal,
    kw_minperiodicurgent, kw_missingrecipientpolicy, kw_msexchange, kw_multigate, kw_multiple,
    kw_mustsasl, kw_mustsaslclient, kw_mustsaslserver, kw_musttls, kw_musttlsclient,
    kw_musttlsserver, kw_mx, kw_nameparameterlengthlimit, kw_nameservers, kw_noaddlineaddrs,
    kw_noaddreturnpath, kw_nobangorpercent, kw_nobangoverpercent, kw_noblocklimit, kw_nocache,
    kw_nochannelfilter, kw_noconvert_octet_stream, kw_nodayofweek, kw_nodefaulthost, kw_nodeferred,
    kw_nodefragment, kw_nodns, kw_nodropblank, kw_noehlo, kw_noexproute, kw_noexquota,
    kw_nofileinto, kw_nofilter, kw_noflagtransfer, kw_noflowthrough, kw_noforeign, kw_nogoldmail,
    kw_nogrey, kw_noheaderread, kw_noheadertrim, kw_noimproute, kw_noinner, kw_noinnertrim,
    kw_nolinelimit, kw_nolocalbehavior, kw_nolocaluser, kw_nologging, kw_nologicaldisk,
    kw_noloopcheck, kw_nomailfromdnsverify, kw_nomaster_debug, kw_nomsexchange, kw_nomultigate,
    kw_nomx, kw_nonotary, kw_nonurgentafter, kw_nonurgentbackoff, kw_nonurgentblocklimit,
    kw_nonurgentnotices, kw_nonurgentqueue, kw_noreceivedfor, kw_noreceivedfrom, kw_noremotehost,
    kw_norestricted, kw_noreturnaddress, kw_noreturnpersonal, kw_noreverse, kw_normalafter,
    kw_normalbackoff, kw_normalblocklimit, kw_normalnotices, kw_normalqueue, kw_norules, kw_nosasl,
    kw_nosaslclient, kw_nosaslpassauth, kw_nosaslserver, kw_nosaslswitchchannel,
    kw_nosasltrustauth, kw_nosearchqueues, kw_nosendetrn, kw_nosendhead, kw_nosendpost,
    kw_noservice, kw_noserviceall, kw_noslave_debug, kw_nosmtp, kw_nosocks, kw_nosourcefilter,
    kw_noswitchchannel, kw_notary, kw_notices, kw_notick, kw_notificationchannel, kw_notls,
    kw_notlsclient, kw_notlsserver, kw_noturn, kw_nouma, kw_novostrel, kw_novrfy, kw_nowarnpost,
    kw_nox_env_to, kw_parameterlengthlimit, kw_passthrough, kw_pendingignore, kw_percentonly,
    kw_period, kw_periodic, kw_personalinc, kw_personalmap, kw_personalomit, kw_personalstrip,
    kw_queue, kw_port, kw_sendhead, kw_presence, kw_processsecuritymultiparts, kw_queuepriority,
    kw_randommx, kw_readreceiptmail, kw_receivedfor, kw_receivedfrom, kw_recipientcutoff,
    kw_recipientlimit, kw_refuseehlo, kw_rejectsmtp, kw_relaxheadertermination, kw_relay,
    kw_remotehost, kw_reportboth, kw_reportheader, kw_reportnotary, kw_reportsuppress,
    kw_requireid, kw_restricted, kw_retainsecuritymultiparts, kw_returnaddress, kw_returnenvelope,
    kw_returnpersonal, kw_reverse, kw_revokeid, kw_routelocal, kw_rules, kw_saslpassauth,
    kw_saslruleset, kw_saslswitchchannel, kw_sasltrustauth, kw_searchqueues, kw_secondclassafter,
    kw_secondclassblocklimit, kw_secondclassqueue, kw_sendetrn, kw_sendpost,
    kw_sensitivitycompanyconfidential, kw_sensitivitynormal, kw_sensitivitypersonal,
    kw_sensitivityprivate, kw_service, kw_serviceall, kw_sevenbit, kw_signatureprocess,
    kw_signatureremove, kw_signaturetunnel, kw_signatureverify, kw_silentetrn, kw_single,
    kw_single_sys, kw_slave, kw_slave_debug, kw_smtp_crlf, kw_smtp_cr, kw_smtp_crorlf, kw_smtp_lf,
    kw_socksnoauth, kw_socksuserpassword, kw_sourceblocklimit, kw_sourcespamfilteroptin,
    kw_sourcecommentinc, kw_sourcecommentmap, kw_sourcecommentomit, kw_sourcecommentstrip,
    kw_sourcecommenttotal, kw_sourcefilter, kw_sourceflowthrough, kw_sourcenosolicit,
    kw_sourcepersonalinc, kw_sourcepersonalmap, kw_sourcepersonalomit, kw_sourcepersonalstrip,
    kw_sourcespamfilter2, kw_sourcespamfilter2optin, kw_sourcespamfilter3,
    kw_sourcespamfilter3optin, kw_sourcespamfilter4, kw_sourcespamfilter4optin, kw_streaming,
    kw_subaddressexact, kw_subaddressrelaxed, kw_subaddresswild, kw_subdirs, kw_submit,
    kw_suppressfinal, kw_switchchannel, kw_thirdclassafter, kw_thirdclassqueue, kw_threaddepth,
    kw_tick, kw_tlsswitchchannel, kw_transactionlimit, kw_truncatesmtp, kw_turn, kw_turn_in,
    kw_turn_out, kw_uma, kw_unrestricted, kw_urgentafter, kw_urgentbackoff, kw_urgentblocklimit,
    kw_urgentnotices, kw_urgentqueue, kw_useintermediate, kw_user, kw_usereplyto, kw_useresent,
    kw_utf8header, kw_utf8negotiate, kw_utf8strict, kw_validatelocaldrovebox,
    kw_validatelocalexternal, kw_validatelocalmsgstore, kw_validatelocalnone,
    kw_validatelocalprofile, kw_validatelocalsystem, kw_verb_never, kw_verb_none, kw_verb_off,
    kw_verb_on, kw_viaaliasoptional, kw_viaaliasrequired, kw_vostrel, kw_vrfyallow, kw_vrfydefault,
    kw_vrfyhide, kw_warnpost, kw_wrapsmtp, kw_x_env_to,
    // This must stay last, since it gives the size of kDescs and the bound of the completeness
    // check. A code added above it without a descriptor stops the build at the static_assert
    // further down.
    kw_count
};

// The plain form of a keyword row, which make_table turns into the padded form. Names must be in
// lower case: words are lower-cased before the search, so a capital letter here could not match.
struct kw_row {
    const char *name;
    kw_action action;
};

// The rows must stand in byte order. Digits come before letters, and '_' comes before the
// lower-case letters, so convert_octet_stream precedes convertoctetstream. A synonym is just
// another row with the same action, as pool and queue or uucp and bangstyle show; it needs no
// descriptor of its own.
constexpr kw_row kRows[] = {
    {"733", kw_percents},
    {"822", kw_sourceroute},
    {"acceptalladdresses", kw_acceptalladdresses},
    {"acceptvalidaddresses", kw_acceptvalidaddresses},
    {"addlineaddrs", kw_addlineaddrs},
    {"addreturnpath", kw_addreturnpath},
    {"addrsperfile", kw_addrsperfile},
    {"addrsperjob", kw_addrsperjob},
    {"after", kw_after},
    {"aliasdetourhost", kw_aliasdetourhost},
    {"aliaslocal", kw_aliaslocal},
    {"aliasmagic", kw_aliasmagic},
    {"aliasoptindetourhost", kw_aliasoptindetourhost},
    {"aliaspostmaster", kw_aliaspostmaster},
    {"aliaswild", kw_aliaswild},
    {"allowetrn", kw_allowetrn},
    {"allowswitchchannel", kw_allowswitchchannel},
    {"alternateblocklimit", kw_alternateblocklimit},
    {"alternatechannel", kw_alternatechannel},
    {"alternatelinelimit", kw_alternatelinelimit},
    {"alternaterecipientlimit", kw_alternaterecipientlimit},
    {"authrewrite", kw_authrewrite},
    {"autosecretary", kw_autosecretary},
    {"backoff", kw_backoff},
    {"bangonly", kw_bangonly},
    {"bangoverpercent", kw_bangoverpercent},
    {"bangstyle", kw_bangstyle},
    {"bidirectional", kw_bidirectional},
    {"blocketrn", kw_blocketrn},
    {"blocklimit", kw_blocklimit},
    {"brightmail", kw_sourcespamfilter},
    {"cacheeverything", kw_cacheeverything},
    {"cachefailures", kw_cachefailures},
    {"cachesuccesses", kw_cachesuccesses},
    {"channelfilter", kw_channelfilter},
    {"charset7", kw_charset7},
    {"charset8", kw_charset8},
    {"charsetesc", kw_charsetesc},
    {"checkehlo", kw_checkehlo},
    {"commentinc", kw_commentinc},
    {"commentmap", kw_commentmap},
    {"commentomit", kw_commentomit},
    {"commentstrip", kw_commentstrip},
    {"commenttotal", kw_commenttotal},
    {"conditional_passthrough", kw_conditional_passthrough},
    {"conditional_relay", kw_conditional_relay},
    {"conditionalsecuritymultiparts", kw_conditionalsecuritymultiparts},
    {"connectalias", kw_connectalias},
    {"connectcanonical", kw_connectcanonical},
    {"contchar", kw_contchar},
    {"contposition", kw_contposition},
    {"convert_octet_stream", kw_convert_octet_stream},
    {"convertoctetstream", kw_convert_octet_stream},
    {"copysendpost", kw_copysendpost},
    {"copywarnpost", kw_copywarnpost},
    {"daemon", kw_daemon},
    {"datefour", kw_datefour},
    {"datetwo", kw_datetwo},
    {"dayofweek", kw_dayofweek},
    {"defaulthost", kw_defaulthost},
    {"defaultmx", kw_defaultmx},
    {"defaultnameservers", kw_defaultnameservers},
    {"deferralrejectlimit", kw_deferralrejectlimit},
    {"deferred", kw_deferred},
    {"defragment", kw_defragment},
    {"deliveryflags", kw_deliveryflags},
    {"dequeue_removeroute", kw_dequeue_removeroute},
    {"dequeueremoveroute", kw_dequeue_removeroute},
    {"description", kw_description},
    {"destinationbrightmail", kw_destinationspamfilter},
    {"destinationbrightmailoptin", kw_destinationspamfilteroptin},
    {"destinationfilter", kw_channelfilter},
    {"destinationflowthrough", kw_destinationflowthrough},
    {"destinationnosolicit", kw_destinationnosolicit},
    {"destinationspamfilter", kw_destinationspamfilter},
    {"destinationspamfilter1", kw_destinationspamfilter},
    {"destinationspamfilter1optin", kw_destinationspamfilteroptin},
    {"destinationspamfilter2", kw_destinationspamfilter2},
    {"destinationspamfilter2optin", kw_destinationspamfilter2optin},
    {"destinationspamfilter3", kw_destinationspamfilter3},
    {"destinationspamfilter3optin", kw_destinationspamfilter3optin},
    {"destinationspamfilter4", kw_destinationspamfilter4},
    {"destinationspamfilter4optin", kw_destinationspamfilter4optin},
    {"destinationspamfilteroptin", kw_destinationspamfilteroptin},
    {"disabledestinationbrightmail", kw_disabledestinationspamfilter},
    {"disabledestinationspamfilter", kw_disabledestinationspamfilter},
    {"disabledestinationspamfilter1", kw_disabledestinationspamfilter},
    {"disabledestinationspamfilter2", kw_disabledestinationspamfilter2},
    {"disabledestinationspamfilter3", kw_disabledestinationspamfilter3},
    {"disabledestinationspamfilter4", kw_disabledestinationspamfilter4},
    {"disableetrn", kw_disableetrn},
    {"disablesourcebrightmail", kw_disablesourcespamfilter},
    {"disablesourcespamfilter", kw_disablesourcespamfilter},
    {"disablesourcespamfilter1", kw_disablesourcespamfilter},
    {"disablesourcespamfilter2", kw_disablesourcespamfilter2},
    {"disablesourcespamfilter3", kw_disablesourcespamfilter3},
    {"disablesourcespamfilter4", kw_disablesourcespamfilter4},
    {"disconnectbadauthlimit", kw_disconnectbadauthlimit},
    {"disconnectbadcommandlimit", kw_disconnectbadcommandlimit},
    {"disconnectrecipientlimit", kw_disconnectrecipientlimit},
    {"disconnectrejectlimit", kw_disconnectrejectlimit},
    {"disconnecttransactionlimit", kw_disconnecttransactionlimit},
    {"dispositionchannel", kw_dispositionchannel},
    {"domainetrn", kw_domainetrn},
    {"domainvrfy", kw_domainvrfy},
    {"dropblank", kw_dropblank},
    {"ehlo", kw_ehlo},
    {"eightbit", kw_eightbit},
    {"eightnegotiate", kw_eightnegotiate},
    {"eightstrict", kw_eightstrict},
    {"enqueue_removeroute", kw_enqueue_removeroute},
    {"enqueueremoveroute", kw_enqueue_removeroute},
    {"errsendpost", kw_errsendpost},
    {"errwarnpost", kw_errwarnpost},
    {"expandchannel", kw_expandchannel},
    {"expandlimit", kw_expandlimit},
    {"expandlocal", kw_aliaslocal},
    {"expnallow", kw_expnallow},
    {"expndefault", kw_expndefault},
    {"expndisable", kw_expndisable},
    {"exproute", kw_exproute},
    {"exquota", kw_exquota},
    {"fileinto", kw_fileinto},
    {"filesperjob", kw_filesperjob},
    {"filter", kw_filter},
    {"flagtransfer", kw_flagtransfer},
    {"flowthrough", kw_flowthrough},
    {"foreign", kw_foreign},
    {"forwardcheckdelete", kw_forwardcheckdelete},
    {"forwardchecknone", kw_forwardchecknone},
    {"forwardchecktag", kw_forwardchecktag},
    {"generatemessagehash", kw_generatemessagehash},
    {"goldmail", kw_goldmail},
    {"grantid", kw_grantid},
    {"grey", kw_grey},
    {"header_733", kw_header_733},
    {"header_822", kw_header_822},
    {"header_uucp", kw_header_uucp},
    {"headerbottom", kw_headerbottom},
    {"headerfoldpreserve", kw_headerfoldpreserve},
    {"headerfoldremove", kw_headerfoldremove},
    {"headerinc", kw_headerinc},
    {"headerlabelalignment", kw_headerlabelalignment},
    {"headerlimit", kw_headerlimit},
    {"headerlineincrement", kw_headerlineincrement},
    {"headerlinelength", kw_headerlinelength},
    {"headeromit", kw_headeromit},
    {"headerread", kw_headerread},
    {"headerset7", kw_headerset7},
    {"headerset8", kw_headerset8},
    {"headersetesc", kw_headersetesc},
    {"headertrailingpreserve", kw_headertrailingpreserve},
    {"headertrailingremove", kw_headertrailingremove},
    {"headertrim", kw_headertrim},
    {"holdexquota", kw_holdexquota},
    {"holdlimit", kw_holdlimit},
    {"identmib", kw_identmib},
    {"identmibhelo", kw_identmibhelo},
    {"identmiblimited", kw_identmiblimited},
    {"identmibnumeric", kw_identmibnumeric},
    {"identmibsymbolic", kw_identmibsymbolic},
    {"identnone", kw_identnone},
    {"identnonehelo", kw_identnonehelo},
    {"identnonelimited", kw_identnonelimited},
    {"identnonenumeric", kw_identnonenumeric},
    {"identnonesymbolic", kw_identnonesymbolic},
    {"identtcp", kw_identtcp},
    {"identtcphelo", kw_identtcphelo},
    {"identtcplimited", kw_identtcplimited},
    {"identtcpnumeric", kw_identtcpnumeric},
    {"identtcpsymbolic", kw_identtcpsymbolic},
    {"ignoreencoding", kw_ignoreencoding},
    {"immediate", kw_immediate},
    {"immnonurgent", kw_immnonurgent},
    {"immnormal", kw_immnormal},
    {"immurgent", kw_immurgent},
    {"improute", kw_improute},
    {"includefinal", kw_includefinal},
    {"inner", kw_inner},
    {"innertrim", kw_innertrim},
    {"interfaceaddress", kw_interfaceaddress},
    {"interpretencoding", kw_interpretencoding},
    {"kanji_dec", kw_kanji_dec},
    {"kanji_jis", kw_kanji_jis},
    {"language", kw_language},
    {"lastresort", kw_lastresort},
    {"linelength", kw_linelength},
    {"linelimit", kw_linelimit},
    {"lmtp", kw_lmtp_crorlf},
    {"lmtp_cr", kw_lmtp_cr},
    {"lmtp_crlf", kw_lmtp_crlf},
    {"lmtp_crorlf", kw_lmtp_crorlf},
    {"lmtp_lf", kw_lmtp_lf},
    {"localbehavior", kw_localbehavior},
    {"localuser", kw_localuser},
    {"localvrfy", kw_localvrfy},
    {"logging", kw_logging},
    {"logheader", kw_logheader},
    {"logicaldisk", kw_logicaldisk},
    {"loopcheck", kw_loopcheck},
    {"mailfromdnsverify", kw_mailfromdnsverify},
    {"master", kw_master},
    {"master_debug", kw_master_debug},
    {"master_slave", kw_bidirectional},
    {"maxblocks", kw_maxblocks},
    {"maxfiles", kw_maxfiles},
    {"maxheaderaddrs", kw_maxheaderaddrs},
    {"maxheaderchars", kw_maxheaderchars},
    {"maxjobs", kw_maxjobs},
    {"maxlines", kw_maxlines},
    {"maxperiodicnonurgent", kw_maxperiodicnonurgent},
    {"maxperiodicnormal", kw_maxperiodicnormal},
    {"maxperiodicurgent", kw_maxperiodicurgent},
    {"maxprocchars", kw_maxprocchars},
    {"maysasl", kw_maysasl},
    {"maysaslclient", kw_maysaslclient},
    {"maysaslserver", kw_maysaslserver},
    {"maytls", kw_maytls},
    {"maytlsclient", kw_maytlsclient},
    {"maytlsserver", kw_maytlsserver},
    {"minperiodicnonurgent", kw_minperiodicnonurgent},
    {"minperiodicnormal", kw_minperiodicnormal},
    {"minperiodicurgent", kw_minperiodicurgent},
    {"missingrecipientpolicy", kw_missingrecipientpolicy},
    {"msexchange", kw_msexchange},
    {"multigate", kw_multigate},
    {"multiple", kw_multiple},
    {"mustsasl", kw_mustsasl},
    {"mustsaslclient", kw_mustsaslclient},
    {"mustsaslserver", kw_mustsaslserver},
    {"musttls", kw_musttls},
    {"musttlsclient", kw_musttlsclient},
    {"musttlsserver", kw_musttlsserver},
    {"mx", kw_mx},
    {"nameparameterlengthlimit", kw_nameparameterlengthlimit},
    {"nameservers", kw_nameservers},
    {"noaddlineaddrs", kw_noaddlineaddrs},
    {"noaddreturnpath", kw_noaddreturnpath},
    {"nobangorpercent", kw_nobangorpercent},
    {"nobangoverpercent", kw_nobangoverpercent},
    {"noblocklimit", kw_noblocklimit},
    {"nocache", kw_nocache},
    {"nochannelfilter", kw_nochannelfilter},
    {"noconvert_octet_stream", kw_noconvert_octet_stream},
    {"nodayofweek", kw_nodayofweek},
    {"nodefaulthost", kw_nodefaulthost},
    {"nodeferred", kw_nodeferred},
    {"nodefragment", kw_nodefragment},
    {"nodestinationfilter", kw_nochannelfilter},
    {"nodns", kw_nodns},
    {"nodropblank", kw_nodropblank},
    {"noehlo", kw_noehlo},
    {"noexproute", kw_noexproute},
    {"noexquota", kw_noexquota},
    {"nofileinto", kw_nofileinto},
    {"nofilter", kw_nofilter},
    {"noflagtransfer", kw_noflagtransfer},
    {"noflowthrough", kw_noflowthrough},
    {"noforeign", kw_noforeign},
    {"nogoldmail", kw_nogoldmail},
    {"nogrey", kw_nogrey},
    {"noheaderread", kw_noheaderread},
    {"noheadertrim", kw_noheadertrim},
    {"noimproute", kw_noimproute},
    {"noinner", kw_noinner},
    {"noinnertrim", kw_noinnertrim},
    {"nolinelimit", kw_nolinelimit},
    {"nolocalbehavior", kw_nolocalbehavior},
    {"nolocaluser", kw_nolocaluser},
    {"nologging", kw_nologging},
    {"nologicaldisk", kw_nologicaldisk},
    {"noloopcheck", kw_noloopcheck},
    {"nomailfromdnsverify", kw_nomailfromdnsverify},
    {"nomaster_debug", kw_nomaster_debug},
    {"nomsexchange", kw_nomsexchange},
    {"nomultigate", kw_nomultigate},
    {"nomx", kw_nomx},
    {"nonotary", kw_nonotary},
    {"nonrandommx", kw_mx},
    {"nonurgentafter", kw_nonurgentafter},
    {"nonurgentbackoff", kw_nonurgentbackoff},
    {"nonurgentblocklimit", kw_nonurgentblocklimit},
    {"nonurgentnotices", kw_nonurgentnotices},
    {"nonurgentqueue", kw_nonurgentqueue},
    {"noreceivedfor", kw_noreceivedfor},
    {"noreceivedfrom", kw_noreceivedfrom},
    {"noremotehost", kw_noremotehost},
    {"norestricted", kw_norestricted},
    {"noreturnaddress", kw_noreturnaddress},
    {"noreturnpersonal", kw_noreturnpersonal},
    {"noreverse", kw_noreverse},
    {"normalafter", kw_normalafter},
    {"normalbackoff", kw_normalbackoff},
    {"normalblocklimit", kw_normalblocklimit},
    {"normalnotices", kw_normalnotices},
    {"normalqueue", kw_normalqueue},
    {"norules", kw_norules},
    {"nosasl", kw_nosasl},
    {"nosaslclient", kw_nosaslclient},
    {"nosaslpassauth", kw_nosaslpassauth},
    {"nosaslserver", kw_nosaslserver},
    {"nosaslswitchchannel", kw_nosaslswitchchannel},
    {"nosasltrustauth", kw_nosasltrustauth},
    {"nosearchqueues", kw_nosearchqueues},
    {"nosendetrn", kw_nosendetrn},
    {"nosendhead", kw_nosendhead},
    {"nosendpost", kw_nosendpost},
    {"noservice", kw_noservice},
    {"noserviceall", kw_noserviceall},
    {"noslave_debug", kw_noslave_debug},
    {"nosmtp", kw_nosmtp},
    {"nosocks", kw_nosocks},
    {"nosourcefilter", kw_nosourcefilter},
    {"noswitchchannel", kw_noswitchchannel},
    {"notary", kw_notary},
    {"notices", kw_notices},
    {"notick", kw_notick},
    {"notificationchannel", kw_notificationchannel},
    {"notls", kw_notls},
    {"notlsclient", kw_notlsclient},
    {"notlsserver", kw_notlsserver},
    {"noturn", kw_noturn},
    {"nouma", kw_nouma},
    {"novostrel", kw_novostrel},
    {"novrfy", kw_novrfy},
    {"nowarnpost", kw_nowarnpost},
    {"nox_env_to", kw_nox_env_to},
    {"parameterlengthlimit", kw_parameterlengthlimit},
    {"passthrough", kw_passthrough},
    {"pendingignore", kw_pendingignore},
    {"percentonly", kw_percentonly},
    {"percents", kw_percents},
    {"period", kw_period},
    {"periodic", kw_periodic},
    {"personalinc", kw_personalinc},
    {"personalmap", kw_personalmap},
    {"personalomit", kw_personalomit},
    {"personalstrip", kw_personalstrip},
    {"pool", kw_queue},
    {"port", kw_port},
    {"postheadbody", kw_nosendhead},
    {"postheadonly", kw_sendhead},
    {"presence", kw_presence},
    {"processsecuritymultiparts", kw_processsecuritymultiparts},
    {"queue", kw_queue},
    {"queuepriority", kw_queuepriority},
    {"randommx", kw_randommx},
    {"readreceiptmail", kw_readreceiptmail},
    {"receivedfor", kw_receivedfor},
    {"receivedfrom", kw_receivedfrom},
    {"recipientcutoff", kw_recipientcutoff},
    {"recipientlimit", kw_recipientlimit},
    {"refuseehlo", kw_refuseehlo},
    {"rejectsmtp", kw_rejectsmtp},
    {"rejectsmtplonglines", kw_rejectsmtp},
    {"relaxheadertermination", kw_relaxheadertermination},
    {"relay", kw_relay},
    {"remotehost", kw_remotehost},
    {"reportboth", kw_reportboth},
    {"reportheader", kw_reportheader},
    {"reportnotary", kw_reportnotary},
    {"reportsuppress", kw_reportsuppress},
    {"requireid", kw_requireid},
    {"restricted", kw_restricted},
    {"retainsecuritymultiparts", kw_retainsecuritymultiparts},
    {"returnaddress", kw_returnaddress},
    {"returnenvelope", kw_returnenvelope},
    {"returnpersonal", kw_returnpersonal},
    {"reverse", kw_reverse},
    {"revokeid", kw_revokeid},
    {"routelocal", kw_routelocal},
    {"rules", kw_rules},
    {"saslpassauth", kw_saslpassauth},
    {"saslruleset", kw_saslruleset},
    {"saslswitchchannel", kw_saslswitchchannel},
    {"sasltrustauth", kw_sasltrustauth},
    {"searchqueues", kw_searchqueues},
    {"secondclassafter", kw_secondclassafter},
    {"secondclassblocklimit", kw_secondclassblocklimit},
    {"secondclassqueue", kw_secondclassqueue},
    {"sendetrn", kw_sendetrn},
    {"sendhead", kw_sendhead},
    {"sendpost", kw_sendpost},
    {"sensitivitycompanyconfidential", kw_sensitivitycompanyconfidential},
    {"sensitivitynormal", kw_sensitivitynormal},
    {"sensitivitypersonal", kw_sensitivitypersonal},
    {"sensitivityprivate", kw_sensitivityprivate},
    {"service", kw_service},
    {"serviceall", kw_serviceall},
    {"sevenbit", kw_sevenbit},
    {"signatureprocess", kw_signatureprocess},
    {"signatureremove", kw_signatureremove},
    {"signaturetunnel", kw_signaturetunnel},
    {"signatureverify", kw_signatureverify},
    {"silentetrn", kw_silentetrn},
    {"single", kw_single},
    {"single_sys", kw_single_sys},
    {"slave", kw_slave},
    {"slave_debug", kw_slave_debug},
    {"smtp", kw_smtp_crlf},
    {"smtp_cr", kw_smtp_cr},
    {"smtp_crlf", kw_smtp_crlf},
    {"smtp_crorlf", kw_smtp_crorlf},
    {"smtp_lf", kw_smtp_lf},
    {"socksnoauth", kw_socksnoauth},
    {"socksuserpassword", kw_socksuserpassword},
    {"sourceblocklimit", kw_sourceblocklimit},
    {"sourcebrightmail", kw_sourcespamfilter},
    {"sourcebrightmailoptin", kw_sourcespamfilteroptin},
    {"sourcecommentinc", kw_sourcecommentinc},
    {"sourcecommentmap", kw_sourcecommentmap},
    {"sourcecommentomit", kw_sourcecommentomit},
    {"sourcecommentstrip", kw_sourcecommentstrip},
    {"sourcecommenttotal", kw_sourcecommenttotal},
    {"sourcefilter", kw_sourcefilter},
    {"sourceflowthrough", kw_sourceflowthrough},
    {"sourcenosolicit", kw_sourcenosolicit},
    {"sourcepersonalinc", kw_sourcepersonalinc},
    {"sourcepersonalmap", kw_sourcepersonalmap},
    {"sourcepersonalomit", kw_sourcepersonalomit},
    {"sourcepersonalstrip", kw_sourcepersonalstrip},
    {"sourceroute", kw_sourceroute},
    {"sourcespamfilter", kw_sourcespamfilter},
    {"sourcespamfilter1", kw_sourcespamfilter},
    {"sourcespamfilter1optin", kw_sourcespamfilteroptin},
    {"sourcespamfilter2", kw_sourcespamfilter2},
    {"sourcespamfilter2optin", kw_sourcespamfilter2optin},
    {"sourcespamfilter3", kw_sourcespamfilter3},
    {"sourcespamfilter3optin", kw_sourcespamfilter3optin},
    {"sourcespamfilter4", kw_sourcespamfilter4},
    {"sourcespamfilter4optin", kw_sourcespamfilter4optin},
    {"sourcespamfilteroptin", kw_sourcespamfilteroptin},
    {"streaming", kw_streaming},
    {"subaddressexact", kw_subaddressexact},
    {"subaddressrelaxed", kw_subaddressrelaxed},
    {"subaddresswild", kw_subaddresswild},
    {"subdirs", kw_subdirs},
    {"submit", kw_submit},
    {"suppressfinal", kw_suppressfinal},
    {"switchchannel", kw_switchchannel},
    {"thirdclassafter", kw_thirdclassafter},
    {"thirdclassqueue", kw_thirdclassqueue},
    {"threaddepth", kw_threaddepth},
    {"tick", kw_tick},
    {"tlsswitchchannel", kw_tlsswitchchannel},
    {"transactionlimit", kw_transactionlimit},
    {"truncatesmtp", kw_truncatesmtp},
    {"truncatesmtplonglines", kw_truncatesmtp},
    {"turn", kw_turn},
    {"turn_in", kw_turn_in},
    {"turn_out", kw_turn_out},
    {"uma", kw_uma},
    {"unrestricted", kw_unrestricted},
    {"urgentafter", kw_urgentafter},
    {"urgentbackoff", kw_urgentbackoff},
    {"urgentblocklimit", kw_urgentblocklimit},
    {"urgentnotices", kw_urgentnotices},
    {"urgentqueue", kw_urgentqueue},
    {"useintermediate", kw_useintermediate},
    {"user", kw_user},
    {"usereplyto", kw_usereplyto},
    {"useresent", kw_useresent},
    {"utf8header", kw_utf8header},
    {"utf8negotiate", kw_utf8negotiate},
    {"utf8strict", kw_utf8strict},
    {"uucp", kw_bangstyle},
    {"validatelocaldrovebox", kw_validatelocaldrovebox},
    {"validatelocalexternal", kw_validatelocalexternal},
    {"validatelocalmsgstore", kw_validatelocalmsgstore},
    {"validatelocalnone", kw_validatelocalnone},
    {"validatelocalprofile", kw_validatelocalprofile},
    {"validatelocalsystem", kw_validatelocalsystem},
    {"verb_never", kw_verb_never},
    {"verb_none", kw_verb_none},
    {"verb_off", kw_verb_off},
    {"verb_on", kw_verb_on},
    {"viaaliasoptional", kw_viaaliasoptional},
    {"viaaliasrequired", kw_viaaliasrequired},
    {"vostrel", kw_vostrel},
    {"vrfyallow", kw_vrfyallow},
    {"vrfydefault", kw_vrfydefault},
    {"vrfyhide", kw_vrfyhide},
    {"warnpost", kw_warnpost},
    {"wrapsmtp", kw_wrapsmtp},
    {"wrapsmtplonglines", kw_wrapsmtp},
    {"x_env_to", kw_x_env_to},
};
// MM_CHANNEL_KEYWORD_COUNT sizes the padded table and bounds the search, so a keyword added to or
// taken from the rows needs the constant changed with it.
static_assert(sizeof kRows / sizeof kRows[0] == MM_CHANNEL_KEYWORD_COUNT, "keyword count");

// The blank-padded table rows built from the names.
constexpr std::array<mm_channel_keyword, MM_CHANNEL_KEYWORD_COUNT> make_table() {
    std::array<mm_channel_keyword, MM_CHANNEL_KEYWORD_COUNT> t{};
    for (int i = 0; i < MM_CHANNEL_KEYWORD_COUNT; i++) {
        int n = 0;
        // The copy stops at the name length. The longest name, sensitivitycompanyconfidential, has
        // 30 letters and so fits within the 31 characters that the search compares.
        for (; kRows[i].name[n] != '\0' && n < MM_CHANNEL_NAME_LENGTH; n++)
            t[i].name[n] = kRows[i].name[n];
        // The padding must be blanks, because name_of pads the searched word in the same way and
        // the search compares bytes: a NUL here would never equal the blank on the other side.
        for (; n < MM_CHANNEL_NAME_LENGTH; n++) t[i].name[n] = ' ';
        t[i].name[MM_CHANNEL_NAME_LENGTH] = '\0';
        t[i].action = kRows[i].action;
    }
    return t;
}

// Compares each row with the one before it. The bytes are taken as unsigned, which is how memcmp
// orders them, so the order proved here is the order that the search relies on.
constexpr bool table_sorted(const std::array<mm_channel_keyword, MM_CHANNEL_KEYWORD_COUNT> &t) {
    for (int i = 1; i < MM_CHANNEL_KEYWORD_COUNT; i++) {
        int c = 0;
        // The loop ends at the first differing byte, and `c` keeps its sign: negative when the
        // earlier row sorts first.
        for (int k = 0; k < MM_CHANNEL_NAME_LENGTH && c == 0; k++)
            c = static_cast<unsigned char>(t[i - 1].name[k]) -
                static_cast<unsigned char>(t[i].name[k]);
        // Zero is refused as well, so a name entered twice stops the build, as does a row in the
        // wrong place. Otherwise the halving search could miss a misplaced keyword, which would
        // then be taken for an identifier.
        if (c >= 0) return false;
    }
    return true;
}
static_assert(table_sorted(make_table()), "keyword rows are in ascending byte order");

} // namespace

// The table is built by the compiler and constinit rules out start-up code, so it can be searched
// even while other static objects are still being constructed.
constinit const std::array<mm_channel_keyword, MM_CHANNEL_KEYWORD_COUNT> mm_channel_keywords =
    make_table();

// Expects at least 31 readable characters in the form name_of produces: lower-cased and padded
// with blanks, with no NUL needed. The result is the action code, or -1 when the word is no
// keyword.
int16_t mm_find_channel_keyword(const char *word) {
    // Halving search over rows 1..486 on the first 31 characters.
    int left = 1, right = MM_CHANNEL_KEYWORD_COUNT;
    while (left <= right) {
        // The bounds count from 1, hence the -1 at each access. With 486 rows the first probe is
        // (1 + 486) / 2 = 243, which is element 242, and nine probes are enough because 2^9 is
        // 512.
        const int middle = (left + right) / 2;
        const int c = std::memcmp(word, mm_channel_keywords[middle - 1].name,
                                  MM_CHANNEL_KEYWORD_COMPARE);
        if (c == 0) return mm_channel_keywords[middle - 1].action;
        if (c < 0) {
            // The probed row itself is left out of the new range here and below, so the range
            // shrinks with each step and the loop ends for words that are not in the table.
            right = middle - 1;
        } else {
            left = middle + 1;
        }
    }
    return -1;
}

namespace {

// The three hooks are process-wide and atomic, so they may be registered while another thread
// reads a channel line. Their users load the pointer once into a local, so the test for nil and
// the call see the same routine. The finder starts as nil, the two period routines do not.
std::atomic<mm_charset_finder> charset_finder{nullptr};
// The ISO 8601 period routines of the date module, unless a caller registers others.
std::atomic<mm_period_decoder> period_decoder{he_decode_iso_8601p};
std::atomic<mm_period_encoder> period_encoder{he_encode_iso_8601p};

} // namespace

// The setters swap in the new routine and hand back the previous one, so a caller can put it back
// later. Passing nil unregisters the hook, and the functions below then take their fallback.
mm_charset_finder mm_set_charset_finder(mm_charset_finder f) { return charset_finder.exchange(f); }
bool mm_charset_finder_registered() { return charset_finder.load() != nullptr; }
mm_period_decoder mm_set_period_decoder(mm_period_decoder f) { return period_decoder.exchange(f); }
mm_period_encoder mm_set_period_encoder(mm_period_encoder f) { return period_encoder.exchange(f); }

// Without a finder the result is -1. Charset keywords still store the name in that case, so a
// channel can hold a named set with index -1.
int32_t mm_find_charset_index(const vstring *name) {
    const mm_charset_finder f = charset_finder.load();
    return f ? f(name) : -1;
}

bool mm_decode_period(time_vector *t, vstring *st) {
    const mm_period_decoder f = period_decoder.load();
    if (f == nullptr) {
        // The caller tests `valid` as well as the result, and -1 is the same mark that cleared
        // backoff entries carry.
        t->valid = -1;
        return false;
    }
    return f(t, st);
}

// True means that an encoder was called, not that it liked the value, since its own outcome is not
// looked at. Without an encoder `st` is left untouched; the backoff lines of the channel display
// drop the whole line in that case.
bool mm_encode_period(vstring *st, const time_vector *t) {
    const mm_period_encoder f = period_encoder.load();
    if (f == nullptr) return false;
    f(st, t);
    return true;
}

namespace {

// Kinds of effect.
enum kw_kind : uint8_t {
    k_set32,      // field := a
    k_set8,       // 8-bit field := a
    k_flags32,    // field |= a, then &= ~b
    k_flags8,     // 8-bit field |= a, then &= ~b
    k_number,     // numeric argument with its check
    k_string,     // string argument into a pool handle
    k_charset,    // string argument into an mm_charset
    k_channel,    // channel-name argument
    k_sendpost,   // sendpost and warnpost := a
    k_smtp,       // smtp := a with the effects of the SMTP and LMTP forms
    k_turn,       // turn := a; the forms that allow TURN mark the configuration
    k_user,       // user name
    k_sendetrn,   // short argument as written
    k_kanji,      // charset7 and charset8 := the set named by msg2
    k_after,      // afters[a] (all five when a is -1)
    k_queue,      // queue[a] (all five when a is -1)
    // The first name arrives as an ordinary argument. A second is taken if the next word has a dot
    // in it.
    k_defaulthost,
    // A list whose values are joined with blanks in one pool string.
    k_nameservers,
    k_notices,    // list for priority a (3: all)
    k_backoff,    // list for priority a (3: all)
    k_idgroup,    // identifier group a
    // Needs its own kind because sendetrn is a counted string, which is emptied through its
    // length.
    k_nosendetrn,
    // Clears both host slots, where a plain set would reach one.
    k_nodefaulthost,
    // Fills a channel name with blanks, the form that counts as not set.
    k_nosaslswitch,
};

// Forms of argument.
enum kw_arg : uint8_t { arg_none, arg_string, arg_short, arg_channel };

// Checks of numeric arguments.
enum kw_check : uint8_t {
    chk_none,
    chk_range,       // a..b, else msg2
    chk_period,      // at least 1
    chk_contchar,    // 0..255 into a char
    chk_blocklimit,  // also lowers min_channel_blocklimit
    chk_prioritylimit, // a value below the no-limit value sets priority_limits
    chk_altlimit,    // sets priority_limits
    // a..b, else msg2; zero or less also sets logicaldisk to 0.
    chk_subdirs,
    // a..b, else msg2; a positive value turns on subdirs if they are off.
    chk_logicaldisk,
    // Stored one higher than written; a negative value is ignored without a message.
    chk_pendingignore,
    chk_policy,      // 0..6, else ignored
};

// One record serves all kinds, so `a` and `b` change their meaning with `kind`: the value to
// store, the bits to add and remove, the bounds of a number, or a slot, priority or group. The
// defaults form a k_set32 at offset 0, the pattern by which every_action_described recognises an
// action that nobody filled in.
struct kw_desc {
    kw_kind kind = k_set32;
    kw_arg arg = arg_none;
    bool quotable = false;
    kw_check check = chk_none;
    uint16_t off = 0;
    int32_t a = 0;
    int32_t b = 0;
    const char *msg = nullptr;  // number: not an integer; string: pool full
    const char *msg2 = nullptr; // number: out of range
};

// Offsets are kept in 16 bits, and the cast would cut a larger one without a word, so the fields
// named here must lie within the first 65536 bytes of mm_channel. Members of nested structures and
// array elements may be named too.
#define OFF(field) static_cast<uint16_t>(offsetof(mm_channel, field))

// Collects the descriptors, indexed by action. Each method replaces the whole record of its
// action, so if two calls name the same action, the later one wins and nothing of the earlier one
// remains.
struct desc_builder {
    std::array<kw_desc, kw_count> d{};
    constexpr void set(kw_action k, uint16_t off, int32_t v) { d[k] = {k_set32, arg_none, false, chk_none, off, v}; }
    // The choice between set and set8 must follow the width of the field. The offset carries no
    // type, so the compiler cannot notice a 32-bit store into an 8-bit field, which would
    // overwrite the three bytes after it.
    constexpr void set8(kw_action k, uint16_t off, int32_t v) { d[k] = {k_set8, arg_none, false, chk_none, off, v}; }
    // When applied, the bits in `add` are set first and those in `remove` cleared afterwards, so a
    // bit given in both ends up cleared.
    constexpr void flags(kw_action k, uint16_t off, int32_t add, int32_t remove) {
        d[k] = {k_flags32, arg_none, false, chk_none, off, add, remove};
    }
    constexpr void flags8(kw_action k, uint16_t off, int32_t add, int32_t remove) {
        d[k] = {k_flags8, arg_none, false, chk_none, off, add, remove};
    }
    // The first keyword stores 1 and the second 0. The order is given by the meaning of the field
    // and not by the spelling: nolocaluser comes first for its field because it is the one that
    // stores 1. The fields must be 32 bits wide.
    constexpr void boolean(kw_action yes, kw_action no, uint16_t off) {
        set(yes, off, 1);
        set(no, off, 0);
    }
    // The bounds go into `a` and `b` and the range message into msg2. They count just for the
    // checks that read them; with chk_none they have no effect and whatever integer is read is
    // stored.
    constexpr void number(kw_action k, uint16_t off, const char *msg, kw_check c = chk_none,
                          int32_t lo = 0, int32_t hi = 0, const char *range = nullptr) {
        d[k] = {k_number, arg_short, false, c, off, lo, hi, msg, range};
    }
    // `msg` is the text for a full pool, and the rejected string is handed to the reader along
    // with it. `quotable` lets the tokenizer keep blanks inside quotes, which is needed for
    // arguments made of several words.
    constexpr void string(kw_action k, uint16_t off, const char *msg, bool quotable = false) {
        d[k] = {k_string, arg_string, quotable, chk_none, off, 0, 0, msg};
    }
    // The offset is that of a whole mm_charset, so that one argument fills both the name handle
    // and the index.
    constexpr void charset(kw_action k, uint16_t off, const char *msg) {
        d[k] = {k_charset, arg_string, false, chk_none, off, 0, 0, msg};
    }
    constexpr void channel(kw_action k, uint16_t off) {
        d[k] = {k_channel, arg_channel, false, chk_none, off};
    }
    // The offset stays 0, because the kinds set up this way name their fields directly in
    // apply_keyword or apply_argument. The kind must therefore be one that has its own case there.
    constexpr void special(kw_action k, kw_kind kind, kw_arg arg, int32_t a = 0,
                           const char *msg = nullptr, const char *msg2 = nullptr,
                           bool quotable = false) {
        d[k] = {kind, arg, quotable, chk_none, 0, a, 0, msg, msg2};
    }
};

// Enumerations of how messages are addressed, placed, routed and reported.
constexpr void describe_message_forms(desc_builder &b) {
    // The words of the channel display are indexed by these enum values, so a change in an enum
    // has to be followed in the word lists there.
    b.set(kw_master, OFF(direction), master_only);
    b.set(kw_slave, OFF(direction), slave_only);
    b.set(kw_bidirectional, OFF(direction), bidirectional);
    // Envelope and header address types are separate fields, so percents together with header_822
    // gives the two a different style.
    b.set(kw_percents, OFF(envelope_address_type), percents);
    b.set(kw_bangstyle, OFF(envelope_address_type), bangstyle);
    b.set(kw_sourceroute, OFF(envelope_address_type), sourceroute);
    b.set(kw_header_733, OFF(header_address_type), percents);
    b.set(kw_header_822, OFF(header_address_type), sourceroute);
    b.set(kw_header_uucp, OFF(header_address_type), bangstyle);
    // The numbers 0..4 follow the order of the words in flag line #0 of the channel display. The
    // field is 8 bits wide, hence set8.
    b.set8(kw_immediate, OFF(immediate), 0);
    b.set8(kw_immnonurgent, OFF(immediate), 1);
    b.set8(kw_immnormal, OFF(immediate), 2);
    b.set8(kw_immurgent, OFF(immediate), 3);
    b.set8(kw_periodic, OFF(immediate), 4);
    // The four sendpost forms have their own kind because they store the value in warnpost too.
    // For "nowarnpost sendpost" the result is always_send in both fields; to keep them different
    // the warnpost keyword has to come second.
    b.special(kw_sendpost, k_sendpost, arg_none, always_send);
    b.special(kw_nosendpost, k_sendpost, arg_none, never_send);
    b.special(kw_errsendpost, k_sendpost, arg_none, error_send);
    b.special(kw_copysendpost, k_sendpost, arg_none, copy_send);
    // These touch warnpost alone, so they refine an earlier sendpost keyword.
    b.set(kw_warnpost, OFF(warnpost), always_send);
    b.set(kw_nowarnpost, OFF(warnpost), never_send);
    b.set(kw_errwarnpost, OFF(warnpost), error_send);
    b.set(kw_copywarnpost, OFF(warnpost), copy_send);
    // The SMTP and LMTP keywords set this field to attop as well, so headerbottom or headeromit
    // holds just when it stands after them on the line.
    b.set(kw_headerinc, OFF(headerinc), attop);
    b.set(kw_headerbottom, OFF(headerinc), atbottom);
    b.set(kw_headeromit, OFF(headerinc), nowhere);
    b.set(kw_commentinc, OFF(commentinc), atend);
    b.set(kw_commentomit, OFF(commentinc), removed);
    b.set(kw_commentmap, OFF(commentinc), comapping);
    b.set(kw_commentstrip, OFF(commentinc), clean);
    b.set(kw_commenttotal, OFF(commentinc), total);
    // The source forms share the enum of the plain comment keywords but have a field of their own,
    // so neither group disturbs the other.
    b.set(kw_sourcecommentinc, OFF(sourcecommentinc), atend);
    b.set(kw_sourcecommentomit, OFF(sourcecommentinc), removed);
    b.set(kw_sourcecommentmap, OFF(sourcecommentinc), comapping);
    b.set(kw_sourcecommentstrip, OFF(sourcecommentinc), clean);
    b.set(kw_sourcecommenttotal, OFF(sourcecommentinc), total);
    b.set(kw_personalinc, OFF(personalinc), atfront);
    b.set(kw_personalstrip, OFF(personalinc), strip);
    b.set(kw_personalmap, OFF(personalinc), pemapping);
    b.set(kw_personalomit, OFF(personalinc), omit);
    b.set(kw_sourcepersonalinc, OFF(sourcepersonalinc), atfront);
    b.set(kw_sourcepersonalstrip, OFF(sourcepersonalinc), strip);
    b.set(kw_sourcepersonalmap, OFF(sourcepersonalinc), pemapping);
    b.set(kw_sourcepersonalomit, OFF(sourcepersonalinc), omit);
    b.set(kw_single, OFF(multiplicity), single_);
    b.set(kw_multiple, OFF(multiplicity), multiple);
    b.set(kw_single_sys, OFF(multiplicity), single_system);
    b.set(kw_defaultmx, OFF(mx), mxdontknow);
    // The word nonrandommx arrives here too, because its row carries the same action as mx.
    b.set(kw_mx, OFF(mx), mxyes);
    b.set(kw_nomx, OFF(mx), mxno);
    b.set(kw_randommx, OFF(mx), mxrandom);
    b.set(kw_nodns, OFF(mx), nodns);
    b.set(kw_sevenbit, OFF(eightbit), seven_only);
    b.set(kw_eightbit, OFF(eightbit), eight_always);
    b.set(kw_eightnegotiate, OFF(eightbit), eight_negotiate);
    b.set(kw_eightstrict, OFF(eightbit), eight_strict);
    b.set(kw_utf8header, OFF(eightbit), utf8_always);
    b.set(kw_utf8negotiate, OFF(eightbit), utf8_negotiate);
    b.set(kw_utf8strict, OFF(eightbit), utf8_strict);
    b.set(kw_noexquota, OFF(exquota), return_if_over);
    b.set(kw_holdexquota, OFF(exquota), hold_if_over);
    b.set(kw_exquota, OFF(exquota), deliver_if_over);
    // The fifteen ident forms are alternatives in one field, not flags that add up: "identtcp
    // identnumeric" style combinations do not exist, and the last ident keyword on the line
    // decides.
    b.set(kw_identnonesymbolic, OFF(ident), identnonesymbolic);
    b.set(kw_identtcpsymbolic, OFF(ident), identtcpsymbolic);
    b.set(kw_identmibsymbolic, OFF(ident), identmibsymbolic);
    b.set(kw_identnonenumeric, OFF(ident), identnonenumeric);
    b.set(kw_identtcpnumeric, OFF(ident), identtcpnumeric);
    b.set(kw_identmibnumeric, OFF(ident), identmibnumeric);
    b.set(kw_identnone, OFF(ident), identnoneboth);
    b.set(kw_identtcp, OFF(ident), identtcpboth);
    b.set(kw_identmib, OFF(ident), identmibboth);
    b.set(kw_identnonelimited, OFF(ident), identnonelimited);
    b.set(kw_identtcplimited, OFF(ident), identtcplimited);
    b.set(kw_identmiblimited, OFF(ident), identmiblimited);
    b.set(kw_identnonehelo, OFF(ident), identnonehelo);
    b.set(kw_identtcphelo, OFF(ident), identtcphelo);
    b.set(kw_identmibhelo, OFF(ident), identmibhelo);
    b.set(kw_forwardchecknone, OFF(forwardcheck), mm_forwardchecknone);
    b.set(kw_forwardchecktag, OFF(forwardcheck), mm_forwardchecktag);
    b.set(kw_forwardcheckdelete, OFF(forwardcheck), mm_forwardcheckdelete);
    b.set(kw_reportheader, OFF(dreceipts), receiptheader);
    b.set(kw_reportnotary, OFF(dreceipts), receiptnotary);
    b.set(kw_reportsuppress, OFF(dreceipts), receiptsuppress);
    b.set(kw_reportboth, OFF(dreceipts), receiptboth);
}

// Enumerations of the protocol, its sessions and the message limits.
constexpr void describe_session_forms(desc_builder &b) {
    // The turn forms have their own kind because, apart from noturn, they also leave a mark in the
    // master record that some channel uses TURN.
    b.special(kw_noturn, k_turn, arg_none, turn_never);
    b.special(kw_turn_in, k_turn, arg_none, turn_in);
    b.special(kw_turn_out, k_turn, arg_none, turn_out);
    b.special(kw_turn, k_turn, arg_none, turn_both);
    // The protocol keywords do more than store a number: they move the headers to the top and then
    // limit sizes for SMTP or turn notary off for LMTP. See the k_smtp case of apply_keyword.
    b.special(kw_nosmtp, k_smtp, arg_none, smtp_none);
    b.special(kw_smtp_crlf, k_smtp, arg_none, smtp_crlf);
    b.special(kw_smtp_cr, k_smtp, arg_none, smtp_cr);
    b.special(kw_smtp_lf, k_smtp, arg_none, smtp_lf);
    b.special(kw_smtp_crorlf, k_smtp, arg_none, smtp_crorlf);
    b.special(kw_lmtp_crlf, k_smtp, arg_none, lmtp_crlf);
    b.special(kw_lmtp_cr, k_smtp, arg_none, lmtp_cr);
    b.special(kw_lmtp_lf, k_smtp, arg_none, lmtp_lf);
    b.special(kw_lmtp_crorlf, k_smtp, arg_none, lmtp_crorlf);
    // These are values and not bits: "cachesuccesses cachefailures" ends with cache_failures
    // alone, and both together need cacheeverything.
    b.set(kw_nocache, OFF(cache), cache_nothing);
    b.set(kw_cachesuccesses, OFF(cache), cache_successes);
    b.set(kw_cachefailures, OFF(cache), cache_failures);
    b.set(kw_cacheeverything, OFF(cache), cache_everything);
    b.set(kw_blocketrn, OFF(etrn), mm_block_etrn);
    b.set(kw_silentetrn, OFF(etrn), mm_silent_etrn);
    b.set(kw_allowetrn, OFF(etrn), mm_allow_etrn);
    b.set(kw_domainetrn, OFF(etrn), mm_domain_etrn);
    b.set(kw_disableetrn, OFF(etrn), mm_disable_etrn);
    b.set(kw_signaturetunnel, OFF(sigactions), signature_tunnel);
    b.set(kw_signatureremove, OFF(sigactions), signature_remove);
    b.set(kw_signatureprocess, OFF(sigactions), signature_process);
    b.set(kw_signatureverify, OFF(sigactions), signature_verify);
    b.set(kw_submit, OFF(opertype), 1);
    b.set(kw_relay, OFF(opertype), 2);
    b.set(kw_passthrough, OFF(opertype), 3);
    // The values 4 and 5 can be stored but have no word in the channel display, whose list ends
    // with PASSTHROUGH at 3.
    b.set(kw_conditional_passthrough, OFF(opertype), 4);
    b.set(kw_conditional_relay, OFF(opertype), 5);
    b.set(kw_nobangorpercent, OFF(bangoverpercent), MM_BANG_NONE);
    b.set(kw_percentonly, OFF(bangoverpercent), MM_BANG_PERCENTONLY);
    b.set(kw_bangonly, OFF(bangoverpercent), MM_BANG_BANGONLY);
    b.set(kw_nobangoverpercent, OFF(bangoverpercent), MM_BANG_NOBANGOVERPERCENT);
    b.set(kw_bangoverpercent, OFF(bangoverpercent), MM_BANG_BANGOVERPERCENT);
    b.set(kw_subaddressexact, OFF(subaddresstransfer), 0);
    b.set(kw_subaddresswild, OFF(subaddresstransfer), 1);
    b.set(kw_subaddressrelaxed, OFF(subaddresstransfer), 2);
    b.set(kw_sensitivitynormal, OFF(sensitivitylimit), 0);
    b.set(kw_sensitivitypersonal, OFF(sensitivitylimit), 1);
    b.set(kw_sensitivityprivate, OFF(sensitivitylimit), 2);
    b.set(kw_sensitivitycompanyconfidential, OFF(sensitivitylimit), 3);
    // The lower and upper bounds use the same numbers, 2 for nonurgent, 3 for normal and 4 for
    // urgent. Nothing here compares the two, so a minimum above the maximum is accepted as
    // written.
    b.set(kw_minperiodicnonurgent, OFF(minperprio), 2);
    b.set(kw_minperiodicnormal, OFF(minperprio), 3);
    b.set(kw_minperiodicurgent, OFF(minperprio), 4);
    b.set(kw_maxperiodicnonurgent, OFF(maxperprio), 2);
    b.set(kw_maxperiodicnormal, OFF(maxperprio), 3);
    b.set(kw_maxperiodicurgent, OFF(maxperprio), 4);
    b.set(kw_validatelocalnone, OFF(validatelocal), 0);
    b.set(kw_validatelocalsystem, OFF(validatelocal), 1);
    b.set(kw_validatelocalprofile, OFF(validatelocal), 2);
    b.set(kw_validatelocaldrovebox, OFF(validatelocal), 3);
    b.set(kw_validatelocalmsgstore, OFF(validatelocal), 4);
    b.set(kw_validatelocalexternal, OFF(validatelocal), 5);
    b.set(kw_nosocks, OFF(socks), 0);
    b.set(kw_socksnoauth, OFF(socks), 1);
    b.set(kw_socksuserpassword, OFF(socks), 2);
    b.set(kw_retainsecuritymultiparts, OFF(do_security), 0);
    b.set(kw_processsecuritymultiparts, OFF(do_security), 1);
    b.set(kw_conditionalsecuritymultiparts, OFF(do_security), 2);
    // One signed field holds the three ways: -1 rejects, 0 truncates and 1 wraps. The names ending
    // in "longlines" are rows with the same actions.
    b.set(kw_rejectsmtp, OFF(smtp_wrap), -1);
    b.set(kw_truncatesmtp, OFF(smtp_wrap), 0);
    b.set(kw_wrapsmtp, OFF(smtp_wrap), 1);
    b.set8(kw_includefinal, OFF(suppressfinal), 0);
    b.set8(kw_useintermediate, OFF(suppressfinal), 1);
    b.set8(kw_suppressfinal, OFF(suppressfinal), 2);
    b.set8(kw_nogoldmail, OFF(goldmail), 0);
    b.set8(kw_goldmail, OFF(goldmail), 1);
    b.set8(kw_readreceiptmail, OFF(goldmail), 2);
    b.set8(kw_norestricted, OFF(restricted_encoding), 0);
    b.set8(kw_restricted, OFF(restricted_encoding), 1);
    b.set8(kw_unrestricted, OFF(restricted_encoding), 2);
    b.set8(kw_noswitchchannel, OFF(switch_), 0);
    b.set8(kw_allowswitchchannel, OFF(switch_), 1);
    b.set8(kw_switchchannel, OFF(switch_), 2);
    // The two keywords store -1 and 1, so a field still at 0 tells that neither was given.
    b.set8(kw_notick, OFF(tick), -1);
    b.set8(kw_tick, OFF(tick), 1);
    b.set8(kw_verb_never, OFF(verb), -2);
    b.set8(kw_verb_off, OFF(verb), -1);
    b.set8(kw_verb_none, OFF(verb), 0);
    b.set8(kw_verb_on, OFF(verb), 1);
    // The negative values matter to the channel display, which starts its EHLO list at -2. No
    // keyword stores 0, so an untouched field stays distinct from noehlo, which is -1.
    b.set8(kw_refuseehlo, OFF(ehlo), -2);
    b.set8(kw_noehlo, OFF(ehlo), -1);
    b.set8(kw_ehlo, OFF(ehlo), 1);
    b.set8(kw_checkehlo, OFF(ehlo), 2);
    // In the next three groups 0 is the middle value, with -1 and 1 on either side of it. Inbound
    // forms such as vrfyhide go to ivrfy, while domainvrfy, novrfy and localvrfy go to ovrfy.
    b.set8(kw_vrfyhide, OFF(ivrfy), -1);
    b.set8(kw_vrfydefault, OFF(ivrfy), 0);
    b.set8(kw_vrfyallow, OFF(ivrfy), 1);
    b.set8(kw_domainvrfy, OFF(ovrfy), -1);
    b.set8(kw_novrfy, OFF(ovrfy), 0);
    b.set8(kw_localvrfy, OFF(ovrfy), 1);
    b.set8(kw_expndisable, OFF(iexpn), -1);
    b.set8(kw_expndefault, OFF(iexpn), 0);
    b.set8(kw_expnallow, OFF(iexpn), 1);
    // These fields lie inside the nested header_read_options. The offset reaches them directly, so
    // the generic 32-bit set is enough.
    b.set(kw_headertrailingremove, OFF(header_read_options.trim_trailing), 1);
    b.set(kw_headertrailingpreserve, OFF(header_read_options.trim_trailing), 0);
    b.set(kw_headerfoldpreserve, OFF(header_read_options.folds_to_tabs), 1);
    b.set(kw_headerfoldremove, OFF(header_read_options.folds_to_tabs), 0);
    // This resets the channel's own field and nothing else: if an earlier blocklimit had lowered
    // min_channel_blocklimit in the master record, the lower value stays there.
    b.set(kw_noblocklimit, OFF(blocklimit), MM_NO_LIMIT);
    b.set(kw_nolinelimit, OFF(linelimit), MM_NO_LIMIT);
}

// Keywords that clear what another keyword set.
constexpr void describe_clearing(desc_builder &b) {
    // sendetrn, the two default hosts and the SASL channel name are no single 32-bit fields, so
    // they cannot be cleared with a plain set and get their own kinds.
    b.special(kw_nosendetrn, k_nosendetrn, arg_none);
    // For a pool handle 0 stands for none. The text itself stays in the pool; the channel just no
    // longer refers to it.
    b.set(kw_nofilter, OFF(sieve), 0);
    b.set(kw_nofileinto, OFF(fileinto), 0);
    b.set(kw_nochannelfilter, OFF(destinationsieve), 0);
    b.set(kw_nosourcefilter, OFF(sourcesieve), 0);
    b.set(kw_noreturnaddress, OFF(returnaddress), 0);
    b.set(kw_noreturnpersonal, OFF(returnpersonal), 0);
    // A later nameservers keyword appends to whatever list is in the field, so this is the way to
    // start a new list in place of an inherited one.
    b.set(kw_defaultnameservers, OFF(nameservers), 0);
    // This clears the disk number but leaves subdirs as they are, including a 10 that a
    // logicaldisk keyword filled in.
    b.set(kw_nologicaldisk, OFF(logicaldisk), 0);
    b.special(kw_nodefaulthost, k_nodefaulthost, arg_none);
    b.set(kw_noflowthrough, OFF(flowthru), 0);
    b.special(kw_nosaslswitchchannel, k_nosaslswitch, arg_none);
}

// Yes-or-no fields, each with its pair of keywords.
constexpr void describe_booleans(desc_builder &b) {
    // For each pair the first keyword stores 1 and the second 0. Swapping the two reverses the
    // meaning of the channel file without any complaint from the compiler.
    b.boolean(kw_exproute, kw_noexproute, OFF(exproute));
    b.boolean(kw_improute, kw_noimproute, OFF(improute));
    b.boolean(kw_logging, kw_nologging, OFF(logging));
    b.boolean(kw_grey, kw_nogrey, OFF(grey));
    b.boolean(kw_receivedfor, kw_noreceivedfor, OFF(receivedfor));
    b.boolean(kw_receivedfrom, kw_noreceivedfrom, OFF(receivedfrom));
    b.boolean(kw_multigate, kw_nomultigate, OFF(multigate));
    b.boolean(kw_master_debug, kw_nomaster_debug, OFF(master_debug));
    b.boolean(kw_slave_debug, kw_noslave_debug, OFF(slave_debug));
    b.boolean(kw_vostrel, kw_novostrel, OFF(vostrel));
    // The field records the absence of local users, so the keyword with "no" is the one that
    // stores 1.
    b.boolean(kw_nolocaluser, kw_localuser, OFF(nolocaluser));
    b.boolean(kw_x_env_to, kw_nox_env_to, OFF(x_env_to));
    b.boolean(kw_msexchange, kw_nomsexchange, OFF(msexchange));
    b.boolean(kw_rules, kw_norules, OFF(rules));
    b.boolean(kw_headertrim, kw_noheadertrim, OFF(headertrim));
    b.boolean(kw_foreign, kw_noforeign, OFF(foreign));
    b.boolean(kw_convert_octet_stream, kw_noconvert_octet_stream, OFF(convert_octet_stream));
    b.boolean(kw_headerread, kw_noheaderread, OFF(headerread));
    b.boolean(kw_sendhead, kw_nosendhead, OFF(sendhead));
    // Some pairs are not a word and its "no" form: datetwo stores 0 in datefour, as connectalias,
    // viaaliasoptional and acceptvalidaddresses do in the fields of their partners.
    b.boolean(kw_datefour, kw_datetwo, OFF(datefour));
    b.boolean(kw_dayofweek, kw_nodayofweek, OFF(dayofweek));
    b.boolean(kw_defragment, kw_nodefragment, OFF(defragment));
    b.boolean(kw_serviceall, kw_noserviceall, OFF(service_all));
    b.boolean(kw_remotehost, kw_noremotehost, OFF(remotehost));
    b.boolean(kw_addlineaddrs, kw_noaddlineaddrs, OFF(add_line_addrs));
    b.boolean(kw_connectcanonical, kw_connectalias, OFF(connect_canonical));
    b.boolean(kw_reverse, kw_noreverse, OFF(reverse));
    b.boolean(kw_inner, kw_noinner, OFF(rewriteinner));
    b.boolean(kw_deferred, kw_nodeferred, OFF(deferred));
    b.boolean(kw_notary, kw_nonotary, OFF(notary));
    b.boolean(kw_searchqueues, kw_nosearchqueues, OFF(searchqueues));
    b.boolean(kw_interpretencoding, kw_ignoreencoding, OFF(interpret_encoding));
    b.boolean(kw_service, kw_noservice, OFF(service_activate));
    b.boolean(kw_innertrim, kw_noinnertrim, OFF(innertrim));
    b.boolean(kw_viaaliasrequired, kw_viaaliasoptional, OFF(via_alias));
    b.boolean(kw_uma, kw_nouma, OFF(uma));
    b.boolean(kw_dropblank, kw_nodropblank, OFF(dropblank));
    b.boolean(kw_loopcheck, kw_noloopcheck, OFF(loopcheck));
    b.boolean(kw_addreturnpath, kw_noaddreturnpath, OFF(addreturnpath));
    b.boolean(kw_acceptalladdresses, kw_acceptvalidaddresses, OFF(acceptall));
    // There is no opposite keyword, so once set by a line this field cannot be turned off by a
    // later word.
    b.set(kw_generatemessagehash, OFF(generatemessagehash), 1);
}

// Flag sets: bits added and removed.
constexpr void describe_flag_sets(desc_builder &b) {
    // MUST is kept together with MAY: a side that must use TLS has both bits set. Code that tests
    // for MAY alone therefore covers both cases, and the sets below keep it that way.
    constexpr int32_t tls_client = MM_TLS_CLIENT_MAY | MM_TLS_CLIENT_MUST;
    constexpr int32_t tls_server = MM_TLS_SERVER_MAY | MM_TLS_SERVER_MUST;
    b.flags8(kw_notls, OFF(tls), 0, tls_client | tls_server);
    // Going from must to may has to remove the MUST bits, since adding MAY alone would change
    // nothing: after "musttls maytls" the MAY bits of both sides remain and the MUST bits are
    // gone.
    b.flags8(kw_maytls, OFF(tls), MM_TLS_CLIENT_MAY | MM_TLS_SERVER_MAY,
             MM_TLS_CLIENT_MUST | MM_TLS_SERVER_MUST);
    b.flags8(kw_musttls, OFF(tls), tls_client | tls_server, 0);
    // The client and server forms touch just their own two bits, so "musttls notlsclient" leaves
    // the server side at must and clears the client side.
    b.flags8(kw_notlsclient, OFF(tls), 0, tls_client);
    b.flags8(kw_maytlsclient, OFF(tls), MM_TLS_CLIENT_MAY, MM_TLS_CLIENT_MUST);
    b.flags8(kw_musttlsclient, OFF(tls), tls_client, 0);
    b.flags8(kw_notlsserver, OFF(tls), 0, tls_server);
    b.flags8(kw_maytlsserver, OFF(tls), MM_TLS_SERVER_MAY, MM_TLS_SERVER_MUST);
    b.flags8(kw_musttlsserver, OFF(tls), tls_server, 0);
    constexpr int32_t sasl_client = MM_SASL_CLIENT_MAY | MM_SASL_CLIENT_MUST;
    constexpr int32_t sasl_server = MM_SASL_SERVER_MAY | MM_SASL_SERVER_MUST;
    // This clears the may and must bits of both sides but leaves the PASSAUTH and TRUSTAUTH bits
    // of the same field, which have their own pairs of keywords.
    b.flags8(kw_nosasl, OFF(sasl), 0, sasl_client | sasl_server);
    b.flags8(kw_maysasl, OFF(sasl), MM_SASL_CLIENT_MAY | MM_SASL_SERVER_MAY,
             MM_SASL_CLIENT_MUST | MM_SASL_SERVER_MUST);
    b.flags8(kw_mustsasl, OFF(sasl), sasl_client | sasl_server, 0);
    b.flags8(kw_nosaslclient, OFF(sasl), 0, sasl_client);
    b.flags8(kw_maysaslclient, OFF(sasl), MM_SASL_CLIENT_MAY, MM_SASL_CLIENT_MUST);
    b.flags8(kw_mustsaslclient, OFF(sasl), sasl_client, 0);
    b.flags8(kw_nosaslserver, OFF(sasl), 0, sasl_server);
    b.flags8(kw_maysaslserver, OFF(sasl), MM_SASL_SERVER_MAY, MM_SASL_SERVER_MUST);
    b.flags8(kw_mustsaslserver, OFF(sasl), sasl_server, 0);
    b.flags8(kw_saslpassauth, OFF(sasl), MM_SASL_PASSAUTH, 0);
    b.flags8(kw_nosaslpassauth, OFF(sasl), 0, MM_SASL_PASSAUTH);
    b.flags8(kw_sasltrustauth, OFF(sasl), MM_SASL_TRUSTAUTH, 0);
    b.flags8(kw_nosasltrustauth, OFF(sasl), 0, MM_SASL_TRUSTAUTH);
    // The route bit is not among the bits added here; it takes routelocal to set it.
    b.flags(kw_localbehavior, OFF(localbehavior), MM_LOCAL_ALIAS | MM_LOCAL_EXPAND | MM_LOCAL_128, 0);
    // More is removed than localbehavior adds, as the route bit goes too. The bits for
    // aliaspostmaster, aliaswild and the two removeroute keywords survive and have no keyword that
    // clears them one by one.
    b.flags(kw_nolocalbehavior, OFF(localbehavior), 0,
            MM_LOCAL_ALIAS | MM_LOCAL_EXPAND | MM_LOCAL_ROUTE | MM_LOCAL_128);
    b.flags(kw_aliaslocal, OFF(localbehavior), MM_LOCAL_EXPAND, 0);
    b.flags(kw_routelocal, OFF(localbehavior), MM_LOCAL_ROUTE, 0);
    b.flags(kw_aliaspostmaster, OFF(localbehavior), MM_LOCAL_ALIASPOSTMASTER, 0);
    b.flags(kw_aliaswild, OFF(localbehavior), MM_LOCAL_ALIASWILD, 0);
    b.flags(kw_dequeue_removeroute, OFF(localbehavior), MM_LOCAL_DEQUEUE_REMOVEROUTE, 0);
    b.flags(kw_enqueue_removeroute, OFF(localbehavior), MM_LOCAL_ENQUEUE_REMOVEROUTE, 0);
    // Each direction adds its own bit, so destinationflowthrough and sourceflowthrough together
    // equal flowthrough. All of it is undone by noflowthrough, which stores 0 in the whole field.
    b.flags(kw_destinationflowthrough, OFF(flowthru), MM_FLOWTHRU_DESTINATION, 0);
    b.flags(kw_sourceflowthrough, OFF(flowthru), MM_FLOWTHRU_SOURCE, 0);
    b.flags(kw_flowthrough, OFF(flowthru), MM_FLOWTHRU_DESTINATION | MM_FLOWTHRU_SOURCE, 0);
    // This is a single bit in a field that the returnenvelope keyword writes as a number. A
    // returnenvelope that follows replaces the whole field and the bit with it, so the order of
    // the two words matters.
    b.flags(kw_mailfromdnsverify, OFF(returnenvelope), MM_RETURNENVELOPE_DNSVERIFY, 0);
    b.flags(kw_nomailfromdnsverify, OFF(returnenvelope), 0, MM_RETURNENVELOPE_DNSVERIFY);
    // The same sharing as with returnenvelope: a deliveryflags number given later overwrites this
    // bit, one given earlier is kept and extended.
    b.flags(kw_flagtransfer, OFF(deliveryflags), MM_DELIVERY_FLAGTRANSFER, 0);
    b.flags(kw_noflagtransfer, OFF(deliveryflags), 0, MM_DELIVERY_FLAGTRANSFER);
    b.flags(kw_relaxheadertermination, OFF(headerstrictness), MM_HEADER_RELAXTERMINATION, 0);
}

// Numeric arguments with their checks.
constexpr void describe_numbers(desc_builder &b) {
    // The first text is for an argument that is no integer; a number below 1 gets its own message
    // in apply_number.
    b.number(kw_period, OFF(period), "illegal period value, must be integer", chk_period);
    b.number(kw_contposition, OFF(contposition), "contposition value must be an integer");
    // The offset is not used for the store: the check puts the value into a char field itself,
    // because the common 32-bit store at the end of apply_number would run over its neighbours.
    b.number(kw_contchar, OFF(contchar), "contchar value must be an integer", chk_contchar);
    // Numbers without a check are stored as read, zero and negative values included. The meaning
    // of such values is left to the code that uses the field.
    b.number(kw_linelength, OFF(linelength), "linelength value must be an integer");
    b.number(kw_maxblocks, OFF(maxblocks), "maxblocks value must be an integer");
    b.number(kw_maxlines, OFF(maxlines), "maxlines value must be an integer");
    b.number(kw_maxjobs, OFF(maxjobs), "maxjobs value must be an integer");
    b.number(kw_addrsperjob, OFF(addrsperjob), "addrsperjob value must be an integer");
    b.number(kw_filesperjob, OFF(filesperjob), "filesperjob value must be an integer");
    b.number(kw_expandlimit, OFF(expandlimit), "expandlimit value must be an integer");
    b.number(kw_streaming, OFF(streaming), "streaming value must be an integer");
    b.number(kw_maxheaderaddrs, OFF(maxheaderaddrs), "maxheaderaddrs value must be an integer");
    b.number(kw_maxheaderchars, OFF(maxheaderchars), "maxheaderchars value must be an integer");
    // The check accepts any integer but also tracks the smallest limit of all channels in the
    // master record.
    b.number(kw_blocklimit, OFF(blocklimit), "blocklimit value must be an integer", chk_blocklimit);
    b.number(kw_sourceblocklimit, OFF(sourceblocklimit), "sourceblocklimit value must be an integer",
             chk_blocklimit);
    b.number(kw_linelimit, OFF(linelimit), "linelimit value must be an integer");
    b.number(kw_maxfiles, OFF(maxfiles), "maxfiles value must be an integer");
    // subdirs and logicaldisk depend on each other. Zero or -1 here switches the logical disk off,
    // and a positive logicaldisk gives a channel without subdirectories 10 of them.
    b.number(kw_subdirs, OFF(subdirs), "illegal subdirs value, must be integer", chk_subdirs, -1,
             999, "subdirs value outside of legal range");
    b.number(kw_logicaldisk, OFF(logicaldisk), "logicaldisk must be an integer", chk_logicaldisk,
             0, 1000, "logicaldisk value is out of range");
    b.number(kw_addrsperfile, OFF(addrsperfile), "addrsperfile value must be an integer");
    b.number(kw_returnenvelope, OFF(returnenvelope), "returnenvelope value must be an integer");
    // Both bounds are allowed values: 0 and 1000 pass, -1 and 1001 give the range message and
    // leave the field as it was.
    b.number(kw_headerlabelalignment, OFF(headerlabelalignment),
             "headerlabelalignment must be an integer", chk_range, 0, 1000,
             "headerlabelalignment value out of range");
    b.number(kw_headerlineincrement, OFF(headerlineincrement),
             "headerlineincrement must be an integer", chk_range, 1, 100,
             "headerlineincrement value out of range");
    b.number(kw_headerlinelength, OFF(headerlinelength), "headerlinelength must be an integer",
             chk_range, 10, 1000, "headerlinelength value is out of range");
    b.number(kw_threaddepth, OFF(threaddepth), "threaddepth must be an integer", chk_range, 1,
             10000, "threaddepth value is out of range");
    b.number(kw_usereplyto, OFF(usereplyto), "usereplyto must be an integer");
    b.number(kw_useresent, OFF(useresent), "useresent must be an integer");
    b.number(kw_maxprocchars, OFF(maxprocchars), "maxprocchars value must be an integer");
    // The field holds the written number plus one, so 0 in the field cannot come from this keyword
    // and stays free to mean that it was not given.
    b.number(kw_pendingignore, OFF(pendingignore), "pendingignore value must be an integer",
             chk_pendingignore);
    // The four priority limits raise a mark in the master record when they really limit something,
    // that is when the value lies below MM_NO_LIMIT.
    b.number(kw_urgentblocklimit, OFF(urgent_blocklimit), "noninteger urgent_blocklimit value",
             chk_prioritylimit);
    b.number(kw_normalblocklimit, OFF(normal_blocklimit), "noninteger normal_blocklimit value",
             chk_prioritylimit);
    b.number(kw_nonurgentblocklimit, OFF(non_urgent_blocklimit),
             "noninteger non_urgent_blocklimit value", chk_prioritylimit);
    b.number(kw_secondclassblocklimit, OFF(second_class_blocklimit),
             "noninteger second_class_blocklimit value", chk_prioritylimit);
    b.number(kw_holdlimit, OFF(holdlimit), "holdlimit value must be an integer");
    // A value outside 0..6 is dropped without a message, which is why no range text is given here.
    b.number(kw_missingrecipientpolicy, OFF(missingrecipientpolicy),
             "missingrecipientpolicy value must be an integer", chk_policy, 0, 6);
    b.number(kw_authrewrite, OFF(authrewrite), "authrewrite value must be an integer");
    b.number(kw_queuepriority, OFF(queuepriority), "queuepriority value must be an integer");
    b.number(kw_deliveryflags, OFF(deliveryflags), "deliveryflags value must be an integer");
    b.number(kw_alternateblocklimit, OFF(alternateblocklimit),
             "alternateblocklimit value must be an integer", chk_altlimit);
    b.number(kw_alternatelinelimit, OFF(alternatelinelimit),
             "alternatelinelimit value must be an integer", chk_altlimit);
    b.number(kw_alternaterecipientlimit, OFF(alternaterecipientlimit),
             "alternaterecipientlimit value must be an integer");
    // The two parameter limits lie in the nested control structure and are reached by offset like
    // the fields of mm_channel itself.
    b.number(kw_nameparameterlengthlimit, OFF(control.max_name_parameter_length),
             "nameparameterlengthlimit value must be an integer");
    b.number(kw_parameterlengthlimit, OFF(control.max_parameter_length),
             "parameterlengthlimit value must be an integer");
    b.number(kw_logheader, OFF(logheader), "logheader value must be an integer");
    b.number(kw_recipientlimit, OFF(recipientlimit), "recipientlimit value must be an integer");
    b.number(kw_recipientcutoff, OFF(recipientcutoff), "recipientcutoff value must be an integer");
    b.number(kw_aliasmagic, OFF(aliasmagic), "aliasmagic value must be an integer");
    b.number(kw_headerlimit, OFF(headerlimit), "headerlimit value must be an integer");
    b.number(kw_transactionlimit, OFF(transactionlimit), "transactionlimit value must be an integer");
    b.number(kw_deferralrejectlimit, OFF(deferralrejectlimit),
             "deferralrejectlimit value must be an integer");
    b.number(kw_disconnectrecipientlimit, OFF(disconnectrecipientlimit),
             "disconnectrecipientlimit value must be an integer");
    b.number(kw_disconnectrejectlimit, OFF(disconnectrejectlimit),
             "disconnectrejectlimit value must be an integer");
    b.number(kw_disconnecttransactionlimit, OFF(disconnecttransactionlimit),
             "disconnecttransactionlimit value must be an integer");
    b.number(kw_disconnectbadcommandlimit, OFF(disconnectbadcommandlimit),
             "disconnectbadcommandlimit value must be an integer");
    b.number(kw_disconnectbadauthlimit, OFF(disconnectbadauthlimit),
             "disconnectbadauthlimit value must be an integer");
}

// String arguments into pool 0, character sets, channel names.
constexpr void describe_strings_and_channels(desc_builder &b) {
    // The last argument lets the value contain blanks inside quotes. The quotes have a second
    // effect for daemon: a quoted name keeps its capitals, an unquoted one is lower-cased.
    b.string(kw_daemon, OFF(daemon), "no room in pool for daemon ", true);
    b.string(kw_description, OFF(description), "no room in pool for description ", true);
    // Not marked quotable, so a blank ends the argument even after an opening quote. Quotes around
    // a single word are still dropped.
    b.string(kw_lastresort, OFF(lastresort), "no room in pool for lastresort");
    b.string(kw_filter, OFF(sieve), "no room in pool for sieve ");
    b.string(kw_fileinto, OFF(fileinto), "no room in pool for fileinto ");
    b.string(kw_channelfilter, OFF(destinationsieve), "no room in pool for destination channel sieve ");
    b.string(kw_sourcefilter, OFF(sourcesieve), "no room in pool for sourcesieve ");
    b.string(kw_returnaddress, OFF(returnaddress), "no room in pool for returnaddress ", true);
    b.string(kw_returnpersonal, OFF(returnpersonal), "no room in pool for returnpersonal ", true);
    b.string(kw_saslruleset, OFF(saslruleset), "no room in pool for saslruleset ");
    b.string(kw_language, OFF(language), "no room in pool for language ");
    b.string(kw_interfaceaddress, OFF(interfaceaddress), "no room in pool for interfaceaddress");
    b.string(kw_presence, OFF(presence), "no room in pool for presence");
    b.string(kw_autosecretary, OFF(autosecretary), "no room in pool for autosecretary");
    b.string(kw_sourcenosolicit, OFF(sourcenosolicit), "no room in pool for sourcenosolicit ", true);
    b.string(kw_destinationnosolicit, OFF(destinationnosolicit),
             "no room in pool for destinationnosolicit ", true);
    b.string(kw_aliasdetourhost, OFF(aliasdetourhost), "no room in pool for aliasdetourhost ", true);
    b.string(kw_aliasoptindetourhost, OFF(aliasoptindetourhost),
             "no room in pool for aliasoptindetourhost ", true);
    // Storing the name also looks up its index at once, so a finder has to be registered before
    // the lines are read if the index is to be known.
    b.charset(kw_charset7, OFF(charset7), "no room in pool for charset7 ");
    b.charset(kw_charset8, OFF(charset8), "no room in pool for charset8 ");
    b.charset(kw_headerset7, OFF(headerset7), "no room in pool for headerset7 ");
    b.charset(kw_headerset8, OFF(headerset8), "no room in pool for headerset8 ");
    b.charset(kw_charsetesc, OFF(charsetesc), "no room in pool for charsetesc ");
    b.charset(kw_headersetesc, OFF(headersetesc), "no room in pool for headersetesc ");
    // Channel names.
    b.channel(kw_port, OFF(port));
    // Names stored this way are lower-cased, cut at 32 and padded with blanks. They are not looked
    // up, so a channel may name one that is defined later.
    b.channel(kw_expandchannel, OFF(expandchannel));
    b.channel(kw_alternatechannel, OFF(alternatechannel));
    b.channel(kw_notificationchannel, OFF(notificationchannel));
    b.channel(kw_dispositionchannel, OFF(dispositionchannel));
    b.channel(kw_saslswitchchannel, OFF(saslchannel));
    b.channel(kw_tlsswitchchannel, OFF(tlschannel));
}

// Keywords of their own kind.
constexpr void describe_own_kinds(desc_builder &b) {
    // user is a fixed-width name inside mm_channel and not a pool handle, hence a kind of its own.
    // It is quotable so that capitals or blanks can be kept.
    b.special(kw_user, k_user, arg_string, 0, nullptr, nullptr, true);
    b.special(kw_sendetrn, k_sendetrn, arg_short, 0, nullptr, nullptr, true);
    // Two keywords without an argument that need the pool all the same, since the charset name
    // they stand for is stored like one written out. The last string is that name and not a range
    // message.
    b.special(kw_kanji_dec, k_kanji, arg_none, 0, "no room in pool for kanji_dec", "DEC-KANJI");
    b.special(kw_kanji_jis, k_kanji, arg_none, 0, "no room in pool for kanji_jis", "ISO-2022-JIS");
    // The -1 spreads one argument over all five classes. Because the words are applied from left
    // to right, "after X urgentafter Y" gives Y for urgent and X for the rest, while the reverse
    // order gives X for all.
    b.special(kw_after, k_after, arg_short, -1);
    b.special(kw_thirdclassafter, k_after, arg_short, MM_THIRD_CLASS);
    b.special(kw_secondclassafter, k_after, arg_short, MM_SECOND_CLASS);
    b.special(kw_nonurgentafter, k_after, arg_short, MM_NONURGENT5);
    b.special(kw_normalafter, k_after, arg_short, MM_NORMAL5);
    b.special(kw_urgentafter, k_after, arg_short, MM_URGENT5);
    // Works like after, with -1 for all five slots, but the slots hold pool handles instead of
    // text.
    b.special(kw_queue, k_queue, arg_string, -1);
    b.special(kw_thirdclassqueue, k_queue, arg_string, MM_THIRD_CLASS);
    b.special(kw_secondclassqueue, k_queue, arg_string, MM_SECOND_CLASS);
    b.special(kw_nonurgentqueue, k_queue, arg_string, MM_NONURGENT5);
    b.special(kw_normalqueue, k_queue, arg_string, MM_NORMAL5);
    b.special(kw_urgentqueue, k_queue, arg_string, MM_URGENT5);
    // The second name is optional, which no argument form can express; the k_defaulthost case of
    // apply_argument handles it through the pending list.
    b.special(kw_defaulthost, k_defaulthost, arg_string);
    b.special(kw_nameservers, k_nameservers, arg_string);
    // The value 3 is no priority: the lists run from 0 to 2, and start_list and notice_value read
    // 3 as all of them.
    b.special(kw_notices, k_notices, arg_short, 3);
    b.special(kw_nonurgentnotices, k_notices, arg_short, MM_NONURGENT);
    b.special(kw_normalnotices, k_notices, arg_short, MM_NORMAL);
    b.special(kw_urgentnotices, k_notices, arg_short, MM_URGENT);
    b.special(kw_backoff, k_backoff, arg_short, 3);
    b.special(kw_nonurgentbackoff, k_backoff, arg_short, MM_NONURGENT);
    b.special(kw_normalbackoff, k_backoff, arg_short, MM_NORMAL);
    b.special(kw_urgentbackoff, k_backoff, arg_short, MM_URGENT);
    // These set no field. They choose the group that receives the words after them that are no
    // keywords, until another of the three changes it.
    b.special(kw_requireid, k_idgroup, arg_none, required_list);
    b.special(kw_grantid, k_idgroup, arg_none, granted_list);
    b.special(kw_revokeid, k_idgroup, arg_none, revoked_list);
}

// Spam-filter slots: enable, opt-in value, disable.
constexpr void describe_spam_filter_slots(desc_builder &b) {
    // A slot field can hold the enabled mark, the disabled mark or a pool handle from the opt-in
    // keywords. The three share one field, so the last keyword for a slot decides.
    b.set(kw_sourcespamfilter, OFF(sourcespamfilter[0]), MM_SPAMFILTER_ENABLED);
    b.set(kw_sourcespamfilter2, OFF(sourcespamfilter[1]), MM_SPAMFILTER_ENABLED);
    b.set(kw_sourcespamfilter3, OFF(sourcespamfilter[2]), MM_SPAMFILTER_ENABLED);
    b.set(kw_sourcespamfilter4, OFF(sourcespamfilter[3]), MM_SPAMFILTER_ENABLED);
    // Source and destination have four slots each. The names without a number and those with "1"
    // or "brightmail" all lead to element 0.
    b.set(kw_destinationspamfilter, OFF(destinationspamfilter[0]), MM_SPAMFILTER_ENABLED);
    b.set(kw_destinationspamfilter2, OFF(destinationspamfilter[1]), MM_SPAMFILTER_ENABLED);
    b.set(kw_destinationspamfilter3, OFF(destinationspamfilter[2]), MM_SPAMFILTER_ENABLED);
    b.set(kw_destinationspamfilter4, OFF(destinationspamfilter[3]), MM_SPAMFILTER_ENABLED);
    b.set(kw_disablesourcespamfilter, OFF(sourcespamfilter[0]), MM_SPAMFILTER_DISABLED);
    b.set(kw_disablesourcespamfilter2, OFF(sourcespamfilter[1]), MM_SPAMFILTER_DISABLED);
    b.set(kw_disablesourcespamfilter3, OFF(sourcespamfilter[2]), MM_SPAMFILTER_DISABLED);
    b.set(kw_disablesourcespamfilter4, OFF(sourcespamfilter[3]), MM_SPAMFILTER_DISABLED);
    b.set(kw_disabledestinationspamfilter, OFF(destinationspamfilter[0]), MM_SPAMFILTER_DISABLED);
    b.set(kw_disabledestinationspamfilter2, OFF(destinationspamfilter[1]), MM_SPAMFILTER_DISABLED);
    b.set(kw_disabledestinationspamfilter3, OFF(destinationspamfilter[2]), MM_SPAMFILTER_DISABLED);
    b.set(kw_disabledestinationspamfilter4, OFF(destinationspamfilter[3]), MM_SPAMFILTER_DISABLED);
    // Here the handle of the opt-in string goes into the slot itself, replacing an enabled or
    // disabled mark. If the pool is full, the mark that was there stays.
    b.string(kw_sourcespamfilteroptin, OFF(sourcespamfilter[0]), "no room in pool for sourcespamfilter1optin");
    b.string(kw_sourcespamfilter2optin, OFF(sourcespamfilter[1]), "no room in pool for sourcespamfilter2optin");
    b.string(kw_sourcespamfilter3optin, OFF(sourcespamfilter[2]), "no room in pool for sourcespamfilter3optin");
    b.string(kw_sourcespamfilter4optin, OFF(sourcespamfilter[3]), "no room in pool for sourcespamfilter4optin");
    b.string(kw_destinationspamfilteroptin, OFF(destinationspamfilter[0]),
             "no room in pool for destinationspamfilter1optin");
    b.string(kw_destinationspamfilter2optin, OFF(destinationspamfilter[1]),
             "no room in pool for destinationspamfilter2optin");
    b.string(kw_destinationspamfilter3optin, OFF(destinationspamfilter[2]),
             "no room in pool for destinationspamfilter3optin");
    b.string(kw_destinationspamfilter4optin, OFF(destinationspamfilter[3]),
             "no room in pool for destinationspamfilter4optin");
}

// The descriptor of every action, built at compile time from the parts above.
constexpr std::array<kw_desc, kw_count> make_descs() {
    // The parts write to different actions, so their order makes no difference. When moving a
    // keyword from one part to another, take the old call out, or the later part decides.
    desc_builder b;
    describe_message_forms(b);
    describe_session_forms(b);
    describe_clearing(b);
    describe_booleans(b);
    describe_flag_sets(b);
    describe_numbers(b);
    describe_strings_and_channels(b);
    describe_own_kinds(b);
    describe_spam_filter_slots(b);
    return b.d;
}

#undef OFF

// Indexed by kw_action. The whole table is a compile-time constant, so the checks below can run in
// the build and nothing has to be set up before the first channel line.
constexpr std::array<kw_desc, kw_count> kDescs = make_descs();

// Every action has an effect: a descriptor left at its zero value would set field 0.
constexpr bool every_action_described() {
    // The kinds set up through `special` also have offset 0 but pass because their kind is not
    // k_set32. It follows that no plain 32-bit set may aim at the very first field of mm_channel:
    // it would look like a forgotten action.
    for (int i = 0; i < kw_count; i++)
        if (kDescs[i].kind == k_set32 && kDescs[i].off == 0) return false;
    return true;
}
static_assert(every_action_described(), "an action without a descriptor");

// ---- the channel line ----

bool legal_name_char(unsigned char c) {
    // Written out as ASCII ranges, so the answer does not change with the locale. A dot is not
    // among the characters, which is why host names are taken as arguments and not checked by
    // this.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '_' || c == '$' || c == '-';
}

// The 32-character lower-cased, blank-padded form of a word.
void name_of(std::string_view w, char *out) {
    // Writes exactly 32 bytes and no NUL, so `out` must have room for all of them and must not be
    // used as a C string. Longer words are cut without a message; the callers that report length
    // do so at 40.
    size_t i = 0;
    for (; i < w.size() && i < MM_CHANNEL_NAME_LENGTH; i++)
        out[i] = static_cast<char>(lower_case(static_cast<unsigned char>(w[i])));
    for (; i < MM_CHANNEL_NAME_LENGTH; i++) out[i] = ' ';
}

// The channel name for messages: up to its first blank.
void error_with_channel(mm_channel_line *l, const char *text) {
    // The stored name has no NUL at its end, so it is copied into a counted string before it goes
    // into the message.
    vstring name{};
    catchancode(&name, MM_STRING_ARGUMENT_MAX, l->chan->chancode);
    mm_config_error(l->config, text, name.body, name.length);
}

void error_with(mm_channel_line *l, const char *text, const vstring &tail) {
    mm_config_error(l->config, text, tail.body, tail.length);
}

// The size test keeps a single '"' from counting as its own opening and closing quote, which would
// make the later substr ask for a negative length.
bool quoted(std::string_view w) { return w.size() >= 2 && w.front() == '"' && w.back() == '"'; }

// A string argument: cut at 256 (with its message), enclosing quotes dropped, lower-cased
// when `fold` and the argument was not quoted.
void string_argument(mm_channel_line *l, std::string_view w, bool fold, vstring *out) {
    if (w.size() > static_cast<size_t>(MM_STRING_ARGUMENT_MAX)) {
        mm_config_error(l->config, "keyword arguments are limited to 256 characters");
        // The cut comes before the quotes are looked at, so the enclosing quotes count towards the
        // 256 characters. Reading goes on with the shortened argument after the message.
        w = w.substr(0, MM_STRING_ARGUMENT_MAX);
    }
    const bool q = quoted(w);
    if (q) w = w.substr(1, w.size() - 2);
    out->length = 0;
    // Quotes protect the case: for daemon and user, Mail becomes mail while "Mail" stays as it is,
    // without its quotes.
    if (fold && !q) {
        for (char c : w) orve::cs_catchar(out, static_cast<char>(lower_case(static_cast<unsigned char>(c))));
    } else {
        orve::cs_set(out, w.data(), static_cast<int32_t>(w.size()));
    }
}

// A short argument: cut at 40 (with its message), upper-cased unless `as_written`.
void short_argument(mm_channel_line *l, std::string_view w, bool as_written, vstring *out) {
    if (w.size() > static_cast<size_t>(MM_SHORT_ARGUMENT_MAX)) {
        mm_config_error(l->config, "keyword arguments are limited to 40 characters");
        w = w.substr(0, MM_SHORT_ARGUMENT_MAX);
    }
    // The callers pass a string without a value, so the length is set before the characters are
    // appended.
    out->length = 0;
    for (char c : w)
        orve::cs_catchar(out, as_written ? c : static_cast<char>(upper_case(static_cast<unsigned char>(c))));
}

// On failure *value keeps what the caller had in it, since the number is first read into a local
// and copied over after getnum has accepted the argument.
bool read_number(const vstring &arg, int32_t *value) {
    static constexpr orve::byte_set blank = orve::byte_set_of(" ");
    // Positions in a vstring count from 1 for getnum, so 1 means the first character.
    int32_t pos = 1;
    int32_t v = 0;
    if (!getnum(&arg, &pos, &v, blank)) return false;
    *value = v;
    return true;
}

// Views the bytes at an offset as a 32-bit field. Nothing checks the type, so the offset must
// belong to a four-byte field, which the choice of builder method has to guarantee. The enum
// fields set through it must have that width too.
int32_t &field32(mm_channel *c, uint16_t off) {
    return *reinterpret_cast<int32_t *>(reinterpret_cast<char *>(c) + off);
}
// The one-byte counterpart, for fields described with set8 or flags8.
int8_t &field8(mm_channel *c, uint16_t off) {
    return *reinterpret_cast<int8_t *>(reinterpret_cast<char *>(c) + off);
}

// Stores `text` in pool 0 into *handle; false (with the message and the text) when the pool
// is full, the field unchanged.
bool put_string(mm_channel_line *l, const vstring &text, const char *msg, int32_t *handle) {
    // A negative handle is the sign of a full pool. The old handle is kept then, so a channel that
    // inherited a value goes on using it after the message.
    const int32_t h = mm_put_pool_string(&text, 0, false);
    if (h < 0) {
        error_with(l, msg, text);
        return false;
    }
    *handle = h;
    return true;
}

// Reads the number, runs the check and stores the result at the end. A check that refuses the
// value returns early, so a refused number leaves the channel unchanged; a check that just has
// side effects breaks out of the switch and lets the store happen.
void apply_number(mm_channel_line *l, const kw_desc &d, const vstring &arg) {
    mm_channel *c = l->chan;
    int32_t v = 0;
    if (!read_number(arg, &v)) {
        mm_config_error(l->config, d.msg);
        return;
    }
    // May be nil when no configuration is loaded, so the cases that use it test it first. The
    // channel field is set in either case.
    mm_master_record *m = mm_master_table;
    switch (d.check) {
    case chk_none:
        break;
    case chk_range:
        if (v < d.a || v > d.b) {
            mm_config_error(l->config, d.msg2);
            return;
        }
        break;
    case chk_period:
        if (v < 1) {
            mm_config_error(l->config, "period values must be greater than zero");
            return;
        }
        break;
    case chk_contchar:
        if (v < 0 || v > 255) {
            mm_config_error(l->config, "contchar value is outside of char range");
            return;
        }
        // Stored here and left at once, because the common store at the end writes four bytes and
        // the field is a char.
        c->contchar = static_cast<char>(v);
        return;
    case chk_blocklimit:
        // Keeps the minimum over all block limits read so far: limits of 500, 200 and 900 leave
        // 200 if the starting value was higher. The value is never raised again here, even if the
        // same channel later gets a larger limit.
        if (m && v < m->min_channel_blocklimit) m->min_channel_blocklimit = v;
        break;
    case chk_prioritylimit:
        // A value at or above MM_NO_LIMIT limits nothing, so it does not raise the mark. The mark
        // is not taken back if a later word lifts the limit.
        if (m && v < MM_NO_LIMIT) m->priority_limits = 1;
        break;
    case chk_altlimit:
        // Unlike the priority limits, the alternate limits raise the mark whatever their value is.
        if (m) m->priority_limits = 1;
        break;
    case chk_subdirs:
        if (v < d.a || v > d.b) {
            mm_config_error(l->config, d.msg2);
            return;
        }
        // Without subdirectories a logical disk cannot stay on, so it is cleared. After
        // "logicaldisk 3 subdirs 0" both are off.
        if (v <= 0) c->logicaldisk = 0;
        break;
    case chk_logicaldisk:
        if (v < d.a || v > d.b) {
            mm_config_error(l->config, d.msg2);
            return;
        }
        // A logical disk needs subdirectories, so a channel that has none gets 10. "subdirs 25
        // logicaldisk 3" keeps the 25, while "logicaldisk 3" alone ends with 10 and 3.
        if (v > 0 && c->subdirs <= 0) c->subdirs = 10;
        break;
    case chk_pendingignore:
        if (v < 0) return;
        // An argument of 0 is stored as 1 and 5 as 6, which keeps 0 in the field distinct from a
        // written 0. Readers of the field have to subtract one.
        v += 1;
        break;
    case chk_policy:
        // Leaves without a message, so the channel keeps its earlier policy.
        if (v < d.a || v > d.b) return;
        break;
    }
    field32(c, d.off) = v;
}

// Empties one priority's list. The count goes to 0 with the entries, because notice_value writes
// at that position; clearing just the entries would leave a leading 0, and readers stop at the
// first 0.
void clear_notices(mm_channel_line *l, int p) {
    for (int32_t &n : l->chan->notices[p]) n = 0;
    l->counts.notices[p] = 0;
    // The list now belongs to this line. If the mark stayed, a second notices keyword would clear
    // the values given by the first.
    l->notices_inherited[p] = false;
}

void clear_backoffs(mm_channel_line *l, int p) {
    for (mm_backoff &b : l->chan->backoff[p]) {
        std::memset(&b, 0, sizeof b);
        // Zeroed bytes alone would make `valid` 0, which means a configured period, so each
        // cleared entry has to be marked with -1 afterwards.
        b.delay.valid = -1;
    }
    l->counts.backoffs[p] = 0;
    l->backoffs_inherited[p] = false;
}

// The start of a notices or backoff keyword: which lists it clears and selects.
void start_list(int32_t which, bool *inherited, bool *used, int32_t *selection,
                void (*clear)(mm_channel_line *, int), mm_channel_line *l) {
    // For all priorities a list is cleared if it was inherited or if some single-priority keyword
    // came earlier on the line. Otherwise the values add up: "notices 1 notices 2" gives 1 and 2,
    // while "urgentnotices 5 notices 1" drops the 5 and leaves 1 in all three lists.
    if (which == 3) {
        const bool any_used = used[0] || used[1] || used[2];
        for (int p = 0; p < 3; p++)
            if (inherited[p] || any_used) clear(l, p);
    } else if (!used[which]) {
        // The first keyword for one priority replaces what the list held, also what a plain
        // notices put there: "notices 1 2 urgentnotices 7" gives 7 for urgent and 1 2 for the
        // other two. A repeated urgentnotices then appends to it.
        clear(l, which);
        used[which] = true;
    } else {
        used[which] = true;
    }
    *selection = which;
}

void notice_value(mm_channel_line *l, const vstring &arg) {
    int32_t v = 0;
    if (!read_number(arg, &v)) {
        mm_config_error(l->config, "notices values must all be integers");
        return;
    }
    // Zero has to be refused, since it marks the end of the list for its readers and would hide
    // the values after it.
    if (v <= 0) {
        mm_config_error(l->config, "notices values must be positive");
        return;
    }
    const int32_t s = l->notices_selection;
    for (int p = 0; p < 3; p++) {
        // A selection of 3 passes for each p, another one just for its own list. The initial -1
        // matches neither, so without a keyword nothing would be stored.
        if (s != 3 && s != p) continue;
        int32_t &n = l->counts.notices[p];
        // Each list has its own count, so a value can be too much for one priority and still be
        // stored for the others. The message can appear up to three times for one word.
        if (n >= MM_NOTICE_ENTRIES) {
            mm_config_error(l->config, "too many notices values specified");
            continue;
        }
        l->chan->notices[p][n++] = v;
    }
}

void backoff_value(mm_channel_line *l, vstring arg) {
    // The short-argument reader leaves quotes in place, so they are taken off here. The length
    // must exceed 2, so an empty pair of quotes stays as it is and goes to the decoder that way.
    if (arg.length > 2 && arg.body[0] == '"' && arg.body[arg.length - 1] == '"') {
        // The text moves one place down inside the same buffer, so source and target overlap and
        // memmove is needed instead of memcpy.
        std::memmove(arg.body, arg.body + 1, static_cast<size_t>(arg.length - 2));
        arg.length -= 2;
    }
    // The decoder takes a string it may change, so a copy is kept for the error message.
    const vstring text = arg;
    time_vector t{};
    // Both the result and `valid` are tested. An entry stored with another `valid` than 0 would
    // take up a place in the list and yet count as unset.
    if (!mm_decode_period(&t, &arg) || t.valid != 0) {
        error_with(l, "Invalid backoff value ", text);
        return;
    }
    const int32_t s = l->backoffs_selection;
    for (int p = 0; p < 3; p++) {
        if (s != 3 && s != p) continue;
        int32_t &n = l->counts.backoffs[p];
        if (n >= MM_BACKOFF_ENTRIES) {
            mm_config_error(l->config, "too many backoff values specified");
            continue;
        }
        mm_backoff &b = l->chan->backoff[p][n++];
        // The entry may still hold values of an inherited list, so it is wiped before the new
        // delay goes in; fields other than `delay` end up zero.
        std::memset(&b, 0, sizeof b);
        b.delay = t;
    }
}

// The keyword's own effect, for keywords without an argument.
void apply_keyword(mm_channel_line *l, kw_action k) {
    const kw_desc &d = kDescs[k];
    mm_channel *c = l->chan;
    switch (d.kind) {
    case k_set32:
        field32(c, d.off) = d.a;
        break;
    case k_set8:
        field8(c, d.off) = static_cast<int8_t>(d.a);
        break;
    case k_flags32:
        // Adding before removing matters just if a bit stands in both sets; the flag keywords
        // above keep the two apart, as maytls does with its MAY and MUST bits.
        field32(c, d.off) = (field32(c, d.off) | d.a) & ~d.b;
        break;
    case k_flags8:
        // The field is widened to int for the arithmetic and cut back to eight bits at the end, so
        // a flag set must fit in the low byte.
        field8(c, d.off) = static_cast<int8_t>((static_cast<uint8_t>(field8(c, d.off)) | d.a) & ~d.b);
        break;
    case k_sendpost:
        c->sendpost = static_cast<mm_postmaster_send>(d.a);
        c->warnpost = static_cast<mm_postmaster_send>(d.a);
        break;
    case k_smtp:
        c->smtp = d.a;
        // nosmtp changes the protocol alone. Headers, size limits and notary keep what an earlier
        // SMTP or LMTP keyword made of them.
        if (d.a == smtp_none) break;
        c->headerinc = attop;
        // Relies on the numbering of the protocol enum, where the SMTP forms come before the LMTP
        // forms. A new value has to go on the right side of smtp_crorlf.
        if (d.a <= smtp_crorlf) {
            // The two maxima are applied once, to the values present now. An addrsperfile or
            // linelength keyword after smtp is stored as written, so it can exceed them, and one
            // before it is lowered.
            if (c->addrsperfile > MM_SMTP_ADDRSPERFILE_MAX) c->addrsperfile = MM_SMTP_ADDRSPERFILE_MAX;
            if (c->linelength > MM_SMTP_LINELENGTH_MAX) c->linelength = MM_SMTP_LINELENGTH_MAX;
        } else {
            // A notary keyword must follow the lmtp keyword to have an effect.
            c->notary = 0;
        }
        break;
    case k_turn:
        c->turn = static_cast<mm_turn_handling>(d.a);
        // The mark belongs to the whole configuration: one channel that allows TURN in some form
        // is enough, and a later noturn does not take it back, since another channel may have set
        // it.
        if (d.a != turn_never && mm_master_table) mm_master_table->turn_somewhere = 1;
        break;
    case k_kanji: {
        vstring name{};
        orve::cs_sets(&name, d.msg2);
        const int32_t h = mm_put_pool_string(&name, 0, false);
        // If the pool has no room, both charsets keep their earlier values, because nothing is
        // assigned before this test.
        if (h < 0) {
            mm_config_error(l->config, d.msg);
            break;
        }
        const int32_t index = mm_find_charset_index(&name);
        // One pool string serves both charsets, so they share the handle and the index.
        c->charset7 = {h, index};
        c->charset8 = {h, index};
        break;
    }
    case k_notices:
        start_list(d.a, l->notices_inherited, l->notices_used, &l->notices_selection,
                   clear_notices, l);
        // Marks the keyword as the open list, so that handle_word sends the words after it to
        // apply_argument for as long as they look like values.
        l->list = k;
        break;
    case k_backoff:
        start_list(d.a, l->backoffs_inherited, l->backoffs_used, &l->backoffs_selection,
                   clear_backoffs, l);
        l->list = k;
        break;
    case k_nameservers:
        // Nothing is cleared here, unlike with notices and backoff: new servers are added to those
        // already in the field, and defaultnameservers must come first to replace them.
        l->list = k;
        break;
    case k_idgroup:
        // Takes effect for the identifiers after this word; those before it stay in their group.
        l->id_group = d.a;
        break;
    case k_nosendetrn:
        c->sendetrn.length = 0;
        break;
    case k_nodefaulthost:
        c->defaulthost[0] = 0;
        c->defaulthost[1] = 0;
        break;
    case k_nosaslswitch:
        std::memset(c->saslchannel, ' ', sizeof c->saslchannel);
        break;
    // Kinds that need an argument do not come here. handle_word parks them as pending and calls
    // apply_argument when the next word arrives.
    default:
        break;
    }
}

// The argument `w` of action k.
void apply_argument(mm_channel_line *l, kw_action k, std::string_view w) {
    const kw_desc &d = kDescs[k];
    mm_channel *c = l->chan;
    vstring arg; // set by the argument readers below
    // The first switch turns the word into the form the keyword wants, the second one uses it.
    // Channel names are finished in the first, since name_of writes straight into the field and no
    // vstring is needed.
    switch (d.arg) {
    case arg_string:
        string_argument(l, w, k == kw_daemon || k == kw_user, &arg);
        break;
    case arg_short:
        short_argument(l, w, k == kw_sendetrn, &arg);
        break;
    case arg_channel:
        // Words of 33 to 40 characters are cut to 32 without a message; beyond 40 there is a
        // message, and the cut name is stored all the same.
        if (w.size() > static_cast<size_t>(MM_SHORT_ARGUMENT_MAX))
            mm_config_error(l->config, "keyword arguments are limited to 40 characters");
        name_of(w, reinterpret_cast<char *>(c) + d.off);
        return;
    case arg_none:
        return;
    }
    switch (d.kind) {
    case k_number:
        apply_number(l, d, arg);
        break;
    case k_string:
        put_string(l, arg, d.msg, &field32(c, d.off));
        break;
    case k_charset: {
        mm_charset *cs = reinterpret_cast<mm_charset *>(reinterpret_cast<char *>(c) + d.off);
        // The handle goes through a local, so a full pool leaves the old name and the old index
        // together. Writing the name alone would pair it with the index of another charset.
        int32_t h = 0;
        if (!put_string(l, arg, d.msg, &h)) break;
        cs->name = h;
        cs->index = mm_find_charset_index(&arg);
        break;
    }
    case k_user: {
        const int32_t n = arg.length < MM_CHANNEL_NAME_LENGTH ? arg.length : MM_CHANNEL_NAME_LENGTH;
        // The field is filled with blanks first, so a short user name does not keep the tail of a
        // longer inherited one. At most 32 characters are copied over the blanks.
        std::memset(c->user, ' ', sizeof c->user);
        std::memcpy(c->user, arg.body, static_cast<size_t>(n));
        break;
    }
    case k_sendetrn:
        orve::cs_set(&c->sendetrn, arg.body, arg.length);
        break;
    case k_after:
        // A negative `a` matches all five slots, otherwise just the named one is set and the rest
        // keep their text.
        for (int i = 0; i < 5; i++)
            if (d.a < 0 || d.a == i) orve::cs_set(&c->afters[i], arg.body, arg.length);
        break;
    case k_queue: {
        int32_t h = 0;
        // The name is stored in the pool once, before the loop, so the five slots of a plain queue
        // keyword share one handle. A full pool leaves all of them unchanged.
        if (!put_string(l, arg, "no room in pool for queue ", &h)) break;
        for (int i = 0; i < 5; i++)
            if (d.a < 0 || d.a == i) c->queue[i] = h;
        break;
    }
    case k_defaulthost: {
        // The first name, then perhaps a second (kw_defaulthost as the pending list).
        const int slot = l->list == kw_defaulthost ? 1 : 0;
        put_string(l, arg, "no room in pool for defaulthost ", &c->defaulthost[slot]);
        // After the first name the list is opened for a second; after the second it is closed. For
        // "defaulthost a.b c.d e.f" the third name is no longer an argument and is looked up as a
        // keyword. The first name needs no dot, since it comes through `pending`.
        l->list = slot == 0 ? kw_defaulthost : -1;
        break;
    }
    case k_nameservers: {
        vstring all{};
        mm_get_pool_string(&all, c->nameservers);
        // The blank is added just if there is something before it, so the first server does not
        // get a leading blank.
        if (all.length > 0) orve::cs_catchar(&all, ' ');
        orve::cs_append(&all, arg.body, arg.length);
        // Each server stores the whole list anew: for servers a and b the pool receives "a" and
        // then "a b", and the field ends with the handle of the second. If there is no room, the
        // list stays as it was before this server.
        put_string(l, all, "no room in pool for nameservers ", &c->nameservers);
        break;
    }
    case k_notices:
        notice_value(l, arg);
        break;
    case k_backoff:
        backoff_value(l, arg);
        break;
    default:
        break;
    }
}

// Whether `w` continues the list of action k.
bool continues_list(kw_action k, std::string_view w) {
    switch (kDescs[k].kind) {
    case k_notices:
    case k_nameservers:
        // The test is kept loose so that a bad value such as 5x or -3 still reaches the number
        // reader and gets its message, instead of being taken for an identifier. It also means
        // that 822 right after a notices list is a value and not the keyword.
        return !w.empty() && (w[0] == '-' || w[0] == '+' || (w[0] >= '0' && w[0] <= '9'));
    case k_backoff:
        // A bare period is recognised by a digit in second place, as in p2d. A form such as pt30m
        // has a letter there and so must be written in quotes to be taken as a value.
        return !w.empty() && (w[0] == '"' || (w.size() > 1 && w[1] >= '0' && w[1] <= '9'));
    case k_defaulthost:
        // A dot tells a second host from the next keyword, as no keyword contains one. The search
        // covers the first 32 characters, so a dot further on does not count.
        return w.substr(0, MM_CHANNEL_NAME_LENGTH).find('.') != std::string_view::npos;
    default:
        return false;
    }
}

// Checks the characters of a channel name or keyword; once the reader has failed, no more.
void check_name_chars(mm_channel_line *l, std::string_view w) {
    // After an earlier error the check is skipped, so that its message does not add to the one
    // already there.
    if (l->config->error) return;
    for (size_t i = 0; i < w.size() && i < MM_CHANNEL_NAME_LENGTH; i++) {
        const unsigned char ch = static_cast<unsigned char>(w[i]);
        if (legal_name_char(ch)) continue;
        // The message comes to 56 characters with its one inserted character and fits with its
        // NUL.
        char text[64];
        std::snprintf(text, sizeof text, "illegal character \"%c\" in channel name or channel keyword",
                      ch);
        mm_config_error(l->config, text);
        // One message per word is enough. The word is not rejected by it: the caller goes on and
        // uses it as a name, keyword or identifier.
        return;
    }
}

void identifier(mm_channel_line *l, const char *name) {
    const int g = l->id_group;
    // The count is tested before the copy, so a further identifier is reported and dropped while
    // those already stored stay.
    if (l->id_counts[g] >= MM_IDS_PER_GROUP) {
        error_with_channel(l, "too many identifiers on ");
        return;
    }
    // The name is in the padded 32-character form, the same as a stored channel name, so it is
    // copied by length without a NUL.
    std::memcpy(l->ids[g][l->id_counts[g]++], name, MM_CHANNEL_NAME_LENGTH);
}

// Decides what a word is by the state the earlier words left: first the channel name, then a value
// of an open list, then the argument of a waiting keyword, and last a keyword or an identifier. In
// "chan notices 1 3 daemon x staff", 1 and 3 go to the notices list, x to daemon, and staff
// becomes an identifier.
void handle_word(mm_channel_line *l, std::string_view w) {
    if (!l->named) {
        l->named = true;
        check_name_chars(l, w);
        name_of(w, l->chan->chancode);
        // The name has already been cut to 32 characters by name_of and stays in use after this
        // message.
        if (w.size() > static_cast<size_t>(MM_SHORT_ARGUMENT_MAX))
            mm_config_error(l->config, "keyword arguments are limited to 40 characters");
        return;
    }
    if (l->list >= 0) {
        const kw_action k = static_cast<kw_action>(l->list);
        if (continues_list(k, w)) {
            apply_argument(l, k, w);
            return;
        }
        // The word does not fit the list, so the list is closed and the word goes on through the
        // tests below. A later number is then no longer a value of it.
        l->list = -1;
    }
    if (l->pending >= 0) {
        const kw_action k = static_cast<kw_action>(l->pending);
        // Reset before the argument is applied, so one keyword takes one word. Whatever stands
        // there is the argument, even if it is spelled like a keyword: "daemon smtp" names a
        // daemon.
        l->pending = -1;
        apply_argument(l, k, w);
        return;
    }
    // Reached by keywords and identifiers alone. List values and arguments have returned above, so
    // they may hold dots, quotes and other characters.
    check_name_chars(l, w);
    char name[MM_CHANNEL_NAME_LENGTH];
    name_of(w, name);
    const int16_t action = mm_find_channel_keyword(name);
    // An unknown word is no error at this point; it is kept as an identifier of the current group.
    // A misspelt keyword therefore shows up in that list and not as a message.
    if (action < 0) {
        identifier(l, name);
        return;
    }
    const kw_action k = static_cast<kw_action>(action);
    const kw_desc &d = kDescs[k];
    // List keywords take their values through `list`; the others with an argument wait for it.
    if (d.arg != arg_none && d.kind != k_notices && d.kind != k_backoff && d.kind != k_nameservers) {
        l->pending = k;
        return;
    }
    apply_keyword(l, k);
}

} // namespace

// Must be called before the first word of each channel line. `inherited` tells how many entries
// the channel's lists already hold, or is nil if there are none to take over; `config` and `chan`
// are kept as pointers and must stay valid while the line is read.
void mm_channel_line_start(mm_channel_line *l, mm_config_state *config, mm_channel *chan,
                           const mm_channel_list_counts *inherited) {
    std::memset(l, 0, sizeof *l);
    l->config = config;
    l->chan = chan;
    if (inherited) {
        // The counts must agree with the entries in *chan, because new values are written at the
        // position the count gives.
        l->counts = *inherited;
        for (int p = 0; p < 3; p++) {
            // An inherited list is replaced and not extended: the first notices or backoff keyword
            // that selects it clears it. If the line has no such keyword, the inherited values
            // remain.
            l->notices_inherited[p] = inherited->notices[p] > 0;
            l->backoffs_inherited[p] = inherited->backoffs[p] > 0;
        }
    }
    l->notices_selection = -1;
    l->backoffs_selection = -1;
    // Unused identifier slots are blank like any empty channel name; the zeros from the memset
    // above would not be recognised as empty by a test for a blank.
    std::memset(l->ids, ' ', sizeof l->ids);
    // Identifiers written before a requireid, grantid or revokeid count as required.
    l->id_group = required_list;
    // The memset left 0 here, which is the code of kw_percents, so the first word after the
    // channel name would be taken as the argument of that action. Both states need -1 for "none".
    l->pending = -1;
    l->list = -1;
    l->named = false;
}

// Splits the line at blanks and handles each word as soon as it ends. That order is needed:
// whether a quote may protect blanks depends on `pending`, which the word before it has just set.
// The line needs the state prepared by mm_channel_line_start.
void mm_tokenize_channel_line(mm_channel_line *l, const bigvstring *line) {
    const int32_t n = orve::cs_len(line);
    const char *s = line->body;
    bool quote = false;
    int32_t start = -1;
    // A blank is appended to the line: the last word ends at the end.
    for (int32_t i = 0; i <= n; i++) {
        // The added blank comes from this test, so the body is not read beyond its length.
        const char ch = i < n ? s[i] : ' ';
        // Quotes count just while a quotable keyword waits for its argument. For `description "two
        // words"` the first quote keeps the inner blank and the second ends the protection, giving
        // one word with its quotes, which string_argument then drops. Elsewhere a quote is an
        // ordinary character and a blank still ends the word.
        if (ch == '"' && l->pending >= 0 && kDescs[l->pending].quotable) quote = !quote;
        // The end of the line ends a word even inside an open quote, so a missing closing quote
        // makes the rest of the line one argument.
        if ((ch == ' ' && !quote) || i == n) {
            // A negative `start` means that no word is open, so several blanks in a row and blanks
            // at either end produce no empty words.
            if (start >= 0) handle_word(l, std::string_view(s + start, static_cast<size_t>(i - start)));
            start = -1;
            continue;
        }
        if (start < 0) start = i;
    }
}
