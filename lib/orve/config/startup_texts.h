/* startup_texts.h - what start-up and the first uses of the configuration say about a file or
 * a logical name: the file and the reason first, then the rest, so that a text cut at the
 * reply's 255 characters loses only the least needed words; and the notes said once a process
 * about a setting that works but puts files where no one looks.
 *
 * mm_file_text(text, file, error): `text` with the file it is about (a logical file name such
 * as "ORVE_TABLE:charsets.txt") and the system's reason:
 *   "<text with the path>: <reason> (<logical name>)" when the name resolves to another path;
 *   "<text> <name>: <reason> (no <LOGICAL> in the tailor file <tailor path>)" when the tailor
 *   file lacks the logical name, which then resolves to itself;
 *   "<text>: <reason>" without a file.
 * The path takes the place of the logical name where `text` holds it, else it is appended.
 *
 * mm_tailor_lacks(name): "<name> is not in the tailor file <path>", or when no tailor file
 * could be read, "<name> is not set: " and why the tailor file could not be read.
 *
 * mm_working_directory(): the process's working directory, for the texts that say a file goes
 * there ("(unknown)" when it cannot be found).
 *
 * mm_note(text): a note a process says once: to the server log, to standard error and as the
 * process's failure text (QOVAgetErrorText without a message handle), with the reply value of
 * the call in progress kept. The caller keeps the "once".
 *
 * mm_note_working_directory_names(): once a process, when ORVE_DB_TMP is not in the tailor
 * file, notes that the database environment is made in the working directory.
 */
#ifndef ORVE_CONFIG_STARTUP_TEXTS_H
#define ORVE_CONFIG_STARTUP_TEXTS_H

#include <orve/orve_types.h>

#include <string>

std::string mm_file_text(const std::string &text, const vstring &file, int error);
std::string mm_tailor_lacks(const char *name);
std::string mm_working_directory();
void mm_note(const std::string &text);
void mm_note_working_directory_names();

#endif
