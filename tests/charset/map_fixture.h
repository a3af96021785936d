/* map_fixture.h - the charset tables of the conversion-map tests: the fixture's tables with
 * a few sets of their own (a source with an accented letter, a filler, an undefined position
 * and a five-letter mnemonic; a set with a duplicate mnemonic; one with a destination position
 * twice; one with a substitution list; every charset kind), loaded by MapTest::SetUp.
 *
 * map(src, dst, flags) builds a map on the heap (maps are about 48 KB); convert() applies it.
 */
#ifndef ORVE_TEST_MAP_FIXTURE_H
#define ORVE_TEST_MAP_FIXTURE_H

#include "charset/convmap.h"
#include "charset_fixture.h"

#include <fstream>
#include <memory>
#include <sstream>

namespace charset_test {

inline std::string fixture_file(const std::string &name) {
    std::ifstream in(std::string(ORVE_FIXTURES) + "/charset/" + name);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline const char ASCII_ROWS[] = "NU SH SX EX ET EQ AK BL BS HT LF VT FF CR SO SI\n"
                                 "DL D1 D2 D3 D4 NK SY EB CN EM SB EC FS GS RS US\n"
                                 "SP excl \" # $ % & ' ( ) * + , - . /\n"
                                 "0 1 2 3 4 5 6 7 8 9 : ; < = > ?\n"
                                 "@ A B C D E F G H I J K L M N O\n"
                                 "P Q R S T U V W X Y Z [ \\ ] ^ _\n"
                                 "` a b c d e f g h i j k l m n o\n"
                                 "p q r s t u v w x y z { | } ~ DT\n";

struct map_deleter {
    void operator()(ch_map *m) const {
        ch_dispose_map(m);
        delete m;
    }
};
using map_ptr = std::unique_ptr<ch_map, map_deleter>;

class MapTest : public CharsetTest {
  protected:
    // Extra definitions appended to the fixture's; a test may add its own before load.
    std::string extra_sets() const {
        std::string s;
        s += "\n&charset X-SRC\n&code 0\n" + std::string(ASCII_ROWS) + "e' __ Eu ?? A: AE Omega\n";
        s += "\n&charset X-DUP\n&code 0\n" + std::string(ASCII_ROWS) + "Cu\n&duplicate 128 Eu\n";
        s += "\n&charset X-EURO\n&code 0\n" + std::string(ASCII_ROWS) + "Eu\n";
        s += "\n&charset X-TWICE\n&code 0\n" + std::string(ASCII_ROWS) + "A\n";
        s += "\n&charset X-COMB\n&code 0\n" + std::string(ASCII_ROWS) + "&comb2 A E AE\n";
        static const int kinds[] = {1, 3, 4, 7, 10, 12, 13, 14, 15, 18};
        for (int k : kinds) s += "\n&charset X-KIND-" + std::to_string(k) + "\n&special " + std::to_string(k) + "\n";
        return s;
    }
    void SetUp() override {
        CharsetTest::SetUp();
        file("charnames.txt", fixture_file("charnames.txt") + "?? FFFF UNDEFINED POSITION\n"
                              "__ 200B FILLER\nOmega 03A9 GREEK CAPITAL LETTER OMEGA\n");
        file("charsets.txt", fixture_file("charsets.txt") + extra_sets() + more_sets);
        if (!charsubs.empty()) file("charsubs.txt", charsubs);
        ASSERT_EQ(load(), 9) << reply();
    }
    std::string more_sets;
    std::string charsubs;

    static map_ptr map(const std::string &src, const std::string &dst, uint32_t flags = 0,
                       rp_replyval *result = nullptr) {
        map_ptr m(new ch_map{});
        const rp_replyval r = ch_build_map(index(src), index(dst), m.get(), flags);
        if (result) *result = r;
        return m;
    }
    static std::string reason(const ch_map &m) { return text(m.reason); }
    static std::string convert(ch_map *m, const std::string &in, int32_t cap = 4096) {
        std::string out(static_cast<size_t>(cap < 0 ? -cap : cap) + 1, '\0');
        int32_t len = -7;
        ch_apply_map(in.data(), static_cast<int32_t>(in.size()), out.data(), &len, cap, m);
        if (len < 0) return "<unset>";
        out.resize(static_cast<size_t>(len));
        return out;
    }
};

} // namespace charset_test

#endif
