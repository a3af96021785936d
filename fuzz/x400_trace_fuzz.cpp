// Fuzzes the X.400 trace and EIT readers, and the address information file reader.
// Checks: a refused trace leaves no list; an accepted one has a "by" part, actions and a valid
// arrival date, and writes out again; EIT sets hold only the ten built-in bits and write out
// within the text; the address file reader keeps its blocks within their bounds, and what it
// read writes out and reads back to the same records.
#include "core/vstring.h"
#include "syntax/datetime.h"
#include "x400/addrinfo.h"
#include "x400/trace.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void require(bool ok) {
    if (!ok) std::abort();
}

std::string file_form(const x400_addr_info *info, const vstring *from) {
    char *buf = nullptr;
    size_t len = 0;
    FILE *f = open_memstream(&buf, &len);
    require(f != nullptr);
    x400_write_addr_info(f, info, from);
    std::fclose(f);
    std::string s(buf, len);
    std::free(buf);
    return s;
}

void read_form(const std::string &text, x400_addr_info **info, vstring *from) {
    FILE *f = fmemopen(const_cast<char *>(text.data()), text.size(), "r");
    if (text.empty()) f = std::fopen("/dev/null", "r");
    require(f != nullptr);
    x400_read_addr_info(f, info, from);
    std::fclose(f);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const char *text = reinterpret_cast<const char *>(data);
    bigvstring head;
    biginitstring(&head, text, static_cast<int32_t>(size > 1024 ? 1024 : size));
    bigvstringl *over = nullptr;
    bigvstringl **tail = &over;
    for (size_t at = 1024; at < size; at += 1024) {
        bigvstringl *n = static_cast<bigvstringl *>(std::calloc(1, sizeof(bigvstringl)));
        biginitstring(&n->val, text + at, static_cast<int32_t>(size - at > 1024 ? 1024 : size - at));
        *tail = n;
        tail = &n->link;
    }

    vstring by, attempted;
    AVPL by_avpl = nullptr, attempted_avpl = nullptr;
    bool deferred = false;
    time_vector arrival{}, deferred_time{};
    x400_eits_set eits = 0;
    oid_list *oids = nullptr;
    x400_trace_actions_set actions = 0;
    const bool ok = x400_decode_trace(&head, over, size & 1, &by, &attempted, &by_avpl,
                                      &attempted_avpl, &deferred, &arrival, &deferred_time, &eits,
                                      &oids, &actions);
    require(eits < (1u << X400_EIT_COUNT) && actions < (1u << X400_ACTION_COUNT));
    if (!ok) {
        require(by_avpl == nullptr && attempted_avpl == nullptr && oids == nullptr);
    } else {
        require((by.length > 0 || by_avpl != nullptr) && actions != 0 && arrival.valid == HE_VALID);
        bigvstring out;
        x400_encode_trace(&by, &attempted, by_avpl, attempted_avpl, 0, 0, nullptr, false,
                          deferred, &arrival, &deferred_time, eits, oids, actions, size & 1, &out);
        require(out.length >= 0 && out.length <= 1024);
    }
    x400_disp_avpl(&by_avpl);
    x400_disp_avpl(&attempted_avpl);
    x400_oid_hooks().dispose(&oids);

    x400_decode_eit(&head, over, &eits, &oids);
    require(eits < (1u << X400_EIT_COUNT));
    bigvstring eit_text;
    x400_encode_eit(eits, oids, &eit_text);
    require(eit_text.length >= 0 && eit_text.length <= 1024);
    x400_oid_hooks().dispose(&oids);
    while (over) {
        bigvstringl *n = over->link;
        std::free(over);
        over = n;
    }

    const std::string input(text, size);
    x400_addr_info *info = nullptr;
    vstring from;
    read_form(input, &info, &from);
    for (const x400_addr_info *r = info; r; r = r->link)
        for (const x400_addr_bytes *b = r->bytes; b; b = b->link)
            require(b->listsize >= 1 && b->listsize <= X400_ADDR_BLOCK &&
                    b->addrlist.length <= 4096);
    const std::string once = file_form(info, &from);
    x400_addr_info *again = nullptr;
    vstring from2;
    read_form(once, &again, &from2);
    require(file_form(again, &from2) == once);
    x400_dispose_addr_info(&info);
    x400_dispose_addr_info(&again);
    return 0;
}
