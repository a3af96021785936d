/* qova_assoc.h - the record list of an association dump (one record per open association),
 * as the counter calls hand it to callers. Each record is allocated separately and chained
 * through `next`; the list is released with log_assoc_data_dump_dispose.
 *
 * Texts are NUL-terminated and their lengths are given beside them: channel_name is the
 * association's channel up to its first blank (empty when it has none), time_stamp and
 * application_info at most 40 characters, association_info (the association's name, its
 * transport text) at most 256.
 */
#ifndef ORVE_QOVA_ASSOC_H
#define ORVE_QOVA_ASSOC_H

#include <stdint.h>

#define QOVA_ASSOC_CHANNEL_MAX 32
#define QOVA_ASSOC_STAMP_MAX 40
#define QOVA_ASSOC_INFO_MAX 256
#define QOVA_ASSOC_APPLICATION_MAX 40

typedef struct QOVA_channel_associations {
    struct QOVA_channel_associations *next;
    int32_t index;  /* 1 for the first record */
    int32_t cindex; /* always -1 */
    int32_t channel_name_len;
    int32_t time_stamp_len;
    int32_t association_info_len;
    int32_t application_info_len;
    char channel_name[QOVA_ASSOC_CHANNEL_MAX + 1];
    char time_stamp[QOVA_ASSOC_STAMP_MAX + 1];
    char association_info[QOVA_ASSOC_INFO_MAX + 1];
    char application_info[QOVA_ASSOC_APPLICATION_MAX + 1];
} QOVA_channel_associations;

#endif
