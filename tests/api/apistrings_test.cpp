// Strings across the public interface: descriptors, input converters around each capacity,
// output converters with their NUL and in/out length, and the overflow chain. Every source is
// allocated to exactly the length the converter is given and every output buffer to exactly
// the bytes it may write, so a read or write past them fails under AddressSanitizer.
#include "support/cs_fixtures.h"

#include "api/apistrings.h"
#include "core/lists.h"

#include <orve/qova.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using orve_test::cs;
using orve_test::text;

// A heap copy of `s` with nothing after it.
struct exact_text {
    // No NUL is added, so a converter that looked for a terminator instead of using its length
    // would run off the allocation. An empty text still gets one byte and a non-null pointer,
    // which matters because a null pointer makes a descriptor invalid.
    explicit exact_text(const std::string &s)
        : size(s.size()), p(new char[s.size() ? s.size() : 1]) {
        std::memcpy(p.get(), s.data(), s.size());
    }
    size_t size;
    std::unique_ptr<char[]> p;
};

// The letters repeat every 26 characters, so a copy from a wrong offset usually shows. 1024 is 39
// times 26 plus 10, so the second 1024-character piece starts with k and not with a. There are no
// blanks, so cutting the padding never shortens a pattern.
std::string pattern(size_t n) {
    std::string s(n, ' ');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
    return s;
}

// The length stays 32 bits wide here, so tests can pass values over 65535 and see what the library
// does with the upper half.
api_descriptor desc(char *p, int32_t length) {
    return api_descriptor{p, length};
}

// One input converter seen the same way for every form: the status, and the text it kept.
struct kept {
    int32_t status;
    std::string text;
};
struct input_converter {
    const char *name;
    int capacity;
    bool padded;     // a blank-padded field: the text is the field with trailing blanks cut
    bool warns;      // a cut gives ORVE__STRTRU (the short texts are cut silently)
    bool descriptor; // takes a descriptor: only the low 16 bits of the length count
    // Takes the source and its length and returns the status with the kept text. The descriptor
    // forms build their descriptor from the same two values, so one test loop can drive both
    // kinds.
    std::function<kept(char *, int32_t)> run;
};

// Blanks inside the text stay: "a b  " gives "a b", and a field of nothing but blanks gives an
// empty string.
std::string unpad(const char *p, size_t n) {
    std::string s(p, n);
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

// Runs a converter whose destination is a counted string of capacity C, which must match the type
// that the converter fills. The descriptor forms come in as lambdas that ignore the pointer and
// length, as they have captured the descriptor already.
template <int C, class F> kept counted(F f, char *p, int32_t n) {
    auto d = cs<C>("");
    const int32_t st = f(p, n, &d);
    return {st, text(d)};
}

// The table is built on the first call and shared by the tests that walk it. A capacity in it is
// the character count of the destination, and the expected texts and statuses are worked out from
// it.
const std::vector<input_converter> &input_converters() {
    static const std::vector<input_converter> all = {
        {"string_tovstring", 256, false, true, false,
         [](char *p, int32_t n) { return counted<256>(string_tovstring, p, n); }},
        {"desc_tovstring", 256, false, true, true,
         [](char *p, int32_t n) {
             // The lambda below refers to this local by reference, which holds because counted()
             // calls it before returning.
             auto d = desc(p, n);
             return counted<256>([&](char *, int32_t, vstring *v) { return desc_tovstring(&d, v); },
                                 p, n);
         }},
        {"string_tobigvstring", 1024, false, true, false,
         [](char *p, int32_t n) { return counted<1024>(string_tobigvstring, p, n); }},
        {"desc_tobigvstring", 1024, false, true, true,
         [](char *p, int32_t n) {
             auto d = desc(p, n);
             return counted<1024>(
                 [&](char *, int32_t, bigvstring *v) { return desc_tobigvstring(&d, v); }, p, n);
         }},
        {"desc_tohugevstring", 4096, false, true, true,
         [](char *p, int32_t n) {
             auto d = desc(p, n);
             return counted<4096>(
                 [&](char *, int32_t, hugevstring *v) { return desc_tohugevstring(&d, v); }, p, n);
         }},
        {"string_tochancode", 32, true, true, false,
         [](char *p, int32_t n) {
             ch_chancode c;
             const int32_t st = string_tochancode(p, n, c);
             // A channel name has no length word, so its text is recovered by cutting the padding
             // of the 32-character field.
             return kept{st, unpad(c, sizeof c)};
         }},
        {"desc_tochancode", 32, true, true, true,
         [](char *p, int32_t n) {
             ch_chancode c;
             auto d = desc(p, n);
             const int32_t st = desc_tochancode(&d, c);
             return kept{st, unpad(c, sizeof c)};
         }},
        {"string_toshortalfa", 40, true, false, false,
         [](char *p, int32_t n) {
             shortalfa s;
             // No valid length is negative, so a converter that fails to store one is noticed.
             int32_t len = -7;
             const int32_t st = string_toshortalfa(p, n, s, &len);
             // The reported length has to agree with the field itself, measured to its last
             // non-blank character.
             EXPECT_EQ(unpad(s, sizeof s).size(), static_cast<size_t>(len));
             return kept{st, std::string(s, static_cast<size_t>(len))};
         }},
        {"desc_toshortalfa", 40, true, false, true,
         [](char *p, int32_t n) {
             shortalfa s;
             int32_t len = -7;
             auto d = desc(p, n);
             const int32_t st = desc_toshortalfa(&d, s, &len);
             EXPECT_EQ(unpad(s, sizeof s).size(), static_cast<size_t>(len));
             return kept{st, std::string(s, static_cast<size_t>(len))};
         }},
        {"desc_tovstring2 (own length)", 256, false, true, true,
         [](char *p, int32_t n) {
             auto d = desc(p, n);
             // Cut to 16 bits just as the descriptor's length is, so the two lengths agree and
             // this form can share the expectations of the others. Differing lengths have their
             // own test below.
             const uint16_t own = static_cast<uint16_t>(n);
             return counted<256>(
                 [&](char *, int32_t, vstring *v) { return desc_tovstring2(&d, &own, v); }, p, n);
         }},
    };
    return all;
}

TEST(ApiStrings, InputAroundEachCapacity) {
    for (const input_converter &c : input_converters()) {
        // The values straddle the capacity, then the 16-bit limit. 65546 is 65536 + 10: a
        // descriptor form reads 10 characters and cuts nothing, while a plain length form reads it
        // in full and keeps its capacity.
        const std::vector<int32_t> lengths = {0,     c.capacity - 1, c.capacity, c.capacity + 1,
                                              65535, 65546};
        for (int32_t n : lengths) {
            // A descriptor's length is read modulo 65536; the source holds just what is read.
            const int32_t read = c.descriptor ? (n & 0xFFFF) : n;
            const std::string src = pattern(static_cast<size_t>(read));
            exact_text t(src);
            const kept k = c.run(t.p.get(), n);
            // For a capacity of 32 and a length of 33 this is 32, and the text counts as cut.
            const int32_t expect_kept = read < c.capacity ? read : c.capacity;
            const bool cut = expect_kept < read;
            EXPECT_EQ(k.text, src.substr(0, static_cast<size_t>(expect_kept)))
                << c.name << " " << n;
            // A 41-character text for a 40-character short field is cut as well, but its status
            // stays ORVE__OK because warns is false there.
            EXPECT_EQ(k.status, cut && c.warns ? ORVE__STRTRU : ORVE__OK) << c.name << " " << n;
        }
    }
}

TEST(ApiStrings, CamelCaseInputWithNoLengthIsEmptyAndUnread) {
    for (const input_converter &c : input_converters()) {
        // The descriptor forms reject a null pointer whatever the length, which the next test
        // covers.
        if (c.descriptor) continue;
        // The pointer is null, so any read would crash. The low 16 bits of -1 are 65535 and those
        // of -65536 are 0, so a converter that narrowed the length before testing its sign would
        // be caught by -1.
        for (int32_t n : {0, -1, -65536}) {
            const kept k = c.run(nullptr, n);
            EXPECT_EQ(k.status, ORVE__OK) << c.name;
            EXPECT_EQ(k.text, "") << c.name;
        }
    }
    // The padded forms are all blanks.
    ch_chancode c;
    // Filled with Z first, so that the blanks found afterwards must have been written by the call.
    std::memset(c, 'Z', sizeof c);
    EXPECT_EQ(string_tochancode(nullptr, 0, c), ORVE__OK);
    EXPECT_EQ(std::string(c, sizeof c), std::string(32, ' '));
    shortalfa s;
    int32_t len = 5;
    EXPECT_EQ(string_toshortalfa(nullptr, 0, s, &len), ORVE__OK);
    EXPECT_EQ(len, 0);
    EXPECT_EQ(std::string(s, sizeof s), std::string(40, ' '));
}

// A null pointer makes a descriptor invalid even with length 0; the destination is untouched.
TEST(ApiStrings, NullDescriptorIsInvalidAndTouchesNothing) {
    api_descriptor null_desc = desc(nullptr, 0);
    // A real address with length 0 is the valid empty string, in contrast to the null pointer
    // above it.
    char empty[1] = {'x'};
    api_descriptor empty_desc = desc(empty, 0);

    auto v = cs<256>("keep");
    EXPECT_EQ(desc_tovstring(&null_desc, &v), ORVE__INVSTRDES);
    EXPECT_EQ(text(v), "keep");
    // A missing descriptor gets the same status as a descriptor with a null pointer.
    EXPECT_EQ(desc_tovstring(nullptr, &v), ORVE__INVSTRDES);
    EXPECT_EQ(desc_tovstring(&empty_desc, &v), ORVE__OK);
    EXPECT_EQ(text(v), "");

    auto b = cs<1024>("keep");
    EXPECT_EQ(desc_tobigvstring(&null_desc, &b), ORVE__INVSTRDES);
    EXPECT_EQ(text(b), "keep");
    auto h = cs<4096>("keep");
    EXPECT_EQ(desc_tohugevstring(&null_desc, &h), ORVE__INVSTRDES);
    EXPECT_EQ(text(h), "keep");
    // The separate length is a usable one, so the refusal comes from the descriptor.
    const uint16_t own = 3;
    v = cs<256>("keep");
    EXPECT_EQ(desc_tovstring2(&null_desc, &own, &v), ORVE__INVSTRDES);
    EXPECT_EQ(text(v), "keep");

    ch_chancode c;
    std::memset(c, 'Z', sizeof c);
    EXPECT_EQ(desc_tochancode(&null_desc, c), ORVE__INVSTRDES);
    EXPECT_EQ(std::string(c, sizeof c), std::string(32, 'Z'));
    shortalfa s;
    std::memset(s, 'Z', sizeof s);
    int32_t len = 99;
    EXPECT_EQ(desc_toshortalfa(&null_desc, s, &len), ORVE__INVSTRDES);
    EXPECT_EQ(len, 99);
    EXPECT_EQ(std::string(s, sizeof s), std::string(40, 'Z'));

    // The value is a mere marker and is never followed. A null start value would not do, since a
    // chain wrongly cleared on failure would look the same as one left alone.
    bigvstringl *chain = reinterpret_cast<bigvstringl *>(&len); // must stay as it is
    EXPECT_EQ(desc_tobigvstringl(&null_desc, &b, &chain), ORVE__INVSTRDES);
    EXPECT_EQ(chain, reinterpret_cast<bigvstringl *>(&len));
    EXPECT_EQ(text(b), "keep");
}

TEST(ApiStrings, DescriptorPrimitives) {
    char buf[8];
    // The low 16 bits of 65541 are 5, so the last three bytes of buf lie outside the descriptor
    // and serve as guards in the copy checks below.
    api_descriptor d = desc(buf, 65536 + 5);
    uint16_t n = 0;
    char *p = nullptr;
    EXPECT_EQ(LIB_ANALYZE_SDESC(&d, &n, &p), ORVE__OK);
    EXPECT_EQ(n, 5);
    EXPECT_EQ(p, buf);

    api_descriptor null_desc = desc(nullptr, 4);
    // Both outputs hold recognisable values, because LIB_ANALYZE_SDESC must leave them alone when
    // it fails, unlike check_descriptor.
    n = 77;
    p = buf;
    EXPECT_EQ(LIB_ANALYZE_SDESC(&null_desc, &n, &p), ORVE__INVSTRDES);
    EXPECT_EQ(n, 77);
    EXPECT_EQ(p, buf);
    // check_descriptor clears its outputs first.
    EXPECT_EQ(check_descriptor(&null_desc, &p, &n), ORVE__INVSTRDES);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(check_descriptor(&d, &p, &n), ORVE__OK);
    EXPECT_EQ(n, 5);

    std::memset(buf, '.', sizeof buf);
    const uint16_t three = 3, seven = 7;
    EXPECT_EQ(LIB_SCOPY_R_DX(&three, "abcdefg", &d), ORVE__OK);
    // Three characters are copied and the rest of the descriptor's 5 bytes keeps its dots: a short
    // source is not padded with blanks.
    EXPECT_EQ(std::string(buf, 8), "abc.....");
    EXPECT_EQ(LIB_SCOPY_R_DX(&seven, "abcdefg", &d), ORVE__STRTRU);
    // Seven characters into five: five are stored, the cut is reported, and the bytes beyond the
    // descriptor are still dots.
    EXPECT_EQ(std::string(buf, 8), "abcde...");
    EXPECT_EQ(LIB_SCOPY_R_DX(&three, "abc", &null_desc), ORVE__INVSTRDES);

    struct row {
        int32_t in, out;
    };
    // The truncation warning becomes the error; the other statuses in the table, 0 among them,
    // pass through unchanged.
    for (const row &r :
         {row{ORVE__STRTRU, ORVE__STRTRUERR}, row{ORVE__OK, ORVE__OK},
          row{ORVE__STRTRUERR, ORVE__STRTRUERR}, row{ORVE__INVSTRDES, ORVE__INVSTRDES}, row{0, 0}})
        EXPECT_EQ(promote_strtru(r.in), r.out);
}

TEST(ApiStrings, TooLongInputIsCutAndPromotedToAnError) {
    exact_text t(pattern(300));
    vstring v;
    const int32_t st = string_tovstring(t.p.get(), 300, &v);
    EXPECT_EQ(st, ORVE__STRTRU);
    EXPECT_EQ(v.length, 256);
    // This is how a caller that must not accept a cut text turns the warning into a failure: 256
    // of the 300 characters were kept.
    EXPECT_EQ(promote_strtru(st), ORVE__STRTRUERR);
}

// The separate length of desc_tovstring2 bounds the copy beside the descriptor's own.
TEST(ApiStrings, DescriptorWithASeparateLength) {
    struct row {
        int32_t desc_length;
        uint16_t own;
        int32_t kept;
        int32_t status;
    };
    // Asking for less than the descriptor holds is no cut, so 10 with 5 is ORVE__OK. Asking for
    // more warns, as 10 with 20 keeps 10. The empty descriptor is the exception, with 0 and 5
    // giving ORVE__OK. With 300 and 300 the cut comes from the 256-character destination, and 300
    // with 256 just fits.
    const row rows[] = {
        {0, 5, 0, ORVE__OK}, // an empty descriptor is the empty string
        {10, 10, 10, ORVE__OK},     {10, 5, 5, ORVE__OK},          {10, 0, 0, ORVE__OK},
        {10, 20, 10, ORVE__STRTRU}, {300, 300, 256, ORVE__STRTRU}, {300, 256, 256, ORVE__OK},
    };
    for (const row &r : rows) {
        const std::string src = pattern(static_cast<size_t>(r.desc_length));
        exact_text t(src);
        api_descriptor d = desc(t.p.get(), r.desc_length);
        // The old text makes sure that a result of length 0 is really stored.
        auto v = cs<256>("old");
        EXPECT_EQ(desc_tovstring2(&d, &r.own, &v), r.status) << r.desc_length << " " << r.own;
        EXPECT_EQ(text(v), src.substr(0, static_cast<size_t>(r.kept)));
    }
}

// Output into a caller buffer of exactly capacity + 1 bytes (1 byte for a negative capacity).
struct out_result {
    int32_t status;
    int32_t length;
    std::string stored; // the stored characters and the NUL
};

// The length passed to the converter is its capacity without the NUL, hence the extra byte. With a
// negative capacity there is still one byte, because the converter stores the NUL even then.
template <class F> out_result to_string(F f, int32_t capacity) {
    const size_t bytes = capacity < 0 ? 1 : static_cast<size_t>(capacity) + 1;
    std::unique_ptr<char[]> buf(new char[bytes]);
    // Z stands wherever the converter did not write, so a missing NUL shows up as a Z at the end
    // of the stored text.
    std::memset(buf.get(), 'Z', bytes);
    int32_t len = capacity;
    const int32_t st = f(buf.get(), &len);
    EXPECT_GE(len, 0);
    // The stored length plus its NUL must fit the allocation, which also keeps the read below
    // inside the buffer.
    EXPECT_LT(static_cast<size_t>(len), bytes);
    return {st, len, std::string(buf.get(), static_cast<size_t>(len) + 1)};
}

TEST(ApiStrings, OutputStoresTheTextAndANulAndTheLength) {
    struct row {
        int32_t text_length;
        int32_t capacity;
        int32_t stored;
        int32_t status;
    };
    // A negative capacity warns even for an empty text, whereas capacity 0 is enough for one. The
    // capacity is a full 32-bit value here: 65546 stores all 256 characters, where a 16-bit
    // reading would leave 10.
    const row rows[] = {
        {10, 10, 10, ORVE__OK},      {10, 9, 9, ORVE__STRTRU},      {10, 11, 10, ORVE__OK},
        {10, 0, 0, ORVE__STRTRU},    {0, 0, 0, ORVE__OK},           {0, 5, 0, ORVE__OK},
        {10, -1, 0, ORVE__STRTRU},   {0, -1, 0, ORVE__STRTRU},      {0, -100, 0, ORVE__STRTRU},
        {256, 256, 256, ORVE__OK},   {256, 255, 255, ORVE__STRTRU}, {256, 65535, 256, ORVE__OK},
        {256, 65546, 256, ORVE__OK},
    };
    for (const row &r : rows) {
        const std::string src = pattern(static_cast<size_t>(r.text_length));
        const vstring v = cs<256>(src);
        const out_result o = to_string(
            [&](char *d, int32_t *len) { return vstring_tostring(&v, d, len); }, r.capacity);
        EXPECT_EQ(o.status, r.status) << r.text_length << " into " << r.capacity;
        EXPECT_EQ(o.length, r.stored);
        EXPECT_EQ(o.stored, src.substr(0, static_cast<size_t>(r.stored)) + '\0');
    }
}

// The same rule for the other counted strings, around their capacities.
// A full string of capacity C into C - 1, C and C + 1.
template <int C, class F> void full_string_around_capacity(F convert) {
    // The string is filled to its last character, so its own end and the end of the buffer are
    // tested against each other. For C = 40, capacity 39 stores 39 with a warning, while 40 and 41
    // store 40 without one.
    const std::string src = pattern(C);
    const orve_counted_string<C> s = cs<C>(src);
    for (int32_t cap : {C - 1, C, C + 1}) {
        const out_result o =
            to_string([&](char *d, int32_t *len) { return convert(&s, d, len); }, cap);
        EXPECT_EQ(o.length, cap < C ? cap : C);
        EXPECT_EQ(o.status, cap < C ? ORVE__STRTRU : ORVE__OK);
        EXPECT_EQ(o.stored, src.substr(0, static_cast<size_t>(o.length)) + '\0');
    }
}

TEST(ApiStrings, OutputOfShortAndBigStrings) {
    full_string_around_capacity<40>(shortvstring_tostring);
    full_string_around_capacity<1024>(bigvstring_tostring);
    // A length word past the capacity is read as the capacity, never past the body.
    vstring wild = cs<256>(pattern(256));
    // The capacity of 65535 below is far above 256, so it is the string's own limit that has to
    // stop the copy.
    wild.length = 100000;
    const out_result o =
        to_string([&](char *d, int32_t *len) { return vstring_tostring(&wild, d, len); }, 65535);
    EXPECT_EQ(o.length, 256);
}

// Channel names count up to their last non-blank character.
TEST(ApiStrings, ChannelNamesLoseTheirPadding) {
    struct row {
        std::string name; // padded to 32
        int32_t capacity;
        std::string stored;
        int32_t status;
    };
    const std::string full = pattern(32);
    // A blank inside a name is kept, as in "a b", and a field of blanks is an empty name with
    // ORVE__OK. The full name has no blank to end it, so the count has to stop at 32.
    const row rows[] = {
        {"tcp_local", 100, "tcp_local", ORVE__OK},
        {"tcp_local", 9, "tcp_local", ORVE__OK},
        {"tcp_local", 3, "tcp", ORVE__STRTRU},
        {"a b", 32, "a b", ORVE__OK},
        {"", 32, "", ORVE__OK},
        {full, 32, full, ORVE__OK},
        {full, 31, full.substr(0, 31), ORVE__STRTRU},
    };
    for (const row &r : rows) {
        ch_chancode c;
        // The field has no terminator: unused positions must be blanks, or stray bytes would count
        // as part of the name.
        std::memset(c, ' ', sizeof c);
        std::memcpy(c, r.name.data(), r.name.size());
        const out_result o = to_string(
            [&](char *d, int32_t *len) { return chancode_tostring(c, d, len); }, r.capacity);
        EXPECT_EQ(o.status, r.status) << r.name;
        EXPECT_EQ(o.stored, r.stored + '\0');

        // Exactly the capacity, with no spare byte, since the descriptor form stores no NUL.
        std::unique_ptr<char[]> buf(new char[static_cast<size_t>(r.capacity)]);
        api_descriptor d = desc(buf.get(), r.capacity);
        uint16_t len = 999;
        // The same cut that gives ORVE__STRTRU in the string form is ORVE__OK here; a caller can
        // tell from the length alone how much was stored.
        EXPECT_EQ(chancode_todesc(c, &d, &len), ORVE__OK);
        EXPECT_EQ(std::string(buf.get(), len), r.stored);
    }
}

// Descriptor output is cut to the capacity without a warning and gets no NUL.
TEST(ApiStrings, DescriptorOutputIsCutSilently) {
    struct row {
        int32_t text_length;
        int32_t desc_length; // the capacity is its low 16 bits
        uint16_t stored;
    };
    // The stored length is the smaller of the text length and the low 16 bits of the descriptor
    // length: 65546 leaves room for 10 of the 300 characters, and 301 stores 300.
    const row rows[] = {
        {300, 100, 100},   {300, 299, 299},  {300, 300, 300}, {300, 301, 300},
        {300, 65535, 300}, {300, 65546, 10}, {0, 10, 0},      {10, 0, 0},
    };
    for (const row &r : rows) {
        const std::string src = pattern(static_cast<size_t>(r.text_length));
        const bigvstring b = cs<1024>(src);
        const size_t bytes = static_cast<size_t>(r.desc_length & 0xFFFF);
        // The buffer is as large as the masked length, so a converter that used the full 65546
        // would write past it.
        std::unique_ptr<char[]> buf(new char[bytes ? bytes : 1]);
        api_descriptor d = desc(buf.get(), r.desc_length);
        uint16_t len = 999;
        EXPECT_EQ(bigvstring_todesc(&b, &d, &len), ORVE__OK) << r.desc_length;
        EXPECT_EQ(len, r.stored);
        EXPECT_EQ(std::string(buf.get(), len), src.substr(0, r.stored));
    }
    // The vstring and short forms: the same rule with their own sources.
    const vstring v = cs<256>(pattern(256));
    char vbuf[100];
    api_descriptor vd = desc(vbuf, 100);
    uint16_t len = 0;
    EXPECT_EQ(vstring_todesc(&v, &vd, &len), ORVE__OK);
    EXPECT_EQ(len, 100);
    EXPECT_EQ(std::string(vbuf, 100), pattern(100));
    const shortvstring s = cs<40>(pattern(40));
    char sbuf[50];
    // The ten bytes after the text must still be Z, which rules out blank padding as well as a
    // NUL.
    std::memset(sbuf, 'Z', sizeof sbuf);
    api_descriptor sd = desc(sbuf, 50);
    EXPECT_EQ(shortvstring_todesc(&s, &sd, &len), ORVE__OK);
    EXPECT_EQ(len, 40);
    EXPECT_EQ(std::string(sbuf, 50), pattern(40) + std::string(10, 'Z')); // no NUL added

    // An invalid descriptor leaves the stored length alone.
    api_descriptor null_desc = desc(nullptr, 100);
    // One length serves the four failing calls that follow and is compared once at the end, so a
    // write by any of them would show.
    len = 1234;
    EXPECT_EQ(vstring_todesc(&v, &null_desc, &len), ORVE__INVSTRDES);
    const bigvstring bx = cs<1024>("x");
    EXPECT_EQ(bigvstring_todesc(&bx, &null_desc, &len), ORVE__INVSTRDES);
    EXPECT_EQ(shortvstring_todesc(&s, &null_desc, &len), ORVE__INVSTRDES);
    ch_chancode c;
    std::memset(c, ' ', sizeof c);
    EXPECT_EQ(chancode_todesc(c, &null_desc, &len), ORVE__INVSTRDES);
    EXPECT_EQ(len, 1234);
}

// Long input: the first 1024 characters in the string, the rest in 1024-character nodes.
class ApiChains : public ::testing::Test {
  protected:
    // Nodes left in the lookaside list by earlier tests would upset the counts, so it is emptied
    // before each test and again after it.
    void SetUp() override { flush_lookaside_caches(); }
    void TearDown() override { flush_lookaside_caches(); }
};

TEST_F(ApiChains, LongInputContinuesInOrderedNodes) {
    struct row {
        int32_t length;
        std::vector<int> parts;
    };
    // The first part is the string and the others are nodes. 2500 gives 1024 + 1024 + 452. An
    // exact multiple such as 3072 ends with a full node and no empty one after it, and up to 1024
    // characters there is no node at all. The empty list for 65546 is a marker, filled in within
    // the loop.
    const row rows[] = {
        {0, {0}},
        {1023, {1023}},
        {1024, {1024}},
        {1025, {1024, 1}},
        {2500, {1024, 1024, 452}},
        {3072, {1024, 1024, 1024}},
        {65546, {}},
    };
    for (const row &r : rows) {
        const std::string src = pattern(static_cast<size_t>(r.length));
        exact_text t(src);
        orve_test::long_value lv;
        EXPECT_EQ(string_tobigvstringl(t.p.get(), r.length, &lv.text, &lv.over), ORVE__OK);
        EXPECT_EQ(lv.all(), src) << r.length;
        std::vector<int> parts = r.parts;
        // 65546 - 1024 leaves 64522, which is 63 times 1024 plus 10. The 64 full parts are the
        // string and those 63 nodes.
        if (parts.empty()) { // 65546: the string, 63 full nodes and one of 10
            parts.assign(64, 1024);
            parts.push_back(10);
        }
        EXPECT_EQ(lv.parts(), parts) << r.length;
        const bigvstringl *last = nullptr;
        for (const bigvstringl *n = lv.over; n; n = n->link) {
            // The nodes are chained through link alone; prev stays null.
            EXPECT_EQ(n->prev, nullptr);
            last = n;
        }
        // last is null when the text fits in the string, as for the rows up to 1024.
        if (last) {
            EXPECT_EQ(last->link, nullptr);
        }
    }
}

TEST_F(ApiChains, NodesGoBackToTheLookasideList) {
    exact_text t(pattern(2500));
    // The counts below are absolute, so the test stops here unless the list starts out empty.
    ASSERT_EQ(bigvstringl_cache_use(), 0);
    bigvstring b;
    bigvstringl *chain = reinterpret_cast<bigvstringl *>(&b); // overwritten, not followed
    ASSERT_EQ(string_tobigvstringl(t.p.get(), 2500, &b, &chain), ORVE__OK);
    ASSERT_NE(chain, nullptr);
    // Disposing returns the nodes to the lookaside list and clears the caller's pointer, so the
    // chain cannot be walked afterwards.
    dispose_bigvstringl_list(&chain);
    EXPECT_EQ(chain, nullptr);
    // 2500 characters took two nodes, since the first 1024 are in b and not in a node.
    EXPECT_EQ(bigvstringl_cache_use(), 2);
    // The next long value reuses them.
    ASSERT_EQ(string_tobigvstringl(t.p.get(), 2500, &b, &chain), ORVE__OK);
    // Both waiting nodes were taken up again, which brings the count back to 0.
    EXPECT_EQ(bigvstringl_cache_use(), 0);
    dispose_bigvstringl_list(&chain);

    // The descriptor form: a length of 65536 + 1030 reads 1030 characters.
    exact_text d1030(pattern(1030));
    api_descriptor d = desc(d1030.p.get(), 65536 + 1030);
    orve_test::long_value lv;
    EXPECT_EQ(desc_tobigvstringl(&d, &lv.text, &lv.over), ORVE__OK);
    // Past the first 1024 characters there are 6 left for the single node.
    EXPECT_EQ(lv.parts(), (std::vector<int>{1024, 6}));
    EXPECT_EQ(lv.all(), pattern(1030));
}

} // namespace
