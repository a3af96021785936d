// Opening message files: the attempt count from the name, the envelope tags, the block
// estimate, the damaged, vanished and locked files of a walk, paths outside the queue, and the
// submission side's golden file read back against the Python reader of the same bytes.
#include "reader_fixture.h"

#include "os/jbcseam.h"

#include <orve/qova_err.h>

#include <array>
#include <functional>
#include <filesystem>
#include <map>
#include <optional>

using namespace queue_test;

namespace {

// Records the cache-entry removals that reach the job controller (queue cache mode 2).
std::vector<std::string> &deleted_entries() {
    // Built on first use and shared by the whole program run, so record_cache_deletes empties it
    // before recording.
    static std::vector<std::string> v;
    return v;
}
int record_delete(const char *fullname, int len) {
    // A negative length marks a NUL-terminated name, otherwise exactly len bytes are taken.
    deleted_entries().emplace_back(fullname, len < 0 ? std::strlen(fullname) : static_cast<size_t>(len));
    return ORVE__OK;
}

// Adds to the reader fixture a recorder for cache-entry removals and a builder for small message
// files.
class OpenTest : public ReaderTest {
  protected:
    void TearDown() override {
        // The recorder is detached before the base fixture tears down, so nothing done there
        // reaches it.
        os_set_jbc_routines(nullptr);
        ReaderTest::TearDown();
    }
    // Cache-entry removals are recorded: the test runs in queue cache mode 2 for quc_rinit.
    void record_cache_deletes() {
        deleted_entries().clear();
        // Just the removal slot is filled. The table is static because its address stays in use
        // after this function returns.
        static const os_jbc_routines r = {nullptr, nullptr, record_delete, nullptr, nullptr, nullptr};
        os_set_jbc_routines(&r);
        os_environment.queue_cache_mode = 2;
    }
    // The envelope passed in has to bring its own return-address line. One recipient, the
    // separator, a short text and the closing separator are added here.
    static std::string msg(const std::string &envelope) {
        return envelope + "x@y\r\n\x01\x02M\r\nSubject: s\r\n\r\nbody\r\n\x01\x02M\r\n";
    }
};

TEST_F(OpenTest, AttemptCountComesFromTheNamePrefix) {
    // The second letter counts down through the 36 digits 0-9 and A-Z: Z is 35 and gives 0
    // attempts, Y is 34 and gives 35 - 34 = 1, and 0 gives 35. Lower case counts the same.
    const std::array<std::tuple<const char *, int, int>, 5> rows = {{
        {"ZZ", 0, 1}, {"ZY", 1, 0}, {"ZX", 2, 0}, {"Z0", 35, 0}, {"zy", 1, 0}}};
    for (auto [prefix, retries, first] : rows) {
        const std::string p = put(std::string(prefix) + "000000000AA.00", msg("m;a@b\r\n"));
        ASSERT_EQ(open(p), RP_OK) << prefix;
        EXPECT_EQ(qc_->qu_retries, retries) << prefix;
        // Set just for a name that shows no earlier attempt.
        EXPECT_EQ(qc_->qu_process_first, first) << prefix;
        EXPECT_EQ(std::string(qc_->qu_log_channel, QU_CHANNEL_LEN), chan32("tcp_local"));
        EXPECT_TRUE(qc_->qu_logging);
        // Ends the context so that the next row starts from a fresh one and no value carries over.
        quc_deend(&qc_);
    }
}

TEST_F(OpenTest, EnvelopeTags) {
    using check = std::function<void(const qu_context &)>;
    // Eight characters longer than a channel name may be, to show the cut at 32.
    const std::string c40(40, 'c');
    // Each row is a piece of envelope placed before the return-address line, with a check on the
    // opened context. The empty rows show the defaults. Tag letters match in either case, numbers
    // are read up to the first non-digit ("12x" gives 12), and an unusable value falls back to a
    // default, as priority "abc" becomes 3.
    const std::vector<std::pair<std::string, check>> rows = {
        {"c;tcp_intranet\r\n", [](auto &c) { EXPECT_EQ(std::string(c.qu_source_channel, 32), chan32("tcp_intranet")); }},
        {"C;tcp_intranet\r\n", [](auto &c) { EXPECT_EQ(std::string(c.qu_source_channel, 32), chan32("tcp_intranet")); }},
        {"c;" + c40 + "\r\n", [](auto &c) { EXPECT_EQ(std::string(c.qu_source_channel, 32), std::string(32, 'c')); }},
        {"d;l\r\n", [](auto &c) { EXPECT_EQ(std::string(c.qu_destination_channel, 32), chan32("l")); }},
        {"n;F\r\n", [](auto &c) { EXPECT_EQ(c.qu_content_return, 2); }},
        {"n;h\r\n", [](auto &c) { EXPECT_EQ(c.qu_content_return, 1); }},
        {"n;s\r\n", [](auto &c) { EXPECT_EQ(c.qu_content_return, 3); }},
        {"n;h\r\nn;x\r\n", [](auto &c) { EXPECT_EQ(c.qu_content_return, 0); }},
        {"n;h\r\nn;\r\n", [](auto &c) { EXPECT_EQ(c.qu_content_return, 1) << "an empty value changes nothing"; }},
        {"p;abc\r\n", [](auto &c) { EXPECT_EQ(c.qu_log_misc.priority, 3); }},
        {"p;5\r\n", [](auto &c) { EXPECT_EQ(c.qu_log_misc.priority, 5); }},
        {"p;7\r\np;2\r\n", [](auto &c) { EXPECT_EQ(c.qu_log_misc.priority, 2) << "a later line wins"; }},
        {"y;3600\r\n", [](auto &c) {
             // With no letters after the number the mode is 'N' and the trace flag a blank; in the
             // next row "RT" supplies both.
             EXPECT_EQ(c.qu_deliver_by.by_time, 3600u);
             EXPECT_EQ(c.qu_deliver_by.by_mode, 'N');
             EXPECT_EQ(c.qu_deliver_by.by_trace, ' ');
         }},
        {"y;3600RT\r\n", [](auto &c) {
             EXPECT_EQ(c.qu_deliver_by.by_mode, 'R');
             EXPECT_EQ(c.qu_deliver_by.by_trace, 'T');
         }},
        {"", [](auto &c) { EXPECT_EQ(c.qu_deliver_by.by_time, MM_NO_DELIVER_BY); }},
        {"*;12x\r\n", [](auto &c) { EXPECT_EQ(c.qu_delivery_flags, 12); }},
        {"*;none\r\n", [](auto &c) { EXPECT_EQ(c.qu_delivery_flags, 0); }},
        {"t;1700000000\r\n", [](auto &c) { EXPECT_EQ(c.qu_log_misc.message_start_time, 1700000000); }},
        {"7;\r\n", [](auto &c) { EXPECT_EQ(c.qu_encoding, 2); }},
        {"8;\r\n", [](auto &c) { EXPECT_EQ(c.qu_encoding, 1); }},
        {"b;\r\n", [](auto &c) { EXPECT_EQ(c.qu_encoding, 23); }},
        {"", [](auto &c) { EXPECT_EQ(c.qu_encoding, -1); }},
        {"(;tls\r\n);app\r\n", [](auto &c) {
             // The tag is a punctuation character here, and the value still starts after the
             // semicolon.
             EXPECT_EQ(str(c.qu_log_misc.transportinfo), "tls");
             EXPECT_EQ(str(c.qu_log_misc.applicationinfo), "app");
         }},
        {"u;joe\r\n", [](auto &c) {
             // One line fills two fields: the entry's user name and the recipient-level one that a
             // later recipient tag may replace.
             EXPECT_EQ(str(c.qu_entry_info.username), "joe");
             EXPECT_EQ(str(c.qu_rusername), "joe");
         }},
        {"i;ENV1\r\nh;<m@x>\r\ns;mx.example\r\nj;auth@x\r\nk;when\r\nv;conv\r\nf;sol\r\nq;pw\r\n", [](auto &c) {
             // The envelope id is also kept for the log, so both copies have to agree.
             EXPECT_EQ(str(c.qu_envelope_id), "ENV1");
             EXPECT_EQ(str(c.qu_log_misc.envelopeid), "ENV1");
             EXPECT_EQ(str(c.qu_message_id), "<m@x>");
             EXPECT_EQ(str(c.qu_source_system), "mx.example");
             EXPECT_EQ(str(c.qu_source_auth), "auth@x");
             EXPECT_EQ(str(c.qu_actual_deferred), "when");
             EXPECT_EQ(str(c.qu_conversion_tag), "conv");
             EXPECT_EQ(str(c.qu_solicit), "sol");
             EXPECT_EQ(str(c.qu_auth_password), "pw");
         }},
        {"", [](auto &c) {
             // A length of -1 means the line was absent, which 0 could not tell from a line with
             // an empty value.
             EXPECT_EQ(c.qu_solicit.length, -1);
             EXPECT_EQ(c.qu_auth_password.length, -1);
             EXPECT_EQ(c.qu_disk_quota.length, -1);
             EXPECT_EQ(c.qu_delivery_receipts, 276);
         }},
        {"g;ignored\r\nl;x\r\n[;y\r\n", [](auto &c) { EXPECT_EQ(c.qu_submit_type, 0) << "unknown tags skipped"; }},
    };
    int n = 0;
    for (const auto &[envelope, expect] : rows) {
        // The counter gives each row its own file name. Starting at 1000000000 keeps it at ten
        // digits, so all the names have the same length.
        const std::string p = put("ZZ" + std::to_string(1000000000 + n++) + "A.00", msg(envelope + "m;a@b\r\n"));
        ASSERT_EQ(open(p), RP_OK) << envelope;
        // Names the failing row, since the checks themselves sit in shared lambdas.
        SCOPED_TRACE(envelope);
        expect(*qc_);
        quc_deend(&qc_);
    }
}

TEST_F(OpenTest, ReturnAddressLineGivesTheSubmitType) {
    // The tag letter of the return-address line chooses the type: m 0, e 1, a 2, o 3, in either
    // case. The last address holds a quoted semicolon and must not be split there.
    const std::array<std::pair<const char *, int>, 5> rows = {
        {{"m;", 0}, {"e;x@y", 1}, {"a;x@y", 2}, {"O;x@y", 3}, {"m;\"odd ;\" <x@y>", 0}}};
    int n = 0;
    for (auto [line, type] : rows) {
        const std::string p = put("ZZ" + std::to_string(2000000000 + n++) + "A.00", msg(std::string(line) + "\r\n"));
        ASSERT_EQ(open(p), RP_OK);
        EXPECT_EQ(qc_->qu_submit_type, type) << line;
        // Two characters are skipped, the tag and its semicolon; the rest, even when empty, is the
        // address.
        EXPECT_EQ(str(ret_), std::string(line).substr(2)) << "taken as it stands";
        // The context keeps its own copy of the address returned to the caller.
        EXPECT_EQ(str(qc_->qu_envelope_from), str(ret_));
        quc_deend(&qc_);
    }
}

TEST_F(OpenTest, BlockEstimate) {
    const std::string body = msg("m;a@b\r\n");
    // Padded to exactly 5000 bytes so that the estimates below can be worked out.
    const std::string bytes = body + std::string(5000 - body.size(), 'z');
    // The mapped figures fit whole 512-byte units: 5000 / 512 gives 9, 9 * 512 = 4608, and 4608 /
    // 1024 gives 4 blocks. A block size of 0 acts like 1 and leaves 4608. Read as a stream, the
    // same file is estimated at 1.
    const std::array<std::tuple<int32_t, int32_t, int32_t>, 4> rows = {{
        {1, 1024, 4}, {1, 0, 4608}, {1, 1, 4608}, {0, 1024, 1}}};
    for (auto [map, block, estimate] : rows) {
        rec_->dequeue_map = map;
        rec_->block_size = block;
        ASSERT_EQ(open(put("ZZ00000000BE1.00", bytes)), RP_OK);
        EXPECT_EQ(qc_->qu_file_type, map ? qu_type_mapped_lf : qu_type_stream);
        EXPECT_EQ(qc_->qu_block_estimate, estimate) << map << " " << block;
        quc_deend(&qc_);
    }
}

TEST_F(OpenTest, StreamReadsTheSameEnvelopeAndRecipients) {
    // Turns mapping off, so the file is read through stdio and has to give the same values as a
    // mapped one.
    rec_->dequeue_map = 0;
    // The "d;8" line comes after the return address and so belongs to the recipients; before it, a
    // d line would name the destination channel.
    ASSERT_EQ(open(put("ZZ00000000ST1.00", "c;tcp_local\r\nm;a@b\r\nd;8\r\nx@y\r\nz@w\r\n\x01\x02M\r\n")), RP_OK);
    EXPECT_EQ(qc_->qu_file_type, qu_type_stream);
    EXPECT_EQ(str(ret_), "a@b");
    EXPECT_EQ(recipients(), (std::vector<std::string>{"x@y", "z@w"}));
    // The separator that ended the recipients is remembered without its CR LF, to be recognised
    // again after the text.
    EXPECT_EQ(str(qc_->qu_message_boundary_string), "\x01\x02M");
}

TEST_F(OpenTest, EmptyAndUntaggedFilesAreDeletedAndTheWalkGoesOn) {
    // Two kinds of damage, no bytes at all and a first line without a tag, beside one good file.
    const std::string empty = put("ZZ00000000EM1.00", "");
    const std::string untagged = put("ZZ00000000EM2.00", "a@b\r\nm;x\r\n");
    const std::string good = put("ZY00000000EM3.00", msg("m;good@x\r\n"));
    quc_deinit(&qc_, chan32("tcp_local").c_str());
    vstring f{}, r{}, e{};
    // A single call has to pass over both damaged files and return the good one.
    ASSERT_EQ(quc_rfile(qc_, &f, &r, &e), RP_OK);
    EXPECT_EQ(str(f), good);
    EXPECT_EQ(str(r), "good@x");
    EXPECT_FALSE(exists(empty));
    EXPECT_FALSE(exists(untagged));
    // One notice for each deleted file; the name is compared up to the part both share, so their
    // order does not matter.
    ASSERT_EQ(notices().size(), 2u);
    for (const auto &n : notices()) {
        EXPECT_NE(n.find("EMPTYINVALIDFILE, Deleting empty/invalid message file " + queue_root() + "/tcp_local/ZZ00000000EM"),
                  std::string::npos) << n;
    }
    // Ends the walk before the cache mode changes for the second half.
    quc_deend(&qc_);

    record_cache_deletes();
    const std::string bad = put("ZZ00000000EM4.00", "c;tcp_local\r\n");
    // Opened by name there is no next file to go on to, so the caller gets the failure itself,
    // with the reason left in the local reply.
    EXPECT_EQ(open(bad), QU_FAILURE) << "ends before its return-address line";
    EXPECT_EQ(qc_->qu_local_reply.rp_val, QU_FAILURE);
    EXPECT_EQ(str(qc_->qu_local_reply.rp_line), "message file is empty/bogus");
    // No file name remains in the context, so a later end has no message to act on.
    EXPECT_EQ(qc_->qu_entry_info.filename.length, 0);
    EXPECT_FALSE(exists(bad));
    // The cache entry goes together with the file; an entry left behind would point to nothing.
    EXPECT_EQ(deleted_entries(), std::vector<std::string>{bad});
}

TEST_F(OpenTest, VanishedFileLosesItsEntry) {
    record_cache_deletes();
    // The path is well formed but the file was never created, as when it disappears after being
    // queued.
    const std::string gone = qpath("ZZ00000000VA1.00");
    EXPECT_EQ(open(gone), QU_CANNOT_OPEN);
    EXPECT_EQ(str(qc_->qu_local_reply.rp_line), "cannot open message file");
    // Nothing can be read any more, so the entry is dropped, yet no notice is sent because no file
    // was deleted.
    EXPECT_EQ(deleted_entries(), std::vector<std::string>{gone});
    EXPECT_TRUE(notices().empty());
}

TEST_F(OpenTest, FileLockedByAnotherProcessIsSkipped) {
    const std::string locked = put("ZZ00000000LK1.00", msg("m;locked@x\r\n"));
    const std::string good = put("ZY00000000LK2.00", msg("m;good@x\r\n"));
    // The lock is held by a separate process, so the reader meets it as it would meet another
    // dequeuer.
    orve_test::python_peer peer(orve_test::PY_HOLD_WRITE_LOCK, locked);
    // Waits until the lock is really held; opening earlier would be a race that the test could win
    // for the wrong reason.
    ASSERT_EQ(peer.ready(), "locked");
    // Both the mapped and the stream way of opening have to respect the lock.
    for (int32_t map : {1, 0}) {
        rec_->dequeue_map = map;
        record_cache_deletes();
        EXPECT_EQ(open(locked), QU_CANNOT_OPEN) << map;
        // Unlike a vanished file, a locked one is still being worked on, so its entry must survive
        // along with the file.
        EXPECT_TRUE(deleted_entries().empty()) << "the entry stays";
        EXPECT_TRUE(exists(locked));
        quc_deend(&qc_);
    }
    // The walk below runs without the job controller recorder's mode.
    os_environment.queue_cache_mode = 1;
    quc_deinit(&qc_, chan32("tcp_local").c_str());
    vstring f{}, r{}, e{};
    // The walk does not stop at the locked file but moves on to the next one.
    ASSERT_EQ(quc_rfile(qc_, &f, &r, &e), RP_OK);
    EXPECT_EQ(str(f), good);
    EXPECT_EQ(quc_deend(&qc_), RP_OK);
    quc_deinit(&qc_, chan32("tcp_local").c_str());
    // Lets the peer end; the file it held must have come through untouched.
    peer.finish();
    EXPECT_TRUE(exists(locked));
}

TEST_F(OpenTest, PathsOutsideTheQueueAreRefusedUntouched) {
    const std::string outside = path("ZZ00000000OUT.00");
    orve_test::write_file(outside, "not a queue file\r\n");
    // This path leads back to a real file inside the queue and is still refused, because of the
    // ".." in it.
    const std::string dotdot = qpath("../tcp_local/ZZ00000000DD1.00");
    // Has no tagged first line, so opening it would delete it as invalid; that it still exists
    // afterwards shows it was never opened as a message.
    put("ZZ00000000DD1.00", "not a queue file\r\n");
    // The paths are a file outside the queue root, one with "..", a directory with no file name, a
    // file directly under the root without a channel, and one with a "." part.
    for (const std::string &p : {outside, dotdot, queue_root() + "/tcp_local/", queue_root() + "/ZZ00000000TOP.00",
                                 queue_root() + "/tcp_local/./ZZ00000000DD1.00"}) {
        record_cache_deletes();
        EXPECT_EQ(open(p), QU_CANNOT_OPEN) << p;
        EXPECT_EQ(str(qc_->qu_local_reply.rp_line), "cannot open message file");
        // A refused path must not cause a cache removal either, unlike a missing file within the
        // queue.
        EXPECT_TRUE(deleted_entries().empty()) << p;
    }
    EXPECT_TRUE(exists(outside));
    EXPECT_TRUE(exists(qpath("ZZ00000000DD1.00")));
    EXPECT_TRUE(notices().empty());
}

// Every golden file of the queue-file writer, read by the Python reader of the same bytes and
// by ours: each envelope and recipient value the Python reader reports must be what the
// reader keeps, and the text must start at the header.
std::map<std::string, std::string> python_view(const std::string &dir, const std::string &file) {
    // Flattens the reader's JSON into key=value lines: "m.<tag>" for the message, "r<index>.<tag>"
    // for each recipient, then the count, the marker and the first header line.
    const std::string script =
        "import json,subprocess,sys\n"
        "d=json.loads(subprocess.check_output([sys.executable,sys.argv[1],sys.argv[2]]))\n"
        "for k,v in d['message'].items(): print('m.%s=%s' % (k, v))\n"
        "for i,r in enumerate(d['recipients']):\n"
        "  for k,v in r.items(): print('r%d.%s=%s' % (i, k, v))\n"
        "print('count=%d' % len(d['recipients']))\n"
        "print('marker=' + d['marker'])\n"
        "print('header0=' + (d['header'][0] if d['header'] else ''))\n";
    const std::string out = dir + "/oracle.txt", py = dir + "/oracle.py";
    orve_test::write_file(py, script);
    const std::string cmd = std::string(ORVE_PYTHON) + " " + py + " " + ORVE_PEERS +
                            "/queue_file_reader.py " + file + " > " + out;
    std::map<std::string, std::string> view;
    // A non-zero exit gives an empty view, which the caller asserts against, so a refused file
    // cannot pass as one without fields.
    if (std::system(cmd.c_str()) != 0) return view;
    const std::string text = orve_test::read_file(out);
    for (size_t at = 0; at < text.size();) {
        size_t nl = text.find('\n', at);
        // A last line without a newline still counts; at then passes the end and stops the loop.
        if (nl == std::string::npos) nl = text.size();
        const std::string line = text.substr(at, nl - at);
        at = nl + 1;
        // Splits at the first '=', so a value may contain further ones.
        if (auto eq = line.find('='); eq != std::string::npos) view[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return view;
}

// Our value of a message-level tag, or nullopt for a tag the reader does not keep.
std::optional<std::string> message_value(const qu_context &c, const vstring &ret, char tag) {
    auto chan = [](const char *f) {
        std::string s(f, QU_CHANNEL_LEN);
        // For an all-blank field the search returns npos, and npos + 1 wraps to 0, which yields an
        // empty string.
        return s.substr(0, s.find_last_not_of(' ') + 1);
    };
    // These letters hold for the envelope part alone; after a recipient some mean something else,
    // such as d for receipts instead of the channel.
    switch (tag) {
    case 'c': return chan(c.qu_source_channel);
    case 'd': return chan(c.qu_destination_channel);
    case 's': return str(c.qu_source_system);
    case 'h': return str(c.qu_message_id);
    case 'i': return str(c.qu_envelope_id);
    case 'j': return str(c.qu_source_auth);
    case 'k': return str(c.qu_actual_deferred);
    case 'u': return str(c.qu_entry_info.username);
    case 'v': return str(c.qu_conversion_tag);
    case 'f': return str(c.qu_solicit);
    case 'q': return str(c.qu_auth_password);
    case '(': return str(c.qu_log_misc.transportinfo);
    case ')': return str(c.qu_log_misc.applicationinfo);
    case 'p': return std::to_string(c.qu_log_misc.priority);
    case 't': return std::to_string(c.qu_log_misc.message_start_time);
    case '*': return std::to_string(c.qu_delivery_flags);
    case 'n': {
        // Indexed by the stored number: 1 gives h, 2 gives f, 3 gives s. Slot 0 is a filler, and
        // the test below keeps it from being used.
        static const char letters[] = {'\0', 'h', 'f', 's'};
        return c.qu_content_return > 0 ? std::string(1, letters[c.qu_content_return]) : std::string();
    }
    case 'r': return str(ret); // the return address ("return" in the Python view)
    // No value means there is nothing to compare, and the caller skips the tag.
    default: return std::nullopt;
    }
}

// Our value of a recipient tag after its recipient was read.
std::optional<std::string> recipient_value(const qu_context &c, char tag) {
    // Maps a tag to the field that holds its text. The pointers refer into the context, so the
    // values are those of the recipient read last.
    const std::map<char, const vstring *> texts = {
        {'b', &c.qu_bcc}, {'c', &c.qu_comments}, {'e', &c.qu_errors_to}, {'i', &c.qu_importance},
        {'k', &c.qu_deferred}, {'m', &c.qu_envelope_from}, {'o', &c.qu_header_to}, {'p', &c.qu_priority},
        {'q', &c.qu_precedence}, {'s', &c.qu_rsensitivity}, {'t', &c.qu_reply_to}, {'u', &c.qu_rusername},
        {'v', &c.qu_conversion_tag}, {'w', &c.qu_warnings_to}, {'x', &c.qu_expiry}, {'y', &c.qu_list_tag},
        {'z', &c.qu_header_from}, {'&', &c.qu_presence}, {'^', &c.qu_addflag}, {'%', &c.qu_autosecretary},
        {'h', &c.qu_intermediate_address}};
    if (auto t = texts.find(tag); t != texts.end()) return str(*t->second);
    // The remaining tags are kept as numbers and are turned into text to compare with the Python
    // output.
    switch (tag) {
    case '*': return std::to_string(c.qu_delivery_flags);
    case 'd': return std::to_string(c.qu_delivery_receipts);
    case 'r': return std::to_string(c.qu_read_receipts);
    case '#': return std::to_string(c.qu_sequence_number);
    default: return std::nullopt;
    }
}

TEST_F(OpenTest, GoldenFilesReadBackFieldForField) {
    const std::string dir = std::string(ORVE_FIXTURES) + "/queue";
    int files = 0;
    for (const auto &entry : std::filesystem::directory_iterator(dir)) {
        if (entry.path().extension() != ".golden") continue;
        SCOPED_TRACE(entry.path().filename().string());
        // The copy goes into the queue because a path outside it would be refused; the running
        // number keeps the names apart.
        const std::string p = put("ZZ0000000" + std::to_string(1000 + files++) + ".00",
                                  orve_test::read_file(entry.path().string()));
        // Python reads the copy before our reader opens it, so the two never hold the file at
        // once.
        const auto view = python_view(dir_, p);
        ASSERT_FALSE(view.empty()) << "the Python reader refused the file";
        ASSERT_EQ(open(p), RP_OK);
        for (const auto &[key, value] : view) {
            if (key.rfind("m.", 0) != 0) continue;
            const std::string tag = key.substr(2);
            // Handled first because it is a word and not a tag; its first letter would otherwise
            // pick the s field.
            if (tag == "submit_type") {
                EXPECT_EQ(std::to_string(qc_->qu_submit_type), value);
                continue;
            }
            // The return address is given as a word too and is mapped to the 'r' case, which reads
            // the value that open stored.
            auto ours = message_value(*qc_, ret_, tag == "return" ? 'r' : tag[0]);
            if (ours) { EXPECT_EQ(*ours, value) << key; }
        }
        const int count = std::stoi(view.at("count"));
        // Has no limit of its own: the reader's end of data stops it, and the assertion on count
        // catches a reader that delivers too many.
        for (int i = 0;; ++i) {
            vstring orig{}, addr{};
            const rp_replyval r = quc_radr(qc_, &orig, &addr);
            // Replies of 128 and above are not recipients. The one accepted here is the end of
            // data, and it has to come after exactly count addresses.
            if (r >= 128) {
                EXPECT_EQ(r, QU_END_OF_DATA);
                EXPECT_EQ(i, count);
                break;
            }
            ASSERT_LT(i, count);
            const std::string prefix = "r" + std::to_string(i) + ".";
            EXPECT_EQ(str(addr), view.at(prefix + "address"));
            // The map is sorted, so keys with one prefix stand together from lower_bound on. The
            // dot in the prefix keeps "r1." from matching "r10.".
            for (auto it = view.lower_bound(prefix); it != view.end() && it->first.rfind(prefix, 0) == 0; ++it) {
                const std::string tag = it->first.substr(prefix.size());
                // Longer names, such as "address", are not tags.
                if (tag.size() != 1) continue;
                auto ours = recipient_value(*qc_, tag[0]);
                if (ours) { EXPECT_EQ(*ours, it->second) << it->first; }
            }
        }
        // Python reports the marker without its control bytes: 01 02 leads the separator and 01 01
        // the one before the stored reasons.
        EXPECT_EQ(str(qc_->qu_message_boundary_string), "\x01\x02" + view.at("marker"));
        EXPECT_EQ(str(qc_->qu_reason_boundary_string), "\x01\x01" + view.at("marker"));
        const char *hp = nullptr;
        int32_t hn = 0;
        // Reading the recipients to their end has consumed the separator, so the next line must be
        // the first header line.
        ASSERT_EQ(quc_next_line(qc_, &hp, &hn), RP_OK);
        EXPECT_EQ(std::string(hp, hn), view.at("header0")) << "the text starts at the header";
        // The remembered start of the text is the very address of that line, not merely equal
        // bytes.
        EXPECT_EQ(qc_->qu_text_start, hp);
        quc_deend(&qc_);
    }
    // Without this check a directory holding no golden file would let the test pass with nothing
    // compared.
    EXPECT_GE(files, 1);
}

} // namespace
