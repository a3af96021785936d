/* fruits.cpp - the fruits list reader (see fruits.h). */
#include "config/fruits.h"

#include "config/aliasfile.h"
#include "config/image.h"
#include "config/master.h"
#include "config/pools.h"
#include "core/blanks.h"
#include "core/vstring.h"
#include "os/linereader.h"
#include "os/osfile.h"

namespace {
// Fills the fruits list of the live configuration record from a text file. read_file_stack hands
// over lines from the main file and its includes, compress_blanks tidies them, and
// mm_put_pool_string turns each kept line into a handle stored in the array. The count, the array
// and its size belong to mm_master_table, so that record must exist before the call.
constexpr char FRUITS_FILE[] = "ORVE_FRUITS_LIST";
constexpr int32_t FRUITS_POOL = 0;
constexpr int32_t TRIM_AND_SKIP_EMPTY = 3;
} // namespace

void mm_read_fruits_file() {
    mm_master_record &m = *mm_master_table;
    // Zeroed before the open, so that a missing file leaves an empty list.
    m.fruits_use = 0;
    FILE *f = nullptr;
    vstring name{};
    orve::cs_sets(&name, FRUITS_FILE);
    int e1 = 0, e2 = 0;
    if (os_open_file(&f, &name, readconfig, 0, &e1, &e2) != 1) {
        mm_record_member(FRUITS_FILE, 0);
        return;
    }
    mm_record_member(FRUITS_FILE, e1);
    indirect_file_stack stack{};
    stack.first_ptr = &f;
    stack.index = 1;
    stack.names[0] = name;
    stack.report = false;
    stack.report_names = true;
    stack.trim = TRIM_AND_SKIP_EMPTY;
    stack.maxind = -FILE_STACK_DEPTH;
    const orve::byte_set comments = mm_comment_set();
    bool stopped = false;
    vstring line{};
    for (;;) {
        const int32_t r = read_file_stack(&stack, &comments, &line, &e1, &e2);
        if (r == 0) break;
        if (r == 2) {
            mm_add_file_member(&stack.names[stack.index - 1], 0);
            continue;
        }
        if (r != 1) continue;
        compress_blanks(&line, &line);
        if (line.length == 0) continue;
        m.fruits_use++;
        void *array = m.fruits;
        const bool room = mm_check_array_size(m.fruits_use, &m.fruits_size, MM_FRUITS_MAX, 1,
                                              sizeof(int32_t), &array);
        m.fruits = static_cast<int32_t *>(array);
        const int32_t handle = room ? mm_put_pool_string(&line, FRUITS_POOL, false) : 0;
        if (handle <= 0) {
            stopped = true;
            break;
        }
        m.fruits[m.fruits_use - 1] = handle;
    }
    close_file_stack(&stack);
    os_close_file(f);
    // The count was raised before room was checked, so a value that found none is taken back: if
    // the 8th value fails, the count returns to 7 and elements 0 to 6 hold the handles.
    if (stopped) m.fruits_use--;
}
