// The definition compiler: statement and clause errors with their wordings, the tables it
// builds (qualifiers, parameters, values, keyword types, disallow code, abbreviations, the
// verb table), references resolved at the end, and a 40-verb file through an image.
#include "cl_fixture.h"

#include <functional>

using namespace orve_test;

namespace {

// For texts that compile: these tests look into the tables that are left in cl_master_table.
class ClCompileTest : public ClTest {};

// One faulty definition text and the reply it must produce. The message is given without its
// position, which check() appends from the line number.
struct ErrorCase {
    const char *text;
    rp_replyval value;
    const char *message;
    int line;
};

} // namespace

// Gives the free helper access to the fixture's compile().
class ClCompileErrors : public ClTest {
  protected:
    // Compiles each text in turn. The call itself returns 170 for each of these errors; what went
    // wrong is told apart by the reply value and the text. Messages are compared whole, so a
    // change of wording, spacing or reported line fails the case.
    void check(const std::vector<ErrorCase> &cases) {
        for (const ErrorCase &c : cases) {
            SCOPED_TRACE(c.text);
            EXPECT_EQ(compile(c.text), 170);
            EXPECT_EQ(reply_value(), c.value);
            EXPECT_EQ(reply_text(), c.message + at(c.line));
            // Drops the tables of this case; otherwise the next text would not start from an empty
            // state.
            cl_end();
        }
    }
};

// The reply values fall into groups: 139 where something is missing, 152 for a repeated or
// conflicting definition, 201 for a wrong word or an overlong name. The long IDENT and the long
// verb name have 41 characters each. Types, syntaxes and verbs share one set of names: the same
// kind twice is a "duplicate definition", another kind is an "improper definition/use". The last
// case shows that a mere reference counts as a use, and is reported on the line of the reference.
TEST_F(ClCompileErrors, Statements) {
    check({
        {"SHOW\n", 201, "unrecognized command SHOW", 1},
        {"DEFINE COMMAND X\n", 201, "illegal DEFINE argument COMMAND", 1},
        {"IDENT \"a\"\nIDENT \"b\"\n", 152, "Multiple IDENT commands not allowed", 2},
        {"IDENT\n", 139, "Missing IDENT command argument", 1},
        {"IDENT \"" "12345678901234567890123456789012345678901" "\"\n", 201,
         "IDENT parameter 12345678901234567890123456789012345678901 too long", 1},
        {"MODULE M\nMODULE N\n", 152, "Multiple MODULE commands not allowed", 2},
        {"MODULE\n", 139, "Missing MODULE command argument", 1},
        {"DEFINE VERB\n", 139, "verb name not supplied", 1},
        {"DEFINE SYNTAX\n", 139, "syntax name not supplied", 1},
        {"DEFINE VERB \"x y\"\n", 201, "verb name x y must be a valid symbol", 1},
        {"DEFINE SYNTAX =\n", 201, "syntax name = must be a valid symbol", 1},
        {"DEFINE TYPE\n", 139, "type name not supplied", 1},
        {"DEFINE TYPE (\n", 201, "type name ( must be a valid symbol", 1},
        {"DEFINE VERB ABCDEFGHIJABCDEFGHIJABCDEFGHIJABCDEFGHIJK\n", 201,
         "name ABCDEFGHIJABCDEFGHIJABCDEFGHIJABCDEFGHIJK too long -- shorten", 1},
        {"DEFINE VERB A\nDEFINE SYNTAX A\n", 152, "improper definition/use of type/syntax/verb A", 2},
        {"DEFINE VERB A\nDEFINE VERB A\n", 152, "duplicate definition of type/syntax/verb A", 2},
        {"DEFINE TYPE T\nDEFINE VERB V\n QUALIFIER Q, SYNTAX=T\n", 152,
         "improper definition/use of type/syntax/verb T", 3},
    });
}

// The same mistake reads differently for a syntax and for a verb, and the order of the clauses
// also picks the message: NOPARAMETERS after a parameter is one text, a parameter after
// NOPARAMETERS another. The reply value can differ as well: a second ROUTINE gives 152 in a syntax
// and 201 in a verb. P0, P9 and P01 are all refused as parameter names.
TEST_F(ClCompileErrors, SyntaxAndVerbClausesInBothWordings) {
    check({
        {"DEFINE SYNTAX S NOQUALIFIERS CASEQUALIFIERS\n", 152,
         "casequalifiers/noqualifiers incompatibility in S syntax definition", 1},
        {"DEFINE VERB V QUALIFIER A CASEQUALIFIERS\n", 152,
         "casequalifiers must appear before any qualifiers in V verb definition", 1},
        {"DEFINE SYNTAX S NODISALLOWS DISALLOW A\n", 152,
         "disallow/nodisallows incompatibility in S syntax definition", 1},
        {"DEFINE VERB V DISALLOW A NODISALLOWS\n", 152,
         "nodisallows/disallow incompatibility in V verb definition", 1},
        {"DEFINE SYNTAX S IMAGE a IMAGE b\n", 152, "more than one image clause in S syntax definition", 1},
        {"DEFINE VERB V IMAGE\n", 139, "blank image name in V verb definition", 1},
        {"DEFINE VERB V IMAGE =\n", 201, "invalid image name \"=\" in V verb definition", 1},
        {"DEFINE SYNTAX S PARAMETER P1 NOPARAMETERS\n", 152,
         "noparameters/parameters incompatibility in S syntax definition", 1},
        {"DEFINE VERB V NOPARAMETERS PARAMETER P1\n", 152,
         "parameter/noparameters incompatibility in V verb definition", 1},
        {"DEFINE VERB V PARAMETER\n", 139, "blank parameter name in V verb definition", 1},
        {"DEFINE VERB V PARAMETER P0\n", 201, "invalid parameter name \"P0\" in V verb definition", 1},
        {"DEFINE SYNTAX S PARAMETER P9\n", 201, "invalid parameter name \"P9\" in S syntax definition", 1},
        {"DEFINE SYNTAX S PARAMETER P01\n", 201, "invalid parameter name \"P01\" in S syntax definition", 1},
        {"DEFINE VERB V PARAMETER P2 PARAMETER P2\n", 152, "multiple P2 parameters in V verb definition", 1},
        {"DEFINE SYNTAX S QUALIFIER A NOQUALIFIERS\n", 152,
         "noqualifiers/qualifier incompatibility in S syntax definition", 1},
        {"DEFINE VERB V NOQUALIFIERS QUALIFIER A\n", 152,
         "qualifier/noqualifiers incompatibility in V verb definition", 1},
        {"DEFINE VERB V QUALIFIER\n", 139, "qualifier name must not be blank in V verb definition", 1},
        {"DEFINE SYNTAX S QUALIFIER \"q\"\n", 201,
         "qualifier name q must be a valid symbol in S syntax definition", 1},
        {"DEFINE VERB V QUALIFIER \"q\"\n", 201, "qualifier name qmust be a valid symbol in V verb definition", 1},
        {"DEFINE SYNTAX S ROUTINE r ROUTINE s\n", 152, "more than one routine clause in S syntax definition", 1},
        {"DEFINE VERB V ROUTINE r ROUTINE s\n", 201, "more than one routine clause in V verb definition", 1},
        {"DEFINE VERB V ROUTINE\n", 139, "blank routine name in V verb definition", 1},
        {"DEFINE SYNTAX S ROUTINE (\n", 201, "invalid routine name \"(\" in S syntax definition", 1},
    });
}

// The messages name the owner of the clause: "V verb parameter", "S syntax parameter", "Q
// qualifier" or "K keyword". A repeated LABEL gives 152 on a parameter or qualifier but 201 on a
// keyword. The overlong label and usage have 41 characters. A missing value is reported the same
// way with or without the "=". The comma between clauses can be left out, as in LABEL=A LABEL=B.
TEST_F(ClCompileErrors, ItemClauses) {
    check({
        {"DEFINE VERB V PARAMETER P1, LABEL=A, LABEL=B\n", 152,
         "More than one label clause in V verb parameter definition", 1},
        {"DEFINE SYNTAX S PARAMETER P1, LABEL\n", 139, "blank label value in S syntax parameter definition", 1},
        {"DEFINE SYNTAX S PARAMETER P1, LABEL=\n", 139, "blank label value in S syntax parameter definition", 1},
        {"DEFINE SYNTAX S PARAMETER P1, LABEL X\n", 201,
         "Missing \"=\" in label clause of S syntax parameter definition", 1},
        {"DEFINE SYNTAX S PARAMETER P1, LABEL=\"x\"\n", 201,
         "label name must be a valid symbol in S syntax parameter definition", 1},
        {"DEFINE SYNTAX S PARAMETER P1, LABEL=ABCDEFGHIJABCDEFGHIJABCDEFGHIJABCDEFGHIJK\n", 201,
         "label name too long in S syntax parameter definition", 1},
        {"DEFINE VERB V PARAMETER P1, PROMPT=\"a\", PROMPT=\"b\"\n", 152,
         "More than one prompt clause in V verb parameter definition", 1},
        {"DEFINE VERB V PARAMETER P1, PROMPT=(\n", 201,
         "prompt must be a valid string in V verb parameter definition", 1},
        {"DEFINE SYNTAX S QUALIFIER Q, LABEL=A LABEL=B\n", 152, "More than one label clause in Q qualifier definition", 1},
        {"DEFINE TYPE T KEYWORD K, LABEL=A LABEL=B\n", 201, "More than one label clause in K keyword definition", 1},
        {"DEFINE SYNTAX S QUALIFIER Q, DESCRIPTION=\"a\" DESCRIPTION=\"b\"\n", 152,
         "More than one description clause in Q qualifier definition", 1},
        {"DEFINE SYNTAX S QUALIFIER Q, USAGE\n", 139, "blank usage value in Q qualifier definition", 1},
        {"DEFINE TYPE T KEYWORD K, DESCRIPTION \"x\"\n", 201,
         "Missing \"=\" in description clause of K keyword definition", 1},
        {"DEFINE SYNTAX S QUALIFIER Q, USAGE=\"12345678901234567890123456789012345678901\"\n", 201,
         "usage too long in Q qualifier definition", 1},
        {"DEFINE VERB V QUALIFIER Q, PLACEMENT=LOCAL, PLACEMENT=GLOBAL\n", 152,
         "placement already specified for Q qualifier", 1},
        {"DEFINE VERB V QUALIFIER Q, PLACEMENT=EVERYWHERE\n", 201,
         "unknown placement value EVERYWHERE in Q qualifier definition", 1},
        {"DEFINE VERB V QUALIFIER Q, PLACEMENT\n", 139, "blank placement value in Q qualifier definition", 1},
        {"DEFINE VERB V QUALIFIER Q, SYNTAX=A, SYNTAX=B\nDEFINE SYNTAX A\nDEFINE SYNTAX B\n", 152,
         "More than one syntax clause in Q qualifier definition", 1},
        {"DEFINE TYPE T KEYWORD K, SYNTAX=\"s\"\n", 201, "syntax name must be a valid symbol in K keyword definition", 1},
        {"DEFINE TYPE T KEYWORD\n", 139, "keyword name must not be blank in T type definition", 1},
        {"DEFINE TYPE T KEYWORD \"k\"\n", 201, "keyword name kmust be a valid symbol in T type definition", 1},
        {"DEFINE TYPE T KEYWORD A CASEKEYWORDS\n", 201, "casekeywords must appear before any keywords in T definition", 1},
        // DESCRIPTION on a verb's qualifier ends the qualifier and the verb.
        {"DEFINE VERB V QUALIFIER Q, DESCRIPTION=\"d\"\n", 201, "unrecognized command DESCRIPTION", 1},
        {"DEFINE VERB V QUALIFIER Q, HIDDEN\n", 201, "unrecognized command HIDDEN", 1},
    });
}

// REQUIRED and DEFAULT exclude each other in either order, with the same message. An unknown word
// inside the parentheses has no message of its own: the clause is taken to be over, so the closing
// parenthesis is what is missed. References are a separate stage with the reply value 216, since a
// syntax or type may be defined after its use and can be called undefined only once the whole text
// has been read.
TEST_F(ClCompileErrors, ValueClauses) {
    check({
        {"DEFINE VERB V QUALIFIER Q, VALUE, VALUE\n", 152, "more than one value clause in Q qualifier definition", 1},
        {"DEFINE VERB V QUALIFIER Q, VALUE (REQUIRED, DEFAULT=\"x\")\n", 152,
         "default/required conflict in Q qualifier definition", 1},
        {"DEFINE VERB V QUALIFIER Q, VALUE (DEFAULT=\"x\", REQUIRED)\n", 152,
         "default/required conflict in Q qualifier definition", 1},
        {"DEFINE VERB V PARAMETER P1, VALUE (DEFAULT=a, DEFAULT=b)\n", 152,
         "more than one default clause in V verb parameter definition", 1},
        {"DEFINE SYNTAX S PARAMETER P1, VALUE (CONCATENATE, NOCONCATENATE)\n", 152,
         "concatenate/noconcatenate conflict in S syntax parameter definition", 1},
        {"DEFINE TYPE T KEYWORD K, VALUE (DEFAULT)\n", 201, "missing \"=\" in default clause in K keyword definition", 1},
        {"DEFINE TYPE T KEYWORD K, VALUE (DEFAULT=\n", 139, "blank default value in K keyword definition", 1},
        {"DEFINE VERB V QUALIFIER Q, VALUE (TYPE=$NUMBER, TYPE=$FILE)\n", 152,
         "more than one type clause in Q qualifier definition", 1},
        {"DEFINE VERB V QUALIFIER Q, VALUE (TYPE \"x\")\n", 201, "missing \"=\" in type clause in Q qualifier definition", 1},
        {"DEFINE VERB V QUALIFIER Q, VALUE (TYPE=\"x\")\n", 201,
         "type name must be a valid symbol in Q qualifier definition", 1},
        {"DEFINE VERB V QUALIFIER Q, VALUE (LIST\n", 201, "value clause must end with \")\" in Q qualifier definition", 1},
        {"DEFINE VERB V QUALIFIER Q, VALUE (SOMETHING)\n", 201,
         "value clause must end with \")\" in Q qualifier definition", 1},
        // References resolved at the end.
        {"DEFINE VERB V QUALIFIER Q, SYNTAX=FOO\n", 216, "syntax FOO was referenced but never defined", 1},
        {"DEFINE VERB V QUALIFIER Q, VALUE (TYPE=NOSUCH)\n", 216, "type NOSUCH was referenced but never defined", 1},
    });
}

// The long expression joins 64 names with AND. Each name takes one node and the header one more,
// so 65 nodes are needed and the table is too small for them. The overlong dotted name has 20 + 1
// + 20 = 41 characters, so the limit applies to the path as a whole and not to its parts.
TEST_F(ClCompileErrors, DisallowClauses) {
    check({
        {"DEFINE VERB V DISALLOW\n", 139, "disallow clause not supplied in V verb definition", 1},
        {"DEFINE SYNTAX S DISALLOW \"a\"\n", 201, "disallow value a must be a valid symbol in S syntax definition", 1},
        {"DEFINE VERB V DISALLOW A.\n", 139, "disallow clause for is incomplete in V verb definition", 1},
        {"DEFINE VERB V DISALLOW ABCDEFGHIJABCDEFGHIJ.ABCDEFGHIJABCDEFGHIJ\n", 201,
         "disallow value ABCDEFGHIJABCDEFGHIJ.ABCDEFGHIJABCDEFGHIJ is too long -- shorten in V verb definition", 1},
        {"DEFINE VERB V DISALLOW (A AND B\n", 201, "Missing right parenthesis in disallow clause in V verb definition", 1},
        {"DEFINE VERB V DISALLOW ANY2 A\n", 201,
         "Missing left parenthesis in disallow any2 clause in V verb definition", 1},
        {"DEFINE VERB V DISALLOW ANY2(A, B\n", 201,
         "Missing right parenthesis in disallow any2 clause in V verb definition", 1},
        {"DEFINE VERB V DISALLOW A AND B AND C AND D AND E AND F AND G AND H AND I AND J AND K AND L "
         "AND M AND N AND O AND P AND Q AND R AND S AND T AND U AND W AND X AND Y AND Z AND A1 AND "
         "A2 AND A3 AND A4 AND A5 AND A6 AND A7 AND A8 AND A9 AND B1 AND B2 AND B3 AND B4 AND B5 "
         "AND B6 AND B7 AND B8 AND B9 AND C1 AND C2 AND C3 AND C4 AND C5 AND C6 AND C7 AND C8 AND "
         "C9 AND D1 AND D2 AND D3 AND D4 AND D5 AND D6 AND D7 AND D8 AND D9 AND E1 AND E2 AND E3\n",
         201, "insufficient space in disallows table in V verb definition", 1},
        {"DEFINE VERB V QUALIFIER A QUALIFIER A\n", 152, "keywords/qualifiers with identical name A not allowed.", 1},
    });
}

TEST_F(ClCompileTest, QualifiersParametersAndValues) {
    // The text is written out of order on purpose: P3 comes before P2, the qualifiers are not
    // sorted, and KINDS is used before it is defined. The checks below show where each ends up.
    ASSERT_EQ(compile("DEFINE VERB copy\n"
                      "  IMAGE ORVE_EXE:copy.exe ROUTINE do_copy\n"
                      "  PARAMETER P1, LABEL=FROM, PROMPT=\"Source\", VALUE (REQUIRED, LIST, TYPE=$INFILE)\n"
                      "  PARAMETER P3, DEFAULT, VALUE (DEFAULT=ORVE_TABLE:x.dat)\n"
                      "  PARAMETER P2\n"
                      "  QUALIFIER LOG, DEFAULT, BATCH, NONNEGATABLE\n"
                      "  QUALIFIER OUT, PLACEMENT=POSITIONAL, LABEL=OUTPUT, VALUE\n"
                      "  QUALIFIER KIND, VALUE (TYPE=KINDS, OPEN, PUMP, NOCONCATENATE)\n"
                      "DEFINE TYPE KINDS\n"
                      "  KEYWORD TEXT, DEFAULT\n"
                      "  KEYWORD BINARY, NEGATABLE, WORLD, DESCRIPTION=\"Raw bytes\"\n"),
              9)
        << reply_text();
    // verb_syntax gives the index of the verb's syntax, with 0 for an unknown verb, so a result
    // above 0 must be established before the index is used.
    const int32_t s = verb_syntax("COPY");
    ASSERT_GT(s, 0);
    const cl_syntax_info *x = syntax(s);
    // Unquoted words are stored in upper case, file names and routine names included.
    EXPECT_STREQ(x->cl_image, "ORVE_EXE:COPY.EXE");
    EXPECT_STREQ(x->cl_routine, "DO_COPY");
    EXPECT_EQ(x->cl_flags & CL_SINGLE_LETTER, 0u);
    const cl_parameter_info &p1 = x->cl_parameters[0];
    EXPECT_STREQ(p1.cl_label, "FROM");
    EXPECT_STREQ(p1.cl_prompt, "Source");
    EXPECT_EQ(p1.cl_value.cl_type, cl_type_infile);
    // The value repeats the kind bit of its owner, here CL_PARAMETER, beside its own flags.
    EXPECT_EQ(p1.cl_value.cl_flags, CL_PARAMETER | CL_REQUIRED | CL_LIST);
    EXPECT_EQ(x->cl_parameters[1].cl_value.cl_type, cl_type_string); // P2 without a value
    EXPECT_EQ(x->cl_parameters[1].cl_value.cl_flags, CL_PARAMETER);
    // Slots go by parameter number and not by order in the text: P3 was written second but lies at
    // index 2.
    const cl_parameter_info &p3 = x->cl_parameters[2];
    // Two different defaults meet here: the bare DEFAULT marks the parameter itself, while
    // DEFAULT= inside VALUE marks the value and stores its text.
    EXPECT_EQ(p3.cl_flags, CL_PARAMETER | CL_DEFAULT);
    EXPECT_STREQ(p3.cl_value.cl_default, "ORVE_TABLE:X.DAT");
    EXPECT_EQ(p3.cl_value.cl_flags, CL_PARAMETER | CL_DEFAULT);
    // P4 was not declared; the type none marks its slot as empty.
    EXPECT_EQ(x->cl_parameters[3].cl_value.cl_type, cl_type_none);

    const int32_t h = x->cl_qualifiers;
    // A header is recognised by a type equal to its own negated index. Its count gives the number
    // of members, which follow directly at h + 1 to h + count.
    EXPECT_EQ(type(h)->cl_value.cl_type, -h);
    EXPECT_EQ(type(h)->cl_value.cl_count, 3);
    // Members in byte order: KIND, LOG, OUT.
    EXPECT_STREQ(type(h + 1)->cl_name, "KIND");
    EXPECT_STREQ(type(h + 2)->cl_name, "LOG");
    EXPECT_STREQ(type(h + 3)->cl_name, "OUT");
    // Qualifiers are negatable unless told otherwise: NONNEGATABLE removed the bit from LOG, while
    // OUT below still has it.
    EXPECT_EQ(type(h + 2)->cl_flags, CL_QUALIFIER | CL_DEFAULT | CL_BATCH);
    EXPECT_EQ(type(h + 3)->cl_flags, CL_QUALIFIER | CL_NEGATABLE | CL_POSITIONAL);
    EXPECT_STREQ(type(h + 3)->cl_label, "OUTPUT");
    EXPECT_EQ(type(h + 3)->cl_value.cl_type, cl_type_string); // VALUE without parentheses
    EXPECT_EQ(type(h + 3)->cl_value.cl_flags, CL_QUALIFIER | CL_NEGATABLE);
    // A forward reference to a keyword type resolves to its header.
    const int32_t kinds = type(h + 1)->cl_value.cl_type;
    ASSERT_GT(kinds, 0);
    EXPECT_STREQ(type(kinds)->cl_name, "KINDS");
    EXPECT_EQ(type(kinds)->cl_value.cl_type, -kinds);
    EXPECT_EQ(type(h + 1)->cl_value.cl_flags, CL_QUALIFIER | CL_NEGATABLE | CL_OPEN | CL_PUMP | CL_NOCONCATENATE);
    EXPECT_STREQ(type(kinds + 1)->cl_name, "BINARY");
    // Keywords work the other way round from qualifiers: they are negatable only on request, which
    // is why TEXT carries CL_DEFAULT alone.
    EXPECT_EQ(type(kinds + 1)->cl_flags, CL_NEGATABLE | CL_WORLD);
    EXPECT_STREQ(type(kinds + 1)->cl_description, "Raw bytes");
    EXPECT_EQ(type(kinds + 2)->cl_flags, CL_DEFAULT);
}

TEST_F(ClCompileTest, AbbreviationsAndSingleLetterSyntaxes) {
    // Verb A mixes names that share a beginning, B has one-letter names only, and C has two names
    // that differ in case alone.
    ASSERT_EQ(compile("DEFINE VERB A QUALIFIER NOTIFY QUALIFIER NODE QUALIFIER NO QUALIFIER X\n"
                      "DEFINE VERB B QUALIFIER X QUALIFIER Y\n"
                      "DEFINE VERB C CASEQUALIFIERS QUALIFIER x QUALIFIER X\n"),
              9)
        << reply_text();
    const int32_t a = syntax(verb_syntax("A"))->cl_qualifiers;
    // cl_unique is the number of letters needed to tell a name from its neighbours. NO is a
    // complete name, so its two letters are enough although NODE and NOTIFY begin with them; those
    // two part at the third letter, NOD and NOT.
    EXPECT_EQ(type(member(a, "NO"))->cl_unique, 2);
    EXPECT_EQ(type(member(a, "NODE"))->cl_unique, 3);
    EXPECT_EQ(type(member(a, "NOTIFY"))->cl_unique, 3);
    EXPECT_EQ(type(member(a, "X"))->cl_unique, 1);
    // One longer name is enough to keep the flag off, even though X and its like are present.
    EXPECT_EQ(syntax(verb_syntax("A"))->cl_flags & CL_SINGLE_LETTER, 0u);
    EXPECT_EQ(syntax(verb_syntax("B"))->cl_flags & CL_SINGLE_LETTER, CL_SINGLE_LETTER);
    // Case-sensitive qualifier names keep their case and may differ by it alone.
    const int32_t c = syntax(verb_syntax("C"))->cl_qualifiers;
    EXPECT_EQ(type(c)->cl_value.cl_count, 2);
    // Byte order puts upper case first: X is 0x58 and x is 0x78.
    EXPECT_STREQ(type(c + 1)->cl_name, "X");
    EXPECT_STREQ(type(c + 2)->cl_name, "x");
    EXPECT_EQ(type(c + 1)->cl_flags & CL_CASE_SENSITIVE, CL_CASE_SENSITIVE);
    // This mark belongs to the whole table: one verb with CASEQUALIFIERS sets it, although A and B
    // do without.
    EXPECT_EQ(cl_master_table->casesensitive, 1);
}

TEST_F(ClCompileTest, VerbTableIsUpperCaseAndSorted) {
    ASSERT_EQ(compile("DEFINE VERB zeta\nDEFINE SYNTAX MID\nDEFINE VERB Alpha\nDEFINE VERB beta\n"), 9);
    // The verbs form a keyword type like any other: a header named $VERB, then the sorted members.
    const int32_t v = cl_master_table->verb_base;
    EXPECT_STREQ(type(v)->cl_name, "$VERB");
    EXPECT_EQ(type(v)->cl_value.cl_type, -v);
    ASSERT_EQ(type(v)->cl_value.cl_count, 3);
    EXPECT_STREQ(type(v + 1)->cl_name, "ALPHA");
    EXPECT_STREQ(type(v + 2)->cl_name, "BETA");
    EXPECT_STREQ(type(v + 3)->cl_name, "ZETA");
    // Sorting moves the table entries but not the syntaxes, which keep the order of the text: zeta
    // 1, MID 2, Alpha 3, beta 4. An entry's type is the index of its syntax, and MID takes a
    // number without appearing among the verbs.
    EXPECT_EQ(type(v + 3)->cl_value.cl_type, 1); // zeta was the first syntax
    EXPECT_EQ(type(v + 1)->cl_value.cl_type, 3);
}

// The expression is stored in postfix order after a CONST header that holds the number of nodes
// behind it. An operator whose right operand is a plain name takes that name into its own node, so
// A AND B needs two nodes and not three. In A OR (B AND C) the right side is itself an expression,
// so OR stands alone at the end, without a name. ANY2 follows its operands and holds their number,
// 3 in the example.
TEST_F(ClCompileTest, DisallowCode) {
    // An expected node. The name and the number share storage in the real node, so a row gives one
    // or the other.
    struct Node {
        cl_disallow_ops op;
        const char *name; // null: a count
        int32_t value;
    };
    struct Case {
        const char *clauses;
        std::vector<Node> nodes; // from the header on
    } cases[] = {
        {"DISALLOW NOT A", {{cl_disallow_const, nullptr, 1}, {cl_disallow_not, "A", 0}}},
        {"DISALLOW A AND B",
         {{cl_disallow_const, nullptr, 2}, {cl_disallow_leaf, "A", 0}, {cl_disallow_and, "B", 0}}},
        {"DISALLOW A OR (B AND C)",
         {{cl_disallow_const, nullptr, 4},
          {cl_disallow_leaf, "A", 0},
          {cl_disallow_leaf, "B", 0},
          {cl_disallow_and, "C", 0},
          {cl_disallow_or, nullptr, 0}}},
        {"DISALLOW ANY2(A, B.X, C) AND NEG D",
         {{cl_disallow_const, nullptr, 6},
          {cl_disallow_leaf, "A", 0},
          {cl_disallow_leaf, "B.X", 0},
          {cl_disallow_leaf, "C", 0},
          {cl_disallow_any2, nullptr, 3},
          {cl_disallow_neg, "D", 0},
          {cl_disallow_and, nullptr, 0}}},
        // Two clauses are one, joined by OR; the header counts every node after it.
        {"DISALLOW A AND B DISALLOW NOT C",
         {{cl_disallow_const, nullptr, 4},
          {cl_disallow_leaf, "A", 0},
          {cl_disallow_and, "B", 0},
          {cl_disallow_not, "C", 0},
          {cl_disallow_or, nullptr, 0}}},
        // Keywords in any case; names in the case context keep theirs, and the token that
        // ends the expression is still a clause keyword.
        {"CASEQUALIFIERS QUALIFIER a QUALIFIER b DISALLOW a and b qualifier c",
         {{cl_disallow_const, nullptr, 2}, {cl_disallow_leaf, "a", 0}, {cl_disallow_and, "b", 0}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.clauses);
        ASSERT_EQ(compile(std::string("DEFINE VERB V ") + c.clauses + "\n"), 9) << reply_text();
        const cl_syntax_info *x = syntax(verb_syntax("V"));
        // Index 1 is the header, as cl_end() emptied the tables after the case before; index 0 is
        // not used for a node.
        ASSERT_EQ(x->cl_disallow, 1);
        // The number in use includes the header, so it is one more than the number the header
        // holds.
        EXPECT_EQ(cl_master_table->disallow_use, static_cast<int32_t>(c.nodes.size()));
        for (size_t i = 0; i < c.nodes.size(); ++i) {
            SCOPED_TRACE(i);
            const cl_disallow_node *n = node(static_cast<int32_t>(i) + 1);
            EXPECT_EQ(n->cl_op, c.nodes[i].op);
            // Reads the union according to the operator: a name where one is expected, a number
            // for CONST and ANY2. A bare AND or OR has neither, so only its operator is compared.
            if (c.nodes[i].name != nullptr) {
                EXPECT_STREQ(n->u.cl_name, c.nodes[i].name);
            } else if (c.nodes[i].op == cl_disallow_const || c.nodes[i].op == cl_disallow_any2) {
                EXPECT_EQ(n->u.cl_value, c.nodes[i].value);
            }
        }
        cl_end();
    }
}

TEST_F(ClCompileTest, TracesDisallowNodesAboveLevelFive) {
    // Must come before init(), because the nodes are traced while the text is being compiled.
    capture_trace();
    write_file(path("t.cld"), "DEFINE VERB V DISALLOW A AND B\n");
    // The last argument is the trace level. The file is named without its ".cld".
    ASSERT_EQ(init(path("t"), "", "", 6), 9);
    const std::string trace = trace_text();
    // The header is token 1, so the first name gets number 2.
    EXPECT_NE(trace.find("New disallow token #2 LEAF \"A\" 0\n"), std::string::npos) << trace;
    // B is first stored as a leaf in token 3 and then turned into the AND node in place, which is
    // how the operator comes to hold the name.
    EXPECT_NE(trace.find("Overload disallow token #3 AND \"B\" 0\n"), std::string::npos) << trace;
    EXPECT_NE(trace.find("Disallow token table:\n"), std::string::npos);
    EXPECT_NE(trace.find("  Token #1 CONST \"\" 2\n"), std::string::npos) << trace;
}

// Compiles a large definition, saves it as an image, loads the image, and requires the same tables
// from both routes.
TEST_F(ClCompileTest, FortyVerbsThroughAnImage) {
    const std::string fixture = std::string(ORVE_FIXTURES) + "/cmdline/forty_verbs";
    ASSERT_EQ(init(fixture), 9) << reply_text();
    const cl_master_record *m = cl_master_table;
    EXPECT_EQ(m->type_size, 1024); // from forty_verbs.cop
    EXPECT_EQ(type(m->verb_base)->cl_value.cl_count, 40);
    // A verb that must not have come through: the lookup gives 0.
    EXPECT_EQ(verb_syntax("NEVER_COMPILED"), 0);
    EXPECT_STREQ(m->cl_ident, "X6.2-1");
    EXPECT_STREQ(m->cl_module, "QOVA_COMMANDS");
    const int32_t scope = member(syntax(verb_syntax("CLEAN"))->cl_qualifiers, "SCOPE");
    ASSERT_NE(scope, 0);
    EXPECT_EQ(type(scope)->cl_value.cl_flags & CL_LIST, CL_LIST); // joined by "!+!"

    // Everything needed for the comparison is copied out here, since the tables behind m go away
    // with cl_end(). Each copy covers the entries in use and not the size allocated.
    const std::vector<char> bytes = cl_image_bytes(m);
    const std::string syntaxes(reinterpret_cast<const char *>(m->syntax_def),
                               sizeof(cl_syntax_info) * static_cast<size_t>(m->syntax_use));
    const std::string types(reinterpret_cast<const char *>(m->type_def),
                            sizeof(cl_type_info) * static_cast<size_t>(m->type_use));
    const std::string nodes(reinterpret_cast<const char *>(m->disallow_def),
                            sizeof(cl_disallow_node) * static_cast<size_t>(m->disallow_use));
    const int32_t verb_base = m->verb_base;
    cl_end();

    write_bytes(path("cmds.img"), bytes);
    // The variable holds the path of the image, and init() below is given the variable's name.
    setenv("ORVE_COMMAND_DATA", path("cmds.img").c_str(), 1);
    ASSERT_EQ(init(fixture, "", "ORVE_COMMAND_DATA"), 9) << reply_text();
    // Without this check the test would prove little: the definition text is still at hand, and
    // compiling it again would give equal tables too.
    ASSERT_EQ(cl_config_read, config_mapped);
    const cl_master_record *l = cl_master_table;
    EXPECT_EQ(l->verb_base, verb_base);
    // A comparison of raw bytes, so the indexes inside the entries must be unchanged as well, and
    // verb_base still points at the same header.
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(l->syntax_def),
                          sizeof(cl_syntax_info) * static_cast<size_t>(l->syntax_use)),
              syntaxes);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(l->type_def),
                          sizeof(cl_type_info) * static_cast<size_t>(l->type_use)),
              types);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(l->disallow_def),
                          sizeof(cl_disallow_node) * static_cast<size_t>(l->disallow_use)),
              nodes);
    // The label table was not copied before, so only its size and its presence are checked.
    EXPECT_EQ(l->label_size, 128);
    EXPECT_NE(l->label_name_def, nullptr);
}
