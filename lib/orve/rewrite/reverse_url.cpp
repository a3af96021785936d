/* reverse_url.cpp - the REVERSE_URL directory lookup (see reverse_url.h). */
#include "rewrite/reverse_url.h"

namespace orve::reverse {

void directory_lookup(mm_context *, vstring *, int32_t, vstring *, bool) {}
bool header_lookup(mm_context *, vstring *, vstring *, int32_t) { return false; }

} // namespace orve::reverse
