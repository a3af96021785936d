/* x400_entry.h - the key tables of the X.400 entry modes (fax, mail router, printer, X.400),
 * each sorted by name and used with rows 1..n; the entry calls are in <orve/qova.h>.
 */
#ifndef ORVE_API_X400_ENTRY_H
#define ORVE_API_X400_ENTRY_H

#include "x400/avpl.h"

#include <orve/orve_types.h>

struct ap_mailbox;

extern const ORkeyname FAX_key_names[13];
extern const ORkeyname MR_key_names[33];
extern const ORkeyname prt_key_names[16];
extern const ORkeyname X40084_key_names[25];

// The whole local part of a mailbox's address, without quotes (the text an O/R address is
// read from); false when the mailbox has no address.
bool x400_mailbox_local_part(const ap_mailbox *m, vstring *local);

#endif
