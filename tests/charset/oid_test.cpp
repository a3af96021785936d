// Multi-precision integers and the OID name table and text codec.
#include "charset/oid.h"
#include "charset_fixture.h"

#include <gtest/gtest.h>

#include <openssl/objects.h>

namespace {

using namespace charset_test;

// Checks fixed-size multi-precision arithmetic, then the OID text codec built on such numbers, and
// last the oids.dat table that supplies names for arcs. Numbers are arrays of 32-bit digits, least
// significant first, and an OID arc has three of them, so its largest value is 2^96 - 1. The codec
// and comparison tests need no loaded tables, whereas the table tests write oids.dat and call
// load() before encoding with names. Expected dotted forms are written out by hand, and two of
// them are also compared with libcrypto's output.
constexpr orve::byte_set BLANK = orve::byte_set_of(" ");

std::string decimal(const multi_digit *x, int32_t digits) {
    // Writing a number out uses up its digits, as ReadAndWrite shows, so the caller's value is
    // copied first.
    multi_max_type copy = {};
    multi_assign(copy, x, digits);
    bigvstring out{};
    multi_bigcatinteger(&out, copy, digits, 10);
    return std::string(out.body, static_cast<size_t>(out.length));
}

TEST(Multi, Arithmetic) {
    multi_digit a[3] = {}, b[3] = {0xFFFFFFFFu}, one[3] = {1};
    // The return value is the carry out of the top digit: FFFFFFFF + 1 leaves 0 and carries 1.
    // Subtraction returns the borrow in the same way, so 0 - 1 over two digits gives all ones and
    // a borrow of 1.
    EXPECT_EQ(multi_add(a, b, one, 1), 1u);
    EXPECT_EQ(a[0], 0u);
    multi_digit zero[2] = {}, r[2];
    EXPECT_EQ(multi_sub(r, zero, one, 2), 1u);
    EXPECT_EQ(r[0], 0xFFFFFFFFu);
    EXPECT_EQ(r[1], 0xFFFFFFFFu);
    // (2^64 + 5) / 2^32 = 2^32 remainder 5
    const multi_digit c[3] = {5, 0, 1}, d[2] = {0, 1};
    // The nines make sure that leading zero digits of the results are really written and not just
    // left over from initialization.
    multi_digit q[3] = {9, 9, 9}, rem[2] = {9, 9};
    multi_div(q, rem, c, 3, d, 2);
    EXPECT_EQ(q[0], 0u);
    EXPECT_EQ(q[1], 1u);
    EXPECT_EQ(q[2], 0u);
    EXPECT_EQ(rem[0], 5u);
    EXPECT_EQ(rem[1], 0u);
    // by zero nothing is written
    const multi_digit dz[2] = {};
    multi_div(q, rem, c, 3, dz, 2);
    EXPECT_EQ(q[1], 1u);
    EXPECT_EQ(rem[0], 5u);
    EXPECT_EQ(multi_digits(zero, 2), 0);
    EXPECT_EQ(multi_digitbits(0x80000000u), 32);
    EXPECT_EQ(multi_digitbits(0), 0);
    // a product against long division, in place: (2^96 - 1) / 12345 * 12345 + remainder
    multi_digit x[3] = {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu}, y[3] = {12345}, quo[3], mod[3];
    multi_div(quo, mod, x, 3, y, 3);
    // quo is both an operand and the result here and in the addition, so the functions must not
    // overwrite digits they still have to read.
    multi_mult(quo, quo, y, 3);
    multi_add(quo, quo, mod, 3);
    EXPECT_EQ(multi_cmp(quo, x, 3), 0);
    // digit counts above 16 write nothing
    multi_digit big[20] = {7};
    multi_assignzero(big, 17);
    EXPECT_EQ(big[0], 7u);
    EXPECT_EQ(multi_add(big, big, big, 17), 0u);
    EXPECT_EQ(big[0], 7u);
}

TEST(Multi, ReadAndWrite) {
    struct row {
        const char *text;
        bool ok;
        const char *value;
    } rows[] = {
        {"16%ff", true, "255"},
        {"1_000", true, "1000"},
        {"12x", false, ""},
        {"  42 rest", true, "42"},
        {"", false, ""},
        {"2%10%11", true, "3"},
        {"37%1", false, ""},
        {"79228162514264337593543950335", true, "79228162514264337593543950335"}, // 2^96 - 1
        {"79228162514264337593543950336", false, ""},                             // 2^96
        {"16%1000000000000000000000000", false, ""},                              // a carry of the product
        {"300917483629145729038134611059270041131", false, ""},
    };
    // A percent sign makes the value read so far the base of what follows: 2%10%11 reads 10 in
    // base 2 as 2, then 11 in base 2 as 3. Base 37 is refused. Underscores are skipped, and a
    // blank ends the number while a stray letter makes it fail, which is why "42 rest" is read but
    // "12x" is not.
    for (const row &r : rows) {
        vstring line = vs(r.text);
        int32_t pos = 1;
        multi_digit v[3] = {};
        EXPECT_EQ(multi_getnum(&line, &pos, v, 3, BLANK), r.ok) << r.text;
        if (r.ok) {
            EXPECT_EQ(decimal(v, 3), r.value) << r.text;
        }
    }
    vstring out{};
    multi_digit ff[1] = {255}, zero[1] = {0};
    // Hexadecimal 255 gets a zero in front of its leading letter, and the number itself is left at
    // 0 afterwards.
    multi_catinteger(&out, ff, 1, 16);
    EXPECT_EQ(text(out), "0ff");
    EXPECT_EQ(ff[0], 0u);
    out = {};
    multi_catinteger(&out, zero, 1, 10);
    EXPECT_EQ(text(out), "0");
    // a 200-digit number does not fit sixteen digits (512 bits) either
    vstring line = vs(std::string(200, '9'));
    int32_t pos = 1;
    multi_max_type v = {};
    EXPECT_FALSE(multi_getnum(&line, &pos, v, 16, BLANK));
}

// The result of the decoder is passed on only when the caller gives ok; without it the text is
// expected to be valid.
oid decode(const std::string &s, bool *ok = nullptr) {
    oid o{};
    const vstring v = vs(s);
    const bool r = x400_decode_oid(&v, &o);
    if (ok) *ok = r;
    return o;
}

// With kille set, arcs are written as name(number) separated by blanks; otherwise as plain dotted
// numbers.
std::string encode(const oid &o, bool kille) {
    vstring v{};
    x400_encode_oid(&o, &v, kille);
    return text(v);
}

std::string dotted_by_libcrypto(const char *text) {
    // The 1 passed here and to OBJ_obj2txt keeps libcrypto to numbers, since it would otherwise
    // print a known object by its name.
    ASN1_OBJECT *obj = OBJ_txt2obj(text, 1);
    char buf[256];
    OBJ_obj2txt(buf, sizeof buf, obj, 1);
    ASN1_OBJECT_free(obj);
    return buf;
}

TEST(Oid, Codec) {
    // The rows keep only the pointer from c_str(), so the string has to outlive them.
    static const std::string long_arc = "1." + std::string(200, '7');
    struct row {
        const char *text;
        bool ok;
        int32_t arcs;
        const char *dotted;
    } rows[] = {
        {"1.2.840.113549", true, 4, "1.2.840.113549"},
        {"1..2", true, 2, "1.2"},
        {" 2 . 5 . 4 . 3 ", true, 4, "2.5.4.3"},
        {"iso(1) member-body(2) us(840)", true, 3, "1.2.840"},
        {"iso(1) member-body(2) us", false, 0, ""},
        {"iso(1) member-body()", false, 0, ""},
        {"1.2.18446744073709551616", true, 3, "1.2.18446744073709551616"}, // 2^64
        {"1.79228162514264337593543950335", true, 2, "1.79228162514264337593543950335"},
        {"1.79228162514264337593543950336", false, 0, ""},
        {long_arc.c_str(), false, 0, ""},
        {"2.25.300917483629145729038134611059270041131", false, 0, ""},
        {"1.2.3x", false, 0, ""},
        {"", false, 0, ""},
        {"1.2.3.4.5.6.7.8.9.10.11.12.13.14.15.16.17.18.19.20", true, 20,
         "1.2.3.4.5.6.7.8.9.10.11.12.13.14.15.16.17.18.19.20"},
        {"1.2.3.4.5.6.7.8.9.10.11.12.13.14.15.16.17.18.19.20.21", false, 0, ""},
    };
    // A name must be followed by its number in parentheses, and empty arcs are skipped, so 1..2
    // has two arcs. Twenty arcs is the limit.
    for (const row &r : rows) {
        bool ok = false;
        const oid o = decode(r.text, &ok);
        EXPECT_EQ(ok, r.ok) << r.text;
        if (!r.ok) continue;
        EXPECT_EQ(o.length, r.arcs) << r.text;
        EXPECT_EQ(encode(o, false), r.dotted);
    }
    for (const char *t : {"2.5.4.3", "1.2.840.113549"}) EXPECT_EQ(encode(decode(t), false), dotted_by_libcrypto(t));
    // a length beyond 20 arcs is refused
    oid bad = decode("1.2");
    bad.length = 21;
    EXPECT_EQ(encode(bad, false), "");
    // Even compared with itself, an OID with an out-of-range length is not equal.
    bad.length = -21;
    EXPECT_FALSE(x400_compare_oid(&bad, &bad));
}

bool same(const std::string &a, const oid &b) {
    const oid o = decode(a);
    return x400_compare_oid(&o, &b);
}

int32_t find_in(const std::string &a, const oid *table, int32_t n) {
    const oid o = decode(a);
    return x400_find_oid(&o, table, n);
}

TEST(Oid, CompareAndFind) {
    oid pattern = decode("1.2.3");
    // The third arc becomes a wildcard, so the pattern matches 1.2 followed by any one arc, but
    // the arcs before it must still agree.
    multi_assign(pattern.body[2], x400_any_oid_value, 3);
    EXPECT_TRUE(same("1.2.3", pattern));
    EXPECT_TRUE(same("1.2.99", pattern));
    EXPECT_FALSE(same("1.3.3", pattern));
    EXPECT_FALSE(same("1.2", decode("1.2.3")));
    oid none{}, none2{};
    EXPECT_TRUE(x400_compare_oid(&none, &none2));
    const oid table[3] = {decode("1.2"), decode("1.2.3"), pattern};
    // The result is a position counted from 1, with 0 for no match. The first match wins: 1.2.3 is
    // found at 2 although the pattern at 3 would match it too.
    EXPECT_EQ(find_in("1.2.7", table, 3), 3);
    EXPECT_EQ(find_in("1.2.3", table, 3), 2);
    EXPECT_EQ(find_in("9", table, 3), 0);
    // Disposal releases the whole chain, so the nodes come from new, and it clears the caller's
    // pointer.
    oid_list *list = new oid_list{decode("1"), new oid_list{decode("2"), nullptr}};
    x400_dispose_oid_list(&list);
    EXPECT_EQ(list, nullptr);
}

TEST_F(CharsetTest, OidTableNamesArcs) {
    // The number of leading blanks is the depth of an arc below the lines above it. The closing
    // lines visit 1 and 2 again without labels, which is allowed and leaves their names in place.
    file("oids.dat", "# names of arcs\n1 iso\n 2 member-body\n  840 us\n   113549 rsadsi\n 3 identified-organization\n"
                     "2 joint-iso-itu-t\n 5 ds\n  4 attributeType\n   3 commonName\n!another comment\n\n1\n 2\n");
    ASSERT_EQ(load(), 9) << reply();
    // Names belong to a path, not to a number: 5 is ds under 2 but has no name under 1.2.840, so
    // only its number is written.
    EXPECT_EQ(encode(decode("1.2.840.5"), true), "iso(1) member-body(2) us(840) (5)");
    EXPECT_EQ(encode(decode("2.5.4.3"), true), "joint-iso-itu-t(2) ds(5) attributeType(4) commonName(3)");
    EXPECT_EQ(encode(decode("1.3.6"), true), "iso(1) identified-organization(3) (6)");
    EXPECT_EQ(encode(decode("3.2"), true), "(3) (2)");
    EXPECT_EQ(encode(decode("1.2.840.113549"), false), "1.2.840.113549");
}

TEST_F(CharsetTest, OidTableManyArcsStayBalancedAndFound) {
    std::string lines = "1 root\n";
    // 1009 is prime, so i * 7 % 1009 gives 1000 different non-zero arcs, in an order that is not
    // sorted.
    for (int i = 1000; i > 0; i--) lines += " " + std::to_string(i * 7 % 1009) + " arc" + std::to_string(i * 7 % 1009) + "\n";
    file("oids.dat", lines);
    file("charset_option.dat", "OID_TABLE_SIZE=2000\n");
    tailor({"ORVE_CHARSET_OPTION_FILE=" + path("charset_option.dat")});
    ASSERT_EQ(load(), 9) << reply();
    for (int i = 1; i <= 1000; i++) {
        const int arc = i * 7 % 1009;
        EXPECT_EQ(encode(decode("1." + std::to_string(arc)), true), "root(1) arc" + std::to_string(arc) + "(" + std::to_string(arc) + ")");
    }
    EXPECT_EQ(ch_master_table->oid_table_use, 1 + 2 + 1 + 1000); // sentinel, two heads, root, arcs
}

TEST_F(CharsetTest, OidTableErrors) {
    struct row {
        const char *content, *error;
    } rows[] = {
        {"1 iso\n   2 deep\n", "Improper nesting -- line #2 of OID table file"},
        {" 1 indented first\n", "Improper nesting -- line #1 of OID table file"},
        {"1x iso\n", "Invalid digit value -- line #1 of OID table file"},
        {"79228162514264337593543950335 top\n", "Invalid digit value -- line #1 of OID table file"},
        {"1 iso\n1 again\n", "Multiple labels given for the same OID digit -- line #2 of OID table file"},
    };
    // An arc may be only one level deeper than the line before it, and the first line may not be
    // indented. A second label for an arc is an error, unlike a repeated arc without one. The
    // value 2^96 - 1, which the codec accepts, is refused in the table.
    for (const row &r : rows) {
        file("oids.dat", r.content);
        EXPECT_EQ(load(), 170) << r.content;
        EXPECT_EQ(reply_value(), 201);
        EXPECT_EQ(reply(), r.error);
    }
    std::string many;
    for (int i = 0; i < 2000; i++) many += std::to_string(i) + "\n";
    file("oids.dat", many);
    EXPECT_EQ(load(), 170);
    EXPECT_EQ(reply(), "Insufficient space in OID table -- line #1023 of OID table file");
}

} // namespace
