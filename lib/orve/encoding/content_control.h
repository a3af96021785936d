/* content_control.h - the limits on the parameter values that the Content-Type and
 * Content-Disposition writers put out (see mimefields.h). The record is a sub-record of the
 * channel record (config/channel.h) and so part of the compiled configuration image: four
 * 32-bit fields in this order.
 */
#ifndef ORVE_ENCODING_CONTENT_CONTROL_H
#define ORVE_ENCODING_CONTENT_CONTROL_H

#include <cstdint>

struct content_control {
    int32_t max_name_parameter_length;
    int32_t max_parameter_length;
    int32_t parameter_format;
    int32_t spare;
};

#endif
