/* boundary.cpp - MIME boundaries and strong random bytes (see boundary.h).
 *
 * Holds: the shared counter, the random pool, the seed, the count of blocks before the next
 * renewal and the process id the pool belongs to.
 * Functions: md_boundary_startup, md_boundary_encode, strongrandom, randomseed,
 * md_init_lookaside_caches.
 * Traps: the randomization command runs under md_random_mutex through a pipe whose descriptor
 * is closed on exec; its output is read to its end (bounded) so that the command never blocks
 * on a full pipe. The seed's first 20 body bytes stay in place when a renewal gives nothing,
 * so the next renewal starts again from them.
 */
#include "auth/boundary.h"

#include <orve/os_environment.h>

#include "core/vstring.h"
#include "os/os_mutexes.h"
#include "os/ostime.h"
#include "os/tailor.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/random.h>
#include <unistd.h>

#ifndef ORVE_RANDOMIZATION_DEFAULT
#define ORVE_RANDOMIZATION_DEFAULT "/qova/bin/randomization.sh"
#endif

int32_t md_boundary_count = 0;
OS_MUTEX md_boundary_mutex;
OS_MUTEX md_random_mutex;
vstring md_random_current;
vstring md_random_seed;
int32_t md_random_left = 0;

namespace {

constexpr char BOUNDARY_PREFIX[] = "Boundary_(ID_";
constexpr char RANDOMIZATION_TAILOR[] = "QOVA_RANDOMIZATION_PROCEDURE";

// The process the pool was drawn in; 0 before the first block.
pid_t md_random_pid = 0;

// Takes the counter's value and advances it; the caller holds md_boundary_mutex.
int32_t next_count() {
    const int32_t n = md_boundary_count;
    md_boundary_count = (n + 1) % MD_BOUNDARY_MODULUS;
    return n;
}

// Fills `buf` from the system's random source; false when it gave less.
bool system_random(unsigned char *buf, size_t n) {
    size_t got = 0;
    while (got < n) {
        const ssize_t r = getrandom(buf + got, n - got, 0);
        if (r < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        got += static_cast<size_t>(r);
    }
    return true;
}

// Feeds the command's output after its first byte to `md` (at most RANDOM_COMMAND_MAX bytes
// in all); true when the command wrote anything.
bool feed_command_output(md_type *md) {
    vstring command;
    if (os_get_tailors(RANDOMIZATION_TAILOR, &command) != 1 || command.length < 1)
        orve::cs_sets(&command, ORVE_RANDOMIZATION_DEFAULT);
    char cmd[vstring::capacity + 1];
    orve::cs_cstr(&command, cmd, sizeof cmd);
    FILE *pipe = popen(cmd, "re");
    if (pipe == nullptr) return false;
    bool output = false;
    if (std::fgetc(pipe) != EOF) {
        output = true;
        unsigned char piece[RANDOM_COMMAND_PIECE];
        size_t total = 1;
        size_t n;
        while ((n = std::fread(piece, 1, sizeof piece, pipe)) > 0) {
            if (total < RANDOM_COMMAND_MAX) {
                const size_t take = std::min(n, RANDOM_COMMAND_MAX - total);
                md_buffer(md, piece, static_cast<int32_t>(take), false);
            }
            total += n;
        }
        orve::wipe(piece, sizeof piece);
    }
    pclose(pipe);
    return output;
}

// A new block of 20 bytes into md_random_current; the caller holds md_random_mutex.
void new_block() {
    md_type md;
    md_init(&md, sha);
    vstring work;
    work.length = 0;
    {
        orve::mutex_guard g(&md_boundary_mutex);
        char octal[16];
        const int n = std::snprintf(octal, sizeof octal, "%o", static_cast<unsigned>(next_count()));
        orve::cs_append(&work, octal, n);
    }
    os_catdatetime(&work);
    md_vstring(&md, &work, false);
    if (md_random_left > 0) {
        --md_random_left;
    } else {
        md_random_seed.length = MD_SEED_LENGTH;
        orve::cs_append(&md_random_seed, work.body, work.length);
        randomseed(&md_random_seed);
        md_random_left = MD_RANDOM_SEED_BLOCKS;
    }
    md_vstring(&md, &md_random_seed, false);
    unsigned char digest[MD_MAX_DIGEST];
    const int32_t n = md_final_raw(&md, digest);
    orve::cs_set(&md_random_current, reinterpret_cast<const char *>(digest), n);
    orve::wipe(digest, sizeof digest);
    orve::wipe(&md, sizeof md);
}

} // namespace

void md_init_lookaside_caches() {
    os_create_mutex(&md_boundary_mutex);
    os_create_mutex(&md_random_mutex);
}

void md_boundary_startup(md_type *md, const vstring *initializer) {
    md_init(md, md4);
    vstring work;
    copyvstring(&work, initializer);
    {
        orve::mutex_guard g(&md_boundary_mutex);
        const int32_t n = next_count();
        orve::cs_catchar(&work, static_cast<char>(n % 256));
        orve::cs_catchar(&work, static_cast<char>((n / 256) % 256));
        orve::cs_catchar(&work, static_cast<char>((n / 65536) % 256));
    }
    if (os_environment.deterministic_boundaries == 0) {
        os_catdatetime(&work);
        md_vstring(md, &work, false);
    }
}

void md_boundary_encode(md_type *md, vstring *marker) {
    initstrings(marker, BOUNDARY_PREFIX);
    vstring text;
    md_encode(md, MD_ENCODING_BASE64, true, &text);
    orve::cs_append(marker, text.body, std::min(orve::cs_len(&text), MD_BOUNDARY_BASE64));
    orve::cs_catchar(marker, ')');
}

void randomseed(vstring *buff) {
    md_type md;
    md_init(&md, sha);
    md_vstring(&md, buff, false);
    buff->length = 0;
    unsigned char system[RANDOM_SYSTEM_BYTES];
    const bool have_system = system_random(system, sizeof system);
    if (have_system) md_buffer(&md, system, static_cast<int32_t>(sizeof system), false);
    orve::wipe(system, sizeof system);
    const bool have_output = feed_command_output(&md);
    if (have_system || have_output) {
        unsigned char digest[MD_MAX_DIGEST];
        const int32_t n = md_final_raw(&md, digest);
        std::memcpy(buff->body, digest, static_cast<size_t>(n));
        buff->length = n;
        orve::wipe(digest, sizeof digest);
    }
    orve::wipe(&md, sizeof md);
}

void strongrandom(vstring *randval, int32_t randlen) {
    randval->length = 0;
    orve::mutex_guard g(&md_random_mutex);
    const pid_t pid = getpid();
    if (pid != md_random_pid) {
        // A forked child must not hand out its parent's bytes again.
        orve::wipe(&md_random_current, sizeof md_random_current);
        md_random_left = 0;
        md_random_pid = pid;
    }
    for (int32_t k = 0; k < randlen; ++k) {
        if (md_random_current.length <= 0) new_block();
        const int32_t last = md_random_current.length - 1;
        orve::cs_catchar(randval, md_random_current.body[last]);
        md_random_current.body[last] = 0;
        md_random_current.length = last;
    }
}
