// Condition values: their layout, their texts (byte for byte, as callers match them), the reply
// values they convert back to, the texts os_exit writes, and the header seen from C.
#include "support/tailor_fixture.h"

#include "api/status.h"
#include "core/reply.h"
#include "os/osmsg.h"

#include <orve/qova.h>
#include <orve/qova_err.h>

#include <algorithm>
#include <string>
#include <vector>

// Pins down the condition codes as callers see them: the bits of a value, the text it yields, the
// reply value it converts to and the code a reply value gives back. Tables of literals check
// chosen codes, and sweeps over the whole number and severity range then show that nothing but the
// assigned codes is recognised. One test ends a child process through os_exit and reads the text
// it wrote. The three functions declared here have C linkage and let the last test compare what C
// code sees in the public header with the C++ view.
extern "C" int32_t orve_c_code_value(int which);
extern "C" const char *orve_c_code_text(int which);
extern "C" int orve_c_descriptor_size(void);

namespace {

// A std::string makes EXPECT_EQ compare characters; two plain char pointers would be compared by
// address.
const std::string unknown = "Unknown error message";

// Values worked out by hand from the layout: 0x0A9C << 16 | 0x8000 | n << 3 | severity.
TEST(StatusCodes, ValuesCarryFacilityNumberAndSeverity) {
    struct row {
        int32_t value;
        uint32_t expected;
    };
    // ORVE__OK is message 3 with severity 3: 3 << 3 | 3 = 0x1B, and with bit 15 set the low half
    // is 0x801B. ORVE__STRTRU is message 15 with severity 0: 15 << 3 = 0x78.
    const row rows[] = {
        {ORVE__OK, 0x0A9C801B},        {ORVE__STRTRU, 0x0A9C8078},
        {ORVE__NO, 0x0A9C8092},        {ORVE__STRTRUERR, 0x0A9C8122},
        {ORVE__INVSTRDES, 0x0A9C812A}, {ORVE__INSVIRMEM, 0x0A9C8132},
        {ORVE__BAD, 0x0A9C826A},       {ORVE__NOCHANNEL, 0x0A9C82F2},
        {ORVE__RPUNKNOWN, 0x0A9C8542}, {ORVE__PASUNKNOWN, 0x0A9C853A},
        {ORVE__AOK, 0x0A9C800B},       {ORVE__FORCEJETTISON, 0x0A9C86E3},
        {ORVE__INSUFPRIV, 0x0A9C855C}, {ORVE__ABSENT, 0x0A9C85C0},
    };
    for (const row &r : rows) EXPECT_EQ(static_cast<uint32_t>(r.value), r.expected);
    // A warning is even: a caller that tests the low bit sees no success.
    EXPECT_EQ(ORVE__STRTRU & 1, 0);
    EXPECT_EQ(ORVE__OK & 1, 1);
    EXPECT_EQ(statustoerror(), ORVE__PASUNKNOWN);
}

TEST(StatusCodes, TextsAreNameCommaBlankAndTheTextAsItStands) {
    struct row {
        int32_t value;
        const char *text;
    };
    // Directives such as !AD and !UL are expected unexpanded, and the doubled quote in
    // ORVE__KEYVALINC stays doubled. A change of even one character in a library text needs the
    // same change here.
    const row rows[] = {
        {ORVE__OK, "ORVE__OK, successful, normal completion"},
        {ORVE__AOK, "ORVE__AOK, address !AD is okay"},
        {ORVE__STRTRU, "ORVE__STRTRU, string truncated"},
        {ORVE__STRTRUERR, "ORVE__STRTRUERR, string truncated"},
        {ORVE__TEXT, "ORVE__TEXT, !AD"},
        {ORVE__ERAOPNERR,
         "ORVE__ERAOPNERR, ERA temp file \"!AD\" open error, ERA components not processed"},
        {ORVE__NDEL, "ORVE__NDEL, couldn't deliver"},
        {ORVE__MESSAGESENT,
         "ORVE__MESSAGESENT, message sent: !UL file!%S, !UL line!%S, !UL recipient!%S"},
        {ORVE__VERSION, "ORVE__VERSION, QOVA version is QOVA !AD!/!_!AD running OpenVMS !AD "
                        "!AD!/!_QOVA_SHARE_LIBRARY ver"},
        {ORVE__KEYVALINC, "ORVE__KEYVALINC, key value incompatible with this file''s key"},
        {ORVE__INVARGPAS, "ORVE__INVARGPAS, invalid argument passed to a run-time routine"},
        {ORVE__PASUNKNOWN, "ORVE__PASUNKNOWN, unknown run-time status !UL"},
        {ORVE__RPUNKNOWN, "ORVE__RPUNKNOWN, unknown RP error code !UL"},
        {ORVE__INSUFPRIV,
         "ORVE__INSUFPRIV, insufficient privileges to perform the requested operation"},
        {ORVE__NOWORLD, "ORVE__NOWORLD, operation requires WORLD privilege"},
        {ORVE__DROVEBOX, "ORVE__DROVEBOX, error !UL returned from the drovebox routines!/!_!AZ"},
        {ORVE__NOFILES, "ORVE__NOFILES, no files match mattern !AD"},
        {ORVE__INVMODE, "ORVE__INVMODE, invalid or nonexistant conversion mode selected"},
        {ORVE__ENCERROR, "ORVE__ENCERROR, encoding errors occured; message sent anyway"},
        {ORVE__ENCERRORS, "ORVE__ENCERRORS, encoding errors occurred; message not sent"},
        {ORVE__FORCEJETTISON, "ORVE__FORCEJETTISON, message jettison forced"},
    };
    for (const row &r : rows) EXPECT_EQ(QOVAerrorToText(r.value), std::string(r.text));
    // The text is the library's own constant: the same pointer each time.
    EXPECT_EQ(QOVAerrorToText(ORVE__OK), QOVAerrorToText(ORVE__OK));
}

TEST(StatusCodes, AnythingButAnExactCodeIsUnknown) {
    // The first near misses vary ORVE__OK (0x0A9C801B) in one field at a time. The number field is
    // bits 3 to 14, so 0x0A9CFFFF holds number 4095 with severity 7.
    const uint32_t values[] = {
        0,
        0x0A9C801A,            // message 3 with severity error
        0x0A9C801C,            // message 3 with severity severe
        0x0A9C001B,            // bit 15 clear
        0x0A9D801B,            // another facility
        0x0A9C8000,            // message 0
        0x0A9C8000 | 221 << 3, // past the last message
        0x0A9CFFFF,            // message 4095
        0xFFFFFFFF,
        static_cast<uint32_t>(rpvaluetoerror(5)), // ORVE__RPUNKNOWN as a success
    };
    for (uint32_t v : values) {
        EXPECT_EQ(QOVAerrorToText(static_cast<int32_t>(v)), unknown) << std::hex << v;
        // Starts at -1 so that the check for 0 proves the call wrote the flag.
        int32_t defined = -1;
        EXPECT_EQ(QOVA_error_to_rp_replyval(static_cast<int32_t>(v), &defined), 0);
        EXPECT_EQ(defined, 0);
    }
    // Number 172 lies inside the table's range but has no code, so all eight severities must fail.
    for (uint32_t sev = 0; sev < 8; ++sev) {
        const auto v = static_cast<int32_t>(0x0A9C8000u | 172u << 3 | sev);
        EXPECT_EQ(QOVAerrorToText(v), unknown) << sev;
    }
    // Same message number as ORVE__RPUNKNOWN (168), but with severity 3 in place of 2: 0x8543
    // against 0x8542.
    EXPECT_EQ(rpvaluetoerror(5), static_cast<int32_t>(0x0A9C8543));
}

// Over every message number and severity: exactly one severity per assigned number names a
// code, and its entry names that code.
TEST(StatusCodes, EveryNumberButOneHasExactlyOneSeverity) {
    // Counts the recognised values among 4096 numbers times 8 severities, 32768 in all.
    int known = 0;
    for (uint32_t n = 0; n <= 4095; ++n) {
        int severities = 0;
        for (uint32_t sev = 0; sev < 8; ++sev) {
            const auto v = static_cast<int32_t>(0x0A9C8000u | n << 3 | sev);
            const std::string t = QOVAerrorToText(v);
            if (t == unknown) {
                // A failed lookup gives 0, and entry 0 of error_messages holds the unknown text,
                // so the result works as an index either way.
                EXPECT_EQ(error_to_text(v), 0);
                continue;
            }
            ++severities;
            EXPECT_EQ(error_to_text(v), static_cast<int32_t>(n));
            EXPECT_EQ(t.rfind("ORVE__", 0), 0u) << t;
            EXPECT_NE(t.find(", "), std::string::npos) << t;
            EXPECT_EQ(t, error_messages[n]);
        }
        EXPECT_EQ(severities, (n >= 1 && n <= 220 && n != 172) ? 1 : 0) << n;
        known += severities;
    }
    // Numbers 1 to 220 less the gap at 172 make 219; the table has 221 entries because index 0
    // counts too.
    EXPECT_EQ(known, 219);
    EXPECT_EQ(error_messages.size(), 221u);
    EXPECT_EQ(error_messages[0], unknown);
    EXPECT_EQ(error_messages[172], unknown);
}

TEST(StatusCodes, ReplyValuesOfCodes) {
    struct row {
        int32_t code;
        int32_t reply;
    };
    // Codes can share a reply value: ORVE__HUH and ORVE__NOCHANNEL both give 192, so the code
    // can't be recovered from the reply alone.
    const row rows[] = {
        {ORVE__OK, 9},          {ORVE__MOK, 32},          {ORVE__AOK, 96},
        {ORVE__HOK, 97},        {ORVE__DOK, 11},          {ORVE__DONE, 8},
        {ORVE__HUH, 192},       {ORVE__NOCHANNEL, 192},   {ORVE__NAUTH, 217},
        {ORVE__INSUFPRIV, 217}, {ORVE__BADITEMSIZE, 156}, {ORVE__IVVALU, 156},
        {ORVE__NO, 201},        {ORVE__BAD, 202},         {ORVE__ABSENT, 178},
        {ORVE__NDEL, 224},      {ORVE__LOCAL, 221},       {ORVE__INCOMPLETE, 140},
    };
    for (const row &r : rows) {
        int32_t defined = -1;
        EXPECT_EQ(QOVA_error_to_rp_replyval(r.code, &defined), r.reply) << QOVAerrorToText(r.code);
        EXPECT_EQ(defined, 1);
        EXPECT_EQ(QOVA_error_to_rp_replyval(r.code, nullptr), r.reply);
    }
    // These codes have no reply value. The flag tells that apart from a real result; a caller that
    // passes a null pointer has only the 0 to go by.
    for (int32_t code : {ORVE__STRTRU, ORVE__DEFAULT, ORVE__CONCAT, ORVE__RPUNKNOWN}) {
        int32_t defined = -1;
        EXPECT_EQ(QOVA_error_to_rp_replyval(code, &defined), 0);
        EXPECT_EQ(defined, 0);
        EXPECT_EQ(QOVA_error_to_rp_replyval(code, nullptr), 0);
    }
}

// Every reply value that names a code of its own comes back through the public call.
TEST(StatusCodes, ReplyValuesRoundTripThroughTheirCodes) {
    // Left out of the round trip. Four of them (11, 32, 96, 97) are still checked from the code
    // side in ReplyValuesOfCodes.
    const std::vector<int> shared = {11, 32, 96, 97, 112, 113};
    int round_trips = 0;
    for (int v = 0; v < 300; ++v) {
        const int32_t code = rpvaluetoerror(v);
        // A reply value without a code yields one of two unknown forms, error or success severity,
        // and both must be skipped.
        if (code == ORVE__RPUNKNOWN || code == rpvaluetoerror(5)) continue;
        if (std::find(shared.begin(), shared.end(), v) != shared.end()) continue;
        EXPECT_EQ(QOVA_error_to_rp_replyval(code, nullptr), v);
        // Replies below 128 map to odd codes, which callers read as success; from 128 up the codes
        // are even.
        EXPECT_EQ(code & 1, v < 128 ? 1 : 0) << v;
        ++round_trips;
    }
    // Guards against a loop that skips too much: without the count, a conversion that knew no
    // value at all would pass.
    EXPECT_EQ(round_trips, 42);
}

class StatusExit : public orve_test::TailorTest {};

// The interface registers its texts while it loads: an exit without a reason names the code.
TEST_F(StatusExit, ExitWithoutAReasonWritesTheCodesText) {
    capture_trace();
    const int rc = orve_test::run_in_child([]() -> int {
        // A reason of length 0 counts as none. The lambda promises an int but has no return
        // statement, so os_exit must not come back.
        vstring empty;
        empty.length = 0;
        os_exit(ORVE__FIO, &empty);
    });
    // The parent sees just the low 8 bits of a child's exit status.
    EXPECT_EQ(rc, ORVE__FIO & 0xFF);
    const std::string out = trace_text();
    const std::string line = out.substr(0, out.find('\n'));
    const std::string tail = "- ORVE__FIO, file I/O error";
    // Stops here if the line is too short, because the unsigned subtraction below would wrap.
    ASSERT_GE(line.size(), tail.size()) << out;
    // Only the end of the line is compared; whatever precedes the dash is left open.
    EXPECT_EQ(line.substr(line.size() - tail.size()), tail);
}

TEST(StatusCodes, TheHeaderCompilesAsCWithTheSameValues) {
    EXPECT_EQ(orve_c_code_value(0), ORVE__OK);
    EXPECT_EQ(orve_c_code_value(1), ORVE__STRTRU);
    EXPECT_EQ(orve_c_code_value(2), ORVE__FORCEJETTISON);
    EXPECT_EQ(std::string(orve_c_code_text(0)), "ORVE__OK, successful, normal completion");
    // A size that differed between the languages would mean that C callers build descriptors with
    // another layout than the library reads.
    EXPECT_EQ(orve_c_descriptor_size(), static_cast<int>(sizeof(api_descriptor)));
}

} // namespace
