/* mime_messages.h - the generated messages of the MIME benches: a 50 KB multipart of text,
 * quoted-printable and base64 parts, and a message of 100 text parts (CR LF line ends).
 */
#ifndef ORVE_BENCH_MIME_MESSAGES_H
#define ORVE_BENCH_MIME_MESSAGES_H

#include <string>

namespace {

// Builds message texts with fixed content: two helpers fill part bodies, and two builders wrap
// them in headers and boundary lines. The helpers append whole lines until the size is reached, so
// a body ends in CR LF and the boundary after it starts a new line. A body can therefore run past
// the size asked for: 300 bytes at width 60 give five 62-byte lines, 310 bytes.
inline std::string lines_of(char c, size_t bytes, size_t width) {
    std::string s;
    while (s.size() < bytes) s += std::string(width, c) + "\r\n";
    return s;
}

inline std::string base64_body(size_t bytes) {
    static const char *a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string s;
    size_t k = 0;
    while (s.size() < bytes) {
        // Stepping by 7, which is coprime to 64, visits all 64 letters before repeating. 76
        // characters make 19 whole groups of four, so no padding is needed.
        for (int i = 0; i < 76; ++i) s += a[(k++ * 7) % 64];
        s += "\r\n";
    }
    return s;
}

inline std::string mixed_50k() {
    std::string m = "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"xyz\"\r\n\r\n"
                    "preamble\r\n--xyz\r\nContent-Type: text/plain\r\n\r\n" +
                    lines_of('t', 16000, 70) +
                    "--xyz\r\nContent-Type: text/plain\r\nContent-Transfer-Encoding: "
                    "quoted-printable\r\n\r\n";
    // Each round decodes to one line, because the trailing = joins "soft" and "break".
    for (int i = 0; i < 220; ++i)
        m += "caf=C3=A9 au lait, ligne " + std::to_string(i) + " =3D soft=\r\nbreak\r\n";
    m += "--xyz\r\nContent-Type: application/octet-stream\r\nContent-Transfer-Encoding: "
         "base64\r\n\r\n" +
         base64_body(18000) + "--xyz--\r\n";
    return m;
}

inline std::string hundred_parts() {
    std::string m = "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"p\"\r\n\r\n";
    for (int i = 0; i < 100; ++i)
        m += "--p\r\nContent-Type: text/plain\r\n\r\npart " + std::to_string(i) + "\r\n" +
             lines_of('x', 300, 60);
    m += "--p--\r\n";
    return m;
}

} // namespace

#endif
