/* image.h - the compiled configuration image: mapping handles, reload, file members.
 *
 * mm_compiled_configurations holds three mapping handles: [0] the image mapped at start-up
 * (never unmapped while the process runs), [1] the image of the last reload, [2] the one being
 * loaded. mm_reload_configuration maps a newer image and exchanges only the mapping tables
 * (the wild pool with them), the general, reverse and forward data tables and string pools 1
 * and 3, under the writer sides of mm_mapping_control, mm_general_control and
 * mm_option_control. It takes all three writer sides before it changes anything, so that
 * either every group is exchanged or none is; the
 * previous reload's image is unmapped only after that. Failures go to the operator log:
 * "BADCONFIG, Attempt to map new configuration failed." and "BADCONFIGLOAD, Attempt to load new
 * configuration failed."; reload_needed is cleared in every case.
 *
 * File members: while text files are read with force_config_read set, every configuration file
 * and include file is recorded once (case-blind name) with its modification time in
 * mm_file_member_list (newest first); mm_dump_file_members moves them into the record's
 * file_member table (at most MM_FILE_MEMBER_MAX) with their names in pool 0: 9 with nothing
 * collected, 96 moved, 201 with mm_global_reply set.
 */
#ifndef ORVE_CONFIG_IMAGE_H
#define ORVE_CONFIG_IMAGE_H

#include <orve/orve_api.h>
#include <orve/orve_types.h>

#include "config/master.h"
#include "os/filemap.h"

constexpr int32_t MM_FILE_MEMBER_MAX = 8192;

ORVE_API extern os_mmap_handle_t *mm_compiled_configurations[3];
ORVE_API extern OS_MUTEX mm_reload_mutex;
extern vstringl *mm_file_member_list;

ORVE_API void mm_reload_configuration();
ORVE_API void mm_add_file_member(const vstring *line, int32_t filetime);
ORVE_API rp_replyval mm_dump_file_members();

#endif
