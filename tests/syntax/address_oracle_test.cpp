// The address parser against outside answers: Python's email.headerregistry on the RFC 5322
// Appendix A lists, and GMime 3 as a differential peer on the address fields of the message
// files in Python's email test suite.
#include "syntax/address.h"

#include "address_support.h"
#include "support/orve_test.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#ifdef ORVE_HAVE_GMIME
#include <gmime/gmime.h>
#endif

using namespace orve_test;

namespace {

// display name, local part, domain
using mailbox_triple = std::vector<std::string>;

// Brings our parse into the form of the Python output: groups are flattened, comments are left
// out, and a bare address gets an empty name.
std::vector<mailbox_triple> ours(const std::string &text) {
    address_list_ptr l = parse(text);
    std::vector<mailbox_triple> out;
    for (const ap_mailbox *m : mailboxes(l.get())) {
        // The two kinds keep their address in different members of the union, so the kind must be
        // checked before either is read.
        const ap_addr_spec *as = m->kind == ap_simple_kind ? m->u.addr : m->u.fulladdr->addr;
        vstring local;
        // Passed by pointer, so it is set afresh for each mailbox. Quotes are removed because the
        // Python user name comes without them.
        ap_quoting_type q = quotes_removed;
        ap_make_mailbox(&local, &q, ap_entire_local, as->local);
        out.push_back({m->kind == ap_full_kind ? seg(m->u.name) : "", str(local),
                       dump_domain(as->dmn)});
    }
    return out;
}

const char *const RFC5322_LISTS[] = {
    // A.1.1
    "John Doe <jdoe@machine.example>",
    "Mary Smith <mary@example.net>",
    // A.1.2
    "\"Joe Q. Public\" <john.q.public@example.com>",
    "Mary Smith <mary@x.test>, jdoe@example.org, Who? <one@y.test>",
    "<boss@nil.test>, \"Giant; \\\"Big\\\" Box\" <sysservices@example.net>",
    // A.1.3
    "Pete <pete@silly.example>",
    "A Group:Ed Jones <c@a.test>,joe@where.test,John <jdoe@one.test>;",
    "Undisclosed recipients:;",
    // A.2
    "\"Mary Smith: Personal Account\" <smith@home.example>",
    // A.3
    "Jane Brown <j-brown@other.example>",
    // A.4
    "John Doe <jdoe@node.example>",
    // A.5
    "Pete(A nice \\) chap) <pete(his account)@silly.test(his host)>",
    "A Group(Some people)\r\n     :Chris Jones <c@(Chris's host.)public.example>,\r\n"
    "         joe@example.org,\r\n  John <jdoe@one.test> (my dad)\r\n;",
    "(Empty list)(start)Hidden recipients  :(nobody(that I know))  ;",
};

// Runs Python's header registry over the lists (one per line in a file) and reads back one
// line per mailbox: list number, display name, user name, domain, separated by TABs.
enum class python_parser { header_registry, getaddresses };

// The answer at index i belongs to lists[i], and a list without mailboxes keeps an empty entry.
// Both files have fixed names in dir, so a second call with the same directory overwrites them.
std::vector<std::vector<mailbox_triple>> python_answers(
    const std::vector<std::string> &lists, const std::string &dir,
    python_parser which = python_parser::header_registry) {
    const std::string in = dir + "/lists.txt";
    {
        std::ofstream f(in, std::ios::binary);
        for (const std::string &l : lists) {
            std::string one;
            // A line break inside a list would shift the numbers that Python counts by line, so CR
            // and LF each become a blank.
            for (char c : l) one += (c == '\r' ? ' ' : c == '\n' ? ' ' : c);
            f << one << "\n";
        }
    }
    const std::string registry =
        "import sys\n"
        "from email.headerregistry import HeaderRegistry\n"
        "reg = HeaderRegistry()\n"
        "for i, line in enumerate(open(sys.argv[1], encoding='utf-8', errors='surrogateescape')):\n"
        "    h = reg('To', line.rstrip('\\n'))\n"
        "    for g in h.groups:\n"
        "        for a in g.addresses:\n"
        "            print('%d\\t%s\\t%s\\t%s' % (i, a.display_name, a.username, a.domain))\n";
    // Splits at the last at-sign, so a quoted local part may hold one itself. Entries with an
    // empty address print nothing.
    const std::string utils =
        "import sys\n"
        "from email.utils import getaddresses\n"
        "for i, line in enumerate(open(sys.argv[1], encoding='utf-8', errors='surrogateescape')):\n"
        "    for name, addr in getaddresses([line.rstrip('\\n')]):\n"
        "        if addr:\n"
        "            user, _, domain = addr.rpartition('@')\n"
        "            print('%d\\t%s\\t%s\\t%s' % (i, name, user, domain))\n";
    const std::string &script = which == python_parser::header_registry ? registry : utils;
    const std::string py = dir + "/oracle.py";
    // The temporary stream is closed at the end of this statement, so the script is complete on
    // disk before Python starts.
    std::ofstream(py) << script;
    std::string cmd = std::string(ORVE_PYTHON) + " " + py + " " + in;
    FILE *p = popen(cmd.c_str(), "r");
    std::vector<std::vector<mailbox_triple>> out(lists.size());
    if (p == nullptr) return out;
    char line[4096];
    while (fgets(line, sizeof line, p)) {
        std::string s(line);
        if (!s.empty() && s.back() == '\n') s.pop_back();
        // getline yields no field after a trailing TAB: "3\tAnn\tann\t" gives three fields. The
        // padding to four restores the empty domain and keeps the indexes below in range.
        std::vector<std::string> f;
        std::stringstream ss(s);
        std::string part;
        while (std::getline(ss, part, '\t')) f.push_back(part);
        while (f.size() < 4) f.push_back("");
        out[std::stoul(f[0])].push_back({f[1], f[2], f[3]});
    }
    // A Python error, such as a failed import, shows up here as a non-zero exit status and not
    // just as missing answers.
    EXPECT_EQ(pclose(p), 0);
    return out;
}

// Gives an empty list when the directory cannot be opened, which the callers take as a reason to
// skip. The files come in the order of the directory, unsorted.
std::vector<std::string> email_test_files() {
    std::vector<std::string> out;
    const std::string dir = "/usr/lib/python3.11/test/test_email/data";
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) return out;
    while (dirent *e = readdir(d)) {
        std::string n = e->d_name;
        // rfind with position 0 can match only at the start, so this tests for the prefix.
        if (n.rfind("msg_", 0) == 0) out.push_back(dir + "/" + n);
    }
    closedir(d);
    return out;
}

// The unfolded values of the address fields of a message's header.
std::vector<std::string> address_fields(const std::string &path) {
    static const char *const names[] = {"from", "to", "cc", "bcc", "reply-to", "sender",
                                        "resent-from", "resent-to", "resent-cc", "resent-sender"};
    std::ifstream f(path, std::ios::binary);
    std::vector<std::string> fields;
    std::string line, cur;
    // cur holds one whole field, continuation lines included. The name ends at the first colon, so
    // "To: A:b;" gives "to" and the value " A:b;". Text without a colon, or an empty cur before
    // the first field, is dropped.
    auto flush = [&] {
        size_t colon = cur.find(':');
        if (colon != std::string::npos) {
            std::string name = cur.substr(0, colon);
            for (char &c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            for (const char *n : names)
                if (name == n) fields.push_back(cur.substr(colon + 1));
        }
        cur.clear();
    };
    while (std::getline(f, line)) {
        // Without this a CRLF file would have no empty line, and the body would be read as header
        // fields.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) break;
        if (line[0] == ' ' || line[0] == '\t') {
            cur += " " + line;
            continue;
        }
        // A line that does not start with a blank begins a new field, so the one gathered so far
        // is complete.
        flush();
        cur = line;
    }
    // The last field has no following line to trigger its flush.
    flush();
    return fields;
}

class AddressOracle : public TempDirTest {};

// Checks three things: the strict parser accepts each list, our mailboxes equal those of Python,
// and the total is right.
TEST_F(AddressOracle, Rfc5322AppendixAListsGiveWhatPythonGives) {
    std::vector<std::string> lists(std::begin(RFC5322_LISTS), std::end(RFC5322_LISTS));
    auto want = python_answers(lists, dir_);
    size_t total = 0;
    for (size_t i = 0; i < lists.size(); ++i) {
        // Holds for the lists with an empty group too: they have no mailboxes, but the parse must
        // still give a list.
        EXPECT_NE(parse(lists[i]).get(), nullptr) << lists[i];
        // The two lists with "recipients" in their text are empty groups, so no answer is right
        // for them. An empty answer for another list would mean that the peer gave nothing to
        // compare with.
        if (lists[i].find("recipients") == std::string::npos) {
            EXPECT_FALSE(want[i].empty()) << lists[i];
        }
        EXPECT_EQ(ours(lists[i]), want[i]) << lists[i];
        total += want[i].size();
    }
    // Counted by hand from the table: 1+1+1+3+2+1+3+0+1+1+1+1+3+0 = 19. A list added to the table
    // changes this number.
    EXPECT_EQ(total, 19u);
}

TEST_F(AddressOracle, Rfc5322ObsoleteFromIsRefusedStrictlyAndRepaired) {
    const std::string joe = "Joe Q. Public <john.q.public@example.com>";
    // The unquoted dot in "Q." is what the strict grammar refuses in a display name, while the
    // repair lets it through.
    EXPECT_EQ(parse(joe).get(), nullptr);
    address_list_ptr l = fixup(joe);
    ASSERT_NE(l, nullptr);
    auto py = python_answers({joe}, dir_);
    // Guards the py[0][0] reads below.
    ASSERT_EQ(py[0].size(), 1u);
    const ap_mailbox *m = l->elem->u.mbx;
    EXPECT_EQ(seg(m->u.name), py[0][0][0]);
    EXPECT_EQ(render(m, ap_part(ap_local_part)), py[0][0][1]);
    // The rendered domain part brings its own at-sign, which the Python field lacks.
    EXPECT_EQ(render(m, ap_part(ap_domain_part)), "@" + py[0][0][2]);
}

TEST_F(AddressOracle, GetaddressesGivesTheSameAddrSpecsOnPythonsTestMessages) {
    auto files = email_test_files();
    if (files.empty()) GTEST_SKIP() << "Python's email test data is not installed";
    std::vector<std::string> accepted;
    for (const std::string &file : files)
        for (const std::string &value : address_fields(file))
            if (parse(value) != nullptr) accepted.push_back(value);
    // Values that our parser refuses were left out above, so this floor keeps the test from
    // passing on next to nothing.
    ASSERT_GT(accepted.size(), 50u);
    auto theirs = python_answers(accepted, dir_, python_parser::getaddresses);
    for (size_t i = 0; i < accepted.size(); ++i) {
        std::vector<mailbox_triple> mine = ours(accepted[i]), want = theirs[i];
        for (auto *v : {&mine, &want})
            for (mailbox_triple &m : *v) m[0].clear(); // names: only the addr-specs are compared
        EXPECT_EQ(mine, want) << accepted[i];
    }
}

#ifdef ORVE_HAVE_GMIME

// Goes down into groups and adds their members in place, which gives one flat list in reading
// order. An empty group adds nothing.
void gmime_mailboxes(InternetAddressList *list, std::vector<std::string> &out) {
    for (int i = 0; i < internet_address_list_length(list); ++i) {
        InternetAddress *a = internet_address_list_get_address(list, i);
        if (INTERNET_ADDRESS_IS_GROUP(a))
            gmime_mailboxes(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(a)), out);
        else
            out.push_back(internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(a)));
    }
}

TEST(AddressDifferential, GMimeGivesTheSameMailboxesOnPythonsTestMessages) {
    auto files = email_test_files();
    if (files.empty()) GTEST_SKIP() << "Python's email test data is not installed";
    // Started once per process: GMime leaks a little each time it is shut down and started again.
    static const bool gmime_ready = (g_mime_init(), true);
    (void)gmime_ready;
    int compared = 0;
    for (const std::string &file : files) {
        for (const std::string &value : address_fields(file)) {
            address_list_ptr l = parse(value);
            // Only values that both parsers accept are compared; a refusal by either one is not
            // counted as a difference.
            if (l == nullptr) continue;
            InternetAddressList *g = internet_address_list_parse(nullptr, value.c_str());
            if (g == nullptr) continue;
            std::vector<std::string> theirs, mine;
            gmime_mailboxes(g, theirs);
            // The addresses were copied into strings before this, so the list can be released
            // here, ahead of the skip below.
            g_object_unref(g);
            if (theirs.empty()) continue;
            for (const ap_mailbox *m : mailboxes(l.get()))
                mine.push_back(render(m, ap_part(ap_local_part) | ap_part(ap_domain_part)));
            EXPECT_EQ(mine, theirs) << file << ": " << value;
            // Reached after all the skips, so it counts real comparisons, and the floor after the
            // loops rests on it.
            ++compared;
        }
    }
    RecordProperty("lists_compared", compared);
    EXPECT_GT(compared, 50);
}

#else

// Has the same name as the real test, so a build without GMime reports it as skipped instead of
// leaving it out.
TEST(AddressDifferential, GMimeGivesTheSameMailboxesOnPythonsTestMessages) {
    GTEST_SKIP() << "GMime 3 (libgmime-3.0-dev) was not found when the tests were configured";
}

#endif

} // namespace
