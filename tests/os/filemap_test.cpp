// File mappings (read-only, optionally locked) and symbols of a shared object built for the
// tests (ORVE_TEST_PLUGIN).
#include "support/cs_fixtures.h"
#include "os/filemap.h"

#include "core/vstring.h"
#include "support/tailor_fixture.h"

#include <orve/os_environment.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using orve_test::vs;

// Letters that repeat every 26 bytes: content that is shifted or cut in the wrong place no longer
// compares equal.
std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
    return s;
}

// The permissions column of /proc/self/maps for the mapping that starts at `base`.
std::string mapping_perms(const void *base) {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    char want[32];
    // A line of the maps file starts with the first address in hex and a dash. Keeping the dash in
    // the search text prevents a match on a longer address that merely begins with the same
    // digits.
    std::snprintf(want, sizeof want, "%lx-", reinterpret_cast<unsigned long>(base));
    while (std::getline(maps, line))
        if (line.rfind(want, 0) == 0) return line.substr(line.find(' ') + 1, 4);
    // No mapping starts at this address.
    return "";
}

class FileMap : public orve_test::TailorTest {};

TEST_F(FileMap, MissingFileIsNotAFailure) {
    capture_trace();
    vstring name = vs(path("missing"));
    os_mmap_handle_t *h = nullptr;
    void *start = nullptr;
    size_t len = 7;
    int err = 0;
    // Three results are told apart: 1 for a mapped file, 0 for a name that doesn't exist and -1
    // for other failures. The error number is set in the case of 0 as well.
    EXPECT_EQ(os_map_file(&h, 0, &name, 0, &start, &len, false, &err), 0);
    EXPECT_EQ(err, ENOENT);
    EXPECT_EQ(h, nullptr);
    EXPECT_NE(trace_text().find("os_map_file: open (" + path("missing") + ") failed - 2"),
              std::string::npos)
        << trace_text();
    // Another open failure is -1.
    name = vs(path("missing") + "/below");
    // The name now exists as a regular file, so a path that goes below it fails with ENOTDIR
    // instead of ENOENT.
    orve_test::write_file(path("missing"), "x");
    EXPECT_EQ(os_map_file(&h, 0, &name, 0, &start, &len, false, &err), -1);
    EXPECT_EQ(err, ENOTDIR);
}

TEST_F(FileMap, LengthsAndContent) {
    const std::string text = pattern(4000);
    orve_test::write_file(path("f"), text);
    vstring name = vs(path("f"));
    // A requested length of 0 means the whole file, and a request beyond the end is reduced to the
    // file size: 10000 gives 4000.
    struct Case {
        size_t maplen, want;
    } cases[] = {{100, 100}, {0, 4000}, {10000, 4000}, {4000, 4000}, {1, 1}};
    for (const auto &c : cases) {
        os_mmap_handle_t *h = nullptr;
        void *start = nullptr;
        size_t len = 0;
        int err = -1;
        ASSERT_EQ(os_map_file(&h, c.maplen, &name, 0, &start, &len, false, &err), 1);
        EXPECT_EQ(err, 0);
        EXPECT_EQ(len, c.want);
        EXPECT_EQ(h->size, c.want);
        EXPECT_EQ(h->base, start);
        EXPECT_STREQ(h->filename, path("f").c_str());
        EXPECT_EQ(std::string(static_cast<const char *>(start), len), text.substr(0, c.want));
        EXPECT_EQ(mapping_perms(start), "r--s"); // shared, read-only, never executable
        // Unmapping also sets the caller's handle to null, so a handle can't be used again by
        // accident.
        EXPECT_EQ(os_unmap_file(&h, false, false, &err), 1);
        EXPECT_EQ(h, nullptr);
    }
}

TEST_F(FileMap, WritesThroughTheFileShowInTheMapping) {
    orve_test::write_file(path("f"), "0123456789");
    vstring name = vs(path("f"));
    os_mmap_handle_t *h = nullptr;
    void *start = nullptr;
    size_t len = 0;
    int err = 0;
    // The lock argument is true here because that opens the file for writing too, which the write
    // through the handle's descriptor needs.
    ASSERT_EQ(os_map_file(&h, 0, &name, 0, &start, &len, true, &err), 1);
    // Two bytes written at offset 3 replace "34". The mapping is shared, so they show up without
    // mapping the file again.
    ASSERT_EQ(pwrite(h->fd, "AB", 2, 3), 2);
    EXPECT_EQ(std::string(static_cast<const char *>(start), len), "012AB56789");
    EXPECT_EQ(os_unmap_file(&h, false, false, &err), 1);
}

TEST_F(FileMap, LockKeepsOtherProcessesOut) {
    capture_trace();
    orve_test::write_file(path("q"), pattern(300));
    vstring name = vs(path("q"));
    os_mmap_handle_t *h = nullptr;
    void *start = nullptr;
    size_t len = 0;
    int err = 0;
    ASSERT_EQ(os_map_file(&h, 0, &name, 0, &start, &len, true, &err), 1);
    // Tries the same file from a forked child. Record locks are not inherited by a child, so it is
    // a true rival. It answers 10 when it got the mapping, 20 when the lock was refused with
    // EAGAIN and 30 for anything else.
    auto other = [&](bool lock) {
        return orve_test::run_in_child([&] {
            os_mmap_handle_t *h2 = nullptr;
            void *s2 = nullptr;
            size_t l2 = 0;
            int e2 = 0;
            int r = os_map_file(&h2, 0, &name, 0, &s2, &l2, lock, &e2);
            if (r == 1) return 10;
            return r == -1 && e2 == EAGAIN ? 20 : 30;
        });
    };
    EXPECT_EQ(other(true), 20);
    EXPECT_EQ(other(false), 10); // reading without the lock is still allowed
    // The message comes from the child, the only one whose lock failed; 11 is EAGAIN on Linux.
    EXPECT_NE(trace_text().find("os_map_file: lock failed - 11"), std::string::npos)
        << trace_text();
    EXPECT_EQ(os_unmap_file(&h, false, false, &err), 1);
    EXPECT_EQ(other(true), 10); // closing released the lock
}

TEST_F(FileMap, EmptyFileCannotBeMapped) {
    capture_trace();
    orve_test::write_file(path("empty"), "");
    vstring name = vs(path("empty"));
    os_mmap_handle_t *h = nullptr;
    void *start = nullptr;
    size_t len = 0;
    int err = 0;
    // A mapping of length 0 is refused by mmap with EINVAL, which is 22 in the trace. The file
    // exists, so the result is -1 and not 0.
    EXPECT_EQ(os_map_file(&h, 0, &name, 0, &start, &len, false, &err), -1);
    EXPECT_EQ(err, EINVAL);
    EXPECT_EQ(h, nullptr);
    EXPECT_NE(trace_text().find("os_map_file: os_map_fd failed - 22"), std::string::npos);
}

TEST_F(FileMap, UnmapDeletesAndExtendAppends) {
    orve_test::write_file(path("d"), "0123456789");
    vstring name = vs(path("d"));
    os_mmap_handle_t *h = nullptr;
    void *start = nullptr;
    size_t len = 0;
    int err = 0;
    // The lock is needed for the extension below: a handle opened without it can't write.
    ASSERT_EQ(os_map_file(&h, 0, &name, 0, &start, &len, true, &err), 1);
    hugevstring more{};
    orve::cs_set(&more, "abcdefghij", 10);
    // Success is -1 here and failure is 0, unlike the 1 for success of the mapping calls.
    EXPECT_EQ(os_map_extend(&h, &more), -1);
    EXPECT_EQ(h->size, 10u); // the mapping keeps its length
    EXPECT_EQ(orve_test::read_file(path("d")), "0123456789abcdefghij");
    // The second argument asks for the file to be deleted along with the mapping.
    EXPECT_EQ(os_unmap_file(&h, true, false, &err), 1);
    EXPECT_NE(access(path("d").c_str(), F_OK), 0);
    // The name is free for a new file at once.
    orve_test::write_file(path("d"), "new");
    ASSERT_EQ(os_map_file(&h, 0, &name, 0, &start, &len, false, &err), 1);
    EXPECT_EQ(std::string(static_cast<const char *>(start), len), "new");
    // Read-only mappings cannot grow the file.
    EXPECT_EQ(os_map_extend(&h, &more), 0);
    EXPECT_EQ(os_unmap_file(&h, false, false, &err), 1);
    // The refused extension wrote nothing, and an unmap without the delete flag leaves the file in
    // place.
    EXPECT_EQ(orve_test::read_file(path("d")), "new");
}

// The whole-file load: small files are copied under the lock, larger ones mapped; either way
// the lock keeps other processes out, the file grows by the extension and goes when asked.
TEST_F(FileMap, LoadCopiesSmallFilesAndMapsLargerOnes) {
    vstring name = vs(path("l"));
    // The sizes lie on both sides of the limit: a file of exactly OS_LOAD_COPY_MAX bytes is still
    // copied, one byte more is mapped.
    for (const size_t size : {size_t{1}, size_t{4000}, OS_LOAD_COPY_MAX, OS_LOAD_COPY_MAX + 1}) {
        SCOPED_TRACE(size);
        const std::string text = pattern(size);
        // Written anew in each round, because the unmap at the end of the round deletes it.
        orve_test::write_file(path("l"), text);
        os_mmap_handle_t *h = nullptr;
        void *start = nullptr;
        size_t len = 0;
        int err = -1;
        ASSERT_EQ(os_load_file(&h, &name, true, &start, &len, &err), 1);
        EXPECT_EQ(err, 0);
        ASSERT_EQ(len, size);
        EXPECT_EQ(h->base, start);
        EXPECT_EQ(h->size, size);
        EXPECT_STREQ(h->filename, path("l").c_str());
        EXPECT_EQ(std::string(static_cast<const char *>(start), len), text);
        // The flag records which way was taken, while base, size and filename are filled in the
        // same manner for both.
        EXPECT_EQ(h->in_memory, size <= OS_LOAD_COPY_MAX);
        if (!h->in_memory) { EXPECT_EQ(mapping_perms(start), "r--s"); }
        // The copy doesn't need the file any more, but the lock has to last until the unmap. A
        // child that tries the same load must be turned away for the small sizes as well.
        const int other = orve_test::run_in_child([&] {
            os_mmap_handle_t *h2 = nullptr;
            void *s2 = nullptr;
            size_t l2 = 0;
            int e2 = 0;
            return os_load_file(&h2, &name, true, &s2, &l2, &e2) == -1 && e2 == EAGAIN ? 20 : 30;
        });
        EXPECT_EQ(other, 20) << "the lock is held";
        hugevstring more{};
        orve::cs_set(&more, "XYZ", 3);
        // The extension goes to the file through the handle, even when the content was copied into
        // memory. The loaded part doesn't grow with it.
        EXPECT_EQ(os_map_extend(&h, &more), -1);
        EXPECT_EQ(h->size, size) << "what was loaded keeps its length";
        EXPECT_EQ(orve_test::read_file(path("l")), text + "XYZ");
        EXPECT_EQ(os_unmap_file(&h, true, false, &err), 1);
        EXPECT_EQ(h, nullptr);
        EXPECT_NE(access(path("l").c_str(), F_OK), 0);
    }
}

TEST_F(FileMap, LoadFailsWhereTheMappingDoes) {
    capture_trace();
    os_mmap_handle_t *h = nullptr;
    void *start = nullptr;
    size_t len = 0;
    int err = 0;
    vstring missing = vs(path("missing"));
    // The results are those of os_map_file: 0 for a missing name, -1 for a file that can't be
    // held.
    EXPECT_EQ(os_load_file(&h, &missing, true, &start, &len, &err), 0);
    EXPECT_EQ(err, ENOENT);
    // An empty file is not held: the queue reader then reads it as a stream.
    orve_test::write_file(path("empty"), "");
    vstring empty = vs(path("empty"));
    EXPECT_EQ(os_load_file(&h, &empty, true, &start, &len, &err), -1);
    EXPECT_EQ(err, EINVAL);
    EXPECT_EQ(h, nullptr);
    // The message carries the name of os_map_file although the call was os_load_file, so an empty
    // file takes the mapping path and is not treated as a small copy.
    EXPECT_NE(trace_text().find("os_map_file: os_map_fd failed - 22"), std::string::npos);
}

TEST_F(FileMap, ImageSymbols) {
    // Two tailor names, one for the object and one for the symbol, let the table below check that
    // either argument may be given indirectly.
    write_tailor(
        {std::string("TEST_PLUGIN=") + ORVE_TEST_PLUGIN, "MARKER_SYMBOL=orve_test_marker"});
    struct Case {
        const char *object, *symbol;
        int result, stat;
    } cases[] = {
        {ORVE_TEST_PLUGIN, "orve_test_marker", 1, 1},
        {"TEST_PLUGIN", "orve_test_lookup", 1, 1}, // object named by a tailor name
        {"TEST_PLUGIN", "MARKER_SYMBOL", 1, 1},    // and the symbol too
        {"TEST_PLUGIN", "no_such_symbol", 0, 4},
        {"/no/such/object.so", "orve_test_marker", 0, 2},
        {"NO_SUCH_NAME:x.so", "orve_test_marker", 0, 2},
    };
    for (const auto &c : cases) {
        vstring object = vs(c.object), symbol = vs(c.symbol);
        // Starts as a value that is not null, so the comparison below proves that a failed lookup
        // clears it.
        void *value = reinterpret_cast<void *>(1);
        int stat = 0;
        EXPECT_EQ(os_find_image_symbol_v(&object, &symbol, &value, &stat), c.result)
            << c.object << " " << c.symbol;
        // The status is finer than the result: 1 for a symbol that was found, 2 for an object that
        // can't be loaded and 4 for an object without that symbol.
        EXPECT_EQ(stat, c.stat) << c.object << " " << c.symbol;
        EXPECT_EQ(value == nullptr, c.result == 0) << c.object << " " << c.symbol;
        // The marker is a text that can be compared. The lookup symbol is a routine, and its
        // address must not be read as a string.
        if (c.result == 1 && std::string(c.symbol) != "orve_test_lookup") {
            EXPECT_STREQ(static_cast<const char *>(value), "orve test plugin");
        }
    }
}

TEST_F(FileMap, ImageNameTooLongIsRefusedNotCut) {
    // The first 255 characters of the name lead to the real object; the name itself does not.
    const std::string cut = dir_ + "/" + std::string(255 - dir_.size() - 1, 'p');
    ASSERT_EQ(cut.size(), 255u);
    ASSERT_EQ(symlink(ORVE_TEST_PLUGIN, cut.c_str()), 0);
    // The name has 256 characters. If it were cut to 255 it would hit the link and load the real
    // plug-in, and the lookup would wrongly succeed.
    vstring object = vs((cut + "x").c_str()), symbol = vs("orve_test_marker");
    void *value = reinterpret_cast<void *>(1);
    int stat = 0;
    EXPECT_EQ(os_find_image_symbol_v(&object, &symbol, &value, &stat), 0);
    EXPECT_EQ(stat, OS_SYMBOL_NO_IMAGE);
    EXPECT_EQ(value, nullptr);
    // The same name without the last character loads through the link, so the refusal above was
    // due to the length and not to the link.
    object = vs(cut.c_str());
    EXPECT_EQ(os_find_image_symbol_v(&object, &symbol, &value, &stat), 1) << "the control case";
}

TEST_F(FileMap, ImageSymbolTraces) {
    capture_trace();
    // The messages searched for below are written with the debug switch on; it has to be set
    // before the first lookup.
    os_environment.debug = 1;
    void *value = nullptr;
    int stat = 0;
    EXPECT_EQ(os_find_image_symbol(ORVE_TEST_PLUGIN, "orve_test_marker", &value, &stat), 1);
    EXPECT_EQ(stat, 1);
    EXPECT_EQ(os_find_image_symbol(ORVE_TEST_PLUGIN, "absent_symbol", &value, &stat), 0);
    EXPECT_EQ(os_find_image_symbol("/no/such.so", "x", &value, &stat), 0);
    EXPECT_EQ(stat, 2);
    std::string text = trace_text();
    EXPECT_NE(text.find(std::string("os_find_image_symbol(\"") + ORVE_TEST_PLUGIN +
                        "\", \"orve_test_marker\") returned 1\n"),
              std::string::npos)
        << text;
    // A missing symbol and a missing object leave different messages, one naming dlsym and the
    // other dlopen.
    EXPECT_NE(text.find("os_find_image_symbol_v : dlsym failed - "), std::string::npos) << text;
    EXPECT_NE(text.find("os_find_image_symbol_v : dlopen failed - /no/such.so"), std::string::npos)
        << text;
}

} // namespace
