// The chunk store: record layout, room rule, readers across empty chunks, prefixes, in-place
// writes, line sources, the caches and blobs.
#include "mime/chunks.h"

#include <orve/os_environment.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

bigvstring line_of(const std::string &s) {
    bigvstring b{};
    b.length = static_cast<int32_t>(s.size());
    memcpy(b.body, s.data(), s.size());
    return b;
}

int32_t word_at(const da_chunk *c, int32_t at) {
    int32_t v;
    memcpy(&v, c->data + at, 4);
    return v;
}

struct chunk_list {
    da_chunk *first = nullptr, *last = nullptr;
    ~chunk_list() { da_dispose_chunk_list(&first); }
    void write(const std::string &s) {
        if (s.size() > 1024) {
            da_write_segment(&first, &last, s.data(), static_cast<int32_t>(s.size()));
            return;
        }
        const bigvstring b = line_of(s);
        da_write_line(&first, &last, &b);
    }
    std::vector<std::string> lines() {
        std::vector<std::string> out;
        da_chunk *c = first;
        int32_t pos = DA_CHUNK_START;
        int32_t *rec = nullptr;
        while (da_get_line(&c, &pos, &rec))
            out.emplace_back(reinterpret_cast<char *>(rec + 1), static_cast<size_t>(*rec));
        return out;
    }
    int chunks() const {
        int n = 0;
        for (da_chunk *c = first; c != nullptr; c = c->next) ++n;
        return n;
    }
};

TEST(Chunks, RecordLayoutAndRoomRule) {
    chunk_list l;
    l.write("");
    EXPECT_EQ(l.first->length, 12);
    EXPECT_EQ(word_at(l.first, 0), -1);
    EXPECT_EQ(word_at(l.first, 4), 0);
    EXPECT_EQ(word_at(l.first, 8), 0);
    EXPECT_EQ(word_at(l.first, 12), -1);
    l.write("abcde\n"); // a trailing LF stays; pad 2
    EXPECT_EQ(l.first->length, 12 + 6 + 2 + 8);

    // Fill with 1000-byte records, then one that exactly fills the rest, then one byte more.
    chunk_list f;
    const std::string k(1000, 'k');
    while (DA_CHUNK_DATA - (f.first ? f.first->length : 4) > 2 * 1020) f.write(k);
    const int32_t room = DA_CHUNK_DATA - f.first->length;
    const std::string exact(static_cast<size_t>(room - 12), 'e'); // multiple of 4: no pad
    ASSERT_EQ(exact.size() % 4, 0u);
    f.write(exact);
    EXPECT_EQ(f.chunks(), 1);
    EXPECT_EQ(f.first->length, DA_CHUNK_DATA - 4);
    f.write("x");
    EXPECT_EQ(f.chunks(), 2);
    EXPECT_EQ(f.lines().back(), "x");
}

TEST(Chunks, ReadersPassEmptyChunksAndStepBack) {
    chunk_list l;
    l.write("one");
    da_new_chunk_previous(l.last, &l.last->next); // an empty chunk in the middle
    l.last = l.last->next;
    da_new_chunk_previous(l.last, &l.last->next);
    l.last = l.last->next;
    // The writer appends into the (empty) last chunk.
    l.write("two");
    da_new_chunk_previous(l.last, &l.last->next); // and an empty one at the end
    l.last = l.last->next;
    EXPECT_EQ(l.lines(), (std::vector<std::string>{"one", "two"}));

    da_chunk *c = l.first;
    int32_t pos = DA_CHUNK_START;
    bigvstring b;
    while (da_read_line(&c, &pos, &b)) {
    }
    EXPECT_EQ(c, l.last);
    EXPECT_EQ(pos, DA_CHUNK_START);

    // Back from the end: "two", then across the empty chunk to "one", then no further.
    c = l.last->prev;
    pos = c->length;
    ASSERT_TRUE(da_previous_line(&c, &pos));
    EXPECT_EQ(word_at(c, pos), 3);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(c->data + pos + 4), 3), "two");
    ASSERT_TRUE(da_previous_line(&c, &pos));
    EXPECT_EQ(c, l.first);
    EXPECT_EQ(pos, DA_CHUNK_START);
    EXPECT_FALSE(da_previous_line(&c, &pos));
    EXPECT_EQ(pos, DA_CHUNK_START);

    // da_next_line stays on its record unless asked to skip.
    c = l.first;
    pos = DA_CHUNK_START;
    int32_t *rec = nullptr;
    ASSERT_TRUE(da_next_line(&c, &pos, false, &rec));
    ASSERT_TRUE(da_next_line(&c, &pos, false, &rec));
    EXPECT_EQ(std::string(reinterpret_cast<char *>(rec + 1), 3), "one");
    ASSERT_TRUE(da_next_line(&c, &pos, true, &rec));
    EXPECT_EQ(std::string(reinterpret_cast<char *>(rec + 1), 3), "two");
    EXPECT_FALSE(da_next_line(&c, &pos, true, &rec));

    da_chunk *none = nullptr;
    EXPECT_FALSE(da_read_line(&none, &pos, &b));
}

TEST(Chunks, PrefixPutAndReadAll) {
    chunk_list p;
    bigvstring b = line_of("first");
    da_write_prefix(&p.first, &p.last, &b);
    EXPECT_EQ(p.first, p.last);
    p.write("second");
    b = line_of("zeroth");
    da_write_prefix(&p.first, &p.last, &b);
    EXPECT_EQ(p.lines(), (std::vector<std::string>{"zeroth", "first", "second"}));
    // A full first chunk gets a new chunk in front.
    const std::string big(DA_CHUNK_DATA - p.first->length - 12 - 8, 'b');
    p.write(big.substr(0, big.size() & ~size_t{3}));
    b = line_of(std::string(1000, 'p'));
    da_write_prefix(&p.first, &p.last, &b);
    EXPECT_EQ(p.chunks(), 2);
    EXPECT_EQ(p.lines().front(), std::string(1000, 'p'));

    // In-place lines: the record moves back into the chunk before; one LF is dropped.
    chunk_list q;
    q.write("a");
    for (const char *s : {"b\n", "c"}) {
        bigvstring *slot = nullptr;
        da_put_start(&q.first, &q.last, &slot);
        *slot = line_of(s);
        da_put_finish(&q.first, &q.last, slot);
    }
    EXPECT_EQ(q.lines(), (std::vector<std::string>{"a", "b", "c"}));
    // Each in-place line opens a chunk: "b" moves back into the first, "c" into the second.
    EXPECT_EQ(q.first->length, 4 + 2 * 12);
    EXPECT_EQ(q.first->next->length, 4 + 12);
    EXPECT_EQ(q.chunks(), 3);

    // A line source: 139 at once leaves an empty chunk and gives 9; 170 is passed on.
    chunk_list r;
    EXPECT_EQ(da_read_all(&r.first, &r.last, nullptr, [](void *, bigvstring *) { return 139; }),
              DA_REPLY_OK);
    EXPECT_EQ(r.first->length, 4);
    int count = 0;
    EXPECT_EQ(da_read_all(&r.first, &r.last, &count,
                          [](void *ctx, bigvstring *slot) {
                              int &n = *static_cast<int *>(ctx);
                              if (n == 3) return 170;
                              *slot = line_of("line" + std::to_string(n++) + "\n");
                              return 9;
                          }),
              170);
    EXPECT_EQ(r.lines(), (std::vector<std::string>{"line0", "line1", "line2"}));
}

TEST(Chunks, HeaderChunksTakeNoBodyRecords) {
    chunk_list h;
    da_header_new_chunk(nullptr, &h.last);
    h.first = h.last;
    bigvstring b = line_of("Subject: x\n");
    EXPECT_EQ(da_header_chunk_write_line(&h.last, &b), 9);
    EXPECT_EQ(b.length, 10);
    // An in-place body line after a header chunk stays in its own chunk.
    bigvstring *slot = nullptr;
    da_put_start(&h.first, &h.last, &slot);
    *slot = line_of("body");
    da_put_finish(&h.first, &h.last, slot);
    EXPECT_EQ(h.last->length, 4 + 12);
    EXPECT_EQ(h.lines(), (std::vector<std::string>{"Subject: x", "body"}));
}

TEST(Chunks, CachesHoldLimitPlusOneAndCanBeBypassed) {
    da_init_lookaside_caches();
    da_flush_lookaside_caches();
    da_set_cache_limits(2, 1);
    da_chunk *c[4];
    for (auto &x : c) da_new_chunk_cache(&x);
    for (auto &x : c) da_dispose_chunk_cache(&x);
    int32_t chunks = 0, describes = 0;
    da_cache_counts(&chunks, &describes);
    EXPECT_EQ(chunks, 3);
    da_describe *d[3];
    for (auto &x : d) da_new_describe_cache(&x);
    for (auto &x : d) da_dispose_describe_cache(&x);
    da_cache_counts(&chunks, &describes);
    EXPECT_EQ(describes, 2);
    da_flush_lookaside_caches();
    da_cache_counts(&chunks, &describes);
    EXPECT_EQ(chunks, 0);
    EXPECT_EQ(describes, 0);

    const int32_t saved = os_environment.malloc_check;
    os_environment.malloc_check |= DA_MALLOC_BYPASS;
    da_new_chunk_cache(&c[0]);
    da_dispose_chunk_cache(&c[0]);
    da_cache_counts(&chunks, nullptr);
    EXPECT_EQ(chunks, 0);
    os_environment.malloc_check = saved;
    da_set_cache_limits(DA_CHUNK_CACHE_LIMIT, DA_DESCRIBE_CACHE_LIMIT);
}

TEST(Chunks, BlobsGrowInPlaceOfTheOld) {
    da_blob *first = nullptr, *b = nullptr;
    da_rbin_all_new_blob(nullptr, &first);
    b = first;
    const int32_t cap = b->size;
    memset(b->data, 'q', 100);
    b->length = 100;
    da_blob *second = nullptr;
    da_rbin_all_new_blob(b, &second);
    b->next = second;
    da_rbin_all_resize_blob(&first, &b);
    EXPECT_EQ(first, b);
    EXPECT_EQ(b->next, second);
    EXPECT_EQ(second->prev, b);
    EXPECT_EQ(b->length, 100);
    EXPECT_EQ(b->data[99], 'q');
    EXPECT_GT(b->size, cap);
    da_dispose_blob_list(&first);
    EXPECT_EQ(first, nullptr);
}

} // namespace
