/* md_algorithms.h - the digest algorithm codes (stored and passed as 32-bit values).
 *
 * Provisional home of the enumeration until the module of digest names is in place; it keeps
 * exactly the codes and names that module uses, so that the switch is a change of include.
 */
#ifndef ORVE_AUTH_MD_ALGORITHMS_H
#define ORVE_AUTH_MD_ALGORITHMS_H

#include <cstdint>

enum md_algorithms : int32_t {
    md2 = 0,
    md4 = 1,
    md5 = 2,
    sha = 3,
    haval = 4,
    rmd128 = 5,
    rmd160 = 6,
    tiger = 7,
    mdnone = 8,
};

#endif
