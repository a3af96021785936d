/* startup_register.cpp - hands the alias layer's subaddress template to the recipient layer and
 * its expansion to the URL layer when the library is loaded, so that every mm_catsubaddress call
 * (the list envelope sender template among them) runs it, and mailto: URLs and the envelope's
 * local-user check expand through the aliases.
 */
#include "alias/alias.h"
#include "submit/recipient.h"

namespace {

[[maybe_unused]] const bool registered = [] {
    mm_set_catsubaddress_routine(mm_alias_catsubaddress);
    mm_alias_register_expansion();
    return true;
}();

} // namespace
