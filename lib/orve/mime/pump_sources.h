/* pump_sources.h - the sources that a template expansion may draw on: the flags argument of
 * mm_pumpvstring (rewrite/conversion.h) and of the conversion engine's pump routine
 * (da_pumpvstring_routine), which the engine calls for a service command.
 */
#ifndef ORVE_MIME_PUMP_SOURCES_H
#define ORVE_MIME_PUMP_SOURCES_H

#include <cstdint>

constexpr int32_t MM_PUMP_LITERAL = 1;
constexpr int32_t MM_PUMP_ENVIRONMENT = 2;
constexpr int32_t MM_PUMP_OPTIONS = 4;
constexpr int32_t MM_PUMP_MAPPING = 8;
constexpr int32_t MM_PUMP_DOPTIONS = 16;

#endif
