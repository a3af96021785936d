/* image.cpp - reload of a newer compiled configuration image and the file-member table (see
 * image.h for the contract).
 *
 * Functions: mm_reload_configuration, mm_add_file_member, mm_dump_file_members.
 * The reload never exchanges a group of tables unless it holds every writer side, and never
 * unmaps an image that a reader may still be using: a writer that gives up leaves the old
 * configuration in place and the new image unmapped.
 */
#include "config/image.h"

#include <memory>

#include "config/pools.h"
#include "config/rwcontrol.h"
#include "core/compare.h"
#include "core/lists.h"
#include "core/vstring.h"
#include "os/osmsg.h"
#include "os/tailor.h"

// Swaps newly compiled tables into a running process and collects the names and times of
// configuration files. A reload maps the image into slot 2, relocates it into a private record,
// copies the exchanged table pointers into mm_master_table under three write locks and then shifts
// the handle to slot 1. File names go onto a linked list while the text files are read and are
// later moved into the record's table. The reload mutex keeps two reloads from sharing slot 2.
os_mmap_handle_t *mm_compiled_configurations[3] = {nullptr, nullptr, nullptr};
OS_MUTEX mm_reload_mutex;
vstringl *mm_file_member_list = nullptr;

namespace {

void operator_message(const char *text) {
    vstring msg;
    orve::cs_sets(&msg, text);
    os_sndopr(&msg, mm_master_table ? mm_master_table->sndopr_priority : 0);
}

constexpr const char *BADCONFIG = "BADCONFIG, Attempt to map new configuration failed.";
constexpr const char *BADCONFIGLOAD = "BADCONFIGLOAD, Attempt to load new configuration failed.";

// An empty slot is passed over: at the first reload slot 1 holds nothing yet.
void unmap(os_mmap_handle_t **h) {
    if (*h == nullptr) return;
    int err = 0;
    os_unmap_file(h, false, false, &err);
    *h = nullptr;
}

// Maps the newer image into slot 2 and exchanges its tables into the live record.
void reload_locked() {
    mm_master_record *live = mm_master_table;
    if (live == nullptr) return;
    vstring name, path;
    orve::cs_sets(&name, "ORVE_CONFIG_DATA");
    resolve(&path, &name, false, false);
    void *start = nullptr;
    size_t length = 0;
    int err = 0;
    if (os_map_file(&mm_compiled_configurations[2], 0, &path, 0, &start, &length, false, &err) != 1) {
        mm_compiled_configurations[2] = nullptr;
        operator_message(BADCONFIG);
        return;
    }
    // The image is relocated into a record of its own, so a refused image leaves the live one
    // untouched; the length test comes first because an image must hold more than the bare record.
    std::unique_ptr<mm_master_record> fresh(new (std::nothrow) mm_master_record());
    if (length <= MM_MASTER_RECORD_SIZE || !fresh ||
        !mm_adjust_loaded_table(fresh.get(), start, length)) {
        operator_message(BADCONFIGLOAD);
        unmap(&mm_compiled_configurations[2]);
        return;
    }
    if (!mm_lock_write(&mm_mapping_control)) {
        operator_message(BADCONFIGLOAD);
        unmap(&mm_compiled_configurations[2]);
        return;
    }
    // Locks are taken in the order mapping, general, option and given back in reverse. Each
    // failing step releases those already held before it unmaps slot 2.
    if (!mm_lock_write(&mm_general_control)) {
        mm_unlock_write(&mm_mapping_control);
        operator_message(BADCONFIGLOAD);
        unmap(&mm_compiled_configurations[2]);
        return;
    }
    if (!mm_lock_write(&mm_option_control)) {
        mm_unlock_write(&mm_general_control);
        mm_unlock_write(&mm_mapping_control);
        operator_message(BADCONFIGLOAD);
        unmap(&mm_compiled_configurations[2]);
        return;
    }
    const mm_master_record &n = *fresh;
    live->map_names_size = n.map_names_size;
    live->map_names = n.map_names;
    live->map_string_pool = n.map_string_pool;
    live->map_wild_pool = n.map_wild_pool;
    live->map_count = n.map_count;
    // The compiled patterns belong with the entries that index them.
    live->wild_pool_size = n.wild_pool_size;
    live->wild_pool_use = n.wild_pool_use;
    live->wild_pool = n.wild_pool;
    live->use_text_databases = n.use_text_databases;
    live->general_data = n.general_data;
    live->general_member = n.general_member;
    live->general_data_size = n.general_data_size;
    live->reverse_data = n.reverse_data;
    live->reverse_member = n.reverse_member;
    live->reverse_data_size = n.reverse_data_size;
    live->forward_data = n.forward_data;
    live->forward_member = n.forward_member;
    live->forward_data_size = n.forward_data_size;
    // The data tables hold handles into pool 3, so the pools must change under the same locks; an
    // old handle used on a new pool could give another string.
    for (int p : {1, 3}) {
        live->string_pool_size[p] = n.string_pool_size[p];
        live->string_pool_use[p] = n.string_pool_use[p];
        live->string_pool[p] = n.string_pool[p];
    }
    mm_unlock_write(&mm_option_control);
    mm_unlock_write(&mm_general_control);
    mm_unlock_write(&mm_mapping_control);
    // No reader can hold a pointer into the previous reload's image any more.
    unmap(&mm_compiled_configurations[1]);
    // Slot 0 stays mapped because the tables that were not exchanged still point into it.
    mm_compiled_configurations[1] = mm_compiled_configurations[2];
    mm_compiled_configurations[2] = nullptr;
}

} // namespace

void mm_reload_configuration() {
    os_lock_mutex(&mm_reload_mutex);
    // The flag is tested under the mutex: a second thread that waited finds it cleared and does
    // not load again. It is cleared after a failure too, so a bad image is tried once per request.
    if (mm_environment.reload_needed) reload_locked();
    mm_environment.reload_needed = 0;
    os_unlock_mutex(&mm_reload_mutex);
}

void mm_add_file_member(const vstring *line, int32_t filetime) {
    if (orve::cs_len(line) < 1 || !mm_environment.force_config_read) return;
    for (const vstringl *p = mm_file_member_list; p != nullptr; p = p->link) {
        // A name already listed keeps the time of its first record.
        if (p->val.length == line->length && vstringequal(&p->val, 1, line, 1)) return;
    }
    vstringl *node = nullptr;
    new_vstringl_cache(&node);
    copyvstring(&node->val, line);
    // The time travels in the pointer field itself, as a number and not an address;
    // mm_dump_file_members casts it back.
    node->index = reinterpret_cast<void *>(static_cast<intptr_t>(filetime));
    node->link = mm_file_member_list;
    mm_file_member_list = node;
}

rp_replyval mm_dump_file_members() {
    if (mm_file_member_list == nullptr) return RP_OK;
    mm_master_record *m = mm_master_table;
    while (mm_file_member_list != nullptr) {
        // A node leaves the list only after its slot and name are stored. On a failure it and the
        // nodes behind it stay listed, and release_loaded disposes of them.
        vstringl *node = mm_file_member_list;
        void *block = m->file_member;
        if (!mm_check_array_size(m->file_member_use, &m->file_member_size, MM_FILE_MEMBER_MAX, 1,
                                 sizeof(mm_file_member_type), &block)) {
            mm_set_reply(201, "no room in file member table for file string ", node->val.body,
                         orve::cs_len(&node->val));
            return 201;
        }
        m->file_member = static_cast<mm_file_member_type *>(block);
        mm_file_member_type &e = m->file_member[m->file_member_use++];
        e.file_time = static_cast<int32_t>(reinterpret_cast<intptr_t>(node->index));
        e.file_name = mm_put_pool_string(&node->val, 0, false);
        if (e.file_name <= 0) {
            mm_set_reply(201, "no room in pool for file member string ", node->val.body,
                         orve::cs_len(&node->val));
            return 201;
        }
        mm_file_member_list = node->link;
        node->link = nullptr;
        dispose_vstringl_cache(&node);
    }
    return 96;
}
