/* Matching parts against conversion entries, the display service, the new labels of a
 * relabelled part, and the expansion of conversion templates. */
#include "mapping_fixture.h"
#include "os/optionlist.h"
#include "rewrite/conversion.h"

#include <string>

namespace {

using orve_test::cs;
using orve_test::str;
using orve_test::vs;

// The labels of one part, all available unless set otherwise.
struct labels {
    // Availability is carried by the length: a label of length 0 is present but empty, one of
    // length -1 is unavailable. The tests change single fields and search again with the same
    // object.
    vstring type = vs("text"), subtype = vs("plain"), disposition = vs("inline");
    option *params = nullptr, *dparams = nullptr;
    bigvstring subject = cs<1024>("Report"), description = cs<1024>(""),
               language = cs<1024>("en"), a1_format = cs<1024>(""), a1_function = cs<1024>(""),
               a1_type = cs<1024>("");
    vstring message_context = vs(""), service = vs(""), tags = vs("");
    // Slot 0 answers ATTACHMENT-NUMBER=3, and the last two slots read as part number 2.1; setting
    // slot 3 to 2 turns that into 2.2.
    int32_t number[4] = {3, 2, 2, 1};
    ~labels() {
        dispose_options(&params);
        dispose_options(&dparams);
    }
    // Passing the address of the list head lets the first call start a list from null. The
    // destructor disposes of both lists.
    void param(const std::string &n, const std::string &v, bool disposition = false) {
        vstring a = vs(n), b = vs(v);
        put_option_string(disposition ? &dparams : &params, &a, &b);
    }
};

class ConvMatchTest : public orve_test::MappingTest {
  protected:
    // Both files are rewritten on every load, the personal one even when empty, so entries of an
    // earlier load cannot be read again. The personal file is read only if the first one was
    // accepted.
    bool load(const std::string &text, const std::string &personal = "") {
        reset_record();
        orve_test::write_file(path("conversions"), text);
        orve_test::write_file(path("personal"), personal);
        mm_master_record &m = rec();
        return mm_read_conversion_file(false, &m.conversion, &m.conversion_size,
                                       &m.conversion_use) &&
               mm_read_conversion_file(true, &m.personal_conversion, &m.personal_conversion_size,
                                       &m.personal_conversion_use);
    }
    // The result is the number of the first fitting entry, counted from 1, negated for a deleting
    // entry, or 0 if none fits. The default destination does not fit OUT-CHAN=x*, so entry 4 of
    // the search test needs "xchan" passed.
    int32_t find(labels &l, int32_t actions, const char *dst = "tcp_local") {
        return mm_find_conversion(&l.type, &l.subtype, &l.disposition, &l.params, &l.dparams,
                                  &l.subject, &l.description, &l.language, &l.a1_format,
                                  &l.a1_function, &l.a1_type, &l.message_context, "l", dst,
                                  l.number, &l.service, &l.tags, actions, 0);
    }
};

// Entry 1 has no IN-TYPE and is not found by any of these searches, although its subtype pattern
// and RELABEL would suit the first one. Entry 5 fits any type but carries no action, which makes
// it the catch-all for searches that do not ask for one.
TEST_F(ConvMatchTest, Searching) {
    ASSERT_TRUE(load("IN-SUBTYPE=*; RELABEL=1\n"
                     "IN-TYPE=text; IN-PARAMETER-NAME-0=charset; IN-PARAMETER-DEFAULT-0=us-ascii; "
                     "IN-PARAMETER-VALUE-0=us-*; TAG=b*; RELABEL=1\n"
                     "IN-TYPE=text; PART-NUMBER=\"1*,2.1\"; ATTACHMENT-NUMBER=3; DELETE=1\n"
                     "IN-TYPE=*; IN-A1-TYPE=*; OUT-CHAN=x*; COMMAND=cmd\n"
                     "IN-TYPE=*\n",
                     "IN-TYPE=text; IN-SUBJECT=rep*; RELABEL=1\n"))
        << reply();
    labels l;
    l.tags = vs("alpha,beta");
    // No charset is set yet, so us-ascii is compared with us-*. Of the tags alpha and beta, the
    // second fits b*.
    EXPECT_EQ(find(l, MM_CONV_RELABEL), 2) << "default stands in; the second tag fits";
    l.param("charset", "iso-8859-1");
    EXPECT_EQ(find(l, MM_CONV_RELABEL), 0) << "the actual value must fit";
    // Entry 2 still fails on the charset, so entry 3 is next: attachment 3 fits, and part 2.1 fits
    // the second alternative of "1*,2.1".
    EXPECT_EQ(find(l, 0), -3) << "a deleting entry comes back negated";
    EXPECT_EQ(find(l, MM_CONV_SERVICE), 0);
    // DELETE counts as an action, and entry 3 names no OUT-CHAN, so both restrictions let it
    // through.
    EXPECT_EQ(find(l, MM_CONV_NEEDS_ACTION | MM_CONV_NO_OUT_CHANNEL), -3);
    l.number[3] = 2;
    EXPECT_EQ(find(l, MM_CONV_NEEDS_ACTION, "xchan"), 4) << "part number 2.2 fits neither";
    l.a1_type.length = -1;
    EXPECT_EQ(find(l, MM_CONV_NEEDS_ACTION, "xchan"), 4) << "an unavailable label is empty";
    // Entry 4 is now refused for naming an OUT-CHAN, even though "xchan" fits it, and entry 5 has
    // no action to offer.
    EXPECT_EQ(find(l, MM_CONV_NEEDS_ACTION | MM_CONV_NO_OUT_CHANNEL, "xchan"), 0);
    EXPECT_EQ(find(l, 0), 5);
    // Personal entries are numbered from 10000000 upwards, so 10000001 is the first of them. The
    // hit also shows that rep* fits "Report" regardless of case.
    EXPECT_EQ(find(l, MM_CONV_PERSONAL | MM_CONV_RELABEL), 10000001);
    l.subject = cs<1024>("other");
    // With no personal entry fitting, the search goes on in the ordinary table and returns a plain
    // entry number.
    EXPECT_EQ(find(l, MM_CONV_PERSONAL), 5);
}

TEST_F(ConvMatchTest, DisplayService) {
    ASSERT_TRUE(load("IN-TYPE=image; OUT-CHAN=display; SERVICE-CALL=\"lib,render\"\n"
                     "IN-TYPE=audio; SERVICE=play*; SERVICE-COMMAND=\"player %s\"\n"
                     "IN-TYPE=video; SERVICE-CALL=a; SERVICE-COMMAND=b\n"))
        << reply();
    labels l;
    vstring out{};
    // Type and service are replaced for each call while the other labels stay. The out string is
    // shared, so it has to be checked before the next call.
    auto display = [&](const char *type, const char *service) {
        l.type = vs(type);
        l.service = vs(service);
        return mm_find_display_service(&l.type, &l.subtype, &l.disposition, &l.params, &l.dparams,
                                       &l.subject, &l.description, &l.language, &l.a1_format,
                                       &l.a1_function, &l.a1_type, &l.message_context, l.number,
                                       &l.service, &out, &l.tags);
    };
    // No channel is passed in, yet the entry with OUT-CHAN=display is found, and its SERVICE-CALL
    // text is handed back as written.
    EXPECT_EQ(display("image", ""), 1);
    EXPECT_EQ(str(out), "lib,render");
    EXPECT_EQ(display("audio", "playback"), 2);
    EXPECT_EQ(str(out), "player %s");
    // "record" does not fit play*, and the image and video entries fail on the type, so nothing is
    // left.
    EXPECT_EQ(display("audio", "record"), 0);
    EXPECT_EQ(display("image", "any"), 0) << "a service asked for but not named";
    EXPECT_EQ(display("video", ""), 0) << "both forms given";
}

class ConvApplyTest : public ConvMatchTest {
  protected:
    // Receives the output labels and owns the two output parameter lists, which are separate from
    // the input lists held by labels.
    struct result {
        vstring type{}, subtype{}, disposition{}, context{};
        bigvstring description{}, language{}, a1_type{}, a1_format{}, a1_function{};
        option *params = nullptr, *dparams = nullptr;
        ~result() {
            dispose_options(&params);
            dispose_options(&dparams);
        }
        std::string param(const std::string &n, bool disposition = false) {
            vstring k = vs(n), v{};
            return get_option_string(disposition ? &dparams : &params, &k, &v) ? str(v) : "<none>";
        }
    };
    // scan is an entry number as a search returns it; 0 stands for no entry.
    void apply_entry(int32_t scan, labels &l, result &r) {
        mm_apply_conversion(scan, &l.type, &l.subtype, &l.disposition, &l.params, &l.dparams,
                            &r.type, &r.subtype, &r.disposition, &r.params, &r.dparams,
                            &r.description, &r.language, &r.a1_type, &r.a1_format, &r.a1_function,
                            &r.context, &l.subject, &l.description, &l.language, &l.a1_format,
                            &l.a1_function, &l.a1_type, &l.message_context, &l.service, &l.tags, 0);
    }
};

TEST_F(ConvApplyTest, NewLabelsAndParameters) {
    ASSERT_TRUE(load("IN-TYPE=*; OUT-TYPE=application; OUT-SUBTYPE=\"'nosuch'\"; "
                     "OUT-DISPOSITION=\"\"; OUT-DESCRIPTION=\"about 'SUBJECT'\"; "
                     "PARAMETER-COPY-0=*; OUT-PARAMETER-NAME-0=charset; OUT-PARAMETER-VALUE-0=\"\"; "
                     "OUT-PARAMETER-NAME-1=name; OUT-PARAMETER-VALUE-1=\"'format'.txt\"; "
                     "DPARAMETER-COPY-0=file*\n"))
        << reply();
    labels l;
    l.param("charset", "utf-8");
    l.param("format", "flowed");
    l.param("filename", "a.txt", true);
    l.param("size", "10", true);
    result r;
    apply_entry(1, l, r);
    EXPECT_EQ(str(r.type), "application");
    // 'nosuch' names neither a label nor a parameter of the part, so the expansion of OUT-SUBTYPE
    // fails.
    EXPECT_EQ(str(r.subtype), "plain") << "a failed expansion falls back to the current subtype";
    EXPECT_EQ(r.disposition.length, 0) << "given empty: empty, not the current one";
    EXPECT_EQ(orve_test::text(r.description), "about Report");
    EXPECT_EQ(orve_test::text(r.language), "en") << "absent: the current label";
    EXPECT_EQ(r.a1_type.length, -1) << "absent and empty: not set";
    // PARAMETER-COPY has to take effect before the OUT-PARAMETER settings; in the opposite order
    // the copied utf-8 would bring charset back.
    EXPECT_EQ(r.param("charset"), "<none>") << "copied, then deleted by an empty value";
    EXPECT_EQ(r.param("format"), "flowed");
    // 'format' is looked up among the input parameters, giving "flowed", and ".txt" is appended.
    EXPECT_EQ(r.param("name"), "flowed.txt");
    EXPECT_EQ(r.param("filename", true), "a.txt");
    EXPECT_EQ(r.param("size", true), "<none>");

    // The same result object is passed again, so values left by the first call must be replaced.
    // Without an entry, type and subtype become empty while the other labels become unavailable.
    apply_entry(0, l, r);
    EXPECT_EQ(r.type.length, 0);
    EXPECT_EQ(r.subtype.length, 0);
    for (int32_t len : {r.disposition.length, r.description.length, r.language.length,
                        r.a1_type.length, r.a1_format.length, r.a1_function.length,
                        r.context.length})
        EXPECT_EQ(len, -1);
    EXPECT_EQ(r.params, nullptr);
    EXPECT_EQ(r.dparams, nullptr);
}

class PumpTest : public orve_test::MappingTest {
  protected:
    // Only the subject and the tags are available by default; the labels passed as none have
    // length -1. The quote is the character that encloses names in the template, and ok reports
    // whether the expansion succeeded.
    std::string pump(const std::string &t, int32_t flags, bool *ok, vstring subject = vs("Hi")) {
        vstring in = vs(t), out{}, none{};
        none.length = -1;
        vstring tags = vs("first,second");
        *ok = mm_pumpvstring(&out, &in, &options_, nullptr, '\'', flags, &subject, &none, &none,
                             &none, &none, &none, &none, &none, &none, &tags);
        return str(out);
    }
    // The list is freed before the base class tears down its own state.
    void TearDown() override {
        dispose_options(&options_);
        MappingTest::TearDown();
    }
    option *options_ = nullptr;
};

TEST_F(PumpTest, NamesAndSources) {
    // The x row answers with $Y, while the catch-all row echoes its input but answers $N, so a
    // lookup can produce text and still count as failed.
    ASSERT_TRUE(load_mappings("CHARSETS\n  x  iso-8859-1$Y\n  *  $0$N\n")) << reply();
    vstring k = vs("opt"), v = vs("value");
    put_option_string(&options_, &k, &v);
    bool ok = false;
    const int32_t f28 = MM_PUMP_OPTIONS | MM_PUMP_MAPPING | MM_PUMP_DOPTIONS;
    EXPECT_EQ(pump("s='SUBJECT'", f28, &ok), "s=Hi");
    EXPECT_TRUE(ok);
    vstring gone{};
    gone.length = -1;
    EXPECT_EQ(pump("s='SUBJECT'", f28, &ok, gone), "s=");
    EXPECT_FALSE(ok) << "an unavailable subject and no option of that name";
    // The part before the colon selects the mapping table, here in lower case for CHARSETS, and
    // the rest is its input. 'tag' yields the first of the two tags.
    EXPECT_EQ(pump("'charsets:x'/'tag'", f28, &ok), "iso-8859-1/first");
    EXPECT_TRUE(ok);
    // The catch-all row produced "y", but that text is dropped because of its $N, leaving the
    // brackets empty.
    EXPECT_EQ(pump("['charsets:y']", f28, &ok), "[]");
    EXPECT_FALSE(ok) << "the mapping did not say yes";
    EXPECT_EQ(pump("\\'a\\\\b 'opt", f28, &ok), "'a\\b value") << "escapes; the name runs open";
    EXPECT_TRUE(ok);
    // With the literal flag an unknown name is kept without its quotes and the expansion still
    // succeeds.
    EXPECT_EQ(pump("<'unknown'>", MM_PUMP_LITERAL, &ok), "<unknown>");
    EXPECT_TRUE(ok);
    EXPECT_EQ(pump("", 0, &ok), "");
    EXPECT_TRUE(ok);
}

} // namespace
