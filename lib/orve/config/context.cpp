/* context.cpp - the process-wide default submission context and the local channel records.
 *
 * All three start nil: the submission layer creates the default context, start-up sets the
 * local channel from local_channel_index. Nothing here allocates.
 */
#include "config/context.h"

mm_context *mm_context_default = nullptr;
mm_channel *mm_local_channel = nullptr;
mm_channel *mm_extra_local_channel = nullptr;
