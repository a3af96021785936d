/* raw_db_get.h - one Berkeley DB get of a stored key into the caller's buffer, the reference
 * step of the keyed-database benches: the two DBTs set up (the value in user memory) and
 * DB->get called, nothing more. What the library adds on top of this is the price of its
 * key layout, its environment and its status handling.
 *
 *   raw_db_get(db, key, value)   DB->get's result (0: found; DB_BUFFER_SMALL when the value
 *                                does not fit the buffer).
 */
#ifndef ORVE_BENCH_RAW_DB_GET_H
#define ORVE_BENCH_RAW_DB_GET_H

#include <db.h>

#include <cstddef>
#include <string>

namespace bench_raw {

template <typename Byte, size_t N>
inline int raw_db_get(DB *db, const std::string &key, Byte (&value)[N]) {
    static_assert(sizeof(Byte) == 1, "a byte buffer");
    DBT k{}, data{};
    k.data = const_cast<char *>(key.data());
    k.size = static_cast<u_int32_t>(key.size());
    data.data = value;
    data.ulen = static_cast<u_int32_t>(N);
    data.flags = DB_DBT_USERMEM;
    return db->get(db, nullptr, &k, &data, 0);
}

} // namespace bench_raw

#endif
