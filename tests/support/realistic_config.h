/* realistic_config.h - a configuration of realistic size for start-up tests and benchmarks.
 *
 * write_realistic_config(dir) writes, into `dir`: a main configuration file of 300 rewrite
 * rules (in an included file) and 200 relay channels with five host names each (in a second
 * included file) around a local channel; a mapping file of 40 mappings of 10 entries each
 * (one included); a conversion file of 60 entries; a system filter; an empty alias file; an
 * option file; the small character-set tables. It returns the tailor lines that name them
 * (ORVE_CONFIG_DATA names dir/config.img).
 *
 * realistic_results() runs rewriting, mapping and conversion over the loaded configuration
 * and gives one line per probe, so that two loads can be compared line by line.
 */
#ifndef ORVE_TEST_REALISTIC_CONFIG_H
#define ORVE_TEST_REALISTIC_CONFIG_H

#include "config/channel.h"
#include "core/vstring.h"
#include "support/charset_tables.h"
#include "os/optionlist.h"
#include "rewrite/conversion.h"
#include "rewrite/driver.h"
#include "rewrite/mapping.h"
#include "syntax/address.h"

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace orve_test {

constexpr int REALISTIC_RULES = 300;
constexpr int REALISTIC_CHANNELS = 200;
constexpr int REALISTIC_MAPPINGS = 40;
constexpr int REALISTIC_CONVERSIONS = 60;

inline void realistic_write(const std::string &path, const std::string &text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

inline std::vector<std::string> write_realistic_config(const std::string &dir) {
    std::string rules;
    for (int i = 0; i < REALISTIC_RULES; i++)
        rules += "d" + std::to_string(i) + ".example $U%d" + std::to_string(i) +
                 ".example@relay" + std::to_string(i % REALISTIC_CHANNELS) + ".example\n";
    realistic_write(dir + "/rules.cnf", rules);
    std::string channels;
    for (int i = 0; i < REALISTIC_CHANNELS; i++) {
        channels += "\ntcp_c" + std::to_string(i) + " smtp mx maxjobs " + std::to_string(i % 9 + 1) +
                    " description \"Relay " + std::to_string(i) + "\"\n";
        channels += "relay" + std::to_string(i) + ".example\n";
        for (int h = 0; h < 5; h++)
            channels += "h" + std::to_string(h) + ".c" + std::to_string(i) + ".example\n";
    }
    realistic_write(dir + "/channels.cnf", channels);
    realistic_write(dir + "/main.cnf",
                    "! the rules\n<INC_DIR:rules.cnf\n"
                    "local.example $U@local.example\n"
                    ".               $U%$H@tcp_local-daemon\n"
                    "\ndefaults notices 1 3 5 logging\n\n"
                    "l\nlocal.example\nlocalhost\n\n"
                    "tcp_local smtp\ntcp_local-daemon\n<INC_DIR:channels.cnf\n");
    std::string mappings, included;
    for (int k = 0; k < REALISTIC_MAPPINGS; k++) {
        std::string &into = k % 10 == 9 ? included : mappings;
        into += "MAP" + std::to_string(k) + "\n\n";
        for (int e = 0; e < 10; e++)
            into += "  k" + std::to_string(e) + "*  v" + std::to_string(k) + "." +
                    std::to_string(e) + "-$0$Y\n";
        into += "  *  $N\n\n";
    }
    realistic_write(dir + "/more.map", included);
    realistic_write(dir + "/mappings", mappings + "<INC_DIR:more.map\n");
    std::string conversions;
    for (int i = 0; i < REALISTIC_CONVERSIONS; i++)
        conversions += "IN-TYPE=text; IN-SUBTYPE=s" + std::to_string(i) + "; OUT-CHAN=tcp_c" +
                       std::to_string(i % REALISTIC_CHANNELS) + "; RELABEL=1\n";
    realistic_write(dir + "/conversions", conversions);
    realistic_write(dir + "/system.filter",
                    "if header :contains \"subject\" [\"offer\", \"winner\"] { discard; stop; }\n"
                    "if address :domain \"from\" \"d7.example\" { keep; }\n");
    realistic_write(dir + "/aliases", "");
    realistic_write(dir + "/option.dat", "MAX_URLS=64\nLOG_FRUSTRATION_LIMIT=50\n");
    return {"ORVE_CONFIG_FILE=" + dir + "/main.cnf",
            "ORVE_OPTION_FILE=" + dir + "/option.dat",
            "ORVE_MAPPING_FILE=" + dir + "/mappings",
            "ORVE_ALIAS_FILE=" + dir + "/aliases",
            "ORVE_CONVERSION_FILE=" + dir + "/conversions",
            "ORVE_PERSONAL_CONVERSION_FILE=" + dir + "/personal",
            "ORVE_SYSTEM_FILTER_FILE=" + dir + "/system.filter",
            "ORVE_CONFIG_DATA=" + dir + "/config.img",
            "ORVE_TABLE=" + dir + "/",
            "ORVE_DB_TMP=" + dir + "/dbtmp/",
            "INC_DIR=" + dir,
            copy_charset_tables(dir)};
}

inline std::string realistic_text(const vstring &v) {
    return std::string(v.body, static_cast<size_t>(v.length < 0 ? 0 : v.length));
}

inline std::vector<std::string> realistic_results() {
    std::vector<std::string> out;
    // Rewriting: every fourth rule, the channel hosts and some addresses nothing names.
    std::vector<std::string> addresses;
    for (int i = 0; i < REALISTIC_RULES; i += 4) addresses.push_back("u" + std::to_string(i) + "@d" + std::to_string(i) + ".example");
    for (int i = 0; i < REALISTIC_CHANNELS; i += 7) addresses.push_back("p@h3.c" + std::to_string(i) + ".example");
    addresses.push_back("joe@local.example");
    addresses.push_back("joe@localhost");
    addresses.push_back("x@nowhere.test");
    for (const std::string &a : addresses) {
        bigvstring b{};
        orve::cs_set(&b, a.data(), static_cast<int32_t>(a.size()));
        ap_address_list *list = mmc_address_to_tree(nullptr, &b, nullptr, 0, 0, -1, true);
        ap_mailbox *mb = ap_addr_list_ref_to_mbox_ref(list);
        vstring text{}, name{}, mbox{}, r1{}, r2{};
        mm_mailbox_flags flags{};
        mm_channel *ch = mb ? mmc_tree_to_mailbox(nullptr, mb, &text, &name, &mbox, &r1, &r2,
                                                  &flags, true, false, sourceroute, 0, 0)
                            : nullptr;
        ap_dispose_address_list(list);
        std::string chan = ch ? std::string(ch->chancode, 32) : "(none)";
        chan = chan.substr(0, chan.find(' '));
        out.push_back("rewrite " + a + " -> " + chan + " " + realistic_text(text));
    }
    // Mappings: a hit and a miss in each, and an unknown mapping.
    for (int k = 0; k <= REALISTIC_MAPPINGS; k++) {
        for (const char *probe : {"k3x", "zz"}) {
            vstring name{}, result{};
            orve::cs_sets(&name, ("MAP" + std::to_string(k)).c_str());
            bigvstring in{};
            orve::cs_sets(&in, probe);
            const bool hit = mm_find_and_apply_mapping(&name, &in, &result, nullptr);
            out.push_back("map MAP" + std::to_string(k) + " " + probe + " -> " +
                          (hit ? "1 " : "0 ") + realistic_text(result));
        }
    }
    // Conversions: which entry a text part of each subtype meets.
    for (int i = 0; i < REALISTIC_CONVERSIONS + 2; i += 3) {
        vstring type{}, subtype{}, disposition{}, context{}, service{}, tags{};
        orve::cs_sets(&type, "text");
        orve::cs_sets(&subtype, ("s" + std::to_string(i)).c_str());
        orve::cs_sets(&disposition, "inline");
        bigvstring subject{}, description{}, language{}, f1{}, f2{}, f3{};
        option *params = nullptr, *dparams = nullptr;
        int32_t number[4] = {1, 1, 1, 1};
        const std::string dst = "tcp_c" + std::to_string(i % REALISTIC_CHANNELS);
        const int32_t e = mm_find_conversion(&type, &subtype, &disposition, &params, &dparams,
                                             &subject, &description, &language, &f1, &f2, &f3,
                                             &context, "l", dst.c_str(), number, &service, &tags,
                                             MM_CONV_RELABEL, 0);
        out.push_back("conversion s" + std::to_string(i) + " -> " + std::to_string(e));
    }
    return out;
}

} // namespace orve_test

#endif
