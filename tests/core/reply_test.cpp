// Reply values: the table of values, texts and condition values in order, checked against the
// public status-code layout (message number and severity of each condition); unknown values;
// the good/bad test; the silent cut of appended texts.
#include "core/reply.h"

#include "core/vstring.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Takes exactly length bytes from body, so neither a terminating zero nor stale bytes behind the
// text play a part in a comparison.
std::string text(const vstring &s) {
    return std::string(s.body, static_cast<size_t>(s.length));
}

// Holds the condition twice over: once as the full number, and once as the message number and
// severity from which TableRowsInOrder builds it again. A slip in one of them shows up against the
// other.
struct expected_row {
    rp_replyval value;
    const char *text;
    uint32_t condition;
    int msgno;     // message number in the public status-code table
    char severity; // W S E I F
};

// The rows in ascending order; message numbers and severities from the public table.
const expected_row expected[] = {
    {8, "Done", 0x0A9C81E3, 60, 'I'},
    {9, "OK", 0x0A9C801B, 3, 'I'},
    {11, "OK but delayed", 0x0A9C801B, 3, 'I'},
    {32, "Message OK", 0x0A9C801B, 3, 'I'},
    {96, "Address OK", 0x0A9C801B, 3, 'I'},
    {97, "Host processing OK", 0x0A9C801B, 3, 'I'},
    {112, "Value defaulted", 0x0A9C8641, 200, 'S'},
    {113, "Value concatenated", 0x0A9C8649, 201, 'S'},
    {136, "Try again later", 0x0A9C809A, 19, 'E'},
    {137, "Timeout", 0x0A9C811A, 35, 'E'},
    {138, "No operation performed", 0x0A9C80A2, 20, 'E'},
    {139, "End of file", 0x0A9C8102, 32, 'E'},
    {140, "Operation incomplete", 0x0A9C861A, 195, 'E'},
    {144, "Network error", 0x0A9C81FA, 63, 'E'},
    {145, "Foreign host error", 0x0A9C8202, 64, 'E'},
    {146, "Dead (unresponsive) host", 0x0A9C820A, 65, 'E'},
    {148, "Temporary network I/O problem", 0x0A9C8212, 66, 'E'},
    {149, "Temporary nameserver problem", 0x0A9C821A, 67, 'E'},
    {152, "Conflicting values", 0x0A9C858A, 177, 'E'},
    {153, "Invalid qualifier", 0x0A9C8592, 178, 'E'},
    {154, "Invalid keyword", 0x0A9C859A, 179, 'E'},
    {155, "Invalid qualifier location", 0x0A9C85A2, 180, 'E'},
    {156, "Invalid value", 0x0A9C85AA, 181, 'E'},
    {157, "Too many parameters", 0x0A9C85B2, 182, 'E'},
    {168, "File I/O error", 0x0A9C8222, 68, 'E'},
    {169, "File create error", 0x0A9C80F2, 30, 'E'},
    {170, "File open error", 0x0A9C80FA, 31, 'E'},
    {176, "Local I/O error", 0x0A9C822A, 69, 'E'},
    {177, "Resource currently locked", 0x0A9C8232, 70, 'E'},
    {178, "Value is absent", 0x0A9C85C0, 184, 'W'},
    {179, "Value is negated", 0x0A9C85C8, 185, 'W'},
    {180, "Value is negated locally", 0x0A9C85D0, 186, 'W'},
    {192, "Cannot parse request", 0x0A9C823A, 71, 'E'},
    {193, "No such command", 0x0A9C8242, 72, 'E'},
    {194, "Bad parameter", 0x0A9C824A, 73, 'E'},
    {195, "Command not implemented", 0x0A9C8252, 74, 'E'},
    {197, "Address parse error", 0x0A9C825A, 75, 'E'},
    {200, "Bad mechanism or path", 0x0A9C8262, 76, 'E'},
    {201, "Basic no", 0x0A9C8092, 18, 'E'},
    {202, "Basic no", 0x0A9C826A, 77, 'E'},
    {210, "Protocol error", 0x0A9C8272, 78, 'E'},
    {211, "Bad reply code", 0x0A9C827A, 79, 'E'},
    {216, "No such host/domain", 0x0A9C8082, 16, 'E'},
    {217, "Not authorized", 0x0A9C8282, 80, 'E'},
    {218, "No such user", 0x0A9C828A, 81, 'E'},
    {220, "Exceeded storage allocation", 0x0A9C8652, 202, 'E'},
    {221, "User not local", 0x0A9C865A, 203, 'E'},
    {224, "Couldn't deliver", 0x0A9C808A, 17, 'E'},
};

// The place of the letter in the string is its code: W 0, S 1, E 2, I 3, F 4. The two success
// severities, S and I, are the odd ones, which is why a test of bit 0 of a condition tells
// success.
int severity_code(char s) {
    return std::string("WSEIF").find(s);
}

TEST(ReplyValues, TableRowsInOrder) {
    // This must be an ASSERT: the loop reads both arrays with the same k, so tables of different
    // sizes would take it past the end of the shorter one.
    ASSERT_EQ(std::size(orve::reply_rows), std::size(expected));
    for (size_t k = 0; k < std::size(expected); ++k) {
        const orve::reply_row &row = orve::reply_rows[k];
        const expected_row &want = expected[k];
        EXPECT_EQ(row.value, want.value) << k;
        EXPECT_STREQ(row.text, want.text) << want.value;
        EXPECT_EQ(static_cast<uint32_t>(row.condition), want.condition) << want.value;
        // The condition is message number and severity under the facility.
        uint32_t built = 0x0A9C0000u | 0x8000u | (static_cast<uint32_t>(want.msgno) << 3) |
                         static_cast<uint32_t>(severity_code(want.severity));
        // For 137 "Timeout": 35 << 3 is 0x118, the severity E adds 2 to give 0x11A, and with
        // 0x8000 and the facility the result is 0x0A9C811A.
        EXPECT_EQ(want.condition, built) << want.value;
    }
}

// Asks by value through the two calls instead of walking reply_rows. The way back from a condition
// is not unique: 9, 11, 32, 96 and 97 share 0x0A9C801B and differ in their texts.
TEST(ReplyValues, TextsAndConditionsThroughTheCalls) {
    for (const expected_row &want : expected) {
        vstring s;
        // catqovamessage appends at the current length, so the string has to be made empty before
        // the call.
        s.length = 0;
        catqovamessage(&s, want.value);
        EXPECT_EQ(text(s), want.text) << want.value;
        EXPECT_EQ(static_cast<uint32_t>(rpvaluetoerror(want.value)), want.condition) << want.value;
        // Success of the condition (odd) follows the value, except the warnings 178..180.
        bool warning = want.severity == 'W';
        if (!warning) {
            EXPECT_EQ(rp_isgood(want.value), (want.condition & 1) == 1) << want.value;
        }
    }
    EXPECT_EQ(ORVE__OK, 0x0A9C801B);
    EXPECT_EQ(rpvaluetoerror(RP_OK), ORVE__OK);
    EXPECT_EQ(rpvaluetoerror(RP_AGN), ORVE__AGN);
    EXPECT_EQ(rpvaluetoerror(RP_NOOP), ORVE__NOOP);
    // The low three bits of a condition are its severity, and 0 there is a warning.
    for (rp_replyval v : {178, 179, 180}) EXPECT_EQ(rpvaluetoerror(v) & 7, 0) << v; // warnings
}

TEST(ReplyValues, UnknownValues) {
    // Gaps between the rows, values outside them on both sides, and the two ends of the int range.
    // The smallest int is written as a difference because 2147483648 does not fit an int literal.
    for (rp_replyval v : {10, 12, 196, 198, 199, 222, 0, -7, 300, 2147483647, -2147483647 - 1}) {
        vstring s;
        s.length = 0;
        catqovamessage(&s, v);
        EXPECT_EQ(text(s), "Unknown ORVE error code " + std::to_string(v));
    }
    // Both results for unknown values carry message number 168 (0x543 >> 3); they differ in
    // severity, 3 below 128 and 2 from 128 on. The whole signed value decides, not its low byte:
    // -1 ends in 0xFF yet gets the informational form, and 300 ends in 44 yet gets the error.
    EXPECT_EQ(static_cast<uint32_t>(rpvaluetoerror(0)), 0x0A9C8543u);
    EXPECT_EQ(static_cast<uint32_t>(rpvaluetoerror(127)), 0x0A9C8543u);
    EXPECT_EQ(static_cast<uint32_t>(rpvaluetoerror(-1)), 0x0A9C8543u);
    EXPECT_EQ(static_cast<uint32_t>(rpvaluetoerror(128)), 0x0A9C8542u);
    EXPECT_EQ(static_cast<uint32_t>(rpvaluetoerror(196)), 0x0A9C8542u);
    EXPECT_EQ(static_cast<uint32_t>(rpvaluetoerror(300)), 0x0A9C8542u);
    EXPECT_EQ(ORVE__RPUNKNOWN, 0x0A9C8542);
}

TEST(ReplyValues, GoodAndBad) {
    // 127 here and 128 in the next loop are not rows of the table. They fix the border between
    // good and bad, which therefore holds for undefined values as well.
    for (rp_replyval v : {8, 9, 11, 112, 127}) {
        EXPECT_TRUE(rp_isgood(v)) << v;
        EXPECT_FALSE(rp_isbad(v)) << v;
    }
    for (rp_replyval v : {128, 136, 139, 170, 201, 224}) {
        EXPECT_FALSE(rp_isgood(v)) << v;
        EXPECT_TRUE(rp_isbad(v)) << v;
    }
    // The low-byte test agrees with the whole-value test on every defined value.
    for (const expected_row &want : expected)
        EXPECT_EQ((want.value & 0xFF) >= 128, rp_isbad(want.value)) << want.value;
}

TEST(ReplyValues, AppendIsCutAtCapacity) {
    vstring s;
    // 250 characters leave room for 6 of the 256. The temporary string lives until the end of the
    // full statement, so the pointer from data() is valid throughout the call.
    initstring(&s, std::string(250, 'x').data(), 250);
    catqovamessage(&s, 137); // "Timeout"
    EXPECT_EQ(s.length, 256);
    EXPECT_EQ(text(s).substr(250), "Timeou");
    // The string is full after the first append, so it is set up again to leave the same 6 free
    // places.
    initstring(&s, std::string(250, 'x').data(), 250);
    catqovamessage(&s, 196);
    EXPECT_EQ(text(s).substr(250), "Unknow");
    initstring(&s, "rc: ", 4);
    // Nothing is put between two appended texts; a caller who wants a separator has to add it. 201
    // and 202 read alike, and their conditions (message numbers 18 and 77) are what tells them
    // apart.
    catqovamessage(&s, 201);
    catqovamessage(&s, 202);
    EXPECT_EQ(text(s), "rc: Basic noBasic no");
    EXPECT_NE(rpvaluetoerror(201), rpvaluetoerror(202));
}

} // namespace
