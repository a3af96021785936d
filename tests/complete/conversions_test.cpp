// Tests of the conversion work of the completion: the reading of a conversion mapping result,
// the conversion and charset-conversion probes for a channel with real mapping and conversion
// files, the per-part charset probe, the per-channel header options loaded once, the
// relabelling pass and its restart on the converted text (a held message told to the operator
// once), and copies written by the line conversion engine, through a conversion service too.
#include "complete_fixture.h"

#include "complete/conversions.h"
#include "rewrite/conversion.h"
#include "rewrite/mapping.h"
#include "submit/spamfilter.h"
#include "support/orve_test.h"
#include "support/rewrite_config.h"
#include "syntax/header_options.h"

#include <filesystem>
#include <thread>

using namespace complete_test;

namespace {

// ---- the result letters ----

struct result_case {
    const char *result;
    int32_t do_conversion;
    int32_t encoding;
    uint32_t modes;
    int32_t format;
    int32_t handling; // mm_use_da_message_handling after the element (starts at 9)
    bool merge, vostrel;
    int32_t length;
};

TEST(ConversionResult, ElementsReadByTheirLetters) {
    const result_case cases[] = {
        {"YES", 0, 0, 0, 7, 9, false, false, 80},
        {"1", 0, 0, 0, 7, 9, false, false, 80},
        {"ALWAYS", 1, 0, 0, 7, 9, false, false, 80},
        {"NO", -1, 0, 0, 7, 9, false, false, 80},
        {"0", -1, 0, 0, 7, 9, false, false, 80},
        {"", -1, 0, 0, 7, 9, false, false, 80},            // empty counts as N
        {"G", -1, 0, 0, 7, 9, false, false, 80},           // letters not listed are a no
        {"8BIT", -1, 0, 0, 7, 9, false, false, 80},        // 8bit is no encoding to set
        {"FALSE", -1, 0, 0, 7, 9, false, false, 80},
        {"NO, BASE64", -1, 7, 0, 7, 9, false, false, 80},  // the encoding stays
        {" , yes ,, ", 0, 0, 0, 7, 9, false, false, 80},   // empty elements skipped
        {"BA", 0, 7, 0, 7, 9, false, false, 80},
        {"QUOTED-PRINTABLE", 0, 3, 0, 7, 9, false, false, 80},
        {"Q", 0, 3, 0, 7, 9, false, false, 80},
        {"X-UUENCODE", 0, 11, 0, 7, 9, false, false, 80},
        {"U", 0, 11, 0, 7, 9, false, false, 80},
        {"PA", 0, 14, 0, 7, 9, false, false, 80},
        {"BINHEX", 0, 0, 512, 7, 9, false, false, 80},     // by letters, not as an encoding
        {"BLOCK", 0, 0, 64, 7, 9, false, false, 80},
        {"BOTTOM", 0, 0, 0, 7, 3, false, false, 80},
        {"APPLEDOUBLE", 0, 0, 256, 7, 9, false, false, 80},
        {"appleSingle", 0, 0, 128, 7, 9, false, false, 80},
        {"AP", 0, 0, 0, 7, 9, false, false, 80},           // too short: nothing
        {"AX", 0, 0, 0, 7, 9, false, false, 80},
        {"DELETE", 0, 0, 0, 7, 1, false, false, 80},
        {"DOUBLE", 0, 0, 256, 7, 9, false, false, 80},
        {"END", 0, 0, 0, 7, 3, false, false, 80},
        {"FLAT", 0, 0, 4096, 7, 9, false, false, 80},
        {"HEADER", 0, 0, 256, 4, 9, false, false, 80},
        {"HTML", 0, 0, 8, 7, 9, false, false, 80},
        {"KEEP", 0, 0, 0, 7, 0, false, false, 80},
        {"LIST", 0, 0, 0, 7, 9, true, false, 80},
        {"MACBINARY", 0, 0, 1024, 7, 9, false, false, 80},
        {"MAILWORKS", 0, 0, 0, 2, 9, false, false, 80},
        {"MERGE", 0, 0, 0, 7, 4, false, false, 80},
        {"MIME", 0, 0, 0, 0, 9, false, false, 80},
        {"PLAIN", 0, 0, 1, 7, 9, false, false, 80},
        {"RETURN", 0, 0, 16, 7, 9, false, false, 80},
        {"RFC1154", 0, 0, 0, 1, 9, false, false, 80},
        {"SINGLE", 0, 0, 128, 7, 9, false, false, 80},
        {"TEXT=72", 0, 0, 1, 7, 9, false, false, 72},
        {"TEXT = 60", 0, 0, 1, 7, 9, false, false, 60},
        {"TEXT", 0, 0, 1, 7, 9, false, false, 80},
        {"TEXT=7x", 0, 0, 1, 7, 9, false, false, 80},
        {"THREAD", 0, 0, 0, 7, 9, false, true, 80},
        {"TOP", 0, 0, 0, 7, 2, false, false, 80},
        {"CHANNEL", -1, 0, 0, 7, 9, false, false, 80},     // no "=": a no
    };
    mm_context *c = nullptr;
    ASSERT_EQ(mmc_sbinit(&c), 9);
    for (const result_case &k : cases) {
        SCOPED_TRACE(k.result);
        mm_copy_conversion conv{};
        conv.line_format = 7;
        conv.line_length = 99;
        c->mm_use_da_message_handling = 9;
        c->mm_use_da_vostrel = false;
        vstring r = vs(k.result);
        mm_read_conversion_result(c, &r, false, &conv);
        EXPECT_EQ(conv.do_conversion, k.do_conversion);
        EXPECT_EQ(conv.line_encoding, k.encoding);
        EXPECT_EQ(conv.line_modes, k.modes);
        EXPECT_EQ(conv.line_format, k.format);
        EXPECT_EQ(c->mm_use_da_message_handling, k.handling);
        EXPECT_EQ(conv.use_merge, k.merge);
        EXPECT_EQ(c->mm_use_da_vostrel, k.vostrel);
        EXPECT_EQ(conv.line_length, std::string(k.result).rfind("TEXT", 0) == 0 ? k.length : 99);
    }
    // The charset-conversion mapping's reading: yes and no switch the charset conversion, a
    // channel element is a no.
    const std::pair<const char *, bool> charset[] = {{"YES", true}, {"ALWAYS", true}, {"NO", false},
                                                     {"", false},   {"CHANNEL=l", false}, {"NO,YES", true}};
    for (const auto &[text, on] : charset) {
        SCOPED_TRACE(text);
        mm_copy_conversion conv{};
        c->mm_convert_charset = !on;
        vstring r = vs(text);
        mm_read_conversion_result(c, &r, true, &conv);
        EXPECT_EQ(c->mm_convert_charset, on);
        EXPECT_EQ(conv.do_conversion, 0);
    }
    mmc_sbend(&c);
}

// ---- with real mapping and conversion files ----

class ConversionTest : public CompleteTest {
  protected:
    void SetUp() override {
        CompleteTest::SetUp();
        write_tailor({"ORVE_QUEUE=" + queue_, "ORVE_TMP=" + dir_ + "/", "ORVE_TABLE=" + dir_ + "/",
                      "ORVE_MAPPING_FILE=" + dir_ + "/mappings", "ORVE_CONVERSION_FILE=" + dir_ + "/conversions",
                      "ORVE_PERSONAL_CONVERSION_FILE=" + dir_ + "/personal"});
        drop_tailor();
        master_->conversion_channel_index = OTHER;
    }
    void TearDown() override {
        free_tables();
        if (master_->channel_headertrim_options != nullptr) {
            for (int32_t i = 0; i < master_->channel_table_use; i++)
                he_dispose_options(&master_->channel_headertrim_options[i]);
            std::free(master_->channel_headertrim_options);
        }
        CompleteTest::TearDown();
    }
    void free_tables() {
        mm_master_record &m = *master_;
        auto release = [](auto *&p) {
            os_free(p);
            p = nullptr;
        };
        orve_test::release_mapping_tables(m);
        release(m.conversion);
        release(m.personal_conversion);
        m.conversion_use = m.personal_conversion_use = 0;
        for (char *&p : m.string_pool)
            release(p);
        std::memset(m.string_pool_size, 0, sizeof m.string_pool_size);
        std::memset(m.string_pool_use, 0, sizeof m.string_pool_use);
    }
    // Reads the mapping file and the conversion file; the two mapping handles.
    void load(const std::string &mappings, const std::string &conversions = "") {
        free_tables();
        mm_master_record &m = *master_;
        orve_test::write_file(dir_ + "/mappings", mappings);
        orve_test::write_file(dir_ + "/conversions", conversions);
        orve_test::write_file(dir_ + "/personal", "");
        m.map_names_size = 32;
        m.wild_pool_size = 8000;
        mm_char_set_add(m.comment_chars, '!');
        ASSERT_TRUE(mm_read_mapping_file());
        ASSERT_TRUE(mm_read_conversion_file(false, &m.conversion, &m.conversion_size, &m.conversion_use));
        vstring n = vs("CONVERSIONS");
        m.conversion_map_index = mm_find_mapping(&n, false);
        n = vs("CHARSET-CONVERSION");
        m.char_conversion_map_index = mm_find_mapping(&n, false);
    }
    // Completes a message from `source` to one recipient on TCP; the trace at `level`.
    std::string complete(const std::string &message, int16_t source = LOCAL, int32_t level = 2) {
        ctx_->mm_source_channel = &chan(source);
        add(TCP, "a@x.example");
        text(message);
        ctx_->mm_context_debug = level;
        capture_trace();
        EXPECT_EQ(mmc_wtend(ctx_), 9);
        ctx_->mm_context_debug = 0;
        return trace_text();
    }
    void fresh() {
        mmc_sbend(&ctx_);
        SetUp_context();
        for (int16_t ch : {TCP, OTHER})
            for (const auto &f : files(ch))
                unlink(f.c_str());
    }
    static std::string body_of(const std::string &raw) {
        size_t envelope = raw.find("\x01\x02");
        size_t start = raw.find("\r\n\r\n", envelope);
        size_t end = raw.rfind("\x01\x02");
        return start == std::string::npos || end <= start ? std::string("?") : raw.substr(start + 4, end - start - 4);
    }
    std::string only_file(int16_t ch) {
        auto f = files(ch);
        return f.size() == 1 ? orve_test::read_file(f[0]) : "files: " + std::to_string(f.size());
    }
};

const char *const plain_message = "Subject: s\r\n\r\nbody\r\n";

TEST_F(ConversionTest, ConversionChannelByTheResult) {
    struct route_case {
        const char *result;
        int16_t source, goes_to;
    };
    const route_case cases[] = {
        {"YES", LOCAL, OTHER},          // through the conversion channel
        {"YES", OTHER, TCP},            // already came from it
        {"ALWAYS", OTHER, OTHER},       // again
        {"NO, BASE64", LOCAL, TCP},
        {"CHANNEL=nosuch", LOCAL, TCP}, // an unknown channel disables conversion
        {"CHANNEL=tcp_local", LOCAL, TCP},
    };
    for (const route_case &k : cases) {
        SCOPED_TRACE(std::string(k.result) + " from " + std::to_string(k.source));
        fresh();
        load(std::string("CONVERSIONS\n  IN-CHAN=*;OUT-CHAN=tcp_local;CONVERT  ") + k.result + "\n");
        std::string trace = complete(plain_message, k.source);
        const char *src = k.source == LOCAL ? "l" : "tcp_other";
        EXPECT_NE(trace.find(std::string("Conversion mapping probe: IN-CHAN=") + src + ";OUT-CHAN=tcp_local;CONVERT\n"),
                  std::string::npos)
            << trace;
        EXPECT_EQ(files(k.goes_to).size(), 1u);
        EXPECT_EQ(files(k.goes_to == TCP ? OTHER : TCP).size(), 0u);
    }
}

TEST_F(ConversionTest, LocalSendNeverProbesAndTheCharsetProbeIsTheSame) {
    load("CONVERSIONS\n  *  YES\nCHARSET-CONVERSION\n  IN-CHAN=l;OUT-CHAN=l;CONVERT  NO\n");
    ctx_->mm_submit_type = mm_submit_send;
    ctx_->mm_source_channel = &chan(LOCAL);
    add(LOCAL, "b@local.example");
    text(plain_message);
    ctx_->mm_context_debug = 1;
    capture_trace();
    ASSERT_EQ(mmc_wtend(ctx_), 9);
    const std::string trace = trace_text();
    EXPECT_NE(trace.find("Conversions mapping not checked; local send or no conversion channel."), std::string::npos);
    EXPECT_EQ(trace.find("Conversion mapping probe"), std::string::npos);
    EXPECT_NE(trace.find("Charset conversion mapping probe: IN-CHAN=l;OUT-CHAN=l;CONVERT\n"), std::string::npos);
    EXPECT_NE(trace.find("Probe matched, charset conversion disabled."), std::string::npos) << trace;
    // A SEND goes to the recipient's terminal and never into the queue, logged in or not.
    EXPECT_TRUE(files(LOCAL).empty());
}

// The per-part charset probe, with the decision taken for one channel.
TEST_F(ConversionTest, EachTextPartProbedWithItsCharset) {
    load("CHARSET-CONVERSION\n"
         "  IN-CHAN=l;OUT-CHAN=tcp_local;CONVERT  YES\n"
         "  IN-CHAN=l;OUT-CHAN=tcp_local;IN-CHARSET=ISO-8859-1  OUT-CHARSET=UTF-8;OUT-ENCODING=BASE64\n"
         "  IN-CHAN=l;OUT-CHAN=tcp_local;IN-CHARSET=KOI8-R  OUT-CHARSET=X-NAMED\n");
    add(TCP, "a@x.example");
    text("Subject: s\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n"
         "--b\r\nContent-Type: text/plain; charset=koi8-r\r\n\r\none\r\n"
         "--b\r\nContent-Type: application/octet-stream\r\n\r\ntwo\r\n"
         "--b\r\n\r\nthree, no type\r\n"
         "--b\r\nContent-Type: text/html\r\n\r\nfour\r\n--b--\r\n");
    auto frame = std::make_unique<LOC_mmc_wtend>();
    std::memset(static_cast<void *>(frame.get()), 0, sizeof *frame);
    frame->context = ctx_;
    frame->default_charset_name = vs("ISO-8859-1");
    frame->save_channel_index = TCP;
    ctx_->mm_destination_channel = &chan(TCP);
    ctx_->mm_real_channel = &chan(TCP);
    mm_copy_conversion conv{};
    mm_wtend_conversions(frame.get(), false, &conv);
    EXPECT_TRUE(ctx_->mm_convert_charset);
    EXPECT_TRUE(conv.use_da_line_convert);
    EXPECT_EQ(ctx_->mm_real_channel, &chan(TCP));
    std::vector<std::string> names;
    std::vector<int> encodings;
    for (da_describe *d = ctx_->mm_describe_first; d != nullptr; d = d->next)
        if (d->is_structured == da_part_monolithic) {
            names.push_back(vtext(d->new_charset_name));
            encodings.push_back(d->new_encoding);
        }
    // koi8-r by its parameter; octet-stream not probed; the untyped part as text/plain with the
    // default charset; text/html has no charset to probe.
    EXPECT_EQ(names, (std::vector<std::string>{"X-NAMED", "", "UTF-8", ""}));
    EXPECT_EQ(encodings[2], ce_base64);
    da_dispose_describe_list(&ctx_->mm_describe_first);
}

TEST_F(ConversionTest, HeaderOptionsOfAChannelLoadOnce) {
    orve_test::install_pthread_hooks();
    master_->channel_headertrim_options =
        static_cast<he_header_options **>(std::calloc(master_->channel_table_use, sizeof(he_header_options *)));
    orve_test::write_file(dir_ + "/tcp_local_headers.opt", "MAXLINES=2\n");
    he_header_options *seen[2] = {};
    std::thread a([&] { seen[0] = mm_channel_header_options(&chan(TCP), TCP); });
    std::thread b([&] { seen[1] = mm_channel_header_options(&chan(TCP), TCP); });
    a.join();
    b.join();
    ASSERT_NE(seen[0], nullptr);
    EXPECT_EQ(seen[0], seen[1]);
    EXPECT_EQ(mm_channel_header_options(&chan(TCP), TCP), seen[0]);
    // A channel without a file keeps the defaults; an index outside the table has no set.
    EXPECT_NE(mm_channel_header_options(&chan(OTHER), OTHER), nullptr);
    EXPECT_EQ(mm_channel_header_options(&chan(OTHER), 99), nullptr);
}

// The leaves of a queue copy as Python's email package reads them: type, decoded payload and
// the number of defects, one line per leaf. Line ends at the end of a text part are not
// compared: the engine writes an empty line before each delimiter, which readers take into the
// part's text.
std::string leaves_of(const std::string &path) {
    const std::string script =
        "import sys\n"
        "from email import message_from_bytes, policy\n"
        "d = open(sys.argv[1], 'rb').read().split(b'\\r\\n')\n"
        "s = next(i for i, l in enumerate(d) if l[:2] == b'\\x01\\x02')\n"
        "e = d.index(d[s], s + 1)\n"
        "m = message_from_bytes(b'\\r\\n'.join(d[s + 1:e]) + b'\\r\\n', policy=policy.compat32)\n"
        "for p in m.walk():\n"
        "    if not p.is_multipart():\n"
        "        b = p.get_payload(decode=True).replace(b'\\r\\n', b'\\n')\n"
        "        print(p.get_content_type(), repr(b.rstrip(b'\\n') if p.get_content_maintype() == 'text' else b),"
        " len(p.defects))\n"
        "print('defects', len(m.defects))\n";
    orve_test::write_file(path + ".py", script);
    FILE *p = popen(("/usr/bin/python3 " + path + ".py " + path).c_str(), "r");
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    return pclose(p) == 0 ? out : "ERROR " + out;
}

// A copy written through the engine, asked for but with nothing to change: a plain message
// comes out byte for byte as stored; a multipart gets the engine's own boundaries and header
// forms, and the same leaves with the same payloads.
TEST_F(ConversionTest, EngineCopiesKeepTheMessage) {
    const std::string plain = "Subject: s\r\n\r\nline one\r\n\r\n  indented\r\n.\r\nlast\r\n";
    const std::string mixed =
        "Subject: s\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"=b\"\r\n\r\n"
        "preamble\r\n--=b\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\nline one\r\n\r\n"
        "  indented\r\n--=b\r\nContent-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n\r\n"
        "AAECAwQFBgcICQ==\r\n--=b--\r\nepilogue\r\n";
    load("CONVERSIONS\n  nothing  NO\n");
    for (const std::string *message : {&plain, &mixed}) {
        fresh();
        std::string trace = complete(*message);
        EXPECT_EQ(trace.find("Converting header."), std::string::npos);
        ASSERT_EQ(files(TCP).size(), 1u);
        const std::string stored_path = files(TCP)[0], stored = orve_test::read_file(stored_path);
        const std::string stored_leaves = leaves_of(stored_path);
        fresh();
        ctx_->mm_miscellaneous_level = 4; // asks for the engine, changes nothing
        trace = complete(*message);
        EXPECT_NE(trace.find("Converting header."), std::string::npos);
        ASSERT_EQ(files(TCP).size(), 1u);
        const std::string converted = orve_test::read_file(files(TCP)[0]);
        if (message == &plain) {
            EXPECT_EQ(body_of(converted), body_of(stored));
            EXPECT_EQ(body_of(stored), "line one\r\n\r\n  indented\r\n.\r\nlast\r\n");
        } else {
            EXPECT_EQ(leaves_of(files(TCP)[0]), stored_leaves);
            EXPECT_EQ(stored_leaves, "text/plain b'line one\\n\\n  indented' 0\n"
                                     "application/octet-stream b'\\x00\\x01\\x02\\x03\\x04\\x05\\x06\\x07\\x08\\t' 0\n"
                                     "defects 0\n");
        }
    }
}

// 8-bit text for a channel that takes seven bits only: the copy is encoded on the way and
// reads back as the same bytes.
TEST_F(ConversionTest, EightBitTextEncodedForASevenBitChannel) {
    chan(TCP).eightbit = seven_only;
    load("CONVERSIONS\n  nothing  NO\n");
    complete("Subject: s\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=iso-8859-1\r\n"
             "Content-Transfer-Encoding: 8bit\r\n\r\ncaf\xe9 cr\xe8me\r\n");
    ASSERT_EQ(files(TCP).size(), 1u);
    const std::string raw = orve_test::read_file(files(TCP)[0]);
    const std::string body = body_of(raw);
    EXPECT_TRUE(std::all_of(body.begin(), body.end(), [](char ch) { return static_cast<unsigned char>(ch) < 0x80; }))
        << body;
    EXPECT_EQ(leaves_of(files(TCP)[0]), "text/plain b'caf\\xe9 cr\\xe8me' 0\ndefects 0\n");
}

// ---- the relabelling pass ----

struct spam_counts {
    int end_body = 0, end_message = 0, body_lines = 0;
} spam;
int not_fatal(bmi_error) { return 0; }
bmi_error count_end_body(bmi_handle) {
    spam.end_body++;
    return nullptr;
}
bmi_error count_end_message(bmi_handle) {
    spam.end_message++;
    return nullptr;
}
bmi_error count_body(const char *, int, bmi_handle) {
    spam.body_lines++;
    return nullptr;
}
bmi_error no_verdict(bmi_handle, bmi_handle *v) {
    *v = nullptr;
    return nullptr;
}

class RelabelTest : public ConversionTest {
  protected:
    void SetUp() override {
        ConversionTest::SetUp();
        ctx_->mm_miscellaneous_level = 2;
    }
    std::string relabel(const std::string &conversions, const std::string &message) {
        load("", conversions);
        return complete(message, LOCAL, 3);
    }
    static int count(const std::string &s, const std::string &what) {
        int n = 0;
        for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1))
            n++;
        return n;
    }
};

const char *const two_parts = "Subject: s\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n"
                              "--b\r\nContent-Type: text/plain\r\n\r\nfirst\r\n"
                              "--b\r\nContent-Type: text/plain\r\n\r\nsecond\r\n--b--\r\n";

TEST_F(RelabelTest, NoMatchNoRestart) {
    const std::string trace = relabel("IN-TYPE=image; IN-SUBTYPE=*; RELABEL=1; OUT-TYPE=x\n", two_parts);
    EXPECT_EQ(count(trace, "Checking CONVERSIONS file for RELABEL entries."), 3);
    EXPECT_EQ(count(trace, "Set up for logging."), 1);
    EXPECT_EQ(count(trace, "Generating boundary marker"), 1) << "one pass";
    EXPECT_EQ(files(TCP).size(), 1u);
}

// The structured part is probed with attachment number -1, the leaves with 0 and 1; the copy
// is written from the converted text.
TEST_F(RelabelTest, AttachmentNumbersAndTheRestartOnTheConvertedText) {
    const std::string trace =
        relabel("IN-TYPE=multipart; IN-SUBTYPE=*; ATTACHMENT-NUMBER=-1; RELABEL=1\n"
                "IN-TYPE=text; IN-SUBTYPE=*; ATTACHMENT-NUMBER=0; RELABEL=1; OUT-TYPE=application; OUT-SUBTYPE=x-first\n"
                "IN-TYPE=text; IN-SUBTYPE=*; ATTACHMENT-NUMBER=1; RELABEL=1; OUT-TYPE=application; "
                "OUT-SUBTYPE=x-second\n",
                two_parts);
    const std::string raw = only_file(TCP);
    for (const char *n : {"-1", "0", "1"})
        EXPECT_NE(trace.find(std::string("ATTACHMENT-NUMBER pattern: ") + n + ", actual attachment number: " + n + "\n"),
                  std::string::npos)
            << n;
    const size_t first = raw.find("application/x-first"), second = raw.find("application/x-second");
    ASSERT_NE(first, std::string::npos) << raw;
    ASSERT_NE(second, std::string::npos) << raw;
    EXPECT_LT(first, raw.find("first\r\n", first + 20));
    EXPECT_LT(raw.find("first\r\n", first + 20), second);
    EXPECT_EQ(raw.find("text/plain"), std::string::npos) << raw;
    // Two passes, the pass itself once: the second reads set 1 and skips it.
    EXPECT_EQ(count(trace, "Generating boundary marker"), 2);
    EXPECT_EQ(count(trace, "Checking CONVERSIONS file for RELABEL entries."), 3);
    EXPECT_EQ(count(trace, "Set up for logging."), 1);
}

TEST_F(RelabelTest, OneServiceProbePerServiceOption) {
    const std::string trace =
        relabel("IN-TYPE=*; IN-SUBTYPE=*; SERVICE=b; SERVICE-COMMAND=\"\"\n",
                "Subject: s\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n"
                "--b\r\nContent-Service: a\r\nContent-Service: b\r\nContent-Service: c\r\n\r\nthree\r\n"
                "--b\r\n\r\nnone\r\n--b--\r\n");
    // The multipart and the part without options once each, the part with three options three
    // times; the second pass probes nothing.
    EXPECT_EQ(count(trace, "Checking CONVERSIONS file for SERVICE entries."), 5) << trace;
}

// The second pass keeps the spam filters' first-pass state: their messages have ended, so no
// line is fed to them again and end of body and end of message are called once.
TEST_F(RelabelTest, RestartLeavesTheSpamFiltersAlone) {
    spam = spam_counts{};
    mm_spamfilter_routines saved = mm_spamfilter_table[0];
    mm_spamfilter_routines &r = mm_spamfilter_table[0];
    r = mm_spamfilter_routines{};
    r.bmiErrorIsFatal = not_fatal;
    r.bmiEndBody = count_end_body;
    r.bmiEndMessage = count_end_message;
    r.bmiAccumulateBody = count_body;
    r.bmiAccessFirstVerdict = no_verdict;
    ctx_->mm_spamfilter_message[0] = reinterpret_cast<bmi_handle>(static_cast<intptr_t>(1));
    ctx_->mm_spamfilter_ok[0].length = -1;
    const std::string trace =
        relabel("IN-TYPE=text; IN-SUBTYPE=*; RELABEL=1; OUT-TYPE=application; OUT-SUBTYPE=x-relabelled\n", two_parts);
    ctx_->mm_spamfilter_message[0] = nullptr;
    mm_spamfilter_table[0] = saved;
    EXPECT_NE(only_file(TCP).find("application/x-relabelled"), std::string::npos) << only_file(TCP);
    EXPECT_EQ(spam.end_body, 1);
    EXPECT_EQ(spam.end_message, 1);
    EXPECT_EQ(spam.body_lines, 9) << "the submitted body lines only";
}

// The copy written from the converted text has the whole header of the message: the fields the
// submitted header already had (Subject, MIME-Version, Content-Type) are not lost on the way
// into the second text set, and the copy reads back with the relabelled parts.
TEST_F(RelabelTest, ConvertedCopyKeepsTheHeader) {
    struct keep_case {
        const char *message, *leaves;
    };
    const keep_case cases[] = {
        {"Subject: s\r\nMIME-Version: 1.0\r\nContent-Type: text/plain\r\n\r\nbody\r\n",
         "application/x-relabelled b'body\\n' 0\ndefects 0\n"},
        // The line end before each delimiter is the delimiter's: the parts hold no line end.
        {two_parts, "application/x-relabelled b'first' 0\napplication/x-relabelled b'second' 0\ndefects 0\n"},
    };
    for (const keep_case &k : cases) {
        SCOPED_TRACE(k.message);
        fresh();
        ctx_->mm_miscellaneous_level = 2;
        const std::string trace = relabel(
            "IN-TYPE=text; IN-SUBTYPE=*; RELABEL=1; OUT-TYPE=application; OUT-SUBTYPE=x-relabelled\n", k.message);
        EXPECT_EQ(count(trace, "Generating boundary marker"), 2);
        const std::string raw = only_file(TCP);
        const size_t envelope = raw.find("\x01\x02"), end = raw.find("\r\n\r\n", envelope);
        ASSERT_NE(end, std::string::npos) << raw;
        const std::string header = raw.substr(envelope, end - envelope + 2);
        for (const char *field : {"\r\nSubject: s\r\n", "\r\nMIME-version: 1.0\r\n", "\r\nContent-type: "})
            EXPECT_NE(header.find(field), std::string::npos) << field << raw;
        EXPECT_EQ(leaves_of(files(TCP)[0]), k.leaves);
    }
}

// A body line longer than a stored line passes the pass whole: no byte is lost.
TEST_F(RelabelTest, LongBodyLineKeepsEveryByte) {
    std::string line;
    for (int i = 0; i < 1500; i++)
        line += static_cast<char>('a' + i % 26);
    relabel("IN-TYPE=text; IN-SUBTYPE=*; RELABEL=1; OUT-TYPE=text; OUT-SUBTYPE=x-long\n",
            "Subject: s\r\n\r\n" + line + "\r\nend\r\n");
    const std::string raw = only_file(TCP);
    ASSERT_NE(raw.find("text/x-long"), std::string::npos) << raw;
    std::string body = body_of(raw), joined;
    for (char ch : body)
        if (ch != '\r' && ch != '\n')
            joined += ch;
    EXPECT_EQ(joined, line + "end");
}


// Operator messages, as the system log receives them.
std::vector<std::string> &operator_lines() {
    static std::vector<std::string> v;
    return v;
}
void record_operator(int, const char *text) { operator_lines().emplace_back(text); }

// A held message that the pass converts is held by the first pass; the second pass, reading
// the converted text, neither holds it again nor tells the operator twice, and the hold stands.
// The holds: too many recipients, too many Received: fields in the submitted header, MIME
// nesting past the limit (the nested part stays opaque, so the converted text is past it too).
TEST_F(RelabelTest, HeldAndRelabelledTellsTheOperatorOnce) {
    struct hold_case {
        const char *name;
        int32_t holdlimit;
        const char *received; // header line added before the message
        const char *text;     // the operator message expected once
        bool reprocess;       // the recipients go to the reprocess copy, else a held copy
        int32_t mime_levels;
        const char *message;
    };
    const char *const nested = "Subject: s\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n"
                               "--b\r\nContent-Type: text/plain\r\n\r\nfirst\r\n"
                               "--b\r\nContent-Type: multipart/mixed; boundary=c\r\n\r\n"
                               "--c\r\nContent-Type: text/plain\r\n\r\ninner\r\n--c--\r\n--b--\r\n";
    const hold_case cases[] = {
        {"recipient count", 0, "", "HELDMSG, Max recipient count exceeded; message has been marked .HELD automatically.",
         true, 0, two_parts},
        {"Received: count", NO_LIMIT, "Received: from a.example by b.example; Sun, 27 Dec 2026 10:00:00 +0000\r\n",
         "HELDMSG, Header count exceeded; message has been marked .HELD automatically.", false, 0, two_parts},
        {"MIME levels", NO_LIMIT, "",
         "HELDMSG, Max MIME part/level limit exceeded; message has been marked .HELD automatically.", false, -2,
         nested},
    };
    master_->held_sndopr = 1;
    master_->max_local_received_lines = master_->max_mr_received_lines = master_->max_x400_received_lines = NO_LIMIT;
    master_->max_total_received_lines = NO_LIMIT;
    for (const hold_case &k : cases) {
        SCOPED_TRACE(k.name);
        fresh();
        followups().clear();
        outbound().clear();
        ctx_->mm_miscellaneous_level = 2;
        ctx_->mm_holdlimit = k.holdlimit;
        master_->max_received_lines = *k.received != '\0' ? 0 : NO_LIMIT;
        master_->max_mime_levels = k.mime_levels;
        operator_lines().clear();
        os_syslog_routine old = os_set_syslog_routine(record_operator);
        const std::string trace =
            relabel("IN-TYPE=text; IN-SUBTYPE=*; RELABEL=1; OUT-TYPE=application; OUT-SUBTYPE=x-relabelled\n",
                    std::string(k.received) + k.message);
        os_set_syslog_routine(old);
        EXPECT_EQ(count(trace, "Generating boundary marker"), 2) << "the message was converted and restarted";
        int told = 0;
        for (const std::string &line : operator_lines())
            told += line.find(k.text) != std::string::npos;
        EXPECT_EQ(told, 1) << trace;
        EXPECT_TRUE(ctx_->mm_held);
        if (k.reprocess) {
            // Every recipient went to the reprocess copy, none to a channel.
            ASSERT_EQ(followups().size(), 1u);
            EXPECT_TRUE(followups()[0].deferred);
            EXPECT_EQ(files(TCP).size(), 0u);
        } else {
            // One held copy of the converted text, without a queue cache entry.
            EXPECT_NE(only_file(TCP).find("application/x-relabelled"), std::string::npos) << only_file(TCP);
            EXPECT_TRUE(outbound().empty());
        }
    }
}

// A conversion service on the road to one channel: the charset-conversion mapping turns the
// engine on for l to tcp_local, the SERVICE entry for that pair hands the text part to the
// service command, and the copy in the queue holds the service's result.
TEST_F(ConversionTest, CopyCarriesTheServiceResult) {
    load("CHARSET-CONVERSION\n  IN-CHAN=l;OUT-CHAN=tcp_local;CONVERT  YES\n",
         "IN-CHAN=l; OUT-CHAN=tcp_local; IN-TYPE=text; IN-SUBTYPE=plain; "
         "SERVICE-COMMAND=\"" ORVE_SERVICE_COMMAND " 'OUTPUT_FILE'\"\n");
    const std::string trace = complete("Subject: s\r\nMIME-Version: 1.0\r\nContent-Type: text/plain\r\n\r\n"
                                       "serviced text\r\n",
                                       LOCAL, 4);
    EXPECT_NE(trace.find("Service command: " ORVE_SERVICE_COMMAND " "), std::string::npos) << trace;
    const std::string raw = only_file(TCP);
    // The service was given the envelope sender in its information file.
    const size_t info = raw.find("\r\nX-Info-First: X-Envelope-from: sender@x.example\r\n"),
                 argument = raw.find("X-Argument: "), body = raw.find("serviced text\r\n");
    ASSERT_NE(info, std::string::npos) << raw;
    ASSERT_NE(argument, std::string::npos) << raw;
    ASSERT_NE(body, std::string::npos) << raw;
    EXPECT_LT(info, body);
    // The service's own header lines sit in the copy once: the service ran once.
    EXPECT_EQ(raw.find("X-Info-First: ", info + 3), std::string::npos) << raw;
    // Its work files are gone.
    for (const auto &e : std::filesystem::recursive_directory_iterator(dir_))
        EXPECT_EQ(e.path().filename().string().find("SERV"), std::string::npos) << e.path();
}

// The relabelling pass through a service: the converted text (set 1) is the service's result,
// the restart reads it, and the copy carries it; the second pass does not run the service again.
TEST_F(RelabelTest, RestartReadsTheServiceResult) {
    ctx_->mm_mapped_return_address = vs("sender@x.example"); // as envelope start leaves it
    const std::string trace =
        relabel("IN-TYPE=text; IN-SUBTYPE=plain; SERVICE-COMMAND=\"" ORVE_SERVICE_COMMAND " 'OUTPUT_FILE'\"\n",
                "Subject: s\r\nMIME-Version: 1.0\r\nContent-Type: text/plain\r\n\r\nserviced text\r\n");
    EXPECT_EQ(count(trace, "Generating boundary marker"), 2) << trace;
    EXPECT_EQ(count(trace, "Checking CONVERSIONS file for SERVICE entries."), 1);
    const std::string raw = only_file(TCP);
    const size_t info = raw.find("\r\nX-Info-First: X-Envelope-from: sender@x.example\r\n");
    ASSERT_NE(info, std::string::npos) << raw;
    EXPECT_EQ(raw.find("X-Info-First: ", info + 3), std::string::npos) << raw;
    EXPECT_NE(raw.find("X-Argument: "), std::string::npos) << raw;
    EXPECT_NE(raw.find("serviced text\r\n"), std::string::npos) << raw;
}

} // namespace
