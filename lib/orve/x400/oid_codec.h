/* oid_codec.h - the object-identifier codec that the trace and EIT code uses (installed into
 * x400_oid_hooks() when the library is loaded): identifiers read in the dotted or named form,
 * written in the named form with the names of the OID table.
 */
#ifndef ORVE_X400_OID_CODEC_H
#define ORVE_X400_OID_CODEC_H

#include <orve/orve_api.h>

#include "x400/trace.h"

ORVE_API const x400_oid_routines &x400_oid_codec();

#endif
