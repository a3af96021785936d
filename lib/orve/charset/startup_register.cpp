/* startup_register.cpp - hands the character-set start-up routines to the configuration's
 * slots (config/startup.h) when the library is loaded: the force switch, ch_init and the reply
 * fetch; and makes ch_find_charset the charset finder of the channel keywords.
 */
#include "charset/charset.h"
#include "config/channel_keywords.h"
#include "config/startup.h"

namespace {

[[maybe_unused]] const bool registered = [] {
    mm_startup_routines &r = mm_startup_hooks();
    r.ch_set_force_config_read = ch_set_force_config_read;
    r.ch_init = ch_init;
    r.ch_rrply = ch_rrply;
    mm_set_charset_finder(ch_find_charset);
    return true;
}();

} // namespace
