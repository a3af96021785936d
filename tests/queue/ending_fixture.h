/* ending_fixture.h - a dequeue context whose endings are observed: the log records written
 * (letter, address, diagnostic, logged size, header given), the queue-cache removals and
 * reschedules that reach the job controller (queue cache mode 2, with the delay from now), and
 * the notices that a completed notice submission hands to the completion's follow-up routine.
 */
#ifndef ORVE_TEST_QUEUE_ENDING_FIXTURE_H
#define ORVE_TEST_QUEUE_ENDING_FIXTURE_H

#include "reader_fixture.h"

#include "complete/complete.h"
#include "os/jbcseam.h"
#include "os/ostime.h"
#include "queue/qu_reader.h"
#include "submit/recipient.h"

#include <orve/qova_err.h>

namespace queue_test {

// One entry per recipient logged. The size and the header flag belong to the whole call and repeat
// in each of its entries.
struct logged {
    char action;
    std::string dest, diag;
    int32_t size;
    bool header;
};
// A "delete" leaves new_name empty and delay 0; a "change" fills all four.
struct cache_call {
    std::string op, old_name, new_name;
    long long delay;
};
// The comment and diag texts are empty when the notice carries none.
struct notice {
    mm_action_types action;
    mm_status_value status;
    std::string comment, address, diag;
    int32_t receipts;
};

// A static inside an inline function gives one vector to all sources that include this header. It
// outlives a test, so set-up has to clear it.
inline std::vector<logged> &log_records() {
    static std::vector<logged> v;
    return v;
}
inline std::vector<cache_call> &cache_calls() {
    static std::vector<cache_call> v;
    return v;
}
inline std::vector<notice> &notices_sent() {
    static std::vector<notice> v;
    return v;
}

// Stands in for the log writer: copies what the tests look at, then disposes of the entries as
// their new owner.
inline bool record_log(log_entry_type **entries, vstringl **estrings, he_line_buffer **header, int32_t size,
                int32_t, vstring *, const vstring *, const vstring *, const vstring *, const vstring *,
                log_misc *, bool) {
    for (log_entry_type *e = *entries; e != nullptr; e = e->next)
        log_records().push_back({e->action, seg(e->dest), seg(e->diag), size, header != nullptr});
    // Comes after the loop because the loop still reads the entries' strings.
    log_dispose_entries(entries, estrings);
    return true;
}
// A negative length means the name is NUL-terminated.
inline int record_delete(const char *fullname, int len) {
    cache_calls().push_back({"delete", std::string(fullname, len < 0 ? std::strlen(fullname) : len), "", 0});
    return ORVE__OK;
}
inline int record_reschedule(const vstring *o, const vstring *n, int, int, os_system_time due) {
    // The due time arrives as an absolute time; subtracting the present one gives a delay that a
    // test can compare.
    os_system_time now = 0;
    os_current_time(&now);
    cache_calls().push_back({"change", str(*o), str(*n), static_cast<long long>(due) - now});
    return ORVE__OK;
}
// Walks the linked list of notary recipients and copies each one; the two optional texts are
// pointers and are tested before use.
inline rp_replyval record_followup(LOC_mmc_wtend *f, bool, bool) {
    for (mm_notary *n = f->context->mm_notary_recipients; n != nullptr; n = n->link)
        notices_sent().push_back({n->action, n->status_value,
                                  n->status_comment != nullptr ? str(n->status_comment->val) : "",
                                  str(n->val), n->diagnostic_code != nullptr ? str(n->diagnostic_code->val) : "",
                                  n->delivery_receipt});
    return RP_OK;
}


// Installs the recorders above in place of the log, job controller and notice routines, so a test
// ends a message and then inspects the three vectors.
class EndingTest : public ReaderTest {
  protected:
    void SetUp() override {
        ReaderTest::SetUp();
        log_records().clear();
        cache_calls().clear();
        notices_sent().clear();
        // Static because the address is handed over and used after SetUp has returned.
        static const log_routines lr = {record_log, nullptr, nullptr};
        log_set_routines(&lr);
        static const os_jbc_routines jr = {nullptr, nullptr, record_delete, record_reschedule, nullptr, nullptr};
        os_set_jbc_routines(&jr);
        os_environment.queue_cache_mode = 2;
        mm_set_wtend_followup_routine(record_followup);
        // The globals are saved before they are changed; TearDown puts them back so that no later
        // test sees this channel or mapping.
        saved_local_ = mm_local_channel;
        mm_local_channel = tcp_local_;
        saved_mapping_ = qu_message_save_mapping;
    }
    void TearDown() override {
        qu_message_save_mapping = saved_mapping_;
        mm_local_channel = saved_local_;
        mm_set_wtend_followup_routine(nullptr);
        os_set_jbc_routines(nullptr);
        log_set_routines(nullptr);
        ReaderTest::TearDown();
        os_environment.queue_cache_mode = 1;
    }
    static constexpr char SEP[] = "\x01\x02M";
    static constexpr char TEXT[] = "Subject: s\r\nMessage-id: <id@x>\r\n\r\nbody\r\n";
    // Opens a message with the given recipient groups (tag and address lines); reads them.
    std::string open_message(const std::string &groups, const std::string &name = "ZZ00000000EN1.00",
                             bool read_recipients = true) {
        // File layout: return-address line, recipient groups, separator, header and body,
        // separator.
        const std::string p = put(name, "m;sender@example.com\r\n" + groups + SEP + "\r\n" + TEXT + SEP + "\r\n");
        EXPECT_EQ(open(p), RP_OK);
        // A test that wants unread recipients at the end passes false.
        if (read_recipients) recipients();
        return p;
    }
    mm_channel *saved_local_ = nullptr;
    int32_t saved_mapping_ = -1;
};

} // namespace queue_test

#endif
