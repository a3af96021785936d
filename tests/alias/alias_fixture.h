/* A submission context over the in-memory routing configuration, with URL contexts, a tailor
 * file naming the alias file, the two alias databases and the database environment in the
 * test's directory, and helpers that load the alias file through the real reader, build alias
 * databases with db5.3_load, run a lookup and collect the members through mmc_next_user. */
#ifndef ORVE_TESTS_ALIAS_FIXTURE_H
#define ORVE_TESTS_ALIAS_FIXTURE_H

#include "alias/alias.h"
#include "config/aliasfile.h"
#include "os/database.h"
#include "rewrite/urls.h"
#include "submit/recipient_fixture.h"

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace alias_test {

using orve_test::str;
using orve_test::vs;
using V = std::vector<std::string>;

inline bool have_db_tools() {
    return std::system("command -v db5.3_load >/dev/null 2>&1") == 0;
}

inline std::string hex_escaped(const std::string &s) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out += '\\';
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// What one lookup gave, and the members read after it.
struct outcome {
    int32_t status = 0;
    int32_t status_bits = 0;
    mm_alias_using using_ = mm_using_pool;
    V members;
    int32_t read_receipt = 0;
    int32_t holdit = 0;
    int32_t index = 0;
};

class AliasTest : public recipient_test::RecipientTest {
  protected:
    void SetUp() override {
        RecipientTest::SetUp();
        use_tailor({"ORVE_TABLE=" + dir_, "ORVE_ALIAS_FILE=" + path("aliases"), "ORVE_DB_TMP=" + path("dbtmp/"),
                    "ORVE_ALIAS_DATABASE=" + path("aliasesdb"),
                    "ORVE_PERSONAL_ALIAS_DATABASE=" + path("personaldb")});
        mm_url_init_contexts(100);
        rec_->expandable_default = 1;
        ctx_->mm_arguments = mm_alias_arguments{};
        for (auto &o : ctx_->mm_arguments.optin) o.length = -1;
    }
    void TearDown() override {
        mm_url_close_all();
        os_misc_db_appexit();
        for (auto **p : {reinterpret_cast<void **>(&rec_->alias_hash), reinterpret_cast<void **>(&rec_->alias_map),
                         reinterpret_cast<void **>(&rec_->alias_member)}) {
            os_free(*p);
            *p = nullptr;
        }
        RecipientTest::TearDown();
    }

    // Loads the alias file through the configuration's reader.
    void load_aliases(const std::string &text) {
        orve_test::write_file(path("aliases"), text);
        rec_->alias_hash_size = 8;
        rec_->alias_member_size = 4;
        mm_global_reply = {};
        ASSERT_TRUE(mm_read_alias_file()) << str(mm_global_reply.rp_line);
    }
    // Builds an alias database (tailor name `name`) from key/value pairs; every value gets the
    // status word 0.
    void make_db(const std::string &name, const std::map<std::string, std::string> &entries) {
        os_close_database(alias_database);
        os_close_database(personal_alias_database);
        std::string text;
        for (const auto &[k, v] : entries)
            text += hex_escaped(k + "00000000") + "\n" + hex_escaped(std::string(4, '\0') + v) + "\n";
        orve_test::write_file(path("load.txt"), text);
        std::remove(path(name + ".db").c_str());
        ASSERT_EQ(std::system(("db5.3_load -T -t btree -f " + path("load.txt") + " " + path(name + ".db")).c_str()), 0);
    }

    // Reads the members of a found alias to their end.
    V members(outcome &o, const std::string &subaddress = "", int32_t check_mail_off = 0) {
        V out;
        vstring sub = vs(subaddress);
        if (subaddress == "-") sub.length = -1;
        for (int guard = 0; guard < 200000; ++guard) {
            vstring addr{}, pat{};
            if (!mmc_next_user(&addr, &pat, &entry_, &last_, ctx_, &o.index, &o.using_, &line_, &lineptr_, &sub,
                               &ctx_->mm_arguments, &sieve_, check_mail_off))
                break;
            out.push_back(str(addr));
        }
        return out;
    }
    outcome hash(const std::string &adr, int32_t expanding = 0, bool private_list = false, bool read = true) {
        outcome o;
        vstring a = vs(adr), x = vs(adr), sub{}, private_name{};
        bool rfor = false, rfrom = false;
        o.status = mm_alias_lookup_hash(ctx_, &a, &x, &sub, &o.status_bits, &entry_, &last_, &o.index, &o.using_,
                                        &line_, &lineptr_, &o.read_receipt, expanding, private_list, &private_name,
                                        &rfor, &rfrom, &o.holdit, &sieve_, &ctx_->mm_arguments);
        if (read && o.status == 1) o.members = members(o);
        return o;
    }
    outcome database(const std::string &adr, int32_t db = alias_database, int32_t expanding = 0,
                     bool private_list = false, bool read = true) {
        outcome o;
        vstring a = vs(adr), x = vs(adr), sub{}, private_name{};
        bool rfor = false, rfrom = false;
        o.status = mm_alias_lookup_database(ctx_, &a, &x, &sub, db, &o.status_bits, &o.index, &o.using_, &line_,
                                            &lineptr_, &o.read_receipt, expanding, private_list, &private_name,
                                            &rfor, &rfrom, &o.holdit, &sieve_, &ctx_->mm_arguments);
        if (read && o.status == 1) o.members = members(o);
        return o;
    }
    // URL contexts in use.
    static int held_contexts() {
        int n = 0;
        for (int i = 1; i <= MM_URL_CONTEXTS; ++i) n += mm_url_contexts[i].url_inuse ? 1 : 0;
        return n;
    }

    uint32_t entry_ = 0, last_ = 0;
    bigvstring line_{};
    int32_t lineptr_ = 1;
    mm_sieve *sieve_ = nullptr;
};

} // namespace alias_test

#endif
