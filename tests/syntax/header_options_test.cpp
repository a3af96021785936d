/* Header trimming options: the 13 options and the pseudo-labels as read from files, the
 * option-text rules, the DEFAULTS copy and its shared lists, the file errors, the writer with
 * its read-write-read round trip, and the reordering of a header by he_apply_options. */
#include "syntax/header_options.h"
#include "support/cs_fixtures.h"
#include "support/orve_test.h"

#include <algorithm>
#include <csignal>
#include <sys/resource.h>
#include <unistd.h>
#include <string>
#include <vector>

namespace {

using orve_test::text;
using orve_test::vs;

// Drives the option reader, the writer and he_apply_options through files in a temporary
// directory, and compares the records, file texts and woven header lines that result. A typical
// test writes an option text, reads it into an Options holder, then inspects it by type, writes it
// out again or applies it to a Header built from a list of lines. Both holders release their
// contents on leaving scope, even when an assertion ends the test early. Expected line orders
// follow from precedence first and he_output_order second, with the lines of one type in the order
// they were added.
std::vector<std::string> texts(const vstringl *l) {
    std::vector<std::string> out;
    for (; l; l = l->link) out.push_back(text(l->val));
    return out;
}

// Starts with a null record, which the first successful read creates. Indexing goes straight
// through the pointer, so use it only after a read or he_init_options has filled it; disposal
// accepts the null left by a file that could not be opened.
struct Options {
    he_header_options *o = nullptr;
    ~Options() { he_dispose_options(&o); }
    const he_header_display &operator[](int32_t t) const { return o->headers[t]; }
};

class HeaderOptions : public orve_test::TempDirTest {
  protected:
    // Reads option file text through he_read_options_file.
    rp_replyval read(const std::string &body, Options *x, const std::string &name = "h.opt") {
        orve_test::write_file(path(name), body);
        vstring n = vs(path(name));
        return he_read_options_file(&n, &x->o);
    }
    // Writes the options to a fresh file and returns its text.
    std::string write(const he_header_options *o, const std::string &name = "out.opt") {
        vstring n = vs(path(name));
        // EXPECT and not ASSERT, since the ASSERT macros need a function that returns void. After
        // a failed write the test goes on and compares whatever the file holds.
        EXPECT_EQ(he_write_options_file(&n, o), RP_OK);
        return orve_test::read_file(path(name));
    }
};

TEST_F(HeaderOptions, ThirteenOptionsAndTheirNotANumberValues) {
    Options x;
    // Received gets the numbers 2 to 8 and 72 once each, so a value stored in the wrong field
    // shows up. Lines that begin with blanks continue the field above them, and option names are
    // taken in any case.
    ASSERT_EQ(read("Received: PRECEDENCE=3, MAXIMUM=2, MAXLINES=4, CUTLINES=5, MAXCHARS=6,\n"
                   "  GROUP=1, EMPHASIS=7, EUDORA=8, LINELENGTH=72, FOLDITEMS=1,\n"
                   "  fill=f1, Add=a1, relabel=\"Via:\"\n"
                   "To: precedence=x, maximum=x, maxlines=x, cutlines=x, maxchars=x, group=x,\n"
                   "  emphasis=x, eudora=x, linelength=x, folditems=x\n"
                   "Cc: GROUP=0, MAXIMUM = 1_0, PRECEDENCE=-2\n",
                   &x),
              RP_OK);
    const he_header_display &r = x[he_received];
    EXPECT_EQ(r.precedence, 3);
    EXPECT_EQ(r.maximum, 2);
    EXPECT_EQ(r.maxlines, 4);
    EXPECT_EQ(r.cutlines, 5);
    EXPECT_EQ(r.maxchars, 6);
    EXPECT_TRUE(r.group);
    EXPECT_EQ(r.emphasis, 7);
    EXPECT_EQ(r.eudora, 8);
    EXPECT_EQ(r.linelength, 72);
    EXPECT_EQ(r.folditems, 1);
    EXPECT_EQ(texts(r.fillin), std::vector<std::string>{"f1"});
    EXPECT_EQ(texts(r.addin), std::vector<std::string>{"a1"});
    EXPECT_EQ(texts(r.relabel), std::vector<std::string>{"Via:"});
    // The thirteen named options go to their own fields; none of them may also land in the list of
    // generic options.
    EXPECT_EQ(r.options, nullptr);

    // Values that are no numbers: the table's reset values, FOLDITEMS to 0, not its default.
    const he_header_display &t = x[he_to];
    EXPECT_EQ(t.precedence, 0);
    EXPECT_EQ(t.maximum, HE_UNLIMITED);
    EXPECT_EQ(t.maxlines, HE_UNLIMITED);
    EXPECT_EQ(t.cutlines, HE_UNLIMITED);
    EXPECT_EQ(t.maxchars, HE_UNLIMITED);
    EXPECT_FALSE(t.group);
    EXPECT_EQ(t.emphasis, 0);
    EXPECT_EQ(t.eudora, 0);
    EXPECT_EQ(t.linelength, 0);
    EXPECT_EQ(t.folditems, 0);

    EXPECT_FALSE(x[he_cc].group);
    EXPECT_EQ(x[he_cc].maximum, 10) << "blanks dropped, '_' ignored by the number reader";
    // The record keeps the range of precedences it has read: -2 comes from Cc and 3 from Received.
    EXPECT_EQ(x.o->minprec, -2);
    EXPECT_EQ(x.o->maxprec, 3);
    EXPECT_TRUE(x.o->filladd);
}

TEST_F(HeaderOptions, PseudoLabelsInBothSpellingsAndAnyCase) {
    struct Case {
        std::string label;
        he_line_types gets;
    };
    // The DEFAULTS spellings are checked through he_subject, which the file does not name and
    // which therefore receives the defaults. The other pseudo-labels are checked on the type they
    // stand for.
    const std::vector<Case> cases = {
        {"DEFAULTS", he_subject},          {"default", he_subject},
        {"Others", he_other},              {"OTHER", he_other},
        {"x-others", he_xother},           {"X-Other", he_xother},
        {"Content-Others", he_contentother}, {"CONTENT-OTHER", he_contentother},
        {"sUbJeCt", he_subject},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        // A new record for each label: a second read into the same one could leave values from the
        // label before.
        Options x;
        ASSERT_EQ(read(c.label + ": MAXIMUM=7\n", &x), RP_OK);
        EXPECT_EQ(x[c.gets].maximum, 7);
    }
    Options x;
    // he_find_label would sort X-Foo and Content-Foo under the catch-all types, but in an option
    // file such labels must be ignored. Otherwise one unknown label would set the limit for all
    // fields of its catch-all.
    ASSERT_EQ(read("X-Foo: MAXIMUM=1\nNot-A-Label: MAXIMUM=1\nContent-Foo: MAXIMUM=1\n", &x),
              RP_OK);
    for (int32_t t = 0; t < HE_TYPE_COUNT; t++) ASSERT_EQ(x[t].maximum, HE_UNLIMITED) << t;
}

TEST_F(HeaderOptions, OptionTextQuotingAndFileRules) {
    Options x;
    // The assignment line has its '=' before the colon, so it is not taken for a label. In the
    // Comments field a comma inside quotes or after a backslash belongs to the value, text before
    // a colon in an option name is dropped (junk:FILL counts as FILL), and a quoted colon stays.
    ASSERT_EQ(read("! comment\n# comment\n; comment\n\n"
                   "MAXIMUM=3: an assignment line, ignored\n"
                   "Comments: FILL=\"a, b\", FILL=x\\,y, ADD=\"q\\\"t\\\\\", junk:FILL=z,\n"
                   "  FILL=\"with: colon\"   \n"
                   "Subject: NOEQUALS, =empty, MAXIMUM=4\n",
                   &x),
              RP_OK);
    EXPECT_EQ(texts(x[he_comments].fillin),
              (std::vector<std::string>{"a, b", "x,y", "z", "with: colon"}));
    EXPECT_EQ(texts(x[he_comments].addin), std::vector<std::string>{"q\"t\\"});
    EXPECT_EQ(x[he_subject].maximum, 4);
    EXPECT_EQ(x[he_subject].options, nullptr) << "no '=' or an empty name: dropped";
    // Catches a MAXIMUM=3 from the ignored assignment line that ends up on some type; Subject
    // alone has a limit, its own 4.
    for (int32_t t = 0; t < HE_TYPE_COUNT; t++) {
        if (t != he_subject) { ASSERT_EQ(x[t].maximum, HE_UNLIMITED) << t; }
    }
}

TEST_F(HeaderOptions, GenericOptionsAndNameLimit) {
    // One name at the limit of 80 characters and one just past it: the longer is dropped whole,
    // not cut to 80, so it cannot be found later.
    const std::string n80(80, 'N'), n81(81, 'M');
    const std::string longvalue(1000, 'v');
    Options x;
    ASSERT_EQ(read("Subject: " + n80 + "=kept, " + n81 + "=dropped, Color=\"dark red\",\n"
                   "  Big=" + longvalue + ", Empty=\n",
                   &x),
              RP_OK);
    option *opts = x.o->headers[he_subject].options;
    int count = 0;
    for (option *r = opts; r; r = r->link) count++;
    // The four are the 80-character name, Color, Big and Empty.
    EXPECT_EQ(count, 4);
    EXPECT_EQ(text(opts->optname), "Empty") << "the latest option heads the list";
    // A base of -1 marks an option that was given without a value; the option itself is still
    // kept.
    EXPECT_EQ(opts->optvalbase, -1);
    vstring val;
    // Names match in any case. A vstring receives at most 256 characters, so the 1000-character
    // value comes back cut there, while the bigvstring lookup below returns all of it.
    for (const auto &[name, want] : std::vector<std::pair<std::string, std::string>>{
             {n80, "kept"}, {"color", "dark red"}, {"BIG", std::string(256, 'v')}}) {
        vstring n = vs(name);
        ASSERT_TRUE(get_option_string(&opts, &n, &val)) << name;
        EXPECT_EQ(text(val), want);
    }
    bigvstring big;
    vstring n = vs("Big");
    ASSERT_TRUE(get_option_bigstring(&opts, &n, &big));
    EXPECT_EQ(text(big), longvalue) << "a value that crosses a chunk is read whole";
    n = vs(n81);
    EXPECT_FALSE(get_option_string(&opts, &n, &val));
}

TEST_F(HeaderOptions, DefaultsCopySharesListsAndOthersStayTheirOwn) {
    Options x;
    ASSERT_EQ(read("DEFAULTS: MAXIMUM=1, PRECEDENCE=5, FILL=f, Colour=blue\n"
                   "OTHERS: MAXIMUM=0, FILL=ignored\n"
                   "Subject: PRECEDENCE=1\n",
                   &x),
              RP_OK);
    // The range starts from 0 and only widens: reading 5 and 1 gives 0 to 5, not 1 to 5.
    EXPECT_EQ(x.o->minprec, 0);
    EXPECT_EQ(x.o->maxprec, 5);
    EXPECT_TRUE(x.o->filladd);
    EXPECT_EQ(x[he_subject].precedence, 1);
    EXPECT_EQ(x[he_subject].maximum, HE_UNLIMITED) << "a named type takes no defaults";
    EXPECT_EQ(x[he_other].maximum, 0);
    EXPECT_EQ(x[he_other].fillin, nullptr) << "the catch-alls take no FILL texts";
    // These two are not named in the file, so they take the numbers and generic options of
    // DEFAULTS, but not its FILL text.
    for (he_line_types t : {he_xother, he_contentother}) {
        EXPECT_EQ(x[t].maximum, 1);
        EXPECT_EQ(x[t].precedence, 5);
        EXPECT_EQ(x[t].fillin, nullptr);
        EXPECT_NE(x[t].options, nullptr);
    }
    // One owner of the shared lists, the first type the file did not name.
    const he_header_display &owner = x[he_a1_format];
    // A clear dup flag marks the type that owns a list. The other types point to the same list
    // with the flag set, and disposal must leave it alone for them.
    EXPECT_FALSE(owner.optdup || owner.filldup || owner.adddup || owner.relabeldup);
    EXPECT_EQ(texts(owner.fillin), std::vector<std::string>{"f"});
    int owners = 0;
    for (int32_t t = 0; t < HE_TYPE_COUNT; t++) {
        // The file names these two, so they keep lists of their own and would break the pointer
        // comparison below.
        if (t == he_subject || t == he_other) continue;
        const he_header_display &d = x[t];
        EXPECT_EQ(d.options, owner.options) << t;
        if (!d.optdup) owners++;
        // The FILL list is compared for known labels only, because the catch-alls hold none.
        if (t < HE_KNOWN_LABELS) {
            EXPECT_EQ(d.fillin, owner.fillin);
            EXPECT_EQ(d.filldup, t != he_a1_format);
        }
    }
    // With no owner the shared list would leak; with two it would be freed twice.
    EXPECT_EQ(owners, 1);
    // Disposal frees each list once (LeakSanitizer and ASan see the rest).
}

TEST_F(HeaderOptions, ASecondFileReadIntoTheSameRecord) {
    Options x;
    ASSERT_EQ(read("DEFAULTS: MAXIMUM=1, FILL=f, Colour=blue\n", &x), RP_OK);
    orve_test::write_file(path("second.opt"), "DEFAULTS: MAXIMUM=2\nTo: PRECEDENCE=1\n");
    FILE *f = std::fopen(path("second.opt").c_str(), "r");
    ASSERT_NE(f, nullptr);
    // Reads into the record that the first file filled. This entry point takes an open FILE, and
    // closing it is left to the caller.
    ASSERT_EQ(he_read_options(f, &x.o), RP_OK);
    std::fclose(f);
    EXPECT_EQ(x[he_to].precedence, 1);
    EXPECT_EQ(x[he_to].maximum, 1) << "the type the second file names keeps the first's values";
    // The first file's owner, he_a1_format, is overwritten by the second DEFAULTS, while To still
    // refers to the lists that type owned. Reading the text here and the colour below shows that
    // they outlive their first owner.
    EXPECT_EQ(texts(x[he_to].fillin), std::vector<std::string>{"f"});
    vstring n = vs("colour"), v;
    option *opts = x[he_to].options;
    ASSERT_TRUE(get_option_string(&opts, &n, &v));
    EXPECT_EQ(text(v), "blue");
    EXPECT_EQ(x[he_cc].maximum, 2);
    // A type the second file does not name is replaced, not merged: its limit goes from 1 to 2 and
    // the old FILL text is gone.
    EXPECT_EQ(x[he_cc].fillin, nullptr);
}

TEST_F(HeaderOptions, IncludesAndFileErrors) {
    orve_test::write_file(path("inc.opt"), "To: MAXIMUM=2\n");
    Options x;
    // A line that opens with '<' reads the named file at that point; the Cc line after it shows
    // that the outer file then goes on.
    ASSERT_EQ(read("<" + path("inc.opt") + "\nCc: MAXIMUM=3\n", &x), RP_OK);
    EXPECT_EQ(x[he_to].maximum, 2);
    EXPECT_EQ(x[he_cc].maximum, 3);

    Options broken;
    // A missing include gives a read error, whereas a missing main file, tested below, gives
    // HE_RP_CANNOT_OPEN and creates no record.
    EXPECT_EQ(read("Cc: MAXIMUM=3\n<" + path("missing.opt") + "\nTo: MAXIMUM=2\n", &broken),
              HE_RP_READ_ERROR);
    EXPECT_EQ(broken[he_cc].maximum, 3) << "what was read before the failure stays";

    Options none;
    vstring missing = vs(path("nothing-here.opt"));
    EXPECT_EQ(he_read_options_file(&missing, &none.o), HE_RP_CANNOT_OPEN);
    EXPECT_EQ(none.o, nullptr);

    he_header_options *o = nullptr;
    he_init_options(&o);
    o->headers[he_to].maximum = 9;
    vstring exists = vs(path("inc.opt"));
    EXPECT_EQ(he_write_options_file(&exists, o), RP_OK);
    EXPECT_EQ(orve_test::read_file(path("inc.opt")), "To: MAXIMUM=9\n") << "replaced whole";
    // Two targets that cannot be created: one in a directory that does not exist, and one that is
    // itself a directory.
    vstring nodir = vs(path("no/such/dir.opt"));
    EXPECT_EQ(he_write_options_file(&nodir, o), HE_RP_CANNOT_CREATE);
    vstring dir = vs(dir_);
    EXPECT_EQ(he_write_options_file(&dir, o), HE_RP_CANNOT_CREATE);

    // A file that cannot be written whole (the file size limit) is reported and removed.
    for (int32_t t = 0; t < HE_KNOWN_LABELS; t++) o->headers[t].maximum = 1;
    const std::string big = path("big.opt");
    // The file size limit holds for the whole process and a lowered hard limit cannot normally be
    // raised again, so this runs in a child. Its result tells what went wrong: 2 the limit was not
    // set, 3 the wrong reply came back, 4 the partial file was left behind.
    const int status = orve_test::run_in_child([&] {
        // By default SIGXFSZ ends the process at the limit; when it is ignored, the write fails
        // with an error the writer can report.
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit lim{100, 100};
        if (setrlimit(RLIMIT_FSIZE, &lim) != 0) return 2;
        vstring n = vs(big);
        if (he_write_options_file(&n, o) != HE_RP_CANNOT_CREATE) return 3;
        return access(big.c_str(), F_OK) == 0 ? 4 : 0;
    });
    EXPECT_EQ(status, 0);
    he_dispose_options(&o);
    EXPECT_EQ(o, nullptr);
    // Disposal cleared the pointer, so this second call gets null and must do nothing.
    he_dispose_options(&o);
}

// Compares what a written file can carry. Generic options are left out because the writer does not
// write them, and so are the dup flags: lists are compared by text, since types that shared one
// may each have their own after a round trip.
bool same_display(const he_header_display &a, const he_header_display &b) {
    return a.precedence == b.precedence && a.maximum == b.maximum && a.maxlines == b.maxlines &&
           a.maxchars == b.maxchars && a.cutlines == b.cutlines && a.emphasis == b.emphasis &&
           a.folditems == b.folditems && a.group == b.group && a.eudora == b.eudora &&
           a.linelength == b.linelength && texts(a.fillin) == texts(b.fillin) &&
           texts(a.addin) == texts(b.addin) && texts(a.relabel) == texts(b.relabel);
}

TEST_F(HeaderOptions, WriterTextAndReadWriteReadRoundTrip) {
    Options x;
    ASSERT_EQ(read("Others: MAXIMUM=3\n"
                   "X-Others: PRECEDENCE=2\n"
                   "Content-Others: GROUP=1\n"
                   "Received: MAXIMUM=2, LINELENGTH=72, GROUP=1, EMPHASIS=1, FOLDITEMS=1\n"
                   "Comments: FILL=\"say \\\"hi\\\", a\\\\b\", ADD=plain, Colour=red\n"
                   "Subject: RELABEL=Topic\n",
                   &x),
              RP_OK);
    const std::string out = write(x.o);
    // Known types come first and the three catch-alls last, whatever the order of the input. Each
    // text option has its own continuation line that opens with a comma, so the reader must pass
    // over the empty item before it, as well as the blank in "LINELENGTH =72". Quotes and
    // backslashes are escaped again, and Colour is gone.
    EXPECT_EQ(out,
              "Comments:\n"
              " ,FILL=\"say \\\"hi\\\", a\\\\b\"\n"
              " ,ADD=\"plain\"\n"
              "Received: MAXIMUM=2, GROUP=1, LINELENGTH =72, FOLDITEMS=1, EMPHASIS=1\n"
              "Subject:\n"
              " ,RELABEL=\"Topic\"\n"
              "X-OTHERS: PRECEDENCE=2\n"
              "CONTENT-OTHERS: GROUP=1\n"
              "OTHERS: MAXIMUM=3\n");
    Options back;
    ASSERT_EQ(read(out, &back, "back.opt"), RP_OK);
    for (int32_t t = 0; t < HE_TYPE_COUNT; t++)
        ASSERT_TRUE(same_display(x[t], back[t])) << "type " << t;
    EXPECT_EQ(x.o->minprec, back.o->minprec);
    EXPECT_EQ(x.o->maxprec, back.o->maxprec);
    // Writing the record that was read back must give the same bytes, so repeated saving does not
    // alter a file.
    EXPECT_EQ(write(back.o, "again.opt"), out);

    // A DEFAULTS file writes every type it filled and reads back the same.
    Options d;
    ASSERT_EQ(read("Defaults: MAXIMUM=4, FILL=\"a,\\\"b\\\\\"\nTo: MAXIMUM=1\n", &d, "d.opt"),
              RP_OK);
    Options d2;
    ASSERT_EQ(read(write(d.o, "d-out.opt"), &d2, "d-back.opt"), RP_OK);
    for (int32_t t = 0; t < HE_TYPE_COUNT; t++)
        ASSERT_TRUE(same_display(d[t], d2[t])) << "type " << t;

    Options empty;
    he_init_options(&empty.o);
    FILE *f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    // A record fresh from he_init_options has nothing to write, and the writer answers false.
    EXPECT_FALSE(he_write_options(f, empty.o));
    std::fclose(f);
}

// ---- applying ----

struct Line {
    he_line_types type;
    std::string text;
    // Lets whole vectors of lines be compared, and std::count look for one line.
    bool operator==(const Line &) const = default;
};
// GoogleTest prints values with this operator when a comparison fails; without it a mismatch would
// show as raw bytes.
std::ostream &operator<<(std::ostream &o, const Line &l) {
    return o << "{" << l.type << ", \"" << l.text << "\"}";
}

// A header holds two kinds of chain: lnext joins the lines of one type, and lwnex joins the woven
// lines of all types in output order. Lines are added last, so before options are applied the
// woven order is that of the list given here.
struct Header {
    he_header h;
    explicit Header(const std::vector<Line> &lines) {
        he_init_header(h);
        for (const auto &l : lines) {
            vstring v = vs(l.text);
            he_add_vstring_header(&v, l.type, l.type, HE_ADD_LAST, h);
        }
    }
    ~Header() { he_dispose_header(h); }
    std::vector<Line> woven() const {
        std::vector<Line> out;
        for (const he_line_buffer *l = h[he_weave_first]; l; l = l->lwnex)
            out.push_back({l->ltype, text(l->ltext)});
        return out;
    }
    // Walks the type's own list, which also holds lines that he_apply_options left out of the
    // weave; woven() does not show those.
    int count(he_line_types t) const {
        int n = 0;
        for (const he_line_buffer *l = h[t]; l; l = l->lnext) n++;
        return n;
    }
};

// Finds a type's place by searching he_output_order. he_invord cannot serve for this, as it maps
// each type to itself.
int output_place(he_line_types t) {
    for (int32_t i = 0; i < HE_TYPE_COUNT; i++)
        if (he_output_order[i] == t) return i;
    return -1;
}

TEST_F(HeaderOptions, ApplyMaximumKeepsLeftOutLinesInTheirList) {
    Options x;
    ASSERT_EQ(read("Received: MAXIMUM=2\n", &x), RP_OK);
    Header h({{he_received, "r1"}, {he_received, "r2"}, {he_received, "r3"},
              {he_received, "r4"}, {he_received, "r5"}});
    he_apply_options(h.h, x.o);
    // A limit of 2 keeps the first two lines, not the latest; r3 to r5 stay in the type's list,
    // which still counts five.
    EXPECT_EQ(h.woven(), (std::vector<Line>{{he_received, "r1"}, {he_received, "r2"}}));
    EXPECT_EQ(h.count(he_received), 5);
    // The lines left out hold no links into the woven list: removing the type is safe.
    he_unweave_header(he_received, h.h);
    EXPECT_TRUE(h.woven().empty());
    // woven() starts from the first pointer alone, so a stale last pointer would go unseen without
    // this check.
    EXPECT_EQ(h.h[he_weave_last], nullptr);
}

TEST_F(HeaderOptions, ApplyPrecedenceAndDefaults) {
    Options x;
    ASSERT_EQ(read("DEFAULTS: PRECEDENCE=5\nSubject: PRECEDENCE=1\n", &x), RP_OK);
    EXPECT_EQ(x.o->minprec, 0);
    EXPECT_EQ(x.o->maxprec, 5);
    Header h({{he_to, "t"}, {he_received, "r"}, {he_subject, "s"}, {he_date, "d"}});
    he_apply_options(h.h, x.o);
    std::vector<Line> rest = {{he_to, "t"}, {he_received, "r"}, {he_date, "d"}};
    // The expected order is computed from the table, so a change to he_output_order does not break
    // this test.
    std::sort(rest.begin(), rest.end(), [](const Line &a, const Line &b) {
        return output_place(a.type) < output_place(b.type);
    });
    // Lower precedence goes out first: Subject at 1 stands ahead of the three types that took 5
    // from DEFAULTS, wherever the output order puts it.
    std::vector<Line> want = {{he_subject, "s"}};
    want.insert(want.end(), rest.begin(), rest.end());
    EXPECT_EQ(h.woven(), want);

    // Without options: output order, every line kept.
    Header plain({{he_subject, "s"}, {he_to, "t"}, {he_received, "r"}, {he_date, "d"}});
    he_apply_options(plain.h, nullptr);
    // Only the set of lines matters here, because the sort below puts them in plain output order.
    auto all = want;
    std::sort(all.begin(), all.end(), [](const Line &a, const Line &b) {
        return output_place(a.type) < output_place(b.type);
    });
    EXPECT_EQ(plain.woven(), all);
}

TEST_F(HeaderOptions, ApplyOthersBesideDefaultsAndIgnoredXFoo) {
    Options x;
    // OTHERS stands before DEFAULTS and still keeps its 0, so the defaults must not overwrite a
    // type that was named earlier.
    ASSERT_EQ(read("OTHERS: MAXIMUM=0\nDEFAULTS: MAXIMUM=1\nX-Foo: MAXIMUM=5\n", &x), RP_OK);
    EXPECT_EQ(x[he_other].maximum, 0);
    EXPECT_EQ(x[he_xother].maximum, 1);
    EXPECT_EQ(x[he_contentother].maximum, 1);
    Header h({{he_other, "Odd: 1"}, {he_xother, "X-A: 1"}, {he_xother, "X-B: 2"},
              {he_contentother, "Content-Foo: 1"}, {he_to, "t1"}, {he_to, "t2"}});
    he_apply_options(h.h, x.o);
    auto w = h.woven();
    EXPECT_EQ(std::count(w.begin(), w.end(), Line{he_other, "Odd: 1"}), 0);
    EXPECT_EQ(std::count(w.begin(), w.end(), Line{he_xother, "X-A: 1"}), 1);
    // The limit of 1 counts all he_xother lines together, not each label by itself: X-A uses it up
    // and X-B is left out. Had the X-Foo line been honoured with its 5, both would appear.
    EXPECT_EQ(std::count(w.begin(), w.end(), Line{he_xother, "X-B: 2"}), 0);
    EXPECT_EQ(std::count(w.begin(), w.end(), Line{he_contentother, "Content-Foo: 1"}), 1);
    EXPECT_EQ(std::count(w.begin(), w.end(), Line{he_to, "t1"}), 1);
    // Three lines remain: X-A, Content-Foo and t1. The size check rules out t2 and any line added
    // by mistake.
    EXPECT_EQ(w.size(), 3u);
}

TEST_F(HeaderOptions, ApplyFillOnlyWhenAbsentAddAlways) {
    Options x;
    ASSERT_EQ(read("Comments: FILL=\"filled, in\", ADD=added\n", &x), RP_OK);
    Header absent({{he_to, "t"}});
    he_apply_options(absent.h, x.o);
    // With no Comments line present, both texts go in, FILL before ADD. In the second header a
    // line is already there, so FILL is skipped and ADD follows the existing line.
    EXPECT_EQ(absent.woven(), (std::vector<Line>{{he_to, "t"},
                                                 {he_comments, "filled, in"},
                                                 {he_comments, "added"}}));
    Header present({{he_comments, "mine"}});
    he_apply_options(present.h, x.o);
    EXPECT_EQ(present.woven(),
              (std::vector<Line>{{he_comments, "mine"}, {he_comments, "added"}}));
}

TEST_F(HeaderOptions, ApplyGroupedTypesAlternate) {
    Options x;
    ASSERT_EQ(read("To: GROUP=1, MAXIMUM=1\nCc: GROUP=1\n", &x), RP_OK);
    Header h({{he_to, "t1"}, {he_to, "t2"}, {he_to, "t3"}, {he_cc, "c1"}, {he_cc, "c2"},
              {he_cc, "c3"}});
    he_apply_options(h.h, x.o);
    // Which type leads each pass depends on he_output_order, so it is looked up and not assumed.
    const bool to_first = output_place(he_to) < output_place(he_cc);
    std::vector<Line> want;
    // If To leads, the result is t1, c1, t2, c2, t3, c3. All three To lines appear although its
    // MAXIMUM is 1, since grouping sets the limit aside.
    for (int i = 1; i <= 3; i++) {
        Line t{he_to, "t" + std::to_string(i)}, c{he_cc, "c" + std::to_string(i)};
        want.push_back(to_first ? t : c);
        want.push_back(to_first ? c : t);
    }
    EXPECT_EQ(h.woven(), want) << "one line of each grouped type per pass; no maximum";
}

TEST_F(HeaderOptions, ApplyExtremePrecedencesEndAtOnce) {
    Options x;
    // Between these two values lie 4294967295 precedences, both ends included. A loop that tried
    // each one would seem to hang, and a 32-bit counter stepped past the upper end would overflow.
    ASSERT_EQ(read("Subject: PRECEDENCE=-2147483647\nTo: PRECEDENCE=2147483647\n", &x), RP_OK);
    Header h({{he_to, "t"}, {he_subject, "s"}, {he_cc, "c"}});
    he_apply_options(h.h, x.o);
    // Cc has no precedence of its own and sits at 0, between the two extremes.
    EXPECT_EQ(h.woven(), (std::vector<Line>{{he_subject, "s"}, {he_cc, "c"}, {he_to, "t"}}));
}

} // namespace
