/* ownership.cpp - the owner rule for files that a personal alias list names.
 *
 * A personal list belongs to one user, but the library that reads it may read any file of the
 * system (the option file with the directory bind password among them). So a file that such a
 * list pulls into headers or members counts only when it belongs to the list's user (the
 * context's mm_username) or is readable by everyone; anything else counts as a file that cannot
 * be opened. The check is made on the open descriptor (fstat), so a name swapped after the
 * check changes nothing.
 * mm_alias_open_list opens a list through the URL layer and holds a personal list's file list
 * (and, through the mark it sets, its includes) to the rule: -1 when the file fails it.
 */
#include "alias/alias.h"

#include "rewrite/urls.h"

#include <pwd.h>
#include <sys/stat.h>

#include <string>
#include <vector>

bool mm_alias_file_allowed(const mm_context *context, int fd) {
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0) return false;
    if ((st.st_mode & S_IROTH) != 0) return true;
    if (context == nullptr || context->mm_username.length <= 0) return false;
    const std::string name(context->mm_username.body, static_cast<size_t>(context->mm_username.length));
    struct passwd pw {};
    struct passwd *found = nullptr;
    std::vector<char> buffer(16384);
    if (getpwnam_r(name.c_str(), &pw, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
        return false;
    return st.st_uid == found->pw_uid;
}

int32_t mm_alias_open_list(mm_context *context, int32_t *index, const bigvstring *url, int32_t flags,
                           bool private_list) {
    const int32_t r = mmc_open_url(context, index, url, flags);
    if (r != 1 || !private_list || mm_url_contexts[*index].url_type != mm_url_file) return r;
    mm_url_context_type &u = mm_url_contexts[*index];
    FILE *f = u.u.file_data.file_stack.files[0];
    if (f == nullptr || !mm_alias_file_allowed(context, fileno(f))) {
        mmc_close_url(context, *index, mm_url_same);
        *index = 0;
        return -1;
    }
    u.url_flags |= MM_ALIAS_OWNER_CHECK;
    return 1;
}
