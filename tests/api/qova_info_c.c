/* qova_info_c.c - a C11 caller of the address, option, mapping, database, channel, queue,
 * counter and system-information calls that uses only the public headers. Every call is made
 * in both forms with null or ended handles, small buffers, or before its start, and must give
 * its documented status. Each function returns 0, or the number of the first check that did
 * not hold. */
#include <orve/qova.h>

#include <stddef.h>
#include <string.h>

_Static_assert(sizeof(QOVA_addr) == sizeof(void *), "a handle is one pointer-sized word");
_Static_assert(sizeof(QOVA_qc) == sizeof(void *), "a handle is one pointer-sized word");
/* Two words, an eight-byte pointer and two more words: 8 + 8 + 8 bytes. */
_Static_assert(sizeof(QOVA_keyword_item_list) == 24, "item layout on LP64");
_Static_assert(offsetof(QOVA_keyword_item_list, item_address) == 8, "item_address after two words");
_Static_assert(offsetof(QOVA_channel_counters, next) == 88, "next after the recipient counts");

int orve_c_info_before(void);
int orve_c_info_after(void);

/* Returns from the function that uses it, which must have an int named check. The number is the
   position of the check, so adding one in the middle shifts all later numbers. Conditions joined
   by && share one number. */
#define CHECK(cond)                                                                                \
    do {                                                                                           \
        ++check;                                                                                   \
        if (!(cond)) return check;                                                                 \
    } while (0)

/* A channel name of 33 bytes, long enough to be refused with ORVE__STRTRUERR. */
static const char LONG33[] = "ccccccccccccccccccccccccccccccccc";

/* Before QOVAinitialize: no configuration. */
int orve_c_info_before(void) {
    int check = 0;
    char b[64];
    /* The mapping handle starts at -1 to show that a failed load does not write it. */
    int32_t n = 63, mapping = -1;
    uint16_t dn = 0;
    api_descriptor d = {b, 63}, chan = {"l", 1};
    /* The handle starts non-null, at an unrelated address, so the check can tell that a failed
       lookup cleared it. It is set again before the descriptor form for the same reason. */
    QOVA_channel ch = {(void *)&n};
    CHECK(QOVAchannelGet(&ch, "l", 1) == ORVE__NOCHANNEL && ch.really_is_void == NULL);
    ch.really_is_void = &n;
    CHECK(QOVA_channel_get(&ch, &chan) == ORVE__NOCHANNEL && ch.really_is_void == NULL);
    CHECK(QOVAgetChannelName(b, &n, NULL, NULL) == ORVE__NOCHANNEL);
    CHECK(QOVA_get_channel_name(&d, &dn, NULL, NULL) == ORVE__NOCHANNEL);
    /* The block size is 0 until start-up; the later function expects 1024. */
    CHECK(QOVAgetBlockSize() == 0 && QOVA_get_block_size() == 0);
    CHECK(QOVAmappingLoad("M", 1, &mapping) == ORVE__NO && mapping == -1);
    CHECK(QOVA_mapping_load(&chan, &mapping) == ORVE__NO);
    n = 63;
    CHECK(QOVAchannelToHost("l", 1, b, &n) == ORVE__NO);
    CHECK(QOVAhostToChannel("local.example", 13, &ch, b, &n) == ORVE__NO && ch.really_is_void == NULL);
    CHECK(QOVAaddressToChannel("a@local.example", 15, 1, 0, b, &n) == ORVE__NO);
    CHECK(QOVAgetHostName(b, &n) == ORVE__NO);
    CHECK(QOVA_get_host_name(&d, &dn) == ORVE__NO);
    CHECK(QOVAgetPostmasterAddress(b, &n) == ORVE__NO);
    CHECK(QOVA_get_postmaster_address(&d, &dn) == ORVE__NO);
    /* Another non-null start value: the failed call has to leave a null pointer, so that a caller
       does not walk an invalid list. */
    QOVA_queue_info *q = (QOVA_queue_info *)&n;
    CHECK(QOVAgetQueueInfo(&q) == ORVE__NO && q == NULL);
    CHECK(QOVAgetMessageFile(NULL, b, &n, NULL) == ORVE__NO);
    CHECK(QOVAchannelStartJobs("l", 1) == ORVE__NOCHANNEL);
    return 0;
}

int orve_c_info_after(void) {
    int check = 0;
    /* The small buffer forces results to be cut: three characters and a null are all it holds. */
    char b[300], small[4];
    int32_t n, count = -1;
    uint16_t dn = 0;
    /* The descriptor bad has length 3 and a null pointer, which the descriptor forms must answer
       with ORVE__INVSTRDES before they use the text. */
    api_descriptor d = {b, 299}, bad = {NULL, 3}, one = {"a@x", 3}, tiny = {small, 3};

    /* Addresses. */
    QOVA_addr a = {NULL};
    CHECK(QOVAaddressParseList(&a, &count, "a@x, b@y", 8) == ORVE__OK && count == 2);
    n = 299;
    /* The list holds two addresses and counting starts at 1, so 3 is past the end. */
    CHECK(QOVAaddressGet(a, 3, b, &n) == ORVE__NO);
    n = 1;
    /* Room for one character plus the null that follows it: "a@x" becomes "a". */
    CHECK(QOVAaddressGet(a, 1, small, &n) == ORVE__STRTRU && n == 1 && small[1] == '\0');
    /* The descriptor offers exactly three bytes, and "a@x" fills them without being cut. */
    CHECK(QOVA_address_get(a, 1, &tiny, &dn) == ORVE__OK && dn == 3);
    n = 299;
    CHECK(QOVAaddressGetProperty(a, 1, 3, b, &n) == ORVE__BAD);
    /* Property 2 of the second address, b@y, is the part after the at sign. */
    CHECK(QOVA_address_get_property(a, 2, 2, &d, &dn) == ORVE__OK && dn == 1 && b[0] == 'y');
    CHECK(QOVAaddressDispose(a) == ORVE__OK);
    /* The dispose call takes the handle by value and cannot clear the caller's copy, so that is
       done by hand. The null handle is then accepted by dispose and gives ORVE__NO from a lookup. */
    a.really_is_void = NULL;
    CHECK(QOVA_address_dispose(a) == ORVE__OK);
    CHECK(QOVAaddressGet(a, 1, b, &n) == ORVE__NO);
    CHECK(QOVAaddressParseList2(&a, &count, "a", 1, "d.example", 9) == ORVE__OK && count == 1);
    QOVAaddressDispose(a);
    /* The handle still holds the value disposed of just above, and the failed parse must replace
       it with null. */
    CHECK(QOVA_address_parse_list(&a, &count, &bad) == ORVE__INVSTRDES && a.really_is_void == NULL);
    n = 299;
    CHECK(QOVAgetAddressProperty("a@x", 3, 8, b, &n) == ORVE__BAD);
    CHECK(QOVA_get_address_property(&one, 4, &d, &dn) == ORVE__OK && dn == 1);
    n = 299;
    int32_t n2 = 299, n3 = 299;
    char b2[300], b3[300];
    /* This call takes a single address, so a list of two is refused. */
    CHECK(QOVAparseAddress("a@x, b@y", 8, b, &n, b2, &n2, b3, &n3) == ORVE__NO);
    CHECK(QOVA_parse_address(&bad, &d, &dn, &d, &dn, &d, &dn) == ORVE__INVSTRDES);
    /* A writable array, because the check is given the buffer itself together with its room of 15
       bytes. */
    char check_buf[16] = "<<<@";
    n = 4;
    CHECK(QOVAaddressCheck(check_buf, &n, 15, "h", 1) == ORVE__NO);
    char quoted[8] = "a b";
    /* The one length serves as both input length and room. Quoting "a b" makes it longer than 3,
       so it does not fit and n stays 3. */
    n = 3;
    CHECK(QOVAquoteaddress(quoted, &n) == ORVE__STRTRU && n == 3);
    CHECK(QOVA_quote_address(&bad, &dn) == ORVE__INVSTRDES);
    n = 299;
    CHECK(QOVAchannelToHost("tcp_nowhere", 11, b, &n) == ORVE__NO);
    QOVA_channel ch = {NULL};
    n = 299;
    const int32_t found = QOVAhostToChannel("nohost.invalid", 14, &ch, b, &n);
    /* Whether an unknown host finds a channel depends on the configuration, so both answers pass.
       What must hold is that status and handle agree. */
    CHECK((found == ORVE__NO && ch.really_is_void == NULL) || (found == ORVE__OK && ch.really_is_void != NULL));
    CHECK(QOVAaddressToChannel("", 0, 1, 0, b, &n) == ORVE__NO);

    /* Log file, queue cache, diagnostic lines. */
    CHECK(QOVAcloseLogFile() == ORVE__OK && QOVA_close_log_file() == ORVE__OK);
    CHECK(QOVAcloseQueueCache() == ORVE__OK && QOVA_close_queue_cache() == ORVE__OK);
    CHECK(QOVAlog("qova_info_c", 11, 0) == ORVE__OK);
    CHECK(QOVA_log(&bad, 1) == ORVE__INVSTRDES);

    /* Mappings. */
    int32_t mapping = -1, match = -1;
    unsigned char flags[32];
    CHECK(QOVAmappingLoad("NOSUCH", 6, &mapping) == ORVE__NOMAPPING && mapping == -1);
    CHECK(QOVA_mapping_load(&bad, &mapping) == ORVE__INVSTRDES);
    /* A mapping handle of 0 is no error: it behaves like a table without a matching entry and
       gives an empty result. */
    n = 299;
    CHECK(QOVAmappingApply(0, "x", 1, b, &n, flags, &match) == ORVE__OK && match == 0 && n == 0);
    char fl[32];
    api_descriptor f31 = {fl, 31};
    CHECK(QOVA_mapping_apply(0, &one, &d, &dn, &f31, &match) == ORVE__STRTRUERR);
    n = 299;
    CHECK(QOVAaccessMappingApply(0, "x", 1, b, &n, flags, &match, 1) == ORVE__OK && match == 0);

    /* Keyed databases. */
    CHECK(QOVAdatabaseAddEntry(0, "k", 1, "v", 1, 1, 0, 0, 0) == ORVE__BAD);
    CHECK(QOVA_database_add_entry(22, &one, &one, 1, 0, 0, 0) == ORVE__BAD);
    CHECK(QOVAdatabaseClose(0) == ORVE__BAD && QOVA_database_close(22) == ORVE__BAD);
    CHECK(QOVAdatabaseDeleteEntry(0, "k", 1) == ORVE__BAD);
    CHECK(QOVA_database_delete_entry(22, &one) == ORVE__BAD);
    int32_t kl = 1;
    n = 299;
    /* Database 6 is a valid number, so it is the search value, 7 here and 0 in the descriptor
       form, that is refused. */
    CHECK(QOVAdatabaseGetEntry(6, 7, b2, &kl, b, &n, NULL) == ORVE__BAD);
    CHECK(QOVA_database_get_entry(6, 0, &one, &dn, &d, &dn, NULL) == ORVE__BAD);

    /* Option files. */
    QOVA_opt opt = {&n}, cursor = {NULL};
    CHECK(QOVAoptionRead(&opt, "/nonexistent/x.opt", 18) == ORVE__DONE && opt.really_is_void == NULL);
    opt.really_is_void = &n;
    CHECK(QOVA_option_read(&opt, &bad) == ORVE__INVSTRDES && opt.really_is_void == NULL);
    CHECK(QOVAoptionDispose(opt) == ORVE__OK && QOVA_option_dispose(opt) == ORVE__OK);
    /* An absent option leaves the variable as it was, so the preset 7 must come back from both
       forms. */
    int32_t i = 7;
    double r = 7.0;
    CHECK(QOVAoptionGetInteger(opt, "X", 1, &i) == ORVE__OK && i == 7);
    CHECK(qova_option_get_integer(opt, &one, &i) == ORVE__OK && i == 7);
    CHECK(QOVAoptionGetReal(opt, "X", 1, &r) == ORVE__OK && r == 7.0);
    CHECK(qova_option_get_real(opt, &one, &r) == ORVE__OK && r == 7.0);
    n = 5;
    CHECK(QOVAoptionGetString(opt, "X", 1, b, &n, 299) == ORVE__OK && n == 5);
    CHECK(qova_option_get_string(opt, &one, &d, &dn) == ORVE__OK);
    CHECK(QOVAoptionGetStringCont(&cursor, "X", 1, b, &n, 299) == ORVE__OK && cursor.really_is_void == NULL);
    CHECK(qova_option_get_string_cont(&cursor, &one, &d, &dn) == ORVE__OK);
    /* The return value is the previous setting of the switch, 0 because nothing in this function
       turned it on. */
    CHECK(QOVAoptionLog(0) == 0);

    /* Channels. */
    CHECK(QOVAgetBlockSize() == 1024 && QOVA_get_block_size() == 1024);
    n = 3;
    /* The channel's name is longer than three characters, so it is cut to fit the small buffer. */
    CHECK(QOVAgetChannelName(small, &n, NULL, NULL) == ORVE__STRTRU && n == 3);
    CHECK(QOVA_get_channel_name(&bad, &dn, NULL, NULL) == ORVE__INVSTRDES);
    ch.really_is_void = &n;
    CHECK(QOVAchannelGet(&ch, "tcp_nowhere", 11) == ORVE__NOCHANNEL && ch.really_is_void == NULL);
    /* The failed lookup left ch null, and a null handle gives ORVE__BADCONTEXT. With a live
       handle, a null second argument gives ORVE__NO a few checks later. */
    CHECK(QOVAchannelGetKeyword(ch, NULL) == ORVE__BADCONTEXT);
    api_descriptor l = {"l", 1};
    CHECK(QOVA_channel_get(&ch, &l) == ORVE__OK && ch.really_is_void != NULL);
    CHECK(QOVA_channel_get_keyword(ch, NULL) == ORVE__NO);
    /* The second call gets the handle that the first has already ended, and must accept it. */
    CHECK(QOVAchannelDispose(&ch) == ORVE__OK && QOVA_channel_dispose(&ch) == ORVE__OK);
    n = 299;
    /* The channel has no mail protocol set. That counts as success with an empty string, not as an
       error. */
    CHECK(QOVAchannelToMailProtocol("l", 1, b, &n) == ORVE__OK && n == 0);

    /* Queues. */
    QOVA_queue_info *q = NULL;
    /* The order of the && matters: the information is released only after the call is known to
       have delivered it. */
    CHECK(QOVAgetQueueInfo(&q) == ORVE__OK && q != NULL && QOVAdisposeQueueInfo(q) == ORVE__OK);
    QOVA_qc qc = {NULL};
    /* A list whose first item is all zeros, so it asks for nothing. */
    QOVA_keyword_item_list end[1] = {{0, 0, NULL, 0, 0}};
    CHECK(QOVAqueueCacheGetEntry(&qc, end, NULL, 0, NULL, 0) == ORVE__EOF && qc.really_is_void == NULL);
    CHECK(QOVA_queue_cache_get_entry(&qc, end, NULL, NULL) == ORVE__EOF && qc.really_is_void == NULL);
    CHECK(QOVAqueueCacheEnd(&qc) == ORVE__OK && QOVA_queue_cache_end(NULL) == ORVE__OK);
    CHECK(QOVAchannelStartJobs(LONG33, 33) == ORVE__STRTRUERR);
    CHECK(QOVA_channel_start_jobs(&bad) == ORVE__INVSTRDES);

    /* Counters. */
    QOVA_channel_counters *counters = (QOVA_channel_counters *)&n;
    CHECK(QOVAsyncCounters(0) == ORVE__OK);
    CHECK(QOVAgetChannelCounters(LONG33, 33, 0, &counters, &count) == ORVE__STRTRUERR && counters == NULL);
    CHECK(QOVA_get_channel_counters(&bad, 0, &counters, &count) == ORVE__INVSTRDES && count == 0);
    CHECK(QOVAdisposeChannelCounters(&counters) == ORVE__OK && QOVA_dispose_channel_counters(NULL) == ORVE__OK);
    CHECK(QOVAgetChannelAssociations(NULL, 0, NULL, NULL) == ORVE__BADCONTEXT);
    CHECK(QOVAdisposeChannelAssociations(NULL) == ORVE__OK);

    /* System facts. */
    n = 10;
    /* The date text is longer than ten characters; it is cut, and n reports the ten that were
       kept. The next call but one reuses that n as its room. */
    CHECK(QOVAgetDateTime(b, &n) == ORVE__STRTRU && n == 10);
    CHECK(QOVA_get_date_time(&bad, &dn) == ORVE__INVSTRDES);
    CHECK(QOVAgetAnyDateTime(b, &n, 10, 0) == ORVE__STRTRU && n == 10);
    n = 299;
    CHECK(QOVAgetHostName(b, &n) == ORVE__OK && strcmp(b, "local.example") == 0);
    CHECK(QOVA_get_host_name(&bad, &dn) == ORVE__INVSTRDES);
    n = 299;
    CHECK(QOVAgetPostmasterAddress(b, &n) == ORVE__OK);
    CHECK(QOVA_get_postmaster_address(&bad, &dn) == ORVE__INVSTRDES);
    n = 5;
    CHECK(QOVAgetUniqueString(b, &n) == ORVE__STRTRU && n == 5);
    CHECK(QOVA_get_unique_string(&bad, &dn) == ORVE__INVSTRDES);
    n = 299;
    CHECK(QOVAgetUserName(b, &n) == ORVE__OK && n > 0);
    CHECK(QOVA_get_user_name(&bad, &dn) == ORVE__INVSTRDES);
    int32_t offset = 0;
    n = 299;
    const int32_t zone = QOVAgetTimeZoneInfo(b, &n, &offset);
    /* The answer depends on the machine's time zone settings, so either status is accepted. */
    CHECK(zone == ORVE__OK || zone == ORVE__NO);
    CHECK(QOVAdecodeTimeZone("Moon", 4, &offset) == ORVE__NO);
    n = 3;
    n2 = 299;
    /* Two strings with separate room: the first is cut to three characters, which decides the
       status, while the second still arrives. */
    CHECK(QOVAgetImageInfo(small, &n, b2, &n2) == ORVE__STRTRU && n2 > 0);
    /* Ten characters and a null fill the array, so the result must be cut at ten and still be
       terminated. */
    char boundary[11] = "seed";
    CHECK(QOVAcreateBoundary(boundary, 10) == ORVE__STRTRU && boundary[10] == '\0');

    /* The two-step message taking with a null handle. */
    QOVA_dq dq = {NULL};
    n = 299;
    CHECK(QOVAgetMessageAccess(&dq, "x", 1, b, &n) == ORVE__BADCONTEXT);
    return 0;
}
