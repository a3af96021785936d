/* msgfile.h - the job-controller reservation of a named queue file, shared by the calls that
 * open or remove a file by its name.
 *
 * api_reserve_file(file): in job-controller mode (queue_cache_mode 2) reserves the file;
 * ORVE__OK when it may be opened (also in the other modes, which reserve nothing), ORVE__AGN
 * when the job controller reports it busy, ORVE__NO for an unexpected answer (anything but
 * ORVE__OK, ORVE__NOCHANNEL, ORVE__NET and ORVE__EOF).
 * api_release_file(file): gives a reservation back after the file did not open.
 */
#ifndef ORVE_API_MSGFILE_H
#define ORVE_API_MSGFILE_H

#include <orve/orve_types.h>

#include <cstdint>

int32_t api_reserve_file(const vstring *file);
void api_release_file(const vstring *file);

#endif
