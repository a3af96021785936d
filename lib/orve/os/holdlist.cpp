/* holdlist.cpp - reading and changing the hold list file over the locked-file layer.
 *
 * Functions: get_hold_list, os_get_hold_list (reading), change_hold_file (the file part of a
 * change), os_change_hold_list (the job controller first, then the file).
 *
 * The file is opened for an update with the exclusive lock taken at open, so that the list
 * that is changed is the list that is replaced. Every path closes the record it opened.
 */
#include "os/holdlist.h"

#include "core/vstring.h"
#include "os/jbcseam.h"
#include "os/os_mutexes.h"
#include "os/tailor.h"

#include <orve/os_environment.h>
#include <orve/qova_err.h>

#include <cerrno>
#include <cstring>
#include <string_view>

namespace {

constexpr int32_t jbc_mode = 2;
// Open flags of an update: read, write, update, and the exclusive lock from the start.
constexpr int update_flags = AF_READ | AF_WRITE | AF_UPDATE | AF_EXLOCK;

// get_hold_list, also telling whether the file holds more than the part read.
int read_list(AFILE **af, vstring *fspec, int flags, bool do_close, bigvstring *list,
              bool *truncated) {
    *af = nullptr;
    fspec->length = 0;
    list->length = 0;
    if (truncated != nullptr) *truncated = false;
    vstring path;
    if (os_get_tailors("ORVE_HOLD", &path) != 1) return 0;
    *fspec = path;
    if (afopen(fspec->body, fspec->length, flags | AF_READ, af) != AF_OK) {
        const int err = errno;
        *af = nullptr;
        return err == ENOENT || err == ENOTDIR ? 0 : -1;
    }
    ssize_t n = afread(*af, list->body + 1, OS_HOLD_READ_MAX);
    if (n == OS_HOLD_READ_MAX && truncated != nullptr) {
        char more;
        *truncated = afread(*af, &more, 1) > 0;
    }
    if (do_close) afclose(af);
    if (n < 0) {
        if (!do_close) afclose(af);
        return -1;
    }
    if (n > 0) {
        list->body[0] = '\n';
        list->length = static_cast<int32_t>(n) + 1;
        if (list->body[n] != '\n' && n < OS_HOLD_READ_MAX) list->body[list->length++] = '\n';
    }
    return 0;
}

// Writes content to the companion file and renames it over the list; the old record is
// closed in every outcome. 0 done, -1 the finished update could not be put in place, -3 an
// earlier step failed.
int replace_content(AFILE **af, std::string_view content) {
    AFILE *fresh = nullptr;
    if (afupdateBegin(*af, &fresh) != AF_OK) {
        afupdateCancel(*af, &fresh);
        afclose(af);
        return -3;
    }
    const bool written =
        afwrite(fresh, content.data(), content.size()) == static_cast<ssize_t>(content.size()) &&
        (!os_environment.mm_fsync || afsync(fresh) == AF_OK);
    if (!written) {
        afupdateCancel(*af, &fresh);
        afclose(af);
        return -3;
    }
    if (afupdateEnd(af, &fresh, 0) != AF_OK) {
        if (*af != nullptr) afclose(af);
        return -1;
    }
    if (fresh != nullptr) afclose(&fresh);
    return 0;
}

// Creates the list with content; -3 when any step fails (nothing is left behind).
int create_list(const vstring &fspec, std::string_view content) {
    AFILE *fresh = nullptr;
    if (afupdateCreate(fspec.body, fspec.length, AF_WRITE, &fresh) != AF_OK) return -3;
    const bool written =
        afwrite(fresh, content.data(), content.size()) == static_cast<ssize_t>(content.size()) &&
        (!os_environment.mm_fsync || afsync(fresh) == AF_OK);
    if (!written) {
        afcloseDelete(&fresh);
        return -3;
    }
    if (afupdateEnd(nullptr, &fresh, 0) != AF_OK) {
        if (fresh != nullptr) afcloseDelete(&fresh);
        return -3;
    }
    afclose(&fresh);
    return 0;
}

// Closes and removes the list; 0, or -3 when the name could not be removed.
int delete_list(AFILE **af) {
    if (*af == nullptr) return 0;
    return afcloseDelete(af) == AF_OK ? 0 : -3;
}

} // namespace

int get_hold_list(AFILE **af, vstring *fspec, int flags, bool do_close, bigvstring *hold_list) {
    return read_list(af, fspec, flags, do_close, hold_list, nullptr);
}

int os_get_hold_list(bigvstring *hold_list) {
    AFILE *af = nullptr;
    vstring fspec;
    return get_hold_list(&af, &fspec, AF_READ, true, hold_list);
}

int change_hold_file(const char *channel, int chanlen, bool do_remove) {
    if (channel == nullptr || chanlen < 1 || chanlen > OS_HOLD_NAME_MAX) return -2;
    char name[OS_HOLD_NAME_MAX];
    for (int i = 0; i < chanlen; ++i)
        name[i] = static_cast<char>(lower_case(static_cast<unsigned char>(channel[i])));
    char padded[OS_HOLD_NAME_MAX];
    std::memset(padded, ' ', sizeof padded);
    std::memcpy(padded, name, static_cast<size_t>(chanlen));
    if (os_lookup_channel(padded) == nullptr) return -5;

    std::string search = "\n" + std::string(name, static_cast<size_t>(chanlen)) + "\n";
    orve::mutex_guard guard(&os_new_mutex);
    AFILE *af = nullptr;
    vstring fspec;
    bigvstring list;
    bool truncated = false;
    if (read_list(&af, &fspec, update_flags, false, &list, &truncated) != 0) return -1;
    if (fspec.length == 0) return do_remove ? 1 : -1;

    std::string_view text(list.body, static_cast<size_t>(list.length));
    if (do_remove && text.empty()) {
        delete_list(&af);
        return 1;
    }
    if (do_remove && truncated) {
        // Rewriting the part that was read would drop the holds beyond it.
        afclose(&af);
        return -4;
    }
    const size_t at = text.find(search);
    if ((do_remove && at == std::string_view::npos) ||
        (!do_remove && at != std::string_view::npos)) {
        if (af != nullptr) afclose(&af);
        return 1;
    }

    if (do_remove) {
        if (text == search) return delete_list(&af);
        std::string rest(text.substr(0, at + 1));
        rest.append(text.substr(at + search.size()));
        if (rest.size() <= 1) return delete_list(&af);
        return replace_content(&af, std::string_view(rest).substr(1)) == 0 ? 0 : -3;
    }

    if (list.length + chanlen + 1 > OS_HOLD_LIST_MAX) {
        if (af != nullptr) afclose(&af);
        return -4;
    }
    std::string content(text.empty() ? std::string_view() : text.substr(1));
    content.append(name, static_cast<size_t>(chanlen));
    content.push_back('\n');
    if (af != nullptr) return replace_content(&af, content);
    return create_list(fspec, content);
}

int os_change_hold_list(const char *channel, int chanlen, bool do_remove) {
    if (channel == nullptr || chanlen < 1 || chanlen > OS_HOLD_NAME_MAX) return -2;
    if (os_environment.queue_cache_mode == jbc_mode) {
        const int st = do_remove ? os_jbc_release(channel, chanlen) : os_jbc_hold(channel, chanlen);
        if (st == ORVE__NOCHANNEL) return -5;
        if (st != ORVE__OK && st != ORVE__NET) return -3;
    }
    return change_hold_file(channel, chanlen, do_remove);
}
