// Recipient error kinds: text source, reply value with and without the permanent-error flags,
// status codes; the presence check of an address in a chain of long texts.
#include "recipient_fixture.h"

#include "config/master.h"

#include <cstring>
#include <memory>

using namespace recipient_test;

namespace {

// Where the text of a kind comes from. conf: the configured text replaces the built-in one. call:
// the text left by the call comes first, then the configured one, then the built-in. always: the
// built-in text whatever else is set. spare: like conf, but with no built-in text.
enum src { conf, call, always, spare };

// One row of the expected table. Status parts are class, subject and detail; 77 and 9, 9, 9 are
// the caller's own starting values and mean that the conversion left them alone.
struct kind_case {
    mm_error_types kind;
    const char *text;
    src source;
    rp_replyval value, perm_value; // without and with every use_permanent_error flag
    int32_t status[3], perm_status[3];
};

// Written from the table of kinds, not from the code: a permanent reply carries class 5.
const kind_case kinds[] = {
    {no_errors_yet, "no addressees", always, 138, 138, {5, 1, 0}, {5, 1, 0}},
    {syntax_error, "bad address syntax", always, 197, 197, {5, 1, 3}, {5, 1, 3}},
    {unknown_host, "unknown host or domain", call, 216, 216, {5, 1, 2}, {5, 1, 2}},
    {unknown_user, "unknown or illegal user", conf, 218, 218, {5, 1, 1}, {5, 1, 1}},
    {unknown_alias, "unknown or illegal alias", conf, 218, 218, {5, 1, 1}, {5, 1, 1}},
    {access_failure, "you are not allowed to use this address", conf, 217, 217, {5, 7, 1}, {5, 7, 1}},
    {alias_locked, "list is currently reserved and locked", conf, 136, 136, {4, 2, 0}, {4, 2, 0}},
    {alias_auth, "you are not allowed to use this list", call, 217, 217, {5, 7, 1}, {5, 7, 1}},
    {alias_fileerror, "error opening file/URL referenced by alias", conf, 136, 218, {4, 5, 0}, {5, 5, 0}},
    {alias_fileexist, "nonexistant file referenced by alias", conf, 136, 218, {4, 5, 0}, {5, 5, 0}},
    {alias_temp, "temporary error returned by alias expansion", conf, 136, 136, {4, 0, 0}, {4, 0, 0}},
    {send_remote_error, "no protocol to SEND/SAML", conf, 210, 210, {5, 6, 1}, {5, 6, 1}},
    {send_unknown_error, "do not know how to SEND/SAML", conf, 195, 195, {5, 5, 5}, {5, 5, 5}},
    {block_over, "channel limit on message size exceeded", conf, 216, 216, {5, 2, 3}, {5, 2, 3}},
    {line_over, "channel limit on message length exceeded", conf, 216, 216, {5, 2, 3}, {5, 2, 3}},
    {list_block_over, "list limit on message size exceeded", conf, 216, 216, {5, 2, 3}, {5, 2, 3}},
    {list_line_over, "list limit on message length exceeded", conf, 216, 216, {5, 2, 3}, {5, 2, 3}},
    {user_block_over, "user limit on message size exceeded", conf, 216, 216, {5, 2, 3}, {5, 2, 3}},
    {user_line_over, "user limit on message length exceeded", conf, 216, 216, {5, 2, 3}, {5, 2, 3}},
    {recipient_over, "too many recipients specified", conf, 136, 216, {4, 2, 3}, {5, 2, 3}},
    {sieve_access, "filter access error", conf, 136, 136, {4, 7, 1}, {4, 7, 1}},
    {sieve_syntax, "filter syntax error", conf, 136, 136, {4, 7, 1}, {4, 7, 1}},
    {disabled_user, "user disabled; cannot receive new mail", conf, 218, 218, {5, 2, 1}, {5, 2, 1}},
    {disabled_alias, "alias disabled; cannot receive new mail", conf, 218, 218, {5, 2, 1}, {5, 2, 1}},
    {over_quota, "user over quota; cannot receive new mail", conf, 136, 218, {4, 2, 2}, {5, 2, 2}},
    {temporary_failure, "unknown host or domain", call, 136, 136, {4, 4, 7}, {4, 4, 7}},
    {permanent_failure, "unknown host or domain", call, 216, 216, {4, 4, 7}, {4, 4, 7}},
    {syntax_8bit, "syntax error; address cannot contain 8bit characters", always, 197, 197, {5, 1, 3}, {5, 1, 3}},
    {local_illegal, "invalid material in localpart of address", always, 197, 197, {5, 1, 3}, {5, 1, 3}},
    {receipt_it, "message accepted for list expansion processing", conf, 96, 96, {2, 0, 0}, {2, 0, 0}},
    {multiple_addrs, "multiple addresses not allowed", always, 197, 197, {5, 1, 3}, {5, 1, 3}},
    {forced_reprocess, "forced reprocess *** should never appear ***", always, 136, 136, {4, 0, 0}, {4, 0, 0}},
    {inactive_user, "mailbox temporarily disabled", conf, 136, 218, {4, 2, 1}, {5, 2, 1}},
    {inactive_group, "group temporarily disabled", conf, 136, 218, {4, 2, 1}, {5, 2, 1}},
    {disabled_group, "group disabled; cannot receive new mail", conf, 218, 218, {5, 2, 1}, {5, 2, 1}},
    {deleted_user, "recipient no longer on server", conf, 218, 218, {5, 1, 6}, {5, 1, 6}},
    {deleted_group, "group no longer on server", conf, 218, 218, {5, 1, 6}, {5, 1, 6}},
    {duplicate_addrs, "duplicate/ambiguous directory match", conf, 197, 197, {5, 1, 4}, {5, 1, 4}},
    {spamfilter_error, "filtering/scanning error", call, 136, 136, {4, 7, 1}, {4, 7, 1}},
    {still_held, "cannot reenqueue while still held", conf, 136, 136, {4, 2, 1}, {4, 2, 1}},
    {empty_alias, "alias failed to expand to any valid addresses", conf, 138, 138, {5, 2, 4}, {5, 2, 4}},
    {no_soliciting, "solicitations of this type are not allowed", call, 216, 216, {5, 7, 1}, {5, 7, 1}},
    {spare1_error, "", spare, 77, 77, {9, 9, 9}, {9, 9, 9}},
    {spare2_error, "", spare, 77, 77, {9, 9, 9}, {9, 9, 9}},
};
// The number of rows must equal the number of kinds, so a new kind does not build until its row is
// added.
static_assert(sizeof kinds / sizeof kinds[0] == MM_ERROR_TYPES);

// Gives convert_error a cleared configuration and a cleared set of caller's locals. The
// configuration is reached through the global mm_master_table, so the old pointer is saved first
// and put back in TearDown, before the record it would otherwise point to is destroyed with the
// fixture.
class ConvertErrorTest : public ::testing::Test {
  protected:
    void SetUp() override {
        master_ = std::make_unique<mm_master_record>();
        std::memset(static_cast<void *>(master_.get()), 0, sizeof(mm_master_record));
        saved_ = mm_master_table;
        mm_master_table = master_.get();
        std::memset(static_cast<void *>(&L_), 0, sizeof L_);
    }
    void TearDown() override { mm_master_table = saved_; }
    // Converts with the caller's status left at 9.9.9 and value 77, so that "unchanged" shows.
    std::string convert(mm_error_types k, rp_replyval *value) {
        for (int32_t &v : L_.error_status_value)
            v = 9;
        // The returned status is 4.4.7, different from the 9.9.9 above, so a status copied from
        // here can be told from one left unchanged. The permanent_failure row expects this copy.
        L_.returned_status_value[0] = 4;
        L_.returned_status_value[1] = 4;
        L_.returned_status_value[2] = 7;
        vstring out{};
        *value = 77;
        convert_error(&L_, k, &out, value);
        return str(out);
    }
    std::unique_ptr<mm_master_record> master_;
    mm_master_record *saved_ = nullptr;
    LOC_mmc_wadr L_;
};

TEST_F(ConvertErrorTest, EveryKindTextValueAndStatusUnderTheFlags) {
    // The value 31 has the five lowest bits set, which switches on the flags together. Kinds such
    // as over_quota then go from 136 with 4.2.2 to 218 with 5.2.2, while kinds without a flag,
    // such as alias_locked, must give the same reply in both passes.
    for (int32_t flags : {0, 31}) {
        master_->use_permanent_error = flags;
        for (const kind_case &k : kinds) {
            SCOPED_TRACE(testing::Message() << "kind " << k.kind << " flags " << flags);
            // Built-in text without configuration or call text.
            L_.error_string.length = 0;
            master_->error_texts[k.kind].length = 0;
            rp_replyval v;
            EXPECT_EQ(convert(k.kind, &v), k.text);
            EXPECT_EQ(v, flags != 0 ? k.perm_value : k.value);
            const int32_t *want = flags != 0 ? k.perm_status : k.status;
            EXPECT_EQ(L_.error_status_value[0], want[0]);
            EXPECT_EQ(L_.error_status_value[1], want[1]);
            EXPECT_EQ(L_.error_status_value[2], want[2]);
            // A configured text: replaces the built-in one unless the kind always uses its own.
            master_->error_texts[k.kind] = vs("configured text");
            // The call text is still empty at this point, so the call kinds fall back to the
            // configured text as well.
            EXPECT_EQ(convert(k.kind, &v), k.source == always ? k.text : "configured text");
            // The call's own text wins for the call-text kinds only.
            L_.error_string = vs("from the call");
            // For unknown_user the three texts are the built-in one, then "configured text" twice;
            // for unknown_host the third is "from the call"; for syntax_error all three are built
            // in.
            EXPECT_EQ(convert(k.kind, &v), k.source == call     ? "from the call"
                                           : k.source == always ? k.text
                                                                : "configured text");
            master_->error_texts[k.kind].length = 0;
        }
    }
}

// This kind has no fixed status: it passes on the returned one, and the subject picks the value.
// Subject 7 in 5.7.1 gives 217, subject 1 in 5.1.1 gives 216.
TEST_F(ConvertErrorTest, PermanentFailureValueFollowsTheReturnedSubject) {
    rp_replyval v;
    vstring out{};
    L_.returned_status_value[0] = 5;
    L_.returned_status_value[1] = 7;
    L_.returned_status_value[2] = 1;
    // Called directly, because convert() would overwrite the returned status with 4.4.7.
    convert_error(&L_, permanent_failure, &out, &v);
    EXPECT_EQ(v, 217);
    EXPECT_EQ(mm_status_number(L_.error_status_value), 5007001);
    L_.returned_status_value[1] = 1;
    convert_error(&L_, permanent_failure, &out, &v);
    EXPECT_EQ(v, 216);
}

TEST_F(ConvertErrorTest, EightBitBytesBecomeDollars) {
    // Each byte above 127 becomes one dollar sign, so the length stays the same. The blank after
    // the first escape and the letter x after the second end the hex digits; a letter from a to f
    // there would be read as part of the escape.
    master_->error_texts[unknown_user] = vs("caf\xe9 \x80x");
    rp_replyval v;
    EXPECT_EQ(convert(unknown_user, &v), "caf$ $x");
}

TEST_F(ConvertErrorTest, StatusNumberTakesEachPartModulo1000) {
    // 1004, 2002 and 3001 leave 4, 2 and 1, which pack to 4 * 1000000 + 2 * 1000 + 1. Without the
    // modulo an oversized part would spill into the one above it.
    const int32_t s[3] = {1004, 2002, 3001};
    EXPECT_EQ(mm_status_number(s), 4002001);
}

TEST(ErrorOptions, NamesOfTheConfiguredTexts) {
    // This kind has an option name although convert_error keeps to its built-in text.
    EXPECT_STREQ(mm_error_text_option(no_errors_yet), "MISSING_RECIPIENT_GROUP_TEXT");
    EXPECT_STREQ(mm_error_text_option(no_soliciting), "ERROR_TEXT_NOSOLICIT");
    EXPECT_STREQ(mm_error_text_option(spare2_error), "ERROR_TEXT_SPARE2_ERROR");
    // These kinds use their own text whatever is configured, so there is no option to name.
    for (mm_error_types k : {syntax_error, syntax_8bit, local_illegal, multiple_addrs, forced_reprocess})
        EXPECT_EQ(mm_error_text_option(k), nullptr) << k;
}

// A chain of long-text nodes holding the given pieces.
struct chain {
    bigvstringl *first = nullptr;
    explicit chain(std::initializer_list<std::string> parts) {
        // tail points at the link to be filled next, first the head and then the link of the
        // newest node, so the pieces keep their order and the first needs no special case. With no
        // pieces the head stays null.
        bigvstringl **tail = &first;
        for (const std::string &p : parts) {
            *tail = orve::new_clear_bigvstringl();
            biginitstring(&(*tail)->val, p.data(), static_cast<int32_t>(p.size()));
            tail = &(*tail)->link;
        }
    }
    // The chain owns its nodes, and disposing of the list from its head frees them together.
    ~chain() { dispose_bigvstringl_list(&first); }
};

TEST(PresenceCheck, OnlyWholeEntriesCount) {
    LOC_mmc_wadr L{};
    // Entries are separated by a comma, perhaps with a blank after it, and compared without regard
    // to case. A match may begin only at the start of an entry and must end with it, while node
    // borders mean nothing: "an", "n@x" and "y" join to "ann@xy", which is not the address. After
    // a failed candidate the search goes on at the next entry.
    struct {
        std::initializer_list<std::string> parts;
        const char *address;
        bool want;
    } cases[] = {
        {{"bob@y,ANN@X"}, "ann@x", true},
        {{"ann@xy,ann@x"}, "ann@x", true}, // a candidate that runs on does not end the search
        {{"ann@xy, ann@x"}, "ann@x", true},
        {{"jann@x"}, "ann@x", false}, // an entry only counts whole
        {{"bob@y, jann@x, ann@xy"}, "ann@x", false},
        {{"bob@y,A", "NN@", "X,carl@z"}, "ann@x", true}, // across nodes
        {{"bob@y,an", "n@x", "y"}, "ann@x", false},
        {{"aab@x"}, "ab@x", false},
        {{"bob@y, A", "NN@", "X"}, "ann@x", true}, // after the blank of ", ", across nodes
        {{"bob@y"}, "ann@x", false},
        {{""}, "ann@x", false},
    };
    for (const auto &c : cases) {
        // A new chain for each case, freed at the end of the round.
        chain ch(c.parts);
        vstring a = vs(c.address);
        EXPECT_EQ(presence_check(&L, ch.first, &a), c.want) << *c.parts.begin();
    }
    vstring a = vs("ann@x"), none{};
    chain ch({"ann@x"});
    // Neither a missing chain nor an empty address counts as present, even when the chain itself
    // has an entry.
    EXPECT_FALSE(presence_check(&L, nullptr, &a));
    EXPECT_FALSE(presence_check(&L, ch.first, &none));
}

} // namespace
