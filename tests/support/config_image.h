/* config_image.h - the tests' writer of compiled configuration images.
 *
 * The compiler of images is a utility outside the library; tests build their images with this
 * small writer instead: the record's value fields byte for byte, then each relocated table
 * whose element size and count the record gives, and string pools 0 to 3 (their used bytes),
 * each 8-byte aligned, with the record's table fields holding their offsets. Tables whose
 * element type belongs to a module the writer does not know yet are written as nil. A system
 * filter compiled in the relative form is written as its stored chunks followed by its
 * literal nodes at 512-byte slots (sieve_exp and sieve_str hold their offsets); one in the
 * pointer form cannot be stored and is left out. A text-loaded record is written whole.
 */
#ifndef ORVE_TEST_CONFIG_IMAGE_H
#define ORVE_TEST_CONFIG_IMAGE_H

#include "config/master.h"

#include <string>

namespace orve_test {

// The image bytes of `rec`, with `version` as its first bytes.
std::string build_config_image(const mm_master_record &rec,
                               const char *version = MM_VERSION_STRING);

// Writes the image to `path` (mode 0600: an image holds the directory bind password).
void write_config_image(const std::string &path, const mm_master_record &rec,
                        const char *version = MM_VERSION_STRING);

} // namespace orve_test

#endif
