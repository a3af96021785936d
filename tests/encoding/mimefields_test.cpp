// Content-Type and Content-Disposition: reading into type, subtype and parameter records
// (value slices in shared nodes), writing with quoting, limits and overflow chains, the bytes
// that are never written, and Python's email package reading our output back.
#include "os/optionlist.h"
#include "encoding/mimefields.h"
#include "support/cs_fixtures.h"
#include "support/orve_test.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

using orve_test::cs;
using orve_test::long_value;
using orve_test::text;

using Params = std::vector<std::pair<std::string, std::string>>;

// A value may start in the middle of a node it shares with other values and run on into linked
// nodes, so the text is gathered with chunk_copy from optvalptr and optvalbase rather than read in
// place.
std::string value_of(const option *r) {
    std::string v(static_cast<size_t>(r->optvallen), '\0');
    // The string is first made optvallen long as a target buffer, then cut to the count chunk_copy
    // returns, so a short copy shows as a short value and not as trailing NULs.
    v.resize(static_cast<size_t>(
        orve::chunk_copy(r->optvalptr, r->optvalbase, r->optvallen, v.data(), r->optvallen)));
    return v;
}

// Keeps list order, repeated names and empty names, since the tests compare the parameters as a
// sequence and not as a map.
Params params_of(const option *list) {
    Params p;
    for (const option *r = list; r; r = r->link) p.emplace_back(text(r->optname), value_of(r));
    return p;
}

struct parsed {
    std::string type, subtype;
    Params params;
};

// Both outputs start as "old", so a parser that leaves one untouched fails the comparison: the
// input "text" must come back with an empty subtype. The strings are copied out before
// dispose_options releases the records.
parsed read_type(const std::vector<std::string> &parts) {
    long_value lv(parts);
    vstring t = cs<256>("old"), s = cs<256>("old");
    option *list = nullptr;
    get_content_type(&lv.text, lv.over, &t, &s, &list);
    parsed p{text(t), text(s), params_of(list)};
    dispose_options(&list);
    return p;
}

// A disposition has no separate subtype output, so that member stays empty and a slash remains
// part of the type, as in "inline/x".
parsed read_disposition(const std::string &v) {
    long_value lv({v});
    vstring d;
    option *list = nullptr;
    get_content_disposition(&lv.text, lv.over, &d, &list);
    parsed p{text(d), "", params_of(list)};
    dispose_options(&list);
    return p;
}

TEST(GetContentType, Fields) {
    struct Case {
        const char *value;
        const char *type, *subtype;
        Params params;
    };
    // The first slash splits type from subtype and the first '=' splits name from value, so
    // "a/b/c" gives "b/c" and "x=1=2" gives "1=2". Nested comments vanish and the text around them
    // joins: "val(more)ue" reads "value". Empty parameters between semicolons make no record, but
    // "=v" makes one with an empty name.
    const Case cases[] = {
        {"text/plain; charset=us-ascii (Plain text)", "text", "plain", {{"charset", "us-ascii"}}},
        {"multipart/mixed; boundary=\"a,b:c d\"", "multipart", "mixed", {{"boundary", "a,b:c d"}}},
        {"a/b; x=a,b", "a", "b", {{"x", "a,b"}}},
        {"a/b; x=\"q\\\"uote\"", "a", "b", {{"x", "q\"uote"}}},
        {"a/b; x=(comment)val", "a", "b", {{"x", "val"}}},
        {"a/b; x=(c (nested) c)val(more)ue", "a", "b", {{"x", "value"}}},
        {"text", "text", "", {}},
        {"a/b/c", "a", "b/c", {}},
        {"a/b;;; ;x=1;;y=2", "a", "b", {{"x", "1"}, {"y", "2"}}},
        {"a/b; =v", "a", "b", {{"", "v"}}},
        {"a/b; n=", "a", "b", {{"n", ""}}},
        {"a/b; x=\"unclosed", "a", "b", {{"x", "unclosed"}}},
        {"Text/Plain; CharSet=X", "Text", "Plain", {{"CharSet", "X"}}},
        {"a@b/c<d>; x=1=2", "ab", "cd", {{"x", "1=2"}}},
    };
    for (const Case &c : cases) {
        const parsed p = read_type({c.value});
        EXPECT_EQ(p.type, c.type) << c.value;
        EXPECT_EQ(p.subtype, c.subtype) << c.value;
        EXPECT_EQ(p.params, c.params) << c.value;
    }
    // The two readers differ on an unquoted comma: Content-Type keeps "a,b", as in the table
    // above, while Content-Disposition reads it as "ab".
    EXPECT_EQ(read_disposition("attachment; x=a,b").params, (Params{{"x", "ab"}}));
    EXPECT_EQ(read_disposition("attachment; filename=\"a/b.txt\"").type, "attachment");
    EXPECT_EQ(read_disposition("inline/x; a=b/c").type, "inline/x");
    EXPECT_EQ(read_disposition("inline/x; a=b/c").params, (Params{{"a", "b/c"}}));
}

TEST(GetContentType, LongNamesAndValues) {
    const parsed p = read_type({"a/b; " + std::string(100, 'n') + "=1"});
    ASSERT_EQ(p.params.size(), 1u);
    // A name is cut to 80 characters without failing the parse; its value is still read.
    EXPECT_EQ(p.params[0].first, std::string(80, 'n'));
    // A value longer than 1024 characters, given over the overflow chain, reads whole.
    const std::string big(1500, 'v');
    // "a/b; x=" takes 7 characters, so 1017 characters of the value fill the first 1024-character
    // part and the other 483 go to the overflow part.
    const std::string head = "a/b; x=" + big.substr(0, 1024 - 7);
    long_value lv({head, big.substr(1024 - 7)});
    vstring t, s;
    option *list = nullptr;
    get_content_type(&lv.text, lv.over, &t, &s, &list);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(value_of(list), big);
    EXPECT_EQ(list->optvalbase, 0);
    ASSERT_NE(list->optvalptr->link, nullptr); // continues over two nodes
    // The bases must be -1 and not 0 here, because 0 is a real position in a node, as optvalbase
    // has just shown.
    EXPECT_EQ(list->charvalbase, -1);
    EXPECT_EQ(list->langvalbase, -1);
    EXPECT_EQ(list->optpart, -1);
    EXPECT_FALSE(list->groupname);
    dispose_options(&list);
}

TEST(GetContentType, ValuesShareNodesUnderTheFillRule) {
    // Values of one parse share a node; a parse that appends continues it while it holds at
    // most 1004 characters.
    vstring t, s;
    option *list = nullptr;
    // The value of x takes positions 0 to 4 of the node, so y starts at 5 although blanks, names
    // and separators stood between them in the input.
    long_value one({"a/b; x=12345; y=678"});
    get_content_type(&one.text, one.over, &t, &s, &list);
    ASSERT_NE(list, nullptr);
    ASSERT_NE(list->link, nullptr);
    EXPECT_EQ(list->optvalptr, list->link->optvalptr);
    EXPECT_EQ(list->link->optvalbase, 5);
    // The list is passed in with two records already on it; the parser appends behind them and
    // goes on filling their node, which holds only 8 characters so far.
    long_value two({"c/d; z=9"});
    get_content_type(&two.text, two.over, &t, &s, &list);
    ASSERT_NE(list->link->link, nullptr);
    EXPECT_EQ(list->link->link->optvalptr, list->optvalptr);
    EXPECT_EQ(params_of(list), (Params{{"x", "12345"}, {"y", "678"}, {"z", "9"}}));
    // After a ';' a node filled past 1004 characters is left for a new one.
    long_value full({"a/b; x=" + std::string(1010, 'q') + "; y=1"});
    option *l2 = nullptr;
    get_content_type(&full.text, full.over, &t, &s, &l2);
    ASSERT_NE(l2->link, nullptr);
    EXPECT_NE(l2->link->optvalptr, l2->optvalptr);
    EXPECT_EQ(l2->link->optvalbase, 0);
    // The second parse must again append at the tail; here just the contents are compared, not the
    // node that z ends up in.
    long_value more({"c/d; z=2"});
    get_content_type(&more.text, more.over, &t, &s, &l2);
    EXPECT_EQ(params_of(l2), (Params{{"x", std::string(1010, 'q')}, {"y", "1"}, {"z", "2"}}));
    dispose_options(&list);
    dispose_options(&l2);
}

// Holds the joined output and the length of each piece, so that a test can check both the text and
// where it breaks over the chain.
struct written {
    std::string all;
    std::vector<int> parts;
};

// Fills the option records directly, because put_option_string takes its value as a vstring and
// could not carry the 3000-character value used below. type_after returns the type as the writer
// left it, since the writer shortens it in place.
written write_type(const std::string &type, const std::string &subtype, const Params &params,
                   const content_control *cc = nullptr, std::string *type_after = nullptr) {
    vstring t = cs<256>(type), s = cs<256>(subtype);
    option *list = nullptr;
    for (auto it = params.rbegin(); it != params.rend(); ++it) {
        // put_option_string adds in front: add in reverse for list order.
        option *r = orve::new_option_record();
        orve::cs_set(&r->optname, it->first.data(), static_cast<int32_t>(it->first.size()));
        orve::chunk_writer w;
        // An empty value gets length 0 and no storage, so the writer is also tested on a record
        // whose value has no characters to point at.
        if (!it->second.empty()) {
            w.begin(&r->optvalbase, &r->optvalptr);
            w.put(it->second.data(), static_cast<int32_t>(it->second.size()));
        }
        r->optvallen = static_cast<int32_t>(it->second.size());
        r->link = list;
        list = r;
    }
    long_value out;
    bigvstringl *chain = nullptr;
    put_content_type(&t, &s, list, &out.text, &chain, cc);
    out.over = chain;
    // The list is released before the output is read, so the written text must hold its own copy
    // of the names and values.
    dispose_options(&list);
    if (type_after) *type_after = text(t);
    return {out.all(), out.parts()};
}

TEST(PutContentType, QuotingLimitsAndChains) {
    EXPECT_EQ(write_type("text", "plain", {{"charset", "us-ascii"}}).all,
              "text/plain; charset=us-ascii");
    // The length is 10 for "text/plain", 2 for "; ", 7 for the name, 1 for '=' and 8 for the
    // value: 28 in a single piece.
    EXPECT_EQ(write_type("text", "plain", {{"charset", "us-ascii"}}).parts, std::vector<int>{28});
    EXPECT_EQ(write_type("a", "b", {{"n", "x y"}}).all, "a/b; n=\"x y\"");
    EXPECT_EQ(write_type("a", "b", {{"n", ""}}).all, "a/b; n=\"\"");
    EXPECT_EQ(write_type("a", "b", {{"n", "q\"b\\s"}}).all, "a/b; n=\"q\\\"b\\\\s\"");
    // An empty subtype drops the slash too, and a parameter without a name is left out together
    // with its value.
    EXPECT_EQ(write_type("a b", "", {{"", "skipped"}, {"x", "1"}}).all, "\"a b\"; x=1");
    // Without a type nothing is written, not even the subtype and parameters that were given.
    EXPECT_EQ(write_type("", "plain", {{"x", "1"}}).all, "");
    // This writer passes 8-bit bytes through unchanged and does not quote for them; the seven-bit
    // writers tested below encode them instead.
    EXPECT_EQ(write_type("text", "plain", {{"x", "\xe9t\xe9"}}).all, "text/plain; x=\xe9t\xe9");
    // Limits: NAME keeps its last 10 characters; others keep the general limit.
    const content_control cc{10, 4096, 0, 0};
    EXPECT_EQ(
        write_type("a", "b", {{"Name", "0123456789abcdef"}, {"other", "0123456789abcdef"}}, &cc)
            .all,
        "a/b; Name=6789abcdef; other=0123456789abcdef");
    const content_control zero{0, 0, 0, 0};
    // The quotes follow the value before it is cut: "abc" needs none and leaves a bare "x=", while
    // "a b" has a blank and leaves an empty quoted string.
    EXPECT_EQ(write_type("a", "b", {{"x", "abc"}, {"y", "a b"}}, &zero).all, "a/b; x=; y=\"\"");
    // The type is cut to 64 characters in place, the subtype to 128.
    std::string type_after;
    const written w =
        write_type(std::string(100, 't'), std::string(200, 's'), {}, nullptr, &type_after);
    EXPECT_EQ(w.all, std::string(64, 't') + "/" + std::string(128, 's'));
    EXPECT_EQ(type_after.size(), 64u);
    // Long output continues in 1024-character nodes.
    const written big = write_type("a", "b", {{"x", std::string(3000, 'v')}});
    // The 7 characters before the value and its 3000 make 3007: two full pieces of 1024 and a last
    // one of 959.
    EXPECT_EQ(big.parts, (std::vector<int>{1024, 1024, 3007 - 2048}));
    EXPECT_EQ(big.all, "a/b; x=" + std::string(3000, 'v'));
}

TEST(PutContentType, FieldBreakingBytesAreDroppedAndControlsQuoted) {
    // A name taken from message text must not plant a second field.
    EXPECT_EQ(write_type("application", "octet-stream", {{"name", "a.txt\r\nBcc: x@y"}}).all,
              "application/octet-stream; name=\"a.txtBcc: x@y\"");
    // The length 3 is given because the literal would otherwise end at its NUL. The NUL is
    // dropped, and what remains needs no quotes; the ESC in the next case is kept and forces them.
    EXPECT_EQ(write_type("a", "b", {{"name", std::string("x\0y", 3)}}).all, "a/b; name=xy");
    EXPECT_EQ(write_type("a", "b", {{"name", "x\x1by"}}).all, "a/b; name=\"x\x1by\"");
    EXPECT_EQ(write_type("a", "b", {{"name", "\r\n"}}).all, "a/b; name=\"\"");
    // The dropping covers the type, the subtype and parameter names as well as values.
    EXPECT_EQ(write_type("a\r\n", "b\n", {{"n\rame", "1"}}).all, "a/b; name=1");
}

TEST(PutContentDisposition, FilenameLimit) {
    vstring d = cs<256>("attachment");
    option *list = nullptr;
    long_value in({"x; filename=0123456789abcdef; name=0123456789abcdef"});
    vstring ignore;
    get_content_disposition(&in.text, in.over, &ignore, &list);
    // For a disposition the first limit applies to FILENAME, which keeps its last 4 characters.
    // NAME falls under the general limit of 8 here, unlike in Content-Type.
    const content_control cc{4, 8, 0, 0};
    bigvstring out;
    bigvstringl *chain = nullptr;
    put_content_disposition(&d, list, &out, &chain, &cc);
    EXPECT_EQ(text(out), "attachment; filename=cdef; name=89abcdef");
    EXPECT_EQ(chain, nullptr);
    dispose_options(&list);
}

// The seven-bit writers: 8-bit values in RFC 2231's extended form, by hand from RFC 2231.
TEST(MimeFieldsSevenBit, EightBitValuesTakeTheExtendedForm) {
    // Valid UTF-8 is labelled utf-8, other 8-bit text unknown-8bit, and pure ASCII keeps the
    // ordinary form. A long value splits into numbered parts with the label on the first one
    // alone. A name that already ends in '*' brings its own label, and "name*1" is a continuation,
    // so neither gets another. "na/me" needs quoting and cannot take the extended form, so its
    // bytes are percent-encoded inside a quoted string.
    struct param_row {
        const char *name, *value, *written;
    } rows[] = {
        {"name", "r\xc3\xa9sum\xc3\xa9.pdf", "; name*=utf-8''r%C3%A9sum%C3%A9.pdf"},
        {"name", "caf\xe9 au lait", "; name*=unknown-8bit''caf%E9%20au%20lait"},
        {"name", "plain (ascii).txt", "; name=\"plain (ascii).txt\""},
        {"name", "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9x",
         "; name*0*=utf-8''%C3%A9%C3%A9%C3%A9%C3%A9%C3%A9%C3%A9%C3%A9%C3%A9%C3%A9%C3%A9; name*1*=x"},
        {"name*", "utf-8''r\xc3\xa9", "; name*=utf-8''r%C3%A9"},
        {"name*0", "\xc3\xa9t\xc3\xa9", "; name*0*=utf-8''%C3%A9t%C3%A9"},
        {"name*1", "\xc3\xa9", "; name*1*=%C3%A9"},
        {"na/me", "r\xc3\xa9\"s", "; \"na/me\"=\"r%C3%A9\\\"s\""},
    };
    for (const param_row &r : rows) {
        SCOPED_TRACE(r.name);
        vstring t = cs<256>("application"), s = cs<256>("pdf"), n = cs<256>(r.name), v = cs<256>(r.value);
        option *list = nullptr;
        put_option_string(&list, &n, &v);
        bigvstring out;
        bigvstringl *chain = nullptr;
        put_content_type_seven_bit(&t, &s, list, &out, &chain, nullptr);
        EXPECT_EQ(text(out), std::string("application/pdf") + r.written);
        EXPECT_EQ(chain, nullptr);
        dispose_options(&list);
    }
}

// Python's email package reads what we write with the same parameters.
class MimeFieldsPeer : public orve_test::TempDirTest {};

// Writes the fields to a file, has a Python script parse them and rebuilds its findings from the
// lines it prints. An "F" line opens a field, "T" gives its type and "P" a parameter name and
// value, in hex so that blanks and control characters cannot disturb the line format.
TEST_F(MimeFieldsPeer, PythonEmailReadsOurFieldsBack) {
    if (std::system(ORVE_PYTHON " -c 'import email' >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "python3 with its email package is not installed";
    struct Field {
        bool disposition;
        std::string type, subtype;
        Params params;
    };
    const std::vector<Field> fields = {
        {false, "text", "plain", {{"charset", "us-ascii"}}},
        {false, "multipart", "mixed", {{"boundary", "=_a,b:c d/e?f"}}},
        {false, "application", "octet-stream", {{"name", "my \"best\" file\\.txt"}, {"x", ""}}},
        {false, "text", "plain", {{"name", "evil\r\nBcc: x@example.com"}, {"format", "flowed"}}},
        {true, "attachment", "", {{"filename", "a;b=c (d).txt"}}},
        {true, "inline", "", {{"filename", "tab\there"}, {"size", "1234"}}},
    };
    std::string input;
    std::vector<std::string> written_values;
    for (const Field &f : fields) {
        vstring t = cs<256>(f.type), s = cs<256>(f.subtype);
        option *list = nullptr;
        for (auto it = f.params.rbegin(); it != f.params.rend(); ++it) {
            vstring n = cs<256>(it->first), v = cs<256>(it->second);
            put_option_string(&list, &n, &v);
        }
        bigvstring out;
        bigvstringl *chain = nullptr;
        if (f.disposition)
            put_content_disposition(&t, list, &out, &chain, nullptr);
        else
            put_content_type(&t, &s, list, &out, &chain, nullptr);
        // Just the text in out goes into the input file, so a field that spilled into the chain
        // would reach Python incomplete.
        EXPECT_EQ(chain, nullptr);
        dispose_options(&list);
        input += std::string(f.disposition ? "Content-Disposition: " : "Content-Type: ") +
                 text(out) + "\n";
    }
    orve_test::write_file(path("fields.txt"), input);
    const std::string cmd =
        std::string(ORVE_PYTHON " ") + ORVE_PEERS "/mime_params.py " + path("fields.txt");
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::vector<parsed> got;
    char buf[8192];
    auto unhex = [](const std::string &h) {
        std::string s;
        // "-" stands for the empty string, which keeps an empty name or value visible as a word on
        // the line.
        if (h == "-") return s;
        for (size_t i = 0; i + 1 < h.size(); i += 2)
            s += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
        return s;
    };
    while (fgets(buf, sizeof buf, p)) {
        std::string line(buf);
        if (!line.empty() && line.back() == '\n') line.pop_back();
        if (line == "F") {
            got.emplace_back();
        } else if (line.rfind("T ", 0) == 0 && !got.empty()) {
            got.back().type = unhex(line.substr(2));
        } else if (line.rfind("P ", 0) == 0 && !got.empty()) {
            // The search starts at 2, past the "P " prefix, and finds the blank between the name
            // and the value.
            const size_t sp = line.find(' ', 2);
            got.back().params.emplace_back(unhex(line.substr(2, sp - 2)),
                                           unhex(line.substr(sp + 1)));
        }
    }
    // A failing script is reported here, before its missing output could look like a parsing
    // difference.
    ASSERT_EQ(pclose(p), 0);
    ASSERT_EQ(got.size(), fields.size());
    for (size_t i = 0; i < fields.size(); ++i) {
        const Field &f = fields[i];
        EXPECT_EQ(got[i].type, f.disposition ? f.type : f.type + "/" + f.subtype);
        Params want;
        for (const auto &[n, v] : f.params) {
            std::string clean;
            // The writer drops CR and LF, so the expected value loses them too. The tab in the
            // last field stays and must survive the trip.
            for (char c : v)
                if (c != '\r' && c != '\n') clean += c;
            want.emplace_back(n, clean);
        }
        EXPECT_EQ(got[i].params, want) << i;
    }
}

} // namespace
