/* startup_texts.cpp - the texts start-up gives about a file or a logical name, and the notes
 * a process says once (see startup_texts.h).
 *
 * Holds: the mark that the working-directory note of ORVE_DB_TMP was made (once a process).
 */
#include "config/startup_texts.h"

#include <atomic>
#include <cstring>
#include <unistd.h>

#include "config/master.h"
#include "core/fatal.h"
#include "core/vstring.h"
#include "os/tailor.h"

namespace {

std::string reason_text(int error) {
    char buf[256];
    return strerror_r(error, buf, sizeof buf);
}

std::string tailor_path() {
    vstring tailor{};
    os_tailor_file_name(&tailor);
    return orve::vtext(tailor);
}

std::atomic<bool> database_noted{false};

} // namespace

std::string mm_file_text(const std::string &text, const vstring &file, int error) {
    const std::string reason = ": " + reason_text(error);
    if (orve::cs_len(&file) == 0) return text + reason;
    const std::string ref = orve::vtext(file);
    vstring resolved{};
    resolve(&resolved, &file, false, false);
    const std::string path = orve::vtext(resolved);
    const std::string logical = ref.substr(0, ref.find(':'));
    std::string itself = ref; // what a name the tailor file lacks resolves to
    if (itself.find(':') != std::string::npos) itself[itself.find(':')] = '/';
    vstring value{};
    std::string named = ref, after;
    if (os_get_tailors(logical.c_str(), &value) != 1 && path == itself) {
        after = " (no " + logical + " in the tailor file " + tailor_path() + ")";
    } else if (path != ref) {
        named = path;
        after = " (" + ref + ")";
    }
    std::string out = text;
    const size_t at = out.find(ref);
    if (at != std::string::npos) out.replace(at, ref.size(), named);
    else out += " " + named;
    return out + reason + after;
}

std::string mm_tailor_lacks(const char *name) {
    const std::string unread = os_tailor_unread_text();
    if (!unread.empty()) return std::string(name) + " is not set: " + unread;
    return std::string(name) + " is not in the tailor file " + tailor_path();
}

std::string mm_working_directory() {
    char dir[4096];
    return getcwd(dir, sizeof dir) != nullptr ? std::string(dir) : std::string("(unknown)");
}

void mm_note(const std::string &text) {
    orve::say_in_log_and_on_stderr(text.data(), text.size());
    // The value stays that of the call in progress: only the text is set.
    const rp_replyval value = mm_global_reply.rp_val;
    mm_set_reply(value, text.c_str());
}

void mm_note_working_directory_names() {
    vstring dir{};
    if (os_get_tailors("ORVE_DB_TMP", &dir) == 1 || database_noted.exchange(true)) return;
    mm_note(mm_tailor_lacks("ORVE_DB_TMP") + ": the database environment goes to " +
            orve::vtext(dir) + "/ in the working directory " + mm_working_directory());
}
