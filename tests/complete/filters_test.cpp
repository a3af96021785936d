// Tests of the completion's filter phase: the message description, running filters with the real
// engine, vacation replies on a real record file, and the per-address filter actions.
#include "complete_fixture.h"

#include "complete/filters.h"
#include "alias/server_rules.h"
#include "config/pools.h"
#include "core/longvalue.h"
#include "mime/describe.h"
#include "os/textdb.h"
#include "sieve/sieve.h"

#include <fstream>
#include <sstream>
#include <thread>

using namespace complete_test;

namespace {

constexpr uint32_t bit(mm_handling_options o) { return 1u << o; }

std::vector<std::string> &operator_lines() {
    static std::vector<std::string> v;
    return v;
}
void capture_operator(int, const char *text) { operator_lines().push_back(text); }

class FilterTest : public CompleteTest {
  protected:
    void SetUp() override {
        CompleteTest::SetUp();
        master_->max_variables = 128;
        master_->max_addheaderops = master_->max_vacationops = 10;
        master_->vacation_cleanup = 200;
        master_->sieve_discard = master_->sieve_jettison = 1;
        ctx_->mm_keep_order = false;
        ctx_->mm_source_system = vs("client.example");
    }
    void TearDown() override {
        std::memset(static_cast<void *>(&frame_), 0, sizeof frame_);
        CompleteTest::TearDown();
    }
    // A filter result on the address, after its other filters: compiled from `script`, or
    // hand-built (no code) when the script is empty.
    mm_expression_eval *attach(mm_address *a, const std::string &script, bool system = false,
                               const std::string &name = "file:///f1", const std::string &owner = "owner@x.example") {
        auto *f = static_cast<mm_expression_cache *>(std::calloc(1, sizeof(mm_expression_cache)));
        f->refcount = 1;
        biginitstrings(&f->name, name.c_str());
        if (a != nullptr) segcopystring(&f->addr, &a->val);
        f->owner = vs(owner);
        if (!script.empty()) {
            bigvstring src{};
            bigvstringl *chain = nullptr;
            ssr_append_long(&src, &chain, script.data(), script.size());
            vstring reason{};
            EXPECT_TRUE(mmc_compile_sieve_chain(ctx_, &src, chain, 0, false, &f->exp, &f->str, &f->required, &reason))
                << vtext(reason);
            dispose_bigvstringl_list(&chain);
        }
        mm_expression_eval *e = mm_new_expression_eval(f);
        e->system = system;
        e->relatedaddress = a;
        e->link = ctx_->mm_last_expression[2];
        ctx_->mm_last_expression[2] = e;
        if (a != nullptr) {
            auto *s = static_cast<mm_sieve *>(std::calloc(1, sizeof(mm_sieve)));
            s->exp = e;
            s->link = ctx_->mm_last_sieve;
            ctx_->mm_last_sieve = s;
            mm_sieve **tail = &a->sieve;
            while (*tail != nullptr) tail = &(*tail)->next;
            *tail = s;
        }
        return e;
    }
    LOC_mmc_wtend *frame() {
        std::memset(static_cast<void *>(&frame_), 0, sizeof frame_);
        frame_.context = ctx_;
        return &frame_;
    }
    std::vector<mm_notary *> notices() {
        std::vector<mm_notary *> v;
        for (mm_notary *n = ctx_->mm_notary_recipients; n != nullptr; n = n->link) v.push_back(n);
        return v;
    }
    std::vector<mm_disposition *> dispositions() {
        std::vector<mm_disposition *> v;
        for (mm_disposition *d = ctx_->mm_disposition_recipients; d != nullptr; d = d->link) v.push_back(d);
        return v;
    }
    static std::string comment(const mm_notary *n) {
        return n->status_comment != nullptr ? vtext(n->status_comment->val) : "";
    }
    std::string recipient_of(const mm_disposition *d) {
        return d->envelope_from != nullptr ? vtext(d->envelope_from->val) : vtext(ctx_->mm_return_address);
    }
    LOC_mmc_wtend frame_{};
};

// ---- description ----

class DescribeTest : public FilterTest {};

TEST_F(DescribeTest, DescribesOnceUntilHeaderSavingIsAskedFor) {
    text("Subject: d\r\nMIME-Version: 1.0\r\nContent-Type: text/plain\r\n\r\nhello\r\n");
    ctx_->mm_use_da_save_headers = false;
    mmc_describe_it(ctx_);
    da_describe *first = ctx_->mm_describe_first;
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(vtext(first->ctype), "text");
    EXPECT_EQ(first->headers, nullptr);
    first->line_offset = 424242; // a second walk would make a fresh record
    mmc_describe_it(ctx_);
    EXPECT_EQ(ctx_->mm_describe_first, first);
    EXPECT_EQ(first->line_offset, 424242);
    ctx_->mm_use_da_save_headers = true;
    mmc_describe_it(ctx_);
    ASSERT_NE(ctx_->mm_describe_first, nullptr);
    EXPECT_NE(ctx_->mm_describe_first->headers, nullptr);
    ctx_->mm_describe_first->line_offset = 424243;
    ctx_->mm_use_da_save_headers = false; // switching it off keeps what was described
    mmc_describe_it(ctx_);
    EXPECT_EQ(ctx_->mm_describe_first->line_offset, 424243);
    mm_dispose_description(ctx_);
    EXPECT_EQ(ctx_->mm_describe_first, nullptr);
}

TEST_F(DescribeTest, TooManyPartsHoldTheMessage) {
    os_syslog_routine saved = os_set_syslog_routine(capture_operator);
    master_->max_mime_parts = -1;
    for (int sndopr : {0, 1}) {
        SCOPED_TRACE(sndopr);
        operator_lines().clear();
        master_->held_sndopr = sndopr;
        mmc_sbend(&ctx_);
        SetUp_context();
        ctx_->mm_keep_order = false;
        text("Subject: m\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n"
             "--b\r\n\r\none\r\n--b\r\n\r\ntwo\r\n--b\r\n\r\nthree\r\n--b--\r\n");
        mmc_describe_it(ctx_);
        EXPECT_TRUE(ctx_->mm_held);
        bool told = false;
        for (const auto &l : operator_lines())
            told = told || l.find("HELDMSG, Max MIME part/level limit exceeded; message has been marked .HELD "
                                  "automatically.") != std::string::npos;
        EXPECT_EQ(told, sndopr == 1);
        mm_dispose_description(ctx_);
    }
    os_set_syslog_routine(saved);
}

// ---- the filter run ----

class FilterRunTest : public FilterTest {};

TEST_F(FilterRunTest, RunTimeErrorKeepsAndTellsTheOwnerOnce) {
    mm_address *a = add(TCP, "amy@x.example");
    // A syntax error compiles into code that fails when it runs.
    mm_expression_eval *e = attach(a, "if true { keep; ");
    LOC_mmc_wtend *f = frame();
    for (int pass : {0, 1}) {
        SCOPED_TRACE(pass);
        ctx_->mm_readwhich = 0;
        EXPECT_EQ(mm_wtend_filters(f), 0);
        EXPECT_EQ(e->handling, bit(mm_handle_keep));
        EXPECT_GT(mm_result_texts_of(e).reason.length, 0);
    }
    auto n = notices();
    ASSERT_EQ(n.size(), 1u); // the restart does not report again
    EXPECT_EQ(n[0]->action, mm_action_errorreport);
    EXPECT_EQ(comment(n[0]), "Error in sieve filter: " + vtext(mm_result_texts_of(e).reason));
    EXPECT_EQ(vtext(n[0]->envelope_from != nullptr ? n[0]->envelope_from->val : ctx_->mm_return_address),
              "owner@x.example");
    EXPECT_EQ(vtext(n[0]->val), "amy@x.example");
    EXPECT_EQ(n[0]->status_value.class_, 2);
}

TEST_F(FilterRunTest, NoErrorReportWithoutReturnAddress) {
    ctx_->mm_return_address.length = 0;
    mm_address *a = add(TCP, "amy@x.example");
    mm_expression_eval *e = attach(a, "if true { keep; ");
    EXPECT_EQ(mm_wtend_filters(frame()), 0);
    EXPECT_EQ(e->handling, bit(mm_handle_keep));
    EXPECT_TRUE(notices().empty());
}

TEST_F(FilterRunTest, SystemRefusalEndsTheSubmissionUnlessPicky) {
    for (int picky : {0, 2}) {
        SCOPED_TRACE(picky);
        mmc_sbend(&ctx_);
        SetUp_context();
        ctx_->mm_keep_order = false;
        ctx_->mm_source_system = vs("client.example");
        ctx_->mm_wadr_picky = picky;
        mm_address *a = add(TCP, "amy@x.example");
        attach(a, R"(require "refuse"; refuse "go away";)", true);
        text("Subject: r\r\n\r\nbody\r\n");
        outbound().clear();
        EXPECT_EQ(mmc_wtend(ctx_), 9);
        rp_bufstruct r = reply();
        if (picky == 0) {
            EXPECT_EQ(r.rp_val, 217);
            EXPECT_EQ(vtext(r.rp_line), "go away");
            EXPECT_EQ(r.os_val1, 5007001);
            EXPECT_TRUE(files(TCP).empty());
            EXPECT_TRUE(outbound().empty());
        } else {
            // The refusal is left to the per-address actions: a failure notice, no copy (the
            // recorder in place of the notice writer sends nothing, so no addressees).
            EXPECT_EQ(r.rp_val, 138);
            ASSERT_EQ(followups().size(), 1u);
            EXPECT_EQ(followups()[0].notary_comments, std::vector<std::string>{"Refused by filter processing"});
            EXPECT_TRUE(files(TCP).empty());
        }
        followups().clear();
    }
}

TEST_F(FilterRunTest, UserRefusalAndAddheaderPromotion) {
    mm_address *a = add(TCP, "amy@x.example");
    mm_expression_eval *refuse = attach(a, R"(require "refuse"; refuse "no";)");
    mm_expression_eval *added = attach(add(TCP, "bob@x.example"), R"(require "addheader"; addheader "X-Seen: yes";)");
    mm_expression_eval *sys = attach(add(TCP, "cat@x.example"), R"(require "addheader"; addheader "X-Sys: 1";)", true);
    text("Subject: r\r\n\r\nbody\r\n");
    EXPECT_EQ(mm_wtend_filters(frame()), 0);
    EXPECT_EQ(refuse->handling, bit(mm_handle_refuse));
    EXPECT_NE(added->addheaderlist, nullptr);
    EXPECT_EQ(added->addheaderkeep, added->addheaderlist) << added->handling << " " << vtext(mm_result_texts_of(added).reason);
    EXPECT_NE(sys->addheaderlist, nullptr);
    EXPECT_EQ(sys->addheaderkeep, nullptr);
}

TEST_F(FilterRunTest, FiltersSeeThisHopsReceivedWhichGoesAfterwards) {
    mm_address *a = add(TCP, "amy@x.example");
    mm_expression_eval *e =
        attach(a, R"(if header :contains "received" "client.example" { discard; } else { keep; })");
    text("Received: from older.example by x\r\nSubject: r\r\n\r\nbody\r\n");
    mmc_build_received(nullptr, ctx_, false, nullptr, nullptr); // nothing without a header
    EXPECT_EQ(mm_wtend_filters(frame()), 0);
    EXPECT_EQ(e->handling, bit(mm_handle_discard));
    he_line_buffer *r = ctx_->mm_message_header[0][he_received];
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->lnext, nullptr);
    EXPECT_NE(std::string(r->ltext.body, r->ltext.length).find("older.example"), std::string::npos);
}

int disposition_count = 0;
rp_replyval count_dispositions(LOC_mmc_wtend *f, bool, bool) {
    for (mm_disposition *d = f->context->mm_disposition_recipients; d != nullptr; d = d->link) disposition_count++;
    return 9;
}

TEST_F(FilterRunTest, RealVacationRepliesOncePerPeriodThroughTheCompletion) {
    mm_set_wtend_followup_routine(count_dispositions);
    disposition_count = 0;
    const std::string record = dir_ + "/away.db";
    for (int message : {1, 2}) {
        SCOPED_TRACE(message);
        mmc_sbend(&ctx_);
        SetUp_context();
        ctx_->mm_keep_order = false;
        ctx_->mm_source_system = vs("client.example");
        mm_address *a = add(TCP, "amy@x.example");
        mm_expression_eval *e = attach(a, R"(require "vacation"; vacation :noaddresses :days 1 "away";)");
        mm_result_texts_to_set(e).vacation_file = vs("file://" + record);
        text("From: sender@x.example\r\nTo: amy@x.example\r\nSubject: hi\r\n\r\nbody\r\n");
        EXPECT_EQ(mmc_wtend(ctx_), 9);
        EXPECT_EQ(files(TCP).size(), static_cast<size_t>(message)); // the message is kept
    }
    EXPECT_EQ(disposition_count, 1);
}

TEST_F(FilterRunTest, ReadHeaderOptionsAreReadOnceByRacingThreads) {
    const std::string table = dir_ + "/table";
    mkdir(table.c_str(), 0700);
    write_tailor({"ORVE_QUEUE=" + queue_, "ORVE_TMP=" + dir_ + "/", "ORVE_TABLE=" + table + "/"});
    drop_tailor();
    {
        std::ofstream o(table + "/l_read_headers.opt");
        o << "Comments: MAXIMUM=0\n";
    }
    master_->headerreadused = 1;
    chan(LOCAL).headerread = 1;
    auto slots = std::make_unique<he_header_options *[]>(CHANNELS);
    master_->channel_headerread_options = slots.get();
    add(TCP, "amy@x.example");
    text("Subject: r\r\nComments: drop me\r\n\r\nbody\r\n");
    // Two threads race for the channel's option set; one set is made and kept.
    orve_test::install_pthread_hooks();
    OS_MUTEX saved = mm_header_option_mutex;
    std::memset(static_cast<void *>(&mm_header_option_mutex), 0, sizeof mm_header_option_mutex);
    os_create_mutex(&mm_header_option_mutex);
    he_header_options *seen[2] = {nullptr, nullptr};
    std::thread t1([&] { seen[0] = mm_channel_header_option_set(&slots[LOCAL - 1], &chan(LOCAL), "_read_headers.opt"); });
    std::thread t2([&] { seen[1] = mm_channel_header_option_set(&slots[LOCAL - 1], &chan(LOCAL), "_read_headers.opt"); });
    t1.join();
    t2.join();
    os_delete_mutex(&mm_header_option_mutex);
    mm_header_option_mutex = saved;
    orve_test::remove_mutex_hooks();
    EXPECT_NE(seen[0], nullptr);
    EXPECT_EQ(seen[0], seen[1]);
    EXPECT_EQ(mm_wtend_filters(frame()), 0);
    EXPECT_EQ(slots[LOCAL - 1], seen[0]);
    EXPECT_EQ(ctx_->mm_message_header[0][he_comments], nullptr);
    EXPECT_NE(ctx_->mm_message_header[0][he_subject], nullptr);
    ctx_->mm_readwhich = 1; // the second pass leaves the header alone
    he_header_options *kept = slots[LOCAL - 1];
    EXPECT_EQ(mm_wtend_filters(frame()), 0);
    EXPECT_EQ(slots[LOCAL - 1], kept);
    he_dispose_options(&slots[LOCAL - 1]);
    master_->channel_headerread_options = nullptr;
}

// ---- vacation ----

class VacationTest : public FilterTest {
  protected:
    void SetUp() override {
        FilterTest::SetUp();
        record_ = dir_ + "/vacation.db";
    }
    mm_vacation *reply(mm_expression_eval *e, int32_t hours, const std::string &hash = "H1") {
        auto *v = static_cast<mm_vacation *>(std::calloc(1, sizeof(mm_vacation)));
        v->hours = hours;
        v->hash = vs(hash);
        biginitstrings(&v->stext, "Away");
        v->atext = orve::new_clear_bigvstringl();
        biginitstrings(&v->atext->val, "I am away.");
        v->link = e->vacation;
        e->vacation = v;
        e->handling |= bit(mm_handle_vacation);
        mm_result_texts_to_set(e).vacation_file = vs("file://" + record_);
        return v;
    }
    // One completion's vacation step for a filter of `hours` on a message from `sender`.
    size_t run_once(const std::string &sender, int32_t hours, uint32_t later = 0, uint32_t earlier = 0,
                    int32_t forced = 0) {
        mmc_sbend(&ctx_);
        SetUp_context();
        ctx_->mm_keep_order = false;
        ctx_->mm_return_address = vs(sender);
        ctx_->mm_handling = forced;
        mm_address *a = add(LOCAL, "me@local.example");
        if (earlier != 0) attach(a, "")->handling = earlier;
        reply(attach(a, ""), hours);
        if (later != 0) attach(a, "", false, "file:///f2")->handling = later;
        mm_wtend_vacations(frame());
        return dispositions().size();
    }
    std::string record_;
};

TEST_F(VacationTest, OneReplyPerPeriodAndSenderCaseIgnored) {
    EXPECT_EQ(run_once("Bob@Y.example", 1), 1u);
    mm_disposition *d = dispositions()[0];
    EXPECT_EQ(recipient_of(d), "Bob@Y.example");
    EXPECT_EQ(vtext(d->val), "me@local.example");
    EXPECT_EQ(d->dtype, mm_disp_type_processed);
    EXPECT_EQ(d->dmodifier & 16, 16); // the reply goes to the return path only
    EXPECT_EQ(std::string(d->dsubject.body, d->dsubject.length), "Away");
    ASSERT_NE(d->detail, nullptr);
    EXPECT_EQ(std::string(d->detail->val.body, d->detail->val.length), "I am away.");
    EXPECT_EQ(run_once("bob@y.example", 1), 0u);
    // The record carries the lower-case address and the reply's hash.
    _TD_ *td = orve::td_open_path(record_.c_str());
    ASSERT_NE(td, nullptr);
    char *key = nullptr;
    char *value = TDread(td, &key);
    ASSERT_NE(value, nullptr);
    EXPECT_STREQ(key, "bob@y.example|H1");
    const unsigned long long until = std::strtoull(value, nullptr, 10);
    EXPECT_GE(until, static_cast<unsigned long long>(std::time(nullptr)) + 3500);
    // The period has passed: one more reply, and the time moves forward.
    ASSERT_EQ(TDmodify(td, "1000"), 0);
    TDclose(td);
    EXPECT_EQ(run_once("bob@y.example", 1), 1u);
    td = orve::td_open_path(record_.c_str());
    value = TDfind(td, "bob@y.example|H1");
    ASSERT_NE(value, nullptr);
    EXPECT_GT(std::strtoull(value, nullptr, 10), 1000u);
    TDclose(td);
}

TEST_F(VacationTest, KeysMustMatchWholly) {
    _TD_ *td = orve::td_open_path(record_.c_str());
    ASSERT_NE(td, nullptr);
    ASSERT_EQ(TDadd(td, "bob@y.example|H1x", "9999999999"), 0);
    TDclose(td);
    EXPECT_EQ(run_once("bob@y.example", 1), 1u);
}

TEST_F(VacationTest, ZeroHoursRepliesEveryTimeAndRecordsNothing) {
    EXPECT_EQ(run_once("bob@y.example", 0), 1u);
    EXPECT_EQ(run_once("bob@y.example", 0), 1u);
    struct stat st{};
    EXPECT_TRUE(stat(record_.c_str(), &st) != 0 || st.st_size == 0);
}

TEST_F(VacationTest, CleanupPurgesPassedRecordsOnly) {
    master_->vacation_cleanup = 1;
    _TD_ *td = orve::td_open_path(record_.c_str());
    ASSERT_NE(td, nullptr);
    ASSERT_EQ(TDadd(td, "old@y.example|H1", "1000"), 0);
    ASSERT_EQ(TDadd(td, "new@y.example|H1", "9999999999"), 0);
    TDclose(td);
    EXPECT_EQ(run_once("third@y.example", 1), 1u);
    td = orve::td_open_path(record_.c_str());
    EXPECT_EQ(TDfind(td, "old@y.example|H1"), nullptr);
    EXPECT_NE(TDfind(td, "new@y.example|H1"), nullptr);
    EXPECT_NE(TDfind(td, "third@y.example|H1"), nullptr);
    TDclose(td);
}

TEST_F(VacationTest, LaterDecidingFiltersSuppressEarlierOnesDoNot) {
    struct row {
        const char *what;
        uint32_t later, earlier;
        int32_t forced;
        size_t replies;
    } rows[] = {
        {"later reject", bit(mm_handle_reject), 0, 0, 0},
        {"later jettison", bit(mm_handle_jettison), 0, 0, 0},
        {"later refuse", bit(mm_handle_refuse), 0, 0, 0},
        {"later error", bit(mm_handle_error), 0, 0, 0},
        {"forced jettison", 0, 0, static_cast<int32_t>(bit(mm_handle_jettison)), 0},
        {"later keep", bit(mm_handle_keep), 0, 0, 1},
        {"earlier reject", 0, bit(mm_handle_reject), 0, 1},
        {"earlier error", 0, bit(mm_handle_error), 0, 1},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(run_once("bob@y.example", 0, r.later, r.earlier, r.forced), r.replies);
    }
}

TEST_F(VacationTest, DoneResultsAreNotRepeated) {
    mm_address *a = add(LOCAL, "me@local.example");
    mm_expression_eval *e = attach(a, "");
    reply(e, 0);
    mm_wtend_vacations(frame());
    EXPECT_TRUE(e->vacation_done);
    mm_wtend_vacations(frame());
    EXPECT_EQ(dispositions().size(), 1u);
}

TEST_F(VacationTest, RecordPaths) {
    struct row {
        const char *url;
        const char *path; // null: no file
    } rows[] = {
        {"file://localhost/var/v", "/var/v"},
        {"FILE:///var/v", "/var/v"},
        {"file:////var/v", "/var/v"},
        {"file://var/v", "/var/v"},
        {"file:v", "v"},
        {"/plain/path", "/plain/path"},
        {"file:///var/../etc/passwd", nullptr},
        {"file:..", nullptr},
        {"", nullptr},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.url);
        vstring url = vs(r.url);
        std::string path;
        EXPECT_EQ(mm_vacation_record_path(&url, &path), r.path != nullptr);
        if (r.path != nullptr) { EXPECT_EQ(path, r.path); }
    }
    vstring nul = vs(std::string("file:///var/v\0x", 15));
    std::string path;
    EXPECT_FALSE(mm_vacation_record_path(&nul, &path));
}

TEST_F(VacationTest, UnopenableRecordStillReplies) {
    mm_address *a = add(LOCAL, "me@local.example");
    mm_expression_eval *e = attach(a, "");
    reply(e, 5);
    mkdir((dir_ + "/sub").c_str(), 0700);
    mm_result_texts_to_set(e).vacation_file = vs("file://" + dir_ + "/sub/../vacation.db");
    mm_wtend_vacations(frame());
    EXPECT_EQ(dispositions().size(), 1u); // a record file that does not open never stops a reply
    struct stat st{};
    EXPECT_NE(stat((dir_ + "/vacation.db").c_str(), &st), 0); // the path with ".." was not opened
}

// ---- per-address actions ----

class ActionTest : public FilterTest {
  protected:
    mm_address *head(int16_t ch) { return ctx_->mm_channel_addresses[ch]; }
    // Flattens the channel and runs its actions, as the copy stage does.
    void act(int16_t ch = TCP) {
        LOC_mmc_wtend *f = frame();
        mmc_flatten_addresses(ctx_, head(ch));
        ctx_->mm_destination_channel = &chan(ch);
        mm_wtend_filter_actions(f, head(ch));
    }
    std::vector<std::string> listed(int16_t ch) {
        std::vector<std::string> v;
        if (head(ch) == nullptr) return v;
        for (mm_address *a = head(ch)->link; a != nullptr; a = a->link)
            if (a->processed == 0) v.push_back(seg(a->val));
        return v;
    }
    static std::string seg(const segstring &s) {
        vstring v{};
        segcopystring(&v, &s);
        return vtext(v);
    }
    vstringl *list_node(vstringl **list, const std::string &text) {
        vstringl *n = orve::new_clear_vstringl(*list);
        initstrings(&n->val, text.c_str());
        *list = n;
        return n;
    }
};

TEST_F(ActionTest, SelectionTable) {
    struct row {
        const char *what;
        std::vector<uint32_t> filters;
        int32_t ignore_discard;
        bool kept;
        const char *notice; // comment of the notice, "" for none
    } rows[] = {
        {"error beats a later keep", {bit(mm_handle_error), bit(mm_handle_keep)}, 0, false,
         "Mailbox filter evaluation error"},
        {"jettison beats an earlier fileinto", {bit(mm_handle_fileinto), bit(mm_handle_jettison)}, 0, false, ""},
        {"vacation alone keeps", {bit(mm_handle_vacation)}, 0, true, ""},
        {"capture alone keeps", {bit(mm_handle_capture)}, 0, true, ""},
        {"ignore-discard keeps", {bit(mm_handle_discard)}, 32, true, ""},
        {"discard", {bit(mm_handle_discard)}, 0, false, ""},
        {"cancelled keep", {bit(mm_handle_cancelkeep)}, 0, false, ""},
        {"refuse", {bit(mm_handle_refuse)}, 0, false, "Refused by filter processing"},
        {"first deciding filter wins", {bit(mm_handle_keep), bit(mm_handle_discard)}, 0, true, ""},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        mmc_sbend(&ctx_);
        SetUp_context();
        ctx_->mm_keep_order = false;
        mm_address *a = add(TCP, "amy@x.example", [&](mm_address *x) { x->delivery_flags = r.ignore_discard; });
        for (uint32_t h : r.filters) attach(a, "")->handling = h;
        act();
        EXPECT_EQ(listed(TCP).size(), r.kept ? 1u : 0u);
        auto n = notices();
        EXPECT_EQ(n.size(), std::string(r.notice).empty() ? 0u : 1u);
        if (!n.empty()) {
            EXPECT_EQ(comment(n[0]), r.notice);
            EXPECT_EQ(n[0]->action, mm_action_failed);
            EXPECT_EQ(n[0]->status_value.class_, 5);
        }
    }
}

TEST_F(ActionTest, DiscardAndJettisonGoToTheirChannels) {
    master_->sieve_discard = 1;
    master_->sieve_jettison = 2;
    add(BITBUCKET, "already@x.example");
    mm_address *a = add(TCP, "amy@x.example");
    mm_address *b = add(TCP, "bob@x.example");
    attach(a, "")->handling = bit(mm_handle_discard);
    attach(b, "")->handling = bit(mm_handle_jettison) | bit(mm_handle_keep);
    act();
    EXPECT_TRUE(listed(TCP).empty());
    // The bitbucket keeps its own recipient beside the discarded one.
    auto bucket = listed(BITBUCKET);
    std::sort(bucket.begin(), bucket.end());
    EXPECT_EQ(bucket, (std::vector<std::string>{"already@x.example", "amy@x.example"}));
    EXPECT_EQ(listed(FILTER_DISCARD), std::vector<std::string>{"bob@x.example"});
    for (mm_address *x : {a, b}) {
        EXPECT_EQ(x->delivery_flags & 32, 32);
        ASSERT_NE(x->username, nullptr);
        EXPECT_EQ(vtext(x->username->val), "FILTER_DISCARD");
    }
    EXPECT_EQ(a->username, b->username);
}

TEST_F(ActionTest, TheCopyStageWritesWhatTheActionsLeft) {
    master_->sieve_jettison = 2;
    mm_address *a = add(TCP, "amy@x.example");
    mm_address *b = add(TCP, "bob@x.example");
    add(TCP, "cat@x.example");
    attach(a, "")->handling = bit(mm_handle_jettison);
    attach(b, "")->handling = bit(mm_handle_discard);
    text("Subject: d\r\n\r\nbody\r\n");
    EXPECT_EQ(mmc_wtend(ctx_), 9);
    EXPECT_EQ(reply().rp_val, 32);
    auto jettisoned = files(FILTER_DISCARD);
    ASSERT_EQ(jettisoned.size(), 1u);
    std::string json = read_queue_file(jettisoned[0]);
    EXPECT_NE(json.find("amy@x.example"), std::string::npos) << json;
    auto kept = files(TCP);
    ASSERT_EQ(kept.size(), 1u);
    json = read_queue_file(kept[0]);
    EXPECT_NE(json.find("cat@x.example"), std::string::npos) << json;
    EXPECT_EQ(json.find("amy@x.example"), std::string::npos) << json;
    EXPECT_EQ(json.find("bob@x.example"), std::string::npos) << json;
}

TEST_F(ActionTest, RedirectToOneselfKeepsOnce) {
    mm_address *a = add(TCP, "amy@x.example");
    mm_expression_eval *e = attach(a, "");
    e->handling = bit(mm_handle_redirect) | bit(mm_handle_cancelkeep);
    list_node(&e->redirectlist, "amy@X.EXAMPLE"); // the domain compares case-blind
    list_node(&e->redirectlist, "bob@y.example");
    act();
    EXPECT_EQ(listed(TCP), std::vector<std::string>{"amy@x.example"});
    ASSERT_NE(ctx_->mm_wadr_deferred, nullptr);
    EXPECT_EQ(seg(ctx_->mm_wadr_deferred->val), "bob@y.example");
    EXPECT_EQ(seg(ctx_->mm_wadr_deferred->inter), "bob@y.example");
    EXPECT_EQ(ctx_->mm_wadr_deferred->delivery_flags & 256, 256);
    EXPECT_EQ(ctx_->mm_wadr_deferred->link, nullptr);
}

TEST_F(ActionTest, FileintoWithoutPatternKeepsWithItsFlags) {
    mm_address *a = add(TCP, "amy@x.example");
    mm_expression_eval *e = attach(a, "");
    e->handling = bit(mm_handle_fileinto);
    vstringl *n = list_node(&e->fileintolist, "Archive");
    vstringl *flags = list_node(&ctx_->mm_last_main, "\\Seen");
    n->prev = flags;
    act();
    EXPECT_EQ(listed(TCP), std::vector<std::string>{"amy@x.example"});
    EXPECT_EQ(a->addflag, flags);
    EXPECT_EQ(ctx_->mm_wadr_deferred, nullptr);
}

TEST_F(ActionTest, FileintoThroughThePattern) {
    const vstring pattern = vs("$S@store.example");
    chan(TCP).fileinto = mm_put_pool_string(&pattern, 0, false);
    ASSERT_GT(chan(TCP).fileinto, 0);
    struct row {
        const char *what;
        bool system, owner_mark;
        const char *filter_addr;
        bool access, deferred;
    } rows[] = {
        {"the address's own filter", false, false, "amy@x.example", true, false},
        {"another address's filter", false, false, "list@x.example", false, false},
        {"a system filter", true, false, "list@x.example", true, false},
        {"owner mark", false, true, "amy@x.example", true, true},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        mmc_sbend(&ctx_);
        SetUp_context();
        ctx_->mm_keep_order = false;
        mm_address *a = add(TCP, "amy@x.example");
        mm_expression_eval *e = attach(a, "", r.system);
        e->cache->addr = vs(r.filter_addr);
        e->handling = bit(mm_handle_fileinto) | bit(mm_handle_cancelkeep);
        vstringl *n = list_node(&e->fileintolist, "Archive");
        n->generation = r.owner_mark ? 1 : 0;
        n->prev = list_node(&ctx_->mm_last_main, "\\Flagged");
        act();
        mm_address *copy = nullptr;
        if (r.deferred) {
            copy = ctx_->mm_wadr_deferred;
            EXPECT_TRUE(listed(TCP).empty());
        } else {
            EXPECT_EQ(ctx_->mm_wadr_deferred, nullptr);
            EXPECT_EQ(listed(TCP), std::vector<std::string>{"Archive@store.example"});
            copy = head(TCP)->link;
            // The copy hangs on the head's chain too, so the context frees it.
            EXPECT_EQ(head(TCP)->right, copy);
        }
        ASSERT_NE(copy, nullptr);
        EXPECT_EQ(seg(copy->val), r.owner_mark ? "Archive@store.example" : "Archive@store.example");
        EXPECT_EQ((copy->delivery_flags & 1) != 0, r.access);
        EXPECT_EQ((copy->delivery_flags & 256) != 0, r.deferred);
        EXPECT_EQ(copy->addflag, n->prev);
        EXPECT_EQ(a->processed, 2); // no keep: the original gets no copy
    }
    chan(TCP).fileinto = 0;
    std::free(master_->string_pool[0]);
    master_->string_pool[0] = nullptr;
    master_->string_pool_use[0] = master_->string_pool_size[0] = 0;
}

// With the filter log on, each address's log text names its filter and what was done; with it
// off, no text is made.
TEST_F(ActionTest, TheFilterLogNamesEachAction) {
    for (int log : {0, 1}) {
        SCOPED_TRACE(log);
        mmc_sbend(&ctx_);
        SetUp_context();
        ctx_->mm_keep_order = false;
        master_->log_filter = log;
        mm_address *kept = add(TCP, "amy@x.example");
        mm_address *dropped = add(TCP, "bob@x.example");
        mm_address *sent_on = add(TCP, "cat@x.example");
        mm_expression_eval *k = attach(kept, "");
        k->handling = bit(mm_handle_fileinto); // no fileinto pattern: a keep with the folder's flags
        list_node(&k->fileintolist, "Archive")->prev = list_node(&ctx_->mm_last_main, "\\Seen");
        attach(dropped, "", false, "file:///f2")->handling = bit(mm_handle_discard);
        mm_expression_eval *r = attach(sent_on, "", false, "file:///f3");
        r->handling = bit(mm_handle_redirect) | bit(mm_handle_cancelkeep);
        list_node(&r->redirectlist, "dan@y.example");
        act();
        if (log == 0) {
            for (mm_address *a : {kept, dropped, sent_on}) EXPECT_EQ(a->filter, nullptr);
            continue;
        }
        for (mm_address *a : {kept, dropped, sent_on}) ASSERT_NE(a->filter, nullptr);
        EXPECT_EQ(vtext(kept->filter->val), "file:///f1, keep, addflag \"\\Seen\"");
        EXPECT_EQ(vtext(dropped->filter->val), "file:///f2, discard");
        EXPECT_EQ(vtext(sent_on->filter->val), "file:///f3, redirect \"dan@y.example\"");
    }
    master_->log_filter = 0;
}

TEST_F(ActionTest, HoldCaptureAndRejectBySystemAndUserFilters) {
    mm_address *a = add(TCP, "amy@x.example");
    mm_address *b = add(TCP, "bob@x.example");
    for (bool system : {true, false}) {
        mm_address *x = system ? a : b;
        mm_expression_eval *e = attach(x, "", system);
        e->handling = bit(mm_handle_hold) | bit(mm_handle_capture) | bit(mm_handle_reject);
        list_node(&e->capturelist, "watch@x.example");
        mm_result_texts_to_set(e).reject = vs("not wanted");
    }
    master_->log_filter = 1;
    act();
    ASSERT_NE(a->filter, nullptr);
    EXPECT_EQ(vtext(a->filter->val), "file:///f1, hold, file:///f1, capture \"watch@x.example\"");
    EXPECT_EQ(a->logreceived & 4, 4);
    EXPECT_EQ(b->logreceived & 4, 0);
    auto n = notices();
    std::vector<std::string> comments;
    for (mm_notary *x : n) comments.push_back(comment(x));
    std::sort(comments.begin(), comments.end());
    EXPECT_EQ(comments, (std::vector<std::string>{"Copy requested by capture filter", "Rejected by filter processing"}));
    for (mm_notary *x : n) {
        if (comment(x) == "Copy requested by capture filter") {
            EXPECT_EQ(x->action, mm_action_capture);
            EXPECT_EQ(x->status_value.class_, 2);
            EXPECT_EQ(vtext(x->envelope_from->val), "watch@x.example");
        } else {
            EXPECT_EQ(x->status_value.class_, 5);
            ASSERT_NE(x->detail, nullptr);
            EXPECT_EQ(std::string(x->detail->val.body, x->detail->val.length), "not wanted");
        }
    }
    auto d = dispositions();
    ASSERT_EQ(d.size(), 1u); // the user's reject: a deleted disposition to the sender
    EXPECT_EQ(d[0]->dtype, mm_disp_type_deleted);
    EXPECT_EQ(vtext(d[0]->val), "bob@x.example");
    EXPECT_TRUE(listed(TCP).empty());
}

} // namespace
