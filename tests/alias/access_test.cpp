/* The access and moderation keywords of alias values: lists (files, locked twins, personal
 * lists held to the owner rule), mappings, channels, user names and passwords, alone, under
 * "and" and "or", and through the lookups that act on what they leave pending. */
#include "access_fixture.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace alias_test;
using S = std::vector<int32_t>;

TEST_F(AccessTest, ListChecksUnderAndAndOr) {
    const std::string l = list("l.txt", "a@x.example\nSENDER@X.Example\n");
    const std::string other = list("other.txt", "a@x.example, b@x.example\n");
    const std::string other2 = list("other2.txt", "c@x.example\n");
    ctx_->mm_source_channel = &chan(tcp_);

    // A failed list check under "or" stays pending; a channel check that succeeds clears it.
    EXPECT_EQ(run({"[or]", "[auth_list] " + other, "[auth_channel] tcp_local"}), (S{1, 1, 1}));
    EXPECT_EQ(args.auth_fail_pending, -1);
    // Two failures under "or" both go on and leave the failure pending...
    EXPECT_EQ(run({"[or]", "[auth_list] " + other, "[auth_list] " + other2}), (S{1, 1, 1}));
    EXPECT_EQ(args.auth_fail_pending, 1);
    // ...and under "and" the first failure refuses at once.
    EXPECT_EQ(run({"[and]", "[auth_list] " + other}), (S{1, MM_ALIAS_NOT_AUTHORIZED}));
    EXPECT_EQ(run({"[auth_list] " + l}), (S{1}));
    EXPECT_EQ(args.auth_fail_pending, -1);

    // Moderation: a member equal to the sender, case aside, moderates; none sends to moderation.
    EXPECT_EQ(run({"[and]", "[moderator_list] " + other}), (S{1, MM_ALIAS_MODERATE}));
    EXPECT_EQ(run({"[and]", "[moderator_list] " + l}), (S{1, MM_ALIAS_MODERATION_OK}));
    EXPECT_EQ(args.must_mod_pending, -1);
    EXPECT_EQ(run({"[or]", "[moderator_list] " + other}), (S{1, 1}));
    EXPECT_EQ(args.must_mod_pending, 1);

    // cant_list refuses a listed sender and a null one.
    EXPECT_EQ(run({"[cant_list] " + l, "[cant_list] " + other}), (S{MM_ALIAS_NOT_AUTHORIZED, 1}));
    ctx_->mm_mapped_return_address.length = 0;
    EXPECT_EQ(run({"[cant_list] " + other, "[and]", "[auth_list] " + l}), (S{MM_ALIAS_NOT_AUTHORIZED, 1, MM_ALIAS_NOT_AUTHORIZED}));
}

// Members and senders of 16 to 64 characters and beyond, where the list walk takes its text
// many bytes at a time: an equal member matches case aside, a differing plain one does not, and
// one that needs the parser (a phrase, a quoted comma, a doubled dot) is parsed.
TEST_F(AccessTest, ListChecksOfLongMembers) {
    const std::string sender = "long.sender.name@mail.x.example";
    const std::string longer = "a.very.long.sender.name.that.runs.past.sixty.four@mail.somewhere.x.example";
    const std::string sixteen = "abcd.efg@example", signs = "first_last+tag-x@mail.x.example";
    const std::string sixty_four = std::string(49, 's') + "@mail.x.example";
    struct {
        std::string sender, line;
        int32_t want;
    } cases[] = {
        {sender, "Long.Sender.Name@Mail.X.Example\n", 1},
        {sender, "long.sender.name@mail.x.exampl, long.sender.name@mail.x.examplf\n", MM_ALIAS_NOT_AUTHORIZED},
        {sender, "other.member.of.the.list@x.example, Long Sender <long.sender.name@mail.x.example>\n", 1},
        {sender, "\"Sender, Long\" <long.sender.name@mail.x.example>\n", 1},
        {sender, "\"Sender, Long\" <other.sender.name@mail.x.example>, long.sender.name@mail.x.example\n", 1},
        {sender, "long.sender..name@mail.x.example\n", MM_ALIAS_NOT_AUTHORIZED},
        {sender, "long.sender.name@mail.x.example.@\n", MM_ALIAS_NOT_AUTHORIZED},
        {longer, "A.Very.Long.Sender.Name.That.Runs.Past.Sixty.Four@Mail.Somewhere.X.Example\n", 1},
        {longer, "a.very.long.sender.name.that.runs.past.sixty.four@mail.somewhere.x.exampl\n", MM_ALIAS_NOT_AUTHORIZED},
        {longer, "Someone <a.very.long.sender.name.that.runs.past.sixty.four@mail.somewhere.x.example>\n", 1},
        // The folded compare: the signs compare as themselves, a difference in the last byte of
        // a block counts, and what a longer member before left in the text's body does not.
        {signs, "First_Last+Tag-X@Mail.X.Example\n", 1},
        {signs, "first-last+tag-x@mail.x.example, first_last+tag_x@mail.x.example\n", MM_ALIAS_NOT_AUTHORIZED},
        {sixteen, "ABCD.EFG@EXAMPLE\n", 1},
        {sixteen, "abcd.efg@examplf, abcd.efh@example\n", MM_ALIAS_NOT_AUTHORIZED},
        {sixty_four, std::string(49, 'S') + "@MAIL.X.EXAMPLE\n", 1},
        {sixty_four, std::string(49, 's') + "@mail.x.exampla\n", MM_ALIAS_NOT_AUTHORIZED},
        {sender, "long.sender.name@mail.x.example.org.uk, long.sender.name@mail.x.examplE\n", 1},
        {sender, "long.sender.name@mail.x.examplefg, long.sender.name@mail.x.exampl\n", MM_ALIAS_NOT_AUTHORIZED},
        // Bytes outside the plain set that fold onto the sender's ("`" onto "@", DEL onto "_",
        // control bytes onto "." and digits) and the neighbours of the plain ranges: no match.
        {sender, "long.sender.name`mail.x.example\n", MM_ALIAS_NOT_AUTHORIZED},
        {sender, "long\x0esender.name@mail.x.example\n", MM_ALIAS_NOT_AUTHORIZED},
        {signs, "first\x7flast+tag-x@mail.x.example\n", MM_ALIAS_NOT_AUTHORIZED},
        {sixty_four, std::string(48, 's') + "/@mail.x.example, " + std::string(48, 's') + "*@mail.x.example\n",
         MM_ALIAS_NOT_AUTHORIZED},
        {"user1234567890@x.example", "user\x11\x12\x13\x14\x15\x16\x17\x18\x19\x10@x.example, user:234567890@x.example\n",
         MM_ALIAS_NOT_AUTHORIZED},
        {"user1234567890@x.example", "user123456789[@x.example, USER1234567890@X.EXAMPLE\n", 1},
    };
    int n = 0;
    for (const auto &k : cases) {
        ctx_->mm_mapped_return_address = vs(k.sender.c_str());
        const std::string l = list("long" + std::to_string(n++) + ".txt", k.line);
        EXPECT_EQ(run({"[and]", "[auth_list] " + l}), (S{1, k.want})) << k.line;
    }
}

// Lines of a list file that go on: after a backslash at the line end, or past a 1023-character
// piece. A member split there is joined again, and the whole lines after it read as usual.
TEST_F(AccessTest, ListLinesThatGoOn) {
    std::string cut;
    while (cut.size() + 13 <= 1016) cut += "a@x.example, ";
    cut.resize(1016, ' '); // the next member straddles the end of the first piece
    struct {
        std::string text;
        int32_t want;
    } cases[] = {
        {"a@x.example, \\\nsender@x.example\n", 1},
        {"a@x.example, send\\\ner@x.example\n", 1},
        {"a@x.example, sender@x.example.\\\nother\n", MM_ALIAS_NOT_AUTHORIZED},
        {"b@x.example\\\n, c@x.example\nd@x.example\nsender@x.example\n", 1},
        {cut + "sender@x.example, b@x.example\n", 1},
        {cut + "sender@x.example.other\nsender@x.example.org\n", MM_ALIAS_NOT_AUTHORIZED},
        {cut + "b@x.example\nc@x.example\nsender@x.example\n", 1},
    };
    int n = 0;
    for (const auto &k : cases) {
        const std::string l = list("on" + std::to_string(n++) + ".txt", k.text);
        EXPECT_EQ(run({"[and]", "[auth_list] " + l}), (S{1, k.want})) << k.text.substr(0, 80);
    }
}

// A line that is one plain mailbox is decided as it stands, without the member scan; the
// lines around it, lines with blanks or more members, and lines too long to be a member are
// scanned. Traced, every member goes the long way: both walks give the same verdict.
TEST_F(AccessTest, ListLinesTakenWhole) {
    const std::string sender = std::string(241, 's') + "@mail.x.example"; // 256 characters
    struct {
        std::string sender, text;
        int32_t want;
    } cases[] = {
        {"sender@x.example", "a@x.example\nb@x.example\nSender@X.Example\n", 1},
        {"sender@x.example", "sender@x.example.org\nsender@x.exampl\nsender@x\n", MM_ALIAS_NOT_AUTHORIZED},
        {"sender@x.example", "  sender@x.example  \n", 1},
        {"sender@x.example", "a@x.example,sender@x.example\n", 1},
        {"sender@x.example", "a@x.example\nSender <sender@x.example>\n", 1},
        {"sender@x.example", "sender@x.example\\\n.org\n", MM_ALIAS_NOT_AUTHORIZED},
        {"s@x", "s@x\n", 1},
        {sender, std::string(241, 'S') + "@MAIL.X.EXAMPLE\n", 1},
        // 257 characters: a member too long to take, never cut back to the sender.
        {sender, sender + "s\n", MM_ALIAS_NOT_AUTHORIZED},
        {sender, std::string(242, 's') + "@mail.x.example\n" + sender + "\n", 1},
    };
    int n = 0;
    for (const auto &k : cases) {
        ctx_->mm_mapped_return_address = vs(k.sender.c_str());
        const std::string l = list("whole" + std::to_string(n++) + ".txt", k.text);
        ctx_->mm_context_debug = 0;
        EXPECT_EQ(run({"[and]", "[auth_list] " + l}), (S{1, k.want})) << k.text.substr(0, 80);
        ctx_->mm_context_debug = 2;
        start_trace(2);
        EXPECT_EQ(run({"[and]", "[auth_list] " + l}), (S{1, k.want})) << "traced: " << k.text.substr(0, 80);
        EXPECT_NE(stop_trace().find("    File address: "), std::string::npos) << k.text.substr(0, 80);
    }
    ctx_->mm_context_debug = 0;
}

TEST_F(AccessTest, ListsThatCannotBeUsed) {
    const std::string l = list("l.txt", "sender@x.example\n");
    // The locked twin of the list: -1 whatever orclauses says.
    orve_test::write_file(path("l.txt") + MM_URL_LOCK_SUFFIX + std::string(MM_URL_LOCK_BLANKS, ' '), "");
    EXPECT_EQ(run({"[and]", "[auth_list] " + l}), (S{1, MM_ALIAS_LOCKED}));
    EXPECT_EQ(run({"[or]", "[auth_list] " + l}), (S{1, MM_ALIAS_LOCKED}));
    EXPECT_EQ(run({"[or]", "[moderator_list] " + l}), (S{1, MM_ALIAS_LOCKED}));
    // A missing list: 0, under either.
    EXPECT_EQ(run({"[or]", "[auth_list] file:" + path("missing.txt")}), (S{1, 0}));
    // A template that does not resolve: traced and 0.
    ctx_->mm_context_debug = 1;
    start_trace(1);
    EXPECT_EQ(run({"[auth_list] file:$|/|"}), (S{0}));
    const std::string t = stop_trace();
    EXPECT_NE(t.find("Error resolving alias list keyword URL file:$|/|"), std::string::npos) << t;
    // A full expansion checks nothing and opens nothing.
    for (const std::string &item : std::vector<std::string>{"[auth_list] " + l, "[moderator_list] " + l, "[cant_list] " + l,
                                   "[username_auth_list] " + l, "[password] x", "[cant_channel] *"}) {
        EXPECT_EQ(run({"[and]", item}, MM_EXPAND_FULL), (S{1, 1})) << item;
        EXPECT_EQ(held_contexts(), 0);
    }
}

TEST_F(AccessTest, SaslAndUserNameLists) {
    const std::string l = list("l.txt", "auth@y.example\n");
    ctx_->mm_forced_sender = vs("Auth@y.example");
    EXPECT_EQ(run({"[and]", "[sasl_auth_list] " + l}), (S{1, 1}));
    EXPECT_EQ(args.auth_fail_pending, -1);
    EXPECT_EQ(run({"[and]", "[auth_list] " + l}), (S{1, MM_ALIAS_NOT_AUTHORIZED})) << "the mapped sender is not on it";

    const std::string users = list("users.txt", "  a*\nb* \n");
    ctx_->mm_username = vs("bob");
    EXPECT_EQ(run({"[and]", "[username_auth_list] " + users}), (S{1, 1}));
    EXPECT_EQ(run({"[username_cant_list] " + users}), (S{MM_ALIAS_NOT_AUTHORIZED}));
    // The context's own alias username wins over the authenticated one.
    ctx_->mm_arguments.username = vs("carl");
    EXPECT_EQ(run({"[and]", "[username_moderator_list] " + users}), (S{1, MM_ALIAS_MODERATE}));
    ctx_->mm_arguments.username.length = 0;
    ctx_->mm_username.length = 0;
    ctx_->mm_context_debug = 2;
    start_trace(2);
    EXPECT_EQ(run({"[and]", "[username_auth_list] " + users}), (S{1, MM_ALIAS_NOT_AUTHORIZED}));
    EXPECT_EQ(run({"[username_cant_list] " + users}), (S{1}));
    EXPECT_NE(stop_trace().find("  Null username.\n"), std::string::npos);
    // The pattern keywords match the empty name like any other.
    EXPECT_EQ(run({"[and]", "[auth_username] *", "[cant_username] x*"}), (S{1, 1, 1}));
}

TEST_F(AccessTest, ChannelPatterns) {
    struct {
        int16_t channel;
        const char *item;
        int32_t status;
    } cases[] = {
        {tcp_, "[cant_channel] tcp_* tcp_local", MM_ALIAS_NOT_AUTHORIZED},
        {tcp_, "[cant_channel] l tcp_local", MM_ALIAS_NOT_AUTHORIZED},
        {tcp_, "[cant_channel] l tcp_x", 1},
        {local_, "[cant_channel] tcp_*", 1},
        {local_, "[auth_channel] tcp_* L", 1},
        {local_, "[auth_channel] tcp_*", MM_ALIAS_NOT_AUTHORIZED},
        {tcp_, "[auth_channel] tcp$*", MM_ALIAS_NOT_AUTHORIZED},
    };
    for (const auto &c : cases) {
        ctx_->mm_source_channel = &chan(c.channel);
        EXPECT_EQ(run({"[and]", c.item}), (S{1, c.status})) << c.item;
    }
}

TEST_F(AccessTest, Mappings) {
    load_mappings("ACCESS\n"
                  "  x|sender@x.example  $Y\n"
                  "  x|other@x.example  no\n"
                  "DENY\n"
                  "  empty|*  $Y\n"
                  "  yes|*  yes\n"
                  "  no|*  no\n");
    ctx_->mm_context_debug = 2;
    start_trace(2);
    EXPECT_EQ(run({"[and]", "[auth_mapping] ACCESS|x"}), (S{1, 1}));
    EXPECT_EQ(args.auth_fail_pending, -1);
    std::string t = stop_trace();
    EXPECT_NE(t.find("  Checking originator address \"x|sender@x.example\" against mapping \"ACCESS\".\n"),
              std::string::npos)
        << t;
    EXPECT_EQ(run({"[and]", "[moderator_mapping] ACCESS|x"}), (S{1, MM_ALIAS_MODERATION_OK}));
    ctx_->mm_mapped_return_address = vs("other@x.example");
    EXPECT_EQ(run({"[and]", "[auth_mapping] ACCESS|x"}), (S{1, MM_ALIAS_NOT_AUTHORIZED})) << "result no";
    EXPECT_EQ(run({"[or]", "[auth_mapping] ACCESS|y"}), (S{1, 1})) << "no entry: pending";
    EXPECT_EQ(args.auth_fail_pending, 1);

    // The deny rule: an empty result refuses, "yes" passes, no entry passes, no mapping refuses.
    struct {
        const char *item;
        int32_t status;
    } deny[] = {{"[cant_mapping] DENY|empty", MM_ALIAS_NOT_AUTHORIZED}, {"[cant_mapping] DENY|yes", 1},
                {"[cant_mapping] DENY|no", MM_ALIAS_NOT_AUTHORIZED}, {"[cant_mapping] DENY|other", 1},
                {"[cant_mapping] NOSUCH", MM_ALIAS_NOT_AUTHORIZED}, {"[auth_mapping] NOSUCH|x", MM_ALIAS_NOT_AUTHORIZED},
                {"[sasl_cant_mapping] DENY|yes", 1}};
    for (const auto &d : deny) EXPECT_EQ(run({"[or]", d.item}), (S{1, d.status})) << d.item;
}

TEST_F(AccessTest, ConnectionInformationLeadsTheProbe) {
    load_mappings("ACCESS\n"
                  "  Ttcp|smtp|x|sender@x.example  $Y\n");
    rec_->include_connectioninfo = 0x1;
    ctx_->mm_access_tag = vs("T");
    ctx_->mm_log_misc.transportinfo = vs("tcp");
    ctx_->mm_log_misc.applicationinfo = vs("smtp");
    EXPECT_EQ(run({"[and]", "[auth_mapping] ACCESS|x"}), (S{1, 1}));
    // The bit of another keyword leaves the probe without it.
    EXPECT_EQ(run({"[and]", "[moderator_mapping] ACCESS|x"}), (S{1, MM_ALIAS_MODERATE}));
}

TEST_F(AccessTest, OriginatorReplyFollowsTheList) {
    const std::string on = list("on.txt", "sender@x.example\n");
    const std::string off = list("off.txt", "else@x.example\n");
    struct {
        std::string item;
        int32_t expanding;
        bool before, after;
    } cases[] = {
        {"[originator_reply] " + on, 0, true, false},
        {"[originator_reply] " + off, 0, false, true},
        // A list that cannot be opened counts as no match.
        {"[originator_reply] file:" + path("missing.txt"), 0, false, true},
        // An expansion request changes nothing.
        {"[originator_reply] " + off, MM_EXPAND_REQUEST, false, false},
    };
    for (const auto &c : cases) {
        start();
        s.originator_reply = c.before;
        EXPECT_EQ(apply(c.item, c.expanding), 1) << c.item;
        EXPECT_EQ(s.originator_reply, c.after) << c.item;
    }
}

TEST_F(AccessTest, PasswordsAreUsedUpAndNeverShown) {
    ctx_->mm_reprocessing = 1;
    ctx_->mm_auth_password = vs("x, S3CRET, s3cret");
    ctx_->mm_context_debug = 9;
    start_trace(9);
    EXPECT_EQ(run({"[and]", "[password] s3cret", "[password] s3cret"}), (S{1, 1, 1}));
    EXPECT_EQ(args.auth_fail_pending, -1);
    EXPECT_EQ(str(ctx_->mm_auth_password), "x");
    // A third use finds none left.
    EXPECT_EQ(run({"[and]", "[password] s3cret"}), (S{1, MM_ALIAS_NOT_AUTHORIZED}));
    EXPECT_EQ(run({"[or]", "[password] s3cret"}), (S{1, 1}));
    EXPECT_EQ(args.auth_fail_pending, 1);
    const std::string t = stop_trace();
    EXPECT_EQ(t.find("s3cret"), std::string::npos) << t;
    EXPECT_EQ(t.find("S3CRET"), std::string::npos) << t;
    // An empty argument passes without a mark.
    EXPECT_EQ(run({"[password]"}), (S{1}));
    EXPECT_EQ(args.auth_fail_pending, 0);
    // Delivering outside the reprocessing pass leaves it to that pass.
    ctx_->mm_reprocessing = 0;
    EXPECT_EQ(run({"[password] s3cret"}), (S{MM_ALIAS_REPROCESS}));
    // An expansion request checks the offered passwords but leaves them as they are.
    ctx_->mm_auth_password = vs("s3cret");
    EXPECT_EQ(run({"[and]", "[password] s3cret"}, MM_EXPAND_REQUEST), (S{1, 1}));
    EXPECT_EQ(str(ctx_->mm_auth_password), "s3cret");
}

TEST_F(AccessTest, LookupsActOnWhatIsPending) {
    const std::string other = list("other.txt", "a@x.example\n");
    const std::string other2 = list("other2.txt", "c@x.example\n");
    ctx_->mm_source_channel = &chan(tcp_);
    load_aliases("found: [or], [auth_list] " + other + ", [auth_channel] tcp_local, m@x.example\n"
                 "refused: [or], [auth_list] " + other + ", [auth_list] " + other2 + ", m@x.example\n");
    EXPECT_EQ(hash("found").status, 1);
    EXPECT_EQ(hash("found").members, (V{"m@x.example"}));
    EXPECT_EQ(hash("refused").status, MM_ALIAS_NOT_AUTHORIZED);
    EXPECT_EQ(held_contexts(), 0);
}

// A personal list's file list counts only when it is the list user's or everyone may read it.
TEST_F(AccessTest, PersonalListsOnlyReadTheirOwnersFiles) {
    const std::string closed = list("closed.txt", "sender@x.example\n");
    const std::string open = list("open.txt", "sender@x.example\n");
    ASSERT_EQ(chmod(path("closed.txt").c_str(), 0600), 0);
    ASSERT_EQ(chmod(path("open.txt").c_str(), 0644), 0);
    ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
    // As root the child reads as "nobody", the lists being root's; unprivileged, the lists are
    // the caller's and the list user is root.
    ctx_->mm_username = vs(getuid() == 0 ? "nobody" : "root");
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (getuid() == 0 && setuid(65534) != 0) _exit(9);
        int bad = 0;
        bad |= run({"[and]", "[auth_list] " + closed}, 0, true) != S{1, 0} ? 1 : 0;
        bad |= run({"[and]", "[auth_list] " + open}, 0, true) != S{1, 1} ? 2 : 0;
        // Not on the list, for the hold keywords.
        run({"[hold_list] " + closed}, 0, true);
        bad |= s.holdit != 0 ? 4 : 0;
        run({"[hold_list] " + open}, 0, true);
        bad |= s.holdit != MM_HOLDIT_HOLD ? 8 : 0;
        _exit(bad);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace
