/* orve/cmdline.h - the command-line start-up of the MTA's utilities (C++).
 *
 * A utility keeps its command definitions (a .cld file) where the tailor file's ORVE_BIN names
 * and is started with:
 *
 *   cl_set_process_arguments(&args)  the arguments to parse (argv[1] on); without it they are
 *                                    read from the system.
 *   cl_qova_setup(eoe)               loads the utility's definitions (ORVE_BIN:qova.cld) and,
 *                                    unless eoe is below 0, parses its command line in dash
 *                                    style (-name=value). With eoe above 0 a bad line prints
 *                                    its reason and the usage text on the standard error
 *                                    stream and ends the process (through the program's fatal
 *                                    handler, else exit with the reply value).
 *
 * Then the labels of the parse are queried: cl_present gives a label's status (9 present,
 * 112 defaulted, 113 joined by "+", 178 absent, 179 negated, 201 no such label; a low byte
 * below 128 means given or defaulted), cl_get_value also its value and walks a list value on
 * repeated calls (a failure once it is used up), cl_get_int reads the value as an integer
 * (194 when it is none), cl_bigget_value into a bigvstring. cl_usage writes the usage text
 * collected by the parse, cl_rrply copies the reply of the last setup or parse (its value
 * and, for a failure, its text).
 *
 * Not thread-safe: one parse and its labels per process.
 */
#ifndef ORVE_CMDLINE_H
#define ORVE_CMDLINE_H

#ifndef __cplusplus
#error "<orve/cmdline.h> declares C++ entry points"
#endif

#include <orve/orve_api.h>
#include <orve/orve_types.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

ORVE_API void cl_set_process_arguments(const std::vector<std::string> *arguments);
ORVE_API void cl_qova_setup(int32_t eoe);

ORVE_API rp_replyval cl_present(const char *thing);
ORVE_API rp_replyval cl_get_value(const char *thing, vstring *tvalue);
ORVE_API rp_replyval cl_get_int(const char *thing, int32_t *ivalue);
ORVE_API rp_replyval cl_bigget_value(const char *thing, bigvstring *tvalue);
ORVE_API void cl_usage(FILE *outfile);
ORVE_API rp_replyval cl_rrply(rp_bufstruct *valstr);

#endif
