/* clparse.h - parsing command lines against the loaded command definitions, the result labels
 * and their queries, the usage text, and the start-up of the utilities.
 *
 * cl_parse(line, style) matches one line: the verb (abbreviations allowed), then qualifiers and
 * positional parameters in any order; it records labels ("$VERB", qualifier and parameter
 * names, keyword values, defaults) and answers 9, or the failing reply value with the text in
 * cl_global_reply (cl_rrply copies it). Style: low five bits 1 or 3 slash style (/NAME=value),
 * 2 or 4 dash style (-name value), 0 taken as 2; bit 32: rest-of-line values never stop
 * early; bit 64: collect the usage text that cl_usage writes.
 *
 * Queries (labels of the last parse): cl_present gives a label's status (9 present, 112
 * defaulted, 113 joined by "+", 178 absent, 179 negated; 201 no such label); cl_get_value also
 * its value and walks LIST values on repeated calls; cl_get_int reads the value as an integer
 * (194 when it is none); cl_bigget_value into a bigvstring. Names are upper-cased unless the
 * definitions are case-sensitive.
 *
 * cl_get_foreign builds "prefix arg1 arg2 ..." from the process arguments, quoting arguments
 * with blanks; it refuses (false) an argument over 256 characters or a line over 4096 rather
 * than cutting them. cl_qova_setup / cl_zaro_setup load the utility's definitions, parse its
 * command line and, per `eoe`, stop the process on a failure.
 *
 * Not thread-safe by contract: one parse and its labels per process.
 */
#ifndef ORVE_CMDLINE_CLPARSE_H
#define ORVE_CMDLINE_CLPARSE_H

#include <orve/cmdline.h>

#include "cmdline/cldefs.h"

#include <cstdio>
#include <string>
#include <vector>

// Style bits above the style number.
constexpr int32_t CL_STYLE_WHOLE_REST = 32;
constexpr int32_t CL_STYLE_USAGE = 64;

// The start-up (cl_set_process_arguments, cl_qova_setup) and the label queries are installed
// for the utilities: <orve/cmdline.h>.

ORVE_API rp_replyval cl_parse(hugevstring *line_, int32_t style_);


ORVE_API void cl_catflags(vstring *st, char sep, uint32_t flags);
ORVE_API void cl_dump(FILE *ofile);

ORVE_API bool cl_get_foreign(const char *prefix, hugevstring *line);
ORVE_API void cl_zaro_setup(int32_t eoe);

#endif
