// X.400 directory entries: addresses parsed into entries by mode, entries rendered back, and
// the key tables' names and code groups.
#include "api/x400_entry.h"
#include "core/vstring.h"
#include "x400/avpl.h"

#include <orve/qova.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Takes X.400 addresses through parsing, rendering and clearing, and checks the attribute list in
// between. The entry helper wraps one record: parse fills it from an address, append builds the
// list by hand, nodes shows it as strings and render turns it back into an address. The mode picks
// the key table, and so decides which attribute names are known. The last tests check the order of
// those tables and run a separate check from C.
vstring vs(const std::string &s) {
    vstring v;
    // catnchar appends at the current length, so an unset length would put the text at a random
    // place.
    v.length = 0;
    catnchar(&v, s.data(), static_cast<int32_t>(s.size()));
    return v;
}

// Owns the attribute list in r: the destructor releases it through X400_clear_entry. Don't copy an
// entry, since the copy would share the list and both destructors would clear it. The node under
// avpl_root is not released here.
struct entry {
    X400_entry_record r{};
    ~entry() { X400_clear_entry(&r, db_mode); }
    int32_t parse(const std::string &address, modes mode) {
        const vstring a = vs(address);
        return X400_to_entry(&a, &r, mode);
    }
    // Rendering also changes the record: it writes names and code groups into the nodes, which the
    // Rendering test checks afterwards.
    std::string render() {
        bigvstring out;
        X400_from_entry(&r, &out);
        return std::string(out.body, static_cast<size_t>(out.length));
    }
    // "key name=value" per node.
    std::vector<std::string> nodes() const {
        std::vector<std::string> v;
        for (const ORattrvalue *n = r.avpl; n != nullptr; n = n->link)
            v.push_back(std::to_string(n->keycode) + " " + std::string(n->attrnam.body, n->attrnam.length) + "=" +
                        std::string(n->attrval.body, n->attrval.length));
        return v;
    }
    // Adds a node at the end, as attributes are rendered in list order. The name is copied without
    // a length check, so it must fit attrnam.body.
    void append(int32_t keycode, const std::string &name, const std::string &value) {
        ORattrvalue *n = nullptr;
        x400_new_avpl_cache(&n);
        n->link = nullptr;
        n->keycode = keycode;
        n->precedence = 0;
        n->attrnam.length = static_cast<int32_t>(name.size());
        std::memcpy(n->attrnam.body, name.data(), name.size());
        n->attrval = vs(value);
        // Walking the address of each link lets an empty list and a filled one be handled alike.
        AVPL *end = &r.avpl;
        while (*end != nullptr) end = &(*end)->link;
        *end = n;
    }
};

TEST(X400Entry, ParseResults) {
    const struct {
        const char *address;
        int32_t result;
    } cases[] = {
        {"\"/G=John/S=Smith/\"@x400.example", 1},
        {"john@x400.example", 2},             // no "=": not O/R attribute text
        {"/S=a/@x.example, /S=b/@x.example", 4}, // two addresses
        {"Team: ;", 4},                          // a group without a mailbox
        {"<<<@", 6},
    };
    // A fresh entry per case keeps one result from hiding another. A failed parse must leave no
    // nodes and no domain, yet the mode is set all the same.
    for (const auto &c : cases) {
        entry e;
        EXPECT_EQ(e.parse(c.address, x400_mode), c.result) << c.address;
        if (c.result != 1) {
            EXPECT_EQ(e.r.avpl, nullptr) << c.address;
            EXPECT_EQ(e.r.domain.length, 0) << c.address;
        }
        EXPECT_EQ(e.r.entry_mode, x400_mode);
    }
}

TEST(X400Entry, KeysByMode) {
    entry x;
    ASSERT_EQ(x.parse("<@relay.example:\"/G=John/S=Smith/ZZ=1/\"@x400.example>", x400_mode), 1);
    EXPECT_EQ(std::string(x.r.domain.body, x.r.domain.length), "@x400.example");
    EXPECT_EQ(std::string(x.r.route.body, x.r.route.length), "@relay.example:");
    // G row 6 (group 10), S row 20 (group 9), an unknown name key 4 (DD., group 6).
    const std::vector<std::string> want{"10006 =John", "9020 =Smith", "6004 ZZ=1"};
    EXPECT_EQ(x.nodes(), want);

    entry p;
    ASSERT_EQ(p.parse("\"/TN=123/MS=a/\"@print.example", prt_mode), 1);
    for (const std::string &n : p.nodes()) EXPECT_EQ(n.substr(0, 2), "0 ") << "printer mode sets no keys";

    entry f;
    ASSERT_EQ(f.parse("\"/TN=5551234/XYZ=1/\"@fax.example", fax_mode), 1);
    // TN is row 12 in group 4, hence 4012; XYZ is not in the fax table and gets 0.
    const std::vector<std::string> fax{"4012 =5551234", "0 XYZ=1"};
    EXPECT_EQ(f.nodes(), fax) << "the fax table gives unknown names no key";
}

TEST(X400Entry, Rendering) {
    entry f;
    f.r.entry_mode = fax_mode;
    f.r.domain = vs("@fax.example");
    // Only the row is given, without group or name. Rendering looks up row 12, writes TN into the
    // node and leaves the group alone in the key: 4 * 1000 = 4000.
    f.append(12, "", "5551234");
    EXPECT_EQ(f.render(), "/TN=5551234/@fax.example");
    EXPECT_EQ(f.nodes(), std::vector<std::string>{"4000 TN=5551234"}) << "names and code groups stay";

    entry q;
    q.r.entry_mode = fax_mode;
    q.r.domain = vs("@fax.example");
    // Rows 4 and 9 become COVER and SETUP. The blank in "fine mode" puts the quotes around the
    // whole attribute part, not around that one value.
    q.append(4, "", "on");
    q.append(9, "", "fine mode");
    EXPECT_EQ(q.render(), "\"/COVER=on/SETUP=fine mode/\"@fax.example") << "a blank needs quotes";
    const std::vector<std::string> shared{"11000 COVER=on", "11000 SETUP=fine mode"};
    EXPECT_EQ(q.nodes(), shared) << "COVER and SETUP share code group 11";

    entry d;
    d.r.entry_mode = db_mode;
    d.r.domain = vs("@plain.example");
    // The attribute is there on purpose, to show that db_mode leaves it out.
    d.append(1, "", "x");
    EXPECT_EQ(d.render(), "@plain.example") << "a plain entry renders route and domain only";

    entry r;
    ASSERT_EQ(r.parse("<@relay.example:\"/G=John/S=Smith/\"@x400.example>", x400_mode), 1);
    // The angle brackets and quotes of the input are not restored, so the round trip keeps the
    // content but not the spelling.
    EXPECT_EQ(r.render(), "@relay.example:/G=John/S=Smith/@x400.example")
        << "round trip; slashes and equals signs need no quotes";
}

TEST(X400Entry, ClearLeavesTheBuildersRoot) {
    entry e;
    e.append(1, "", "x");
    // A second node, held by avpl_root and not linked into avpl, so the test can tell which of the
    // two X400_clear_entry releases.
    ORattrvalue *built = nullptr;
    x400_new_avpl_cache(&built);
    built->link = nullptr;
    built->keycode = 0;
    built->attrnam.length = 0;
    built->attrval.length = 0;
    e.r.avpl_root = built;
    e.r.domain = vs("@d");
    X400_clear_entry(&e.r, mr_mode);
    EXPECT_EQ(e.r.avpl, nullptr);
    EXPECT_EQ(e.r.domain.length, 0);
    EXPECT_EQ(e.r.entry_mode, mr_mode);
    EXPECT_EQ(e.r.avpl_root, built);
    // Clearing leaves this node alone, and so would the entry's destructor; it has to be released
    // by hand.
    x400_disp_avpl(&e.r.avpl_root);
}

TEST(X400Entry, TablesAreSortedWithTheirGroups) {
    const struct {
        const ORkeyname *t;
        int rows;
    } tables[] = {{FAX_key_names, 13}, {MR_key_names, 33}, {prt_key_names, 16}, {X40084_key_names, 25}};
    // Each row is compared with the one before it. The strict test also rules out duplicate names.
    for (const auto &tb : tables)
        for (int i = 1; i < tb.rows; ++i) {
            const std::string a(tb.t[i - 1].body, tb.t[i - 1].length), b(tb.t[i].body, tb.t[i].length);
            EXPECT_LT(a, b);
        }
    // The indexes count from 0 and are fixed, so a row inserted earlier in the table shifts them
    // and these checks must follow.
    EXPECT_EQ(X40084_key_names[4].encoding, enc_tp); // FFN
    EXPECT_EQ(X40084_key_names[23].keycodemult, 3);   // X.121
}

} // namespace

extern "C" int orve_c_x400(void);

// The checks themselves run in C; any result but 0 counts as failure.
TEST(X400EntryFromC, ParseRenderClear) { EXPECT_EQ(orve_c_x400(), 0); }
