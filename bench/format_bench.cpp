// The bounded formatter against glibc snprintf on the same formats, arguments and buffer, in
// the same run: a trace line prefix, integers, padded strings, one long text, a cut output
// and a real number. The snprintf figure is the reference.
#include "core/format.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

namespace {

// Shared by all cases and larger than any of their outputs; cut_output gets its cut by passing a
// bound of 64 instead.
char out[512];
const std::string long_text(200, 'm');

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-truncation"

// Times body, which formats once and returns the length. Using the result and clobbering memory
// keep the compiler from dropping the call or the stores into out.
template <class F> void run(benchmark::State &state, F &&body) {
    for (auto _ : state) {
        int r = body();
        benchmark::DoNotOptimize(r);
        benchmark::ClobberMemory();
    }
}

// Zero-padded two-digit fields and a short text: the output starts with 13:05:09.42. The choice
// between the formatters is made inside the timed body, so both sides pay for the same test.
void trace_prefix(benchmark::State &state) {
    const bool ours = state.range(0) == 0;
    run(state, [&] {
        return ours ? strprintf(out, sizeof out, "%02d:%02d:%02d.%02d: %s", 13, 5, 9, 42,
                                "mm_init: reading the option file\n")
                    : std::snprintf(out, sizeof out, "%02d:%02d:%02d.%02d: %s", 13, 5, 9, 42,
                                    "mm_init: reading the option file\n");
    });
}

// Covers the sign, a value above INT_MAX, both hex cases, octal and padding on either side: 511
// prints as 777, 42 is filled with six blanks on the right, and -42 becomes -0000042.
void integers(benchmark::State &state) {
    const bool ours = state.range(0) == 0;
    run(state, [&] {
        return ours ? strprintf(out, sizeof out, "%d %u %x %X %o %-8d|%08d", -123456, 4000000000u,
                                0xdeadbeef, 0xcafe, 511, 42, -42)
                    : std::snprintf(out, sizeof out, "%d %u %x %X %o %-8d|%08d", -123456,
                                    4000000000u, 0xdeadbeef, 0xcafe, 511, 42, -42);
    });
}

// Width and precision on strings: SIZE=1234 gets 11 blanks after it, the precision taken from the
// argument list cuts abcdefgh to abcde, and the fixed one leaves trun.
void strings(benchmark::State &state) {
    const bool ours = state.range(0) == 0;
    run(state, [&] {
        return ours ? strprintf(out, sizeof out, "MAIL FROM:<%s> %-20s|%.*s|%.4s",
                                "user@example.com", "SIZE=1234", 5, "abcdefgh", "truncated")
                    : std::snprintf(out, sizeof out, "MAIL FROM:<%s> %-20s|%.*s|%.4s",
                                    "user@example.com", "SIZE=1234", 5, "abcdefgh", "truncated");
    });
}

// The output is 207 characters, 200 of them from one argument, so copying the text outweighs
// reading the format.
void long_string(benchmark::State &state) {
    const bool ours = state.range(0) == 0;
    run(state, [&] {
        return ours ? strprintf(out, sizeof out, "value=%s;", long_text.c_str())
                    : std::snprintf(out, sizeof out, "value=%s;", long_text.c_str());
    });
}

// The whole text would be 211 characters. snprintf stores 63 and a zero but returns 211, so it has
// to go on counting through the number and the tail after the buffer is full.
void cut_output(benchmark::State &state) {
    const bool ours = state.range(0) == 0;
    run(state, [&] {
        return ours ? strprintf(out, 64, "%s and %d more", long_text.c_str(), 7)
                    : std::snprintf(out, 64, "%s and %d more", long_text.c_str(), 7);
    });
}

// The second value differs between the calls: snprintf gets 0.1f widened to double, which is
// slightly more than 0.1. At the six places of %f both values round to 0.100000.
void real(benchmark::State &state) {
    const bool ours = state.range(0) == 0;
    run(state, [&] {
        return ours
                   ? strprintf(out, sizeof out, "%e %f", 12345.6789, 0.1)
                   : std::snprintf(out, sizeof out, "%e %f", 12345.6789, static_cast<double>(0.1f));
    });
}

#pragma GCC diagnostic pop

} // namespace

// Each case runs twice: argument 0 formats with vstrprintf, 1 with snprintf.
int main(int argc, char **argv) {
    struct entry {
        const char *name;
        void (*fn)(benchmark::State &);
    };
    for (entry e : {entry{"trace_prefix", trace_prefix}, entry{"integers", integers},
                    entry{"strings", strings}, entry{"long_string", long_string},
                    entry{"cut_output", cut_output}, entry{"real", real}}) {
        // The two variants of a case are registered one after the other so that their rows stand
        // together. The library appends the argument to the name, as in integers/vstrprintf/0.
        benchmark::RegisterBenchmark((std::string(e.name) + "/vstrprintf").c_str(), e.fn)->Arg(0);
        benchmark::RegisterBenchmark((std::string(e.name) + "/snprintf").c_str(), e.fn)->Arg(1);
    }
    // Takes the library's own options out of argc and argv; it has to come before the run, which
    // obeys them.
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
