/* The option writer: a configuration written out and read back gives the same fields; lines
 * that only appear away from their defaults; the store-only values; table sizes with and
 * without growth; the created file's mode and heading; the fatal open failure. */
#include "auth/digest_names.h"
#include "config/option_keys.h"
#include "config/optionwriter.h"
#include "core/fatal.h"
#include "option_fixture.h"
#include "syntax/header_labels.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>

namespace {

using orve_test::OptionFileTest;
using orve_test::str;

// Catches the writer's stream output in a string, so that a test can set up the record with the
// inherited read(), write it and look for whole lines.
class OptionWriterTest : public OptionFileTest {
  protected:
    // The options of the record written without growth, with the given use counts.
    std::string written(int32_t uses = 0, bool growth = false) {
        char *buf = nullptr;
        size_t len = 0;
        FILE *f = open_memstream(&buf, &len);
        // One number stands for all eight use counts passed as arguments. Counts that live in the
        // record itself, such as string_pool_use, have to be set there by the test.
        mm_write_options_file(f, &rec(), uses, uses, uses, uses, uses, uses, uses, uses, growth);
        // The stream must be closed before buf and len are used, as open_memstream only guarantees
        // them after a flush or close. The buffer then belongs to the caller, hence the free after
        // the copy.
        std::fclose(f);
        std::string out(buf, len);
        std::free(buf);
        return out;
    }
    static bool has_line(const std::string &text, const std::string &line) {
        // The added newline lets the first line match like any other. With a newline on both sides
        // only a whole line counts: FSYNC=1 is not found in FSYNC=10.
        return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
    }
    static bool has_key(const std::string &text, const std::string &key) {
        // The equals sign keeps a key from matching a longer one. LDAP_UID is not found in a text
        // that only has LDAP_UID_INVALID_CHARS=.
        return ("\n" + text).find("\n" + key + "=") != std::string::npos;
    }
};

// Every field that a row of the reader fills, compared between two records.
void expect_same_fields(const mm_master_record &a, const mm_master_record &b) {
    for (const auto &run : MM_OPTION_RUNS) {
        for (const mm_option_key &k : run) {
            SCOPED_TRACE(k.name);
            // The offset counts bytes from the start of the record, so the addition has to be done
            // on char pointers before the cast to the field's type.
            const char *pa = reinterpret_cast<const char *>(&a) + k.offset;
            const char *pb = reinterpret_cast<const char *>(&b) + k.offset;
            switch (k.kind) {
            case mm_key_kind::text:
            case mm_key_kind::store_text: {
                const auto &va = *reinterpret_cast<const vstring *>(pa);
                const auto &vb = *reinterpret_cast<const vstring *>(pb);
                EXPECT_EQ(va.length, vb.length);
                // Bodies are compared only for a positive length, because a length of -1 marks a
                // value that is not set.
                if (va.length > 0) { EXPECT_EQ(str(va), str(vb)); }
                // The origin has to survive too: a value written out from the option file must
                // come back marked as such, or the next write would leave it out.
                if (k.kind == mm_key_kind::store_text) {
                    EXPECT_EQ(va.body[MM_ORIGIN_MARK], vb.body[MM_ORIGIN_MARK]);
                }
                break;
            }
            case mm_key_kind::real_open:
                // Reals are written with five decimals, as in 5.00000E-01, so only values that fit
                // those digits come back equal. The 0.25 used below does.
                EXPECT_DOUBLE_EQ(*reinterpret_cast<const double *>(pa),
                                 *reinterpret_cast<const double *>(pb));
                break;
            case mm_key_kind::int_list:
                EXPECT_EQ(std::memcmp(pa, pb, sizeof(int32_t) * k.count), 0);
                break;
            case mm_key_kind::size_limit:
            case mm_key_kind::size_clamp:
                break; // written from the use counts
            case mm_key_kind::special:
                break; // compared below
            // Every remaining kind is taken to be one int32_t at its offset. A new kind of another
            // width needs its own case, or this would compare the wrong bytes.
            default:
                EXPECT_EQ(*reinterpret_cast<const int32_t *>(pa),
                          *reinterpret_cast<const int32_t *>(pb));
            }
        }
    }
    EXPECT_EQ(std::memcmp(&a.comment_chars, &b.comment_chars, sizeof a.comment_chars), 0);
    EXPECT_EQ(std::memcmp(&a.ldap_uid_invalid_chars, &b.ldap_uid_invalid_chars,
                          sizeof a.ldap_uid_invalid_chars),
              0);
    // The size is a plain 24 bytes from this field on and does not follow the declaration, so it
    // has to be adjusted if the fields there change. The 60 further down works the same way.
    EXPECT_EQ(std::memcmp(&a.mailer_configuration, &b.mailer_configuration, 24), 0);
    EXPECT_EQ(std::memcmp(a.delivery_options, b.delivery_options, sizeof a.delivery_options), 0);
    EXPECT_EQ(a.hash_algorithm, b.hash_algorithm);
    EXPECT_EQ(a.hash_field_count, b.hash_field_count);
    // Only the entries in use are compared; what lies beyond hash_field_count has no meaning.
    EXPECT_EQ(std::memcmp(a.hash_fields, b.hash_fields, sizeof(int32_t) * a.hash_field_count), 0);
    // Four filters, each with ten actions and eight verdicts. The loop bounds repeat the array
    // sizes of the record and must change with them.
    for (int f = 0; f < 4; f++) {
        EXPECT_EQ(str(a.spamfilter_library[f]), str(b.spamfilter_library[f]));
        EXPECT_EQ(str(a.spamfilter_config[f]), str(b.spamfilter_config[f]));
        EXPECT_EQ(a.spamfilter_final[f], b.spamfilter_final[f]);
        for (int k = 0; k < 10; k++)
            EXPECT_EQ(str(a.spamfilter_actions[f][k]), str(b.spamfilter_actions[f][k]));
        for (int k = 0; k < 8; k++)
            EXPECT_EQ(str(a.spamfilter_verdicts[f][k]), str(b.spamfilter_verdicts[f][k]));
    }
    for (int i = 0; i < 44; i++) EXPECT_EQ(str(a.error_texts[i]), str(b.error_texts[i])) << i;
    for (int i = 0; i < 10; i++) {
        EXPECT_EQ(str(a.ldap_mailaliaslist[i]), str(b.ldap_mailaliaslist[i]));
        EXPECT_EQ(str(a.ldap_mailreverselist[i]), str(b.ldap_mailreverselist[i]));
    }
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(str(a.ldap_domain_attr_optin[i]), str(b.ldap_domain_attr_optin[i]));
    EXPECT_EQ(orve_test::text(a.ldap_ug_filter), orve_test::text(b.ldap_ug_filter));
    EXPECT_EQ(orve_test::text(a.ldap_attr_list), orve_test::text(b.ldap_attr_list));
    EXPECT_EQ(std::memcmp(a.ldap_object_class_counts, b.ldap_object_class_counts, 60), 0);
    EXPECT_EQ(str(a.ldap_user_object_classes), str(b.ldap_user_object_classes));
    EXPECT_EQ(a.ldap_user_object_classes.body[MM_ORIGIN_MARK],
              b.ldap_user_object_classes.body[MM_ORIGIN_MARK]);
}

// Reads each configuration, writes it, reads the written text and compares the two records. This
// catches a key that the writer forgets, misspells or prints in a form the reader refuses.
TEST_F(OptionWriterTest, WrittenOptionsReadBackTheSame) {
    // The empty text covers the defaults, including the lines that are written even then. The long
    // one moves keys of many kinds away from their defaults, since a default value would come back
    // equal even if its line were missing.
    const char *options[] = {
        "",
        "RECEIVED_DOMAIN=mx.example\nRETURN_ADDRESS=pm@example\nBLOCK_SIZE=2048\nHEADER_LIMIT=9\n"
        "MAX_HEADER_LINE_USE=0.25\nLOG_DEQ=500\nLOG_ALQ=7\nLOG_SIZE_BINS=1,2,3\nFSYNC=0\n"
        "QUEUE_CACHE_MODE=1\nSNDOPR_PRIORITY=2\nCOMMENT_CHARS=35,59\nNOTARY_QUOTE=1\n"
        "DIRSYNC_HACK=1\nALIAS_MAGIC=11\nALIAS_URL1=ldap:///u\nREVERSE_URL=ldap:///r\n"
        "DELIVERY_OPTIONS=*a=b,&@c=d,bad\nMESSAGE_HASH_ALGORITHM=tiger\n"
        "MESSAGE_HASH_FIELDS=Subject,From,X-Mailer\nDOMAIN_FAILURE=x\nDOMAIN_MATCH_URL=ldap:///d\n"
        "URL_RESULT_CACHE_SIZE=100000\nDOMAIN_MATCH_CACHE_TIMEOUT=300\nCHUNK_CACHE_LIMIT=5\n"
        "SUBADDRESS_CHAR=45\nSRS_CHAR=126\nMAIL_DELIVERY_FILENAME=md\nNAME_TABLE_NAME=n\n"
        "SPAMFILTER2_LIBRARY=/l.so\nSPAMFILTER2_CONFIG_FILE=/c\nSPAMFILTER2_FINAL=1\n"
        "SPAMFILTER_NULL_ACTION=keep\nSPAMFILTER3_ACTION_4=a4\nSPAMFILTER4_VERDICT_7=v7\n"
        "ERROR_TEXT_UNKNOWN_USER=who?\nBRIGHTMAIL_STRING_ACTION=s\nERROR_TEXT_BRIGHTMAIL_ERROR=b\n"
        "VACATION_TEMPLATE=vt\nFILTER_DISCARD=2\nMAX_URLS=50\nLDAP_HOST=ldap.example\n"
        "LDAP_PASSWORD=pw\nLDAP_SCHEMATAG=soqt40\nLDAP_MAIL_ALIASES=m1,m2\nLDAP_MAIL_REVERSES=r1\n"
        "LDAP_PORT=1636\nLDAP_DOMAIN_TIMEOUT=60\nLDAP_DOMAIN_KNOWN_ATTRIBUTES=1\n"
        "LDAP_UID_INVALID_CHARS=65:70\nLDAP_DOMAIN_ATTR_STATUS=st\nLDAP_DOMAIN_ATTR_OPTIN=o1\n"
        "LDAP_DOMAIN_ATTR_FILTER=ff\nLDAP_DOMAIN_ATTR_PRESENCE=p\nLDAP_DEFAULT_ATTR=\n"
        "LDAP_HOH_OWNER=owner\nLDAP_USER_OBJECT_CLASSES=a+b,c\nLDAP_UID=uid,userid\n"
        "LDAP_ALIAS_ADDRESSES=alt\nLDAP_SPARE_1=s1\nALLOW_UNQUOTED_ADDRS_VIOLATE_RFC2798=1\n",
    };
    for (const char *o : options) {
        SCOPED_TRACE(o);
        ASSERT_TRUE(read(o)) << reply();
        const std::string text = written();
        // The text is produced before the copy, and both before the second read, which refills
        // rec(). Copying the record copies its table pointers but not the tables.
        const auto first = std::make_unique<mm_master_record>(rec());
        // The copy keeps the tables of the first read; the second read makes its own.
        rec().ldap_attr_name_hash = nullptr;
        // While these pointers stay set, both records name the same tables. Clearing them leaves
        // the copy as the only holder, so the second read cannot touch what the copy still needs.
        rec().ldap_attr_name_reference = nullptr;
        rec().ldap_object_class_hash = nullptr;
        rec().ldap_object_class_reference = nullptr;
        ASSERT_TRUE(read(text.c_str())) << reply() << "\n" << text;
        expect_same_fields(*first, rec());
        // Nothing else refers to the first read's tables now, so the test frees them itself. The
        // tables of the second read stay with rec().
        os_free(first->ldap_attr_name_hash);
        os_free(first->ldap_attr_name_reference);
        os_free(first->ldap_object_class_hash);
        os_free(first->ldap_object_class_reference);
    }
}

TEST_F(OptionWriterTest, LinesAwayFromTheirDefaults) {
    ASSERT_TRUE(read(""));
    std::string t = written();
    // These keys must be missing from a default configuration. The block after it lists lines that
    // are written even though nothing was set, so being at its default does not suppress every
    // key.
    for (const char *key : {"RECEIVED_DOMAIN", "SNDOPR_PRIORITY", "QUEUE_CACHE_MODE", "FSYNC",
                            "URL_RESULT_CACHE_SIZE", "DOMAIN_MATCH_CACHE_TIMEOUT", "LOG_ALQ",
                            "ALIAS_MAGIC", "LDAP_HOST", "LDAP_PASSWORD", "LDAP_BASE_DN",
                            "AVERAGES_CACHE_SIZE", "CACHE_MAGIC", "DIRSYNC_HACK", "LDAP_UID",
                            "HEADER_LIMIT", "DOMAIN_FAILURE", "LDAP_DEFAULT_ATTR"})
        EXPECT_FALSE(has_key(t, key)) << key;
    // Written although the address is empty, so the line ends right after the equals sign.
    EXPECT_TRUE(has_line(t, "RETURN_ADDRESS="));
    EXPECT_TRUE(has_line(t, "COMMENT_CHARS=33,59"));
    EXPECT_TRUE(has_line(t, "MESSAGE_HASH_ALGORITHM=md5"));
    // The writer puts a colon after each header name, while options may give them without one, as
    // in Subject,From. The round trip with empty options shows that the colon form is read as
    // well.
    EXPECT_TRUE(has_line(t, "MESSAGE_HASH_FIELDS=Message-id:,From:,To:,Cc:,Bcc:,Resent-message-id:,"
                            "Resent-from:,Resent-to:,Resent-cc:,Resent-bcc:,Subject:,Content-id:,"
                            "Content-type:,Content-description:"));
    EXPECT_TRUE(has_line(t, "LDAP_UID_INVALID_CHARS=32,33,34,35,36,37,38,40,41,42,43,44,47,58,59,"
                            "60,61,62,63,64,91,92,93,96,123,125,126"));
    EXPECT_TRUE(has_line(t, "SUBADDRESS_CHAR=43"));
    EXPECT_TRUE(has_line(t, "LOG_SIZE_BINS=2,10,50,100,500"));
    // Reals are written in exponent form with a leading blank, which the reader accepts.
    EXPECT_TRUE(has_line(t, "MAX_HEADER_BLOCK_USE= 5.00000E-01"));
    EXPECT_TRUE(has_line(t, "LDAP_PORT=389"));
    EXPECT_TRUE(has_key(t, "LDAP_UG_FILTER"));

    ASSERT_TRUE(read("URL_RESULT_CACHE_SIZE=100000\nDOMAIN_MATCH_CACHE_TIMEOUT=300\nLOG_DEQ=500\n"
                     "ALIAS_MAGIC=4321\n"));
    t = written();
    EXPECT_TRUE(has_line(t, "URL_RESULT_CACHE_SIZE=100000"));
    EXPECT_TRUE(has_line(t, "DOMAIN_MATCH_CACHE_TIMEOUT=300"));
    EXPECT_FALSE(has_key(t, "DOMAIN_MATCH_CACHE_SIZE"));
    // LOG_DEQ=500 already makes the reader derive 1000, so the line would add nothing. An explicit
    // 7 would differ from the derived value.
    EXPECT_FALSE(has_key(t, "LOG_ALQ"));
    EXPECT_FALSE(has_key(t, "ALIAS_MAGIC")) << "4321 reads back as the default";

    // A value taken from the central store is not printed; one from the option file is.
    orve_test::write_file(path("store.conf"), "local.ugldapbindcred = s3cret\n");
    ASSERT_TRUE(read(""));
    // The record does hold the password at this point; only its origin mark keeps the line out.
    // The same key given in the option file is written below.
    EXPECT_FALSE(has_key(written(), "LDAP_PASSWORD"));
    ASSERT_TRUE(read("LDAP_PASSWORD=given\n"));
    EXPECT_TRUE(has_line(written(), "LDAP_PASSWORD=given"));

    // The RIPEMD names read back.
    rec().hash_algorithm = rmd128;
    EXPECT_TRUE(has_line(written(), "MESSAGE_HASH_ALGORITHM=ripemd128"));
    // There is no expectation here; the call passes if it returns normally with a null record.
    mm_write_options_file(stdout, nullptr, 0, 0, 0, 0, 0, 0, 0, 0, true); // nothing
}

TEST_F(OptionWriterTest, TableSizesFromTheUseCounts) {
    ASSERT_TRUE(read(""));
    // These three counts are taken from the record, while HOST_HASH_SIZE comes from the argument
    // 100.
    rec().string_pool_use[2] = 10000;
    rec().alias_member_use = 7;
    rec().file_member_use = 10;
    std::string t = written(100, false);
    EXPECT_TRUE(has_line(t, "HOST_HASH_SIZE=100"));
    EXPECT_TRUE(has_line(t, "ALIAS_MEMBER_SIZE=7"));
    // Some tables get a fixed reserve even without growth: 10000 + 1000 here, and 10 + 4 for the
    // file members below.
    EXPECT_TRUE(has_line(t, "STRING_POOL_SIZE_2=11000"));
    EXPECT_TRUE(has_line(t, "FILE_MEMBER_SIZE=14"));
    t = written(100, true);
    // Growth takes 1.4 times the use plus a reserve that differs by table: 100 * 1.4 + 10 = 150
    // for the hash sizes and 100 * 1.4 + 5 = 145 for the forward data.
    EXPECT_TRUE(has_line(t, "HOST_HASH_SIZE=150"));
    EXPECT_TRUE(has_line(t, "OPTIONS_HASH_SIZE=150"));
    EXPECT_TRUE(has_line(t, "FORWARD_DATA_SIZE=145"));
    // The product is cut to a whole number before the reserve is added: 7 * 1.4 = 9.8 gives 9, and
    // 9 + 40 = 49.
    EXPECT_TRUE(has_line(t, "ALIAS_MEMBER_SIZE=49"));
    EXPECT_TRUE(has_line(t, "STRING_POOL_SIZE_2=15000"));
    // An unused pool still gets its reserve: 0 * 1.4 + 1000.
    EXPECT_TRUE(has_line(t, "STRING_POOL_SIZE_0=1000"));
    EXPECT_TRUE(has_line(t, "FILE_MEMBER_SIZE=18"));
    EXPECT_TRUE(has_line(t, "WILD_POOL_SIZE=100"));
}

TEST_F(OptionWriterTest, OutputFileIsCreatedOwnerOnly) {
    ASSERT_TRUE(read("RECEIVED_DOMAIN=mx.example\n"));
    vstring name = orve_test::vs(path("out.dat"));
    // The counts all differ, so a mixed-up argument shows: 1 gives the 11 expected below, where 2
    // would give 12.
    mm_output_options_file(&name, &rec(), 1, 2, 3, 4, 5, 6, 7, 8);
    struct stat st {};
    ASSERT_EQ(stat(path("out.dat").c_str(), &st), 0);
    // The mask drops the file type bits. Owner-only access matters because the file can contain
    // LDAP_PASSWORD in plain text.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::ifstream in(path("out.dat"));
    std::stringstream all;
    all << in.rdbuf();
    const std::string t = all.str();
    // 41 characters cover the two heading lines and the start of RECEIVED_DOMAIN, so the options
    // begin directly after the heading. Lines starting with an exclamation mark are skipped by the
    // reader, which lets the file be read back.
    EXPECT_EQ(t.substr(0, 41), "! option.dat - main QOVA option file\n!\nRE");
    EXPECT_TRUE(has_line(t, "RECEIVED_DOMAIN=mx.example"));
    EXPECT_TRUE(has_line(t, "HOST_HASH_SIZE=11")) << "with growth: 1 * 1.4 + 10";

    // The parent directories do not exist, so the file cannot be created. The writer reports this
    // by throwing, where the reader returns false and fills the reply.
    vstring bad = orve_test::vs(path("no/such/dir/out.dat"));
    EXPECT_THROW(mm_output_options_file(&bad, &rec(), 0, 0, 0, 0, 0, 0, 0, 0), orve::fatal_error);
}

} // namespace
