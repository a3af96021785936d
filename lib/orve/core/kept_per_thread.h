/* kept_per_thread.h - the working state of a finished call kept by its thread for the next
 * call of the same kind, instead of allocating and freeing it each time.
 *
 * take() hands back the kept object, put back as its `reset` leaves it, or a new one (made by
 * `make`, by default value-initialised) when none is kept: the first call of a thread, or a
 * nested call while the outer one holds the kept object. The handle gives the object back at
 * its end: it is kept when the thread keeps none, freed otherwise. T is allocated with new.
 * Thread exit: the kept object is freed and forgotten, so a call made later in the exit
 * allocates its own.
 */
#ifndef ORVE_CORE_KEPT_PER_THREAD_H
#define ORVE_CORE_KEPT_PER_THREAD_H

#include <memory>

namespace orve {

template <class T> struct kept_per_thread {
    struct slot {
        T *held = nullptr;
        ~slot() {
            delete held;
            held = nullptr;
        }
    };
    static inline thread_local slot kept;

    struct release {
        void operator()(T *p) const {
            if (kept.held == nullptr)
                kept.held = p;
            else
                delete p;
        }
    };
    using handle = std::unique_ptr<T, release>;

    template <class Reset, class Make> static handle take(Reset reset, Make make) {
        T *p = kept.held;
        kept.held = nullptr;
        if (p == nullptr) return handle(make());
        reset(*p);
        return handle(p);
    }
    template <class Reset> static handle take(Reset reset) {
        return take(reset, [] { return new T{}; });
    }
};

} // namespace orve

#endif
