/* charset_tables.h - the small character-set tables of the tests, and the tests' writer of
 * compiled character-set images.
 *
 * copy_charset_tables(table_dir): copies the files of tests/fixtures/charset (character
 * names, substitutions, definitions, the name content file names.txt, magic.dat, countries,
 * languages, maximum_charset.dat, the PostScript names charsets_ps.txt) into `table_dir`,
 * which the tailor file's ORVE_TABLE must name, and returns the tailor line that names the name content file. Every start-up that
 * runs the real ch_init needs them.
 *
 * The compiler of images is a utility outside the library; tests build their images with
 * build_charset_image instead: the 200-byte header with `version` in its first ten bytes,
 * then each table of the record (used entries of the counted tables, whole symbol tables and
 * fixed tables), each 8-byte aligned, the header's table fields holding their offsets; a
 * table without entries is written as offset 0.
 */
#ifndef ORVE_TEST_CHARSET_TABLES_H
#define ORVE_TEST_CHARSET_TABLES_H

#include "charset/charset.h"

#include <string>

namespace orve_test {

std::string copy_charset_tables(const std::string &table_dir);

std::string build_charset_image(const ch_master_record &rec,
                                const char *version = CH_VERSION_STRING);
void write_charset_image(const std::string &path, const ch_master_record &rec,
                         const char *version = CH_VERSION_STRING);

} // namespace orve_test

#endif
