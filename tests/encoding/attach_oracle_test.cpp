// The attachment forms against outside programs: sharutils' uuencode and uudecode, Python's
// base64.a85encode/a85decode and binascii.crc_hqx, and macutils' binhex and hexbin (its BinHex
// text through our decoder and our BinHex-to-MacBinary conversion against hexbin's MacBinary;
// our BinHex and MacBinary through hexbin). Blobs of every length from 0 to 300 and 1 MiB.
// AppleSingle and AppleDouble against the RFC 1740 peer script in both directions.
#include "codec_fixture.h"
#include "encoding/modes.h"
#include "support/orve_test.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

using orve_test::stream;

// The empty string becomes "-", so every value stays a visible field in a request line or a shell
// argument. The bytes are read as unsigned char because a negative char would index before the
// digit table; 0xE9 gives d[14] and d[9], that is "e9".
std::string hex(const std::string &s) {
    static const char *d = "0123456789abcdef";
    std::string h;
    for (unsigned char c : s) {
        h += d[c >> 4];
        h += d[c & 15];
    }
    return h.empty() ? "-" : h;
}

// Reverses hex(), including "-" for the empty string, so an empty answer line and "-" both give no
// bytes. Digits are taken in pairs and a lone last digit is ignored. std::stoi throws when a pair
// does not start with a hexadecimal digit.
std::string unhex(const std::string &h) {
    std::string s;
    if (h == "-") return s;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        s += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
    return s;
}

// The fixed seed gives the same blobs on every run, so a failing length can be reproduced. For
// indexes 0 to 300 the index equals the length, which covers every remainder of the 3-byte and
// 4-byte groups the encodings work in. The 1 MiB blob, when asked for, comes last at index 301.
std::vector<std::string> blobs(bool big) {
    std::mt19937 rng(1741);
    std::vector<std::string> v;
    for (size_t n = 0; n <= 300; ++n) {
        std::string b(n, '\0');
        for (char &c : b) c = static_cast<char>(rng());
        v.push_back(b);
    }
    if (big) {
        std::string b(size_t{1} << 20, '\0');
        // About one byte in seven is forced to zero. Four zero bytes in a row, which Ascii85
        // shortens to a single "z", then turn up roughly a hundred times in 1 MiB; evenly random
        // bytes would almost never give one.
        for (char &c : b) c = static_cast<char>(rng() % 7 == 0 ? 0 : rng());
        v.push_back(b);
    }
    return v;
}

// Encodes data in pieces of the given size, which must be above 0 or the loop never advances. The
// default and the sizes passed by the tests do not line up with the output: 777 bytes are 17
// uuencode lines of 45 bytes and 12 over, and 333 is not a multiple of 4, so the encoder has to
// carry a remainder from one push to the next.
std::vector<std::string> encode_lines(int code, const std::string &data, size_t piece = 999,
                                      const std::string &name = "") {
    stream s(true, code, encdec_term_NONE, 0, name);
    size_t at = 0;
    // The loop runs at least once, so empty data still gets one empty push marked as last. With
    // 2000 bytes and pieces of 999 the pushes are 999, 999 and 2, and only the third carries the
    // end mark.
    do {
        const size_t k = std::min(piece, data.size() - at);
        s.push(data.substr(at, k), at + k >= data.size());
        at += k;
    } while (at < data.size());
    return s.enc.lines;
}

// Each line goes in without its line break. None of them is marked as last; the end is given by a
// separate empty push, so the decoder must finish without new input.
std::string decode_lines(int code, const std::vector<std::string> &lines) {
    stream s(false, code);
    for (const std::string &l : lines) s.push(l, false);
    s.push("", true);
    return s.dec.joined();
}

// A final line feed does not produce an extra empty line, but empty lines inside the text are
// kept. Line vectors from outside programs can therefore be compared directly with the encoder's
// own.
std::vector<std::string> split_lines(const std::string &text) {
    std::vector<std::string> v;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) v.push_back(l);
    return v;
}

bool have(const char *program) {
    return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

class AttachOracle : public orve_test::TempDirTest {
  protected:
    // Sends one "operation hex" line per question and reads one hex line per answer, so answers
    // are matched to questions by position alone. Callers compare the two counts before indexing.
    // The data travels through files because the hex of a 1 MiB blob is 2 MiB, too long for a
    // single command argument on Linux.
    std::vector<std::string> ask(const std::vector<std::pair<std::string, std::string>> &q) {
        std::string in;
        for (const auto &[op, data] : q) in += op + " " + hex(data) + "\n";
        orve_test::write_file(path("q.txt"), in);
        const std::string cmd = std::string(ORVE_PYTHON " ") + ORVE_PEERS "/codec_oracle.py <" +
                                path("q.txt") + " >" + path("a.txt");
        // EXPECT is used because a googletest ASSERT cannot return from a function with a result.
        // After a failure the reading goes on, and the caller's count check stops the test.
        EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
        std::ifstream f(path("a.txt"));
        std::vector<std::string> a;
        for (std::string line; std::getline(f, line);) a.push_back(unhex(line));
        return a;
    }
};

TEST_F(AttachOracle, UuencodeAgainstSharutils) {
    if (!have("uuencode") || !have("uudecode")) GTEST_SKIP() << "sharutils is not installed";
    const std::vector<std::string> data = blobs(true);
    for (size_t i = 0; i < data.size(); i += (i < 40 ? 1 : 13)) {
        const std::string blob = path("blob");
        orve_test::write_file(blob, data[i]);
        ASSERT_EQ(std::system(("uuencode " + blob + " x.bin >" + path("uu")).c_str()), 0);
        const std::vector<std::string> theirs = split_lines(orve_test::read_file(path("uu")));
        const std::vector<std::string> ours = encode_lines(ce_uuencode, data[i], 777, "x.bin");
        ASSERT_GE(theirs.size(), 1u);
        // Only the permission digits of the first line differ: sharutils writes those of the
        // sample file, ours writes 600. The header is checked separately for that reason, and the
        // line-by-line comparison starts at the second line.
        EXPECT_EQ(theirs[0], "begin 644 x.bin");
        EXPECT_EQ(ours[0], "begin 600 x.bin");
        EXPECT_EQ(std::vector<std::string>(ours.begin() + 1, ours.end()),
                  std::vector<std::string>(theirs.begin() + 1, theirs.end()))
            << "length " << data[i].size();
        EXPECT_EQ(decode_lines(ce_uuencode, theirs), data[i]) << data[i].size();
        // Ours back through uudecode.
        std::string text;
        for (const std::string &l : ours) text += l + "\n";
        orve_test::write_file(path("ours.uu"), text);
        // The -o option overrides the name x.bin in the header, so the result lands in the test's
        // own directory.
        ASSERT_EQ(std::system(("uudecode -o " + path("back") + " " + path("ours.uu")).c_str()), 0);
        EXPECT_EQ(orve_test::read_file(path("back")), data[i]) << data[i].size();
    }
}

TEST_F(AttachOracle, Base85AgainstPython) {
    const std::vector<std::string> data = blobs(true);
    std::vector<std::pair<std::string, std::string>> q;
    std::vector<std::string> ours;
    for (const std::string &b : data) {
        std::string joined;
        // Line breaks are left out when joining, as Python's answer is compared as one unbroken
        // string.
        for (const std::string &l : encode_lines(ce_base85, b, 333)) joined += l;
        ours.push_back(joined);
        // Two questions go in per blob, so blob i has its encoding at a[2 * i] and the decoding of
        // our text at a[2 * i + 1].
        q.emplace_back("a85e", b);
        q.emplace_back("a85d", joined);
    }
    const std::vector<std::string> a = ask(q);
    ASSERT_EQ(a.size(), q.size());
    for (size_t i = 0; i < data.size(); ++i) {
        EXPECT_EQ(ours[i], a[2 * i]) << data[i].size();
        EXPECT_EQ(a[2 * i + 1], data[i]) << data[i].size();
        // Python's text through our decoder, cut anywhere.
        stream s(false, ce_base85);
        const std::string &t = a[2 * i];
        // The step and the piece length are the same expression of the same k, so the pieces touch
        // without gap or overlap. They start at 0, 1, 3, 7, 15 and 20, with lengths 1, 2, 4, 8, 5
        // and 10, and so split the five-character groups at varying places.
        for (size_t k = 0; k < t.size(); k += 1 + k % 11) s.push(t.substr(k, 1 + k % 11), false);
        s.push("", true);
        EXPECT_EQ(s.dec.joined(), data[i]) << data[i].size();
    }
}

// Returns what the command writes to standard output; the exit status is dropped. Appending by
// count keeps zero bytes, which the MacBinary output of hexbin contains. A failed popen also gives
// an empty string, so callers expecting no output go on to check the file the command wrote.
std::string run(const std::string &cmd) {
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    pclose(p);
    return out;
}

// The whole of `in` (stream 0) through a conversion; the output of stream 0, and of stream 1
// into *second when given.
std::string convert(content_modes from, content_modes to, const std::string &in,
                    std::string *second = nullptr, const std::string &in1 = "") {
    mode_type *m = new mode_type;
    EXPECT_EQ(mode_init(m, from, to, 0, nullptr), 9);
    // Collects output by stream number, so only streams 0 and 1 have a place here. The 9 it
    // returns is the same status the tests expect from mode_init and mode_code.
    struct two {
        std::string s[2];
        static int32_t write(void *ctx, bigvstring *d, int32_t stream, bool, vstring *) {
            static_cast<two *>(ctx)->s[stream].append(d->body, static_cast<size_t>(d->length));
            return 9;
        }
    } out;
    vstring reason;
    reason.length = 0;
    auto feed = [&](const std::string &data, int32_t stream) {
        // Pieces of 700 bytes fit the 1024 characters of a bigvstring. An input of 1500 bytes goes
        // in as 700, 700 and 100.
        for (size_t at = 0; at < data.size(); at += 700) {
            bigvstring b;
            orve::cs_set(&b, data.data() + at,
                         static_cast<int32_t>(std::min<size_t>(700, data.size() - at)));
            EXPECT_EQ(mode_code(&b, stream, false, &out, two::write, m, &reason), 9)
                << orve_test::text(reason);
        }
        // Each stream is closed by an empty piece with the end mark, which also makes an empty
        // fork a proper stream.
        bigvstring e;
        e.length = 0;
        EXPECT_EQ(mode_code(&e, stream, true, &out, two::write, m, &reason), 9)
            << orve_test::text(reason);
    };
    feed(in, 0);
    // The second input is fed only when the converter accepts a stream 1, and only after stream 0
    // has ended. For other source forms in1 is ignored.
    if (m->allowed >= 1) feed(in1, 1);
    mode_end(m);
    delete m;
    if (second) *second = out.s[1];
    return out.s[0];
}

// calc_hqx_crc of a section (its bytes and two zero bytes) against binascii.crc_hqx.
TEST_F(AttachOracle, BinHexCrcAgainstPython) {
    const std::vector<std::string> data = blobs(false);
    std::vector<std::pair<std::string, std::string>> q;
    for (const std::string &b : data) q.emplace_back("crch", b);
    const std::vector<std::string> a = ask(q);
    ASSERT_EQ(a.size(), data.size());
    for (size_t i = 0; i < data.size(); ++i) {
        bigvstring b;
        orve::cs_set(&b, data[i].data(), static_cast<int32_t>(data[i].size()));
        const int32_t crc = calc_hqx_crc(&b, 0);
        const bigvstring zeros = orve_test::cs<1024>(std::string(2, '\0'));
        // The two zero bytes continue from the CRC of the data, pushing its last 16 bits through
        // the register. crc_hqx needs no such padding, so the values agree only after this step.
        const int32_t done = calc_hqx_crc(&zeros, crc);
        const std::string want = a[i];
        ASSERT_EQ(want.size(), 2u);
        // The answer is two bytes, high byte first: 0x12 and 0x34 make 0x1234.
        EXPECT_EQ(done,
                  (static_cast<unsigned char>(want[0]) << 8) | static_cast<unsigned char>(want[1]))
            << data[i].size();
    }
}

// The BinHex stream of macutils' binhex, decoded by ours: header, data fork and CRC words.
TEST_F(AttachOracle, BinHexFromMacutils) {
    if (!have("binhex")) GTEST_SKIP() << "macutils is not installed";
    const std::vector<std::string> data = blobs(false);
    for (size_t i = 0; i < data.size(); i += 23) {
        const std::string file = path("sample.dat");
        orve_test::write_file(file, data[i]);
        // Running inside the directory keeps the path out of the header, which is checked below to
        // hold just "sample.dat".
        ASSERT_EQ(
            std::system(("cd " + dir_ + " && binhex -d sample.dat >" + path("hqx") + " 2>/dev/null")
                            .c_str()),
            0);
        std::vector<std::string> lines = split_lines(orve_test::read_file(path("hqx")));
        // Its own introduction line is not the standard one: put the standard one first.
        lines.insert(lines.begin(), "(This file must be converted with BinHex 4.0)");
        const std::string stream_bytes = decode_lines(ce_binhex, lines);
        // 22 is the size of a header with an empty name plus its CRC, so this check makes it
        // possible to read the length byte.
        ASSERT_GE(stream_bytes.size(), 22u) << i;
        const size_t nlen = static_cast<unsigned char>(stream_bytes[0]);
        // The header is the name length, the name, a zero byte, type (4), creator (4), flags (2),
        // data length (4) and resource length (4). For the 10 characters of "sample.dat" that
        // makes 30 bytes: the data length is at offset 22, the header CRC at 30 and the data fork
        // at 32.
        const size_t head = 1 + nlen + 1 + 4 + 4 + 2 + 4 + 4;
        ASSERT_GE(stream_bytes.size(), head + 2) << i;
        EXPECT_EQ(stream_bytes.substr(1, nlen), "sample.dat");
        auto be32 = [&](size_t at) {
            uint32_t v = 0;
            for (size_t k = 0; k < 4; ++k)
                v = (v << 8) | static_cast<unsigned char>(stream_bytes[at + k]);
            return v;
        };
        const uint32_t dlen = be32(1 + nlen + 1 + 10);
        ASSERT_EQ(dlen, data[i].size());
        ASSERT_GE(stream_bytes.size(), head + 2 + dlen + 2);
        EXPECT_EQ(stream_bytes.substr(head + 2, dlen), data[i]);
        const std::vector<std::string> a = ask({{"crch", stream_bytes.substr(0, head)},
                                                {"crch", stream_bytes.substr(head + 2, dlen)}});
        ASSERT_EQ(a.size(), 2u);
        EXPECT_EQ(stream_bytes.substr(head, 2), a[0]) << i;
        EXPECT_EQ(stream_bytes.substr(head + 2 + dlen, 2), a[1]) << i;

        // The same stream through our BinHex-to-MacBinary conversion, against the MacBinary
        // file that hexbin makes of the text: name, type, creator, flags, fork lengths, forks.
        const std::string ours = convert(cm_binhex, cm_macbinary, stream_bytes);
        const std::string theirs = run("hexbin -s " + path("hqx") + " 2>/dev/null");
        ASSERT_GE(theirs.size(), 128u) << i;
        ASSERT_GE(ours.size(), 128u) << i;
        // Bytes 0 to 82 hold name, type, creator and flags, and 83 to 90 the two fork lengths.
        // Bytes 91 to 127 are not compared; they include the file dates, which BinHex does not
        // carry. From 128 on come the forks with their padding.
        EXPECT_EQ(ours.substr(0, 83), theirs.substr(0, 83)) << i;
        EXPECT_EQ(ours.substr(83, 8), theirs.substr(83, 8)) << i;
        EXPECT_EQ(ours.substr(128), theirs.substr(128)) << i;
    }
}

} // namespace

namespace {

// Appends the output of every stream to one string, which suits BinHex and MacBinary since both
// are a single stream.
struct collect {
    std::string bytes;
    static int32_t write(void *ctx, bigvstring *data, int32_t, bool, vstring *) {
        static_cast<collect *>(ctx)->bytes.append(data->body, static_cast<size_t>(data->length));
        return 9;
    }
};

// Block data through the converter into a BinHex stream or a MacBinary file.
std::string from_block(content_modes out, const std::string &data, const std::string &name) {
    mode_type m;
    EXPECT_EQ(mode_init(&m, cm_block, out, 0, nullptr), 9);
    vstring base, type, creator;
    orve::cs_sets(&base, name.c_str());
    orve::cs_sets(&type, "TEXT");
    orve::cs_sets(&creator, "ttxt");
    // Block data has no header, so name, type and creator must be set from outside. That has to
    // happen before the first data, because both output forms begin with these fields.
    mode_filename(&m, &base, &type, &creator);
    collect c;
    vstring reason;
    reason.length = 0;
    for (size_t at = 0; at < data.size(); at += 1000) {
        bigvstring b;
        orve::cs_set(&b, data.data() + at,
                     static_cast<int32_t>(std::min<size_t>(1000, data.size() - at)));
        EXPECT_EQ(mode_code(&b, 0, false, &c, collect::write, &m, &reason), 9);
    }
    bigvstring e;
    e.length = 0;
    EXPECT_EQ(mode_code(&e, 0, true, &c, collect::write, &m, &reason), 9);
    mode_end(&m);
    return c.bytes;
}

TEST_F(AttachOracle, OurBinHexThroughHexbin) {
    if (!have("hexbin")) GTEST_SKIP() << "macutils is not installed";
    // The last size is above 65535, so the fork length needs more than 16 bits.
    for (size_t n : {size_t{0}, size_t{1}, size_t{300}, size_t{70000}}) {
        std::string data(n, '\0');
        // Every fifth byte is 0x90, the run marker of BinHex, which must be escaped when it stands
        // for itself. The bytes between form short runs of equal values. In the longest sample, i
        // / 7 is 0x90 from 1008 to 1014, which with the fifth byte at 1015 gives a run of eight
        // markers.
        for (size_t i = 0; i < n; ++i)
            data[i] = static_cast<char>(i % 5 == 0 ? 0x90 : (i / 7) & 0xFF);
        const std::string stream_bytes = from_block(cm_binhex, data, "ours.bin");
        std::string text;
        for (const std::string &l : encode_lines(ce_binhex, stream_bytes, 777)) text += l + "\n";
        orve_test::write_file(path("ours.hqx"), text);
        const std::string info = run("cd " + dir_ + " && hexbin -i ours.hqx 2>&1");
        EXPECT_NE(info.find("name=\"ours.bin\", type=TEXT, author=ttxt, data=" + std::to_string(n) +
                            ", rsrc=0"),
                  std::string::npos)
            << info;
        const std::string out = run("cd " + dir_ + " && hexbin -3 ours.hqx 2>&1");
        EXPECT_EQ(out, "") << n; // no CRC complaint
        // hexbin names its output after the name inside the BinHex header, not after ours.hqx, so
        // finding this file also checks the name.
        EXPECT_EQ(orve_test::read_file(path("ours.bin.data")), data) << n;
        // Our MacBinary of the same data through binhex, then hexbin.
        orve_test::write_file(path("mb.bin"), from_block(cm_macbinary, data, "mb.name"));
        ASSERT_EQ(std::system(("cd " + dir_ + " && binhex mb.bin >mb.hqx 2>/dev/null").c_str()), 0);
        EXPECT_EQ(run("cd " + dir_ + " && hexbin -3 mb.hqx 2>&1"), "") << n;
        EXPECT_EQ(orve_test::read_file(path("mb.name.data")), data) << n;
    }
}

} // namespace

namespace {

// AppleSingle and AppleDouble files written by the RFC 1740 peer, converted by us; our
// AppleDouble and AppleSingle read back by it, our MacBinary checked by macutils.
std::string peer(const std::string &args) {
    return run(std::string(ORVE_PYTHON " ") + ORVE_PEERS "/applefile.py " + args);
}

TEST_F(AttachOracle, AppleFileWithThePeer) {
    // Finder info is 32 bytes: type and creator, then 24 zero bytes. In the peer's arguments and
    // output, entry 1 is the data fork, 2 the resource fork, 3 the name, 8 the dates and 9 the
    // Finder info.
    const std::string name = "peer.txt", finder = "TEXTttxt" + std::string(24, '\0');
    std::string data(3000, '\0'), rsrc = "resource fork";
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);

    // AppleSingle to AppleDouble.
    peer("write " + path("in.as") + " 00051600 3=" + hex(name) + " 9=" + hex(finder) +
         " 1=" + hex(data) + " 2=" + hex(rsrc));
    std::string fork;
    const std::string header =
        convert(cm_applesingle, cm_appledouble, orve_test::read_file(path("in.as")), &fork);
    EXPECT_EQ(fork, data);
    orve_test::write_file(path("out.ad"), header);
    // An AppleDouble header file has no entry 1, since the data fork is the separate stream
    // checked above.
    EXPECT_EQ(peer("read " + path("out.ad")), "00051607 00020000\n3 " + hex(name) + "\n9 " +
                                                  hex(finder) + "\n2 " + hex(rsrc) + "\n");

    // The peer's AppleDouble header file and data fork to MacBinary, read by macutils.
    peer("write " + path("in.ad") + " 00051607 2=" + hex(rsrc) + " 3=" + hex(name) +
         " 9=" + hex(finder));
    // The resource fork arrives inside stream 0, before the data fork in stream 1, while MacBinary
    // stores the data fork first. The input therefore comes in the opposite order to the output.
    const std::string mb =
        convert(cm_appledouble, cm_macbinary, orve_test::read_file(path("in.ad")), nullptr, data);
    ASSERT_GE(mb.size(), 128u);
    EXPECT_EQ(mb[1], static_cast<char>(name.size()));
    EXPECT_EQ(mb.substr(2, name.size()), name);
    EXPECT_EQ(mb.substr(65, 8), "TEXTttxt");
    orve_test::write_file(path("ad.bin"), mb);
    // Without macutils only this block is left out; the peer comparison below still runs.
    if (have("binhex") && have("hexbin")) {
        ASSERT_EQ(std::system(("cd " + dir_ + " && binhex ad.bin >ad.hqx 2>/dev/null").c_str()), 0);
        EXPECT_NE(run("cd " + dir_ + " && hexbin -i ad.hqx 2>&1")
                      .find("name=\"peer.txt\", type=TEXT, author=ttxt, data=3000, rsrc=13"),
                  std::string::npos);
        EXPECT_EQ(run("cd " + dir_ + " && hexbin -3 ad.hqx 2>&1"), "");
        EXPECT_EQ(orve_test::read_file(path("peer.txt.data")), data);
        EXPECT_EQ(orve_test::read_file(path("peer.txt.rsrc")), rsrc);
    }

    // Our MacBinary to AppleSingle, read by the peer: name, dates (unknown backup and access),
    // Finder info and the data fork.
    orve_test::write_file(path("mb.as"), convert(cm_macbinary, cm_applesingle, mb));
    // The four dates are creation, modification, backup and access, 4 bytes each; 0x80000000 is
    // the AppleSingle value for an unknown date. The explicit length 8 is needed because the
    // literal contains zero bytes and would otherwise end after its first byte.
    const std::string dates = std::string(8, '\0') + std::string("\x80\0\0\0\x80\0\0\0", 8);
    EXPECT_EQ(peer("read " + path("mb.as")), "00051600 00020000\n3 " + hex(name) + "\n8 " +
                                                 hex(dates) + "\n9 " + hex(finder) + "\n1 " +
                                                 hex(data) + "\n2 " + hex(rsrc) + "\n");
}

} // namespace
